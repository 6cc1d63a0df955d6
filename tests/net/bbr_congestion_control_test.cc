#include "net/bbr_congestion_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/bbr_test_peer.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using Peer = BBRCongestionControlTestPeer;
using Arrange = std::function<void(BBRCongestionControl&, Peer&)>;

// A controller that has found its bandwidth: minimum RTT 100 ms (measured at `stamp`), no
// jitter, best bandwidth 1,000,000 B/s, in `mode`.
void Settled(BBRCongestionControl& bbr, Peer& peer, BBR_MODE mode, uint16_t stamp = 1000) {
  (void)bbr;
  peer.SetMinRtt(100, stamp);
  peer.SetBestBandwidth(1000000);
  peer.full_bw_reached() = true;
  peer.estimate_trusted() = true;
  peer.app_limited() = false;
  peer.ChangeMode(mode);
  peer.full_bw_reached() = true;
}

// A controller on a stream transport or not, its path judged lossy or not, its sockets showing a
// queue or not.
void OnPath(BBRCongestionControl& bbr, bool stream, bool lossy, bool sockets_queued) {
  bbr.SetStreamTransport(stream);
  bbr.SetStreamPathLossy(lossy);
  bbr.SetStreamPathQueued(sockets_queued);
}

class BbrTest : public ::testing::Test {
 protected:
  ScopedJumboLength jumbo_{60000};
  BBRCongestionControl bbr_;
  Peer peer_{bbr_};
};

// ---- Construction and estimates.

TEST_F(BbrTest, NewControllerStartsUpUnpacedOnTheWarmStartGuess) {
  EXPECT_EQ(peer_.mode(), BBR_STARTUP);
  // Startup begins with a small window; the guessed target (twice 375,000 at gain 2) does not
  // set it.
  EXPECT_EQ(bbr_.GetCongestionWindow(), 20000u);
  EXPECT_EQ(peer_.target_window(), 750000u);
  EXPECT_EQ(bbr_.WindowGain(), 2.0f);
  EXPECT_EQ(bbr_.BaseWindowGain(), 2.0f);
  EXPECT_EQ(peer_.pacing_gain(), 2.0f);
  EXPECT_EQ(bbr_.PacingRate(), 0u);
  EXPECT_TRUE(bbr_.HasAvailableBandwidth());
  EXPECT_FALSE(bbr_.ReachedFullBandwidth());
  EXPECT_EQ(bbr_.GetMinRtt(), 0);
  EXPECT_EQ(bbr_.GetEstimatedBandwidth(), 2500000.0);
  EXPECT_DOUBLE_EQ(bbr_.GetEstimatedMbps(), 20.0);
  EXPECT_EQ(bbr_.RoundCount(), 0u);
  EXPECT_EQ(bbr_.EffectiveWindowMultiple(), 2.0);
  EXPECT_TRUE(peer_.app_limited());
  EXPECT_EQ(peer_.app_limited_countdown(), 2);
  EXPECT_EQ(bbr_.WindowActivityString(), "");
}

TEST_F(BbrTest, EstimateIsTheWarmStartGuessUntilTrusted) {
  struct Case {
    uint16_t min_rtt;
    double best;
    bool full, trusted;
    uint32_t locked;
    double estimate;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, false, false, 0, 2500000},
           {150, 0, false, false, 0, 2500000},
           {151, 0, false, false, 0, 375000000.0 / 151},
           {300, 0, false, false, 0, 1250000},
           {300, 2000000, false, false, 0, 2000000},  // a measured best above the guess wins
           {100, 1000000, false, false, 0, 2500000},  // the guess floors the estimate
           {100, 1000000, false, true, 0, 1000000},   // ... until the estimate is trusted
           {100, 1000000, true, false, 0, 1000000},   // ... or full bandwidth was found
           {100, 1000000, true, true, 300000, 300000},  // a locked rate overrides all
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.SetMinRtt(c.min_rtt, 0);
    peer.SetBestBandwidth(c.best);
    peer.full_bw_reached() = c.full;
    peer.estimate_trusted() = c.trusted;
    if (c.locked) bbr.SetLockedBw(c.locked);
    EXPECT_DOUBLE_EQ(bbr.GetEstimatedBandwidth(), c.estimate) << c.min_rtt << " " << c.best;
  }
}

TEST_F(BbrTest, LatencyThresholdsFollowTheMinimumRtt) {
  struct Case {
    uint16_t min_rtt;
    uint32_t acceptable, elevated, high, growth, scale, ceiling;
  };
  for (const Case& c : std::vector<Case>{{0, 20, 10, 50, 15, 75, 15},
                                         {100, 20, 10, 50, 45, 75, 145},
                                         {333, 66, 33, 166, 149, 249, 482},
                                         {1000, 200, 100, 500, 450, 750, 1450}}) {
    peer_.SetMinRtt(c.min_rtt, 0);
    EXPECT_EQ(bbr_.GetAcceptableLatencyThreshold(), c.acceptable) << c.min_rtt;
    EXPECT_EQ(bbr_.GetElevatedLatencyThreshold(), c.elevated) << c.min_rtt;
    EXPECT_EQ(bbr_.GetHighLatencyThreshold(), c.high) << c.min_rtt;
    EXPECT_EQ(bbr_.GetWindowGrowthLatencyThreshold(), c.growth) << c.min_rtt;
    EXPECT_EQ(bbr_.GetScaleDecreaseLatencyThreshold(), c.scale) << c.min_rtt;
    EXPECT_EQ(bbr_.GrowthBudgetCeiling(), c.ceiling) << c.min_rtt;
  }
}

TEST_F(BbrTest, HighAndElevatedLatencyAreJudgedAboveTheBase) {
  Settled(bbr_, peer_, BBR_PROBE_BW);
  peer_.SetMaxJitter(5, 1000);
  // Base 105; a jumbo packet takes 60 ms at 1,000,000 B/s; packets sent so far are small.
  EXPECT_EQ(bbr_.GetBaseLatency(), 105);
  EXPECT_EQ(bbr_.GetTransferLatencyAdjustment(), 60);
  EXPECT_EQ(bbr_.GetObservedTransferLatency(), 1);
  EXPECT_EQ(bbr_.ElevatedLatencyMarginForTest(), 10u);
  EXPECT_FALSE(bbr_.IsLatencyHigh(215));
  EXPECT_TRUE(bbr_.IsLatencyHigh(216));
  EXPECT_FALSE(bbr_.IsLatencyElevated(115, 300));
  EXPECT_TRUE(bbr_.IsLatencyElevated(116, 300));
  EXPECT_FALSE(bbr_.IsLatencyElevated(300, 115)) << "the lower of the two counts";

  // A large packet sent this round widens the elevated margin to its transfer time.
  bbr_.OnPacketSent(15000);
  EXPECT_EQ(bbr_.GetObservedTransferLatency(), 15);
  EXPECT_FALSE(bbr_.IsLatencyElevated(120, 300));
  EXPECT_TRUE(bbr_.IsLatencyElevated(121, 300));

  // The jumbo length is process-wide: 15,000 after the platform update.
  ScopedJumboLength small(15000);
  EXPECT_EQ(bbr_.GetTransferLatencyAdjustment(), 15);
  EXPECT_TRUE(bbr_.IsLatencyHigh(171));

  // Without a minimum RTT nothing is high or elevated.
  peer_.SetMinRtt(0, 1000);
  EXPECT_FALSE(bbr_.IsLatencyHigh(60000));
  EXPECT_FALSE(bbr_.IsLatencyElevated(60000, 60000));
}

TEST_F(BbrTest, UtilizationTestsCompareWithWidenedConstants) {
  struct Case {
    uint32_t pacing_rate, pacing_bytes, in_flight, window;
    bool full;
    double send_rate;
    bool fully, above_min, low, filled, available;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 0, 100000, false, 0, false, false, true, false, true},
           // 0.85f is 0.8500000238 widened: exactly 85 % is not fully utilized.
           {0, 0, 85000, 100000, false, 0, false, true, false, false, true},
           {0, 0, 85001, 100000, false, 0, true, true, false, false, true},
           // At least a tenth of the window (or 1000 bytes) in flight is above minimum usage.
           {0, 0, 10000, 100000, false, 0, false, true, false, false, true},
           {0, 0, 9999, 100000, false, 0, false, false, true, false, true},
           // Low usage needs fewer than 1000 bytes in flight even when a tenth of the window is less.
           {0, 0, 999, 5000, false, 0, false, true, true, false, true},
           // Three quarters of the pacing rate used is not low usage.
           {100000, 75000, 0, 100000, false, 0, false, true, false, false, true},
           {100000, 74999, 0, 100000, false, 0, false, true, true, false, true},
           {100000, 100000, 0, 100000, false, 0, true, true, false, true, false},
           {0, 0, 100000, 100000, false, 0, true, true, false, true, true},
           // The send rate counts against the best only once full bandwidth was found.
           {0, 0, 0, 100000, true, 850001, true, true, true, false, true},
           {0, 0, 0, 100000, false, 850001, false, false, true, false, true},
       }) {
    peer_.SetBestBandwidth(1000000);
    peer_.full_bw_reached() = c.full;
    bbr_.SetUsageStateForTest(c.pacing_rate, c.pacing_bytes, c.in_flight, c.window);
    const std::string row = std::to_string(c.pacing_bytes) + "/" + std::to_string(c.pacing_rate) + " " +
                            std::to_string(c.in_flight) + "/" + std::to_string(c.window);
    EXPECT_EQ(bbr_.IsFullyUtilized(c.send_rate), c.fully) << row;
    EXPECT_EQ(bbr_.AboveMinUsage(c.send_rate), c.above_min) << row;
    EXPECT_EQ(bbr_.IsLowUsage(), c.low) << row;
    EXPECT_EQ(bbr_.IsCongestionAndPacingFilled(), c.filled) << row;
    // The pacer's credit, not the pacing period's bytes, decides whether a paced one may send.
    if (c.pacing_rate == 0) {
      EXPECT_EQ(bbr_.HasAvailableBandwidth(), c.available) << row;
    }
  }
}

