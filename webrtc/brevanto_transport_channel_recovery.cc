// Loss recovery: the loss check of sent packets, retransmission of runs, asking the peer to
// resend what this side misses, and the packets of connections that went away.
#include <cerrno>
#include <map>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/packet_sequence_info.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {

namespace {

constexpr uint16_t kLostPacketNotificationCode = 22;
constexpr uint8_t kPacketUnavailableCode = 25;
// Retransmission attempts of a packet without a DSCP rule.
constexpr uint16_t kDefaultRetransmitAttempts = 6;
// A connection-level resend request is given up at this repeat.
constexpr uint32_t kMaxResendRequestRepeats = 11;
constexpr uint32_t kStartRetryDelayMs = 10;
// A retransmission goes out on up to this many connections per attempt.
constexpr int kRetransmitCopies = 3;
// Quick loss detection looks past this many records already taken as lost or resent (they
// wait for their retransmissions) for the first one that is not.
constexpr int kQuickLossLookPast = 8;

uint32_t Key(uint16_t high, uint16_t low) { return (static_cast<uint32_t>(high) << 16) | low; }

void PutBE16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// The retry delay after a connection of `latency` ms took (or could take) a packet.
void UpdateRetryDelay(uint32_t& delay, uint16_t latency) {
  const uint32_t o = 3u * latency / 2u;
  if (o != 0 && (delay == kStartRetryDelayMs || o < delay)) delay = o;
}

}  // namespace

void BrevantoTransportChannel::RegisterPendingRetransmission(uint8_t connection_id, uint16_t sequence) {
  pending_retransmissions_.insert(Key(connection_id, sequence));
}
bool BrevantoTransportChannel::HavePendingRetransmission(uint8_t connection_id, uint16_t sequence) const {
  return pending_retransmissions_.count(Key(connection_id, sequence)) != 0;
}
void BrevantoTransportChannel::RemovePendingRetransmission(uint8_t connection_id, uint16_t sequence) {
  pending_retransmissions_.erase(Key(connection_id, sequence));
}
void BrevantoTransportChannel::RegisterPendingFlowRetransmission(uint16_t flow, uint16_t sequence) {
  pending_flow_retransmissions_.insert(Key(flow, sequence));
}
bool BrevantoTransportChannel::HavePendingFlowRetransmission(uint16_t flow, uint16_t sequence) const {
  return pending_flow_retransmissions_.count(Key(flow, sequence)) != 0;
}
void BrevantoTransportChannel::RemovePendingFlowRetransmission(uint16_t flow, uint16_t sequence) {
  pending_flow_retransmissions_.erase(Key(flow, sequence));
}

// ---- Loss check of sent packets.

uint16_t BrevantoTransportChannel::LossCheckWaitMs(uint16_t send_timeout, uint16_t loss_wait) {
  return (loss_wait > 0 && loss_wait <= send_timeout) ? loss_wait : send_timeout;
}

