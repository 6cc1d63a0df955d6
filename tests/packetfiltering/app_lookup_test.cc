// The application lookup: identifiers and match strings of records, the process cache and its
// announcement on the fake clock, records read from /proc, and the lookup of real loopback
// sockets held by a child process.

#include "packetfiltering/app_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/packet.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/traffic_rule_test_support.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/descriptor_passing.h"
#include "support/fake_proc.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::Compact;
using brevanto_test::FakeProc;
using brevanto_test::J;

// Records every announcement of a new cache entry.
class NameRecorder : public sigslot::has_slots<> {
 public:
  explicit NameRecorder(AppLookup& lookup) { lookup.SignalNewPackageName.connect(this, &NameRecorder::OnName); }
  void OnName(unsigned long pid, std::string name, std::string friendlyName) {
    names.emplace_back(pid, name, friendlyName);
  }
  std::vector<std::tuple<unsigned long, std::string, std::string>> names;
};

TEST(AppLookupTest, IdentifierOfARecord) {
  struct Case {
    const char* record;
    bool ignoreService;
    const char* identifier;
  };
  const std::vector<Case> cases = {
      {R"({"pid":4242})", false, "~|4242"},
      {R"({"service":"","name":"backupd","pid":7})", false, "backupd"},
      {R"({"service":"dnsd","name":"mailsyncd"})", true, "mailsyncd"},
      {R"({"service":"dnsd","name":"mailsyncd"})", false, "dnsd"},
      {R"({"service":"dnsd","pid":9})", true, "~|9"},
      {R"({"name":"","pid":0})", false, "~|0"},
      {R"({})", false, ""},
      // Values of the wrong JSON type count as absent.
      {R"({"service":5,"name":["x"],"pid":"12"})", false, ""},
      {R"({"service":{},"name":true,"pid":-3})", false, ""},
      {R"({"name":null,"pid":4.5})", false, ""},
      {R"({"name":"tool","pid":[1]})", false, "tool"},
      {"null", false, ""},
      {"[1,2]", false, ""},
      {R"("name")", false, ""},
      {"42", false, ""},
  };
  for (const Case& c : cases) {
    std::string identifier;
    ASSERT_NO_THROW(identifier = AppLookup::getAppIdentifier(J(c.record), c.ignoreService)) << c.record;
    EXPECT_EQ(identifier, c.identifier) << c.record << " ignoreService " << c.ignoreService;
  }
}

