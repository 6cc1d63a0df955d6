// The directory choice: the override domain and gateway URI and how a change is stored,
// applied and followed by a new sign-in; development mode; the directory requests; the
// remote configuration's results.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/api/commands.h"
#include "app/settings/default_config.h"
#include "base/message_ids.h"
#include "packetfiltering/dnscache.h"
#include "support/log_capture.h"
#include "tests/app/account/signin_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;
namespace keys = brevantosettings;

class EngineDirectoryOverrideTest : public brevanto_test::SignInFixture {
 protected:
  EngineDirectoryOverrideTest() { peer().shouldAutoConnect() = false; }

  std::string Secure(const std::string& name) { return engine().getSecureStorage(name); }
  void StorePasswordAccount() {
    engine().setSecureStorage(keys::Secure::USERNAME, "user@example.com");
    engine().setSecureStorage(keys::Secure::PASSWORD, "pw-dir-1");
  }
  // A password account signed in at the current directory.
  void SignedIn() { SignInFixture::SignedIn("user@example.com", "pw-dir-1"); }
  // Handles message `id` as the local API posts it, leaving what it posts pending.
  void FromApi(uint32_t id, std::unique_ptr<rtc::MessageData> data = nullptr) {
    sign_in().Handle(id, std::move(data), kMessageOriginLocalApi);
  }
  void OverrideFromApi(uint32_t id, const std::string& text) {
    FromApi(id, std::make_unique<DirectoryOverrideData>(text, true));
  }
};

TEST_F(EngineDirectoryOverrideTest, DomainAndGatewayChangesClearEachOtherAndRefuseWhatTheyMustNot) {
  struct Step {
    bool gateway;  // false: the override domain
    const char* text;
    bool changed;
    const char* domain_after;
    const char* gateway_after;
    bool warned;  // refused as a gateway that is not https
  };
  const std::vector<Step> steps = {
      {true, "https://gw.example/api", true, "", "https://gw.example/api", false},
      {true, "https://gw.example/api", false, "", "https://gw.example/api", false},
      {true, "http://gw.example/api", false, "", "https://gw.example/api", true},
      {true, "gw.example", false, "", "https://gw.example/api", true},
      {true, "https://", false, "", "https://gw.example/api", true},
      {true, "file:///etc/passwd", false, "", "https://gw.example/api", true},
      {true, "HTTPS://GW2.example:8443/v1", true, "", "HTTPS://GW2.example:8443/v1", false},
      {false, "d.example", true, "d.example", "", false},
      {true, "", false, "d.example", "", false},
      {false, "https://d2.example", false, "d.example", "", false},
      {true, "https://gw3.example", true, "", "https://gw3.example", false},
      {true, "", true, "", "", false},
      {false, "", false, "", "", false},
  };
  for (const Step& s : steps) {
    const std::string what = std::string(s.gateway ? "gateway " : "domain ") + s.text;
    brevanto_test::LogCapture log(rtc::LS_INFO);
    const bool changed = s.gateway ? engine().setDirectoryGatewayURI(s.text, false)
                                   : engine().setDirectoryDomain(s.text, false);
    EXPECT_EQ(changed, s.changed) << what;
    EXPECT_EQ(engine().GetDirectoryOverrideUrl(), s.domain_after) << what;
    EXPECT_EQ(engine().GetDirectoryGatewayUri(), s.gateway_after) << what;
    EXPECT_EQ(Stored(keys::DIRECTORY_DOMAIN), Json::Value(s.domain_after)) << what;
    EXPECT_EQ(Stored(keys::DIRECTORY_GATEWAY_URI), Json::Value(s.gateway_after)) << what;
    EXPECT_EQ(log.Contains("Ignoring a directory gateway uri that is not an https URL with a host"), s.warned)
        << what;
    EXPECT_EQ(log.Contains("Setting directory gateway uri to "), s.changed && s.gateway) << what;
    EXPECT_EQ(log.Text().find("file:///etc/passwd"), std::string::npos) << "refused text is not logged";

    const std::vector<brevanto_test::ApiEvent> events = Events();
    const std::vector<Json::Value> settings = Named(events, "report_directory_settings");
    ASSERT_EQ(settings.size(), 1u) << what;
    EXPECT_EQ(settings[0]["domain"], s.domain_after) << what;
    EXPECT_EQ(settings[0]["gatewayUri"], s.gateway_after) << what;
    EXPECT_EQ(settings[0]["enableEsni"], false) << what;
    EXPECT_EQ(Named(events, "report_current_state").size(), s.changed ? 0u : 1u) << what;
    EXPECT_EQ(service().CallsTo("ClearCachedDirectory").size(), s.changed ? 1u : 0u) << what;
    service().ClearCalls();
    Run(1);
  }
}

