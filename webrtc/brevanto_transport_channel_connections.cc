// The bonding channel's connection set: adding and wiring connections, their lists and
// maps, the slots of their signals, the tunnel MTU and the connection event log.
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "webrtc/session_stats.h"
#include "base/enum_names.h"
#include "base/json_event_logger.h"
#include "base/packet.h"
#include "base/packet_sequence_info.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/stat_keys.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

const StatKeys statKeys;

}  // namespace

void BrevantoTransportChannel::AddConnection(std::shared_ptr<BrevantoConnection> connection) {
  if (!connection) {
    RTC_LOG(LS_ERROR) << "Tried to add NULL connection";
    return;
  }
  const char* refusal = nullptr;
  if (!connection->port()) {
    refusal = "Tried to add connection with NULL port";
  } else if (!connection->port()->network()) {
    refusal = "Tried to add connection with NULL network";
  } else if (connection->number_internal_connections() == 0) {
    refusal = "Tried to add connection with NULL cricket conn";
  }
  if (refusal) {
    RTC_LOG(LS_ERROR) << refusal;
    connection->Destroy(true);
    return;
  }
  const std::string guid = connection->network()->guid();
  if (network_manager_) {
    BrevantoNetworkManager& manager = *network_manager_;
    connection->SetNetworkStats(manager.GetNetworkStatsManager());
    connection->SetPriority(static_cast<NetworkPriority>(manager.GetNetworkPriority(guid, true)), false);
    connection->SetDirectionalModes(manager.GetNetworkDirectionalModes(guid));
    if (connection->GetWorkingPriority() != 0) connection->SetLocalCostUsageIndex(0);
    connection->OnNetworksChanged(&manager);
    connection->SetNormalRateLimit(manager.GetNetworkRateLimitDownloadBps(guid),
                                   manager.GetNetworkRateLimitUploadBps(guid));
    connection->SetOverlimitRateLimit(manager.GetNetworkOverlimitRateLimit(guid));
  }
  const auto weight = saved_weights_.find(guid);
  const auto estimate = saved_estimates_.find(guid);
  connection->InitializeConnectionWeight(weight == saved_weights_.end() ? 0 : weight->second,
                                         estimate == saved_estimates_.end() ? 0.0 : estimate->second);
  if (network_manager_ && network_manager_->GetSpeedtestNetwork() == guid && !guid.empty()) {
    connection->SetSpeedTesting(true);
  }
  connections_by_id_[connection->Id()] = connection;
  connections_.push_back(connection);
  // The lists are rebuilt on every state update; with room for every connection that
  // never allocates.
  usable_connections_.reserve(connections_.size());
  write_connections_.reserve(connections_.size());
  send_connections_.reserve(connections_.size());
  RecomputeTunnelMtu();
  RTC_LOG(LS_INFO) << "Added connection (" << connections_.size() << "): " << connection->ToString();

  BrevantoConnection& c = *connection;
  c.SignalReadPacket.connect(this, &BrevantoTransportChannel::OnReadPacket);
  c.SignalInBandMessage.connect(this, &BrevantoTransportChannel::OnControlMessage);
  c.SignalConnectionDestroyed.connect(this, &BrevantoTransportChannel::OnConnectionDestroyed);
  c.SignalUpdateLastConnSN.connect(this, &BrevantoTransportChannel::OnUpdateLastConnSN);
  c.SignalIncomingPacketLost.connect(this, &BrevantoTransportChannel::OnIncomingPacketLost);
  c.SignalIncomingPacketsAbandoned.connect(this, &BrevantoTransportChannel::OnIncomingPacketsAbandoned);
  c.SignalMtuChanged.connect(this, &BrevantoTransportChannel::OnMtuResult);
  c.SignalRemoteConnectionId.connect(this, &BrevantoTransportChannel::OnRemoteConnectionId);
  c.SignalConnectionReady.connect(this, &BrevantoTransportChannel::OnConnectionReady);
  c.SignalReceivedRetransmit.connect(this, &BrevantoTransportChannel::OnReceivedRetransmit);
  c.SignalClearInflight.connect(this, &BrevantoTransportChannel::OnClearInflight);
  c.SignalConnectionPoor.connect(this, &BrevantoTransportChannel::OnConnectionPoor);
  c.SignalTransportSocketUnreliable.connect(this, &BrevantoTransportChannel::OnTransportSocketUnreliable);
  c.SignalTransportSocketClose.connect(this, &BrevantoTransportChannel::OnTransportSocketClose);
  c.SignalNetworkCheck.connect(this, &BrevantoTransportChannel::OnNetworkCheckSignal);
  c.SignalConnectionReadyToSend.connect(this, &BrevantoTransportChannel::OnConnectionReadyToSend);
  c.SignalOverlimit.connect(this, &BrevantoTransportChannel::OnOverlimit);

  UpdatePreferredConnectionProtocol();
  c.Ping(rtc::TimeMillis(), false);
}

