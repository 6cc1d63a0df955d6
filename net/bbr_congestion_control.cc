#include "net/bbr_congestion_control.h"

#include <algorithm>
#include <cmath>

#include "base/packet.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace {

// The window a connection starts with; startup grows it by what is acknowledged.
constexpr uint32_t kInitialWindow = 20000;
constexpr uint32_t kMinWindow = 1000;
// The least target window while the estimate is only a guess.
constexpr uint32_t kGuessWindow = 375000;
// Startup paces its window over half the minimum round trip, and grows it by this share of
// what is acknowledged.
constexpr double kStartupPacingGain = 2.0;
constexpr uint32_t kStartupGrowthShare = 4;
// Startup ends when the round's lowest latency sits this far above the minimum (at least the
// ms below, else an eighth of the minimum): a queue has begun to build.
constexpr uint16_t kStartupQueueMs = 4;
// ... judged once the round has this many latency samples.
constexpr uint32_t kStartupQueueSamples = 4;
// ... or when the delivered rate of three window-limited rounds grew less than 10 % (the
// window grows 25 % a round).
constexpr double kStartupGrowth = 1.1;
constexpr uint32_t kStartupFlatRounds = 3;
// ... a round being window-limited when it acknowledged at least this many quarters of the
// window its marker went out with.
constexpr uint64_t kStartupFullRoundQuarters = 3;
// The in-flight cap: this many delivered-rate round trips, the round trip taken a few ms long.
constexpr double kCapRoundTrips = 2.0;
constexpr uint32_t kCapMarginMs = 5;
// ... on a stream transport one round trip and a queue of this many ms, or of an eighth of the
// minimum round trip on a long path: the flight the path needs (the round trip, the peer's
// acknowledgement hold) and a little of its buffer, which two round trips overran on a link
// with a buffer of 50 ms. What the application offers beyond it waits on this side, where it
// costs that one flow a packet, instead of in a buffer that overflows and stalls the whole
// stream behind the lost segment for a round trip.
constexpr uint32_t kStreamCapQueueMs = 15;
// ... or as long as the shortest of the last rounds (a packet sent to its acknowledgement),
// which is longer than the minimum round trip by the time the peer holds its acknowledgements
// (up to 10 ms, and longer on a busy peer): on a path of a millisecond the flight has to cover
// that hold, or the cap delivers less than the estimate and each sample lowers it. The round
// counts up to this long only, so that on longer paths, which the margin already covers, a
// standing queue does not lift the cap.
constexpr uint32_t kCapMaxRoundMs = 15;
// A path whose minimum round trip is shorter than this is short: the peer's acknowledgement
// hold (10 ms), not the path, sets the length of its rounds.
constexpr uint16_t kShortPathMs = 5;
// Floor of the cap and of the loss bound: a few full-size packets.
constexpr uint32_t kMinCap = 6000;
// A round whose losses pass 2 % of the in-flight (and about six packets: a 1 % random loss
// rarely does) bounds in-flight at this share of what was in flight, but not below 1.25
// bandwidth-delay products, which a random loss says nothing against; each later
// window-limited round without such loss lifts the bound by a packet.
constexpr float kLossBoundFactor = 0.85f;
constexpr double kLossBoundFloorBdp = 1.25;
constexpr uint32_t kLossBoundGrowth = 1500;
constexpr uint32_t kLossCutMinBytes = 8000;
constexpr uint32_t kLossCutShare = 50;
// The pacer's burst allowance: this much of the rate, and at least two full-size packets.
constexpr int64_t kPacerBurstMs = 2;
constexpr int64_t kMinPacerBurst = 3000;
// The pacer counts its credit in millionths of a byte: a microsecond at the rate is exact.
constexpr int64_t kMicro = 1000000;
constexpr float kMaxWindowGain = 8.0f;
constexpr float kMinProbePacingGain = 1.2f;
constexpr float kMaxProbePacingGain = 2.0f;
constexpr float kPacingGainStep = 0.1f;
// In probing the pacer, not the window, holds the queue this side builds: a round whose lowest
// round trip shows a queue from the target on paces at the estimate (from twice the target:
// below it, to drain), one below it at the probing gain, at most this much. The target is a few
// ms, or an eighth of the minimum round trip on a long path.
constexpr uint16_t kQueueTargetMs = 5;
constexpr float kQueueProbeGain = 1.25f;
constexpr float kQueueCruiseGain = 1.0f;
constexpr float kQueueDrainGain = 0.9f;
// Minimum RTT older than this sends the connection to probe it again.
constexpr uint16_t kMinRttExpiryMs = 10000;
// The span of the peer's receive rate in its feedback.
constexpr uint32_t kPeerReportSpanMs = 1000;
// Loss fraction above which a round counts as lossy.
constexpr float kLossyFraction = 0.005f;
// 0.95 of the startup baseline, as the plateau test has always compared it.
constexpr double kPlateauFloor = 0.9499999992549419;
// Startup ends after this many round ends with elevated latency, or with loss alone. The
// latency read lags its round (the least of the recent samples), and on a long path each round
// grows the window a quarter: a third round of elevated latency let a 10 Mbit/s, 120-ms link
// queue 60-110 ms, and every later packet of the flows it carried waited that long at the far
// end for it. Random loss says nothing of a queue; a long, fast path needs its rounds to grow.
constexpr uint32_t kStartupExitElevatedTicks = 2;
constexpr uint32_t kStartupExitLossyTicks = 3;
constexpr uint32_t kStartupExitPlateauTicks = 5;
constexpr uint32_t kRoundsBetweenAdjustments = 3;
constexpr uint32_t kScalePeriodRounds = 29;
constexpr uint16_t kScalePeriodMs = 3000;
constexpr uint32_t kQueueTrialRounds = 5;
constexpr uint16_t kQueueTrialMs = 1500;
constexpr uint32_t kCooldownRounds = 23;
constexpr uint16_t kCooldownMs = 3000;

// Rates as the log lines show them.
double BpsToMbps(double bytes_per_second) { return bytes_per_second * 8 / 1048576; }

uint32_t SaturateToU32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

uint16_t Age16(uint16_t now, uint16_t then) { return static_cast<uint16_t>(now - then); }

// The round's latency samples carry 4 ms on top of the latency they measured.
uint32_t MeasuredLatency(uint32_t sample) { return sample >= 4 ? sample - 4u : 0u; }

}  // namespace

// ---- Estimators.

void BBRCongestionControl::BandwidthEstimator::SetNumSamples(uint64_t count) {
  num_samples_ = std::clamp<uint64_t>(count, 1, kCapacity);
  while (count_ > num_samples_) RemoveOldest();
}

void BBRCongestionControl::BandwidthEstimator::RemoveOldest() {
  bytes_sum_ -= bytes_[first_];
  duration_sum_ -= durations_[first_];
  first_ = (first_ + 1) % kCapacity;
  --count_;
}

void BBRCongestionControl::BandwidthEstimator::AddSample(uint32_t bytes, uint16_t duration_ms) {
  while (count_ >= num_samples_) RemoveOldest();
  const uint32_t slot = (first_ + count_) % kCapacity;
  bytes_[slot] = bytes;
  durations_[slot] = duration_ms;
  ++count_;
  bytes_sum_ += bytes;
  duration_sum_ += duration_ms;
  estimate_ = duration_sum_ == 0 ? 0 : bytes_sum_ * 1000 / duration_sum_;
}

void BBRCongestionControl::RttAverager::Reset() {
  count_ = 0;
  sum_ = 0;
  min_ = 0xFFFF;
  max_ = 0;
}

uint16_t BBRCongestionControl::RecentRtts::Min() const {
  if (count_ == 0) return 0;
  uint16_t lowest = 0xFFFF;
  for (uint32_t i = 0; i < count_; ++i) lowest = std::min(lowest, values_[i]);
  return lowest;
}

// ---- Construction.

BBRCongestionControl::BBRCongestionControl() { ChangeMode(BBR_STARTUP); }

// ---- Estimates and thresholds.

double BBRCongestionControl::WarmStartEstimate() const {
  const uint16_t min_rtt = GetMinRtt();
  return min_rtt <= 150 ? 2500000.0 : 375000000.0 / min_rtt;
}

double BBRCongestionControl::GetEstimatedBandwidth() const {
  if (locked_bw_ != 0) return locked_bw_;
  const double best = max_bw_filter_.GetBest();
  if (full_bw_reached_ || estimate_trusted_) return best;
  return std::max(best, WarmStartEstimate());
}

uint16_t BBRCongestionControl::TransferLatencyForBytes(double bytes) const {
  const double estimate = GetEstimatedBandwidth();
  if (!(estimate > 0)) return 250;
  const double ms = std::round(1000 * std::min(2.5, bytes / estimate));
  return static_cast<uint16_t>(std::min(250.0, ms));
}

uint16_t BBRCongestionControl::GetTransferLatencyAdjustment() const {
  return TransferLatencyForBytes(static_cast<double>(Packet::JUMBO_PACKET_LENGTH));
}