TEST_F(EngineDirectoryOverrideTest, AChangedDirectoryForgetsWhatTheOldOneSaid) {
  for (const uint32_t id : {MSG_SET_DIRECTORY_DOMAIN, MSG_SET_DIRECTORY_GATEWAY_URI}) {
    Store(keys::DIRECTORY_CACHE, R"([{"name":"old"}])");
    Store(keys::FEATURE_FLAGS, R"({"defaultSettings":{}})");
    Store(keys::SERVER_REGION_RESTRICTED, "true");
    sign_in().featureFlagsRetryStep() = 6;
    peer().rankedServers() = std::make_unique<ServerList>();
    Brevanto::ClearFromMain(nullptr, MSG_DYNAMIC_NETWORK_DATA);

    OverrideFromApi(id, id == MSG_SET_DIRECTORY_DOMAIN ? "new.example" : "https://new.example");
    EXPECT_TRUE(Stored(keys::DIRECTORY_CACHE).isNull()) << id;
    EXPECT_TRUE(Stored(keys::FEATURE_FLAGS).isNull()) << id;
    EXPECT_EQ(Stored(keys::SERVER_REGION_RESTRICTED), false) << id;
    EXPECT_EQ(service().CallsTo("ClearCachedDirectory").size(), 1u) << id;
    EXPECT_EQ(service().CallsTo("RequestFeatureFlags").size(), 1u) << id;
    EXPECT_EQ(sign_in().featureFlagsRetryStep(), 0) << id;
    EXPECT_EQ(peer().rankedServers(), nullptr) << id;
    EXPECT_TRUE(Pending(MSG_DYNAMIC_NETWORK_DATA)) << id;
    const std::vector<Json::Value> flags = Named(Events(), "report_feature_flags");
    ASSERT_EQ(flags.size(), 1u) << id;
    EXPECT_FALSE(flags[0].isMember("defaultSettings")) << id;
    service().ClearCalls();
    Run(1);
  }
}

TEST_F(EngineDirectoryOverrideTest, AChangeFromOutsideEmptiesThePasswordAndSignsInAgain) {
  enum Change { kApiDomain, kApiGateway, kDevMode, kRefusedGateway, kUnchangedDomain, kWithoutRelogin };
  struct Case {
    const char* what;
    bool signed_in;
    Change change;
    bool password_emptied;
    bool login_posted;
  };
  const std::vector<Case> cases = {
      {"api domain, signed in", true, kApiDomain, true, true},
      {"api gateway, signed in", true, kApiGateway, true, true},
      {"api domain, signed out", false, kApiDomain, true, false},
      {"dev mode, signed in", true, kDevMode, true, true},
      {"refused gateway", true, kRefusedGateway, false, false},
      {"unchanged domain", true, kUnchangedDomain, false, false},
      {"without relogin", true, kWithoutRelogin, false, false},
  };
  for (const Case& c : cases) {
    if (c.signed_in) {
      SignedIn();
    } else {
      StorePasswordAccount();
    }
    brevanto_test::LogCapture log(rtc::LS_INFO);
    switch (c.change) {
      case kApiDomain:
        OverrideFromApi(MSG_SET_DIRECTORY_DOMAIN, "a.example");
        break;
      case kApiGateway:
        OverrideFromApi(MSG_SET_DIRECTORY_GATEWAY_URI, "https://a.example");
        break;
      case kDevMode:
        FromApi(MSG_DEV_MODE, std::make_unique<BoolMessageData>(true));
        break;
      case kRefusedGateway:
        OverrideFromApi(MSG_SET_DIRECTORY_GATEWAY_URI, "http://a.example");
        break;
      case kUnchangedDomain:
        OverrideFromApi(MSG_SET_DIRECTORY_DOMAIN, "");
        break;
      case kWithoutRelogin:
        engine().setDirectoryDomain("a.example", false);
        break;
    }
    EXPECT_EQ(Secure(keys::Secure::USERNAME), "user@example.com") << c.what;
    EXPECT_EQ(Secure(keys::Secure::PASSWORD), c.password_emptied ? "" : "pw-dir-1") << c.what;
    EXPECT_EQ(Pending(MSG_LOGIN), c.login_posted) << c.what;
    EXPECT_EQ(log.Contains("doing login from updateDirectorySetting"), c.login_posted) << c.what;

    // Back to the production directory and signed out for the next case.
    Brevanto::ClearFromMain(nullptr, MSG_LOGIN);
    engine().setDirectoryDomain("", false);
    engine().setDirectoryGatewayURI("", false);
    if (engine().GetUserState() != LOGGED_OUT) sign_in().Logout(true);
    Run(2000);
    Events();
    service().ClearCalls();
  }
  packetfiltering::setDNSDebugLoggingEnabled(false);
}

