// The account workers against the fake service: the automatic account's name, each
// worker's outcome by status and raw answer (result, code, text, create type and sign-in),
// the hand-over of the check to a creation, the link with a creation first, the deletion.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/account/auto_account.h"
#include "app/engine/message_data.h"
#include "app/service/server_request.h"
#include "app/service/service_client_settings.h"
#include "base/message_ids.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tests/app/service/server_request_test_peer.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::Refusal;
using brevanto_test::ServiceClientFixture;
using brevanto_test::WaitUntil;

constexpr char kCheckPath[] = "/api/account/*";
constexpr char kCreatePath[] = "/api/account";
constexpr char kLinkPath[] = "/api/v1/users/email/*";
constexpr char kDeletePath[] = "/api/v1/users/gdpr";
constexpr char kSuffix[] = "@devices.brevanto.example";

void SetAppName(const Json::Value& name) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (name.isNull()) {
    store->removeMember(brevantosettings::APP_DETAILS);
  } else {
    (*store)[brevantosettings::APP_DETAILS][brevantosettings::APP_NAME] = name;
  }
}

Json::Value WithMessage(const Json::Value& message) {
  Json::Value body(Json::objectValue);
  body["message"] = message;
  return body;
}

// A sign-in the workers posted, as text.
std::string SignInText(const rtc::MessageData* record) {
  auto* login = dynamic_cast<const LoginMessageData*>(record);
  if (!login) return "?";
  return login->user_name + "|" + login->password + "|" + (login->auto_account ? "auto" : "-");
}

class ServerRequestAccountTest : public ServiceClientFixture {
 protected:
  ServerRequestTestPeer Peer() { return ServerRequestTestPeer(client_.get()); }
  void Settle() {
    Peer().Thread0()->BlockingCall([] {});
    engine_->Flush();
  }
  // Runs `start` on "main" and waits for the result signal `name`.
  brevanto_test::ServiceSignalRecorder::Event Run(const std::function<void()>& start, const std::string& name) {
    engine_->OnMain(start);
    auto event = signals_->WaitFor(name);
    Settle();
    return event;
  }
  std::vector<std::string> SignIns() const {
    std::vector<std::string> found;
    for (const auto& message : engine_->EngineMessages()) {
      if (message.id == MSG_LOGIN) found.push_back(SignInText(message.record.get()));
    }
    return found;
  }
  void Reset() {
    signals_->Clear();
    fake_->ClearScript();
    fake_->ClearRecord();
  }
};

TEST_F(ServerRequestAccountTest, TheAutomaticAccountNameTakesTheAppNameAndTheDomain) {
  struct Case {
    Json::Value app_name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Json::Value(), std::string("macapp.abc") + kSuffix},
      {"", std::string("macapp.abc") + kSuffix},
      {"My App-2", std::string("macapp.abc.MyApp2") + kSuffix},
      {"brevanto", std::string("macapp.abc") + kSuffix},
      {"Brevanto", std::string("macapp.abc.Brevanto") + kSuffix},
      {"-+!", std::string("macapp.abc.") + kSuffix},
  };
  for (const Case& c : cases) {
    SetAppName(c.app_name);
    EXPECT_EQ(ConstructAutoAccountUsername("abc"), c.expected) << c.app_name.toStyledString();
  }
  // The domain is a member of the "service_client" settings.
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[service_client_keys::SERVICE_CLIENT][service_client_keys::AUTO_ACCOUNT_DOMAIN] = "other.test";
  }
  SetAppName(Json::Value());
  EXPECT_EQ(ConstructAutoAccountUsername("abc"), "macapp.abc@other.test");
}