// ---- Lists.

void BrevantoTransportChannel::PostConnectionStatesUpdate() {
  rtc::Thread::Current()->Clear(this, MSG_CONNECTION_STATES_UPDATE);
  Post(MSG_CONNECTION_STATES_UPDATE);
}

void BrevantoTransportChannel::UpdateUsableConnectionsList() {
  usable_connections_.clear();
  for (const auto& connection : connections_) {
    if (connection->IsUsable()) usable_connections_.push_back(connection.get());
  }
}

int BrevantoTransportChannel::GetTopUsablePriority() const {
  int top = 100;
  for (BrevantoConnection* connection : usable_connections_) top = std::min(top, connection->GetWorkingPriority());
  return top;
}

uint16_t BrevantoTransportChannel::GetMaxActiveRtt() const {
  uint16_t largest = 0;
  for (BrevantoConnection* connection : write_connections_) {
    if (connection->GetLocalCostUsageIndex() <= 0 || connection->IsPoorConnection() ||
        connection->IsBondingFiltered()) {
      continue;
    }
    largest = std::max(largest, connection->total_latency());
  }
  return largest;
}

void BrevantoTransportChannel::UpdateConnectionWeights() {
  std::vector<ConnectionInterface*> copy(write_connections_.begin(), write_connections_.end());
  // No chooser (after Reset) is not Redundant.
  const bool redundant = chooser_ && chooser_->type == CHOOSER_REDUNDANT;
  weight_manager_.UpdateConnectionWeights(copy, redundant, overflow_threshold_);
}

uint64_t BrevantoTransportChannel::RecomputeTunnelMtu() {
  uint64_t mtu = Packet::MAX_ENCAPSULATED_PACKET;
  bool any = false;
  carries_datagrams_ = false;
  for (BrevantoConnection* connection : write_connections_) {
    if (!connection) continue;
    any = true;
    carries_datagrams_ = carries_datagrams_ || connection->isUdp();
    const uint64_t reported = connection->mtu();
    mtu = std::min<uint64_t>(mtu, reported == 0 ? kDefaultTunnelMtu : reported);
  }
  tunnel_mtu_ = any ? mtu : kDefaultTunnelMtu;
  return tunnel_mtu_;
}

void BrevantoTransportChannel::RecomputeTunnelMtuAndAnnounceChange() {
  const uint64_t mtu = tunnel_mtu_;
  const bool datagrams = carries_datagrams_;
  RecomputeTunnelMtu();
  if (tunnel_mtu_ != mtu || carries_datagrams_ != datagrams) ScheduleMtuUpdate();
}

void BrevantoTransportChannel::UpdateMtu() {
  RecomputeTunnelMtu();
  SignalMtuChanged(static_cast<unsigned long>(tunnel_mtu_));
}

void BrevantoTransportChannel::ScheduleMtuUpdate() {
  rtc::Thread::Current()->Clear(this, MSG_UPDATE_MTU);
  Post(MSG_UPDATE_MTU, 50);
}

void BrevantoTransportChannel::RecheckMatchingNetworkConnections(BrevantoConnection* connection) {
  if (!connection->network()) return;
  const std::string guid = connection->network()->guid();
  const int64_t now_ms = rtc::TimeMillis();
  for (BrevantoConnection* other : ConnectionsOfNetwork(guid)) {
    if (other == connection || !NetworkMateNeedsRecheck(*other, now_ms)) continue;
    RTC_LOG(LS_INFO) << "Rechecking connecting due to matching network: " << other->ToString();
    other->ReCheckUsability();
  }
}

// ---- Slots.

