// Captive-portal, local-proxy and firewall calls, and the order to stop the engine.

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/list_payloads.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

using ProxyResult = BrevantoSDK_LocalProxySettingsResult;
using FirewallResult = BrevantoSDK_FirewallSettingsResult;

constexpr int64_t kCaptiveCheckTimeoutMs = 30000;

Json::Value Member(const char* name, Json::Value value) {
  Json::Value payload;
  payload[name] = std::move(value);
  return payload;
}

ProxyResult RunProxySetter(WebsocketImpl* link, PlainCall call,
                           ResultCallback<ProxyResult> callback, void* context) {
  return runPlainCall<ProxyResult>(link, call, callback, context, setLocalProxyResult);
}

FirewallResult RunFirewallSetter(WebsocketImpl* link, const char* request, Json::Value payload,
                                 ResultCallback<FirewallResult> callback, void* context) {
  return runPlainCall<FirewallResult>(
      link, settingCall(request, std::move(payload), events::kFirewallSettings), callback, context,
      setFirewallResult);
}

}  // namespace

BrevantoSDK_BaseResult BrevantoSDK::daemonExit() {
  BrevantoSDK_BaseResult result{};
  if (!websocket) {
    noWebsocketImplementation(result);
    return result;
  }
  websocket->sendRequest("exit");
  return result;
}

BrevantoSDK_CaptivePortalCheckResult BrevantoSDK::checkForCaptivePortals(
    ResultCallback<BrevantoSDK_CaptivePortalCheckResult> callback, void* context) {
  PlainCall call = oneShotCall("check_captive_networks", Json::Value(), events::kCaptiveNetworks);
  call.timeout = kCaptiveCheckTimeoutMs;
  return runPlainCall<BrevantoSDK_CaptivePortalCheckResult>(websocket.get(), call, callback,
                                                            context, setCaptiveNetworksResult);
}

BrevantoSDK_CaptivePortalLoginResult BrevantoSDK::setCaptivePortalLoginMode(
    bool enable, const char* adapterID,
    ResultCallback<BrevantoSDK_CaptivePortalLoginResult> callback, void* context) {
  if (enable && adapterID == nullptr) {
    return refusedCall<BrevantoSDK_CaptivePortalLoginResult>(invalidArgument);
  }
  Json::Value payload;
  payload["enable"] = enable;
  if (adapterID != nullptr) payload["network"] = adapterID;
  return runPlainCall<BrevantoSDK_CaptivePortalLoginResult>(
      websocket.get(), oneShotCall("set_cplogin_enable", payload, events::kCaptivePortalLogin),
      callback, context, [](BrevantoSDK_CaptivePortalLoginResult& r, const Json::Value& report) {
        r.enabled = memberBool(report, "enabled");
        copyText(r.adapterID, memberText(report, "network"));
      });
}

ProxyResult BrevantoSDK::getLocalProxySettings(ResultCallback<ProxyResult> callback,
                                               void* context) {
  return RunProxySetter(
      websocket.get(),
      subscriptionCall("request_localproxy_settings", Json::Value(), events::kLocalProxySettings),
      callback, context);
}

ProxyResult BrevantoSDK::setLocalProxyEnabled(bool enable, ResultCallback<ProxyResult> callback,
                                              void* context) {
  return RunProxySetter(
      websocket.get(),
      settingCall("set_localproxy_enabled", Member("enabled", enable), events::kLocalProxySettings),
      callback, context);
}

ProxyResult BrevantoSDK::setLocalProxyDomains(uint16_t count, const char (*domains)[50],
                                              ResultCallback<ProxyResult> callback, void* context) {
  if (missingList(count, domains)) return refusedCall<ProxyResult>(invalidArgument);
  return RunProxySetter(
      websocket.get(),
      settingCall("set_localproxy_domains", Member("domains", domainListPayload(count, domains)),
                  events::kLocalProxySettings),
      callback, context);
}

ProxyResult BrevantoSDK::setLocalProxyIPv4(uint16_t count, const struct in_addr* addresses,
                                           ResultCallback<ProxyResult> callback, void* context) {
  if (missingList(count, addresses)) return refusedCall<ProxyResult>(invalidArgument);
  return RunProxySetter(
      websocket.get(),
      settingCall("set_localproxy_ipv4", Member("ipv4", ipv4ListPayload(count, addresses)),
                  events::kLocalProxySettings),
      callback, context);
}

