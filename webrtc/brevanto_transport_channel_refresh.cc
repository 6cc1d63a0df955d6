// The write-connection refresh (the lists the send path, acknowledgements and control
// messages use, and the chooser's pick) and the channel's side of the reordering buffer.
#include <algorithm>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "base/timefunc.h"
#include "net/base/flow_manager.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {

void BrevantoTransportChannel::UpdateWriteConnections(bool rebuild, uint32_t packet_size, uint16_t cap) {
  const bool needed_for_sending = send_blocked_ || write_connection_ == nullptr;
  RefreshPacers();
  write_connection_ = nullptr;
  speed_testing_conn_ = nullptr;
  chooser_candidates_.clear();

  if (rebuild) {
    UpdateUsableConnectionsList();
    protocol_filtered_.clear();
    for (const auto& connection : connections_) protocol_filtered_.push_back(connection.get());
    filter_manager_.FilterConnectionProtocols(protocol_filtered_, prefer_tcp_connections_);
    chooser_candidates_.assign(usable_connections_.begin(), usable_connections_.end());
    if (usable_connections_.size() < 2) {
      write_connections_ = usable_connections_;
      send_connections_ = usable_connections_;
    } else {
      filter_manager_.FilterConnectionProtocols(chooser_candidates_, prefer_tcp_connections_);
      write_connections_.clear();
      for (ConnectionInterface* c : chooser_candidates_)
        write_connections_.push_back(static_cast<BrevantoConnection*>(c));
      failing_scratch_.clear();
      filter_manager_.FilterFailingConnections(chooser_candidates_, failing_scratch_);
      filter_manager_.FilterBackupConnections(chooser_candidates_);
      send_connections_.clear();
      for (ConnectionInterface* c : chooser_candidates_)
        send_connections_.push_back(static_cast<BrevantoConnection*>(c));
    }
    RecomputeTunnelMtuAndAnnounceChange();
  } else {
    chooser_candidates_.assign(send_connections_.begin(), send_connections_.end());
  }

  if (chooser_candidates_.empty()) {
    low_latency_connection_ = nullptr;
    low_latency_pick_ms_ = 0;
  } else {
    FilterPoorBondingCached(chooser_candidates_, rebuild);
    // No chooser (after Reset) counts as not Redundant.
    const bool redundant_mode = chooser_ && (chooser_->type == CHOOSER_REDUNDANT ||
                                             (blocked_redundant_ && chooser_->GetEffectiveType() == CHOOSER_REDUNDANT));
    if (!redundant_mode) {
      // The earliest arrival is taken before the full connections leave the list: a slower
      // connection with room takes only what reaches the far end in time next to them.
      if (chooser_) {
        double earliest = 0;
        for (ConnectionInterface* c : chooser_candidates_) {
          const double arrival = ExpectedArrivalMs(c, packet_size);
          if (arrival > 0 && (earliest <= 0 || arrival < earliest)) earliest = arrival;
        }
        chooser_->SetEarliestArrivalMs(earliest);
      }
      if (cap != 0) {
        latency_copy_ = chooser_candidates_;
        filter_manager_.FilterInflightConnections(chooser_candidates_);
        filter_manager_.FilterLatencySensitiveConnections(chooser_candidates_, cap);
        if (ShouldWaitForLowLatencyConn(latency_copy_, cap)) chooser_candidates_.clear();
      } else {
        filter_manager_.FilterInflightConnections(chooser_candidates_);
      }
    }
    if (!chooser_candidates_.empty() && chooser_) {
      write_connection_ = static_cast<BrevantoConnection*>(chooser_->GetConnection(chooser_candidates_, packet_size));
      RefreshLowLatencyConnection(chooser_candidates_, packet_size, rebuild);
    }
  }

  if (write_connection_ && write_connection_->AbleToSend(false, false)) {
    SignalConnectionAvailable(needed_for_sending);
    send_blocked_ = false;
    blocked_redundant_ = false;
    no_connection_seconds_ = 0;
  }

  if (speed_testing_conn_id_ != 0) {
    if (BrevantoConnection* speed = GetConnectionById(speed_testing_conn_id_)) {
      speed_testing_conn_ = speed;
      CheckBlockedSpeedtestFlows();
    }
  }
}

void BrevantoTransportChannel::FilterPoorBondingCached(std::vector<ConnectionInterface*>& connections, bool force) {
  const int64_t now = CachedTimeMillis::Sample();
  if (!force && now - poor_bonding_filter_ms_ <= 4 &&
      std::any_of(connections.begin(), connections.end(),
                  [](ConnectionInterface* c) { return !c->IsBondingFiltered(); })) {
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [](ConnectionInterface* c) { return c->IsBondingFiltered(); }),
                      connections.end());
    return;
  }
  filter_manager_.FilterPoorBondingConnections(connections, static_cast<uint32_t>(Packet::JUMBO_PACKET_LENGTH),
                                               overflow_threshold_);
  poor_bonding_filter_ms_ = now;
}

