// The kill-switch rule, the stealth proxy, the local-proxy hand-over, what the tunnel may
// carry in the proxy's modes and the slots of the proxy controller's signals.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/privacy/super_secure_helper.h"
#include "base/message_ids.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "tests/app/privacy/engine_privacy_test_support.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using PrivacyProxyTest = brevanto_test::PrivacyEngineFixture;
using brevanto_test::ParseJson;

constexpr char kKillSwitchOpening[] = "opening killswitch tun";
// Contains the text of kKillSwitchClosing, so a plain search for the closing line also finds this
// one.
constexpr char kKillSwitchNotClosing[] = "not closing killswitch tun - stealth proxy is active";
constexpr char kKillSwitchClosing[] = "closing killswitch tun";

// Takes the "not closing" lines out of the count. One such line alone gives 1 - 1 = 0, and a real
// closing line next to it gives 2 - 1 = 1. The result cannot drop below zero, since each line
// subtracted was counted first.
size_t KillSwitchClosingLines(const brevanto_test::LogCapture& log) {
  return log.Count(kKillSwitchClosing) - log.Count(kKillSwitchNotClosing);
}

// Runs the rule for every state in the table, with the switch on and off, the device open and
// closed, and, for the switch off, the stealth proxy on and off. It checks the device, the log and
// the applied settings each time.
TEST_F(PrivacyProxyTest, KillSwitchRuleOverStateSwitchAndStealthProxy) {
  // The three flags say what the rule does to a closed device with the switch on and to an open
  // one with the switch off; the other combinations must change nothing.
  struct Row {
    UserState state;
    bool attaches_when_on;
    bool closes_when_off;
    bool closes_when_off_with_stealth;
  };
  // The states on the way to or from a connection open the device but do not close it, so turning
  // the switch off in mid-connect leaves the device alone. In CONNECTED and OVERLIMIT the rule
  // does neither.
  const std::vector<Row> rows = {
      {LOGGED_OUT, true, true, false},     {LOGGING_IN, true, false, false}, {LOGGED_IN, true, true, false},
      {AUTO_CONNECTING, true, false, false}, {CONNECTING, true, false, false}, {DISCONNECTING, true, false, false},
      {CONNECTED, false, false, false},    {OVERLIMIT, false, false, false},
  };
  PrivacyTestPeer state = peer();
  for (const Row& r : rows) {
    const std::string name = ToStr(r.state);
    state.SetState(r.state);

    SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH, true);
    proxy().setStealthProxy(false);
    for (bool attached_before : {false, true}) {
      SetTun(attached_before);
      brevanto_test::LogCapture log(rtc::LS_INFO);
      SuperSecureHelper::ApplyStatus();
      // An open device is left as it is: no second opening line and no new settings.
      const bool attaches = !attached_before && r.attaches_when_on;
      EXPECT_EQ(tun().GetState() == TunManager::ATTACHED, attached_before || attaches) << name;
      EXPECT_EQ(log.Count(kKillSwitchOpening), attaches ? 1u : 0u) << name;
      // Looks at the last settings applied, so it relies on SetTun leaving no older entry in the
      // list.
      EXPECT_EQ(!tun().applied.empty() && tun().applied.back().enable, attaches) << name;
    }

    SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH, false);
    for (bool stealth : {false, true}) {
      for (bool attached_before : {false, true}) {
        proxy().setStealthProxy(stealth);
        SetTun(attached_before);
        brevanto_test::LogCapture log(rtc::LS_INFO);
        SuperSecureHelper::ApplyStatus();
        const bool closes = attached_before && (stealth ? r.closes_when_off_with_stealth : r.closes_when_off);
        // The line about the stealth proxy is expected just where the device would otherwise have
        // closed. In CONNECTING, for example, the device also stays open, but without that line.
        const bool kept_for_stealth = attached_before && stealth && (r.state == LOGGED_OUT || r.state == LOGGED_IN);
        const std::string what = name + (stealth ? " stealth" : "") + (attached_before ? " attached" : " closed");
        EXPECT_EQ(tun().GetState() == TunManager::ATTACHED, attached_before && !closes) << what;
        EXPECT_EQ(KillSwitchClosingLines(log), closes ? 1u : 0u) << what;
        EXPECT_EQ(log.Count(kKillSwitchNotClosing), kept_for_stealth ? 1u : 0u) << what;
        EXPECT_EQ(!tun().applied.empty() && !tun().applied.back().enable, closes) << what;
      }
    }
  }
}

