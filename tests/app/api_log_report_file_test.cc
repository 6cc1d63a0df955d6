// Which files a log report may name: the engine's own logs, by their resolved path.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/brevanto_api_log_report_file.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

TEST(LogReportFileTest, OnlyTheEnginesOwnLogsQualify) {
  TempDir root;
  // The log folder is the data folder here, as it may be on a host.
  const std::string logs = root.File("data");
  const std::string generated = root.File("group/Logs/ExtensionLogs");
  const std::string elsewhere = root.File("elsewhere");
  for (const std::string& folder : {logs, generated + "/run1", elsewhere}) {
    std::filesystem::create_directories(folder);
  }
  const std::string log_file = logs + "/brevanto_20240315_101112.log_0";
  const std::string bundle = root.File("group/support-bundle.zip");
  for (const std::string& file : {log_file, logs + "/settings.txt", logs + "/brevanto.key",
                                  generated + "/collected.zip", generated + "/run1/brevanto_20240315_101112.log_1",
                                  bundle, elsewhere + "/brevanto_20240315_101112.log_0", elsewhere + "/secret.txt"}) {
    ASSERT_TRUE(WriteFileText(file, "x\n")) << file;
  }
  std::filesystem::create_directories(logs + "/brevanto_20240101_000000.log_5");  // a folder with a log name
  std::filesystem::create_directories(logs + "/old");
  ASSERT_TRUE(WriteFileText(logs + "/old/brevanto_20240101_000000.log_0", "x\n"));
  ASSERT_EQ(symlink((elsewhere + "/secret.txt").c_str(), (logs + "/brevanto_20240101_000000.log_1").c_str()), 0);
  ASSERT_EQ(symlink(log_file.c_str(), (elsewhere + "/link-to-log").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (generated + "/escape").c_str()), 0);

  const LogReportFileRoots roots{logs, generated, bundle};
  struct Case {
    std::string file;
    bool sendable;
  };
  const std::vector<Case> cases = {
      {log_file, true},
      {logs + "/./brevanto_20240315_101112.log_0", true},
      {logs + "/old/../brevanto_20240315_101112.log_0", true},
      // A link is judged by what it points to.
      {elsewhere + "/link-to-log", true},
      {generated + "/collected.zip", true},
      {generated + "/run1/brevanto_20240315_101112.log_1", true},
      {bundle, true},
      {logs + "/brevanto_20240315_101112.log_9", false},  // missing
      {logs + "/settings.txt", false},
      {logs + "/brevanto.key", false},
      {logs + "/old/brevanto_20240101_000000.log_0", false},  // not directly in the log folder
      {logs + "/brevanto_20240101_000000.log_5", false},      // a folder
      {logs + "/brevanto_20240101_000000.log_1", false},      // a link pointing out
      {logs + "/../elsewhere/brevanto_20240315_101112.log_0", false},
      {elsewhere + "/brevanto_20240315_101112.log_0", false},
      {generated + "/escape/secret.txt", false},
      {generated, false},
      {generated + "/../../support-bundle.zip", true},
      {generated + "/../../other.zip", false},
      {"/etc/passwd", false},
      {"..", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSendableLogReportFile(c.file, roots), c.sendable) << c.file;

  // Without a generated-logs folder or bundle, only log files qualify.
  const LogReportFileRoots logs_only{logs, "", ""};
  EXPECT_TRUE(IsSendableLogReportFile(log_file, logs_only));
  EXPECT_FALSE(IsSendableLogReportFile(generated + "/collected.zip", logs_only));
  EXPECT_FALSE(IsSendableLogReportFile(bundle, logs_only));
}

}  // namespace
}  // namespace brevanto
