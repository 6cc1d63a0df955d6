// The bonding channel's send path: which connection (or connections) a tunnel packet goes
// out on, how it is prepared for that connection, what is recorded after the send, and the
// overflow threshold with its priority bypass.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "webrtc/session_stats.h"
#include "base/mathutils.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "net/base/flow_manager.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {

namespace {

// A connection error that only means "momentarily full".
bool IsTransientError(int error) { return error == EWOULDBLOCK || error == EINPROGRESS; }

BrevantoConnection* AsConnection(ConnectionInterface* connection) {
  return static_cast<BrevantoConnection*>(connection);
}

// Speeds above this would not fit the unsigned 32-bit kbps value.
constexpr double kMaxOverflowThresholdMbps = 4294967.0;

// A connection kept out of bonding (filtered or poor) while its peer is still heard gets a copy
// at least once per round trip, within these bounds: enough packets for the peer's loss window
// (a hundred over its ten seconds) to keep measuring it, so that it rejoins once good again.
constexpr int64_t kMinProbeIntervalMs = 10;
constexpr int64_t kMaxProbeIntervalMs = 50;
// Its figures (loss, delivered rate) come back in the peer's feedback, asked for when the last
// one is older than this.
constexpr int64_t kProbeFeedbackAgeMs = 1000;

int64_t ProbeIntervalMs(const ConnectionInterface* connection) {
  return std::clamp<int64_t>(connection->bbr_min_rtt(), kMinProbeIntervalMs, kMaxProbeIntervalMs);
}

}  // namespace

