// The tunnel connection's judgement of its own health: the latency it reports, its loss
// ratios, bytes in flight and sending capacity, stalls, losing and lost connectivity and
// healing, the unacknowledged-packets mode, latency divergence and the peer's unreliable
// reports.
#include <algorithm>
#include <cstdint>
#include <sstream>

#include "base/packet.h"
#include "base/packet_sequence_info.h"
#include "base/tcpinfo.h"
#include "base/timefunc.h"
#include "net/base/multi_flow_sent_queue.h"
#include "p2p/p2p_constants.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

constexpr uint16_t kDefaultSendTimeoutMs = 500;
constexpr uint16_t kMinConnectivityTimeoutMs = 50;
constexpr uint32_t kStoppedDeliveringMarginMs = 50;
constexpr uint16_t kHighLatencyMs = 1200;
constexpr float kHighLossRatio = 0.25f;
constexpr int64_t kTimeTestMinMs = 1501;
constexpr int64_t kUnackedFeedbackGapMs = 3001;
constexpr uint32_t kUnackedOffMs = 3000;
constexpr uint32_t kUnackedOffAcks = 10;
constexpr int64_t kLostConnectivityMs = cricket::WEAK_CONNECTION_RECEIVE_TIMEOUT;
constexpr uint32_t kLostConnectivityPackets = 10;
constexpr int64_t kUnreliableReportMemoryMs = 30000;
constexpr uint16_t kMaxUnreliableReportAhead = 32768;
constexpr uint32_t kStallBytes = 10001;
// Receive loss is judged over at least this many packets; below it the last ratio stands.
constexpr uint64_t kMinLossWindowPackets = 100;
constexpr size_t kLossWindowSamples = 10;

}  // namespace

// ---- Latency.

bool BrevantoConnection::useSocketLatency() const { return !proxy_detected_ && is_tcp_ && tcp_stats_->supported(); }

uint16_t BrevantoConnection::total_latency() const {
  if (useSocketLatency()) return tcp_stats_->valid() ? tcp_stats_->getAvgRtt() : 0;
  return packet_latency();
}

uint16_t BrevantoConnection::packet_latency() const {
  return packet_latency_avg_.IsValid() ? packet_latency_avg_.current_value() : 0;
}

bool BrevantoConnection::IsLatencyValid() const {
  return useSocketLatency() ? tcp_stats_->valid() : packet_latency_avg_.IsValid();
}

uint16_t BrevantoConnection::jitter() const { return jitter_avg_.IsValid() ? jitter_avg_.current_value() : kNoJitter; }

float BrevantoConnection::MOS() const { return mos_avg_.IsValid() ? mos_avg_.current_value() : 0.0f; }

void BrevantoConnection::checkForProxyLatency() {
  if (!is_tcp_ || proxy_detected_ || !tcp_stats_->supported() || !tcp_stats_->valid() ||
      !packet_latency_avg_.IsValid()) {
    return;
  }
  const uint32_t socket = tcp_stats_->getAvgRtt();
  const uint32_t limit = 4 * socket + 80;
  if (socket == 0 || min_packet_latency_ <= socket || min_packet_latency_ < limit) return;
  RTC_LOG(LS_INFO) << "Proxy detected (initial) on connection with socket latency = " << socket
                   << ", min packet latency = " << min_packet_latency_ << ", proxy limit = " << limit << ": "
                   << ToString();
  proxy_detected_ = true;
}

uint16_t BrevantoConnection::send_timeout() const {
  if (!IsLatencyValid()) return kDefaultSendTimeoutMs;
  // The jitter counts as 0 while it has no sample, as in the socket group's waits.
  const uint16_t j = jitter() == kNoJitter ? 0 : jitter();
  const uint16_t latency = std::max(total_latency(), packet_latency());
  const uint16_t r = bbr_min_rtt();
  const uint16_t a = static_cast<uint16_t>(4 * static_cast<uint16_t>(latency + j));
  const uint16_t b = std::max(static_cast<uint16_t>(r + j + 1000), static_cast<uint16_t>(4 * static_cast<uint16_t>(r + j)));
  return std::max(std::min(a, b), static_cast<uint16_t>(r + j + 100));
}

