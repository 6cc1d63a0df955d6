// Folding a fresh enumeration into the current network list, the network event log, the
// per-guid memory of best addresses and the diagnostic dump of the list.

#include <algorithm>
#include <utility>

#include "base/enum_names.h"
#include "base/json_event_logger.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "settings/stat_keys.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {
namespace {

// Folds each enumeration into the held list while keeping the objects of networks that are still
// there, so their ids and pointers survive. networks_ and network_map_ hold the same objects, one
// per key, and are replaced together when something changed. A network that goes leaves its best
// address and the time in removal_records_; when its guid comes back, LogNetworkEvent turns that
// record into a transition, after which the merge erases it. UpdateNetworkIps keeps a separate
// memory of best addresses to notice a moved adapter.
const StatKeys statKeys;

}  // namespace

// Groups the fresh networks by key, updates or adds one object per group, then works out what is
// gone. `removed` may be null and receives guids, not keys; `changed` must point to a bool.
void BrevantoNetworkManager::MergeNetworkList(const BrevantoNetworkList& networks, bool* changed,
                                              std::vector<std::string>* removed) {
  *changed = false;
  if (removed) removed->clear();

  // Stable, so the list's order decides among equal networks (and which address is best).
  BrevantoNetworkList sorted = networks;
  std::stable_sort(sorted.begin(), sorted.end(), CompareNetworks);
  // Consolidation by network key: the networks of one key, in sorted order, grouped and the
  // groups walked in key order.
  std::vector<size_t> by_key(sorted.size());
  for (size_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
  // Sorts positions rather than networks, so the earlier order survives within a key. Sorted keys
  // b, a, b give the positions 1, 0, 2: group a holds 1, group b holds 0 and 2.
  std::stable_sort(by_key.begin(), by_key.end(),
                   [&sorted](size_t a, size_t b) { return sorted[a]->key() < sorted[b]->key(); });

  BrevantoNetworkList merged;
  merged.reserve(by_key.size());
  std::set<BrevantoNetworkPtr> added;
  std::vector<rtc::InterfaceAddress> ips;
  for (size_t group = 0; group < by_key.size();) {
    const std::string& key = sorted[by_key[group]]->key();
    size_t end = group;
    // The first network of the key stands for it, unless it is ignored and a later one is not.
    const BrevantoNetworkPtr* chosen = &sorted[by_key[group]];
    ips.clear();
    for (; end < by_key.size() && sorted[by_key[end]]->key() == key; ++end) {
      const BrevantoNetworkPtr& network = sorted[by_key[end]];
      if ((*chosen)->ignored() && !network->ignored()) chosen = &network;
      // Addresses of the whole group are joined, including those of networks that were not chosen.
      ips.insert(ips.end(), network->GetIPs().begin(), network->GetIPs().end());
    }
    group = end;

    auto existing = network_map_.find(key);
    if (existing != network_map_.end()) {
      BrevantoNetwork& kept = *existing->second;
      const BrevantoNetwork& fresh = **chosen;
      // The held object is updated in place and goes into the merged list instead of the fresh
      // one. An address change is only noted here and logged below, once type and ignore mark are
      // taken over, so that the log shows the updated network.
      const bool ips_changed = kept.SetIPs(ips, false);
      merged.push_back(existing->second);
      // An unknown fresh type does not overwrite a known one: a held Wi-Fi network stays Wi-Fi and
      // this counts as no change.
      if (fresh.type() != rtc::ADAPTER_TYPE_UNKNOWN && fresh.type() != kept.type()) {
        kept.set_type(fresh.type());
        *changed = true;
      }
      if (fresh.ignored() != kept.ignored()) {
        kept.set_ignored(fresh.ignored());
        *changed = true;
      }
      if (fresh.metered_priority != kept.metered_priority) {
        kept.metered_priority = fresh.metered_priority;
        *changed = true;
      }
      if (ips_changed) {
        *changed = true;
        RTC_LOG(LS_INFO) << "IPs for network changed " << kept.ToString();
        LogNetworkEvent(kept, false, false, false);
      }
    } else {
      const BrevantoNetworkPtr& network = *chosen;
      merged.push_back(network);
      network_map_[key] = network;
      // Ids are given to new objects only. A network that was removed and returns is a new object
      // with a new id.
      network->set_id(next_network_id_++);
      network->SetIPs(ips, true);
      *changed = true;
      RTC_LOG(LS_INFO) << "New network " << network->ToString();
      added.insert(network);
    }
  }
  // Catches pure removals: two held and one fresh differ in size. When one goes and another comes
  // the sizes match, but the new network has already set the flag.
  if (merged.size() != networks_.size()) *changed = true;

  if (*changed) {
    networks_ = std::move(merged);
    std::set<const BrevantoNetwork*> current;
    for (const BrevantoNetworkPtr& network : networks_) current.insert(network.get());
    for (const auto& [key, network] : network_map_) {
      // network_map_ still holds the old networks beside the new ones, so whatever is not in the
      // current list has disappeared.
      if (current.count(network.get())) continue;
      if (removed) removed->push_back(network->guid());
      RTC_LOG(LS_INFO) << "Network " << network->ToString() << " not found in network map, removed";
      NetworkRemoveInfo& record = removal_records_[network->guid()];
      const rtc::IPAddress best = network->GetBestIP();
      // Only the field of the address's own family is written. Two removed networks with one guid,
      // one IPv4 and one IPv6, therefore fill both fields of the shared record.
      if (best.family() == AF_INET) {
        record.last_ipv4 = best;
      } else if (best.family() == AF_INET6) {
        record.last_ipv6 = best;
      }
      record.removed_at = ProcessTime32();
      LogNetworkEvent(*network, true, false, false);
    }
    network_map_.clear();
    for (const BrevantoNetworkPtr& network : networks_) network_map_[network->key()] = network;
  }

  // Runs after the removals, so an adapter that lost one key and gained another in the same
  // enumeration finds its record. Erasing waits for a second loop because two added networks may
  // share a guid, and each needs the record while it is logged.
  for (const BrevantoNetworkPtr& network : added) LogNetworkEvent(*network, false, true, false);
  for (const BrevantoNetworkPtr& network : added) removal_records_.erase(network->guid());
}

// The event is written only when a logger is set, but the transition signal below goes out without
// one too. `settings` takes precedence over `removed`; with all flags false, as for changed
// addresses, the event reads as a connect.
void BrevantoNetworkManager::LogNetworkEvent(const BrevantoNetwork& network, bool removed, bool added, bool settings) {
  const std::string guid = network.guid();
  const rtc::IPAddress best = network.GetBestIP();
  if (event_logger_) {
    Json::Value event(Json::objectValue);
    event[statKeys.type] = statKeys.network;
    event[statKeys.ifname] = guid;
    rtc::AdapterType type = getAdapterType(guid);
    if (type == rtc::ADAPTER_TYPE_UNKNOWN) type = GetAdapterTypeFromName(guid);
    if (type == rtc::ADAPTER_TYPE_CELLULAR) event[statKeys.cellnet] = network.cell_network_name;
    event[statKeys.net_type] = ToStr(type);
    auto saved = priorities_.find(guid);
    if (saved != priorities_.end()) {
      event[statKeys.priority] = NetworkPriorityToString(saved->second);
    } else {
      event[statKeys.priority] = NetworkPriorityToString(automatic_priority_ ? PRIORITY_AUTOMATIC : PRIORITY_ALWAYS);
    }
    event[statKeys.workingPriority] = NetworkPriorityToString(GetNetworkPriority(guid, true));
    event[statKeys.event] = settings ? statKeys.settings : removed ? statKeys.disconnect : statKeys.connect;
    if (auto rate = rate_limits_.find(guid); rate != rate_limits_.end()) {
      const RateLimit& limit = rate->second;
      // Zero means no limit and leaves the entry out. The division drops the remainder: 1500999 is
      // written as 1500.
      if (limit.download_bps != 0) event[statKeys.ratelimit_down_kbps] = Json::UInt(limit.download_bps / 1000);
      if (limit.upload_bps != 0) event[statKeys.ratelimit_up_kbps] = Json::UInt(limit.upload_bps / 1000);
    }
    event[statKeys.ip] = best.ToString();
    event_logger_->WriteEvent(event);
  }

  if (!added || network.ignored()) return;
  auto record = removal_records_.find(guid);
  if (record == removal_records_.end()) return;
  const NetworkRemoveInfo& info = record->second;
  rtc::IPAddress remembered;
  // Prefers the remembered address of the new one's family and falls back to the other, so a
  // return from IPv4 to IPv6 still names an original address.
  if (best.family() == AF_INET6) {
    remembered = info.last_ipv6.IsNil() ? info.last_ipv4 : info.last_ipv6;
  } else {
    remembered = info.last_ipv4.IsNil() ? info.last_ipv6 : info.last_ipv4;
  }
  // Unsigned subtraction stays right across a wrap of the counter: removed at 4294967000 and back
  // at 200 gives 496.
  const uint32_t duration = ProcessTime32() - info.removed_at;
  if (event_logger_) {
    Json::Value transition(Json::objectValue);
    transition[statKeys.type] = statKeys.network_transition;
    transition[statKeys.duration] = Json::UInt(duration);
    transition[statKeys.original_ip] = remembered.ToString();
    transition[statKeys.new_ip] = best.ToString();
    event_logger_->WriteEvent(transition);
  }
  SignalNetworkTransition(remembered, best, duration);
}

// The memory is rebuilt from this list alone, so an adapter missing from it is forgotten and
// counts as changed when it returns.
void BrevantoNetworkManager::UpdateNetworkIps(const BrevantoNetworkList& networks) {
  std::map<std::string, std::set<rtc::IPAddress>> previous = std::move(best_addresses_);
  best_addresses_.clear();
  for (const BrevantoNetworkPtr& network : networks) {
    const std::string guid = network->guid();
    const rtc::IPAddress best = network->GetBestIP();
    best_addresses_[guid].insert(best);
    // Compared with the previous round, not the set being built, so several networks of one guid
    // do not hide each other's change. A guid seen for the first time gets an empty set, which
    // makes its address new.
    const std::set<rtc::IPAddress>& known = previous[guid];
    if (known.count(best)) continue;
    RTC_LOG(LS_INFO) << "New IP " << best.ToString() << " not found in " << known.size() << " IPs, network " << guid
                     << " changed";
    // A network whose address changed gets a fresh start of its connection attempts.
    OnNetworkAttemptSuccess(guid, false);
  }
}

void BrevantoNetworkManager::DumpNetworks() {
  RTC_LOG(LS_INFO) << "NetworkManager detected " << networks_.size() << " networks:";
  for (const BrevantoNetworkPtr& network : networks_) {
    bool over_limit = false;
    {
      // Held only for the check, since other threads count usage into these records; the logging
      // below runs without it.
      rtc::CritScope lock(&limits_.lock());
      over_limit = NetworkLimitMap::IsOverlimit(network->limit_data);
    }
    RTC_LOG(LS_INFO) << network->ToString() << ": " << network->name() << ", " << network->description()
                     << (network->ignored() ? ", Ignored" : "") << (over_limit ? ", Overlimit" : "");
  }
}

}  // namespace brevanto
