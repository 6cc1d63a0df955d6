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
#include "support/build_program.h"
#include "support/temp_dir.h"

namespace {

using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::TestWsClient;

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(20);

// One run of the host with its own folders; killed if the test leaves it running.
class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const std::string stderr_path = dir_.File("host.stderr");
    std::string program = brevanto_test::BuildProgramPath(BREVANTO_TUNNEL_HOST_NAME);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
      std::vector<char*> argv;
      argv.push_back(program.data());
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = out[0];
  }
  ~HostProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // Waits for `line` on the host's standard output.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(line + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[256];
      const ssize_t n = read(stdout_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status, or -1 when the host has not ended in time or ended by a signal.
  int WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  pid_t pid() const { return pid_; }
  std::string Stderr() const { return ReadFileText(dir_.File("host.stderr")); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string output_;
  bool exited_ = false;
};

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
