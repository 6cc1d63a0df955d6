/*
 * Exercises TunnelDns in its two modes, a managed resolv.conf file and systemd-resolved. The
 * resolv.conf tests work on files in a temporary folder: they apply servers, look at the managed
 * file and at the place where the original was saved, then check what is left once the servers are
 * withdrawn. The mount test runs the same cycle in a forked child where a bind mount shows one
 * file under two paths. The resolved tests call a fake bus server over a socket pair; it runs on
 * its own thread and records calls in order, and the tests compare that list.
 */
#include "foundation/tunnel_dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace foundation {
namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about the difference also ask Exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates and rewrites in place, through a symbolic link if there is one. The temporary stream
// closes at the end of the statement, so the text can be read back at once.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// access() follows links, so a link whose target is missing counts as absent.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class ResolvConfDnsTest : public ::testing::Test {
 protected:
  // Each call gives a fresh instance on the same path, so two calls in one test act like two runs
  // of the program that share nothing but the files. No state folder is set, which puts the saved
  // original beside the file.
  std::unique_ptr<TunnelDns> Make() {
    TunnelDns::Options options;
    options.mode = TunnelDns::Mode::kResolvConf;
    options.resolvConfPath = path_;
    return TunnelDns::Create(options);
  }

  // Declared first because path_ is built from it, and saved_ from path_; members are initialized
  // in this order.
  brevanto_test::TempDir dir_;
  const std::string path_ = dir_.File("resolv.conf");
  const std::string saved_ = path_ + TunnelDns::kSavedSuffix;
  const std::string original_ = "nameserver 192.0.2.1\nsearch example.net\n";
};

TEST_F(ResolvConfDnsTest, ApplyListsTheUsableServersAndClearPutsTheOriginalBack) {
  WriteText(path_, original_);
  std::unique_ptr<TunnelDns> dns = Make();
  std::string error;
  // The empty entry and the one that does not parse are dropped, and the two real addresses keep
  // their order. One bad entry must not make the whole call fail.
  ASSERT_TRUE(dns->Apply(7, {"10.202.0.1", "", "fd00::1", "not-an-address"}, &error)) << error;
  const std::string managed = ReadFile(path_);
  // rfind with position 0 can match only at the very start, so this checks that the file begins
  // with the marker.
  EXPECT_EQ(managed.rfind(TunnelDns::kResolvConfMarker, 0), 0u) << managed;
  // The leading newline and the joined text prove that the two entries are whole lines, adjacent
  // and in the given order.
  EXPECT_NE(managed.find("\nnameserver 10.202.0.1\nnameserver fd00::1\n"), std::string::npos) << managed;
  EXPECT_EQ(managed.find("not-an-address"), std::string::npos);
  EXPECT_EQ(ReadFile(saved_), original_);

  // A second apply keeps the first original, not our own file.
  ASSERT_TRUE(dns->Apply(7, {"10.202.0.9"}, &error)) << error;
  EXPECT_EQ(ReadFile(saved_), original_);

  ASSERT_TRUE(dns->Clear(&error)) << error;
  EXPECT_EQ(ReadFile(path_), original_);
  EXPECT_FALSE(Exists(saved_));
}

