// The support log bundle: staging, the report and its response timer, the save panel, the
// summary line and the extension's logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <glib-object.h>
#include <json/json.h>

#include "PacketTunnel/utilities.h"
#include "PacketTunnel/zip_test_archive.h"
#include "desktop/utilities/utilities_fixture.h"

namespace brevanto_test {
namespace {

namespace fs = std::filesystem;
using brevanto::desktop::Utilities;

// An extension reply as the facade's notification carries it: {"logs": base64 of a JSON
// document whose "logs" is the base64 of a zip archive}.
std::string Reply(const std::string& inner_logs) {
  // Two base64 layers are nested: the caller encodes the archive, this function wraps it in JSON
  // and encodes that once more. Reply("@@@") therefore has a sound outer layer and a broken inner
  // one.
  Json::Value inner(Json::objectValue);
  inner["commandMessage"] = "systemExtensionLogs";
  inner["logs"] = inner_logs;
  inner["timestamp"] = 1;
  return brevanto::Base64Encode(inner.toStyledString());
}

// The archive is built on disk and read back as bytes. The file stays at `path`, so callers place
// it outside the data folder, whose entries ExtensionReplies counts.
std::string ZipBytes(const std::string& path, const std::vector<HandMadeEntry>& entries) {
  EXPECT_TRUE(MakeZip(path, entries));
  return ReadFileText(path);
}

class UtilitiesBundleTest : public UtilitiesTest {
 protected:
  // A stand-in for the window that alerts attach to (held weakly, like a window).
  void SetUp() override {
    UtilitiesTest::SetUp();
    window_ = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
    // The object is a plain GObject, which needs no display. It is no real GtkWindow, hence the
    // cast through void*: the pointer may be held, compared and reference counted, but a GTK call
    // on it would fail its type check.
    kWindow = static_cast<GtkWindow*>(static_cast<void*>(window_));
  }
  void TearDown() override {
    // The base goes first, so the window is still alive while the object under test is taken down.
    UtilitiesTest::TearDown();
    // Null when a test has already dropped the window itself; a second unref would touch freed
    // memory.
    if (window_) g_object_unref(window_);
  }
  GObject* window_ = nullptr;
  // The same object as window_, in the type the calls take. It owns no reference and dangles once
  // window_ is released.
  GtkWindow* kWindow = nullptr;
  void Fill() {
    // Six files: notes.log.old, the Container file and sub/engine.log belong in the staging
    // folder, the other three do not. Each holds its own name and a newline, so contents can be
    // checked by name.
    for (const char* name : {"notes.log.old", "data.json", "BrevantoLogs.backup", "BrevantoLogs.json",
                             "Container_20260101_000000.txt_0", "sub/engine.log"}) {
      fs::create_directories(fs::path(data_ + "/" + name).parent_path());
      std::ofstream(data_ + "/" + name) << name << "\n";
    }
  }
  std::string Staging() const { return group_ + "/Logs"; }
};

TEST_F(UtilitiesBundleTest, StagingTakesLogFilesOnlyAndAnEmptyEmailOpensThePanel) {
  Fill();
  Make();
  utilities_->prepareLogBundle(kWindow, "", "help");
  EXPECT_TRUE(fs::exists(Staging() + "/notes.log.old"));
  EXPECT_TRUE(fs::exists(Staging() + "/Container_20260101_000000.txt_0"));
  EXPECT_TRUE(fs::exists(Staging() + "/sub/engine.log"));
  for (const char* left : {"data.json", "BrevantoLogs.backup", "BrevantoLogs.json"}) {
    EXPECT_FALSE(fs::exists(Staging() + "/" + left)) << left;
  }
  const auto archive = ReadZip(Staging() + "/BrevantoLogs.zip");
  // Three entries are the three staged log files. The archive is written into the very folder it
  // packs, so the count also shows that it does not contain itself.
  EXPECT_EQ(archive.size(), 3u);
  EXPECT_EQ(archive.count("notes.log.old"), 1u);
  EXPECT_TRUE(facade_.reports.empty()) << "no report without an e-mail";
  EXPECT_TRUE(Logged("Zipping is a success " + Staging() + "/BrevantoLogs.zip"));
  EXPECT_EQ(posted_.front(), R"(keepPopoverOpen {"keepPopoverOpen":true})");
  // The panel is opened from queued work, so the queue has to run before the panel list is read.
  clock_.RunPending();
  ASSERT_EQ(ui_.panels.size(), 1u);
  EXPECT_EQ(ui_.panels[0].first, kWindow);
  EXPECT_EQ(ui_.panels[0].second, "Select Folder / Please select a folder where you would like your log files saved");
  EXPECT_TRUE(utilities_->isSupportPromptOpen());

  // Chosen: the data folder goes into the chosen folder, the staging folder goes.
  const std::string chosen = dir_->File("chosen");
  fs::create_directories(chosen);
  // Plays the user's answer: a path is the chosen folder, std::nullopt is a cancelled panel.
  ui_.panelDone(chosen);
  const auto saved = ReadZip(chosen + "/BrevantoLogs.zip");
  // Six, not three: this archive is packed from the data folder, so the files that staging left
  // out are in it too.
  EXPECT_EQ(saved.size(), 6u);
  EXPECT_EQ(saved.at("data.json"), "data.json\n");
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_FALSE(utilities_->isSupportPromptOpen());
  EXPECT_EQ(posted_.back(), R"(keepPopoverOpen {"keepPopoverOpen":false})");
  ASSERT_EQ(ui_.messages.size(), 1u);
  // The first 25 characters are the function name and the space after it; the argument that
  // follows is not compared.
  EXPECT_EQ(ui_.messages[0].substr(0, 25), "loggen_external_setState ");
  // Each pause must have its resume on this path; only the balance matters here, not the number.
  EXPECT_EQ(pauses_, resumes_);
}

TEST_F(UtilitiesBundleTest, AReportWithAnEmailMasksItAndWaitsForTheResult) {
  Fill();
  Make();
  utilities_->prepareLogBundle(kWindow, "john.doe@example.com", "it broke");
  ASSERT_EQ(facade_.reports.size(), 1u);
  EXPECT_EQ(facade_.reports[0].path, Staging() + "/BrevantoLogs.zip");
  EXPECT_EQ(facade_.reports[0].message, "it broke");
  EXPECT_EQ(facade_.reports[0].email, "john.doe@example.com");
  EXPECT_TRUE(Logged("Generating logs for email: j***@example.com"));
  EXPECT_EQ(Lines().find("john.doe"), std::string::npos) << "the address is never logged";

  // No result within 60 s: the panel opens.
  clock_.Advance(59999);
  EXPECT_TRUE(ui_.panels.empty());
  // 59999 + 1 = 60000 ms: the timer fires exactly at the limit and not a millisecond before.
  clock_.Advance(1);
  EXPECT_TRUE(Logged("No responseReceived, opening support prompt"));
  clock_.RunPending();
  EXPECT_EQ(ui_.panels.size(), 1u);
  // Cancelled: an alert on the window, the page told, the staging folder removed.
  ui_.panelDone(std::nullopt);
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].first, kWindow);
  EXPECT_EQ(ui_.alerts[0].second, "Error Saving Logs: Please generate logs again and choose a directory");
  EXPECT_EQ(ui_.messages.size(), 1u);
  EXPECT_FALSE(fs::exists(Staging()));
}