void BrevantoTransportChannel::CheckUnacknowledgedPackets() {
  CachedTimeMillis::Reset();
  const uint16_t now16 = LatencyClock();
  const int64_t now_ms = rtc::TimeMillis();
  int64_t next = 10000;
  bool state_change = false;
  bool any_unacked = false;
  const std::vector<BrevantoConnection*> writes = write_connections_;
  std::vector<BrevantoConnection*> examined;
  std::vector<std::pair<BrevantoConnection*, uint16_t>> unreliable;
  std::map<uint8_t, bool> unacked;
  // A connection with packets out that hears nothing for two of its round trips while another
  // one is heard went dark on its own (its link, not the peer): it leaves the send list and its
  // packets in flight move to the others now, soon enough for the inner flows to hear back
  // before their own retransmission time-outs, instead of after the loss wait.
  std::vector<BrevantoConnection*> dark;
  size_t heard_count = 0;
  for (BrevantoConnection* w : writes) {
    if (now_ms - w->last_received(0) < LossCheckWaitMs(w->send_timeout(), w->SendLossWaitTime())) ++heard_count;
  }
  for (BrevantoConnection* w : writes) {
    const int64_t st = w->send_timeout();
    const int64_t wait = LossCheckWaitMs(w->send_timeout(), w->SendLossWaitTime());
    unacked[w->Id()] = false;
    const InflightList* list = sent_queue_.inflight_find(w->Id());
    if (!list || list->empty()) continue;
    const PacketSequenceInfo* oldest = *list->begin();
    const int64_t age = static_cast<uint16_t>(now16 - oldest->tx_time);
    const uint16_t port0 = oldest->sent_port;
    const int64_t recv_diff = now_ms - w->last_received(0);
    // Records older than the wait are lost even while the peer is heard: a burst lost to its
    // end leaves the peer no later number to report a gap with.
    const bool heard = recv_diff < wait;
    const int64_t dark_after = std::min<int64_t>(wait, w->StoppedDeliveringMs());
    if (dark_after > 0 && heard_count > (heard ? 1u : 0u) && !w->IsPoorConnection()) {
      if (recv_diff >= dark_after && age >= dark_after) {
        examined.push_back(w);
        dark.push_back(w);
        continue;
      }
      next = std::min(next, std::max(dark_after - age, dark_after - recv_diff));
    }
    // Quick loss detection: a first send that went out before one already acknowledged on this
    // connection is lost from the mark's age on (its round trip and a reordering allowance),
    // whatever the wait. `quick_in`: ms until the first record not yet taken as lost is, -1
    // when none was sent before the mark.
    const QuickLossMark& mark = quick_loss_marks_[w->Id()];
    // Not while the source is held back: every link is full then, and a resend sooner than the
    // peer would ask for it only adds to the queues.
    const auto before_mark = [&](const PacketSequenceInfo* record) {
      return !send_blocked_ && record->conn_id == w->Id() && (record->flags & Packet::RETRANSMIT_PACKET) == 0 &&
             mark.SentBeforeMark(record->connection_sequence_number, record->tx_time, now_ms);
    };
    int64_t quick_in = -1;
    int looked = 0;
    for (const PacketSequenceInfo* record : *list) {
      if ((record->sent_queue_mark & MultiFlowSentQueue::kTakenAsLostMark) ||
          HavePendingRetransmission(w->Id(), record->connection_sequence_number)) {
        if (++looked < kQuickLossLookPast) continue;
        break;
      }
      if (before_mark(record)) {
        quick_in = std::max<int64_t>(0, mark.LostAtAgeMs() - static_cast<uint16_t>(now16 - record->tx_time));
      }
      break;
    }
    const bool quick_now = quick_in == 0;
    // Until the connection has measured its latency the wait is a default that may be shorter
    // than its round trip: a heard connection then loses packets by quick detection only.
    const bool by_wait = !(heard && !w->IsLatencyValid());
    if ((age < wait || !by_wait) && !quick_now) {
      if (!(writes.size() == 1 && !w->CanRetransmitOwnPackets())) {
        if (age < wait) {
          next = std::min(next, wait - age);
        } else if (recv_diff < st) {
          next = std::min(next, st - recv_diff);
        }
        if (quick_in > 0) next = std::min(next, quick_in);
      }
      continue;
    }
    const bool past_wait = age >= wait && by_wait;
    if (!heard && past_wait) examined.push_back(w);
    bool alone = true;
    for (BrevantoConnection* s : send_connections_) {
      if (s != w) alone = false;
    }
    std::map<uint16_t, uint64_t> unacked_bytes;
    if (!w->IsIncomingFullyUtilized()) {
      for (PacketSequenceInfo* record : *list) {
        if (record->conn_id != w->Id() || record->is_tcp_ack || record->ends_tcp_connection) continue;
        const int64_t a = static_cast<uint16_t>(now16 - record->tx_time);
        const bool quick_eligible = before_mark(record);
        const bool quick = quick_eligible && a >= mark.LostAtAgeMs();
        if (!(by_wait && a >= wait) && !quick) {
          if (by_wait) next = std::min(next, wait - a);
          if (quick_eligible) next = std::min<int64_t>(next, mark.LostAtAgeMs() - a);
          break;
        }
        // A packet found by quick detection only is resent, but leaves the connection's flight
        // and its congestion figures as a loss only when the loss wait or the peer's request
        // says so: the congestion control sees losses when it always did.
        if (by_wait && a >= wait) w->TakeAsLost(record, now16);
        Packet* held = record->GetPacket();
        // A redundant copy is not resent when it is a probe of a poor connection, or while
        // another copy is still on its way on another connection, whose own loss check covers
        // it: resending the copies a dark connection swallowed would crowd out the connections
        // that carry the traffic. The last copy left (a packet moved off a connection that went
        // dark) is resent like any other.
        const bool copy = (record->flags & Packet::REDUNDANT_PACKET) != 0 && held &&
                          (w->IsPoorConnection() || CopyInFlightElsewhere(*record));
        if (held && !copy && record->sent_port == port0 &&
            !(alone && !w->CanRetransmitPacket(*held, port0))) {
          const uint16_t number = record->connection_sequence_number;
          const bool pending = HavePendingRetransmission(w->Id(), number);
          // A retransmission unacknowledged for as long was lost too: it goes again, within
          // the attempt limit.
          const bool resend = pending && held->GetRetransmitCount() > 0 &&
                              static_cast<uint16_t>(now16 - held->GetTxTime()) >= wait;
          if (!pending) RegisterPendingRetransmission(w->Id(), number);
          if (!pending || resend) {
            Post(MSG_POST_LOST_PACKET_RETRANSMIT, 0, new PostLostPacketMessage(0, number, w->Id(), false, 1));
          }
        }
        if (heard) continue;
        if (a >= st) {
          unacked_bytes[record->sent_port] += record->length;
          if (record->sent_port != 0) unacked_bytes[0] += record->length;
        }
      }
    }
    if (heard) {
      next = std::min(next, wait);
      continue;
    }
    for (auto& [port, bytes] : unacked_bytes) {
      const uint32_t late = sent_queue_.GetTimedOutBytes(port);
      bytes += late;
      if (port != 0) unacked_bytes[0] += late;
    }
    if (now_ms - w->last_received(0) >= w->RecvStallThresholdMs()) {
      for (const auto& [port, bytes] : unacked_bytes) {
        if (bytes < 1000) continue;
        if (port != 0) {
          if (w->number_internal_connections() >= 2 && port == port0) {
            RTC_LOG(LS_INFO) << "Connection port " << port << " unacked with " << bytes << " bytes unacked out of "
                             << w->BytesInFlight() << " in flight";
            if (w->IsSocketUsable(port)) unreliable.emplace_back(w, port);
          }
        } else if (w->GetWeightedEstimatedMbps() > 0) {
          unacked[w->Id()] = true;
          RTC_LOG(LS_INFO) << "Connection unacked with " << bytes << " bytes unacked out of " << w->BytesInFlight()
                           << " in flight";
        }
      }
    }
    if (!w->IsPoorConnection()) {
      const int64_t r = st - (now_ms - w->last_received(0));
      next = std::min(next, (r > 0 && r < wait) ? r : (wait == 0 ? st : wait));
    }
    if (unacked[w->Id()]) {
      RTC_LOG(LS_INFO) << "Unacked packets for " << w->ToString()
                       << ", LosingConnectivity = " << w->IsLosingConnectivity(true, true, true, true);
    }
  }
  for (BrevantoConnection* w : examined) w->MaybeSendUnackedProbe();
  for (BrevantoConnection* w : dark) {
    RTC_LOG(LS_INFO) << "Connection went dark, moving its packets in flight: last received "
                     << now_ms - w->last_received(0) << " ms ago, " << w->BytesInFlight() << " bytes in flight, "
                     << w->ToString();
    w->SetUnacknowledgedPackets(true);
    w->SetPoorConnection(true);
    any_unacked = true;
    state_change = true;
    if (global_retransmission_) Post(MSG_RETRANSMIT_CONNECTION_INFLIGHT, 0, new PostInBandMessageUIntData(w->Id()));
  }
  for (const auto& [w, port] : unreliable) {
    const uint32_t key = Key(w->Id(), port);
    const auto it = unreliable_reports_.find(key);
    if (it != unreliable_reports_.end() && now_ms - it->second < w->send_timeout()) continue;
    unreliable_reports_[key] = now_ms;
    w->SetConnectionSocketUnreliable(port);
    RTC_LOG(LS_INFO) << "Sending unreliable message for port " << port;
    SendConnectionUnreliableMessage(w, port);
  }
  for (BrevantoConnection* w : writes) {
    const bool poor_before = w->IsPoorConnection();
    const bool is_unacked = unacked[w->Id()];
    any_unacked = any_unacked || is_unacked;
    SetConnectionUnackedPackets(w, is_unacked, false);
    if (w->IsPoorConnection() != poor_before) {
      RTC_LOG(LS_INFO) << "Unacked poor state change: conn " << static_cast<int>(w->Id()) << ", poor " << poor_before
                       << " -> " << w->IsPoorConnection() << ", usable = " << w->IsUsable()
                       << ", bytesInFlight = " << w->BytesInFlight();
      state_change = true;
    }
  }
  if (any_unacked) UpdateWriteConnections(true, 1500, 0);
  if (state_change) PostConnectionStatesUpdate();
  if (next <= 999) ScheduleLossCheck(static_cast<int>(std::max<int64_t>(0, next)), true);
}