TEST_F(PrivacyProxyTest, KillSwitchRuleWithoutProxyOrEngine) {
  peer().SetState(LOGGED_IN);
  SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH, false);
  SetTun(true);
  // With no controller there is no stealth proxy to keep the device for, so the rule must close it
  // and must not fail on the null pointer.
  proxyproto::ProxyController::SetInstanceForTesting(nullptr);
  SuperSecureHelper::ApplyStatus();
  EXPECT_EQ(tun().GetState(), TunManager::CLOSED);
  // Put back before the second half, so that the missing engine is the one thing that differs
  // there.
  proxyproto::ProxyController::SetInstanceForTesting(factory_.proxy);

  // Without the engine the rule leaves the device alone.
  SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH, true);
  // The user is signed in, the switch is on and the device was closed above, so with an engine
  // this call would open it. Staying closed shows that the rule stops at the null pointer.
  Brevanto::pInstance_ = nullptr;
  SuperSecureHelper::ApplyStatus();
  // Restored before the check, so the fixture's teardown finds the engine again even if the check
  // fails.
  Brevanto::pInstance_ = &engine();
  EXPECT_EQ(tun().GetState(), TunManager::CLOSED);
}

TEST_F(PrivacyProxyTest, KillSwitchFollowsANetworkChange) {
  peer().SetState(LOGGED_IN);
  SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH, true);
  SetTun(false);
  // Nothing applies the rule by hand here: the signal alone has to lead to the open device.
  networks().RaiseOnMain([](BrevantoNetworkManager& m) { m.SignalNetworksChanged(); });
  Run(10);
  EXPECT_EQ(tun().GetState(), TunManager::ATTACHED);
}