// A folder of the staged logs in the archive's place: the archive cannot be written, which
// is said as such, and nothing is sent.
TEST_F(UtilitiesBundleTest, AnArchiveThatCannotBeWrittenIsNotCalledASuccess) {
  // The folder has the archive's name and holds a .log file, so staging recreates it as a
  // non-empty folder just where the archive should be written.
  fs::create_directories(data_ + "/BrevantoLogs.zip");
  std::ofstream(data_ + "/BrevantoLogs.zip/in-the-way.log") << "x\n";
  Make();
  utilities_->prepareLogBundle(kWindow, "a@b.test", "m");
  EXPECT_TRUE(Logged("Zipping is not a success")) << Lines();
  // Compared by prefix, because the success line ends in a path and an exact match could miss it.
  EXPECT_FALSE(LoggedPrefix("Zipping is a success"));
  EXPECT_TRUE(facade_.reports.empty());
  EXPECT_TRUE(utilities_->currentFilePath().empty());
  // Twice the 60 s limit: without a report no response timer runs, so no panel opens late either.
  clock_.Advance(120000);
  EXPECT_TRUE(ui_.panels.empty());
}

TEST_F(UtilitiesBundleTest, AWindowThatWentMeanwhileGetsNoAlert) {
  Make();
  utilities_->handleExtensionLogs(kWindow, Reply(brevanto::Base64Encode(
                                               ZipBytes(dir_->File("tmp/w.zip"), {{"PacketTunnel_1.txt_0", "h"}}))));
  clock_.RunPending();
  ASSERT_EQ(ui_.panels.size(), 1u);
  // The fixture gives up its reference while the panel is open. The object ends here provided the
  // code under test holds it weakly; window_ is nulled so that TearDown does not release it again.
  g_object_unref(window_);
  window_ = nullptr;
  ui_.panelDone(std::nullopt);
  EXPECT_TRUE(ui_.alerts.empty());
  EXPECT_TRUE(ui_.messages.empty());
  // The prompt must count as closed even with nobody left to tell, or later prompts would be
  // ignored as already open.
  EXPECT_FALSE(utilities_->isSupportPromptOpen());
}