bool BrevantoTransportChannel::CopyInFlightElsewhere(const PacketSequenceInfo& record) const {
  // Without a flow position the copies cannot be told apart: taken as covered.
  if (record.flow_id == 0) return true;
  for (Packet* other : sent_queue_.FindPacketsByFlowSn(record.flow_id, record.flow_sequence_number)) {
    if (!other || other->GetConnId() == record.conn_id) continue;
    // The record of the packet's latest send (a retransmission keeps its number on the
    // connection that carried it).
    const PacketSequenceInfo* info =
        sent_queue_.FindPacketInfoByConnSn(other->GetConnId(), other->GetConnectionSequenceNumber(), false);
    if (info && info != &record && (info->sent_queue_mark & MultiFlowSentQueue::kTakenAsLostMark) == 0) return true;
  }
  return false;
}

void BrevantoTransportChannel::ScheduleLossCheck(int delay_ms, bool replace) {
  const int64_t due = rtc::TimeMillis() + delay_ms;
  if (replace) {
    rtc::Thread::Current()->Clear(this, MSG_CHECK_UNACKED_PACKETS);
  } else if (loss_check_due_ms_ != 0 && loss_check_due_ms_ <= due) {
    return;
  }
  // An earlier check posted beside a queued later one: taking that one out would cost
  // allocations on the acknowledgement path, and an extra check only finds nothing to do.
  loss_check_due_ms_ = due;
  Post(MSG_CHECK_UNACKED_PACKETS, delay_ms);
}

