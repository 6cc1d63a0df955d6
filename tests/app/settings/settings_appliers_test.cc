// The engine's settings appliers: what each publishing applier sends (name, payload, at once
// or after the debounce), the configuring appliers' effect on their components, the
// directory override, the OAuth record names and the device UUID.

#include <gtest/gtest.h>

#include <json/reader.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/api/websocket_event_protocol.h"
#include "app/engine/brevanto.h"
#include "app/engine/engine_test_support.h"
#include "app/engine/message_data.h"
#include "app/packetpath/appmonitor.h"
#include "app/settings/settings_test_access.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/system_data.h"
#include "networksharing/share_controller.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/traffic_rule_keys.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

using brevanto_test::ParseJson;

class NoApiFactory : public brevanto_test::QuietEngineFactory {
 public:
  std::unique_ptr<BrevantoAPI> CreateApi() override { return nullptr; }
};

class NoShareControllerFactory : public brevanto_test::QuietEngineFactory {
 public:
  std::unique_ptr<networksharing::ShareController> CreateShareController(rtc::Thread*, uint16_t) override {
    return nullptr;
  }
};

struct Event {
  std::string name;
  Json::Value payload;
};

template <typename Factory>
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    // The fake clock's jumps must not look like a stuck main thread to the self-check.
    monitor_.SetAbortsEnabled(false);
    WebsocketEventProtocol::initialize();
    queue_ = WebsocketEventProtocol::setupQueue();
    engine_ = std::make_unique<Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    // Network changes would start a remote-configuration fetch; tests stay off the network.
    engine_->remote_config()->SetEnabled(false);
    Settle();
  }
  ~EngineFixture() override {
    AppMonitor::pInstance_.store(nullptr);
    engine_.reset();
    WebsocketEventProtocol::cleanup();
  }

  // Lets every pending timer fire and forgets the events sent so far.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      clock_.AdvanceTimeMillis(1000);
      main_.ProcessMessages(0);
    }
    Events();
  }

  std::vector<Event> Events() {
    std::vector<Event> events;
    for (std::string text; !(text = WebsocketEventProtocol::popEvent(queue_)).empty();) {
      const Json::Value event = ParseJson(text);
      events.push_back({event[0].asString(), event[1]});
    }
    return events;
  }

  void Store(const Json::StaticString& key, const std::string& json) { brevanto_test::StoreSetting(key, json); }

  Json::Value Stored(const Json::StaticString& key) { return brevanto_test::StoredSetting(key); }

  brevanto_test::EngineTestFolders folders_;
  Factory factory_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  // Events are sent only while a monitor exists.
  AppMonitor monitor_;
  uint8_t queue_ = 0;
  std::unique_ptr<Brevanto> engine_;
};

using SettingsAppliersTest = EngineFixture<brevanto_test::QuietEngineFactory>;
using SettingsAppliersWithoutApiTest = EngineFixture<NoApiFactory>;
using SettingsAppliersWithoutSharingTest = EngineFixture<NoShareControllerFactory>;

using Applier = std::function<void(Brevanto&)>;

struct PublishCase {
  const char* what;
  std::vector<std::pair<const Json::StaticString*, const char*>> stored;  // "" removes the group
  Applier apply;
  const char* event;
  const char* payload;
  bool debounced;
};

