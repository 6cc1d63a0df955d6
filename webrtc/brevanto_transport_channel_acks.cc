// Received packets and acknowledgements: what a received tunnel packet says about the packets
// this side sent, settling removed in-flight records, and this side's own acknowledgements.
#include <algorithm>
#include <array>
#include <cerrno>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "net/base/flow_manager.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {

namespace {

constexpr uint16_t kLostPacketNotificationCode = 22;
constexpr uint16_t kSequenceAckCode = 23;

uint32_t ConnKey(uint8_t connection_id, uint16_t sequence) {
  return (static_cast<uint32_t>(connection_id) << 16) | sequence;
}

// Names the connection a received packet came in on while its acknowledgements are processed.
class AckPathScope {
 public:
  AckPathScope(uint8_t& slot, uint8_t id) : slot_(slot), saved_(slot) { slot_ = id; }
  ~AckPathScope() { slot_ = saved_; }
  AckPathScope(const AckPathScope&) = delete;
  AckPathScope& operator=(const AckPathScope&) = delete;

 private:
  uint8_t& slot_;
  uint8_t saved_;
};

}  // namespace

bool BrevantoTransportChannel::ValidateRetransmitOrigin(const Packet& packet) {
  const bool retransmit = packet.GetFlag(Packet::RETRANSMIT_PACKET);
  const bool origin = packet.GetRetransmitOriginConnId() != 0;
  return retransmit == origin;
}

void BrevantoTransportChannel::OnReadPacket(BrevantoConnection* connection, Packet* packet) {
  last_contact_ms_ = rtc::TimeMillis();
  last_contact_continuous_ms_ = ContinuousTimeMs();
  last_contact_utc_ms_ = static_cast<uint64_t>(SystemBootTimeMs());
  if (!ValidateRetransmitOrigin(*packet)) return;
  AckPathScope ack_path(ack_path_conn_id_, connection->Id());
  ProcessPacketValues(packet);
  ProcessNonSequencedRxTxTime(connection, packet);
  if (packet->GetLength() == 0) {
    RTC_LOG(LS_WARNING) << "Discarding received packet with length 0";
    return;
  }
  if (!packet->GetFlag(Packet::FRAGMENT_PACKET)) {
    reordering_buffer_.InsertPacket(packet);
    if (flow_manager_) flow_manager_->TrackUsage(packet, true, true);
  } else if (fragmenter_.FragmentReceived(packet)) {
    rtc::scoped_refptr<Packet> whole(PacketManager.GetPacket(Packet::JUMBO_MTU));
    if (!whole) {
      RTC_LOG(LS_ERROR) << "Failed to get packet object to assemble fragmented packet, length " << Packet::JUMBO_MTU;
    } else {
      fragmenter_.GetAssembledPacket(packet->GetFlowId(), packet->GetFlowSequenceNumber(), whole.get());
      if (whole->GetLength() != 0) {
        whole->SetRxTime(LatencyClock());
        whole->SetConnId(connection->RemoteId());
        bool keep = true;
        if (whole->GetFlag(Packet::SEQUENCE_LIST_PACKET)) {
          ProcessSequenceList(whole.get());
          if (whole->GetLength() == 0) {
            RTC_LOG(LS_WARNING)
                << "Discarding received assembled fragmented packet with length 0 after processing sequence list";
            keep = false;
          }
        }
        if (keep) reordering_buffer_.InsertPacket(whole.get());
      }
    }
  }
  if (!ack_scheduled_ && HavePendingAcks() && !IsConnectionFull()) ScheduleSequenceAck(false);
  sent_queue_.ClearIfUnderPressure();
  ResetPollIntervalIndex();
}

