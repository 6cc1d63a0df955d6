#include "net/base/flow_manager.h"

#include <algorithm>

#include "base/packet.h"
#include "base/timefunc.h"
#include "net/base/flow_services.h"
#include "net/base/multi_flow_codel_queue.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/ipsubnetstore.h"
#include "packetfiltering/traffic_rule_filter.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint16_t kFirstSequence = 1;
// Ids 1 to 65535 are given to flows, but never the last one while all others are taken.
constexpr uint32_t kMaxIdsInUse = 65535;
// A TCP segment this far ahead of the last in-order one, or behind it, is a retransmission.
constexpr uint32_t kTcpInOrderWindow = 65534;

// Idle seconds grow without wrapping: a flow asleep for a day must not look active again.
uint16_t AddIdle(uint16_t idle, int seconds) {
  const int64_t sum = int64_t{idle} + std::max(seconds, 0);
  return static_cast<uint16_t>(std::min<int64_t>(sum, UINT16_MAX));
}

std::string LatestDnsName(const rtc::IPAddress& address) {
  if (address.family() == AF_INET) return packetfiltering::lookupLatestDnsCache(address.ipv4_address());
  if (address.family() == AF_INET6) return packetfiltering::lookupLatestDnsCache(address.ipv6_address());
  return std::string();
}

}  // namespace

FlowManager::FlowManager() : id_users_(65536, 0) {
  ClearAllFlows();
  InitializeAppNameMaps();
}

FlowManager::~FlowManager() = default;

void FlowManager::SetTrafficRules(const Json::Value& rules) {
  if (!traffic_filter_) traffic_filter_ = std::make_unique<packetfiltering::TrafficRuleFilter>();
  traffic_filter_->SetRules(rules, packetfiltering::TrafficActions(packetfiltering::TrafficRuleAction::FIXED_DELAY));
}

// ---- Flow ids.

uint16_t FlowManager::GetNewFlowId() {
  if (ids_in_use_ >= kMaxIdsInUse) return 0;
  uint16_t id = last_id_;
  do {
    ++id;
    if (id == 0) continue;
    if (id_users_[id] == 0) {
      last_id_ = id;
      return id;
    }
  } while (id != last_id_);
  return 0;
}

void FlowManager::AddIdUser(uint16_t id, uint64_t key) {
  if (id_users_[id]++ == 0) ++ids_in_use_;
  id_map_[id] = key;
}

void FlowManager::RemoveIdUser(uint16_t id, uint64_t key) {
  if (id_users_[id] > 0 && --id_users_[id] == 0) --ids_in_use_;
  auto it = id_map_.find(id);
  if (it != id_map_.end() && it->second == key) id_map_.erase(it);
}

void FlowManager::InitializeDefaultFlow() {
  default_flow_ = FlowEntry();
  default_flow_.state = EXCLUDED;
  id_users_[0] = 1;
  ids_in_use_ = 1;
}

// ---- Outgoing packets.

void FlowManager::AssignFlow(Packet* packet, PacketOptimizationFeatures* features) {
  AssignFlow(packet, packet->GetPacketFlowIdUInt(false), features);
}

void FlowManager::AssignFlow(Packet* packet, uint64_t key, PacketOptimizationFeatures* features) {
  if (features) {
    features->aggregation = packet->AllowAggregationForFlow();
    features->compression = packet->AllowCompressionForFlow() ? 1 : 0;
  }
  const uint16_t assigned_id = packet->GetFlowId();
  const uint16_t assigned_sequence = packet->GetFlowSequenceNumber();
  if (assigned_id != 0 && assigned_sequence != 0) {
    RTC_LOG(LS_WARNING) << "Flow already assigned, id = " << assigned_id << ", seq = " << assigned_sequence;
    return;
  }
  if (key == 0) {
    AssignDefaultFlow(packet, features);
    return;
  }
  FlowEntry* entry;
  auto it = flows_.find(key);
  if (it != flows_.end()) {
    entry = &it->second;
  } else {
    if (packet->IsTcpEnd()) {
      AssignDefaultFlow(packet, features);
      return;
    }
    if (packet->IsPacketDataModified()) {
      RTC_LOG(LS_WARNING) << "Unable to create new flow from modified packet data, discarding packet of length "
                          << packet->GetPayloadLength() << " with id " << key
                          << ", comp: " << (packet->GetFlag(Packet::COMPRESSED_PACKET) ? 1 : 0)
                          << ", aggr: " << (packet->GetFlag(Packet::AGGREGATED_PACKET) ? 1 : 0);
      packet->SetPayloadLength(0);
      return;
    }
    entry = CreateOutgoingEntry(packet, key);
  }
  if (entry->flow_id == 0) {
    entry->idle_seconds = 0;
    AssignDefaultFlow(packet, features);
    return;
  }
  AssignToEntry(packet, key, *entry, features);
}