void BrevantoTransportChannel::OnConnectionReady(BrevantoConnection* connection) {
  RTC_LOG(LS_INFO) << "Connection ready, updating connection states " << connection->ToString();
  LogConnectionEvent(connection, false);
  PostConnectionStatesUpdate();
  if (network_manager_) {
    Json::Value tunnel_connections(Json::arrayValue);
    GetTunnelConnectionsJson(tunnel_connections);
    network_manager_->updateDynamicNetworkIpData(tunnel_connections);
    network_manager_->checkForDynamicNetworkData();
    connection->OnNetworksChanged(network_manager_.get());
  }
}

void BrevantoTransportChannel::OnConnectionDestroyed(BrevantoConnection* connection) {
  CachedTimeMillis::Reset();
  LogConnectionEvent(connection, true);
  const bool poor = connection->IsPoorConnection();
  RTC_LOG(LS_INFO) << "OnConnectionDestroyed " << connection->ToString() << " poor: " << poor;
  const uint8_t id = connection->Id();
  uint64_t mtu_result = 0;
  if (auto it = mtu_results_.find(id); it != mtu_results_.end()) {
    mtu_result = it->second;
    mtu_results_.erase(it);
  }
  recheck_pending_.erase(id);

  // Keeps the connection alive for the rest of this call even when it drops from every list.
  std::shared_ptr<BrevantoConnection> keep;
  for (const auto& entry : connections_) {
    if (entry.get() == connection) keep = entry;
  }
  std::erase(usable_connections_, connection);
  std::erase(write_connections_, connection);
  std::erase(send_connections_, connection);
  RecomputeTunnelMtuAndAnnounceChange();
  if (mtu_result != 0) ScheduleMtuUpdate();

  if (connections_by_id_[id].get() == connection) connections_by_id_[id].reset();
  const uint8_t remote_id = connection->RemoteId();
  const std::string guid = connection->network() ? connection->network()->guid() : std::string();
  if (remote_id != 0) {
    if (connections_by_remote_id_[remote_id].get() == connection) connections_by_remote_id_[remote_id].reset();
    size_t purged = 0;
    for (auto it = retrans_requests_.begin(); it != retrans_requests_.end();) {
      if (((it->first >> 16) & 0xFF) == remote_id) {
        it = retrans_requests_.erase(it);
        ++purged;
      } else {
        ++it;
      }
    }
    if (purged > 0) {
      session_stats_->requests_purged_on_remove_ += purged;
      RTC_LOG(LS_INFO) << "Purged " << purged << " pending retransmission requests for removed connection remoteId="
                       << static_cast<int>(remote_id) << ", " << retrans_requests_.size() << " remaining";
    }
    saved_weights_[guid] = connection->ConnectionWeightSaveValue();
    const double estimate = connection->GetEstimatedMbps();
    if (estimate > 1.0) saved_estimates_[guid] = estimate;
  }

  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == connection) {
      RTC_LOG(LS_INFO) << "Removing connection " << connection->ToString();
      connections_.erase(it);
      break;
    }
  }
  if (write_connection_ == connection) write_connection_ = nullptr;
  if (low_latency_connection_ == connection) low_latency_connection_ = nullptr;
  if (messaging_connection_ == connection) messaging_connection_ = nullptr;
  if (speed_testing_conn_ == connection) speed_testing_conn_ = nullptr;
  UpdateWriteConnections(true, 1500, 0);
  if (poor) RecheckMatchingNetworkConnections(connection);
  if (connections_.empty() && connection->isOverlimit(1.0, true, true)) {
    RTC_LOG(LS_INFO) << "Connection overlimit and no remaining connections, setting to overlimit";
    overlimit_ = true;
  }
  if (global_retransmission_ && !connections_.empty() && connection->user_packets_sent() > 0) {
    Post(MSG_RETRANSMIT_CONNECTION_INFLIGHT, 0, new PostInBandMessageUIntData(id));
  }
  PostConnectionStatesUpdate();
  SignalTunnelStateChanged();
  QueueConnectionRemoval(id, remote_id, 0, false);
}

