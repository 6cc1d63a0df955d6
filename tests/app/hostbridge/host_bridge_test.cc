/*
 * Runs the log clean-up, the folder discovery and the web socket library's log hook against real
 * temporary folders, environment variables and captured log lines. The clean-up tests fill a
 * folder, call the function once and compare the sorted names that remain. The folder tests change
 * settings that outlive a single call, so they put the host folders back to empty values, and the
 * environment is changed only in a child process. The log hook tests read back what each call
 * added to the captured log.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/engine/main.h"
#include "app/hostbridge/host_bridge.h"
#include "app/service/log_report_file.h"
#include "base/process_paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using brevanto_test::LogCapture;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

// Directory iteration has no defined order, so the names are sorted and expected lists must be
// written in sorted order too. Folders are listed as well as files, which LeavesFoldersAlone
// relies on.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CleanupOldLogsTest, RemovesTheOldestMatchingFilesBeyondTheNumberKept) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    uint32_t keep;
    std::vector<std::string> left;
  };
  // Age comes from the date in the name, read as month, day, year. Plain name order would rank
  // summary_121525 and summary_123125 as newest; the first case expects exactly those two to go
  // while the three January 2026 files stay.
  const std::vector<Case> cases = {
      {"dated summaries: the two oldest go, across a year boundary",
       {"summary_123125.txt", "summary_010126.txt", "summary_010226.txt", "summary_121525.txt", "summary_010326.txt"},
       3,
       {"summary_010126.txt", "summary_010226.txt", "summary_010326.txt"}},
      {"the extension need not end the name; another prefix is not touched",
       {"summary.txt.bak", "xsummary.txt", "summary_010126.txt"},
       0,
       {"xsummary.txt"}},
      {"no more matches than kept: nothing goes",
       {"summary_010126.txt", "summary_010226.txt"},
       2,
       {"summary_010126.txt", "summary_010226.txt"}},
      {"one run's rotating files go highest number first, before newer runs",
       {"brevanto_20261201_080000.log_0", "brevanto_20261201_080000.log_1", "brevanto_20261201_080000.log_2",
        "brevanto_20261202_080000.log_0"},
       2,
       {"brevanto_20261201_080000.log_0", "brevanto_20261202_080000.log_0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& file : c.files) ASSERT_TRUE(WriteFileText(dir.File(file), "x"));
    // The prefix is cut from the first file at its first underscore or dot, so each case must list
    // a matching file first: "summary.txt.bak" and "summary_123125.txt" both give "summary".
    const std::string prefix = c.files[0].substr(0, c.files[0].find_first_of("_."));
    const std::string extension = prefix == "brevanto" ? "log" : "txt";
    brevanto::cleanupOldLogs(dir.path().c_str(), prefix.c_str(), extension.c_str(), c.keep);
    EXPECT_EQ(Names(dir), c.left);
  }
}

TEST(CleanupOldLogsTest, LeavesFoldersAlone) {
  TempDir dir;
  // The folder's name has the prefix and contains the extension, and nothing is to be kept, so
  // being a folder is all that spares it.
  std::filesystem::create_directory(dir.File("summary_010126.txt.d"));
  ASSERT_TRUE(WriteFileText(dir.File("summary_010126.txt"), "x"));
  brevanto::cleanupOldLogs(dir.path().c_str(), "summary", "txt", 0);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"summary_010126.txt.d"}));
}

// Takes over a C string that has to be released with free. A null becomes the text "<null>", so
// that a comparison fails readably instead of building a std::string from null, which is
// undefined.
std::string Take(char* text) {
  std::string copy = text ? text : "<null>";
  free(text);
  return copy;
}

// The four folders the discover functions give, and the group folder.
std::vector<std::string> Discovered() {
  // Callers rely on this order: the resource folder is at index 0, and several comparisons skip it
  // by starting at begin() + 1.
  return {Take(discoverResourcePath()), Take(discoverPersistentDataPath()), Take(discoverTemporaryDataPath()),
          Take(discoverPrivateDataPath()), brevanto::groupContainerPath()};
}

TEST(DiscoveredPathsTest, TheHostsFoldersWinAndThePrivateFolderLiesInsideTheData) {
  brevanto::setHostFolders({"/opt/res", "/srv/data", "/srv/logs", "/srv/group", std::nullopt});
  EXPECT_EQ(Discovered(),
            (std::vector<std::string>{"/opt/res", "/srv/data", "/srv/logs", "/srv/data/private", "/srv/group"}));
  // A data path set through this call takes precedence over the host's /srv/data, and the private
  // folder moves along with it.
  setPersistentDataPath("/data/brevanto");
  EXPECT_EQ(Take(discoverPrivateDataPath()), "/data/brevanto/private") << "the engine's own data folder";
  setPersistentDataPath("");
  // The generated logs lie under the group folder /srv/group, not under the host's log folder
  // /srv/logs.
  EXPECT_EQ(brevanto::generatedLogsFolder(), "/srv/group/Logs/ExtensionLogs");
  brevanto::setHostFolders({});
}

// In a child process: the user folders from the XDG variables, then from the home folder.
bool UserDefaultsHold() {
  // The group is changed first, because a process that has given up user 0 may no longer change
  // its group. A failure of either call counts as a failed check.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  setenv("XDG_CACHE_HOME", "/xdg/cache", 1);
  setenv("XDG_STATE_HOME", "/xdg/state", 1);
  std::vector<std::string> paths = Discovered();
  // The result is kept as a bool and turned into an exit status by the caller, since a failed
  // expectation inside the child would not be reported by the parent.
  const bool with_variables =
      std::vector<std::string>(paths.begin() + 1, paths.end()) ==
      std::vector<std::string>{"/xdg/data/brevanto", "/xdg/cache/brevanto/logs", "/xdg/data/brevanto/private",
                               "/xdg/state/brevanto"};
  unsetenv("XDG_DATA_HOME");
  // A relative path in an XDG variable counts as unset, so the log folder must fall back to .cache
  // in the home folder, like the two variables that are removed.
  setenv("XDG_CACHE_HOME", "relative/is/ignored", 1);
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", "/home/someone", 1);
  paths = Discovered();
  const bool from_home = std::vector<std::string>(paths.begin() + 1, paths.end()) ==
                         std::vector<std::string>{"/home/someone/.local/share/brevanto",
                                                  "/home/someone/.cache/brevanto/logs",
                                                  "/home/someone/.local/share/brevanto/private",
                                                  "/home/someone/.local/state/brevanto"};
  return with_variables && from_home;
}

TEST(DiscoveredPathsTest, DefaultsForRootAndForAUser) {
  brevanto::setHostFolders({});
  if (geteuid() == 0) {
    const std::vector<std::string> paths = Discovered();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + 1, paths.end()),
              (std::vector<std::string>{"/var/lib/brevanto", "/var/log/brevanto", "/var/lib/brevanto/private",
                                        "/var/lib/brevanto-group"}));
    // "/resources" has ten characters. Only this ending is compared, because what comes before it
    // depends on where the program is installed.
    EXPECT_EQ(paths[0].substr(paths[0].size() - 10), "/resources");
  }
  // A user's folders follow the XDG variables, or the home folder without them; as root the
  // check runs in a child that has become "nobody".
  EXPECT_EXIT(_exit(UserDefaultsHold() ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

TEST(LwsLogHookTest, LinesLoseTheirLineFeedAndCarryTheLevelName) {
  LogCapture log(rtc::LS_INFO);
  struct Case {
    int level;
    const char* text;
    const char* line;
  };
  // The last character is dropped whatever it is: "x" has no line feed and leaves an empty message
  // after "LWS/user: ". A level without a name of its own, such as 4096, is written as "unk".
  const std::vector<Case> cases = {
      {1, "e\n", "LWS/err: e"},
      {2, "slow client\n", "LWS/warn: slow client"},
      {1024, "x", "LWS/user: "},
      {4096, "odd\n", "LWS/unk: odd"},
  };
  for (const Case& c : cases) {
    log.Clear();
    lwsLogEmit(c.level, c.text);
    ASSERT_EQ(log.Lines().size(), 1u) << c.line;
    const std::string line = log.Lines()[0];
    // Only the end of the captured line is compared, so anything the logger puts in front is
    // ignored. For "LWS/err: e", ten characters, that is the last eleven with the line feed.
    EXPECT_EQ(line.substr(line.size() - std::string(c.line).size() - 1), std::string(c.line) + "\n") << line;
  }
  log.Clear();
  // A null text must add no line at all, not even an empty one.
  lwsLogEmit(1, nullptr);
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
