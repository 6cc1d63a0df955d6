// The tunnel host program as a user runs it: started on a loopback port with empty folders,
// it brings the engine up, saves its settings deferred into its data folder, and ends with status 0 after an
// "exit" over the local API or a SIGTERM.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api_test_client.h"
#include "daemon/host_process.h"
#include "support/netns_harness.h"
#include "support/scope_exit.h"
#include "support/temp_dir.h"

namespace {

using brevanto_test::ConnectWhenServing;
using brevanto_test::HostProcess;
using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::TestWsClient;

using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;

class TunnelHostTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args() const {
    return {"--api-port", std::to_string(port_), "--data-dir", data_.path(), "--log-dir", logs_.path(),
            "--resource-dir", resources_.path()};
  }

  TempDir data_;
  TempDir logs_;
  TempDir resources_;
  const int port_ = brevanto_test::FreeLoopbackPort();
};

TEST_F(TunnelHostTest, ServesTheApiSavesDeferredAndEndsWithStatusZeroOnExit) {
  HostProcess host(Args());
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  TestWsClient client;
  ASSERT_TRUE(ConnectWhenServing(&client, port_)) << host.Stderr();
  EXPECT_EQ(ReadFileText(data_.File("VERSION")).rfind("17.2.1.4121\nBrevanto\nOSX\n", 0), 0u);
  // A first start has no stored port yet and carries on all the same, and the client's
  // version file lies beside the program: neither line may claim otherwise.
  EXPECT_EQ(host.Stderr().find("Port not set"), std::string::npos) << host.Stderr();
  EXPECT_EQ(host.Stderr().find("Version file does not exist"), std::string::npos) << host.Stderr();
  EXPECT_NE(host.Stderr().find("Set BV Version maj 17 min 2 bug 1 build "), std::string::npos) << host.Stderr();

  // The start-up's save is deferred to the database thread, 3 s later, into the data folder's
  // settings file; the log folder holds none.
  const auto started = std::chrono::steady_clock::now();
  while (!std::filesystem::exists(data_.File("settings.txt")) &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(15)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(data_.File("settings.txt"))) << "deferred save";
  EXPECT_FALSE(std::filesystem::exists(logs_.File("settings.txt")));

  ASSERT_TRUE(client.SendText(R"(["exit"])"));
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0) << host.Stderr();
  EXPECT_TRUE(std::filesystem::exists(data_.File("settings.txt"))) << "the settings are on disk after the exit";

  bool log_file = false;
  for (const auto& entry : std::filesystem::directory_iterator(logs_.path())) {
    const std::string name = entry.path().filename();
    if (name.rfind("brevanto_", 0) == 0 && name.size() > 6 && name.substr(name.size() - 6) == ".log_0") {
      log_file = true;
      EXPECT_NE(ReadFileText(entry.path()).find("Exiting from main thread"), std::string::npos);
    }
  }
  EXPECT_TRUE(log_file);
}

// A web page the user visits must not reach the engine through the local API: its Host and
// Origin checks are on unless the stored settings turn them off, on a fresh install too.
TEST_F(TunnelHostTest, HandshakesFromOtherPagesAreRefusedUnlessProtectionIsStoredOff) {
  struct Handshake {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool from_this_machine;  // admitted with protection on
  };
  const std::string port = std::to_string(port_);
  const std::string loopback = "127.0.0.1:" + port;
  const std::vector<Handshake> handshakes = {
      {loopback, "null", false},
      {loopback, "chrome-extension://abcdefghijklmnopabcdefghijklmnop", false},
      {loopback, "http://127.evil.example", false},
      {"127.evil.example:" + port, "http://127.evil.example:" + port, false},
      {loopback, std::nullopt, false},
      {loopback, "easywsclient://", true},
      {loopback, "http://" + loopback, true},
      {"localhost:" + port, "http://localhost:" + port, true},
  };
  // The stored "privacy_settings" document; empty: a fresh install without settings.
  struct Run {
    std::string privacy;
    bool protection;
  };
  for (const Run& run : std::vector<Run>{{"", true}, {R"({"api_protection":false})", false},
                                         {R"({"api_protection":true})", true}}) {
    SCOPED_TRACE(run.privacy.empty() ? "fresh install" : run.privacy);
    TempDir data;
    TempDir logs;
    if (!run.privacy.empty()) {
      const std::string document = R"({"privacy_settings":)" + run.privacy + "}";
      ASSERT_TRUE(brevanto_test::WriteFileText(data.File("settings.txt"), document));
    }
    HostProcess host({"--api-port", port, "--data-dir", data.path(), "--log-dir", logs.path(), "--resource-dir",
                      resources_.path()});
    ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
    TestWsClient control;
    ASSERT_TRUE(ConnectWhenServing(&control, port_)) << host.Stderr();

    for (const Handshake& h : handshakes) {
      TestWsClient client;
      const bool admitted = client.Connect(port_, h.host, h.origin) == 101;
      EXPECT_EQ(admitted, h.from_this_machine || !run.protection)
          << "Host " << h.host.value_or("(none)") << ", Origin " << h.origin.value_or("(none)");
    }
    ASSERT_TRUE(control.SendText(R"(["exit"])"));
    EXPECT_EQ(host.WaitExit(kStopTimeout), 0) << host.Stderr();
  }
}

