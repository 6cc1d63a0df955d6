// Share networks: a sharing peer's adapter as a network of its own, kept beside the
// enumerated networks, and the adapter records the engine's side services read.

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "networksharing/peer_adapter_guid.h"
#include "rtc_base/logging.h"
#include "route/routemanager.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_network_store.h"

namespace brevanto {
namespace {

bool IsSharingAdapter(rtc::AdapterType type) {
  return type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT || type == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST;
}

bool IsGuidSeparator(char c) {
  return c == networksharing::kPeerAsHostSeparator[0] || c == networksharing::kPeerAsClientSeparator[0];
}

// `guid` is `prefix` itself or an adapter below it: the prefix ends at a separator of the
// peer guid forms. "U/1" thus takes "U/1/x" along, but not "U/10".
bool IsSameOrBelow(const std::string& guid, const std::string& prefix) {
  if (guid.compare(0, prefix.size(), prefix) != 0) return false;
  return guid.size() == prefix.size() || IsGuidSeparator(prefix.back()) || IsGuidSeparator(guid[prefix.size()]);
}

// Masked public addresses ("203.0.113.x") read as the address of their network.
rtc::IPAddress ParsePublicIp(std::string text) {
  std::replace(text.begin(), text.end(), 'x', '0');
  rtc::IPAddress ip;
  if (!rtc::IPFromString(text, &ip)) return rtc::IPAddress();
  return ip;
}

}  // namespace

void BrevantoNetworkManager::ToNetworkData(NetworkData* out, const BrevantoNetwork& network) const {
  const std::string guid = network.guid();
  const Json::Value* record = FindDynamicRecord(network);
  out->guid = guid;
  out->name = getFriendlyName(guid);
  if (out->name.empty()) out->name = guid;
  out->description = network.description();
  out->adapterType = getAdapterType(guid);
  if (out->adapterType == rtc::ADAPTER_TYPE_UNKNOWN) out->adapterType = network.type();
  out->isp = record ? netstore::Text(netstore::Find(*record, "isp")) : std::string();
  out->priority = GetNetworkPriority(guid, true);
  out->countryCode = record ? netstore::Text(netstore::Find(*record, "countryCode")) : std::string();
  out->ssid = network.ssid;
  out->ip = network.GetBestIP();
  out->prefixLength = static_cast<uint32_t>(network.prefix_length());
  out->scopeId = static_cast<uint32_t>(network.scope_id());
  out->publicIp = record ? ParsePublicIp(netstore::Text(netstore::Find(*record, "publicIp"))) : rtc::IPAddress();
  out->gateway = RouteManager::GetGateway(guid, out->ip.family());
  if (IsSharingAdapter(out->adapterType) && record) {
    out->name = netstore::Text(netstore::Find(*record, "name"));
    out->description = netstore::Text(netstore::Find(*record, "description"));
  }
  if (!network.proxy_url.empty()) {
    out->proxyCredentials = network.proxy_credentials;
    out->proxyUrl = network.proxy_url;
  }
}

void BrevantoNetworkManager::CreateShareNetwork(const std::string& guid, rtc::AdapterType type,
                                                const NetworkData& peer, const std::string& peer_network_name) {
  const std::string address = peer.ip.ToString();
  BrevantoNetworkPtr network;
  auto existing = std::find_if(share_networks_.begin(), share_networks_.end(),
                               [&](const BrevantoNetworkPtr& n) { return n->guid() == guid; });
  if (existing != share_networks_.end()) {
    const std::vector<rtc::InterfaceAddress>& ips = (*existing)->GetIPs();
    const auto same = [&](const rtc::InterfaceAddress& ip) { return static_cast<const rtc::IPAddress&>(ip) == peer.ip; };
    if (std::any_of(ips.begin(), ips.end(), same)) {
      RTC_LOG(LS_INFO) << "existing share network for " << guid << " " << address;
      network = *existing;
    } else {
      RTC_LOG(LS_INFO) << "changed ip on share network for " << guid << " " << address;
      share_networks_.erase(existing);
    }
  }
  if (!network) {
    const BrevantoNetwork* base = nullptr;
    bool found = peer.unbound != 0;
    if (!found) {
      for (const BrevantoNetworkPtr& candidate : networks_) {
        const bool match = type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT ? candidate->description() == peer_network_name
                           : type == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST ? candidate->description() == peer.description
                                                                          : true;
        if (match) {
          base = candidate.get();
          break;
        }
      }
      found = base != nullptr;
    }
    if (!found) {
      RTC_LOG(LS_ERROR) << "failed to make share network for " << guid << " " << address;
    } else {
      RTC_LOG(LS_INFO) << "making new share network for " << guid << " " << address;
      network = std::make_shared<BrevantoNetwork>(guid, peer.description, peer.ip, base ? base->prefix_length() : 0,
                                                  type, nullptr);
      network->set_type(type);
      network->AddIP(rtc::InterfaceAddress(peer.ip));
      network->set_scope_id(peer.scopeId != 0 ? static_cast<int>(peer.scopeId) : (base ? base->scope_id() : 0));
      network->ssid = peer.ssid;
      network->set_peer_network_name(peer_network_name);
      share_networks_.push_back(network);
    }
  }
  if (network) {
    network->proxy_credentials = peer.proxyCredentials;
    network->proxy_url = peer.proxyUrl;
    Json::Value& networks = dynamic_connection_data_[DYNAMIC_NETWORK_DATA_NETWORKS];
    if (!networks.isObject()) networks = Json::Value(Json::objectValue);
    Json::Value& entry = networks[getDynamicNetworkDataKeyFor(network)];
    if (!entry.isObject()) entry = Json::Value(Json::objectValue);
    Json::Value shared(Json::objectValue);
    shared["name"] = peer.name;
    shared["description"] = peer.description;
    shared["isp"] = peer.isp;
    shared["countryCode"] = peer.countryCode;
    shared["ssid"] = peer.ssid;
    shared["publicIp"] = peer.publicIp.ToString();
    entry[DYNAMIC_NETWORK_DATA_SHARED_NETWORK] = std::move(shared);
  }
  UpdateSleepingNetworks();
  scheduleNetworkChangeSignal(false);
}

void BrevantoNetworkManager::RemoveShareNetwork(const std::string& prefix) {
  if (prefix.empty()) return;
  bool removed = false;
  for (auto it = share_networks_.begin(); it != share_networks_.end();) {
    if (IsSameOrBelow((*it)->guid(), prefix)) {
      RTC_LOG(LS_INFO) << "removing share network " << prefix;
      it = share_networks_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) scheduleNetworkChangeSignal(false);
}

bool BrevantoNetworkManager::GetNetworkData(NetworkData* out, const std::string& guid, int family,
                                            const std::string& address) const {
  for (const BrevantoNetworkList* networks : {&networks_, &share_networks_}) {
    for (const BrevantoNetworkPtr& network : *networks) {
      if (network->guid() != guid) continue;
      const rtc::IPAddress best = network->GetBestIP();
      if (family != AF_UNSPEC && best.family() != family) continue;
      if (!address.empty() && best.ToString() != address) continue;
      if (out) ToNetworkData(out, *network);
      return true;
    }
  }
  return false;
}

}  // namespace brevanto
