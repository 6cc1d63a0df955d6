// Signing in: the user sign-in gate, the choice and keeping of credentials, the sign-in
// results, the token update and the token metadata.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/api/commands.h"
#include "app/service/server_request.h"
#include "base/message_ids.h"
#include "localization/translator.h"
#include "support/log_capture.h"
#include "tests/app/account/signin_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;
namespace keys = brevantosettings;

std::unique_ptr<LoginMessageData> PasswordLogin(const std::string& user, const std::string& password) {
  return std::make_unique<LoginMessageData>(user, password, false, false, true);
}

std::unique_ptr<LoginMessageData> OauthLogin(const std::string& token, const std::string& refresh) {
  return std::make_unique<LoginMessageData>(refresh, token, false, true, true);
}

std::string Base64(const std::string& bytes, bool url_safe, bool padded) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  if (!padded) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  if (url_safe) {
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  return out;
}

class EngineSignInTest : public brevanto_test::SignInFixture {
 protected:
  EngineSignInTest() { peer().shouldAutoConnect() = false; }

  // A user's sign-in through the local API, handled.
  void UserLogin(std::unique_ptr<LoginMessageData> d) {
    PostToMainFromApi(MSG_USER_LOGIN, std::move(d));
    Run(1);
  }
  std::string Secure(const std::string& name) { return engine().getSecureStorage(name); }
};

TEST_F(EngineSignInTest, AUserSignInSoonAfterTheLastWaitsForTheRestOfTheGap) {
  struct Case {
    int64_t gap_ms;
    int64_t waits_ms;  // 0: runs at once
  };
  for (const Case& c : std::vector<Case>{{300, 900}, {1199, 1}, {1200, 0}, {5000, 0}}) {
    UserLogin(PasswordLogin("first@example.com", "pw-1"));
    Run(c.gap_ms - 1);
    service().ClearCalls();
    brevanto_test::LogCapture log(rtc::LS_INFO);
    PostToMainFromApi(MSG_USER_LOGIN, PasswordLogin("second@example.com", "pw-2"));
    Run(0);
    if (c.waits_ms > 0) {
      EXPECT_TRUE(log.Contains("User login last called " + std::to_string(c.gap_ms) + "ms ago, waiting " +
                               std::to_string(c.waits_ms) + "ms"))
          << log.Text();
      EXPECT_TRUE(service().CallsTo("RequestDirectoryList").empty()) << c.gap_ms;
      Run(c.waits_ms - 1);
      EXPECT_TRUE(service().CallsTo("RequestDirectoryList").empty()) << c.gap_ms;
      Run(1);
    }
    EXPECT_EQ(service().CallsTo("RequestDirectoryList").size(), 1u) << c.gap_ms;
    EXPECT_EQ(Secure(keys::Secure::USERNAME), "second@example.com") << c.gap_ms;
    Run(1300);
  }
}

TEST_F(EngineSignInTest, TheGateRefusesAutomaticAccountNamesAndUnavailableAutomaticAccounts) {
  struct Case {
    std::unique_ptr<LoginMessageData> (*make)();
    const char* feature_flags;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {[] { return PasswordLogin("macapp.1234@devices.brevanto.example", "pw"); }, "null",
       "{{SERVERREQ.LOGIN.INVALID_CREDENTIALS}}"},
      {[] { return std::make_unique<LoginMessageData>("", "", true, false, true); }, R"({"disableAutoaccount":true})",
       "{{SERVERREQ.AUTOACCOUNTNOTAVAILABLE}}"},
  };
  for (const Case& c : cases) {
    Store(keys::FEATURE_FLAGS, c.feature_flags);
    UserLogin(c.make());
    const std::vector<Json::Value> errors = Named(Events(), "report_login_error");
    ASSERT_EQ(errors.size(), 1u) << c.msg;
    EXPECT_EQ(errors[0]["type"].asInt(), ACCOUNT_ERROR);
    EXPECT_EQ(errors[0]["msg"].asString(), localization::translate(c.msg));
    EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
    EXPECT_TRUE(service().CallsTo("RequestDirectoryList").empty());
    EXPECT_EQ(Secure(keys::Secure::USERNAME), "");
    Run(1300);
  }
  // A sign-in from a client accepts the policy and allows connecting.
  EXPECT_EQ(Stored(keys::ALLOW_CONNECT), true);
}

