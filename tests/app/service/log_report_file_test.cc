// Which files a log report may upload, the second check when the file is opened, and the
// masking of e-mail addresses in log lines.

#include "app/service/log_report_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/account/email_mask.h"
#include "base/process_paths.h"
#include "tests/support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

constexpr char kLog[] = "brevanto_20260101_000000.log_0";

void Write(const std::string& path, const std::string& text = "content\n") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

class LogReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = dir_.File("logs");
    data_ = dir_.File("data");
    private_ = dir_.File("private");
    generated_ = dir_.File("generated");
    for (const std::string& folder : {logs_, data_, private_, generated_}) fs::create_directories(folder);
    Use(logs_, data_);
    setPrivateDataPath(private_.c_str());
    setGeneratedLogsFolder(generated_);
  }
  void TearDown() override {
    setGeneratedLogsFolder("");
    setPrivateDataPath("");
    Use("", "");
  }
  void Use(const std::string& log_folder, const std::string& data_folder) {
    setTemporaryDataPath(log_folder.c_str());
    setPersistentDataPath(data_folder.c_str());
  }

  brevanto_test::TempDir dir_;
  std::string logs_;
  std::string data_;
  std::string private_;
  std::string generated_;
};

TEST_F(LogReportFileTest, OnlyLogFilesQualifyByTheirCanonicalPath) {
  Write(logs_ + "/" + kLog);
  Write(logs_ + "/notes.txt");
  Write(logs_ + "/sub/brevanto_20260101_000000.log_1");
  Write(logs_ + "/settings.txt");
  Write(data_ + "/settings.txt", "{\"secret\":1}");
  Write(data_ + "/settings.txt.lastGoodWrite");
  Write(data_ + "/" + kLogReportRetryCopyName);
  Write(logs_ + "/" + kLogReportRetryCopyName);
  Write(generated_ + "/bundle.zip");
  Write(generated_ + "/deep/extension.log");
  Write(generated_ + "/settings.txt");
  Write(private_ + "/device.pem");
  Write(logs_ + "/" + kLogBundleArchive);
  Write(logs_ + "/Brevanto/Zips/Other.zip");
  fs::create_symlink(data_ + "/settings.txt", logs_ + "/brevanto_20260101_000000.log_2");
  fs::create_symlink(logs_ + "/" + kLog, logs_ + "/brevanto_20260101_000000.log_3");
  fs::create_directories(logs_ + "/brevanto_20260101_000000.log_4");
  fs::create_symlink(logs_ + "/gone", logs_ + "/brevanto_20260101_000000.log_5");
  fs::create_symlink(private_ + "/device.pem", generated_ + "/key-link");
  ASSERT_EQ(mkfifo((generated_ + "/pipe").c_str(), 0600), 0);

  using C = LogReportFileCheck;
  struct Case {
    std::string path;
    bool retry_copy;
    C expected;
    std::string canonical;  // when allowed
  };
  const std::vector<Case> cases = {
      {logs_ + "/" + kLog, false, C::kAllowed, logs_ + "/" + kLog},
      {logs_ + "/./" + kLog, false, C::kAllowed, logs_ + "/" + kLog},
      {logs_ + "/brevanto_20260101_000000.log_3", false, C::kAllowed, logs_ + "/" + kLog},
      {generated_ + "/bundle.zip", false, C::kAllowed, generated_ + "/bundle.zip"},
      {generated_ + "/deep/extension.log", false, C::kAllowed, generated_ + "/deep/extension.log"},
      {data_ + "/" + kLogReportRetryCopyName, true, C::kAllowed, data_ + "/" + kLogReportRetryCopyName},
      {data_ + "/" + kLogReportRetryCopyName, false, C::kRefused, ""},
      {logs_ + "/" + kLogReportRetryCopyName, true, C::kRefused, ""},
      {logs_ + "/" + kLogBundleArchive, false, C::kAllowed, logs_ + "/" + kLogBundleArchive},
      {logs_ + "/Brevanto/Zips/Other.zip", false, C::kRefused, ""},
      {logs_ + "/notes.txt", false, C::kRefused, ""},
      {logs_ + "/sub/brevanto_20260101_000000.log_1", false, C::kRefused, ""},
      {logs_ + "/settings.txt", false, C::kRefused, ""},
      {logs_ + "/../data/settings.txt", true, C::kRefused, ""},
      {logs_ + "/brevanto_20260101_000000.log_2", false, C::kRefused, ""},
      {logs_ + "/brevanto_20260101_000000.log_4", false, C::kRefused, ""},
      {generated_ + "/settings.txt", false, C::kRefused, ""},
      {generated_ + "/key-link", false, C::kRefused, ""},
      {generated_ + "/pipe", false, C::kRefused, ""},
      {"/etc/passwd", true, C::kRefused, ""},
      {logs_ + "/brevanto_20260101_000000.log_5", false, C::kMissing, ""},
      {logs_ + "/brevanto_20260101_000000.log_9", false, C::kMissing, ""},
      {"", false, C::kMissing, ""},
  };
  for (const Case& c : cases) {
    std::string canonical = "untouched";
    EXPECT_EQ(CheckLogReportFile(c.path, c.retry_copy, &canonical), c.expected) << c.path;
    EXPECT_EQ(canonical, c.expected == C::kAllowed ? c.canonical : "untouched") << c.path;
  }
}

