/*
 * Posts adapter-related messages to the engine and looks at what comes out: calls reaching the
 * scripted adapter manager, events published to the API, and stored settings. FromApi posts a
 * message as a client would, with team locks enforced, while FromEngine posts the same record from
 * inside, where those locks don't stop it. Reading events takes them, whereas recorded calls pile
 * up until ClearCalls, so the counts depend on when each was last emptied. The captive sign-in
 * tests let time pass with Run and count the checks asked of the service.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/engine/message_data.h"
#include "proxyproto/proxy_controller.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "tests/app/account/account_data_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::AccountEngineFixture;
using brevanto_test::ParseJson;

// Sets up one adapter for each outcome the tests need: an Ethernet one that the team settings
// lock, a free Wi-Fi one, and the client and host side of a network share. The guids are only
// labels; the scripted type decides how an adapter is treated.
class AdapterMessagesTest : public AccountEngineFixture {
 protected:
  AdapterMessagesTest() {
    peer().shouldAutoConnect() = false;
    networks().ScriptAdapterType("eth-locked", rtc::ADAPTER_TYPE_ETHERNET);
    networks().ScriptAdapterType("wifi-free", rtc::ADAPTER_TYPE_WIFI);
    networks().ScriptAdapterType("share-client", rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT);
    networks().ScriptAdapterType("share-host", rtc::ADAPTER_TYPE_NETWORKSHARE_HOST);
    // The locks name the type Ethernet, not a guid, so eth-locked is caught through its scripted
    // type. Directional modes and the daily limit boost aren't listed, so the same adapter can
    // still take those in a later test.
    Store(keys::DEFAULT_BREVANTO_SETTINGS, R"({
      "priorities": {"Ethernet": {"value": "always", "locked": true}},
      "rateLimit": {"Ethernet": {"value": 0, "locked": true}},
      "overlimitRateLimit": {"Ethernet": {"value": 0, "locked": true}},
      "monthlyLimit": {"Ethernet": {"value": 0, "locked": true}},
      "dailyLimit": {"Ethernet": {"value": 0, "locked": true}}
    })");
    // Drops whatever the setup itself caused, so that a test counts only its own calls.
    networks().ClearCalls();
  }

  // The captive-portal checks asked for `network` ("" for all networks) so far.
  size_t ChecksOf(const std::string& network) {
    size_t count = 0;
    // Argument 1 carries the network; the other arguments don't affect the count.
    for (const auto& call : service().CallsTo("CheckForCaptivePortal")) count += call.args[1] == network ? 1 : 0;
    return count;
  }
  // The arguments of every call of the adapter manager's `name`.
  std::vector<Json::Value> Applied(const std::string& name) {
    std::vector<Json::Value> calls;
    for (const auto& call : networks().Calls()) {
      // Calls are kept in order, so the first entry is the earliest one since the last ClearCalls.
      if (call.name == name) calls.push_back(call.args);
    }
    return calls;
  }
};

// Takes each message through four posts: the locked adapter from the API, a sharing host from the
// API, the free adapter from the API, and the locked adapter again from the engine. Only the first
// must fail for every row; the second depends on the row.
TEST_F(AdapterMessagesTest, PerAdapterSettingsAreRefusedWhenLockedOrSharedAndAppliedOtherwise) {
  struct Case {
    const char* what;
    uint32_t id;
    // Builds a new record for each post, because a post takes ownership of the record and every
    // row is posted four times.
    std::function<std::unique_ptr<rtc::MessageData>(const std::string&)> record;
    // The adapter manager method an accepted message ends in. The field after it is the name
    // reported in the error when the message is refused.
    const char* applier;
    const char* setting;
    // Whether the row's record is refused for share-host. For the priority row this rests on the
    // value PRIORITY_SECONDARY; the host does accept other priorities, as the next test shows.
    bool share_refused;
    // Whether an accepted change leads to a new network list being published.
    bool republishes;
  };
  const Case cases[] = {
      {"priority", MSG_SET_NET_PRIORITY,
       [](const std::string& g) { return std::make_unique<SetNetworkPriorityData>(g, PRIORITY_SECONDARY); },
       "SetNetworkPriority", "set_network_priority", true, false},
      {"rate limit", MSG_SET_NET_RATE_LIMIT,
       [](const std::string& g) { return std::make_unique<SetNetworkRateLimitData>(g, 1000, 2000); },
       "SetNetworkRateLimitBps", "set_network_ratelimit", true, false},
      {"over-limit rate", MSG_SET_NETWORK_OVERLIMIT_RATE,
       [](const std::string& g) { return std::make_unique<SetNetworkRateLimitData>(g, 3000, 3000); },
       "SetNetworkOverlimitRateLimit", "set_network_overlimit_rate", true, false},
      {"monthly limit", MSG_SET_NET_LIMIT,
       [](const std::string& g) { return std::make_unique<SetNetworkLimitData>(g, 5000, 3); }, "SetNetworkLimit",
       "set_network_limit", false, true},
      {"daily limit", MSG_SET_NET_DAILY_LIMIT,
       [](const std::string& g) { return std::make_unique<SetNetworkLimitData>(g, 6000, 0); },
       "SetNetworkDailyLimit", "set_network_daily_limit", false, true},
  };
  for (const Case& c : cases) {
    // Locked for Ethernet by the team: refused before the handler.
    networks().ClearCalls();
    FromApi(c.id, c.record("eth-locked"));
    auto events = Events();
    auto errors = Named(events, "report_settings_error");
    // An ASSERT rather than an EXPECT, since the next lines read element 0 and would go past the
    // end of an empty vector.
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0]["setting"], c.setting) << c.what;
    EXPECT_EQ(errors[0]["type"], static_cast<int>(LOCK_TEAM)) << c.what;
    EXPECT_TRUE(Applied(c.applier).empty()) << c.what;

    // A sharing adapter.
    FromApi(c.id, c.record("share-host"));
    errors = Named(Events(), "report_settings_error");
    if (c.share_refused) {
      ASSERT_EQ(errors.size(), 1u) << c.what;
      EXPECT_EQ(errors[0]["setting"], c.setting) << c.what;
      EXPECT_EQ(errors[0]["type"], static_cast<int>(INVALID_ARGUMENT)) << c.what;
      EXPECT_TRUE(Applied(c.applier).empty()) << c.what;
    } else {
      EXPECT_TRUE(errors.empty()) << c.what;
      // Exactly one call: the locked attempt before it left none, and the calls haven't been
      // cleared since.
      EXPECT_EQ(Applied(c.applier).size(), 1u) << c.what;
    }

    // Any other adapter, and the same change made by a preset even where locked.
    networks().ClearCalls();
    FromApi(c.id, c.record("wifi-free"));
    FromEngine(c.id, c.record("eth-locked"));
    // The network list is published with a delay, so the interval has to pass before the events
    // are read. For the two limit rows several accepted changes come shortly before this point,
    // and they still give a single list.
    Run(BrevantoAPI::kDebounceIntervalMs);
    events = Events();
    EXPECT_TRUE(Named(events, "report_settings_error").empty()) << c.what;
    const auto applied = Applied(c.applier);
    // One call from the API for wifi-free and one from the engine for eth-locked, in the order of
    // posting.
    ASSERT_EQ(applied.size(), 2u) << c.what;
    EXPECT_EQ(applied[0][0], "wifi-free") << c.what;
    EXPECT_EQ(Named(events, "report_networks").size(), c.republishes ? 1u : 0u) << c.what;
  }
  // The calls were last cleared within the daily-limit round, so this shows that setting a daily
  // limit doesn't touch the ordinary rate limit.
  EXPECT_EQ(Applied("SetNetworkRateLimitBps").size(), 0u);
}

// Which priorities are allowed depends on the side of the share. PRIORITY_BACKUP shows the
// difference: the host refuses it and the client takes it.
TEST_F(AdapterMessagesTest, SharingAdaptersTakeOnlyTheirPriorities) {
  struct Case {
    const char* guid;
    int32_t priority;
    const char* refusal;  // null: applied
  };
  const Case cases[] = {
      {"share-host", PRIORITY_SECONDARY, "{{SETTINGERROR.NETWORK_SHARE_HOST_PRIORITY}}"},
      {"share-host", PRIORITY_BACKUP, "{{SETTINGERROR.NETWORK_SHARE_HOST_PRIORITY}}"},
      {"share-host", PRIORITY_NEVER, nullptr},
      {"share-host", PRIORITY_AUTOMATIC, nullptr},
      {"share-client", PRIORITY_ALWAYS, "{{SETTINGERROR.NETWORK_SHARE_CLIENT_PRIORITY}}"},
      {"share-client", PRIORITY_BACKUP, nullptr},
      {"share-client", PRIORITY_NEVER, nullptr},
      // Other adapters get no range check of the engine's own.
      {"wifi-free", 7, nullptr},
  };
  for (const Case& c : cases) {
    networks().ClearCalls();
    FromApi(MSG_SET_NET_PRIORITY, std::make_unique<SetNetworkPriorityData>(c.guid, c.priority));
    const auto errors = Named(Events(), "report_settings_error");
    const auto applied = Applied("SetNetworkPriority");
    // A non-null refusal selects this branch; the error is then recognised by its type, and the
    // manager must not have been called.
    if (c.refusal) {
      ASSERT_EQ(errors.size(), 1u) << c.guid << " " << c.priority;
      EXPECT_EQ(errors[0]["type"], static_cast<int>(INVALID_ARGUMENT));
      EXPECT_TRUE(applied.empty()) << c.guid << " " << c.priority;
    } else {
      EXPECT_TRUE(errors.empty()) << c.guid << " " << c.priority;
      ASSERT_FALSE(applied.empty()) << c.guid << " " << c.priority;
      EXPECT_EQ(applied[0][0], c.guid);
      // The value arrives as it was given, so the 7 for wifi-free reaches the manager as 7.
      EXPECT_EQ(applied[0][1].asInt(), c.priority);
    }
  }
}

// Compares whole argument lists, so an additional call or a changed, added or missing argument
// fails the test. Several messages name the locked Ethernet adapter on purpose, to show that its
// locks don't cover them.
TEST_F(AdapterMessagesTest, TheUnlockedAppliersPassTheirValuesOn) {
  FromApi(MSG_SET_NET_DIRECTIONAL_MODES,
          std::make_unique<SetNetworkDirectionalModeData>("eth-locked", "strict_off", "BACKUP_OFF"));
  FromApi(MSG_ADD_NET_DAILY_LIMIT_BOOST, std::make_unique<SetNetworkLimitData>("eth-locked", 100, 0));
  FromApi(MSG_WIFI_SSID, std::make_unique<WifiSsidMessageData>("home", "aa:bb", "wlan0"));
  FromApi(MSG_CELL_NETWORK, std::make_unique<CellularMessageData>(true, "wwan0"));
  FromApi(MSG_REMOVE_ADAPTER, std::make_unique<StringMessageData>("unknown-guid"));
  FromApi(MSG_RESET_NETWORK_USAGE, std::make_unique<StringMessageData>("unknown-guid"));
  FromEngine(MSG_RESET_NETWORK_RATE_LIMIT, std::make_unique<SetNetworkRateLimitData>("ignored", 10, 20));
  // The mode names are turned into numbers on the way: strict_off arrives as 2 and BACKUP_OFF as
  // 1.
  EXPECT_EQ(Applied("SetNetworkDirectionalModes"),
            std::vector<Json::Value>{ParseJson(R"(["eth-locked", 2, 1])")});
  // Only the guid and the amount of 100 go on; the record's last value, 0 here, is left out.
  EXPECT_EQ(Applied("AddNetworkDailyLimitBoost"), std::vector<Json::Value>{ParseJson(R"(["eth-locked", 100])")});
  EXPECT_EQ(Applied("UpdateWifiSsid"), std::vector<Json::Value>{ParseJson(R"(["home", "aa:bb", "wlan0"])")});
  EXPECT_EQ(Applied("UpdateCellNetwork"), std::vector<Json::Value>{ParseJson(R"([true, "wwan0"])")});
  // Unknown guids reach the adapter manager unchanged.
  EXPECT_EQ(Applied("removeAdapter"), std::vector<Json::Value>{ParseJson(R"(["unknown-guid"])")});
  // The message holds nothing but the guid; the false is added on the engine's side.
  EXPECT_EQ(Applied("resetNetworkUsage"), std::vector<Json::Value>{ParseJson(R"(["unknown-guid", false])")});
  const auto reset = Applied("ResetNetworkRateLimit");
  ASSERT_EQ(reset.size(), 1u);
  // The arguments start with the rates 10 and 20, so the name in the record isn't passed on.
  EXPECT_EQ(reset[0][0].asUInt(), 10u);
  EXPECT_EQ(reset[0][1].asUInt(), 20u);

  FromApi(MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY, std::make_unique<BoolMessageData>(true));
  // One message has to do both: store the switch for later and hand it to the running adapter
  // manager.
  EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS)["enable_automatic_priority"], true);
  EXPECT_EQ(Applied("SetEnableAutomaticPriority"), std::vector<Json::Value>{ParseJson("[true]")});
}

// Four address rows become three entries, because the two g1 rows share a guid. The merged entry
// stands where g1 first appeared and lists its addresses in the order they were given.
TEST_F(AdapterMessagesTest, TheNetworkListMergesAddressesAndTunnelStatesByGuid) {
  networks().ScriptNetworksJson(ParseJson(R"([
    {"guid": "g1", "ip": "10.0.0.5", "name": "eth0", "sleeping": false},
    {"guid": "g2", "ip": "192.168.1.5", "name": "wlan0", "sleeping": true},
    {"guid": "g1", "ip": "fd00::5", "name": "eth0", "sleeping": false},
    {"guid": "g3", "ip": "172.16.0.5", "name": "usb0", "sleeping": false}
  ])"));
  // Tunnels are attached to networks by guid, so the one for "elsewhere" finds no network and adds
  // no entry. A true "cnnct" is published as connection state 2 and a false one as 1.
  channel().ScriptTunnelConnections(ParseJson(R"([
    {"guid": "g1", "cnnct": true, "localIp": "10.0.0.5", "privateIp": "100.64.0.2", "protocol": "udp", "numConns": 2},
    {"guid": "g1", "cnnct": false, "localIp": "fd00::5", "privateIp": "100.64.0.3", "protocol": "tcp", "numConns": 1},
    {"guid": "g3", "cnnct": false, "localIp": "172.16.0.5", "privateIp": "", "protocol": "udp", "numConns": 0},
    {"guid": "elsewhere", "cnnct": true}
  ])"));
  struct Case {
    UserState state;
    int sleeping_state;
  };
  for (const Case& c : {Case{LOGGED_IN, 0}, Case{CONNECTED, 2}, Case{OVERLIMIT, 2}}) {
    account().SetState(c.state);
    account().UpdateNetworks();
    // Network changes of the host may publish the list too; every list is built alike.
    Run(BrevantoAPI::kDebounceIntervalMs * 3);
    const auto reports = Sent("report_networks");
    ASSERT_FALSE(reports.empty());
    const Json::Value& list = reports.back();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["guid"], "g1");
    EXPECT_EQ(list[0]["ipList"], ParseJson(R"(["10.0.0.5", "fd00::5"])"));
    // The tunnels of g1 are in states 2 and 1, and the entry as a whole shows 2.
    EXPECT_EQ(list[0]["connectionState"], 2);
    EXPECT_EQ(list[0]["tunnelStateList"], ParseJson(R"([
      {"localIp": "10.0.0.5", "privateIp": "100.64.0.2", "connectionState": 2, "protocol": "udp", "numConns": 2},
      {"localIp": "fd00::5", "privateIp": "100.64.0.3", "connectionState": 1, "protocol": "tcp", "numConns": 1}
    ])"));
    EXPECT_EQ(list[1]["guid"], "g2");
    EXPECT_EQ(list[1]["tunnelStateList"], ParseJson("[]"));
    // The sleeping g2 has no tunnel to take a state from, so its state follows the user's: 0 while
    // only logged in, 2 when connected or over the limit.
    EXPECT_EQ(list[1]["connectionState"], c.sleeping_state) << ToStr(c.state);
    // The awake g3 has one tunnel that isn't connected, which gives 1 whatever the user state.
    EXPECT_EQ(list[2]["connectionState"], 1);
  }
  account().SetState(LOGGED_OUT);
}

// While connected, the name in the message is used as given: it is reported, set as the captive
// interface and checked again every five seconds until the disable message arrives.
TEST_F(AdapterMessagesTest, CaptiveSignInWhileConnectedRechecksTheNamedNetworkUntilSwitchedOff) {
  account().SetState(CONNECTED);
  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(true);
  FromApi(MSG_SET_CPLOGIN_ENABLE, std::make_unique<StringMessageData>("g-captive"));
  const auto reported = Sent("report_cplogin_network");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], ParseJson(R"({"enabled": true, "network": "g-captive"})"));
  EXPECT_EQ(proxy->getCurrentCaptiveInterface(), "g-captive");

  // Pins the period from both sides: nothing after 4990 ms, the first check at 5000 ms and the
  // second at 10000 ms.
  Run(4990);
  EXPECT_EQ(ChecksOf("g-captive"), 0u);
  Run(10);
  EXPECT_EQ(ChecksOf("g-captive"), 1u);
  Run(5000);
  EXPECT_EQ(ChecksOf("g-captive"), 2u);

  // Off: the re-check stops, the network counts as working and all networks are checked.
  networks().ClearCalls();
  service().ClearCalls();
  // This message names no network, so the engine has to remember g-captive from the enable message
  // to report it as working below.
  FromApi(MSG_SET_CPLOGIN_DISABLE);
  EXPECT_EQ(Applied("OnNetworkAttemptSuccess"), std::vector<Json::Value>{ParseJson(R"(["g-captive", true])")});
  EXPECT_EQ(proxy->getCurrentCaptiveInterface(), "");
  // At one check every five seconds, 20 seconds would have brought four more for g-captive.
  Run(20000);
  EXPECT_EQ(ChecksOf("g-captive"), 0u);
  EXPECT_GE(ChecksOf(""), 1u);
  account().SetState(LOGGED_OUT);
}

// Without a connection the engine goes by the networks it gets from the adapter manager, not by
// the name in the message. Two of them leave the choice open, so it reports a system error and
// starts nothing.
TEST_F(AdapterMessagesTest, CaptiveSignInWhileDisconnectedNeedsExactlyOneNetwork) {
  networks().ScriptRequestNetworks({"wlan0", "eth0"}, 2);
  FromApi(MSG_SET_CPLOGIN_ENABLE, std::make_unique<StringMessageData>("given"));
  auto events = Events();
  ASSERT_EQ(Named(events, "report_system_error").size(), 1u);
  EXPECT_TRUE(Named(events, "report_cplogin_network").empty());
  // Long enough for two rounds of the periodic check, had one been started for any of the three
  // names.
  Run(10000);
  EXPECT_EQ(ChecksOf("wlan0") + ChecksOf("eth0") + ChecksOf("given"), 0u);

  // One network: that one, whatever name was given.
  networks().ScriptRequestNetworks({"wlan0"}, 1);
  FromApi(MSG_SET_CPLOGIN_ENABLE, std::make_unique<StringMessageData>("given"));
  const auto reported = Sent("report_cplogin_network");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["network"], "wlan0");
  Run(5000);
  // The periodic check follows the network that was reported, not the name that was given.
  EXPECT_EQ(ChecksOf("wlan0"), 1u);
  EXPECT_EQ(ChecksOf("given"), 0u);
  FromApi(MSG_SET_CPLOGIN_DISABLE);
}

}  // namespace
}  // namespace brevanto
