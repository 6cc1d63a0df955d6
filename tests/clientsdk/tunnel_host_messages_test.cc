// The application's messages to the engine host: the readiness poll, the version, the
// application's own words, commands for the engine and the settings wipe.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/hostbridge/notices.h"
#include "app/hostbridge/observers.h"
#include "base/build_version.h"
#include "clientsdk/disconnect_reason.h"
#include "clientsdk/host_harness.h"
#include "foundation/notification_center.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::HostHarness;
using brevanto_test::LogCapture;
namespace fs = std::filesystem;

// Checks what the host answers to message texts, and what it passes on, by comparing the returned
// string with the traffic the harness recorded on the engine side. The message tests build a fresh
// HostHarness, set its knobs, start it and then match the journal or the delivered messages
// exactly. The wipe tests share a fixture that lays out real folders before the host starts, so
// their results are read back from disk, from the defaults store and from posted notifications.
// The last two tests need no harness: they fix the order of the state paths and the two-way
// mapping between disconnect reasons and names.
void WriteFile(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(TunnelHostMessagesTest, ThePollIsAnsweredReadyOnceAfterTheEngineIsReady) {
  HostHarness harness;
  harness.Start();
  EXPECT_EQ(harness.host->handleCallBackResponse("[]"), "[]");
  EXPECT_FALSE(harness.host->daemonSignalledReady());
  // The next poll is checked without any wait, so the host's observer has to have run by the time
  // Post returns.
  foundation::NotificationCenter::Default().Post(kDaemonReadyNotification);
  EXPECT_EQ(harness.host->handleCallBackResponse("[]"), R"([["report_daemon_is_ready",{"ready":true}]])");
  // The flag stays set after the ready answer was given. It says that the engine has signalled,
  // not that an answer is still owed, which is why the next poll gets the engine's reply again.
  EXPECT_TRUE(harness.host->daemonSignalledReady());
  EXPECT_EQ(harness.host->handleCallBackResponse("[]"), "[]");
  // The polls that were no ready reply went to the engine, asking for its queued events.
  EXPECT_EQ(harness.Delivered("[]"), (std::vector<std::string>{"[] (reply)", "[] (reply)"}));
}

TEST(TunnelHostMessagesTest, VersionWordsAndCommands) {
  HostHarness harness;
  harness.Start();
  // The expected text is joined from BUILD_VERSION, so the check follows the version of the build
  // instead of a copy kept here.
  EXPECT_EQ(harness.host->handleCallBackResponse("request_extension_version"),
            std::string(R"([["report_extension_version",{"version":")") + BUILD_VERSION + "\"}]]");

  for (const char* word : {"hello", "goodbye", "reassert"}) {
    EXPECT_EQ(harness.host->handleCallBackResponse(word), std::nullopt) << word;
  }
  // The journal is compared whole: the three words together leave these two entries and no
  // "deliver" entry, so none of them was handed to the engine as a command.
  EXPECT_EQ(harness.journal(), (std::vector<std::string>{"suspendExtensionMessagingTimer", "startExtensionMessaging"}));
  EXPECT_TRUE(harness.provider->reasserting());
  // Sending the word again must leave the flag set, so it sets the state and does not toggle it.
  harness.host->handleCallBackResponse("reassert");
  EXPECT_TRUE(harness.provider->reasserting());

  // Any other text is a command for the engine, answered with its reply; none stays none.
  harness.ClearJournal();
  EXPECT_EQ(harness.host->handleCallBackResponse(R"(["request_settings",{}])"), "[]");
  EXPECT_EQ(harness.journal(), std::vector<std::string>{R"(deliver ["request_settings",{}] (reply))"});
  harness.knobs.reply = std::nullopt;
  EXPECT_EQ(harness.host->handleCallBackResponse("Hello"), std::nullopt);
  // A present but empty string has to come back as such. A host that tested the text for emptiness
  // instead of testing the optional would turn it into no data.
  harness.knobs.reply = std::string();
  EXPECT_EQ(harness.host->handleCallBackResponse("not json"), std::string()) << "empty data is not no data";

  // The reply knob still holds an empty string, so it is the false argument that makes the result
  // nullopt here. On the next line a missing message gives nullopt even though a reply is asked
  // for.
  EXPECT_EQ(harness.host->sendExtMessage(std::string("[\"x\"]"), false), std::nullopt);
  EXPECT_EQ(harness.host->sendExtMessage(std::nullopt, true), std::nullopt);
}

// A state request is answered with the state report the engine made for it: the last one it
// published while handling the request, or an empty list when none came.
TEST(TunnelHostMessagesTest, AStateRequestIsAnsweredWithTheEnginesLastStateReport) {
  const std::string first = R"(["report_current_state",{"state":1}])";
  const std::string last = R"(["report_current_state",{"state":2}])";
  const std::string other = R"(["report_settings",{}])";
  struct Case {
    const char* what;
    std::vector<std::string> events;
    std::string reply;
  };
  // The first case puts an unrelated event after the report, so the last event of all is not
  // simply taken. The second has two reports that differ in the state number alone: {first, last}
  // must give state 2.
  for (const Case& c : std::vector<Case>{{"one report among others", {other, first, other}, "[" + first + "]"},
                                         {"two reports", {first, last}, "[" + last + "]"},
                                         {"none", {other}, "[]"}}) {
    SCOPED_TRACE(c.what);
    HostHarness harness;
    harness.Start();
    harness.knobs.events = c.events;
    harness.ClearJournal();
    EXPECT_EQ(harness.host->handleCallBackResponse(R"(["request_current_state", {}])"), c.reply);
    // The entry begins with "ask" where ordinary commands begin with "deliver": a state request
    // goes to the engine by its own route, once, with its text unchanged down to the space after
    // the comma.
    EXPECT_EQ(harness.journal(), std::vector<std::string>{R"(ask ["request_current_state", {}])"});
  }
}

TEST(TunnelHostMessagesTest, ReassertWithoutAProviderDoesNothing) {
  HostHarness harness;
  // Cleared before Start, so that the host runs without a provider from the beginning and the word
  // finds nothing to set the flag on.
  harness.provider = nullptr;
  harness.Start();
  EXPECT_EQ(harness.host->handleCallBackResponse("reassert"), std::nullopt);
}

// Gives each clear_settings test a full set of folders, a started host and a list of the wipe
// notifications posted so far. Tests alter the tree, its permissions or the knobs first and then
// send the message.
class ClearSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders are given as data, log, private, the order daemonStatePaths takes them in. The
    // private folder lies inside the data folder, so emptying the latter has to take the database
    // and key files along.
    harness_.folders = {data_.string(), logs_.string(), (data_ / "private").string()};
    // VERSION and tunnel_stats.json are not among the names daemonStatePaths lists. Their removal
    // shows that the data folder is emptied as a whole, not name by name.
    for (const char* name : {"settings.txt", "settings.txt.lastGoodWrite", "VERSION", "tunnel_stats.json"}) {
      WriteFile(data_ / name);
    }
    WriteFile(data_ / "cache" / "nested" / "file");
    WriteFile(data_ / "private" / "sql.db");
    WriteFile(data_ / "private" / "device_key.pem");
    WriteFile(logs_ / "lastUsedSettings.txt");
    WriteFile(logs_ / "BrevantoLogs.json");
    WriteFile(logs_ / "brevanto_20260101.log_0");
    WriteFile(outside_ / "keep.txt");
    // The link leads out of the data folder. A wipe that followed it would delete keep.txt, while
    // one that removes the link itself leaves that file alone.
    fs::create_directory_symlink(outside_, data_ / "link");
    harness_.Start();
    // The default centre outlives the fixture and the observer captures this, so TearDown has to
    // remove it before posted_ goes away.
    wiped_ = foundation::NotificationCenter::Default().AddObserver(
        TunnelHost::daemonSettingsWiped,
        [this](const std::string&, const std::string& object) { posted_.push_back(object); });
  }
  void TearDown() override {
    foundation::NotificationCenter::Default().RemoveObserver(wiped_);
    // A folder made read-only by a test must be writable again for the clean-up.
    fs::permissions(data_, fs::perms::owner_all, fs::perm_options::add);
  }

  // Unwraps [["report_clear_settings", payload]] to the payload. It returns a value, so it can use
  // only EXPECT checks, since ASSERT needs a void function; value_or keeps a missing reply from
  // throwing after the first check has failed.
  Json::Value Reply(const std::optional<std::string>& text) {
    EXPECT_TRUE(text.has_value());
    const Json::Value reply = HostHarness::Parse(text.value_or(""));
    EXPECT_EQ(reply.size(), 1u) << "every reply is a list of events";
    EXPECT_EQ(reply[0][0].asString(), "report_clear_settings");
    return reply[0][1];
  }

  HostHarness harness_;
  brevanto_test::TempDir root_;
  // The paths are built from root_, so root_ must stay declared above them: members are
  // initialised in the order of declaration.
  const fs::path data_ = fs::path(root_.path()) / "data";
  const fs::path logs_ = fs::path(root_.path()) / "logs";
  const fs::path outside_ = fs::path(root_.path()) / "outside";
  uint64_t wiped_ = 0;
  std::vector<std::string> posted_;
};