TEST_F(EngineSignInTest, APasswordSignInKeepsItsCredentialsEnvelopedAndAsksForTheDirectory) {
  UserLogin(PasswordLogin("user@example.com", "pw-secret-1"));
  EXPECT_EQ(engine().GetUserState(), LOGGING_IN);
  EXPECT_EQ(Secure(keys::Secure::USERNAME), "user@example.com");
  EXPECT_EQ(Secure(keys::Secure::PASSWORD), "pw-secret-1");
  EXPECT_EQ(SecureMembers().toStyledString().find("pw-secret-1"), std::string::npos);
  EXPECT_EQ(service().CallsTo("SetUsername")[0].args[0].asString(), "user@example.com");
  ASSERT_EQ(service().CallsTo("RequestDirectoryList").size(), 1u);
  EXPECT_TRUE(service().CallsTo("RequestDirectoryList")[0].args[0].asBool());
  const std::vector<Json::Value> params = Named(Events(), "report_login_params");
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(params.back()["username"].asString(), "user@example.com");
  EXPECT_TRUE(engine().hasSavedCredentials());

  // The directory answer signs in; the login parameters can be asked for again.
  service().SignalLoginSuccess();
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
  PostToMainFromApi(MSG_LOGIN_PARAM_REQUEST);
  Run(1);
  EXPECT_EQ(Named(Events(), "report_login_params").back()["username"].asString(), "user@example.com");
}

TEST_F(EngineSignInTest, WithoutStoredCredentialsOnlyTheUserNameIsKept) {
  Store(keys::PRIVACY_SETTINGS, R"({"do_not_store_credentials": true})");
  UserLogin(PasswordLogin("user@example.com", "pw-secret-2"));
  EXPECT_EQ(Secure(keys::Secure::USERNAME), "user@example.com");
  EXPECT_EQ(Secure(keys::Secure::PASSWORD), "");
  EXPECT_EQ(service().CallsTo("SetPassword").back().args[0].asString(), "pw-secret-2") << "the service still gets it";
  EXPECT_FALSE(engine().hasSavedCredentials());
  Run(1300);

  UserLogin(OauthLogin("tok-1", "ref-1"));
  Run(600);
  EXPECT_EQ(Secure(engine().GetOauthSessionTokenKey()), "");
  EXPECT_EQ(Secure(engine().GetOauthRefreshTokenKey()), "");
  EXPECT_EQ(service().CallsTo("SetOauth").back().args[0].asString(), "tok-1");

  // Signed out without saved credentials, no retry is scheduled.
  sign_in().OnLoginError(NETWORK_ERROR, "{{X}}", ReqestErrorBehaviorFlags());
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
  EXPECT_FALSE(Pending(MSG_LOGIN));
}

TEST_F(EngineSignInTest, WithoutADeviceKeyASignInGoesOnWithoutStoredCredentials) {
  setCryptoKeyFolder("");
  UserLogin(PasswordLogin("user@example.com", "pw-nokey"));
  setCryptoKeyFolder(brevanto_test::SharedKeyFolder());
  EXPECT_EQ(engine().GetUserState(), LOGGING_IN);
  EXPECT_EQ(service().CallsTo("SetPassword").back().args[0].asString(), "pw-nokey");
  EXPECT_EQ(service().CallsTo("RequestDirectoryList").size(), 1u);
  EXPECT_FALSE(engine().hasSavedCredentials());
}

TEST_F(EngineSignInTest, AnOauthSignInKeepsItsTokensPerDirectory) {
  UserLogin(OauthLogin("tok-2", "ref-2"));
  EXPECT_EQ(engine().GetUserState(), LOGGING_IN);
  EXPECT_EQ(Secure("brevanto_oauth_token_" + engine().GetOauthTokenPostfix()), "tok-2");
  EXPECT_EQ(Secure("brevanto_oauth_refresh_token_" + engine().GetOauthTokenPostfix()), "ref-2");
  EXPECT_EQ(Secure(keys::Secure::USERNAME), "");
  EXPECT_TRUE(engine().hasSavedCredentials());
  EXPECT_EQ(service().CallsTo("ClearConnectionHandles").size(), 1u) << "the gate asks for fresh connections";
}

