// Sign-in and the directory, and the OAuth token refresh before it, against the fake service.

#include <gtest/gtest.h>
#include <json/writer.h>

#include <random>
#include <string>
#include <vector>

#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "app/service/service_client_settings.h"
#include "base/build_version.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::Refusal;
using brevanto_test::ServiceClientFixture;
using brevanto_test::ServiceSignalRecorder;
using brevanto_test::WaitUntil;

constexpr char kLoginRoute[] = "/api/v1/users/login/*";
constexpr char kRefreshRoute[] = "/api/v1/devices/refresh";

// The flags in the order noFallback, noRetry, triggerLogout, extraRetryDelay,
// clearSavedCredentials.
Json::Value Flags(bool no_fallback, bool no_retry, bool logout, bool delay, bool clear = false) {
  ReqestErrorBehaviorFlags flags;
  flags.noFallback = no_fallback;
  flags.noRetry = no_retry;
  flags.triggerLogout = logout;
  flags.extraRetryDelay = delay;
  flags.clearSavedCredentials = clear;
  return ServiceSignalRecorder::FlagsJson(flags);
}

Json::Value Refused(const std::string& type, const std::string& message) {
  Json::Value answer(Json::objectValue);
  answer["userData"]["email"] = "user@fake.test";
  answer["loginDetails"]["brevanto"]["canLogin"] = false;
  answer["loginDetails"]["brevanto"]["message"] = message;
  if (!type.empty()) answer["loginDetails"]["brevanto"]["type"] = type;
  return answer;
}

Json::Value Object(const char* key, const Json::Value& value) {
  Json::Value object(Json::objectValue);
  object[key] = value;
  return object;
}

class SignInTest : public ServiceClientFixture {
 protected:
  // Signs in and waits for the outcome; the name of the signal that ended it.
  std::string SignIn(bool force = false) {
    signals_->Clear();
    RequestDirectory(force);
    const bool ended = WaitUntil([&] { return signals_->Count("LoginSuccess") + signals_->Count("LoginError") > 0; });
    if (!ended) return "timeout";
    engine_->Flush();
    return signals_->Count("LoginSuccess") > 0 ? "LoginSuccess" : "LoginError";
  }
  std::vector<brevanto_test::RecordedRequest> Logins() const { return fake_->RequestsTo(kLoginRoute); }
  void StoreRefreshToken(const std::string& token) {
    engine_->setSecureStorage(engine_->GetOauthRefreshTokenKey(), token);
  }
};

TEST_F(SignInTest, TheBodyCarriesTheAccountOnlyWithoutAToken) {
  const std::string token = TokenExpiringIn(3600);
  struct Case {
    const char* what;
    std::function<void()> credentials;
    Json::Value body;
    std::string authorization;
  };
  Json::Value with_password(Json::objectValue);
  with_password["email"] = "user@fake.test";
  with_password["password"] = "pw";
  with_password["appblockVersion"] = "2";
  Json::Value with_token(Json::objectValue);
  with_token["appblockVersion"] = "2";
  const std::vector<Case> cases = {
      {"password", [&] { UsePassword("user@fake.test", "pw"); }, with_password, ""},
      {"token without user name", [&] { UseToken(token); }, with_token, "Bearer " + token},
      {"token with a user name",
       [&] {
         UsePassword("user@fake.test", "pw");
         UseToken(token);
       },
       with_token, "Bearer " + token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->ClearRecord();
    signals_->Clear();
    c.credentials();
    ASSERT_EQ(SignIn(true), "LoginSuccess");
    const auto logins = Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].path, std::string("/api/v1/users/login/") + BUILD_VERSION);
    EXPECT_EQ(logins[0].JsonBody(), c.body);
    EXPECT_EQ(logins[0].Header("Authorization"), c.authorization);
  }
}

