#ifndef NET_BBR_CONGESTION_CONTROL_H_
#define NET_BBR_CONGESTION_CONTROL_H_

#include <algorithm>
#include <cstdint>
#include <string>

#include "net/windowed_filter.h"

namespace brevanto {

enum BBR_MODE : int32_t {
  BBR_STARTUP = 0,
  BBR_DRAIN = 1,
  BBR_PROBE_BW = 2,
  BBR_PROBE_RTT = 3,
  BBR_LOCKED = 4,
};

// The congestion controller of one tunnel connection: a BBR variant that keeps windowed
// estimates of the bottleneck bandwidth and the minimum round-trip time, and derives a
// congestion window (bytes) and a pacing rate (bytes per second) from them. Most of its
// decisions are judged by latency: thresholds derived from the minimum RTT, the jitter and the
// time a jumbo packet needs on the link decide when startup ends, when gains move and which
// bandwidth samples are believed. It also learns from the receive rate the peer reports.
//
// Times are LatencyClock values (16-bit milliseconds, ages taken modulo 65536); rates are
// bytes per second, windows bytes, latencies milliseconds. Owned by its connection and called
// only on the connection's network thread; not locked. Allocates nothing after construction.
class BBRCongestionControl {
 public:
  // The mean rate of the last few rounds: bytes over duration, in a fixed ring.
  class BandwidthEstimator {
   public:
    static constexpr uint32_t kCapacity = 10;

    BandwidthEstimator() = default;
    explicit BandwidthEstimator(uint64_t count) { SetNumSamples(count); }

    // Keeps the last `count` rounds, 1 to kCapacity; the oldest leave when it shrinks.
    void SetNumSamples(uint64_t count);
    void AddSample(uint32_t bytes, uint16_t duration_ms);
    uint64_t CurrentEstimate() const { return estimate_; }

   private:
    void RemoveOldest();

    uint32_t bytes_[kCapacity] = {};
    uint16_t durations_[kCapacity] = {};
    uint32_t first_ = 0;
    uint32_t count_ = 0;
    uint64_t num_samples_ = kCapacity;
    uint64_t bytes_sum_ = 0;
    uint32_t duration_sum_ = 0;
    uint64_t estimate_ = 0;
  };

  // The latency samples of one round.
  class RttAverager {
   public:
    void AddSample(uint16_t value) {
      ++count_;
      sum_ += value;
      if (value < min_) min_ = value;
      if (value > max_) max_ = value;
    }
    // Rounded up (in single precision); 0 without samples.
    uint16_t Average() const {
      if (count_ == 0) return 0;
      // The quotient is positive: truncating and adding one for a fraction is its ceiling,
      // without a call into the maths library.
      const float mean = static_cast<float>(sum_) / static_cast<float>(count_);
      const uint32_t whole = static_cast<uint32_t>(mean);
      return static_cast<uint16_t>(static_cast<float>(whole) < mean ? whole + 1 : whole);
    }
    void Reset();
    uint32_t count() const { return count_; }
    uint16_t min() const { return min_; }
    uint16_t max() const { return max_; }

   private:
    uint32_t count_ = 0;
    uint32_t sum_ = 0;
    uint16_t min_ = 0xFFFF;
    uint16_t max_ = 0;
  };

  // The last three latency values of the latency window.
  class RecentRtts {
   public:
    void AddSample(uint16_t value) {
      if (count_ == kSize) {
        sum_ -= values_[next_];
      } else {
        ++count_;
      }
      values_[next_] = value;
      sum_ += value;
      next_ = next_ + 1 == kSize ? 0 : next_ + 1;
    }
    // 0 while empty.
    uint16_t Min() const;
    double Mean() const { return count_ == 0 ? 0.0 : static_cast<double>(sum_) / count_; }
    uint32_t count() const { return count_; }

   private:
    static constexpr uint32_t kSize = 3;
    uint16_t values_[kSize] = {};
    uint32_t next_ = 0;
    uint32_t count_ = 0;
    uint32_t sum_ = 0;
  };