int BrevantoTransportChannel::SendPacket(Packet* packet) {
  CachedTimeMillis::Reset();
  sent_queue_.ClearIfUnderPressure();
  ResetPollIntervalIndex();
  last_send_error_ = 0;

  if (packet->IsPriorityRealTime()) {
    const int32_t old = priority_bypass_countdown_;
    priority_bypass_countdown_ = 10;
    if (old == 0) EnablePriorityOverflowBypass(true);
  }
  const uint16_t cap = LatencySensitiveCapForPacket(packet);

  bool rebuild =
      write_connection_ == nullptr || !write_connection_->IsUsable() || write_connection_->IsPoorConnection();
  for (size_t i = 0; !rebuild && i < send_connections_.size(); ++i) {
    if (send_connections_[i]->IsPoorConnection()) rebuild = true;
  }
  const uint32_t length = static_cast<uint32_t>(packet->GetLength());
  UpdateWriteConnections(rebuild, length, cap);
  const bool redundant = ShouldSendRedundant(packet);

  if (usable_connections_.empty()) {
    send_blocked_ = true;
    blocked_redundant_ = redundant;
    last_send_error_ = EWOULDBLOCK;
    return kSendNoConnection;
  }

  if ((sent_queue_.HasOrphanedPackets() && !RetransmitOrphanedPackets()) ||
      ((!waiting_retransmissions_.empty() || !waiting_flow_retransmissions_.empty()) &&
       !SendImmediateRetransmissions())) {
    send_blocked_ = true;
    blocked_redundant_ = redundant;
    last_send_error_ = EWOULDBLOCK;
    ScheduleBlockedThresholdRecheck();
    return kSendNoConnection;
  }

  int result = kSendNoConnection;
  bool held_back = false;
  if (packet->IsSpeedtestPacket() && speed_testing_conn_) {
    BrevantoConnection* speed = speed_testing_conn_;
    if (speed->IsUsable() && speed->AbleToSendBytes(length, true) && SendPacketOnConnection(packet, speed) == 0) {
      UpdateSentTunnelStats(packet->GetPayloadLength(), packet->GetFlag(Packet::PRIORITY_PACKET), speed);
      return 0;
    }
    held_back = true;
  } else if (redundant) {
    if (packet->IsVerbosePacket()) {
      RTC_LOG(LS_INFO) << "VerbosePacket: BrevantoTransportChannel::SendPacket with payload length "
                       << packet->GetPayloadLength() << " on Redundant connections";
    }
    result = SendRedundantPacket(packet);
    if (result == 0) return 0;
  } else {
    if (packet->IsVerbosePacket()) {
      RTC_LOG(LS_INFO) << "VerbosePacket: BrevantoTransportChannel::SendPacket with payload length "
                       << packet->GetPayloadLength();
      if (write_connection_) {
        RTC_LOG(LS_INFO) << "VerbosePacket: Write connection: " << write_connection_->BytesInFlight() << "/"
                         << write_connection_->GetConnectionWeight()
                         << ", IsPoorConnection = " << write_connection_->IsPoorConnection()
                         << ", send timeout = " << write_connection_->send_timeout() << ", "
                         << write_connection_->ToString();
      } else {
        RTC_LOG(LS_INFO) << "VerbosePacket: Write connection: NULL";
      }
    }
    if ((length < 129 || packet->GetFlag(Packet::INNER_RETRANSMIT_PACKET)) && low_latency_connection_ &&
        low_latency_connection_ != write_connection_ && low_latency_connection_->AbleToSendBytes(length, false)) {
      write_connection_ = low_latency_connection_;
    }
    const size_t n = write_connections_.size();
    if (!write_connection_ || !write_connection_->AbleToSendBytes(length, false)) {
      result = kSendNoConnection;
    } else if (n == 0) {
      result = -1;
    } else {
      BrevantoConnection* first = write_connection_;
      if (chooser_) chooser_->ConsumeSendCredit(first);
      bool sent = SendPacketOnConnection(packet, first) == 0;
      if (!sent && n > 1) {
        for (size_t attempt = 0; attempt + 1 < n && !sent; ++attempt) {
          UpdateWriteConnections(false, length, cap);
          if (!write_connection_) break;
          if (write_connection_ == first || !write_connection_->AbleToSendBytes(length, false)) continue;
          if (chooser_) chooser_->ConsumeSendCredit(write_connection_);
          sent = SendPacketOnConnection(packet, write_connection_) == 0;
        }
      }
      if (sent) {
        UpdateSentTunnelStats(packet->GetPayloadLength(), packet->GetFlag(Packet::PRIORITY_PACKET), write_connection_);
        SendOnPoorBondingConnections(packet, cap);
        return 0;
      }
      result = -1;
    }
  }

  if (held_back) {
    blocked_speedtest_flows_.insert(packet->GetPacketFlowIdUInt(false));
    SchedulePacerWakeup();
    return kSendHeldBack;
  }
  if (last_send_error_ == 0) last_send_error_ = EWOULDBLOCK;
  send_blocked_ = true;
  blocked_redundant_ = redundant;
  ScheduleBlockedThresholdRecheck();
  SchedulePacerWakeup();
  return result;
}

void BrevantoTransportChannel::RefreshPacers() {
  const int64_t now_us = rtc::TimeMicros();
  for (const auto& connection : connections_) connection->RefreshPacer(now_us);
}

