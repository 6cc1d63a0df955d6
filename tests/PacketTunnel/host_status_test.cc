// The host's status as the provider channel reports it, the start options it takes from the
// group defaults at launch, and the group folder it shares.
#include "PacketTunnel/host_status.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "PacketTunnel/provider_channel.h"
#include "PacketTunnel/channel_test_client.h"
#include "PacketTunnel/provider_channel_protocol.h"
#include "base/build_version.h"
#include "clientsdk/vpn/start_options_record.h"
#include "daemon/host_process.h"
#include "foundation/defaults_store.h"
#include "rtc_base/time_utils.h"
#include "support/json_text.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace pc = brevanto::provider_channel;
using brevanto::ChannelFrame;
using brevanto::HostStatus;
using brevanto_test::HostProcess;
using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;

// The status number of a status reply, or -1.
int StatusOf(const ChannelFrame& reply) {
  // A reply of another kind, such as an error, gives -1 before its payload is parsed, so a
  // comparison with a real status fails instead of reading stray text.
  if (reply.kind != pc::kReplyData) return -1;
  const Json::Value json = brevanto_test::ParseJson(reply.payload);
  // The version is checked here so that each data reply read through this helper proves it carries
  // the build version, whichever status the caller is after.
  EXPECT_EQ(json["version"].asString(), brevanto::BUILD_VERSION);
  return json["status"].isInt() ? json["status"].asInt() : -1;
}

TEST(HostStatusTest, StatusFollowsLaunchReadinessReassertingAndStop) {
  // Unscoped on purpose: each step converts to its number for the trace, so the steps ready,
  // reassert, stop print as "0 1 3 ".
  enum Step { kReady, kReassert, kSettle, kStop };
  struct Case {
    std::vector<Step> steps;
    int status;
  };
  // Each case starts from a new HostStatus. The empty case gives the starting status. Reasserting
  // counts only after readiness: alone it leaves kConnecting, after setReady() it gives
  // kReasserting. Stopping outranks the rest, both over a reassert still in force and over a
  // setReady() that comes later.
  for (const Case& c : std::vector<Case>{{{}, HostStatus::kConnecting},
                                         {{kReady}, HostStatus::kConnected},
                                         {{kReassert}, HostStatus::kConnecting},
                                         {{kReady, kReassert}, HostStatus::kReasserting},
                                         {{kReady, kReassert, kSettle}, HostStatus::kConnected},
                                         {{kReady, kReassert, kStop}, HostStatus::kDisconnecting},
                                         {{kStop, kReady}, HostStatus::kDisconnecting}}) {
    HostStatus status;
    std::string trace;
    for (Step step : c.steps) {
      trace += std::to_string(step) + " ";
      if (step == kReady) status.setReady();
      if (step == kReassert) status.setReasserting(true);
      if (step == kSettle) status.setReasserting(false);
      if (step == kStop) status.setStopping();
    }
    EXPECT_EQ(status.status(), c.status) << trace;
  }
}

TEST(HostStatusTest, StatusRequestAnswersAtOnceOrOnceTheStatusDiffers) {
  HostStatus status;
  // An empty payload names no known status, so there is nothing to wait for and the current one
  // comes back.
  EXPECT_EQ(StatusOf(HandleStatusRequest(status, {pc::kStatus, ""})), HostStatus::kConnecting);
  // A known status that differs already is answered at once.
  EXPECT_EQ(StatusOf(HandleStatusRequest(status, {pc::kStatus, "1"})), HostStatus::kConnecting);

  // "2" is the number of kConnecting, the current status, so this request is held. Ten minutes is
  // far beyond what the test needs, which leaves setReady() to end the wait.
  auto waiting = std::async(std::launch::async, [&] {
    return StatusOf(HandleStatusRequest(status, {pc::kStatus, "2"}, std::chrono::minutes(10)));
  });
  // A zero wait only looks whether the answer is there already. Should the thread start late and
  // ask after setReady(), it finds a status other than 2 and returns the same kConnected, so the
  // result does not depend on timing.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  status.setReady();
  EXPECT_EQ(waiting.get(), HostStatus::kConnected);

  // The limit answers with the status unchanged; close() answers every waiter.
  EXPECT_EQ(StatusOf(HandleStatusRequest(status, {pc::kStatus, "3"}, std::chrono::milliseconds(0))),
            HostStatus::kConnected);
  // "3" is kConnected, which stays true to the end, so it is close() and no change of status that
  // releases this request. The reply is still a data reply with the last status, not an error.
  auto closed = std::async(std::launch::async, [&] {
    return StatusOf(HandleStatusRequest(status, {pc::kStatus, "3"}, std::chrono::minutes(10)));
  });
  status.close();
  EXPECT_EQ(closed.get(), HostStatus::kConnected);

  // A payload has to be a whole number to its last character: this refuses letters, a trailing
  // space, a sign without digits, and twenty nines, which is more than 64 bits can hold.
  for (const std::string bad : {"x", "3 ", "-", "99999999999999999999"}) {
    const ChannelFrame reply = HandleStatusRequest(status, {pc::kStatus, bad});
    EXPECT_EQ(reply.kind, pc::kReplyError) << bad;
  }
}