void BrevantoTransportChannel::OnRemoteConnectionId(BrevantoConnection* connection, uint8_t remote_id) {
  for (auto& entry : connections_by_remote_id_) {
    if (entry.get() == connection) entry.reset();
  }
  for (const auto& entry : connections_) {
    if (entry.get() == connection) {
      connections_by_remote_id_[remote_id] = entry;
      return;
    }
  }
}

void BrevantoTransportChannel::OnMtuResult(BrevantoConnection* connection, size_t mtu) {
  mtu_results_[connection->Id()] = mtu;
  RecomputeTunnelMtu();
  ScheduleMtuUpdate();
}




void BrevantoTransportChannel::OnIncomingPacketLost(BrevantoConnection* connection, uint16_t first, uint16_t,
                                                    uint16_t count, uint8_t remote_id) {
  if (!global_retransmission_ || count == 0 || !connection->CanRetransmitOwnPackets()) return;
  bool open = false;
  uint16_t run_start = 0;
  uint32_t run_length = 0;
  auto post_run = [&] {
    Post(MSG_POST_LOST_PACKET_NOTIFICATION, 0, new PostLostPacketMessage(0, run_start, remote_id, true, run_length));
    ++session_stats_->notification_chains_posted_;
    open = false;
    run_length = 0;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t sequence = static_cast<uint16_t>(first + i);
    const uint32_t key = (static_cast<uint32_t>(remote_id) << 16) | sequence;
    if (retrans_requests_.emplace(key, 0).second) {
      if (!open) {
        open = true;
        run_start = sequence;
      }
      ++run_length;
    } else if (open) {
      post_run();
    }
  }
  if (open) post_run();
}

void BrevantoTransportChannel::OnIncomingPacketsAbandoned(BrevantoConnection*, uint16_t first, uint16_t end,
                                                          uint8_t remote_id) {
  // Bounded: at most 65535 numbers lie between two 16-bit values.
  for (uint16_t sequence = first; sequence != end; ++sequence) {
    retrans_requests_.erase((static_cast<uint32_t>(remote_id) << 16) | sequence);
  }
}


void BrevantoTransportChannel::OnClearInflight(BrevantoConnection* connection) {
  RTC_LOG(LS_INFO) << "OnClearInflight id = " << static_cast<int>(connection->Id()) << ", " << connection->ToString();
  MultiFlowSentQueue::Removed removed;
  sent_queue_.RemoveConnectionInflightBuffer(connection->Id(), removed);
  ProcessRemovedPackets(removed, true);
  connection->ClearBytesInFlight();
}

void BrevantoTransportChannel::OnConnectionPoor(BrevantoConnection* connection) {
  if (connection->GetWorkingPriority() != PRIORITY_ALWAYS) return;
  SignalFailoverInProgress(reordering_buffer_.fixed_delay(), 300);
  if (global_retransmission_ && connection->BytesInFlight() > 0) {
    Post(MSG_RETRANSMIT_CONNECTION_INFLIGHT, 0, new PostInBandMessageUIntData(connection->Id()));
  }
}

void BrevantoTransportChannel::OnTransportSocketUnreliable(CricketConnectionWrapper* wrapper, uint16_t port) {
  auto* connection = static_cast<BrevantoConnection*>(wrapper);
  RTC_LOG(LS_INFO) << "Transport socket unreliable port: " << port << ", " << connection->ToString();
  Post(MSG_TRANSPORT_SOCKET_UNRELIABLE, 0,
       new PostConnIdMessageData(connection->Id(), connection->RemoteId(), port, 0, false));
  if (recheck_pending_.insert(connection->Id()).second) {
    Post(MSG_RECHECK_MATCHING_NETWORK, 0, new PostInBandMessageUIntData(connection->Id()));
  }
  PostConnectionStatesUpdate();
}

void BrevantoTransportChannel::OnTransportSocketUnreliableMessage(const PostConnIdMessageData& data) {
  BrevantoConnection* connection = GetConnectionById(data.local_id);
  if (!connection) return;
  if (global_retransmission_ && data.port != 0) {
    MultiFlowSentQueue::Removed removed;
    std::vector<std::pair<uint16_t, uint16_t>> flows;
    sent_queue_.RemovePortInflightBuffer(data.local_id, data.port, removed, flows);
    ProcessRemovedPackets(removed, true);
    for (const auto& [flow, sequence] : flows) {
      const uint32_t key = (static_cast<uint32_t>(flow) << 16) | sequence;
      if (!pending_flow_retransmissions_.insert(key).second) continue;
      Post(MSG_POST_LOST_PACKET_RETRANSMIT, 0, new PostLostPacketMessage(flow, sequence, data.local_id, true, 1));
    }
  }
  SendConnectionUnreliableMessage(connection, data.port);
}