void BrevantoTransportChannel::SchedulePacerWakeup() {
  // No acknowledgement need come for a connection that has window room but no pacing credit,
  // so the source would wait for nothing: a timer stands in for the acknowledgement. It is set
  // to the microsecond the credit comes due: a packet at a gigabit takes microseconds, and a
  // wait rounded up to the next millisecond would leave the link idle for the rest of it.
  int64_t delay = 0;
  // Packets moved off a dark connection wait for pacing credit only, not for window room.
  const bool orphans = sent_queue_.HasOrphanedPackets();
  for (BrevantoConnection* connection : write_connections_) {
    if (!orphans && connection->BytesInFlight() >= connection->WeightedConnectionWeight()) continue;
    const int64_t left = connection->PacerDelayMicros();
    if (left > 0 && (delay == 0 || left < delay)) delay = left;
  }
  // Held speed-test flows wait for their own connection alone, which has its whole window.
  if (BrevantoConnection* speed = blocked_speedtest_flows_.empty() ? nullptr : speed_testing_conn_;
      speed && speed->BytesInFlight() < speed->GetConnectionWeight()) {
    const int64_t left = speed->PacerDelayMicros();
    if (left > 0 && (delay == 0 || left < delay)) delay = left;
  }
  if (delay == 0) return;
  const int64_t now = rtc::TimeMicros();
  // A refusal while a wake-up is queued for no later posts nothing (one that is overdue runs
  // at the thread's next turn). A sooner need posts an earlier wake-up beside the queued one,
  // which then finds itself stale: taking a queued message out costs allocations on every
  // refusal of a saturating source.
  if (pacer_wakeup_time_ != 0 && pacer_wakeup_time_ <= now + delay) return;
  pacer_wakeup_time_ = now + delay;
  // The thread's wait sleeps in the kernel for the microseconds asked. A wake-up that comes
  // late loses no credit: the pacer earns from its last refresh, not from the wake-up, up to
  // its burst allowance.
  rtc::Thread::Current()->PostDelayedMicros(RTC_FROM_HERE, delay, this, MSG_PACER_WAKEUP);
}

// Runs a light update when the first blocked socket of a write connection reaches its
// blocked threshold, so that the blocked-failover rules act on time.
void BrevantoTransportChannel::ScheduleBlockedThresholdRecheck() {
  int64_t delay = 0;
  for (BrevantoConnection* connection : write_connections_) {
    const int64_t left = connection->TimeUntilBlockedFailover();
    if (left > 0 && (delay == 0 || left < delay)) delay = left;
  }
  if (delay == 0) return;
  const int64_t now = rtc::TimeMillis();
  if (blocked_recheck_time_ > now && blocked_recheck_time_ <= now + delay) return;
  blocked_recheck_time_ = now + delay;
  rtc::Thread::Current()->Clear(this, MSG_BLOCKED_THRESHOLD_RECHECK);
  Post(MSG_BLOCKED_THRESHOLD_RECHECK, static_cast<int>(delay));
}

uint16_t BrevantoTransportChannel::LatencySensitiveCapForPacket(Packet* packet) const {
  if (packet->GetFlag(Packet::LATENCY_SENSITIVE_PACKET) && reordering_buffer_.fixed_delay() != 0) {
    return reordering_buffer_.fixed_delay();
  }
  return packet->IsPriorityRealTime() ? 300 : 0;
}

bool BrevantoTransportChannel::ShouldSendRedundant(Packet* packet) const {
  const uint8_t dscp = packet->GetDscp();
  if (dscp != 0) {
    const auto rule = dscp_replication_rules_.find(dscp);
    if (rule != dscp_replication_rules_.end()) {
      if (rule->second == 0) return false;
      if (packet->GetFlag(Packet::PRIORITY_PACKET)) return true;
    }
  }
  if (packet->IsPriorityRedundant()) return true;
  if (!chooser_) return false;
  if (chooser_->type == CHOOSER_REDUNDANT) return true;
  if (packet->GetFlag(Packet::PRIORITY_PACKET)) return chooser_->GetEffectiveType() == CHOOSER_REDUNDANT;
  return false;
}

int BrevantoTransportChannel::SendPacketOnConnections(Packet* packet,
                                                      const std::vector<BrevantoConnection*>& connections) {
  int result = kSendNoConnection;
  for (BrevantoConnection* connection : connections)
    result = std::max(result, SendPacketOnConnection(packet, connection));
  return result;
}

