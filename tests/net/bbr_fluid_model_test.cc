// Drives the congestion controller through a model of one connection over a bottleneck link:
// a FIFO buffer drained at the link rate, a fixed propagation delay, optional random loss, and
// a sender that behaves as the tunnel connection does (window and pacer, RTT samples from
// acknowledgements, a pacing period every second, the peer's receive-rate reports, lost
// packets taken as lost after the loss wait). Test code only; the model's time is simulated,
// nothing sleeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "net/bbr_congestion_control.h"
#include "net/bbr_test_peer.h"

namespace brevanto {
namespace {

constexpr uint32_t kPacketBytes = 1400;

struct PathParams {
  double mbps;          // bottleneck rate, Mbit/s
  uint32_t rtt_ms;      // propagation round trip
  uint32_t buffer;      // bottleneck buffer, bytes
  double random_loss;   // probability that a packet is lost on the way, 0..1
  // The peer acknowledges every this many ms (0: each packet as it arrives). The latency
  // samples (echoed send times) still show the path alone, at least one tick.
  uint32_t ack_every_ms = 0;
  // The connection's send and receive rates as its rate trackers give them: the last whole
  // second's, 0 in the first (false: a sliding second, always current).
  bool whole_second_rates = false;
  // Until `app_until_ms` the application offers only this rate (Mbit/s; 0: the sender is
  // saturated throughout), and the echoes come back through a queue that the other
  // direction's traffic builds up to `reverse_queue_ms` in its first second: the direction that
  // carries a download's acknowledgements. From `app_until_ms` on the sender is saturated and
  // the queue is gone.
  double app_mbps = 0;
  uint32_t reverse_queue_ms = 0;
  int64_t app_until_ms = 0;
  // With `inner_extra_ms` > 0 the application is a TCP flow inside the tunnel, in its slow
  // start: it keeps up to its window outstanding and learns of each packet's delivery this
  // many ms after the connection does (the far end's reordering wait and the way back of its
  // acknowledgement), each acknowledged byte adding one to its window, up to `inner_window`.
  uint32_t inner_extra_ms = 0;
  uint32_t inner_window = 0;
  // The far end hands the inner flow its packets in clumps, every this many ms (0: as they
  // come): a packet that arrived early waits for one of a slower link.
  uint32_t inner_release_every_ms = 0;
};

struct RunResult {
  double estimate = 0;            // B/s at the end
  int64_t converged_ms = -1;      // from here on the estimate stayed within 25 %; -1: never
  double standing_queue_ms = 0;   // mean bottleneck backlog over the last 2 s, as delay
  double standing_queue_bytes = 0;
  double delivered_mbps = 0;      // over the last 2 s
  uint64_t drops = 0;
  uint64_t sent_packets = 0;
};

// What a check sees once a simulated millisecond, after that millisecond's sending.
struct MillisecondView {
  int64_t ms;
  const BBRCongestionControl& bbr;
  uint64_t sent_bytes;  // in this millisecond
  uint64_t drops;       // so far
  uint64_t sent_packets;  // so far
  uint64_t delivered_bytes;  // so far
};

// Bytes per 1 ms bucket over the last second: the connection's "bytes per second" figures.
class SecondWindow {
 public:
  void Add(int64_t ms, uint64_t bytes) {
    Advance(ms);
    buckets_[ms % 1000] += bytes;
    sum_ += bytes;
  }
  uint64_t PerSecond(int64_t ms) {
    Advance(ms);
    return sum_;
  }

 private:
  void Advance(int64_t ms) {
    for (int i = 0; i < 1000 && last_ < ms; ++i) {
      ++last_;
      sum_ -= buckets_[last_ % 1000];
      buckets_[last_ % 1000] = 0;
    }
    last_ = std::max(last_, ms);
  }
  std::array<uint64_t, 1000> buckets_{};
  uint64_t sum_ = 0;
  int64_t last_ = 0;
};

class FluidModel {
 public:
  FluidModel(const PathParams& path, uint16_t clock_start, uint32_t seed)
      : path_(path), bytes_per_us_(path.mbps * 1e6 / 8 / 1e6), clock_start_(clock_start), random_(seed) {}

