// The account notices against the fake service: what each posts for each answer, the paths
// built from the stored user name, and the requests that are never made.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/service/server_request.h"
#include "base/message_ids.h"
#include "tests/app/service/server_request_test_peer.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::Refusal;
using brevanto_test::ServiceClientFixture;

constexpr char kUser[] = "jo doe@mail.test";
constexpr char kPolicyPath[] = "/api/v1/users/email/jo+doe@mail.test/policyaccept";
constexpr char kSharePath[] = "/api/v1/users/email/jo+doe@mail.test/gamify/facebookLike";
constexpr char kSuppressPath[] = "/api/v1/notification/suppress/";

class ServerRequestNoticesTest : public ServiceClientFixture {
 protected:
  void SetUp() override {
    ServiceClientFixture::SetUp();
    UsePassword(kUser, "pw-secret");
  }
  // Runs the entry point on "main", waits for its worker and delivers its results.
  void Run(const std::function<void()>& entry_point) {
    engine_->OnMain(entry_point);
    ServerRequestTestPeer(client_.get()).Thread1()->BlockingCall([] {});
    engine_->Flush();
  }
  // Results of the worker: the client's signals but the entry point's own, and the engine
  // messages.
  std::vector<std::string> Posted() const {
    std::vector<std::string> posted;
    for (const std::string& name : signals_->Names()) {
      if (name != "ServerRequestActive") posted.push_back(name);
    }
    for (const auto& message : engine_->EngineMessages()) posted.push_back("engine " + std::to_string(message.id));
    return posted;
  }
};

