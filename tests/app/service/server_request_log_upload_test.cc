// The log report upload against the fake service: the form it sends, the outcome it reports
// for each answer, and the uploads it refuses to make.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/service/server_request.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tests/app/service/server_request_test_peer.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::Refusal;
using brevanto_test::ServiceClientFixture;

constexpr char kUploadPath[] = "/api/support/logs";
constexpr char kUploadedLogName[] = "brevanto_20260101_000000.log_0";
constexpr char kLogText[] = "line one\nline two\n";

class ServerRequestLogUploadTest : public ServiceClientFixture {
 protected:
  void SetUp() override {
    ServiceClientFixture::SetUp();
    // The fixture's folder is the log folder.
    log_file_ = dir_.File(kUploadedLogName);
    std::ofstream(log_file_) << kLogText;
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[brevantosettings::APP_DETAILS][brevantosettings::APP_NAME] = "Brevanto Test";
  }
  std::string UploadUrl() const { return "https://" + ServiceHost() + kUploadPath; }
  // Sends a report and returns its one result ({"code", "message", "ticket"}).
  Json::Value Send(const std::string& url, const std::string& display_name) {
    signals_->Clear();
    engine_->OnMain(
        [&] { client_->SendLogReport(url, "me@mail.test", "it broke after the update", log_file_, display_name); });
    ServerRequestTestPeer(client_.get()).Thread1()->BlockingCall([] {});
    engine_->Flush();
    const auto results = signals_->Named("LogReportResult");
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? Json::Value() : results[0].args;
  }
  std::string log_file_;
};

TEST_F(ServerRequestLogUploadTest, TheFormCarriesItsPartsInOrderWithTheDisplayName) {
  for (const std::string& display : {std::string("support logs.zip"), std::string()}) {
    SCOPED_TRACE(display);
    fake_->ClearRecord();
    fake_->Enqueue("POST", kUploadPath, FakeAnswer::Json(200, Json::Value(Json::objectValue)));
    Send(UploadUrl(), display);
    const auto requests = fake_->RequestsTo(kUploadPath);
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> names;
    for (const auto& part : requests[0].parts) names.push_back(part.name);
    EXPECT_EQ(names, std::vector<std::string>({"appName", "email", "file", "message"}));
    ASSERT_EQ(requests[0].parts.size(), 4u);
    EXPECT_EQ(requests[0].parts[0].data, "Brevanto Test");
    EXPECT_EQ(requests[0].parts[1].data, "me@mail.test");
    EXPECT_EQ(requests[0].parts[2].data, kLogText);
    EXPECT_EQ(requests[0].parts[2].filename, display.empty() ? std::string(kUploadedLogName) : display);
    EXPECT_EQ(requests[0].parts[3].data, "it broke after the update");
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  }
  EXPECT_FALSE(log_->Contains("it broke after the update")) << "the user's message stays out of the log";
}

TEST_F(ServerRequestLogUploadTest, EachAnswerGivesItsCodeTextAndTicket) {
  struct Case {
    const char* what;
    FakeAnswer answer;
    LoginErrorType code;
    std::string message;
    std::string ticket;
  };
  Json::Value ticket(Json::objectValue);
  ticket["ticket"] = "T-4711";
  Json::Value error(Json::objectValue);
  error["error"] = "File too large";
  Json::Value message(Json::objectValue);
  message["message"] = "Bad form";
  const std::vector<Case> cases = {
      {"200 with a ticket", FakeAnswer::Json(200, ticket), OK_NO_ERROR, "", "T-4711"},
      {"200 without a ticket", FakeAnswer::Json(200, Json::Value(Json::objectValue)), OK_NO_ERROR, "", ""},
      {"200 not JSON", FakeAnswer::Text(200, "thanks"), OK_NO_ERROR, "", ""},
      {"413 with an error", FakeAnswer::Json(413, error), INVALID_ARGUMENT, "File too large", ""},
      {"400 with a message", FakeAnswer::Json(400, message), INVALID_ARGUMENT, "Bad form", ""},
      {"429", FakeAnswer::Json(429, Json::Value(Json::objectValue)), RATELIMITED_ERROR, "Log report failed", ""},
      {"503 empty body", FakeAnswer::Text(503, ""), SERVER_ERROR, "Log report failed", ""},
      {"204", FakeAnswer::Text(204, ""), DIRECTORY_ERROR, "Log report failed", ""},
      {"no answer", FakeAnswer::Refuse(Refusal::kReset), NETWORK_ERROR, "Log report failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every attempt of the upload (one per address of the host) gets the same answer.
    fake_->SetDefault("POST", kUploadPath, c.answer);
    const Json::Value result = Send(UploadUrl(), "logs.zip");
    EXPECT_EQ(result["code"].asInt(), static_cast<int>(c.code));
    EXPECT_EQ(result["message"].asString(), c.message);
    EXPECT_EQ(result["ticket"].asString(), c.ticket);
  }
}

TEST_F(ServerRequestLogUploadTest, APlainUrlOrAnUnsafeDisplayNameIsRefusedWithoutSending) {
  struct Case {
    const char* what;
    std::string url;
    std::string display_name;
  };
  const std::vector<Case> cases = {
      {"http URL", "http://" + ServiceHost() + kUploadPath, "logs.zip"},
      {"no URL", "", "logs.zip"},
      {"name with a quote", UploadUrl(), "logs\".zip"},
      {"name with a semicolon", UploadUrl(), "logs.zip;filename=/etc/shadow"},
      {"name with CR LF", UploadUrl(), "logs.zip\r\nX-Injected: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->ClearRecord();
    const Json::Value result = Send(c.url, c.display_name);
    EXPECT_EQ(result["code"].asInt(), static_cast<int>(INVALID_ARGUMENT));
    EXPECT_EQ(result["message"].asString(), "");
    EXPECT_EQ(fake_->Requests().size(), 0u);
  }
}

}  // namespace
}  // namespace brevanto
