// Clearing all settings, the quit-time marker and the login item.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/utilities/utilities_fixture.h"

namespace brevanto_test {
namespace {

namespace fs = std::filesystem;
using brevanto::desktop::Utilities;

// How the engine's reply to the clear request arrives relative to the 3 s limit.
enum class Answer { trueInTime, none, falseInTime };

TEST_F(UtilitiesTest, ClearingFinishesOnceByTheAnswerOrTheFallback) {
  struct Case {
    const char* what;
    Answer answer;
    bool fallbackLine;
    bool failedCalled;
  };
  // Only "true" ends the clearing at once. With no answer or with "false" the fallback ends it at
  // 3 s and logs its line; "false" also calls the failure callback.
  for (const Case& c : std::vector<Case>{{"true within 3 s", Answer::trueInTime, false, false},
                                         {"no answer", Answer::none, true, false},
                                         {"false within 3 s", Answer::falseInTime, true, true}}) {
    SCOPED_TRACE(c.what);
    Renew();
    int cleared = 0;
    std::vector<std::string> failures;
    utilities_->clearSettings([&] { ++cleared; },
                              [&](const std::string& title, const std::string& message) {
                                failures.push_back(title + "|" + message);
                              });
    ASSERT_EQ(facade_.clearRequests, 1);
    // One millisecond short of the limit: nothing may have been stopped yet, and the answer given
    // next still counts as in time.
    clock_.Advance(2999);
    EXPECT_EQ(facade_.stops, 0);
    if (c.answer != Answer::none) facade_.clearCompletion(c.answer == Answer::trueInTime);
    // Runs work that is already due without moving the time, so a stop seen here comes from the
    // answer and not from the fallback.
    clock_.Advance(0);
    if (c.answer == Answer::trueInTime) {
      EXPECT_EQ(facade_.stops, 1) << "finished on the answer";
    }
    // 2999 + 1 = 3000 ms, the moment of the fallback. The 10 s after it would show a second finish
    // if the answer and the fallback both ended the clearing.
    clock_.Advance(1);
    clock_.Advance(10000);
    EXPECT_EQ(facade_.stops, 1);
    EXPECT_EQ(facade_.resets, 1);
    // The first callback follows any answer, even "false", where the failure callback runs too.
    // Without an answer neither is called, though the clearing still finishes.
    EXPECT_EQ(cleared, c.answer == Answer::none ? 0 : 1);
    EXPECT_EQ(Logged("Clear Settings: daemon did not respond in 3s, finalizing via fallback"), c.fallbackLine)
        << Lines();
    EXPECT_EQ(failures, c.failedCalled ? std::vector<std::string>{std::string(Utilities::kClearErrorTitle) + "|" +
                                                                  Utilities::kClearErrorMessage}
                                       : std::vector<std::string>{});
    // The profile manager answered twice; the end is announced once.
    EXPECT_EQ(Count(posted_, "settingsCleared"), 1u);
    EXPECT_EQ(Count(posted_, "reloadWebview"), 1u);
    EXPECT_EQ(Count(lines_, "resetVpnProfile didSucceed=true error=nil"), 1u);
    // No timer may stay behind, or it would fire into a clearing that is already over.
    EXPECT_EQ(clock_.Waiting(), 0u);
  }
}

TEST_F(UtilitiesTest, ClearingWipesTheLocalStateStepByStep) {
  std::ofstream(data_ + "/Container_20260101.txt_0") << "log\n";
  fs::create_directories(data_ + "/ExtensionLogs/deep");
  std::ofstream(data_ + "/ExtensionLogs/deep/x.log") << "x\n";
  // The link is made before its target, which the next line creates. By the time of the clearing
  // it leads to a real folder, so a removal that followed links would delete keep.txt.
  fs::create_symlink(dir_->File("outside"), data_ + "/dangling");
  fs::create_directories(dir_->File("outside"));
  std::ofstream(dir_->File("outside/keep.txt")) << "keep\n";
  // Values go into both stores, the application's own and the group's, because the clearing has to
  // wipe the two separately.
  standard_->setString("isDetached", "x");
  standard_->setInt64("numberOfAppLaunches", 3);
  group_store_->setBool("UIStarted", true);
  group_store_->setBool("killswitch", true);
  Make();
  // The entry must exist beforehand for its removal to prove anything; the lines logged by
  // creating it are dropped after that.
  utilities_->setLoginItem(true);
  ASSERT_TRUE(fs::exists(utilities_->autostartEntryPath()));
  lines_.clear();

  // Both callbacks may be null; the clearing then runs the same steps and tells nobody.
  utilities_->clearSettings(nullptr, nullptr);
  facade_.clearCompletion(true);
  clock_.Advance(3000);

  EXPECT_TRUE(fs::is_empty(data_)) << "the data folder is emptied";
  EXPECT_TRUE(fs::exists(dir_->File("outside/keep.txt"))) << "links are removed, not followed";
  EXPECT_FALSE(fs::exists(utilities_->autostartEntryPath()));
  EXPECT_TRUE(standard_->get("isDetached").isNull());
  EXPECT_TRUE(standard_->get("numberOfAppLaunches").isNull());
  EXPECT_TRUE(group_store_->get("UIStarted").isNull());
  EXPECT_TRUE(group_store_->get("killswitch").isNull());
  // The one value expected in the group store afterwards. It has to be set after the store is
  // wiped, or the wipe would take it along and the next tunnel start would not know to clear the
  // daemon's settings.
  EXPECT_EQ(group_store_->getBool(Utilities::kDaemonSettingsClearPendingKey), std::optional<bool>(true));
  const std::vector<std::string> expected = {
      "Keychain key not found",
      "Removed UserDefaults persistent domain com.quindlevar.Brevanto",
      "Removed UserDefaults persistent domain " + group_,
      "Clear Settings: armed daemon settings wipe for next tunnel start",
      "Clear settings! true",
      "resetVpnProfile didSucceed=true error=nil",
      "settingsCleared!",
  };
  // Each step must appear in the log and among the breadcrumbs. The loop checks presence only; the
  // order of the list is not tested.
  for (const std::string& line : expected) {
    EXPECT_TRUE(Logged(line)) << line << "\n" << Lines();
    EXPECT_GT(Count(breadcrumbs_, line), 0u) << line;
  }
  EXPECT_TRUE(Logged("Cleared WKWebsiteDataStore (9 data types)"));
  ASSERT_FALSE(posted_.empty());
  // The popover closes before anything else is announced, and the page reloads last, after it has
  // been told that the settings are cleared.
  EXPECT_EQ(posted_.front(), "closePopover");
  EXPECT_EQ(std::vector<std::string>(posted_.end() - 2, posted_.end()),
            (std::vector<std::string>{"settingsCleared", "reloadWebview"}));
}

TEST_F(UtilitiesTest, ClearingDeletesAKeyFileAndRefusesWithoutAGroup) {
  fs::create_directories(data_ + "/private");
  // The content is no valid key, yet the deletion succeeds: the file is removed without being read
  // as a key.
  std::ofstream(data_ + "/private/_ltdwqwk_knojzksmgyo_ldo_eqo.pem") << "not a key\n";
  // A group folder that cannot be made: its parent is a file.
  std::ofstream(dir_->File("a-file")) << "x\n";
  // No folder can be created below a regular file, not even by root. The path has to be set before
  // Make(), which builds the object from it.
  group_ = dir_->File("a-file/group");
  Make();
  utilities_->clearSettings(nullptr, nullptr);
  EXPECT_TRUE(Logged("Delete keychain key status 0")) << Lines();
  // Without a group folder there is nowhere to store the pending wipe, so the step is logged as
  // not done and the clearing goes on.
  EXPECT_TRUE(Logged("Clear Settings: could not open app-group defaults to arm daemon wipe"));
  EXPECT_TRUE(Logged("Clear Settings: no usable app group (" + group_ + ")"));
  EXPECT_FALSE(Logged("Removed UserDefaults persistent domain " + group_));
  // The engine never answers in this test; the step lets the fallback end the clearing before the
  // fixture is taken down.
  clock_.Advance(3000);
}

// Only the application's own data folder is emptied: not a link to another folder, not a
// folder of another user.
TEST_F(UtilitiesTest, ClearingLeavesAFolderThatIsNotTheApplicationsOwn) {
  const std::string other = dir_->File("someone-else");
  fs::create_directories(other);
  std::ofstream(other + "/precious.txt") << "keep\n";
  struct Case {
    const char* what;
    // Prepares the data folder for the case. False makes the loop skip it with a note instead of
    // failing, as when the test does not run as root.
    std::function<bool()> arrange;  // false: cannot be arranged here
  };
  const std::vector<Case> cases = {
      {"a link to another folder",
       [&] {
         fs::remove_all(data_);
         // The data folder's path now leads to the other folder, so emptying it by path would
         // delete precious.txt there.
         fs::create_directory_symlink(other, data_);
         return true;
       }},
      {"a folder of another user",
       [&] {
         if (geteuid() != 0) return false;
         // Plain remove is enough because the case before left a link here, and removing a link
         // leaves its target alone. The order of the two cases therefore matters.
         fs::remove(data_);
         fs::create_directories(data_);
         std::ofstream(data_ + "/precious.txt") << "keep\n";
         // Giving a folder to another user needs root, hence the check above. The id only has to
         // differ from the one the test runs under.
         return chown(data_.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.arrange()) {
      GTEST_LOG_(INFO) << "skipped (needs root): " << c.what;
      continue;
    }
    // The object is made anew after the folder has been arranged, so it meets the folder as the
    // case describes it.
    Renew();
    utilities_->clearSettings(nullptr, nullptr);
    clock_.Advance(3000);
    // In the link case this path reaches the file through the link, so one check serves both
    // cases.
    EXPECT_TRUE(fs::exists(data_ + "/precious.txt"));
    EXPECT_TRUE(LoggedPrefix("Clear Settings: refusing to empty ")) << Lines();
  }
  // Clears away the link or the foreign folder before the teardown; remove_all deletes a link
  // itself and does not follow it.
  fs::remove_all(data_);
}

// The clearing empties the data folder, which holds the open log file: the log is reopened
// at once, without waiting for an engine that may never answer.
TEST_F(UtilitiesTest, ClearingReopensTheLogRightAfterEmptyingTheDataFolder) {
  std::ofstream(data_ + "/Container_1700000000.5.txt_0") << "log\n";
  bool emptied_first = false;
  // The hook looks at the folder at the moment of the reopening. This proves the order: a log
  // reopened before the emptying would have its new file deleted again.
  on_reopen_ = [&] { emptied_first = fs::is_empty(data_); };
  Make();
  utilities_->clearSettings(nullptr, nullptr);
  // The clock has not moved and no answer has come, so the reopening belongs to the clearing's
  // first, immediate part.
  EXPECT_EQ(reopens_, 1) << "before any answer";
  EXPECT_TRUE(emptied_first);
  clock_.Advance(3000);
  // The fallback at 3 s finishes the clearing but does not reopen the log a second time.
  EXPECT_EQ(reopens_, 1);
}

TEST_F(UtilitiesTest, ASettingsWipeOfTheEngineReopensTheLog) {
  Make();
  // The same reopening is reached by another way: here the engine's notification triggers it,
  // without clearSettings.
  center_.Post("daemonSettingsWiped");
  EXPECT_EQ(reopens_, 1);
}

TEST_F(UtilitiesTest, QuitTimeMarker) {
  using S = brevanto::client::State;
  struct Case {
    const char* what;
    std::optional<S> state;
    bool userDisconnected;
    // The stored marker before and after the call; std::nullopt means that there is none.
    std::optional<int64_t> before;
    std::optional<int64_t> after;
  };
  const int64_t boot = 1700000000;
  // `boot` must equal the boot time the fixture reports, since the first case expects exactly that
  // value to be stored. A marker of boot - 50 then stands for an earlier start of the machine.
  const std::vector<Case> cases = {
      {"logged in after a user disconnect stores the boot", S::loggedIn, true, std::nullopt, boot},
      {"logged in without one stores nothing", S::loggedIn, false, std::nullopt, std::nullopt},
      {"a marker of this boot is kept", S::loggedIn, false, boot, boot},
      {"a marker of another boot is dropped", S::loggedIn, false, boot - 50, std::nullopt},
      {"connected clears it", S::connected, true, boot, std::nullopt},
      {"connecting clears it", S::connecting, true, boot, std::nullopt},
      {"auto-connecting clears it", S::autoConnecting, true, boot, std::nullopt},
      {"no state does nothing", std::nullopt, true, boot - 50, boot - 50},
  };
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One object serves the whole table, so the marker is reset each round, and the event below
    // replaces the disconnect reason remembered from the round before.
    standard_->remove(Utilities::kQuitBootTimeKey);
    if (c.before) standard_->setInt64(Utilities::kQuitBootTimeKey, *c.before);
    brevanto::client::DisconnectEvent event;
    event.reason = c.userDisconnected ? brevanto::DisconnectReason::USERINITIATED : brevanto::DisconnectReason::UNKNOWN;
    facade_.disconnect.lock()->eventDidUpdate(event);
    // The connected and connecting states drop the marker even after a user disconnect, as the
    // tunnel is wanted again. With no state even a marker of another boot is left alone.
    utilities_->recordQuitWhileDisconnected(c.state);
    EXPECT_EQ(standard_->getInt64(Utilities::kQuitBootTimeKey), c.after);
  }
}

TEST_F(UtilitiesTest, TheMarkerSuppressesTheStartupConnectInTheSameBootOnly) {
  Make();
  // Make() must have handed the facade this predicate; calling an empty std::function would throw.
  ASSERT_TRUE(facade_.suppress);
  EXPECT_FALSE(facade_.suppress());
  brevanto::client::DisconnectEvent event;
  event.reason = brevanto::DisconnectReason::USERINITIATED;
  facade_.disconnect.lock()->eventDidUpdate(event);
  utilities_->recordQuitWhileDisconnected(brevanto::client::State::loggedIn);
  EXPECT_TRUE(Logged("Quit while user-disconnected: next launch this boot skips startup connect"));
  EXPECT_TRUE(facade_.suppress());
  EXPECT_TRUE(facade_.suppress()) << "asking again changes nothing";
  // Another boot: the value goes at the first check.
  boot_ = 1700009999;
  // The marker holds the earlier boot time and no longer matches, so the answer is false and the
  // check itself deletes the value.
  EXPECT_FALSE(facade_.suppress());
  EXPECT_FALSE(standard_->getInt64(Utilities::kQuitBootTimeKey).has_value());
  // The engine connected: the marker goes.
  standard_->setInt64(Utilities::kQuitBootTimeKey, *boot_);
  // State 2 must leave the marker in place; only the notification with state 6 below removes it.
  center_.Post("stateDidUpdate", R"({"state":2})");
  EXPECT_TRUE(standard_->getInt64(Utilities::kQuitBootTimeKey).has_value());
  center_.Post("stateDidUpdate", R"({"state":6})");
  EXPECT_FALSE(standard_->getInt64(Utilities::kQuitBootTimeKey).has_value());
  // Without a known boot time nothing is stored, and the instance gone answers false.
  boot_ = std::nullopt;
  utilities_->recordQuitWhileDisconnected(brevanto::client::State::loggedIn);
  EXPECT_FALSE(standard_->getInt64(Utilities::kQuitBootTimeKey).has_value());
  // The copy outlives the object, as a caller's copy could. It must notice that the object is gone
  // and answer false instead of reaching into it.
  std::function<bool()> predicate = facade_.suppress;
  utilities_.reset();
  EXPECT_FALSE(predicate());
}

TEST_F(UtilitiesTest, BootTimeComesFromProcStat) {
  struct Case {
    const char* text;
    std::optional<int64_t> boot;
  };
  // Zero, negative and non-numeric values count as unknown, just like a missing line, so a broken
  // file cannot yield a boot time that markers would be compared with.
  for (const Case& c : std::vector<Case>{{"cpu 1 2 3\nbtime 1765432100\nprocesses 5\n", 1765432100},
                                         {"cpu 1 2 3\n", std::nullopt},
                                         {"btime 0\n", std::nullopt},
                                         {"btime -4\n", std::nullopt},
                                         {"btime x\n", std::nullopt}}) {
    std::ofstream(dir_->File("stat")) << c.text;
    EXPECT_EQ(brevanto::desktop::readBootTime(dir_->File("stat")), c.boot) << c.text;
  }
  EXPECT_EQ(brevanto::desktop::readBootTime(dir_->File("missing")), std::nullopt);
  // Called without a path it reads the running system's own file, so this line needs a real /proc.
  EXPECT_TRUE(brevanto::desktop::readBootTime().has_value());
}

TEST_F(UtilitiesTest, TheLoginItemFollowsEverySettingsReport) {
  Make();
  const std::string entry = utilities_->autostartEntryPath();
  EXPECT_EQ(entry, dir_->File("config/autostart/brevanto-app.desktop"));
  // The facade keeps the listener weakly; the lock holds it for the whole test.
  auto settings = facade_.settings.lock();
  ASSERT_TRUE(settings);
  brevanto::client::Settings report;
  report.startUpConnect = true;
  settings->settingsDidUpdate(report);
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = ReadFileText(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // The helper's folder has a space in its name, so the quotes are needed for the path to stay one
  // argument.
  EXPECT_NE(text.find("Exec=\"" + dir_->File("pre fix.d/libexec/brevanto/brevanto_login_helper") + "\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Count(lines_, "Adding to login: true"), 1u);
  EXPECT_EQ(Count(lines_, "Settings updated"), 1u);

  // The same value again: applied again, the unchanged entry left as it is.
  struct stat before = {};
  ASSERT_EQ(stat(entry.c_str(), &before), 0);
  settings->settingsDidUpdate(report);
  struct stat after = {};
  ASSERT_EQ(stat(entry.c_str(), &after), 0);
  // An entry replaced through a temporary file and a rename would get a new inode number; the same
  // number shows that it was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Count(lines_, "Adding to login: true"), 2u);
  // A changed or removed entry is written anew at the next report.
  WriteFileText(entry, "[Desktop Entry]\nExec=/somewhere/else\n");
  // The content is compared, not just the file's presence: an entry that points elsewhere is put
  // right.
  settings->settingsDidUpdate(report);
  EXPECT_EQ(ReadFileText(entry), text);
  fs::remove(entry);
  settings->settingsDidUpdate(report);
  EXPECT_EQ(ReadFileText(entry), text);

  report.startUpConnect = false;
  settings->settingsDidUpdate(report);
  EXPECT_FALSE(fs::exists(entry));
  settings->settingsDidUpdate(report);
  // The second "false" finds no entry left to remove, and that is no error.
  EXPECT_EQ(Count(lines_, "Adding to login: false"), 2u);
  EXPECT_TRUE(errors_.empty());
  // Six reports were sent, four with true and two with false, and each pauses and resumes once,
  // even when nothing has to be written.
  EXPECT_EQ(pauses_, 6);
  EXPECT_EQ(resumes_, 6);
  EXPECT_TRUE(fs::is_empty(dir_->File("config/autostart"))) << "no temporary file is left";
}

TEST_F(UtilitiesTest, TheExecLineQuotesTheHelpersPath) {
  struct Case {
    const char* helper;
    const char* exec;
  };
  for (const Case& c : std::vector<Case>{
           {"/usr/libexec/brevanto/brevanto_login_helper", "Exec=\"/usr/libexec/brevanto/brevanto_login_helper\"\n"},
           {"/opt/my app/x", "Exec=\"/opt/my app/x\"\n"},
           {"/opt/a\"b$c`d\\e%f/x", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f/x\"\n"},
       }) {
    const std::string text = brevanto::desktop::autostartEntryText(c.helper);
    // The expected text ends in a newline, so nothing may follow the quoted path on the Exec line.
    EXPECT_NE(text.find(c.exec), std::string::npos) << text;
  }
}

TEST_F(UtilitiesTest, AnEntryThatCannotBeWrittenIsReported) {
  // A file where the autostart folder should be.
  fs::create_directories(dir_->File("config"));
  // A regular file where the folder belongs makes the write fail for root too, which removed
  // permissions would not.
  std::ofstream(dir_->File("config/autostart")) << "in the way\n";
  Make();
  utilities_->setLoginItem(true);
  EXPECT_EQ(errors_, std::vector<std::string>{"Login item not successful"});
  fs::remove(dir_->File("config/autostart"));
}

}  // namespace
}  // namespace brevanto_test
