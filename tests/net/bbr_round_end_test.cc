// Round ends of the congestion controller: the bandwidth-sample gate, the adaptation of the
// pacing gain, the window gain and the locked window multiple, receive-rate samples, and the
// window-activity counters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/bbr_congestion_control.h"
#include "net/bbr_test_peer.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using Peer = BBRCongestionControlTestPeer;
using Arrange = std::function<void(BBRCongestionControl&, Peer&)>;

constexpr uint16_t kNow = 2000;

// Probing at a best of 1,000,000 B/s, minimum RTT 100 ms (no jitter) measured at 1000, its
// reference recorded. The round began at 1900 and has one latency sample; the window is
// 200,000 with 100,000 in flight, and the connection was fully used this pacing period.
// Thresholds at these values: high above 210 ms, elevated above 110, acceptable below 120,
// the scale bar 235, the growth ceiling 145.
void Probing(BBRCongestionControl& bbr, Peer& peer) {
  (void)bbr;
  peer.SetMinRtt(100, 1000);
  peer.SetBestBandwidth(1000000);
  peer.full_bw_reached() = true;
  peer.estimate_trusted() = true;
  peer.app_limited() = false;
  peer.app_limited_countdown() = 0;
  peer.ChangeMode(BBR_PROBE_BW);
  peer.probe_bw_reference() = 1000000;
  peer.congestion_window() = 200000;
  peer.bytes_in_flight() = 100000;
  peer.round_start_time() = 1900;
  peer.SetRoundSamples({104});
  peer.SetRecentRtts(100, 100, 100);
  peer.utilized_in_round() = true;
}

void SetRecent(Peer& peer, uint16_t latency) { peer.SetRecentRtts(latency, latency, latency); }

// In startup, minimum RTT 100 ms, a round that began at 1900 with one latency sample, and a
// window of `window` bytes.
void StartupRound(BBRCongestionControl& bbr, Peer& peer, uint32_t window) {
  peer.SetMinRtt(100, 0);
  peer.app_limited() = false;
  peer.round_start_time() = 1900;
  peer.SetRoundSamples({104});
  bbr.SetCongestionWindowForTest(window);
}

// Ends a round that began at 1900 (see Probing) by acknowledging its marker, the round having
// delivered `delivered` B/s in all; the connection's send rate is `send_rate`.
void AckRoundMarker(BBRCongestionControl& bbr, Peer& peer, double delivered, double send_rate,
                    uint16_t latency = 100) {
  const uint64_t bytes = static_cast<uint64_t>(delivered) * (kNow - 1900) / 1000;
  peer.total_acked_bytes() = bytes - 1000;
  bbr.OnPacketAcked(kNow, 1000, send_rate, latency, true);
}

class BbrRoundEndTest : public ::testing::Test {
 protected:
  ScopedJumboLength jumbo_{60000};
};

// ---- Rounds without a sample.

TEST_F(BbrRoundEndTest, RoundWithoutSampleOnlyKeepsTheBooks) {
  struct Case {
    const char* name;
    std::vector<uint16_t> samples;
    uint16_t round_start;
  };
  for (const Case& c : std::vector<Case>{{"empty averager", {}, 1900}, {"first round", {104, 110}, 0}}) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    peer.SetRoundSamples(c.samples);
    peer.round_start_time() = c.round_start;
    const uint64_t rounds = bbr.RoundCount();
    bbr.OnPacketAcked(kNow, 1000, 950000, 100, true);
    EXPECT_EQ(bbr.RoundCount(), rounds + 1) << c.name;
    EXPECT_EQ(peer.round_start_time(), kNow) << c.name;
    EXPECT_EQ(peer.rtt_averager().count(), 0u) << c.name;
    EXPECT_EQ(bbr.GateStatsTotals().gate_rounds, 0u) << c.name << ": the gate did not run";
    EXPECT_EQ(peer.ack_rate_estimator().CurrentEstimate(), 0u) << c.name;
    EXPECT_EQ(peer.max_bw_filter().GetBest(), 1000000) << c.name;
  }
}

// ---- The sample gate.