int BrevantoTransportChannel::SendRedundantPacket(Packet* packet) {
  redundant_list_.assign(write_connections_.begin(), write_connections_.end());
  if (redundant_list_.size() >= 2) {
    failing_scratch_.clear();
    filter_manager_.FilterFailingConnections(redundant_list_, failing_scratch_);
    filter_manager_.FilterBackupConnections(redundant_list_);
    for (ConnectionInterface* taken : failing_scratch_) {
      if (taken->GetWorkingPriority() == PRIORITY_ALWAYS || taken->GetWorkingPriority() == PRIORITY_SECONDARY ||
          taken->GetLocalCostUsageIndex() > 0) {
        redundant_list_.push_back(taken);
      }
    }
  }
  if (redundant_list_.empty()) return kSendNoConnection;
  packet->SetFlag(Packet::REDUNDANT_PACKET, true);
  return SendPacketOnRedundantConnections(packet, nullptr, redundant_list_, true);
}

bool BrevantoTransportChannel::ShouldBlockTunnelOnFullFastestConnection(
    ConnectionInterface* connection, const std::vector<ConnectionInterface*>& connections) {
  if (!connection->WasFullyUtilized()) return false;
  for (ConnectionInterface* other : connections) {
    if (other == connection) continue;
    if (!other->IsPoorConnection() && !other->IsBondingFiltered() && !other->WasFullyUtilized()) return false;
  }
  return true;
}

int BrevantoTransportChannel::SendPacketOnRedundantConnections(Packet* packet, BrevantoConnection* already_sent_on,
                                                               std::vector<ConnectionInterface*>& connections,
                                                               bool strict) {
  SortConnections(connections);
  if (connections.empty()) return kSendNoConnection;
  int result = kSendNoConnection;
  uint64_t copies = already_sent_on ? 1 : 0;
  const bool priority = packet->GetFlag(Packet::PRIORITY_PACKET);
  for (ConnectionInterface* candidate : connections) {
    if (copies != 0 && copies >= max_redundant_sends_) break;
    BrevantoConnection* c = AsConnection(candidate);
    if (c == already_sent_on) continue;
    if (c->AbleToSend(priority, false)) {
      if (!strict && (c->IsPoorConnection() || c->IsBondingFiltered()) && c->SendBandwidthDetected()) {
        const uint16_t latency = c->sec_since_latency_sample() >= 3 ? c->bbr_min_rtt() : c->total_latency();
        const bool congested =
            c->CalculateLatencyCongestionThreshold(packet) < latency || c->recv_loss() > 0.1f || c->sent_loss() > 0.1f;
        if (congested && rtc::TimeMillis() - probe_sent_ms_[c->Id()] < ProbeIntervalMs(c)) continue;
      }
      const bool own = already_sent_on == nullptr && copies == 0;
      rtc::scoped_refptr<Packet> copy;
      Packet* to_send = packet;
      if (!own) {
        copy = rtc::scoped_refptr<Packet>(PacketManager.GetPacket(*packet));
        if (!copy) continue;
        // The copy is a packet of its own: no binding of the original carries over.
        copy->SetConnectionSequenceNumber(0);
        copy->SetConnId(0);
        to_send = copy.get();
      }
      session_stats_->redundant_packets_sent_ += 1;
      session_stats_->redundant_bytes_sent_ += to_send->GetPayloadLength();
      to_send->SetFlag(Packet::REDUNDANT_PACKET, true);
      if (packet->IsVerbosePacket()) {
        RTC_LOG(LS_INFO) << "VerbosePacket: Sending packet on redundant connection " << c->ToString();
      }
      const int sent = SendPacketOnConnection(to_send, c);
      if (sent == 0) {
        if (!strict) probe_sent_ms_[c->Id()] = rtc::TimeMillis();
        if (own) UpdateSentTunnelStats(packet->GetPayloadLength(), priority, c);
        last_send_error_ = 0;
        ++copies;
      } else if (IsTransientError(c->GetError())) {
        if (copies != 0 || !strict) {
          ++copies;
        } else if (ShouldBlockTunnelOnFullFastestConnection(c, connections)) {
          return kSendNoConnection;
        }
      } else if (packet->IsVerbosePacket()) {
        RTC_LOG(LS_INFO) << "Redundant packet " << packet->GetFlowSequenceNumber() << "(" << packet->GetFlowId() << ", "
                         << packet->GetConnectionSequenceNumber() << ")"
                         << " failed to write on " << c->ToString();
      }
      result = std::max(result, sent);
      continue;
    }
    if (c->IsPoorConnection() || (c->GetError() != 0 && !IsTransientError(c->GetError()))) continue;
    const PacketSequenceInfo* oldest = sent_queue_.GetConnectionFirstInflight(c->Id());
    if (!oldest) continue;
    const uint16_t age = static_cast<uint16_t>(LatencyClock() - oldest->tx_time);
    if (age >= c->send_timeout()) continue;
    if (copies != 0 || !strict) {
      ++copies;
    } else if (ShouldBlockTunnelOnFullFastestConnection(c, connections)) {
      return kSendNoConnection;
    }
  }
  return result;
}

