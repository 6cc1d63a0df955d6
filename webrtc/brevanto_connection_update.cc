// The tunnel connection's periodic update, its usability reset and re-check, the rate limits a
// network's settings and data limits impose, and its reports to the network statistics.
#include <cmath>

#include "base/mathutils.h"
#include "base/packet.h"
#include "base/tcpinfo.h"
#include "base/timefunc.h"
#include "p2p/p2p_constants.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"

namespace brevanto {
namespace {

// Updates a usability re-check lasts.
constexpr int32_t kRecheckUpdates = 5;
constexpr uint32_t kLatencyDecayAfterSeconds = 3;
constexpr uint16_t kMaxEchoAgeTicks = 500;
// Above this rate (bits per second) a connection counts as active.
constexpr uint64_t kActiveBitsPerSecond = 50000;
// Feedback packets an idle connection still sends after activity ended.
constexpr uint32_t kIdleFeedbacks = 2;

uint64_t RoundedLoss(float ratio, uint64_t packets) {
  return static_cast<uint64_t>(std::llround(static_cast<double>(ratio) * static_cast<double>(packets)));
}

}  // namespace

void BrevantoConnection::PingForConnectivity() {
  Ping(clock_mark_, true);
  stable_since_ = 0;
}

void BrevantoConnection::UpdateRates() {
  Mark();
  MaybeTurnUnackedOff();
  if (is_udp_) update_recv_loss_window();
  if (is_tcp_) {
    const uint16_t previous = total_latency();
    tcp_stats_->update(PacingBytesInFlight(), false);
    RefreshStalledSockets();
    bbr_.SetStreamPathLossy(AnyWritePathLossy());
    if (useSocketLatency() && tcp_stats_->valid()) UpdateJitter(total_latency(), previous);
  }
  if (!useSocketLatency() && sec_since_latency_sample_ >= kLatencyDecayAfterSeconds && IsLatencyValid() &&
      bbr_min_rtt() != 0 && total_latency() > bbr_min_rtt()) {
    // Without samples the latency drifts back towards the path's minimum.
    const uint16_t sample = static_cast<uint16_t>((total_latency() + bbr_min_rtt()) / 2);
    prev_latency_sample_ = sample;
    packet_latency_avg_.AddSample(sample);
    if (sample != 0 && (min_packet_latency_ == 0 || sample < min_packet_latency_)) min_packet_latency_ = sample;
  }
  checkForProxyLatency();
  UpdateLatencyDivergence();

  if (IsUsable() && stable_since_ == 0) {
    stable_since_ = ProcessTime32();
    proven_data_ = false;
  } else if (!IsCheckingUsability() &&
             (!IsBaseUsable() || IsLosingConnectivity(false, true, true, true) || LostConnectivity())) {
    PingForConnectivity();
  }
  PingPendingConns(clock_mark_);
  CleanupClosingConnections(clock_mark_);
  if (receive_recently_ > 0) --receive_recently_;
  ++sec_since_latency_sample_;
  ++sec_since_removed_bytes_;
  recently_filtered_ = false;
  was_poor_ = poor_;
  sequence_tracker_.poll_ordered(LatencyClock());

  const uint32_t weight = WeightedConnectionWeight();
  if (poor_ && weight != 0 && BytesInFlight() >= weight && PacingBytesInFlight() == 0) {
    RTC_LOG(LS_INFO) << "Possibly stuck conn " << BytesInFlight() << " / " << weight << ", id " << int{id_};
    possibly_stuck_ = true;
  }
  const double sent_bytes_second = static_cast<double>(sent_rate_.current_units_second());
  bbr_.OnRttSample(LatencyClock(), packet_latency(), packet_latency(), jitter(), sent_bytes_second);
  bbr_.ClearPacingWindow(sent_bytes_second);

  if (checking_usability_ > 0 && --checking_usability_ == 0 && !IsBaseUsable() && !brevanto_port_->deallocated()) {
    RTC_LOG(LS_WARNING) << "Connection not usable after recheck period, deallocating";
    Post(MSG_DEALLOCATE_PORT);
  }
  ReportNetworkUsageStats();
  if (network_stats_ != nullptr && network_id_ != 0) {
    network_stats_->UpdateSpeedEstimates(network_id_, recv_bandwidth_estimate_ * 1000, GetEstimatedMbps() * 1000,
                                         recv_bandwidth_estimate_ > 0, SendBandwidthDetected(),
                                         IsIncomingFullyUtilized() || IsIncomingCongested(),
                                         IsInflightFullyUtilized() || ReachedCongestionThreshold());
  }
  if (ping_timed_out_ && !IsBaseUsable()) PingForConnectivity();
  ping_timed_out_ = false;
  if (recv_rate_.current_units_second() * 8 > kActiveBitsPerSecond ||
      sent_rate_.current_units_second() * 8 > kActiveBitsPerSecond) {
    last_realtime_activity_ = clock_mark_;
  }
  if (static_cast<uint16_t>(LatencyClock() - echo_rx_tick_) >= kMaxEchoAgeTicks) {
    echo_rx_tick_ = 0;
    echo_tx_tick_ = 0;
  }
  if (PeriodicFeedbackDue()) SendFeedbackPacket(false);
  checkOverlimitState(true);
  AutoScaleParallelConnections();
  was_fully_utilized_ = false;
}

bool BrevantoConnection::PeriodicFeedbackDue() {
  if (remote_id_ == 0 || time_last_feedback_recv_ == 0) return true;
  if (last_realtime_activity_ == clock_mark_ || IsInflightFullyUtilized() || ReachedCongestionThreshold() ||
      IsIncomingFullyUtilized() || IsIncomingCongested()) {
    last_realtime_activity_ = clock_mark_;
    idle_feedback_count_ = 0;
    return true;
  }
  if (idle_feedback_count_ <= kIdleFeedbacks) {
    ++idle_feedback_count_;
    return true;
  }
  const uint32_t weight = WeightedConnectionWeight();
  return IsLosingConnectivity(false, true, true, true) || poor_ ||
         (weight != 0 && BytesInFlight() >= weight && clock_mark_ - last_sent() >= send_timeout()) ||
         static_cast<uint32_t>(GetEncryptionMode()) != peer_observed_encryption_mode_;
}

// ---- Usability.

void BrevantoConnection::ClearUsability() {
  set_write_state(cricket::Connection::STATE_WRITE_TIMEOUT);
  set_receiving(false);
}

void BrevantoConnection::ReCheckUsability() {
  RTC_LOG(LS_INFO) << "Rechecking usability for " << ToString();
  set_write_state(cricket::Connection::STATE_WRITE_INIT);
  set_receiving(false);
  unacked_ = false;
  unreliable_reported_ = false;
  packets_sent_since_feedback_ = 0;
  if (poor_) {
    SetBondingFiltered(true);
    poor_ = false;
  }
  if (possibly_stuck_) {
    SignalClearInflight(this);
    possibly_stuck_ = false;
  }
  checking_usability_ = kRecheckUpdates;
  bbr_.ClearInflight();
  Ping(rtc::TimeMillis(), false);
}

// ---- Rate limits (bits per second, 0 = none).

void BrevantoConnection::SetLockedBps(uint32_t recv_bps, uint32_t send_bps) { ApplyLockedRates(recv_bps, send_bps / 8); }

void BrevantoConnection::SetNormalRateLimit(uint32_t recv_bps, uint32_t send_bps) {
  normal_recv_limit_ = recv_bps;
  normal_send_limit_ = send_bps;
  if (!IsOverDataLimit()) SetLockedBps(recv_bps, send_bps);
}

void BrevantoConnection::SetOverlimitRateLimit(uint32_t bps) {
  overlimit_rate_ = bps;
  if (!IsOverDataLimit()) return;
  const uint32_t recv = normal_recv_limit_ != 0 ? std::min(bps, normal_recv_limit_) : bps;
  const uint32_t send = normal_send_limit_ != 0 ? std::min(bps, normal_send_limit_) : bps;
  SetLockedBps(recv, send);
}

void BrevantoConnection::SetSpeedTesting(bool testing) {
  if (testing == speed_testing_) return;
  speed_testing_ = testing;
  // The peer learns it from the feedback.
  SendFeedbackPacket(false);
}

// ---- Reports to the network statistics.

void BrevantoConnection::ReportNetworkUsageStats() {
  if (network_id_ != 0 && network_stats_ != nullptr) {
    const bool failing = (ProcessTime32() - connect_time_ > static_cast<uint32_t>(cricket::MIN_CONNECTION_LIFETIME) &&
                          !IsUsable()) ||
                         LostConnectivity() || IsLosingConnectivity(false, true, true, true);
    if (failing) network_stats_->NetworkFailing(network_id_);
    if (IsUsable()) network_stats_->NetworkActive(network_id_);
  }
  if (!IsUsable()) return;
  if (network_stats_ != nullptr && network_id_ != 0) {
    const uint64_t packets_sent = UInt64CheckSubtract(sent_total_packets_, reported_.packets_sent);
    const uint64_t packets_recv = UInt64CheckSubtract(recv_total_packets_, reported_.packets_recv);
    network_stats_->AddUsageInfo(
        network_id_, UInt64CheckSubtract(sent_rate_.total_units(), reported_.bytes_sent),
        UInt64CheckSubtract(recv_rate_.total_units(), reported_.bytes_recv),
        UInt64CheckSubtract(user_sent_rate_.total_units(), reported_.user_bytes_sent),
        UInt64CheckSubtract(user_recv_rate_.total_units(), reported_.user_bytes_recv), packets_sent, packets_recv,
        RoundedLoss(sent_loss(), packets_sent), RoundedLoss(recv_loss(), packets_recv),
        UInt64CheckSubtract(retransmits_sent_, reported_.retransmits_sent),
        UInt64CheckSubtract(retransmits_recv_, reported_.retransmits_recv));
    if (IsLatencyValid()) network_stats_->AddLatencySample(network_id_, total_latency(), jitter());
    network_stats_->UpdateBandwidth(network_id_, recv_rate_.current_units_second() * 8,
                                    sent_rate_.current_units_second() * 8);
  }
  UpdateLastReportedValues();
}

void BrevantoConnection::UpdateLastReportedValues() {
  reported_.packets_recv = recv_total_packets_;
  reported_.packets_sent = sent_total_packets_;
  reported_.user_packets_recv = user_packets_recv_;
  reported_.user_packets_sent = user_packets_sent_;
  reported_.lost = packets_lost();
  reported_.ooo = packets_ooo();
  reported_.duplicate = duplicate_packets();
  reported_.oversize = oversize_packets_;
  reported_.sent_lost = sent_packets_lost_;
  reported_.bytes_sent = sent_rate_.total_units();
  reported_.bytes_recv = recv_rate_.total_units();
  reported_.user_bytes_sent = user_sent_rate_.total_units();
  reported_.user_bytes_recv = user_recv_rate_.total_units();
  reported_.retransmits_sent = retransmits_sent_;
  reported_.retransmits_recv = retransmits_recv_;
}

void BrevantoConnection::UpdateBondingStats(uint64_t a, uint64_t b, uint32_t c, uint32_t d) {
  if (network_stats_ == nullptr || network_id_ == 0) return;
  network_stats_->UpdateBonding(network_id_, a, b, c, d);
}

void BrevantoConnection::UpdateCaptivePortalInfo(bool detected, bool succeeded) {
  if (network_stats_ == nullptr || network_id_ == 0) return;
  if (detected) {
    network_stats_->UpdateCaptivePortalDetectInfo(network_id_);
  } else if (succeeded) {
    network_stats_->UpdateCaptivePortalSuccessInfo(network_id_);
  }
}

}  // namespace brevanto
