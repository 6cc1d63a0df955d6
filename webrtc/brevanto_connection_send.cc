// The tunnel connection's send path: header values, selective acknowledgements, the MTU check,
// the hand-over to the socket group, counting for rates and data limits, packets buffered and
// sent later at the pacing rate, feedback packets, poor marking and the MTU it sends within.
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "base/tcpinfo.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

// A latency echo older than this is not returned to the peer.
constexpr uint16_t kMaxEchoAgeMs = 500;
constexpr size_t kUnknownMtuPacketSize = 1280;
constexpr size_t kUnlimitedPacketSize = 65535;
// Buffered packets are retried this much later after a hard socket error.
constexpr int kHardErrorRetryMs = 100;
// Buffered fragments sent per drain: about this many milliseconds at the pacing rate.
constexpr int kFragmentBurstMs = 5;
// A selective acknowledgement looks this far past a gap for numbers it has not listed yet.
constexpr size_t kMaxSelectiveAckLook = 4096;

}  // namespace

uint32_t BrevantoConnection::WireOverhead() const {
  const int family = local_candidate().address().ipaddr().family();
  uint32_t bytes = family == AF_INET ? 20 : family == AF_INET6 ? 40 : 0;
  bytes += is_udp_ ? 8 : (is_tcp_ || is_websocket_) ? 32 : 0;
  if (encrypts_with_dtls()) bytes += kDtlsOverhead;
  return bytes;
}

int64_t BrevantoConnection::PacerDelayMicros() const {
  const uint32_t rate = PacingRate();
  if (rate == 0 || bbr_.HasAvailableBandwidth()) return 0;
  // The credit in whole bytes is rounded toward zero: owing one byte more than that errs late,
  // so that the pacer has let the packet go by the time asked for.
  const int64_t owed = 1 - PacerCredit();
  return std::max<int64_t>(1, (owed * rtc::kNumMicrosecsPerSec + rate - 1) / rate);
}

int BrevantoConnection::PacedDelayMs(size_t bytes) const {
  const uint32_t pacing = PacingRate();
  if (pacing == 0) return 1;
  return static_cast<int>(std::max<uint64_t>(1, uint64_t{bytes} * 1000 / pacing));
}

bool BrevantoConnection::HasTemporaryOrNoError() const { return GetError() <= 0 || IsTemporaryError(GetError()); }

size_t BrevantoConnection::GetMaxPacketSize() const {
  if (!is_udp_ || !mtu_limiting_) return kUnlimitedPacketSize;
  return mtu_ == 0 ? kUnknownMtuPacketSize : mtu_;
}

void BrevantoConnection::SetPacketValues(Packet* packet) {
  uint32_t flags = packet->GetFlags();
  if (IsInflightFullyUtilized()) {
    flags |= Packet::INFLIGHT_FULL_PACKET;
    was_fully_utilized_ = true;
  }
  bool request_feedback = remote_id_ == 0 || time_last_feedback_recv_ == 0;
  if (!request_feedback) {
    if (flags & Packet::MESSAGING_PACKET) {
      request_feedback = poor_ && clock_mark_ - last_received(0) > send_timeout();
    } else {
      const uint32_t weight = WeightedConnectionWeight();
      request_feedback = weight != 0 && BytesInFlight() >= weight;
    }
  }
  if (request_feedback) flags |= Packet::FEEDBACK_REQUEST_PACKET;
  if (poor_ || bonding_filtered_) {
    flags |= Packet::POOR_CONNECTION_PACKET;
  } else {
    flags &= ~static_cast<uint32_t>(Packet::POOR_CONNECTION_PACKET);
  }
  packet->SetFlags(flags);

  const uint16_t tick = LatencyClock();
  packet->SetTxTime(tick);
  // The peer gets its own transmit tick back, advanced by the time the packet waited here.
  uint16_t echo = 0;
  if (echo_rx_tick_ != 0) {
    const uint16_t held = static_cast<uint16_t>(tick - echo_rx_tick_);
    if (held < kMaxEchoAgeMs && echo_tx_tick_ != 0) echo = static_cast<uint16_t>(echo_tx_tick_ + held);
  }
  packet->SetLastRxTxTime(echo);
}