int BrevantoTransportChannel::SendOnPoorBondingConnections(Packet* packet, uint16_t cap) {
  poor_copy_connections_.clear();
  const int64_t now = CachedTimeMillis::Sample();
  for (BrevantoConnection* c : write_connections_) {
    // A loss figure is what the peer last reported: one that gets no newer report keeps the
    // connection's share down for good, however well it delivers now.
    if (c->sent_loss() > 0) RefreshStaleFigures(c, now);
    if (c == write_connection_) continue;
    const bool marked = c->IsBondingFiltered() || (cap != 0 && c->IsLatencyFiltered());
    bool take = marked && !c->IsPoorConnection();
    if (!take && c->IsPoorConnection()) {
      // A poor connection still heard is measured once per round trip; one not heard within
      // its send time-out only now and then, at most once a second.
      int64_t probe = ProbeIntervalMs(c);
      if (now - c->last_received(0) >= c->send_timeout()) {
        const uint16_t transfer = c->GetTransferLatency();
        probe = transfer >= 2000 ? 1000 : std::max<int64_t>(probe, transfer / 2);
      }
      take = now - probe_sent_ms_[c->Id()] > probe;
    }
    // The marks are cheap; the send check runs only for a connection that would get a copy.
    if (take && c->AbleToSend(false, false)) {
      poor_copy_connections_.push_back(c);
      RefreshStaleFigures(c, now);
    }
  }
  if (poor_copy_connections_.empty()) return kSendNoConnection;
  packet->SetFlag(Packet::REDUNDANT_PACKET, true);
  if (packet->IsVerbosePacket()) {
    RTC_LOG(LS_INFO) << "VerbosePacket: Sending redundantly on poor connections: " << poor_copy_connections_.size();
  }
  return SendPacketOnRedundantConnections(packet, write_connection_, poor_copy_connections_, false);
}

void BrevantoTransportChannel::RefreshStaleFigures(BrevantoConnection* connection, int64_t now) {
  if (static_cast<int64_t>(ProcessTime32() - connection->time_last_feedback_recv()) < kProbeFeedbackAgeMs ||
      now - probe_feedback_ms_[connection->Id()] < kProbeFeedbackAgeMs) {
    return;
  }
  probe_feedback_ms_[connection->Id()] = now;
  connection->SendFeedbackPacket(true);
}

void BrevantoTransportChannel::AssignPacketToConnection(Packet* packet, BrevantoConnection* connection, bool data) {
  if (data) {
    packet->SetConnectionSequenceNumber(connection->GetNextTxSequenceNumber());
    packet->SetFlag(Packet::UNSEQUENCED_PACKET, false);
  }
  packet->SetConnId(connection->Id());
}

void BrevantoTransportChannel::UnassignPacketToConnection(Packet* packet, BrevantoConnection* connection, bool data) {
  if (!data) return;
  if (packet->GetFlag(Packet::UNSEQUENCED_PACKET)) {
    packet->SetFlag(Packet::UNSEQUENCED_PACKET, false);
  } else {
    connection->RevertTxSequenceNumber();
  }
  packet->SetConnectionSequenceNumber(0);
  packet->SetConnId(0);
}

