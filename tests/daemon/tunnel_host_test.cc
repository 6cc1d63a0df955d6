// The tunnel host program as a user runs it: started on a loopback port with empty folders,
// it brings the engine up, saves its settings deferred, and ends with status 0 after an
// "exit" over the local API or a SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/api_test_client.h"
#include "daemon/host_process.h"
#include "support/temp_dir.h"

namespace {

using brevanto_test::HostProcess;
using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;
using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::TestWsClient;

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
  // The API server's thread may still be binding when the daemon announces readiness.
  TestWsClient client;
  bool connected = false;
  for (int attempt = 0; attempt < 200 && !connected; ++attempt) {
    connected = client.ConnectDefault(port_);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(connected) << host.Stderr();
  EXPECT_EQ(ReadFileText(data_.File("VERSION")).rfind("17.2.1.4121\nBrevanto\nOSX\n", 0), 0u);

  // The start-up's save is deferred to the database thread, 3 s later, into the log folder's
  // settings file.
  const auto started = std::chrono::steady_clock::now();
  while (!std::filesystem::exists(logs_.File("settings.txt")) &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(15)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(logs_.File("settings.txt"))) << "deferred save";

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

TEST_F(TunnelHostTest, SigtermRunsTheSameOrderlyExit) {
  HostProcess host(Args());
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0) << host.Stderr();
  EXPECT_TRUE(std::filesystem::exists(data_.File("settings.txt")));
  EXPECT_NE(host.Stderr().find("Brevanto object is now cleaning up"), std::string::npos);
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
