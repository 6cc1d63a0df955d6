// Log files of the host bridge: the dated redirection of standard error, and the collection
// of logs into the group folder for a report.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "app/hostbridge/host_bridge_engine.h"
#include "app/service/log_report_file.h"
#include "base/process_paths.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/worker_pool.h"
#include "rtc_base/time_utils.h"
#include "support/engine/private_host_folders.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using brevanto_test::LogCapture;
using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::WaitUntil;
using brevanto_test::WriteFileText;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the test's standard error and puts it back at the end of the scope.
class SavedStandardError {
 public:
  SavedStandardError() : saved_(dup(STDERR_FILENO)) {}
  ~SavedStandardError() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  SavedStandardError(const SavedStandardError&) = delete;
  SavedStandardError& operator=(const SavedStandardError&) = delete;

 private:
  int saved_;
};

// Milliseconds since 1970 of a UTC time.
int64_t UtcMs(int year, int month, int day, int hour, int minute, int second) {
  struct tm utc = {};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return static_cast<int64_t>(timegm(&utc)) * 1000;
}

TEST(RedirectLogsTest, FilesAreNamedByTheCalendarDateInUtc) {
  struct Case {
    int64_t utc_ms;
    const char* stamp;
  };
  const std::vector<Case> cases = {
      {UtcMs(2024, 1, 31, 14, 25, 1), "20240131_142501"},
      // Days whose week-based year is the next or the previous one.
      {UtcMs(2024, 12, 30, 0, 0, 0), "20241230_000000"},
      {UtcMs(2024, 12, 31, 23, 59, 59), "20241231_235959"},
      {UtcMs(2021, 1, 1, 12, 0, 0), "20210101_120000"},
      {UtcMs(2027, 1, 3, 8, 9, 10), "20270103_080910"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    rtc::ScopedFakeClock clock(1000000, c.utc_ms + 400);
    EXPECT_EQ(formattedDateString(), c.stamp);
    TempDir folder;
    SavedStandardError saved;
    ASSERT_TRUE(redirectLogsTo(folder.path().c_str(), "p_"));
    std::fprintf(stderr, "line\n");
    std::fflush(stderr);
    EXPECT_EQ(Names(folder.path()), (std::vector<std::string>{std::string("p_") + c.stamp + ".txt"}));
  }
}

TEST(RedirectLogsTest, ASecondRedirectInTheSameSecondAppendsAndTheFileIsPrivate) {
  rtc::ScopedFakeClock clock(1000000, UtcMs(2026, 3, 4, 5, 6, 7));
  TempDir folder;
  {
    SavedStandardError saved;
    ASSERT_TRUE(redirectLogsTo(folder.path().c_str(), "x"));
    std::fprintf(stderr, "first\n");
    clock.AdvanceTimeMillis(500);
    ASSERT_TRUE(redirectLogsTo(folder.path().c_str(), "x"));
    std::fprintf(stderr, "second\n");
    std::fflush(stderr);
  }
  const std::string file = folder.File("x20260304_050607.txt");
  EXPECT_EQ(ReadFileText(file), "first\nsecond\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RedirectLogsTest, AFileThatCannotBeOpenedLeavesStandardErrorWhereItWas) {
  TempDir folder;
  SavedStandardError saved;
  struct stat before, after;
  ASSERT_EQ(fstat(STDERR_FILENO, &before), 0);
  EXPECT_FALSE(redirectLogsTo(folder.File("missing").c_str(), "p_"));
  EXPECT_FALSE(redirectLogsTo(nullptr, "p_"));
  EXPECT_FALSE(redirectLogsTo("", nullptr));
  redirectExtensionLogs(nullptr, nullptr);
  ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
  EXPECT_EQ(before.st_dev, after.st_dev);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(Names(folder.path()).empty());
}

// Runs the process's main loop on a thread of its own for the rest of the test program, as
// the host runs it on its main thread.
void EnsureMainLoopRuns() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread([] { foundation::MainLoop::shared().run(); }).detach(); });
}

// Waits until the worker pool and then the main loop have run everything posted so far.
bool Settle() {
  if (!foundation::WorkerPool::shared().waitUntilIdle(10000)) return false;
  std::atomic<bool> done{false};
  foundation::MainLoop::shared().post([&done] { done = true; });
  return WaitUntil([&] { return done.load(); });
}

class GenerateLogsTest : public ::testing::Test {
 protected:
  GenerateLogsTest() {
    EnsureMainLoopRuns();
    brevanto::setHostFolders({"", data_.path(), logs_.path(), group_.path(), std::nullopt});
    setPersistentDataPath(data_.path().c_str());
    setTemporaryDataPath(logs_.path().c_str());
  }
  ~GenerateLogsTest() override {
    setPersistentDataPath("");
    setTemporaryDataPath("");
    brevanto_test::UsePrivateHostFolders();
  }

  std::string Target() const { return group_.File("Logs/ExtensionLogs"); }

  TempDir data_;
  TempDir logs_;
  TempDir group_;
};

