// Signing out from every state, the keep-no-credentials switch, secrets kept out of logs and
// events, and the lock order of the token writes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/message_ids.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "tests/app/account/signin_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;
namespace keys = brevantosettings;

class SignOutTest : public brevanto_test::SignInFixture {
 protected:
  SignOutTest() { peer().shouldAutoConnect() = false; }
  void StoreCredentials() {
    engine().setSecureStorage(keys::Secure::USERNAME, "user@example.com");
    engine().setSecureStorage(keys::Secure::PASSWORD, "pw");
    engine().setSecureStorage(engine().GetOauthSessionTokenKey(), "tok");
    engine().setSecureStorage(engine().GetOauthRefreshTokenKey(), "ref");
    engine().setSecureStorage(keys::Secure::SAFE_BROWSING_INIT_SETTINGS, "sb");
  }
  // Which of user name, password, token, refresh token and the safe-browsing record are kept.
  std::vector<bool> Kept() {
    std::vector<bool> kept;
    for (const std::string& name : {keys::Secure::USERNAME, keys::Secure::PASSWORD, engine().GetOauthSessionTokenKey(),
                                    engine().GetOauthRefreshTokenKey(), keys::Secure::SAFE_BROWSING_INIT_SETTINGS}) {
      kept.push_back(!engine().getSecureStorage(name).empty());
    }
    return kept;
  }
  void Enter(UserState state) {
    engine().UpdateCurrentState(state);
    for (uint32_t id : {MSG_AUTO_CONNECT, MSG_REQUEST_USER_LOCATION, MSG_NOTIFY_KILLSWITCH}) {
      Brevanto::ClearFromMain(nullptr, id);
    }
    Run(1);
    Events();
    service().ClearCalls();
  }
};

TEST_F(SignOutTest, ASignOutFromEveryStateEndsSignedOutOrWaitsForTheTransientOne) {
  struct Case {
    UserState state;
    bool waits;
    bool auto_after;  // shouldAutoConnect was true before
    bool filed;
  };
  const std::vector<Case> cases = {
      {LOGGED_OUT, false, false, false},  {LOGGING_IN, true, true, false},     {CONNECTING, true, true, false},
      {DISCONNECTING, true, true, false}, {LOGGED_IN, false, false, false},     {AUTO_CONNECTING, false, true, true},
      {CONNECTED, false, true, true},     {OVERLIMIT, false, true, true},
  };
  for (const Case& c : cases) {
    StoreCredentials();
    Enter(c.state);
    peer().shouldAutoConnect() = true;
    peer().connectMethod() = "exact";
    const size_t filed = Filed().size();
    PostToMainFromApi(MSG_LOGOUT, std::make_unique<BoolMessageData>(true));
    Run(1);
    const std::string what = ToStr(c.state);
    EXPECT_EQ(Pending(MSG_LOGOUT), c.waits) << what;
    EXPECT_EQ(engine().GetUserState(), c.waits ? c.state : LOGGED_OUT) << what;
    // The safe-browsing record is not a credential.
    const std::vector<bool> kept =
        c.waits ? std::vector<bool>(5, true) : std::vector<bool>{false, false, false, false, true};
    EXPECT_EQ(Kept(), kept) << what;
    EXPECT_EQ(peer().shouldAutoConnect(), c.auto_after) << what;
    EXPECT_EQ(Filed().size() - filed, c.filed ? 1u : 0u) << what;
    if (c.filed) {
      EXPECT_EQ(Filed().back(), std::make_pair(std::string("USERINITIATED"), std::string("daemon_logout"))) << what;
    }
    if (!c.waits) {
      EXPECT_EQ(peer().connectMethod(), "auto") << what;
      EXPECT_EQ(service().CallsTo("ClearCredentials").size(), 1u) << what;
      EXPECT_EQ(service().CallsTo("RequestFeatureFlags").size(), 1u) << what;
      EXPECT_EQ(Named(Events(), "report_login_params").back()["username"].asString(), "") << what;
    }
    Brevanto::ClearFromMain(nullptr, MSG_LOGOUT);
  }
}

TEST_F(SignOutTest, AWaitingSignOutRepeatsUntilTheStateAllowsIt) {
  StoreCredentials();
  Enter(CONNECTING);
  PostToMainFromApi(MSG_LOGOUT, std::make_unique<BoolMessageData>(true));
  Run(1);
  for (int i = 0; i < 3; ++i) {
    Run(500);
    EXPECT_EQ(engine().GetUserState(), CONNECTING);
    EXPECT_TRUE(Pending(MSG_LOGOUT));
  }
  engine().UpdateCurrentState(CONNECTED);
  const size_t filed = Filed().size();
  Run(500);
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
  EXPECT_FALSE(Pending(MSG_LOGOUT));
  ASSERT_EQ(Filed().size(), filed + 1);
  EXPECT_EQ(Filed().back().first, "LOGOUT") << "the repeat is no longer the user's request";
}