  RunResult Run(int64_t duration_ms) {
    RunResult result;
    const double rate = path_.mbps * 1e6 / 8;
    int64_t outside_since_ms = 0;  // last time the estimate was outside 25 %
    double backlog_sum = 0;
    int64_t backlog_samples = 0;
    uint64_t delivered_late = 0;
    for (int64_t ms = 0; ms < duration_ms; ++ms) {
      const int64_t now_us = ms * 1000;
      const uint16_t now16 = static_cast<uint16_t>(clock_start_ + ms);
      ProcessAcknowledgements(ms, now_us, now16);
      if (ms % 1000 == 999) {
        second_sent_ = sent_.PerSecond(ms);
        second_received_ = received_.PerSecond(ms);
        // The connection's periodic rate update: a latency reading, then a new pacing period.
        const double sent = SendRate(ms);
        bbr_.OnRttSample(now16, packet_latency_, packet_latency_, jitter_, sent);
        bbr_.ClearPacingWindow(sent);
      }
      const uint64_t received = path_.whole_second_rates ? second_received_ : received_.PerSecond(ms);
      if (ms % 250 == 249 && received > 0) {
        const double sent = SendRate(ms);
        const uint64_t packets = sent_packets_.PerSecond(ms);
        const float loss = packets == 0 ? 0.0f : static_cast<float>(lost_packets_.PerSecond(ms)) / packets;
        bbr_.OnRecvBandwidthSample(now16, static_cast<double>(received), sent, packet_latency_, loss);
      }
      const uint64_t sent_before = sent_bytes_;
      Send(ms, now_us);
      if (observer_) {
        observer_(MillisecondView{ms, bbr_, sent_bytes_ - sent_before, drops_, sent_packet_count_, delivered_bytes_});
      }

      const double estimate = bbr_.GetEstimatedBandwidth();
      if (std::fabs(estimate - rate) > 0.25 * rate) outside_since_ms = ms + 1;
      if (ms >= duration_ms - 2000) {
        backlog_sum += Backlog(now_us);
        ++backlog_samples;
      }
      if (ms == duration_ms - 2000) delivered_late = delivered_bytes_;
    }
    result.estimate = bbr_.GetEstimatedBandwidth();
    result.converged_ms = outside_since_ms >= duration_ms ? -1 : outside_since_ms;
    result.standing_queue_bytes = backlog_samples ? backlog_sum / backlog_samples : 0;
    result.standing_queue_ms = result.standing_queue_bytes / rate * 1000;
    result.delivered_mbps = (delivered_bytes_ - delivered_late) * 8.0 / 2 / 1e6;
    result.drops = drops_;
    result.sent_packets = sent_packet_count_;
    return result;
  }

  BBRCongestionControl& controller() { return bbr_; }
  void SetObserver(std::function<void(const MillisecondView&)> observer) { observer_ = std::move(observer); }

 private:
  struct InFlight {
    int64_t sent_us;
    int64_t acked_us;  // when the acknowledgement arrives; -1: lost
    int64_t echoed_us;  // when it would be back without the peer's acknowledgement hold
    bool marker;
  };

  double SendRate(int64_t ms) {
    return static_cast<double>(path_.whole_second_rates ? second_sent_ : sent_.PerSecond(ms));
  }

  double Backlog(int64_t now_us) const {
    return std::max<double>(0, static_cast<double>(link_free_us_ - now_us)) * bytes_per_us_;
  }

  bool ApplicationLimited(int64_t ms) const { return path_.app_mbps > 0 && ms < path_.app_until_ms; }

  // When the inner flow learns of a packet the connection has just seen acknowledged.
  int64_t InnerAckTime(int64_t now_us) const {
    const int64_t due_us = now_us + int64_t{path_.inner_extra_ms} * 1000;
    const int64_t every_us = int64_t{path_.inner_release_every_ms} * 1000;
    return every_us == 0 ? due_us : (due_us + every_us - 1) / every_us * every_us;
  }

  // The inner flow's acknowledgements due by now widen its window; it then hands the tunnel
  // what its window lets out.
  void RunInnerFlow(int64_t now_us) {
    for (int i = 0; i < 100000 && !inner_acks_us_.empty() && inner_acks_us_.front() <= now_us; ++i) {
      inner_acks_us_.pop_front();
      inner_outstanding_ -= kPacketBytes;
      inner_window_ = std::min<uint64_t>(path_.inner_window, inner_window_ + kPacketBytes);
    }
    for (int i = 0; i < 100000 && inner_outstanding_ + kPacketBytes <= inner_window_; ++i) {
      inner_outstanding_ += kPacketBytes;
      inner_queue_ += kPacketBytes;
    }
  }

