#ifndef TESTS_NET_BBR_TEST_PEER_H_
#define TESTS_NET_BBR_TEST_PEER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/packet.h"
#include "net/bbr_congestion_control.h"

namespace brevanto {

// Reaches into a controller to arrange the state a table row starts from and to read what
// the public queries don't show. Tests only.
class BBRCongestionControlTestPeer {
 public:
  explicit BBRCongestionControlTestPeer(BBRCongestionControl& c) : c_(c) {}

  BBR_MODE& mode() { return c_.mode_; }
  bool& full_bw_reached() { return c_.full_bw_reached_; }
  bool& estimate_trusted() { return c_.estimate_trusted_; }
  uint32_t& congestion_window() { return c_.congestion_window_; }
  uint32_t& target_window() { return c_.target_congestion_window_; }
  uint32_t& bytes_in_flight() { return c_.bytes_in_flight_; }
  uint32_t& packets_in_flight() { return c_.packets_in_flight_; }
  uint32_t& pacing_rate() { return c_.pacing_rate_; }
  uint32_t& pacing_bytes() { return c_.pacing_bytes_; }
  float& window_gain() { return c_.window_gain_; }
  float& base_window_gain() { return c_.base_window_gain_; }
  float& pacing_gain() { return c_.pacing_gain_; }
  uint64_t& round_count() { return c_.round_count_; }
  uint64_t& total_acked_bytes() { return c_.total_acked_bytes_; }
  double& last_round_bw() { return c_.last_round_bw_; }
  uint32_t& elevated_ticks() { return c_.startup_elevated_ticks_; }
  uint32_t& plateau_ticks() { return c_.startup_plateau_ticks_; }
  uint16_t& min_rtt_stamp() { return c_.min_rtt_stamp_; }
  uint16_t& probe_rtt_done() { return c_.probe_rtt_done_; }
  uint16_t& probe_rtt_start() { return c_.probe_rtt_start_; }
  uint16_t& probe_rtt_min() { return c_.probe_rtt_min_; }
  uint16_t& established_min_rtt() { return c_.established_min_rtt_; }
  uint16_t& report_hold_stamp() { return c_.report_hold_stamp_; }
  bool& report_hold_pending() { return c_.report_hold_pending_; }
  uint32_t& locked_twentieths() { return c_.locked_window_twentieths_; }
  bool& cwnd_filled() { return c_.cwnd_filled_; }
  bool& send_filled_window() { return c_.send_filled_window_; }
  uint32_t& filled_rounds() { return c_.filled_rounds_; }
  bool& startup_queue_seen() { return c_.startup_queue_seen_; }
  bool& pacing_filled() { return c_.pacing_filled_; }
  bool& utilized_in_round() { return c_.utilized_in_round_; }
  bool& app_limited() { return c_.app_limited_; }
  int32_t& app_limited_countdown() { return c_.app_limited_countdown_; }
  double& probe_bw_reference() { return c_.probe_bw_reference_bw_; }
  float& loss_rate() { return c_.loss_rate_; }
  uint32_t& usage_rounds() { return c_.usage_rounds_; }
  uint32_t& rounds_since_adjust() { return c_.rounds_since_adjust_; }
  double& growth_reference_bw() { return c_.growth_reference_bw_; }
  uint16_t& round_start_time() { return c_.round_start_time_; }
  bool& scale_period_active() { return c_.scale_period_active_; }
  uint32_t& scale_period_rounds() { return c_.scale_period_rounds_; }
  uint16_t& scale_period_start() { return c_.scale_period_start_; }
  bool& queue_trial_active() { return c_.queue_trial_active_; }
  uint32_t& queue_trial_rounds() { return c_.queue_trial_rounds_; }
  uint16_t& queue_trial_start() { return c_.queue_trial_start_; }
  uint16_t& queue_trial_base_latency() { return c_.queue_trial_base_latency_; }
  bool& cooldown_active() { return c_.cooldown_active_; }
  uint32_t& cooldown_rounds() { return c_.cooldown_rounds_; }
  uint16_t& cooldown_start() { return c_.cooldown_start_; }
  BBRCongestionControl::GateStats& gate_stats() { return c_.gate_stats_; }
  auto& max_bw_filter() { return c_.max_bw_filter_; }
  auto& long_bw_filter() { return c_.long_bw_filter_; }
  auto& min_rtt_filter() { return c_.min_rtt_filter_; }
  auto& jitter_filter() { return c_.jitter_filter_; }
  BBRCongestionControl::RttAverager& rtt_averager() { return c_.rtt_averager_; }
  BBRCongestionControl::RecentRtts& recent_rtts() { return c_.recent_rtts_; }
  BBRCongestionControl::BandwidthEstimator& ack_rate_estimator() { return c_.ack_rate_estimator_; }
  BBRCongestionControl::BandwidthEstimator& send_rate_estimator() { return c_.send_rate_estimator_; }