TEST(AppLookupTest, MatchStringOfARecord) {
  struct Case {
    const char* record;
    const char* match;
  };
  const std::vector<Case> cases = {
      {R"({"name":"mail","parentChain":"launcher"})", "mail\nlauncher"},
      {R"({"name":"mail"})", "mail"},
      {R"({"parentChain":"launcher\ninit"})", "launcher\ninit"},
      {R"({"service":"ssh.service","name":"/usr/sbin/sshd","parentChain":"/usr/bin/bash"})",
       "ssh.service\n/usr/bin/bash"},
      {R"({"pid":5,"parentChain":""})", "~|5"},
      {R"({"name":"mail","parentChain":7})", "mail"},
      {R"({})", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    std::string match;
    ASSERT_NO_THROW(match = AppLookup::getAppMatchString(J(c.record))) << c.record;
    EXPECT_EQ(match, c.match) << c.record;
  }
}

TEST(AppLookupTest, CacheWindowAndAnnouncement) {
  rtc::ScopedFakeClock clock;
  FakeProc proc;  // no processes: only the cache can name a pid
  AppLookup lookup(proc.root());
  NameRecorder recorder(lookup);

  lookup.addPackageLookup(4464, "/usr/bin/mail", "mail", "/usr/bin/launcher");
  ASSERT_EQ(recorder.names.size(), 1u);
  EXPECT_EQ(recorder.names[0], std::make_tuple(4464ul, std::string("/usr/bin/mail"), std::string("mail")));
  EXPECT_EQ(
      Compact(lookup.getProcessNameFromID(4464)),
      Compact(J(R"({"pid":4464,"name":"/usr/bin/mail","friendlyName":"mail","parentChain":"/usr/bin/launcher"})")));

  // The full pid is the key: 70000 is not 4464, though both are 4464 modulo 65536.
  EXPECT_EQ(Compact(lookup.getProcessNameFromID(70000)), Compact(J(R"({"pid":70000})")));
  lookup.addPackageLookup(70000, "/usr/bin/other", "other", "");
  ASSERT_EQ(recorder.names.size(), 2u);
  EXPECT_EQ(std::get<0>(recorder.names[1]), 70000ul);
  EXPECT_EQ(Compact(lookup.getProcessNameFromID(70000)),
            Compact(J(R"({"pid":70000,"name":"/usr/bin/other","friendlyName":"other"})")));
  EXPECT_EQ(lookup.getProcessNameFromID(4464)["name"].asString(), "/usr/bin/mail");

  // Fresh for 300 seconds after the last store; a second store refreshes without a signal.
  clock.AdvanceTimeMillis(299 * 1000);
  EXPECT_EQ(lookup.getProcessNameFromID(4464)["name"].asString(), "/usr/bin/mail");
  lookup.addPackageLookup(70000, "/usr/bin/renamed", "renamed", "");
  EXPECT_EQ(recorder.names.size(), 2u);
  clock.AdvanceTimeMillis(1000);
  EXPECT_EQ(Compact(lookup.getProcessNameFromID(4464)), Compact(J(R"({"pid":4464})")));
  EXPECT_EQ(lookup.getProcessNameFromID(70000)["name"].asString(), "/usr/bin/renamed");
  clock.AdvanceTimeMillis(298 * 1000);  // 299 s after its refresh
  EXPECT_EQ(lookup.getProcessNameFromID(70000)["name"].asString(), "/usr/bin/renamed");
  clock.AdvanceTimeMillis(1000);
  EXPECT_EQ(Compact(lookup.getProcessNameFromID(70000)), Compact(J(R"({"pid":70000})")));
  EXPECT_EQ(recorder.names.size(), 2u);
}

TEST(AppLookupTest, RecordsFromProc) {
  rtc::ScopedFakeClock clock;
  FakeProc proc;
  proc.Add({20, "sshd", "/usr/sbin/sshd", 1, "0::/system.slice/ssh.service\n", {}});
  proc.Add({30, "bash", "/usr/bin/bash", 20, "0::/system.slice/ssh.service\n", {}});
  proc.Add({4242, "worker", "/opt/worker (deleted)", 30, "0::/system.slice/worker.service\n", {}});
  proc.Add({77, "curl", "/usr/bin/curl", 30, "0::/user.slice/user-1000.slice/session-2.scope\n", {}});
  proc.Add({2, "kthreadd", "", 0, "0::/\n", {}});
  AppLookup lookup(proc.root());
  NameRecorder recorder(lookup);

  EXPECT_EQ(Compact(lookup.getProcessNameFromID(4242)),
            Compact(J(R"({"pid":4242,"name":"/opt/worker","friendlyName":"worker","service":"worker.service",
                  "parentChain":"/usr/bin/bash\n/usr/sbin/sshd"})")));
  EXPECT_EQ(AppLookup::getAppMatchString(lookup.getProcessNameFromID(4242)),
            "worker.service\n/usr/bin/bash\n/usr/sbin/sshd");
  EXPECT_EQ(
      Compact(lookup.getProcessNameFromID(77)),
      Compact(J(
          R"({"pid":77,"name":"/usr/bin/curl","friendlyName":"curl","parentChain":"/usr/bin/bash\n/usr/sbin/sshd"})")));
  // A process without an executable is not cached, so it is never announced.
  EXPECT_EQ(Compact(lookup.getProcessNameFromID(2)), Compact(J(R"({"pid":2,"friendlyName":"kthreadd"})")));
  EXPECT_EQ(Compact(lookup.getProcessNameFromID(9999)), Compact(J(R"({"pid":9999})")));
  EXPECT_EQ(Compact(lookup.getProcessNameFromID(0)), Compact(J(R"({"pid":0})")));

  // The cache holds the identifier, so a cached answer names the service.
  ASSERT_EQ(recorder.names.size(), 2u);
  EXPECT_EQ(recorder.names[0], std::make_tuple(4242ul, std::string("worker.service"), std::string("worker")));
  EXPECT_EQ(recorder.names[1], std::make_tuple(77ul, std::string("/usr/bin/curl"), std::string("curl")));
}

TEST(AppLookupTest, RefreshKeepsLiveProcessesAndDropsEndedOnes) {
  rtc::ScopedFakeClock clock;
  FakeProc proc;
  proc.Add({50, "old-name", "/usr/bin/app", 1, "", {}});
  AppLookup lookup(proc.root());
  NameRecorder recorder(lookup);
  lookup.getProcessNameFromID(50);
  lookup.addPackageLookup(60, "/usr/bin/gone", "gone", "");
  ASSERT_EQ(recorder.names.size(), 2u);

  proc.SetComm(50, "new-name");
  clock.AdvanceTimeMillis(200 * 1000);
  lookup.refreshFriendlyNames();
  EXPECT_EQ(lookup.getProcessNameFromID(50)["friendlyName"].asString(), "new-name");
  EXPECT_EQ(lookup.getProcessNameFromID(60)["name"].asString(), "/usr/bin/gone");

  // Past the window the live process is still answered from its refreshed entry; the ended
  // one is gone, and storing it again is news.
  clock.AdvanceTimeMillis(200 * 1000);
  lookup.refreshFriendlyNames();
  proc.Remove(50);
  EXPECT_EQ(lookup.getProcessNameFromID(50)["name"].asString(), "/usr/bin/app");
  EXPECT_EQ(Compact(lookup.getProcessNameFromID(60)), Compact(J(R"({"pid":60})")));
  EXPECT_EQ(recorder.names.size(), 2u);
  lookup.addPackageLookup(60, "/usr/bin/gone", "gone", "");
  EXPECT_EQ(recorder.names.size(), 3u);
}

// ---- Lookups of real sockets on loopback.

struct Fd {
  int fd = -1;
  explicit Fd(int value = -1) : fd(value) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

rtc::SocketAddress LocalOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return rtc::SocketAddress(text, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  return rtc::SocketAddress(text, ntohs(in6->sin6_port));
}

int BoundSocket(int type, const char* loopback) {
  const int family = std::strchr(loopback, ':') ? AF_INET6 : AF_INET;
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_storage storage{};
  const size_t length = rtc::SocketAddress(loopback, 0).ToSockAddrStorage(&storage);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length)), 0);
  return fd;
}