TEST_F(LogReportFileTest, SettingsAndKeyNeverQualifyWhenTheFoldersCoincide) {
  // The log folder is the data folder, and collected logs are placed in the private folder.
  Use(data_, data_);
  setGeneratedLogsFolder(private_);
  Write(data_ + "/settings.txt");
  Write(data_ + "/settings.txt.lastGoodWrite");
  Write(data_ + "/" + kLog);
  Write(private_ + "/device.pem");
  for (const std::string& refused : {data_ + "/settings.txt", data_ + "/settings.txt.lastGoodWrite",
                                     private_ + "/device.pem"}) {
    EXPECT_EQ(CheckLogReportFile(refused, true, nullptr), LogReportFileCheck::kRefused) << refused;
  }
  EXPECT_EQ(CheckLogReportFile(data_ + "/" + kLog, false, nullptr), LogReportFileCheck::kAllowed);
}

TEST_F(LogReportFileTest, WithoutAGeneratedLogsFolderOnlyEngineLogsQualify) {
  setGeneratedLogsFolder("");
  Write(generated_ + "/bundle.zip");
  EXPECT_EQ(CheckLogReportFile(generated_ + "/bundle.zip", false, nullptr), LogReportFileCheck::kRefused);
}

// The application's bundle is admitted as exactly one file: "BrevantoLogs.zip" in the group
// folder's "Logs", which holds the generated-logs folder (made or not).
TEST_F(LogReportFileTest, TheApplicationsBundleBesideTheGeneratedLogsFolderQualifies) {
  const std::string staging = dir_.File("group/Logs");
  setGeneratedLogsFolder(staging + "/" + "ExtensionLogs");
  Write(staging + "/" + kApplicationLogBundleName);
  Write(staging + "/Other.zip");
  Write(staging + "/deeper/" + kApplicationLogBundleName);
  Write(dir_.File("group/" + std::string(kApplicationLogBundleName)));
  fs::create_directories(dir_.File("other"));
  fs::create_symlink(data_ + "/settings.txt", dir_.File("other/") + kApplicationLogBundleName);
  Write(data_ + "/settings.txt", "{\"secret\":1}");

  using C = LogReportFileCheck;
  struct Case {
    std::string generated;
    std::string path;
    C expected;
  };
  const std::string bundle = staging + "/" + kApplicationLogBundleName;
  const std::vector<Case> cases = {
      {staging + "/ExtensionLogs", bundle, C::kAllowed},
      {staging + "/ExtensionLogs", staging + "/./" + kApplicationLogBundleName, C::kAllowed},
      {staging + "/ExtensionLogs", staging + "/Other.zip", C::kRefused},
      {staging + "/ExtensionLogs", staging + "/deeper/" + kApplicationLogBundleName, C::kRefused},
      {staging + "/ExtensionLogs", dir_.File("group/") + kApplicationLogBundleName, C::kRefused},
      // A link in the bundle's place is judged by what it points to.
      {dir_.File("other/ExtensionLogs"), dir_.File("other/") + kApplicationLogBundleName, C::kRefused},
      {"", bundle, C::kRefused},
  };
  for (const Case& c : cases) {
    setGeneratedLogsFolder(c.generated);
    std::string canonical;
    EXPECT_EQ(CheckLogReportFile(c.path, false, &canonical), c.expected) << c.generated << " " << c.path;
    if (c.expected == C::kAllowed) {
      EXPECT_EQ(canonical, bundle);
      const int fd = OpenLogReportFile(canonical, false);
      EXPECT_GE(fd, 0);
      if (fd >= 0) close(fd);
    }
  }
}

TEST_F(LogReportFileTest, OpeningChecksTheFileAgainAndFollowsNoLink) {
  const std::string log = logs_ + "/" + kLog;
  Write(log, "engine log\n");
  Write(data_ + "/settings.txt", "{\"secret\":1}");
  std::string canonical;
  ASSERT_EQ(CheckLogReportFile(log, false, &canonical), LogReportFileCheck::kAllowed);

  const int fd = OpenLogReportFile(canonical, false);
  ASSERT_GE(fd, 0);
  char buffer[32] = {};
  EXPECT_EQ(read(fd, buffer, sizeof(buffer) - 1), 11);
  EXPECT_STREQ(buffer, "engine log\n");
  close(fd);

  // Swapped for a link after the check: refused when opened.
  fs::remove(log);
  fs::create_symlink(data_ + "/settings.txt", log);
  EXPECT_EQ(OpenLogReportFile(canonical, false), -1);
  // A path that was never checked.
  EXPECT_EQ(OpenLogReportFile(data_ + "/settings.txt", true), -1);
  // Not canonical.
  Write(logs_ + "/brevanto_20260101_000000.log_1");
  EXPECT_EQ(OpenLogReportFile(logs_ + "/./brevanto_20260101_000000.log_1", false), -1);
}

TEST(EmailMaskTest, KeepsTheFirstCharacterAndTheDomain) {
  struct Case {
    const char* email;
    const char* masked;
  };
  const std::vector<Case> cases = {
      {"john.doe@example.com", "j***@example.com"},
      {"j@example.com", "j***@example.com"},
      {"@example.com", "***@example.com"},
      {"no-domain", "n***"},
      {"", ""},
      {"\xC3\xA9mile@mail.test", "\xC3\xA9***@mail.test"},
      {"odd@name@mail.test", "o***@mail.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskEmail(c.email), c.masked) << c.email;
}

}  // namespace
}  // namespace brevanto
