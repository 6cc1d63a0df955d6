// Request networks: the interfaces a service request may go out on, the default network of
// the local proxy, network counts, forgetting an adapter and the outcomes of recent requests.

#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "base/enum_names.h"
#include "base/string_utils.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_network_store.h"

namespace brevanto {
namespace {

// Requests run on several threads, while networks_ and share_networks_ belong to one. The owner
// thread reads those lists and publishes request_snapshot_ under request_networks_lock_, and other
// threads get their interfaces from that snapshot. IsUsableForRequests is the filter behind the
// snapshot, the owner's own list and NumberAvailableNetworks. Outcomes flow back through the
// OnNetworkRequest methods into a short history per key, which GetNetworkRequestState condenses
// into a number from 0 to 4.
constexpr size_t kRequestResultsKept = 5;
constexpr char kCellularGuid[] = "cellular";
constexpr char kCachedType[] = "type";

// All entries of one guid cannot be told apart by type: the request client then leaves the
// type out of its choice.
void ApplySingleGuidRule(const std::set<std::string>& guids, std::vector<RequestHelper::InterfaceEntry>& list) {
  // The rule covers the whole list, including entries the caller had put there before.
  if (guids.size() != 1) return;
  for (RequestHelper::InterfaceEntry& entry : list) entry.type = rtc::ADAPTER_TYPE_UNKNOWN;
}

}  // namespace

// Fills in only the names that fit the type: the mobile network name for cellular, ssid and bssid
// for Wi-Fi. The other members of key keep what they held, so callers start with a fresh key.
void BrevantoNetwork::PopulateNetworkKey(NetworkStats::NetworkKey& key) const {
  key.adapter_type = ToStr(type());
  key.interface_name = guid();
  key.local_address = GetBestIP();
  if (type() == rtc::ADAPTER_TYPE_CELLULAR) {
    key.cellular_network = cell_network_name;
  } else if (type() == rtc::ADAPTER_TYPE_WIFI) {
    key.ssid = ssid;
    key.bssid = bssid;
  }
}

// A share client counts only once it has a proxy URL, and a share host does not count at all. The
// working priority is checked, so a network over its limit with no over-limit rate is refused too.
bool BrevantoNetworkManager::IsUsableForRequests(const BrevantoNetwork& network) const {
  if (network.type() == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST) return false;
  if (network.type() == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT && network.proxy_url.empty()) return false;
  if (network.ignored()) return false;
  return GetNetworkPriority(network.guid(), true) != PRIORITY_NEVER;
}

// Decides whether the caller may walk the live lists or has to use the snapshot.
bool BrevantoNetworkManager::OnOwnerThread() const {
  return request_owner_thread_.load() == std::this_thread::get_id();
}

RequestHelper::InterfaceEntry BrevantoNetworkManager::requestNetworkFromNetwork(const BrevantoNetwork* network) const {
  RequestHelper::InterfaceEntry entry;
  // Null gives a default entry, which GetDefaultRequestNetwork relies on when no network
  // qualifies.
  if (network == nullptr) return entry;
  const rtc::IPAddress best = network->GetBestIP();
  entry.name = network->binding_name();
  entry.address = best.ToString();
  // An IPv6 best address on a network that is not dual stack is taken to need NAT64 to reach IPv4
  // hosts.
  entry.nat64 = best.family() == AF_INET6 && !network->dual_stack;
  entry.type = network->type();
  entry.proxyCredentials = network->proxy_credentials;
  entry.proxyUrl = network->proxy_url;
  entry.scopeId = static_cast<uint32_t>(network->scope_id());
  return entry;
}

// Appends to list without clearing it. On the owner thread it reads the live networks and renews
// the snapshot as it goes; on other threads it only copies from the snapshot, so they see the
// networks as of the last renewal.
void BrevantoNetworkManager::GetRequestNetworks(std::vector<RequestHelper::InterfaceEntry>& list, bool allow_ipv6) {
  if (!OnOwnerThread()) {
    rtc::CritScope lock(&request_networks_lock_);
    std::set<std::string> guids;
    for (const RequestSnapshotEntry& item : request_snapshot_) {
      if (!allow_ipv6 && item.ipv6) continue;
      guids.insert(item.guid);
      list.push_back(item.entry);
    }
    // The rule runs on the caller's list, not the snapshot, because its outcome depends on
    // allow_ipv6. If the filter leaves one guid out of two, the types are cleared for this caller
    // only.
    ApplySingleGuidRule(guids, list);
    return;
  }
  RTC_LOG(LS_INFO) << "GetRequestNetworks from " << networks_.size() << " networks";
  rtc::CritScope lock(&request_networks_lock_);
  std::set<std::string> guids;
  std::vector<RequestSnapshotEntry> snapshot;
  for (const BrevantoNetworkList* networks : {&networks_, &share_networks_}) {
    for (const BrevantoNetworkPtr& network : *networks) {
      if (!IsUsableForRequests(*network)) continue;
      const bool ipv6 = network->GetBestIP().family() == AF_INET6;
      RequestHelper::InterfaceEntry entry = requestNetworkFromNetwork(network.get());
      // Stored before the IPv6 filter and with the real type, so a call that disallows IPv6 does
      // not hide those networks from a later one that allows them. The entry is copied because it
      // is still needed for the list.
      snapshot.push_back(RequestSnapshotEntry{entry, network->guid(), ipv6});
      if (!allow_ipv6 && ipv6) continue;
      guids.insert(network->guid());
      RTC_LOG(LS_INFO) << "Adding request network " << entry.name << ", " << ToSensitiveIPString(entry.address)
                       << ", type = " << ToStr(entry.type);
      list.push_back(std::move(entry));
    }
  }
  ApplySingleGuidRule(guids, list);
  request_snapshot_ = std::move(snapshot);
}

// Walks the live lists, so it belongs on the thread that changes them. The snapshot is built
// without the lock, which is held only for the swap, so readers on other threads wait briefly and
// see either the old list or the new one.
void BrevantoNetworkManager::RefreshRequestNetworks() {
  std::vector<RequestSnapshotEntry> snapshot;
  for (const BrevantoNetworkList* networks : {&networks_, &share_networks_}) {
    for (const BrevantoNetworkPtr& network : *networks) {
      if (!IsUsableForRequests(*network)) continue;
      snapshot.push_back(RequestSnapshotEntry{requestNetworkFromNetwork(network.get()), network->guid(),
                                              network->GetBestIP().family() == AF_INET6});
    }
  }
  rtc::CritScope lock(&request_networks_lock_);
  request_snapshot_ = std::move(snapshot);
}

// These overloads differ only in the arguments they accept and drop. The snapshot is rebuilt
// whole, so it does not matter which network changed or how.
void BrevantoNetworkManager::RefreshRequestNetworks(const std::string&) { RefreshRequestNetworks(); }
void BrevantoNetworkManager::RefreshRequestNetworks(const std::string&, bool) { RefreshRequestNetworks(); }
void BrevantoNetworkManager::RefreshRequestNetworks(const std::string&, NetworkPriority) { RefreshRequestNetworks(); }
void BrevantoNetworkManager::RefreshRequestNetworks(const std::string&, uint32_t, uint32_t) {
  RefreshRequestNetworks();
}
void BrevantoNetworkManager::RefreshRequestNetworks(const std::string&, usageLimitData*) {
  RefreshRequestNetworks();
}

// Picks the network with the lowest working priority number, unless the preferred one is present
// and usable. A preferred network that is ignored or at NEVER is passed over like the rest, and
// the normal choice applies. Returns null when nothing qualifies.
BrevantoNetworkPtr BrevantoNetworkManager::GetDefaultNetworkPtr() const {
  BrevantoNetworkPtr choice;
  uint32_t choice_priority = 0;
  const std::string& preferred = preferred_default_network_;
  for (const BrevantoNetworkPtr& network : networks_) {
    const rtc::AdapterType type = network->type();
    if (type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT || type == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST) continue;
    if (network->ignored()) continue;
    const uint32_t priority = GetNetworkPriority(network->guid(), true);
    if (priority == PRIORITY_NEVER) continue;
    bool take = false;
    if (!preferred.empty() && network->guid() == preferred) {
      take = true;
    } else if (!preferred.empty() && choice && choice->guid() == preferred) {
      // Once the preferred network is chosen, a later one with a better priority does not displace
      // it.
      take = false;
    } else {
      // On a tie the earlier network stays, except that "cellular" gives way. With priorities 3,
      // 1, 1 the second is chosen, and the third replaces it only if the second is "cellular".
      take = !choice || priority < choice_priority || (priority == choice_priority && choice->guid() == kCellularGuid);
    }
    if (take) {
      choice = network;
      choice_priority = priority;
    }
  }
  if (choice) RTC_LOG(LS_INFO) << "default network " << choice->guid();
  return choice;
}

RequestHelper::InterfaceEntry BrevantoNetworkManager::GetDefaultRequestNetwork() const {
  const BrevantoNetworkPtr network = GetDefaultNetworkPtr();
  return requestNetworkFromNetwork(network.get());
}

int BrevantoNetworkManager::NumberNetworksOfType(rtc::AdapterType type) const {
  int count = 0;
  for (const BrevantoNetworkPtr& network : networks_) {
    // Uses the type known for the guid, which can differ from the network's own type().
    if (getAdapterType(network->guid()) == type) ++count;
  }
  return count;
}

// Counts entries of both lists, so an adapter listed twice counts twice; NumberAvailableGuids
// counts distinct guids.
int BrevantoNetworkManager::NumberAvailableNetworks() const {
  int count = 0;
  for (const BrevantoNetworkList* networks : {&networks_, &share_networks_}) {
    for (const BrevantoNetworkPtr& network : *networks) {
      if (IsUsableForRequests(*network)) ++count;
    }
  }
  RTC_LOG(LS_INFO) << count << " active networks";
  return count;
}

// Leaves out share networks. An adapter with one IPv4 and one IPv6 entry under the same guid
// counts once.
int BrevantoNetworkManager::NumberAvailableGuids() const {
  std::set<std::string> guids;
  for (const BrevantoNetworkPtr& network : networks_) {
    const rtc::AdapterType type = network->type();
    if (type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT || type == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST) continue;
    if (network->ignored() || GetNetworkPriority(network->guid(), true) == PRIORITY_NEVER) continue;
    guids.insert(network->guid());
  }
  return static_cast<int>(guids.size());
}

// Present networks come first, then remembered ones from the cache. Without a usable cache the
// present ones are the whole answer.
std::vector<std::string> BrevantoNetworkManager::getGuidsByType(rtc::AdapterType type) const {
  std::vector<std::string> guids;
  for (const BrevantoNetworkPtr& network : networks_) {
    if (getAdapterType(network->guid()) == type) guids.push_back(network->guid());
  }
  if (!cached_networks_.isObject()) return guids;
  // The search runs over this copy, so it does not grow as cached names are added to the result.
  // Cached names are unique among themselves and need checking only against the present ones.
  const std::vector<std::string> present = guids;
  for (const std::string& name : cached_networks_.getMemberNames()) {
    if (std::find(present.begin(), present.end(), name) != present.end()) continue;
    if (AdapterStringToType(netstore::Text(netstore::Find(cached_networks_[name], kCachedType))) == type) {
      guids.push_back(name);
    }
  }
  return guids;
}

void BrevantoNetworkManager::removeAdapter(const std::string& guid) {
  limits_.ResetFor(guid, true);
  priorities_.erase(guid);
  adapter_types_.erase(guid);
  friendly_names_.erase(guid);
  directional_modes_.erase(guid);

  bool changed = false;
  if (cached_networks_.isObject() && cached_networks_.isMember(guid)) {
    cached_networks_.removeMember(guid);
    changed = true;
  }
  // The order matters: copies[] uses the same indexes, and the writes below pick priority as 0,
  // directional as 1, rate as 2 and over-limit rate as 3.
  const Json::StaticString* const keys[] = {
      &brevantosettings::PRIORITY_SETTINGS, &brevantosettings::NETWORK_DIRECTIONAL_SETTINGS,
      &brevantosettings::RATE_LIMIT_SETTINGS, &brevantosettings::OVERLIMIT_RATE_LIMIT_SETTINGS};
  Json::Value copies[4];
  for (size_t i = 0; i < 4; ++i) {
    // An absent setting comes back null here, which is how the write step tells it from an object
    // that has become empty.
    copies[i] = netstore::ReadSetting(keys[i]->c_str());
    if (copies[i].isObject() && copies[i].isMember(guid)) {
      copies[i].removeMember(guid);
      changed = true;
    }
  }
  // The store is written only if the guid was found in the cache or in one of the four settings.
  // All members change under one lock and go out in one save.
  if (changed) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    // Members that were absent stay absent.
    const auto write = [&](const Json::StaticString& key, const Json::Value& value) {
      if (!value.isNull()) (*store)[key] = value;
    };
    write(brevantosettings::PRIORITY_SETTINGS, copies[0]);
    write(brevantosettings::CACHED_NETWORKS, cached_networks_);
    write(brevantosettings::RATE_LIMIT_SETTINGS, copies[2]);
    write(brevantosettings::OVERLIMIT_RATE_LIMIT_SETTINGS, copies[3]);
    write(brevantosettings::NETWORK_DIRECTIONAL_SETTINGS, copies[1]);
    store->save(false);
  }
  // Runs even when no setting mentioned the guid, as the database can hold usage of its own for
  // it.
  usage_database_->removeAdapter(guid);
}