TEST_F(ServerRequestAccountTest, TheCheckOfAnAccountGivesItsResultByStatusAndAnswer) {
  struct Case {
    const char* what;
    FakeAnswer answer;
    LoginErrorType code;
    std::string message;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"404", FakeAnswer::Text(404, ""), CREDENTIAL_ERROR, "{{SERVERREQ.ACCTCHECK.ALMOST}}", "register"},
      {"200 own user", FakeAnswer::Text(200, "BREVANTO_USER"), CREDENTIAL_ERROR,
       "{{SERVERREQ.ACCTCHECK.BREVANTOUSER}}", "login"},
      {"200 other text", FakeAnswer::Text(200, "SOMETHING"), CREDENTIAL_ERROR, "{{SERVERREQ.ACCTCHECK.READY}}",
       "login"},
      {"500 with a message", FakeAnswer::Json(500, WithMessage("busy")), SERVER_ERROR, "busy", ""},
      {"500 with a message that is no text", FakeAnswer::Json(500, WithMessage(5)), SERVER_ERROR,
       "{{SERVERREQ.ACCTCHECK.ERROR}}", ""},
      {"no answer", FakeAnswer::Refuse(Refusal::kClose), NETWORK_ERROR, "{{SERVERREQ.ACCTCHECK.ERROR}}", ""},
  };
  for (const Case& c : cases) {
    Reset();
    fake_->SetDefault("GET", kCheckPath, c.answer);
    const auto event = Run([&] { client_->AccountCheck("user@example.test", false); }, "AccountCheckResult");
    EXPECT_EQ(event.args["code"].asInt(), c.code) << c.what;
    EXPECT_EQ(event.args["message"].asString(), c.message) << c.what;
    EXPECT_EQ(event.args["type"].asString(), c.type) << c.what;
    EXPECT_EQ(signals_->Count("AccountCreateResult"), 0u) << c.what;
    EXPECT_TRUE(SignIns().empty()) << c.what;
  }
  const auto request = fake_->RequestsTo(kCheckPath).back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/api/account/user@example.test");
  EXPECT_FALSE(request.HasHeader("Authorization"));
}

TEST_F(ServerRequestAccountTest, APartnerUserIsCreatedWithTheExistingPassword) {
  fake_->SetDefault("GET", kCheckPath, FakeAnswer::Text(200, "QUINDLEVAR_USER"));
  const auto event = Run([&] { client_->AccountCheck("user@example.test", false); }, "AccountCreateResult");
  EXPECT_EQ(event.args["code"].asInt(), OK_NO_ERROR);
  EXPECT_EQ(signals_->Count("AccountCheckResult"), 0u);
  const auto create = fake_->RequestsTo(kCreatePath);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].JsonBody()["password"].asString(), "USE_EXISTING");
  EXPECT_EQ(create[0].JsonBody()["autoAccount"].asBool(), false);
  EXPECT_EQ(SignIns(), std::vector<std::string>{"user@example.test|USE_EXISTING|-"});
}

TEST_F(ServerRequestAccountTest, TheAutomaticAccountSignsInOrIsCreatedWithItsStoredSecret) {
  SetAppName(Json::Value());
  const std::string user = std::string("macapp.dev-1") + kSuffix;

  // No account yet: the check hands over to a creation; the secret is made and kept.
  fake_->SetDefault("GET", kCheckPath, FakeAnswer::Text(404, ""));
  auto event = Run([&] { client_->AccountCheck("dev-1", true); }, "AccountCreateResult");
  EXPECT_EQ(event.args["code"].asInt(), OK_NO_ERROR);
  EXPECT_EQ(signals_->Count("AccountCheckResult"), 0u);
  const std::string secret = engine_->getSecureStorage(kAutoAccountSecretKey);
  ASSERT_GE(secret.size(), 32u);
  EXPECT_EQ(secret.find("dev-1"), std::string::npos);
  EXPECT_EQ(fake_->RequestsTo(kCheckPath)[0].path, "/api/account/macapp.dev-1@devices.brevanto.example");
  const auto create = fake_->RequestsTo(kCreatePath);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].JsonBody()["email"].asString(), user);
  EXPECT_EQ(create[0].JsonBody()["password"].asString(), secret);
  EXPECT_EQ(create[0].JsonBody()["autoAccount"].asBool(), true);
  EXPECT_EQ(SignIns(), std::vector<std::string>{user + "|" + secret + "|auto"});

  // The account exists: the same secret signs in, for a partner app with its name added.
  Reset();
  SetAppName("quindlev");
  fake_->SetDefault("GET", kCheckPath, FakeAnswer::Text(200, ""));
  event = Run([&] { client_->AccountCheck("dev-1", true); }, "AccountCheckResult");
  EXPECT_EQ(event.args["code"].asInt(), OK_NO_ERROR);
  EXPECT_EQ(SignIns().back(), std::string("macapp.dev-1.quindlev") + kSuffix + "|" + secret + ".quindlev|-");
  EXPECT_EQ(log_->Count(secret), 0u);
}