std::vector<PublishCase> PublishCases() {
  // The sharing controller names this device after the host until the user names it.
  static const std::string kSharingShown = [] {
    Json::Value shown(Json::objectValue);
    shown["display_name"] = systemdata_get_hostnamelike();
    shown["host_enabled"] = true;
    return CompactJsonText(shown);
  }();
  static const std::string kSharingNull = [] {
    Json::Value shown(Json::objectValue);
    shown["display_name"] = systemdata_get_hostnamelike();
    return CompactJsonText(shown);
  }();
  return {
      {"privacy, debounced", {{&keys::PRIVACY_SETTINGS, R"({"dnsleak":true,"dns_addresses":["1.1.1.1"]})"}},
       [](Brevanto& e) { e.UpdatePrivacySettings(false); }, "report_privacy_settings",
       R"({"dnsleak":true,"dns_addresses":["1.1.1.1"]})", true},
      {"privacy, immediate", {{&keys::PRIVACY_SETTINGS, R"({"killswitch":false})"}},
       [](Brevanto& e) { e.UpdatePrivacySettings(true); }, "report_privacy_settings", R"({"killswitch":false})",
       false},
      {"privacy that is no object", {{&keys::PRIVACY_SETTINGS, "[1]"}},
       [](Brevanto& e) { e.UpdatePrivacySettings(true); }, "report_privacy_settings", "null", false},
      {"dev", {{&keys::DEV_SETTINGS, R"({"use_dev_server":false,"request_image":"x"})"}},
       [](Brevanto& e) { e.UpdateDevSettings(); }, "report_dev_settings", R"({"use_dev_server":false,"request_image":"x"})",
       true},
      {"non-VPN apps", {{&keys::NON_VPN_APPS, R"(["/usr/bin/a"])"}}, [](Brevanto& e) { e.updateNonVpnApps(); },
       "report_non_vpn_apps", R"({"non_vpn_apps":["/usr/bin/a"]})", false},
      {"non-VPN apps missing", {{&keys::NON_VPN_APPS, ""}}, [](Brevanto& e) { e.updateNonVpnApps(); },
       "report_non_vpn_apps", R"({"non_vpn_apps":null})", false},
      {"log", {{&keys::LOG_SETTINGS, R"({"daemon":{"log_level":2}})"}}, [](Brevanto& e) { e.UpdateLogSettings(); },
       "report_log_settings", R"({"daemon":{"log_level":2}})", true},
      {"feature flags on the development service",
       {{&keys::FEATURE_FLAGS, R"({"x":1,"crashReportSettings":{"enabled":true}})"},
        {&keys::DEV_SETTINGS, R"({"use_dev_server":true})"}},
       [](Brevanto& e) { e.UpdateFeatureFlags(); }, "report_feature_flags",
       R"({"x":1,"crashReportSettings":{"enabled":true,"environment":"staging"}})", false},
      {"feature flags null", {{&keys::FEATURE_FLAGS, "null"}, {&keys::DEV_SETTINGS, R"({"use_dev_server":false})"}},
       [](Brevanto& e) { e.UpdateFeatureFlags(); }, "report_feature_flags",
       R"({"crashReportSettings":{"environment":"production"}})", false},
      {"feature flags with crash options of the wrong kind",
       {{&keys::FEATURE_FLAGS, R"({"crashReportSettings":"on"})"}, {&keys::DEV_SETTINGS, "null"}},
       [](Brevanto& e) { e.UpdateFeatureFlags(); }, "report_feature_flags",
       R"({"crashReportSettings":{"environment":"production"}})", false},
      {"firewall overlaid by its rules",
       {{&keys::FIREWALL_SETTINGS, R"({"mode":"block","ports":[1],"ipv4":["10.0.0.1"]})"},
        {&keys::TRAFFIC_RULES, R"(["junk",{"id":5},{"conditions":[{"value":[9]}]},
           {"id":"firewall_api_ports","conditions":[{"value":[80,443]}]},
           {"id":"firewall_api_domains"},{"id":"FIREWALL_API_IPV6","conditions":[{"value":["::1"]}]},
           {"id":"streaming_api_ipv4","conditions":[{"value":["1.2.3.4"]}]}])"}},
       [](Brevanto& e) { e.UpdateFirewallSettings(); }, "report_firewall_settings",
       R"({"mode":"block","ports":[80,443],"ipv4":["10.0.0.1"],"domains":null})", true},
      {"streaming: the later rule of one id wins",
       {{&keys::STREAMING_SETTINGS, "null"},
        {&keys::TRAFFIC_RULES, R"([{"id":"streaming_api_domains","conditions":[{"value":["a.example"]}]},
           {"id":"streaming_api_ipv6","conditions":[]},
           {"id":"streaming_api_ports","conditions":"x"},
           {"id":"streaming_api_domains","conditions":[{"value":["b.example"]},{"value":["c.example"]}]}])"}},
       [](Brevanto& e) { e.UpdateStreamingSettings(); }, "report_streaming_settings",
       R"({"domains":["b.example"],"ipv6":null,"ports":null})", true},
      {"streaming without rules", {{&keys::STREAMING_SETTINGS, R"({"domains":["s.example"]})"}, {&keys::TRAFFIC_RULES, "{}"}},
       [](Brevanto& e) { e.UpdateStreamingSettings(); }, "report_streaming_settings", R"({"domains":["s.example"]})",
       true},
      {"vendor local", {{&keys::VENDOR_LOCAL_SETTINGS, R"({"a":1})"}}, [](Brevanto& e) { e.UpdateVendorLocalSettings(); },
       "report_vendor_local_settings", R"({"a":1})", false},
      {"vendor remote", {{&keys::VENDOR_REMOTE_SETTINGS, R"({"b":2})"}},
       [](Brevanto& e) { e.UpdateVendorRemoteSettings(); }, "report_vendor_remote_settings", R"({"b":2})", false},
      {"vendor user data", {{&keys::VENDOR_USER_DATA, R"("data")"}}, [](Brevanto& e) { e.UpdateVendorUserData(); },
       "report_vendor_user_data", R"({"vendorUserData":"data"})", false},
      {"vendor user data of the wrong kind", {{&keys::VENDOR_USER_DATA, "{}"}},
       [](Brevanto& e) { e.UpdateVendorUserData(); }, "report_vendor_user_data", R"({"vendorUserData":""})", false},
      {"default settings", {{&keys::DEFAULT_BREVANTO_SETTINGS, R"({"team":"t"})"}},
       [](Brevanto& e) { e.UpdateDefaultBrevantoSettings(); }, "report_default_brevanto_settings", R"({"team":"t"})",
       false},
      {"directory override", {{&keys::DIRECTORY_DOMAIN, R"("d.example")"}, {&keys::DIRECTORY_GATEWAY_URI, "7"}},
       [](Brevanto& e) { e.UpdateDirectoryOverride(); }, "report_directory_settings",
       R"({"domain":"d.example","gatewayUri":"","enableEsni":false})", false},
      {"kestoran", {{&keys::KESTORAN_SETTINGS, R"({"allowed":true,"routing_mode":"failover"})"}},
       [](Brevanto& e) { e.UpdateKestoranSettings(); }, "kestoran_report_settings",
       R"({"allowed":true,"routing_mode":"failover"})", false},
      {"network sharing shows the controller's name",
       {{&keys::NETWORK_SHARING_SETTINGS, R"({"display_name":"stored","host_enabled":true})"}},
       [](Brevanto& e) { e.UpdateNetworkSharingSettings(); }, "report_networksharing_settings",
       kSharingShown.c_str(), false},
      {"network sharing null", {{&keys::NETWORK_SHARING_SETTINGS, "null"}},
       [](Brevanto& e) { e.UpdateNetworkSharingSettings(); }, "report_networksharing_settings",
       kSharingNull.c_str(), false},
      {"login parameters", {}, [](Brevanto& e) { e.UpdateLoginParams(); }, "report_login_params",
       R"({"username":""})", false},
      {"connection with the private-address choice",
       {{&keys::CONNECTION_SETTINGS, R"({"header_compress":true})"},
        {&keys::LOCAL_PROXY_SETTINGS, R"({"proxy_private_ip":true})"}},
       [](Brevanto& e) { e.UpdateConnectionSettings(); }, "report_connection_settings",
       R"({"header_compress":true,"exclude_private_ip":true})", true},
      {"connection null", {{&keys::CONNECTION_SETTINGS, "null"}, {&keys::LOCAL_PROXY_SETTINGS, R"({"proxy_private_ip":false})"}},
       [](Brevanto& e) { e.UpdateConnectionSettings(); }, "report_connection_settings",
       R"({"exclude_private_ip":false})", true},
      {"server", {{&keys::SERVER_SETTINGS, R"({"connect_country":"de"})"}}, [](Brevanto& e) { e.UpdateServerSettings(); },
       "report_server_settings", R"({"connect_country":"de"})", true},
  };
}