  void Send(int64_t ms, int64_t now_us) {
    bbr_.UpdatePacer(now_us + 1);
    if (ApplicationLimited(ms)) app_credit_ += path_.app_mbps * 1e6 / 8 / 1000;
    if (path_.inner_extra_ms > 0) RunInnerFlow(now_us);
    for (int i = 0; i < 100000; ++i) {
      // As the connection: below the window, and while the pacer has credit.
      if (bbr_.BytesInFlight() >= bbr_.GetCongestionWindow()) break;
      if (!bbr_.HasAvailableBandwidth()) break;
      if (ApplicationLimited(ms)) {
        // The application has nothing more this millisecond (what it had waits for the next).
        if (app_credit_ < kPacketBytes) break;
        app_credit_ -= kPacketBytes;
      }
      if (path_.inner_extra_ms > 0) {
        if (inner_queue_ < kPacketBytes) break;
        inner_queue_ -= kPacketBytes;
      }

      const bool marker = bbr_.OnPacketSent(kPacketBytes);
      sent_bytes_ += kPacketBytes;
      ++sent_packet_count_;
      sent_.Add(ms, kPacketBytes);
      sent_packets_.Add(ms, 1);
      InFlight record{now_us, -1, -1, marker};
      const bool random_loss = path_.random_loss > 0 && loss_draw_(random_) < path_.random_loss;
      if (!random_loss && Backlog(now_us) + kPacketBytes <= path_.buffer) {
        link_free_us_ = std::max(link_free_us_, now_us) +
                        static_cast<int64_t>(std::llround(kPacketBytes / bytes_per_us_));
        // The download's sender fills the buffer of the other direction over its first second.
        const int64_t reverse_us =
            ApplicationLimited(ms) ? int64_t{path_.reverse_queue_ms} * 1000 * std::min<int64_t>(ms, 1000) / 1000 : 0;
        record.echoed_us = link_free_us_ + path_.rtt_ms * 1000 + reverse_us;
        const int64_t hold_us = int64_t{path_.ack_every_ms} * 1000;
        record.acked_us = hold_us == 0 ? record.echoed_us : (record.echoed_us + hold_us - 1) / hold_us * hold_us;
      } else {
        ++drops_;
      }
      (record.acked_us < 0 ? lost_ : delivered_).push_back(record);
    }
  }

  // Delivered packets are acknowledged in the order they left the link; a lost packet is taken
  // as lost when the connection's loss wait has passed (three latencies, 130 ms while the
  // latency is unknown), as the channel's loss check does.
  void ProcessAcknowledgements(int64_t ms, int64_t now_us, uint16_t now16) {
    const double sent = SendRate(ms);
    const int64_t wait_us = packet_latency_ != 0 ? 3000 * int64_t{packet_latency_} : 130000;
    for (int i = 0; i < 100000 && !lost_.empty() && now_us - lost_.front().sent_us >= wait_us; ++i) {
      lost_packets_.Add(ms, 1);
      if (path_.inner_extra_ms > 0) inner_acks_us_.push_back(InnerAckTime(now_us));
      bbr_.OnPacketLost(now16, kPacketBytes, sent, packet_latency_, lost_.front().marker);
      lost_.pop_front();
    }
    for (int i = 0; i < 100000 && !delivered_.empty() && delivered_.front().acked_us <= now_us; ++i) {
      const InFlight& front = delivered_.front();
      // With a held acknowledgement the echo shows the path alone; an echo back within the
      // tick it left counts as one tick.
      const int64_t rtt_us = path_.ack_every_ms == 0 ? now_us - front.sent_us : front.echoed_us - front.sent_us;
      const uint16_t rtt = static_cast<uint16_t>(std::max<int64_t>(1, rtt_us / 1000));
      AddLatencySample(rtt);
      received_.Add(ms, kPacketBytes);
      delivered_bytes_ += kPacketBytes;
      if (path_.inner_extra_ms > 0) inner_acks_us_.push_back(InnerAckTime(now_us));
      // A download beside the acknowledgements makes the connection receive far more than it
      // sends, which its rate trackers show from their first whole second on.
      bbr_.SetIncomingUtilized(ApplicationLimited(ms) && path_.reverse_queue_ms > 0 && ms >= 1000);
      bbr_.OnRttSample(now16, rtt, packet_latency_, jitter_, sent);
      bbr_.OnPacketAcked(now16, kPacketBytes, sent, packet_latency_, front.marker);
      delivered_.pop_front();
    }
  }