FlowManager::FlowEntry* FlowManager::CreateOutgoingEntry(Packet* packet, uint64_t key) {
  FlowEntry entry;
  entry.flow_id = GetNewFlowId();
  entry.tracking_key = packet->GetSocketTrackingKey();
  entry.remote_port = packet->DestinationPort();
  entry.remote_address = packet->DstIp();
  entry.protocol = packet->GetIPProtocol();
  entry.created = static_cast<uint64_t>(TimeUTCSeconds());
  entry.flow_key = key;
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    entry.to_tunnel_subnet = blocker->inSubnet(packet, false);
  }
  entry.dscp = packet->GetDscp();
  SetNewFlowPriority(entry, packet);
  entry.hostname = LatestDnsName(entry.remote_address);
  allowlistOrDenylistFlow(entry);

  FlowEntry& stored = flows_.emplace(key, std::move(entry)).first->second;
  if (stored.flow_id != 0) AddIdUser(stored.flow_id, key);
  if (stored.state != EXCLUDED) tracked_keys_.insert(key);
  return &stored;
}

void FlowManager::AssignToEntry(Packet* packet, uint64_t key, FlowEntry& entry, PacketOptimizationFeatures* features) {
  packet->SetFlowId(entry.flow_id);
  ++entry.sequence;
  packet->SetFlowSequenceNumber(entry.sequence);
  // Only the flow's first number starts it; the far end treats a later start as a duplicate.
  if (entry.sequence == kFirstSequence && entry.usage.sent_bytes == 0) {
    packet->SetFlag(Packet::NEW_FLOW_PACKET, true);
  }
  if (!entry.hostname.empty()) packet->SetHostname(entry.hostname);
  const uint8_t dscp = packet->GetDscp();
  if (dscp != 0 && dscp != entry.dscp) entry.dscp = dscp;

  if (!entry.rules_checked && traffic_filter_ && !packet->IsPacketDataModified()) {
    entry.rules_checked = true;
    if (traffic_filter_->CheckPacket(packet).HasAction(packetfiltering::TrafficRuleAction::FIXED_DELAY)) {
      RTC_LOG(LS_INFO) << "Setting fixed delay for flow " << entry.flow_id << ", packetid " << key << ", "
                       << packet->GetSrcStr() << " -> " << packet->GetDestStr();
      entry.fixed_delay = true;
    }
  }
  MaybeDetectSrt(entry, packet);

  bool in_order = true;
  bool retransmission = false;
  if (entry.protocol == kUdp && entry.srt) {
    if (packet->GetSrtRetransmitBit()) {
      packet->SetFlag(Packet::INNER_RETRANSMIT_PACKET | Packet::DELIVER_NOW_PACKET, true);
      retransmission = true;
    } else if (packet->GetSrtFastDeliverControl()) {
      packet->SetFlag(Packet::DELIVER_NOW_PACKET, true);
    }
    MaybeSampleSrtRtt(entry, packet);
  } else if (entry.protocol == kTcp) {
    const uint32_t sequence = packet->GetTcpSeqNum();
    const uint32_t ahead = sequence - entry.last_tcp_sequence;
    if (packet->GetFlag(Packet::NEW_FLOW_PACKET) || ahead <= kTcpInOrderWindow) {
      entry.last_tcp_sequence = sequence;
      in_order = ahead <= kTcpInOrderWindow;
    } else {
      // Counted, but not marked for delivery at once: handed over ahead of the flow's older
      // segments that the far end still holds for a slower link, the retransmission's
      // acknowledgement would make the sender take all of those for lost and send them again.
      in_order = false;
      retransmission = true;
    }
  }
  ++entry.packets;
  if (retransmission && !packet->GetRetransmitCounted()) {
    ++entry.retransmissions;
    packet->SetRetransmitCounted(true);
  }

  if (entry.fixed_delay && in_order && !packet->GetFlag(Packet::DELIVER_NOW_PACKET)) {
    packet->SetFlag(Packet::LATENCY_SENSITIVE_PACKET, true);
  }
  if (features && features->compression == 1 && entry.idle_seconds >= kIdleSeconds) features->compression = 2;
  if (entry.idle_seconds < kClosingSeconds) {
    entry.idle_seconds = (entry.protocol == kTcp && packet->IsTcpEnd()) ? kClosingSeconds : 0;
  }
}

