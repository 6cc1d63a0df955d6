// The lock-down check: which set-setting messages from the local API a team or account preset
// refuses, that a refused message never reaches its handler and the client learns why, and
// that the engine's own messages always pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/api/commands.h"
#include "app/settings/default_settings_test_support.h"
#include "app/settings/locked_setting_filter.h"
#include "localization/translator.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ParseJson;

TEST(LockedSettingTableTest, NamesOneKeyPerSetSettingMessage) {
  size_t count = 0;
  const LockedSettingRow* rows = LockedSettingRows(&count);
  ASSERT_EQ(count, 76u);
  struct Case {
    uint32_t id;
    const char* key;
    const char* command;
    bool per_adapter;
  };
  for (const Case& c : std::vector<Case>{{MSG_SET_NET_PRIORITY, "priorities", "set_network_priority", true},
                                         {MSG_SET_ADAPTER_ENCRYPTION_ENABLED, "perConnectionEncryptionSettings",
                                          "set_encryption_enabled", true},
                                         {MSG_SET_ENCRYPTION_ENABLED, "encrypted", "set_encryption_enabled", false},
                                         {MSG_SET_PRIVACY_ONDEMAND, "ondemand", "set_privacy_ondemand", false},
                                         {MSG_SERVER_AUTO_CONNECT, "connect", "server_auto_connect", false},
                                         {MSG_SET_RESTRICT_TO_PRIVATE, "restrictToPrivate", nullptr, false}}) {
    const LockedSettingRow* row = FindLockedSettingRow(c.id);
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_STREQ(row->key, c.key) << c.id;
    EXPECT_EQ(row->command == nullptr, c.command == nullptr) << c.id;
    if (c.command && row->command) {
      EXPECT_STREQ(row->command, c.command) << c.id;
    }
    EXPECT_EQ(row->per_adapter, c.per_adapter) << c.id;
  }
  for (uint32_t id : {uint32_t{MSG_LOGIN}, uint32_t{MSG_RESET_NETWORK_RATE_LIMIT}, uint32_t{MSG_SET_DEFAULT_BREVANTO_SETTINGS}}) {
    EXPECT_EQ(FindLockedSettingRow(id), nullptr) << id;
  }
  // Exactly the six per-adapter keys, and each key once.
  std::vector<std::string> per_adapter;
  std::vector<std::string> seen;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].per_adapter) per_adapter.push_back(rows[i].key);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), rows[i].key), 0) << rows[i].key;
    seen.push_back(rows[i].key);
  }
  EXPECT_EQ(per_adapter, (std::vector<std::string>{"priorities", "rateLimit", "overlimitRateLimit", "monthlyLimit",
                                                   "dailyLimit", "perConnectionEncryptionSettings"}));
}

class LockedSettingFilterTest : public brevanto_test::PresetEngineTest {
 protected:
  LockedSettingFilterTest() {
    Store(keys::DEFAULT_BREVANTO_SETTINGS, R"({
      "killswitch": {"value": false, "locked": true},
      "dnsleak": {"value": true, "locked": false},
      "ipleak": {"value": true, "locked": "yes"},
      "tcpCca": {"value": "bbr", "locked": 0.0},
      "trafficRules": {"value": [], "locked": null},
      "firewallMode": 5,
      "connectMethod": {"value": "closest", "locked": true},
      "networkSharingP2pEnabled": {"value": false, "locked": true},
      "priorities": {"Wi-Fi": {"value": "never", "locked": true}, "Ethernet": {"value": "always", "locked": false},
                     "Unknown": {"value": "never", "locked": 1}},
      "rateLimit": {"value": 0, "locked": true}
    })");
    Store(keys::ACCOUNTING_DATA, R"({"premiumFeatures": {
      "dnsleak": {"value": true, "locked": true},
      "appLookup": {"value": true, "locked": true},
      "killswitch": {"value": true, "locked": false},
      "dailyLimit": {"Cellular": {"value": 1, "locked": true}},
      "monthlyLimit": {"value": 1, "locked": true}
    }})");
  }

  LoginErrorType Check(uint32_t id, uint32_t origin, rtc::AdapterType type) {
    rtc::Message msg;
    msg.phandler = engine_.get();
    msg.message_id = id;
    msg.origin = origin;
    return engine_->ignoreSettingRequest(&msg, type);
  }

  Json::Value SettingsError(const std::string& setting, LoginErrorType type, const char* text) {
    Json::Value payload(Json::objectValue);
    payload["setting"] = setting;
    payload["type"] = static_cast<int>(type);
    payload["msg"] = localization::translate(text);
    return payload;
  }
};