uint16_t BrevantoConnection::GetMinConnectivityTimeout() const {
  return std::max<uint16_t>(static_cast<uint16_t>(4 * total_latency()), kMinConnectivityTimeoutMs);
}

uint16_t BrevantoConnection::StoppedDeliveringAfterMs(uint16_t latency, uint16_t jitter, uint16_t min_rtt) {
  if (latency == 0) return 0;
  const uint32_t twice = 2u * (uint32_t{latency} + jitter);
  const uint32_t floor = uint32_t{min_rtt} + kStoppedDeliveringMarginMs;
  return static_cast<uint16_t>(std::min<uint32_t>(std::max(twice, floor), UINT16_MAX));
}

uint16_t BrevantoConnection::StoppedDeliveringMs() const {
  if (!IsLatencyValid()) return 0;
  const uint16_t j = jitter() == kNoJitter ? 0 : jitter();
  uint16_t latency = std::max(total_latency(), packet_latency());
  // On a lossy stream path the peer's own stream loses segments too: it carries little towards
  // us (acknowledgements, mostly), so its kernel finds such a loss only by its probe after two
  // round trips, and nothing arrives meanwhile. Taken for a dark link, the connection's whole
  // flight went out again on the others while it still delivered.
  if (IsStreamPathLossy()) latency = static_cast<uint16_t>(std::min<uint32_t>(2u * latency + j, UINT16_MAX));
  return StoppedDeliveringAfterMs(latency, j, bbr_min_rtt());
}

// ---- Loss.

float BrevantoConnection::sent_loss() const {
  if (is_tcp_ || is_websocket_) return tcp_stats_->getAvgLossRatio();
  if (is_udp_) return peer_reported_loss_;
  return 0;
}

float BrevantoConnection::sent_retrans_ratio() const {
  return (is_tcp_ || is_websocket_) ? tcp_stats_->getAvgLossRatio() : 0;
}

float BrevantoConnection::recv_loss() {
  // The peer measures its own sending towards us on a reliable transport.
  if (is_tcp_ || is_websocket_) return peer_reported_loss_;
  if (!is_udp_) return 0;
  return recv_loss_window_perc();
}

float BrevantoConnection::recv_loss_window_perc() {
  if (loss_window_.empty()) return cached_recv_loss_;
  const RecvLossSample& oldest = loss_window_.front();
  const uint64_t lost_now = sequence_tracker_.num_lost();
  const uint64_t lost = lost_now > oldest.lost ? lost_now - oldest.lost : 0;
  const uint64_t received = recv_total_packets_ > oldest.received ? recv_total_packets_ - oldest.received : 0;
  const uint64_t total = lost + received;
  if (total >= kMinLossWindowPackets) cached_recv_loss_ = static_cast<float>(lost) / static_cast<float>(total);
  return cached_recv_loss_;
}

void BrevantoConnection::update_recv_loss_window() {
  packets_lost_ = sequence_tracker_.num_lost();
  if (loss_window_.size() >= kLossWindowSamples) loss_window_.pop_front();
  loss_window_.push_back(RecvLossSample{packets_lost_, recv_total_packets_});
}

uint64_t BrevantoConnection::packets_lost() { return packets_lost_ = sequence_tracker_.num_lost(); }
uint64_t BrevantoConnection::packets_ooo() { return packets_ooo_ = sequence_tracker_.num_ooo(); }
uint64_t BrevantoConnection::duplicate_packets() { return duplicate_packets_ = sequence_tracker_.num_duplicate(); }

// ---- Flight and capacity.

bool BrevantoConnection::AddBytesInFlight(Packet* packet) {
  uint32_t bytes = static_cast<uint32_t>(packet->GetPreEncryptLength());
  if (encrypts_with_dtls()) bytes += kDtlsOverhead;
  bytes_since_ack_request_ += bytes;
  bytes_added_ += bytes;
  return bbr_.OnPacketSent(bytes);
}

void BrevantoConnection::TakeAsLost(PacketSequenceInfo* record, uint16_t now) {
  if (record->sent_queue_mark & MultiFlowSentQueue::kTakenAsLostMark) return;
  uint32_t bytes = static_cast<uint32_t>(record->length);
  if (encrypts_with_dtls()) bytes += kDtlsOverhead;
  const bool round_marker = (record->sent_queue_mark & MultiFlowSentQueue::kRoundMarkerMark) != 0;
  record->sent_queue_mark = MultiFlowSentQueue::kTakenAsLostMark;
  ++packets_taken_as_lost_;
  bbr_.OnPacketLost(now, bytes, static_cast<double>(sent_rate_.current_units_second()), packet_latency(),
                    round_marker);
}

