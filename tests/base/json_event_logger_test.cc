#include "base/json_event_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>

#include "base/log_helpers.h"
#include "rtc_base/logging.h"
#include "support/log_capture.h"
#include "rtc_base/time_utils.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

constexpr int64_t k20240315At235959_500 = 1710547199500;  // UTC
constexpr int64_t k20241231At120000 = 1735646400000;      // UTC

const Json::StaticString kState("state");
const Json::StaticString kVersion("version");

class Listener : public sigslot::has_slots<> {
 public:
  void OnComplete(const JsonEventLogger::CompleteLogs& logs) { calls.push_back(logs); }
  std::vector<JsonEventLogger::CompleteLogs> calls;
};

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFileText(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << text;
  return value;
}

class JsonEventLoggerTest : public ::testing::Test {
 protected:
  JsonEventLoggerTest() : clock_(1000000, k20240315At235959_500) {
    logger_.SignalCompleteEventLogs.connect(&listener_, &Listener::OnComplete);
  }
  ~JsonEventLoggerTest() override { doNotLogToFiles = false; }

  void Open() { logger_.Initialize(dir_.path(), "summary", "txt"); }

  rtc::ScopedFakeClock clock_;
  TempDir dir_;
  Listener listener_;
  JsonEventLogger logger_;
};