  // Counters of the bandwidth-sample gate and of window-gain stepping.
  struct GateStats {
    uint32_t gate_rounds = 0;
    uint32_t gate_admits = 0;
    uint32_t gate_admits_utilized = 0;
    uint32_t step_ups = 0;
    uint32_t step_downs = 0;
    uint32_t blocked_budget = 0;
    uint32_t blocked_not_filled = 0;
    uint32_t blocked_no_gain = 0;
    uint32_t blocked_trial = 0;
    uint32_t blocked_cooldown = 0;
  };

  BBRCongestionControl();
  BBRCongestionControl(const BBRCongestionControl&) = delete;
  BBRCongestionControl& operator=(const BBRCongestionControl&) = delete;

  // ---- Events from the connection.

  // A data packet of `bytes` went out. True for the round's marker packet, whose removal from
  // flight ends the round.
  bool OnPacketSent(uint32_t bytes);
  // A sent packet was delivered (`OnPacketAcked`) or left flight otherwise
  // (`OnPacketUnsuccessful`). `send_rate` is the connection's current sent bytes per second,
  // `latency` its averaged packet latency (0 while not valid), `round_marker` what
  // OnPacketSent returned for the packet.
  void OnPacketAcked(uint16_t now, uint32_t bytes, double send_rate, uint16_t latency, bool round_marker);
  void OnPacketUnsuccessful(uint16_t now, uint32_t bytes, double send_rate, uint16_t latency, bool round_marker);
  // The sender took a packet still in flight as lost: it leaves flight now (as
  // OnPacketUnsuccessful) and counts as a loss. Ends startup; enough loss in a round bounds
  // the window below the in-flight at which it happened.
  void OnPacketLost(uint16_t now, uint32_t bytes, double send_rate, uint16_t latency, bool round_marker);
  // A packet taken as lost earlier (already out of flight) was acknowledged after all.
  void OnLostPacketDelivered(uint32_t bytes) { total_acked_bytes_ += bytes; }
  // The peer reported receiving `recv_rate` (> 0) bytes per second with `loss` (a fraction).
  void OnRecvBandwidthSample(uint16_t now, double recv_rate, double send_rate, uint16_t latency, float loss);
  // A round-trip sample (0 = none) with the connection's averaged latency and jitter.
  void OnRttSample(uint16_t now, uint16_t sample, uint16_t averaged, uint16_t jitter, double send_rate);
  // A pacing period ended.
  void ClearPacingWindow(double send_rate);
  // Brings the pacer to `now_us` (a monotonic microsecond clock): it earns the pacing rate,
  // up to a burst allowance of a few milliseconds of it.
  void UpdatePacer(int64_t now_us);
  // Milliseconds until the pacer lets the next packet go (0: now).
  int PacerDelayMs() const;
  // Every packet in flight was discarded.
  void ClearInflight();
  void SetIncomingUtilized(bool utilized) { incoming_utilized_ = utilized; }
  // Follows an imposed rate limit (bytes per second); 0 lifts it.
  void SetLockedBw(uint32_t rate);
  // Starts from the window and bandwidth an earlier connection on the same network ended with.
  void InitializeWindow(uint32_t window, double bandwidth);
  // Rediscovers the bandwidth from startup, unless locked.
  void ResetToStartupDiscovery();
  // The connection runs over a byte stream (TCP): there a packet the path drops holds up every
  // packet behind it for a round trip, so in-flight stays nearer the path's own.
  void SetStreamTransport(bool stream) { stream_transport_ = stream; }
  // The stream's path loses segments of its own (not from a full buffer), or has not been judged
  // yet: each loss holds what was sent behind it until the kernel has resent it, a round trip
  // and more, and then releases it at once. Its socket runs an algorithm that does not take that
  // loss for congestion, so an estimate learned under another one is rediscovered.
  void SetStreamPathLossy(bool lossy);
  // The stream's own round trip, as its sockets measure it, shows a queue in the path now. On a
  // lossy stream path the samples of this side also time the sockets' loss recovery (what waits
  // in a socket behind a lost segment), which is no queue in the path: there only a queue the
  // sockets see ends startup or stops its growth.
  void SetStreamPathQueued(bool queued) { stream_path_queued_ = queued; }
  // What the sockets' own algorithm measures the lossy stream path to deliver (bytes a second,
  // 0: not known). A round acknowledges in bursts there, and its sockets' buffers let it send
  // in bursts too: neither rate shows the path, which the sockets' algorithm times segment by
  // segment.
  void SetStreamPathRate(double rate) { stream_path_rate_ = rate; }
  // A stream path that loses segments of its own: its flight also holds what waits at the far
  // end behind a lost segment until the kernel has resent it.
  bool StreamPathLossy() const { return stream_transport_ && stream_path_lossy_; }