TEST_F(BbrTest, RoundEstimatorsKeepTheirLastSamples) {
  struct Sample {
    uint32_t bytes;
    uint16_t duration;
  };
  struct Case {
    const char* name;
    uint64_t keep;  // 0: the default of 10
    std::vector<Sample> samples;
    uint64_t estimate;
  };
  const std::vector<Sample> eleven = {{1000, 10}, {1000, 10}, {1000, 10}, {1000, 10}, {1000, 10}, {1000, 10},
                                      {1000, 10}, {1000, 10}, {1000, 10}, {1000, 10}, {100000, 10}};
  for (const Case& c : std::vector<Case>{
           {"empty", 0, {}, 0},
           {"no time", 0, {{1000, 0}}, 0},
           {"truncated", 0, {{1000, 3}}, 333333},
           {"the last ten", 0, eleven, 1090000},
           {"the last three", 3, eleven, 3400000},
           {"one round", 1, {{5000, 10}, {1000, 10}}, 100000},
           {"at most ten", 50, eleven, 1090000},
       }) {
    BBRCongestionControl::BandwidthEstimator estimator;
    if (c.keep) estimator.SetNumSamples(c.keep);
    for (const Sample& s : c.samples) estimator.AddSample(s.bytes, s.duration);
    EXPECT_EQ(estimator.CurrentEstimate(), c.estimate) << c.name;
  }
  BBRCongestionControl::BandwidthEstimator none;
  none.SetNumSamples(0);
  none.AddSample(5000, 10);
  none.AddSample(1000, 10);
  EXPECT_EQ(none.CurrentEstimate(), 100000u) << "a fixed ring keeps at least one round";

  BBRCongestionControl::RttAverager averager;
  EXPECT_EQ(averager.Average(), 0);
  for (uint16_t v : {44, 45}) averager.AddSample(v);
  EXPECT_EQ(averager.Average(), 45) << "44.5 rounds up";
  EXPECT_EQ(averager.min(), 44);
  EXPECT_EQ(averager.max(), 45);
  averager.AddSample(44);
  EXPECT_EQ(averager.Average(), 45) << "44.33 rounds up";
  averager.Reset();
  averager.AddSample(40);
  averager.AddSample(40);
  EXPECT_EQ(averager.Average(), 40);
  EXPECT_EQ(averager.min(), 40);

  BBRCongestionControl::RecentRtts recent;
  EXPECT_EQ(recent.Min(), 0);
  EXPECT_EQ(recent.Mean(), 0.0);
  for (uint16_t v : {30, 40, 60, 70}) recent.AddSample(v);
  EXPECT_EQ(recent.Min(), 40) << "only the last three count";
  EXPECT_DOUBLE_EQ(recent.Mean(), 170.0 / 3);
}

// ---- Target window and congestion window.

TEST_F(BbrTest, TargetWindowWorkedExamplesAndFloors) {
  struct Case {
    const char* name;
    size_t jumbo;
    uint16_t min_rtt, jitter;
    double best;
    bool full, trusted_member;
    float gain;
    bool trusted;
    uint32_t target;
  };
  for (const Case& c : std::vector<Case>{
           // L = 20 + 100 + 60 / 2 = 150 ms; 1e6 x 0.15 x 1.1f = 165,000.0036.
           {"r 100", 60000, 100, 0, 1e6, true, true, 1.1f, false, 165001},
           // L = 90 ms gives 99,001; BDP 40,000 holds less than a jumbo packet: room for two.
           {"r 40", 60000, 40, 0, 1e6, true, true, 1.1f, false, 120000},
           {"jumbo twice the BDP", 60000, 30, 0, 1e6, true, true, 1.1f, false, 88001},
           {"jumbo just under twice", 60000, 31, 0, 1e6, true, true, 1.1f, false, 120000},
           {"small jumbo", 15000, 100, 0, 1e6, true, true, 1.1f, false, 139701},
           {"jitter", 60000, 100, 20, 1e6, true, true, 1.1f, false, 187001},
           {"margin a fifth of r", 60000, 500, 0, 1e6, true, true, 1.1f, false, 693001},
           {"below the floor", 60000, 100, 0, 1000, true, true, 1.1f, false, 1000},
           // No estimate at all: judged by the lower nominal rate.
           {"no estimate", 60000, 100, 0, 0, true, true, 1.1f, false, 33688},
           // Guesses: judged by a nominal rate of 1,250,000 (estimate above 625,000) or 125,000.
           {"guess", 60000, 100, 0, 0, false, false, 2.0f, false, 750000},
           {"guess below a larger estimate", 60000, 100, 0, 5e6, false, false, 2.0f, false, 1260000},
           {"guess at a slow estimate", 60000, 1000, 0, 0, false, false, 1.0f, false, 480000},
           {"guess below 125,000", 60000, 4000, 0, 0, false, false, 1.0f, false, 375000},
           {"trusted skips the guess", 60000, 100, 0, 0, false, false, 2.0f, true, 660000},
           {"trusted estimate, untrusted call", 60000, 100, 0, 1e6, false, true, 2.0f, false, 750000},
       }) {
    ScopedJumboLength jumbo(c.jumbo);
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.SetMinRtt(c.min_rtt, 0);
    peer.SetMaxJitter(c.jitter, 0);
    peer.SetBestBandwidth(c.best);
    peer.full_bw_reached() = c.full;
    peer.estimate_trusted() = c.trusted_member;
    EXPECT_EQ(bbr.GetTargetCongestionWindow(c.gain, c.trusted), c.target) << c.name;
  }
}