TEST_F(SettingsAppliersTest, PublishingAppliersSendTheirEvent) {
  for (const PublishCase& c : PublishCases()) {
    for (const auto& [key, json] : c.stored) Store(*key, json);
    std::vector<Json::Value> before;
    for (const auto& [key, json] : c.stored) before.push_back(Stored(*key));

    // The network list and the adapter notices follow the host's interfaces on their own
    // timers; only the applier's event counts here.
    const auto own_events = [this, &c] {
      std::vector<Event> own;
      for (Event& event : Events()) {
        if (event.name == c.event) own.push_back(std::move(event));
      }
      return own;
    };
    c.apply(*engine_);
    std::vector<Event> events = own_events();
    if (c.debounced) {
      EXPECT_TRUE(events.empty()) << c.what << ": held for the debounce";
      clock_.AdvanceTimeMillis(BrevantoAPI::kDebounceIntervalMs - 1);
      main_.ProcessMessages(0);
      EXPECT_TRUE(own_events().empty()) << c.what;
      clock_.AdvanceTimeMillis(1);
      main_.ProcessMessages(0);
      events = own_events();
    }
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].name, c.event) << c.what;
    EXPECT_EQ(events[0].payload, ParseJson(c.payload)) << c.what;
    for (size_t i = 0; i < c.stored.size(); ++i) {
      EXPECT_EQ(Stored(*c.stored[i].first), before[i]) << c.what << ": the stored group is unchanged";
    }
    Settle();
  }
}