void BrevantoConnection::RemoveBytesInFlight(const RemovedPacketInfo* info, uint16_t now, bool acked) {
  uint32_t bytes = info->length;
  if (encrypts_with_dtls()) bytes += kDtlsOverhead;
  bytes_removed_ += bytes;
  sec_since_removed_bytes_ = 0;
  const double send_rate = static_cast<double>(sent_rate_.current_units_second());
  // The in-flight queue keeps the round marker in the record's sent-queue mark.
  const bool round_marker = (info->sent_queue_mark & MultiFlowSentQueue::kRoundMarkerMark) != 0;
  // A record taken as lost left flight then; a delivery of it still counts as delivered.
  const bool in_flight = (info->sent_queue_mark & MultiFlowSentQueue::kTakenAsLostMark) == 0;
  if (!acked) {
    if (in_flight) bbr_.OnPacketUnsuccessful(now, bytes, send_rate, packet_latency(), round_marker);
    return;
  }
  ++acks_since_unacked_;
  packets_sent_since_feedback_ = 0;
  if (is_tcp_) {
    if (UpdateTcpCcaAuto(now)) bbr_.SetStreamPathLossy(AnyWritePathLossy());
    bbr_.SetStreamPathQueued(StreamPathQueued());
    bbr_.SetStreamPathRate(StreamPathRate());
  }
  if (poor_ && !healed_ && Packet::IsUint16LaterThan(info->connection_sequence_number, poor_sequence_number_)) {
    healed_ = true;
  }
  if (unacked_) {
    const int64_t now_ms = rtc::TimeMillis();
    const int64_t since_unacked = static_cast<uint32_t>(now_ms) - unacked_start_;
    if (AbleToSend(true, false) && now_ms - last_received(0) < since_unacked) {
      unacked_ = false;
      unreliable_reported_ = false;
    }
  }
  if (in_flight) {
    bbr_.OnPacketAcked(now, bytes, send_rate, packet_latency(), round_marker);
  } else {
    bbr_.OnLostPacketDelivered(bytes);
  }
}

void BrevantoConnection::InitializeConnectionWeight(uint32_t window, double bandwidth) {
  if (window == 0 || bandwidth == 0) return;
  RTC_LOG(LS_INFO) << "Initializing inflight limit to " << window << " and bw to " << bandwidth << " for "
                   << ToString();
  // The channel saves estimates in Mbit/s; the congestion control counts bytes a second.
  bbr_.InitializeWindow(window, bandwidth * 1e6 / 8);
}

bool BrevantoConnection::SocketsAbleToSend() const {
  if (!IsDirectionalSendAllowed()) return false;
  // The group caches these answers per event; the cache is not part of the connection's state.
  auto* group = const_cast<BrevantoConnection*>(this);
  return !group->AllConnectionsBlocked() && group->HasSocketAbleToSend();
}

bool BrevantoConnection::AbleToSend(bool unweighted, bool ignore_in_flight) const {
  if (!SocketsAbleToSend()) return false;
  if (!bbr_.HasAvailableBandwidth()) return false;
  if (ignore_in_flight) return true;
  const uint32_t weight = (unweighted || speed_testing_) ? GetConnectionWeight() : WeightedConnectionWeight();
  return BytesInFlight() < weight;
}

// The pacer is part of AbleToSend: a packet of any size goes while it has credit left.
bool BrevantoConnection::AbleToSendBytes(unsigned int /*bytes*/, bool unweighted) {
  return AbleToSend(unweighted || speed_testing_, false);
}

uint32_t BrevantoConnection::GetConnectionWeight() const {
  return open_window_ ? kOpenWindow : bbr_.GetCongestionWindow();
}

uint32_t BrevantoConnection::WeightedConnectionWeight() const {
  if (open_window_) return kOpenWindow;
  const uint32_t weight = GetConnectionWeight();
  if (GetWorkingPriority() <= PRIORITY_ALWAYS) return weight;
  // Rounded half away from zero; the product is never negative.
  return static_cast<uint32_t>(static_cast<double>(weight) * CONN_USAGE_STEPS[cost_index_] + 0.5);
}

