// The daemon run in this process: start, the state word, the files it writes, the log set-up
// from the settings, and the orderly exit through the local API. A daemon runs once per
// process, so this program holds one run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api_test_client.h"
#include "app/engine/main.h"
#include "app/hostbridge/host_bridge.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "foundation/notification_center.h"
#include "support/log_capture.h"
#include "support/scope_exit.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using brevanto_test::WaitUntil;

using brevanto_test::IndexOf;
using brevanto_test::LogCapture;
using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::TestWsClient;
using brevanto_test::WriteFileText;

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DaemonTest, RunsOnceFromStartToAnOrderlyExit) {
  TempDir data;
  TempDir logs;
  TempDir resources;
  // The daemon leaves its folders and key folder set in the process: later tests must not
  // write into these once they are removed.
  brevanto_test::ScopeExit forget_folders{[] {
    brevanto::setCryptoKeyFolder("");
    for (void (*set)(const char*) : {setResourcePath, setPersistentDataPath, setPrivateDataPath, setTemporaryDataPath})
      set("");
  }};
  LogCapture log(rtc::LS_INFO);
  // A stale VERSION must be replaced, not appended to.
  ASSERT_TRUE(WriteFileText(data.File("VERSION"), "stale\n"));
  // Small log files, so that one run rotates, and few kept, so that old runs go.
  ASSERT_TRUE(WriteFileText(
      data.File("settings.txt"),
      R"({"log_settings":{"daemon":{"file_size":1024,"files_per_daemon":2,"total_files":4,"log_level":"info"}}})"));
  const std::vector<std::string> old_files = {"brevanto_20200101_000000.log_0", "brevanto_20210101_000000.log_1",
                                               "brevanto_20210101_000000.log_0", "brevanto_20220101_000000.log_0",
                                               "histogram_1.tsv", "ulpdebug_1.txt"};
  for (const std::string& old : old_files) ASSERT_TRUE(WriteFileText(logs.File(old), "old\n"));

  bool ready = false;
  int32_t state_when_ready = -1;
  const uint64_t observer = foundation::NotificationCenter::Default().AddObserver(
      brevanto::kDaemonReadyNotification, [&](const std::string&, const std::string&) {
        state_when_ready = daemonState();
        ready = true;
      });

  EXPECT_TRUE(daemonStopped());
  EXPECT_EQ(daemonState(), kDaemonNeverStarted);
  const int port = brevanto_test::FreeLoopbackPort();
  ASSERT_EQ(startDaemon(resources.path().c_str(), data.path().c_str(), logs.path().c_str(), port, port + 110, true),
            0);
  const int second = startDaemon("", "", "", port, port + 110, false);
  EXPECT_TRUE(second == kDaemonStarting || second == kDaemonSettingUp || second == kDaemonRunning)
      << "a second start is refused with the running daemon's state, got " << second;
  EXPECT_FALSE(daemonStopped());

  ASSERT_TRUE(WaitUntil([&] { return ready; }, std::chrono::seconds(20)));
  EXPECT_EQ(state_when_ready, kDaemonRunning);
  foundation::NotificationCenter::Default().RemoveObserver(observer);

  // The API server's thread may still be binding when the daemon announces readiness.
  TestWsClient client;
  ASSERT_TRUE(WaitUntil([&] { return client.ConnectDefault(port); }, std::chrono::seconds(10)))
      << "the local API answers on its port";

  // Five lines, rewritten: version with build number, product, platform, branch, revision.
  EXPECT_TRUE(std::regex_match(ReadFileText(data.File("VERSION")),
                               std::regex("17\\.2\\.1\\.4121\nBrevanto\nOSX\n[^\n]+\n[^\n]+\n")))
      << ReadFileText(data.File("VERSION"));

  // The daemon's start logs alone overflow a 1024-byte file (the writer may still be behind).
  std::vector<std::string> names;
  std::vector<std::string> run_files;
  const std::regex run_file(R"(brevanto_\d{8}_\d{6}\.log_(\d))");
  const auto list_run_files = [&] {
    names = FilesIn(logs.path());
    run_files.clear();
    for (const std::string& name : names) {
      const bool old = std::find(old_files.begin(), old_files.end(), name) != old_files.end();
      if (std::regex_match(name, run_file) && !old) run_files.push_back(name);
    }
    return run_files.size() >= 2;
  };
  EXPECT_TRUE(WaitUntil(list_run_files, std::chrono::seconds(20)));
  EXPECT_EQ(run_files.size(), 2u) << "two files per run: " << testing::PrintToString(names);
  if (run_files.size() != 2u) {
    // Stop the daemon before leaving, or it would run on into the next test.
    client.SendText(R"(["exit"])");
    WaitUntil([] { return daemonStopped(); }, std::chrono::seconds(20));
    return;
  }
  EXPECT_EQ(run_files[0].back(), '0');
  EXPECT_EQ(run_files[1].back(), '1');
  for (const std::string& name : run_files) {
    // The running daemon may rotate a file away between the listing and this look.
    std::error_code gone;
    const uintmax_t size = std::filesystem::file_size(logs.File(name), gone);
    EXPECT_TRUE(gone || size <= 1024u) << name << " holds " << size << " bytes";
  }
  // Four log files kept: the run's first file and the three newest old ones.
  EXPECT_EQ(std::count(names.begin(), names.end(), "brevanto_20200101_000000.log_0"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "brevanto_20210101_000000.log_1"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "histogram_1.tsv"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ulpdebug_1.txt"), 1);

  // Logging is set up once per process: a second call keeps the running files.
  setupLogging("brevanto");
  EXPECT_TRUE(log.Contains("LogSink already initialized, not initializing again"));
  // The running daemon may rotate its own files meanwhile; nothing else comes or goes.
  const std::string run_prefix = run_files[0].substr(0, run_files[0].size() - 1);
  const std::vector<std::string> after = FilesIn(logs.path());
  for (const std::string& name : after) {
    const bool listed = std::find(names.begin(), names.end(), name) != names.end();
    EXPECT_TRUE(listed || name.rfind(run_prefix, 0) == 0) << name << " is new: " << testing::PrintToString(after);
  }
  for (const std::string& name : names) {
    const bool kept = std::find(after.begin(), after.end(), name) != after.end();
    EXPECT_TRUE(kept || name.rfind(run_prefix, 0) == 0) << name << " is gone: " << testing::PrintToString(after);
  }

  ASSERT_TRUE(client.SendText(R"(["exit"])"));
  ASSERT_TRUE(WaitUntil([] { return daemonStopped(); }, std::chrono::seconds(20)));
  EXPECT_EQ(daemonState(), kDaemonStopped);
  // The state changes before its log line is written.
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("Daemon state changed from 48 to 255"); }, std::chrono::seconds(5)));
  EXPECT_TRUE(std::filesystem::exists(data.File("settings.txt")));
  EXPECT_FALSE(std::filesystem::exists(logs.File("settings.txt"))) << "the settings stay out of the log folder";

  const std::vector<std::string> lines = log.Lines();
  const int running = IndexOf(lines, "Daemon state changed from 16 to 32");
  ASSERT_GE(running, 0);
  EXPECT_NE(lines[running].find("] main 0x"), std::string::npos) << "the daemon thread is \"main\": " << lines[running];
  EXPECT_GT(IndexOf(lines, "Initializing AppMonitor"), running) << "the watchdog starts once the loop runs";
  int at = running;
  for (const char* step : {"Brevanto object is now cleaning up", "Cleanup proxy during exit",
                           "Stopping server request threads", "Deleting autoconnect", "Deleting location instance",
                           "Closing event logger", "MSG_CLEANUP_THREAD, quitting main thread",
                           "Daemon state changed from 32 to 48", "Exiting from main thread",
                           "Deleting brevanto object", "Stopping settings", "Cleaning up curl",
                           "Removing log stream", "Daemon state changed from 48 to 255"}) {
    const int next = IndexOf(lines, step, at);
    EXPECT_GT(next, at) << "\"" << step << "\" in order";
    if (next > at) at = next;
  }
  EXPECT_GE(IndexOf(lines, "app reopen, not a startup: skipping startup connect"), 0);
}

}  // namespace