void BrevantoConnection::SetSelectiveAckList(Packet* packet) {
  if (packet->GetFlags() & Packet::FRAGMENT_PACKET) return;
  if (!is_udp_) {
    // A single socket of a reliable transport delivers in order; nothing to acknowledge.
    if (number_internal_connections() < 2) return;
    const uint16_t tick = LatencyClock();
    sequence_tracker_.poll_ordered(tick);
    if (sequence_tracker_.gap_transient(10, tick)) return;
  }
  const size_t room = std::min(packet->GetMaxEncapsulatedPayloadLength(), GetMaxPacketSize());
  const size_t count = packet->GetMaxAvailableConnectionGroupSnCount(room);
  if (count == 0) return;
  ack_numbers_.clear();
  queued_numbers_.clear();
  sequence_tracker_.get_queued_received(queued_numbers_, kMaxSelectiveAckLook);
  if (queued_numbers_.empty()) return;
  // A list holds fewer numbers than a long gap can have past it. Listing the lowest ones
  // each time acknowledged the same numbers again and again while the later ones, though
  // received, stayed in the peer's flight until the gap closed (a round trip and more after
  // a loss). So the list starts after the highest number the last one carried, lowest first,
  // and fills what room is left with the earlier numbers, latest first, as a repeat in case
  // the last list was lost.
  const uint16_t in_order = sequence_tracker_.last_in_order();
  const uint16_t mark_distance = static_cast<uint16_t>(selective_ack_mark_ - in_order);
  const uint16_t ahead = static_cast<uint16_t>(sequence_tracker_.last_rx() - in_order);
  size_t first_new = 0;
  if (mark_distance != 0 && mark_distance <= ahead) {
    // The numbers run in order from the in-order point on.
    while (first_new < queued_numbers_.size() &&
           static_cast<uint16_t>(queued_numbers_[first_new] - in_order) <= mark_distance) {
      ++first_new;
    }
  }
  for (size_t i = first_new; i < queued_numbers_.size() && ack_numbers_.size() < count; ++i) {
    ack_numbers_.push_back(queued_numbers_[i]);
  }
  const size_t listed_new = ack_numbers_.size();
  for (size_t i = first_new; i > 0 && ack_numbers_.size() < count; --i) ack_numbers_.push_back(queued_numbers_[i - 1]);
  if (packet->AddConnectionSequenceGroup(remote_id_, ack_numbers_, room) && listed_new != 0) {
    selective_ack_mark_ = ack_numbers_[listed_new - 1];
  }
}

int BrevantoConnection::SendPacket(Packet* packet, bool buffer_on_failure) {
  if (packet->IsVerbosePacket()) {
    RTC_LOG(LS_INFO) << "VerbosePacket: SendPacket with payload length " << packet->GetPayloadLength()
                     << ", sn = " << packet->GetFlowSequenceNumber() << "(" << packet->GetFlowId()
                     << "), connsn = " << packet->GetConnectionSequenceNumber() << ", send timeout = "
                     << send_timeout() << ", inflight = " << BytesInFlight() << ", weight = "
                     << WeightedConnectionWeight() << ", poor = " << poor_
                     << ", last rx sn = " << sequence_tracker_.last_in_order();
  }
  if (!buffered_fragments_.empty() && (bbr_.IsCongestionAndPacingFilled() || GetError() > 0)) return kTooBusy;

  int result = -1;
  if (IsUsable()) {
    Mark();
    SetPacketValues(packet);
    if (packet->IsPriorityRealTime()) last_realtime_activity_ = clock_mark_;
    result = SendPacketDataAndLog(packet);
  }
  if (result <= 0 && buffer_on_failure && HasTemporaryOrNoError()) {
    // One pending retry per connection: removed and posted again.
    const int delay = PacedDelayMs(packet->GetLength());
    thread()->Clear(this, MSG_SEND_BUFFERED_FRAGMENTS);
    Post(MSG_SEND_BUFFERED_FRAGMENTS, delay);
    buffered_fragments_.push_back(PacketRef(packet));
    result = static_cast<int>(packet->GetLength());
  }

  if (result > 0) {
    const uint32_t flags = packet->GetFlags();
    if (!(flags & Packet::MESSAGING_PACKET)) {
      if (flags & Packet::RETRANSMIT_PACKET) {
        ++retransmits_sent_;
      } else {
        user_bytes_since_reset_ += packet->GetPayloadLength();
      }
      user_sent_rate_.Update(packet->GetOriginalPayloadLength());
      ++user_packets_sent_;
      ++packets_sent_since_feedback_;
    }
    const uint64_t wire_bytes = packet->GetLength() + WireOverhead();
    sent_rate_.Update(wire_bytes);
    usage_counter_.Update(wire_bytes);
    ++sent_total_packets_;
  } else {
    MarkPoorWhenAllSocketsFail();
  }
  return result;
}