double BrevantoConnection::GetWeightedEstimatedMbps() const {
  const double estimate = GetEstimatedMbps();
  return GetWorkingPriority() > PRIORITY_ALWAYS ? estimate * CONN_USAGE_STEPS[cost_index_] : estimate;
}

double BrevantoConnection::GetTheoreticalMbps() const {
  return static_cast<double>(calculateTheoreticalBandwidthBps(total_latency(), sent_loss())) * 8 / 1000000;
}

bool BrevantoConnection::IsInflightFullyUtilized() {
  return bbr_.IsFullyUtilized(static_cast<double>(sent_rate_.current_units_second()));
}

bool BrevantoConnection::WasFullyUtilized() {
  if (was_fully_utilized_ || IsInflightFullyUtilized()) return true;
  return SendBandwidthDetected() && SentUtilizationMbps() >= 0.85 * GetEstimatedMbps();
}

// ---- Losing and lost connectivity.

bool BrevantoConnection::DeclareLosingConnectivity(bool log, const std::string& message) {
  if (poor_ && !log) return true;
  RTC_LOG(LS_INFO) << message;
  SetPoorConnection(true);
  stable_since_ = 0;
  return true;
}

bool BrevantoConnection::IsLosingConnectivity(bool log, bool check_latency, bool consider_unacked, bool check_loss) {
  const int64_t now = rtc::TimeMillis();
  const int64_t r = last_received(0);
  const int64_t recv_diff = now - r;
  const uint16_t latency = std::max(total_latency(), packet_latency());
  const uint16_t min_rtt = bbr_min_rtt();

  if (check_latency) {
    const uint32_t limit = std::max<uint32_t>(10u * min_rtt, uint32_t{min_rtt} + kHighLatencyMs);
    if (min_rtt >= kHighLatencyMs ||
        (latency >= limit && !WasFullyUtilized() && !IsIncomingFullyUtilized())) {
      if (poor_ && !log) return true;
      if (log) {
        RTC_LOG(LS_INFO) << "IsLosingConnectivity: total_latency = " << total_latency()
                         << ", packet latency = " << packet_latency() << ", min latency = " << min_rtt
                         << ", upper_limit = " << limit;
      }
      std::ostringstream message;
      message << "Losing connectivity from high latency: total_latency = " << total_latency()
              << ", packet latency = " << packet_latency() << ", min latency = " << min_rtt
              << ", upper_limit = " << limit << ": " << ToString();
      poor_from_quality_ = true;
      return DeclareLosingConnectivity(log, message.str());
    }
  }

  if (check_loss) {
    const float sent = sent_loss();
    const float received = recv_loss();
    if (std::max(sent, received) > kHighLossRatio) {
      if (poor_ && !log) return true;
      std::ostringstream message;
      message << "Losing connectivity from high loss: sent loss = " << sent * 100 << "%, recv loss "
              << received * 100 << " threshold = " << kHighLossRatio * 100 << "%: " << ToString();
      poor_from_quality_ = true;
      return DeclareLosingConnectivity(log, message.str());
    }
  }

  const int64_t blocked_threshold = BlockedThresholdMs();
  if (r > 0 && recv_diff > blocked_threshold && AnyConnectionBlocked()) {
    std::ostringstream message;
    message << "Losing connectivity from blocked socket with no recent receives: recvTimeDiff = " << recv_diff
            << ", threshold = " << blocked_threshold << ": " << ToString();
    return DeclareLosingConnectivity(log, message.str());
  }

  if (!poor_ && !unacked_ && RecvUtilizationMbps() > 0.01) {
    if (log) RTC_LOG(LS_INFO) << "recv util: " << RecvUtilizationMbps() << ", not losing connectivity " << ToString();
    return false;
  }

  const uint16_t min_timeout = GetMinConnectivityTimeout();
  const uint16_t timeout = send_timeout();
  const uint16_t sent_diff = static_cast<uint16_t>(LatencyClock() - first_inflight_tick_);
  if (log) {
    RTC_LOG(LS_INFO) << "IsLosingConnectivity, id " << int{remote_id_} << ", considerUnacked = " << consider_unacked
                     << ", unacked = " << unacked_ << ", poor = " << poor_
                     << ", able to send = " << AbleToSend(false, false)
                     << ", packets since feedback = " << packets_sent_since_feedback_ << ", sentTimeDiff = " << sent_diff
                     << ", inflight = " << BytesInFlight() << ", recvTimeDiff = " << recv_diff
                     << ", send timeout = " << timeout;
  }

  if (consider_unacked && unacked_) {
    bool declare = poor_;
    if (!declare && BytesInFlight() != 0) {
      declare = !AbleToSend(true, false) ||
                (first_inflight_tick_ != 0 && packets_sent_since_feedback_ > 0 && r > 0 && sent_diff >= timeout &&
                 recv_diff >= 3 * int64_t{timeout});
    }
    if (declare) {
      std::ostringstream message;
      message << "Losing connectivity from unacked packets: rtcNow: " << now << ", last_receive_time = " << r
              << ", time_first_inflight_tx_ = " << first_inflight_tick_ << ", sentTimeDiff = " << sent_diff
              << ", recvTimeDiff = " << recv_diff << ", send timeout = " << timeout
              << ", packets since feedback = " << packets_sent_since_feedback_ << ": " << ToString();
      return DeclareLosingConnectivity(log, message.str());
    }
  }

  if ((AllConnectionsFailingToSend() && (r <= 0 || recv_diff > blocked_threshold)) || AllConnectionsBlocked()) {
    return DeclareLosingConnectivity(log, "Losing connectivity from consecutive failed sends: " + ToString());
  }

  if (r > 0 && recv_diff > min_timeout && packets_sent_since_feedback_ >= 4 && (first_inflight_tick_ != 0 || poor_) &&
      sent_diff > timeout && recv_diff >= kTimeTestMinMs && sent_diff >= kTimeTestMinMs) {
    std::ostringstream message;
    message << "Losing connectivity from time: rtcNow: " << now << ", last_receive_time = " << r
            << ", recvTimeDiff = " << recv_diff << ", sentTimeDiff = " << sent_diff
            << ", min timeout = " << min_timeout << ", send timeout = " << timeout
            << ", packets since feedback = " << packets_sent_since_feedback_ << ": " << ToString();
    return DeclareLosingConnectivity(log, message.str());
  }

  if (!check_latency || !consider_unacked) return false;
  if (poor_ && !healed_) return true;
  if (poor_) {
    RTC_LOG(LS_INFO) << "Setting poor connection back to not poor " << ToString();
    RTC_LOG(LS_INFO) << "IsLosingConnectivity no longer poor: unacked = " << unacked_
                     << ", packets since feedback = " << packets_sent_since_feedback_
                     << ", inflight = " << BytesInFlight();
    RTC_LOG(LS_INFO) << "IsLosingConnectivity no longer poor: rtcNow: " << now << ", last_receive_time = " << r
                     << ", recvTimeDiff = " << recv_diff << ", sentTimeDiff = " << sent_diff;
    if (poor_from_quality_) {
      bbr_.ResetToStartupDiscovery();
      poor_from_quality_ = false;
    }
    SetBondingFiltered(true);
  }
  poor_ = false;
  if (possibly_stuck_) SignalClearInflight(this);
  possibly_stuck_ = false;
  unreliable_reported_ = false;
  return false;
}