TEST_F(SettingsAppliersWithoutApiTest, NothingIsPublishedWithoutAnApiModule) {
  for (const PublishCase& c : PublishCases()) {
    for (const auto& [key, json] : c.stored) Store(*key, json);
    c.apply(*engine_);
  }
  clock_.AdvanceTimeMillis(1000);
  main_.ProcessMessages(0);
  EXPECT_TRUE(Events().empty());
  // The directory override still changes.
  EXPECT_TRUE(engine_->setDirectoryDomain("dir.example", false));
  EXPECT_EQ(engine_->GetDirectoryOverrideUrl(), "dir.example");
  EXPECT_TRUE(Events().empty());
}

TEST_F(SettingsAppliersWithoutSharingTest, NoSharingSettingsWithoutAShareController) {
  Store(keys::NETWORK_SHARING_SETTINGS, R"({"display_name":"stored"})");
  engine_->UpdateNetworkSharingSettings();
  EXPECT_TRUE(Events().empty());
}

TEST_F(SettingsAppliersTest, DirectoryDomain) {
  struct Step {
    const char* domain;
    bool changed;
    const char* override_after;
  };
  brevanto_test::LogCapture log(rtc::LS_INFO);
  for (const Step& s : std::vector<Step>{{"a.example", true, "a.example"},
                                         {"a.example", false, "a.example"},
                                         {"https://b.example", false, "a.example"},
                                         {"b.example://", false, "a.example"},
                                         {"", true, ""},
                                         {"", false, ""}}) {
    const size_t logged = log.Count("Setting directory override domain to ");
    EXPECT_EQ(engine_->setDirectoryDomain(s.domain, false), s.changed) << s.domain;
    EXPECT_EQ(engine_->GetDirectoryOverrideUrl(), s.override_after) << s.domain;
    EXPECT_EQ(engine_->GetDirectoryGatewayUri(), "") << s.domain;
    EXPECT_EQ(log.Count("Setting directory override domain to "), logged + (s.changed ? 1 : 0)) << s.domain;
    EXPECT_EQ(Stored(keys::DIRECTORY_DOMAIN), Json::Value(s.override_after)) << s.domain;
    // Refused or not, the clients hear the directory settings in force.
    std::vector<Event> events = Events();
    // A refusal also republishes the user state.
    const bool state_reported = !events.empty() && events[0].name == "report_current_state";
    EXPECT_EQ(state_reported, !s.changed) << s.domain;
    if (state_reported) events.erase(events.begin());
    // A change also republishes the feature flags it dropped.
    const bool flags_reported = !events.empty() && events[0].name == "report_feature_flags";
    EXPECT_EQ(flags_reported, s.changed) << s.domain;
    if (flags_reported) events.erase(events.begin());
    ASSERT_EQ(events.size(), 1u) << s.domain;
    EXPECT_EQ(events[0].name, "report_directory_settings");
    EXPECT_EQ(events[0].payload["domain"], s.override_after) << s.domain;
  }
}

