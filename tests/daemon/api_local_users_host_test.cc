// The tunnel host runs as root; its local API serves root, its own user and the members of
// --provider-group, and answers everyone else 403.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/api/api_test_client.h"
#include "daemon/host_process.h"
#include "support/run_as_user.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using brevanto_test::ConnectWhenServing;
using brevanto_test::HostProcess;
using brevanto_test::HttpRequest;
using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;
using brevanto_test::kUnprivilegedGid;
using brevanto_test::kUnprivilegedUid;
using brevanto_test::LoopbackConnection;
using brevanto_test::RunAsUser;
using brevanto_test::TempDir;
using brevanto_test::TestWsClient;

constexpr char kTestUser[] = "brevanto-api-test";
constexpr char kTestStaffGroup[] = "brevanto-api-staff";
constexpr char kRefusedUidLine[] = "Local API: refused uid 54321";

int OccurrencesIn(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// `file`'s lines without those of `name`, as a user database file holds them.
std::string DatabaseWithout(const char* file, const std::string& name) {
  std::ifstream in(file);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) != 0) out << line << "\n";
  }
  return out.str();
}

class ApiLocalUsersHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brevanto_test::CanRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  }

  // Each host gets a log folder of its own from HostProcess, so that its lines are its own.
  std::vector<std::string> Args() const {
    return {"--api-port", std::to_string(port_), "--data-dir", data_.path(), "--resource-dir", resources_.path(),
            "--no-startup-connect"};
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The host in a mount namespace of its own whose user database knows the test user: uid
  // 54321 with primary group 54321 of its name, and a member of the staff group 54322. The
  // machine's own database is never touched. False when namespaces cannot be made here.
  bool UseTestUserDatabase(HostProcess::Options* options) {
    if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0) return false;
    const std::string passwd = users_.File("passwd");
    const std::string group = users_.File("group");
    std::ofstream(passwd) << DatabaseWithout("/etc/passwd", kTestUser) << kTestUser << ":x:" << kUnprivilegedUid << ":"
                          << kUnprivilegedGid << "::/nonexistent:/usr/sbin/nologin\n";
    // The default group "brevanto" is left out, whatever the machine has.
    std::ofstream(group) << DatabaseWithout("/etc/group", "brevanto") << kTestUser << ":x:" << kUnprivilegedGid
                         << ":\n"
                         << kTestStaffGroup << ":x:" << kUnprivilegedGid + 1 << ":" << kTestUser << "\n";
    options->launcher = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                         "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && shift 2 && exec \"$@\"",
                         "sh", passwd, group};
    return true;
  }

  // As the unprivileged user: the status of a WebSocket handshake, of an HTTP request, and
  // of a handshake with the command ["exit"] right behind it.
  std::optional<int> HandshakeAsOtherUser() {
    const int port = port_;
    const std::string host = Host();
    return RunAsUser(kUnprivilegedUid, kUnprivilegedGid,
                     [port, host] { return TestWsClient().Connect(port, host, "http://" + host); });
  }
  std::optional<int> RequestAsOtherUser() {
    const int port = port_;
    const std::string host = Host();
    return RunAsUser(kUnprivilegedUid, kUnprivilegedGid,
                     [port, host] { return HttpRequest(port, "/index.html", {"Host: " + host}).status; });
  }
  std::optional<int> ExitAsOtherUser() {
    const int port = port_;
    const std::string host = Host();
    return RunAsUser(kUnprivilegedUid, kUnprivilegedGid, [port, host] {
      const std::string command = R"(["exit"])";
      std::string bytes = "GET / HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Protocol: event-protocol\r\nOrigin: http://" +
                          host + "\r\n\r\n";
      // One masked text frame, mask zero.
      bytes += static_cast<char>(0x81);
      bytes += static_cast<char>(0x80 | command.size());
      bytes.append(4, '\0');
      bytes += command;
      LoopbackConnection connection;
      std::string answer;
      if (!connection.Connect(port) || !connection.SendAll(bytes) ||
          !connection.ReadSome(&answer, brevanto_test::kWaitMs)) {
        return 0;
      }
      int status = 0;
      return std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &status) == 1 ? status : 0;
    });
  }

  // Ends the host through the API as root, which is served.
  static void ExitAsRoot(HostProcess* host, int port) {
    TestWsClient client;
    ASSERT_TRUE(ConnectWhenServing(&client, port)) << host->Stderr();
    ASSERT_TRUE(client.SendText(R"(["exit"])"));
    EXPECT_EQ(host->WaitExit(kStopTimeout), 0) << host->Stderr();
  }

  TempDir data_;
  TempDir resources_;
  TempDir users_;
  const int port_ = brevanto_test::FreeLoopbackPort();
};