int BrevantoTransportChannel::SendPacketOnConnection(Packet* packet, BrevantoConnection* connection) {
  if (!connection) {
    last_send_error_ = EWOULDBLOCK;
    return -1;
  }
  bool data = !packet->GetFlag(Packet::RETRANSMIT_PACKET) && !packet->GetFlag(Packet::MESSAGING_PACKET);
  const bool in_band = packet->GetFlag(Packet::MESSAGING_PACKET);
  const size_t limit = std::min(connection->GetMaxPacketSize(), packet->GetMaxPayloadLength());
  const size_t frag_limit = connection->isUdp() ? std::min<size_t>(limit, tunnel_mtu_) : limit;
  // A packet that fits one datagram takes only the acknowledgements that still fit in it: a
  // few bytes of them would otherwise split it in two, and a saturating flow's full-size
  // packets would each cost two datagrams. What does not fit waits for the next packet
  // with room.
  size_t ack_room = packet->GetMaxEncapsulatedPayloadLength();
  if (connection->isUdp() && !packet->GetFlag(Packet::FRAGMENT_PACKET) && packet->GetPayloadLength() <= frag_limit) {
    ack_room = std::min(ack_room, frag_limit);
  }
  SetSelectiveAcks(packet, ack_room);
  bool temporary_redundant = false;
  fragment_scratch_.clear();
  if (packet->GetFlag(Packet::FRAGMENT_PACKET)) {
    if (packet->GetPayloadLength() > limit) {
      RTC_LOG(LS_ERROR) << "Fragment of length " << packet->GetPayloadLength() << " is larger than the limit of "
                        << limit << " (tunnel mtu " << tunnel_mtu_ << ", conn max " << connection->GetMaxPacketSize()
                        << ", packet max " << packet->GetMaxPayloadLength() << ", redundant "
                        << packet->GetFlag(Packet::REDUNDANT_PACKET) << ") for " << connection->ToString();
      last_send_error_ = EMSGSIZE;
      return -1;
    }
  } else if (packet->GetPayloadLength() > frag_limit) {
    if (packet->GetFlag(Packet::RETRANSMIT_PACKET)) {
      temporary_redundant = !packet->GetFlag(Packet::REDUNDANT_PACKET);
      packet->SetFlag(Packet::REDUNDANT_PACKET, true);
      data = true;
    }
    fragmenter_.FragmentPacket(packet, fragment_scratch_, frag_limit);
    if (fragment_scratch_.empty()) {
      if (temporary_redundant) packet->SetFlag(Packet::REDUNDANT_PACKET, false);
      last_send_error_ = EINVAL;
      return -1;
    }
  }
  const bool fragmented = !fragment_scratch_.empty();

  if (!in_band) {
    if (fragmented) {
      for (auto& fragment : fragment_scratch_) AssignPacketToConnection(fragment.get(), connection, data);
    } else {
      AssignPacketToConnection(packet, connection, data);
    }
  }
  int sent;
  if (fragment_scratch_.size() >= 2) {
    sent = connection->SendPacketFragments(fragment_scratch_);
  } else if (fragmented) {
    sent = connection->SendPacket(fragment_scratch_.front().get(), false);
  } else {
    sent = connection->SendPacket(packet, false);
  }

  if (sent <= 0) {
    if (!in_band) {
      if (fragmented) {
        for (auto it = fragment_scratch_.rbegin(); it != fragment_scratch_.rend(); ++it) {
          UnassignPacketToConnection(it->get(), connection, data);
        }
      } else {
        UnassignPacketToConnection(packet, connection, data);
      }
    }
    last_send_error_ = connection->GetError();
    if (packet->GetFlag(Packet::SEQUENCE_LIST_PACKET) && !packet->GetFlag(Packet::FRAGMENT_PACKET) &&
        !packet->WasSentFragmented()) {
      packet->RemoveSequenceList();
    }
    if (temporary_redundant) packet->SetFlag(Packet::REDUNDANT_PACKET, false);
    fragment_scratch_.clear();
    return -1;
  }

  if (!in_band) {
    if (fragmented) {
      for (auto& fragment : fragment_scratch_) TrackSentDataPacket(fragment.get(), connection);
    } else {
      TrackSentDataPacket(packet, connection);
    }
  }
  if (fragmented) packet->SetSentFragmented(true);
  fragment_scratch_.clear();
  // The send's own time, as the acknowledgement check below reads it: one clock read less
  // per packet.
  const int64_t now = CachedTimeMillis::Sample();
  last_data_send_ms_ = static_cast<uint32_t>(now);
  if (ack_scheduled_) {
    rtc::Thread::Current()->Clear(this, MSG_SEQUENCE_ACK);
    ack_scheduled_ = false;
  }
  for (BrevantoConnection* other : write_connections_) {
    if (other == connection || !other->HavePendingAcks()) continue;
    if (now - other->GetLastAckSentTime() >= 11) other->SendFeedbackPacket(false);
  }
  return 0;
}

