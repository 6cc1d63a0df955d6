/*
 * Checks the host's log files by pointing the real standard error of the test process at them and
 * looking at what lands in the folder. Names carry a time stamp, which is what lets a redirect
 * tell this log's files from others and keep the newest. Rotation is tested first by direct calls
 * with a small limit, then through the log writers with the real cap. Descriptor 2 is shared by
 * the whole process, so a test that moves it first saves a duplicate and puts it back through a
 * ScopeExit, which also runs when an ASSERT leaves early.
 */
#include "PacketTunnel/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "rtc_base/logging.h"
#include "support/scope_exit.h"
#include "support/temp_dir.h"

namespace {

TEST(HostLogFileTest, NamesCarryTheTimeAndReadBack) {
  // A fraction is kept as it is, and a whole second is written without a decimal point.
  EXPECT_EQ(brevanto::LogFileName("PacketTunnel", 1700000000.25), "PacketTunnel_1700000000.25.txt_0");
  EXPECT_EQ(brevanto::LogFileName("PacketTunnel", 1700000000), "PacketTunnel_1700000000.txt_0");
  double stamp = 0;
  EXPECT_TRUE(brevanto::ParseLogFileName("PacketTunnel_1700000000.25.txt_0", "PacketTunnel", &stamp));
  // Exact equality is fair here, since .25 has an exact binary form.
  EXPECT_EQ(stamp, 1700000000.25);
  // Refused in turn: no stamp, a longer program name, another program's log, a letter after the
  // number, and no ending.
  for (const char* other : {"PacketTunnel_.txt_0", "PacketTunnelX_1.txt_0", "Container_1.txt_0", "PacketTunnel_1x.txt_0",
                            "PacketTunnel_1"}) {
    EXPECT_FALSE(brevanto::ParseLogFileName(other, "PacketTunnel", &stamp)) << other;
  }
}

TEST(HostLogFileTest, RedirectMakesAPrivateFileAndKeepsTheTenNewest) {
  brevanto_test::TempDir dir;
  const std::string folder = dir.File("logs/deeper");
  std::filesystem::create_directories(folder);
  // Stamps 1000 to 1011 make twelve old files. The redirect adds one with the present time,
  // thirteen in all, so the three oldest, 1000 to 1002, have to go and 1003 is the oldest that
  // stays.
  for (int i = 0; i < 12; ++i) {
    brevanto_test::WriteFileText(folder + "/" + brevanto::LogFileName("PacketTunnel", 1000 + i), "old");
  }
  brevanto_test::WriteFileText(folder + "/Container_1.txt_0", "other log");
  const int saved = dup(STDERR_FILENO);
  brevanto_test::ScopeExit restore{[saved] {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }};
  const std::string path = brevanto::RedirectLogToFile("PacketTunnel", folder);
  ASSERT_FALSE(path.empty());
  // Written straight to the descriptor, which shows that raw output ends up in the file too, not
  // only lines from the log writers.
  ASSERT_EQ(write(STDERR_FILENO, "line\n", 5), 5);
  EXPECT_NE(brevanto_test::ReadFileText(path).find("line\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t host_logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    double stamp = 0;
    // Adds one for each name that parses, so the Container file is left out of the count.
    host_logs += brevanto::ParseLogFileName(entry.path().filename().string(), "PacketTunnel", &stamp);
  }
  EXPECT_EQ(host_logs, brevanto::kHostLogFilesKept);
  EXPECT_TRUE(std::filesystem::exists(folder + "/Container_1.txt_0"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + brevanto::LogFileName("PacketTunnel", 1000)));
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + brevanto::LogFileName("PacketTunnel", 1002)));
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + brevanto::LogFileName("PacketTunnel", 1003)));
  // A missing folder is made.
  const std::string made = brevanto::RedirectLogToFile("PacketTunnel", dir.File("new/sub"));
  // rfind with position 0 tests for a prefix; the rest of the name is the time, which the test
  // can't know.
  EXPECT_EQ(made.rfind(dir.File("new/sub/PacketTunnel_"), 0), 0u) << made;
}