// ---- Retransmission.

namespace {

enum RetransmitStep { kStepSent = 0, kStepWait = 1, kStepImpossible = 2, kStepTooLarge = 3 };

}  // namespace

int BrevantoTransportChannel::RetransmitOne(Packet* packet, uint8_t origin) {
  packet->SetFlag(Packet::RETRANSMIT_PACKET, true);
  packet->SetRetransmitOriginConnId(origin);
  const PacketSequenceInfo* info =
      sent_queue_.FindPacketInfoByConnSn(origin, packet->GetConnectionSequenceNumber(), true);
  const uint16_t port = info ? info->sent_port : 0;
  if (packet->GetFlag(Packet::FRAGMENT_PACKET) && !send_connections_.empty()) {
    bool fits_somewhere = false;
    for (BrevantoConnection* x : send_connections_) {
      if (packet->GetPayloadLength() <= std::min(x->GetMaxPacketSize(), packet->GetMaxPayloadLength())) {
        fits_somewhere = true;
      }
    }
    if (!fits_somewhere) return kStepTooLarge;
  }
  if (send_connections_.empty()) return kStepImpossible;
  int sent = 0;
  int attempts = 0;
  int too_large = 0;
  bool could = false;
  const std::vector<BrevantoConnection*> targets = send_connections_;
  for (BrevantoConnection* x : targets) {
    if (!x->CanRetransmitPacket(*packet, port)) continue;
    if (!x->isUdp() && packet->WasRetransmittedOnConn(x->Id())) continue;
    could = true;
    // A packet taken as lost still fills the window of its first connection until it is
    // acknowledged, and a pacer drained by the burst it was lost in refills only for new data
    // to take: its retransmission goes regardless of both (and counts against them).
    if (x->SocketsAbleToSend()) {
      ++attempts;
      if (SendPacketOnConnection(packet, x) == 0) {
        packet->RecordRetransmit(x->Id());
        session_stats_->retransmitted_packets_ += 1;
        session_stats_->bytes_retrans_ += packet->GetPayloadLength();
        UpdateRetryDelay(retry_delay_ms_, x->total_latency());
        if (++sent >= kRetransmitCopies) return kStepSent;
      } else {
        session_stats_->retransmit_send_failures_ += 1;
        if (last_send_error_ == EMSGSIZE) {
          ++too_large;
          session_stats_->retransmits_too_large_ += 1;
        }
      }
    } else {
      UpdateRetryDelay(retry_delay_ms_, x->total_latency());
    }
  }
  if (sent > 0) return kStepSent;
  if (attempts > 0 && too_large == attempts) return kStepTooLarge;
  if (could) return kStepWait;
  return kStepImpossible;
}