uint16_t BBRCongestionControl::GetObservedTransferLatency() const {
  return TransferLatencyForBytes(std::max<uint32_t>(1280, max_packet_filter_.GetBest()));
}

uint32_t BBRCongestionControl::GetAdaptiveLatencyThreshold(float fraction, uint32_t floor) const {
  const uint32_t scaled = static_cast<uint32_t>(fraction * static_cast<float>(GetMinRtt()));
  return std::max(floor, scaled);
}

bool BBRCongestionControl::IsLatencyHigh(uint32_t latency) const {
  if (GetMinRtt() == 0) return false;
  return latency > uint32_t{GetBaseLatency()} + GetHighLatencyThreshold() + GetTransferLatencyAdjustment();
}

uint32_t BBRCongestionControl::ElevatedLatencyMargin() const {
  const uint32_t scaled = static_cast<uint32_t>(0.1f * static_cast<float>(GetMinRtt()));
  return std::max<uint32_t>(10, std::max<uint32_t>(scaled, GetObservedTransferLatency()));
}

bool BBRCongestionControl::IsLatencyElevated(uint32_t a, uint32_t b) const {
  if (GetMinRtt() == 0) return false;
  return std::min(a, b) > uint32_t{GetBaseLatency()} + ElevatedLatencyMargin();
}

uint32_t BBRCongestionControl::ScaleDecreaseBar() const {
  return uint32_t{GetBaseLatency()} + GetScaleDecreaseLatencyThreshold() + GetTransferLatencyAdjustment();
}

uint32_t BBRCongestionControl::AcceptableBar() const {
  return uint32_t{GetBaseLatency()} + GetAcceptableLatencyThreshold();
}

bool BBRCongestionControl::IsShortPath() const {
  const uint16_t min_rtt = GetMinRtt();
  return min_rtt != 0 && min_rtt < kShortPathMs;
}

uint32_t BBRCongestionControl::CapRoundTripMs() const {
  const uint32_t min_rtt = GetMinRtt();
  const uint32_t round = round_duration_filter_.GetBest();
  return std::max(min_rtt + kCapMarginMs, std::min(round, kCapMaxRoundMs));
}

uint32_t BBRCongestionControl::RateCap() const {
  const double best = max_bw_filter_.GetBest();
  if (!full_bw_reached_ || mode_ == BBR_LOCKED || !(best > 0) || GetMinRtt() == 0) return 0xFFFFFFFFu;
  if (stream_transport_) {
    // On a lossy path the flight also holds what waits behind a lost segment until the kernel
    // has resent it. The loss is seen a round trip after the segment left and the resent one
    // arrives later still, so that wait is two round trips more: with less, every loss stops
    // the sending while the flows' packets wait in the read queue and its drop law takes them.
    // A resent segment lost again is seen another round trip on, by what was sent after it.
    return std::max(kMinCap, StreamFlight(stream_path_lossy_ ? 3 : 0));
  }
  const double bdp = best * CapRoundTripMs() / 1000;
  return std::max(kMinCap, SaturateToU32(kCapRoundTrips * bdp));
}

uint32_t BBRCongestionControl::StreamFlight(uint32_t waits) const {
  const uint32_t round_ms = CapRoundTripMs();
  const uint32_t flight_ms = round_ms + std::max<uint32_t>(kStreamCapQueueMs, GetMinRtt() / 8) + waits * round_ms;
  return SaturateToU32(max_bw_filter_.GetBest() * flight_ms / 1000);
}

uint32_t BBRCongestionControl::InflightCap() const {
  const uint32_t cap = RateCap();
  return loss_bound_ != 0 ? std::min(cap, loss_bound_) : cap;
}

int64_t BBRCongestionControl::PacerBurstAllowance() const {
  return std::max<int64_t>(kMinPacerBurst, int64_t{pacing_rate_} * kPacerBurstMs / 1000);
}

void BBRCongestionControl::UpdatePacer(int64_t now_us) {
  const int64_t allowance = PacerBurstAllowance() * kMicro;
  if (pacing_rate_ == 0 || pacer_updated_us_ == 0 || now_us < pacer_updated_us_) {
    pacer_credit_ = allowance;
  } else {
    // A second earns more than any allowance; the clamp keeps a long idle from overflowing.
    const int64_t elapsed = std::min<int64_t>(now_us - pacer_updated_us_, 1000000);
    pacer_credit_ = std::min(allowance, pacer_credit_ + elapsed * int64_t{pacing_rate_});
  }
  pacer_updated_us_ = now_us;
}

int BBRCongestionControl::PacerDelayMs() const {
  if (HasAvailableBandwidth()) return 0;
  // Microseconds until the credit is above zero, rounded up to whole milliseconds.
  const int64_t us = (1 - pacer_credit_ + pacing_rate_ - 1) / pacing_rate_;
  return static_cast<int>(std::max<int64_t>(1, (us + 999) / 1000));
}

double BBRCongestionControl::EffectiveWindowMultiple() const {
  if (mode_ == BBR_LOCKED) return locked_window_twentieths_ / 20.0;
  const double multiple = (window_gain_ / base_window_gain_) * base_window_gain_;
  return mode_ == BBR_PROBE_RTT ? multiple / 2 : multiple;
}

// ---- Utilization tests.

// Each ratio x / y >= f is tested as x >= f * y (y > 0): no division on the per-packet path.
bool BBRCongestionControl::IsUtilizedAtRatio(float ratio, double send_rate) const {
  const double f = ratio;
  if (pacing_rate_ != 0 && pacing_bytes_ >= f * pacing_rate_) return true;
  if (congestion_window_ != 0 && bytes_in_flight_ >= f * congestion_window_) return true;
  const double best = max_bw_filter_.GetBest();
  return full_bw_reached_ && best > 0 && send_rate >= f * best;
}

bool BBRCongestionControl::AboveMinUsage(double send_rate) const {
  return bytes_in_flight_ >= std::max<uint32_t>(kMinWindow, congestion_window_ / 10) ||
         IsUtilizedAtRatio(0.1f, send_rate);
}

bool BBRCongestionControl::IsLowUsage() const {
  const bool pacing_mostly_used = pacing_rate_ != 0 && pacing_bytes_ >= uint64_t{pacing_rate_} * 3 / 4;
  return !pacing_mostly_used && bytes_in_flight_ < std::max<uint32_t>(kMinWindow, congestion_window_ / 10);
}

bool BBRCongestionControl::IsCongestionAndPacingFilled() const {
  return (pacing_rate_ != 0 && pacing_bytes_ >= pacing_rate_) ||
         (congestion_window_ != 0 && bytes_in_flight_ >= congestion_window_);
}

// ---- Window and pacing.

uint32_t BBRCongestionControl::GetTargetCongestionWindow(float gain, bool trusted) const {
  const uint16_t min_rtt = GetMinRtt();
  const double estimate = GetEstimatedBandwidth();
  const uint32_t latency =
      GetAcceptableLatencyThreshold() + GetBaseLatency() + TransferLatencyForBytes(Packet::JUMBO_PACKET_LENGTH) / 2;
  double window = estimate * latency / 1000 * gain;
  if ((window == 0 || !full_bw_reached_) && !trusted) {
    // While the estimate is a guess, the window is judged by a nominal rate instead.
    const double nominal = estimate > 625000 ? 1250000.0 : 125000.0;
    const double nominal_window = latency / 1000.0 * nominal;
    if (estimate < 125000) {
      window = std::min<double>(kGuessWindow, nominal_window) * gain;
    } else {
      window = std::max(std::max<double>(kGuessWindow, nominal_window) * gain, window);
    }
  }
  uint32_t target = SaturateToU32(std::ceil(window));
  // A path that holds less than one jumbo packet still gets room for two of them.
  const double jumbo = static_cast<double>(Packet::JUMBO_PACKET_LENGTH);
  const double bdp = min_rtt * estimate / 1000;
  if (bdp > 0 && bdp < jumbo && jumbo / bdp < 2) {
    target = std::max(target, SaturateToU32(2 * jumbo));
  }
  return std::max(kMinWindow, target);
}