void BrevantoConnection::MarkPoorWhenAllSocketsFail() {
  if (!AllConnectionsFailingToSend()) return;
  const bool received_recently = rtc::TimeMillis() - last_received(0) <= BlockedThresholdMs();
  if (!received_recently && !poor_) {
    RTC_LOG(LS_WARNING) << "Setting connection to poor for failed sends";
    SetPoorConnection(true);
  }
}

void BrevantoConnection::OnDataPacketRefused(uint16_t flow_sequence, uint16_t flow_id, uint16_t connection_sequence,
                                             size_t length, int error) {
  RTC_LOG(LS_WARNING) << "Failed to send " << flow_sequence << "(" << flow_id << ")" << ", " << connection_sequence
                      << " with error " << std::strerror(error) << " (" << error << ")";
  if (is_udp_ && error == EMSGSIZE && length <= mtu_) {
    RTC_LOG(LS_WARNING) << "UDP packet length of " << length << " is too large, decreasing MTU, current MTU = " << mtu_;
    DecreaseMtu();
  }
}

void BrevantoConnection::CheckNetworkAfterSendError(int error) {
  if (!IsNetworkDisconnectError(error)) return;
  RTC_LOG(LS_WARNING) << "Got network error trying to send packet " << std::strerror(error) << " (" << error
                      << "), triggering network check";
  SignalNetworkCheck();
}

void BrevantoConnection::OnDeferredSendFailure(const SentPacketTag& packet, int error) {
  if (!IsTemporaryError(error) && !packet.messaging) {
    OnDataPacketRefused(packet.flow_sequence, packet.flow_id, packet.connection_sequence, packet.length, error);
  }
  CheckNetworkAfterSendError(error);
  MarkPoorWhenAllSocketsFail();
}

int BrevantoConnection::SendPacketDataAndLog(Packet* packet) {
  packet->SetLastRxSequenceNumber(sequence_tracker_.last_in_order());
  const size_t length = packet->GetLength();
  if (length > Packet::JUMBO_PACKET_LENGTH) {
    RTC_LOG(LS_WARNING) << "Trying to send packet of length " << length << ", max is " << Packet::JUMBO_PACKET_LENGTH;
  }
  const uint32_t flags = packet->GetFlags();
  if (is_udp_ && mtu_ != 0 && packet->GetPayloadLength() > mtu_) {
    RTC_LOG(LS_WARNING) << "Trying to send packet of length " << packet->GetPayloadLength() << " larger than MTU "
                        << mtu_ << ", redundant: " << ((flags & Packet::REDUNDANT_PACKET) != 0)
                        << ", retransmit: " << ((flags & Packet::RETRANSMIT_PACKET) != 0)
                        << ", fragment: " << ((flags & Packet::FRAGMENT_PACKET) != 0);
    SetError(EMSGSIZE);
    return -1;
  }

  int result = Send(packet, false);
  if (result > 0) {
    last_ack_sent_time_ = ProcessTime32();
    last_acked_sequence_number_ = sequence_tracker_.last_in_order();
    ack_pending_ = false;
  } else {
    const int error = GetError();
    if (error > 0 && !IsTemporaryError(error) && !(flags & Packet::MESSAGING_PACKET)) {
      OnDataPacketRefused(packet->GetFlowSequenceNumber(), packet->GetFlowId(), packet->GetConnectionSequenceNumber(),
                          length, error);
      // Counted as sent and dropped: resending it at once would only fail again.
      result = static_cast<int>(length);
    }
  }
  CheckNetworkAfterSendError(GetError());
  return result;
}