TEST_F(BbrRoundEndTest, SampleGateRows) {
  struct Case {
    const char* name;
    double send_rate;
    bool window_filled, app_limited;
    uint32_t usage_rounds;
    float loss;
    BBR_MODE mode;
    bool admitted, via_utilization;
    double second_best;  // where the admitted sample landed in the filter
  };
  // The filter holds a best of 1,000,000 and runners-up of 100,000, so an admitted sample
  // below the best shows as the second best. The round's sample is its delivered rate; the
  // rows send at the rate they deliver.
  for (const Case& c : std::vector<Case>{
           {"utilized", 950000, true, false, 0, 0, BBR_PROBE_BW, true, true, 950000},
           {"close to the best", 950000, false, false, 0, 0, BBR_PROBE_BW, true, false, 950000},
           {"at 0.9 of the best", 900000, false, false, 0, 0, BBR_PROBE_BW, true, false, 900000},
           {"below 0.9 of the best", 899999, false, false, 0, 0, BBR_PROBE_BW, false, false, 100000},
           {"far below the best", 500000, true, false, 0, 0, BBR_PROBE_BW, false, false, 100000},
           // Long use makes a round utilized; its sample is raised to half the best.
           {"long use", 300000, true, false, 11, 0, BBR_PROBE_BW, true, true, 500000},
           {"long use, window not filled", 300000, false, false, 11, 0, BBR_PROBE_BW, false, false, 100000},
           // Congestion admits the sample as it is, when this side filled its window: otherwise
           // the round sent what the application had, and its rate says nothing of the path.
           {"lossy", 300000, true, false, 0, 0.01f, BBR_PROBE_BW, true, false, 300000},
           {"lossy, window not filled", 300000, false, false, 0, 0.01f, BBR_PROBE_BW, false, false, 100000},
           {"lossy and utilized", 300000, true, false, 11, 0.01f, BBR_PROBE_BW, true, false, 300000},
           {"app-limited near the best", 950000, true, true, 0, 0, BBR_PROBE_BW, true, false, 950000},
           {"app-limited far below", 500000, true, true, 11, 0, BBR_PROBE_BW, false, false, 100000},
           {"app-limited and lossy", 300000, true, true, 0, 0.01f, BBR_PROBE_BW, false, false, 100000},
           {"not used: send rate under 2 %", 19999, true, false, 11, 0, BBR_PROBE_BW, false, false, 100000},
           {"probe rtt below the best", 950000, true, false, 0, 0, BBR_PROBE_RTT, false, false, 100000},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    if (c.mode != BBR_PROBE_BW) {
      peer.ChangeMode(c.mode);
      peer.congestion_window() = 200000;
    }
    peer.max_bw_filter().Reset(1000000, 0);
    peer.max_bw_filter().Update(100000, 3);
    peer.cwnd_filled() = c.window_filled;
    peer.app_limited() = c.app_limited;
    peer.usage_rounds() = c.usage_rounds;
    peer.loss_rate() = c.loss;
    const uint64_t rounds = bbr.RoundCount();
    AckRoundMarker(bbr, peer, c.send_rate, c.send_rate);
    const BBRCongestionControl::GateStats stats = bbr.GateStatsForTest();
    EXPECT_EQ(stats.gate_rounds, 1u) << c.name;
    EXPECT_EQ(stats.gate_admits, c.admitted ? 1u : 0u) << c.name;
    EXPECT_EQ(stats.gate_admits_utilized, c.via_utilization ? 1u : 0u) << c.name;
    EXPECT_EQ(peer.max_bw_filter().GetBest(), 1000000) << c.name;
    EXPECT_EQ(peer.max_bw_filter().GetSecondBest(), c.second_best) << c.name;
    EXPECT_EQ(bbr.RoundCount(), rounds + (c.admitted ? 2 : 1)) << c.name;
    EXPECT_EQ(peer.usage_rounds(), c.admitted || c.send_rate < 20000 ? 0u : c.usage_rounds + 1) << c.name;
  }

  // A sample above the best enters in any mode, in probe rtt only that way.
  for (BBR_MODE mode : {BBR_PROBE_BW, BBR_PROBE_RTT}) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    peer.ChangeMode(mode);
    peer.congestion_window() = 200000;
    peer.rounds_since_adjust() = 5;
    AckRoundMarker(bbr, peer, 1100000, 1100000);
    EXPECT_EQ(peer.max_bw_filter().GetBest(), 1100000) << mode;
    EXPECT_EQ(bbr.GateStatsForTest().gate_admits, 1u) << mode;
    EXPECT_EQ(peer.rounds_since_adjust(), 0u) << mode << ": a new best restarts the adjustment count";
  }
}

// On a lossy stream a resent segment releases at once what waited behind it, so a round can
// acknowledge more than the path delivered in its time: there a round's sample is never above
// the rate its connection sent at, nor above the rate its sockets measure the path to deliver.
TEST_F(BbrRoundEndTest, LossyStreamSampleIsHeldToTheSendRateAndThePathRate) {
  struct Case {
    const char* name;
    bool stream;
    bool lossy;
    double delivered;
    double path_rate;
    double best;
  };
  for (const Case& c : std::vector<Case>{
           {"a lossy stream's burst", true, true, 1300000, 0, 1100000},
           {"a lossy stream delivering less than it sent", true, true, 1050000, 0, 1050000},
           {"a lossy stream sending faster than its sockets deliver", true, true, 1300000, 1050000, 1050000},
           {"a lossy stream below its sockets' rate", true, true, 1050000, 1200000, 1050000},
           {"a clean stream", true, false, 1300000, 1050000, 1300000},
           {"datagrams", false, true, 1300000, 1050000, 1300000},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    bbr.SetStreamTransport(c.stream);
    bbr.SetStreamPathLossy(c.lossy);
    bbr.SetStreamPathRate(c.path_rate);
    Probing(bbr, peer);
    AckRoundMarker(bbr, peer, c.delivered, 1100000);
    EXPECT_EQ(peer.max_bw_filter().GetBest(), std::max(1000000.0, c.best)) << c.name;
  }
}

// The connection's send rate is that of its last whole second: 0 until one has passed. A
// round the connection plainly sent in still counts as used, or no sample would enter the
// filter and the estimate would stay wherever startup left it.
TEST_F(BbrRoundEndTest, RoundSampleEntersWhileTheConnectionsSecondRateIsNotKnown) {
  BBRCongestionControl bbr;
  Peer peer(bbr);
  Probing(bbr, peer);
  // 120,000 bytes sent in the round's 100 ms, and as many delivered.
  bbr.OnPacketSent(120000);
  peer.bytes_in_flight() = 100000;
  AckRoundMarker(bbr, peer, 1200000, 0);
  EXPECT_EQ(bbr.GateStatsForTest().gate_admits, 1u);
  EXPECT_EQ(peer.max_bw_filter().GetBest(), 1200000);
}

// In startup the round's own rates count: the acknowledged and sent bytes over the round's
// duration. An admitted sample that the sender kept up with is checked for full bandwidth.
TEST_F(BbrRoundEndTest, StartupRoundMeasuresItsRatesAndChecksForFullBandwidth) {
  BBRCongestionControl bbr;
  Peer peer(bbr);
  StartupRound(bbr, peer, 100000);
  ASSERT_TRUE(bbr.OnPacketSent(100000));
  ASSERT_FALSE(bbr.OnPacketSent(100000));
  LogCapture log(rtc::LS_INFO);
  bbr.OnPacketAcked(kNow, 100000, 0, 104, true);
  // 100,000 acknowledged and 200,000 sent in 100 ms.
  EXPECT_EQ(peer.ack_rate_estimator().CurrentEstimate(), 1000000u);
  EXPECT_EQ(peer.send_rate_estimator().CurrentEstimate(), 2000000u);
  EXPECT_EQ(peer.max_bw_filter().GetBest(), 1000000);
  EXPECT_EQ(bbr.GateStatsForTest().gate_admits_utilized, 1u);
  // The estimate is still the warm-start guess, which becomes the startup baseline.
  EXPECT_EQ(peer.last_round_bw(), 2500000);
  EXPECT_TRUE(log.Contains("Exceeded target, setting last_round_bw_ to 19.0735"));
  EXPECT_EQ(bbr.BytesInFlight(), 100000u);
  EXPECT_TRUE(bbr.OnPacketSent(1000)) << "the next round has its marker";
}

// A startup round that acknowledged three times what it sent (a window saved from the network's
// last connection, or a lost connection's flight taken over, acknowledged at once) counts only
// its send rate.
TEST_F(BbrRoundEndTest, StartupSampleIsHeldToTheRoundsSendRate) {
  BBRCongestionControl bbr;
  Peer peer(bbr);
  StartupRound(bbr, peer, 400000);
  ASSERT_TRUE(bbr.OnPacketSent(100000));
  peer.bytes_in_flight() = 300000;
  bbr.OnPacketAcked(kNow, 300000, 0, 104, true);
  EXPECT_EQ(peer.ack_rate_estimator().CurrentEstimate(), 3000000u);
  EXPECT_EQ(peer.send_rate_estimator().CurrentEstimate(), 1000000u);
  EXPECT_EQ(peer.max_bw_filter().GetBest(), 1000000);
}

// On a lossy stream a startup round's delivered rate, which starts the estimate when startup
// ends, is held to what the sockets measure the path to deliver: a round that acknowledged
// a burst held behind a lost segment ended startup at half again the link's rate.
TEST_F(BbrRoundEndTest, LossyStreamStartupRoundIsHeldToThePathRate) {
  for (const bool lossy : {false, true}) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    bbr.SetStreamTransport(true);
    bbr.SetStreamPathLossy(lossy);
    bbr.SetStreamPathRate(1000000);
    StartupRound(bbr, peer, 400000);
    ASSERT_TRUE(bbr.OnPacketSent(300000));
    bbr.OnPacketAcked(kNow, 300000, 0, 104, true);
    EXPECT_EQ(peer.startup_best_round_rate(), lossy ? 1000000 : 3000000) << lossy;
    EXPECT_EQ(peer.max_bw_filter().GetBest(), lossy ? 1000000 : 3000000) << lossy;
  }
}

