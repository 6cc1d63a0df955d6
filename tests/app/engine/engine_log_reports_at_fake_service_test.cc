// Log reports and user feedback with the engine's real service client against the fake
// service: the saved copy that outlives failed uploads and restarts, and the feedback that
// rides on the next statistics upload.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/secret_encryption.h"
#include "localization/translator.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tests/app/engine/engine_at_fake_service_fixture.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_stats.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::LogCapture;
using brevanto_test::ParseJson;
using brevanto_test::ReadFileText;
using brevanto_test::RecordedRequest;

constexpr char kUploadPath[] = "/logs/upload";
constexpr char kLogName[] = "brevanto_20240102_000000.log_0";
constexpr char kMissingDetails[] = "Saved log report info is missing email or message, deleting saved log";

class LogReportsAtFakeServiceTest : public EngineAtFakeServiceFixture {
 protected:
  LogReportsAtFakeServiceTest() : LogReportsAtFakeServiceTest(true) {}
  // The service's feature flags name the upload (or, without `with_url`, name none), from the
  // engine's first request on; the same flags are stored at once as well, since the engine may
  // not have had the answer yet. The engine's fetch may land at any time during the test, so
  // its answer and the stored flags agree.
  explicit LogReportsAtFakeServiceTest(bool with_url)
      : EngineAtFakeServiceFixture([with_url](brevanto_test::FakeService& fake, const std::string& host_a) {
          fake.SetDefault("POST", "/api/v1/globalSettings",
                          FakeAnswer::Json(200, with_url ? SubmissionFlags(host_a) : Json::Value(Json::objectValue)));
        }) {
    Store(brevantosettings::FEATURE_FLAGS, with_url ? CompactJsonLine(SubmissionFlags(HostA())) : "{}");
    WriteFile(kLogName, "the engine's log\n");
  }

  static Json::Value SubmissionFlags(const std::string& host) {
    Json::Value flags(Json::objectValue);
    flags["logSubmissionSettings"]["url"] = "https://" + host + kUploadPath;
    return flags;
  }
  std::string InFolder(const std::string& name) const { return folders_.dir().File(name); }
  void WriteFile(const std::string& name, const std::string& text) const { std::ofstream(InFolder(name)) << text; }
  bool Exists(const std::string& name) const { return std::filesystem::exists(InFolder(name)); }
  static unsigned Mode(const std::string& path) {
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
  }

  void SendFromApi(const std::string& file) {
    PostToMainFromApi(MSG_SEND_LOG_REPORT,
                      std::make_unique<SendLogReportMessageData>("pat@example.test", "It broke", file, ""));
  }
  // The periodic account-data refresh, which offers a saved report again.
  void Refresh() {
    PostToMain(MSG_USER_DATA_REFRESH);
    Run(0);
  }
  // Runs until the engine publishes the outcome of a report; that outcome.
  Json::Value NextLogResult() {
    Json::Value result;
    EXPECT_TRUE(RunUntil([&] {
      for (const brevanto_test::ApiEvent& event : Events()) {
        if (event.name == "report_log_result") result = event.payload;
      }
      return !result.isNull();
    }));
    return result;
  }
  std::vector<RecordedRequest> Uploads() const { return fake_->RequestsTo(kUploadPath); }
  static const brevanto_test::RecordedPart* FilePart(const RecordedRequest& upload) {
    for (const brevanto_test::RecordedPart& part : upload.parts) {
      if (part.name == "file") return &part;
    }
    return nullptr;
  }
};