ProxyResult BrevantoSDK::setLocalProxyIPv6(uint16_t count, const struct in6_addr* addresses,
                                           ResultCallback<ProxyResult> callback, void* context) {
  if (missingList(count, addresses)) return refusedCall<ProxyResult>(invalidArgument);
  return RunProxySetter(
      websocket.get(),
      settingCall("set_localproxy_ipv6", Member("ipv6", ipv6ListPayload(count, addresses)),
                  events::kLocalProxySettings),
      callback, context);
}

ProxyResult BrevantoSDK::setLocalProxyPorts(uint16_t count,
                                            const BrevantoSDK_ProtocolPortPair* ports,
                                            ResultCallback<ProxyResult> callback, void* context) {
  if (missingList(count, ports)) return refusedCall<ProxyResult>(invalidArgument);
  return RunProxySetter(
      websocket.get(),
      settingCall("set_localproxy_ports", Member("ports", portListPayload(count, ports)),
                  events::kLocalProxySettings),
      callback, context);
}

ProxyResult BrevantoSDK::setLocalProxyGlobalDomainWatchlistEnable(
    bool enable, ResultCallback<ProxyResult> callback, void* context) {
  return RunProxySetter(websocket.get(),
                        settingCall("set_localproxy_bypass", Member("watchlistEnabled", enable),
                                    events::kLocalProxySettings),
                        callback, context);
}

ProxyResult BrevantoSDK::setLocalProxyDomainWatchlistEnable(const char* title, bool enable,
                                                            ResultCallback<ProxyResult> callback,
                                                            void* context) {
  if (anyNull({title})) return refusedCall<ProxyResult>(invalidArgument);
  Json::Value payload;
  payload["title"] = title;
  payload["enabled"] = enable;
  return RunProxySetter(
      websocket.get(),
      oneShotCall("set_localproxy_domainwatchlist_enable", payload, events::kLocalProxySettings),
      callback, context);
}

FirewallResult BrevantoSDK::getFirewallSettings(ResultCallback<FirewallResult> callback,
                                                void* context) {
  return runPlainCall<FirewallResult>(
      websocket.get(),
      subscriptionCall("request_firewall_settings", Json::Value(), events::kFirewallSettings),
      callback, context, setFirewallResult);
}

FirewallResult BrevantoSDK::setFirewallMode(BrevantoSDK_FirewallMode mode,
                                            ResultCallback<FirewallResult> callback,
                                            void* context) {
  return RunFirewallSetter(websocket.get(), "set_firewall_mode",
                           Member("mode", BrevantoSDK_FirewallMode_toString(mode)), callback,
                           context);
}

FirewallResult BrevantoSDK::setFirewallDomains(uint16_t count, const char (*domains)[50],
                                               ResultCallback<FirewallResult> callback,
                                               void* context) {
  if (missingList(count, domains)) return refusedCall<FirewallResult>(invalidArgument);
  return RunFirewallSetter(websocket.get(), "set_firewall_domains",
                           Member("domains", domainListPayload(count, domains)), callback, context);
}

FirewallResult BrevantoSDK::setFirewallPorts(uint16_t count,
                                             const BrevantoSDK_ProtocolPortPair* ports,
                                             ResultCallback<FirewallResult> callback,
                                             void* context) {
  if (missingList(count, ports)) return refusedCall<FirewallResult>(invalidArgument);
  return RunFirewallSetter(websocket.get(), "set_firewall_ports",
                           Member("ports", portListPayload(count, ports)), callback, context);
}

FirewallResult BrevantoSDK::setFirewallIPv4(uint16_t count, const struct in_addr* addresses,
                                            ResultCallback<FirewallResult> callback,
                                            void* context) {
  if (missingList(count, addresses)) return refusedCall<FirewallResult>(invalidArgument);
  return RunFirewallSetter(websocket.get(), "set_firewall_ipv4",
                           Member("ipv4", ipv4ListPayload(count, addresses)), callback, context);
}

FirewallResult BrevantoSDK::setFirewallIPv6(uint16_t count, const struct in6_addr* addresses,
                                            ResultCallback<FirewallResult> callback,
                                            void* context) {
  if (missingList(count, addresses)) return refusedCall<FirewallResult>(invalidArgument);
  return RunFirewallSetter(websocket.get(), "set_firewall_ipv6",
                           Member("ipv6", ipv6ListPayload(count, addresses)), callback, context);
}

}  // namespace brevantosdk
