// The flow table's books: bytes per flow and per DSCP value, the protocol counters, and
// the applications' last-received times behind the network-transition events.

#include <json/value.h>

#include "base/json_event_logger.h"
#include "base/packet.h"
#include "base/timefunc.h"
#include "net/base/flow_manager.h"
#include "net/base/multi_flow_codel_queue.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace {

constexpr uint8_t kUsageTcp = 6;
constexpr uint8_t kUsageUdp = 17;
constexpr uint16_t kDnsPort = 53;
constexpr char kTransitionEvent[] = "app_transition";

void Count(FlowManager::FlowUsage& usage, uint64_t length, bool received, bool transport) {
  if (transport) {
    (received ? usage.transport_received_bytes : usage.transport_sent_bytes) += length;
    (received ? usage.transport_received_bytes_since_read : usage.transport_sent_bytes_since_read) += length;
  } else {
    (received ? usage.received_bytes : usage.sent_bytes) += length;
    (received ? usage.received_bytes_since_read : usage.sent_bytes_since_read) += length;
  }
}

}  // namespace

void FlowManager::FlowUsage::ResetLastBytes() {
  received_bytes_since_read = 0;
  sent_bytes_since_read = 0;
  transport_received_bytes_since_read = 0;
  transport_sent_bytes_since_read = 0;
}

void FlowManager::TrackUsage(Packet* packet, bool received, bool transport) {
  const uint64_t length = packet->GetPayloadLength();
  auto mapped = id_map_.find(packet->GetFlowId());
  if (mapped == id_map_.end()) return;
  auto it = flows_.find(mapped->second);
  if (it == flows_.end()) return;
  FlowEntry& entry = it->second;
  Count(entry.usage, length, received, transport);
  if (entry.dscp != 0) Count(dscp_usage_[entry.dscp], length, received, transport);

  if (!transport) {
    const bool dns = entry.protocol == kUsageUdp && entry.remote_port == kDnsPort;
    if (received) {
      if (entry.protocol == kUsageTcp && packet->IsTcpSynAck()) ++tcp_synacks_received_;
      if (dns) ++dns_answers_received_;
    } else {
      if (entry.protocol == kUsageTcp && packet->IsTcpSyn()) ++tcp_syns_sent_;
      if (dns) ++dns_queries_sent_;
    }
  }
  if (!received || !ShouldUpdateAppLastRecv(entry.app_name, entry.protocol)) return;

  const uint32_t now = ProcessTime32();
  auto app = apps_last_recv_.find(entry.app_name);
  if (app == apps_last_recv_.end()) {
    apps_last_recv_.emplace(entry.app_name, now);
  } else {
    app->second = now;
  }
  if (event_logger_ == nullptr || transition_apps_.empty()) return;
  auto transition = transition_apps_.find(entry.app_name);
  if (transition == transition_apps_.end()) return;
  const uint32_t duration = now - transition->second;
  RTC_LOG(LS_INFO) << "Found transition app " << entry.app_name << ", duration " << duration;
  if (duration <= kMaxTransitionMs) {
    RTC_LOG(LS_INFO) << "Detected an app transition for " << entry.app_name << ", duration " << duration;
    Json::Value event(Json::objectValue);
    event["type"] = kTransitionEvent;
    event["original_ip"] = transition_before_.ToString();
    event["new_ip"] = transition_after_.ToString();
    event["duration"] = Json::UInt(duration);
    event["app_name"] = entry.app_name;
    event_logger_->WriteEvent(event);
  }
  transition_apps_.erase(transition);
}

bool FlowManager::ShouldUpdateAppLastRecv(const std::string& name, uint8_t /*protocol*/) const {
  return !name.empty();
}

void FlowManager::GetDscpStats(Json::Value& array) {
  for (auto& [dscp, usage] : dscp_usage_) {
    Json::Value record(Json::objectValue);
    record["dscp"] = dscp;
    record["sndBytes"] = Json::UInt64(usage.sent_bytes);
    record["rcvBytes"] = Json::UInt64(usage.received_bytes);
    record["transportSndBytes"] = Json::UInt64(usage.transport_sent_bytes);
    record["transportRcvBytes"] = Json::UInt64(usage.transport_received_bytes);
    record["sndBps"] = static_cast<double>(usage.sent_bytes_since_read) * 8;
    record["rcvBps"] = static_cast<double>(usage.received_bytes_since_read) * 8;
    record["transportSndBps"] = static_cast<double>(usage.transport_sent_bytes_since_read) * 8;
    record["transportRcvBps"] = static_cast<double>(usage.transport_received_bytes_since_read) * 8;
    array.append(std::move(record));
    usage.ResetLastBytes();
  }
}

void FlowManager::CleanAppsLastSent() {
  const uint32_t now = ProcessTime32();
  for (auto it = apps_last_recv_.begin(); it != apps_last_recv_.end();) {
    it = now - it->second > kAppForgetMs ? apps_last_recv_.erase(it) : std::next(it);
  }
}

void FlowManager::LogAppsLastSent() const {
  const uint32_t now = ProcessTime32();
  RTC_LOG(LS_INFO) << "Apps last sent times";
  for (const auto& [name, time] : apps_last_recv_) {
    RTC_LOG(LS_INFO) << name << ": now: " << now << ", last: " << time << ", diff = " << now - time;
  }
}

void FlowManager::OnTransitionEnd(const rtc::IPAddress& before, const rtc::IPAddress& after, uint32_t window_ms,
                                  std::map<uint16_t, uint64_t>& in_flight) {
  transition_apps_.clear();
  GetQueuedSendingApps(transition_apps_, in_flight, window_ms);
  transition_before_ = before;
  transition_after_ = after;
}

void FlowManager::GetQueuedSendingApps(std::map<std::string, uint32_t>& apps,
                                       std::map<uint16_t, uint64_t>& in_flight, uint32_t window_ms) {
  if (codel_queue_ == nullptr) return;
  const uint32_t now = ProcessTime32();
  const uint32_t limit = window_ms + kTransitionSlackMs;
  for (const auto& [key, entry] : flows_) {
    const uint64_t packets = in_flight[entry.flow_id];
    if (entry.app_name.empty()) continue;
    auto app = apps_last_recv_.find(entry.app_name);
    if (app == apps_last_recv_.end()) continue;
    if (packets != 0 || now - app->second <= limit || codel_queue_->FlowHasQueuedPackets(key)) {
      apps[entry.app_name] = app->second;
    }
  }
}

}  // namespace brevanto