TEST_F(LogReportsAtFakeServiceTest, AReportFailingTwiceIsSentAgainUntilItGoesThroughAndLeavesNoCopy) {
  // Busy until the script is cleared (the fetcher may try an upload more than once).
  fake_->SetDefault("POST", kUploadPath, FakeAnswer::Json(503, Json::Value(Json::objectValue)));

  SendFromApi(InFolder(kLogName));
  EXPECT_EQ(NextLogResult()["type"].asInt(), static_cast<int>(SERVER_ERROR));
  ASSERT_TRUE(Exists("BrevantoLogs.backup"));
  EXPECT_EQ(Mode(InFolder("BrevantoLogs.backup")), 0600u);
  EXPECT_EQ(Mode(InFolder("BrevantoLogs.json")), 0600u);
  EXPECT_EQ(ParseJson(ReadFileText(InFolder("BrevantoLogs.json"))),
            ParseJson(R"({"email":"pat@example.test","message":"It broke","filename":"brevanto_20240102_000000.log_0"})"));
  // The copy is what goes out from now on, whatever becomes of the log.
  WriteFile(kLogName, "rotated\n");

  Refresh();
  EXPECT_EQ(NextLogResult()["type"].asInt(), static_cast<int>(SERVER_ERROR));
  Json::Value ticket(Json::objectValue);
  ticket["ticket"] = "FAKE-7";
  fake_->SetDefault("POST", kUploadPath, FakeAnswer::Json(200, ticket));
  Refresh();
  const Json::Value done = NextLogResult();
  EXPECT_EQ(done["type"].asInt(), static_cast<int>(OK_NO_ERROR));
  EXPECT_EQ(done["ticket_id"].asString(), "FAKE-7");
  EXPECT_FALSE(Exists("BrevantoLogs.backup"));
  EXPECT_FALSE(Exists("BrevantoLogs.json"));

  const std::vector<RecordedRequest> uploads = Uploads();
  ASSERT_GE(uploads.size(), 3u);
  for (const RecordedRequest& upload : uploads) {
    const brevanto_test::RecordedPart* file = FilePart(upload);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, kLogName);
    EXPECT_EQ(file->data, "the engine's log\n");
  }
  // With nothing saved a refresh sends nothing.
  Refresh();
  Run(1000);
  EXPECT_EQ(Uploads().size(), uploads.size());
}

TEST_F(LogReportsAtFakeServiceTest, AReportSavedByAnEarlierRunGoesOutUnderItsFirstNameAndItsDetailsStay) {
  WriteFile("BrevantoLogs.backup", "the earlier run's log\n");
  const std::string details =
      R"({"email":"sam@example.test","message":"No connection","filename":"brevanto_20240101_000000.log_0","note":1})"
      "\n";
  WriteFile("BrevantoLogs.json", details);
  fake_->SetDefault("POST", kUploadPath, FakeAnswer::Json(500, Json::Value(Json::objectValue)));

  Refresh();
  EXPECT_EQ(NextLogResult()["type"].asInt(), static_cast<int>(SERVER_ERROR));
  const std::vector<RecordedRequest> uploads = Uploads();
  ASSERT_FALSE(uploads.empty());
  for (const RecordedRequest& upload : uploads) {
    const brevanto_test::RecordedPart* file = FilePart(upload);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "brevanto_20240101_000000.log_0");
    EXPECT_EQ(file->data, "the earlier run's log\n");
  }
  EXPECT_EQ(ReadFileText(InFolder("BrevantoLogs.json")), details) << "a retry does not write the details again";
  EXPECT_TRUE(Exists("BrevantoLogs.backup"));
}

TEST_F(LogReportsAtFakeServiceTest, ASavedReportWithoutItsAddressOrMessageIsDeleted) {
  struct Case {
    const char* what;
    const char* details;  // null: no details file
  };
  const Case cases[] = {
      {"no details", nullptr},
      {"no e-mail address", R"({"email":"","message":"It broke","filename":"x.log"})"},
      {"no message", R"({"email":"pat@example.test","filename":"x.log"})"},
      {"not JSON", "email=pat"},
      {"not an object", R"(["pat@example.test","It broke"])"},
  };
  for (const Case& c : cases) {
    WriteFile("BrevantoLogs.backup", "log\n");
    if (c.details) WriteFile("BrevantoLogs.json", c.details);
    LogCapture log(rtc::LS_ERROR);
    Refresh();
    EXPECT_EQ(log.Count(kMissingDetails), 1u) << c.what;
    EXPECT_FALSE(Exists("BrevantoLogs.backup")) << c.what;
    EXPECT_FALSE(Exists("BrevantoLogs.json")) << c.what;
  }
  Run(1000);
  EXPECT_TRUE(Uploads().empty());
}

// Neither the service's feature flags nor the stored ones name an upload.
class LogReportsWithoutASubmissionUrlTest : public LogReportsAtFakeServiceTest {
 protected:
  LogReportsWithoutASubmissionUrlTest() : LogReportsAtFakeServiceTest(false) {}
};