void BBRCongestionControl::CalculateCongestionWindow(uint32_t acked, bool congested) {
  bool trusted = estimate_trusted_;
  if (!full_bw_reached_ && congested && !incoming_utilized_) {
    // Congestion in startup shows that the estimate is a measurement, not a guess, unless the
    // other direction's traffic fills the path: its queue delays this side's acknowledgements
    // too, and a side that carries only that traffic's acknowledgements measured their trickle.
    estimate_trusted_ = true;
    trusted = true;
  }
  const uint32_t target = GetTargetCongestionWindow(base_window_gain_, trusted);
  if (mode_ == BBR_LOCKED) {
    target_congestion_window_ = target;
    // In 64 bits: a large target times the multiple must not wrap into a tiny window.
    const uint64_t locked = uint64_t{target} * locked_window_twentieths_ / 20;
    congestion_window_ = static_cast<uint32_t>(std::clamp<uint64_t>(locked, kMinWindow, 0xFFFFFFFFu));
    return;
  }
  target_congestion_window_ = target;
  if (!full_bw_reached_) {
    // Startup grows the window by what is acknowledged (OnPacketAcked), from a small start;
    // a guessed target would send a burst far larger than a modem's buffer holds.
    congestion_window_ = std::max(kInitialWindow, congestion_window_);
    return;
  }
  float scaled = static_cast<float>(target) * window_gain_ / base_window_gain_;
  uint32_t desired = std::max(congestion_window_ / 2, SaturateToU32(scaled));
  if (mode_ == BBR_PROBE_RTT) {
    desired /= 2;
  } else if (StreamPathLossy()) {
    // On a lossy stream the window holds the round trip and the first wait behind a lost
    // segment (two round trips, as in the cap), so that the sending goes on at the paced rate
    // while the far end waits for the resent segment; the pacer, not the window, holds the
    // queue. Probing's first window, about a round trip at the estimate, stopped the sending
    // at each loss with the link idle and the flows' packets in the read queue: an upload over
    // a link with 1 % loss ran at 74-86 % of it for the seconds its window took to step up.
    desired = std::max(desired, StreamFlight(2));
  }
  const uint64_t grown = uint64_t{congestion_window_} + acked;
  uint32_t window = acked == 0 ? desired : static_cast<uint32_t>(std::min<uint64_t>(grown, desired));
  // The latency bars sit above anything a shallow buffer shows: without the cap the window
  // grows to several times what the link and its buffer hold.
  window = std::min(window, InflightCap());
  congestion_window_ = std::max(kMinWindow, window);
}

void BBRCongestionControl::CalculatePacingRate() {
  const double estimate = GetEstimatedBandwidth();
  const uint32_t before = pacing_rate_;
  const uint16_t min_rtt = GetMinRtt();
  if (min_rtt == 0 || !(estimate > 0)) {
    pacing_rate_ = 0;
  } else if (mode_ == BBR_STARTUP || !full_bw_reached_) {
    // Startup spreads its window over half the round trip instead of sending it at once.
    pacing_rate_ = std::max<uint32_t>(
        10000, SaturateToU32(kStartupPacingGain * static_cast<double>(GetCongestionWindow()) * 1000 / min_rtt));
  } else if (mode_ == BBR_LOCKED) {
    pacing_rate_ = locked_bw_;
  } else {
    const float gain = mode_ == BBR_PROBE_BW && queue_pacing_gain_ > 0 ? queue_pacing_gain_ : pacing_gain_;
    pacing_rate_ = std::max<uint32_t>(10000, SaturateToU32(std::round(estimate * gain)));
  }
  if (before == 0 && pacing_rate_ != 0) {
    pacer_credit_ = PacerBurstAllowance() * kMicro;
    pacer_updated_us_ = 0;
  }
}

// ---- Mode machine.

void BBRCongestionControl::ChangeMode(BBR_MODE mode) {
  mode_ = mode;
  queue_pacing_gain_ = 0;
  queue_trial_active_ = false;
  cooldown_active_ = false;
  if (window_gain_ > base_window_gain_) ++gate_stats_.step_downs;
  switch (mode) {
    case BBR_STARTUP:
      window_gain_ = base_window_gain_ = pacing_gain_ = 2.0f;
      // A connection that returns to startup keeps the window it has and grows from there.
      congestion_window_ = target_congestion_window_ = std::max(kInitialWindow, congestion_window_);
      full_bw_reached_ = false;
      last_round_bw_ = 0;
      startup_elevated_ticks_ = startup_plateau_ticks_ = 0;
      startup_best_round_rate_ = 0;
      startup_round_acked_ = startup_round_ms_ = 0;
      startup_flat_rounds_ = 0;
      startup_round_window_ = 0;
      startup_queue_seen_ = false;
      loss_bound_ = 0;
      probe_bw_reference_bw_ = -1.0;
      break;
    case BBR_DRAIN:
      window_gain_ = base_window_gain_ = 0.8f;
      pacing_gain_ = 1.0f;
      break;
    case BBR_PROBE_BW:
      window_gain_ = base_window_gain_ = 1.1f;
      pacing_gain_ = 1.2f;
      break;
    case BBR_PROBE_RTT:
      window_gain_ = base_window_gain_;
      pacing_gain_ = 1.0f;
      probe_rtt_done_ = probe_rtt_start_ = probe_rtt_min_ = 0;
      break;
    case BBR_LOCKED:
      window_gain_ = base_window_gain_ = pacing_gain_ = 1.0f;
      locked_window_twentieths_ = 20;
      full_bw_reached_ = estimate_trusted_ = true;
      break;
    default:
      RTC_LOG(LS_ERROR) << "Unknown bbr mode " << static_cast<int32_t>(mode);
      break;
  }
  if (mode >= BBR_STARTUP && mode <= BBR_LOCKED) growth_reference_bw_ = 0;
  CalculateCongestionWindow(0, false);
  CalculatePacingRate();
}

void BBRCongestionControl::SetLockedBw(uint32_t rate) {
  if (rate == locked_bw_) return;
  locked_bw_ = rate;
  ChangeMode(rate == 0 ? BBR_STARTUP : BBR_LOCKED);
}

void BBRCongestionControl::ResetToStartupDiscovery() {
  if (mode_ == BBR_LOCKED && locked_bw_ != 0) return;
  RTC_LOG(LS_INFO) << "Resetting to startup discovery mode";
  ChangeMode(BBR_STARTUP);
}

void BBRCongestionControl::SetStreamPathLossy(bool lossy) {
  if (lossy == stream_path_lossy_) return;
  stream_path_lossy_ = lossy;
  if (!lossy) return;
  if (full_bw_reached_) ResetToStartupDiscovery();
  // What is in flight went out under the old algorithm, whose window held it in the socket: its
  // round trips show that queue, not the path's. A queue counts again two rounds on, in a first
  // startup too.
  if (mode_ == BBR_STARTUP) filled_rounds_ = 0;
}

void BBRCongestionControl::CheckForStateChange(uint16_t now, uint16_t latency, bool elevated) {
  if (mode_ == BBR_LOCKED && locked_bw_ != 0) return;
  const uint16_t min_rtt = GetMinRtt();

  if (mode_ == BBR_PROBE_BW) {
    const double best = max_bw_filter_.GetBest();
    if (probe_bw_reference_bw_ < 0) {
      probe_bw_reference_bw_ = best;
    } else if (!elevated && best > 0) {
      const double diff = (best - probe_bw_reference_bw_) / best;
      // At any rate: a slow link whose estimate was left low (by a pause, or by rounds of
      // another flow's acknowledgements) regrows in probing by a few per cent a round, which
      // on a long round trip takes it ten seconds and more back to its rate.
      if (diff > 0.2) {
        RTC_LOG(LS_INFO) << "Large discrepancy, moving back to BBR_STARTUP: " << "Current Max Filter: "
                         << BpsToMbps(best) << ", Last Recorded Estimate: " << BpsToMbps(probe_bw_reference_bw_)
                         << ", Perc Diff: " << diff << ", avg lat: " << latency << ", min rtt: " << min_rtt
                         << ", conditions elevated: " << (elevated ? "true" : "false");
        RTC_LOG(LS_INFO) << "Resetting to startup discovery mode";
        ChangeMode(BBR_STARTUP);
      }
    }
  }

  // Startup that has blown the latency far past the base ends now, unless the peer's own
  // traffic explains it.
  if (!incoming_utilized_) {
    const uint16_t lowest = std::min(recent_rtts_.Min(), latency);
    const uint32_t bar = uint32_t{GetBaseLatency()} + 500 + GetTransferLatencyAdjustment();
    if (lowest > bar && mode_ != BBR_PROBE_RTT && !full_bw_reached_) CheckIfFullBandwidthReached(true, latency);
  }

  if (mode_ != BBR_PROBE_RTT && full_bw_reached_ && Age16(now, min_rtt_stamp_) > kMinRttExpiryMs) {
    ChangeMode(BBR_PROBE_RTT);
  }
  if (mode_ == BBR_PROBE_RTT) {
    ProbeMinRtt(now);
  } else if (mode_ == BBR_DRAIN) {
    if (bytes_in_flight_ <= GetTargetCongestionWindow(1.0f, false)) {
      RTC_LOG(LS_INFO) << "Moving to BBR_PROBE_BW state";
      ChangeMode(BBR_PROBE_BW);
    }
  } else if (mode_ == BBR_STARTUP && full_bw_reached_) {
    RTC_LOG(LS_INFO) << "Moving to BBR_DRAIN state";
    ChangeMode(BBR_DRAIN);
  }
}

