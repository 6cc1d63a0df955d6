// Captive-portal, local-proxy, firewall and engine-exit calls against the fake engine.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/sdklibrary/call_harness.h"

namespace brevanto_test {
namespace {

constexpr char kProxy[] =
    R"({"enabled":true,"watchlist_enabled":true,"matchMode":"denylist",)"
    R"("domains":["video.example"],"ipv4":["192.0.2.1"],"ipv6":["2001:db8::1"],)"
    R"("ports":[{"proto":"udp","port":443},{"proto":"icmp","port":0}],)"
    R"("domain_watchlist":[{"title":"Video","enabled":true,"watchedDomains":["a.example"]}]})";
constexpr char kProxyJson[] =
    R"({"domainWatchlistEnabled":true,"domains":["video.example"],"enabled":true,)"
    R"("ipv4":["192.0.2.1"],"ipv6":["2001:db8::1"],)"
    R"("ports":[{"port":443,"protocol":"udp"},{"port":0,"protocol":"icmp"}],)"
    R"("services":[{"enabled":true,"title":"Video"}]})";
constexpr char kFirewall[] =
    R"({"mode":"allowlist","domains":["a.example","b.example"],"ipv4":[],)"
    R"("ipv6":["2001:db8::2"],"ports":[{"proto":"tcp","port":1000,"portRangeEnd":2000}]})";
constexpr char kFirewallJson[] =
    R"({"domains":["a.example","b.example"],"ipv4":[],"ipv6":["2001:db8::2"],)"
    R"("mode":"allowlist","ports":[{"port":1000,"portRangeEnd":2000,"protocol":"tcp"}]})";

CallRow ProxyRow(const char* name, CallUnderTest call, const char* request,
                 const std::string& payload, bool watches_setting = true) {
  return {name,
          std::move(call),
          {Frame(request, payload)},
          watches_setting ? "5000 report_localproxy_settings report_settings_error"
                          : "5000 report_localproxy_settings",
          watches_setting ? request : "",
          {Event("report_localproxy_settings", kProxy)},
          kProxyJson};
}

CallRow FirewallRow(const char* name, CallUnderTest call, const char* request,
                    const std::string& payload) {
  return {name,
          std::move(call),
          {Frame(request, payload)},
          "5000 report_firewall_settings report_settings_error",
          request,
          {Event("report_firewall_settings", kFirewall)},
          kFirewallJson};
}

in_addr V4(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address;
}

in6_addr V6(const char* text) {
  in6_addr address{};
  inet_pton(AF_INET6, text, &address);
  return address;
}

class ListCallsTest : public ClientTest {};

TEST_F(ListCallsTest, CaptivePortalCalls) {
  const std::vector<CallRow> rows = {
      {"checkForCaptivePortals",
       SDK_CALL(CaptivePortalCheckResult, checkForCaptivePortals(cb, x)),
       {Frame("check_captive_networks")},
       "30000 report_captive_networks",
       "",
       {Event("report_captive_networks", R"({"networks":["en0","en1"]})")},
       R"(["en0","en1"])"},
      {"setCaptivePortalLoginMode on",
       SDK_CALL(CaptivePortalLoginResult, setCaptivePortalLoginMode(true, "en0", cb, x)),
       {Frame("set_cplogin_enable", R"({"enable":true,"network":"en0"})")},
       "5000 report_cplogin_network",
       "",
       {Event("report_cplogin_network", R"({"enabled":true,"network":"en0"})")},
       R"({"adapterID":"en0","enabled":true})"},
      {"setCaptivePortalLoginMode off without adapter",
       SDK_CALL(CaptivePortalLoginResult, setCaptivePortalLoginMode(false, nullptr, cb, x)),
       {Frame("set_cplogin_enable", R"({"enable":false})")},
       "5000 report_cplogin_network",
       "",
       {Event("report_cplogin_network", "{}")},
       R"({"adapterID":"","enabled":false})"},
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(ListCallsTest, LocalProxyCalls) {
  const char domains[][50] = {"a.example", "b.example"};
  const in_addr ipv4[] = {V4("192.0.2.1"), V4("198.51.100.2")};
  const in6_addr ipv6[] = {V6("2001:db8::1")};
  const BrevantoSDK_ProtocolPortPair ports[] = {{BrevantoSDK_PortProtocol_Udp, 5000, 5010},
                                                {static_cast<BrevantoSDK_PortProtocol>(9), 22, 0},
                                                {BrevantoSDK_PortProtocol_Icmp, 0, 0}};
  const std::vector<CallRow> rows = {
      {"getLocalProxySettings",
       SDK_CALL(LocalProxySettingsResult, getLocalProxySettings(cb, x)),
       {Frame("request_localproxy_settings")},
       "5000 report_localproxy_settings",
       "",
       {Event("report_localproxy_settings", kProxy)},
       kProxyJson},
      ProxyRow("setLocalProxyEnabled",
               SDK_CALL(LocalProxySettingsResult, setLocalProxyEnabled(true, cb, x)),
               "set_localproxy_enabled", R"({"enabled":true})"),
      ProxyRow("setLocalProxyDomains",
               {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
                  return c.setLocalProxyDomains(
                      2, domains,
                      &Sink::Collect<BrevantoSDK_LocalProxySettingsResult,
                                     BrevantoSDK_LocalProxySettingsResult_toJsonString>,
                      sink);
                },
                nullptr},
               "set_localproxy_domains", R"({"domains":["a.example","b.example"]})"),
      ProxyRow("setLocalProxyIPv4",
               {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
                  return c.setLocalProxyIPv4(
                      2, ipv4,
                      &Sink::Collect<BrevantoSDK_LocalProxySettingsResult,
                                     BrevantoSDK_LocalProxySettingsResult_toJsonString>,
                      sink);
                },
                nullptr},
               "set_localproxy_ipv4", R"({"ipv4":["192.0.2.1","198.51.100.2"]})"),
      ProxyRow("setLocalProxyIPv6",
               {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
                  return c.setLocalProxyIPv6(
                      1, ipv6,
                      &Sink::Collect<BrevantoSDK_LocalProxySettingsResult,
                                     BrevantoSDK_LocalProxySettingsResult_toJsonString>,
                      sink);
                },
                nullptr},
               "set_localproxy_ipv6", R"({"ipv6":["2001:db8::1"]})"),
      ProxyRow("setLocalProxyPorts",
               {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
                  return c.setLocalProxyPorts(
                      3, ports,
                      &Sink::Collect<BrevantoSDK_LocalProxySettingsResult,
                                     BrevantoSDK_LocalProxySettingsResult_toJsonString>,
                      sink);
                },
                nullptr},
               "set_localproxy_ports",
               R"({"ports":[{"port":5000,"portRangeEnd":5010,"proto":"udp"},)"
               R"({"port":22,"portRangeEnd":0},{"port":0,"portRangeEnd":0,"proto":"icmp"}]})"),
      ProxyRow("setLocalProxyPorts none",
               SDK_CALL(LocalProxySettingsResult, setLocalProxyPorts(0, nullptr, cb, x)),
               "set_localproxy_ports", R"({"ports":[]})"),
      ProxyRow(
          "setLocalProxyGlobalDomainWatchlistEnable",
          SDK_CALL(LocalProxySettingsResult, setLocalProxyGlobalDomainWatchlistEnable(true, cb, x)),
          "set_localproxy_bypass", R"({"watchlistEnabled":true})"),
      ProxyRow("setLocalProxyDomainWatchlistEnable",
               SDK_CALL(LocalProxySettingsResult,
                        setLocalProxyDomainWatchlistEnable("Video", false, cb, x)),
               "set_localproxy_domainwatchlist_enable", R"({"enabled":false,"title":"Video"})",
               /*watches_setting=*/false),
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(ListCallsTest, FirewallCalls) {
  static char domains[130][50];
  std::string hundred_domains = "[";
  for (int i = 0; i < 130; ++i) {
    std::snprintf(domains[i], sizeof(domains[i]), "d%d.example", i);
    if (i < 100) hundred_domains += std::string(i ? "," : "") + "\"" + domains[i] + "\"";
  }
  hundred_domains += "]";
  const in_addr ipv4[] = {V4("192.0.2.1")};
  const in6_addr ipv6[] = {V6("2001:db8::1"), V6("::")};
  const BrevantoSDK_ProtocolPortPair ports[] = {{BrevantoSDK_PortProtocol_Tcp, 1000, 2000}};
  const std::vector<CallRow> rows = {
      {"getFirewallSettings",
       SDK_CALL(FirewallSettingsResult, getFirewallSettings(cb, x)),
       {Frame("request_firewall_settings")},
       "5000 report_firewall_settings",
       "",
       {Event("report_firewall_settings", kFirewall)},
       kFirewallJson},
      FirewallRow("setFirewallMode denylist",
                  SDK_CALL(FirewallSettingsResult,
                           setFirewallMode(BrevantoSDK_FirewallMode_Denylist, cb, x)),
                  "set_firewall_mode", R"({"mode":"denylist"})"),
      FirewallRow("setFirewallMode outside the modes",
                  SDK_CALL(FirewallSettingsResult,
                           setFirewallMode(static_cast<BrevantoSDK_FirewallMode>(7), cb, x)),
                  "set_firewall_mode", R"({"mode":"Unknown mode"})"),
      FirewallRow("setFirewallDomains, at most 100",
                  {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
                     return c.setFirewallDomains(
                         130, domains,
                         &Sink::Collect<BrevantoSDK_FirewallSettingsResult,
                                        BrevantoSDK_FirewallSettingsResult_toJsonString>,
                         sink);
                   },
                   nullptr},
                  "set_firewall_domains", R"({"domains":)" + hundred_domains + "}"),
      FirewallRow("setFirewallPorts",
                  {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
                     return c.setFirewallPorts(
                         1, ports,
                         &Sink::Collect<BrevantoSDK_FirewallSettingsResult,
                                        BrevantoSDK_FirewallSettingsResult_toJsonString>,
                         sink);
                   },
                   nullptr},
                  "set_firewall_ports",
                  R"({"ports":[{"port":1000,"portRangeEnd":2000,"proto":"tcp"}]})"),
      FirewallRow("setFirewallIPv4",
                  {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
                     return c.setFirewallIPv4(
                         1, ipv4,
                         &Sink::Collect<BrevantoSDK_FirewallSettingsResult,
                                        BrevantoSDK_FirewallSettingsResult_toJsonString>,
                         sink);
                   },
                   nullptr},
                  "set_firewall_ipv4", R"({"ipv4":["192.0.2.1"]})"),
      FirewallRow("setFirewallIPv6",
                  {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
                     return c.setFirewallIPv6(
                         2, ipv6,
                         &Sink::Collect<BrevantoSDK_FirewallSettingsResult,
                                        BrevantoSDK_FirewallSettingsResult_toJsonString>,
                         sink);
                   },
                   nullptr},
                  "set_firewall_ipv6", R"({"ipv6":["2001:db8::1","::"]})"),
      FirewallRow("setFirewallIPv6 none",
                  SDK_CALL(FirewallSettingsResult, setFirewallIPv6(0, nullptr, cb, x)),
                  "set_firewall_ipv6", R"({"ipv6":[]})"),
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(ListCallsTest, DaemonExitQueuesTheOrderWithoutWaiting) {
  const size_t before = engine_.Requests().size();
  const BrevantoSDK_BaseResult result = client_->daemonExit();
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.errorType, BrevantoSDK_ErrorType_None);
  ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
  EXPECT_EQ(FramesFrom(before), std::vector<std::string>{Frame("exit")});

  brevantosdk::BrevantoSDK unlinked(Settings(engine_.port()));
  brevantosdk::BrevantoSDKTestPeer::dropLink(unlinked);
  EXPECT_EQ(unlinked.daemonExit().errorType, BrevantoSDK_ErrorType_SdkError);
}

}  // namespace
}  // namespace brevanto_test