TEST_F(SignInTest, MissingCredentialsOrNetworksFailAtOnce) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    int code;
    const char* message;
    Json::Value flags;
  };
  const std::vector<Case> cases = {
      {"password without a user name", [&] { UsePassword("", "pw"); }, CREDENTIAL_ERROR, "{{SERVERREQ.NOCREDS}}",
       Flags(false, false, true, true)},
      {"user name without a password", [&] { UsePassword("user@fake.test", ""); }, CREDENTIAL_ERROR,
       "{{SERVERREQ.NOCREDS}}", Flags(false, false, true, true)},
      {"no request network",
       [&] {
         UsePassword("user@fake.test", "pw");
         networks_.Set({});
       },
       NETWORK_ERROR, "{{SERVERREQ.NONETWORKS}}", Flags(false, false, false, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    signals_->Clear();
    c.prepare();
    ASSERT_EQ(SignIn(), "LoginError");
    const auto error = signals_->Named("LoginError")[0];
    EXPECT_EQ(error.args["code"].asInt(), c.code);
    EXPECT_EQ(error.args["message"].asString(), c.message);
    EXPECT_EQ(error.args["flags"], c.flags);
    EXPECT_EQ(signals_->Count("ServerRequestActive"), 0u);
  }
  EXPECT_EQ(Logins().size(), 0u);
}

TEST_F(SignInTest, ASuccessfulSignInSavesTheAddressStoresTheUserNameAndAnnouncesTheDirectoryHost) {
  UseToken(TokenExpiringIn(3600));
  ASSERT_EQ(SignIn(), "LoginSuccess");

  EXPECT_EQ(settings::Instance()->groupMember(brevantosettings::SUCCESSFUL_DIR_IP, Json::StaticString("localhost")),
            "127.0.0.1");
  bool stored = false;
  for (const auto& write : engine_->StorageWrites()) {
    stored |= write.name == brevantosettings::Secure::USERNAME && write.value == "user@fake.test";
  }
  EXPECT_TRUE(stored);
  EXPECT_EQ(client_->GetStoredUsername(), "user@fake.test");
  EXPECT_EQ(signals_->WaitFor("SuccessfulDirectoryURL").args, "https://localhost");

  // Every result arrives on "main", in the order the answer is read.
  const std::vector<std::string> expected = {
      "ServerRequestActive",  "SuccessfulDirectoryURL", "DirectoryLocation", "TeamSettings",
      "VendorRemoteSettings", "UserObjectData",         "DirectoryList",     "LoginSuccess"};
  EXPECT_EQ(signals_->Names(), expected);
  for (const auto& event : signals_->Events()) EXPECT_TRUE(event.on_main) << event.name;
  const auto list = signals_->Named("DirectoryList")[0].args["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "fake-1");
  EXPECT_FALSE(client_->IsCachedDirectoryEmpty());

  // A stored user name stays.
  signals_->Clear();
  engine_->OnMain([&] { client_->SetUsername("someone@else.test"); });
  ASSERT_EQ(SignIn(true), "LoginSuccess");
  EXPECT_EQ(client_->GetStoredUsername(), "someone@else.test");
}

TEST_F(SignInTest, ADirectoryYoungerThan900SecondsIsAnnouncedAgainInsteadOfRequested) {
  UsePassword("user@fake.test", "pw");
  ASSERT_EQ(SignIn(), "LoginSuccess");
  ASSERT_EQ(Logins().size(), 1u);

  signals_->Clear();
  Advance(899 * 1000);
  RequestDirectory();
  engine_->Flush();
  EXPECT_EQ(signals_->Names(), std::vector<std::string>{"DirectoryList"});
  EXPECT_EQ(Logins().size(), 1u);

  Advance(1000);
  ASSERT_EQ(SignIn(), "LoginSuccess");
  EXPECT_EQ(Logins().size(), 2u);

  // A forced request always goes.
  signals_->Clear();
  ASSERT_EQ(SignIn(true), "LoginSuccess");
  EXPECT_EQ(Logins().size(), 3u);
}

TEST_F(SignInTest, ASecondRequestWhileOneRunsIsIgnored) {
  UsePassword("user@fake.test", "pw");
  fake_->Enqueue("POST", kLoginRoute, FakeAnswer::Json(200, Refused("SERVER_ERROR", "later")).DelayHeaders(300));
  RequestDirectory();
  RequestDirectory();
  EXPECT_TRUE(log_->Contains("Directory request already in progress, ignoring new request"));
  ASSERT_TRUE(WaitUntil([&] { return signals_->Count("LoginError") == 1; }));
  EXPECT_EQ(Logins().size(), 1u);
  EXPECT_EQ(signals_->Count("ServerRequestActive"), 1u);
}

TEST_F(SignInTest, TheServerListKeepsOnlineServersWithoutTheMembersNobodyReads) {
  Json::Value online(Json::objectValue);
  online["id"] = "a";
  online["currentState"] = "ONLINE";
  online["city"] = "New York City";
  for (const char* member : {"pVersion", "mType", "date", "privateApiPort", "currentUsers", "version", "revision",
                             "expectedUpBw", "expectedDownBw", "machineStats", "unifiedMetric"}) {
    online[member] = 1;
  }
  online["hostName"] = "a.fake.test";
  Json::Value offline = online;
  offline["id"] = "b";
  offline["currentState"] = "OFFLINE";
  Json::Value no_state = online;
  no_state["id"] = "c";
  no_state.removeMember("currentState");
  Json::Value second = online;
  second["id"] = "d";
  second.removeMember("city");

  Json::Value answer = Object("userData", Object("email", "user@fake.test"));
  answer["loginDetails"]["brevanto"]["canLogin"] = true;
  for (const Json::Value& server : {online, offline, no_state, Json::Value("text"), second}) {
    answer["speedservers"].append(server);
  }
  fake_->Enqueue("POST", kLoginRoute, FakeAnswer::Json(200, answer));
  UsePassword("user@fake.test", "pw");
  ASSERT_EQ(SignIn(), "LoginSuccess");

  Json::Value kept_a(Json::objectValue);
  kept_a["id"] = "a";
  kept_a["city"] = "New_York_City";
  kept_a["hostName"] = "a.fake.test";
  Json::Value kept_d = kept_a;
  kept_d["id"] = "d";
  kept_d.removeMember("city");
  Json::Value expected(Json::arrayValue);
  expected.append(kept_a);
  expected.append(kept_d);
  EXPECT_EQ(signals_->Named("DirectoryList")[0].args["list"], expected);

  // An answer without servers still signs in, with no list.
  signals_->Clear();
  answer.removeMember("speedservers");
  fake_->Enqueue("POST", kLoginRoute, FakeAnswer::Json(200, answer));
  ASSERT_EQ(SignIn(true), "LoginSuccess");
  EXPECT_TRUE(signals_->Named("DirectoryList")[0].args["list"].isNull());
  EXPECT_TRUE(log_->Contains("Applied directory list (0 entries)"));
  EXPECT_TRUE(client_->IsCachedDirectoryEmpty());
}

TEST_F(SignInTest, EveryRefusalAndStatusGivesItsCodeTextAndFlags) {
  // A refresh token without a device UUID: a token repeat is tried but sends nothing and
  // changes no flag.
  StoreRefreshToken("stored-refresh-token");
  engine_->SetUuid("");
  UsePassword("user@fake.test", "pw");
  Json::Value hinted = Refused("SERVER_ERROR", "hinted");
  hinted["errorBehaviorHints"]["errorType"] = "DEVICE_LIMIT";
  hinted["errorBehaviorHints"]["noFallback"] = true;
  hinted["errorBehaviorHints"]["noRetry"] = "true";
  Json::Value no_user = Refused("", "no user");
  no_user["userData"] = Json::Value();
  no_user["loginDetails"]["brevanto"]["canLogin"] = true;
  Json::Value hints_503 = Object("error", "overloaded");
  hints_503["errorBehaviorHints"]["errorType"] = "SERVER_REGION";
  hints_503["errorBehaviorHints"]["triggerLogout"] = true;

  struct Case {
    const char* what;
    FakeAnswer answer;
    int code;
    std::string message;
    Json::Value flags;
    std::string nag;
  };
  const Json::Value none = Flags(false, false, false, false);
  const std::vector<Case> cases = {
      {"BAD_CREDENTIALS", FakeAnswer::Json(200, Refused("BAD_CREDENTIALS", "wrong")), CREDENTIAL_ERROR, "wrong",
       Flags(false, false, true, true), ""},
      {"NOT_BREVANTO_USER", FakeAnswer::Json(200, Refused("NOT_BREVANTO_USER", "who")), CREDENTIAL_ERROR, "who",
       Flags(false, true, true, false), ""},
      {"USE_VALID_EMAIL", FakeAnswer::Json(200, Refused("USE_VALID_EMAIL", "mail")), CREDENTIAL_ERROR, "mail",
       Flags(false, true, true, false), ""},
      {"ACCOUNT_DISABLED", FakeAnswer::Json(200, Refused("ACCOUNT_DISABLED", "off")), CREDENTIAL_ERROR, "off",
       Flags(false, true, true, false), ""},
      {"MONTHLY_QUOTA_REACHED", FakeAnswer::Json(200, Refused("MONTHLY_QUOTA_REACHED", "quota")), ACCOUNT_ERROR,
       "quota", Flags(false, false, false, true), "usage100"},
      {"ACCOUNT_EXPIRED", FakeAnswer::Json(200, Refused("ACCOUNT_EXPIRED", "old")), ACCOUNT_ERROR, "old",
       Flags(false, false, false, true), "expired"},
      {"PLATFORM_NOT_AUTHORIZED", FakeAnswer::Json(200, Refused("PLATFORM_NOT_AUTHORIZED", "no")), ACCOUNT_ERROR, "no",
       Flags(false, true, true, false), ""},
      {"SERVER_ERROR", FakeAnswer::Json(200, Refused("SERVER_ERROR", "broken")), SERVER_ERROR, "broken", none, ""},
      {"TOKEN_EXPIRED", FakeAnswer::Json(200, Refused("TOKEN_EXPIRED", "x")), TOKEN_EXPIRED_ERROR,
       "{{SERVERREQ.EXPIREDTOKEN}}", Flags(false, false, true, true), ""},
      {"TOKEN_ERROR", FakeAnswer::Json(200, Refused("TOKEN_ERROR", "x")), CREDENTIAL_ERROR, "{{SERVERREQ.TOKEN_ERROR}}",
       Flags(false, false, true, true), ""},
      {"INVALID_TOKEN", FakeAnswer::Json(200, Refused("INVALID_TOKEN", "x")), CREDENTIAL_ERROR,
       "{{SERVERREQ.TOKEN_ERROR}}", Flags(false, false, true, true), ""},
      {"ERROR_SERVER_REGION", FakeAnswer::Json(200, Refused("ERROR_SERVER_REGION", "far")), SERVER_REGION, "far",
       Flags(false, true, true, false), ""},
      {"DEVICE_LIMIT_EXCEEDED", FakeAnswer::Json(200, Refused("DEVICE_LIMIT_EXCEEDED", "many")), DEVICE_LIMIT, "many",
       Flags(false, false, false, true), ""},
      {"an unknown type", FakeAnswer::Json(200, Refused("SOMETHING_NEW", "new")), SERVER_ERROR, "new", none, ""},
      {"no type", FakeAnswer::Json(200, Refused("", "plain")), SERVER_ERROR, "plain", none, ""},
      {"no account data", FakeAnswer::Json(200, no_user), SERVER_ERROR, "no user", none, ""},
      {"hints override the type, a text is no flag", FakeAnswer::Json(200, hinted), DEVICE_LIMIT, "hinted",
       Flags(true, false, false, false), ""},
      {"200 not JSON", FakeAnswer::Text(200, "<html>"), SERVER_ERROR, "{{SERVERREQ.BADVALUE}}", none, ""},
      {"200 empty", FakeAnswer::Json(200, Json::Value(Json::objectValue)), SERVER_ERROR, "{{SERVERREQ.NODATA}}", none,
       ""},
      {"500 error text", FakeAnswer::Json(500, Object("error", "boom")), SERVER_ERROR, "boom", none, ""},
      {"503 message text", FakeAnswer::Json(503, Object("message", "busy")), SERVER_ERROR, "busy", none, ""},
      {"503 with hints", FakeAnswer::Json(503, hints_503), SERVER_REGION, "overloaded",
       Flags(false, false, true, false), ""},
      {"502 not JSON", FakeAnswer::Text(502, "bad gateway"), SERVER_ERROR, "{{SERVERREQ.BADCOMMS}}", none, ""},
      {"400", FakeAnswer::Json(400, Object("error", "bad")), ACCOUNT_ERROR, "bad", none, ""},
      {"429 keeps its own text", FakeAnswer::Json(429, Object("error", "slow down")), RATELIMITED_ERROR,
       "{{SERVERREQ.RATELIMIT}}", Flags(false, false, false, true), ""},
      {"410", FakeAnswer::Json(410, Object("error", "gone")), TOKEN_EXPIRED_ERROR, "{{SERVERREQ.EXPIREDTOKEN}}",
       Flags(false, false, true, true), ""},
      {"401", FakeAnswer::Json(401, Object("error", "who are you")), CREDENTIAL_ERROR, "who are you",
       Flags(false, false, true, true), ""},
      {"204", FakeAnswer::Text(204, "", ""), NETWORK_ERROR, "{{SERVERREQ.BADCOMMS}}", none, ""},
      {"no answer", FakeAnswer::Refuse(Refusal::kClose), NETWORK_ERROR, "{{SERVERREQ.BADCOMMS}}", none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->ClearScript();
    fake_->SetDefault("POST", kLoginRoute, c.answer);
    signals_->Clear();
    ASSERT_EQ(SignIn(true), "LoginError");
    const auto error = signals_->Named("LoginError")[0];
    EXPECT_EQ(error.args["code"].asInt(), c.code);
    EXPECT_EQ(error.args["message"].asString(), c.message);
    EXPECT_EQ(error.args["flags"], c.flags);
    EXPECT_EQ(error.args["user"].asString(), "user@fake.test");
    const auto nags = signals_->Named("ForcedNag");
    if (c.nag.empty()) {
      EXPECT_TRUE(nags.empty());
    } else {
      ASSERT_EQ(nags.size(), 1u);
      EXPECT_EQ(nags[0].args.asString(), c.nag);
    }
  }
  EXPECT_EQ(RequestsTo(kRefreshRoute), 0u);
  EXPECT_TRUE(client_->IsCachedDirectoryEmpty());
}

TEST_F(SignInTest, A401Or410IsRepeatedOnceAfterARefreshAnd3100Ms) {
  for (int status : {401, 410}) {
    SCOPED_TRACE(status);
    StoreRefreshToken("stored-refresh-token");
    fake_->ClearRecord();
    fake_->ClearScript();
    log_->Clear();
    signals_->Clear();
    const std::string old_token = TokenExpiringIn(3600);
    UseToken(old_token);
    fake_->Enqueue("POST", kLoginRoute, FakeAnswer::Json(status, Object("error", "expired")));
    RequestDirectory(true);
    ASSERT_TRUE(WaitUntil([&] { return log_->Contains("repeating the directory request in 3100 ms"); }));
    ASSERT_EQ(RequestsTo(kRefreshRoute), 1u);
    const auto refresh = fake_->RequestsTo(kRefreshRoute)[0];
    EXPECT_EQ(refresh.JsonBody()["refreshToken"], "stored-refresh-token");
    EXPECT_EQ(refresh.JsonBody()["deviceUUID"], "5b1e2c9a-0000-4000-8000-00000000d1ce");
    EXPECT_EQ(refresh.JsonBody()["activationDriver"], "device");
    EXPECT_EQ(refresh.Header("Authorization"), "Bearer " + old_token);
    EXPECT_EQ(engine_->TokenUpdates().back().token, fake_->access_token());

    Advance(3099);
    EXPECT_EQ(Logins().size(), 1u);
    EXPECT_EQ(signals_->Count("LoginError"), 0u);
    Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return signals_->Count("LoginSuccess") == 1; }));
    ASSERT_EQ(Logins().size(), 2u);
    EXPECT_EQ(Logins()[1].Header("Authorization"), "Bearer " + fake_->access_token());
  }

  // The repeat is not repeated: a second 401 is the answer.
  signals_->Clear();
  fake_->SetDefault("POST", kLoginRoute, FakeAnswer::Json(401, Object("error", "still")));
  RequestDirectory(true);
  ASSERT_TRUE(WaitUntil([&] { return log_->Count("repeating the directory request in 3100 ms") == 2; }));
  Advance(3100);
  const auto error = signals_->WaitFor("LoginError");
  EXPECT_EQ(error.args["code"].asInt(), CREDENTIAL_ERROR);
  EXPECT_EQ(error.args["message"].asString(), "still");
  EXPECT_EQ(RequestsTo(kRefreshRoute), 2u);
}

