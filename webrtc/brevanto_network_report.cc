// The networks report: every present network, then remembered ones from the cached-networks
// document, with the settings the user interfaces show for each.

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "net/starlink/starlink_stats.h"
#include "networksharing/peer_adapter_guid.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_network_store.h"
#include "webrtc/usage_limit_database.h"

namespace brevanto {
namespace {

// GetNetworksJson builds the array in two passes: live networks first, each through add_present,
// then entries of cached_networks_ that were not reported, newest day first. Both passes share
// add_limits and AddReportSettings, so live and remembered entries carry the same limit and rate
// members. The first pass also refreshes cached_networks_, which is saved at most once per call,
// after the array is complete. The reported set links the passes and keeps a guid from appearing
// both as live and as offline.
constexpr char kName[] = "name";
constexpr char kGuid[] = "guid";
constexpr char kDescription[] = "description";
constexpr char kTypeMember[] = "type";
constexpr char kSsid[] = "ssid";
constexpr char kBssid[] = "bssid";
constexpr char kLastSeen[] = "last_seen";
// These members are both compared and copied when the cache is refreshed. Adding one makes each
// cached entry that lacks it count as changed, so it is rewritten the next time its network is
// present.
constexpr const char* kCachedMembers[] = {kName, kGuid, kDescription, kTypeMember};

bool IsShareType(rtc::AdapterType type) {
  return type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT || type == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST;
}

// A member of "encrypted_settings": true unless it is a number (or flag) equal to 0.
bool ReadEncrypted(const Json::Value& settings, const std::string& guid) {
  const Json::Value* member = netstore::Find(settings, guid);
  if (!member) return true;
  if (member->isBool()) return member->asBool();
  // Compared as a double so that a fraction such as 0.5 counts as nonzero instead of being cut to
  // 0.
  if (member->isNumeric()) return member->asDouble() != 0;
  return true;
}

// A missing or unreadable day reads as 0, so such an entry counts as written before today and
// sorts behind dated ones.
uint32_t LastSeen(const Json::Value& entry) {
  uint32_t day = 0;
  const Json::Value* value = netstore::Find(entry, kLastSeen);
  if (value && netstore::ReadUint32(*value, &day)) return day;
  return 0;
}

// The table's entry for the guid, else its entry for every adapter ("*"); null for neither.
const std::string* FindWifiFact(const std::map<std::string, std::string>& table, const std::string& guid) {
  // An exact guid wins over "*", so the general entry serves only adapters without their own.
  if (auto it = table.find(guid); it != table.end()) return &it->second;
  if (auto it = table.find("*"); it != table.end()) return &it->second;
  return nullptr;
}

}  // namespace

// guid selects the Wi-Fi facts and rate_guid the speed cap. They are the same for a live network;
// a remembered one passes the guid stored inside its entry for the rates. A guid without a cap
// reports 0 for both directions.
void BrevantoNetworkManager::AddReportSettings(Json::Value& entry, const std::string& guid,
                                               const std::string& rate_guid, rtc::AdapterType type) const {
  if (type == rtc::ADAPTER_TYPE_CELLULAR) {
    entry[kSsid] = cell_network_name_;
  } else if (type == rtc::ADAPTER_TYPE_WIFI) {
    // Without a fact in the table, the ssid the caller already put in the entry stays.
    if (const std::string* ssid = FindWifiFact(wifi_ssids_, guid)) entry[kSsid] = *ssid;
    if (const std::string* bssid = FindWifiFact(wifi_bssids_, guid)) entry[kBssid] = *bssid;
  }
  Json::Value rate(Json::objectValue);
  const auto rates = rate_limits_.find(rate_guid);
  rate["downloadBps"] = Json::UInt(rates == rate_limits_.end() ? 0 : rates->second.download_bps);
  rate["uploadBps"] = Json::UInt(rates == rate_limits_.end() ? 0 : rates->second.upload_bps);
  entry["rateLimit"] = std::move(rate);
}

void BrevantoNetworkManager::GetNetworksJson(Json::Value& networks, bool include_ignored,
                                             bool include_obstruction_maps) {
  networks = Json::Value(Json::arrayValue);
  std::set<std::string> reported;
  bool cache_changed = false;
  const uint32_t today = static_cast<uint32_t>(UsageDayKeyNow());
  // Read once for the whole report; add_limits looks up each guid in this copy.
  const Json::Value encrypted_settings = netstore::ReadSetting(brevantosettings::ENCRYPTION_SETTINGS.c_str());
  // The cache is indexed and listed by guid below, which needs an object, so anything else starts
  // over as an empty one.
  if (!cached_networks_.isObject()) cached_networks_ = Json::Value(Json::objectValue);

  const auto add_limits = [&](Json::Value& entry, const std::string& guid) {
    // The limits are turned into JSON while the lock is held. What follows works on that copy and
    // needs no lock.
    Json::Value limits;
    {
      rtc::CritScope lock(&limits_.lock());
      limits = limits_.GetNetworkLimits(guid)->toJsonValue();
    }
    const auto rate = overlimit_rates_.find(guid);
    limits["overlimitRate"] = Json::UInt(rate == overlimit_rates_.end() ? 0 : rate->second);
    entry["limits"] = std::move(limits);
    entry["encrypted"] = ReadEncrypted(encrypted_settings, guid);
  };

  // A dish's statistics, and its obstruction map once per capture while maps are of interest.
  const bool with_maps = include_obstruction_maps && IsObstructionMapInterestActive();
  const auto add_dish_data = [&](Json::Value& entry, const std::string& guid) {
    // Statistics go into each report that has them, independent of the map rules below.
    Json::Value stats = starlink_->getStatsForNetwork(guid);
    if (!stats.isNull()) entry["isp_stats"] = std::move(stats);
    if (!with_maps) return;
    // The capture time alone tells whether the map is new; an unchanged one is not built.
    int64_t captured = 0;
    if (!starlink_->getObstructionMapCaptureTime(guid, &captured)) return;
    const auto sent = obstruction_maps_sent_.find(guid);
    // obstruction_maps_sent_ outlives the call, so a map goes into one report per capture. If 7000
    // was sent and the capture time is still 7000, the entry has no map; at 8000 it gets the new
    // one.
    if (sent != obstruction_maps_sent_.end() && sent->second == captured) return;
    Json::Value map = starlink_->getObstructionMapForNetwork(guid);
    if (map.isNull()) return;
    // Records the time inside the map that was fetched, not the one asked for earlier. If a newer
    // capture came in between the two calls, the next report then knows that it was already sent.
    obstruction_maps_sent_[guid] = map["captured_at_ms"].asInt64();
    entry["obstruction_map"] = std::move(map);
  };

  // Adds one live network and refreshes its cached entry. The entry is moved into the array at the
  // end, so everything that reads it has to come before that.
  const auto add_present = [&](const BrevantoNetworkPtr& network) {
    const bool ignored = IsIgnoredNetwork(*network) || network->ignored();
    if (ignored && !include_ignored) return;
    const std::string guid = network->guid();
    rtc::AdapterType type = getAdapterType(guid);
    // The type known for the guid is preferred, and the network's own type serves when that is
    // unknown. This resolved type drives the Wi-Fi, share and cache handling below.
    if (type == rtc::ADAPTER_TYPE_UNKNOWN) type = network->type();
    const Json::Value* record = FindDynamicRecord(*network);

    Json::Value entry(Json::objectValue);
    entry["key"] = network->key();
    const std::string friendly = getFriendlyName(guid);
    entry[kName] = friendly.empty() ? guid : friendly;
    entry[kGuid] = guid;
    entry[kDescription] = network->description();
    entry["ip"] = network->GetBestIP().ToString();
    entry["preflen"] = network->prefix_length();
    // Both values are reported: the stored choice, which can be AUTOMATIC, and what it amounts to
    // at the moment.
    entry["priority"] = Json::UInt(GetNetworkPriority(guid, false));
    entry["workingPriority"] = Json::UInt(GetNetworkPriority(guid, true));
    entry["isp"] = record ? netstore::Text(netstore::Find(*record, "isp")) : std::string();
    entry["ispType"] = record ? netstore::Text(netstore::Find(*record, "type")) : std::string();
    if (include_ignored) entry["ignored"] = ignored;
    entry[kSsid] = network->ssid;
    entry[kBssid] = network->bssid;
    entry["sleeping"] = network->sleeping;
    const NetworkDirectionalModePair modes = GetNetworkDirectionalModes(guid);
    Json::Value directional(Json::objectValue);
    directional["upload"] = NetworkDirectionalModeToString(modes.upload);
    directional["download"] = NetworkDirectionalModeToString(modes.download);
    entry["directional_mode"] = std::move(directional);
    // Has to follow the plain ssid and bssid assignments above, because it replaces them with the
    // mobile network name or the Wi-Fi tables' facts where those apply.
    AddReportSettings(entry, guid, guid, type);
    entry[kTypeMember] = rtc::AdapterTypeToString(type);
    add_limits(entry, guid);
    // A share network takes its name, description and ssid from the dynamic record, over the
    // values set earlier. Dish data is looked up for the other types only.
    if (IsShareType(type)) {
      if (record) {
        entry[kName] = netstore::Text(netstore::Find(*record, kName));
        entry[kDescription] = netstore::Text(netstore::Find(*record, kDescription));
        entry[kSsid] = netstore::Text(netstore::Find(*record, kSsid));
      }
      entry["peer_net"] = network->peer_network_name();
    } else if (starlink_) {
      add_dish_data(entry, guid);
    }
    entry[kLastSeen] = Json::UInt(today);
    reported.insert(guid);

    // The cached entry is rewritten when its facts changed or it was last written before
    // today, so at most once a day for a network that stays the same.
    const Json::Value* cached = netstore::Find(cached_networks_, guid);
    // With today at 101, an entry last written on day 100 is rewritten even if its facts are
    // equal, and one from day 101 only if a fact changed. When there is no cached entry, differs
    // is already true, and the loop stops before it dereferences the null pointer.
    bool differs = !cached || LastSeen(*cached) < today;
    for (const char* member : kCachedMembers) {
      if (differs) break;
      const Json::Value* value = netstore::Find(*cached, member);
      differs = !value || *value != entry[member];
    }
    // An ignored network can be in the report but does not enter or refresh the cache.
    if (differs && !ignored) {
      Json::Value fresh(Json::objectValue);
      // Copied, not moved, since entry still has to go into the report.
      for (const char* member : kCachedMembers) fresh[member] = entry[member];
      fresh[kLastSeen] = Json::UInt(today);
      cached_networks_[guid] = std::move(fresh);
      usage_database_->updateTypeFor(guid, type);
      cache_changed = true;
    }
    networks.append(std::move(entry));
  };

  // Live networks are added without regard to kMaxReportedNetworks, so they are not dropped in
  // favour of remembered ones.
  for (const BrevantoNetworkPtr& network : networks_) add_present(network);
  for (const BrevantoNetworkPtr& network : share_networks_) {
    if (!networksharing::isPeerAsHostUnboundProxyOnlyAdapterGuid(network->guid())) add_present(network);
  }

  std::vector<Json::Value> remembered;
  for (const std::string& guid : cached_networks_.getMemberNames()) {
    if (reported.count(guid)) continue;
    const Json::Value& cached = cached_networks_[guid];
    if (!cached.isObject()) continue;
    const rtc::AdapterType type = AdapterStringToType(netstore::Text(netstore::Find(cached, kTypeMember)));
    // Share networks are reported only while present, even though add_present caches them as well.
    if (IsShareType(type)) continue;
    // A copy, so the members added for the report do not end up in the saved cache.
    Json::Value entry = cached;
    entry["ignored"] = false;
    entry["priority"] = Json::UInt(GetNetworkPriority(guid, false));
    entry["workingPriority"] = Json::UInt(GetNetworkPriority(guid, true));
    add_limits(entry, guid);
    AddReportSettings(entry, guid, netstore::Text(netstore::Find(cached, kGuid)), type);
    entry["offline"] = true;
    remembered.push_back(std::move(entry));
  }
  // The sort is stable, so entries last seen on the same day keep the order in which the cache
  // lists them.
  std::stable_sort(remembered.begin(), remembered.end(),
                   [](const Json::Value& a, const Json::Value& b) { return LastSeen(a) > LastSeen(b); });
  for (Json::Value& entry : remembered) {
    // Remembered entries fill only the room left over. Because they are sorted, those cut off are
    // the ones seen longest ago.
    if (networks.size() >= kMaxReportedNetworks) break;
    networks.append(std::move(entry));
  }

  // Reports that changed nothing in the cache do not write the settings.
  if (cache_changed) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[brevantosettings::CACHED_NETWORKS] = cached_networks_;
    store->save(false);
  }
}

}  // namespace brevanto