void BrevantoNetworkManager::resetNetworkUsage(const std::string& guid, bool with_limits) {
  limits_.ResetFor(guid, with_limits);
}

void BrevantoNetworkManager::OnNetworkRequestError(const BrevantoNetwork* network, RequestErrorType error) {
  if (network == nullptr) return;
  RTC_LOG(LS_INFO) << "OnNetworkRequestError " << network->ToString() << ", errorType = " << error;
  // The key is the guid followed directly by the address text. A caller of GetNetworkRequestState
  // has to build the same string to find this history.
  AddNetworkRequestResult(network->guid() + network->GetBestIP().ToString(), false);
  NetworkStats::NetworkKey key;
  network->PopulateNetworkKey(key);
  stats_.AddRequestError(stats_.RequestNetworkId(key), error);
}

// An entry carries no guid or Wi-Fi facts to build a NetworkKey from, so this overload feeds the
// history but not stats_.
void BrevantoNetworkManager::OnNetworkRequestError(const RequestHelper::InterfaceEntry& entry,
                                                   RequestErrorType error) {
  RTC_LOG(LS_INFO) << "OnNetworkRequestError " << entry.name << ", " << ToSensitiveIPString(entry.address)
                   << ", errorType = " << error;
  AddNetworkRequestResult(entry.name + entry.address, false);
}