TEST_F(LockedSettingFilterTest, RefusesOnlyTheLocalApisChangesOfLockedKeys) {
  struct Case {
    const char* what;
    uint32_t id;
    uint32_t origin;
    rtc::AdapterType type;
    LoginErrorType result;
  };
  constexpr uint32_t kApi = kMessageOriginLocalApi;
  constexpr uint32_t kEngine = kMessageOriginEngine;
  const std::vector<Case> cases = {
      {"team lock", MSG_SET_PRIVACY_KILLSWITCH, kApi, rtc::ADAPTER_TYPE_UNKNOWN, LOCK_TEAM},
      {"posted by the engine", MSG_SET_PRIVACY_KILLSWITCH, kEngine, rtc::ADAPTER_TYPE_UNKNOWN, OK_NO_ERROR},
      {"team entry unlocked, account locked", MSG_SET_PRIVACY_DNSLEAK, kApi, rtc::ADAPTER_TYPE_UNKNOWN, LOCK_ACCOUNT},
      {"absent from the team, account locked", MSG_SET_APP_LOOKUP_ENABLED, kApi, rtc::ADAPTER_TYPE_UNKNOWN,
       LOCK_ACCOUNT},
      {"locked as text", MSG_SET_PRIVACY_IPLEAK, kApi, rtc::ADAPTER_TYPE_UNKNOWN, OK_NO_ERROR},
      {"locked as 0.0", MSG_SET_TCP_CCA, kApi, rtc::ADAPTER_TYPE_UNKNOWN, OK_NO_ERROR},
      {"locked as null", MSG_SET_TRAFFIC_RULES, kApi, rtc::ADAPTER_TYPE_UNKNOWN, OK_NO_ERROR},
      {"entry that is no object", MSG_SET_FIREWALL_MODE, kApi, rtc::ADAPTER_TYPE_UNKNOWN, OK_NO_ERROR},
      {"connect method, checked by its own handler", MSG_SET_SERVER_CONNECTBEST, kApi, rtc::ADAPTER_TYPE_UNKNOWN,
       LOCK_TEAM},
      {"Wi-Fi locked", MSG_SET_NET_PRIORITY, kApi, rtc::ADAPTER_TYPE_WIFI, LOCK_TEAM},
      {"Ethernet unlocked", MSG_SET_NET_PRIORITY, kApi, rtc::ADAPTER_TYPE_ETHERNET, OK_NO_ERROR},
      {"Cellular absent", MSG_SET_NET_PRIORITY, kApi, rtc::ADAPTER_TYPE_CELLULAR, OK_NO_ERROR},
      {"Bluetooth counts as Unknown", MSG_SET_NET_PRIORITY, kApi, rtc::ADAPTER_TYPE_BLUETOOTH, LOCK_TEAM},
      {"VPN counts as Unknown", MSG_SET_NET_PRIORITY, kApi, rtc::ADAPTER_TYPE_VPN, LOCK_TEAM},
      {"per-adapter key locked as a whole", MSG_SET_NET_RATE_LIMIT, kApi, rtc::ADAPTER_TYPE_ETHERNET, LOCK_TEAM},
      {"account lock per adapter", MSG_SET_NET_DAILY_LIMIT, kApi, rtc::ADAPTER_TYPE_CELLULAR, LOCK_ACCOUNT},
      {"account lock of another adapter", MSG_SET_NET_DAILY_LIMIT, kApi, rtc::ADAPTER_TYPE_ETHERNET, OK_NO_ERROR},
      {"account lock as a whole", MSG_SET_NET_LIMIT, kApi, rtc::ADAPTER_TYPE_WIFI, LOCK_ACCOUNT},
      {"id outside the table", MSG_LOGIN, kApi, rtc::ADAPTER_TYPE_UNKNOWN, OK_NO_ERROR},
      {"global rate limit is no lockable key", MSG_RESET_NETWORK_RATE_LIMIT, kApi, rtc::ADAPTER_TYPE_UNKNOWN,
       OK_NO_ERROR},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.id, c.origin, c.type), c.result) << c.what;

  // A stored team document that is no object locks nothing; account locks still hold.
  Store(keys::DEFAULT_BREVANTO_SETTINGS, "[1]");
  EXPECT_EQ(Check(MSG_SET_PRIVACY_KILLSWITCH, kApi, rtc::ADAPTER_TYPE_UNKNOWN), OK_NO_ERROR);
  EXPECT_EQ(Check(MSG_SET_APP_LOOKUP_ENABLED, kApi, rtc::ADAPTER_TYPE_UNKNOWN), LOCK_ACCOUNT);
}