  // Minimum RTT `rtt`, measured at `now`.
  void SetMinRtt(uint16_t rtt, uint16_t now) {
    c_.min_rtt_filter_.Reset(rtt, now);
    c_.min_rtt_stamp_ = now;
  }
  void SetMaxJitter(uint16_t jitter, uint16_t now) { c_.jitter_filter_.Reset(jitter, now); }
  // The bandwidth filter's best becomes `bw`; its counter stays where it is.
  void SetBestBandwidth(double bw) { c_.max_bw_filter_.Reset(bw, c_.max_bw_filter_.GetLastUpdateTime()); }
  // The last three latency values.
  void SetRecentRtts(uint16_t a, uint16_t b, uint16_t c) {
    c_.recent_rtts_ = BBRCongestionControl::RecentRtts();
    for (uint16_t v : {a, b, c}) c_.recent_rtts_.AddSample(v);
  }
  void SetRoundSamples(const std::vector<uint16_t>& samples) {
    c_.rtt_averager_.Reset();
    for (uint16_t v : samples) c_.rtt_averager_.AddSample(v);
  }

  void ChangeMode(BBR_MODE m) { c_.ChangeMode(m); }
  void CalculateCongestionWindow(uint32_t acked, bool congested) { c_.CalculateCongestionWindow(acked, congested); }
  void CalculatePacingRate() { c_.CalculatePacingRate(); }
  void CheckForStateChange(uint16_t now, uint16_t latency, bool elevated) {
    c_.CheckForStateChange(now, latency, elevated);
  }
  uint32_t& marker_window() { return c_.marker_window_; }
  double& startup_best_round_rate() { return c_.startup_best_round_rate_; }
  uint32_t& startup_flat_rounds() { return c_.startup_flat_rounds_; }
  uint32_t& startup_round_window() { return c_.startup_round_window_; }
  bool& incoming_utilized() { return c_.incoming_utilized_; }
  void CheckStartupRound(uint32_t acked, uint16_t duration, uint16_t round_min) {
    c_.CheckStartupRound(acked, duration, round_min);
  }
  void ExitStartup(const char* reason, uint16_t latency) { c_.ExitStartup(reason, latency); }
  void CheckIfFullBandwidthReached(bool elevated, uint16_t latency) {
    c_.CheckIfFullBandwidthReached(elevated, latency);
  }
  void UpdateQueueTrial(uint16_t now) { c_.UpdateQueueTrial(now); }
  bool MayStepWindowGainUp(uint16_t now, bool latency_ok) { return c_.MayStepWindowGainUp(now, latency_ok); }
  void StepWindowGainUp(uint16_t now) { c_.StepWindowGainUp(now); }

 private:
  BBRCongestionControl& c_;
};

// Sets the process-wide jumbo length for one test and puts the old one back.
class ScopedJumboLength {
 public:
  explicit ScopedJumboLength(size_t length) : previous_(Packet::JUMBO_PACKET_LENGTH) {
    Packet::JUMBO_PACKET_LENGTH = length;
  }
  ~ScopedJumboLength() { Packet::JUMBO_PACKET_LENGTH = previous_; }
  ScopedJumboLength(const ScopedJumboLength&) = delete;
  ScopedJumboLength& operator=(const ScopedJumboLength&) = delete;

 private:
  const size_t previous_;
};

}  // namespace brevanto

#endif  // TESTS_NET_BBR_TEST_PEER_H_
