// Facts learned while the engine runs: public addresses of networks and the ISP behind each,
// Wi-Fi and cellular names, the cached networks, and the lookups that keep the ISP facts
// fresh. The document "cached_dynamic_network_data" holds the addresses and ISP facts:
//   {"networks": {key: {"publicIp": [...], "oldPublicIp": [...], "lastCheck": ms}},
//    "publicIps": {address: {"type", "isp", "countryCode", "publicIp"}}}

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_network_store.h"

namespace brevanto {

const char DYNAMIC_NETWORK_DATA_NETWORKS[] = "networks";
const char DYNAMIC_NETWORK_DATA_PUBLIC_IPS[] = "publicIps";
const char DYNAMIC_NETWORK_DATA_SHARED_NETWORK[] = "sharedNetwork";

namespace {

constexpr char kPublicIp[] = "publicIp";
constexpr char kOldPublicIp[] = "oldPublicIp";
constexpr char kLastCheck[] = "lastCheck";
constexpr char kType[] = "type";
constexpr char kIsp[] = "isp";
constexpr char kCountryCode[] = "countryCode";
constexpr char kGuid[] = "guid";
constexpr char kProtocol[] = "protocol";
constexpr char kPrivateIp[] = "privateIp";
constexpr char kLocalIp[] = "localIp";
// Tunnel connections over the WebSocket transport show no public address of their network.
constexpr char kWebSocketProtocol[] = "https";
constexpr char kAllWifiAdapters[] = "*";

bool IsShareNetwork(const rtc::Network& network) {
  return network.type() == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT ||
         network.type() == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST;
}

// A Wi-Fi network keeps its facts across adapters and addresses while it is the same access
// point, a cellular one while it is the same mobile network.
std::string DynamicKeyOf(const BrevantoNetwork& network) {
  if (network.type() == rtc::ADAPTER_TYPE_WIFI && !network.bssid.empty()) return network.bssid;
  if (network.type() == rtc::ADAPTER_TYPE_CELLULAR && !network.cell_network_name.empty()) {
    return network.cell_network_name;
  }
  if (IsShareNetwork(network)) return network.guid();
  return network.guid() + network.GetBestIP().ToString();
}

// The object member `key` of `parent`, made an object when it is anything else.
Json::Value& ObjectMember(Json::Value& parent, const char* key) {
  if (!parent.isObject()) parent = Json::Value(Json::objectValue);
  Json::Value& member = parent[key];
  if (!member.isObject()) member = Json::Value(Json::objectValue);
  return member;
}

bool ArrayHolds(const Json::Value& array, const std::string& text) {
  if (!array.isArray()) return false;
  return std::any_of(array.begin(), array.end(), [&](const Json::Value& item) { return netstore::Text(&item) == text; });
}

bool ArraysShareText(const Json::Value& a, const Json::Value& b) {
  if (!a.isArray()) return false;
  return std::any_of(a.begin(), a.end(), [&](const Json::Value& item) {
    return item.isString() && ArrayHolds(b, item.asString());
  });
}

}  // namespace

std::string BrevantoNetworkManager::getDynamicNetworkDataKeyFor(const BrevantoNetworkPtr& network) const {
  return DynamicKeyOf(*network);
}

std::string BrevantoNetworkManager::getDynamicNetworkDataKeyFor(const std::string& guid) const {
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->guid() == guid) return DynamicKeyOf(*network);
  }
  return guid;
}

std::string BrevantoNetworkManager::getDynamicNetworkDataKeyFor(const rtc::IPAddress& address) const {
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->GetBestIP() == address) return DynamicKeyOf(*network);
  }
  return address.ToString();
}

const Json::Value* BrevantoNetworkManager::FindDynamicRecord(const BrevantoNetwork& network,
                                                             std::string* public_ip) const {
  const Json::Value* entries = netstore::Find(dynamic_connection_data_, DYNAMIC_NETWORK_DATA_NETWORKS);
  const Json::Value* entry = entries ? netstore::Find(*entries, DynamicKeyOf(network)) : nullptr;
  if (!entry) return nullptr;
  const Json::Value* addresses = netstore::Find(*entry, kPublicIp);
  const Json::Value* facts = netstore::Find(dynamic_connection_data_, DYNAMIC_NETWORK_DATA_PUBLIC_IPS);
  if (addresses && addresses->isArray() && facts) {
    for (const Json::Value& address : *addresses) {
      const std::string text = netstore::Text(&address);
      const Json::Value* found = netstore::Find(*facts, text);
      if (!found || !found->isObject()) continue;
      if (public_ip) *public_ip = text;
      return found;
    }
  }
  // A share network's entry holds the peer's facts instead.
  return netstore::Find(*entry, DYNAMIC_NETWORK_DATA_SHARED_NETWORK);
}

