// Vendor data, the language, the application name, allowing connects and the Kestoran
// routing messages, and the requests that publish what is stored.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/api/commands.h"
#include "base/message_ids.h"
#include "localization/translator.h"
#include "proxyproto/proxy_controller.h"
#include "support/log_capture.h"
#include "tests/app/connect/connect_road_test_support.h"
#include "urlfetcher/request_helper.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;
namespace keys = brevantosettings;

class EngineVendorMessagesTest : public brevanto_test::ConnectRoadFixture {
 protected:
  // Posts message `id` as the local API does and lets the debounced events go out.
  void FromApi(uint32_t id, std::unique_ptr<rtc::MessageData> data = nullptr) {
    PostToMainFromApi(id, std::move(data));
    Run(200);
  }
  void FromEngine(uint32_t id, std::unique_ptr<rtc::MessageData> data = nullptr) {
    PostToMain(id, std::move(data));
    Run(200);
  }
};

TEST_F(EngineVendorMessagesTest, VendorLocalSettingsMergeOrReplace) {
  struct Case {
    const char* stored;  // null: nothing stored
    const char* given;
    bool merge;
    const char* after;
  };
  const std::vector<Case> cases = {
      {R"({"a":0,"b":2})", R"({"a":1})", true, R"({"a":1,"b":2})"},
      {R"({"a":0,"b":2})", R"({"a":1})", false, R"({"a":1})"},
      {nullptr, R"({"a":1})", true, R"({"a":1})"},
      {R"([1,2])", R"({"a":{"x":1}})", true, R"({"a":{"x":1}})"},
      {R"({"a":0})", R"({})", false, R"({})"},
      // Not an object: nothing is written, the stored settings are still published.
      {R"({"a":0})", R"([{"a":1}])", true, R"({"a":0})"},
      {R"({"a":0})", R"("text")", false, R"({"a":0})"},
      {R"({"a":0})", "null", false, R"({"a":0})"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.stored ? c.stored : "none") + " + " + c.given + (c.merge ? " merged" : "");
    Store(keys::VENDOR_LOCAL_SETTINGS, c.stored ? c.stored : "null");
    FromApi(MSG_SET_VENDOR_LOCAL_SETTINGS, std::make_unique<VendorSettingsMsgData>(ParseJson(c.given), c.merge));
    EXPECT_EQ(Stored(keys::VENDOR_LOCAL_SETTINGS), ParseJson(c.after)) << what;
    const std::vector<Json::Value> published = Named(Events(), "report_vendor_local_settings");
    ASSERT_EQ(published.size(), 1u) << what;
    EXPECT_EQ(published[0], ParseJson(c.after)) << what;
  }
  // A record of the wrong kind is published around too.
  FromApi(MSG_SET_VENDOR_LOCAL_SETTINGS, std::make_unique<StringMessageData>("x"));
  EXPECT_EQ(Named(Events(), "report_vendor_local_settings").size(), 1u);
}

TEST_F(EngineVendorMessagesTest, RequestsPublishWhatIsStored) {
  Store(keys::VENDOR_LOCAL_SETTINGS, R"({"l":1})");
  Store(keys::VENDOR_REMOTE_SETTINGS, R"({"r":2})");
  Store(keys::DEFAULT_BREVANTO_SETTINGS, R"({"d":{"value":3}})");
  Store(keys::FEATURE_FLAGS, R"({"f":4})");
  Store(keys::KESTORAN_SETTINGS, R"({"allowed":false,"routing_mode":"single"})");
  struct Case {
    uint32_t id;
    const char* event;
    const char* member;  // one member the payload carries
    int value;
  };
  for (const Case& c : std::vector<Case>{{MSG_REQUEST_VENDOR_LOCAL_SETTINGS, "report_vendor_local_settings", "l", 1},
                                         {MSG_REQUEST_VENDOR_REMOTE_SETTINGS, "report_vendor_remote_settings", "r", 2},
                                         {MSG_REQUEST_FEATURE_FLAGS, "report_feature_flags", "f", 4}}) {
    FromApi(c.id);
    const std::vector<Json::Value> published = Named(Events(), c.event);
    ASSERT_EQ(published.size(), 1u) << c.event;
    EXPECT_EQ(published[0][c.member], c.value) << c.event;
  }
  FromApi(MSG_REQUEST_DEFAULT_BREVANTO_SETTINGS);
  const std::vector<Json::Value> team = Named(Events(), "report_default_brevanto_settings");
  ASSERT_EQ(team.size(), 1u);
  EXPECT_EQ(team[0]["d"]["value"], 3);
  FromApi(MSG_KESTORAN_REFRESH_SETTINGS);
  const std::vector<Json::Value> kestoran = Named(Events(), "kestoran_report_settings");
  ASSERT_EQ(kestoran.size(), 1u);
  EXPECT_EQ(kestoran[0]["routing_mode"], "single");
}