TEST_F(SettingsAppliersTest, ChangedDirectoryForgetsTheOldOne) {
  Store(keys::DIRECTORY_CACHE, R"([{"name":"server"}])");
  Store(keys::FEATURE_FLAGS, R"({"x":1})");
  Store(keys::SERVER_REGION_RESTRICTED, "true");
  ASSERT_TRUE(engine_->setDirectoryDomain("c.example", false));
  EXPECT_TRUE(Stored(keys::DIRECTORY_CACHE).isNull());
  EXPECT_TRUE(Stored(keys::FEATURE_FLAGS).isNull());
  EXPECT_EQ(Stored(keys::SERVER_REGION_RESTRICTED), false);
  EXPECT_EQ(Stored(keys::DIRECTORY_GATEWAY_URI), "");
}

TEST_F(SettingsAppliersTest, OauthRecordNamesFollowTheDirectory) {
  EXPECT_EQ(engine_->GetOauthSessionTokenKey(), "brevanto_oauth_token_directory.brevanto.example");
  EXPECT_EQ(engine_->GetOauthRefreshTokenKey(), "brevanto_oauth_refresh_token_directory.brevanto.example");
  ASSERT_TRUE(engine_->setDirectoryDomain("a.example", false));
  EXPECT_EQ(engine_->GetOauthSessionTokenKey(), "brevanto_oauth_token_a.example");
  EXPECT_EQ(engine_->GetOauthRefreshTokenKey(), "brevanto_oauth_refresh_token_a.example");
}

TEST_F(SettingsAppliersTest, DeviceUuid) {
  const std::string hardware = systemdata_get_mobo();
  EXPECT_EQ(engine_->getUuid(), hardware) << "no analytics yet";
  struct Case {
    const char* analytics;
    bool from_analytics;
  };
  for (const Case& c : std::vector<Case>{{R"({"environment":{"uuid":"6f1c2a3e-0000-4000-8000-000000000001"}})", true},
                                         {R"({"environment":{"uuid":""}})", false},
                                         {R"({"environment":{"uuid":17}})", false},
                                         {R"({"environment":"x"})", false},
                                         {R"({"environment":{"uuid":"6f1c2a3e-0000-4000-8000-000000000001"}})", true}}) {
    // Without a stored identifier; a stored one wins over the analytics cache.
    engine_->setSecureStorage(brevanto::brevantosettings::Secure::AUTO_ACCOUNT_UUID, "");
    engine_->setBaseAnalytics(ParseJson(c.analytics), false);
    EXPECT_EQ(engine_->getUuid(), c.from_analytics ? "6f1c2a3e-0000-4000-8000-000000000001" : hardware) << c.analytics;
  }
}

TEST_F(SettingsAppliersTest, DscpRulesWithoutClassifier) {
  packetfiltering::AppBlocker* classifier = packetfiltering::AppBlocker::Instance;
  packetfiltering::AppBlocker::Instance = nullptr;
  Store(keys::DSCP_SETTINGS, R"({"queues":[
      {"value":46,"replication":"on","priority":"on","retransmission_attempts":3},
      {"value":10,"replication":"off"},{"value":8,"retransmission_attempts":1}]})");
  engine_->applyDscpRules();
  packetfiltering::AppBlocker::Instance = classifier;
  const BrevantoTransportChannel& channel = *engine_->GetTransportChannel();
  EXPECT_EQ(channel.GetDscpReplicationRules(), (DscpRules{{46, 1}, {10, 0}}));
  EXPECT_EQ(channel.GetDscpRetransmissionRules(), (DscpRules{{46, 3}, {8, 1}}));

  Store(keys::DSCP_SETTINGS, "null");
  engine_->applyDscpRules();
  EXPECT_TRUE(channel.GetDscpReplicationRules().empty());
  EXPECT_TRUE(channel.GetDscpRetransmissionRules().empty());
}

TEST_F(SettingsAppliersTest, HeaderCompressionReachesTheChannel) {
  for (const char* connection : {R"({"header_compress":true})", R"({"header_compress":false})"}) {
    Store(keys::CONNECTION_SETTINGS, connection);
    engine_->applyHeaderCompression();
    EXPECT_EQ(engine_->GetTransportChannel()->header_compression_enabled(),
              Stored(keys::CONNECTION_SETTINGS)["header_compress"].asBool())
        << connection;
  }
}