TEST_F(ClearSettingsTest, ConfirmedStopWipesTheFoldersQueuesTheRecordAndPostsOnce) {
  LogCapture log;
  const Json::Value payload = Reply(harness_.host->handleCallBackResponse("clear_settings"));
  EXPECT_EQ(payload, HostHarness::Parse(R"({"succeeded":true})"));
  // Delivered is given just the opening of the message, so the count covers exit commands with
  // whatever arguments follow.
  EXPECT_EQ(harness_.Delivered("[\"exit\"").size(), 1u);

  EXPECT_TRUE(fs::is_empty(data_)) << "every entry of the data folder goes";
  EXPECT_TRUE(fs::exists(outside_ / "keep.txt")) << "a link goes as a link";
  // The log folder is treated file by file, unlike the data folder: the two names on the state
  // list go, and the dated log stays because it is not on that list.
  EXPECT_FALSE(fs::exists(logs_ / "lastUsedSettings.txt"));
  EXPECT_FALSE(fs::exists(logs_ / "BrevantoLogs.json"));
  EXPECT_TRUE(fs::exists(logs_ / "brevanto_20260101.log_0")) << "log files are no state";
  EXPECT_TRUE(log.Contains("Clear Settings: removed daemon state file " + (logs_ / "lastUsedSettings.txt").string()));

  EXPECT_EQ(posted_, std::vector<std::string>{""});
  // The record is kept in the defaults store and so outlasts the wiped folders. Its session is
  // empty because no connected state was reported in this run.
  EXPECT_EQ(harness_.defaults->get(TunnelHost::kDisconnectEventQueueKey),
            HostHarness::Parse(R"([{"sessionUUID":"","disconnectReason":"USERINITIATED",)"
                               R"("extendedDisconnectReason":"ext_settings_cleared"}])"));
}

