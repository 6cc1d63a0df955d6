// The tunnel connection's receive path: the checks of a datagram, what every received packet
// teaches (rates, the peer's utilisation, latency, jitter, MOS, acknowledgements), the
// immediate feedback answer, and the in-band messages the connection handles itself
// (feedback, MTU messages, locked bandwidth), with its reactions to DTLS opening, to a change
// of encryption mode and to becoming usable.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "base/tcpinfo.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/dtls_session_wrapper.h"

namespace brevanto {
namespace {

constexpr size_t kMinPacketLength = 20;
// Unencrypted MTU messages pass admission only within these payload sizes.
constexpr size_t kMinMtuMessagePayload = 548;
constexpr size_t kMaxMtuMessagePayload = 1500;
constexpr uint16_t kReceivedMtuProbe = 33;
constexpr uint16_t kReceivedMtuUpdate = 36;
constexpr uint16_t kPrintedMessageA = 253;
constexpr uint16_t kPrintedMessageB = 255;
// Samples older than this no longer keep a late packet from being sampled.
constexpr int64_t kRecentLatencyCalcMs = 20000;
// A pause in latency samples this long may hide a burst of stale, inflated samples.
constexpr int64_t kLatencyGapMs = 1001;
constexpr int64_t kMinFeedbackIntervalMs = 100;
constexpr int kLockedBwRepeatMs = 5000;

bool IsMtuMessage(uint16_t type) { return type >= kReceivedMtuProbe && type <= kReceivedMtuUpdate; }

}  // namespace

// ---- Datagrams.

void BrevantoConnection::OnDataReceived(cricket::Connection* conn, const char* data, size_t length, bool decrypted) {
  if (DtlsSessionWrapper::IsDtlsPacket(data, length)) {
    // The decrypted packet comes back through here with `decrypted` set.
    ReprocessEncryptedData(conn, data, length);
    return;
  }
  OnPacketReceived(data, length, decrypted);
}

void BrevantoConnection::OnPacketReceived(const char* data, size_t length, bool was_encrypted) {
  CachedTimeMillis::Reset();
  if (length < kMinPacketLength) {
    RTC_LOG(LS_WARNING) << "Dropping packet that is too short, " << length << " bytes";
    return;
  }
  if (length > Packet::MAX_PACKET_LENGTH) {
    RTC_LOG(LS_WARNING) << "Dropping packet that is too large, " << length << " bytes";
    return;
  }
  PacketRef packet(PacketManager.GetPacket(length, PacketClaim::kReceive));
  if (!packet) {
    RTC_LOG(LS_WARNING) << "Not able to get a packet object for received packet of length " << length << ", "
                        << ToString();
    return;
  }
  if (packet->GetMaxLength() < length) {
    RTC_LOG(LS_WARNING) << "Tried to assign " << length << " bytes to a packet with max payload: "
                        << packet->GetMaxPayloadLength() << ", max length: " << packet->GetMaxLength();
    return;
  }
  packet->CopyFrom(reinterpret_cast<const uint8_t*>(data), length);
  packet->SetWasEncrypted(was_encrypted);
  packet->SetConnId(remote_id_);
  if (!packet->ValidBrevantoChecksum()) {
    RTC_LOG(LS_WARNING) << "Got a packet with invalid checksum, length = " << length;
    packet->PrintPacketHeader();
    return;
  }
  if (!packet->ValidateSequenceList()) {
    RTC_LOG(LS_WARNING) << "Got a packet with invalid sequence list, length = " << length;
    packet->PrintPacketHeader();
    return;
  }
  if (!was_encrypted) {
    const int type = network_->type();
    const bool plain_refused = type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT ||
                               type == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST || GetEncryptionMode() == ENCRYPTED ||
                               remote_encryption_mode_ == ENCRYPTED;
    // The peer sends its MTU messages outside DTLS; nothing else may arrive in the clear.
    if (plain_refused) {
      const bool mtu_message = (packet->GetFlags() & Packet::MESSAGING_PACKET) &&
                               IsMtuMessage(packet->GetFlowSequenceNumber()) &&
                               packet->GetPayloadLength() >= kMinMtuMessagePayload &&
                               packet->GetPayloadLength() <= kMaxMtuMessagePayload;
      if (!mtu_message) return;
    }
  }

  clock_mark_ = CachedTimeMillis::Sample();
  const uint16_t rx_tick = LatencyClock();
  packet->SetRxTime(rx_tick);

  const uint16_t tx_tick = packet->GetTxTime();
  const bool recent = last_latency_calc_time_ <= 0 || clock_mark_ - last_latency_calc_time_ < kRecentLatencyCalcMs;
  const bool older_than_sampled = echo_tx_tick_ != 0 && recent && Packet::IsUint16LaterThan(echo_tx_tick_, tx_tick);
  if (!older_than_sampled && (tx_tick != echo_tx_tick_ || rx_tick == echo_rx_tick_)) {
    echo_rx_tick_ = rx_tick;
    echo_tx_tick_ = tx_tick;
    CalculatePacketLatency(packet.get());
  }
  if (packet->GetFlags() & Packet::LATENCY_SENSITIVE_PACKET) packet->SetRxLatency(total_latency() / 2);

  ProcessReceivedPacket(packet.get());
  bytes_in_flight_at_last_receive_ = BytesInFlight();
}

void BrevantoConnection::ProcessReceivedPacket(Packet* packet) {
  ++recv_total_packets_;
  recv_rate_.Update(packet->GetLength() + WireOverhead());
  const uint32_t flags = packet->GetFlags();
  if (flags & Packet::RETRANSMIT_PACKET) ++retransmits_recv_;
  clock_mark_ = CachedTimeMillis::Sample();
  if (packet->IsPriorityRealTime()) last_realtime_activity_ = clock_mark_;

  peer_utilized_ = (flags & Packet::INFLIGHT_FULL_PACKET) != 0;
  bbr_.SetIncomingUtilized(peer_utilized_ ||
                           recv_rate_.current_units_second() > 5 * sent_rate_.current_units_second());

  const bool in_band = (flags & Packet::MESSAGING_PACKET) != 0;
  const bool asks_feedback = (flags & Packet::FEEDBACK_REQUEST_PACKET) != 0;
  const int64_t answer_after = std::max<int64_t>(50, 4 * int64_t{total_latency()});
  bool answer = false;
  if (in_band && packet->GetFlowSequenceNumber() == Packet::FEEDBACK_MESSAGE && asks_feedback) {
    answer = true;
  } else if (asks_feedback && packets_sent_since_feedback_ != 0) {
    answer = in_band || clock_mark_ - last_sent() >= answer_after;
  }
  if (!in_band) {
    ++data_packets_since_feedback_sent_;
    if (data_packets_since_feedback_sent_ >= 2) {
      // A receive-only connection still acknowledges, at most every 100 ms.
      if (packets_sent_since_feedback_ == 0 && clock_mark_ - last_feedback_sent_time_ >= kMinFeedbackIntervalMs &&
          clock_mark_ - last_sent() > kMinFeedbackIntervalMs - 1) {
        answer = true;
      }
    } else if (data_packets_since_feedback_sent_ == 1 && clock_mark_ - last_received(0) > answer_after / 2) {
      answer = true;
    }
  }

  if (in_band) {
    const uint16_t type = packet->GetFlowSequenceNumber();
    if (type == kPrintedMessageA || type == kPrintedMessageB) packet->PrintPacket();
    ProcessInBandMessagingPacket(packet);
  } else {
    packet->CheckVerbosePacket();
    if (packet->IsVerbosePacket()) {
      RTC_LOG(LS_INFO) << "VerbosePacket: Connection received packet with payload length "
                       << packet->GetPayloadLength() << ", sn = " << packet->GetFlowSequenceNumber() << "("
                       << packet->GetFlowId() << ")" << ", connsn = " << packet->GetConnectionSequenceNumber()
                       << " on connection, with last rx sn " << sequence_tracker_.last_rx() << ", " << ToString();
    }
    ++user_packets_recv_;
    if (!(flags & (Packet::RETRANSMIT_PACKET | Packet::POOR_CONNECTION_PACKET))) receive_recently_ = 2;
    UpdatePacketStats(packet);
    SignalReadPacket(this, packet);
  }
  SignalUpdateLastConnSN(this, packet);
  if (answer) SendFeedbackPacket(false);
}

void BrevantoConnection::UpdatePacketStats(Packet* packet) {
  const uint32_t flags = packet->GetFlags();
  const uint8_t conn_id = packet->GetConnId();
  const uint16_t sn = packet->GetConnectionSequenceNumber();
  const bool retransmitted = (flags & Packet::RETRANSMIT_PACKET) != 0;
  if (flags & Packet::UNSEQUENCED_PACKET) {
    ack_pending_ = true;
  } else if (conn_id == remote_id_ || remote_id_ == 0) {
    sequence_tracker_.set_wait_timeout(send_timeout());
    // The tick the packet arrived in was read for this datagram a moment ago.
    sequence_tracker_.insert(sn, retransmitted, total_latency(), packet->GetRxTime());
  } else {
    SignalReceivedRetransmit(conn_id, sn, retransmitted);
  }
  // No packet optimizer runs in this build: user bytes are payload bytes.
  const size_t payload = packet->GetPayloadLength();
  user_recv_rate_.Update(payload);
  user_bytes_since_reset_ += payload;
  usage_counter_.Update(payload);
}

void BrevantoConnection::TrackReceivedPacket(uint16_t connection_sn, bool retransmitted) {
  sequence_tracker_.set_wait_timeout(send_timeout());
  sequence_tracker_.insert(connection_sn, retransmitted, total_latency());
}

void BrevantoConnection::IgnorePacket(uint16_t connection_sn) {
  sequence_tracker_.set_wait_timeout(send_timeout());
  sequence_tracker_.ignore(connection_sn);
}

bool BrevantoConnection::HavePendingAcks() const {
  return sequence_tracker_.last_in_order() != last_acked_sequence_number_ || ack_pending_;
}

void BrevantoConnection::UpdateLastSentAck() {
  last_ack_sent_time_ = ProcessTime32();
  last_acked_sequence_number_ = sequence_tracker_.last_in_order();
  ack_pending_ = false;
}

uint16_t BrevantoConnection::CalculateLatencyCongestionThreshold(Packet*) const {
  return static_cast<uint16_t>(bbr_min_rtt() + 100);
}

// ---- Latency, jitter and MOS.

void BrevantoConnection::CalculatePacketLatency(Packet* packet) {
  const int64_t now = clock_mark_;
  if (last_latency_calc_time_ > 0) {
    const int64_t gap = now - last_latency_calc_time_;
    if (gap >= kLatencyGapMs && prev_latency_sample_ != 0 && prev_latency_sample_ < gap && total_latency() < gap) {
      latency_gap_ = true;
    }
  }
  const uint16_t echo = packet->GetLastRxTxTime();
  if (echo != 0) {
    const uint16_t rx_tick = packet->GetRxTime();
    if (Packet::IsUint16LaterThan(echo, rx_tick)) return;
    // An echo back within its own tick measures a round trip under a millisecond: it counts as
    // one tick. Dropping it left a path faster than the clock without any latency, and the
    // congestion control without the minimum round trip it needs to leave its initial window.
    const uint16_t sample = std::max<uint16_t>(1, static_cast<uint16_t>(rx_tick - echo));
    sec_since_latency_sample_ = 0;
    if (latency_gap_) {
      // After a pause, the first echoes may come from packets that waited out the pause.
      if (sample > prev_latency_sample_ && sample >= kLatencyGapMs && sample > total_latency() &&
          (smallest_ignored_sample_ == 0 || sample <= smallest_ignored_sample_)) {
        smallest_ignored_sample_ = sample;
        RTC_LOG(LS_INFO) << "Ignoring latency sample of " << sample << ", total_latency = " << total_latency();
        return;
      }
      latency_gap_ = false;
      smallest_ignored_sample_ = 0;
    }
    if (prev_latency_sample_ != 0 && !useSocketLatency()) UpdateJitter(sample, prev_latency_sample_);
    prev_latency_sample_ = sample;
    packet_latency_avg_.AddSample(sample);
    if (min_packet_latency_ == 0 || sample < min_packet_latency_) min_packet_latency_ = sample;
    bbr_.OnRttSample(rx_tick, sample, packet_latency(), jitter(),
                     static_cast<double>(sent_rate_.current_units_second()));
  }
  last_latency_calc_time_ = last_received(0);
}

void BrevantoConnection::UpdateJitter(uint16_t sample, uint16_t previous) {
  const uint16_t jitter_sample = sample > previous ? 0 : static_cast<uint16_t>(previous - sample);
  jitter_avg_.AddSample(jitter_sample);
  const double latency = (sample + 1) / 2;
  const double effective = latency + 2.0 * jitter_sample;
  double r = effective <= 149 ? 93.2 - (effective + 10) / 40 : 93.2 - (effective + 10 - 120) / 10;
  r -= 2.5 * sent_loss() * 100;
  double mos = 0;
  if (r >= 100) {
    mos = 4.5;
  } else if (r <= 0) {
    mos = 1.0;
  } else {
    mos = 1 + 0.035 * r + 0.000007 * r * (r - 60) * (100 - r);
  }
  mos_avg_.AddSample(static_cast<float>(mos));
}

// ---- In-band messages.

void BrevantoConnection::ProcessInBandMessagingPacket(Packet* packet) {
  const uint16_t type = packet->GetFlowSequenceNumber();
  if (type == Packet::FEEDBACK_MESSAGE) {
    ProcessFeedbackValues(packet);
  } else if (IsMtuMessage(type)) {
    ProcessMtuMessage(type, packet->GetPayloadLength());
  } else if (type == Packet::LOCKED_BANDWIDTH_MESSAGE) {
    if (packet->GetFeedbackBandwidth() == applied_recv_limit_) {
      RTC_LOG(LS_INFO) << "Got matching locked bw of " << applied_recv_limit_ << ", stopping messaging, "
                       << ToString();
      thread()->Clear(this, MSG_SEND_LOCKED_BW);
    }
  } else {
    SignalInBandMessage(this, packet);
  }
}

void BrevantoConnection::ProcessFeedbackValues(Packet* packet) {
  const uint32_t now = ProcessTime32();
  if (packet->GetPayloadLength() < Packet::FEEDBACK_BLOCK_LENGTH) {
    RTC_LOG(LS_WARNING) << "Received feedback packet with invalid payload length " << packet->GetPayloadLength()
                        << ", expected at least " << Packet::FEEDBACK_BLOCK_LENGTH;
    return;
  }
  const uint8_t remote = packet->GetFeedbackConnId();
  if (remote != 0 && remote != remote_id_) {
    // The peer made a new connection for this one: the old sessions are gone on its side.
    if (remote_id_ != 0) Post(MSG_RESTART_DTLS);
    remote_id_ = remote;
    SignalRemoteConnectionId(this, remote);
  }
  const uint64_t port_id = packet->GetFeedbackPortId();
  if (port_id != 0) remote_port_id_ = port_id;
  ReceivedPingResponse(total_latency(), "");
  packets_sent_since_feedback_ = 0;
  time_last_feedback_recv_ = now;
  proven_data_ = true;
  const uint16_t latency = packet->GetFeedbackLatency();
  if (latency != 0) remote_rtt_ = latency;
  MaybeTurnUnackedOff();
  const double bandwidth = packet->GetFeedbackBandwidthDouble();
  if (bandwidth > 0) recv_bandwidth_estimate_ = bandwidth;
  peer_reported_loss_ = packet->GetFeedbackLoss();
  const double recv_bandwidth = packet->GetFeedbackRecvBandwidthDouble();
  if (recv_bandwidth > 0) {
    bbr_.OnRecvBandwidthSample(LatencyClock(), recv_bandwidth, static_cast<double>(sent_rate_.current_units_second()),
                               packet_latency(), is_udp_ ? peer_reported_loss_ : 0.0f);
  }
  const uint8_t mode = packet->GetFeedbackEncryptionMode();
  if (mode <= ENCRYPTED) {
    remote_encryption_mode_ = static_cast<EncryptionMode>(mode);
  } else {
    RTC_LOG(LS_WARNING) << "Ignoring invalid encryption mode " << int{mode};
  }
  const uint8_t observed = packet->GetFeedbackObservedEncryptionMode();
  if (observed <= ENCRYPTED) {
    peer_observed_encryption_mode_ = observed;
  } else {
    RTC_LOG(LS_WARNING) << "Ignoring invalid observed encryption mode " << int{observed};
  }
  if (peer_observed_encryption_mode_ != static_cast<uint32_t>(GetEncryptionMode())) SendFeedbackPacket(false);
}

void BrevantoConnection::MaybeSendUnackedProbe() {
  Mark();
  if (clock_mark_ - last_feedback_sent_time_ >= kMinFeedbackIntervalMs) SendFeedbackPacket(true);
}

void BrevantoConnection::SendLockedBwMessage() {
  if (!CricketConnectionWrapper::port_) {
    RTC_LOG(LS_WARNING) << "cricket port is NULL, not sending locked bw message";
    return;
  }
  PacketRef packet(PacketManager.GetPacket(Packet::FEEDBACK_BLOCK_LENGTH));
  if (packet) {
    packet->SetPayloadLength(Packet::FEEDBACK_BLOCK_LENGTH);
    std::memset(packet->GetPacketPayload(), 0, Packet::FEEDBACK_BLOCK_LENGTH);
    packet->SetFlags(Packet::MESSAGING_PACKET);
    packet->SetFlowSequenceNumber(Packet::LOCKED_BANDWIDTH_MESSAGE);
    packet->SetLastRxSequenceNumber(sequence_tracker_.last_in_order());
    packet->SetFeedbackBandwidth(applied_recv_limit_);
    RTC_LOG(LS_INFO) << "Sending locked bw message for " << applied_recv_limit_ << ", " << ToString();
    int result = -1;
    if (IsUsable()) {
      Mark();
      SetPacketValues(packet.get());
      if (packet->IsPriorityRealTime()) last_realtime_activity_ = clock_mark_;
      result = SendPacketDataAndLog(packet.get());
      if (result > 0) ++sent_total_packets_;
    }
    if (result <= 0) {
      RTC_LOG(LS_WARNING) << "Failed to write locked bw packet error = " << std::strerror(GetError()) << " ("
                          << GetError() << ")";
    }
  }
  // Repeated until the peer echoes the value.
  Post(MSG_SEND_LOCKED_BW, kLockedBwRepeatMs);
}

void BrevantoConnection::SignalReadyOnce() {
  if (!IsUsable() || was_connected_) return;
  was_connected_ = true;
  SignalConnectionReady(this);
  if (applied_recv_limit_ != 0) Post(MSG_SEND_LOCKED_BW);
  if (network_stats_ != nullptr && network_id_ != 0) network_stats_->SetConnected(network_id_);
}

void BrevantoConnection::OnDtlsOpen(cricket::Connection* conn) {
  RTC_LOG(LS_INFO) << "BrevantoConnection::OnDtlsOpen, usable = " << IsUsable() << ", conn = " << conn->ToString()
                   << ", " << ToString();
  CricketConnectionWrapper::OnStateChange(conn);
  if (!IsUsableWithCrypto()) return;
  UpdateEncryptionParameters();
  tcp_stats_->update(0, false);
  if (!mtu_detect_started_) DetectMtu(0);
  if (is_udp_ && !mtu_gate_open()) Post(MSG_MTU_SETTLE_TIMEOUT, 2000);
  SignalReadyOnce();
}

void BrevantoConnection::OnEncryptionModeChange() {
  UpdateActiveMtu();
  Mark();
  SendFeedbackPacket(false);
  UpdateEncryptionParameters();
}

void BrevantoConnection::UpdateEncryptionParameters() {
  if (network_stats_ == nullptr || network_id_ == 0) return;
  network_stats_->UpdateEncryption(network_id_, GetEncryptionMode() != UNENCRYPTED, GetEncryptionCipher());
}

}  // namespace brevanto