void BrevantoTransportChannel::OnTransportSocketClose(CricketConnectionWrapper* wrapper, uint16_t port,
                                                      bool graceful) {
  auto* connection = static_cast<BrevantoConnection*>(wrapper);
  RTC_LOG(LS_INFO) << "Transport socket closed port: " << port << ", graceful: " << graceful << ", "
                   << connection->ToString();
  SendRemoveMessageForConnection(connection, port, graceful);
}

void BrevantoTransportChannel::OnNetworkCheckSignal() {
  if (network_manager_) network_manager_->CheckForNetworkChanges(10);
}

void BrevantoTransportChannel::OnConnectionReadyToSend(CricketConnectionWrapper* wrapper) {
  SignalConnectionAvailable(send_blocked_ || write_connection_ == nullptr);
  auto* connection = static_cast<BrevantoConnection*>(wrapper);
  if (connection == speed_testing_conn_ && !blocked_speedtest_flows_.empty()) {
    // The pacer's credit is as old as the last refresh: bring it up to date before asking.
    connection->RefreshPacer(rtc::TimeMicros());
    CheckBlockedSpeedtestFlows();
    if (!blocked_speedtest_flows_.empty()) SchedulePacerWakeup();
  }
}

void BrevantoTransportChannel::OnOverlimit(BrevantoConnection*, const std::string& guid,
                                           usageLimitData record) {
  const std::string name = network_manager_ ? network_manager_->getFriendlyName(guid) : guid;
  const uint32_t rate = network_manager_ ? network_manager_->GetNetworkOverlimitRateLimit(guid) : 0;
  SignalOverlimit(guid, name, rate, record);
  SignalUsageUpdated();
}



void BrevantoTransportChannel::OnFlowExpired(uint16_t flow) { SendFlowExpiredMessage(flow, false); }

// ---- Priorities and chooser messages.

void BrevantoTransportChannel::UpdateNetworkPriority(uint8_t local_id, NetworkPriority priority) {
  BrevantoConnection* connection = GetConnectionById(local_id);
  if (!connection) {
    RTC_LOG(LS_ERROR) << "Unrecognized conn id: " << static_cast<int>(local_id);
    RTC_LOG(LS_ERROR) << "Current connections are: ";
    for (size_t id = 0; id < connections_by_id_.size(); ++id) {
      if (connections_by_id_[id]) RTC_LOG(LS_WARNING) << id << " -> " << connections_by_id_[id]->ToString();
    }
  } else {
    RTC_LOG(LS_INFO) << "Got priority update for " << connection->ToString() << " : " << priority;
    connection->SetPriority(priority, false);
  }
  UpdateConnectionWeights();
  UpdateWriteConnections(true, 1500, 0);
}

void BrevantoTransportChannel::NetworkPriorityUpdate(uint8_t remote_id, NetworkPriority priority, bool confirm) {
  if (usable_connections_.empty()) {
    RTC_LOG(LS_WARNING) << "No connections to send alg update";
    return;
  }
  BrevantoConnection* connection = GetConnectionByRemoteId(remote_id);
  if (!connection) {
    RTC_LOG(LS_ERROR) << "Unrecognized remote conn id in NetworkPriorityUpdate: " << static_cast<int>(remote_id);
    RTC_LOG(LS_ERROR) << "Current connections are: ";
    for (size_t id = 0; id < connections_by_remote_id_.size(); ++id) {
      if (connections_by_remote_id_[id]) {
        RTC_LOG(LS_WARNING) << id << " -> " << connections_by_remote_id_[id]->ToString();
      }
    }
    return;
  }
  SendControlMessage(confirm ? 13 : 12, {remote_id, static_cast<uint8_t>(priority)}, connection, false);
}