TEST_F(ClearSettingsTest, UnconfirmedStopDeletesAndPostsNothing) {
  harness_.knobs.stoppedAtQuestion = 0;
  LogCapture log;
  const Json::Value payload = Reply(harness_.host->handleCallBackResponse("clear_settings"));
  EXPECT_EQ(payload, HostHarness::Parse(R"({"succeeded":false,"error":"daemon did not stop"})"));
  // The host pauses once for each unanswered question and then gives up, so an engine that never
  // stops cannot hold the request forever.
  EXPECT_EQ(harness_.pauses.load(), TunnelHost::kExitQuestions);
  EXPECT_TRUE(fs::exists(data_ / "settings.txt"));
  EXPECT_TRUE(fs::exists(data_ / "private" / "sql.db"));
  EXPECT_TRUE(fs::exists(logs_ / "lastUsedSettings.txt"));
  EXPECT_TRUE(posted_.empty());
  EXPECT_TRUE(harness_.defaults->get(TunnelHost::kDisconnectEventQueueKey).isNull());
  EXPECT_TRUE(log.Contains("Clear Settings: daemon never confirmed it stopped; nothing wiped"));
}

TEST_F(ClearSettingsTest, AFileThatCannotBeRemovedIsNamedInTheReply) {
  // Two state names in the log folder are folders that hold something: removing fails.
  fs::remove(logs_ / "lastUsedSettings.txt");
  fs::remove(logs_ / "BrevantoLogs.json");
  // The file had to go first, because a folder cannot be created where a file of that name stands.
  // A folder with something in it cannot be removed by a plain remove, even by root.
  WriteFile(logs_ / "lastUsedSettings.txt" / "inside");
  WriteFile(logs_ / "BrevantoLogs.json" / "inside");
  LogCapture log;
  const Json::Value payload = Reply(harness_.host->handleCallBackResponse("clear_settings"));
  // The raw string needs the delimiter j: the text contains a closing bracket followed by a quote,
  // in file(s)", which would end a literal without one.
  EXPECT_EQ(payload, HostHarness::Parse(R"j({"succeeded":false,"error":"could not remove 2 daemon state file(s)"})j"));
  EXPECT_TRUE(log.Contains("Clear Settings: 2 daemon state file(s) left behind: " +
                           (logs_ / "lastUsedSettings.txt").string() + ", " + (logs_ / "BrevantoLogs.json").string()));
  EXPECT_TRUE(log.Contains("Clear Settings: failed to remove " + (logs_ / "lastUsedSettings.txt").string() + ": "));
  EXPECT_TRUE(fs::is_empty(data_)) << "the rest still goes";
  // The notification follows a wipe that was tried, even if files were left. The queued record
  // needs full success, and an unconfirmed stop gives neither.
  EXPECT_EQ(posted_.size(), 1u);
  EXPECT_TRUE(harness_.defaults->get(TunnelHost::kDisconnectEventQueueKey).isNull()) << "no record for a failed wipe";
}