const Json::Value* BrevantoNetworkManager::FindDynamicRecord(const std::string& guid) const {
  for (const BrevantoNetworkList* list : {&networks_, &share_networks_}) {
    for (const BrevantoNetworkPtr& network : *list) {
      if (network->guid() == guid) return FindDynamicRecord(*network);
    }
  }
  return nullptr;
}

Json::Value BrevantoNetworkManager::getDynamicNetworkDataObjectFor(const BrevantoNetworkPtr& network) {
  std::string public_ip;
  const Json::Value* record = FindDynamicRecord(*network, &public_ip);
  if (!record) return Json::Value();
  Json::Value copy = *record;
  // A fact entry saved without its own address gets it back (the copy is as it was read).
  if (!public_ip.empty() && !record->isMember(kPublicIp)) {
    ObjectMember(dynamic_connection_data_, DYNAMIC_NETWORK_DATA_PUBLIC_IPS)[public_ip][kPublicIp] = public_ip;
  }
  return copy;
}

Json::Value BrevantoNetworkManager::getDynamicNetworkDataObjectFor(const std::string& guid) {
  for (const BrevantoNetworkList* list : {&networks_, &share_networks_}) {
    for (const BrevantoNetworkPtr& network : *list) {
      if (network->guid() == guid) return getDynamicNetworkDataObjectFor(network);
    }
  }
  return Json::Value();
}

Json::Value BrevantoNetworkManager::getDynamicNetworkDataObjectFor(const rtc::IPAddress& address) {
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->GetBestIP() == address) return getDynamicNetworkDataObjectFor(network);
  }
  return Json::Value();
}

Json::Value BrevantoNetworkManager::getIspDataForIP(const std::string& public_ip) const {
  const Json::Value* facts = netstore::Find(dynamic_connection_data_, DYNAMIC_NETWORK_DATA_PUBLIC_IPS);
  const Json::Value* found = facts ? netstore::Find(*facts, public_ip) : nullptr;
  return found ? *found : Json::Value();
}

std::string BrevantoNetworkManager::DynamicRecordText(const std::string& guid, const char* member) const {
  const Json::Value* record = FindDynamicRecord(guid);
  return record ? netstore::Text(netstore::Find(*record, member)) : std::string();
}

std::string BrevantoNetworkManager::GetISP(const std::string& guid) const { return DynamicRecordText(guid, kIsp); }

std::string BrevantoNetworkManager::GetISPType(const std::string& guid) const { return DynamicRecordText(guid, kType); }

std::string BrevantoNetworkManager::GetISPCountryCode(const std::string& guid) const {
  return DynamicRecordText(guid, kCountryCode);
}

std::string BrevantoNetworkManager::GetPublicIP(const std::string& guid) const {
  return DynamicRecordText(guid, kPublicIp);
}

void BrevantoNetworkManager::SetDynamicConnectionData(const Json::Value& data) {
  if (!data.isObject()) return;
  bool changed = false;
  for (const std::string& adapter_address : data.getMemberNames()) {
    const Json::Value& value = data[adapter_address];
    if (!value.isObject()) continue;
    const std::string ip = netstore::Text(netstore::Find(value, kPublicIp));
    const Json::Value* type = netstore::Find(value, kType);
    const Json::Value* isp = netstore::Find(value, kIsp);
    const Json::Value* country = netstore::Find(value, kCountryCode);
    if (type && isp && country) {
      Json::Value& facts = ObjectMember(dynamic_connection_data_, DYNAMIC_NETWORK_DATA_PUBLIC_IPS);
      const Json::Value* stored = netstore::Find(facts, ip);
      const bool same = stored && stored->isObject() && netstore::Find(*stored, kType) &&
                        *netstore::Find(*stored, kType) == *type && netstore::Find(*stored, kIsp) &&
                        *netstore::Find(*stored, kIsp) == *isp && netstore::Find(*stored, kCountryCode) &&
                        *netstore::Find(*stored, kCountryCode) == *country;
      if (!same) {
        Json::Value& entry = facts[ip];
        if (!entry.isObject()) entry = Json::Value(Json::objectValue);
        entry[kType] = *type;
        entry[kIsp] = *isp;
        entry[kCountryCode] = *country;
        entry[kPublicIp] = ip;
        changed = true;
      }
    }
    rtc::IPAddress address;
    if (!rtc::IPFromString(adapter_address, &address)) {
      RTC_LOG(LS_WARNING) << "Location result for " << adapter_address << " names no adapter address; "
                          << "its public address is not assigned to a network";
      continue;
    }
    updateDynamicConnectionDataAdapterIp(getDynamicNetworkDataKeyFor(address), ip);
  }
  finishDynamicConnectionDataIpUpdate(changed);
}