// Gives each program test its own folders and port, and the command line that points a real host
// process at them. The tests talk to that process over its channel socket and read its standard
// error.
class HostStatusProgramTest : public ::testing::Test {
 protected:
  // The value of --group-dir has to stay last when the flag is left out, because the start options
  // test replaces args.back() with a folder of its own.
  std::vector<std::string> Args(bool no_startup_connect = true) const {
    std::vector<std::string> args = {"--api-port",     std::to_string(port_), "--data-dir", data_.path(),
                                     "--resource-dir", resources_.path(),    "--group-dir", group_path_};
    if (no_startup_connect) args.push_back("--no-startup-connect");
    return args;
  }
  // Gives a descriptor the caller closes, or a negative number while the host does not accept
  // connections yet.
  static int Channel(const HostProcess& host) { return brevanto_test::ConnectToChannel(host.SocketPath()); }
  static ChannelFrame Ask(int fd, uint8_t kind, const std::string& payload) {
    return brevanto_test::AskChannel(fd, kind, payload);
  }

  brevanto_test::TempDir data_;
  brevanto_test::TempDir resources_;
  brevanto_test::TempDir group_;
  // Built from group_, so it must be declared after it. The folder itself is not made here: the
  // group test creates it with mkdir and requires that to succeed.
  const std::string group_path_ = group_.File("shared");
  const int port_ = brevanto_test::FreeLoopbackPort();
};

TEST_F(HostStatusProgramTest, StatusIsConnectingUntilTheApiServesThenDisconnectingAtTheStop) {
  HostProcess host(Args());
  int fd = -1;
  // The socket appears some time after the process starts, so connecting is retried. The lambda
  // stores the descriptor of the try that succeeds in fd.
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return (fd = Channel(host)) >= 0; }, kStartTimeout)) << host.Stderr();
  const int first = StatusOf(Ask(fd, pc::kStatus, ""));
  // The host may become ready before the first question reaches it, so both answers are right.
  // Only a kConnecting answer leaves a change to wait for with the long poll below.
  ASSERT_TRUE(first == HostStatus::kConnecting || first == HostStatus::kConnected) << first;
  if (first == HostStatus::kConnecting) {
    EXPECT_EQ(StatusOf(Ask(fd, pc::kStatus, "2")), HostStatus::kConnected);
  }
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();

  // A long poll on a connection of its own, answered by the stop on another.
  auto poll = std::async(std::launch::async, [fd] { return StatusOf(Ask(fd, pc::kStatus, "3")); });
  // The stop needs a second connection, since fd is busy with the unanswered poll.
  const int stopper = Channel(host);
  ASSERT_GE(stopper, 0);
  EXPECT_EQ(Ask(stopper, pc::kStop, "1").kind, pc::kReplyDone);
  // The poll has to be answered while the host is still shutting down; a connection cut by the
  // exit would give -1 here.
  EXPECT_EQ(poll.get(), HostStatus::kDisconnecting);
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0);
  // Gone with the process: the next poll finds the connection closed.
  EXPECT_EQ(Ask(fd, pc::kStatus, "5").kind, 0);
  // Closed only after poll.get() has returned, so the polling thread never works on a closed
  // descriptor.
  close(fd);
  close(stopper);
}