TEST_F(GenerateLogsTest, OnlyLogFilesOfTheLastRunAreCollectedWithVersionOnTop) {
  EXPECT_EQ(brevanto::generatedLogsFolder(), Target()) << "a log report may send the collected files";
  for (const char* name : {"brevanto_20261201_080000.log_0", "brevanto_20261201_080000.log_1", "summary_120126.txt",
                           "lastUsedSettings.txt", "settings.txt", "settings.txt.lastGoodWrite", "sql.db",
                           "BrevantoLogs.json", "BrevantoLogs.backup", "device.key", "summary_1201.txt"}) {
    ASSERT_TRUE(WriteFileText(logs_.File(name), name));
  }
  // A link that looks like a log file but leads to the settings is not followed.
  std::filesystem::create_symlink(logs_.File("settings.txt"), logs_.File("brevanto_20261201_090000.log_0"));
  ASSERT_TRUE(WriteFileText(data_.File("VERSION"), "17.2.1.4121\n"));
  ASSERT_TRUE(WriteFileText(data_.File("settings.txt"), "{}"));

  generateExtensionLogs(logs_.path().c_str(), "/ExtensionLogs");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Names(Target()), (std::vector<std::string>{"brevanto_20261201_080000.log_0",
                                                       "brevanto_20261201_080000.log_1", "lastUsedSettings.txt",
                                                       "summary_120126.txt"}));
  EXPECT_EQ(ReadFileText(group_.File("Logs/VERSION")), "17.2.1.4121\n");
  EXPECT_EQ(ReadFileText(group_.File("Logs/ExtensionLogs/summary_120126.txt")), "summary_120126.txt");

  std::filesystem::remove(logs_.File("brevanto_20261201_080000.log_1"));
  std::filesystem::remove(logs_.File("summary_120126.txt"));
  ASSERT_TRUE(WriteFileText(logs_.File("brevanto_20261202_080000.log_0"), "new"));
  ASSERT_TRUE(WriteFileText(data_.File("VERSION"), "17.2.1.4122\n"));
  generateLogs(nullptr, "ExtensionLogs");  // the log folder by default
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Names(Target()), (std::vector<std::string>{"brevanto_20261201_080000.log_0",
                                                       "brevanto_20261202_080000.log_0", "lastUsedSettings.txt"}));
  EXPECT_EQ(Names(group_.File("Logs")), (std::vector<std::string>{"ExtensionLogs", "VERSION"}));
  EXPECT_EQ(ReadFileText(group_.File("Logs/VERSION")), "17.2.1.4122\n");

  deleteLogsIn();
  EXPECT_TRUE(Names(group_.path()).empty());
}

TEST_F(GenerateLogsTest, OtherSubfolderNamesAreRefused) {
  ASSERT_TRUE(WriteFileText(logs_.File("brevanto_20261201_080000.log_0"), "x"));
  for (const char* name : {"", "/", "Logs", "../ExtensionLogs", "/ExtensionLogs/..", "extensionlogs",
                           "//ExtensionLogs", "ExtensionLogs/", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? name : "null");
    LogCapture log;
    generateLogs(logs_.path().c_str(), name);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(log.Contains("Refusing to collect logs into"));
    EXPECT_TRUE(Names(group_.path()).empty());
  }
}

TEST_F(GenerateLogsTest, TheEngineIsToldOrTheClientSideNotifiedEvenWithoutAGroupFolder) {
  brevanto_test::BridgeEngine engine;
  setPersistentDataPath(data_.path().c_str());
  setTemporaryDataPath(logs_.path().c_str());
  std::atomic<int> copied{0};
  std::string object = "unset";
  const uint64_t token = foundation::NotificationCenter::Default().AddObserver(
      brevanto::kContainerLogsCopiedNotification, [&](const std::string&, const std::string& posted) {
        object = posted;
        ++copied;
      });

  struct Case {
    const char* subfolder;
    bool group_usable;
    const char* line;
    int notifications;
  };
  const std::vector<Case> cases = {
      {"/ExtensionLogs", true, "Reporting generated logs", 0},
      {"/ContainerLogs", true, "Container logs copy completed", 1},
      {"ContainerLogs", false, "Container logs copy completed", 1},
      {"ExtensionLogs", false, "Reporting generated logs", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subfolder);
    TempDir spare;
    const std::string file_in_the_way = spare.File("group");
    ASSERT_TRUE(WriteFileText(file_in_the_way, ""));
    brevanto::setHostFolders(
        {"", data_.path(), logs_.path(), c.group_usable ? group_.path() : file_in_the_way, std::nullopt});
    copied = 0;
    LogCapture log;
    generateLogs(logs_.path().c_str(), c.subfolder);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_EQ(log.Contains("Cant zip up"), !c.group_usable);
    EXPECT_EQ(copied.load(), c.notifications);
    if (c.notifications) {
      EXPECT_EQ(object, "");
    }
    if (c.group_usable) {
      const char* subfolder = c.subfolder[0] == '/' ? c.subfolder + 1 : c.subfolder;
      EXPECT_TRUE(std::filesystem::is_directory(group_.File(std::string("Logs/") + subfolder)));
    }
  }
  foundation::NotificationCenter::Default().RemoveObserver(token);
}

TEST_F(GenerateLogsTest, WithoutAnEngineNothingIsTold) {
  std::atomic<int> copied{0};
  const uint64_t token = foundation::NotificationCenter::Default().AddObserver(
      brevanto::kContainerLogsCopiedNotification, [&](const std::string&, const std::string&) { ++copied; });
  LogCapture log;
  generateContainerLogs(logs_.path().c_str(), "/ContainerLogs");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(copied.load(), 0);
  EXPECT_FALSE(log.Contains("Reporting generated logs"));
  EXPECT_TRUE(std::filesystem::is_directory(group_.File("Logs/ContainerLogs")));
  foundation::NotificationCenter::Default().RemoveObserver(token);
}

}  // namespace