TEST_F(SettingsAppliersTest, RoutingMode) {
  struct Case {
    const char* kestoran;
    proxyproto::net::RoutingMode mode;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"allowed":true,"routing_mode":"failover"})", proxyproto::net::ROUTING_FAILOVER},
           {R"({"allowed":true,"routing_mode":"round_robin"})", proxyproto::net::ROUTING_ROUND_ROBIN},
           {R"({"allowed":true,"routing_mode":"single"})", proxyproto::net::ROUTING_SINGLE},
           {R"({"allowed":true,"routing_mode":"Failover"})", proxyproto::net::ROUTING_SINGLE},
           {R"({"allowed":true,"routing_mode":2})", proxyproto::net::ROUTING_SINGLE},
           {R"({"allowed":true,"routing_mode":"failover"})", proxyproto::net::ROUTING_FAILOVER},
           {R"({"allowed":false,"routing_mode":"round_robin"})", proxyproto::net::ROUTING_SINGLE},
           {R"({"allowed":true,"routing_mode":"round_robin"})", proxyproto::net::ROUTING_ROUND_ROBIN},
           {R"({"allowed":"yes","routing_mode":"round_robin"})", proxyproto::net::ROUTING_SINGLE},
           {R"({"allowed":true,"routing_mode":"round_robin"})", proxyproto::net::ROUTING_ROUND_ROBIN},
           {"[]", proxyproto::net::ROUTING_SINGLE},
       }) {
    Store(keys::KESTORAN_SETTINGS, c.kestoran);
    engine_->updateKestoranRoutingMode();
    EXPECT_EQ(proxyproto::net::GetRoutingMode(), c.mode) << c.kestoran;
  }
  proxyproto::net::SetRoutingMode(proxyproto::net::ROUTING_SINGLE);
}

TEST_F(SettingsAppliersTest, DefaultStreamingRulesComeFromTheFlowTableUnlessBuiltInOnesAreStored) {
  struct Case {
    const char* rules;
    bool posted;
  };
  for (const Case& c : std::vector<Case>{{"null", true},
                                         {R"([{"id":"user_rule"}])", true},
                                         {R"([{"id":"streaming_builtin_netflix"}])", false}}) {
    Store(keys::TRAFFIC_RULES, c.rules);
    engine_->CreateDefaultStreamingRules();
    rtc::MessageList posted;
    main_.Clear(engine_.get(), MSG_SET_TRAFFIC_RULES, &posted);
    ASSERT_EQ(posted.size(), c.posted ? 1u : 0u) << c.rules;
    for (rtc::Message& message : posted) {
      const Json::Value& rules = static_cast<JsonResultMsgData*>(message.pdata)->data;
      EXPECT_GT(rules.size(), 0u) << c.rules;
      for (const Json::Value& rule : rules) {
        EXPECT_EQ(rule["id"].asString().rfind(packetfiltering::TrafficRuleKeys::ID_PREFIX_STREAMING_BUILTIN, 0), 0u)
            << rule;
      }
      delete message.pdata;
    }
  }
}

TEST_F(SettingsAppliersTest, DeclinedAccountingMigrationKeepsTheRecord) {
  for (const char* text : {"null", R"({"accver":3,"usage":12})", "[1]", R"("text")"}) {
    Json::Value record = ParseJson(text);
    EXPECT_FALSE(engine_->upgradeAccountingVersion(record)) << text;
    EXPECT_EQ(record, ParseJson(text)) << text;
  }
}

#ifndef NDEBUG
TEST_F(SettingsAppliersTest, StateLockAfterTheSettingsLockStopsDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  settings* store = settings::Instance();
  EXPECT_DEATH(
      {
        rtc::CritScope lock(&store->_lock);
        engine_->getUuid();
      },
      "state lock wanted while holding the settings lock");
  // In the documented order it is fine.
  EXPECT_FALSE(engine_->GetOauthTokenPostfix().empty());
}
#endif

}  // namespace
}  // namespace brevanto