void BrevantoNetworkManager::updateDynamicNetworkIpData(const Json::Value& connections) {
  if (!connections.isArray()) return;
  for (const Json::Value& connection : connections) {
    if (!connection.isObject()) continue;
    if (netstore::Text(netstore::Find(connection, kProtocol)) == kWebSocketProtocol) continue;
    const std::string guid = netstore::Text(netstore::Find(connection, kGuid));
    if (isProxiedNetworkGuid(guid)) continue;
    const std::string private_ip = netstore::Text(netstore::Find(connection, kPrivateIp));
    const std::string local_ip = netstore::Text(netstore::Find(connection, kLocalIp));
    if (private_ip == local_ip) continue;
    rtc::IPAddress local;
    // An address that does not parse would be recorded as an empty text.
    if (!rtc::IPFromString(local_ip, &local) || rtc::IPIsPrivate(local)) continue;
    updateDynamicConnectionDataAdapterIp(getDynamicNetworkDataKeyFor(guid), local.ToSensitiveString());
  }
  finishDynamicConnectionDataIpUpdate(false);
}

void BrevantoNetworkManager::checkForDynamicNetworkData() {
  const int64_t now = rtc::TimeMillis();
  bool lookup = false;
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->ignored() || IsShareNetwork(*network)) continue;
    if (GetNetworkPriority(network->guid(), true) == PRIORITY_NEVER) continue;
    const std::string key = DynamicKeyOf(*network);
    const bool known = FindDynamicRecord(*network) != nullptr;
    const Json::Value* entries = netstore::Find(dynamic_connection_data_, DYNAMIC_NETWORK_DATA_NETWORKS);
    const Json::Value* entry = entries ? netstore::Find(*entries, key) : nullptr;
    const Json::Value* stored = entry ? netstore::Find(*entry, kLastCheck) : nullptr;
    int64_t last = 0;
    if (stored) netstore::ReadInt64(*stored, &last);
    const int64_t window = known ? kKnownNetworkDataMaxAgeMs : kUnknownNetworkDataRetryMs;
    int64_t age = 0;
    if (__builtin_sub_overflow(now, last, &age)) age = INT64_MAX;
    if (age > window) {
      ObjectMember(ObjectMember(dynamic_connection_data_, DYNAMIC_NETWORK_DATA_NETWORKS), key.c_str())[kLastCheck] =
          Json::Int64(now);
      lookup = true;
    }
  }
  if (!lookup) return;
  RTC_LOG(LS_INFO) << "checking networks for dynamic network data";
  saveDynamicConnectionData();
  ClearFromEngine(MSG_DYNAMIC_NETWORK_DATA);
  PostToEngine(MSG_DYNAMIC_NETWORK_DATA, nullptr, kNetworkDataLookupDelayMs);
}

void BrevantoNetworkManager::updateDynamicConnectionDataAdapterIp(const std::string& key,
                                                                  const std::string& public_ip) {
  Json::Value& entry = ObjectMember(ObjectMember(dynamic_connection_data_, DYNAMIC_NETWORK_DATA_NETWORKS), key.c_str());
  if (!entry.isMember(kOldPublicIp)) {
    entry[kOldPublicIp] = entry.isMember(kPublicIp) ? entry[kPublicIp] : Json::Value();
    entry[kPublicIp] = Json::Value(Json::arrayValue);
  }
  Json::Value& addresses = entry[kPublicIp];
  if (!addresses.isArray()) addresses = Json::Value(Json::arrayValue);
  if (!ArrayHolds(addresses, public_ip)) addresses.append(public_ip);
}

void BrevantoNetworkManager::finishDynamicConnectionDataIpUpdate(bool changed) {
  Json::Value& entries = ObjectMember(dynamic_connection_data_, DYNAMIC_NETWORK_DATA_NETWORKS);
  const Json::Value* facts = netstore::Find(dynamic_connection_data_, DYNAMIC_NETWORK_DATA_PUBLIC_IPS);
  for (const std::string& key : entries.getMemberNames()) {
    Json::Value& entry = entries[key];
    if (!entry.isObject() || !entry.isMember(kOldPublicIp)) continue;
    const Json::Value& addresses = entry[kPublicIp];
    if (ArraysShareText(entry[kOldPublicIp], addresses)) {
      entry.removeMember(kOldPublicIp);
      continue;
    }
    changed = true;
    const bool has_facts = addresses.isArray() && facts &&
                           std::any_of(addresses.begin(), addresses.end(), [&](const Json::Value& address) {
                             const Json::Value* found = netstore::Find(*facts, netstore::Text(&address));
                             return found && found->isObject();
                           });
    // A new address without known facts makes the network due for a lookup at once.
    if (!has_facts) entry.removeMember(kLastCheck);
    entry.removeMember(kOldPublicIp);
  }
  if (changed && automatic_priority_) {
    RTC_LOG(LS_INFO) << "changed dynamic types";
    pending_dynamic_priority_update_ = true;
    saveDynamicConnectionData();
  }
}