// ---- Gains.

TEST_F(BbrRoundEndTest, PacingGainStepsBetweenItsBounds) {
  struct Case {
    const char* name;
    BBR_MODE mode;
    bool decrease, filled;
    uint32_t in_flight;
    float start, end;
  };
  for (const Case& c : std::vector<Case>{
           {"up to 2.0", BBR_PROBE_BW, false, true, 100000, 1.2f, 2.0f},
           {"down to 1.2", BBR_PROBE_BW, true, true, 100000, 2.0f, 1.2f},
           {"low usage holds", BBR_PROBE_BW, false, true, 0, 1.2f, 1.2f},
           {"unfilled period holds", BBR_PROBE_BW, false, false, 100000, 1.2f, 1.2f},
           {"only while probing", BBR_DRAIN, false, true, 100000, 1.0f, 1.0f},
           {"nor down outside probing", BBR_DRAIN, true, true, 100000, 1.0f, 1.0f},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    peer.mode() = c.mode;
    peer.pacing_filled() = c.filled;
    peer.bytes_in_flight() = c.in_flight;
    bbr.SetPacingGainForTest(c.start);
    float previous = c.start;
    for (int i = 0; i < 20; ++i) {
      bbr.CalculatePacingGainRateForTest(c.decrease);
      const float gain = bbr.PacingGainForTest();
      if (i == 0 && c.start != c.end) {
        EXPECT_NEAR(std::abs(gain - previous), 0.1, 1e-6) << c.name;
      }
      EXPECT_GE(gain, std::min(c.start, c.end)) << c.name;
      EXPECT_LE(gain, std::max(c.start, c.end)) << c.name;
      previous = gain;
    }
    EXPECT_EQ(bbr.PacingGainForTest(), c.end) << c.name;
  }
}

TEST_F(BbrRoundEndTest, PacingGainFollowsLatencyAtRoundEnds) {
  struct Case {
    const char* name;
    uint16_t latency;
    double send_rate;
    float start, end;
    uint32_t rounds_since_adjust;
  };
  // Pacing period filled, three used rounds since the last adjustment.
  for (const Case& c : std::vector<Case>{
           {"latency fine, delivering: up", 100, 950000, 1.5f, 1.6f, 0},
           {"latency at the acceptable bar", 120, 950000, 1.5f, 1.5f, 4},
           {"delivering too little", 100, 949999, 1.5f, 1.5f, 4},
           {"congested with a grown queue: down", 240, 950000, 1.5f, 1.4f, 0},
           {"congested at the scale bar", 235, 950000, 1.5f, 1.5f, 4},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    SetRecent(peer, c.latency);
    peer.pacing_bytes() = bbr.PacingRate();
    peer.pacing_filled() = true;
    peer.rounds_since_adjust() = 3;
    bbr.SetPacingGainForTest(c.start);
    AckRoundMarker(bbr, peer, c.send_rate, c.send_rate, c.latency);
    EXPECT_NEAR(bbr.PacingGainForTest(), c.end, 1e-6) << c.name;
    EXPECT_EQ(peer.rounds_since_adjust(), c.rounds_since_adjust) << c.name;
  }
}

// While probing, the pacer follows the queue the round's lowest round trip shows (its samples
// carry 4 ms): below the target (an eighth of the 100-ms minimum, 12 ms) it paces at the
// probing gain bounded to add about the target in a round (1 + 12 / 100), from the target on at
// the estimate, from twice the target below it. A round the other direction shares, or one of
// an application that sent less than it could, keeps the probing gain (1.2).
TEST_F(BbrRoundEndTest, ProbingPacerFollowsTheRoundsQueue) {
  struct Case {
    const char* name;
    std::vector<uint16_t> samples;
    bool incoming_utilized, app_limited;
    uint32_t pacing_rate;
  };
  for (const Case& c : std::vector<Case>{
           {"no queue: a bounded probe", {104}, false, false, 1120000},
           {"queue below the target", {115}, false, false, 1120000},
           {"queue at the target: the estimate", {116}, false, false, 1000000},
           {"queue below twice the target", {127}, false, false, 1000000},
           {"queue at twice the target: drains", {128}, false, false, 900000},
           {"the round's lowest sample counts", {140, 104, 180}, false, false, 1120000},
           {"the other direction busy", {140}, true, false, 1200000},
           {"application-limited round", {140}, false, true, 1200000},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    peer.SetRoundSamples(c.samples);
    bbr.SetIncomingUtilized(c.incoming_utilized);
    peer.app_limited() = c.app_limited;
    AckRoundMarker(bbr, peer, 950000, 950000);
    ASSERT_EQ(peer.mode(), BBR_PROBE_BW) << c.name;
    EXPECT_EQ(bbr.PacingRate(), c.pacing_rate) << c.name;
  }
}

// The window gain while probing: up by x 1.25 (at most 8), down by x 0.7 (at least the base
// gain), each decision counted in the window-activity text.
TEST_F(BbrRoundEndTest, WindowGainStepRows) {
  struct Case {
    const char* name;
    float gain;
    bool filled;
    uint16_t latency;  // also the recent latency values
    Arrange arrange;
    float gain_after;
    const char* activity;
  };
  const auto nothing = [](BBRCongestionControl&, Peer&) {};
  const auto long_best = [](double reference, double best) {
    return [reference, best](BBRCongestionControl& b, Peer& p) {
      p.growth_reference_bw() = reference;
      p.long_bw_filter().Reset(best, b.RoundCount());
      p.scale_period_start() = static_cast<uint16_t>(kNow - 3000);
    };
  };
  // Gain 1.1 is the base; the free growth zone ends at 2.75.
  for (const Case& c : std::vector<Case>{
           {"free zone", 1.1f, true, 100, nothing, 1.375f, " +1-0"},
           {"window not filled", 1.1f, false, 100, nothing, 1.1f, " nf"},
           {"latency over the growth budget", 1.1f, true, 145, nothing, 1.1f, " bud"},
           {"queue trial running", 1.1f, true, 100,
            [](BBRCongestionControl&, Peer& p) {
              p.queue_trial_active() = true;
              p.queue_trial_start() = 1900;
              p.queue_trial_base_latency() = 100;
            },
            1.1f, " tr"},
           {"cooldown", 1.1f, true, 100,
            [](BBRCongestionControl&, Peer& p) {
              p.cooldown_active() = true;
              p.cooldown_start() = 1900;
            },
            1.1f, " cd"},
           {"growth period not over", 3.0f, true, 100,
            [](BBRCongestionControl&, Peer& p) {
              p.scale_period_active() = true;
              p.scale_period_rounds() = 5;
              p.scale_period_start() = 1900;
            },
            3.0f, " tr"},
           // The growth period started 3000 ms before, across the wrap of the clock.
           {"growth period over, no reference", 3.0f, true, 100,
            [](BBRCongestionControl&, Peer& p) { p.scale_period_start() = static_cast<uint16_t>(kNow - 3000); },
            3.75f, " +1-0"},
           {"long-term bandwidth grew 5 %", 3.0f, true, 100, long_best(1e6, 1.06e6), 3.75f, " +1-0"},
           {"long-term bandwidth flat", 3.0f, true, 100, long_best(1e6, 1.04e6), 3.0f, " ev"},
           {"at the maximum", 8.0f, true, 100, long_best(0, 1e6), 8.0f, ""},
           {"up to the maximum", 7.0f, true, 100, long_best(0, 1e6), 8.0f, " +1-0"},
           // High latency (above 210) beyond the scale bar (235) steps down.
           {"congested with a grown queue", 3.0f, true, 240, nothing, 3.0f * 0.7f, " +0-1"},
           {"down to the base", 1.2f, true, 240, nothing, 1.1f, " +0-1"},
           {"at the base", 1.1f, true, 240, nothing, 1.1f, ""},
           {"congested at the scale bar", 3.0f, true, 235, nothing, 3.0f, " bud"},
           {"app-limited", 1.1f, true, 100, [](BBRCongestionControl&, Peer& p) { p.app_limited() = true; }, 1.1f, ""},
           {"too soon after an adjustment", 1.1f, true, 100,
            [](BBRCongestionControl&, Peer& p) { p.rounds_since_adjust() = 1; }, 1.1f, ""},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    SetRecent(peer, c.latency);
    peer.window_gain() = c.gain;
    peer.cwnd_filled() = c.filled;
    peer.rounds_since_adjust() = 3;
    c.arrange(bbr, peer);
    bbr.OnPacketAcked(kNow, 1000, 950000, c.latency, true);
    EXPECT_FLOAT_EQ(bbr.WindowGain(), c.gain_after) << c.name;
    EXPECT_EQ(bbr.WindowActivityString(), c.activity) << c.name;
    const std::string activity = c.activity;
    if (activity == " +1-0") {
      EXPECT_TRUE(peer.queue_trial_active()) << c.name;
      EXPECT_EQ(peer.queue_trial_base_latency(), c.latency) << c.name;
      EXPECT_TRUE(peer.scale_period_active()) << c.name;
      EXPECT_EQ(peer.rounds_since_adjust(), 0u) << c.name;
    }
    if (activity == " +0-1") {
      EXPECT_FALSE(peer.queue_trial_active()) << c.name;
      EXPECT_FALSE(peer.scale_period_active()) << c.name;
      EXPECT_EQ(peer.growth_reference_bw(), peer.long_bw_filter().GetBest()) << c.name;
    }
  }
}

// A round that ends in a loss adapts the gains the same way, with the rates it has, and takes
// a bandwidth sample only when every latency sample of the round sat far above the base.
TEST_F(BbrRoundEndTest, LossRoundRows) {
  struct Case {
    const char* name;
    std::vector<uint16_t> samples;
    uint16_t latency;
    double send_rate;
    float gain, pacing_gain;
    bool pacing_filled;
    float gain_after, pacing_after;
    uint64_t rounds;
    const char* activity;
    bool cwnd_filled = true;
    bool app_limited = false;
  };
  for (const Case& c : std::vector<Case>{
           {"window steps up", {104}, 100, 700000, 1.1f, 1.2f, false, 1.375f, 1.2f, 1, " +1-0"},
           {"grown queue steps both down", {104}, 240, 700000, 3.0f, 1.5f, true, 3.0f * 0.7f, 1.4f, 1, " +0-1"},
           {"pacing gain at its floor", {104}, 240, 700000, 3.0f, 1.2f, true, 3.0f * 0.7f, 1.2f, 1, " +0-1"},
           {"latency fine, delivering: pacing up", {104}, 100, 950000, 1.1f, 1.5f, true, 1.375f, 1.6f, 1, " +1-0"},
           {"latency fine, delivering too little", {104}, 100, 949999, 1.1f, 1.5f, true, 1.375f, 1.5f, 1, " +1-0"},
           // Every sample above base + 50 + 60 = 210: the round counts as a bandwidth sample.
           {"far above the base", {211, 300}, 100, 700000, 1.1f, 1.2f, false, 1.375f, 1.2f, 2, " +1-0"},
           {"one sample near the base", {210, 300}, 100, 700000, 1.1f, 1.2f, false, 1.375f, 1.2f, 1, " +1-0"},
           // A round that filled neither window nor pacer, or sent what the application had,
           // saw the other direction's queue, not this side's limit.
           {"far above the base, window not filled", {211, 300}, 100, 700000, 1.1f, 1.2f, false, 1.1f, 1.2f, 1,
            " nf", false},
           {"far above the base, application-limited", {211, 300}, 100, 700000, 1.1f, 1.2f, false, 1.1f, 1.2f, 1,
            "", true, true},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    SetRecent(peer, c.latency);
    peer.SetRoundSamples(c.samples);
    peer.send_rate_estimator().AddSample(100000, 100);
    peer.ack_rate_estimator().AddSample(50000, 100);
    peer.window_gain() = c.gain;
    bbr.SetPacingGainForTest(c.pacing_gain);
    peer.pacing_bytes() = c.pacing_filled ? bbr.PacingRate() : 0;
    peer.pacing_filled() = c.pacing_filled;
    peer.cwnd_filled() = c.cwnd_filled;
    peer.app_limited() = c.app_limited;
    peer.rounds_since_adjust() = 3;
    const uint64_t rounds = bbr.RoundCount();
    const double best = peer.max_bw_filter().GetBest();
    const uint64_t filter_time = peer.max_bw_filter().GetLastUpdateTime();
    bbr.OnPacketUnsuccessful(kNow, 1000, c.send_rate, c.latency, true);
    EXPECT_FLOAT_EQ(bbr.WindowGain(), c.gain_after) << c.name;
    EXPECT_FLOAT_EQ(bbr.PacingGainForTest(), c.pacing_after) << c.name;
    EXPECT_EQ(bbr.RoundCount(), rounds + c.rounds) << c.name;
    EXPECT_EQ(peer.max_bw_filter().GetLastUpdateTime(), filter_time + c.rounds - 1) << c.name;
    if (c.rounds == 1) {
      EXPECT_EQ(peer.max_bw_filter().GetBest(), best) << c.name << ": no sample, same estimate";
    }
    EXPECT_EQ(peer.rtt_averager().count(), c.samples.size()) << c.name << ": a loss keeps the round's samples";
    EXPECT_EQ(bbr.GateStatsForTest().gate_rounds, 0u) << c.name;
    EXPECT_EQ(bbr.WindowActivityString(), c.activity) << c.name;
  }
}

// ---- Queue trial and cooldown.

TEST_F(BbrRoundEndTest, QueueTrialStepsDownWhenTheQueueGrows) {
  struct Round {
    uint16_t now, recent;
    bool trial, cooldown;
    float gain;
  };
  struct Case {
    const char* name;
    float start_gain;
    std::vector<Round> rounds;
  };
  // The trial's base latency is 200; the queue has grown at 1.225f x 200, which is 245 in
  // single precision (245.0000048 in double).
  for (const Case& c : std::vector<Case>{
           {"grown queue",
            3.0f,
            {{1100, 300, true, false, 3.75f}, {1200, 245, false, true, 3.75f * 0.7f}}},
           {"queue just below",
            3.0f,
            {{1100, 244, true, false, 3.75f},
             {1200, 244, true, false, 3.75f},
             {1300, 244, true, false, 3.75f},
             {1400, 244, true, false, 3.75f},
             {1500, 244, true, false, 3.75f},
             {1600, 244, false, false, 3.75f}}},
           {"expires by time", 3.0f, {{1100, 200, true, false, 3.75f}, {2500, 200, false, false, 3.75f}}},
           {"free growth zone never steps down",
            1.1f,
            {{1100, 400, true, false, 1.375f}, {1200, 400, true, false, 1.375f}}},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    SetRecent(peer, 200);
    peer.window_gain() = c.start_gain;
    peer.StepWindowGainUp(1000);
    for (const Round& r : c.rounds) {
      SetRecent(peer, r.recent);
      peer.UpdateQueueTrial(r.now);
      EXPECT_EQ(peer.queue_trial_active(), r.trial) << c.name << " at " << r.now;
      EXPECT_EQ(peer.cooldown_active(), r.cooldown) << c.name << " at " << r.now;
      EXPECT_FLOAT_EQ(bbr.WindowGain(), r.gain) << c.name << " at " << r.now;
    }
    EXPECT_EQ(bbr.GateStatsTotals().step_ups, 1u) << c.name;
    EXPECT_EQ(bbr.GateStatsTotals().step_downs, 0u) << c.name << ": the trial's step down is not counted";
  }
}

TEST_F(BbrRoundEndTest, CooldownBlocksGrowthForUpTo24RoundsOr3Seconds) {
  struct Case {
    const char* name;
    uint16_t start;
    std::vector<uint16_t> rounds;  // times of the rounds after the hit
    bool cooling;
  };
  const auto every_10ms = [](uint16_t from, int count) {
    std::vector<uint16_t> times;
    for (int i = 1; i <= count; ++i) times.push_back(static_cast<uint16_t>(from + 10 * i));
    return times;
  };
  for (const Case& c : std::vector<Case>{
           {"23 rounds", 1000, every_10ms(1000, 23), true},
           {"24 rounds", 1000, every_10ms(1000, 24), false},
           {"2999 ms across the wrap", 64000, {static_cast<uint16_t>(64000 + 2999)}, true},
           {"3000 ms across the wrap", 64000, {static_cast<uint16_t>(64000 + 3000)}, false},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    peer.window_gain() = 2.0f;
    peer.cwnd_filled() = true;
    peer.cooldown_active() = true;
    peer.cooldown_rounds() = 0;
    peer.cooldown_start() = c.start;
    for (uint16_t now : c.rounds) peer.UpdateQueueTrial(now);
    EXPECT_EQ(peer.cooldown_active(), c.cooling) << c.name;
    EXPECT_EQ(peer.MayStepWindowGainUp(c.rounds.back(), true), !c.cooling) << c.name;
    EXPECT_EQ(bbr.GateStatsTotals().blocked_cooldown, c.cooling ? 1u : 0u) << c.name;
  }
}

// ---- Locked window multiple.

TEST_F(BbrRoundEndTest, LockedWindowMultipleFollowsTheSendRate) {
  struct Case {
    const char* name;
    double send_rate;
    bool filled, app_limited;
    uint32_t rounds_since_adjust, twentieths, twentieths_after, window_after;
  };
  // Locked at 1,000,000 B/s with minimum RTT 100: the target window is 150,000.
  for (const Case& c : std::vector<Case>{
           {"sending too fast", 1200000, false, false, 3, 20, 19, 142500},
           {"10 % over is fine", 1100000, false, false, 3, 20, 20, 150000},
           {"sending too slowly with a full window", 800000, true, false, 3, 20, 21, 157500},
           {"too slowly, window not full", 800000, false, false, 3, 20, 20, 150000},
           {"never below 1/20", 1200000, false, false, 3, 1, 1, 7500},
           {"app-limited", 1200000, false, true, 3, 20, 20, 150000},
           {"too soon after an adjustment", 1200000, false, false, 1, 20, 20, 150000},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    peer.SetMinRtt(100, 1000);
    bbr.SetLockedBw(1000000);
    // A best below the sample would restart the adjustment count.
    peer.SetBestBandwidth(1300000);
    peer.app_limited() = c.app_limited;
    peer.bytes_in_flight() = 100000;
    peer.round_start_time() = 1900;
    peer.SetRoundSamples({104});
    SetRecent(peer, 100);
    peer.utilized_in_round() = true;
    peer.cwnd_filled() = c.filled;
    peer.rounds_since_adjust() = c.rounds_since_adjust;
    peer.locked_twentieths() = c.twentieths;
    bbr.OnPacketAcked(kNow, 1000, c.send_rate, 100, true);
    EXPECT_EQ(peer.locked_twentieths(), c.twentieths_after) << c.name;
    EXPECT_EQ(bbr.GetCongestionWindow(), c.window_after) << c.name;
    EXPECT_DOUBLE_EQ(bbr.EffectiveWindowMultiple(), c.twentieths_after / 20.0) << c.name;
    EXPECT_EQ(peer.mode(), BBR_LOCKED) << c.name;
    EXPECT_EQ(bbr.PacingRate(), 1000000u) << c.name;
  }
}

// ---- Receive-rate samples.

TEST_F(BbrRoundEndTest, ReceiveRateSampleRows) {
  struct Case {
    const char* name;
    Arrange arrange;
    double recv_rate;
    uint16_t recent;
    float loss;
    uint64_t rounds;
    double best;
    BBR_MODE mode;
    bool elevated;
  };
  const auto nothing = [](BBRCongestionControl&, Peer&) {};
  const auto full_window_after_exit = [](uint16_t ago) -> Arrange {
    return [ago](BBRCongestionControl&, Peer& p) {
      p.bytes_in_flight() = 200000;
      p.report_hold_stamp() = static_cast<uint16_t>(kNow - ago);
      p.report_hold_pending() = true;
    };
  };
  // High: the recent minimum above 210 with the connection in use.
  for (const Case& c : std::vector<Case>{
           {"ignored while the peer fills the link",
            [](BBRCongestionControl& b, Peer& p) {
              b.SetIncomingUtilized(true);
              p.utilized_in_round() = false;
            },
            2000000, 100, 0.5f, 0, 1000000, BBR_PROBE_BW, false},
           {"peer traffic while fully used still counts",
            [](BBRCongestionControl& b, Peer&) { b.SetIncomingUtilized(true); },
            1200000, 100, 0, 1, 1200000, BBR_PROBE_BW, false},
           {"new best", nothing, 1200000, 100, 0, 1, 1200000, BBR_PROBE_BW, false},
           {"new best of a lossy stream, held to its sockets' rate",
            [](BBRCongestionControl& b, Peer& p) {
              b.SetStreamTransport(true);
              // A path found lossy rediscovers its rate: probing again, as the other rows.
              b.SetStreamPathLossy(true);
              Probing(b, p);
              b.SetStreamPathRate(1100000);
            },
            1200000, 100, 0, 1, 1100000, BBR_PROBE_BW, false},
           {"new best far above the reference", nothing, 1300000, 100, 0, 1, 1300000, BBR_STARTUP, false},
           {"below the best, latency fine", nothing, 900000, 100, 0, 0, 1000000, BBR_PROBE_BW, false},
           {"below the best, high latency", nothing, 900000, 220, 0, 1, 1000000, BBR_PROBE_BW, true},
           {"app-limited refreshes the best", [](BBRCongestionControl&, Peer& p) { p.app_limited() = true; }, 700000,
            220, 0, 1, 1000000, BBR_PROBE_BW, true},
           {"full window far below: the best is stale",
            [](BBRCongestionControl&, Peer& p) { p.bytes_in_flight() = 200000; }, 700000, 220, 0, 1, 700000,
            BBR_PROBE_BW, true},
           {"far below, window not full", nothing, 700000, 220, 0, 1, 1000000, BBR_PROBE_BW, true},
           // What the last rounds delivered is held to the sockets' rate as the report is.
           {"full window far below on a lossy stream, the rounds above its sockets' rate",
            [](BBRCongestionControl& b, Peer& p) {
              b.SetStreamTransport(true);
              b.SetStreamPathLossy(true);
              Probing(b, p);
              SetRecent(p, 220);
              b.SetStreamPathRate(750000);
              p.bytes_in_flight() = 200000;
              p.ack_rate_estimator().AddSample(90000, 100);
            },
            700000, 220, 0, 1, 750000, BBR_PROBE_BW, true},
           // Startup ended 1,100 ms ago (a second and the round trip): the report still holds
           // rounds of its growth.
           {"full window far below, report not past startup's end", full_window_after_exit(1100), 700000, 220, 0, 1,
            1000000, BBR_PROBE_BW, true},
           {"full window far below, report past startup's end", full_window_after_exit(1101), 700000, 220, 0, 1,
            700000, BBR_PROBE_BW, true},
           // The peer's figure is a whole second's, which may hold an idle or slower part;
           // what the last rounds delivered is the floor.
           {"full window, report below what the rounds delivered",
            [](BBRCongestionControl&, Peer& p) {
              p.bytes_in_flight() = 200000;
              p.ack_rate_estimator().AddSample(70000, 100);
            },
            300000, 220, 0, 1, 700000, BBR_PROBE_BW, true},
           {"loss is high and elevated", nothing, 900000, 100, 0.01f, 1, 1000000, BBR_PROBE_BW, true},
           {"loss at 0.5 %", nothing, 900000, 100, 0.005f, 0, 1000000, BBR_PROBE_BW, false},
           {"probe rtt only checks its state",
            [](BBRCongestionControl&, Peer& p) {
              p.ChangeMode(BBR_PROBE_RTT);
              p.bytes_in_flight() = 100000;
            },
            900000, 220, 0, 0, 1000000, BBR_PROBE_RTT, true},
       }) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    SetRecent(peer, c.recent);
    c.arrange(bbr, peer);
    const uint64_t rounds = bbr.RoundCount();
    bbr.OnRecvBandwidthSample(kNow, c.recv_rate, 950000, c.recent, c.loss);
    EXPECT_EQ(bbr.RoundCount(), rounds + c.rounds) << c.name;
    EXPECT_EQ(peer.max_bw_filter().GetBest(), c.best) << c.name;
    EXPECT_EQ(peer.mode(), c.mode) << c.name;
    EXPECT_EQ(bbr.IsLatencyOrLossElevated(), c.elevated) << c.name;
    if (c.rounds == 0 && c.loss == 0.5f) {
      EXPECT_EQ(peer.loss_rate(), 0.0f) << c.name;
    }
  }
}

TEST_F(BbrRoundEndTest, StaleBestIsReplacedAndTheFilterCountsOnFromTheRound) {
  BBRCongestionControl bbr;
  Peer peer(bbr);
  Probing(bbr, peer);
  SetRecent(peer, 220);
  peer.bytes_in_flight() = 200000;
  peer.round_count() = 40;
  bbr.OnRecvBandwidthSample(kNow, 700000, 950000, 220, 0.0f);
  EXPECT_EQ(peer.max_bw_filter().GetLastUpdateTime(), 41u);
  EXPECT_EQ(peer.max_bw_filter().GetThirdBest(), 700000);
  EXPECT_EQ(peer.loss_rate(), 0.0f);

  // Idle in startup with normal latency: the startup exit counters start over.
  peer.mode() = BBR_STARTUP;
  peer.full_bw_reached() = false;
  peer.elevated_ticks() = peer.plateau_ticks() = 2;
  peer.bytes_in_flight() = 0;
  SetRecent(peer, 100);
  bbr.OnRecvBandwidthSample(kNow, 600000, 0, 100, 0.0f);
  EXPECT_EQ(peer.elevated_ticks(), 0u);
  EXPECT_EQ(peer.plateau_ticks(), 0u);
}

// The peer's reports pass startup's end once; the exit is then forgotten, so that the 16-bit
// clock coming round to the exit's time again does not hold off a stale best.
TEST_F(BbrRoundEndTest, StartupExitIsForgottenOnceTheReportsPassIt) {
  BBRCongestionControl bbr;
  Peer peer(bbr);
  Probing(bbr, peer);
  SetRecent(peer, 220);
  peer.report_hold_stamp() = kNow - 1200;
  peer.report_hold_pending() = true;
  bbr.OnRecvBandwidthSample(kNow, 900000, 950000, 220, 0.0f);
  EXPECT_FALSE(peer.report_hold_pending());
  peer.report_hold_stamp() = kNow;
  peer.bytes_in_flight() = 200000;
  bbr.OnRecvBandwidthSample(kNow, 700000, 950000, 220, 0.0f);
  EXPECT_EQ(peer.max_bw_filter().GetBest(), 700000) << "the best is stale";
}

// A connection that carried little until a failover moved a lost connection's flight onto it:
// its window is full at once, while the peer's report still holds the light second before.
TEST_F(BbrRoundEndTest, StaleBestWaitsUntilTheReportsCoverOnlyFullRounds) {
  for (const bool filled : {false, true}) {
    BBRCongestionControl bbr;
    Peer peer(bbr);
    Probing(bbr, peer);
    peer.cwnd_filled() = filled;
    bbr.OnPacketAcked(kNow, 1000, 950000, 100, true);
    ASSERT_EQ(peer.round_start_time(), kNow) << "the round ended";
    EXPECT_EQ(peer.report_hold_pending(), !filled);
    peer.bytes_in_flight() = bbr.GetCongestionWindow();
    SetRecent(peer, 220);
    // A second and the minimum round trip after the round's end the report may still hold it.
    bbr.OnRecvBandwidthSample(kNow + 1100, 700000, 950000, 220, 0.0f);
    EXPECT_EQ(peer.max_bw_filter().GetBest(), filled ? 700000 : 1000000) << "filled " << filled;
    bbr.OnRecvBandwidthSample(kNow + 1101, 700000, 950000, 220, 0.0f);
    EXPECT_EQ(peer.max_bw_filter().GetBest(), 700000) << "filled " << filled;
    EXPECT_FALSE(peer.report_hold_pending()) << "forgotten once past";
  }
  // Startup's rounds take a stale best whenever they see one.
  BBRCongestionControl bbr;
  Peer peer(bbr);
  Probing(bbr, peer);
  bbr.OnPacketAcked(kNow, 1000, 950000, 100, true);
  ASSERT_TRUE(peer.report_hold_pending());
  peer.full_bw_reached() = false;
  peer.bytes_in_flight() = bbr.GetCongestionWindow();
  SetRecent(peer, 220);
  bbr.OnRecvBandwidthSample(kNow + 100, 700000, 950000, 220, 0.0f);
  EXPECT_EQ(peer.max_bw_filter().GetBest(), 700000);
}

// ---- Window activity.

TEST_F(BbrRoundEndTest, WindowActivityStringShowsDeltasSinceTheLastCall) {
  struct Case {
    BBRCongestionControl::GateStats delta;
    const char* text;
  };
  const auto stats = [](uint32_t ups, uint32_t downs, uint32_t budget, uint32_t not_filled, uint32_t no_gain,
                        uint32_t trial, uint32_t cooldown) {
    BBRCongestionControl::GateStats s;
    s.step_ups = ups;
    s.step_downs = downs;
    s.blocked_budget = budget;
    s.blocked_not_filled = not_filled;
    s.blocked_no_gain = no_gain;
    s.blocked_trial = trial;
    s.blocked_cooldown = cooldown;
    return s;
  };
  BBRCongestionControl::GateStats gate_only;
  gate_only.gate_rounds = 5;
  gate_only.gate_admits = 3;
  gate_only.gate_admits_utilized = 2;
  BBRCongestionControl bbr;
  Peer peer(bbr);
  for (const Case& c : std::vector<Case>{
           {stats(0, 0, 0, 0, 0, 0, 0), ""},
           {stats(1, 0, 0, 0, 0, 0, 0), " +1-0"},
           {stats(0, 2, 0, 0, 0, 0, 0), " +0-2"},
           {stats(2, 1, 1, 3, 0, 0, 0), " +2-1 bud"},
           {stats(0, 0, 0, 1, 1, 1, 1), " nf"},
           {stats(0, 0, 0, 0, 1, 1, 1), " ev"},
           {stats(0, 0, 0, 0, 0, 1, 1), " tr"},
           {stats(0, 0, 0, 0, 0, 0, 4), " cd"},
           {gate_only, ""},
       }) {
    BBRCongestionControl::GateStats& s = peer.gate_stats();
    s.gate_rounds += c.delta.gate_rounds;
    s.gate_admits += c.delta.gate_admits;
    s.gate_admits_utilized += c.delta.gate_admits_utilized;
    s.step_ups += c.delta.step_ups;
    s.step_downs += c.delta.step_downs;
    s.blocked_budget += c.delta.blocked_budget;
    s.blocked_not_filled += c.delta.blocked_not_filled;
    s.blocked_no_gain += c.delta.blocked_no_gain;
    s.blocked_trial += c.delta.blocked_trial;
    s.blocked_cooldown += c.delta.blocked_cooldown;
    EXPECT_EQ(bbr.WindowActivityString(), c.text) << c.text;
    EXPECT_EQ(bbr.WindowActivityString(), "") << c.text << ": the next call reports no change";
  }

  // The gate counters' delta shares the snapshot.
  peer.gate_stats().gate_admits += 4;
  peer.gate_stats().step_ups += 1;
  const BBRCongestionControl::GateStats delta = bbr.TakeGateStatsDelta();
  EXPECT_EQ(delta.gate_admits, 4u);
  EXPECT_EQ(delta.step_ups, 1u);
  EXPECT_EQ(bbr.WindowActivityString(), "");
  EXPECT_EQ(bbr.GateStatsTotals().gate_admits, 7u);
  bbr.ResetGateStatsForTest();
  EXPECT_EQ(bbr.GateStatsForTest().gate_admits, 0u);
}

}  // namespace
}  // namespace brevanto