TEST_F(PrivacyProxyTest, StealthProxyTakesTheFixedAddresses) {
  // In the order of TunnelAddresses, with the IPv6 address and its prefix length at index 3. The
  // applied settings must hold the same values.
  const std::vector<std::string> stealth = {"10.202.0.2", "10.202.0.1", "255.255.255.0",
                                            "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002/126"};
  struct Case {
    UserState state;
    // -1 lets the controller work out its own mode; any other value fixes the mode it reports.
    int forced_mode;
    bool turns_on;
  };
  // Turns on in the three states tested without a connection. It is refused in CONNECTED and
  // OVERLIMIT, and also when all traffic already goes through the proxy, as in the last row.
  const std::vector<Case> cases = {
      {LOGGED_OUT, -1, true}, {LOGGED_IN, -1, true},  {DISCONNECTING, -1, true},
      {CONNECTED, -1, false}, {OVERLIMIT, -1, false}, {LOGGED_IN, proxyproto::PROXY_ALL, false},
  };
  PrivacyTestPeer state = peer();
  proxy().v6 = true;
  for (const Case& c : cases) {
    const std::string name = std::string(ToStr(c.state)) + " mode " + std::to_string(c.forced_mode);
    state.SetState(c.state);
    proxy().forced_mode = c.forced_mode;
    proxy().setStealthProxy(false);
    // An address unlike the fixed one, so it shows whether the call replaced it or, when refused,
    // left it alone.
    state.tunnelIPv6Address() = "2001:db8::7/80";
    SetTun(false);
    // A marker for an earlier failure: a successful attach resets it to 0, and a refused call must
    // leave -5 in place.
    state.tunAttachError() = -5;
    Events();

    state.enableStealthProxy();
    main_.ProcessMessages(0);

    EXPECT_EQ(proxy().isStealthProxy(), c.turns_on) << name;
    EXPECT_EQ(tun().GetState() == TunManager::ATTACHED, c.turns_on) << name;
    // The report goes out after a successful attach too, so clients learn that the earlier error
    // is gone.
    EXPECT_EQ(CountNamed(Events(), "report_system_error"), c.turns_on ? 1u : 0u) << name;
    EXPECT_EQ(state.tunAttachError(), c.turns_on ? 0 : -5) << name;
    // A refused call must have applied nothing, so there are no last settings to look at below.
    if (!c.turns_on) {
      EXPECT_EQ(state.TunnelAddresses()[3], "2001:db8::7/80") << name;
      EXPECT_TRUE(tun().applied.empty()) << name;
      continue;
    }
    EXPECT_EQ(state.getProxyMode(), proxyproto::PROXY_ALL) << name;
    EXPECT_EQ(state.TunnelAddresses(), stealth) << name;
    ASSERT_FALSE(tun().applied.empty()) << name;
    const TunSettings& last = tun().applied.back();
    EXPECT_TRUE(last.enable) << name;
    EXPECT_FALSE(last.willReconnect) << name;
    EXPECT_EQ(last.ipv4, "10.202.0.2") << name;
    EXPECT_EQ(last.ipv4Mask, "255.255.255.0") << name;
    // The fixed address is split at the slash: the part before it goes in here and 126 becomes the
    // length.
    EXPECT_EQ(last.ipv6, "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002") << name;
    EXPECT_EQ(last.ipv6Length, 126) << name;
  }

  // The last row left the mode fixed at PROXY_ALL. Without this reset the final check on the mode
  // could not hold.
  proxy().forced_mode = -1;
  state.SetState(LOGGED_IN);
  state.disableStealthProxy();
  EXPECT_FALSE(proxy().isStealthProxy());
  EXPECT_NE(state.getProxyMode(), proxyproto::PROXY_ALL);
}

TEST_F(PrivacyProxyTest, WhatTheTunnelMayCarry) {
  constexpr char kPlaceholder[] = "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002";
  struct Case {
    bool proxy;
    int mode;
    bool can_v4, can_v6;
    std::string ipv6;
    bool v4, v6;
  };
  // Outside PROXY_ALL, IPv4 is usable and IPv6 depends on the tunnel's address: an empty one does
  // not count, and the placeholder counts in PROXY_SELECTED but not without a controller. In
  // PROXY_ALL the address no longer matters, and the controller's two abilities decide: true and
  // false give IPv4 without IPv6, even with the placeholder set.
  const std::vector<Case> cases = {
      {false, 0, false, false, "", true, false},
      {false, 0, false, false, "2001:db8::5/80", true, true},
      {false, 0, false, false, kPlaceholder, true, false},
      {true, proxyproto::PROXY_OFF, false, false, "", true, false},
      {true, proxyproto::PROXY_SELECTED, false, true, kPlaceholder, true, true},
      {true, proxyproto::PROXY_SELECTED, false, false, std::string(kPlaceholder) + "/126", true, true},
      {true, proxyproto::PROXY_CAPTIVE, false, false, "2001:db8::5/80", true, true},
      {true, proxyproto::PROXY_ALL, false, false, "2001:db8::5/80", false, false},
      {true, proxyproto::PROXY_ALL, true, true, "", true, true},
      {true, proxyproto::PROXY_ALL, true, false, std::string(kPlaceholder) + "/126", true, false},
  };
  PrivacyTestPeer state = peer();
  for (const Case& c : cases) {
    proxyproto::ProxyController::SetInstanceForTesting(c.proxy ? factory_.proxy : nullptr);
    proxy().forced_mode = c.mode;
    proxy().v4 = c.can_v4;
    proxy().v6 = c.can_v6;
    state.tunnelIPv6Address() = c.ipv6;
    const std::string name = std::string(c.proxy ? "proxy mode " + std::to_string(c.mode) : "no proxy") + " " + c.ipv6;
    // Without a controller the mode reads as 0, whatever value is forced on the unused double.
    EXPECT_EQ(state.getProxyMode(), c.proxy ? c.mode : 0) << name;
    EXPECT_EQ(state.tunnelCanUseV4(), c.v4) << name;
    EXPECT_EQ(state.tunnelCanUseV6(), c.v6) << name;
  }
  // The last row already has a controller, but the explicit reset keeps teardown independent of
  // the order of the table.
  proxyproto::ProxyController::SetInstanceForTesting(factory_.proxy);
}