void BrevantoTransportChannel::ProcessPacketValues(Packet* packet) {
  if (packet->GetFlag(Packet::SEQUENCE_LIST_PACKET) && !packet->GetFlag(Packet::FRAGMENT_PACKET)) {
    // A control message comes here without the data path's note of its connection: the remote
    // id the connection stamped on it names it.
    uint8_t path = ack_path_conn_id_;
    if (path == 0 && !packet->GetFlag(Packet::RETRANSMIT_PACKET)) {
      if (BrevantoConnection* arrival = GetConnectionByRemoteId(packet->GetConnId())) path = arrival->Id();
    }
    AckPathScope ack_path(ack_path_conn_id_, path);
    ProcessSequenceList(packet);
    if (packet->GetLength() == 0) return;
  }
  if (packet->GetFlag(Packet::ACK_REQUEST_PACKET) && !ack_scheduled_ && HavePendingAcks()) ScheduleSequenceAck(true);
  const auto it = retrans_requests_.find(ConnKey(packet->GetConnId(), packet->GetConnectionSequenceNumber()));
  if (it != retrans_requests_.end()) {
    retrans_requests_.erase(it);
    if (packet->GetFlag(Packet::RETRANSMIT_PACKET)) {
      session_stats_->recovered_packets_ += 1;
      session_stats_->recovered_bytes_ += packet->GetPayloadLength();
    }
  }
}

void BrevantoTransportChannel::ProcessNonSequencedRxTxTime(BrevantoConnection* connection, Packet* packet) {
  const uint16_t time = packet->GetLastRxTxTime();
  if (time == 0) return;
  removed_scratch_.clear();
  sent_queue_.RemoveNonSequencedByRxTxTime(connection->Id(), time, removed_scratch_);
  if (!removed_scratch_.empty()) ProcessRemovedPackets(removed_scratch_, false);
}

void BrevantoTransportChannel::ProcessSequenceList(Packet* packet) {
  if (!packet->GetFlag(Packet::SEQUENCE_LIST_PACKET)) return;
  received_flows_.clear();
  for (auto& entry : received_groups_) entry.second.clear();
  packet->GetConnectionSequenceGroups(received_groups_);
  packet->GetFlowSequenceList(received_flows_);
  packet->RemoveSequenceList();
  std::vector<RemovedPacketInfo>& removed = removed_scratch_;
  for (const auto& [flow, sequence] : received_flows_) {
    removed.clear();
    sent_queue_.FlowPacketsAcknowledged(flow, sequence, removed);
    for (const RemovedPacketInfo& info : removed) {
      RemovePendingFlowRetransmission(info.flow_id, info.flow_sequence_number);
      pending_retransmissions_.erase(ConnKey(info.origin_conn_id, info.connection_sequence_number));
    }
  }
  removed.clear();
  sent_queue_.ConnectionSelectiveAcknowledge(received_groups_, removed);
  if (!removed.empty()) ProcessRemovedPackets(removed, false);
}

void BrevantoTransportChannel::OnUpdateLastConnSN(BrevantoConnection* connection, Packet* packet) {
  AckPathScope ack_path(ack_path_conn_id_, connection->Id());
  std::vector<RemovedPacketInfo>& removed = removed_scratch_;
  removed.clear();
  sent_queue_.ConnectionPacketsAcknowledged(connection->Id(), packet->GetLastRxSequenceNumber(),
                                            connection->send_timeout(), removed);
  if (!removed.empty()) ProcessRemovedPackets(removed, false);
}