TEST_F(UtilitiesBundleTest, AResultFirstCancelsTheTimerAndDeletesTheArchive) {
  Fill();
  Make();
  utilities_->prepareLogBundle(nullptr, "a@b.test", "m");
  // Taken before the result arrives, because handling the result empties currentFilePath().
  const std::string archive = utilities_->currentFilePath();
  ASSERT_TRUE(fs::exists(archive));
  brevanto::client::ErrorType error;
  error.errorType = brevanto::client::BrevantoErrorType(0);
  // The facade holds its listener weakly, so it is locked for the call. The deletion is done by
  // the time the call returns: no clock step comes before the checks.
  facade_.logger.lock()->resultReported(error);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(utilities_->currentFilePath().empty());
  EXPECT_TRUE(Logged("Successfully removed old logs at " + archive)) << Lines();
  clock_.Advance(120000);
  EXPECT_TRUE(ui_.panels.empty());
  // The timeout handler logs this line when it runs. Its absence shows that the timer was
  // cancelled, not that it fired and found nothing to do.
  EXPECT_FALSE(Logged("Checking response and handling timeout"));
  EXPECT_EQ(posted_.back(), R"(keepPopoverOpen {"keepPopoverOpen":false})");
}

TEST_F(UtilitiesBundleTest, ASecondPromptIsIgnored) {
  Make();
  utilities_->openSupportPrompt();
  clock_.RunPending();
  lines_.clear();
  utilities_->openSupportPrompt();
  clock_.RunPending();
  EXPECT_EQ(ui_.panels.size(), 1u);
  // The opening line comes first even for the refused call: it is logged before the check for an
  // open prompt.
  EXPECT_EQ(lines_, (std::vector<std::string>{"Opening support prompt",
                                              "Support prompt is already open, ignoring call"}));
  ui_.panelDone(std::nullopt);
  EXPECT_TRUE(ui_.alerts.empty()) << "no window, no alert";
  // Cancelling the first panel reset the open state, so this call gets a second panel.
  utilities_->openSupportPrompt();
  clock_.RunPending();
  EXPECT_EQ(ui_.panels.size(), 2u);
}

TEST_F(UtilitiesBundleTest, TheSummaryNamesTheNewestInTextOrder) {
  Make();
  // Three of the five count: summary_2.txt, summary_10.txt and the one in the subfolder.
  // summary_3.log has the wrong ending and xsummary_9.txt the wrong beginning.
  for (const char* name :
       {"summary_2.txt", "summary_10.txt", "deep/summary_1.txt", "summary_3.log", "xsummary_9.txt"}) {
    fs::create_directories(fs::path(data_ + "/" + name).parent_path());
    std::ofstream(data_ + "/" + name) << "s\n";
  }
  // Newest means last in text order: "summary_2.txt" sorts after "summary_10.txt" because '2' is
  // greater than '1' at the first difference. Neither the number nor the file time decides.
  EXPECT_EQ(utilities_->logBundleSummary(data_, "zip source (settingsPath)"),
            "LogBundle - zip source (settingsPath): 3 summary files, newest summary_2.txt under " + data_);
  EXPECT_EQ(utilities_->logBundleSummary(dir_->File("tmp"), "x"),
            "LogBundle - x: 0 summary files, newest (none) under " + dir_->File("tmp"));
}