TEST_F(PrivacyProxyTest, TheConnectedServerReportNamesOnlyTheDnsServersTheTunnelMayUse) {
  PrivacyTestPeer state = peer();
  proxy().forced_mode = proxyproto::PROXY_OFF;
  tun().SetIPv4Address("10.202.0.2", "10.202.0.1", "255.255.255.0");
  // The IPv4 server is named each time. The IPv6 one is added for a real tunnel address but not
  // for an empty one or the placeholder, in line with what tunnelCanUseV6 allows with the proxy
  // off.
  const struct {
    std::string ipv6;
    const char* servers;
  } cases[] = {
      {"", R"(["10.202.0.1"])"},
      {"fd0c:e2b6:032b:eda4:1234:abcd:6789:0002", R"(["10.202.0.1"])"},
      {"2001:db8::5/80", R"(["10.202.0.1","fd0c:e2b6:032b:eda4:1234:abcd:6789:0001"])"},
  };
  for (const auto& c : cases) {
    // Both the engine and the tunnel manager get the address, so the report is built from two
    // sources that agree.
    state.tunnelIPv6Address() = c.ipv6;
    tun().SetIPv6Address(c.ipv6);
    EXPECT_EQ(state.getTunnelDnsServer(), ParseJson(c.servers)) << c.ipv6;
  }
}

TEST_F(PrivacyProxyTest, LocalProxySettingsReachTheController) {
  struct Case {
    const char* name;
    bool enabled;
    int forced_mode;
    UserState state;
    std::string old_interface;
    std::string new_interface;
    bool dns_cleared;
    bool stats_started;
  };
  // The interface is handed over even when not connected, but clearing DNS also needs a connection
  // and a changed interface: "wlan9" to "eth0" clears it, "eth0" to "eth0" does not. With the
  // proxy off the interface becomes empty. PROXY_ALL acts like an enabled proxy although the
  // setting is off.
  const std::vector<Case> cases = {
      {"connected, network changed", true, -1, CONNECTED, "wlan9", "eth0", true, true},
      {"not connected", true, -1, LOGGED_IN, "wlan9", "eth0", false, false},
      {"connected, same network", true, -1, CONNECTED, "eth0", "eth0", false, true},
      {"proxy off", false, -1, CONNECTED, "wlan9", "", false, false},
      {"all traffic through the proxy", false, proxyproto::PROXY_ALL, CONNECTED, "wlan9", "eth0", true, true},
  };
  PrivacyTestPeer state = peer();
  for (const Case& c : cases) {
    SetMember(keys::LOCAL_PROXY_SETTINGS, keys::LOCAL_PROXY_ENABLED, c.enabled);
    proxy().forced_mode = c.forced_mode;
    proxy().setDefaultInterface(c.old_interface);
    proxy().stats_started = 0;
    // A non-empty list, so that clearing it can be seen; an earlier row may have emptied it.
    tun().SetSystemDnsServers({"192.0.2.53"});
    state.SetState(c.state);
    brevanto_test::LogCapture log(rtc::LS_INFO);

    state.setLocalProxySettings();

    EXPECT_EQ(proxy().getActiveConfig().enabled, c.enabled) << c.name;
    EXPECT_EQ(proxy().getCurrentDefaultInterface(), c.new_interface) << c.name;
    EXPECT_EQ(tun().GetSystemDnsServers().empty(), c.dns_cleared) << c.name;
    // The log line must appear exactly when DNS was cleared and must name both interfaces, old one
    // first.
    EXPECT_EQ(log.Contains("Clearing system DNS because default proxy network changed, old = " + c.old_interface +
                           ", new = " + c.new_interface),
              c.dns_cleared)
        << c.name;
    EXPECT_EQ(proxy().stats_started, c.stats_started ? 1 : 0) << c.name;
  }

  // Without a controller there is nothing to hand over.
  proxyproto::ProxyController::SetInstanceForTesting(nullptr);
  // The list is filled again, so keeping its one server shows that the call returned without
  // touching the tunnel.
  tun().SetSystemDnsServers({"192.0.2.53"});
  state.setLocalProxySettings();
  EXPECT_EQ(tun().GetSystemDnsServers().size(), 1u);
  proxyproto::ProxyController::SetInstanceForTesting(factory_.proxy);
}