TEST_F(ServerRequestAccountTest, TheCreationGivesItsResultByStatusAndAnswer) {
  Json::Value with_error(Json::objectValue);
  with_error["error"] = "taken";
  struct Case {
    const char* what;
    FakeAnswer answer;
    LoginErrorType code;
    std::string message;
    std::string type;
    bool signs_in;
  };
  const std::vector<Case> cases = {
      {"200", FakeAnswer::Text(200, "CREATED"), OK_NO_ERROR, "", "", true},
      {"200 existing user", FakeAnswer::Text(200, "EXISTING_USER"), CREDENTIAL_ERROR,
       "{{SERVERREQ.ACCTCREATE.EXISTING}}", "login", false},
      {"202", FakeAnswer::Json(202, with_error), SERVER_ERROR, "taken", "", false},
      {"202 without a text", FakeAnswer::Json(202, Json::Value(Json::objectValue)), SERVER_ERROR, "", "", false},
      {"400", FakeAnswer::Json(400, WithMessage("bad e-mail")), SERVER_ERROR, "bad e-mail", "", false},
      {"500 no object", FakeAnswer::Text(500, "oops"), SERVER_ERROR, "{{SERVERREQ.ACCTCREATE.ERROR}}", "", false},
      {"no answer", FakeAnswer::Refuse(Refusal::kClose), NETWORK_ERROR, "{{SERVERREQ.ACCTCREATE.ERROR}}", "", false},
  };
  for (const Case& c : cases) {
    Reset();
    const size_t sign_ins = SignIns().size();
    fake_->SetDefault("POST", kCreatePath, c.answer);
    const auto event = Run([&] { client_->AccountCreate("new@example.test", "pw-1", false); }, "AccountCreateResult");
    EXPECT_EQ(event.args["code"].asInt(), c.code) << c.what;
    EXPECT_EQ(event.args["message"].asString(), c.message) << c.what;
    EXPECT_EQ(event.args["type"].asString(), c.type) << c.what;
    EXPECT_EQ(SignIns().size(), sign_ins + (c.signs_in ? 1 : 0)) << c.what;
  }
  EXPECT_EQ(SignIns().front(), "new@example.test|pw-1|-");
  const auto request = fake_->RequestsTo(kCreatePath).back();
  EXPECT_EQ(request.JsonBody()["email"].asString(), "new@example.test");
  EXPECT_FALSE(request.JsonBody().isMember("referrer")) << "the engine knows none";
  EXPECT_FALSE(request.HasHeader("Authorization"));
}

TEST_F(ServerRequestAccountTest, TheCreateBodyCarriesTheReferrer) {
  Json::Value referrer(Json::objectValue);
  referrer["source"] = "web";
  referrer["campaign"] = "spring";
  engine_->SetReferrer(referrer);
  Run([&] { client_->AccountCreate("new@example.test", "pw-1", false); }, "AccountCreateResult");
  const Json::Value body = fake_->RequestsTo(kCreatePath).back().JsonBody();
  EXPECT_EQ(body["referrer"], referrer);
  EXPECT_EQ(body["email"].asString(), "new@example.test");
}

TEST_F(ServerRequestAccountTest, TheLinkGivesItsResultByStatusAndAnswer) {
  struct Case {
    const char* what;
    FakeAnswer answer;
    LoginErrorType code;
    std::string message;
    std::string type;
    bool signs_in;
  };
  const Json::Value empty(Json::objectValue);
  const std::vector<Case> cases = {
      {"200", FakeAnswer::Json(200, empty), OK_NO_ERROR, "", "", true},
      {"435", FakeAnswer::Json(435, empty), OK_NO_ERROR, "", "", true},
      {"401", FakeAnswer::Json(401, empty), CREDENTIAL_ERROR, "{{SERVERREQ.LINKACCT.ERROR}}", "login", false},
      {"403", FakeAnswer::Json(403, empty), CREDENTIAL_ERROR, "{{SERVERREQ.LINKACCT.BADCREDS}}", "login", false},
      {"403 with a message", FakeAnswer::Json(403, WithMessage("no")), CREDENTIAL_ERROR, "no", "login", false},
      {"404", FakeAnswer::Json(404, empty), CREDENTIAL_ERROR, "{{SERVERREQ.LINKACCT.ERROR}}", "register", false},
      {"400", FakeAnswer::Json(400, empty), CREDENTIAL_ERROR, "{{SERVERREQ.LINKACCT.ERROR}}", "", false},
      {"500", FakeAnswer::Json(500, WithMessage("down")), SERVER_ERROR, "down", "", false},
      {"no answer", FakeAnswer::Refuse(Refusal::kClose), NETWORK_ERROR, "{{SERVERREQ.LINKACCT.ERROR}}", "", false},
  };
  UsePassword("old@example.test", "old-pw");
  for (const Case& c : cases) {
    Reset();
    const size_t sign_ins = SignIns().size();
    fake_->SetDefault("POST", kLinkPath, c.answer);
    const auto event = Run([&] { client_->AccountLink("mail@example.test", "pw-2", false); }, "AccountCreateResult");
    EXPECT_EQ(event.args["code"].asInt(), c.code) << c.what;
    EXPECT_EQ(event.args["message"].asString(), c.message) << c.what;
    EXPECT_EQ(event.args["type"].asString(), c.type) << c.what;
    EXPECT_EQ(SignIns().size(), sign_ins + (c.signs_in ? 1 : 0)) << c.what;
    EXPECT_EQ(RequestsTo(kCreatePath), 0u) << c.what;
  }
  EXPECT_EQ(SignIns().front(), "mail@example.test|pw-2|-");
  const auto request = fake_->RequestsTo(kLinkPath).back();
  EXPECT_EQ(request.path, "/api/v1/users/email/old@example.test/merge");
  EXPECT_EQ(request.JsonBody()["autoAccount"].asBool(), true);
  EXPECT_TRUE(request.HasHeader("Authorization"));
}