TEST_F(UtilitiesBundleTest, ExtensionReplies) {
  Make();
  const std::string old_file = data_ + "/ExtensionLogs/old.log";
  struct Case {
    const char* what;
    std::string logs;
    std::string line;  // the first line after the call
    bool unpacked;
  };
  const std::string zips = dir_->File("tmp");
  // The bad cases break one layer after another: the outer base64, the inner base64, the JSON, the
  // missing field, then the archive's entries. The last two start with a harmless ok.log, so an
  // unpacker that stopped midway would leave a trace.
  const std::vector<Case> cases = {
      {"valid",
       Reply(brevanto::Base64Encode(ZipBytes(zips + "/v.zip", {{"Brevanto_1.log", "host log"},
                                                               {"containerLogs/app.txt", "app"},
                                                               {"Brevanto/Zips/Brevanto.zip", "z"},
                                                               {"deep/x.txt", "x"}}))),
       "Opening support prompt", true},
      {"not base64", "%%%", "Failed to process log data", false},
      {"inner logs not base64", Reply("@@@"), "Failed to process log data", false},
      {"not JSON", brevanto::Base64Encode("not json"), "Error handling log data: ", false},
      {"no inner logs", brevanto::Base64Encode("{\"x\":1}"), "Failed to process log data", false},
      {"traversal",
       Reply(brevanto::Base64Encode(ZipBytes(zips + "/t.zip", {{"ok.log", "a"}, {"../../evil.txt", "e"}}))),
       "Error handling log data: ", false},
      {"link",
       Reply(brevanto::Base64Encode(ZipBytes(zips + "/l.zip", {{"ok.log", "a"}, {"evil", "/etc", S_IFLNK | 0777}}))),
       "Error handling log data: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from one old log and a new object, so neither files nor an open prompt
    // carry over from the case before.
    fs::remove_all(data_ + "/ExtensionLogs");
    fs::create_directories(data_ + "/ExtensionLogs");
    std::ofstream(old_file) << "old\n";
    Renew();
    lines_.clear();
    utilities_->handleExtensionLogs(kWindow, c.logs);
    ASSERT_FALSE(lines_.empty());
    // Only the expected text's length is compared, since "Error handling log data: " is followed
    // by a message that depends on the error.
    EXPECT_EQ(lines_.front().substr(0, c.line.size()), c.line) << Lines();
    if (c.unpacked) {
      EXPECT_FALSE(fs::exists(old_file));
      EXPECT_EQ(ReadFileText(data_ + "/ExtensionLogs/Brevanto_1.log"), "host log");
      EXPECT_EQ(ReadFileText(data_ + "/ExtensionLogs/deep/x.txt"), "x");
      // The valid archive brings containerLogs and Brevanto/Zips along; both folders must be gone
      // after unpacking while the other entries stay.
      EXPECT_FALSE(fs::exists(data_ + "/ExtensionLogs/containerLogs"));
      EXPECT_FALSE(fs::exists(data_ + "/ExtensionLogs/Brevanto"));
      clock_.RunPending();
      ASSERT_EQ(ui_.panels.size(), 1u);
      EXPECT_EQ(ui_.panels[0].first, kWindow);
    } else {
      // A refused reply must not cost the user the logs already there: the old folder may be
      // replaced only after the whole archive has been accepted.
      EXPECT_EQ(ReadFileText(old_file), "old\n") << "the earlier logs stay";
      clock_.RunPending();
      EXPECT_TRUE(ui_.panels.empty());
    }
    // "../../evil.txt" would land here if unpacked from data/ExtensionLogs, and in the data folder
    // if unpacked one level deeper.
    EXPECT_FALSE(fs::exists(dir_->File("evil.txt")));
    EXPECT_FALSE(fs::exists(dir_->File("data/evil.txt")));
    // Nothing is left beside the data folder's own entries.
    for (const auto& entry : fs::directory_iterator(data_)) {
      EXPECT_EQ(entry.path().filename(), "ExtensionLogs");
    }
  }
}

TEST_F(UtilitiesBundleTest, TheLogsOfAReplyObject) {
  // The field comes back as it stands; decoding is left to a later step.
  EXPECT_EQ(Utilities::logsOfExtensionReply(R"({"commandMessage":"systemExtensionLogs","logs":"QUJD"})"),
            std::optional<std::string>("QUJD"));
  // A number in "logs" and an array in place of the object both give no value. JsonCpp throws when
  // a name is looked up in an array, so the type has to be checked first.
  EXPECT_EQ(Utilities::logsOfExtensionReply(R"({"logs":3})"), std::nullopt);
  EXPECT_EQ(Utilities::logsOfExtensionReply("[]"), std::nullopt);
}

TEST_F(UtilitiesBundleTest, TheEngineGeneratesItsLogsBeforeTheBundle) {
  Fill();
  Make();
  utilities_->generateLogsAndPrepareBundle(kWindow, "a@b.test", "m");
  EXPECT_TRUE(facade_.reports.empty());
  // Reporting failure does not stop the bundle: the error is logged and the report is sent with
  // the logs that exist.
  facade_.generateCompletion(false);
  EXPECT_EQ(errors_, std::vector<std::string>{"Extension could not generate logs"});
  EXPECT_EQ(facade_.reports.size(), 1u);
}

TEST_F(UtilitiesBundleTest, TheApplicationsArchiveForTheExtension) {
  Fill();
  Make();
  const std::optional<std::string> bytes = utilities_->zipUsersContainer();
  ASSERT_TRUE(bytes.has_value());
  // Written beside tmp and not into it, so that the last check still proves that the temporary
  // archive was removed.
  WriteFileText(dir_->File("c.zip"), *bytes);
  EXPECT_EQ(ReadZip(dir_->File("c.zip")).size(), 6u);
  EXPECT_TRUE(fs::is_empty(dir_->File("tmp")));
}

}  // namespace
}  // namespace brevanto_test