TEST_F(BbrTest, CongestionWindowFollowsTheTargetWithinItsSteps) {
  struct Case {
    const char* name;
    BBR_MODE mode;
    bool full, trusted;
    float window_gain;
    uint32_t window, acked;
    bool congested;
    uint32_t expected, target;
    bool trusted_after;
    bool stream = false;
    bool lossy = false;
    bool incoming = false;
  };
  // Minimum RTT 100, best 1,000,000, base gain 1: the measured target is 150,000.
  for (const Case& c : std::vector<Case>{
           {"at the target", BBR_PROBE_BW, true, true, 1.0f, 100000, 0, false, 150000, 150000, true},
           {"growth per ack", BBR_PROBE_BW, true, true, 1.0f, 100000, 20000, false, 120000, 150000, true},
           // Twice the target, but in-flight is capped at 2 x 1,000,000 B/s x (100 + 5) ms.
           {"window gain, capped", BBR_PROBE_BW, true, true, 2.0f, 100000, 0, false, 210000, 150000, true},
           // On a stream the cap is 1,000,000 B/s x (100 + 5 + 15) ms, below the target.
           {"on a stream, capped", BBR_PROBE_BW, true, true, 1.0f, 100000, 0, false, 120000, 150000, true, true},
           {"window gain on a stream, capped", BBR_PROBE_BW, true, true, 2.0f, 100000, 0, false, 120000, 150000, true,
            true},
           // On a lossy stream three round trips more: 1,000,000 B/s x (105 + 15 + 3 x 105) ms.
           {"window gain on a lossy stream, capped", BBR_PROBE_BW, true, true, 3.0f, 100000, 0, false, 435000, 150000,
            true, true, true},
           // ... and never less than the round trip, the queue and the first wait behind a lost
           // segment, two round trips: 1,000,000 B/s x (105 + 15 + 2 x 105) ms.
           {"a lossy stream's window at its floor", BBR_PROBE_BW, true, true, 1.0f, 100000, 0, false, 330000, 150000,
            true, true, true},
           {"window gain on a lossy stream, above the floor", BBR_PROBE_BW, true, true, 2.5f, 100000, 0, false, 375000,
            150000, true, true, true},
           {"a lossy stream's window grows to its floor per ack", BBR_PROBE_BW, true, true, 1.0f, 100000, 20000, false,
            120000, 150000, true, true, true},
           {"halved in probe rtt on a lossy stream, no floor", BBR_PROBE_RTT, true, true, 1.0f, 100000, 0, false, 75000,
            150000, true, true, true},
           {"startup on a stream, not capped", BBR_STARTUP, false, false, 1.0f, 200000, 0, false, 200000, 375000, false,
            true},
           {"at most halved", BBR_PROBE_BW, true, true, 1.0f, 400000, 0, false, 200000, 150000, true},
           {"halved in probe rtt", BBR_PROBE_RTT, true, true, 1.0f, 100000, 0, false, 75000, 150000, true},
           // Startup keeps the window its acknowledgements grew (never below its first one); the
           // target on the guess (2,500,000 B/s) does not set it.
           {"startup keeps its window", BBR_STARTUP, false, false, 1.0f, 200000, 0, false, 200000, 375000, false},
           {"startup's first window", BBR_STARTUP, false, false, 1.0f, 5000, 0, false, 20000, 375000, false},
           // Congestion in startup trusts the estimate: the target is the measured one.
           {"startup congested", BBR_STARTUP, false, false, 1.0f, 375000, 0, true, 375000, 150000, true},
           // ... but not where the other direction's traffic fills the path: its queue delays this
           // side's acknowledgements, and a side that carries little would take its trickle for
           // the path's rate.
           {"startup congested beside the other direction's traffic", BBR_STARTUP, false, false, 1.0f, 375000, 0, true,
            375000, 375000, false, false, false, true},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    OnPath(bbr, c.stream, c.lossy, false);
    bbr.SetIncomingUtilized(c.incoming);
    peer.SetMinRtt(100, 0);
    peer.SetBestBandwidth(1000000);
    peer.mode() = c.mode;
    peer.full_bw_reached() = c.full;
    peer.estimate_trusted() = c.trusted;
    peer.base_window_gain() = 1.0f;
    peer.window_gain() = c.window_gain;
    peer.congestion_window() = c.window;
    peer.CalculateCongestionWindow(c.acked, c.congested);
    EXPECT_EQ(bbr.GetCongestionWindow(), c.expected) << c.name;
    EXPECT_EQ(peer.target_window(), c.target) << c.name;
    EXPECT_EQ(peer.estimate_trusted(), c.trusted_after) << c.name;
  }

  bbr_.SetCongestionWindowForTest(10);
  EXPECT_EQ(bbr_.GetCongestionWindow(), 1000u) << "never reported below 1000";
}

TEST_F(BbrTest, LockedWindowIsTheTargetTimesTheMultiple) {
  struct Case {
    uint32_t locked;
    uint16_t min_rtt;
    uint32_t twentieths, window;
  };
  for (const Case& c : std::vector<Case>{
           {1000000, 100, 20, 150000},
           {1000000, 100, 10, 75000},
           {1000000, 100, 1, 7500},
           {10000, 100, 1, 1000},
           // 240,000,000 x 20 does not fit in 32 bits; the window must not wrap to a tiny one.
           {500000000, 400, 20, 240000000},
           {500000000, 400, 21, 252000000},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.SetMinRtt(c.min_rtt, 0);
    bbr.SetLockedBw(c.locked);
    peer.locked_twentieths() = c.twentieths;
    peer.CalculateCongestionWindow(0, false);
    EXPECT_EQ(bbr.GetCongestionWindow(), c.window) << c.locked << " x " << c.twentieths;
    EXPECT_DOUBLE_EQ(bbr.EffectiveWindowMultiple(), c.twentieths / 20.0);
  }
}

TEST_F(BbrTest, PacingRateIsTheEstimateTimesTheGainOnceBandwidthIsKnown) {
  struct Case {
    const char* name;
    BBR_MODE mode;
    uint16_t min_rtt;
    bool full;
    double best;
    uint32_t locked;
    uint32_t rate;
  };
  for (const Case& c : std::vector<Case>{
           {"probing", BBR_PROBE_BW, 100, true, 1e6, 0, 1200000},
           {"at least 10,000", BBR_PROBE_BW, 100, true, 5000, 0, 10000},
           {"no minimum rtt", BBR_PROBE_BW, 0, true, 1e6, 0, 0},
           {"no estimate", BBR_PROBE_BW, 100, true, 0, 0, 0},
           // Startup paces its window (20,000 at first) over half the minimum round trip.
           {"startup", BBR_STARTUP, 100, true, 1e6, 0, 400000},
           {"before full bandwidth", BBR_DRAIN, 100, false, 1e6, 0, 400000},
           {"draining", BBR_DRAIN, 100, true, 1e6, 0, 1000000},
           {"locked", BBR_LOCKED, 100, true, 1e6, 700000, 700000},
           {"locked without a minimum rtt", BBR_LOCKED, 0, true, 1e6, 700000, 0},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.SetMinRtt(c.min_rtt, 0);
    peer.SetBestBandwidth(c.best);
    if (c.locked) bbr.SetLockedBw(c.locked);
    peer.ChangeMode(c.mode);
    peer.full_bw_reached() = c.full;
    peer.CalculatePacingRate();
    EXPECT_EQ(bbr.PacingRate(), c.rate) << c.name;
  }
}

TEST_F(BbrTest, LockedRateSwitchesModeOnlyOnAChange) {
  LogCapture log(rtc::LS_INFO);
  peer_.SetMinRtt(100, 0);
  bbr_.SetLockedBw(0);
  EXPECT_EQ(peer_.mode(), BBR_STARTUP);
  EXPECT_EQ(bbr_.GetCongestionWindow(), 20000u) << "the same rate changes nothing";

  bbr_.SetLockedBw(1000000);
  EXPECT_EQ(peer_.mode(), BBR_LOCKED);
  EXPECT_EQ(bbr_.GetLockedBw(), 1000000u);
  EXPECT_EQ(bbr_.PacingRate(), 1000000u);
  EXPECT_EQ(bbr_.GetCongestionWindow(), 150000u);
  EXPECT_EQ(bbr_.WindowGain(), 1.0f);
  EXPECT_TRUE(bbr_.ReachedFullBandwidth());

  peer_.locked_twentieths() = 15;
  bbr_.SetLockedBw(1000000);
  EXPECT_EQ(peer_.locked_twentieths(), 15u);
  bbr_.SetLockedBw(2000000);
  EXPECT_EQ(peer_.locked_twentieths(), 20u);
  EXPECT_EQ(bbr_.PacingRate(), 2000000u);

  // Locked, the mode machine and rediscovery leave it alone.
  peer_.CheckForStateChange(30000, 100, false);
  bbr_.ResetToStartupDiscovery();
  EXPECT_EQ(peer_.mode(), BBR_LOCKED);
  EXPECT_FALSE(log.Contains("Resetting to startup discovery mode"));

  bbr_.SetLockedBw(0);
  EXPECT_EQ(peer_.mode(), BBR_STARTUP);
  EXPECT_EQ(bbr_.PacingRate(), 0u) << "no estimate to pace by";
  EXPECT_EQ(bbr_.WindowGain(), 2.0f);
  EXPECT_FALSE(bbr_.ReachedFullBandwidth());
  EXPECT_TRUE(peer_.estimate_trusted()) << "trust survives the return to startup";
}

// ---- Mode machine.

TEST_F(BbrTest, ModeMachineRows) {
  struct Case {
    const char* name;
    BBR_MODE from;
    Arrange arrange;
    uint16_t now;
    bool elevated;
    BBR_MODE to;
    const char* log;
  };
  const auto full = [](BBRCongestionControl&, Peer& p) { p.full_bw_reached() = true; };
  const auto reference = [](double ref, double best) {
    return [ref, best](BBRCongestionControl&, Peer& p) {
      p.probe_bw_reference() = ref;
      p.SetBestBandwidth(best);
    };
  };
  const auto in_flight = [](uint32_t bytes) {
    return [bytes](BBRCongestionControl&, Peer& p) { p.bytes_in_flight() = bytes; };
  };
  // Minimum RTT 100 measured at 1000; the target window at gain 1 is 150,000.
  for (const Case& c : std::vector<Case>{
           {"startup stays", BBR_STARTUP, [](BBRCongestionControl&, Peer& p) { p.full_bw_reached() = false; }, 2000,
            false, BBR_STARTUP, nullptr},
           {"startup drains", BBR_STARTUP, full, 2000, false, BBR_DRAIN, "Moving to BBR_DRAIN state"},
           {"expired minimum first", BBR_STARTUP, full, 11001, false, BBR_PROBE_RTT, nullptr},
           {"10000 ms is not expired", BBR_STARTUP, full, 11000, false, BBR_DRAIN, nullptr},
           {"expiry across the wrap", BBR_DRAIN,
            [](BBRCongestionControl&, Peer& p) { p.min_rtt_stamp() = 60000; }, 4465, false, BBR_PROBE_RTT, nullptr},
           {"not yet expired across the wrap", BBR_DRAIN,
            [](BBRCongestionControl&, Peer& p) {
              p.min_rtt_stamp() = 60000;
              p.bytes_in_flight() = 200000;
            },
            4464, false, BBR_DRAIN, nullptr},
           {"drained", BBR_DRAIN, in_flight(150000), 2000, false, BBR_PROBE_BW, "Moving to BBR_PROBE_BW state"},
           {"still draining", BBR_DRAIN, in_flight(150001), 2000, false, BBR_DRAIN, nullptr},
           {"probing records its reference", BBR_PROBE_BW, reference(-1, 1e6), 2000, false, BBR_PROBE_BW, nullptr},
           {"discrepancy", BBR_PROBE_BW, reference(2e6, 2.6e6), 2000, false, BBR_STARTUP,
            "Large discrepancy, moving back to BBR_STARTUP: Current Max Filter: "},
           {"discrepancy while elevated", BBR_PROBE_BW, reference(2e6, 2.6e6), 2000, true, BBR_PROBE_BW, nullptr},
           {"small discrepancy", BBR_PROBE_BW, reference(1e6, 1.2e6), 2000, false, BBR_PROBE_BW, nullptr},
           // At any rate: a slow link left with a low estimate returns to startup too.
           {"discrepancy at low rates", BBR_PROBE_BW, reference(0.5e6, 1e6), 2000, false, BBR_STARTUP, nullptr},
           {"discrepancy to a high rate", BBR_PROBE_BW, reference(1e6, 1.3e6), 2000, false, BBR_STARTUP, nullptr},
           {"probe not done", BBR_PROBE_RTT, in_flight(1000000), 2000, false, BBR_PROBE_RTT, nullptr},
           {"locked ignores expiry", BBR_LOCKED, [](BBRCongestionControl& b, Peer&) { b.SetLockedBw(500000); },
            30000, false, BBR_LOCKED, nullptr},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Settled(bbr, peer, c.from);
    c.arrange(bbr, peer);
    LogCapture log(rtc::LS_INFO);
    peer.CheckForStateChange(c.now, 100, c.elevated);
    EXPECT_EQ(peer.mode(), c.to) << c.name;
    EXPECT_EQ(bbr.InProbeRtt(), c.to == BBR_PROBE_RTT) << c.name;
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << c.name;
    }
    if (c.to == BBR_STARTUP && c.from == BBR_PROBE_BW) {
      EXPECT_TRUE(log.Contains("Resetting to startup discovery mode")) << c.name;
      EXPECT_EQ(peer.probe_bw_reference(), -1.0) << c.name;
    }
  }
}

TEST_F(BbrTest, ModeChangesSetTheGainsOfTheMode) {
  struct Case {
    BBR_MODE mode;
    float window_gain, base_gain, pacing_gain;
  };
  for (const Case& c : std::vector<Case>{{BBR_STARTUP, 2.0f, 2.0f, 2.0f},
                                         {BBR_DRAIN, 0.8f, 0.8f, 1.0f},
                                         {BBR_PROBE_BW, 1.1f, 1.1f, 1.2f},
                                         {BBR_PROBE_RTT, 1.1f, 1.1f, 1.0f},
                                         {BBR_LOCKED, 1.0f, 1.0f, 1.0f}}) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Settled(bbr, peer, BBR_PROBE_BW);
    peer.window_gain() = 3.0f;
    peer.queue_trial_active() = peer.cooldown_active() = true;
    peer.growth_reference_bw() = 5e5;
    peer.ChangeMode(c.mode);
    EXPECT_EQ(peer.mode(), c.mode);
    EXPECT_EQ(bbr.WindowGain(), c.window_gain) << c.mode;
    EXPECT_EQ(bbr.BaseWindowGain(), c.base_gain) << c.mode;
    EXPECT_EQ(peer.pacing_gain(), c.pacing_gain) << c.mode;
    EXPECT_FALSE(peer.queue_trial_active());
    EXPECT_FALSE(peer.cooldown_active());
    EXPECT_EQ(peer.growth_reference_bw(), 0.0);
    EXPECT_EQ(bbr.GateStatsTotals().step_downs, 1u) << "leaving a raised window gain counts as a step down";
  }

  LogCapture log(rtc::LS_ERROR);
  peer_.ChangeMode(static_cast<BBR_MODE>(7));
  EXPECT_TRUE(log.Contains("Unknown bbr mode 7"));
  EXPECT_EQ(bbr_.WindowGain(), 2.0f);
  EXPECT_EQ(peer_.pacing_gain(), 2.0f);
}

// A minimum-RTT probe: it ends one probe duration (the minimum RTT, 20 to 2000 ms) after the
// window first had room, or after the duration anyway; times run across the 16-bit wrap.
TEST_F(BbrTest, MinimumRttProbeRows) {
  struct Step {
    uint16_t now;
    BBR_MODE mode;
    uint16_t start, done;
  };
  struct Case {
    const char* name;
    uint16_t min_rtt;
    bool window_full;
    std::vector<Step> steps;
  };
  for (const Case& c : std::vector<Case>{
           {"starts at time 0", 50, false,
            {{0, BBR_PROBE_RTT, 1, 50}, {49, BBR_PROBE_RTT, 1, 50}, {50, BBR_PROBE_BW, 0, 50}}},
           {"full window waits the duration across the wrap", 50, true,
            {{65500, BBR_PROBE_RTT, 65500, 0},
             {65530, BBR_PROBE_RTT, 65500, 0},
             {14, BBR_PROBE_RTT, 65500, 64},
             {63, BBR_PROBE_RTT, 65500, 64},
             {64, BBR_PROBE_BW, 0, 64}}},
           {"end time wraps", 50, false,
            {{65510, BBR_PROBE_RTT, 65510, 24}, {65535, BBR_PROBE_RTT, 65510, 24}, {23, BBR_PROBE_RTT, 65510, 24},
             {24, BBR_PROBE_BW, 0, 24}}},
           {"at least 20 ms", 5, false, {{100, BBR_PROBE_RTT, 100, 120}, {120, BBR_PROBE_BW, 0, 120}}},
           {"at most 2000 ms", 3000, false, {{100, BBR_PROBE_RTT, 100, 2100}, {2099, BBR_PROBE_RTT, 100, 2100},
                                              {2100, BBR_PROBE_BW, 0, 2100}}},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Settled(bbr, peer, BBR_PROBE_RTT);
    peer.SetMinRtt(c.min_rtt, 0);
    peer.bytes_in_flight() = c.window_full ? bbr.GetCongestionWindow() : 0;
    for (const Step& s : c.steps) {
      peer.CheckForStateChange(s.now, c.min_rtt, false);
      EXPECT_EQ(peer.mode(), s.mode) << c.name << " at " << s.now;
      EXPECT_EQ(peer.probe_rtt_start(), s.start) << c.name << " at " << s.now;
      EXPECT_EQ(peer.probe_rtt_done(), s.done) << c.name << " at " << s.now;
    }
    EXPECT_EQ(peer.min_rtt_stamp(), c.steps.back().now) << c.name;
  }
}

// A round whose least sample shows no queue saw the minimum again, however busy the
// connection: the round-trip probe, which cuts the window to see the minimum, waits another
// 10 s from there. A round with a queue, or with too few samples to show one, leaves it due.
// Minimum 100 ms taken at 1000, a busy connection; the round ends at 11000 and the state is
// checked at 12000. The bar is the minimum plus max(4, an eighth of it): 112 ms, and the
// samples carry 4 ms.
TEST_F(BbrTest, ARoundThatSeesTheMinimumPutsOffTheRoundTripProbe) {
  struct Case {
    const char* name;
    std::vector<uint16_t> samples;  // as the round holds them
    bool probes;
  };
  for (const Case& c : std::vector<Case>{
           {"the least sample at the minimum", {104, 130, 150, 170}, false},
           {"the least sample at the bar", {116, 130, 150, 170}, false},
           {"every sample past the bar: a queue", {117, 130, 150, 170}, true},
           {"too few samples to tell", {104, 104, 104}, true},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Settled(bbr, peer, BBR_PROBE_BW);
    bbr.SetUsageStateForTest(1000000, 0, 400000, 1000000);
    peer.SetRoundSamples(c.samples);
    peer.round_start_time() = 10900;
    bbr.OnPacketAcked(11000, 0, 1000000, 0, true);
    EXPECT_EQ(bbr.GetMinRtt(), 100) << c.name;
    EXPECT_FALSE(bbr.InProbeRtt()) << c.name << ": not yet expired at the round's end";
    peer.CheckForStateChange(12000, 120, false);
    EXPECT_EQ(bbr.InProbeRtt(), c.probes) << c.name;
    EXPECT_EQ(peer.min_rtt_stamp(), c.probes ? 1000 : 11000) << c.name;
  }
}

TEST_F(BbrTest, ProbeExitAdoptsARisenMinimumAndRediscoversWhenItRoseFar) {
  struct Case {
    uint16_t probe_min, established;
    BBR_MODE mode;
    uint16_t min_rtt;
  };
  // Minimum RTT 50: a probe minimum above 50 + max(20, 50 / 8) = 70 replaces it; one above
  // the established 50 + max(20, 50) = 100 reruns startup.
  for (const Case& c : std::vector<Case>{{0, 50, BBR_PROBE_BW, 50},
                                         {70, 50, BBR_PROBE_BW, 50},
                                         {71, 50, BBR_PROBE_BW, 71},
                                         {100, 50, BBR_PROBE_BW, 100},
                                         {101, 50, BBR_STARTUP, 101},
                                         {101, 0, BBR_PROBE_BW, 101}}) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Settled(bbr, peer, BBR_PROBE_RTT);
    peer.SetMinRtt(50, 0);
    peer.established_min_rtt() = c.established;
    peer.probe_rtt_start() = 1000;
    peer.probe_rtt_done() = 1100;
    peer.probe_rtt_min() = c.probe_min;
    LogCapture log(rtc::LS_INFO);
    peer.CheckForStateChange(1100, 50, false);
    EXPECT_EQ(peer.mode(), c.mode) << c.probe_min << " " << c.established;
    EXPECT_EQ(bbr.GetMinRtt(), c.min_rtt) << c.probe_min << " " << c.established;
    EXPECT_EQ(log.Contains("Exiting rtt probe: min_rtt 101 rose above established 50, re-running STARTUP to "
                           "rediscover"),
              c.mode == BBR_STARTUP);
  }
}

// ---- Startup exit.

TEST_F(BbrTest, StartupExitRows) {
  struct Step {
    double best;
    bool elevated;
    uint16_t latency;
    double last_round;
    uint32_t elevated_ticks, plateau_ticks;
    bool full;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* exit_line;
  };
  // Minimum RTT 100, no jitter: a plateau needs latency above 100 + 10 / 2.
  for (const Case& c : std::vector<Case>{
           {"elevation",
            {{1e6, true, 100, 1e6, 0, 0, false},
             {1.05e6, true, 100, 1e6, 1, 0, false},
             {1.05e6, true, 100, 1e6, 2, 0, false},
             {1.05e6, true, 100, 1e6, 3, 0, true}},
            "STARTUP exit (elevated): est = 8.01086 Mbps, last_round = 7.62939 Mbps, ticks = 3/0, lat = 100 avg / "
            "0 min, min_rtt = 100, bar = 100 + 10"},
           {"plateau",
            {{1e6, false, 106, 1e6, 0, 0, false},
             {1e6, false, 106, 1e6, 0, 1, false},
             {1e6, false, 106, 1e6, 0, 2, false},
             {1e6, false, 106, 1e6, 0, 3, false},
             {1e6, false, 106, 1e6, 0, 4, false},
             {1e6, false, 106, 1e6, 0, 5, true}},
            "STARTUP exit (cap-plateau)"},
           {"elevated rounds also count towards a plateau",
            {{1e6, false, 100, 1e6, 0, 0, false},
             {1e6, true, 106, 1e6, 1, 1, false},
             {1e6, true, 106, 1e6, 2, 2, false},
             {1e6, true, 106, 1e6, 3, 2, true}},
            "ticks = 3/2"},
           {"growth resets the counters",
            {{1e6, true, 106, 1e6, 0, 0, false},
             {1e6, true, 106, 1e6, 1, 1, false},
             {1.2e6, true, 106, 1.2e6, 0, 0, false}},
            nullptr},
           // 1.1f widens to 1.100000023841858: 1,100,000 is still a plateau.
           {"growth boundary",
            {{1e6, false, 106, 1e6, 0, 0, false},
             {1100000, false, 106, 1e6, 0, 1, false},
             {1100000.03, false, 106, 1100000.03, 0, 0, false}},
            nullptr},
           {"plateau floor",
            {{1e6, false, 106, 1e6, 0, 0, false},
             {950000, false, 106, 1e6, 0, 1, false},
             {949999, false, 106, 1e6, 0, 0, false}},
            nullptr},
           {"latency at the plateau bar",
            {{1e6, false, 106, 1e6, 0, 0, false},
             {1e6, false, 106, 1e6, 0, 1, false},
             {1e6, false, 105, 1e6, 0, 0, false}},
            nullptr},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.SetMinRtt(100, 0);
    peer.estimate_trusted() = true;
    peer.app_limited() = false;
    LogCapture log(rtc::LS_INFO);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      peer.SetBestBandwidth(s.best);
      peer.CheckIfFullBandwidthReached(s.elevated, s.latency);
      EXPECT_DOUBLE_EQ(peer.last_round_bw(), s.last_round) << c.name << " step " << i;
      EXPECT_EQ(peer.elevated_ticks(), s.elevated_ticks) << c.name << " step " << i;
      EXPECT_EQ(peer.plateau_ticks(), s.plateau_ticks) << c.name << " step " << i;
      EXPECT_EQ(bbr.ReachedFullBandwidth(), s.full) << c.name << " step " << i;
    }
    if (c.exit_line) {
      EXPECT_TRUE(log.Contains(c.exit_line)) << c.name << "\n" << log.Text();
      EXPECT_EQ(peer.established_min_rtt(), 100);
      EXPECT_TRUE(peer.report_hold_pending()) << "the peer's next reports still hold startup's rounds";
      EXPECT_EQ(peer.mode(), BBR_STARTUP) << "the mode changes at the next state check";
      peer.CheckForStateChange(100, 100, false);
      EXPECT_EQ(peer.mode(), BBR_DRAIN) << c.name;
    }
  }
}

// A queue ends startup sooner than loss alone: two rounds whose latency is above the bar (on a
// long path each round grows the queue by a quarter of the window), three rounds elevated by
// loss only (random loss says nothing of a queue). The first call sets the baseline.
TEST_F(BbrTest, StartupEndsAfterTwoRoundsOfQueueButThreeOfLossAlone) {
  struct Case {
    const char* name;
    uint16_t latency;
    int calls_to_exit;
  };
  // Minimum RTT 100, no jitter: the bar is 100 + 10.
  for (const Case& c : std::vector<Case>{{"latency above the bar", 111, 3}, {"loss alone", 110, 4}}) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.SetMinRtt(100, 0);
    peer.SetRecentRtts(c.latency, c.latency, c.latency);
    peer.estimate_trusted() = true;
    peer.app_limited() = false;
    peer.SetBestBandwidth(1e6);
    int calls = 0;
    while (!bbr.ReachedFullBandwidth() && calls < 10) {
      peer.CheckIfFullBandwidthReached(true, c.latency);
      ++calls;
    }
    EXPECT_EQ(calls, c.calls_to_exit) << c.name;
  }
}

TEST_F(BbrTest, AFirstStartupsExitLineNamesTheMeasuredEstimateNotStartupsFloor) {
  // Until its first exit the estimate has startup's floor (20 Mbit/s at this round trip); the
  // exit line names what the estimate becomes, the measured 8 Mbit/s.
  peer_.SetMinRtt(100, 0);
  peer_.app_limited() = false;
  LogCapture log(rtc::LS_INFO);
  for (int round = 0; round < 8 && !bbr_.ReachedFullBandwidth(); ++round) {
    peer_.SetBestBandwidth(1.05e6);
    peer_.CheckIfFullBandwidthReached(true, 100);
  }
  ASSERT_TRUE(bbr_.ReachedFullBandwidth()) << log.Text();
  EXPECT_TRUE(log.Contains("STARTUP exit (elevated): est = 8.01086 Mbps")) << log.Text();
  EXPECT_DOUBLE_EQ(bbr_.GetEstimatedBandwidth(), 1.05e6);
}

TEST_F(BbrTest, StartupExitWaitsWhileApplicationLimitedOrWithoutMinimumRtt) {
  peer_.estimate_trusted() = true;
  peer_.SetBestBandwidth(1e6);
  peer_.last_round_bw() = 1e6;
  peer_.CheckIfFullBandwidthReached(true, 300);
  EXPECT_EQ(peer_.elevated_ticks(), 0u) << "application-limited: nothing counts";

  peer_.app_limited() = false;
  peer_.CheckIfFullBandwidthReached(false, 300);
  EXPECT_EQ(peer_.plateau_ticks(), 0u) << "no plateau without a minimum RTT";
}

// Startup that blows the latency past base + 500 ms + jumbo transfer ends through elevation,
// checked at every state check, unless the peer's traffic explains the latency.
TEST_F(BbrTest, StartupLatencyBlowUpEndsStartup) {
  struct Case {
    uint16_t latency;
    bool incoming;
    std::vector<uint32_t> elevated_ticks;
    BBR_MODE mode;
  };
  // Bar: 100 + 500 + 60 = 660.
  for (const Case& c : std::vector<Case>{{700, false, {0, 1, 2}, BBR_DRAIN},
                                         {661, false, {0, 1, 2}, BBR_DRAIN},
                                         {660, false, {0, 0, 0}, BBR_STARTUP},
                                         {700, true, {0, 0, 0}, BBR_STARTUP}}) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.SetMinRtt(100, 0);
    peer.SetBestBandwidth(1e6);
    peer.estimate_trusted() = true;
    peer.app_limited() = false;
    peer.SetRecentRtts(c.latency, c.latency, c.latency);
    bbr.SetIncomingUtilized(c.incoming);
    for (size_t i = 0; i < c.elevated_ticks.size(); ++i) {
      peer.CheckForStateChange(static_cast<uint16_t>(100 + i), c.latency, false);
      EXPECT_EQ(peer.elevated_ticks(), c.elevated_ticks[i]) << c.latency << " call " << i;
    }
    EXPECT_EQ(peer.mode(), c.mode) << c.latency;
  }
}

// ---- Sending, flight and application-limited phases.

struct Event {
  enum Kind { kSent, kAcked, kLost, kPacing, kIncoming, kClearInflight } kind;
  uint32_t bytes = 0;
  bool marker = false;
  double send_rate = 0;
};
Event Sent(uint32_t bytes) { return {Event::kSent, bytes}; }
Event Acked(uint32_t bytes, bool marker = false, double send_rate = 0) {
  return {Event::kAcked, bytes, marker, send_rate};
}
Event Lost(uint32_t bytes, bool marker = false) { return {Event::kLost, bytes, marker}; }
Event Pacing() { return {Event::kPacing}; }
Event Incoming(bool on) { return {Event::kIncoming, 0, on}; }
Event ClearInflight() { return {Event::kClearInflight}; }

// Runs `event` at `now`; for a send, returns whether it was the round's marker.
bool RunEvent(BBRCongestionControl& bbr, const Event& e, uint16_t now) {
  switch (e.kind) {
    case Event::kSent:
      return bbr.OnPacketSent(e.bytes);
    case Event::kAcked:
      bbr.OnPacketAcked(now, e.bytes, e.send_rate, 0, e.marker);
      break;
    case Event::kLost:
      bbr.OnPacketUnsuccessful(now, e.bytes, e.send_rate, 0, e.marker);
      break;
    case Event::kPacing:
      bbr.ClearPacingWindow(e.send_rate);
      break;
    case Event::kIncoming:
      bbr.SetIncomingUtilized(e.marker);
      break;
    case Event::kClearInflight:
      bbr.ClearInflight();
      break;
  }
  return false;
}

TEST_F(BbrTest, OneRoundMarkerPerRound) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<bool> markers;  // what each send returned
  };
  for (const Case& c : std::vector<Case>{
           {"acknowledged marker", {Sent(100), Sent(100), Acked(100), Sent(100), Acked(100, true), Sent(100)},
            {true, false, false, true}},
           {"lost marker", {Sent(100), Lost(100, true), Sent(100), Sent(100)}, {true, true, false}},
           {"cleared flight", {Sent(100), Sent(100), ClearInflight(), Sent(100)}, {true, false, true}},
       }) {
    BBRCongestionControl bbr;
    std::vector<bool> markers;
    uint16_t now = 65530;
    for (const Event& e : c.events) {
      const bool marker = RunEvent(bbr, e, now++);
      if (e.kind == Event::kSent) markers.push_back(marker);
    }
    EXPECT_EQ(markers, c.markers) << c.name;
  }
}