void ConnectTo(int fd, const rtc::SocketAddress& to) {
  sockaddr_storage storage{};
  const size_t length = to.ToSockAddrStorage(&storage);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length)), 0);
}

// The parsed view of a TCP or UDP packet from `from` to `to`, as the classifier builds it.
PacketInformation PacketBetween(uint8_t protocol, const rtc::SocketAddress& from, const rtc::SocketAddress& to,
                                bool incoming) {
  using namespace brevanto_test;  // NOLINT: the packet builders
  const Bytes transport = protocol == kTcp ? Tcp(from.port(), to.port(), 1, 0, 0x10) : Udp(from.port(), to.port());
  Bytes ip;
  if (from.family() == AF_INET) {
    IPv4Options o;
    o.src = from.ipaddr().ToString();
    o.dst = to.ipaddr().ToString();
    ip = IPv4(protocol, transport, o);
  } else {
    IPv6Options o;
    o.src = from.ipaddr().ToString();
    o.dst = to.ipaddr().ToString();
    ip = IPv6(protocol, transport, o);
  }
  auto packet = PacketWith(ip);
  PacketInformation info(static_cast<const Packet*>(packet.get()), uint64_t{0}, incoming);
  info.payload = nullptr;  // the packet goes now
  return info;
}

Json::Value Lookup(AppLookup& lookup, const PacketInformation& info) {
  const bool v6 = info.family == 6, tcp = info.protocol == 6;
  if (v6) return tcp ? lookup.getAppNameForV6TcpPacket(info) : lookup.getAppNameForV6UdpPacket(info);
  return tcp ? lookup.getAppNameForV4TcpPacket(info) : lookup.getAppNameForV4UdpPacket(info);
}