TEST_F(ClearSettingsTest, AnEntryOfTheDataFolderThatCannotBeRemovedFailsTheWipe) {
  if (geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
  // Removing a file needs write permission on the folder holding it. With "nested" read-only its
  // file stays, and so do the folders above it, while the siblings can still be deleted.
  fs::permissions(data_ / "cache" / "nested", fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture log;
  const Json::Value payload = Reply(harness_.host->handleCallBackResponse("clear_settings"));
  // Restored straight after the call, because TearDown gives permissions back to the data folder
  // alone and not to folders below it.
  fs::permissions(data_ / "cache" / "nested", fs::perms::owner_all);
  EXPECT_EQ(payload["succeeded"], false);
  EXPECT_TRUE(payload["error"].isString() && !payload["error"].asString().empty()) << payload;
  EXPECT_TRUE(log.Contains("Error: "));
  EXPECT_FALSE(fs::exists(data_ / "settings.txt")) << "the other entries still go";
  EXPECT_EQ(posted_.size(), 1u);
}

TEST(TunnelHostStatePathsTest, FoldersGiveTheirFilesInOrder) {
  const std::vector<std::string> data = {
      "/d/settings.txt",         "/d/settings.txt.lastGoodWrite", "/d/settings.txt.lastGoodRead",
      "/d/lastUsedSettings.txt", "/d/BrevantoLogs.backup",        "/d/BrevantoLogs.json"};
  std::vector<std::string> all = data;
  // substr(2) cuts off "/d", so "/d/settings.txt" becomes "/l/settings.txt". The full list is then
  // 6 data paths, the same 6 names in the log folder and 4 database files, 16 in all.
  for (const std::string& path : data) all.push_back("/l" + path.substr(2));
  for (const char* name : {"sql.db", "sql.db-wal", "sql.db-shm", "sql.db-journal"})
    all.push_back(std::string("/p/") + name);
  EXPECT_EQ(TunnelHost::daemonStatePaths({"/d", "/l", "/p"}), all);

  std::vector<std::string> same_log = data;
  for (const char* name : {"sql.db", "sql.db-wal", "sql.db-shm", "sql.db-journal"})
    same_log.push_back(std::string("/p/") + name);
  // The trailing slash does not make "/d/" another folder: its six files are listed once, giving 6
  // + 4 = 10 paths.
  EXPECT_EQ(TunnelHost::daemonStatePaths({"/d", "/d/", "/p"}), same_log);
  // An unset folder gives no paths at all. Joining its empty name with the file names could
  // otherwise point at the root or the working directory.
  EXPECT_TRUE(TunnelHost::daemonStatePaths({"", "", ""}).empty());

  brevanto_test::TempDir dir;
  LogCapture log;
  // None of the six files exists in the fresh folder. A missing file counts as no failure and
  // writes no log line.
  EXPECT_TRUE(TunnelHost::wipeDaemonState(TunnelHost::daemonStatePaths({dir.path(), "", ""})).empty());
  EXPECT_FALSE(log.Contains("Clear Settings"));
}

TEST(TunnelHostDisconnectReasonTest, EveryCaseIsItsOwnName) {
  const std::vector<std::string> names = {"UNKNOWN",
                                          "CONNECTIVITY",
                                          "AIRPLANE",
                                          "INTERRUPTED",
                                          "REBOOT",
                                          "UPDATE",
                                          "CRASH",
                                          "SLEEP",
                                          "USERINITIATED",
                                          "TORRENT",
                                          "STARTTIMEOUT",
                                          "INACTIVETIMEOUT",
                                          "SETTINGCHANGERECONNECT",
                                          "TUNUNAVAILABLE",
                                          "DNSTIMEOUT",
                                          "TUNNELTIMEOUT",
                                          "OVERQUOTA",
                                          "SAFENETWORK",
                                          "RESOURCES",
                                          "PROVIDERFAILED",
                                          "PROVIDERDISABLED",
                                          "CONFIGURATIONFAILED",
                                          "CONFIGURATIONDISABLED",
                                          "CONFIGURATIONREMOVED",
                                          "SUPERCEDED",
                                          "NONE"};
  // The loop casts the index to the enum, so the values must run from 0 without gaps in the order
  // of this table. A reason added in the middle needs its name at the same place here.
  ASSERT_EQ(names.size(), static_cast<size_t>(kDisconnectReasonCount));
  for (size_t i = 0; i < names.size(); ++i) {
    const auto reason = static_cast<DisconnectReason>(i);
    EXPECT_EQ(disconnectReasonText(reason), names[i]);
    EXPECT_EQ(disconnectReasonFromText(names[i]), reason);
  }
  // Matching is exact in case, spelling and length: a trailing space or newline is enough to be
  // refused. Unrecognised text gives nullopt, not the UNKNOWN reason.
  for (const char* text : {"", "unknown", "SUPERSEDED", "CRASH ", "NONE\n"}) {
    EXPECT_EQ(disconnectReasonFromText(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace brevanto
