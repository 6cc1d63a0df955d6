// The traffic-steering switches beside the rule array: list modes and their legacy words, the
// domain watch list (merged only for the engine's own posts), its per-entry switch, the
// bypass switch and reset, the local proxy's switch, the non-VPN applications and the
// application lookup.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/connect/engine_steering_test_support.h"
#include "base/message_ids.h"
#include "settings/brevantosettings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ParseJson;
using SteeringSettingsTest = brevanto_test::SteeringEngineTest;

TEST_F(SteeringSettingsTest, ModesAcceptTheirWordsAndTheLegacyAliases) {
  struct Case {
    uint32_t id;
    const char* word;
    const char* stored;  // null: the stored mode stays "kept"
  };
  for (const Case& c : std::vector<Case>{
           {MSG_SET_LOCALPROXY_MATCHMODE, "allowlist", "allowlist"},
           {MSG_SET_LOCALPROXY_MATCHMODE, "denylist", "denylist"},
           {MSG_SET_LOCALPROXY_MATCHMODE, "whitelist", "allowlist"},
           {MSG_SET_LOCALPROXY_MATCHMODE, "blacklist", "denylist"},
           {MSG_SET_LOCALPROXY_MATCHMODE, "off", nullptr},
           {MSG_SET_LOCALPROXY_MATCHMODE, "Allowlist", nullptr},
           {MSG_SET_LOCALPROXY_MATCHMODE, "", nullptr},
           {MSG_SET_FIREWALL_MODE, "off", "off"},
           {MSG_SET_FIREWALL_MODE, "allowlist", "allowlist"},
           {MSG_SET_FIREWALL_MODE, "blacklist", "denylist"},
           {MSG_SET_FIREWALL_MODE, "whitelist", "allowlist"},
           {MSG_SET_FIREWALL_MODE, "block", nullptr},
       }) {
    const bool local_proxy = c.id == MSG_SET_LOCALPROXY_MATCHMODE;
    const Json::StaticString& group = local_proxy ? keys::LOCAL_PROXY_SETTINGS : keys::FIREWALL_SETTINGS;
    const char* member = local_proxy ? "matchMode" : "mode";
    const std::string report = local_proxy ? "report_localproxy_settings" : "report_firewall_settings";
    Store(group, std::string(R"({")") + member + R"(":"kept"})");
    Events();
    Post(c.id, std::make_unique<StringMessageData>(c.word));
    const std::string expected = c.stored ? c.stored : "kept";
    EXPECT_EQ(Stored(group)[member], expected) << c.word;
    // An unknown word is answered with the settings as they are.
    const std::vector<Json::Value> reports = Payloads(report);
    ASSERT_EQ(reports.size(), 1u) << c.word;
    EXPECT_EQ(reports[0][member], expected) << c.word;
  }
}

TEST_F(SteeringSettingsTest, WatchListKeepsUserEnabledEntriesOnlyForTheEnginesOwnPosts) {
  const char* stored = R"({"domain_watchlist":[{"title":"Video","enabled":true,"domains":["v.example"]},
                                               {"title":"Music","enabled":false},"junk",{"enabled":true}]})";
  const char* incoming = R"([{"title":"Video","enabled":false,"domains":["v2.example"]},
                             {"title":"Music","enabled":false},{"title":"New","enabled":false}])";
  struct Case {
    bool from_api;
    bool video_enabled;
  };
  for (const Case& c : std::vector<Case>{{false, true}, {true, false}}) {
    Store(keys::LOCAL_PROXY_SETTINGS, stored);
    Events();
    PostJson(MSG_SET_LOCALPROXY_DOMAINWATCHLIST, incoming, c.from_api);
    Json::Value expected = ParseJson(incoming);
    expected[0]["enabled"] = c.video_enabled;
    EXPECT_EQ(Stored(keys::LOCAL_PROXY_SETTINGS)["domain_watchlist"], expected) << "from api " << c.from_api;
    const std::vector<Json::Value> reports = Payloads("report_localproxy_settings");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["domain_watchlist"], expected);
  }
}