  // The connection's averaged latency (mean of the last 10 samples, valid from 10) and jitter
  // (smoothed difference of consecutive samples).
  void AddLatencySample(uint16_t rtt) {
    latencies_.push_back(rtt);
    latency_sum_ += rtt;
    if (latencies_.size() > 10) {
      latency_sum_ -= latencies_.front();
      latencies_.pop_front();
    }
    packet_latency_ = latencies_.size() >= 10 ? static_cast<uint16_t>(std::lround(latency_sum_ / 10.0)) : 0;
    if (last_rtt_ != 0) {
      jitter_estimate_ += (std::fabs(static_cast<double>(rtt) - last_rtt_) - jitter_estimate_) / 16;
      jitter_ = static_cast<uint16_t>(std::lround(jitter_estimate_));
    }
    last_rtt_ = rtt;
  }

  const PathParams path_;
  const double bytes_per_us_;
  const uint16_t clock_start_;
  std::mt19937 random_;
  std::uniform_real_distribution<double> loss_draw_{0.0, 1.0};
  BBRCongestionControl bbr_;
  std::deque<InFlight> delivered_;
  std::deque<InFlight> lost_;
  int64_t link_free_us_ = 0;
  double app_credit_ = 0;
  // The inner flow: its window and outstanding bytes, what waits for the connection, and when
  // its acknowledgements arrive (in order).
  uint64_t inner_window_ = 10 * kPacketBytes;
  uint64_t inner_outstanding_ = 0;
  uint64_t inner_queue_ = 0;
  std::deque<int64_t> inner_acks_us_;
  SecondWindow sent_, sent_packets_, received_, lost_packets_;
  uint64_t delivered_bytes_ = 0;
  uint64_t second_sent_ = 0;
  uint64_t second_received_ = 0;
  uint64_t drops_ = 0;
  uint64_t sent_bytes_ = 0;
  uint64_t sent_packet_count_ = 0;
  std::function<void(const MillisecondView&)> observer_;
  std::deque<uint16_t> latencies_;
  uint32_t latency_sum_ = 0;
  uint16_t packet_latency_ = 0;
  double jitter_estimate_ = 0;
  uint16_t jitter_ = 0;
  uint16_t last_rtt_ = 0;
};

// A buffer of `buffer_bdp` bandwidth-delay products, at least 32 packets.
PathParams Path(double mbps, uint32_t rtt_ms, double buffer_bdp, double random_loss = 0) {
  const double bdp = mbps * 1e6 / 8 * rtt_ms / 1000;
  return {mbps, rtt_ms, static_cast<uint32_t>(std::max<double>(buffer_bdp * bdp, 32 * kPacketBytes)), random_loss};
}

// Runs the model for 10 s with the latency clock starting 5 s before it wraps, prints the
// figures docs/performance.md records, and checks that the estimate ends within 25 % of the
// link rate.
void ExpectConvergence(const PathParams& path) {
  ScopedJumboLength jumbo(15000);
  FluidModel model(path, 60536, 1);
  const RunResult r = model.Run(10000);
  const double rate = path.mbps * 1e6 / 8;
  std::printf("[ model ] %5.0f Mbit/s %4u ms, buffer %8u bytes, loss %.3f: estimate %7.2f Mbit/s (%+.1f %%), "
              "within 25 %% from %6lld ms, standing queue %6.1f ms, delivered %6.2f Mbit/s, %llu drops\n",
              path.mbps, path.rtt_ms, path.buffer, path.random_loss, r.estimate * 8 / 1e6,
              (r.estimate - rate) / rate * 100, static_cast<long long>(r.converged_ms), r.standing_queue_ms,
              r.delivered_mbps, static_cast<unsigned long long>(r.drops));
  EXPECT_NEAR(r.estimate, rate, 0.25 * rate)
      << path.mbps << " Mbit/s, " << path.rtt_ms << " ms, buffer " << path.buffer << ", loss " << path.random_loss;
}

// Buffers of two bandwidth-delay products, with and without 1 % random loss.
TEST(BbrFluidModelTest, EstimateConvergesToTheBottleneckRate) {
  for (double loss : {0.0, 0.01}) {
    for (double mbps : {10.0, 50.0, 200.0}) {
      for (uint32_t rtt : {20u, 120u}) ExpectConvergence(Path(mbps, rtt, 2, loss));
    }
  }
}

// With a buffer of one bandwidth-delay product or less, overload shows as loss rather than
// latency; the estimate still settles on the link.
TEST(BbrFluidModelTest, EstimateConvergesWithAShallowBuffer) {
  for (double mbps : {10.0, 50.0, 200.0}) {
    for (uint32_t rtt : {20u, 120u}) ExpectConvergence(Path(mbps, rtt, 1));
  }
}

// A drop-tail buffer of `buffer_ms` at the link rate, as a home router's.
PathParams TimedBuffer(double mbps, uint32_t rtt_ms, uint32_t buffer_ms, double random_loss = 0) {
  return {mbps, rtt_ms, static_cast<uint32_t>(mbps * 1e6 / 8 * buffer_ms / 1000), random_loss};
}

const std::vector<PathParams>& ShallowPaths() {
  static const std::vector<PathParams> paths = {
      TimedBuffer(10, 20, 50), TimedBuffer(20, 40, 50),  TimedBuffer(50, 40, 50),
      TimedBuffer(20, 120, 50), TimedBuffer(20, 40, 50, 0.01), TimedBuffer(50, 120, 25),
  };
  return paths;
}

std::string Describe(const PathParams& path) {
  char text[96];
  std::snprintf(text, sizeof(text), "%.0f Mbit/s, %u ms, buffer %u bytes, loss %.2f", path.mbps, path.rtt_ms,
                path.buffer, path.random_loss);
  return text;
}

// The sample is a delivered rate: what the link lost or never carried does not count, so the
// estimate never climbs above the link, not even while its buffer overflows.
TEST(BbrFluidModelTest, EstimateNeverRisesAboveTheLinkRate) {
  ScopedJumboLength jumbo(15000);
  for (const PathParams& path : ShallowPaths()) {
    FluidModel model(path, 60536, 3);
    const double rate = path.mbps * 1e6 / 8;
    double highest = 0;
    model.SetObserver([&](const MillisecondView& v) {
      if (v.bbr.ReachedFullBandwidth()) highest = std::max(highest, v.bbr.GetEstimatedBandwidth());
    });
    model.Run(15000);
    EXPECT_LE(highest, 1.05 * rate) << Describe(path);
    EXPECT_GT(highest, 0.7 * rate) << Describe(path);
  }
}

// Once the bandwidth is known, in-flight stays under the cap (a packet may take it past), and
// the cap is about two round trips of the link rate: no more than the link and its buffer hold
// many times over.
TEST(BbrFluidModelTest, InflightStaysUnderTheCap) {
  ScopedJumboLength jumbo(15000);
  for (const PathParams& path : ShallowPaths()) {
    FluidModel model(path, 60536, 5);
    const double bdp = path.mbps * 1e6 / 8 * (path.rtt_ms + 10) / 1000;
    uint64_t over_cap = 0;
    uint32_t highest_cap = 0;
    uint32_t highest_inflight = 0;
    model.SetObserver([&](const MillisecondView& v) {
      if (!v.bbr.ReachedFullBandwidth() || v.ms < 3000) return;
      const uint32_t cap = v.bbr.InflightCap();
      // A cap that a loss just lowered is met as the flight drains; no packet is sent past it.
      if (v.sent_bytes != 0 && v.bbr.BytesInFlight() > uint64_t{cap} + kPacketBytes) ++over_cap;
      highest_cap = std::max(highest_cap, cap);
      highest_inflight = std::max(highest_inflight, v.bbr.BytesInFlight());
    });
    model.Run(15000);
    EXPECT_EQ(over_cap, 0u) << Describe(path);
    EXPECT_LE(highest_cap, 2.3 * bdp) << Describe(path);
    EXPECT_LE(highest_inflight, 2.3 * bdp + kPacketBytes) << Describe(path);
  }
}

// Paced sending: no millisecond carries more than the rate's share plus the burst allowance
// (and the one packet that may take the credit below zero).
TEST(BbrFluidModelTest, PacerNeverBurstsAboveItsAllowance) {
  ScopedJumboLength jumbo(15000);
  for (const PathParams& path : ShallowPaths()) {
    FluidModel model(path, 60536, 7);
    uint64_t bursts = 0;
    uint64_t paced_ms = 0;
    model.SetObserver([&](const MillisecondView& v) {
      const uint32_t rate = v.bbr.PacingRate();
      if (rate == 0) return;
      ++paced_ms;
      const double limit = rate / 1000.0 + static_cast<double>(v.bbr.PacerBurstAllowance()) + kPacketBytes;
      if (static_cast<double>(v.sent_bytes) > limit) ++bursts;
    });
    model.Run(10000);
    EXPECT_EQ(bursts, 0u) << Describe(path);
    EXPECT_GT(paced_ms, 9000u) << Describe(path);
  }
}

// Startup begins with a small window and grows it by what is acknowledged: the first seconds
// overflow a 50 ms buffer (a home router's; it holds less than the round trip on some of these
// paths) for less than 1 % of the packets sent.
TEST(BbrFluidModelTest, StartupBeginsSmallAndHardlyOverflowsTheBuffer) {
  ScopedJumboLength jumbo(15000);
  EXPECT_LE(BBRCongestionControl().GetCongestionWindow(), 30000u);
  for (const PathParams& path : ShallowPaths()) {
    if (path.random_loss > 0 || path.buffer != TimedBuffer(path.mbps, path.rtt_ms, 50).buffer) continue;
    FluidModel model(path, 60536, 9);
    const RunResult r = model.Run(5000);
    EXPECT_LE(static_cast<double>(r.drops), 0.01 * static_cast<double>(r.sent_packets)) << Describe(path);
    EXPECT_TRUE(model.controller().ReachedFullBandwidth()) << Describe(path);
    EXPECT_GT(r.delivered_mbps, 0.8 * path.mbps) << Describe(path);
  }
}

// After startup the loss bound keeps a path whose buffer is shorter than its round trip from
// overflowing round after round: few drops and the link still full. (The bound stays above
// 1.25 round trips of the rate, so a buffer under a quarter of the round trip is not covered.)
TEST(BbrFluidModelTest, LossBoundKeepsAShortBufferFromOverflowing) {
  ScopedJumboLength jumbo(15000);
  for (const PathParams& path : {TimedBuffer(20, 120, 50), TimedBuffer(50, 120, 40), TimedBuffer(20, 200, 70)}) {
    FluidModel model(path, 60536, 11);
    uint64_t drops_at_5s = 0;
    uint64_t sent_at_5s = 0;
    model.SetObserver([&](const MillisecondView& v) {
      if (v.ms == 5000) {
        drops_at_5s = v.drops;
        sent_at_5s = v.sent_packets;
      }
    });
    const RunResult r = model.Run(20000);
    const double drops = static_cast<double>(r.drops - drops_at_5s);
    EXPECT_LE(drops, 0.01 * static_cast<double>(r.sent_packets - sent_at_5s)) << Describe(path);
    EXPECT_GT(r.delivered_mbps, 0.9 * path.mbps) << Describe(path);
  }
}

// The direction that carries a download's acknowledgements: under a megabit of them, whose
// echoes come back behind the queue the download keeps in the other direction. Its rounds
// are limited by what the application has, and the queue is not of its making: neither may
// end startup on it or bring the estimate down to the acknowledgement rate. When an upload
// follows, it delivers 80 % of the link within two seconds, whatever the link's rate.
TEST(BbrFluidModelTest, AnUploadAfterADownloadFindsTheLinkQuickly) {
  ScopedJumboLength jumbo(15000);
  constexpr int64_t kUploadFromMs = 10000;
  constexpr int64_t kWindowMs = 500;
  for (PathParams path : {TimedBuffer(10, 120, 50), TimedBuffer(20, 40, 50), TimedBuffer(50, 40, 50)}) {
    path.app_mbps = 0.8;
    path.reverse_queue_ms = 50;
    path.app_until_ms = kUploadFromMs;
    FluidModel model(path, 60536, 19);
    const double window_bytes = path.mbps * 1e6 / 8 * kWindowMs / 1000;
    std::deque<uint64_t> delivered;  // at each of the last kWindowMs milliseconds
    double estimate_before = 0;
    int64_t reached_ms = -1;
    model.SetObserver([&](const MillisecondView& v) {
      if (v.ms == kUploadFromMs - 1) estimate_before = v.bbr.GetEstimatedBandwidth();
      delivered.push_back(v.delivered_bytes);
      if (delivered.size() > kWindowMs) delivered.pop_front();
      if (v.ms >= kUploadFromMs && reached_ms < 0 &&
          static_cast<double>(delivered.back() - delivered.front()) >= 0.8 * window_bytes) {
        reached_ms = v.ms;
      }
    });
    const RunResult r = model.Run(kUploadFromMs + 6000);
    std::printf("[ model ] %s: estimate %.2f Mbit/s after the download, the upload at 80 %% of the link after "
                "%lld ms, estimate %.2f Mbit/s and delivered %.2f Mbit/s at the end\n",
                Describe(path).c_str(), estimate_before * 8 / 1e6,
                static_cast<long long>(reached_ms < 0 ? -1 : reached_ms - kUploadFromMs), r.estimate * 8 / 1e6,
                r.delivered_mbps);
    EXPECT_GE(reached_ms, kUploadFromMs) << Describe(path) << ": never reached the link";
    EXPECT_LE(reached_ms - kUploadFromMs, 2000) << Describe(path);
    EXPECT_GT(r.delivered_mbps, 0.9 * path.mbps) << Describe(path);
    EXPECT_NEAR(r.estimate, path.mbps * 1e6 / 8, 0.25 * path.mbps * 1e6 / 8) << Describe(path);
  }
}

// A path of well under a millisecond (loopback) whose peer acknowledges every 10 ms, and
// whose buffer (the receiving socket's) holds 8 ms of the rate; the connection's rates are
// those of its trackers (the last whole second's). Each round lasts the 10 ms hold, ten
// times the minimum round trip.
PathParams SubMillisecondPath() {
  PathParams path = TimedBuffer(1000, 0, 8);
  path.ack_every_ms = 10;
  path.whole_second_rates = true;
  return path;
}

// The in-flight cap has to cover the peer's acknowledgement hold: with only two minimum round
// trips of the estimate in flight, each round delivered less than the estimate, each sample
// lowered it, and the estimate fell far below what the link carries. Equally, a send rate
// that the connection does not know yet (0 in its first second) must not keep the rounds'
// samples out of the filter.
TEST(BbrFluidModelTest, EstimateFollowsTheDeliveredRateOnASubMillisecondPath) {
  ScopedJumboLength jumbo(15000);
  const PathParams path = SubMillisecondPath();
  FluidModel model(path, 60536, 13);
  const double rate = path.mbps * 1e6 / 8;
  double lowest_late = rate * 10;
  model.SetObserver([&](const MillisecondView& v) {
    if (v.ms >= 3000 && v.bbr.ReachedFullBandwidth()) lowest_late = std::min(lowest_late, v.bbr.GetEstimatedBandwidth());
  });
  const RunResult r = model.Run(6000);
  std::printf("[ model ] %s: lowest estimate after 3 s %.1f Mbit/s, delivered %.1f Mbit/s\n", Describe(path).c_str(),
              lowest_late * 8 / 1e6, r.delivered_mbps);
  EXPECT_GT(r.delivered_mbps, 0.8 * path.mbps) << Describe(path);
  EXPECT_GT(lowest_late, 0.75 * rate) << Describe(path);
  EXPECT_LE(r.estimate, 1.1 * rate) << Describe(path);
}

// Startup on that path ends with a loss (the buffer holds less than a round of the rate).
// The bound that loss sets keeps 1.25 rounds of the rate in flight, a round being the peer's
// hold: with 1.25 minimum round trips it held the connection to half the link for seconds.
TEST(BbrFluidModelTest, StartupOnASubMillisecondPathFillsTheLinkWithFewDrops) {
  ScopedJumboLength jumbo(15000);
  const PathParams path = SubMillisecondPath();
  FluidModel model(path, 60536, 17);
  const RunResult r = model.Run(3000);
  std::printf("[ model ] %s: startup, %llu of %llu packets dropped, delivered %.1f Mbit/s\n", Describe(path).c_str(),
              static_cast<unsigned long long>(r.drops), static_cast<unsigned long long>(r.sent_packets),
              r.delivered_mbps);
  EXPECT_LE(static_cast<double>(r.drops), 0.01 * static_cast<double>(r.sent_packets)) << Describe(path);
  EXPECT_GT(r.delivered_mbps, 0.7 * path.mbps) << Describe(path);
}

// On a stream transport the cap is one round trip and a short queue: once startup is over, a
// saturating sender no longer overflows a buffer of 50 ms (on a stream each such loss stalls
// everything behind it for a round trip), and still keeps the link full, also on a path of
// under a millisecond, whose rounds last the peer's acknowledgement hold (there the buffer
// stands for a receiving socket's, which a stream does not overflow).
TEST(BbrFluidModelTest, StreamCapKeepsTheLinkFullWithoutOverflowingItsBuffer) {
  ScopedJumboLength jumbo(15000);
  struct Case {
    PathParams path;
    bool counts_drops;
  };
  for (const Case& c : std::vector<Case>{{TimedBuffer(10, 120, 50), true},
                                         {TimedBuffer(20, 40, 50), true},
                                         {TimedBuffer(50, 120, 50), true},
                                         {SubMillisecondPath(), false}}) {
    FluidModel model(c.path, 60536, 23);
    model.controller().SetStreamTransport(true);
    uint64_t drops_at_5s = 0;
    model.SetObserver([&](const MillisecondView& v) {
      if (v.ms == 5000) drops_at_5s = v.drops;
    });
    const RunResult r = model.Run(15000);
    std::printf("[ model ] %s, stream: %llu drops after 5 s, delivered %.2f Mbit/s\n", Describe(c.path).c_str(),
                static_cast<unsigned long long>(r.drops - drops_at_5s), r.delivered_mbps);
    if (c.counts_drops) {
      EXPECT_EQ(r.drops, drops_at_5s) << Describe(c.path);
    }
    EXPECT_GT(r.delivered_mbps, 0.9 * c.path.mbps) << Describe(c.path);
  }
}

// A bulk flow inside the tunnel in its own slow start, whose acknowledgements come a reordering
// wait later than the connection's: its packets reach the connection in bursts of its window
// with pauses between, so a round of the connection may fill the window at one moment and
// deliver less than it at others. Such rounds measure the flow, not the path; taken for a
// plateau, they ended startup at a fraction of the link, and the inner flow, which judges its
// own startup by the rate it sees delivered, settled on that fraction too.
TEST(BbrFluidModelTest, StartupBehindAnInnerFlowInItsSlowStartEndsNearTheLinkRate) {
  ScopedJumboLength jumbo(15000);
  struct Case {
    double mbps;
    uint32_t rtt_ms;
    uint32_t extra_ms;
    uint32_t release_every_ms;
  };
  // Acknowledgements spread as the link delivered, and in clumps.
  for (const Case& c : std::vector<Case>{{20, 40, 80, 0}, {20, 40, 40, 0}, {10, 120, 40, 0}, {50, 40, 80, 0},
                                         {20, 40, 40, 60}, {20, 40, 80, 120}, {20, 40, 20, 80}, {50, 40, 40, 100}}) {
    PathParams path = TimedBuffer(c.mbps, c.rtt_ms, 50);
    path.inner_extra_ms = c.extra_ms;
    path.inner_release_every_ms = c.release_every_ms;
    // Twice what the inner flow's longest round trip holds at the link rate: the link, not the
    // inner window, is the limit once it is open.
    path.inner_window =
        static_cast<uint32_t>(2 * c.mbps * 1e6 / 8 * (c.rtt_ms + c.extra_ms + c.release_every_ms) / 1000);
    FluidModel model(path, 60536, 29);
    model.controller().SetStreamTransport(true);
    double estimate_at_exit = 0;
    int64_t exit_ms = -1;
    model.SetObserver([&](const MillisecondView& v) {
      if (exit_ms < 0 && v.bbr.ReachedFullBandwidth()) {
        exit_ms = v.ms;
        estimate_at_exit = v.bbr.GetEstimatedBandwidth();
      }
    });
    const RunResult r = model.Run(6000);
    const std::string name = Describe(path) + ", inner flow " + std::to_string(c.extra_ms) + " ms behind, released every " +
                             std::to_string(c.release_every_ms) + " ms";
    std::printf("[ model ] %s: startup ended at %lld ms at %.2f Mbit/s, delivered %.2f Mbit/s at the end\n",
                name.c_str(), static_cast<long long>(exit_ms), estimate_at_exit * 8 / 1e6, r.delivered_mbps);
    EXPECT_GE(exit_ms, 0) << name;
    EXPECT_GT(estimate_at_exit * 8 / 1e6, 0.8 * c.mbps) << name;
    EXPECT_GT(r.delivered_mbps, 0.9 * c.mbps) << name;
  }
}

}  // namespace
}  // namespace brevanto
