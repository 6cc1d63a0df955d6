// The shared Logger: file names, the first line, size rotation on the loop clock, the
// clean-up of oversized files and the trimming to ten files per log name.

#include "PacketTunnel/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "support/captured_stderr.h"
#include "support/scope_exit.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
 protected:
  // Standard error is duplicated before any redirection can replace it, so the destructor can put
  // it back. The `logs_` folder is left uncreated: tests that need files in it beforehand create
  // it, and otherwise the redirection does.
  LoggerTest() : saved_(dup(STDERR_FILENO)) {
    logs_ = dir_.File("Brevanto");
    group_ = dir_.File("group");
    fs::create_directories(group_);
    logger_ = std::make_unique<Logger>(std::make_shared<DefaultFileManager>(), Logger::Folders{logs_, group_});
  }
  // The order matters. The logger goes first, then buffered text is flushed while descriptor 2
  // still points where it was written for, and only then does dup2 bring back the earlier standard
  // error for the next test.
  ~LoggerTest() override {
    logger_.reset();
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

  // Advances the loop clock and returns once the size checks due by then have run.
  void Advance(int64_t ms) {
    clock_.AdvanceTimeMillis(ms);
    // The returned paths are dropped; the two calls are made so that the checks have run by the
    // time the helper returns.
    logger_->currentLogPath();
    logger_->currentLogPath();
  }
  // Truncating upward extends the file with zeros, so a test gets a file of millions of bytes
  // without writing them. A failed assertion leaves this helper but not the calling test.
  static void Resize(const std::string& path, uint64_t bytes) {
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes)), 0) << path;
  }
  // Sorted because the directory iterator gives no fixed order.
  std::vector<std::string> Files(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The second value is the wall clock in milliseconds, from which the log files take their names.
  // Declared first, so the fake time is in force before the logger is built.
  rtc::ScopedFakeClock clock_{1000000, 1767225600250};
  brevanto_test::TempDir dir_;
  int saved_;
  std::string logs_;
  std::string group_;
  std::unique_ptr<Logger> logger_;
};

TEST_F(LoggerTest, ARedirectionNamesItsFileByTheClockAndSaysSoFirst) {
  EXPECT_FALSE(logger_->isLoggingActive());
  logger_->redirectLogToDocuments("PacketTunnel");
  // The clock's 1767225600250 ms become 1767225600.25 seconds in the name, without a trailing
  // zero.
  const std::string expected = logs_ + "/PacketTunnel_1767225600.25.txt_0";
  ASSERT_EQ(logger_->currentLogPath(), expected);
  EXPECT_EQ(logger_->lastLogFilename(), "PacketTunnel");
  const std::string text = brevanto_test::ReadFileText(expected);
  const std::string first_line = text.substr(0, text.find('\n'));
  EXPECT_NE(first_line.find("Creating log with filename PacketTunnel at path " + expected), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(logs_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(group_ + "/Logs"));
  EXPECT_TRUE(logger_->isLoggingActive());
  // The file stays as it is; stopping the timer is enough for logging to count as inactive.
  logger_->stopSizeCheckTimer();
  EXPECT_FALSE(logger_->isLoggingActive());
}

TEST_F(LoggerTest, AFileLargerThanThreeMillionBytesIsReplacedAtTheNextCheck) {
  logger_->redirectLogToDocuments("Container", dir_.File("given"));
  const std::optional<std::string> first = logger_->currentLogPath();
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::path(*first).parent_path().string(), dir_.File("given"));
  // The checks fall 10 s and 20 s after the redirection. The first finds exactly the limit and
  // keeps the file. The file is then made one byte larger, 9,999 ms pass without a check, and the
  // last millisecond brings the second one. The new name therefore carries the start time plus 20
  // s: 1767225600.25 becomes 1767225620.25.
  Resize(*first, Logger::MAXFILESIZE);
  Advance(Logger::SIZECHECKINTERVALSECONDS * 1000);
  EXPECT_EQ(logger_->currentLogPath(), first) << "exactly 3,000,000 bytes is kept";
  Resize(*first, Logger::MAXFILESIZE + 1);
  Advance(Logger::SIZECHECKINTERVALSECONDS * 1000 - 1);
  EXPECT_EQ(logger_->currentLogPath(), first) << "no check before ten seconds";
  Advance(1);
  const std::optional<std::string> second = logger_->currentLogPath();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // A rotation opens its file in the default folder, and the checks go on there.
  EXPECT_EQ(*second, logs_ + "/Container_1767225620.25.txt_0");
  // Writes straight to the descriptor, past the logger and stdio, to show that descriptor 2 itself
  // now leads to the second file.
  ASSERT_EQ(write(STDERR_FILENO, "after\n", 6), 6);
  EXPECT_NE(brevanto_test::ReadFileText(*second).find("after\n"), std::string::npos);
  EXPECT_EQ(brevanto_test::ReadFileText(*first).find("after\n"), std::string::npos);
  EXPECT_TRUE(logger_->isLoggingActive());
}