void BrevantoTransportChannel::ProcessRemovedPackets(const std::vector<RemovedPacketInfo>& removed,
                                                     bool not_acknowledged) {
  CachedTimeMillis::Reset();
  const uint16_t now = LatencyClock();
  bool settled = false;
  // A packet acknowledged together with its own retransmission cannot tell which copy arrived:
  // its first send settles as not delivered, so that one packet gives one delivery.
  resent_in_batch_.clear();
  if (!not_acknowledged) {
    for (const RemovedPacketInfo& info : removed) {
      if (info.retransmit) resent_in_batch_.push_back(ConnKey(info.origin_conn_id, info.connection_sequence_number));
    }
  }
  const int64_t now_ms = rtc::TimeMillis();
  // Connections whose quick-loss mark moved (a bit per id).
  std::array<uint64_t, 4> marked{};
  for (const RemovedPacketInfo& info : removed) {
    const uint32_t key = ConnKey(info.origin_conn_id, info.connection_sequence_number);
    pending_retransmissions_.erase(key);
    // A first send acknowledged over its own connection's path while still counted in flight
    // moves that connection's mark; a retransmission's round trip is ambiguous, and one taken
    // as lost is no sample either.
    if (!not_acknowledged && !info.retransmit && info.conn_id == info.origin_conn_id &&
        info.conn_id == ack_path_conn_id_ &&
        (info.sent_queue_mark & MultiFlowSentQueue::kTakenAsLostMark) == 0) {
      quick_loss_marks_[info.conn_id].OnDelivered(info.connection_sequence_number, info.tx_time, now, now_ms);
      marked[info.conn_id >> 6] |= uint64_t{1} << (info.conn_id & 63);
    }
    bool delivered = !not_acknowledged &&
                     sent_queue_.GetNumPacketRetransmissions(info.origin_conn_id, info.connection_sequence_number) == 0;
    if (delivered && !info.retransmit && !resent_in_batch_.empty() &&
        std::find(resent_in_batch_.begin(), resent_in_batch_.end(), key) != resent_in_batch_.end()) {
      delivered = false;
    }
    if (BrevantoConnection* connection = GetConnectionById(info.conn_id)) {
      connection->RemoveBytesInFlight(&info, now, delivered);
      connection->ResetBytesSinceAckRequest();
      settled = true;
    }
  }
  for (const auto& connection : connections_) {
    const PacketSequenceInfo* oldest = sent_queue_.GetConnectionFirstInflight(connection->Id());
    if (!oldest && sent_queue_.size() == 0) {
      const uint32_t bytes = connection->BytesInFlight();
      if (bytes > 0) {
        RTC_LOG(LS_INFO) << "Removing " << bytes << " out of sync bytes from connection " << connection->ToString();
        settled = true;
      }
      connection->ClearBytesInFlight();
    }
    connection->SetFirstInflightSentTime(oldest ? oldest->tx_time : 0);
    const uint8_t id = connection->Id();
    if (oldest && (marked[id >> 6] & (uint64_t{1} << (id & 63)))) ScheduleQuickLossCheck(id, now, now_ms);
  }
  if (!settled) return;
  UpdateSenderStarting();
  // Held speed-test flows wait for room in their connection's window. Its pacer credit is
  // only brought up to date by the refresh, which names the flows when there is some; when
  // there is none yet, the pacer wake-up does it later.
  const bool speed_waiting = speed_testing_conn_ && !blocked_speedtest_flows_.empty() &&
                             speed_testing_conn_->IsUsable() &&
                             speed_testing_conn_->BytesInFlight() < speed_testing_conn_->GetConnectionWeight();
  if (send_blocked_ || !write_connection_ || !write_connection_->IsUsable() || write_connection_->IsPoorConnection() ||
      speed_waiting) {
    UpdateWriteConnections(send_blocked_, 1500, 0);
  }
  if (speed_waiting && !blocked_speedtest_flows_.empty()) SchedulePacerWakeup();
  if (sent_queue_.HasOrphanedPackets()) RetransmitOrphanedPackets();
}

namespace {

// The quick-loss schedule looks past this many records already taken as lost or resent (they
// wait for their retransmissions) for the first one that is not.
constexpr int kQuickLossLookPast = 8;

}  // namespace

void BrevantoTransportChannel::ScheduleQuickLossCheck(uint8_t connection_id, uint16_t now16, int64_t now_ms) {
  const InflightList* list = sent_queue_.inflight_find(connection_id);
  if (!list || send_blocked_) return;
  const QuickLossMark& mark = quick_loss_marks_[connection_id];
  int looked = 0;
  for (const PacketSequenceInfo* record : *list) {
    if ((record->sent_queue_mark & MultiFlowSentQueue::kTakenAsLostMark) ||
        HavePendingRetransmission(connection_id, record->connection_sequence_number)) {
      if (++looked < kQuickLossLookPast) continue;
      return;
    }
    if (record->conn_id != connection_id || (record->flags & Packet::RETRANSMIT_PACKET) ||
        !mark.SentBeforeMark(record->connection_sequence_number, record->tx_time, now_ms)) {
      return;
    }
    const int age = static_cast<uint16_t>(now16 - record->tx_time);
    ScheduleLossCheck(std::max(0, mark.LostAtAgeMs() - age), false);
    return;
  }
}

// ---- This side's acknowledgements.

bool BrevantoTransportChannel::HavePendingAcks() const {
  for (BrevantoConnection* connection : write_connections_) {
    if (connection->HavePendingAcks()) return true;
  }
  return false;
}

bool BrevantoTransportChannel::IsConnectionFull() const {
  for (BrevantoConnection* connection : write_connections_) {
    if (!connection->SendBandwidthDetected() || connection->BytesInFlight() < connection->ConnectionWeightSaveValue()) {
      return false;
    }
  }
  return true;
}