bool BrevantoConnection::LostConnectivity() {
  const int64_t r = last_received(0);
  if (r <= 0 || first_inflight_tick_ == 0) return false;
  if (!IsLosingConnectivity(false, true, true, true)) return false;
  const int64_t now = rtc::TimeMillis();
  if (now - r <= kLostConnectivityMs) return false;
  if (static_cast<uint16_t>(LatencyClock() - first_inflight_tick_) <= kLostConnectivityMs) return false;
  if (packets_sent_since_feedback_ <= kLostConnectivityPackets) return false;
  if (IsBaseUsable()) {
    RTC_LOG(LS_INFO) << "Lost connectivity: timeDiff = " << (now - r)
                     << ", packets since feedback = " << packets_sent_since_feedback_
                     << ", sent loss perc = " << sent_loss() * 100 << ": " << ToString();
    Ping(now, false);
    // Before the sockets stop counting as receiving: from then on the group is not usable and
    // the feedback would never leave.
    SendFeedbackPacket(false);
    set_receiving(false);
  }
  return true;
}

uint32_t BrevantoConnection::GetAllowablePendingPings() {
  if (IsCheckingUsability() || LostConnectivity() || IsLosingConnectivity(false, true, true, true)) return 5;
  switch (GetWorkingPriority()) {
    case PRIORITY_ALWAYS:
      return 2;
    case PRIORITY_NEVER:
      return 0;
    default:
      return 1;
  }
}