TEST_F(EngineSignInTest, ARepeatOfTheCurrentSignInOnlyReportsTheState) {
  SignedIn("user@example.com", "pw-3");
  const size_t filed = Filed().size();
  UserLogin(PasswordLogin("user@example.com", "pw-3"));
  Run(1000);
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
  EXPECT_TRUE(service().CallsTo("RequestDirectoryList").empty());
  EXPECT_EQ(Named(Events(), "report_current_state").size(), 1u);
  EXPECT_EQ(Filed().size(), filed);
  Run(1300);

  // "USE_EXISTING" signs in again with what is stored.
  UserLogin(PasswordLogin("user@example.com", "USE_EXISTING"));
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
  Run(500);
  EXPECT_EQ(engine().GetUserState(), LOGGING_IN);
  EXPECT_EQ(service().CallsTo("SetPassword").back().args[0].asString(), "pw-3");
  EXPECT_EQ(Secure(keys::Secure::PASSWORD), "pw-3");
}

TEST_F(EngineSignInTest, ASignInWhileConnectedWaitsUntilSignedOutAndKeepsAutoConnect) {
  SignedIn("old@example.com", "pw-4");
  engine().UpdateCurrentState(CONNECTED);
  peer().shouldAutoConnect() = true;
  Brevanto::ClearFromMain(nullptr, MSG_AUTO_CONNECT);
  const size_t filed = Filed().size();
  UserLogin(PasswordLogin("new@example.com", "pw-5"));
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
  EXPECT_TRUE(Pending(MSG_LOGIN));
  EXPECT_TRUE(service().CallsTo("RequestDirectoryList").empty());
  Run(500);
  EXPECT_EQ(engine().GetUserState(), LOGGING_IN);
  EXPECT_EQ(Secure(keys::Secure::USERNAME), "new@example.com");
  const auto filed_now = Filed();
  ASSERT_GT(filed_now.size(), filed);
  EXPECT_EQ(filed_now[filed], std::make_pair(std::string("USERINITIATED"), std::string("daemon_login_change")));

  // In a transient state the request waits, re-posting every 500 ms.
  service().SignalLoginSuccess();
  Run(1300);
  engine().UpdateCurrentState(CONNECTING);
  UserLogin(PasswordLogin("third@example.com", "pw-6"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Pending(MSG_LOGIN));
    Run(500);
    EXPECT_EQ(engine().GetUserState(), CONNECTING);
  }
  engine().UpdateCurrentState(LOGGED_OUT);
  Run(500);
  EXPECT_EQ(engine().GetUserState(), LOGGING_IN);
  EXPECT_EQ(Secure(keys::Secure::USERNAME), "third@example.com");
}

TEST_F(EngineSignInTest, ASignInDuringARunningDirectoryRequestIsIgnored) {
  UserLogin(PasswordLogin("user@example.com", "pw-7"));
  ASSERT_EQ(engine().GetUserState(), LOGGING_IN);
  service().script_directory_request_running = true;
  service().ClearCalls();
  brevanto_test::LogCapture log(rtc::LS_WARNING);
  PostToMain(MSG_LOGIN, PasswordLogin("other@example.com", "pw-8"));
  Run(1);
  EXPECT_TRUE(log.Contains("Ignoring Login request because current state is LOGGING_IN")) << log.Text();
  EXPECT_TRUE(service().CallsTo("RequestDirectoryList").empty());
  EXPECT_EQ(Secure(keys::Secure::USERNAME), "user@example.com");
  service().script_directory_request_running = false;
}