TEST_F(EngineVendorMessagesTest, VendorUserDataIsStoredAndPublishedAsText) {
  FromApi(MSG_REQUEST_VENDOR_USER_DATA);
  std::vector<Json::Value> published = Named(Events(), "report_vendor_user_data");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["vendorUserData"], "");

  FromApi(MSG_SET_VENDOR_USER_DATA, std::make_unique<StringMessageData>(R"({"crm":"id-7"})"));
  EXPECT_EQ(Stored(keys::VENDOR_USER_DATA), R"({"crm":"id-7"})");
  published = Named(Events(), "report_vendor_user_data");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["vendorUserData"], R"({"crm":"id-7"})");
}

TEST_F(EngineVendorMessagesTest, TheLanguageIsTwoLowerCaseLettersThatTheTranslatorKnows) {
  ASSERT_TRUE(localization::isLanguageSupported("pt"));
  ASSERT_FALSE(localization::isLanguageSupported("xx"));
  const std::string used_before = localization::getUsedLanguage();
  const std::string preferred_before = RequestHelper::getPreferredLanguage();
  struct Case {
    const char* given;
    const char* language_after;
  };
  for (const Case& c : std::vector<Case>{{"PT-br", "pt"},
                                         {"de_DE.UTF-8", "de"},
                                         {"xx-unknown", "de"},
                                         {"", "de"},
                                         {"e", "de"},
                                         {"En", "en"}}) {
    FromApi(MSG_SET_LANGUAGE, std::make_unique<LanguageMessageData>(c.given, "fr"));
    EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS)[keys::LANGUAGE], c.language_after) << c.given;
    EXPECT_EQ(localization::getUsedLanguage(), c.language_after) << c.given;
    EXPECT_EQ(RequestHelper::getPreferredLanguage(), c.language_after) << c.given;
    // Published whether taken or not.
    const std::vector<Json::Value> published = Named(Events(), "report_connection_settings");
    ASSERT_EQ(published.size(), 1u) << c.given;
    EXPECT_EQ(published[0]["language"], c.language_after) << c.given;
  }
  localization::setUsedLanguage(used_before);
  RequestHelper::setPreferredLanguage(preferred_before);
}

TEST_F(EngineVendorMessagesTest, TheAppNameIsStoredInLowerCaseOnlyWhenItChanges) {
  struct Case {
    const char* given;
    const char* stored_after;
    bool logged;
  };
  for (const Case& c : std::vector<Case>{{"", nullptr, false},
                                         {"Acme VPN", "acme vpn", true},
                                         {"ACME vpn", "acme vpn", false},
                                         {"Other", "other", true}}) {
    brevanto_test::LogCapture log(rtc::LS_INFO);
    FromApi(MSG_SET_APP_NAME, std::make_unique<StringMessageData>(c.given));
    const Json::Value details = Stored(keys::APP_DETAILS);
    if (c.stored_after) {
      EXPECT_EQ(details[keys::APP_NAME], c.stored_after) << c.given;
    } else {
      EXPECT_FALSE(details.isObject() && details.isMember(keys::APP_NAME)) << c.given;
    }
    EXPECT_EQ(log.Contains("app name set to "), c.logged) << c.given;
    // On a loaded machine the network list arrives late and the sharing discovery run that
    // follows it a second later may publish its state now; the app name publishes nothing.
    std::vector<brevanto_test::ApiEvent> events = Events();
    std::erase_if(events, [](const brevanto_test::ApiEvent& e) { return e.name == "report_networksharing_discovery"; });
    EXPECT_TRUE(events.empty()) << c.given << ": " << (events.empty() ? "" : events[0].name);
  }
  localization::setProductName("Brevanto");
}