bool BrevantoConnection::IsStalling() const {
  const uint16_t timeout = send_timeout();
  const int64_t r = last_received(0);
  if (timeout == 0 || r <= 0 || !HasProvenDataSinceStable()) return false;
  if (rtc::TimeMillis() - r < timeout || first_inflight_tick_ == 0) return false;
  if (static_cast<uint16_t>(LatencyClock() - first_inflight_tick_) < timeout) return false;
  return BytesInFlight() >= uint64_t{bytes_in_flight_at_last_receive_} + kStallBytes;
}

uint32_t BrevantoConnection::RecheckLosingConnectivityDelay() {
  const int64_t r = last_received(0);
  if (r <= 0 || first_inflight_tick_ == 0) return 0;
  const int64_t recv_diff = rtc::TimeMillis() - r;
  const int64_t sent_diff = static_cast<uint16_t>(LatencyClock() - first_inflight_tick_);
  if (recv_diff <= GetMinConnectivityTimeout() || sent_diff <= send_timeout() || recv_diff < 1000 ||
      sent_diff < 1000) {
    return 0;
  }
  const int64_t recv_left = recv_diff >= kTimeTestMinMs - 1 ? 0 : kTimeTestMinMs - recv_diff;
  const int64_t sent_left = sent_diff >= kTimeTestMinMs - 1 ? 0 : kTimeTestMinMs - sent_diff;
  return static_cast<uint32_t>(std::max(recv_left, sent_left));
}

int64_t BrevantoConnection::TimeUntilBlockedFailover() {
  const int64_t earliest = EarliestBlockedTime();
  const int64_t r = last_received(0);
  if (poor_ || earliest == 0 || r <= 0) return 0;
  return std::max<int64_t>(1, std::max(earliest, r) + BlockedThresholdMs() - rtc::TimeMillis() + 1);
}

// ---- Latency divergence.

uint8_t BrevantoConnection::RequiredDivergenceSeconds(uint16_t min_rtt) {
  if (min_rtt < 201) return 3;
  if (min_rtt >= 1201) return 12;
  return static_cast<uint8_t>((min_rtt + 99) / 100);
}

void BrevantoConnection::UpdateLatencyDivergence() {
  if (!IsLatencyValid() || sec_since_latency_sample_ != 0) {
    divergence_count_ = 0;
    return;
  }
  const uint16_t min_rtt = bbr_min_rtt();
  const uint8_t need = RequiredDivergenceSeconds(min_rtt);
  const uint16_t socket = total_latency();
  const uint16_t packet = packet_latency();
  if (socket == 0 || packet <= socket) {
    divergence_count_ = 0;
    return;
  }
  // Harder to enter than to stay in.
  const double factor = divergence_count_ < need ? 4.0 : 3.6;
  if (packet <= socket * factor) {
    divergence_count_ = 0;
    return;
  }
  if (divergence_count_ >= need) return;
  if (++divergence_count_ == need) {
    RTC_LOG(LS_INFO) << "Sustained latency divergence over " << int{need} << "s: socket latency = " << socket
                     << ", packet latency = " << packet << ", min = " << min_rtt << ": " << ToString();
  }
}

bool BrevantoConnection::HasSustainedLatencyDivergence() const {
  return divergence_count_ >= RequiredDivergenceSeconds(bbr_min_rtt());
}

// ---- Unacknowledged mode and unreliable reports.