TEST_F(EngineDirectoryOverrideTest, TheOldPasswordNeverReachesANewDirectory) {
  SignedIn();
  OverrideFromApi(MSG_SET_DIRECTORY_GATEWAY_URI, "https://other.example");
  Run(2000);
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT) << "the user signs in there anew";
  EXPECT_FALSE(service().CallsTo("ClearCredentials").empty()) << "the service client forgets the old sign-in";
  for (const auto& call : service().CallsTo("SetPassword")) EXPECT_NE(call.args[0], "pw-dir-1");
  EXPECT_TRUE(service().CallsTo("RequestDirectoryList").empty());
  EXPECT_EQ(Secure(keys::Secure::USERNAME), "user@example.com");
}

TEST_F(EngineDirectoryOverrideTest, TheRemoteConfigurationRunsOnlyForTheProductionDirectory) {
  engine().setDirectoryDomain("a.example", false);
  EXPECT_FALSE(engine().remote_config()->IsEnabled());
  engine().setDirectoryDomain("", false);
  EXPECT_TRUE(engine().remote_config()->IsEnabled());
  engine().setDirectoryGatewayURI("https://gw.example", false);
  EXPECT_FALSE(engine().remote_config()->IsEnabled());
  peer().localOnlyLogin() = true;
  engine().setDirectoryGatewayURI("", false);
  EXPECT_FALSE(engine().remote_config()->IsEnabled()) << "not while signed in local-only";
  peer().localOnlyLogin() = false;
  engine().remote_config()->SetEnabled(false);
}

TEST_F(EngineDirectoryOverrideTest, DevelopmentModeSwitchesTheDirectoryAndTheDebugLogs) {
  struct Step {
    bool enable;
    const char* domain;
    const char* image;
  };
  for (const Step& s : std::vector<Step>{{true, default_config::kDevelopmentDirectoryHost, "latest"},
                                          {false, "", "version"}}) {
    PostToMainFromApi(MSG_DEV_MODE, std::make_unique<BoolMessageData>(s.enable));
    Run(200);
    EXPECT_EQ(engine().GetDirectoryOverrideUrl(), s.domain);
    EXPECT_EQ(packetfiltering::isDNSDebugLoggingEnabled(), s.enable);
    ASSERT_FALSE(service().CallsTo("SetULPDebugLoggingEnabled").empty());
    EXPECT_EQ(service().CallsTo("SetULPDebugLoggingEnabled").back().args[0], s.enable);
    const Json::Value dev = Stored(keys::DEV_SETTINGS);
    EXPECT_EQ(dev[keys::DEV_DEVSERVER], s.enable);
    EXPECT_EQ(dev[keys::DEV_REQUEST_IMAGE], s.image);
    const std::vector<brevanto_test::ApiEvent> events = Events();
    ASSERT_EQ(Named(events, "report_dev_settings").size(), 1u) << s.enable;
    EXPECT_EQ(Named(events, "report_dev_settings")[0][keys::DEV_REQUEST_IMAGE.c_str()], s.image);
    EXPECT_EQ(Named(events, "report_privacy_settings").size(), 1u) << s.enable;
  }
  packetfiltering::setDNSDebugLoggingEnabled(false);

  // Without a record nothing happens.
  PostToMainFromApi(MSG_DEV_MODE);
  Run(200);
  EXPECT_EQ(ForegroundEventNames(), std::vector<std::string>{});

  PostToMainFromApi(MSG_DEV_REQUEST_IMAGE, std::make_unique<StringMessageData>("build-42"));
  Run(200);
  EXPECT_EQ(Stored(keys::DEV_SETTINGS)[keys::DEV_REQUEST_IMAGE], "build-42");
  EXPECT_EQ(Named(Events(), "report_dev_settings").size(), 1u);
  PostToMainFromApi(MSG_REQ_DEV_SETTINGS);
  Run(200);
  const std::vector<Json::Value> dev = Named(Events(), "report_dev_settings");
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(dev[0][keys::DEV_REQUEST_IMAGE.c_str()], "build-42");
}