bool BrevantoTransportChannel::RetransmitLostPacket(uint16_t flow, uint16_t sequence, int count, bool repeat,
                                                    uint8_t connection_id) {
  retry_delay_ms_ = kStartRetryDelayMs;
  bool repeat_run = false;
  bool waiting = false;
  auto attempts_for = [this](const Packet& packet) {
    const uint8_t dscp = packet.GetDscp();
    if (dscp != 0) {
      const auto rule = dscp_retransmission_rules_.find(dscp);
      if (rule != dscp_retransmission_rules_.end()) return static_cast<uint16_t>(rule->second);
    }
    return kDefaultRetransmitAttempts;
  };
  for (int i = 0; i < count; ++i) {
    const uint16_t number = static_cast<uint16_t>(sequence + i);
    if (flow == 0) {
      const uint32_t key = Key(connection_id, number);
      if (!pending_retransmissions_.count(key)) continue;
      rtc::scoped_refptr<Packet> packet = sent_queue_.FindPacketByConnSn(connection_id, number, true);
      if (!packet) continue;
      if (packet->GetRetransmitCount() >= attempts_for(*packet)) {
        SendPacketUnavailableMessage(packet->GetFlowId(), packet->GetFlowSequenceNumber(), number, connection_id);
        continue;
      }
      const int step = RetransmitOne(packet.get(), connection_id);
      if (step == kStepSent) waiting_retransmissions_.erase(key);
      if (step == kStepWait) {
        waiting_retransmissions_.insert(key);
        waiting = true;
      } else if (step == kStepImpossible) {
        pending_retransmissions_.erase(key);
      } else if (step == kStepTooLarge) {
        DropUnsendableRetransmit(packet.get(), connection_id);
      }
      if (step == kStepSent || step == kStepWait) repeat_run = true;
    } else {
      const uint32_t position = Key(flow, number);
      if (!pending_flow_retransmissions_.count(position)) continue;
      const std::vector<Packet*> found = sent_queue_.FindPacketsByFlowSn(flow, number);
      bool tried = false;
      bool sent_or_waits = false;
      bool waits = false;
      for (Packet* raw : found) {
        if (!raw) continue;
        rtc::scoped_refptr<Packet> packet(raw);
        const uint8_t origin = packet->GetConnId();
        if (packet->GetRetransmitCount() >= attempts_for(*packet)) {
          SendPacketUnavailableMessage(flow, number, packet->GetConnectionSequenceNumber(), origin);
          sent_or_waits = true;
          continue;
        }
        tried = true;
        const int step = RetransmitOne(packet.get(), origin);
        if (step == kStepSent) sent_or_waits = true;
        if (step == kStepWait) {
          sent_or_waits = true;
          waits = true;
        }
        if (step == kStepTooLarge) DropUnsendableRetransmit(packet.get(), origin);
      }
      if (sent_or_waits) {
        if (waits) {
          waiting_flow_retransmissions_.insert(position);
          waiting = true;
        } else {
          waiting_flow_retransmissions_.erase(position);
        }
        repeat_run = true;
      } else if (tried) {
        pending_flow_retransmissions_.erase(position);
      }
    }
  }
  if (repeat && repeat_run) {
    Post(MSG_POST_LOST_PACKET_RETRANSMIT, static_cast<int>(retry_delay_ms_),
         new PostLostPacketMessage(flow, sequence, connection_id, true, static_cast<uint32_t>(count)));
  }
  return !waiting;
}