void BrevantoConnection::SetUnacknowledgedPackets(bool unacked) {
  const uint32_t now = static_cast<uint32_t>(rtc::TimeMillis());
  if (unacked) {
    const bool was_set = unacked_;
    const uint32_t previous_start = unacked_start_;
    if (!was_set) unreliable_reported_ = false;
    unacked_start_ = now;
    acks_since_unacked_ = 0;
    if (!was_set) {
      unacked_ = true;
      if (packets_sent_since_feedback_ > 0 && int64_t{now - previous_start} >= kUnackedFeedbackGapMs)
        SendFeedbackPacket(false);
    }
    return;
  }
  if (!unacked_) return;
  ++acks_since_unacked_;
  MaybeTurnUnackedOff();
}

void BrevantoConnection::MaybeTurnUnackedOff() {
  if (!unacked_) return;
  const int64_t now = rtc::TimeMillis();
  const uint32_t d = static_cast<uint32_t>(now) - unacked_start_;
  if (!AbleToSend(true, false) || now - last_received(0) >= int64_t{d}) return;
  if (d > kUnackedOffMs || acks_since_unacked_ > kUnackedOffAcks || BytesInFlight() == 0 ||
      packets_sent_since_feedback_ == 0) {
    unacked_ = false;
    unreliable_reported_ = false;
  }
}

bool BrevantoConnection::AcceptUnreliableReport(uint16_t seq) {
  if (poor_) return false;
  const int64_t now = rtc::TimeMillis();
  if (unreliable_report_valid_ && now - unreliable_report_time_ < kUnreliableReportMemoryMs) {
    const uint16_t ahead = static_cast<uint16_t>(seq - unreliable_report_seq_);
    if (ahead < send_timeout() || ahead > kMaxUnreliableReportAhead) return false;
  }
  unreliable_report_seq_ = seq;
  unreliable_report_time_ = now;
  unreliable_report_valid_ = true;
  return true;
}

// ---- Filters, congestion periods and estimates the channel reads.

void BrevantoConnection::SetBondingFiltered(bool filtered) {
  if (filtered != bonding_filtered_) recently_filtered_ = true;
  bonding_filtered_ = filtered;
}

void BrevantoConnection::StartBondingFilteredTimeCount() {
  if (bonding_filtered_start_ != 0) return;
  bonding_filtered_start_ = rtc::TimeMillis();
  RTC_LOG(LS_INFO) << "StartBondingFilteredTimeCount for " << network_->name() << ", "
                   << "bonding_filtered_start_time_ = " << bonding_filtered_start_;
}

void BrevantoConnection::EndBondingFilteredTimeCount() {
  if (bonding_filtered_start_ == 0) return;
  bonding_filtered_total_ms_ += rtc::TimeMillis() - bonding_filtered_start_;
  bonding_filtered_start_ = 0;
  RTC_LOG(LS_INFO) << "EndBondingFilteredTimeCount for " << network_->name() << ", "
                   << "bonding_filtered_total_time_ = " << bonding_filtered_total_ms_;
}

void BrevantoConnection::SetLatencyFiltered(bool filtered) {
  if (filtered == latency_filtered_) return;
  if (filtered) ++latency_filter_entries_;
  RTC_LOG(LS_INFO) << (filtered ? "Latency filtering connection " : "No longer latency filtering connection ")
                   << network_->name() << ", packet_latency = " << packet_latency()
                   << ", count = " << latency_filter_entries_;
  latency_filtered_ = filtered;
}

void BrevantoConnection::StartCongestionPeriod() {
  congestion_period_start_ = static_cast<uint32_t>(rtc::TimeMillis());
  congestion_period_start_bytes_ = sent_rate_.total_units();
}

void BrevantoConnection::EndCongestionPeriod() {
  congestion_period_start_ = 0;
  congestion_period_start_bytes_ = 0;
}

uint64_t BrevantoConnection::BytesDuringCongestionPeriod() {
  return InCongestionPeriod() ? sent_rate_.total_units() - congestion_period_start_bytes_ : 0;
}

uint32_t BrevantoConnection::CongestionPeriodLength() {
  return InCongestionPeriod() ? static_cast<uint32_t>(rtc::TimeMillis()) - congestion_period_start_ : 0;
}

bool BrevantoConnection::ReachedCongestionThreshold() {
  if (!InCongestionPeriod()) return false;
  return CongestionPeriodLength() > 999 || (PacingRate() != 0 && BytesDuringCongestionPeriod() >= PacingRate());
}

}  // namespace brevanto