TEST_F(ApiLocalUsersHostTest, AnotherUserIsRefusedUntilTheirGroupIsPermitted) {
  HostProcess::Options options{.args = Args()};
  if (!UseTestUserDatabase(&options)) GTEST_SKIP() << "cannot make a mount namespace (needs CAP_SYS_ADMIN)";
  {
    HostProcess host(options);
    ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
    TestWsClient root;
    ASSERT_TRUE(ConnectWhenServing(&root, port_)) << host.Stderr();

    EXPECT_EQ(HandshakeAsOtherUser(), 403);
    EXPECT_EQ(RequestAsOtherUser(), 403);
    EXPECT_EQ(ExitAsOtherUser(), 403);
    EXPECT_TRUE(brevanto_test::WaitUntil([&] { return OccurrencesIn(host.Stderr(), kRefusedUidLine) >= 3; }))
        << host.Stderr();
    const std::string log = host.Stderr();
    EXPECT_EQ(OccurrencesIn(log, kRefusedUidLine), 3) << "one line per connection";
    EXPECT_NE(log.find("Local API: refused uid 54321: only root may use it (there is no group \"brevanto\")"),
              std::string::npos)
        << log;
    // The refused "exit" never reached the engine: it still serves root.
    EXPECT_TRUE(host.Running());
    ASSERT_TRUE(root.SendText(R"(["request_current_state"])"));
    EXPECT_FALSE(root.NextEvent("report_current_state").isNull()) << host.Stderr();
    ExitAsRoot(&host, port_);
  }

  // The user's own group, then a group that lists the user as a member: after a restart
  // with that group permitted, the user is served.
  for (const std::string group : {kTestUser, kTestStaffGroup}) {
    SCOPED_TRACE(group);
    HostProcess::Options permitted = options;
    permitted.args.insert(permitted.args.end(), {"--provider-group", group});
    HostProcess host(permitted);
    ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
    TestWsClient root;
    ASSERT_TRUE(ConnectWhenServing(&root, port_)) << host.Stderr();
    EXPECT_EQ(HandshakeAsOtherUser(), 101);
    const std::optional<int> status = RequestAsOtherUser();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 403);
    EXPECT_EQ(OccurrencesIn(host.Stderr(), "Local API: refused"), 0) << host.Stderr();
    ExitAsRoot(&host, port_);
  }
}

TEST_F(ApiLocalUsersHostTest, WithTheCheckOffEveryLocalUserIsServedAfterAWarning) {
  std::vector<std::string> args = Args();
  args.push_back("--api-allow-any-user");
  HostProcess host(args);
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  EXPECT_NE(host.Stderr().find("The local API admits every local user"), std::string::npos) << host.Stderr();
  TestWsClient root;
  ASSERT_TRUE(ConnectWhenServing(&root, port_)) << host.Stderr();
  EXPECT_EQ(HandshakeAsOtherUser(), 101);
  EXPECT_NE(RequestAsOtherUser(), 403);
  EXPECT_EQ(OccurrencesIn(host.Stderr(), "Local API: refused"), 0);
  ExitAsRoot(&host, port_);
}

}  // namespace