void BrevantoTransportChannel::SetSelectiveAcks(Packet* packet, size_t max_bytes) {
  if (packet->GetFlag(Packet::FRAGMENT_PACKET) || packet->GetFlag(Packet::SEQUENCE_LIST_PACKET)) return;
  const uint16_t flow = packet->GetFlag(Packet::MESSAGING_PACKET) ? 0 : packet->GetFlowId();
  flow_ack_scratch_.clear();
  // A limit of 0 means "no limit" to the buffer: a packet without room takes no acknowledgements,
  // or those it took from the overflow would be lost with the refused list.
  if (const size_t room = packet->GetMaxAvailableSequenceListBytes(max_bytes); room != 0) {
    reordering_buffer_.pending_acks(flow_ack_scratch_, flow, room);
    if (!flow_ack_scratch_.empty()) packet->AddFlowSequenceList(flow_ack_scratch_, max_bytes);
  }
  for (BrevantoConnection* connection : write_connections_) connection->SetSelectiveAckList(packet);
  for (auto it = received_retransmits_.begin(); it != received_retransmits_.end();) {
    const size_t n = packet->GetMaxAvailableConnectionGroupSnCount(max_bytes);
    if (n == 0) break;
    group_scratch_.clear();
    for (auto sn = it->second.begin(); sn != it->second.end() && group_scratch_.size() < n; ++sn) {
      group_scratch_.push_back(*sn);
    }
    if (packet->AddConnectionSequenceGroup(it->first, group_scratch_, max_bytes)) {
      for (uint16_t sn : group_scratch_) it->second.erase(sn);
    }
    if (it->second.empty()) {
      it = received_retransmits_.erase(it);
    } else {
      ++it;
    }
  }
}

void BrevantoTransportChannel::TrackSentDataPacket(Packet* packet, BrevantoConnection* connection) {
  const bool marker = connection ? connection->AddBytesInFlight(packet) : false;
  if (packet->GetFlag(Packet::SEQUENCE_LIST_PACKET)) {
    const bool fragment = packet->GetFlag(Packet::FRAGMENT_PACKET);
    if (!(fragment && packet->GetFlag(Packet::RETRANSMIT_PACKET))) reordering_buffer_.clear_pending_acks();
    if (!fragment && !packet->WasSentFragmented()) packet->RemoveSequenceList();
  }
  if (packet->GetLength() == 0) {
    RTC_LOG(LS_ERROR) << "Discarding sent packet with length 0";
    packet->PrintPacket();
    return;
  }
  if (!connection) return;
  // Every packet is kept for resending while the pool has room, whatever the tunnel's rate: a
  // packet not kept is lost for good when its datagram is (a fast sender overruns a receive
  // buffer now and then), and the inner flows see it as loss. Priority packets are kept even
  // when the pool runs short.
  const bool retransmittable =
      global_retransmission_ && !packet->GetFlag(Packet::RETRANSMIT_PACKET) &&
      (packet->GetFlag(Packet::PRIORITY_PACKET) || !PacketManager.PoolEmpty(packet->GetMaxLength()));
  sent_queue_.insert(connection->Id(), packet, retransmittable, marker);
  if (retransmittable) {
    const bool flight_starts = connection->first_inflight_tick() == 0;
    if (flight_starts) connection->SetFirstInflightSentTime(packet->GetTxTime());
    if (sent_queue_.size() == 1 || flight_starts) {
      // The check must come when this connection would count as dark, not only at the loss
      // wait of the connection whose packets filled the queue first: a connection that only
      // carries acknowledgements empties and starts its flight over and over beside a full one.
      const uint16_t wait = LossCheckWaitMs(connection->send_timeout(), connection->SendLossWaitTime());
      const uint16_t dark = connection->StoppedDeliveringMs();
      ScheduleLossCheck((dark != 0 && dark < wait ? dark : wait) + 1, false);
    }
  }
  if (flow_manager_) flow_manager_->TrackUsage(packet, false, true);
}