TEST_F(JsonEventLoggerTest, WritesOneCompactLinePerEventWithContextAndTime) {
  Open();
  logger_.SetContext(kState, "CONNECTED");
  logger_.SetContext(kVersion, "17.2.1");

  Json::Value first(Json::objectValue);
  first["event"] = "network_added";
  first["note"] = "two\nlines";
  logger_.WriteEvent(first);
  Json::Value second(Json::objectValue);
  second["state"] = "LOGGED_IN";               // keeps its own value
  second["time"] = "1999-01-01T00:00:00.000Z";  // replaced
  logger_.WriteEvent(second);

  const std::vector<std::string> lines = FileLines(dir_.File("summary_031524.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "{\"event\":\"network_added\",\"note\":\"two\\nlines\",\"state\":\"CONNECTED\","
            "\"time\":\"2024-03-15T23:59:59.500Z\",\"version\":\"17.2.1\"}");
  EXPECT_EQ(lines[1], "{\"state\":\"LOGGED_IN\",\"time\":\"2024-03-15T23:59:59.500Z\",\"version\":\"17.2.1\"}");
  // The caller's object carries what was written.
  EXPECT_EQ(second["time"], "2024-03-15T23:59:59.500Z");
  EXPECT_EQ(second["version"], "17.2.1");
}

TEST_F(JsonEventLoggerTest, TimeStampsHaveMillisecondsAndZ) {
  Open();
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  for (int64_t step : {0, 7, 493, 1}) {
    clock_.AdvanceTimeMillis(step);
    clock_.SetUTCMillis(k20240315At235959_500 - 3600000 + step);
    Json::Value event(Json::objectValue);
    logger_.WriteEvent(event);
    EXPECT_TRUE(std::regex_match(event["time"].asString(), form)) << event["time"];
  }
  clock_.SetUTCMillis(k20240315At235959_500 - 3600000 - 493);
  Json::Value event(Json::objectValue);
  logger_.WriteEvent(event);
  EXPECT_EQ(event["time"], "2024-03-15T22:59:59.007Z");
}

TEST_F(JsonEventLoggerTest, ContextMembersCanBeReadReplacedAndRemoved) {
  EXPECT_TRUE(logger_.GetContext(kState).isNull());
  logger_.SetContext(kState, "LOGGED_OUT");
  logger_.SetContext(kState, "CONNECTING");
  EXPECT_EQ(logger_.GetContext(kState), "CONNECTING");
  Json::Value event(Json::objectValue);
  logger_.ApplyContext(event);
  EXPECT_EQ(event["state"], "CONNECTING");
  logger_.RemoveContext(kState);
  logger_.RemoveContext(kVersion);  // absent: nothing happens
  EXPECT_TRUE(logger_.GetContext(kState).isNull());
}

TEST_F(JsonEventLoggerTest, FirstEventAfterUtcMidnightGoesToTheNewDaysFile) {
  Open();
  Json::Value before(Json::objectValue);
  before["n"] = 1;
  logger_.WriteEvent(before);
  EXPECT_TRUE(listener_.calls.empty());

  clock_.SetUTCMillis(k20240315At235959_500 + 1000);
  Json::Value after(Json::objectValue);
  after["n"] = 2;
  logger_.WriteEvent(after);

  ASSERT_EQ(listener_.calls.size(), 1u);
  EXPECT_EQ(listener_.calls[0], (JsonEventLogger::CompleteLogs{{dir_.File("summary_031524.txt"), "031524"}}));
  EXPECT_EQ(FileLines(dir_.File("summary_031524.txt")).size(), 1u);
  const std::vector<std::string> new_day = FileLines(dir_.File("summary_031624.txt"));
  ASSERT_EQ(new_day.size(), 1u);
  EXPECT_EQ(Parse(new_day[0])["time"], "2024-03-16T00:00:00.500Z");

  // Later events of the same day stay in that file.
  clock_.SetUTCMillis(k20240315At235959_500 + 3600000);
  Json::Value later(Json::objectValue);
  logger_.WriteEvent(later);
  EXPECT_EQ(listener_.calls.size(), 1u);
  EXPECT_EQ(FileLines(dir_.File("summary_031624.txt")).size(), 2u);
}

TEST_F(JsonEventLoggerTest, FilesArePrivateAndARestartAppends) {
  Open();
  Json::Value event(Json::objectValue);
  logger_.WriteEvent(event);
  struct stat st;
  ASSERT_EQ(stat(dir_.File("summary_031524.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  JsonEventLogger restarted;
  restarted.Initialize(dir_.path() + "/", "summary", "txt");
  restarted.WriteEvent(event);
  EXPECT_EQ(FileLines(dir_.File("summary_031524.txt")).size(), 2u);
}

TEST_F(JsonEventLoggerTest, EventsWithoutAnOpenFileAreDroppedWithALogLine) {
  brevanto_test::LogCapture log;
  Json::Value event(Json::objectValue);
  logger_.WriteEvent(event);  // before Initialize: no rotation, nothing written
  EXPECT_TRUE(log.Contains("Log file stream is not open"));
  EXPECT_TRUE(event.isMember("time"));
  EXPECT_TRUE(listener_.calls.empty());

  logger_.Initialize(dir_.File("missing/summary.txt"));
  EXPECT_TRUE(log.Contains("Error opening " + dir_.File("missing/summary.txt")));

  Open();
  logger_.Close();
  log.Clear();
  logger_.WriteEvent(event);
  EXPECT_TRUE(log.Contains("Log file stream is not open"));
  EXPECT_EQ(ReadFileText(dir_.File("summary_031524.txt")), "");
}

TEST_F(JsonEventLoggerTest, NothingReachesDiskWhileFileLoggingIsOff) {
  doNotLogToFiles = true;
  Open();
  logger_.SetContext(kState, "CONNECTED");
  Json::Value event(Json::objectValue);
  event["n"] = 1;
  logger_.WriteEvent(event);
  EXPECT_EQ(event, Parse("{\"n\":1}"));
  struct stat st;
  EXPECT_NE(stat(dir_.File("summary_031524.txt").c_str(), &st), 0);
}

TEST_F(JsonEventLoggerTest, NonObjectEventsAreRefused) {
  Open();
  Json::Value event("just text");
  logger_.WriteEvent(event);
  EXPECT_EQ(event, "just text");
  EXPECT_EQ(ReadFileText(dir_.File("summary_031524.txt")), "");
}

class CompleteLogsTest : public JsonEventLoggerTest {
 protected:
  // The logger's own file is dated 31 Dec 2024; older files lie on both sides of New Year.
  CompleteLogsTest() {
    clock_.SetUTCMillis(k20241231At120000);
    for (const char* name : {"summary_122924.txt", "summary_123024.txt", "summary_010124.txt", "summary_123023.txt",
                             "summary_12302x.txt", "summary_123024.txt.bak", "summary-123024.txt",
                             "brevanto_20241230_101112.log_0", "other_123024.txt"}) {
      WriteFileText(dir_.File(name), "{}\n");
    }
    Open();
  }

  std::map<std::string, std::string> Check(const std::string& last, const std::vector<std::string>& uploaded) {
    listener_.calls.clear();
    logger_.CheckForCompleteLogs(last, uploaded);
    EXPECT_EQ(listener_.calls.size(), 1u) << "one announcement per search";
    return listener_.calls.empty() ? JsonEventLogger::CompleteLogs{} : listener_.calls.back();
  }

  std::map<std::string, std::string> Files(const std::vector<std::string>& stamps) {
    std::map<std::string, std::string> files;
    for (const std::string& stamp : stamps) files[dir_.File("summary_" + stamp + ".txt")] = stamp;
    return files;
  }
};

TEST_F(CompleteLogsTest, ReportsFinishedFilesNotYetReported) {
  struct Case {
    std::string last;
    std::vector<std::string> uploaded;
    std::vector<std::string> reported;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}, {"122924", "123024", "010124", "123023"}},
           {"", {"123024", "010124"}, {"122924", "123023"}},
           // Dates compare as dates: December 2024 is after January 2024 and December 2023.
           {"010124", {}, {"122924", "123024"}},
           {"122924", {}, {"123024"}},
           {"123024", {}, {}},
           {"123023", {"010124"}, {"122924", "123024"}},
       }) {
    EXPECT_EQ(Check(c.last, c.uploaded), Files(c.reported)) << "last reported " << c.last;
  }
}

TEST_F(CompleteLogsTest, FindsNewYearsFilesAfterLastYearsUpload) {
  Json::Value event(Json::objectValue);
  clock_.SetUTCMillis(k20241231At120000 + 24 * 3600000);  // 1 Jan 2025
  logger_.WriteEvent(event);
  clock_.SetUTCMillis(k20241231At120000 + 2 * 24 * 3600000);  // 2 Jan 2025
  logger_.WriteEvent(event);
  ASSERT_EQ(listener_.calls.size(), 2u);
  EXPECT_EQ(listener_.calls[0], Files({"123124"}));
  EXPECT_EQ(listener_.calls[1], Files({"010125"}));
  // The last upload was the 31 December file; the finished 1 January file comes after it.
  EXPECT_EQ(Check("123124", {"123024", "123124"}), Files({"010125"}));
  EXPECT_EQ(Check("010125", {"123024", "123124", "010125"}), Files({}));
}

TEST_F(CompleteLogsTest, PruningKeepsStampsWhoseFilesExist) {
  std::vector<std::string> uploaded = {"123023", "120124", "010124", "123024", "060624"};
  logger_.PruneUploadedFileList(uploaded);
  EXPECT_EQ(uploaded, (std::vector<std::string>{"123023", "010124", "123024"}));

  std::vector<std::string> gone = {"020202", "030303"};
  logger_.PruneUploadedFileList(gone);
  EXPECT_TRUE(gone.empty());
}

TEST(JsonEventLoggerSettingsTest, SearchAndPruningNeedPathPrefixAndExtension) {
  rtc::ScopedFakeClock clock(1000000, k20240315At235959_500);
  TempDir dir;
  struct Case {
    std::string path, prefix, extension;
  };
  for (const Case& c : std::vector<Case>{{"", "summary", "txt"}, {dir.path(), "", "txt"}, {dir.path(), "summary", ""}}) {
    brevanto_test::LogCapture log;
    JsonEventLogger logger;
    Listener listener;
    logger.SignalCompleteEventLogs.connect(&listener, &Listener::OnComplete);
    // An empty folder would put the file into the current folder; a new logger has none.
    if (!c.path.empty()) logger.Initialize(c.path, c.prefix, c.extension);
    logger.CheckForCompleteLogs("", {});
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_TRUE(log.Contains("File path, prefix, or ext not set, not checking for complete files"));
    std::vector<std::string> uploaded = {"031424"};
    logger.PruneUploadedFileList(uploaded);
    EXPECT_EQ(uploaded, std::vector<std::string>{"031424"});
    EXPECT_TRUE(log.Contains("File path, prefix, or ext not set, not pruning file list"));
  }
}

TEST(JsonEventLoggerSettingsTest, PruningKeepsTheListWhenTheFolderCannotBeRead) {
  TempDir dir;
  JsonEventLogger logger;
  logger.Initialize(dir.File("gone"), "summary", "txt");
  std::vector<std::string> uploaded = {"031424"};
  logger.PruneUploadedFileList(uploaded);
  EXPECT_EQ(uploaded, std::vector<std::string>{"031424"});
}

}  // namespace
}  // namespace brevanto