TEST_F(SignInTest, ATokenCloseToItsExpiryIsRefreshedFirst) {
  StoreRefreshToken("stored-refresh-token");
  struct Case {
    int64_t expires_in;
    bool refreshed;
  };
  for (const Case& c : {Case{299, true}, Case{300, false}}) {
    SCOPED_TRACE(c.expires_in);
    fake_->ClearRecord();
    signals_->Clear();
    UseToken(TokenExpiringIn(c.expires_in));
    ASSERT_EQ(SignIn(true), "LoginSuccess");
    ASSERT_EQ(RequestsTo(kRefreshRoute), c.refreshed ? 1u : 0u);
    const auto logins = Logins();
    ASSERT_EQ(logins.size(), 1u);
    if (c.refreshed) {
      EXPECT_LT(fake_->RequestsTo(kRefreshRoute)[0].index, logins[0].index);
      EXPECT_EQ(logins[0].Header("Authorization"), "Bearer " + fake_->access_token());
    }
  }
}

TEST_F(SignInTest, AFailedRefreshGivesItsCodeTextAndFlags) {
  Json::Value empty_token = Object("token", "");
  empty_token["refreshToken"] = "new-refresh";
  struct Case {
    const char* what;
    int64_t expires_in;
    bool refresh_token_stored;
    FakeAnswer refresh_answer;
    // "LoginSuccess" when the request still went.
    std::string outcome;
    int code;
    std::string message;
    Json::Value flags;
    size_t refresh_requests;
  };
  const std::vector<Case> cases = {
      {"expired, no refresh token", -10, false, FakeAnswer::Json(200, Json::Value()), "LoginError", TOKEN_EXPIRED_ERROR,
       "{{SERVERREQ.EXPIREDTOKEN}}", Flags(false, true, true, true), 0},
      {"not yet expired, no refresh token", 100, false, FakeAnswer::Json(200, Json::Value()), "LoginSuccess", 0, "",
       Json::Value(), 0},
      {"401", -10, true, FakeAnswer::Json(401, Object("error", "refresh refused")), "LoginError", CREDENTIAL_ERROR,
       "refresh refused", Flags(false, false, true, true, true), 1},
      {"401 without a text", -10, true, FakeAnswer::Text(401, "no"), "LoginError", CREDENTIAL_ERROR,
       "{{SERVERREQ.TOKEN_REFRESH_FAILED}}", Flags(false, false, true, true, true), 1},
      {"empty token", -10, true, FakeAnswer::Json(200, empty_token), "LoginError", CREDENTIAL_ERROR,
       "{{SERVERREQ.TOKEN_REFRESH_FAILED}}", Flags(false, false, false, true), 1},
      {"no answer", -10, true, FakeAnswer::Refuse(Refusal::kClose), "LoginError", NETWORK_ERROR,
       "{{SERVERREQ.TOKEN_REFRESH_FAILED}}", Flags(false, false, false, true), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->ClearRecord();
    fake_->ClearScript();
    fake_->SetDefault("POST", kRefreshRoute, c.refresh_answer);
    signals_->Clear();
    StoreRefreshToken(c.refresh_token_stored ? "stored-refresh-token" : "");
    UseToken(TokenExpiringIn(c.expires_in));
    ASSERT_EQ(SignIn(true), c.outcome);
    EXPECT_EQ(RequestsTo(kRefreshRoute) > 0, c.refresh_requests > 0);
    if (c.outcome == "LoginSuccess") continue;
    EXPECT_EQ(Logins().size(), 0u);
    const auto error = signals_->Named("LoginError")[0];
    EXPECT_EQ(error.args["code"].asInt(), c.code);
    EXPECT_EQ(error.args["message"].asString(), c.message);
    EXPECT_EQ(error.args["flags"], c.flags);
  }
  EXPECT_TRUE(log_->Contains("Received empty token or refresh token from server"));
}

TEST_F(SignInTest, TokensOfEitherBase64AlphabetAndShapeAreRead) {
  struct Case {
    std::string token;
    bool readable;
    int64_t expiry;
  };
  // {"exp":1767225600,"sub":"??>"} in both alphabets, padded and not.
  const std::string standard = "eyJleHAiOjE3NjcyMjU2MDAsInN1YiI6Ij8/PiJ9";
  const std::string url_safe = "eyJleHAiOjE3NjcyMjU2MDAsInN1YiI6Ij8_PiJ9";
  const std::vector<Case> cases = {
      {"h." + standard + ".s", true, 1767225600},
      {"h." + url_safe + ".s", true, 1767225600},
      {"h." + url_safe + "==.s", true, 1767225600},
      {"h." + url_safe, true, 1767225600},
      {url_safe, true, 1767225600},
      {"h.eyJzdWIiOiJ4In0.s", false, 0},
      {"h.bm90IGpzb24.s", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    int64_t expiry = 0;
    EXPECT_EQ(ServerRequest::TokenExpiry(c.token, &expiry), c.readable) << c.token;
    if (c.readable) {
      EXPECT_EQ(expiry, c.expiry) << c.token;
    }
  }
}

TEST_F(SignInTest, TheDirectoryHostIsFoundThroughTheServicesResolver) {
  brevanto_test::ListenerOptions named;
  named.name = "named";
  named.cert_names = {"dir-doh.fake.test"};
  const uint16_t port = fake_->AddListener(named);
  ASSERT_NE(port, 0) << fake_->error();
  fake_->SetDnsAddress("dir-doh.fake.test", "127.0.0.1");
  engine_->SetOverrideUrl("dir-doh.fake.test:" + std::to_string(port));
  UsePassword("user@fake.test", "pw");
  ASSERT_EQ(SignIn(), "LoginSuccess");
  bool queried = false;
  for (const auto& query : fake_->RequestsTo("/dns-query")) {
    queried |= query.query.find("name=dir-doh.fake.test") != std::string::npos;
  }
  EXPECT_TRUE(queried);
  ASSERT_EQ(Logins().size(), 1u);
  EXPECT_EQ(Logins()[0].listener, "named");
  EXPECT_EQ(signals_->WaitFor("SuccessfulDirectoryURL").args, "https://dir-doh.fake.test");
}

// The directory hosts on port 443 of an address of their own: each host is known by a name
// whose lookup through the resolver gives an address where nothing listens, so the sign-in
// reaches the service only over the pinned address.
TEST_F(SignInTest, DirectoryHostsArePinnedToTheirKnownAddresses) {
  std::mt19937 random(std::random_device{}());
  auto random_address = [&] {
    return "127." + std::to_string(random() % 200 + 20) + "." + std::to_string(random() % 250 + 1) + "." +
           std::to_string(random() % 250 + 2);
  };
  const std::string pinned = random_address();
  std::string dead = random_address();
  while (dead == pinned) dead = random_address();
  const std::vector<std::string> hosts = {"pin-a.fake.test", "pin-b.fake.test", "pin-c.fake.test", "pin-d.fake.test"};
  brevanto_test::ListenerOptions on_443;
  on_443.name = "443";
  on_443.address = pinned;
  on_443.port = 443;
  on_443.cert_names = hosts;
  ASSERT_EQ(fake_->AddListener(on_443), 443) << fake_->error();
  for (const std::string& host : hosts) fake_->SetDnsAddress(host, dead);
  engine_->SetOverrideUrl("");
  UsePassword("user@fake.test", "pw");

  struct Case {
    const char* what;
    std::string host;
    std::function<void()> prepare;
    bool reached;
  };
  const std::vector<Case> cases = {
      {"last good address", hosts[0],
       [&] {
         settings* store = settings::Instance();
         rtc::CritScope lock(&store->_lock);
         (*store)[brevantosettings::SUCCESSFUL_DIR_IP][hosts[0]] = pinned;
       },
       true},
      {"fallback of the default host", hosts[1],
       [&] {
         settings* store = settings::Instance();
         rtc::CritScope lock(&store->_lock);
         Json::Value& object = (*store)[service_client_keys::SERVICE_CLIENT];
         object[service_client_keys::DIRECTORY_HOST] = hosts[1];
         object[service_client_keys::DIRECTORY_FALLBACK_IP] = pinned;
       },
       true},
      {"remote configuration", hosts[2],
       [&] {
         Json::Value defaults(Json::objectValue);
         defaults["directory_urls"].append(hosts[2]);
         defaults["directory_ips"].append(pinned);
         engine_->remote().SetDefaults(defaults, false);
         engine_->remote().SetEnabled(true);
       },
       true},
      {"nothing known", hosts[3], [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->ClearRecord();
    signals_->Clear();
    Json::Value defaults(Json::objectValue);
    defaults["directory_urls"].append(c.host);
    engine_->remote().SetDefaults(defaults, false);
    engine_->remote().SetEnabled(false);
    c.prepare();
    const std::string outcome = SignIn(true);
    EXPECT_EQ(outcome, c.reached ? "LoginSuccess" : "LoginError");
    // The race may try the next network too; every try goes to the pinned address.
    const auto logins = Logins();
    EXPECT_EQ(logins.empty(), !c.reached);
    for (const auto& login : logins) {
      EXPECT_EQ(login.local_address, pinned);
      EXPECT_EQ(login.local_port, 443);
      EXPECT_EQ(login.sni, c.host);
    }
  }
}

TEST_F(SignInTest, NoPasswordOrTokenReachesALogLineOrAnErrorRecord) {
  const std::string password = "pw-Zq81-never-logged";
  const std::string old_refresh = "refresh-Xk27-never-logged";
  std::string signalled;
  auto collect = [&] {
    for (const auto& event : signals_->Events()) signalled += event.args.toStyledString();
  };
  UsePassword("user@fake.test", password);
  ASSERT_EQ(SignIn(), "LoginSuccess");
  collect();
  // A token near its expiry is refreshed; later a refused refresh fails the sign-in.
  const std::string old_token = TokenExpiringIn(100);
  UseToken(old_token);
  StoreRefreshToken(old_refresh);
  ASSERT_EQ(SignIn(true), "LoginSuccess");
  collect();
  ASSERT_EQ(engine_->TokenUpdates().size(), 1u);
  UseToken(TokenExpiringIn(-10));
  fake_->SetDefault("POST", kRefreshRoute, FakeAnswer::Json(401, Object("error", "refused")));
  ASSERT_EQ(SignIn(true), "LoginError");
  collect();
  // The session token of an allocation.
  UseToken(fake_->access_token());
  CacheDirectory();
  Allocate(FakeServerEntry());
  const std::string session_token = signals_->WaitFor("ServerAllocated").args["token"].asString();
  ASSERT_FALSE(session_token.empty());

  const std::string logged = log_->Text();
  EXPECT_EQ(logged.find(session_token), std::string::npos);
  for (const std::string& secret : {password, old_refresh, old_token, fake_->access_token(), fake_->refresh_token()}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << "logged: " << secret;
    EXPECT_EQ(signalled.find(secret), std::string::npos) << "signalled: " << secret;
  }
  EXPECT_TRUE(log_->Contains("refreshing oauth token..."));
}

}  // namespace
}  // namespace brevanto