void FlowManager::AssignDefaultFlow(Packet* packet, PacketOptimizationFeatures* features) {
  packet->SetFlowId(0);
  ++default_flow_.sequence;
  packet->SetFlowSequenceNumber(default_flow_.sequence);
  default_flow_.idle_seconds = 0;
  if (features) {
    features->aggregation = false;
    features->compression = 0;
  }
}

void FlowManager::RevertFlowSequence(uint64_t key) {
  if (key == 0) {
    --default_flow_.sequence;
    return;
  }
  auto it = flows_.find(key);
  if (it != flows_.end()) --it->second.sequence;
}

// ---- Incoming packets.

void FlowManager::ReceivedOnFlow(Packet* packet, bool /*unused*/) {
  if (packet->IsExpiredFlow()) return;
  const uint64_t key = packet->GetPacketFlowIdUInt(true);
  const bool end = packet->IsTcpEnd();
  const uint16_t id = packet->GetFlowId();
  auto it = flows_.find(key);
  if (it != flows_.end()) {
    FlowEntry& entry = it->second;
    MaybeDetectSrt(entry, packet);
    MaybeSampleSrtRtt(entry, packet);
    if (entry.idle_seconds < kClosingSeconds) entry.idle_seconds = end ? kClosingSeconds : 0;
    if (id == entry.flow_id) return;
  }
  if (id == 0) return;
  if (end) {
    PostExpiryNotice(packet, key);
  } else {
    NewFlowReceived(packet);
  }
}

void FlowManager::PostExpiryNotice(Packet* packet, uint64_t key) {
  FlowMessageData record;
  record.tracking_key = packet->GetSocketTrackingKey();
  record.flow_key = key;
  record.flow_id = packet->GetFlowId();
  rtc::Thread* thread = rtc::Thread::Current();
  if (thread == nullptr) {
    // No loop to post to: announce it now rather than never.
    SignalFlowsExpired(std::vector<FlowMessageData>{record});
    return;
  }
  thread->PostTask(webrtc::SafeTask(safety_.flag(),
                                    [this, record = std::move(record)] {
                                      SignalFlowsExpired(std::vector<FlowMessageData>{record});
                                    }),
                   webrtc::Location("ReceivedOnFlow", __FILE__, __LINE__));
}

void FlowManager::NewFlowReceived(Packet* packet) {
  const uint64_t key = packet->GetPacketFlowIdUInt(true);
  const uint16_t id = packet->GetFlowId();
  const bool end = packet->IsTcpEnd();
  const bool priority = packet->GetFlag(Packet::PRIORITY_PACKET);
  auto it = flows_.find(key);
  if (it != flows_.end()) {
    if (!priority) return;
    FlowEntry& entry = it->second;
    if (entry.state != EXCLUDED) {
      entry.state = MARKED;
      entry.settled = false;
      tracked_keys_.insert(key);
    }
  } else if (!end) {
    FlowEntry entry;
    entry.flow_id = id;
    entry.remote_port = packet->SourcePort();
    entry.remote_address = packet->SrcIp();
    entry.protocol = packet->GetIPProtocol();
    entry.tracking_key = packet->GetSocketTrackingKey();
    entry.created = static_cast<uint64_t>(TimeUTCSeconds());
    entry.flow_key = key;
    if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
      entry.to_tunnel_subnet = blocker->inSubnet(packet, true);
    }
    entry.state = key == 0 ? EXCLUDED : priority ? MARKED : UNDECIDED;
    const bool tracked = entry.state != EXCLUDED;
    flows_.emplace(key, std::move(entry));
    if (id != 0) AddIdUser(id, key);
    if (tracked) tracked_keys_.insert(key);
  }
  if (priority && key != 0) SignalPriorityFlowReceived(key);
}

uint64_t FlowManager::RemoteFlowExpired(uint16_t id) {
  auto mapped = id_map_.find(id);
  if (mapped == id_map_.end()) return 0;
  const uint64_t key = mapped->second;
  SetFlowClosed(key);
  return key;
}

void FlowManager::SetFlowClosed(uint64_t key) {
  auto it = flows_.find(key);
  if (it != flows_.end() && it->second.idle_seconds < kClosingSeconds) it->second.idle_seconds = kClosingSeconds;
}

uint8_t FlowManager::GetFlowProtocol(uint16_t id) const {
  auto mapped = id_map_.find(id);
  if (mapped == id_map_.end()) return 0;
  auto it = flows_.find(mapped->second);
  return it == flows_.end() ? 0 : it->second.protocol;
}