void BrevantoNetworkManager::saveDynamicConnectionData() {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  (*store)[brevantosettings::CACHED_DYNAMIC_NETWORK_DATA] = dynamic_connection_data_;
  store->save(false);
}

void BrevantoNetworkManager::UpdateWifiSsid(std::string ssid, std::string bssid, std::string adapter) {
  const bool changed = wifi_ssids_[adapter] != ssid || wifi_bssids_[adapter] != bssid;
  wifi_ssids_[adapter] = ssid;
  wifi_bssids_[adapter] = bssid;
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->type() != rtc::ADAPTER_TYPE_WIFI) continue;
    if (adapter != kAllWifiAdapters && network->guid() != adapter) continue;
    network->ssid = ssid;
    network->bssid = bssid;
    // Another access point: what failed on the last one says nothing about this one.
    if (changed) OnNetworkAttemptSuccess(network->guid(), false);
  }
  if (!changed) return;
  SignalNetworksChanged();
  checkForDynamicNetworkData();
  CheckForNetworkChanges(kInitialFollowUps);
}

void BrevantoNetworkManager::UpdateCellNetwork(bool enabled, const std::string& name) {
  const bool changed = name != cell_network_name_ || enabled != cell_enabled_;
  cell_network_name_ = name;
  cell_enabled_ = enabled;
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->type() != rtc::ADAPTER_TYPE_CELLULAR) continue;
    network->cell_network_name = name;
    if (changed) OnNetworkAttemptSuccess(network->guid(), false);
  }
  if (!changed) return;
  SignalNetworksChanged();
  checkForDynamicNetworkData();
  CheckForNetworkChanges(kInitialFollowUps);
}

rtc::IPAddress BrevantoNetworkManager::GetNetworkIPv4Address(const std::string& guid) const {
  rtc::IPAddress result;
  for (const BrevantoNetworkList* list : {&networks_, &share_networks_}) {
    for (const BrevantoNetworkPtr& network : *list) {
      if (network->guid() == guid && network->GetBestIP().family() == AF_INET) result = network->GetBestIP();
    }
  }
  return result;
}

rtc::IPAddress BrevantoNetworkManager::GetNetworkIPv6Address(const std::string& guid) const {
  rtc::IPAddress result;
  for (const BrevantoNetworkList* list : {&networks_, &share_networks_}) {
    for (const BrevantoNetworkPtr& network : *list) {
      if (network->guid() == guid && network->GetBestIP().family() == AF_INET6) result = network->GetBestIP();
    }
  }
  return result;
}

rtc::IPAddress BrevantoNetworkManager::GetNetworkIPv4Mask(const std::string& guid) const {
  rtc::IPAddress mask(INADDR_BROADCAST);
  for (const BrevantoNetworkList* list : {&networks_, &share_networks_}) {
    for (const BrevantoNetworkPtr& network : *list) {
      if (network->guid() == guid && network->GetBestIP().family() == AF_INET) {
        mask = rtc::TruncateIP(mask, network->prefix_length());
      }
    }
  }
  return mask;
}

bool BrevantoNetworkManager::isProxiedNetworkGuid(const std::string& guid) const {
  return std::any_of(share_networks_.begin(), share_networks_.end(), [&](const BrevantoNetworkPtr& network) {
    return network->guid() == guid && !network->proxy_url.empty();
  });
}

bool BrevantoNetworkManager::IsNetworkIgnored(const std::string& guid) const {
  bool found = false;
  for (const BrevantoNetworkList* list : {&networks_, &share_networks_}) {
    for (const BrevantoNetworkPtr& network : *list) {
      if (network->guid() != guid) continue;
      if (!network->ignored()) return false;
      found = true;
    }
  }
  return found;
}

void BrevantoNetworkManager::initializeCachedNetworks() {
  Json::Value cached = netstore::ReadSetting(brevantosettings::CACHED_NETWORKS.c_str());
  cached_networks_ = cached.isObject() ? std::move(cached) : Json::Value();
  if (!cached_networks_.isObject()) return;
  UsageLimitDatabase::Transaction transaction = usage_database_->transaction();
  for (const std::string& name : cached_networks_.getMemberNames()) {
    const Json::Value& member = cached_networks_[name];
    if (!member.isObject()) continue;
    const std::string guid = netstore::Text(netstore::Find(member, kGuid));
    const rtc::AdapterType type = AdapterStringToType(netstore::Text(netstore::Find(member, kType)));
    adapter_types_[guid] = type;
    usage_database_->updateTypeFor(guid, type);
  }
  transaction.commit();
}

}  // namespace brevanto