TEST_F(EngineDirectoryOverrideTest, DirectoryRequestsAnswerFromTheState) {
  Store(keys::DIRECTORY_DOMAIN, R"("stored.example")");
  Store(keys::DIRECTORY_GATEWAY_URI, R"("")");
  PostToMainFromApi(MSG_REQUEST_DIRECTORY_OVERRIDE_URL);
  Run(1);
  const std::vector<Json::Value> settings = Named(Events(), "report_directory_settings");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0]["domain"], "stored.example");

  // Signed out: an empty directory.
  PostToMainFromApi(MSG_REQUEST_DIRECTORY, std::make_unique<BoolMessageData>(true));
  Run(1);
  const std::vector<Json::Value> directory = Named(Events(), "report_directory");
  ASSERT_EQ(directory.size(), 1u);
  EXPECT_EQ(directory[0], Json::Value(Json::arrayValue));
  EXPECT_TRUE(service().CallsTo("RequestDirectoryList").empty());

  // Signed in: the directory is asked for, with the record's flag (false without one).
  SignedIn();
  for (const bool ignore_cache : {true, false}) {
    PostToMainFromApi(MSG_REQUEST_DIRECTORY, std::make_unique<BoolMessageData>(ignore_cache));
    Run(1);
    ASSERT_EQ(service().CallsTo("RequestDirectoryList").size(), 1u);
    EXPECT_EQ(service().CallsTo("RequestDirectoryList")[0].args[0], ignore_cache);
    service().ClearCalls();
  }
  PostToMainFromApi(MSG_REQUEST_DIRECTORY);
  Run(1);
  ASSERT_EQ(service().CallsTo("RequestDirectoryList").size(), 1u);
  EXPECT_EQ(service().CallsTo("RequestDirectoryList")[0].args[0], false);
}

TEST_F(EngineDirectoryOverrideTest, AFetchedConfigurationNamingADirectoryRestartsOnlyAPendingSignIn) {
  struct Case {
    const char* what;
    const char* changes;
    bool signed_in;
    bool credentials;
    bool login_posted;
  };
  const std::vector<Case> cases = {
      {"signed out with credentials", R"({"directory_url":"https://dir.example"})", false, true, true},
      {"signed out without credentials", R"({"directory_url":"https://dir.example"})", false, false, false},
      {"signed in", R"({"directory_url":"https://dir.example"})", true, true, false},
      {"other member", R"({"other":1})", false, true, false},
      {"nothing changed", "null", false, true, false},
  };
  for (const Case& c : cases) {
    if (c.signed_in) {
      SignedIn();
    } else if (c.credentials) {
      StorePasswordAccount();
    }
    brevanto_test::LogCapture log(rtc::LS_INFO);
    engine().remote_config()->SignalFetched(ParseJson(c.changes));
    EXPECT_TRUE(log.Contains("Remote config fetched")) << c.what;
    EXPECT_EQ(Pending(MSG_LOGIN), c.login_posted) << c.what;
    EXPECT_EQ(log.Contains("doing RequestDirectoryList from OnRemoteConfigFetched"), c.login_posted) << c.what;

    Brevanto::ClearFromMain(nullptr, MSG_LOGIN);
    if (engine().GetUserState() != LOGGED_OUT) sign_in().Logout(true);
    engine().ClearSavedCredentials();
    Run(2000);
    Events();
    service().ClearCalls();
  }
}

}  // namespace
}  // namespace brevanto