TEST_F(ServerRequestAccountTest, ALinkWithCreationFirstLinksOnlyAfterACreationAnswered200) {
  UsePassword("old@example.test", "old-pw");
  struct Case {
    const char* what;
    FakeAnswer create;
    bool links;
    LoginErrorType code;
  };
  const std::vector<Case> cases = {
      {"created", FakeAnswer::Text(200, "CREATED"), true, OK_NO_ERROR},
      {"existing user", FakeAnswer::Text(200, "EXISTING_USER"), true, OK_NO_ERROR},
      {"400", FakeAnswer::Json(400, WithMessage("bad")), false, SERVER_ERROR},
  };
  for (const Case& c : cases) {
    Reset();
    const size_t sign_ins = SignIns().size();
    fake_->SetDefault("POST", kCreatePath, c.create);
    const auto event = Run([&] { client_->AccountLink("mail@example.test", "pw-3", true); }, "AccountCreateResult");
    EXPECT_EQ(event.args["code"].asInt(), c.code) << c.what;
    EXPECT_EQ(signals_->Count("AccountCreateResult"), 1u) << c.what;
    EXPECT_EQ(RequestsTo(kCreatePath), 1u) << c.what;
    EXPECT_EQ(RequestsTo(kLinkPath), c.links ? 1u : 0u) << c.what;
    EXPECT_EQ(SignIns().size(), sign_ins + (c.links ? 1 : 0)) << c.what << ": the creation itself signs nothing in";
  }
}

TEST_F(ServerRequestAccountTest, TheDeletionReportsSuccessFor200And409) {
  Json::Value with_error(Json::objectValue);
  with_error["error"] = "wrong password";
  struct Case {
    const char* what;
    FakeAnswer answer;
    bool deleted;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"200", FakeAnswer::Json(200, Json::Value(Json::objectValue)), true, ""},
      {"409", FakeAnswer::Json(409, Json::Value(Json::objectValue)), true, ""},
      {"401", FakeAnswer::Json(401, with_error), false, "wrong password"},
      {"400 no object", FakeAnswer::Text(400, "no"), false, "{{SERVERREQ.ACCOUNT_DELETE.ERROR}}"},
      {"500", FakeAnswer::Json(500, with_error), false, ""},
      {"no answer", FakeAnswer::Refuse(Refusal::kClose), false, ""},
  };
  UsePassword("gone@example.test", "pw-4");
  for (const Case& c : cases) {
    Reset();
    fake_->SetDefault("POST", kDeletePath, c.answer);
    const auto event = Run([&] { client_->AccountDelete(); }, "AccountDeleteResult");
    EXPECT_EQ(event.args["deleted"].asBool(), c.deleted) << c.what;
    EXPECT_EQ(event.args["message"].asString(), c.message) << c.what;
  }
  const auto request = fake_->RequestsTo(kDeletePath).back();
  EXPECT_EQ(request.JsonBody()["email"].asString(), "gone@example.test");
  EXPECT_EQ(request.JsonBody()["password"].asString(), "pw-4");

  // Without a request network nothing is sent and the answer comes at once.
  Reset();
  networks_.Set({});
  engine_->OnMain([&] { client_->AccountDelete(); });
  const auto events = signals_->Named("AccountDeleteResult");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].args["deleted"].asBool());
  Settle();
  EXPECT_EQ(RequestsTo(kDeletePath), 0u);
}

}  // namespace
}  // namespace brevanto