bool BrevantoTransportChannel::SendImmediateRetransmissions() {
  bool result = true;
  // Bounded by the sets' sizes: every pass either removes a position or stops.
  while (!waiting_flow_retransmissions_.empty()) {
    const uint32_t position = *waiting_flow_retransmissions_.begin();
    result = RetransmitLostPacket(static_cast<uint16_t>(position >> 16), static_cast<uint16_t>(position), 1, false, 0);
    if (!result) return false;
    waiting_flow_retransmissions_.erase(position);
  }
  while (!waiting_retransmissions_.empty()) {
    const uint32_t key = *waiting_retransmissions_.begin();
    result = RetransmitLostPacket(0, static_cast<uint16_t>(key), 1, false, static_cast<uint8_t>(key >> 16));
    if (!result) return false;
    waiting_retransmissions_.erase(key);
  }
  return result;
}

void BrevantoTransportChannel::DropUnsendableRetransmit(Packet* packet, uint8_t connection_id) {
  RTC_LOG(LS_ERROR) << "Dropping unsendable retransmit of length " << packet->GetPayloadLength() << ", flow "
                    << packet->GetFlowId() << ", sn " << packet->GetFlowSequenceNumber() << ", conn sn "
                    << packet->GetConnectionSequenceNumber() << ", fragment "
                    << (packet->GetFlag(Packet::FRAGMENT_PACKET) ? 1 : 0) << ": no connection can carry it";
  session_stats_->unsendable_retransmits_dropped_ += 1;
  SendPacketUnavailableMessage(packet->GetFlowId(), packet->GetFlowSequenceNumber(),
                               packet->GetConnectionSequenceNumber(), connection_id);
  pending_retransmissions_.erase(Key(connection_id, packet->GetConnectionSequenceNumber()));
  if (packet->GetFlowId() != 0) {
    pending_flow_retransmissions_.erase(Key(packet->GetFlowId(), packet->GetFlowSequenceNumber()));
  }
}

void BrevantoTransportChannel::SendPacketUnavailableMessage(uint16_t flow, uint16_t flow_sequence,
                                                            uint16_t connection_sequence, uint8_t connection_id) {
  std::vector<uint8_t> payload;
  payload.reserve(7);
  PutBE16(payload, flow);
  PutBE16(payload, flow_sequence);
  PutBE16(payload, connection_sequence);
  payload.push_back(connection_id);
  SendControlMessage(kPacketUnavailableCode, std::move(payload), nullptr, false);
}

// ---- Asking the peer to resend.

int BrevantoTransportChannel::SendLostPacketNotification(uint16_t first, uint8_t connection_id, int count,
                                                         uint16_t flow) {
  uint32_t delay = kStartRetryDelayMs;
  rtc::scoped_refptr<Packet> packet(PacketManager.GetPacket(100, PacketClaim::kReceive));
  if (!packet) return static_cast<int>(delay);
  const std::vector<BrevantoConnection*> targets = send_connections_;
  int sent = 0;
  for (BrevantoConnection* connection : targets) {
    if (sent >= 3) break;
    packet->SetPayloadLength(3);
    packet->SetFlags(Packet::MESSAGING_PACKET);
    packet->SetFlowSequenceNumber(kLostPacketNotificationCode);
    packet->SetConnectionSequenceNumber(first);
    packet->SetFlowId(flow);
    uint8_t* payload = packet->GetPacketPayload();
    payload[0] = static_cast<uint8_t>(count >> 8);
    payload[1] = static_cast<uint8_t>(count);
    payload[2] = connection_id;
    if (SendPacketOnConnection(packet.get(), connection) == 0) {
      ++sent;
      UpdateRetryDelay(delay, connection->total_latency());
    }
  }
  return static_cast<int>(delay);
}