TEST_F(LockedSettingFilterTest, ARefusedCommandNeverReachesItsHandlerAndTheClientLearnsWhy) {
  brevanto_test::LogCapture log{rtc::LS_WARNING};
  struct Case {
    const char* what;
    std::function<void()> send;
    const char* handler_line;  // what the message's handler logs when it runs, or null
    const char* setting;       // the refusal's command name; null when carried out
    LoginErrorType type;
    const char* text;
    // For a handler that is built: whether it ran.
    std::function<bool()> reached = nullptr;
  };
  const std::vector<Case> cases = {
      {"a team lock",
       [] { api_commands::set_privacy_killswitch_cb(ParseJson(R"(["set_privacy_killswitch", {"killswitch": true}])")); },
       "MSG_SET_PRIVACY_KILLSWITCH", "set_privacy_killswitch", LOCK_TEAM, "{{SETTINGERROR.LOCK_TEAM}}"},
      {"an account lock",
       [] { PostToMainFromApi(MSG_SET_APP_LOOKUP_ENABLED, std::make_unique<BoolMessageData>(false)); },
       "MSG_SET_APP_LOOKUP_ENABLED", "set_app_lookup_enabled", LOCK_ACCOUNT, "{{SETTINGERROR.LOCK_ACCOUNT}}"},
      {"a locked Wi-Fi network",
       [] {
         api_commands::set_net_priority_cb(
             ParseJson(R"(["set_network_priority", {"network": "wifi1", "priority": 100}])"));
       },
       "MSG_SET_NET_PRIORITY", "set_network_priority", LOCK_TEAM, "{{SETTINGERROR.LOCK_TEAM}}"},
      {"a Bluetooth network under the Unknown lock",
       [] { PostToMainFromApi(MSG_SET_NET_PRIORITY, std::make_unique<SetNetworkPriorityData>("bt0", 100)); },
       "MSG_SET_NET_PRIORITY", "set_network_priority", LOCK_TEAM, "{{SETTINGERROR.LOCK_TEAM}}"},
      {"an unlocked Ethernet network",
       [] { PostToMainFromApi(MSG_SET_NET_PRIORITY, std::make_unique<SetNetworkPriorityData>("lan7", 100)); },
       "MSG_SET_NET_PRIORITY", nullptr, OK_NO_ERROR, nullptr,
       [this] { return Stored(keys::PRIORITY_SETTINGS)["lan7"] == Json::UInt(100); }},
      {"the same change made by a preset",
       [] { PostToMain(MSG_SET_PRIVACY_KILLSWITCH, std::make_unique<BoolMessageData>(true)); },
       "MSG_SET_PRIVACY_KILLSWITCH", nullptr, OK_NO_ERROR, nullptr,
       [this] { return Stored(keys::PRIVACY_SETTINGS)[keys::PRIVACY_KILLSWITCH] == true; }},
      {"the connect method, left to its own handler",
       [] { PostToMainFromApi(MSG_SET_SERVER_CONNECTBEST, std::make_unique<ConnectSettingsData>("user", "")); },
       nullptr, nullptr, OK_NO_ERROR, nullptr,
       [this] { return Stored(keys::SERVER_SETTINGS)[keys::SERVER_BESTCONNECTMETHOD] == "user"; }},
  };
  for (const Case& c : cases) {
    const std::string handler_line =
        c.handler_line ? std::string("No handling yet for engine message ") + c.handler_line : std::string();
    const size_t before = log.Count(handler_line);
    c.send();
    Handle();
    const auto events = Events();
    if (c.setting) {
      EXPECT_EQ(log.Count(handler_line), before) << c.what;
      ASSERT_EQ(events.size(), 1u) << c.what;
      EXPECT_EQ(events[0].first, "report_settings_error") << c.what;
      EXPECT_EQ(events[0].second, SettingsError(c.setting, c.type, c.text)) << c.what;
    } else if (c.reached) {
      EXPECT_TRUE(c.reached()) << c.what;
      for (const auto& event : events) EXPECT_NE(event.first, "report_settings_error") << c.what;
    } else {
      EXPECT_EQ(log.Count(handler_line), before + 1) << c.what;
      EXPECT_TRUE(events.empty()) << c.what;
    }
  }
}

TEST_F(LockedSettingFilterTest, ThePeerToPeerSwitchIsStoredAndPublishedUnlessLocked) {
  Store(keys::DEFAULT_BREVANTO_SETTINGS, "{}");
  Store(keys::NETWORK_SHARING_SETTINGS, R"({"allow_cross_directory": true})");
  api_commands::set_networksharing_p2p_enabled_cb(
      ParseJson(R"(["set_networksharing_p2p_enabled", {"p2p_enabled": true}])"));
  Handle();
  EXPECT_EQ(Stored(keys::NETWORK_SHARING_SETTINGS)["p2p_enabled"], true);
  EXPECT_EQ(Stored(keys::NETWORK_SHARING_SETTINGS)["allow_cross_directory"], true);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "report_networksharing_settings");
  EXPECT_EQ(events[0].second["p2p_enabled"], true);

  Store(keys::DEFAULT_BREVANTO_SETTINGS, R"({"networkSharingP2pEnabled": {"value": true, "locked": true}})");
  api_commands::set_networksharing_p2p_enabled_cb(
      ParseJson(R"(["set_networksharing_p2p_enabled", {"p2p_enabled": false}])"));
  Handle();
  EXPECT_EQ(Stored(keys::NETWORK_SHARING_SETTINGS)["p2p_enabled"], true);
  events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, SettingsError("set_networksharing_p2p_enabled", LOCK_TEAM, "{{SETTINGERROR.LOCK_TEAM}}"));

  // A store that held no sharing group gets one.
  Store(keys::NETWORK_SHARING_SETTINGS, "null");
  PostToMain(MSG_SET_NETWORKSHARING_P2P_ENABLED, std::make_unique<BoolMessageData>(false));
  Handle();
  EXPECT_EQ(Stored(keys::NETWORK_SHARING_SETTINGS), ParseJson(R"({"p2p_enabled": false})"));
}

}  // namespace
}  // namespace brevanto