TEST_F(EngineSignInTest, SignInErrorsStepTheRetryAndFollowTheirHints) {
  struct Case {
    const char* what;
    UserState state;
    int32_t step_before;
    LoginErrorType type;
    std::string message;
    ReqestErrorBehaviorFlags flags;
    int32_t step_after;
    bool reported;
    LoginErrorType reported_type;
    UserState state_after;
  };
  ReqestErrorBehaviorFlags extra;
  extra.extraRetryDelay = true;
  ReqestErrorBehaviorFlags logout;
  logout.triggerLogout = true;
  const std::vector<Case> cases = {
      {"plain", LOGGED_IN, 0, SERVER_ERROR, "{{X}}", {}, 1, true, SERVER_ERROR, LOGGED_IN},
      {"extra delay near the end", LOGGED_IN, 13, SERVER_ERROR, "{{X}}", extra, 14, true, SERVER_ERROR, LOGGED_IN},
      {"extra delay at the end", LOGGED_IN, 14, SERVER_ERROR, "{{X}}", extra, 14, true, SERVER_ERROR, LOGGED_IN},
      {"no message", LOGGED_IN, 0, SERVER_ERROR, "", {}, 1, false, SERVER_ERROR, LOGGED_IN},
      {"no error, no message", LOGGED_IN, 0, OK_NO_ERROR, "", {}, 1, true, OK_NO_ERROR, LOGGED_IN},
      {"region", LOGGED_IN, 0, SERVER_REGION, "{{R}}", {}, 1, true, SERVER_ERROR, LOGGED_IN},
      {"logout hint", LOGGED_IN, 0, CREDENTIAL_ERROR, "{{C}}", logout, 1, true, CREDENTIAL_ERROR, LOGGED_OUT},
      {"while signing in", LOGGING_IN, 0, NETWORK_ERROR, "{{N}}", {}, 1, true, NETWORK_ERROR, LOGGED_OUT},
  };
  for (const Case& c : cases) {
    engine().UpdateCurrentState(c.state);
    peer().loginConnectTimeoutStep() = c.step_before;
    Events();
    sign_in().OnLoginError(c.type, c.message, c.flags);
    EXPECT_EQ(peer().loginConnectTimeoutStep(), c.step_after) << c.what;
    EXPECT_EQ(peer().lastErrorType(), c.type) << c.what;
    EXPECT_EQ(engine().GetUserState(), c.state_after) << c.what;
    const std::vector<Json::Value> errors = Named(Events(), "report_login_error");
    ASSERT_EQ(errors.size(), c.reported ? 1u : 0u) << c.what;
    if (c.reported) {
      EXPECT_EQ(errors[0]["type"].asInt(), c.reported_type) << c.what;
    }
    for (uint32_t id : {MSG_LOGIN, MSG_AUTO_CONNECT}) Brevanto::ClearFromMain(nullptr, id);
  }
  EXPECT_EQ(Stored(keys::SERVER_REGION_RESTRICTED), true);
  EXPECT_FALSE(sign_in().autoAccountAllowed());

  // Signed out with saved credentials the sign-in is retried on the table's delay. What the
  // cases above left queued (a connected state asks for the directory) runs first.
  Run(0);
  service().ClearCalls();
  engine().setSecureStorage(keys::Secure::USERNAME, "user@example.com");
  engine().setSecureStorage(keys::Secure::PASSWORD, "pw-9");
  engine().UpdateCurrentState(LOGGED_OUT);
  peer().loginConnectTimeoutStep() = 0;
  ReqestErrorBehaviorFlags no_retry;
  no_retry.noRetry = true;
  peer().shouldAutoConnect() = true;
  sign_in().OnLoginError(NETWORK_ERROR, "{{N}}", no_retry);
  EXPECT_FALSE(peer().shouldAutoConnect());
  EXPECT_TRUE(Pending(MSG_LOGIN));
  Run(9990);
  EXPECT_TRUE(service().CallsTo("RequestDirectoryList").empty());
  Run(20);
  EXPECT_EQ(service().CallsTo("RequestDirectoryList").size(), 1u) << "the stored account signs in after 10 s";
  EXPECT_EQ(service().CallsTo("SetPassword").back().args[0].asString(), "pw-9");
}

TEST_F(EngineSignInTest, ASignInWithoutAUsableNetworkFailsOrWaitsOnTheFirstCall) {
  networks().ScriptAvailability(0, 0, 0);
  engine().setSecureStorage(keys::Secure::USERNAME, "user@example.com");
  engine().setSecureStorage(keys::Secure::PASSWORD, "pw-10");
  sign_in().initialLoginCall() = true;
  sign_in().Handle(MSG_LOGIN);
  EXPECT_TRUE(sign_in().loginWaitingForNetwork());
  EXPECT_TRUE(Pending(MSG_LOGIN));
  EXPECT_TRUE(Named(Events(), "report_login_error").empty());
  Run(500);
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT) << "the second attempt fails";
  EXPECT_EQ(peer().lastErrorType(), NETWORK_ERROR);
  EXPECT_TRUE(service().CallsTo("RequestDirectoryList").empty());
}