int BrevantoTransportChannel::AckDueInMs(uint32_t now, uint32_t last_ack) {
  const uint32_t elapsed = now - last_ack;
  return elapsed >= 10 ? 0 : static_cast<int>(10 - elapsed);
}

int BrevantoTransportChannel::HoldAfterDataSend(int delay, uint32_t now, uint32_t last_data_send) {
  const uint32_t since_send = now - last_data_send;
  if (since_send <= 1 && delay < static_cast<int>(2 - since_send)) return static_cast<int>(2 - since_send);
  return delay;
}

int BrevantoTransportChannel::NextSequenceAckDelayMs() const {
  const uint32_t now = ProcessTime32();
  int delay = -1;
  for (BrevantoConnection* connection : write_connections_) {
    if (!connection->HavePendingAcks()) continue;
    const int d = AckDueInMs(now, static_cast<uint32_t>(connection->GetLastAckSentTime()));
    if (delay < 0 || d < delay) delay = d;
  }
  return delay;
}

void BrevantoTransportChannel::ScheduleSequenceAck(bool immediately) {
  if (ack_scheduled_) return;
  int delay = 0;
  if (!immediately) {
    delay = NextSequenceAckDelayMs();
    if (delay < 0) return;
  }
  delay = HoldAfterDataSend(delay, ProcessTime32(), last_data_send_ms_);
  ack_scheduled_ = true;
  Post(MSG_SEQUENCE_ACK, delay);
}

void BrevantoTransportChannel::SendSequenceAck() {
  rtc::scoped_refptr<Packet> packet(PacketManager.GetPacket(100, PacketClaim::kReceive));
  if (packet) {
    packet->SetPayloadLength(0);
    packet->SetFlags(Packet::MESSAGING_PACKET);
    packet->SetFlowSequenceNumber(kSequenceAckCode);
    for (const auto& connection : connections_) {
      if (connection->IsInflightFullyUtilized()) {
        packet->SetFlag(Packet::ACK_REQUEST_PACKET, true);
        break;
      }
    }
    const uint32_t now = ProcessTime32();
    bool any = false;
    const std::vector<BrevantoConnection*> targets = write_connections_;
    for (BrevantoConnection* connection : targets) {
      if (!connection->HavePendingAcks() || now - connection->GetLastAckSentTime() <= 9) continue;
      if (packet->GetFlag(Packet::SEQUENCE_LIST_PACKET)) packet->RemoveSequenceList();
      if (SendPacketOnConnection(packet.get(), connection) == 0) any = true;
    }
    if (any) session_stats_->seq_acks_sent_ += 1;
  }
  rtc::Thread::Current()->Clear(this, MSG_SEQUENCE_ACK);
  ack_scheduled_ = false;
}

void BrevantoTransportChannel::OnReceivedRetransmit(uint8_t origin_id, uint16_t sequence, bool retransmitted) {
  if (BrevantoConnection* origin = GetConnectionByRemoteId(origin_id)) {
    origin->TrackReceivedPacket(sequence, retransmitted);
    return;
  }
  received_retransmits_[origin_id].insert(sequence);
}

// In-band codes this side reads: acknowledgement trailers ride on every in-band message;
// code 22 asks for retransmissions. The others have no handling here yet.
void BrevantoTransportChannel::OnInBandMessage(BrevantoConnection* connection, Packet* packet) {
  if (packet->GetFlag(Packet::SEQUENCE_LIST_PACKET)) {
    AckPathScope ack_path(ack_path_conn_id_, connection ? connection->Id() : 0);
    ProcessSequenceList(packet);
  }
  const uint16_t code = packet->GetFlowSequenceNumber();
  if (code == kSequenceAckCode) {
    ++session_stats_->seq_acks_recv_;
  } else if (code == kLostPacketNotificationCode) {
    if (packet->GetPayloadLength() < 3) return;
    const uint8_t* payload = packet->GetPacketPayload();
    const uint32_t count = (static_cast<uint32_t>(payload[0]) << 8) | payload[1];
    OnLostPacketNotification(packet->GetFlowId(), packet->GetConnectionSequenceNumber(), payload[2], count);
  } else {
    RTC_LOG(LS_VERBOSE) << "In-band message " << code << ": no handling yet";
  }
}

}  // namespace brevanto