TEST_F(TunnelHostTest, RaisesItsOpenFileLimitToWhatTheSystemAllows) {
  HostProcess::Options options;
  options.args = Args();
  options.open_file_limit = 4096;
  options.open_file_soft_limit = 256;
  HostProcess host(options);
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  const std::string limit = host.Limit("Max open files");
  EXPECT_NE(limit.find(" 4096 "), std::string::npos) << limit;
  EXPECT_EQ(limit.find(" 256 "), std::string::npos) << limit;
  ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0) << host.Stderr();
  // Half of the descriptors go to the local API, at most 256 connections.
  EXPECT_NE(host.Stderr().find("Local API accepts up to 256 connections"), std::string::npos);
}

TEST_F(TunnelHostTest, SigtermRunsTheSameOrderlyExit) {
  HostProcess host(Args());
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0) << host.Stderr();
  EXPECT_TRUE(std::filesystem::exists(data_.File("settings.txt")));
  EXPECT_NE(host.Stderr().find("Brevanto object is now cleaning up"), std::string::npos);
}

// Without CAP_NET_ADMIN there is no tunnel device: the host says which one it misses and runs
// the engine without one.
TEST_F(TunnelHostTest, WithoutATunnelDeviceTheHostServesItsApiAndNamesTheDevice) {
  HostProcess::Options options;
  const std::string device = "brevanto" + std::to_string(port_);
  options.args = Args();
  options.args.insert(options.args.end(), {"--tun-name", device});
  // A privileged test takes the capability from the host.
  if (brevanto_test::HasNetAdmin()) options.launcher = {"setpriv", "--bounding-set", "-net_admin", "--inh-caps", "-net_admin"};
  HostProcess host(options);
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  TestWsClient client;
  ASSERT_TRUE(ConnectWhenServing(&client, port_)) << host.Stderr();
  EXPECT_NE(host.Stderr().find("Running without a tunnel: no tunnel device " + device), std::string::npos)
      << host.Stderr();
  ASSERT_TRUE(client.SendText(R"(["exit"])"));
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0) << host.Stderr();
}

// A start whose local API port is taken is no start: the host never says it is ready and ends
// with status 1 and one line that says why, so that a service manager restarts it.
TEST_F(TunnelHostTest, AStartWhoseApiPortIsTakenFailsWithStatusOneAndSaysWhy) {
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  brevanto_test::ScopeExit close_taken{[taken] { close(taken); }};
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(taken, 1), 0);

  HostProcess host(Args());
  EXPECT_EQ(host.WaitExit(kStopTimeout), 1) << host.Stderr();
  EXPECT_FALSE(host.WaitForLine("daemonReady", std::chrono::milliseconds(1)));
  const std::string said = "the engine cannot start: cannot listen on 127.0.0.1:" + std::to_string(port_) + ": ";
  const std::string console = host.ConsoleText();
  const size_t at = console.find(said);
  EXPECT_NE(at, std::string::npos) << console;
  EXPECT_EQ(console.find(said, at + 1), std::string::npos) << "once: " << console;
}

TEST_F(TunnelHostTest, RefusesABadCommandLine) {
  const std::vector<std::vector<std::string>> bad = {
      {"--api-port", "0"}, {"--api-port", "65536"}, {"--api-port", "12ab"}, {"--data-dir"}, {"--no-such-option"}};
  for (const auto& args : bad) {
    HostProcess host(args);
    EXPECT_EQ(host.WaitExit(kStopTimeout), 2) << testing::PrintToString(args);
  }
}

TEST_F(TunnelHostTest, RefusesALegacySettingsKeyOfTheWrongForm) {
  setenv("BREVANTO_LEGACY_SETTINGS_KEY", "too short", 1);
  HostProcess host(Args());
  unsetenv("BREVANTO_LEGACY_SETTINGS_KEY");
  EXPECT_EQ(host.WaitExit(kStopTimeout), 2);
  EXPECT_NE(host.Stderr().find("BREVANTO_LEGACY_SETTINGS_KEY must hold"), std::string::npos) << host.Stderr();
}

}  // namespace