TEST_F(BbrTest, InFlightAccountingNeverUnderflows) {
  struct Case {
    std::vector<Event> events;
    uint32_t bytes, packets;
  };
  for (const Case& c : std::vector<Case>{
           {{Sent(1000), Sent(1000)}, 2000, 2},
           {{Sent(1000), Sent(1000), Acked(5000)}, 0, 1},
           {{Sent(1000), Acked(5000), Lost(100), Lost(100)}, 0, 0},
           {{Sent(1000), Sent(500), ClearInflight(), Acked(500)}, 0, 0},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    for (const Event& e : c.events) RunEvent(bbr, e, 100);
    EXPECT_EQ(bbr.BytesInFlight(), c.bytes);
    EXPECT_EQ(peer.packets_in_flight(), c.packets);
  }
}

TEST_F(BbrTest, SendingFillsThePacingPeriodAndTheWindow) {
  bbr_.SetUsageStateForTest(3000, 0, 0, 2500);
  bbr_.OnPacketSent(1400);
  EXPECT_EQ(bbr_.PacingBytesInFlight(), 1400u);
  EXPECT_FALSE(bbr_.CwndFilledForTest());
  bbr_.OnPacketSent(1400);
  EXPECT_TRUE(bbr_.CwndFilledForTest());
  EXPECT_FALSE(peer_.pacing_filled());
  bbr_.OnPacketSent(200);
  EXPECT_TRUE(peer_.pacing_filled());

  bbr_.ClearPacingWindow(0);
  EXPECT_EQ(bbr_.PacingBytesInFlight(), 0u);
  EXPECT_EQ(bbr_.BytesInFlight(), 3000u) << "a pacing period does not touch the flight";
}

// The pacer earns the pacing rate and holds at most a few milliseconds of it: after a burst of
// that size the next packet waits for its share of the rate.
TEST_F(BbrTest, PacerLetsOutItsRateAndNoMoreThanItsBurstAllowance) {
  peer_.SetMinRtt(100, 0);
  peer_.SetBestBandwidth(1000000);
  peer_.ChangeMode(BBR_PROBE_BW);
  peer_.full_bw_reached() = true;
  peer_.CalculatePacingRate();
  ASSERT_EQ(bbr_.PacingRate(), 1200000u);
  // Two milliseconds of 1,200,000 B/s are 2,400 bytes; the allowance is at least 3,000.
  EXPECT_EQ(bbr_.PacerBurstAllowance(), 3000);
  int64_t now_us = 1000000;
  bbr_.UpdatePacer(now_us);
  int sent = 0;
  for (int i = 0; i < 100 && bbr_.HasAvailableBandwidth(); ++i, ++sent) bbr_.OnPacketSent(1400);
  EXPECT_EQ(sent, 3) << "a burst of the allowance, the last packet taking the credit below zero";
  EXPECT_EQ(bbr_.PacerCredit(), -1200);
  EXPECT_EQ(bbr_.PacerDelayMs(), 2) << "1,201 bytes at 1,200 bytes a millisecond";
  now_us += 1000;
  bbr_.UpdatePacer(now_us);
  EXPECT_FALSE(bbr_.HasAvailableBandwidth());
  now_us += 1000;
  bbr_.UpdatePacer(now_us);
  EXPECT_TRUE(bbr_.HasAvailableBandwidth());
  EXPECT_EQ(bbr_.PacerCredit(), 1200);
  // Earned in small steps, nothing is lost or gained by rounding; idle time earns no more
  // than the burst.
  for (int i = 0; i < 1000; ++i) bbr_.UpdatePacer(now_us += 1);
  EXPECT_EQ(bbr_.PacerCredit(), 2400);
  bbr_.UpdatePacer(now_us += 1000000);
  EXPECT_EQ(bbr_.PacerCredit(), 3000);
}

// Samples are application-limited from the start and again whenever the flight drains
// without the connection having been fully used; the phase ends after two pacing periods
// with data in flight.
TEST_F(BbrTest, ApplicationLimitedRows) {
  struct Case {
    const char* name;
    bool start_limited;
    uint32_t window;
    std::vector<Event> events;
    bool limited;
    int32_t countdown;
  };
  for (const Case& c : std::vector<Case>{
           {"one period is not enough", true, 100000, {Sent(1000), Pacing()}, true, 1},
           {"ends after two periods", true, 100000, {Sent(1000), Pacing(), Pacing()}, false, 0},
           {"empty periods don't count", true, 100000, {Pacing(), Pacing(), Pacing()}, true, 2},
           {"peer traffic holds it", true, 100000, {Incoming(true), Sent(1000), Pacing(), Pacing()}, true, 2},
           {"drain marks it", false, 100000, {Sent(1000), Acked(1000)}, true, 2},
           {"partial ack does not", false, 100000, {Sent(1000), Acked(400)}, false, 0},
           {"lost drain marks it too", false, 100000, {Sent(1000), Lost(1000)}, true, 2},
           {"peer traffic marks it", false, 100000, {Incoming(true), Sent(1000), Acked(400)}, true, 2},
           {"drain after full use does not", false, 1000, {Sent(1000), Acked(500), Acked(500)}, false, 0},
           {"full use is forgotten after a period", false, 1000,
            {Sent(1000), Acked(500), Acked(500), Pacing(), Sent(100), Acked(100)}, true, 2},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.app_limited() = c.start_limited;
    peer.app_limited_countdown() = c.start_limited ? 2 : 0;
    bbr.SetCongestionWindowForTest(c.window);
    for (const Event& e : c.events) RunEvent(bbr, e, 100);
    EXPECT_EQ(peer.app_limited(), c.limited) << c.name;
    EXPECT_EQ(peer.app_limited_countdown(), c.countdown) << c.name;
  }
}

// ---- Latency samples.

TEST_F(BbrTest, RttSamplesFeedTheFiltersAndTheLatencyWindow) {
  struct Step {
    uint16_t now, sample, averaged, jitter;
    uint16_t min_rtt, stamp, recent_min;
    uint32_t round_samples;
  };
  // The first five round samples only carry the averaged latency into the latency window; from
  // the sixth the round's average (samples + 4, rounded up) enters when it is lower.
  const std::vector<Step> steps = {
      {65000, 0, 0, 3, 0, 0, 0, 0},          // nothing to learn
      {65100, 48, 60, 3, 60, 65100, 60, 1},   // the first averaged latency is the minimum
      {65200, 48, 70, 3, 60, 65100, 60, 2},   // higher averages don't touch the minimum
      {65300, 40, 55, 2, 55, 65300, 55, 3},
      {65400, 40, 55, 2, 55, 65300, 55, 4},
      {65500, 40, 55, 2, 55, 65300, 55, 5},
      {64, 40, 55, 2, 47, 64, 47, 6},         // 6 samples, average 46.7 rounds up to 47 < 55: a new minimum
      {164, 0, 55, 2, 47, 64, 47, 6},         // no sample: only the averaged latency is looked at
  };
  for (const Step& s : steps) {
    bbr_.OnRttSample(s.now, s.sample, s.averaged, s.jitter, 0);
    EXPECT_EQ(bbr_.GetMinRtt(), s.min_rtt) << s.now;
    EXPECT_EQ(peer_.min_rtt_stamp(), s.stamp) << s.now;
    EXPECT_EQ(peer_.recent_rtts().Min(), s.recent_min) << s.now;
    EXPECT_EQ(peer_.rtt_averager().count(), s.round_samples) << s.now;
  }
  EXPECT_EQ(peer_.rtt_averager().min(), 44) << "each sample counts 4 ms more";
  EXPECT_EQ(bbr_.GetMaxJitter(), 3) << "the maximum of the last quarter window";
}

TEST_F(BbrTest, BusyConnectionKeepsItsMinimumInsteadOfRaisingIt) {
  struct Case {
    bool incoming;
    uint32_t in_flight;
    uint16_t min_after;
  };
  // Minimum 50 at 0; 10001 ms later a round average of 80 arrives. Busy, the old minimum is
  // refreshed; idle, the old one has aged out and 80 becomes the minimum.
  for (const Case& c : std::vector<Case>{{false, 0, 80}, {true, 0, 50}, {false, 400000, 50}}) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.SetMinRtt(50, 0);
    bbr.SetIncomingUtilized(c.incoming);
    bbr.SetUsageStateForTest(0, 0, c.in_flight, 1000000);
    peer.SetRoundSamples({80});
    peer.round_start_time() = 9000;
    bbr.OnPacketAcked(10001, 0, 0, 0, true);
    EXPECT_EQ(bbr.GetMinRtt(), c.min_after) << c.incoming << " " << c.in_flight;
    EXPECT_EQ(peer.min_rtt_stamp(), c.min_after == 80 ? 10001 : 0);
  }
}

// A high jitter sample stamped shortly before the 16-bit clock wraps ages out of the third
// best (the maximum jitter reported) a quarter window later, across the wrap; with ages taken
// in 32 bits it would stay until the clock came round to its stamp again.
TEST_F(BbrTest, LateHighJitterAgesOutAcrossTheWrap) {
  bbr_.OnRttSample(64000, 0, 50, 500, 0);
  EXPECT_EQ(bbr_.GetMaxJitter(), 500);
  uint16_t now = 64000;
  for (int i = 0; i < 25; ++i) {
    now = static_cast<uint16_t>(now + 100);
    bbr_.OnRttSample(now, 0, 50, 10, 0);
  }
  EXPECT_EQ(now, 964);
  EXPECT_EQ(bbr_.GetMaxJitter(), 500) << "2500 ms old: still inside a quarter window";
  bbr_.OnRttSample(965, 0, 50, 10, 0);
  EXPECT_EQ(bbr_.GetMaxJitter(), 10);
  EXPECT_EQ(bbr_.GetBaseLatency(), 60);
}

// Startup ends on a queue only when this side's traffic can have built it: an idle
// connection's keepalives and the first packets after a pause arrive later than the path's
// minimum (a stream socket restarting after idle, a busy host), and a connection that sends
// only what its application has (a download's acknowledgements) sees the queue of the other
// direction's traffic. Ending startup on them left the estimate at the application's rate
// for the flow that followed. On a lossy stream path the samples also time what waits in a
// socket behind a lost segment: there only a queue the sockets' own round trip shows counts.
TEST_F(BbrTest, StartupEndsOnAQueueOnlyWhileItsWindowIsFilled) {
  struct Case {
    const char* name;
    uint32_t in_flight;
    bool filled;
    uint32_t filled_rounds;  // before this one
    bool incoming_utilized;
    bool ends;
    bool lossy_stream = false;
    bool sockets_queued = false;
  };
  for (const Case& c : std::vector<Case>{
           {"idle", 0, false, 2, false, false},
           {"a keepalive in flight", 200, false, 2, false, false},
           {"window half used", 10000, false, 2, false, false},
           {"window filled", 20000, true, 2, false, true},
           // The samples time packets of the rounds before, which sent what the application had.
           {"window filled only lately", 20000, true, 1, false, false},
           {"window filled beside the peer's traffic", 20000, true, 2, true, false},
           {"window filled on a lossy stream, its sockets without a queue", 20000, true, 2, false, false, true},
           {"window filled on a lossy stream, its sockets queued", 20000, true, 2, false, true, true, true},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    OnPath(bbr, c.lossy_stream, c.lossy_stream, c.sockets_queued);
    peer.SetMinRtt(40, 1000);
    peer.bytes_in_flight() = c.in_flight;
    peer.cwnd_filled() = c.filled;
    peer.filled_rounds() = c.filled_rounds;
    bbr.SetIncomingUtilized(c.incoming_utilized);
    LogCapture log(rtc::LS_INFO);
    // Four samples 30 ms above the minimum: a queue if this side filled its window.
    for (uint16_t now = 1100; now < 1140; now += 10) bbr.OnRttSample(now, 70, 70, 0, 0);
    EXPECT_EQ(bbr.ReachedFullBandwidth(), c.ends) << c.name;
    EXPECT_EQ(log.Contains("STARTUP exit (queue)"), c.ends) << c.name << ": " << log.Text();
  }
}

// Startup ends on a heavy loss only beside a queue. On a lossy stream path whose sockets show
// no queue, the packets taken as lost waited in a socket behind a lost segment, and the wait
// itself raised the round's latency: ending startup there left the estimate at the few Mbit/s
// of the connection's first rounds.
TEST_F(BbrTest, StartupEndsOnAHeavyLossOnlyBesideAQueueOfThePath) {
  struct Case {
    const char* name;
    uint16_t round_max;  // the round's largest sample, minimum round trip 60 ms
    bool stream;
    bool lossy_stream;
    bool sockets_queued;
    bool ends;
  };
  for (const Case& c : std::vector<Case>{
           {"datagrams, beside a queue", 72, false, false, false, true},
           {"datagrams, no queue", 62, false, false, false, false},
           {"a clean stream, beside a queue", 72, true, false, false, true},
           {"a lossy stream, its sockets without a queue", 72, true, true, false, false},
           {"a lossy stream, its sockets queued", 72, true, true, true, true},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    OnPath(bbr, c.stream, c.lossy_stream, c.sockets_queued);
    peer.SetMinRtt(60, 1000);
    peer.SetRoundSamples({61, c.round_max});
    peer.bytes_in_flight() = 30000;
    LogCapture log(rtc::LS_INFO);
    // 9,000 bytes lost in one round: past both the floor and 2 % of the flight.
    bbr.OnPacketLost(1100, 9000, 300000, c.round_max, false);
    EXPECT_EQ(bbr.ReachedFullBandwidth(), c.ends) << c.name;
    EXPECT_EQ(log.Contains("STARTUP exit (loss)"), c.ends) << c.name << ": " << log.Text();
  }
}

// Startup grows its window by a quarter of what is acknowledged while half of it is in flight
// (on a stream: in a round that filled it);
// when the window was not filled this round, a queue this round already shows (four samples,
// the least above the minimum by more than 4 ms; the samples carry 4 ms), or the last round
// with enough samples showed, stops the growth: a connection the scheduler keeps below its
// window beside faster links grew it round after round while its queue, which ends startup
// only for a filled window, went unheeded until the link's buffer overflowed.
TEST_F(BbrTest, StartupWindowGrowthStopsAtAQueueItsUnfilledWindowDidNotEnd) {
  struct Case {
    const char* name;
    uint16_t min_rtt;
    uint32_t in_flight;
    bool filled;
    std::vector<uint16_t> samples;
    uint32_t window;
    bool queue_last_round = false;
    bool stream = false;
    bool last_send_filled = false;
  };
  const std::vector<uint16_t> queue{74, 80, 76, 90};
  const std::vector<uint16_t> no_queue{48, 80, 76, 90};
  for (const Case& c : std::vector<Case>{
           {"filled, no queue", 40, 20000, true, no_queue, 21000},
           {"filled, a queue (which ends startup instead)", 40, 20000, true, queue, 21000},
           {"half in flight, no queue", 40, 10000, false, no_queue, 21000},
           {"half in flight, a queue", 40, 10000, false, queue, 20000},
           {"half in flight, a queue in too few samples", 40, 10000, false, {74, 80, 76}, 21000},
           {"half in flight, a queue last round", 40, 10000, false, {}, 20000, true},
           {"filled, a queue last round", 40, 20000, true, {}, 21000, true},
           {"under half in flight", 40, 9999, false, no_queue, 20000},
           {"minimum round trip not known yet", 0, 20000, true, no_queue, 20000},
           // On a stream a queue stops the growth of a filled window too.
           {"on a stream: filled, no queue", 40, 20000, true, no_queue, 21000, false, true, true},
           {"on a stream: filled, a queue", 40, 20000, true, queue, 20000, false, true, true},
           {"on a stream: filled, a queue last round", 40, 20000, true, {}, 20000, true, true, true},
           {"on a stream: half in flight, a queue", 40, 10000, false, queue, 20000, false, true},
           // On a stream only the acknowledgement of a flight whose last send filled the window
           // grows it.
           {"on a stream: half in flight, no queue", 40, 10000, false, no_queue, 20000, false, true},
           {"on a stream: all but filled, no queue", 40, 19999, false, no_queue, 20000, false, true},
           {"on a stream: filled earlier this round, not by the last send", 40, 10000, true, no_queue, 20000, false,
            true},
           {"on a stream: the last send filled it, half acknowledged since", 40, 10000, true, no_queue, 21000, false,
            true, true},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    bbr.SetStreamTransport(c.stream);
    if (c.min_rtt != 0) peer.SetMinRtt(c.min_rtt, 1000);
    peer.congestion_window() = 20000;
    peer.bytes_in_flight() = c.in_flight;
    peer.cwnd_filled() = c.filled;
    peer.send_filled_window() = c.last_send_filled;
    peer.SetRoundSamples(c.samples);
    peer.startup_queue_seen() = c.queue_last_round;
    bbr.OnPacketAcked(1100, 4000, 0, c.min_rtt, false);
    EXPECT_EQ(bbr.GetCongestionWindow(), c.window) << c.name;
  }
}

// What the sends themselves say: a send that brings the flight to the window makes the next
// acknowledgements grow it; one short of the window, after it, does not.
TEST_F(BbrTest, StartupOnAStreamGrowsOnlyBehindASendThatFilledTheWindow) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sends;
    uint32_t window;
  };
  for (const Case& c : std::vector<Case>{
           {"the last send filled the window", {10000, 10000}, 21000},
           {"the last send went past the window", {15000, 6000}, 21000},
           {"the sends stopped short of the window", {10000, 9999}, 20000},
           {"a send after the one that filled it", {20000, 1}, 21000},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    bbr.SetStreamTransport(true);
    peer.SetMinRtt(40, 1000);
    peer.congestion_window() = 20000;
    for (uint32_t bytes : c.sends) bbr.OnPacketSent(bytes);
    bbr.OnPacketAcked(1100, 4000, 0, 40, false);
    EXPECT_EQ(bbr.GetCongestionWindow(), c.window) << c.name;
  }
}

// A round whose delivered rate did not grow counts towards startup's plateau only when it
// measured the path: it brought back most of a window that grew over the round before's, or it
// shows a queue of this side's making. A round of an application's pause (a fifth of the window
// back) does not count, nor one of a window that stayed as it was (a connection fed in bursts
// below its window, which grows only when a send fills it).
TEST_F(BbrTest, StartupPlateauCountsOnlyRoundsThatMeasuredThePath) {
  struct Case {
    const char* name;
    uint32_t acked;
    bool filled;
    bool queue;
    bool incoming;
    uint32_t round_before;
    uint32_t flat_rounds;
  };
  // The marker went out with a window of 100000 bytes; each round lasts 100 ms and delivers
  // less than the best round's 1 MB/s.
  for (const Case& c : std::vector<Case>{
           {"three quarters of the window back", 75000, true, false, false, 0, 1},
           {"all of the window back", 100000, true, false, false, 0, 1},
           {"just under three quarters back", 74999, true, false, false, 0, 0},
           {"a pause: a fifth of the window back", 20000, true, false, false, 0, 0},
           {"a pause with a queue", 20000, true, true, false, 0, 1},
           {"a queue the other direction's traffic explains", 20000, true, true, true, 0, 0},
           {"the window never filled", 100000, false, true, false, 0, 0},
           {"a window 10 % larger than the round before's", 100000, true, false, false, 90909, 1},
           {"a window that grew less than 10 %", 100000, true, false, false, 91000, 0},
           {"a window as large as the round before's", 100000, true, false, false, 100000, 0},
           {"a window that did not grow, with a queue", 100000, true, true, false, 100000, 1},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.SetMinRtt(40, 1000);
    peer.startup_round_window() = c.round_before;
    peer.marker_window() = 100000;
    peer.startup_best_round_rate() = 1.2e6;
    peer.cwnd_filled() = c.filled;
    peer.startup_queue_seen() = c.queue;
    peer.incoming_utilized() = c.incoming;
    peer.CheckStartupRound(c.acked, 100, 40);
    EXPECT_EQ(peer.startup_flat_rounds(), c.flat_rounds) << c.name;
    EXPECT_EQ(peer.startup_round_window(), 100000u) << c.name << ": the next round compares with this one";
    EXPECT_FALSE(bbr.ReachedFullBandwidth()) << c.name;
  }
}

// On a stream a lost segment holds what follows it: the round that waits lasts longer with no
// queue to show, and the round after it acknowledges at once what waited. The wait does not
// count as a flat round, and the round after it is growth at what the two delivered together.
TEST_F(BbrTest, StartupOnAStreamTakesAWaitBehindALossTogetherWithTheRoundAfterIt) {
  struct Round {
    uint32_t acked;
    uint16_t ms;
  };
  struct Case {
    const char* name;
    bool stream;
    std::vector<Round> rounds;
    uint32_t flat_rounds;
    double best_round;
  };
  const std::vector<Round> wait = {{100000, 100}, {100000, 200}};
  const std::vector<Round> wait_and_after = {{100000, 100}, {100000, 200}, {200000, 100}};
  for (const Case& c : std::vector<Case>{
           {"stream: the wait", true, wait, 0, 1.0e6},
           {"datagrams: a slow round", false, wait, 1, 1.0e6},
           {"stream: what waited, acknowledged at once", true, wait_and_after, 0, 1.0e6},
           {"datagrams: no wait behind a loss", false, wait_and_after, 0, 2.0e6},
           {"stream: rounds of one length", true, {{100000, 100}, {125000, 100}, {156250, 100}}, 0, 1.5625e6},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    bbr.SetStreamTransport(c.stream);
    peer.SetMinRtt(100, 1000);
    peer.SetBestBandwidth(1e5);
    peer.cwnd_filled() = true;
    uint32_t window = 100000;
    for (const Round& round : c.rounds) {
      // Each marker leaves with a window a fifth larger, brought back whole: the rounds measure
      // the path.
      peer.marker_window() = window;
      peer.CheckStartupRound(round.acked, round.ms, 100);
      window = window * 6 / 5;
    }
    EXPECT_EQ(peer.startup_flat_rounds(), c.flat_rounds) << c.name;
    EXPECT_DOUBLE_EQ(peer.startup_best_round_rate(), c.best_round) << c.name;
    peer.ExitStartup("queue", 100);
    EXPECT_DOUBLE_EQ(bbr.GetEstimatedBandwidth(), c.best_round) << c.name << ": the estimate startup leaves";
  }
}

// The round's end keeps what its samples showed for the next round's growth.
TEST_F(BbrTest, StartupRoundEndCarriesItsQueueIntoTheNextRoundsGrowth) {
  struct Case {
    const char* name;
    std::vector<uint16_t> samples;
    uint32_t window;
  };
  for (const Case& c : std::vector<Case>{
           {"the round showed a queue", {74, 80, 76, 90}, 20000},
           {"the round showed none", {48, 80, 76, 90}, 21250},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.SetMinRtt(40, 1000);
    peer.congestion_window() = 20000;
    peer.round_start_time() = 1050;
    peer.bytes_in_flight() = 10000;
    peer.SetRoundSamples(c.samples);
    bbr.OnPacketAcked(1100, 1000, 0, 40, true);
    ASSERT_FALSE(bbr.ReachedFullBandwidth()) << c.name;
    ASSERT_EQ(peer.rtt_averager().count(), 0u) << c.name << ": the next round has no samples yet";
    peer.bytes_in_flight() = 10200;
    bbr.OnPacketAcked(1110, 4000, 0, 40, false);
    EXPECT_EQ(bbr.GetCongestionWindow(), c.window) << c.name;
  }
}

// On a stream, a round that ends showing a queue while startup's window was not filled brings
// the window down to what is in flight (not below the first window): the application's own
// window kept growing the flight into the link's buffer. The next rounds fill it, and the queue
// then ends startup.
TEST_F(BbrTest, StartupOnAStreamHoldsItsUnfilledWindowAtTheFlightWhenAQueueShows) {
  struct Case {
    const char* name;
    bool stream;
    std::vector<uint16_t> samples;
    uint32_t window, in_flight;
    bool incoming_utilized;
    uint32_t expected;
  };
  const std::vector<uint16_t> queue{74, 80, 76, 90};
  const std::vector<uint16_t> no_queue{48, 80, 76, 90};
  // The round's marker takes 1000 bytes out of flight before the round ends; the window, not
  // filled, does not grow by it.
  for (const Case& c : std::vector<Case>{
           {"a queue", true, queue, 300000, 150000, false, 149000},
           {"a queue, little in flight", true, queue, 30000, 9000, false, 20000},
           {"a queue beside the peer's traffic", true, queue, 300000, 150000, true, 300000},
           {"no queue", true, no_queue, 300000, 150000, false, 300000},
           {"a queue, too few samples", true, {74, 80, 76}, 300000, 150000, false, 300000},
           {"a queue on datagrams", false, queue, 300000, 150000, false, 300000},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    bbr.SetStreamTransport(c.stream);
    bbr.SetIncomingUtilized(c.incoming_utilized);
    peer.SetMinRtt(40, 1000);
    peer.congestion_window() = c.window;
    peer.round_start_time() = 1050;
    peer.bytes_in_flight() = c.in_flight;
    peer.SetRoundSamples(c.samples);
    bbr.OnPacketAcked(1100, 1000, 0, 40, true);
    ASSERT_FALSE(bbr.ReachedFullBandwidth()) << c.name;
    EXPECT_EQ(bbr.GetCongestionWindow(), c.expected) << c.name;
  }
}

// ---- Warm start and rediscovery.

TEST_F(BbrTest, InitializeWindowRows) {
  struct Case {
    uint32_t window;
    double bandwidth;
    uint32_t expected;
    bool full_after;
    const char* log;
  };
  for (const Case& c : std::vector<Case>{
           {500, 3e6, 20000, false, "InitializeWindow, congestion = 500, bw = 3e+06, best = 3e+06"},
           {999, 3e6, 20000, false, nullptr},
           {200000, 1.5e6, 200000, true, "InitializeWindow, congestion = 200000, bw = 1.5e+06, best = 1.5e+06"},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Settled(bbr, peer, BBR_PROBE_BW);
    LogCapture log(rtc::LS_INFO);
    bbr.InitializeWindow(c.window, c.bandwidth);
    EXPECT_EQ(bbr.GetCongestionWindow(), c.expected) << c.window;
    EXPECT_EQ(bbr.ReachedFullBandwidth(), c.full_after) << c.window;
    EXPECT_FALSE(peer.estimate_trusted());
    EXPECT_EQ(bbr.RoundCount(), 1u);
    EXPECT_EQ(bbr.PacingRate(), 0u);
    EXPECT_EQ(peer.max_bw_filter().GetBest(), c.bandwidth);
    EXPECT_EQ(peer.max_bw_filter().GetLastUpdateTime(), 1u);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

// A stream whose path turns lossy has just moved its socket off an algorithm that held it below
// the path: the estimate is rediscovered, once, and its in-flight round trips are no queue, in a
// first startup too.
TEST_F(BbrTest, AStreamPathTurningLossyRediscoversOnce) {
  struct Case {
    const char* name;
    BBR_MODE mode;
    bool rediscovers;
    uint32_t filled_rounds;
  };
  for (const Case& c : std::vector<Case>{
           {"probing", BBR_PROBE_BW, true, 0},
           {"in startup", BBR_STARTUP, false, 0},
           {"locked", BBR_LOCKED, false, 2},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    bbr.SetStreamTransport(true);
    Settled(bbr, peer, c.mode);
    if (c.mode == BBR_LOCKED) bbr.SetLockedBw(1000000);
    if (c.mode == BBR_STARTUP) peer.full_bw_reached() = false;
    peer.filled_rounds() = 2;
    LogCapture log(rtc::LS_INFO);
    bbr.SetStreamPathLossy(true);
    EXPECT_EQ(log.Contains("Resetting to startup discovery mode"), c.rediscovers) << c.name;
    EXPECT_EQ(peer.mode(), c.rediscovers ? BBR_STARTUP : c.mode) << c.name;
    EXPECT_EQ(peer.filled_rounds(), c.filled_rounds) << c.name;
    if (!c.rediscovers) continue;
    peer.full_bw_reached() = true;
    peer.mode() = BBR_PROBE_BW;
    bbr.SetStreamPathLossy(true);
    bbr.SetStreamPathLossy(false);
    EXPECT_EQ(peer.mode(), BBR_PROBE_BW) << c.name << ": still lossy, and turning calm, change nothing";
  }
}

TEST_F(BbrTest, ResetToStartupDiscoveryKeepsTrust) {
  Settled(bbr_, peer_, BBR_PROBE_BW);
  LogCapture log(rtc::LS_INFO);
  bbr_.ResetToStartupDiscovery();
  EXPECT_TRUE(log.Contains("Resetting to startup discovery mode"));
  EXPECT_EQ(peer_.mode(), BBR_STARTUP);
  EXPECT_FALSE(bbr_.ReachedFullBandwidth());
  EXPECT_TRUE(peer_.estimate_trusted());
  EXPECT_EQ(bbr_.GetEstimatedBandwidth(), 1e6) << "the trusted estimate has no warm-start floor";
}

}  // namespace
}  // namespace brevanto