void BBRCongestionControl::ProbeMinRtt(uint16_t now) {
  uint16_t min_rtt = GetMinRtt();
  const uint16_t duration = static_cast<uint16_t>(std::min<uint32_t>(2000, std::max<uint32_t>(20, min_rtt)));
  // 0 means "not started", so a probe that starts at time 0 is stamped 1.
  if (probe_rtt_start_ == 0) probe_rtt_start_ = now == 0 ? 1 : now;
  if (probe_rtt_done_ == 0) {
    if (bytes_in_flight_ < congestion_window_ || Age16(now, probe_rtt_start_) >= duration) {
      probe_rtt_done_ = static_cast<uint16_t>(now + duration);
    }
    return;
  }
  if (Packet::IsUint16LaterThan(probe_rtt_done_, now)) return;

  // A minimum that has risen for good replaces the old one.
  if (probe_rtt_min_ != 0 && probe_rtt_min_ > min_rtt + std::max(20, min_rtt / 8)) {
    min_rtt_filter_.Reset(probe_rtt_min_, now);
    min_rtt = probe_rtt_min_;
  }
  min_rtt_stamp_ = now;
  probe_rtt_start_ = 0;
  const uint16_t established = established_min_rtt_;
  if (established != 0 && min_rtt > established + std::max<uint32_t>(20, established)) {
    RTC_LOG(LS_INFO) << "Exiting rtt probe: min_rtt " << min_rtt << " rose above established " << established
                     << ", re-running STARTUP to rediscover";
    ChangeMode(BBR_STARTUP);
  } else {
    ChangeMode(BBR_PROBE_BW);
  }
}

void BBRCongestionControl::CheckIfFullBandwidthReached(bool elevated, uint16_t latency) {
  if (app_limited_) return;
  const double estimate = GetEstimatedBandwidth();
  if (estimate >= 1.1f * last_round_bw_) {
    last_round_bw_ = estimate;
    RTC_LOG(LS_INFO) << "Exceeded target, setting last_round_bw_ to " << BpsToMbps(estimate);
    startup_elevated_ticks_ = startup_plateau_ticks_ = 0;
    return;
  }
  // Latency grown by the sockets' loss recovery says nothing of the path's rate: startup ends
  // on its delivered rate, or on a queue the sockets see.
  if (LossRecoveryOnly()) return;
  const char* reason = nullptr;
  const uint32_t ticks_to_exit =
      IsLatencyElevated(recent_rtts_.Min(), latency) ? kStartupExitElevatedTicks : kStartupExitLossyTicks;
  if (elevated && ++startup_elevated_ticks_ >= ticks_to_exit) reason = "elevated";
  if (reason == nullptr) {
    const uint16_t min_rtt = GetMinRtt();
    const uint32_t half_margin = GetElevatedLatencyThreshold() / 2;
    const bool plateau = min_rtt != 0 && last_round_bw_ > 0 && estimate >= kPlateauFloor * last_round_bw_ &&
                         estimate < 1.1f * last_round_bw_ && latency > uint32_t{GetBaseLatency()} + half_margin;
    if (plateau) {
      if (++startup_plateau_ticks_ >= kStartupExitPlateauTicks) reason = "cap-plateau";
    } else if (startup_plateau_ticks_ > 0) {
      --startup_plateau_ticks_;
    }
  }
  if (reason == nullptr) return;
  ExitStartup(reason, latency);
}

void BBRCongestionControl::ExitStartup(const char* reason, uint16_t latency) {
  if (full_bw_reached_) return;
  // The best round of startup is a delivered rate; it starts the estimate when the filter's
  // mean of rounds still lags behind the growth.
  if (startup_best_round_rate_ > max_bw_filter_.GetBest()) StepBandwidthFilter(startup_best_round_rate_);
  full_bw_reached_ = true;
  estimate_trusted_ = true;
  established_min_rtt_ = GetMinRtt();
  HoldReportsUntilPast(round_start_time_);
  // Logged once the estimate is the measured one: before, it still had startup's floor.
  LogStartupExit(reason, GetEstimatedBandwidth(), latency);
}

void BBRCongestionControl::CheckStartupQueue() {
  if (full_bw_reached_ || mode_ != BBR_STARTUP || rtt_averager_.count() < kStartupQueueSamples) return;
  // A queue of this side's making needs this side to send all it may, in this round and in the
  // two before it, whose packets the samples time: with the window barely used (an idle
  // connection's keepalives, the first packets after a pause) they measure the path's own
  // stalls, and a round that sent only what the application had (a download's
  // acknowledgements) sees the queue of the other direction's traffic. Ending startup there
  // would start the estimate at the application's rate.
  if (uint64_t{bytes_in_flight_} * 4 < congestion_window_ || !(cwnd_filled_ || pacing_filled_) ||
      filled_rounds_ < 2 || incoming_utilized_) {
    return;
  }
  if (RoundShowsQueue()) ExitStartup("queue", static_cast<uint16_t>(MeasuredLatency(rtt_averager_.min())));
}

bool BBRCongestionControl::RoundShowsQueue() const {
  const uint16_t min_rtt = GetMinRtt();
  if (min_rtt == 0 || rtt_averager_.count() < kStartupQueueSamples || LossRecoveryOnly()) return false;
  // The least of the round's samples only falls as more arrive, so once it is above the bar
  // the round has seen a queue.
  const uint32_t lowest = MeasuredLatency(rtt_averager_.min());
  return lowest > uint32_t{min_rtt} + std::max<uint32_t>(kStartupQueueMs, min_rtt / 8);
}

void BBRCongestionControl::CheckStartupRound(uint32_t acked, uint16_t duration, uint16_t round_min) {
  if (full_bw_reached_ || mode_ != BBR_STARTUP) return;
  // On a short path, the rate of the last few rounds together: there a round that caught two
  // of the peer's acknowledgements in a few ms shows several times the rate, and the best of
  // such rounds would start the estimate far above the path.
  const double rate = HeldToStreamPathRate(IsShortPath() ? static_cast<double>(recent_round_rate_.CurrentEstimate())
                                                         : static_cast<double>(acked) * 1000 / duration);
  // On a stream a lost segment holds what follows it for a round trip: the round that waits
  // lasts longer than the one before it, with no queue to show, and the round after it
  // acknowledges in one round trip all that waited. The wait is not the path: three such
  // rounds ended startup at a sixth of the link. The round after it still counts as growth,
  // but its rate is the two rounds' together: over its own duration it showed up to twice the
  // link, and startup left the estimate there (a download's first second overflowed the
  // link's buffer).
  bool waited = false;
  double measured = rate;
  if (stream_transport_ && !IsShortPath()) {
    waited = !startup_queue_seen_ && uint32_t{duration} * 4 > uint32_t{startup_round_ms_} * 5;
    if (uint32_t{startup_round_ms_} * 4 > uint32_t{duration} * 5) {
      measured = HeldToStreamPathRate(static_cast<double>(uint64_t{acked} + startup_round_acked_) * 1000 /
                                      (uint32_t{duration} + startup_round_ms_));
    }
    startup_round_acked_ = acked;
    startup_round_ms_ = duration;
  }
  // A round acknowledges what was in flight when its marker left. Only a round that brought
  // back most of the window counts as flat: it measured the window on the path. A round whose
  // window filled only at some moment (the bursts of an inner flow in its own slow start, whose
  // acknowledgements wait for the far end's reordering) measured that flow's pauses; ended
  // there, startup left the link at a fraction of its rate, and an inner flow that judges its
  // own startup by the delivered rate settled on that fraction as well. A flat round that shows
  // a queue of this side's making counts too, however much of the window it used: the path is
  // full. A slow link that the scheduler fills only now and then grew on into its buffer else.
  // Without a queue, a flat round says the path is full only when its window grew over the
  // round before's: on a stream the window grows only on a flight whose last send filled it,
  // and a connection the scheduler fed in an inner flow's bursts, or only now and then beside
  // a faster link, brought back the same window round after round, so the plateau measured
  // that window (38 KB on a 20 Mbit/s link) rather than the path.
  const bool window_grew =
      static_cast<double>(marker_window_) >= kStartupGrowth * static_cast<double>(startup_round_window_);
  startup_round_window_ = marker_window_;
  const bool window_limited =
      cwnd_filled_ &&
      ((window_grew && uint64_t{acked} * 4 >= uint64_t{marker_window_} * kStartupFullRoundQuarters) ||
       (startup_queue_seen_ && !incoming_utilized_));
  if (rate >= kStartupGrowth * startup_best_round_rate_) {
    startup_best_round_rate_ = std::max(startup_best_round_rate_, measured);
    startup_flat_rounds_ = 0;
  } else if (window_limited && !waited && ++startup_flat_rounds_ >= kStartupFlatRounds) {
    ExitStartup("delivered-plateau", round_min);
  }
}

void BBRCongestionControl::LogStartupExit(const char* reason, double estimate, uint16_t latency) const {
  const uint32_t margin = std::max(GetElevatedLatencyThreshold(), uint32_t{GetObservedTransferLatency()});
  const uint64_t percent = congestion_window_ == 0 ? 0 : uint64_t{bytes_in_flight_} * 100 / congestion_window_;
  RTC_LOG(LS_INFO) << "STARTUP exit (" << reason << "): est = " << BpsToMbps(estimate)
                   << " Mbps, last_round = " << BpsToMbps(last_round_bw_) << " Mbps, ticks = "
                   << startup_elevated_ticks_ << "/" << startup_plateau_ticks_ << ", lat = " << latency << " avg / "
                   << recent_rtts_.Min() << " min" << ", min_rtt = " << GetMinRtt() << ", bar = " << GetBaseLatency()
                   << " + " << margin << ", window = " << bytes_in_flight_ << "/" << congestion_window_ << " ("
                   << percent << "%), gain = " << window_gain_;
}