void BrevantoTransportChannel::OnLostPacketNotificationMessage(const PostLostPacketMessage& data) {
  bool missing = false;
  for (uint32_t i = 0; i < data.count; ++i) {
    const uint32_t key = Key(data.connection_id, static_cast<uint16_t>(data.sequence + i));
    const auto it = retrans_requests_.find(key);
    if (it == retrans_requests_.end()) continue;
    if (++it->second >= kMaxResendRequestRepeats) {
      retrans_requests_.erase(it);
      session_stats_->requests_abandoned_ += 1;
    } else {
      missing = true;
    }
  }
  if (!missing) return;
  session_stats_->notifications_sent_ += 1;
  const int delay = SendLostPacketNotification(data.sequence, data.connection_id, static_cast<int>(data.count), 0);
  if (data.repeat) {
    Post(MSG_POST_LOST_PACKET_NOTIFICATION, delay,
         new PostLostPacketMessage(data.flow, data.sequence, data.connection_id, true, data.count));
  }
}

void BrevantoTransportChannel::OnLostPacketNotification(uint16_t flow, uint16_t first, uint8_t connection_id,
                                                        uint32_t count) {
  if (!global_retransmission_ || count == 0) return;
  // The peer keys its requests by its remote id for the connection, which is our own id.
  const uint8_t local_id = connection_id;
  bool registered = false;
  for (uint32_t i = 0; i < count && i < 0x10000; ++i) {
    const uint16_t number = static_cast<uint16_t>(first + i);
    if (flow != 0) {
      if (HavePendingFlowRetransmission(flow, number) || sent_queue_.FindPacketsByFlowSn(flow, number).empty()) {
        continue;
      }
      RegisterPendingFlowRetransmission(flow, number);
      registered = true;
      continue;
    }
    // The peer saw later packets: this one is lost, whether or not it can be sent again, and
    // leaves its connection's flight now. Left in, a payload no longer held would be counted
    // as delivered once the peer gives up on it and its acknowledgement passes it.
    if (PacketSequenceInfo* record = sent_queue_.FindPacketInfoByConnSn(local_id, number, false)) {
      if (BrevantoConnection* connection = GetConnectionById(record->conn_id)) {
        connection->TakeAsLost(record, LatencyClock());
      }
    }
    if (HavePendingRetransmission(local_id, number)) continue;
    if (sent_queue_.FindPacketByConnSn(local_id, number, true)) {
      RegisterPendingRetransmission(local_id, number);
      registered = true;
    } else if (const PacketSequenceInfo* info = sent_queue_.FindPacketInfoByConnSn(local_id, number, true)) {
      // The record outlived its payload: the peer must stop waiting for it.
      SendPacketUnavailableMessage(info->flow_id, info->flow_sequence_number, number, connection_id);
    } else {
      SendPacketUnavailableMessage(0, 0, number, connection_id);
      session_stats_->unavailable_no_info_sent_ += 1;
    }
  }
  if (registered) {
    Post(MSG_POST_LOST_PACKET_RETRANSMIT, 0, new PostLostPacketMessage(flow, first, local_id, true, count));
  }
}

// ---- Packets of a connection that went away.

void BrevantoTransportChannel::OnRetransmitConnectionInflightMessage(uint8_t connection_id) {
  if (!global_retransmission_) return;
  RetransmitPacketsFromConnection(connection_id);
  std::vector<RemovedPacketInfo> removed;
  sent_queue_.RemoveConnectionInflightBuffer(connection_id, removed);
  ProcessRemovedPackets(removed, true);
  if (BrevantoConnection* connection = GetConnectionById(connection_id)) connection->ClearBytesInFlight();
}