  // ---- Estimates.

  uint16_t GetMinRtt() const { return min_rtt_filter_.GetBest(); }
  uint16_t GetMaxJitter() const { return jitter_filter_.GetThirdBest(); }
  // Minimum RTT plus the maximum jitter.
  uint16_t GetBaseLatency() const { return static_cast<uint16_t>(GetMinRtt() + GetMaxJitter()); }
  double WarmStartEstimate() const;
  double GetEstimatedBandwidth() const;
  double GetEstimatedMbps() const { return GetEstimatedBandwidth() * 8 / 1000000; }
  // Milliseconds that `bytes` need at the estimated rate, at most 250.
  uint16_t TransferLatencyForBytes(double bytes) const;
  // For a jumbo packet.
  uint16_t GetTransferLatencyAdjustment() const;
  // For the largest packet sent lately (at least 1280 bytes).
  uint16_t GetObservedTransferLatency() const;
  uint32_t GetTargetCongestionWindow(float gain, bool trusted) const;
  uint32_t GetCongestionWindow() const { return congestion_window_ < 1000 ? 1000 : congestion_window_; }
  // The bound on bytes in flight once the bandwidth is known: twice the delivered rate over
  // the minimum round trip (plus a few ms), on a stream transport once and a short queue, and
  // below the in-flight of a lossy round. 0xFFFFFFFF while there is none.
  uint32_t InflightCap() const;
  // The cap from the delivered rate alone.
  uint32_t RateCap() const;
  // The round trip the cap covers (ms): the minimum plus a margin, or the shortest recent
  // round when longer (within bounds).
  uint32_t CapRoundTripMs() const;
  // On a stream transport, the bytes of flight at the delivered rate that the cap and a lossy
  // path's window cover: a round trip, a short queue and `waits` round trips more.
  uint32_t StreamFlight(uint32_t waits) const;
  // The minimum round trip is known and a few ms at most: the peer's acknowledgement hold
  // sets the length of a round.
  bool IsShortPath() const;
  uint32_t LossBound() const { return loss_bound_; }
  bool ReachedFullBandwidth() const { return full_bw_reached_; }
  // The window is cut for a while to take the least round trip afresh (BBR_PROBE_RTT), once
  // 10 s have passed without a round that showed it.
  bool InProbeRtt() const { return mode_ == BBR_PROBE_RTT; }
  // The pacer has credit for the next packet (always, while unpaced).
  bool HasAvailableBandwidth() const { return pacing_rate_ == 0 || pacer_credit_ > 0; }
  // The most credit the pacer may hold: the burst it lets out at once.
  int64_t PacerBurstAllowance() const;
  // Whole bytes of credit (rounded toward zero).
  int64_t PacerCredit() const { return pacer_credit_ / 1000000; }
  uint32_t BytesInFlight() const { return bytes_in_flight_; }
  uint32_t PacingBytesInFlight() const { return pacing_bytes_; }
  uint32_t PacingRate() const { return pacing_rate_; }
  uint32_t GetLockedBw() const { return locked_bw_; }
  bool IsLatencyOrLossElevated() const { return latency_or_loss_elevated_; }
  float WindowGain() const { return window_gain_; }
  float BaseWindowGain() const { return base_window_gain_; }
  uint64_t RoundCount() const { return round_count_; }
  double EffectiveWindowMultiple() const;

  // ---- Latency thresholds (milliseconds) and tests.

