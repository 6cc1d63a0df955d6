// Settings files that earlier builds left in the log folder are taken over once: moved into
// the data folder when newer (or the only ones), else removed.

#include "clientsdk/settings_takeover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using brevanto_test::ReadFileText;
using brevanto_test::WriteFileText;

const std::vector<std::string> kFiles = {"settings.txt", "settings.txt.lastGoodWrite", "settings.txt.lastGoodRead"};

void WriteSet(const std::string& folder, const std::string& text, fs::file_time_type time) {
  for (const std::string& name : kFiles) {
    ASSERT_TRUE(WriteFileText(folder + "/" + name, text + name));
    fs::last_write_time(folder + "/" + name, time);
  }
}

TEST(SettingsTakeoverTest, LogFolderSettingsMoveWhenNewerOrAloneAndGoOtherwise) {
  const fs::file_time_type now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    bool data_has_settings;
    bool log_newer;
    const char* kept;  // whose set the data folder holds afterwards
    const char* line;
  };
  const std::vector<Case> cases = {
      {"the data folder has none", false, false, "log:", "Took over the settings files of the log folder"},
      {"the log folder's are newer", true, true, "log:", "Took over the settings files of the log folder"},
      {"the log folder's are older", true, false, "data:", "Removed the older settings files of the log folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brevanto_test::TempDir logs;
    brevanto_test::TempDir data;
    WriteSet(logs.path(), "log:", c.log_newer ? now : now - std::chrono::hours(1));
    if (c.data_has_settings) WriteSet(data.path(), "data:", now - std::chrono::minutes(30));
    brevanto_test::LogCapture log;
    takeOverLogFolderSettings(logs.path(), data.path());
    for (const std::string& name : kFiles) {
      EXPECT_FALSE(fs::exists(logs.File(name))) << name;
      EXPECT_EQ(ReadFileText(data.File(name)), c.kept + name);
    }
    EXPECT_EQ(log.Count(c.line), 1u);

    // Once: a second start finds nothing to take over.
    brevanto_test::LogCapture again;
    takeOverLogFolderSettings(logs.path(), data.path());
    EXPECT_FALSE(again.Contains("settings files of the log folder"));
  }
}

TEST(SettingsTakeoverTest, TheSameFolderIsLeftAlone) {
  brevanto_test::TempDir folder;
  ASSERT_TRUE(WriteFileText(folder.File("settings.txt"), "x"));
  takeOverLogFolderSettings(folder.path(), folder.path() + "/.");
  EXPECT_EQ(ReadFileText(folder.File("settings.txt")), "x");
}

}  // namespace
}  // namespace brevanto