// An already open device must see no effect at all: the old error stays at -5, no report is sent
// and no settings are applied. A closed one gets all three.
TEST_F(PrivacyProxyTest, EnableTunAttachesOnlyAClosedDevice) {
  PrivacyTestPeer state = peer();
  for (bool attached_before : {false, true}) {
    SetTun(attached_before);
    state.tunAttachError() = -5;
    Events();
    state.enableTun();
    EXPECT_EQ(tun().GetState(), TunManager::ATTACHED);
    EXPECT_EQ(state.tunAttachError(), attached_before ? -5 : 0);
    EXPECT_EQ(CountNamed(Events(), "report_system_error"), attached_before ? 0u : 1u);
    EXPECT_EQ(tun().applied.empty(), attached_before);
  }
}

TEST_F(PrivacyProxyTest, ProxySignalsReachTheEngine) {
  // A network change of the proxy publishes the networks 250 ms later, once per burst.
  Run(300);
  proxy().SignalNetworkChange();
  Run(100);
  proxy().SignalNetworkChange();
  // The signals come at 0 and 100 ms. At 340 ms an update is still waiting, because 250 ms after
  // the second signal is 350; by 360 ms it has run.
  Run(240);
  EXPECT_TRUE(Pending(MSG_UPDATE_NETWORKS));
  Run(20);
  EXPECT_FALSE(Pending(MSG_UPDATE_NETWORKS));

  struct Case {
    int mode;
    bool attached;
    bool applies_dns;
  };
  // DNS is applied when all traffic goes through the proxy and the device is open. The last two
  // rows each take away one of these conditions.
  for (const Case& c : std::vector<Case>{{proxyproto::PROXY_ALL, true, true},
                                         {proxyproto::PROXY_ALL, false, false},
                                         {proxyproto::PROXY_SELECTED, true, false}}) {
    proxy().forced_mode = c.mode;
    SetTun(c.attached);
    brevanto_test::LogCapture log(rtc::LS_INFO);
    // The slot runs within the signal call, so the log can be checked without running the message
    // loop.
    proxy().SignalStateChange();
    EXPECT_EQ(log.Contains("Applying DNS from proxy update"), c.applies_dns) << c.mode << " " << c.attached;
  }

  // Subscribed for both modes, so the mode is the one thing that decides whether the proxy's
  // statistics are reported.
  peer().statsSubscribed() = true;
  for (int mode : {proxyproto::PROXY_ALL, proxyproto::PROXY_SELECTED}) {
    proxy().forced_mode = mode;
    // Drops earlier events, so the count after the signal belongs to this mode alone.
    Events();
    proxy().SignalNewStatsAvailable();
    EXPECT_EQ(CountNamed(Events(), "report_connection_stats"), mode == proxyproto::PROXY_ALL ? 1u : 0u) << mode;
  }
  peer().statsSubscribed() = false;
}

}  // namespace
}  // namespace brevanto
