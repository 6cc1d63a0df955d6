// Steps that prepare the local flow proxy: its tunnel addresses, the networks it may use and
// what the application blocker learns about IPv6. Called by the local-proxy set-up on
// "main".

#include <json/value.h>

#include <string>

#include "app/engine/brevanto.h"
#include "net/networkdata.h"
#include "networksharing/peer_adapter_guid.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

std::string ProxyEntryText(const Json::Value& entry, const char* key) {
  const Json::Value& value = entry[key];
  return value.isString() ? value.asString() : std::string();
}

// Networks the proxy must not use: those the user set to never, the sharing host's own
// adapters, and sharing-client adapters that are proxy-only or carry no proxy.
bool KeptFromProxy(const Json::Value& entry) {
  const Json::Value& priority = entry["workingPriority"];
  if (priority.isIntegral() && priority.asLargestInt() == PRIORITY_NEVER) return true;
  const rtc::AdapterType type = AdapterStringToType(ProxyEntryText(entry, "type"));
  if (type == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST) return true;
  if (type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT) {
    return networksharing::isPeerAsHostUnboundProxyOnlyAdapterGuid(ProxyEntryText(entry, "guid")) ||
           ProxyEntryText(entry, "proxy_url").empty();
  }
  return false;
}

}  // namespace

void Brevanto::configureProxyTunConfig(proxyproto::ProxyConfig& config, bool with_dns) {
  config.ipv4 = tunnelIPv4Address;
  config.ipv4_gateway = tunnelIPv4Gateway;
  config.ipv6 = tunnelIPv6Address;
  // The tunnel's IPv6 peer, which also answers DNS.
  config.ipv6_gateway = TunManager::kTunnelIPv6DnsServer;
  if (!tunManager) return;
  config.mtu = tunManager->GetCurrentMtu();
  if (with_dns) {
    config.ipv6_dns = tunManager->GetFirstDnsServerOfFamily(AF_INET6, false);
    config.ipv4_dns = tunManager->GetFirstDnsServerOfFamily(AF_INET, false);
  }
}

void Brevanto::setLocalProxyInterfaceList(proxyproto::ProxyController& controller) {
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  NetworkDataList networks;
  if (manager) {
    Json::Value entries(Json::arrayValue);
    manager->GetNetworksJson(entries, false, false);
    for (const Json::Value& entry : entries) {
      if (!entry.isObject() || KeptFromProxy(entry)) continue;
      const std::string ip = ProxyEntryText(entry, "ip");
      rtc::IPAddress address;
      if (!rtc::IPFromString(ip, &address)) continue;
      NetworkData data;
      if (manager->GetNetworkData(&data, ProxyEntryText(entry, "guid"), address.family(), ip)) networks.push_back(data);
    }
  }
  controller.setNetworkList(networks);
}

void Brevanto::updateAppBlockerIPv6Status(proxyproto::ProxyController& controller) {
  updateAppBlockerIPv6Status(&controller);
}

void Brevanto::updateAppBlockerIPv6Status(proxyproto::ProxyController* controller) {
  // The fixed private address stands in when the server gave the tunnel no IPv6 address.
  const bool tunnel = !tunnelIPv6Address.empty() && tunnelIPv6Address != TunManager::kStealthIPv6Address;
  const bool proxy = controller && controller->canProxyV6();
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) blocker->setIPv6Status(tunnel, proxy);
}

}  // namespace brevanto