void BrevantoNetworkManager::OnNetworkRequestSuccess(const BrevantoNetwork* network) {
  if (network == nullptr) return;
  RTC_LOG(LS_INFO) << "OnNetworkRequestSuccess " << network->ToString();
  AddNetworkRequestResult(network->guid() + network->GetBestIP().ToString(), true);
}

void BrevantoNetworkManager::OnNetworkRequestSuccess(const RequestHelper::InterfaceEntry& entry) {
  RTC_LOG(LS_INFO) << "OnNetworkRequestSuccess " << entry.name << ", " << ToSensitiveIPString(entry.address);
  AddNetworkRequestResult(entry.name + entry.address, true);
}

// Creates the history on the first outcome for a key. The lock is needed because outcomes share it
// with the request snapshot.
void BrevantoNetworkManager::AddNetworkRequestResult(const std::string& key, bool success) {
  rtc::CritScope lock(&request_networks_lock_);
  std::vector<bool>& history = request_results_[key];
  // Removes the oldest outcome before adding the new one, so a history holds at most five. After
  // five successes, a sixth outcome that fails leaves four successes and one failure.
  if (history.size() >= kRequestResultsKept) history.erase(history.begin());
  history.push_back(success);
}

int BrevantoNetworkManager::GetNetworkRequestState(const std::string& key) const {
  // The history is written under the lock from "main" only, and this is read on "main".
  auto it = request_results_.find(key);
  // No history gives the middle state, the same as an even record that ends in a success.
  if (it == request_results_.end()) return 2;
  const std::vector<bool>& history = it->second;
  size_t successes = 0;
  for (bool outcome : history) successes += outcome ? 1 : 0;
  const size_t failures = history.size() - successes;
  const bool last_ok = !history.empty() && history.back();
  // Traced with S for success and F for failure, oldest first: S S gives 4, S gives 3, F S S gives
  // 3, F S gives 2, and F F gives 0. The rest stay at 1, such as F alone, S S F, where the last
  // one failed, and F F S, where failures still lead.
  int state = 1;
  if (failures == 0 && successes >= 2) {
    state = 4;
  } else if ((failures == 0 || last_ok) && failures < successes) {
    state = 3;
  } else if ((failures == 0 || last_ok) && successes == failures) {
    state = 2;
  } else if (successes == 0 && failures >= 2) {
    state = 0;
  }
  RTC_LOG(LS_INFO) << "GetNetworkRequestState " << key << ", numSuccess = " << successes
                   << ", numFail = " << failures;
  return state;
}

// Both lists are searched, and a match in share_networks_ replaces one from networks_. When
// neither has the guid, the result is false and key is left unchanged.
bool BrevantoNetworkManager::PopulateNetworkKeyForGuid(const std::string& guid,
                                                       NetworkStats::NetworkKey& key) const {
  const BrevantoNetwork* found = nullptr;
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->guid() == guid) {
      found = network.get();
      break;
    }
  }
  for (const BrevantoNetworkPtr& network : share_networks_) {
    if (network->guid() == guid) {
      found = network.get();
      break;
    }
  }
  if (found == nullptr) return false;
  found->PopulateNetworkKey(key);
  return true;
}

}  // namespace brevanto