TEST_F(SignOutTest, AUsersSignOutTurnsPrivateAndProxyMethodsBackToTheFastestServer) {
  struct Case {
    const char* settings;
    const char* method_after;
  };
  const std::vector<Case> cases = {
      {R"({"connect_to_best_method": "userprivate", "connect_country": "de"})", "user"},
      {R"({"connect_to_best_method": "proxy", "connect_country": ""})", "user"},
      {R"({"connect_to_best_method": "auto", "connect_country": "de"})", "auto"},
  };
  for (const Case& c : cases) {
    Store(keys::SERVER_SETTINGS, c.settings);
    PostToMainFromApi(MSG_LOGOUT, std::make_unique<BoolMessageData>(true));
    Run(1);
    EXPECT_EQ(Stored(keys::SERVER_SETTINGS)["connect_to_best_method"].asString(), c.method_after) << c.settings;
    // A sign-out the engine asked for itself leaves the method alone.
    Store(keys::SERVER_SETTINGS, c.settings);
    PostToMain(MSG_LOGOUT);
    Run(1);
    EXPECT_EQ(Stored(keys::SERVER_SETTINGS), ParseJson(c.settings)) << c.settings;
  }
}

TEST_F(SignOutTest, KeepingNoCredentialsErasesSecretsButNeverTheUserName) {
  StoreCredentials();
  PostToMainFromApi(MSG_SET_DO_NOT_STORE_CREDENTIALS, std::make_unique<BoolMessageData>(true));
  Run(2000);
  EXPECT_EQ(Kept(), (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(Stored(keys::PRIVACY_SETTINGS)["do_not_store_credentials"], true);
  EXPECT_FALSE(Named(Events(), "report_privacy_settings").empty());

  StoreCredentials();
  PostToMainFromApi(MSG_SET_DO_NOT_STORE_CREDENTIALS, std::make_unique<BoolMessageData>(false));
  PostToMainFromApi(MSG_SET_DO_NOT_STORE_CREDENTIALS);
  Run(1);
  EXPECT_EQ(Kept(), std::vector<bool>(5, true)) << "turning it off erases nothing";
  EXPECT_EQ(Stored(keys::PRIVACY_SETTINGS)["do_not_store_credentials"], false);

  Store(keys::DEFAULT_BREVANTO_SETTINGS, R"({"doNotStoreCredentials": {"value": false, "locked": true}})");
  Events();
  PostToMainFromApi(MSG_SET_DO_NOT_STORE_CREDENTIALS, std::make_unique<BoolMessageData>(true));
  Run(1);
  EXPECT_EQ(Kept(), std::vector<bool>(5, true)) << "refused by the lock";
  const std::vector<Json::Value> refused = Named(Events(), "report_settings_error");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["setting"].asString(), "set_do_not_store_credentials");
}

TEST_F(SignOutTest, NoSecretReachesALogLineOrAnEvent) {
  brevanto_test::LogCapture log(rtc::LS_VERBOSE);
  PostToMainFromApi(MSG_USER_LOGIN, std::make_unique<LoginMessageData>("user@example.com", "pw-SECRET-1", false,
                                                                       false, true));
  Run(1);
  service().SignalLoginSuccess();
  Run(1300);
  PostToMainFromApi(MSG_USER_LOGIN, std::make_unique<LoginMessageData>("ref-SECRET-2", "tok-SECRET-3", false, true,
                                                                       true));
  Run(600);
  service().SignalLoginSuccess();
  PostToMainFromApi(MSG_UPDATE_OAUTH, std::make_unique<LoginMessageData>("", "tok-SECRET-4", false, true, true));
  Run(1);
  engine().refreshAuthTokenMetadataCache();
  setCryptoKeyFolder("");
  PostToMainFromApi(MSG_UPDATE_OAUTH, std::make_unique<LoginMessageData>("", "tok-SECRET-5", false, true, true));
  Run(1);
  setCryptoKeyFolder(brevanto_test::SharedKeyFolder());
  sign_in().OnLoginError(CREDENTIAL_ERROR, "{{SERVERREQ.LOGIN.INVALID_CREDENTIALS}}", ReqestErrorBehaviorFlags());
  PostToMainFromApi(MSG_SET_DO_NOT_STORE_CREDENTIALS, std::make_unique<BoolMessageData>(true));
  PostToMainFromApi(MSG_LOGOUT, std::make_unique<BoolMessageData>(true));
  Run(600);

  ASSERT_GT(log.Lines().size(), 20u) << "the flows ran";
  EXPECT_TRUE(log.Contains("user@example.com")) << "the user name may be logged";
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  for (const auto& event : Events()) {
    EXPECT_EQ(event.payload.toStyledString().find("SECRET"), std::string::npos) << event.name;
  }
}

TEST_F(SignOutTest, TokenWritesAndAThreadTakingStateThenSettingsNeverDeadlock) {
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  rtc::RecursiveCriticalSection& state_lock = sign_in().stateLock();
  std::thread other([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 100000 && !stop.load() && std::chrono::steady_clock::now() < deadline; ++i) {
      rtc::CritScope state(&state_lock);
      settings* store = settings::Instance();
      rtc::CritScope lock(&store->_lock);
      (void)store->isMember(keys::SECURE_STORAGE);
      rounds.fetch_add(1);
    }
  });
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(engine().updateOauthToken("tok-" + n, "ref-" + n));
    engine().setSecureStorage(keys::Secure::PASSWORD, "pw-" + n);
    engine().ClearSavedCredentials();
  }
  stop = true;
  other.join();
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(engine().getSecureStorage(engine().GetOauthSessionTokenKey()), "");
}

}  // namespace
}  // namespace brevanto