void BrevantoTransportChannel::UpdateSentTunnelStats(size_t bytes, bool priority, BrevantoConnection* connection) {
  SessionStats& stats = *session_stats_;
  stats.packets_sent_ += 1;
  stats.bytes_sent_ += bytes;
  if (connection && connection->GetEncryptionMode() != CricketConnectionWrapper::UNENCRYPTED) {
    stats.bytes_sent_encrypted_ += bytes;
  }
  stats.RecordSentBytes(bytes, CachedTimeMillis::Sample());
  if (priority) stats.stream_bytes_sent_ += bytes;
}

// ---- Overflow threshold.

void BrevantoTransportChannel::setOverflowThreshold(double mbps) {
  if (!std::isfinite(mbps) || mbps < 0) {
    RTC_LOG(LS_WARNING) << "setOverflowThreshold " << mbps << " refused, keeping " << overflow_threshold_setting_;
    return;
  }
  mbps = std::min(mbps, kMaxOverflowThresholdMbps);
  const bool bypass_off = DoubleApproxEqual(overflow_threshold_setting_, overflow_threshold_, 0.01);
  const uint32_t kbps = static_cast<uint32_t>(std::llround(mbps * 1000.0));
  overflow_threshold_setting_ = kbps / 1000.0;
  if (bypass_off || overflow_threshold_setting_ > priority_overflow_threshold_setting_) {
    overflow_threshold_ = overflow_threshold_setting_;
  }
  RTC_LOG(LS_INFO) << "setOverflowThreshold " << mbps << ", kbps = " << kbps
                   << ", speed = " << overflow_threshold_setting_ << ", bypass = " << !bypass_off;
  if (network_manager_) network_manager_->GetNetworkStatsManager()->SetOverflowThreshold(overflow_threshold_);
  if (active_) SendSecondaryOverflowMessage(false);
}

void BrevantoTransportChannel::setPriorityOverflowThreshold(double mbps) {
  priority_overflow_threshold_setting_ = mbps;
  RTC_LOG(LS_INFO) << "setPriorityOverflowThreshold " << mbps;
}

void BrevantoTransportChannel::EnablePriorityOverflowBypass(bool enable) {
  const double threshold = enable ? std::max(overflow_threshold_setting_, priority_overflow_threshold_setting_)
                                  : overflow_threshold_setting_;
  if (threshold == overflow_threshold_) return;
  overflow_threshold_ = threshold;
  if (enable) {
    RTC_LOG(LS_INFO) << "Enabling overflow bypass, setting overflow threshold to " << overflow_threshold_;
  } else {
    RTC_LOG(LS_INFO) << "Turning off overflow bypass, setting overflow threshold to " << overflow_threshold_;
  }
  if (active_) SendSecondaryOverflowMessage(false);
}

void BrevantoTransportChannel::UpdateSecondaryParameters() {
  if (active_) SendSecondaryOverflowMessage(false);
}

}  // namespace brevanto