TEST_F(ResolvConfDnsTest, ASymbolicLinkStaysALink) {
  WriteText(dir_.File("real.conf"), original_);
  // The target is relative and resolves against the folder of path_, which is where real.conf
  // lies.
  ASSERT_EQ(symlink("real.conf", path_.c_str()), 0);
  std::unique_ptr<TunnelDns> dns = Make();
  std::string error;
  ASSERT_TRUE(dns->Apply(7, {"10.202.0.1"}, &error)) << error;
  ASSERT_TRUE(dns->Clear(&error)) << error;
  // readlink does not terminate its result; the zeroed buffer and the size less one leave a
  // terminator for the string comparison.
  char target[64] = {};
  ASSERT_GT(readlink(path_.c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "real.conf");
  // The text behind the link must be the original again, not only the link itself.
  EXPECT_EQ(ReadFile(dir_.File("real.conf")), original_);
}

TEST_F(ResolvConfDnsTest, TheNextRunRestoresWhatACrashedRunLeft) {
  WriteText(path_, original_);
  std::string error;
  ASSERT_TRUE(Make()->Apply(7, {"10.202.0.1"}, &error)) << error;  // never cleared
  // The first instance is gone and this one was never told of it, so it has to find the saved
  // original from the files alone.
  Make()->RemoveLeftovers();
  EXPECT_EQ(ReadFile(path_), original_);
  EXPECT_FALSE(Exists(saved_));
}

TEST_F(ResolvConfDnsTest, AFileAnotherWriterPutThereStays) {
  WriteText(path_, original_);
  std::unique_ptr<TunnelDns> dns = Make();
  std::string error;
  ASSERT_TRUE(dns->Apply(7, {"10.202.0.1"}, &error)) << error;
  // The new text does not carry the marker, so the file is no longer the managed one. Clear must
  // still succeed, leave this text alone and drop the saved copy instead of putting it back.
  WriteText(path_, "nameserver 198.51.100.7\n");
  ASSERT_TRUE(dns->Clear(&error)) << error;
  EXPECT_EQ(ReadFile(path_), "nameserver 198.51.100.7\n");
  EXPECT_FALSE(Exists(saved_));
}

TEST_F(ResolvConfDnsTest, NoServersTakesTheManagedFileAway) {
  WriteText(path_, original_);
  std::unique_ptr<TunnelDns> dns = Make();
  std::string error;
  ASSERT_TRUE(dns->Apply(7, {"10.202.0.1"}, &error)) << error;
  // With no usable entry left, Apply succeeds and has the effect of Clear on the file, rather than
  // leaving a managed file without servers.
  ASSERT_TRUE(dns->Apply(7, {"", ""}, &error)) << error;
  EXPECT_EQ(ReadFile(path_), original_);
}

// With a state folder the original is kept there, a symbolic link as a link, and an original
// an earlier version left beside the file is still put back.
TEST_F(ResolvConfDnsTest, AStateFolderKeepsTheOriginal) {
  // The test does not create this folder; Apply has to make it when it first saves an original.
  const std::string state = dir_.File("state");
  const std::string kept = TunnelDns::SavedOriginalPath(state);
  // Like the fixture's Make, but with the state folder set. Both forms are used below on the same
  // path.
  auto make = [&] {
    TunnelDns::Options options;
    options.mode = TunnelDns::Mode::kResolvConf;
    options.resolvConfPath = path_;
    options.stateFolder = state;
    return TunnelDns::Create(options);
  };
  WriteText(dir_.File("real.conf"), original_);
  ASSERT_EQ(symlink("real.conf", path_.c_str()), 0);
  std::string error;
  ASSERT_TRUE(make()->Apply(7, {"10.202.0.1"}, &error)) << error;  // never cleared
  EXPECT_FALSE(Exists(saved_));
  char target[64] = {};
  // The kept link is read, not followed: its relative target names a file next to resolv.conf, not
  // one in the state folder.
  ASSERT_GT(readlink(kept.c_str(), target, sizeof(target) - 1), 0) << "made with the folder";
  EXPECT_STREQ(target, "real.conf");
  make()->RemoveLeftovers();
  ASSERT_GT(readlink(path_.c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "real.conf");
  EXPECT_FALSE(Exists(kept));

  // path_ is a link again at this point. Without the unlink, WriteText would write through it into
  // real.conf, and the second half would not start from a plain file.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  WriteText(path_, original_);
  ASSERT_TRUE(Make()->Apply(7, {"10.202.0.1"}, &error)) << error;  // an earlier version's run
  ASSERT_TRUE(Exists(saved_));
  // This instance has a state folder, yet the original lies beside the file, so it has to look in
  // both places.
  make()->RemoveLeftovers();
  EXPECT_EQ(ReadFile(path_), original_);
  EXPECT_FALSE(Exists(saved_));
}

// "ip netns exec" binds the namespace's own resolv.conf over the machine's. Without a state
// folder the original is kept beside the namespace's file, never in the machine's folder; with
// one it is kept there, since iproute2 binds every file of the namespace's folder over /etc.
// Runs in a child process with a mount namespace of its own; its exit status names the first
// check that failed.
TEST(ResolvConfDnsMountTest, ABoundResolvConfKeepsItsOriginalOutOfTheMachinesFolder) {
  for (const bool with_state : {false, true}) {
    SCOPED_TRACE(with_state ? "state folder" : "no state folder");
    brevanto_test::TempDir dir;
    ASSERT_EQ(mkdir(dir.File("etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("own").c_str(), 0755), 0);
    // The path that programs open, and the file that is bound over it. In the child both names
    // lead to the same file; in the parent they stay separate.
    const std::string shown = dir.File("etc/resolv.conf");
    const std::string own = dir.File("own/resolv.conf");
    const std::string kept =
        with_state ? TunnelDns::SavedOriginalPath(dir.File("state")) : own + TunnelDns::kSavedSuffix;
    const std::string machine = "nameserver 192.0.2.9\n";
    const std::string original = "nameserver 192.0.2.1\n";
    WriteText(shown, machine);
    WriteText(own, original);
    // The namespace change has to stay out of the test process, so a child makes it. The child
    // cannot report through gtest and answers with its exit status: 0 for success, 1 to 7 for a
    // failed check, 77 when the mounts could not be set up.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // _exit runs no destructors, so the child does not destroy its copy of dir while the parent
      // still needs the folder.
      if (unshare(CLONE_NEWNS) != 0) _exit(77);
      // A new mount namespace can still share mount events with the one it was copied from. Making
      // the whole tree private keeps the bind mount below from spreading back to the machine.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
      // From here the shown path is a mount point, which cannot be renamed over or unlinked in
      // this namespace, so its text has to change in place.
      if (mount(own.c_str(), shown.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
      TunnelDns::Options options;
      options.mode = TunnelDns::Mode::kResolvConf;
      options.resolvConfPath = shown;
      if (with_state) options.stateFolder = dir.File("state");
      std::unique_ptr<TunnelDns> dns = TunnelDns::Create(options);
      std::string error;
      if (!dns->Apply(7, {"10.202.0.1"}, &error)) _exit(1);
      // Read through the other name, to prove that the servers reached the namespace's own file.
      if (ReadFile(own).find("nameserver 10.202.0.1") == std::string::npos) _exit(2);
      // Only the file is bound, not its folder, so a copy saved beside the shown path would land
      // in the machine's folder and outlive the namespace.
      if (Exists(shown + TunnelDns::kSavedSuffix)) _exit(3);
      if (ReadFile(kept) != original) _exit(4);
      if (with_state && Exists(own + TunnelDns::kSavedSuffix)) _exit(5);
      if (!dns->Clear(&error)) _exit(6);
      if (ReadFile(own) != original || Exists(kept)) _exit(7);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so that case fails here first.
    ASSERT_TRUE(WIFEXITED(status));
    // The skip returns from the test, so the pass with a state folder does not run either.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a mount namespace; skipped";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check " << WEXITSTATUS(status);
    // The parent never had the bind mount, so this reads the file that lay beneath it.
    EXPECT_EQ(ReadFile(shown), machine) << "the machine's file is untouched";
    EXPECT_FALSE(Exists(shown + TunnelDns::kSavedSuffix));
  }
}

// A stand-in for systemd-resolved on a private connection: it records the calls it gets.
class FakeResolved {
 public:
  // Connects the two ends directly, without a bus daemon. If the socket pair fails, client() stays
  // null and no thread starts, which the destructor copes with.
  FakeResolved() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    sd_id128_t id;
    sd_id128_randomize(&id);
    sd_bus_new(&server_);
    sd_bus_set_fd(server_, fds[0], fds[0]);
    // With no daemon between them, one end has to play the server in the handshake, and that role
    // needs an id of its own.
    sd_bus_set_server(server_, 1, id);
    // No slot is asked for, so the registration lives as long as the bus. The handlers get this
    // object back as their data pointer.
    sd_bus_add_object_vtable(server_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                             kVtable, this);
    sd_bus_start(server_);
    sd_bus_new(&client_);
    sd_bus_set_fd(client_, fds[1], fds[1]);
    sd_bus_start(client_);
    // From here the thread alone uses server_ and the test alone uses client_, since one sd_bus
    // connection must not be used from two threads at once.
    loop_ = std::thread([this] {
      // Bounded: the test ends it long before.
      for (int i = 0; i < 100000 && !stop_.load(); ++i) {
        int r = sd_bus_process(server_, nullptr);
        if (r < 0) break;
        // Zero means there was nothing to do. The wait lasts at most 10000 microseconds, so a stop
        // request is noticed within about 10 ms even when no call arrives.
        if (r == 0) sd_bus_wait(server_, 10000);
      }
    });
  }
  // The thread must be joined before the connections are released, because it uses server_ until
  // its loop ends.
  ~FakeResolved() {
    stop_.store(true);
    if (loop_.joinable()) loop_.join();
    sd_bus_flush_close_unref(client_);
    sd_bus_flush_close_unref(server_);
  }
  sd_bus* client() { return client_; }
  // Returns a copy taken under the lock, since the server thread may still be adding entries.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Set by the test and read on the server thread, hence atomic.
  std::atomic<bool> refuse_dns{false};

 private:
  static int SetLinkDns(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* self = static_cast<FakeResolved*>(data);
    int32_t ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string call = "SetLinkDNS " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    // Entering returns 0 once the array has no more elements, which ends the loop.
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int32_t family = 0;
      const void* bytes = nullptr;
      size_t size = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &bytes, &size);
      char text[INET6_ADDRSTRLEN] = {};
      // An address whose length does not fit its family stays empty in the text and so breaks the
      // comparison, instead of being read past its end.
      if (size == (family == AF_INET ? 4u : 16u)) inet_ntop(family, bytes, text, sizeof(text));
      call += " " + std::string(text);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    // Recorded before the refusal, so a refused call shows up in the list too.
    self->Record(call);
    // The call returns a negative error code, which sd-bus turns into an error reply to the
    // caller.
    if (self->refuse_dns.load()) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "no");
    return sd_bus_reply_method_return(m, "");
  }
  static int SetLinkDomains(sd_bus_message* m, void* data, sd_bus_error*) {
    int32_t ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string call = "SetLinkDomains " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* domain = nullptr;
    // sd-bus stores a boolean as an int, so a bool here would be overrun.
    int routing = 0;
    while (sd_bus_message_read(m, "(sb)", &domain, &routing) > 0)
      call += std::string(" ") + domain + (routing ? " routing-only" : "");
    sd_bus_message_exit_container(m);
    static_cast<FakeResolved*>(data)->Record(call);
    return sd_bus_reply_method_return(m, "");
  }
  static int RevertLink(sd_bus_message* m, void* data, sd_bus_error*) {
    int32_t ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    static_cast<FakeResolved*>(data)->Record("RevertLink " + std::to_string(ifindex));
    return sd_bus_reply_method_return(m, "");
  }
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }

  // The signatures must match what the handlers read: an interface index, then an array of address
  // or domain pairs. The flag lifts the default check that a caller is privileged.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", SetLinkDns, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", SetLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RevertLink", "i", "", RevertLink, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* server_ = nullptr;
  sd_bus* client_ = nullptr;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// TunnelDns borrows the connection and the fake releases it, so the fake has to outlive the
// result; the tests declare it first for that reason. The destination is cleared because no daemon
// is there to resolve a bus name.
std::unique_ptr<TunnelDns> MakeResolved(FakeResolved& fake) {
  TunnelDns::Options options;
  options.mode = TunnelDns::Mode::kResolved;
  options.bus = fake.client();
  options.resolvedDestination.clear();
  return TunnelDns::Create(options);
}

// The root domain marked as routing-only makes resolved send lookups for all names to this link
// without using it as a search suffix.
TEST(ResolvedDnsTest, ServersGoToTheLinkWithTheRoutingOnlyRootDomainAndRevertTakesThemAway) {
  FakeResolved fake;
  std::unique_ptr<TunnelDns> dns = MakeResolved(fake);
  ASSERT_NE(dns, nullptr);
  EXPECT_EQ(dns->Description(), "systemd-resolved");
  std::string error;
  ASSERT_TRUE(dns->Apply(7, {"10.202.0.1", "", "fd00::1"}, &error)) << error;
  // Moving to another link first reverts the old one.
  ASSERT_TRUE(dns->Apply(9, {"10.202.0.1"}, &error)) << error;
  ASSERT_TRUE(dns->Clear(&error)) << error;
  ASSERT_TRUE(dns->Clear(&error)) << "a second clear has nothing to revert";
  // The first Apply gives two calls, the move to link 9 a revert and two more, and the first Clear
  // the last revert. The second Clear adds nothing.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{
                              "SetLinkDNS 7 10.202.0.1 fd00::1",
                              "SetLinkDomains 7 . routing-only",
                              "RevertLink 7",
                              "SetLinkDNS 9 10.202.0.1",
                              "SetLinkDomains 9 . routing-only",
                              "RevertLink 9",
                          }));
}

TEST(ResolvedDnsTest, ARefusalIsReportedWithItsReason) {
  FakeResolved fake;
  fake.refuse_dns.store(true);
  std::unique_ptr<TunnelDns> dns = MakeResolved(fake);
  std::string error;
  EXPECT_FALSE(dns->Apply(7, {"10.202.0.1"}, &error));
  // The message has to name the call that was refused, not merely be non-empty.
  EXPECT_NE(error.find("SetLinkDNS"), std::string::npos) << error;
}

}  // namespace
}  // namespace foundation