uint64_t FlowManager::GetPacketIdForFlow(uint16_t id) const {
  auto mapped = id_map_.find(id);
  return mapped == id_map_.end() ? 0 : mapped->second;
}

const FlowManager::FlowEntry* FlowManager::GetFlowEntry(uint64_t key) const {
  auto it = flows_.find(key);
  return it == flows_.end() ? nullptr : &it->second;
}

// ---- Idle time and removal.

void FlowManager::AddFlowIdleTime(int seconds) {
  for (auto& [key, entry] : flows_) UpdateFlowIdleTime(key, &entry, seconds);
}

void FlowManager::UpdateFlowIdleTime(uint64_t key, FlowEntry* entry, int seconds) {
  entry->idle_seconds = AddIdle(entry->idle_seconds, seconds);
  if (entry->idle_seconds >= kIdleSeconds) SignalFlowIdle(entry->flow_id, key);
}

FlowMessageData FlowManager::MessageDataOf(uint64_t key, const FlowEntry& entry) {
  FlowMessageData record;
  record.tracking_key = entry.tracking_key;
  record.flow_key = key;
  record.outgoing_average = entry.usage.last_valid_outgoing_average;
  record.received_average = entry.usage.last_valid_received_average;
  record.created = entry.created;
  record.flow_id = entry.flow_id;
  return record;
}

void FlowManager::CleanIdleFlows(int seconds) {
  CleanAppsLastSent();
  const size_t total = flows_.size();
  size_t active = 0;
  size_t idle = 0;
  size_t closing = 0;
  std::vector<FlowMessageData> removed;
  std::vector<uint64_t> doomed;
  for (auto& [key, entry] : flows_) {
    entry.idle_seconds = AddIdle(entry.idle_seconds, entry.idle_seconds == 0 ? 1 : seconds);
    if (entry.idle_seconds >= kIdleSeconds) SignalFlowIdle(entry.flow_id, key);
    entry.retransmissions = 0;
    entry.packets = 0;
    if (entry.state == MARKED && entry.flow_id != 0) {
      if (entry.idle_seconds < 4) {
        ++active;
        continue;
      }
      if (entry.usage.last_valid_outgoing_average > 0 || entry.marked_by_rule ||
          entry.usage.last_valid_received_average > 0) {
        SignalFlowInactive(key, entry.created, entry.usage.last_valid_outgoing_average,
                           entry.usage.last_valid_received_average);
      }
    }
    if (entry.idle_seconds < kIdleSeconds) {
      ++active;
    } else if (entry.idle_seconds < kClosingSeconds) {
      ++idle;
    } else {
      if (entry.flow_id != 0) {
        RemoveIdUser(entry.flow_id, key);
        removed.push_back(MessageDataOf(key, entry));
      }
      doomed.push_back(key);
    }
  }
  for (uint64_t key : doomed) {
    tracked_keys_.erase(key);
    auto it = flows_.find(key);
    ForgetEntry(key, it->second);
    flows_.erase(it);
    ++closing;
  }
  if (active > 0) {
    RTC_LOG(LS_INFO) << "FlowManager total = " << total << ", active = " << active << ", idle = " << idle
                     << ", closing = " << closing << ", DNS: " << dns_answers_received_ << "/" << dns_queries_sent_
                     << ", TCP: " << tcp_synacks_received_ << "/" << tcp_syns_sent_;
  }
  if (codel_queue_) codel_queue_->ClearIdleQueues(seconds);
  SignalFlowsExpired(removed);
  dns_queries_sent_ = 0;
  dns_answers_received_ = 0;
  tcp_syns_sent_ = 0;
  tcp_synacks_received_ = 0;
}

void FlowManager::ClearAllFlows() {
  std::vector<FlowMessageData> removed;
  removed.reserve(flows_.size());
  for (const auto& [key, entry] : flows_) {
    if (entry.state == MARKED && entry.usage.last_valid_outgoing_average > 0) {
      SignalFlowInactive(key, entry.created, entry.usage.last_valid_outgoing_average,
                         entry.usage.last_valid_received_average);
    }
    removed.push_back(MessageDataOf(key, entry));
    ForgetEntry(key, entry);
  }
  flows_.clear();
  tracked_keys_.clear();
  id_map_.clear();
  std::fill(id_users_.begin(), id_users_.end(), 0);
  InitializeDefaultFlow();
  last_id_ = 0;
  SignalFlowsExpired(removed);
}

}  // namespace brevanto