  uint32_t GetAcceptableLatencyThreshold() const { return GetAdaptiveLatencyThreshold(0.2f, 20); }
  uint32_t GetElevatedLatencyThreshold() const { return GetAdaptiveLatencyThreshold(0.1f, 10); }
  uint32_t GetHighLatencyThreshold() const { return GetAdaptiveLatencyThreshold(0.5f, 50); }
  uint32_t GetWindowGrowthLatencyThreshold() const { return GetAdaptiveLatencyThreshold(0.45f, 15); }
  uint32_t GetScaleDecreaseLatencyThreshold() const { return GetAdaptiveLatencyThreshold(0.75f, 75); }
  // max(floor, fraction x minimum RTT), the product in single precision, truncated.
  uint32_t GetAdaptiveLatencyThreshold(float fraction, uint32_t floor) const;
  uint32_t GrowthBudgetCeiling() const { return GetMinRtt() + GetWindowGrowthLatencyThreshold(); }
  bool IsLatencyHigh(uint32_t latency) const;
  bool IsLatencyElevated(uint32_t a, uint32_t b) const;

  // ---- Utilization tests; `send_rate` is the connection's sent bytes per second.

  bool IsUtilizedAtRatio(float ratio, double send_rate) const;
  bool IsFullyUtilized(double send_rate) const { return IsUtilizedAtRatio(0.85f, send_rate); }
  bool AboveMinUsage(double send_rate) const;
  bool IsLowUsage() const;
  bool IsCongestionAndPacingFilled() const;
  bool IsCongestionFull() const { return bytes_in_flight_ >= congestion_window_; }
  // This round sent all the window or the pacer allowed, and more than the application had
  // lately: what it saw (a rate, a queue) is of this side's sending.
  bool SenderLimited() const { return (cwnd_filled_ || pacing_filled_ || IsCongestionFull()) && !app_limited_; }

  // ---- Window activity: deltas of the gate and stepping counters.

  // The counters minus the last snapshot; the snapshot becomes the counters.
  GateStats TakeGateStatsDelta();
  GateStats GateStatsTotals() const { return gate_stats_; }
  // The same deltas as a short text for the connection's usage line ("" when nothing moved).
  std::string WindowActivityString();

  // ---- For tests only.

  void SetCongestionWindowForTest(uint32_t window) { congestion_window_ = window; }
  void SetUsageStateForTest(uint32_t pacing_rate, uint32_t pacing_bytes, uint32_t bytes_in_flight, uint32_t window);
  void SetPacingGainForTest(float gain) { pacing_gain_ = gain; }
  float PacingGainForTest() const { return pacing_gain_; }
  GateStats GateStatsForTest() const { return gate_stats_; }
  void ResetGateStatsForTest();
  bool CwndFilledForTest() const { return cwnd_filled_; }
  uint32_t ElevatedLatencyMarginForTest() const { return ElevatedLatencyMargin(); }
  void CalculatePacingGainRateForTest(bool decrease) { CalculatePacingGainRate(decrease); }

 private:
  friend class BBRCongestionControlTestPeer;

  // Mode machine, window and pacing.
  void ChangeMode(BBR_MODE mode);
  void CalculateCongestionWindow(uint32_t acked, bool congested);
  void CalculatePacingRate();
  void CheckForStateChange(uint16_t now, uint16_t latency, bool elevated);
  void ProbeMinRtt(uint16_t now);
  void CheckIfFullBandwidthReached(bool elevated, uint16_t latency);
  void LogStartupExit(const char* reason, double estimate, uint16_t latency) const;
  // Ends startup now (the mode follows at the next state check).
  void ExitStartup(const char* reason, uint16_t latency);
  // Startup's own exits: a delivered rate that stopped growing, a queue that began to build.
  void CheckStartupRound(uint32_t acked, uint16_t duration, uint16_t round_min);
  void CheckStartupQueue();
  // A lossy stream path whose sockets show no queue: the samples' growth is their loss recovery.
  bool LossRecoveryOnly() const { return StreamPathLossy() && !stream_path_queued_; }
  // A sample held to the lossy stream path's rate, where that is known.
  double HeldToStreamPathRate(double sample) const {
    return StreamPathLossy() && stream_path_rate_ > 0 ? std::min(sample, stream_path_rate_) : sample;
  }
  // The round has enough latency samples, and the least of them sits above startup's queue bar.
  bool RoundShowsQueue() const;

