/*
 * Exercises the redirection of stderr into a log file and the clean-up of old logs in a real
 * temporary folder, with creation times supplied by a callback instead of the disk. The retention
 * tests write files through Add, which also notes a time for each, then run one operation and
 * compare the folder's listing with the names that should be left. The folder setting lives
 * outside the fixture, so it is set on entry and cleared on exit.
 */
#include "clientsdk/packet_tunnel_logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "rtc_base/time_utils.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

// In seconds this is 2026-01-01 00:00:00 UTC, the stamp 20260101_000000 that the first test
// expects in the new file's name.
constexpr int64_t kNowMs = 1767225600000;  // the fake wall clock
constexpr int64_t kMinuteUs = 60 * 1000000;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A log folder whose "Brevanto" subfolder holds files with creation times the test chooses.
class PacketTunnelLoggingTest : public ::testing::Test {
 protected:
  PacketTunnelLoggingTest() { setHostFolders({"", "", log_.path(), "", std::nullopt}); }
  ~PacketTunnelLoggingTest() override { setHostFolders({}); }

  std::string Folder() const { return log_.File("Brevanto"); }
  // A file created `minutes_ago` minutes before now (negative: in the future); nullopt: a
  // creation time that cannot be read.
  void Add(const std::string& name, std::optional<int64_t> minutes_ago) {
    std::filesystem::create_directories(Folder());
    ASSERT_TRUE(WriteFileText(Folder() + "/" + name, "x"));
    // The time is looked up by the path as text, so this spelling matters: a path that misses the
    // map is dated to now. Five minutes ago becomes now minus 300,000,000 microseconds.
    created_[Folder() + "/" + name] =
        minutes_ago ? std::optional<int64_t>(kNowMs * 1000 - *minutes_ago * kMinuteUs) : std::nullopt;
  }
  PacketTunnelLogging Logging() {
    return PacketTunnelLogging([this](const std::string& path) -> std::optional<int64_t> {
      auto it = created_.find(path);
      if (it == created_.end()) return kNowMs * 1000;  // a file made during the test
      // A noted file without a time acts like a failed system call: no value, and the reason in
      // errno.
      if (!it->second) errno = EACCES;
      return it->second;
    });
  }
  static std::string Log(int n) {
    char name[64];
    // Two digits keep name order equal to number order, so lists built by rising n match the
    // sorted Names.
    std::snprintf(name, sizeof(name), "packetTunnelNSLogFile202512%02d_000000.txt", n);
    return name;
  }

  rtc::ScopedFakeClock clock_{1000000, kNowMs};
  TempDir log_;
  std::map<std::string, std::optional<int64_t>> created_;
};

// Twelve added logs and the new one make thirteen, so three must go. The logs are 100 to 111
// minutes old and the two other files 1000, so those would go first if they counted.
TEST_F(PacketTunnelLoggingTest, TheNewFileJoinsAndTheOldestByCreationGoUntilTenRemain) {
  // Creation order differs from name order; other files never count.
  for (int i = 1; i <= 12; ++i) Add(Log(i), 100 + (i * 7) % 12);
  Add("packetTunnelNSLogFile.txt.bak", 1000);
  Add("other20260101_000000.txt", 1000);
  // The redirection repoints this descriptor, so a duplicate is kept to restore it. The flush
  // comes before the restore so that buffered text still lands in the log file.
  const int saved = dup(STDERR_FILENO);
  Logging().redirectLogToDocuments();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);

  // The oldest three: i with (7i mod 12) = 11, 10, 9, that is i = 5, 10, 3.
  std::vector<std::string> expected = {"other20260101_000000.txt", "packetTunnelNSLogFile.txt.bak",
                                       "packetTunnelNSLogFile20260101_000000.txt"};
  for (int i = 1; i <= 12; ++i) {
    if (i != 5 && i != 10 && i != 3) expected.push_back(Log(i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(Folder()), expected);
}

TEST_F(PacketTunnelLoggingTest, OneStepDeletesTheEarliestThatIsNotInTheFuture) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::optional<int64_t>>> files;  // log number, minutes ago
    std::vector<int> left;
  };
  const std::vector<Case> cases = {
      {"the earliest goes", {{1, 5}, {2, 50}, {3, 10}}, {1, 3}},
      {"a future file is never the oldest", {{1, -500}, {2, 5}}, {1}},
      {"only future files: nothing goes", {{1, -5}, {2, -6}}, {1, 2}},
      {"an unreadable date stops the step", {{1, 5}, {2, std::nullopt}, {3, 50}}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Folder());
    created_.clear();
    for (const auto& [n, minutes] : c.files) Add(Log(n), minutes);
    // Called directly, the step knows no limit of ten: it deletes even from a folder of two.
    Logging().removeOldestFileFromDir(Folder());
    std::vector<std::string> left;
    for (int n : c.left) left.push_back(Log(n));
    EXPECT_EQ(Names(Folder()), left);
  }
}

TEST_F(PacketTunnelLoggingTest, EqualDatesGoInListingOrderAndCleanupAlwaysEnds) {
  for (int i = 1; i <= 12; ++i) Add(Log(i), 30);
  std::vector<std::string> listed;
  // Listing order is unspecified, so it is recorded before the step rather than assumed from the
  // names.
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) listed.push_back(entry.path().filename());
  Logging().removeOldestFileFromDir(Folder());
  EXPECT_FALSE(std::filesystem::exists(Folder() + "/" + listed.front()));
  EXPECT_EQ(Names(Folder()).size(), 11u);

  // With every date unreadable nothing can go, and the loop still ends.
  for (auto& [path, created] : created_) created = std::nullopt;
  // Eleven files are one over the limit, yet no attempt can delete one, so the loop has to stop
  // for lack of progress.
  Logging().cleanupLogFiles();
  EXPECT_EQ(Names(Folder()).size(), 11u);
}

TEST_F(PacketTunnelLoggingTest, AFolderThatCannotBeMadeRedirectsNothing) {
  setHostFolders({"", "", log_.File("missing/deeper"), "", std::nullopt});
  struct stat before, after;
  ASSERT_EQ(fstat(STDERR_FILENO, &before), 0);
  Logging().redirectLogToDocuments();
  ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
  // An unchanged inode shows that stderr still refers to the same open file.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(Logging().containerDirectoryURL().has_value());
  EXPECT_EQ(&PacketTunnelLogging::sharedInstance(), &PacketTunnelLogging::sharedInstance());
}

}  // namespace
}  // namespace brevanto