std::string ReadLink(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

// A child process that runs a copy of sleep under a known name and holds the given sockets;
// the parent's copies are closed. Killed and reaped at the end of the scope.
class SocketHolder {
 public:
  static constexpr char kName[] = "brevanto_test_sock_owner";

  SocketHolder(const std::string& binary, std::vector<Fd*> sockets) {
    pid_ = fork();
    if (pid_ == 0) {
      for (Fd* socket : sockets) fcntl(socket->fd, F_SETFD, 0);
      execl(binary.c_str(), kName, "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (Fd* socket : sockets) socket->Reset();
  }
  ~SocketHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Waits, at most five seconds, until the child runs the copy.
  bool WaitForExec() const {
    const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (brevanto_test::ReadFileText(comm) == std::string(kName).substr(0, 15) + "\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

TEST(AppLookupSocketTest, ChildProcessIsIdentifiedFromItsPackets) {
  brevanto_test::TempDir dir;
  const std::string binary = dir.File(SocketHolder::kName);
  std::filesystem::copy_file("/bin/sleep", binary);
  std::filesystem::permissions(binary, std::filesystem::perms::owner_all);

  // The parent keeps the listeners and the accepted ends; the child the rest.
  Fd listen4(BoundSocket(SOCK_STREAM, "127.0.0.1")), listen6(BoundSocket(SOCK_STREAM, "::1"));
  ASSERT_EQ(listen(listen4.fd, 4), 0);
  ASSERT_EQ(listen(listen6.fd, 4), 0);
  Fd tcp4(BoundSocket(SOCK_STREAM, "127.0.0.1")), tcp6(BoundSocket(SOCK_STREAM, "::1"));
  ConnectTo(tcp4.fd, LocalOf(listen4.fd));
  ConnectTo(tcp6.fd, LocalOf(listen6.fd));
  Fd accepted4(accept4(listen4.fd, nullptr, nullptr, SOCK_CLOEXEC)),
      accepted6(accept4(listen6.fd, nullptr, nullptr, SOCK_CLOEXEC));
  Fd udp4(BoundSocket(SOCK_DGRAM, "127.0.0.1")), udp6(BoundSocket(SOCK_DGRAM, "::1"));
  const rtc::SocketAddress tcp4Local = LocalOf(tcp4.fd), tcp6Local = LocalOf(tcp6.fd);
  const rtc::SocketAddress udp4Local = LocalOf(udp4.fd), udp6Local = LocalOf(udp6.fd);
  const rtc::SocketAddress far4("127.0.0.1", 9), far6("::1", 9);

  SocketHolder child(binary, {&tcp4, &tcp6, &udp4, &udp6});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.WaitForExec()) << "the child did not start " << binary;

  AppLookup lookup;
  NameRecorder recorder(lookup);
  lookup.primeSocketOwnership();
  const std::string exe = std::filesystem::canonical(binary).string();
  const std::string testProgram = ReadLink("/proc/self/exe");
  struct Case {
    const char* what;
    PacketInformation info;
  };
  const std::vector<Case> cases = {
      {"IPv4 TCP, outgoing", PacketBetween(6, tcp4Local, LocalOf(listen4.fd), false)},
      {"IPv4 TCP, incoming", PacketBetween(6, LocalOf(listen4.fd), tcp4Local, true)},
      {"IPv6 TCP, outgoing", PacketBetween(6, tcp6Local, LocalOf(listen6.fd), false)},
      {"IPv4 UDP, outgoing", PacketBetween(17, udp4Local, far4, false)},
      {"IPv4 UDP, incoming", PacketBetween(17, far4, udp4Local, true)},
      {"IPv6 UDP, outgoing", PacketBetween(17, udp6Local, far6, false)},
  };
  for (const Case& c : cases) {
    const Json::Value record = Lookup(lookup, c.info);
    SCOPED_TRACE(std::string(c.what) + ": " + Compact(record));
    EXPECT_EQ(record["pid"].asUInt64(), static_cast<uint64_t>(child.pid()));
    EXPECT_EQ(record["name"].asString(), exe);
    EXPECT_EQ(record["friendlyName"].asString(), std::string(SocketHolder::kName).substr(0, 15));
    const std::string chain = record["parentChain"].asString();
    EXPECT_EQ(chain.substr(0, chain.find('\n')), testProgram);
    EXPECT_EQ(AppLookup::getAppMatchString(record), exe + "\n" + chain);
  }
  // Learned once, answered from the cache afterwards.
  ASSERT_EQ(recorder.names.size(), 1u);
  EXPECT_EQ(std::get<0>(recorder.names[0]), static_cast<unsigned long>(child.pid()));
  EXPECT_EQ(std::get<1>(recorder.names[0]), exe);
}

TEST(AppLookupSocketTest, SocketsWithoutAProcessGiveEmptyRecords) {
  // A UDP socket whose only reference travels in a message no one has received.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd sender(pair[0]), receiver(pair[1]);
  Fd inFlight(BoundSocket(SOCK_DGRAM, "127.0.0.1"));
  const rtc::SocketAddress inFlightLocal = LocalOf(inFlight.fd);
  ASSERT_TRUE(brevanto_test::SendDescriptor(sender.fd, inFlight.fd));
  inFlight.Reset();
  // A connection the kernel completed but no one accepted has no file at all.
  Fd listener(BoundSocket(SOCK_STREAM, "127.0.0.1"));
  ASSERT_EQ(listen(listener.fd, 4), 0);
  Fd waiting(BoundSocket(SOCK_STREAM, "127.0.0.1"));
  ConnectTo(waiting.fd, LocalOf(listener.fd));
  // A socket of this process, for contrast.
  Fd own(BoundSocket(SOCK_DGRAM, "127.0.0.1"));

  AppLookup lookup;
  const rtc::SocketAddress far("127.0.0.1", 9);
  const Json::Value empty(Json::objectValue);
  EXPECT_EQ(Lookup(lookup, PacketBetween(17, inFlightLocal, far, false)), empty);
  EXPECT_EQ(Lookup(lookup, PacketBetween(6, LocalOf(listener.fd), LocalOf(waiting.fd), false)), empty);
  EXPECT_EQ(Lookup(lookup, PacketBetween(6, rtc::SocketAddress("127.0.0.1", 1), far, false)), empty);
  EXPECT_EQ(Lookup(lookup, PacketBetween(17, rtc::SocketAddress("127.0.0.1", 1), far, false)), empty);
  PacketInformation notIp(static_cast<const socketInformation*>(nullptr));
  EXPECT_EQ(lookup.getAppNameForV4TcpPacket(notIp), empty);
  EXPECT_EQ(Lookup(lookup, PacketBetween(17, LocalOf(own.fd), far, false))["pid"].asInt64(), getpid());
}

TEST(AppLookupSocketTest, NoLookupOnTheEngineThread) {
  Fd own(BoundSocket(SOCK_DGRAM, "127.0.0.1"));
  const PacketInformation info = PacketBetween(17, LocalOf(own.fd), rtc::SocketAddress("127.0.0.1", 9), false);
  AppLookup lookup;
  brevanto_test::LogCapture logs(rtc::LS_WARNING);
  std::unique_ptr<rtc::Thread> main = rtc::Thread::Create();
  main->SetName("main", main.get());  // as the engine names it
  ASSERT_TRUE(main->Start());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(main->BlockingCall([&] { return lookup.getAppNameForV4UdpPacket(info); }),
              Json::Value(Json::objectValue));
  }
  main->Stop();
  EXPECT_EQ(logs.Count("Application lookup asked for on the engine thread"), 1u);
  EXPECT_EQ(lookup.getAppNameForV4UdpPacket(info)["pid"].asInt64(), getpid());
}

// Without the privilege to read other users' /proc entries, sockets of other users stay
// unknown (logged once) while the process's own are still found.
TEST(AppLookupSocketTest, WithoutPrivilegeOtherUsersStayUnknown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user for this test; skipped";
  Fd rootSocket(BoundSocket(SOCK_DGRAM, "127.0.0.1"));
  const rtc::SocketAddress rootLocal = LocalOf(rootSocket.fd);
  const rtc::SocketAddress far("127.0.0.1", 9);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: each bit a failed check. Only the parent asserts.
    close(rootSocket.fd);
    int failed = 0;
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(64);
    }
    prctl(PR_SET_DUMPABLE, 1);
    brevanto_test::LogCapture logs(rtc::LS_WARNING);
    const int own = BoundSocket(SOCK_DGRAM, "127.0.0.1");
    AppLookup lookup;
    lookup.primeSocketOwnership();
    for (int i = 0; i < 2; ++i) {
      if (!lookup.getAppNameForV4UdpPacket(PacketBetween(17, rootLocal, far, false)).empty()) failed |= 1;
    }
    if (lookup.getAppNameForV4UdpPacket(PacketBetween(17, LocalOf(own), far, false))["pid"].asInt64() != getpid()) {
      failed |= 2;
    }
    if (logs.Count("lacks the privilege to read other users' processes") != 1) failed |= 4;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 64) << "could not drop to uid 65534";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "another user's socket was identified";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the process's own socket was not identified";
  EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the missing privilege was not logged exactly once";
}

}  // namespace
}  // namespace brevanto::packetfiltering