void BrevantoTransportChannel::RetransmitPacketsFromConnection(uint8_t connection_id) {
  if (send_connections_.empty()) {
    RTC_LOG(LS_INFO) << "No usable connections, not retransmitting packets from " << static_cast<int>(connection_id);
    Post(MSG_RETRANSMIT_CONNECTION_INFLIGHT, 100, new PostInBandMessageUIntData(connection_id));
    return;
  }
  RTC_LOG(LS_INFO) << "Retransmitting packets from connection " << static_cast<int>(connection_id)
                   << " from sent buffer with " << write_connections_.size() << " connections";
  std::vector<rtc::scoped_refptr<Packet>> packets;
  sent_queue_.GetSentPacketsFromConnection(connection_id, packets);
  bool queueing = false;
  // Packets already resent on their own go as well: their records leave with the connection's,
  // so a resend of theirs still on its way would be the last of them, and nothing resends it
  // when it is lost too.
  for (const auto& packet : packets) {
    if (!queueing) {
      const int result = SendOrphanedPacket(packet.get());
      if (result == kStepSent) continue;
      if (result != kStepWait) {
        session_stats_->orphans_dropped_ += 1;
        continue;
      }
      queueing = true;
    }
    if (packet->IsVerbosePacket()) {
      RTC_LOG(LS_INFO) << "Not able to retransmit packet " << packet->GetConnectionSequenceNumber()
                       << ", no connections available";
    }
    sent_queue_.InsertOrphanedPacket(packet.get());
  }
  // With the moved packets queued, the wake-up counts on the connections' pacing credit alone.
  if (queueing) SchedulePacerWakeup();
}

int BrevantoTransportChannel::SendOrphanedPacket(Packet* packet) {
  if (send_connections_.empty()) return kStepWait;
  bool qualified = false;
  int attempts = 0;
  int too_large = 0;
  const std::vector<BrevantoConnection*> targets = send_connections_;
  for (BrevantoConnection* x : targets) {
    if (!x->isUdp() && packet->WasRetransmittedOnConn(x->Id())) continue;
    // A connection that could carry the packet but has no pacing credit just now makes it
    // wait: dropping it would lose the packets of a dark link whenever the others are busy.
    // Its window does not hold it back: the packet left the tunnel's flight with the
    // connection it came from, and waiting for room behind new data would hold the flows'
    // acknowledgements back until their own time-outs.
    qualified = true;
    if (!x->AbleToSend(false, true)) continue;
    rtc::scoped_refptr<Packet> copy(PacketManager.GetPacket(*packet, PacketClaim::kResend));
    if (!copy) continue;
    copy->SetConnectionSequenceNumber(0);
    copy->SetConnId(0);
    // A new packet of the connection that takes it, even when the original was resent before.
    if (copy->GetFlags() & Packet::RETRANSMIT_PACKET) copy->SetRetransmitOriginConnId(0);
    copy->SetFlag(Packet::RETRANSMIT_PACKET, false);
    copy->SetFlag(Packet::REDUNDANT_PACKET, true);
    if (packet->IsVerbosePacket()) {
      RTC_LOG(LS_INFO) << "VerbosePacket: Retransmitting packet " << packet->GetFlowSequenceNumber() << "("
                       << packet->GetFlowId() << ") on connection " << x->ToString();
    }
    ++attempts;
    if (SendPacketOnConnection(copy.get(), x) == 0) {
      packet->RecordRetransmit(x->Id());
      session_stats_->retransmitted_packets_ += 1;
      session_stats_->bytes_retrans_ += packet->GetPayloadLength();
      return kStepSent;
    }
    session_stats_->retransmit_send_failures_ += 1;
    if (last_send_error_ == EMSGSIZE) ++too_large;
  }
  if (attempts > 0 && too_large == attempts) return kStepTooLarge;
  return qualified ? kStepWait : kStepImpossible;
}

bool BrevantoTransportChannel::RetransmitOrphanedPackets() {
  // Bounded: every pass pops one packet or stops.
  while (Packet* first = sent_queue_.GetFirstOrphanedPacket()) {
    const int result = SendOrphanedPacket(first);
    if (result == kStepWait) return false;
    if (result != kStepSent) session_stats_->orphans_dropped_ += 1;
    sent_queue_.RemoveFirstOrphanedPacket();
  }
  return true;
}

}  // namespace brevanto