// Standard error has no size of its own: the file behind it is replaced once it is full, and
// the folder keeps the newest files only, so a host that writes without end fills no disk.
TEST(HostLogFileTest, AFullLogFileMakesWayForANewOne) {
  brevanto_test::TempDir dir;
  const int saved = dup(STDERR_FILENO);
  brevanto_test::ScopeExit restore{[saved] {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }};
  const std::string first = brevanto::RedirectLogToFile("PacketTunnel", dir.path());
  ASSERT_FALSE(first.empty());
  const std::string line(99, 'x');
  ASSERT_EQ(write(STDERR_FILENO, (line + "\n").data(), 100), 100);
  // 100 bytes against a limit of 1000: the call reports false and the file stays in use.
  EXPECT_FALSE(brevanto::RotateLogFile("PacketTunnel", dir.path(), 1000)) << "not full yet";
  // Nine more lines bring the test's own output to 1000 bytes, so reaching the limit is enough to
  // count as full.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(write(STDERR_FILENO, (line + "\n").data(), 100), 100);
  EXPECT_TRUE(brevanto::RotateLogFile("PacketTunnel", dir.path(), 1000));
  ASSERT_EQ(write(STDERR_FILENO, "after\n", 6), 6);
  // Output after the rotation must go to the new file alone.
  EXPECT_EQ(brevanto_test::ReadFileText(first).find("after"), std::string::npos);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    if (entry.path() != first) {
      EXPECT_NE(brevanto_test::ReadFileText(entry.path()).find("after\n"), std::string::npos);
    }
  }
  EXPECT_EQ(files, 2u);
  // Any number of full files leaves the newest few.
  for (size_t i = 0; i < brevanto::kHostLogFilesKept + 5; ++i) {
    ASSERT_EQ(write(STDERR_FILENO, std::string(1000, 'y').data(), 1000), 1000);
    ASSERT_TRUE(brevanto::RotateLogFile("PacketTunnel", dir.path(), 1000)) << i;
  }
  files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, brevanto::kHostLogFilesKept);
}

// The size of a log file is checked at every line the log writers put there, not only now
// and then: no file ever holds more than its cap, however fast lines come.
TEST(HostLogFileTest, TheCapHoldsAtEveryLogLine) {
  brevanto_test::TempDir dir;
  const int saved = dup(STDERR_FILENO);
  const rtc::LoggingSeverity level = rtc::LogMessage::GetLogToDebug();
  // RTC_LOG lines at info level must reach standard error, or nothing would be written. The former
  // level is restored with the descriptor.
  rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  brevanto_test::ScopeExit restore{[saved, level] {
    rtc::LogMessage::LogToDebug(level);
    dup2(saved, STDERR_FILENO);
    close(saved);
  }};
  ASSERT_FALSE(brevanto::RedirectLogToFile("PacketTunnel", dir.path()).empty());
  const std::string line(1000, 'x');
  // Counts the text only, without what the logger adds to a line. Twice the cap plus 100000 bytes
  // fills two files and starts a third, with no call to RotateLogFile by the test.
  for (size_t written = 0; written < 2 * brevanto::kHostLogFileBytes + 100000; written += line.size()) {
    RTC_LOG(LS_INFO) << line;
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_LT(entry.file_size(), brevanto::kHostLogFileBytes) << entry.path();
  }
  EXPECT_EQ(files, 3u);
  // Once standard error is elsewhere, that file has no cap of this log's.
  const std::string other = dir.File("elsewhere");
  const int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  // Standard error now has its own reference to the file, so fd can be closed.
  dup2(fd, STDERR_FILENO);
  close(fd);
  for (size_t written = 0; written < brevanto::kHostLogFileBytes + 10000; written += line.size()) {
    RTC_LOG(LS_INFO) << line;
  }
  // The file must have grown past the cap: a check by size alone, blind to which file is behind
  // standard error, would have rotated it away.
  EXPECT_GT(std::filesystem::file_size(other), brevanto::kHostLogFileBytes);
}

TEST(HostLogFileTest, AFolderThatCannotBeUsedKeepsStandardError) {
  brevanto_test::TempDir dir;
  brevanto_test::WriteFileText(dir.File("file"), "");
  struct stat before, after;
  ASSERT_EQ(fstat(STDERR_FILENO, &before), 0);
  // A regular file stands where the folder should be, so none can be made. The empty result
  // reports that, and the equal inode numbers show standard error was not moved, so there is
  // nothing to restore.
  EXPECT_EQ(brevanto::RedirectLogToFile("PacketTunnel", dir.File("file")), "");
  ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