// ---- Latency samples.
//
// The private steps of the per-packet paths are inline so that the compiler may fold them into
// their callers (it may not for ordinary members of a position-independent library).

void BBRCongestionControl::OnRttSample(uint16_t now, uint16_t sample, uint16_t averaged, uint16_t jitter,
                                       double send_rate) {
  if (averaged != 0) {
    const uint16_t min_rtt = GetMinRtt();
    if (averaged < min_rtt || min_rtt == 0) UpdateRttFilter(now, averaged, send_rate);
    jitter_filter_.Update(jitter, now);
  }
  if (sample != 0) {
    rtt_averager_.AddSample(static_cast<uint16_t>(sample + 4));
    UpdateLatencyWindow(now, averaged, send_rate);
    CheckStartupQueue();
  }
}

inline void BBRCongestionControl::UpdateLatencyWindow(uint16_t now, uint16_t averaged, double send_rate) {
  if (rtt_averager_.count() < 6) {
    if (averaged != 0) recent_rtts_.AddSample(averaged);
    return;
  }
  const uint16_t average = rtt_averager_.Average();
  uint16_t value;
  if (averaged != 0 && average > averaged) {
    value = averaged;
  } else {
    if (average == 0) return;
    value = average;
  }
  recent_rtts_.AddSample(value);
  if (value <= GetMinRtt()) UpdateRttFilter(now, value, send_rate);
}

inline void BBRCongestionControl::UpdateRttFilter(uint16_t now, uint16_t rtt, double send_rate) {
  if (rtt == 0) return;
  const uint16_t min_rtt = GetMinRtt();
  if (min_rtt != 0 && rtt >= min_rtt && (incoming_utilized_ || IsUtilizedAtRatio(0.3f, send_rate))) {
    // A busy connection can't see its minimum; keep the old one from expiring.
    min_rtt_filter_.Update(min_rtt, now);
    return;
  }
  min_rtt_filter_.Update(rtt, now);
  if (GetMinRtt() >= rtt) min_rtt_stamp_ = now;
}

// ---- Sending and pacing.

bool BBRCongestionControl::OnPacketSent(uint32_t bytes) {
  bytes_in_flight_ += bytes;
  total_sent_bytes_ += bytes;
  pacing_bytes_ += bytes;
  if (pacing_rate_ != 0) pacer_credit_ -= int64_t{bytes} * kMicro;
  max_packet_filter_.Update(bytes, round_count_);
  ++packets_in_flight_;
  if (pacing_rate_ != 0 && pacing_bytes_ >= pacing_rate_) pacing_filled_ = true;
  send_filled_window_ = bytes_in_flight_ >= congestion_window_;
  if (send_filled_window_) cwnd_filled_ = true;
  if (round_marker_pending_) return false;
  round_marker_pending_ = true;
  marker_window_ = congestion_window_;
  return true;
}

void BBRCongestionControl::ClearPacingWindow(double send_rate) {
  if (!IsFullyUtilized(send_rate)) utilized_in_round_ = false;
  pacing_bytes_ = 0;
  if ((app_limited_ || app_limited_countdown_ > 0) && bytes_in_flight_ != 0 && !incoming_utilized_) {
    if (app_limited_countdown_-- <= 1) app_limited_ = false;
  }
}

void BBRCongestionControl::ClearInflight() {
  bytes_in_flight_ = 0;
  packets_in_flight_ = 0;
  send_filled_window_ = false;
  round_marker_pending_ = false;
}

void BBRCongestionControl::InitializeWindow(uint32_t window, double bandwidth) {
  congestion_window_ = window;
  if (window <= 999) {
    congestion_window_ = kInitialWindow;
    full_bw_reached_ = false;
  }
  pacing_rate_ = 0;
  round_count_ = 1;
  utilized_in_round_ = false;
  estimate_trusted_ = false;
  max_bw_filter_.Reset(bandwidth, 1);
  max_bw_filter_.Update(bandwidth, 1);
  RTC_LOG(LS_INFO) << "InitializeWindow, congestion = " << window << ", bw = " << bandwidth
                   << ", best = " << max_bw_filter_.GetBest();
}

// ---- Packets leaving flight.

inline bool BBRCongestionControl::RemoveFromFlight(uint32_t bytes, double send_rate) {
  const bool above = AboveMinUsage(send_rate);
  const bool full = IsFullyUtilized(send_rate);
  const uint32_t before = bytes_in_flight_;
  bytes_in_flight_ = bytes >= before ? 0 : before - bytes;
  if (full) {
    utilized_in_round_ = true;
  } else if (!utilized_in_round_ && (bytes >= before || incoming_utilized_)) {
    // Drained without having been fully used: what follows measures the application, not
    // the path.
    app_limited_ = true;
    app_limited_countdown_ = 2;
  }
  if (packets_in_flight_ > 0) --packets_in_flight_;
  return above;
}

void BBRCongestionControl::OnPacketAcked(uint16_t now, uint32_t bytes, double send_rate, uint16_t latency,
                                         bool round_marker) {
  total_acked_bytes_ += bytes;
  // Startup grows the window by a quarter of what is acknowledged (a quarter more each round
  // trip) while the window is what limits the sending, from when the minimum round trip is
  // known: until then it is neither paced nor watched for a queue. Doubling each round trip
  // overran a buffer shorter than the round trip by up to a window before the queue showed.
  // With the window not filled this round, a queue this round or the last one showed stops the
  // growth: a connection the scheduler keeps below its window (beside faster links) grew it
  // round after round while its queue, which ends startup only for a filled window, went
  // unheeded until the link's buffer overflowed.
  // On a stream a queue stops the growth also with the window filled: the rounds until the
  // queue ends startup would add half a window to a buffer that may not hold it. And there only
  // an acknowledgement of a flight whose last send filled the window grows it: half in flight
  // (or a window filled once in the round) let a link the scheduler kept below its window,
  // beside a faster one, grow it to twice its flight with no queue to show, until the
  // scheduler turned to it and sent all of it into the link's buffer at once (an overflow the
  // outer stream stalls behind).
  const bool queued = startup_queue_seen_ || RoundShowsQueue();
  const bool window_limits =
      stream_transport_ ? send_filled_window_ : uint64_t{bytes_in_flight_} * 2 >= congestion_window_;
  if (!full_bw_reached_ && mode_ == BBR_STARTUP && GetMinRtt() != 0 && window_limits &&
      !(queued && (stream_transport_ || !cwnd_filled_))) {
    congestion_window_ += bytes / kStartupGrowthShare;
  }
  const bool above = RemoveFromFlight(bytes, send_rate);
  UpdateLatencyWindow(now, latency, send_rate);
  if (!round_marker) return;
  round_marker_pending_ = false;
  OnAckedRoundEnd(now, send_rate, latency, above);
}

void BBRCongestionControl::OnPacketUnsuccessful(uint16_t now, uint32_t bytes, double send_rate, uint16_t latency,
                                                bool round_marker) {
  const bool above = RemoveFromFlight(bytes, send_rate);
  if (!round_marker) return;
  round_marker_pending_ = false;
  OnLossRoundEnd(now, send_rate, latency, above);
}

void BBRCongestionControl::OnPacketLost(uint16_t now, uint32_t bytes, double send_rate, uint16_t latency,
                                        bool round_marker) {
  const uint32_t in_flight = bytes_in_flight_;
  lost_in_round_ += bytes;
  // A few random losses are no sign of a full path; more than 2 % of what is in flight is.
  const bool heavy = lost_in_round_ >= std::max(kLossCutMinBytes, in_flight / kLossCutShare);
  // In startup only a loss beside a queue (latency above the minimum) says the path is full: a
  // random loss on an empty path would end it early. On a lossy stream whose sockets show no
  // queue, what is taken as lost waited behind a lost segment, and that wait is what raised the
  // latency: startup ending there left the estimate at a sixth of the link for seconds.
  const uint16_t min_rtt = GetMinRtt();
  const bool queued = !LossRecoveryOnly() &&
                      (min_rtt == 0 || rtt_averager_.count() == 0 ||
                       uint32_t{rtt_averager_.max()} > uint32_t{min_rtt} + 4 + std::max<uint32_t>(2, min_rtt / 16));
  if (heavy && queued && !full_bw_reached_ && mode_ == BBR_STARTUP) ExitStartup("loss", latency);
  if (heavy && full_bw_reached_ && mode_ != BBR_LOCKED && !loss_cut_in_round_) {
    // What was in flight overran the path: stay below it until rounds without loss lift it.
    loss_cut_in_round_ = true;
    // On a short path the round trip here is the round as the cap counts it: there 1.25
    // minimum round trips of the rate is a fraction of what one round (the peer's
    // acknowledgement hold) delivers, and the bound would hold the connection to that fraction.
    const uint32_t round_ms = IsShortPath() ? CapRoundTripMs() : GetMinRtt();
    const double bdp = max_bw_filter_.GetBest() * round_ms / 1000;
    loss_bound_ = std::max(kMinCap, SaturateToU32(std::max(static_cast<double>(in_flight) * kLossBoundFactor,
                                                           kLossBoundFloorBdp * bdp)));
    congestion_window_ = std::max(kMinWindow, std::min(congestion_window_, InflightCap()));
  }
  OnPacketUnsuccessful(now, bytes, send_rate, latency, round_marker);
}