  // Latency samples.
  void UpdateRttFilter(uint16_t now, uint16_t rtt, double send_rate);
  void UpdateLatencyWindow(uint16_t now, uint16_t averaged, double send_rate);

  // Packets leaving flight and round ends.
  // Takes `bytes` out of flight; returns AboveMinUsage as it was before.
  bool RemoveFromFlight(uint32_t bytes, double send_rate);
  void OnAckedRoundEnd(uint16_t now, double send_rate, uint16_t latency, bool above);
  void OnLossRoundEnd(uint16_t now, double send_rate, uint16_t latency, bool above);
  void UpdateForRoundEnd(uint16_t now, uint32_t acked, uint16_t latency, bool elevated, bool congested);
  // The window-gain step of a probing round: down on congestion with a grown queue, else up
  // when allowed.
  void AdaptWindowGain(uint16_t now, bool congested, uint16_t queue_latency);
  void UpdateQueueTrial(uint16_t now);
  bool MayStepWindowGainUp(uint16_t now, bool latency_ok);
  void StepWindowGainUp(uint16_t now);
  void StepWindowGainDown();
  void CalculatePacingGainRate(bool decrease);
  // The queue this side may keep in probing (ms), and the pacing gain the last round's queue
  // calls for.
  uint16_t QueueTargetMs() const;
  void UpdateQueuePacing(uint16_t round_min);
  bool InFreeGrowthZone() const;
  bool InGrowthCooldown(uint16_t now) const;
  bool ScaleTrialElapsed(uint16_t now) const;
  void RecordGateOutcome(bool admitted, bool utilized, bool congested);

  uint32_t ElevatedLatencyMargin() const;
  // Base latency + scale-decrease threshold + jumbo transfer.
  uint32_t ScaleDecreaseBar() const;
  // Base latency + acceptable threshold.
  uint32_t AcceptableBar() const;
  // Updates the bandwidth filter at its own counter's next step.
  void StepBandwidthFilter(double sample);
  // Past startup, whether a receive report of the peer covers only time after startup last
  // ended and after the last round that filled neither its window nor its pacer; forgets the
  // hold once the reports have passed it. In startup, true.
  bool ReportCoversOnlyFullRounds(uint16_t now);
  // The peer's reports may hold rounds before `stamp`, which is no earlier than a hold still
  // pending (both holds are taken at a round's start or end).
  void HoldReportsUntilPast(uint16_t stamp);