TEST_F(EngineSignInTest, ATokenUpdateReplacesTheTokensOrSignsInWithIt) {
  // Signed out: a sign-in with that token.
  PostToMainFromApi(MSG_UPDATE_OAUTH, std::make_unique<LoginMessageData>("", "tok-a", false, true, true));
  Run(1);
  EXPECT_EQ(engine().GetUserState(), LOGGING_IN);
  EXPECT_EQ(Secure(engine().GetOauthSessionTokenKey()), "tok-a");
  service().SignalLoginSuccess();

  // Signed in with a token: the tokens are replaced in place.
  engine().setSecureStorage(engine().GetOauthRefreshTokenKey(), "ref-a");
  engine().setSecureStorage(keys::Secure::PASSWORD, "stale");
  Events();
  service().ClearCalls();
  PostToMainFromApi(MSG_UPDATE_OAUTH, std::make_unique<LoginMessageData>("", "tok-b", false, true, true));
  Run(1);
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
  EXPECT_EQ(Secure(engine().GetOauthSessionTokenKey()), "tok-b");
  EXPECT_EQ(Secure(engine().GetOauthRefreshTokenKey()), "") << "the update brings no refresh token";
  EXPECT_EQ(Secure(keys::Secure::PASSWORD), "");
  EXPECT_EQ(service().CallsTo("SetOauth").back().args[0].asString(), "tok-b");
  EXPECT_EQ(Named(Events(), "report_current_state").size(), 1u);

  // Without a device key the new tokens cannot be kept: the old ones stay, and the service
  // client keeps its token.
  service().ClearCalls();
  setCryptoKeyFolder("");
  PostToMainFromApi(MSG_UPDATE_OAUTH, std::make_unique<LoginMessageData>("", "tok-c", false, true, true));
  Run(1);
  setCryptoKeyFolder(brevanto_test::SharedKeyFolder());
  EXPECT_EQ(Secure(engine().GetOauthSessionTokenKey()), "tok-b");
  EXPECT_TRUE(service().CallsTo("SetOauth").empty());
  engine().setSecureStorage(engine().GetOauthRefreshTokenKey(), "ref-b");
  setCryptoKeyFolder("");
  PostToMainFromApi(MSG_UPDATE_OAUTH, std::make_unique<LoginMessageData>("", "tok-d", false, true, true));
  Run(1);
  setCryptoKeyFolder(brevanto_test::SharedKeyFolder());
  EXPECT_EQ(Secure(engine().GetOauthSessionTokenKey()), "tok-b");
  EXPECT_EQ(Secure(engine().GetOauthRefreshTokenKey()), "ref-b") << "a removed record is put back too";
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
}

TEST_F(EngineSignInTest, TokenMetadataReadsTimesFromEitherAlphabetAndAnyDotCount) {
  const std::string payload = R"({"iat":1700000000,"exp":1700003600,"n":"???>>>"})";
  const std::string padded = R"({"iat":1700000000,"exp":1700003600,"n":"a???>>>"})";
  const std::string standard = Base64(payload, false, true);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos) << "the fixture must use both alphabets' differences";
  struct Case {
    std::string token;
    bool times;
  };
  const std::vector<Case> cases = {
      {"h." + standard + ".sig", true},
      {"h." + Base64(payload, true, false) + ".sig", true},
      {standard, true},
      {"h." + standard, true},
      {"h." + Base64(padded, true, false) + ".s", true},
      {"h." + Base64(padded, false, true) + ".s", true},
      {"h." + Base64("not json", false, true) + ".s", false},
      {"h..s", false},
      {"a.b.c.d", false},
      {".", false},
  };
  for (const Case& c : cases) {
    engine().setSecureStorage(engine().GetOauthSessionTokenKey(), c.token);
    engine().refreshAuthTokenMetadataCache();
    const Json::Value& m = sign_in().authTokenMetadataCache();
    EXPECT_EQ(m["authMethod"].asString(), "oauth") << c.token;
    EXPECT_EQ(m.isMember("iatSession"), c.times) << c.token;
    if (c.times) {
      EXPECT_EQ(m["iatSession"].asInt64(), 1700000000) << c.token;
      EXPECT_EQ(m["expSession"].asInt64(), 1700003600) << c.token;
    }
  }
  engine().setSecureStorage(engine().GetOauthRefreshTokenKey(), Base64(R"({"exp":5})", true, false));
  engine().refreshAuthTokenMetadataCache();
  EXPECT_EQ(sign_in().authTokenMetadataCache()["authMethod"].asString(), "oauth_with_refresh");
  EXPECT_EQ(sign_in().authTokenMetadataCache()["expRefresh"].asInt(), 5);
  EXPECT_TRUE(sign_in().authTokenMetadataCache()["iatRefresh"].isNull());

  struct Method {
    const char* token;
    const char* password;
    const char* method;
  };
  for (const Method& m : std::vector<Method>{{"", "pw", "password"}, {"", "", "none"}}) {
    engine().setSecureStorage(engine().GetOauthSessionTokenKey(), m.token);
    engine().setSecureStorage(keys::Secure::PASSWORD, m.password);
    engine().refreshAuthTokenMetadataCache();
    EXPECT_EQ(sign_in().authTokenMetadataCache(), ParseJson(std::string(R"({"authMethod": ")") + m.method + "\"}"));
  }
}

