// The platform half of the tunnel device: the settings handed to the packet flow's host, and
// opening and closing the device. Engine thread only; no lock.

#include <sstream>

#include "base/outside_addresses.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tun/host_flow.h"
#include "tun/tun_manager.h"
#include "tun/tun_writer.h"

namespace brevanto {

int TunManager::LocateTun() {
  RTC_LOG(LS_INFO) << "LocateTun() - skipping initial UpdateTunSettings(false)";
  return 0;
}

void TunManager::UpdateTunSettings(bool enable, bool willReconnect) {
  RTC_LOG(LS_INFO) << "UpdateTunSettings: enable=" << enable << " willReconnect=" << willReconnect;
  const std::string dns4 = GetDnsServerV4();
  const std::string dns6 = GetDnsServerV6();
  const std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  const bool single_routing = proxyproto::net::GetRoutingMode() == proxyproto::net::ROUTING_SINGLE;
  const bool fullProxy = proxy && proxy->getMode() == proxyproto::PROXY_ALL;
  const bool stealth_v6 = ipv6Address == kStealthIPv6Address;

  bool includeV4 = true;
  bool includeV6 = false;
  if (!fullProxy) {
    if (!ipv6Address.empty()) includeV6 = !stealth_v6 || (proxy && single_routing && proxy->canProxyV6());
  } else {
    includeV4 = !ipv4Address.empty() || proxy->canProxyV4();
    if (single_routing) includeV6 = (!ipv6Address.empty() && !stealth_v6) || proxy->canProxyV6();
  }

  std::ostringstream dns;
  if (fullProxy && single_routing) {
    for (const std::string& server : systemDnsServers) {
      RTC_LOG(LS_INFO) << "Adding system DNS server " << server;
      dns << server << " ";
    }
  }
  if (includeV4 && !dns4.empty()) {
    dns << dns4;
    if (fullProxy && includeV6 && !dns6.empty()) dns << " " << dns6;
  } else if (includeV6 && !dns6.empty()) {
    dns << dns6;
  }
  std::string dnsText = dns.str();
  if (fullProxy && dnsText.empty() && includeV4) {
    RTC_LOG(LS_INFO) << "FULLPROXY: No DNS servers found, using fallback " << kFallbackDnsServerV4;
    dnsText = kFallbackDnsServerV4;
  }

  TunSettings next;
  next.enable = enable;
  next.willReconnect = willReconnect;
  next.serverIP = serverAddress.empty() ? std::string("127.0.0.1") : serverAddress;
  next.mtu = currentMtu;
  if (includeV4) {
    next.ipv4 = ipv4Address;
    next.ipv4Mask = ipv4Mask;
  }
  if (includeV6) {
    next.ipv6 = ipv6Address;
    next.ipv6Length = ipv6PrefixLength;
  }
  next.excludeRanges = excludeRanges;
  next.dnsServers = std::move(dnsText);

  if (next == cachedTunSettings) {
    RTC_LOG(LS_INFO) << "Tun settings have not changed, not applying settings";
    return;
  }
  ApplyPlatformSettings(next);
  cachedTunSettings = std::move(next);
}

void TunManager::ApplyPlatformSettings(const TunSettings& s) {
  objcSetTunSettings(s.enable, s.willReconnect, s.serverIP.c_str(), s.mtu, s.ipv4.c_str(), s.ipv4Mask.c_str(),
                     s.ipv6.c_str(), s.ipv6Length, s.excludeRanges.c_str(), s.dnsServers.c_str());
}

void TunManager::ClearCachedTunSettings() {
  RTC_LOG(LS_INFO) << "Clearing cached TUN settings to force re-application";
  cachedTunSettings = TunSettings();
}

void TunManager::UpdateExcludeRanges() {
  std::string text = kDefaultExcludeRange;
  Json::Value custom;
  if (settings* store = settings::Instance()) {
    custom = store->groupMember(brevantosettings::CONNECTION_SETTINGS, brevantosettings::CUSTOM_EXCLUDE_IP_RANGES);
  }
  if (custom.isArray()) {
    for (const Json::Value& range : custom) {
      if (range.isString()) text += "," + range.asString();
    }
  }
  RTC_LOG(LS_INFO) << "Updated exclude ranges to " << text;
  excludeRanges = text;
}

int TunManager::AttachToTun() {
  tunState.store(ATTACHED);
  UpdateExcludeRanges();
  UpdateTunSettings(true, true);
  StartTunWriter();
  if (!reader) reader = CreatePlatformReader();
  if (tunState.load() == ATTACHED) UpdateTunSettings(true, true);
  return 0;
}

void TunManager::Close(bool willReconnect) {
  RTC_LOG(LS_INFO) << "Trying to close tun... willReconnect=" << willReconnect << " state=" << tunState.load();
  if (tunState.load() == CLOSED) {
    RTC_LOG(LS_INFO) << "Tun already closed";
    return;
  }
  ipv6Address.clear();
  ipv6PrefixLength = 0;
  RTC_LOG(LS_INFO) << "Close: clearing cached tun settings before UpdateTunSettings(false)";
  ClearCachedTunSettings();
  UpdateTunSettings(false, willReconnect);
  RTC_LOG(LS_INFO) << "Close: UpdateTunSettings(false) completed";
  RTC_LOG(LS_INFO) << "Tun was closed.";
  // Closed before the writer stops, so that the proxy's packets are no longer written.
  tunState.store(CLOSED);
  StopTunWriter();
  ClearReadQueue();
  RTC_LOG(LS_INFO) << "All done closing tun.";
}

void TunManager::ApplyDNSSettings() {
  if (tunState.load() == ATTACHED) UpdateTunSettings(true, true);
}

void TunManager::AdjustMtu(int mtu) {
  RTC_LOG(LS_INFO) << "iOS got MTU estimate of " << mtu;
  if (mtu == currentMtu) return;
  currentMtu = mtu;
  if (tunState.load() == ATTACHED) UpdateTunSettings(true, true);
}

}  // namespace brevanto