// ---- Round ends.

void BBRCongestionControl::OnAckedRoundEnd(uint16_t now, double send_rate, uint16_t latency, bool above) {
  const uint32_t acked = static_cast<uint32_t>(total_acked_bytes_ - round_start_acked_bytes_);
  if (rtt_averager_.count() == 0) {
    rtt_averager_.Reset();
    UpdateForRoundEnd(now, acked, latency, false, false);
    return;
  }
  const uint16_t average = rtt_averager_.Average();
  const uint16_t round_min = rtt_averager_.min();
  // A round whose least sample shows no queue has seen the minimum again, busy or not: the
  // round-trip probe, which halves the window for a round trip or two to see it, would learn
  // nothing there, and on a slow link it took a quarter of the rate for a quarter of a second
  // every 10 s.
  const bool judged = rtt_averager_.count() >= kStartupQueueSamples;
  const bool shows_queue = judged && RoundShowsQueue();
  const bool minimum_seen = judged && GetMinRtt() != 0 && !shows_queue;
  if (judged) startup_queue_seen_ = shows_queue;
  if (stream_transport_ && startup_queue_seen_ && mode_ == BBR_STARTUP && !full_bw_reached_ && !incoming_utilized_ &&
      congestion_window_ > bytes_in_flight_) {
    // A window that only half fills leaves the flight to the application, whose own window (an
    // inner TCP flow's, still in its slow start) grows on until the path's buffer overflows:
    // a loss the inner flow never sees, while the stream stalls behind it. Held at what is in
    // flight, the next rounds fill the window and the queue ends startup.
    congestion_window_ = std::max(kInitialWindow, bytes_in_flight_);
  }
  rtt_averager_.Reset();
  UpdateQueuePacing(round_min);
  if (average == 0 || round_start_time_ == 0) {
    UpdateForRoundEnd(now, acked, latency, false, false);
    return;
  }

  UpdateRttFilter(now, average, send_rate);
  if (minimum_seen && mode_ != BBR_PROBE_RTT) min_rtt_stamp_ = now;
  if (mode_ == BBR_PROBE_RTT && (probe_rtt_min_ == 0 || probe_rtt_min_ > round_min)) probe_rtt_min_ = round_min;

  uint16_t duration = Age16(now, round_start_time_);
  if (duration == 0) duration = 1;
  round_duration_filter_.Update(duration, round_count_);
  ack_rate_estimator_.AddSample(acked, duration);
  send_rate_estimator_.AddSample(static_cast<uint32_t>(total_sent_bytes_ - round_start_sent_bytes_), duration);

  recent_round_rate_.AddSample(acked, duration);
  CheckStartupRound(acked, duration, round_min);

  // A: acknowledged rate, S: sent rate, D: delivered rate, G: the round's sample.
  double ack_rate, sent_rate, delivered;
  if (full_bw_reached_) {
    // The sample is what was delivered: the send rate counts lost bytes too, so loss would
    // raise the estimate.
    ack_rate = static_cast<double>(ack_rate_estimator_.CurrentEstimate());
    // The connection's rate is that of the last whole second: 0 until one has passed. Until
    // then the rounds' own figure keeps a connection that sends from looking idle, which
    // would keep every sample out of the filter and freeze the estimate where startup left it.
    sent_rate = send_rate > 0 ? send_rate : static_cast<double>(send_rate_estimator_.CurrentEstimate());
    delivered = mode_ == BBR_LOCKED ? send_rate : ack_rate;
  } else {
    ack_rate = static_cast<double>(ack_rate_estimator_.CurrentEstimate());
    sent_rate = static_cast<double>(send_rate_estimator_.CurrentEstimate());
    delivered = mode_ == BBR_LOCKED ? send_rate : ack_rate;
  }
  double sample = std::max(delivered, ack_rate);
  // On a lossy stream a resent segment releases at once all that waited behind it: a round that
  // acknowledges it counts more than the path delivered in its time. In startup a connection
  // that took over a lost one's flight, or started with a window saved from its network's last
  // connection, has much of it acknowledged in one short round: a 20 Mbit/s link left startup
  // at 104 and took a failover's whole backlog from the others. No round delivers faster than
  // its packets were sent (in startup the rates are both the rounds' own).
  if ((StreamPathLossy() || !full_bw_reached_) && sent_rate > 0) sample = std::min(sample, sent_rate);
  // The sent rate is what the sockets took, which their buffers let run ahead of the path: a
  // round of a 15 Mbit/s link sent and acknowledged at 23.6, and the estimate, above the link
  // for seconds, drew the slowest path's share to it.
  sample = HeldToStreamPathRate(sample);
  long_bw_filter_.Update(sample, round_count_);

  const double best = max_bw_filter_.GetBest();
  const bool used = above && sent_rate >= 0.02 * best;
  const bool low_usage = IsLowUsage();
  const bool utilized = (sent_rate >= 0.9 * best || delivered >= 0.9 * best || usage_rounds_ >= 11) && !low_usage &&
                        (cwnd_filled_ || pacing_filled_);

  const uint16_t recent_min = recent_rtts_.Min();
  bool high = false;
  bool elevated = false;
  if (GetMinRtt() != 0) {
    high = IsLatencyHigh(recent_min) && (full_bw_reached_ || sent_rate > ack_rate);
    elevated = IsLatencyElevated(recent_min, latency);
  }
  const bool lossy = loss_rate_ > kLossyFraction;
  elevated = elevated || lossy;
  latency_or_loss_elevated_ = elevated;
  const bool congested = lossy || high;

  if (!used && !elevated && !full_bw_reached_) startup_elevated_ticks_ = startup_plateau_ticks_ = 0;
  if (used) {
    ++usage_rounds_;
    ++rounds_since_adjust_;
  } else {
    usage_rounds_ = rounds_since_adjust_ = 0;
  }
  if (sample > best) rounds_since_adjust_ = 0;

  const uint16_t queue_latency =
      std::max<uint16_t>(static_cast<uint16_t>(std::ceil(recent_rtts_.Mean())), latency);
  if (scale_period_active_) {
    ++scale_period_rounds_;
    if (ScaleTrialElapsed(now)) scale_period_active_ = false;
  }
  UpdateQueueTrial(now);

  if (mode_ == BBR_PROBE_BW) {
    bool keep = true;
    if (pacing_filled_ && rounds_since_adjust_ >= kRoundsBetweenAdjustments) {
      if (congested && ScaleDecreaseBar() < recent_min) {
        pacing_gain_ = std::max(kMinProbePacingGain, pacing_gain_ - kPacingGainStep);
        keep = false;
      } else if (latency < AcceptableBar() && delivered >= 0.95 * best) {
        CalculatePacingGainRate(false);
        keep = false;
      }
    }
    if (used && mode_ == BBR_PROBE_BW && !app_limited_ && rounds_since_adjust_ >= kRoundsBetweenAdjustments) {
      AdaptWindowGain(now, congested, queue_latency);
    }
    if (!keep) rounds_since_adjust_ = 0;
  }

  if (mode_ == BBR_LOCKED && used && !app_limited_ && rounds_since_adjust_ >= kRoundsBetweenAdjustments) {
    const double ratio = delivered / locked_bw_;
    if (ratio > 1.1) {
      if (locked_window_twentieths_ > 1) --locked_window_twentieths_;
      rounds_since_adjust_ = 0;
    } else if (ratio < 0.9 && (cwnd_filled_ || pacing_filled_)) {
      ++locked_window_twentieths_;
      rounds_since_adjust_ = 0;
    }
  }

  // The gate: only samples of a used connection enter the bandwidth filter, and only those
  // that show the path (utilized or congested) or come close to the best.
  const bool candidate = used && sample > 0 && (mode_ != BBR_PROBE_RTT || sample > best);
  // A congested round shows the path only when this side sent all it could: otherwise the
  // latency is another flow's queue and the rate what the application had.
  const bool admitted =
      candidate && ((!app_limited_ && (utilized || (congested && SenderLimited()))) || sample >= 0.9 * best);
  RecordGateOutcome(admitted, utilized, congested);
  if (admitted) {
    if (!congested) sample = std::max(sample, 0.5 * best);
    usage_rounds_ = 0;
    ++round_count_;
    StepBandwidthFilter(sample);
    const double new_best = max_bw_filter_.GetBest();
    if (!full_bw_reached_ && !low_usage && !app_limited_ && sent_rate >= 0.99 * ack_rate &&
        (sent_rate >= 0.9 * new_best || delivered >= 0.9 * new_best)) {
      CheckIfFullBandwidthReached(elevated, latency);
    }
  } else if (used && sample > 0 && !low_usage && !full_bw_reached_ && congested) {
    CheckIfFullBandwidthReached(elevated, latency);
  }
  UpdateForRoundEnd(now, acked, latency, elevated, congested);
}

