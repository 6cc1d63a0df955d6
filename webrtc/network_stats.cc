#include "webrtc/network_stats.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/json_event_logger.h"
#include "base/server_descriptor.h"
#include "base/timefunc.h"
#include "settings/stat_keys.h"
#include "urlfetcher/request_helper.h"

namespace brevanto {

namespace {

const StatKeys statKeys;

constexpr const char kTypeCellular[] = "Cellular";
constexpr const char kTypeWifi[] = "Wi-Fi";
constexpr const char kPriorityAlways[] = "ALWAYS";

void AddHistogram(Json::Value& object, const BinTracker& tracker, const char* avg, const char* min, const char* max,
                  const char* p50, const char* p90, const char* p95) {
  object[avg] = tracker.getAverage();
  object[min] = tracker.getMin();
  object[max] = tracker.getMax();
  if (p50 == nullptr) return;
  object[p50] = tracker.getPercentile(0.5f);
  object[p90] = tracker.getPercentile(0.9f);
  object[p95] = tracker.getPercentile(0.95f);
}

}  // namespace

bool NetworkStats::NetworkKey::operator==(const NetworkKey& other) const {
  if (adapter_type != other.adapter_type || interface_name != other.interface_name || protocol != other.protocol) {
    return false;
  }
  if (public_address.family() != AF_UNSPEC && other.public_address.family() != AF_UNSPEC &&
      public_address != other.public_address) {
    return false;
  }
  if (adapter_type == kTypeCellular && cellular_network != other.cellular_network) return false;
  if (adapter_type == kTypeWifi && (ssid != other.ssid || bssid != other.bssid)) return false;
  return true;
}

uint32_t NetworkStats::RequestNetworkId(const NetworkKey& key) {
  for (auto& [id, stored] : keys_) {
    if (!(stored == key)) continue;
    if (stored.public_address.family() == AF_UNSPEC && key.public_address.family() != AF_UNSPEC) {
      stored.public_address = key.public_address;
    }
    return id;
  }
  const uint32_t id = next_network_id_++;
  keys_.emplace(id, key);
  return id;
}

NetworkStats::NetworkKey NetworkStats::GetNetworkKeyForId(uint32_t id) const {
  auto it = keys_.find(id);
  return it == keys_.end() ? NetworkKey() : it->second;
}

NetworkStats::NetworkKey* NetworkStats::FindKey(uint32_t id) {
  auto it = keys_.find(id);
  return it == keys_.end() ? nullptr : &it->second;
}

void NetworkStats::CheckStatTime() {
  if (period_start_ == 0 || static_cast<uint32_t>(ProcessTime32() - period_start_) >= report_interval_ms_) {
    StartNewStatSet(false);
  }
}

NetworkStats::StatEntry& NetworkStats::EntryFor(uint32_t id) {
  CheckStatTime();
  return CurrentEntries()[id];
}

void NetworkStats::NetworkActive(uint32_t id) {
  StatEntry& entry = EntryFor(id);
  if (!entry.active) {
    entry.active_since = ProcessTime32();
    entry.active = true;
  }
  if (entry.start_time == 0) entry.start_time = static_cast<uint64_t>(TimeUTCSeconds());
}

void NetworkStats::NetworkInactive(uint32_t id) {
  StatEntry& entry = EntryFor(id);
  if (!entry.active) return;
  entry.active_time_ms += ProcessTime32() - entry.active_since;
  entry.active_since = 0;
  entry.active = false;
  entry.end_time = static_cast<uint64_t>(TimeUTCSeconds());
}

void NetworkStats::NetworkFailing(uint32_t id) { ++EntryFor(id).failing; }

void NetworkStats::SetConnected(uint32_t id) { EntryFor(id).connected = true; }

void NetworkStats::AddUsageInfo(uint32_t id, uint64_t bytes_sent, uint64_t bytes_recv, uint64_t user_bytes_sent,
                                uint64_t user_bytes_recv, uint64_t packets_sent, uint64_t packets_recv,
                                uint64_t dropped_sent, uint64_t dropped_recv, uint64_t retransmits_sent,
                                uint64_t retransmits_recv) {
  StatEntry& entry = EntryFor(id);
  entry.bytes_sent += bytes_sent;
  entry.bytes_recv += bytes_recv;
  entry.user_bytes_sent += user_bytes_sent;
  entry.user_bytes_recv += user_bytes_recv;
  entry.packets_sent += packets_sent;
  entry.packets_recv += packets_recv;
  entry.packets_dropped_sent += dropped_sent;
  entry.packets_dropped_recv += dropped_recv;
  entry.retransmits_sent += retransmits_sent;
  entry.retransmits_recv += retransmits_recv;
}

void NetworkStats::AddLatencySample(uint32_t id, uint16_t latency_ms, int jitter_ms) {
  StatEntry& entry = EntryFor(id);
  entry.latency.addSample(latency_ms);
  ++entry.latency_samples;
  if (jitter_ms >= 0) {
    entry.jitter.addSample(static_cast<uint32_t>(jitter_ms));
    ++entry.jitter_samples;
  }
}

void NetworkStats::AddTransportSocketCountSample(uint32_t id, uint16_t count) {
  StatEntry& entry = EntryFor(id);
  entry.max_transport_sockets = std::max(entry.max_transport_sockets, count);
}

void NetworkStats::UpdateBandwidth(uint32_t id, uint64_t down, uint64_t up) {
  StatEntry& entry = EntryFor(id);
  entry.max_download = std::max(entry.max_download, down);
  entry.max_upload = std::max(entry.max_upload, up);
}

void NetworkStats::UpdateBonding(uint32_t id, uint64_t bonded_bytes, uint64_t non_bonded_bytes, uint32_t seconds,
                                 uint32_t events) {
  StatEntry& entry = EntryFor(id);
  entry.bonded_bytes += bonded_bytes;
  entry.non_bonded_bytes += non_bonded_bytes;
  entry.bonding_seconds += seconds;
  entry.bonding_events += events;
}

void NetworkStats::UpdateSpeedEstimates(uint32_t id, double down, double up, bool detected_down, bool detected_up,
                                        bool fully_utilized_recv, bool fully_utilized_send) {
  StatEntry& entry = EntryFor(id);
  entry.estimate_down = down;
  entry.estimate_up = up;
  entry.estimate_down_max = std::max(entry.estimate_down_max, down);
  entry.estimate_up_max = std::max(entry.estimate_up_max, up);
  entry.detected_estimate_down = detected_down;
  entry.detected_estimate_up = detected_up;
  if (fully_utilized_recv) ++entry.fully_utilized_recv;
  if (fully_utilized_send) ++entry.fully_utilized_send;
}

void NetworkStats::AddRequestError(uint32_t id, int error) {
  StatEntry& entry = EntryFor(id);
  ++entry.request_errors;
  ++entry.errors_by_type[static_cast<uint32_t>(error)];
}

void NetworkStats::UpdateCaptivePortalDetectInfo(uint32_t id) { ++EntryFor(id).captive_portal_detected; }

void NetworkStats::UpdateCaptivePortalSuccessInfo(uint32_t id) { ++EntryFor(id).captive_portal_success; }

bool NetworkStats::UpdateIspStatsByGuid(const std::string& guid, const Json::Value& stats) {
  CheckStatTime();
  bool changed = false;
  for (const auto& [id, key] : keys_) {
    if (key.interface_name != guid) continue;
    StatEntry& entry = CurrentEntries()[id];
    if (entry.isp_stats != stats) {
      entry.isp_stats = stats;
      changed = true;
    }
  }
  return changed;
}

void NetworkStats::UpdateEncryption(uint32_t id, bool encrypted, const std::string& cipher) {
  NetworkKey* key = FindKey(id);
  if (key == nullptr) return;
  key->encrypted = encrypted;
  key->cipher = cipher;
}

void NetworkStats::UpdatePublicIP(uint32_t id, const rtc::IPAddress& address) {
  if (NetworkKey* key = FindKey(id)) key->public_address = address;
}

void NetworkStats::UpdateIspInformation(uint32_t id, const std::string& isp, const std::string& isp_type,
                                        const std::string& country_code) {
  NetworkKey* key = FindKey(id);
  if (key == nullptr) return;
  key->isp = isp;
  key->isp_type = isp_type;
  key->country_code = country_code;
}

void NetworkStats::UpdatePriority(uint32_t id, const std::string& priority) {
  if (NetworkKey* key = FindKey(id)) key->priority = priority;
}

bool NetworkStats::UpdateWifiInfo(uint32_t id, const std::string& ssid, const std::string& bssid) {
  NetworkKey* key = FindKey(id);
  if (key == nullptr || !key->ssid.empty() || !key->bssid.empty()) return false;
  key->ssid = ssid;
  key->bssid = bssid;
  return true;
}

bool NetworkStats::UpdateIspNameByGuid(const std::string& guid, const std::string& isp) {
  bool changed = false;
  for (auto& [id, key] : keys_) {
    if (key.interface_name != guid || key.isp == isp) continue;
    key.isp = isp;
    changed = true;
  }
  return changed;
}

void NetworkStats::SetSessionUUID(const std::string& uuid) {
  if (!session_uuid_.empty() && session_uuid_ != uuid) StartNewStatSet(false);
  session_uuid_ = uuid;
}

void NetworkStats::SetCurrentServerDescription(const ServerDescriptor& server) {
  server_is_private_ = server.isPrivate;
  server_name_ = server.name;
}

void NetworkStats::StartNewStatSet(bool immediate) {
  const uint32_t now = ProcessTime32();
  if (period_start_ != 0) {
    CreateStatJsonResults(results_);
    CreateEventLogJson(pending_events_);
  }
  // A connection marks its entry connected and active once, so an entry that is both when
  // the period closes carries on into the next period instead of dropping out of it.
  const uint64_t now_utc = static_cast<uint64_t>(TimeUTCSeconds());
  for (EntryMap* entries : {&entries_screen_off_, &entries_screen_on_}) {
    EntryMap carried;
    for (const auto& [id, entry] : *entries) {
      if (!entry.connected || !entry.active) continue;
      StatEntry& next = carried[id];
      next.connected = true;
      next.active = true;
      next.active_since = now;
      next.start_time = now_utc;
    }
    entries->swap(carried);
  }
  // 0 stands for "no period open"; a clock reading of exactly 0 opens the period at 1 ms.
  period_start_ = now == 0 ? 1 : now;
  if (!results_.empty()) SignalStatResults(immediate);
}

void NetworkStats::CreateStatJsonResults(Json::Value& results) {
  results = Json::Value(Json::arrayValue);
  for (EntryMap* entries : {&entries_screen_off_, &entries_screen_on_}) {
    for (auto& [id, entry] : *entries) CreateStatElement(id, entry, results);
  }
}

void NetworkStats::CreateStatElement(uint32_t id, StatEntry& entry, Json::Value& results) {
  if (!entry.connected) return;
  if (entry.active) {
    const uint32_t now = ProcessTime32();
    entry.active_time_ms += now - entry.active_since;
    entry.active_since = now;
  }
  if (entry.active_time_ms == 0) return;
  const uint64_t now_utc = static_cast<uint64_t>(TimeUTCSeconds());
  if (entry.end_time == 0) entry.end_time = now_utc;

  Json::Value object(Json::objectValue);
  object[statKeys.server] = server_name_;
  object["serverIsPrivate"] = server_is_private_;
  object["timestamp"] = Json::UInt64(now_utc);
  object["startTime"] = Json::UInt64(entry.start_time);
  object["endTime"] = Json::UInt64(entry.end_time);
  object["sessionUUID"] = session_uuid_;
  PopulateNetKeyJson(id, object, true);
  object["durationSeconds"] = entry.active_time_ms / 1000;
  object["bytesSent"] = Json::UInt64(entry.bytes_sent);
  object["bytesRecv"] = Json::UInt64(entry.bytes_recv);
  object["userBytesSent"] = Json::UInt64(entry.user_bytes_sent);
  object["userBytesRecv"] = Json::UInt64(entry.user_bytes_recv);
  object["packetsSent"] = Json::UInt64(entry.packets_sent);
  object["packetsRecv"] = Json::UInt64(entry.packets_recv);
  object["packetsDroppedSent"] = Json::UInt64(entry.packets_dropped_sent);
  object["packetsDroppedRecv"] = Json::UInt64(entry.packets_dropped_recv);
  object["lossPctSent"] =
      entry.packets_sent == 0 ? 0.0 : static_cast<double>(entry.packets_dropped_sent) * 100 / entry.packets_sent;
  object["lossPctRecv"] =
      entry.packets_recv == 0 ? 0.0 : static_cast<double>(entry.packets_dropped_recv) * 100 / entry.packets_recv;
  object["retransmitsSent"] = Json::UInt64(entry.retransmits_sent);
  object["retransmitsRecv"] = Json::UInt64(entry.retransmits_recv);
  if (entry.latency_samples > 0) {
    AddHistogram(object, entry.latency, "avgLatency", "minLatency", "maxLatency", "latencyP50", "latencyP90",
                 "latencyP95");
  }
  if (entry.jitter_samples > 0) {
    AddHistogram(object, entry.jitter, "avgJitter", "minJitter", "maxJitter", "jitterP50", "jitterP90", "jitterP95");
  }
  if (entry.max_download != 0) object["maxDownload"] = Json::UInt64(entry.max_download);
  if (entry.max_upload != 0) object["maxUpload"] = Json::UInt64(entry.max_upload);
  object["numReqErrors"] = entry.request_errors;
  for (const auto& [type, count] : entry.errors_by_type) {
    object[RequestErrorToString(static_cast<RequestErrorType>(type))] = count;
  }
  object["failingSeconds"] = entry.failing;
  object["bondedBytes"] = Json::UInt64(entry.bonded_bytes);
  object["nonBondedBytes"] = Json::UInt64(entry.non_bonded_bytes);
  object["bondingSeconds"] = entry.bonding_seconds;
  object["bondingEvents"] = entry.bonding_events;
  object["estimatedKbpsDown"] = ValueOrNullIfZero(entry.estimate_down);
  object["estimatedKbpsUp"] = ValueOrNullIfZero(entry.estimate_up);
  object["estimatedKbpsDownMax"] = ValueOrNullIfZero(entry.estimate_down_max);
  object["estimatedKbpsUpMax"] = ValueOrNullIfZero(entry.estimate_up_max);
  object["detectedEstimateDown"] = entry.detected_estimate_down;
  object["detectedEstimateUp"] = entry.detected_estimate_up;
  object["captivePortalDetected"] = entry.captive_portal_detected;
  object["captivePortalSuccess"] = entry.captive_portal_success;
  object["fullyUtilizedRecvSec"] = entry.fully_utilized_recv;
  object["fullyUtilizedSentSec"] = entry.fully_utilized_send;
  object["maxTransportSocketCount"] = static_cast<int>(entry.max_transport_sockets);
  if (!entry.isp_stats.isNull()) object["ispStats"] = entry.isp_stats;
  results.append(std::move(object));
}

void NetworkStats::CreateEventLogJson(std::vector<Json::Value>& events) {
  for (const auto& [id, entry] : entries_screen_off_) CreateEventElement(id, entry, events, false);
  for (const auto& [id, entry] : entries_screen_on_) CreateEventElement(id, entry, events, true);
}

void NetworkStats::CreateEventElement(uint32_t id, const StatEntry& entry, std::vector<Json::Value>& events,
                                      bool screen) {
  if (!entry.connected || entry.active_time_ms < 1000) return;
  Json::Value event(Json::objectValue);
  PopulateNetKeyJson(id, event, false);
  event[statKeys.type] = statKeys.statistic;
  event[statKeys.screen] = screen;
  const uint32_t duration = entry.active_time_ms / 1000;
  event[statKeys.duration] = duration;
  event[statKeys.bytes_sent] = Json::UInt64(entry.bytes_sent);
  event[statKeys.bytes_recv] = Json::UInt64(entry.bytes_recv);
  event[statKeys.packets_sent] = Json::UInt64(entry.packets_sent);
  event[statKeys.packets_recv] = Json::UInt64(entry.packets_recv);
  if (entry.latency_samples > 0) {
    AddHistogram(event, entry.latency, "avg_latency", "min_latency", "max_latency", nullptr, nullptr, nullptr);
  }
  if (entry.jitter_samples > 0) {
    AddHistogram(event, entry.jitter, "avg_jitter", "min_jitter", "max_jitter", nullptr, nullptr, nullptr);
  }
  if (entry.max_download != 0) event[statKeys.max_recv_bps] = Json::UInt64(entry.max_download);
  event[statKeys.avg_recv_bps] = Json::UInt64(entry.bytes_recv * 8 / duration);
  if (entry.max_upload != 0) event[statKeys.max_sent_bps] = Json::UInt64(entry.max_upload);
  event[statKeys.avg_sent_bps] = Json::UInt64(entry.bytes_sent * 8 / duration);
  events.push_back(std::move(event));
}

void NetworkStats::PopulateNetKeyJson(uint32_t id, Json::Value& object, bool type_key) {
  NetworkKey key = keys_[id];
  if (key.priority.empty()) key.priority = kPriorityAlways;
  object[statKeys.ifname] = key.interface_name;
  object[type_key ? statKeys.type : statKeys.net_type] = key.adapter_type;
  if (key.adapter_type == kTypeCellular) object[statKeys.cellnet] = key.cellular_network;
  if (key.local_address.family() == AF_INET) object[statKeys.ipVersion] = "ipv4";
  if (key.local_address.family() == AF_INET6) object[statKeys.ipVersion] = "ipv6";
  if (key.priority == kPriorityAlways) object["overflowThreshold"] = overflow_threshold_;
  object[statKeys.protocol] = key.protocol;
  object[statKeys.priority] = key.priority;
  object[statKeys.encrypted] = key.encrypted;
  object[statKeys.cipher] = key.cipher;
  object[statKeys.isp] = key.isp;
  object[statKeys.ispType] = key.isp_type;
  object[statKeys.countryCode] = key.country_code;
}

void NetworkStats::LogStatEvents(JsonEventLogger* logger) {
  if (logger == nullptr) return;
  for (Json::Value& event : pending_events_) logger->WriteEvent(event);
  pending_events_.clear();
}

}  // namespace brevanto