int BrevantoConnection::SendPacketFragments(const std::vector<PacketRef>& fragments) {
  if (!buffered_fragments_.empty() && (bbr_.IsCongestionAndPacingFilled() || GetError() > 0)) return kTooBusy;
  int result = 0;
  size_t failed_at = fragments.size();
  int failure = 0;
  int delay = 1;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const int sent = SendPacket(fragments[i].get(), true);
    if (sent < 0) {
      failed_at = i;
      failure = sent;
      delay = HasTemporaryOrNoError() ? 1 : kHardErrorRetryMs;
      if (PacingRate() != 0) delay = PacedDelayMs(fragments[i]->GetLength());
      break;
    }
    result += sent;
  }
  if (failed_at == fragments.size()) return result;
  if (failed_at == 0 && !HasTemporaryOrNoError()) return -1;
  for (size_t i = failed_at; i < fragments.size(); ++i) {
    buffered_fragments_.push_back(fragments[i]);
    result += static_cast<int>(fragments[i]->GetLength());
  }
  // A busy answer means a retry is already pending.
  if (failure != kTooBusy) {
    thread()->Clear(this, MSG_SEND_BUFFERED_FRAGMENTS);
    Post(MSG_SEND_BUFFERED_FRAGMENTS, delay);
  }
  return result;
}

int BrevantoConnection::GetNumFragmentsToSend(uint16_t fragment_length) const {
  const int per_fragment_ms = PacedDelayMs(fragment_length);
  if (per_fragment_ms > 4) return 1;
  return (kFragmentBurstMs + per_fragment_ms - 1) / per_fragment_ms;
}

size_t BrevantoConnection::GetFirstBufferedFragmentLength() const {
  return buffered_fragments_.empty() ? 0 : buffered_fragments_.front()->GetLength();
}

int BrevantoConnection::SendNextBufferedFragments(int count) {
  int sent = 0;
  // Buffered packets were counted when they were accepted: no usability check, no rates.
  for (int i = 0; i < count && !buffered_fragments_.empty(); ++i) {
    Packet* packet = buffered_fragments_.front().get();
    SetPacketValues(packet);
    if (SendPacketDataAndLog(packet) <= 0) {
      if (GetError() == EMSGSIZE) {
        DiscardOversizedBufferedPacket();
        continue;
      }
      break;
    }
    sent += static_cast<int>(packet->GetLength());
    buffered_fragments_.erase(buffered_fragments_.begin());
  }
  return sent;
}

void BrevantoConnection::OnSendBufferedFragmentsMessage() {
  if (buffered_fragments_.empty()) return;
  const int count = GetNumFragmentsToSend(static_cast<uint16_t>(GetFirstBufferedFragmentLength()));
  const int sent = SendNextBufferedFragments(count);
  if (buffered_fragments_.empty()) return;
  int delay = 1;
  if (sent == 0 && GetError() > 0) delay = IsTemporaryError(GetError()) ? 1 : kHardErrorRetryMs;
  if (PacingRate() != 0) delay = PacedDelayMs(static_cast<size_t>(sent));
  thread()->Clear(this, MSG_SEND_BUFFERED_FRAGMENTS);
  Post(MSG_SEND_BUFFERED_FRAGMENTS, delay);
}

void BrevantoConnection::DiscardOversizedBufferedPacket() {
  if (buffered_fragments_.empty()) return;
  const Packet& first = *buffered_fragments_.front();
  const uint16_t flow = first.GetFlowId();
  const uint16_t sequence = first.GetFlowSequenceNumber();
  if (!(first.GetFlags() & Packet::FRAGMENT_PACKET)) {
    RTC_LOG(LS_WARNING) << "Discarding buffered packet of length " << first.GetPayloadLength() << " larger than MTU "
                        << mtu() << ", flow " << flow << ", sn " << sequence << ", " << ToString();
    buffered_fragments_.erase(buffered_fragments_.begin());
  } else {
    const auto end = std::remove_if(buffered_fragments_.begin(), buffered_fragments_.end(), [&](const PacketRef& p) {
      return (p->GetFlags() & Packet::FRAGMENT_PACKET) && p->GetFlowId() == flow &&
             p->GetFlowSequenceNumber() == sequence;
    });
    const auto count = std::distance(end, buffered_fragments_.end());
    buffered_fragments_.erase(end, buffered_fragments_.end());
    RTC_LOG(LS_WARNING) << "Discarded " << count << " buffered fragments larger than MTU " << mtu() << ", flow "
                        << flow << ", sn " << sequence << ", " << ToString();
  }
  SetError(0);
}