void BBRCongestionControl::OnLossRoundEnd(uint16_t now, double send_rate, uint16_t latency, bool above) {
  if (above) {
    ++usage_rounds_;
    ++rounds_since_adjust_;
  } else {
    usage_rounds_ = rounds_since_adjust_ = 0;
  }
  const double ack_rate = static_cast<double>(ack_rate_estimator_.CurrentEstimate());
  const double sent_rate = static_cast<double>(send_rate_estimator_.CurrentEstimate());
  const uint16_t recent_min = recent_rtts_.Min();
  const bool high =
      GetMinRtt() != 0 && IsLatencyHigh(recent_min) && (full_bw_reached_ || sent_rate > ack_rate);
  const bool lossy = loss_rate_ > kLossyFraction;

  if (rtt_averager_.count() > 0) {
    const uint16_t average = rtt_averager_.Average();
    UpdateRttFilter(now, average, send_rate);
    // A loss in a round whose every sample sat far above the base is the path's limit, when
    // this side filled its window or its pacer in that round. A round that sent only what the
    // application had (the acknowledgements of a download, say) sees the queue of the other
    // direction's traffic: taking its rate as the path's would bring the estimate down to it.
    const uint32_t high_bar =
        uint32_t{GetBaseLatency()} + GetHighLatencyThreshold() + GetTransferLatencyAdjustment();
    if (mode_ != BBR_PROBE_RTT && SenderLimited() && rtt_averager_.min() > high_bar &&
        sent_rate > 0.02 * max_bw_filter_.GetBest()) {
      ++round_count_;
      StepBandwidthFilter(ack_rate);
      if (!full_bw_reached_) {
        const bool elevated = IsLatencyElevated(average, latency) || lossy;
        if (!above && !elevated) startup_elevated_ticks_ = startup_plateau_ticks_ = 0;
        CheckIfFullBandwidthReached(elevated, latency);
      }
    }
  }
  const bool congested = lossy || high;

  if (mode_ == BBR_PROBE_BW) {
    bool keep = true;
    bool probing = true;
    if (pacing_filled_ && rounds_since_adjust_ >= kRoundsBetweenAdjustments) {
      if (congested && ScaleDecreaseBar() < recent_min && pacing_gain_ > kMinProbePacingGain) {
        pacing_gain_ = std::max(kMinProbePacingGain, pacing_gain_ - kPacingGainStep);
        keep = false;
      } else if (latency < AcceptableBar() && send_rate >= 0.95 * max_bw_filter_.GetBest() &&
                 pacing_gain_ < kMaxProbePacingGain) {
        CalculatePacingGainRate(false);
        keep = false;
        probing = mode_ == BBR_PROBE_BW;
      }
    }
    if (above && probing && !app_limited_ && rounds_since_adjust_ >= kRoundsBetweenAdjustments) {
      const uint16_t queue_latency =
          std::max<uint16_t>(static_cast<uint16_t>(std::ceil(recent_rtts_.Mean())), latency);
      AdaptWindowGain(now, congested, queue_latency);
    }
    if (!keep) rounds_since_adjust_ = 0;
  }
  UpdateForRoundEnd(now, 0, latency, true, congested);
}

void BBRCongestionControl::AdaptWindowGain(uint16_t now, bool congested, uint16_t queue_latency) {
  if (congested && ScaleDecreaseBar() < recent_rtts_.Min()) {
    if (window_gain_ > base_window_gain_) {
      StepWindowGainDown();
      ++gate_stats_.step_downs;
      growth_reference_bw_ = long_bw_filter_.GetBest();
      scale_period_active_ = false;
      queue_trial_active_ = false;
      rounds_since_adjust_ = 0;
    }
  } else if (MayStepWindowGainUp(now, queue_latency < GrowthBudgetCeiling())) {
    StepWindowGainUp(now);
    rounds_since_adjust_ = 0;
  }
}

void BBRCongestionControl::OnRecvBandwidthSample(uint16_t now, double recv_rate, double send_rate, uint16_t latency,
                                                 float loss) {
  const bool report_covers_full_rounds = ReportCoversOnlyFullRounds(now);
  recv_rate = HeldToStreamPathRate(recv_rate);
  // The peer's own traffic fills the link: its receive rate says nothing about this side.
  if (!utilized_in_round_ && incoming_utilized_) return;
  loss_rate_ = loss;
  const uint16_t recent_min = recent_rtts_.Min();
  const uint16_t value = recent_min != 0 ? recent_min : rtt_averager_.Average();
  bool high = false;
  bool elevated = false;
  if (GetMinRtt() != 0) {
    high = value > uint32_t{GetBaseLatency()} + GetHighLatencyThreshold() + GetTransferLatencyAdjustment();
    elevated = IsLatencyElevated(value, latency);
  }
  const bool lossy = loss > kLossyFraction;
  high = high || lossy;
  elevated = elevated || lossy;
  latency_or_loss_elevated_ = elevated;

  const double best = max_bw_filter_.GetBest();
  if (recv_rate > best) {
    ++round_count_;
    StepBandwidthFilter(recv_rate);
    if (!full_bw_reached_) CheckIfFullBandwidthReached(elevated, latency);
    CheckForStateChange(now, latency, elevated);
    CalculateCongestionWindow(0, high);
    CalculatePacingRate();
    return;
  }
  const bool above = AboveMinUsage(send_rate);
  if (!(high && above)) {
    if (!above && !elevated && !full_bw_reached_) startup_elevated_ticks_ = startup_plateau_ticks_ = 0;
    if (mode_ == BBR_PROBE_RTT) CheckForStateChange(now, latency, elevated);
    return;
  }
  if (mode_ == BBR_PROBE_RTT) {
    CheckForStateChange(now, latency, elevated);
    return;
  }
  ++round_count_;
  const double delivered = HeldToStreamPathRate(static_cast<double>(ack_rate_estimator_.CurrentEstimate()));
  if (!SenderLimited()) {
    // The peer received what this side had to send, behind a queue that is not its own: no
    // sign of the path's rate.
    StepBandwidthFilter(best);
  } else if (bytes_in_flight_ >= congestion_window_ && std::max(recv_rate, delivered) < 0.8 * best &&
             report_covers_full_rounds) {
    // A full window delivering far less than the best: the best is stale. The filter's
    // counter continues from the round count. The peer's figure is its receive rate over
    // the last whole second, which may hold a slower or idle part of it (before a failover
    // moved traffic here, or before the flow began): the best never drops below what the
    // last rounds delivered, or it would hold the connection below its own rate.
    max_bw_filter_.Reset(std::max(recv_rate, delivered), round_count_);
  } else {
    StepBandwidthFilter(recv_rate);
  }
  if (!full_bw_reached_) CheckIfFullBandwidthReached(elevated, latency);
  CheckForStateChange(now, latency, elevated);
  CalculateCongestionWindow(0, true);
  CalculatePacingRate();
}

bool BBRCongestionControl::ReportCoversOnlyFullRounds(uint16_t now) {
  // Startup's last rounds grew the rate: a report of the second they fall in shows the rate
  // they grew from, and drain's smaller window is full by design. Taken for a stale best,
  // they threw away the estimate startup had just measured (a 10 Mbit/s link fell from 8.5 to
  // 5.1 and took five seconds back to its rate). In the same way a connection that carried
  // little until a failover moved a lost connection's flight onto it has a full window at
  // once, while the report still holds the light second before, and its socket's own window,
  // shrunk while it was lightly used, takes rounds to regrow: a 10 Mbit/s, 120-ms link fell
  // from 9.6 to 3.9 and regrew by a tenth a second. Startup's own rounds may take a stale best
  // at any time. Once past, the hold is forgotten, so that the 16-bit clock's wrap never brings
  // it back.
  if (report_hold_pending_ && Age16(now, report_hold_stamp_) > kPeerReportSpanMs + GetMinRtt()) {
    report_hold_pending_ = false;
  }
  return !full_bw_reached_ || !report_hold_pending_;
}

void BBRCongestionControl::HoldReportsUntilPast(uint16_t stamp) {
  report_hold_stamp_ = stamp;
  report_hold_pending_ = true;
}

void BBRCongestionControl::StepBandwidthFilter(double sample) {
  max_bw_filter_.Update(sample, max_bw_filter_.GetLastUpdateTime() + 1);
}