TEST_F(ServerRequestNoticesTest, EachNoticePostsWhatItsAnswerCallsFor) {
  const std::string user_data = R"({"userData": {"plan": "gold"}})";
  struct Case {
    const char* what;
    std::function<void(ServerRequest*)> call;
    const char* path;
    FakeAnswer answer;
    std::vector<std::string> posted;
  };
  Json::Value ids(Json::arrayValue);
  ids.append("m-1");
  ids.append(7);
  const std::string policy = "engine " + std::to_string(MSG_POLICY_REPORTED);
  const std::string share = "engine " + std::to_string(MSG_SHARE_FACEBOOKLIKE_CONFIRMED);
  const std::vector<Case> cases = {
      {"policy 200", [](ServerRequest* c) { c->ReportAcceptedPolicy("2026-01-02"); }, kPolicyPath,
       FakeAnswer::Json(200, Json::Value(Json::objectValue)), {"SuccessfulDirectoryURL", policy}},
      {"policy 500", [](ServerRequest* c) { c->ReportAcceptedPolicy("2026-01-02"); }, kPolicyPath,
       FakeAnswer::Json(500, Json::Value(Json::objectValue)), {}},
      {"policy no answer", [](ServerRequest* c) { c->ReportAcceptedPolicy("2026-01-02"); }, kPolicyPath,
       FakeAnswer::Refuse(Refusal::kReset), {}},
      {"dismissed 200", [ids](ServerRequest* c) { c->SendUserMessageHandled(ids); }, kSuppressPath,
       FakeAnswer::Json(200, Json::Value(Json::objectValue)), {"UserSuppressedMessageResult"}},
      {"dismissed 403", [ids](ServerRequest* c) { c->SendUserMessageHandled(ids); }, kSuppressPath,
       FakeAnswer::Json(403, Json::Value(Json::objectValue)), {}},
      {"share 200 with user data", [](ServerRequest* c) { c->SendShareFacebookLike(); }, kSharePath,
       FakeAnswer::Text(200, user_data, "application/json"), {"SuccessfulDirectoryURL", "UserObjectData", share}},
      {"share 200 without user data", [](ServerRequest* c) { c->SendShareFacebookLike(); }, kSharePath,
       FakeAnswer::Json(200, Json::Value(Json::objectValue)), {"SuccessfulDirectoryURL", share}},
      {"share 200 not JSON", [](ServerRequest* c) { c->SendShareFacebookLike(); }, kSharePath,
       FakeAnswer::Text(200, "<html>ok</html>"), {"SuccessfulDirectoryURL", share}},
      {"share 500", [](ServerRequest* c) { c->SendShareFacebookLike(); }, kSharePath,
       FakeAnswer::Json(500, Json::Value(Json::objectValue)), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    signals_->Clear();
    fake_->ClearRecord();
    const size_t engine_before = engine_->EngineMessages().size();
    fake_->SetDefault("POST", c.path, c.answer);
    Run([&] { c.call(client_.get()); });
    ASSERT_GE(RequestsTo(c.path), 1u);
    std::vector<std::string> posted;
    for (const std::string& name : signals_->Names()) {
      if (name != "ServerRequestActive") posted.push_back(name);
    }
    const auto messages = engine_->EngineMessages();
    for (size_t i = engine_before; i < messages.size(); ++i) posted.push_back("engine " + std::to_string(messages[i].id));
    EXPECT_EQ(posted, c.posted);
  }
}

TEST_F(ServerRequestNoticesTest, BodiesCredentialsAndResultsCarryTheRightValues) {
  fake_->Enqueue("POST", kPolicyPath, FakeAnswer::Json(200, Json::Value(Json::objectValue)));
  Run([&] { client_->ReportAcceptedPolicy("2026-01-02"); });
  auto requests = fake_->RequestsTo(kPolicyPath);
  ASSERT_EQ(requests.size(), 1u);
  Json::Value body = requests[0].JsonBody();
  EXPECT_EQ(body["policyDate"], "2026-01-02");
  EXPECT_EQ(body["email"], kUser);
  EXPECT_EQ(body["uuid"], "5b1e2c9a-0000-4000-8000-00000000d1ce");
  EXPECT_FALSE(requests[0].Header("Authorization").empty()) << "the user's own credentials";
  EXPECT_EQ(signals_->Named("SuccessfulDirectoryURL")[0].args.asString(), "https://localhost");

  Json::Value ids(Json::arrayValue);
  ids.append("m-1");
  fake_->Enqueue("POST", kSuppressPath, FakeAnswer::Json(200, Json::Value(Json::objectValue)));
  Run([&] { client_->SendUserMessageHandled(ids); });
  requests = fake_->RequestsTo(kSuppressPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].JsonBody()["suppressedMessageIds"], ids);
  EXPECT_EQ(signals_->Named("UserSuppressedMessageResult")[0].args, ids);

  fake_->Enqueue("POST", kSharePath, FakeAnswer::Text(200, R"({"userData": {"plan": "gold"}})", "application/json"));
  Run([&] { client_->SendShareFacebookLike(); });
  requests = fake_->RequestsTo(kSharePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body.empty());
  const auto user = signals_->Named("UserObjectData");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_NE(user[0].args["text"].asString().find("gold"), std::string::npos);
  EXPECT_TRUE(user[0].args["flag"].asBool());
}

TEST_F(ServerRequestNoticesTest, NothingIsSentForAnEmptyIdListOrAStoppedClient) {
  Run([&] { client_->SendUserMessageHandled(Json::Value(Json::arrayValue)); });
  EXPECT_EQ(RequestsTo(kSuppressPath), 0u);
  EXPECT_TRUE(Posted().empty());

  engine_->OnMain([&] { client_->StopThreads(); });
  signals_->Clear();
  engine_->OnMain([&] {
    client_->ReportAcceptedPolicy("2026-01-02");
    client_->SendShareFacebookLike();
  });
  engine_->Flush();
  EXPECT_TRUE(signals_->Names().empty());
  EXPECT_EQ(fake_->Requests().size(), 0u);
}

TEST_F(ServerRequestNoticesTest, ANonJsonShareAnswerIsOnlyLogged) {
  fake_->Enqueue("POST", kSharePath, FakeAnswer::Text(200, "not json"));
  Run([&] { client_->SendShareFacebookLike(); });
  EXPECT_TRUE(log_->Contains("Failed to parse JSON "));
  EXPECT_EQ(signals_->Count("UserObjectData"), 0u);
}

}  // namespace
}  // namespace brevanto