TEST_F(HostStatusProgramTest, StoredStartOptionsAreTakenOnceAndOnlyWhileFresh) {
  constexpr char kSuppressed[] = "Start options say app reopen: suppressing startup connect";
  struct Case {
    const char* name;
    double age_seconds;
    bool taken;
  };
  // The age is subtracted from the present time in seconds: 61 gives a stamp just over a minute
  // old, and -3600 one an hour ahead. A stamp from the future must be refused too, or a wrong
  // clock could keep options valid for long.
  for (const Case& c : std::vector<Case>{{"fresh", 1, true}, {"stale", 61, false}, {"far in the future", -3600, false}}) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that nothing stored for one can reach the next.
    brevanto_test::TempDir group;
    {
      // This store lives only in the inner block and is gone before the host opens the same
      // defaults.
      foundation::DefaultsStore defaults(group.path(), "defaults");
      Json::Value options(Json::objectValue);
      options["suppressStartupConnect"] = true;
      ASSERT_TRUE(brevanto::client::writeStartOptions(defaults, options,
                                                      rtc::TimeUTCMillis() / 1000.0 - c.age_seconds));
    }
    // Startup connect has to be left on, as this test is about the stored options suppressing it.
    std::vector<std::string> args = Args(false);
    args.back() = group.path();  // --group-dir
    HostProcess host(args);
    ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
    EXPECT_EQ(host.Stderr().find(kSuppressed) != std::string::npos, c.taken) << host.Stderr();
    foundation::DefaultsStore defaults(group.path(), "defaults");
    // The key must be gone in the refused cases as well: options too old or too new are dropped,
    // not left for a later launch.
    EXPECT_TRUE(defaults.get(brevanto::client::kStartOptionsKey).isNull());
    kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.WaitExit(kStopTimeout), 0);
  }
}

TEST_F(HostStatusProgramTest, GroupFolderIsSharedWithTheProviderGroup) {
  const group* shared = nullptr;
  for (const char* name : {"nogroup", "daemon", "users"}) {
    if ((shared = getgrnam(name))) break;
  }
  if (!shared) GTEST_SKIP() << "no group to share the folder with";
  // getgrnam returns storage that later lookups may overwrite, so the number and the name are
  // copied out at once.
  const gid_t gid = shared->gr_gid;
  const std::string group_name = shared->gr_name;
  // What an earlier run left: a private file, and a link another member planted.
  ASSERT_EQ(mkdir(group_path_.c_str(), 0700), 0);
  ASSERT_TRUE(brevanto_test::WriteFileText(group_path_ + "/earlier.json", "{}"));
  ASSERT_EQ(chmod((group_path_ + "/earlier.json").c_str(), 0600), 0);
  ASSERT_TRUE(brevanto_test::WriteFileText(data_.File("outside"), "x"));
  ASSERT_EQ(chmod(data_.File("outside").c_str(), 0600), 0);
  // A chmod or chown that follows this link would change the file outside the folder, which is why
  // its mode and group are checked below.
  ASSERT_EQ(symlink(data_.File("outside").c_str(), (group_path_ + "/planted").c_str()), 0);

  std::vector<std::string> args = Args();
  args.insert(args.end(), {"--provider-group", group_name});
  HostProcess host(args);
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  struct Expected {
    std::string path;
    mode_t mode;
    gid_t gid;
  };
  // 02770 is full access for owner and group plus the set-group-ID bit, by which new files in the
  // folder take its group. The earlier file is opened to the group, while the link's target keeps
  // 0600 and the group of this process.
  for (const Expected& e : std::vector<Expected>{{group_path_, 02770, gid},
                                                 {group_path_ + "/earlier.json", 0660, gid},
                                                 {data_.File("outside"), 0600, getgid()}}) {
    struct stat st;
    ASSERT_EQ(stat(e.path.c_str(), &st), 0) << e.path;
    // The mask 07777 keeps the set-group-ID bit in the comparison; 0777 would drop it.
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(st.st_gid, e.gid) << e.path;
  }
  // The group defaults the host writes are the group's too.
  foundation::DefaultsStore probe(group_path_, "defaults");
  ASSERT_TRUE(probe.usable());
  struct stat lock_st;
  ASSERT_EQ(stat((group_path_ + "/defaults.json.lock").c_str(), &lock_st), 0);
  // Members of the group need both read and write on the lock file to share the defaults with the
  // host.
  EXPECT_EQ(lock_st.st_mode & 0777, 0660u);
  EXPECT_EQ(lock_st.st_gid, gid);
  kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0);
}

}  // namespace