// Between two checks, however many lines come, no file passes the size: the line that would
// goes into a new file in the default folder, and the logger follows it.
TEST_F(LoggerTest, NoLogLineTakesAFileBeyondThreeMillionBytes) {
  const rtc::LoggingSeverity level = rtc::LogMessage::GetLogToDebug();
  rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  // The log level belongs to the whole process, so it is put back even when an assertion leaves
  // the test early.
  brevanto_test::ScopeExit restore{[level] { rtc::LogMessage::LogToDebug(level); }};
  logger_->redirectLogToDocuments("Container", dir_.File("given"));
  const std::optional<std::string> first = logger_->currentLogPath();
  ASSERT_TRUE(first);
  const std::string line(1000, 'x');
  // 3,100 lines of 1,000 characters go past the limit by 100,000 bytes plus what is added to each
  // line, which is enough for one rotation but not two. The clock moves 3.1 s in all, short of the
  // ten-second check, so the rotation must come from the writing itself.
  for (size_t written = 0; written < Logger::MAXFILESIZE + 100000; written += line.size()) {
    // Each new file takes its name from the clock.
    clock_.AdvanceTimeMillis(1);
    RTC_LOG(LS_INFO) << line;
  }
  EXPECT_LE(fs::file_size(*first), Logger::MAXFILESIZE);
  const std::vector<std::string> rotated = Files(logs_);
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(logger_->currentLogPath(), logs_ + "/" + rotated[0]);
  EXPECT_LE(fs::file_size(logs_ + "/" + rotated[0]), Logger::MAXFILESIZE);
  EXPECT_NE(brevanto_test::ReadFileText(logs_ + "/" + rotated[0]).find(line), std::string::npos);
}

TEST_F(LoggerTest, OversizedFilesOfAnyNameGoAtTheNextRedirection) {
  struct Case {
    const char* name;
    uint64_t bytes;
    bool kept;
  };
  // The limit is exclusive: a file of exactly the limit stays and one byte more makes it go.
  // core.dump shows that the name plays no part in this.
  const std::vector<Case> cases = {
      {"Container_1.txt_0", Logger::MAXFILESTORAGESIZE + 1, false},
      {"core.dump", Logger::MAXFILESTORAGESIZE + 1, false},
      {"PacketTunnel_2.txt_0", Logger::MAXFILESTORAGESIZE, true},
      {"notes.txt", 10, true},
  };
  fs::create_directories(logs_);
  for (const Case& c : cases) {
    ASSERT_TRUE(brevanto_test::WriteFileText(logs_ + "/" + c.name, ""));
    Resize(logs_ + "/" + c.name, c.bytes);
  }
  logger_->redirectLogToDocuments("Container");
  for (const Case& c : cases) EXPECT_EQ(fs::exists(logs_ + "/" + c.name), c.kept) << c.name;
}

TEST_F(LoggerTest, TrimmingKeepsTheTenNewestOfTheNameInAnyCase) {
  fs::create_directories(logs_);
  // Eleven earlier files carry the name: the one without a number, 100, and 101 to 109. With the
  // file the redirection opens there are twelve, so the two with the lowest stamps go, 0 and 100.
  // The spellings differ in case on purpose, and the PacketTunnel file must not count towards the
  // ten.
  std::vector<std::string> earlier = {"Container_old.txt_0", "container_100.txt_0"};
  for (int i = 101; i < 110; ++i) earlier.push_back("Container_" + std::to_string(i) + ".5.txt_0");
  earlier.push_back("PacketTunnel_1.txt_0");
  for (const std::string& name : earlier) ASSERT_TRUE(brevanto_test::WriteFileText(logs_ + "/" + name, "x"));
  logger_->redirectLogToDocuments("CONTAINER");
  const std::vector<std::string> files = Files(logs_);
  EXPECT_EQ(files.size(), 11u);  // ten of the name and the other one
  EXPECT_FALSE(fs::exists(logs_ + "/Container_old.txt_0")) << "counts as time 0";
  EXPECT_FALSE(fs::exists(logs_ + "/container_100.txt_0"));
  EXPECT_TRUE(fs::exists(logs_ + "/Container_101.5.txt_0"));
  EXPECT_TRUE(fs::exists(logs_ + "/PacketTunnel_1.txt_0"));
  const std::string text = brevanto_test::ReadFileText(*logger_->currentLogPath());
  EXPECT_NE(text.find("Trimming logs to count 10 in path " + logs_ + " with filename:CONTAINER"), std::string::npos);
  EXPECT_NE(text.find("Successfully removed: Container_old.txt_0"), std::string::npos) << text;
  EXPECT_EQ(LogFileStamp("Container_old.txt_0"), 0);
  EXPECT_EQ(LogFileStamp("Container_12.5.txt_0"), 12.5);
  EXPECT_EQ(LogFileStamp("Container.txt_0"), 0);
}