  BBR_MODE mode_ = BBR_STARTUP;
  bool full_bw_reached_ = false;
  bool estimate_trusted_ = false;
  WindowedFilter<uint16_t, MinFilter<uint16_t>, uint16_t, uint16_t> min_rtt_filter_{10000, 0, 0};
  WindowedFilter<double, MaxFilter<double>, uint64_t, uint64_t> max_bw_filter_{10, 0.0, 0};
  WindowedFilter<double, MaxFilter<double>, uint64_t, uint64_t> long_bw_filter_{100, 0.0, 0};
  WindowedFilter<uint16_t, MaxFilter<uint16_t>, uint16_t, uint16_t> jitter_filter_{10000, 0, 0};
  WindowedFilter<uint32_t, MaxFilter<uint32_t>, uint64_t, uint64_t> max_packet_filter_{10, 0, 0};
  // The shortest round (marker sent to marker acknowledged, ms) of the last few rounds.
  WindowedFilter<uint16_t, MinFilter<uint16_t>, uint64_t, uint64_t> round_duration_filter_{10, 0, 0};
  BandwidthEstimator ack_rate_estimator_;
  BandwidthEstimator send_rate_estimator_;
  RecentRtts recent_rtts_;
  RttAverager rtt_averager_;
  uint32_t congestion_window_ = 0;
  uint32_t target_congestion_window_ = 0;
  uint32_t bytes_in_flight_ = 0;
  uint32_t packets_in_flight_ = 0;
  uint32_t pacing_rate_ = 0;
  uint32_t pacing_bytes_ = 0;
  float window_gain_ = 1.0f;
  float base_window_gain_ = 1.0f;
  float pacing_gain_ = 1.0f;
  // Probing's pacing gain from the last round's queue (0: the probing gain applies).
  float queue_pacing_gain_ = 0.0f;
  uint64_t round_count_ = 0;
  bool round_marker_pending_ = false;
  uint64_t total_acked_bytes_ = 0;
  uint64_t round_start_acked_bytes_ = 0;
  uint64_t total_sent_bytes_ = 0;
  uint64_t round_start_sent_bytes_ = 0;
  double last_round_bw_ = 0.0;
  uint32_t startup_elevated_ticks_ = 0;
  uint32_t startup_plateau_ticks_ = 0;
  uint16_t min_rtt_stamp_ = 0;
  uint16_t probe_rtt_done_ = 0;
  uint16_t probe_rtt_start_ = 0;
  uint16_t probe_rtt_min_ = 0;
  uint16_t established_min_rtt_ = 0;
  // The latest time that the peer's reports may still hold rounds before (the start of the round
  // in which startup last ended, or the end of the last round that filled neither its window nor
  // its pacer), while they may.
  uint16_t report_hold_stamp_ = 0;
  bool report_hold_pending_ = false;
  uint32_t locked_bw_ = 0;
  uint32_t locked_window_twentieths_ = 20;
  bool cwnd_filled_ = false;
  // The last packet sent filled the window: the window, not the application or the scheduler,
  // held the sending back.
  bool send_filled_window_ = false;
  // The window when the round's marker went out.
  uint32_t marker_window_ = 0;
  bool pacing_filled_ = false;
  // Rounds in a row (up to 2) that filled their window or their pacer.
  uint32_t filled_rounds_ = 0;
  bool utilized_in_round_ = false;
  bool incoming_utilized_ = false;
  bool latency_or_loss_elevated_ = false;
  bool app_limited_ = true;
  int32_t app_limited_countdown_ = 2;
  double probe_bw_reference_bw_ = -1.0;
  float loss_rate_ = 0.0f;
  uint32_t usage_rounds_ = 0;
  uint32_t rounds_since_adjust_ = 0;
  double growth_reference_bw_ = 0.0;
  uint16_t round_start_time_ = 0;
  // Growth-budget period, started by a window-gain step up.
  uint32_t scale_period_rounds_ = 0;
  uint16_t scale_period_start_ = 0;
  bool scale_period_active_ = false;
  // Queue trial, started by a step up: does the queue grow with the larger window?
  uint16_t queue_trial_base_latency_ = 0;
  uint32_t queue_trial_rounds_ = 0;
  uint16_t queue_trial_start_ = 0;
  bool queue_trial_active_ = false;
  // Cooldown after the queue trial stepped the gain down.
  uint32_t cooldown_rounds_ = 0;
  uint16_t cooldown_start_ = 0;
  bool cooldown_active_ = false;
  GateStats gate_stats_;
  GateStats gate_stats_snapshot_;
  // Per-packet pacer: credit in millionths of a byte (negative after a packet larger than what
  // was left) and when it was last brought up to date (0: never).
  int64_t pacer_credit_ = 0;
  int64_t pacer_updated_us_ = 0;
  // Bound from loss (0: none), lost bytes of this round, and whether it was cut this round.
  uint32_t loss_bound_ = 0;
  uint32_t lost_in_round_ = 0;
  bool loss_cut_in_round_ = false;
  // Bytes acknowledged over the last three rounds' time (startup's rate on a short path).
  BandwidthEstimator recent_round_rate_{3};
  // Startup: the best delivered rate of the last rounds so far, and rounds without 10 %
  // growth over it.
  double startup_best_round_rate_ = 0;
  // ... on a stream, what the last round acknowledged and how long it lasted.
  uint32_t startup_round_acked_ = 0;
  uint16_t startup_round_ms_ = 0;
  uint32_t startup_flat_rounds_ = 0;
  // ... and the window the last round's marker went out with.
  uint32_t startup_round_window_ = 0;
  // The last round with enough latency samples showed a queue (RoundShowsQueue).
  bool startup_queue_seen_ = false;
  bool stream_transport_ = false;
  bool stream_path_lossy_ = false;
  bool stream_path_queued_ = false;
  double stream_path_rate_ = 0;
};

}  // namespace brevanto

#endif  // NET_BBR_CONGESTION_CONTROL_H_