void BrevantoConnection::SendFeedbackPacket(bool request_feedback) {
  if (!CricketConnectionWrapper::port_) {
    RTC_LOG(LS_WARNING) << "cricket port is NULL, not sending feedpack packet";
    return;
  }
  // Room for the header and the whole feedback block.
  PacketRef packet(PacketManager.GetPacket(Packet::FEEDBACK_BLOCK_LENGTH, PacketClaim::kReceive));
  if (!packet) return;
  packet->SetPayloadLength(Packet::FEEDBACK_BLOCK_LENGTH);
  std::memset(packet->GetPacketPayload(), 0, Packet::FEEDBACK_BLOCK_LENGTH);
  packet->SetFlags(uint32_t{Packet::MESSAGING_PACKET} | (request_feedback ? uint32_t{Packet::FEEDBACK_REQUEST_PACKET} : 0u));
  packet->SetFlowSequenceNumber(Packet::FEEDBACK_MESSAGE);
  SetFeedbackValues(packet.get());
  if (!IsUsable()) return;
  Mark();
  SetPacketValues(packet.get());
  if (packet->IsPriorityRealTime()) last_realtime_activity_ = clock_mark_;
  if (SendPacketDataAndLog(packet.get()) > 0) {
    ++sent_total_packets_;
    data_packets_since_feedback_sent_ = 0;
    last_feedback_sent_time_ = clock_mark_;
  }
}

void BrevantoConnection::SetFeedbackValues(Packet* packet) {
  packet->SetFeedbackLatency(total_latency());
  packet->SetFeedbackBandwidthDouble(SendBandwidthDetected() ? GetEstimatedMbps() : 0);
  packet->SetLastRxSequenceNumber(sequence_tracker_.last_in_order());
  packet->SetFeedbackRecvBandwidthDouble(static_cast<double>(recv_rate_.current_units_second()));
  packet->SetFeedbackConnId(id_);
  packet->SetFeedbackCost(static_cast<uint8_t>(GetWorkingPriority()));
  packet->SetFeedbackEncryptionMode(static_cast<uint8_t>(GetEncryptionMode()));
  packet->SetFeedbackObservedEncryptionMode(static_cast<uint8_t>(remote_encryption_mode_));
  packet->SetFeedbackPortId(port_id_);
  packet->SetFeedbackBandwidthDetected(SendBandwidthDetected());
  packet->SetFeedbackDirectionalMode(static_cast<uint8_t>(directional_modes_.download));
  packet->SetFeedbackFlag(Packet::FEEDBACK_TESTING, speed_testing_);
  if (is_udp_) {
    packet->SetFeedbackLoss(recv_loss_window_perc());
  } else if (is_tcp_ || is_websocket_) {
    packet->SetFeedbackLoss(tcp_stats_->getAvgLossRatio());
  }
  if (!is_udp_) {
    uint32_t flags = packet->GetFlags() & ~static_cast<uint32_t>(Packet::FRAGMENT_PACKET);
    packet->SetFlags(flags | Packet::LAST_FRAGMENT_PACKET);
  }
}

void BrevantoConnection::SetPoorConnection(bool poor) {
  if (poor) {
    if (!poor_) {
      poor_since_ = rtc::TimeMillis();
      poor_sequence_number_ = tx_sequence_number_;
      healed_ = false;
      SignalConnectionPoor(this);
    }
    poor_ = true;
    stable_since_ = 0;
  } else if (poor_) {
    SetBondingFiltered(true);
    poor_ = false;
    if (possibly_stuck_) {
      SignalClearInflight(this);
      possibly_stuck_ = false;
    }
  }
}

double BrevantoConnection::SentUtilizationMbps() const {
  return static_cast<double>(sent_rate_.current_units_second()) * 8 / 1000000;
}

double BrevantoConnection::UserSentUtilizationMbps() const {
  return static_cast<double>(user_sent_rate_.current_units_second()) * 8 / 1000000;
}

double BrevantoConnection::RecvUtilizationMbps() const {
  return static_cast<double>(recv_rate_.current_units_second()) * 8 / 1000000;
}

double BrevantoConnection::UserRecvUtilizationMbps() const {
  return static_cast<double>(user_recv_rate_.current_units_second()) * 8 / 1000000;
}

// ---- MTU.

void BrevantoConnection::UpdateActiveMtu() {
  mtu_ = unencrypted_mtu_;
  if (encrypts_with_dtls() && unencrypted_mtu_ >= kDtlsOverhead + 1) mtu_ = unencrypted_mtu_ - kDtlsOverhead;
  RTC_LOG(LS_INFO) << "MTU size of " << ToString() << " set to " << mtu_;
  SignalMtuChanged(this, mtu_);
}

void BrevantoConnection::SetUnencryptedMtuForTesting(size_t mtu) {
  unencrypted_mtu_ = mtu;
  UpdateActiveMtu();
}

}  // namespace brevanto