TEST_F(LogReportsWithoutASubmissionUrlTest, AReportIsNotSupportedAndNothingIsSaved) {
  SendFromApi(InFolder(kLogName));
  const Json::Value result = NextLogResult();
  EXPECT_EQ(result["type"].asInt(), static_cast<int>(SERVER_ERROR));
  EXPECT_EQ(result["msg"].asString(), localization::translate("{{LOG_REPORT.NOT_SUPPORTED}}"));
  EXPECT_EQ(result["ticket_id"].asString(), "");
  EXPECT_FALSE(Exists("BrevantoLogs.backup"));
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(LogReportsAtFakeServiceTest, AReportWhoseCopyCannotBeSavedIsStillSent) {
  // A folder in the copy's place cannot be removed or written over.
  std::filesystem::create_directory(InFolder("BrevantoLogs.backup"));
  SendFromApi(InFolder(kLogName));
  EXPECT_EQ(NextLogResult()["type"].asInt(), static_cast<int>(OK_NO_ERROR));
  const std::vector<RecordedRequest> uploads = Uploads();
  ASSERT_FALSE(uploads.empty());
  const brevanto_test::RecordedPart* file = FilePart(uploads[0]);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->data, "the engine's log\n");
  EXPECT_FALSE(Exists("BrevantoLogs.json"));
  std::filesystem::remove(InFolder("BrevantoLogs.backup"));
}

// The statistics uploads, their tunnel and network statistics deciphered, in order.
std::vector<Json::Value> StatisticsUploads(const brevanto_test::FakeService& fake) {
  std::vector<Json::Value> uploads;
  for (const RecordedRequest& request : fake.RequestsTo("/api/v1/users/net-stats")) {
    const Json::Value body = request.JsonBody();
    Json::Value upload(Json::objectValue);
    upload["tunnelStats"] = ParseJson(decryptString(body["tunnelStats"].asString()));
    upload["networkStats"] = ParseJson(decryptString(body["networkStats"].asString()));
    uploads.push_back(upload);
  }
  return uploads;
}

TEST_F(LogReportsAtFakeServiceTest, FeedbackRidesOnTheNextStatisticsUploadOnly) {
  factory_.channel->ScriptTunnelReport(ParseJson(R"({"round":1})"));
  NetworkStats* stats = engine().GetTransportChannel()->GetNetworkManager()->GetNetworkStatsManager();
  NetworkStats::NetworkKey key;
  key.adapter_type = "Ethernet";
  key.interface_name = "eth0";
  key.protocol = "udp";
  const uint32_t id = stats->RequestNetworkId(key);
  stats->SetConnected(id);
  stats->NetworkActive(id);
  Run(1000);

  PostToMainFromApi(MSG_SEND_FEEDBACK, std::make_unique<StringMessageData>("Streams well"));
  ASSERT_TRUE(RunUntil([&] { return StatisticsUploads(*fake_).size() == 1; }));
  std::vector<Json::Value> uploads = StatisticsUploads(*fake_);
  ASSERT_EQ(uploads[0]["tunnelStats"].size(), 1u);
  EXPECT_EQ(uploads[0]["tunnelStats"][0]["userFeedback"].asString(), "Streams well");
  ASSERT_FALSE(uploads[0]["networkStats"].empty());
  EXPECT_EQ(uploads[0]["networkStats"][0]["userFeedback"].asString(), "Streams well");

  // The next period's report: the confirmed upload emptied the queues, the feedback is gone.
  factory_.channel->ScriptTunnelReport(ParseJson(R"({"round":2})"));
  Run(1000);
  stats->StartNewStatSet(true);
  ASSERT_TRUE(RunUntil([&] { return StatisticsUploads(*fake_).size() == 2; }));
  uploads = StatisticsUploads(*fake_);
  ASSERT_EQ(uploads[1]["tunnelStats"].size(), 1u);
  EXPECT_EQ(uploads[1]["tunnelStats"][0]["round"].asInt(), 2);
  EXPECT_EQ(CompactJsonLine(uploads[1]).find("userFeedback"), std::string::npos) << uploads[1].toStyledString();
}

}  // namespace
}  // namespace brevanto