TEST_F(EngineSignInTest, SignInCommandsWithMissingOrWrongTypedFieldsGoAheadAndEndInTheServicesError) {
  const std::vector<std::string> commands = {
      R"(["login"])",
      R"(["login", {"username": 5, "password": ["x"]}])",
      R"(["login_oauth", {"oauth": {"a": 1}}])",
      R"(["login", "not an object"])",
  };
  for (const std::string& command : commands) {
    const Json::Value parsed = ParseJson(command);
    if (parsed[0].asString() == "login") {
      api_commands::login_cb(parsed);
    } else {
      api_commands::login_oauth_cb(parsed);
    }
    Run(1);
    EXPECT_EQ(engine().GetUserState(), LOGGING_IN) << command;
    EXPECT_EQ(service().CallsTo("RequestDirectoryList").size(), 1u) << command;
    sign_in().OnLoginError(CREDENTIAL_ERROR, "{{SERVERREQ.LOGIN.INVALID_CREDENTIALS}}", ReqestErrorBehaviorFlags());
    EXPECT_EQ(engine().GetUserState(), LOGGED_OUT) << command;
    EXPECT_EQ(Named(Events(), "report_login_error").size(), 1u) << command;
    Brevanto::ClearFromMain(nullptr, MSG_LOGIN);
    service().ClearCalls();
    Run(1300);
  }
}

TEST_F(EngineSignInTest, MessagesWithoutTheirRecordDoWhatTheyMustAndNoMore) {
  brevanto_test::LogCapture log(rtc::LS_INFO);
  const Json::Value privacy = Stored(keys::PRIVACY_SETTINGS);
  for (uint32_t id : {MSG_USER_LOGIN, MSG_UPDATE_OAUTH, MSG_SET_DO_NOT_STORE_CREDENTIALS}) {
    sign_in().Handle(id, nullptr, kMessageOriginLocalApi);
    sign_in().Handle(id, std::make_unique<StringMessageData>("wrong record"), kMessageOriginLocalApi);
  }
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
  EXPECT_TRUE(service().CallsTo("RequestDirectoryList").empty());
  EXPECT_EQ(Stored(keys::PRIVACY_SETTINGS), privacy);
  EXPECT_EQ(log.Count("MSG_USER_LOGIN without a sign-in record"), 2u);
  EXPECT_EQ(log.Count("MSG_UPDATE_OAUTH without a token record"), 2u);

  // A sign-in request without a record uses what is stored, or forgets the account data.
  sign_in().Handle(MSG_LOGIN);
  EXPECT_TRUE(log.Contains("no existing account, ignoring login request"));
  engine().setSecureStorage(engine().GetOauthSessionTokenKey(), "tok-stored");
  sign_in().Handle(MSG_LOGIN);
  EXPECT_EQ(engine().GetUserState(), LOGGING_IN);
  EXPECT_EQ(service().CallsTo("SetOauth").back().args[0].asString(), "tok-stored");

  // A sign-out without a record is not the user's; a resume without one slept 0 ms.
  engine().UpdateCurrentState(CONNECTED);
  const size_t filed = Filed().size();
  sign_in().Handle(MSG_LOGOUT);
  Run(1);
  ASSERT_EQ(Filed().size(), filed + 1);
  EXPECT_EQ(Filed().back().first, "LOGOUT");
  sign_in().Handle(MSG_SLEEP_RESUME);
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
}

TEST_F(EngineSignInTest, TheTokenDecoderTakesAnyBytes) {
  std::mt19937 random(57);
  for (int i = 0; i < 3000; ++i) {
    std::string token(random() % 120, '\0');
    for (char& c : token) c = static_cast<char>(random() % 4 == 0 ? '.' : random() % 256);
    const std::string bytes = ServerRequest::TokenPayload(token);
    EXPECT_LE(bytes.size(), token.size());
  }
}

}  // namespace
}  // namespace brevanto