void BrevantoTransportChannel::OnActivePriorityFlow() {
  const bool starting = priority_bypass_countdown_ == 0;
  priority_bypass_countdown_ = 10;
  if (!starting) return;
  const double threshold = std::max(overflow_threshold_setting_, priority_overflow_threshold_setting_);
  if (threshold == overflow_threshold_) return;
  overflow_threshold_ = threshold;
  RTC_LOG(LS_INFO) << "Enabling overflow bypass, setting overflow threshold to " << overflow_threshold_;
  if (active_) SendSecondaryOverflowMessage(false);
}

void BrevantoTransportChannel::EmitFailoverCreditSignal() { SignalFailoverInProgress(reordering_buffer_.fixed_delay(), 300); }

void BrevantoTransportChannel::UpdateConnectionUsage() {
  if (network_manager_) network_manager_->limits().CheckDailyUpdate();
  for (BrevantoConnection* connection : usable_connections_) {
    if (!connection->getUsageData() && network_manager_ && connection->network()) {
      connection->setUsageData(network_manager_->limits().GetNetworkLimits(connection->network()->guid()));
    }
    connection->processUsageData(true);
  }
}

void BrevantoTransportChannel::SetConnectionUnackedPackets(BrevantoConnection* connection, bool unacked,
                                                           bool reported) {
  connection->SetUnacknowledgedPackets(unacked);
  const bool losing = connection->IsLosingConnectivity(false, true, true, true);
  if (losing && reported) {
    connection->SetUnreliableReported();
    return;
  }
  if (losing) {
    if (!connection->IsUnreliableReported()) {
      SendConnectionUnreliableMessage(connection, 0);
      connection->SetUnreliableReported();
    }
    return;
  }
  const uint32_t delay = connection->RecheckLosingConnectivityDelay();
  if (delay > 0) Post(MSG_CONNECTION_STATES_UPDATE, static_cast<int>(delay));
}

BrevantoConnection* BrevantoTransportChannel::PickMessagingConnection() {
  if (send_connections_.empty()) return nullptr;
  if (send_connections_.size() == 1) return send_connections_.front();
  std::vector<ConnectionInterface*> candidates(send_connections_.begin(), send_connections_.end());
  return static_cast<BrevantoConnection*>(low_latency_chooser_.GetConnection(candidates, 100));
}

// ---- Event log.

void BrevantoTransportChannel::LogConnectionEvent(BrevantoConnection* connection, bool destroyed) {
  if (!event_logger_ || !connection->network()) return;
  const BrevantoNetwork& network = *connection->network();
  const std::string guid = network.guid();
  const bool connected = !destroyed && connection->IsUsable();
  if (connected) {
    auto recorded = destroyed_port_addresses_.find(guid);
    if (recorded != destroyed_port_addresses_.end()) {
      const rtc::IPAddress best = network.GetBestIP();
      const DestroyedPortAddresses& was = recorded->second;
      const rtc::IPAddress& same = best.family() == AF_INET6 ? was.ipv6 : was.ipv4;
      const rtc::IPAddress& other = best.family() == AF_INET6 ? was.ipv4 : was.ipv6;
      Json::Value transition(Json::objectValue);
      transition[statKeys.type] = statKeys.transport_transition;
      transition[statKeys.duration] = static_cast<Json::UInt64>(ProcessTime32() - was.time);
      transition[statKeys.original_ip] = (same.family() != AF_UNSPEC ? same : other).ToString();
      transition[statKeys.new_ip] = best.ToString();
      event_logger_->WriteEvent(transition);
      destroyed_port_addresses_.erase(recorded);
    }
  }
  const rtc::AdapterType type = network_manager_ ? network_manager_->getAdapterType(guid) : network.type();
  Json::Value event(Json::objectValue);
  event[statKeys.type] = statKeys.transport;
  event[statKeys.ifname] = guid;
  event[statKeys.net_type] = ToStr(type);
  event[statKeys.protocol] = connection->local_candidate().protocol();
  event[statKeys.priority] = NetworkPriorityToString(static_cast<uint32_t>(connection->GetWorkingPriority()));
  event[statKeys.event] = destroyed ? statKeys.disconnect : connected ? statKeys.connect : statKeys.fail;
  if (destroyed && connection->WasConnected()) {
    event[statKeys.duration] = static_cast<Json::UInt64>(connection->ConnectionSeconds());
  }
  event_logger_->WriteEvent(event);
}

}  // namespace brevanto