bool BrevantoTransportChannel::IsTransientlyBlocked(BrevantoConnection* connection) const {
  const int error = connection->GetError();
  if (error != 0 && error != EWOULDBLOCK && error != EINPROGRESS) return false;
  const PacketSequenceInfo* oldest = sent_queue_.GetConnectionFirstInflight(connection->Id());
  if (!oldest) return false;
  const uint16_t age = static_cast<uint16_t>(LatencyClock() - oldest->tx_time);
  return age < std::max<uint16_t>(connection->SendLossWaitTime(), 10);
}

bool BrevantoTransportChannel::ShouldWaitForLowLatencyConn(const std::vector<ConnectionInterface*>& connections,
                                                           uint16_t cap) const {
  bool blocked = false;
  for (ConnectionInterface* c : connections) {
    const uint16_t latency = c->packet_latency();
    if (latency < 1 || latency > cap) continue;
    if (c->AbleToSend(false, false)) return false;
    if (IsTransientlyBlocked(static_cast<BrevantoConnection*>(c))) blocked = true;
  }
  return blocked;
}

void BrevantoTransportChannel::RefreshLowLatencyConnection(std::vector<ConnectionInterface*>& connections,
                                                           uint32_t bytes, bool force) {
  const int64_t now = CachedTimeMillis::Sample();
  if (!force && low_latency_connection_ && now - low_latency_pick_ms_ < 20) return;
  low_latency_connection_ = static_cast<BrevantoConnection*>(low_latency_chooser_.GetConnection(connections, bytes));
  low_latency_pick_ms_ = now;
}

void BrevantoTransportChannel::CheckBlockedSpeedtestFlows() {
  if (!speed_testing_conn_ || !speed_testing_conn_->IsUsable() || !speed_testing_conn_->AbleToSend(true, false) ||
      blocked_speedtest_flows_.empty()) {
    return;
  }
  const std::set<uint64_t> flows = std::move(blocked_speedtest_flows_);
  blocked_speedtest_flows_.clear();
  SignalFlowsReadyToSend(flows);
}

void BrevantoTransportChannel::ResetPollIntervalIndex() {
  if (poll_interval_index_ > 2) {
    rtc::Thread::Current()->Clear(this, MSG_UPDATE_CONNECTION_STATES);
    Post(MSG_UPDATE_CONNECTION_STATES);
  }
  poll_interval_index_ = 0;
}

// ---- Reordering buffer callbacks.

void BrevantoTransportChannel::OnDeliverPacket(Packet* packet, int* result) {
  ResetPollIntervalIndex();
  const uint16_t now = LatencyClock();
  SessionStats& stats = *session_stats_;
  const size_t length = packet->GetPayloadLength();
  stats.bytes_received_rate_window_ += length;
  if (packet->IsPriorityRealTime()) {
    const int32_t old = priority_bypass_countdown_;
    priority_bypass_countdown_ = 10;
    if (old == 0) EnablePriorityOverflowBypass(true);
  }
  if (packet->GetFlag(Packet::PRIORITY_PACKET)) priority_bytes_received_ += length;
  stats.packets_delivered_ += 1;
  stats.bytes_delivered_ += length;
  if (packet->GetWasEncrypted()) stats.bytes_delivered_encrypted_ += length;
  queue_time_sum_ms_ += static_cast<uint16_t>(now - packet->GetRxTime());
  retrans_requests_.erase((static_cast<uint32_t>(packet->GetConnId()) << 16) | packet->GetConnectionSequenceNumber());
  if (packet->IsVerbosePacket()) {
    RTC_LOG(LS_INFO) << "VerbosePacket: OnDeliverPacket with payload length " << length
                     << ", sn = " << packet->GetFlowSequenceNumber() << "(" << packet->GetFlowId() << ")";
  }
  SignalReadPacket(this, packet, result);
  if (!ack_scheduled_ && HavePendingAcks() && !IsConnectionFull()) ScheduleSequenceAck(false);
}

int BrevantoTransportChannel::DecideWaitTimeout(const std::vector<WaitReading>& readings) {
  if (readings.empty()) return -1;
  if (readings.size() == 1 && !readings.front().can_retransmit_own) return 0;
  uint16_t largest = 0;
  int recent = 0;
  for (const WaitReading& reading : readings) {
    if (!reading.received_recently) continue;
    ++recent;
    largest = std::max(largest, reading.recv_loss_wait_ms);
  }
  if (largest != 0) return largest;
  return recent == 1 ? 0 : -1;
}

void BrevantoTransportChannel::OnUpdateWaitTime() {
  std::vector<WaitReading>& readings = wait_readings_;
  readings.clear();
  for (BrevantoConnection* connection : write_connections_) {
    readings.push_back({connection->CanRetransmitOwnPackets(), connection->DidReceiveRecently(),
                        connection->DidReceiveRecently() ? connection->RecvLossWaitTime() : uint16_t{0}});
  }
  const int decided = DecideWaitTimeout(readings);
  if (decided == 0) {
    reordering_buffer_.SetZeroWaitTimeout();
  } else if (decided > 0) {
    reordering_buffer_.SetWaitTimeout(static_cast<uint16_t>(decided));
  }
}

}  // namespace brevanto