TEST_F(EngineVendorMessagesTest, KestoranRoutingChangesOnlyWhileAllowed) {
  // Not allowed yet: refused with the general lock text.
  FromApi(MSG_KESTORAN_SET_ROUTING_MODE, std::make_unique<StringMessageData>("failover"));
  std::vector<brevanto_test::ApiEvent> events = Events();
  std::vector<Json::Value> errors = Named(events, "report_settings_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["setting"], "kestoran_set_routing_mode");
  EXPECT_EQ(errors[0]["type"], 0);
  EXPECT_EQ(errors[0]["msg"], localization::translate("{{SETTINGERROR.LOCK_GENERAL}}"));
  EXPECT_TRUE(Named(events, "kestoran_report_settings").empty());
  EXPECT_FALSE(Stored(keys::KESTORAN_SETTINGS).isMember(keys::KESTORAN_ROUTING_MODE) &&
               Stored(keys::KESTORAN_SETTINGS)[keys::KESTORAN_ROUTING_MODE] == "failover");

  // The default settings allow it (only the engine posts this message).
  FromEngine(MSG_KESTORAN_SET_ALLOWED, std::make_unique<BoolMessageData>(true));
  EXPECT_EQ(Stored(keys::KESTORAN_SETTINGS)[keys::KESTORAN_ALLOWED], true);
  ASSERT_EQ(Named(Events(), "kestoran_report_settings").size(), 1u);

  FromApi(MSG_KESTORAN_SET_ROUTING_MODE, std::make_unique<StringMessageData>("failover"));
  EXPECT_EQ(Stored(keys::KESTORAN_SETTINGS)[keys::KESTORAN_ROUTING_MODE], "failover");
  EXPECT_EQ(proxyproto::net::GetRoutingMode(), proxyproto::net::ROUTING_FAILOVER);
  events = Events();
  EXPECT_TRUE(Named(events, "report_settings_error").empty());
  ASSERT_EQ(Named(events, "kestoran_report_settings").size(), 1u);
  EXPECT_EQ(Named(events, "kestoran_report_settings")[0]["routing_mode"], "failover");

  FromApi(MSG_KESTORAN_SET_MONITORING_PING_DESTINATION, std::make_unique<StringMessageData>("198.51.100.7"));
  EXPECT_EQ(Stored(keys::KESTORAN_SETTINGS)[keys::KESTORAN_MONITORING_PING_DESTINATION], "198.51.100.7");
  ASSERT_EQ(Named(Events(), "kestoran_report_settings").size(), 1u);

  // Withdrawn again: the proxy layer goes back to a single route.
  FromEngine(MSG_KESTORAN_SET_ALLOWED, std::make_unique<BoolMessageData>(false));
  EXPECT_EQ(proxyproto::net::GetRoutingMode(), proxyproto::net::ROUTING_SINGLE);
  FromApi(MSG_KESTORAN_SET_ROUTING_MODE, std::make_unique<StringMessageData>("round_robin"));
  EXPECT_EQ(Named(Events(), "report_settings_error").size(), 1u);
  EXPECT_EQ(Stored(keys::KESTORAN_SETTINGS)[keys::KESTORAN_ROUTING_MODE], "failover");
  proxyproto::net::SetRoutingMode(proxyproto::net::ROUTING_SINGLE);
}

TEST_F(EngineVendorMessagesTest, KestoranStatsAreSentOnRequest) {
  ASSERT_NE(proxyproto::ProxyController::GetInstance(false), nullptr);
  FromApi(MSG_KESTORAN_REFRESH_STATS);
  const std::vector<Json::Value> stats = Named(Events(), "kestoran_report_stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_TRUE(stats[0]["networks"].isArray());
  EXPECT_TRUE(stats[0].isMember("best_guid"));
}

TEST_F(EngineVendorMessagesTest, SetAllowConnectStoresTheFlag) {
  Store(keys::ALLOW_CONNECT, "false");
  FromApi(MSG_SET_ALLOW_CONNECT);
  EXPECT_EQ(Stored(keys::ALLOW_CONNECT), true);
}

}  // namespace
}  // namespace brevanto