TEST_F(LoggerTest, AFolderThatCannotBeOpenedKeepsStandardError) {
  // A regular file takes the place of the folder, so no log file can be created below it.
  ASSERT_TRUE(brevanto_test::WriteFileText(dir_.File("file"), ""));
  struct stat before, after;
  ASSERT_EQ(fstat(STDERR_FILENO, &before), 0);
  logger_->redirectLogToDocuments("Container", dir_.File("file"));
  ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
  // The same inode before and after means that descriptor 2 still refers to the same file.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(logger_->currentLogPath());
  EXPECT_FALSE(logger_->isLoggingActive());
  // Without a default folder no file is opened either.
  Logger none(std::make_shared<DefaultFileManager>(), Logger::Folders{});
  none.redirectLogToDocuments("Container");
  ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// A file manager whose answers for some names fail.
class FailingFileManager : public DefaultFileManager {
 public:
  // Answers by the path's text: a match anywhere in it, folder names included, makes the call
  // fail. Other paths go to the real file manager.
  std::optional<uint64_t> fileSize(const std::string& path, std::string* error) override {
    if (path.find("unreadable") != std::string::npos) {
      *error = "Permission denied";
      return std::nullopt;
    }
    return DefaultFileManager::fileSize(path, error);
  }
  bool removeItem(const std::string& path, std::string* error) override {
    if (path.find("stuck") != std::string::npos) {
      *error = "Operation not permitted";
      return false;
    }
    return DefaultFileManager::removeItem(path, error);
  }
};

TEST_F(LoggerTest, ACleanUpFailureIsLoggedAndTheOtherFilesStillGo) {
  fs::create_directories(logs_);
  // All three files are over the limit. The first two fail in different steps, reading the size
  // and removing, and neither failure may keep the third from being removed.
  for (const char* name : {"a_unreadable.bin", "b_stuck.bin", "c_big.bin"}) {
    ASSERT_TRUE(brevanto_test::WriteFileText(logs_ + "/" + name, ""));
    Resize(logs_ + "/" + name, Logger::MAXFILESTORAGESIZE + 1);
  }
  Logger logger(std::make_shared<FailingFileManager>(), Logger::Folders{logs_, ""});
  // The clean-up runs before the new file opens: its lines go to the earlier standard error.
  brevanto_test::CapturedStderr err(dir_.File("stderr"));
  logger.redirectLogToDocuments("Container");
  EXPECT_TRUE(fs::exists(logs_ + "/a_unreadable.bin"));
  EXPECT_TRUE(fs::exists(logs_ + "/b_stuck.bin"));
  EXPECT_FALSE(fs::exists(logs_ + "/c_big.bin"));
  EXPECT_EQ(err.Count("Cleanup oversized logs error for a_unreadable.bin: Permission denied"), 1u) << err.Text();
  EXPECT_EQ(err.Count("Cleanup oversized logs error for b_stuck.bin: Operation not permitted"), 1u);
  EXPECT_TRUE(logger.isLoggingActive());
}

// A size check that cannot read the file says so and keeps the file; reopening after the
// folder was cleared starts a new one.
TEST_F(LoggerTest, AClearedFolderIsReportedUntilTheLogIsReopened) {
  logger_->redirectLogToDocuments("Container");
  const std::optional<std::string> first = logger_->currentLogPath();
  ASSERT_TRUE(first);
  // Linux lets an open file be unlinked, so the descriptor stays valid while the path is gone. The
  // next size check then has no file to read at that path.
  fs::remove_all(logs_);
  Advance(Logger::SIZECHECKINTERVALSECONDS * 1000);
  // The path is still reported although logging no longer counts as active, so a path alone does
  // not prove that the log file exists.
  EXPECT_EQ(logger_->currentLogPath(), first);
  EXPECT_FALSE(logger_->isLoggingActive());
  logger_->reopenCurrentLog();
  const std::optional<std::string> reopened = logger_->currentLogPath();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(fs::exists(*reopened));
  EXPECT_TRUE(logger_->isLoggingActive());
}

}  // namespace
}  // namespace brevanto