TEST_F(SteeringSettingsTest, WatchListEntrySwitchBypassSwitchAndReset) {
  Store(keys::LOCAL_PROXY_SETTINGS, R"({"watchlist_enabled":false,"domain_watchlist":[
      {"title":"Video","enabled":false,"default":true},{"title":"Music","enabled":true},
      {"title":"Music","enabled":true},{"title":"Mail","enabled":true,"default":false}]})");
  Events();

  Post(MSG_SET_LOCALPROXY_DOMAINWATCHLIST_ENABLE, std::make_unique<DomainWatchlistEnableMsgData>("Music", false));
  Json::Value list = Stored(keys::LOCAL_PROXY_SETTINGS)["domain_watchlist"];
  EXPECT_FALSE(list[1]["enabled"].asBool());
  EXPECT_TRUE(list[2]["enabled"].asBool()) << "only the first entry of the title";

  const Json::Value before = Stored(keys::LOCAL_PROXY_SETTINGS);
  Events();
  Post(MSG_SET_LOCALPROXY_DOMAINWATCHLIST_ENABLE, std::make_unique<DomainWatchlistEnableMsgData>("Nope", true));
  Post(MSG_SET_LOCALPROXY_DOMAINWATCHLIST_ENABLE, std::make_unique<DomainWatchlistEnableMsgData>("", true));
  EXPECT_EQ(Stored(keys::LOCAL_PROXY_SETTINGS), before);
  EXPECT_EQ(Payloads("report_localproxy_settings").size(), 1u) << "still published";

  Post(MSG_SET_LOCALPROXY_BYPASS, std::make_unique<BoolMessageData>(true));
  EXPECT_TRUE(Stored(keys::LOCAL_PROXY_SETTINGS)["watchlist_enabled"].asBool());
  EXPECT_TRUE(log_.Contains("Bypass switch set to 1"));
  Events();
  Post(MSG_SET_LOCALPROXY_BYPASS);
  EXPECT_EQ(EventNames(), std::vector<std::string>{}) << "a bypass message without its flag does nothing";

  Post(MSG_SET_LOCALPROXY_RESET_BYPASS);
  list = Stored(keys::LOCAL_PROXY_SETTINGS)["domain_watchlist"];
  EXPECT_TRUE(list[0]["enabled"].asBool());
  EXPECT_FALSE(list[3]["enabled"].asBool());
  EXPECT_EQ(Payloads("report_localproxy_settings").size(), 1u);
}

TEST_F(SteeringSettingsTest, SwitchesAndApplicationLists) {
  Store(keys::LOCAL_PROXY_SETTINGS, "[1]");  // of the wrong kind: replaced, not a crash
  Events();
  Post(MSG_SET_LOCALPROXY_ENABLED, std::make_unique<BoolMessageData>(true));
  EXPECT_EQ(Stored(keys::LOCAL_PROXY_SETTINGS), ParseJson(R"({"enabled":true})"));
  EXPECT_EQ(Payloads("report_localproxy_settings").size(), 1u);

  Post(MSG_SET_APP_LOOKUP_ENABLED, std::make_unique<BoolMessageData>(false));
  EXPECT_EQ(Stored(keys::APP_LOOKUP_ENABLED), false);
  EXPECT_EQ(EventNames(), std::vector<std::string>{}) << "the lookup switch is not published";

  PostJson(MSG_SET_NON_VPN_APPS, R"({"non_vpn_apps":["/usr/bin/game"],"other":1})");
  EXPECT_EQ(Stored(keys::NON_VPN_APPS), ParseJson(R"(["/usr/bin/game"])"));
  EXPECT_EQ(Payloads("report_non_vpn_apps"),
            std::vector<Json::Value>{ParseJson(R"({"non_vpn_apps":["/usr/bin/game"]})")});
  Post(MSG_REQUEST_NON_VPN_APPS);
  EXPECT_EQ(Payloads("report_non_vpn_apps").size(), 1u);

  for (uint32_t id : {MSG_REQUEST_FIREWALL_SETTINGS, MSG_REQUEST_STREAMING_SETTINGS}) {
    Post(id);
    EXPECT_EQ(Events().size(), 1u) << id;
  }
  // The login network's answer, which the proxy's own state changes may repeat meanwhile.
  Post(MSG_REQUEST_PROXIED_NETWORK);
  const auto answers = Events(true);
  EXPECT_FALSE(answers.empty());
  for (const auto& event : answers) EXPECT_EQ(event.name, "report_cplogin_network");
}

}  // namespace
}  // namespace brevanto