void BBRCongestionControl::UpdateForRoundEnd(uint16_t now, uint32_t acked, uint16_t latency, bool elevated,
                                             bool congested) {
  round_start_acked_bytes_ = total_acked_bytes_;
  round_start_sent_bytes_ = total_sent_bytes_;
  round_start_time_ = now;
  ++round_count_;
  if (loss_bound_ != 0 && !loss_cut_in_round_ && cwnd_filled_) {
    loss_bound_ += kLossBoundGrowth;
    // Grown past the rate's own cap, it bounds nothing any more.
    if (loss_bound_ >= RateCap()) loss_bound_ = 0;
  }
  lost_in_round_ = 0;
  loss_cut_in_round_ = false;
  if (!full_bw_reached_ && window_gain_ < kMaxWindowGain && cwnd_filled_ && GetMinRtt() != 0 &&
      latency <= AcceptableBar() && rounds_since_adjust_ >= kRoundsBetweenAdjustments) {
    window_gain_ = std::min(kMaxWindowGain, static_cast<float>(window_gain_ + 0.125 * base_window_gain_));
    rounds_since_adjust_ = 0;
  }
  if (!cwnd_filled_ && !pacing_filled_) HoldReportsUntilPast(now);
  // The new round's filled flags start from the present state.
  filled_rounds_ = cwnd_filled_ || pacing_filled_ ? std::min<uint32_t>(filled_rounds_ + 1, 2) : 0;
  cwnd_filled_ = bytes_in_flight_ >= congestion_window_;
  pacing_filled_ = pacing_rate_ != 0 && pacing_bytes_ >= pacing_rate_;
  CheckForStateChange(now, latency, elevated);
  CalculateCongestionWindow(acked, congested);
  CalculatePacingRate();
}

// ---- Gains.

uint16_t BBRCongestionControl::QueueTargetMs() const {
  return std::max<uint16_t>(kQueueTargetMs, GetMinRtt() / 8);
}

void BBRCongestionControl::UpdateQueuePacing(uint16_t round_min) {
  const uint16_t min_rtt = GetMinRtt();
  // A round that the other direction's traffic shares sees that traffic's queue in its round
  // trips, and one this side did not fill says nothing of its own: the probing gain stays.
  if (mode_ != BBR_PROBE_BW || min_rtt == 0 || round_min == 0xFFFF || incoming_utilized_ || app_limited_) {
    queue_pacing_gain_ = 0;
    return;
  }
  const uint32_t lowest = MeasuredLatency(round_min);
  const uint32_t queue = lowest > min_rtt ? lowest - min_rtt : 0u;
  const uint32_t target = QueueTargetMs();
  if (queue >= 2 * target) {
    queue_pacing_gain_ = kQueueDrainGain;
  } else if (queue >= target) {
    queue_pacing_gain_ = kQueueCruiseGain;
  } else {
    // A probing round adds at most about the target to the queue: on a long path a quarter
    // more for a whole round would overrun a buffer of a few tens of ms.
    const float bounded = 1.0f + static_cast<float>(target) / static_cast<float>(min_rtt);
    queue_pacing_gain_ = std::min({pacing_gain_, kQueueProbeGain, bounded});
  }
}

void BBRCongestionControl::CalculatePacingGainRate(bool decrease) {
  if (mode_ != BBR_PROBE_BW) return;
  if (decrease) {
    pacing_gain_ = std::max(kMinProbePacingGain, pacing_gain_ - kPacingGainStep);
  } else if (!IsLowUsage() && pacing_filled_) {
    pacing_gain_ = std::min(kMaxProbePacingGain, pacing_gain_ + kPacingGainStep);
  }
}

void BBRCongestionControl::StepWindowGainDown() { window_gain_ = std::max(base_window_gain_, window_gain_ * 0.7f); }

void BBRCongestionControl::StepWindowGainUp(uint16_t now) {
  window_gain_ = std::min(kMaxWindowGain, window_gain_ * 1.25f);
  growth_reference_bw_ = long_bw_filter_.GetBest();
  scale_period_rounds_ = 0;
  scale_period_start_ = now;
  scale_period_active_ = true;
  queue_trial_base_latency_ = recent_rtts_.Min();
  queue_trial_rounds_ = 0;
  queue_trial_start_ = now;
  queue_trial_active_ = true;
  ++gate_stats_.step_ups;
}

bool BBRCongestionControl::InFreeGrowthZone() const { return base_window_gain_ * 2.5f > window_gain_; }

bool BBRCongestionControl::InGrowthCooldown(uint16_t now) const {
  return cooldown_active_ && cooldown_rounds_ <= kCooldownRounds && Age16(now, cooldown_start_) < kCooldownMs;
}

bool BBRCongestionControl::ScaleTrialElapsed(uint16_t now) const {
  return scale_period_rounds_ > kScalePeriodRounds || Age16(now, scale_period_start_) >= kScalePeriodMs;
}

bool BBRCongestionControl::MayStepWindowGainUp(uint16_t now, bool latency_ok) {
  if (window_gain_ >= kMaxWindowGain) return false;
  if (!cwnd_filled_) {
    ++gate_stats_.blocked_not_filled;
    return false;
  }
  if (!latency_ok) {
    ++gate_stats_.blocked_budget;
    return false;
  }
  if (queue_trial_active_) {
    ++gate_stats_.blocked_trial;
    return false;
  }
  if (InGrowthCooldown(now)) {
    ++gate_stats_.blocked_cooldown;
    return false;
  }
  if (InFreeGrowthZone()) return true;
  if (!ScaleTrialElapsed(now)) {
    ++gate_stats_.blocked_trial;
    return false;
  }
  if (growth_reference_bw_ <= 0) return true;
  if (growth_reference_bw_ * 1.05 < long_bw_filter_.GetBest()) return true;
  ++gate_stats_.blocked_no_gain;
  return false;
}

void BBRCongestionControl::UpdateQueueTrial(uint16_t now) {
  if (queue_trial_active_) {
    ++queue_trial_rounds_;
    if (queue_trial_rounds_ < 2) return;
    const bool expired = queue_trial_rounds_ > kQueueTrialRounds || Age16(now, queue_trial_start_) >= kQueueTrialMs;
    const uint16_t recent_min = recent_rtts_.Min();
    if (recent_min != 0 && queue_trial_base_latency_ != 0 && !InFreeGrowthZone() &&
        static_cast<float>(recent_min) >= 1.225f * static_cast<float>(queue_trial_base_latency_)) {
      // The larger window only built a queue: back off and hold off growing for a while.
      StepWindowGainDown();
      growth_reference_bw_ = long_bw_filter_.GetBest();
      scale_period_active_ = false;
      queue_trial_active_ = false;
      cooldown_rounds_ = 0;
      cooldown_start_ = now;
      cooldown_active_ = true;
    } else if (expired) {
      queue_trial_active_ = false;
    }
    return;
  }
  if (cooldown_active_) {
    ++cooldown_rounds_;
    if (cooldown_rounds_ > kCooldownRounds || Age16(now, cooldown_start_) >= kCooldownMs) cooldown_active_ = false;
  }
}

// ---- Counters.

void BBRCongestionControl::RecordGateOutcome(bool admitted, bool utilized, bool congested) {
  ++gate_stats_.gate_rounds;
  if (!admitted) return;
  ++gate_stats_.gate_admits;
  if (!app_limited_ && utilized && !congested) ++gate_stats_.gate_admits_utilized;
}

BBRCongestionControl::GateStats BBRCongestionControl::TakeGateStatsDelta() {
  const GateStats& now = gate_stats_;
  const GateStats& then = gate_stats_snapshot_;
  GateStats delta;
  delta.gate_rounds = now.gate_rounds - then.gate_rounds;
  delta.gate_admits = now.gate_admits - then.gate_admits;
  delta.gate_admits_utilized = now.gate_admits_utilized - then.gate_admits_utilized;
  delta.step_ups = now.step_ups - then.step_ups;
  delta.step_downs = now.step_downs - then.step_downs;
  delta.blocked_budget = now.blocked_budget - then.blocked_budget;
  delta.blocked_not_filled = now.blocked_not_filled - then.blocked_not_filled;
  delta.blocked_no_gain = now.blocked_no_gain - then.blocked_no_gain;
  delta.blocked_trial = now.blocked_trial - then.blocked_trial;
  delta.blocked_cooldown = now.blocked_cooldown - then.blocked_cooldown;
  gate_stats_snapshot_ = gate_stats_;
  return delta;
}

std::string BBRCongestionControl::WindowActivityString() {
  const GateStats delta = TakeGateStatsDelta();
  std::string text;
  if (delta.step_ups != 0 || delta.step_downs != 0) {
    text += " +" + std::to_string(delta.step_ups) + "-" + std::to_string(delta.step_downs);
  }
  if (delta.blocked_budget != 0) {
    text += " bud";
  } else if (delta.blocked_not_filled != 0) {
    text += " nf";
  } else if (delta.blocked_no_gain != 0) {
    text += " ev";
  } else if (delta.blocked_trial != 0) {
    text += " tr";
  } else if (delta.blocked_cooldown != 0) {
    text += " cd";
  }
  return text;
}

void BBRCongestionControl::SetUsageStateForTest(uint32_t pacing_rate, uint32_t pacing_bytes, uint32_t bytes_in_flight,
                                                uint32_t window) {
  pacing_rate_ = pacing_rate;
  pacing_bytes_ = pacing_bytes;
  bytes_in_flight_ = bytes_in_flight;
  congestion_window_ = window;
}

void BBRCongestionControl::ResetGateStatsForTest() {
  gate_stats_ = GateStats();
  gate_stats_snapshot_ = GateStats();
}

}  // namespace brevanto
