// The proxy statistics' judgement of each adapter, pass by pass: quality, high usage,
// monitoring-ping back-off and the ping schedule.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/proxyproto/proxy_stats_test_support.h"

namespace proxyproto_test {
namespace {

using proxyproto::BACKOFF;
using proxyproto::FREQUENT;
using proxyproto::NORMAL;
using proxyproto::OFF;
using proxyproto::ProxyStats;
using proxyproto::net::Quality;

// The gaps between consecutive times.
std::vector<uint32_t> Gaps(const std::vector<uint32_t>& times) {
  std::vector<uint32_t> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  return gaps;
}

TEST_F(ProxyStatsTest, NewAdapterIsPingedAndTurnsStableAfterTwoPassesWithALatencySample) {
  Start({Adapter("A", "10.1.0.5")});
  Pass();
  EXPECT_EQ(QualityOf("A"), Quality::Initial);
  EXPECT_EQ(Entry("A").pingMode, FREQUENT) << "a new adapter is watched closely";
  Pass();
  EXPECT_EQ(QualityOf("A"), Quality::Stable);
  EXPECT_TRUE(log_.Contains("Setting network quality back to STABLE from Initial for A after 2 seconds, with latency "
                            "20ms and loss 0.00%"))
      << log_.Text();
  EXPECT_FALSE(figures_.PingTimes("A").empty());
  // The grace period keeps pings wanted for ten passes, then an idle Stable adapter has none.
  Pass(8);
  EXPECT_NE(Entry("A").pingMode, OFF);
  Pass();
  EXPECT_EQ(Entry("A").pingMode, OFF);

  // Without any latency sample an adapter stays Initial.
  figures_["B"].monitoring = 0;
  Start({Adapter("A", "10.1.0.5"), Adapter("B", "10.2.0.5")});
  Pass(5);
  EXPECT_EQ(QualityOf("B"), Quality::Initial);
}

TEST_F(ProxyStatsTest, DegradationForTwoPassesTurnsAStableAdapterFailing) {
  struct Case {
    const char* what;
    float loss;
    uint32_t timeout;
    Quality after;
  };
  for (const Case& c : std::vector<Case>{
           {"loss just above the threshold", 0.31f, 5000, Quality::Failing},
           {"loss at the threshold", 0.30f, 5000, Quality::Stable},
           {"failure time-out below the latency", 0, 19, Quality::Failing},
           {"failure time-out at the latency", 0, 20, Quality::Stable},
       }) {
    stats_->Reset();
    proxyproto::net::ResetNetworkStates();
    figures_ = ScriptedFigures();
    Start({Adapter("A", "10.1.0.5")});
    MakeStable("A");
    figures_["A"].loss = c.loss;
    figures_["A"].timeout = c.timeout;
    Pass();
    EXPECT_EQ(QualityOf("A"), Quality::Stable) << c.what << ": one pass is not enough";
    Pass(4);
    EXPECT_EQ(QualityOf("A"), c.after) << c.what;
  }
  EXPECT_TRUE(log_.Contains("Setting network quality to FAILING for A due to latency 20ms and loss 31.00%, for 2 "
                            "seconds, Down: 0.00 Mbps, Up: 0.00 Mbps, failing pings: 0 for 0 seconds, failing "
                            "requests: 0 for 0 seconds"))
      << log_.Text();
}

TEST_F(ProxyStatsTest, HighUsageHoldsOffFailingForThatPassAndTheNextTwo) {
  Start({Adapter("A", "10.1.0.5")});
  MakeStable("A");
  // One failing-ping second, so that high usage has a count to reset.
  figures_["A"].failing = true;
  figures_["A"].failures = 1;
  Pass();
  ASSERT_EQ(Entry("A").failingPingSeconds, 1u);
  figures_["A"].loss = 0.5f;
  log_.Clear();
  figures_.highUsage.clear();
  stats_->AddOutgoingBytesUsed("A", 70000);
  Pass();
  EXPECT_TRUE(log_.Contains("Resetting ping backoff on A due to high usage")) << log_.Text();
  EXPECT_EQ(Entry("A").failingPingSeconds, 0u);
  Pass(2);
  EXPECT_EQ(QualityOf("A"), Quality::Stable) << "failing pings and loss do not count while busy";
  EXPECT_EQ(Entry("A").failingPingSeconds, 0u);
  EXPECT_EQ(figures_.highUsage["A"], (std::vector<bool>{true, true, true}));
  Pass();
  EXPECT_EQ(figures_.highUsage["A"].back(), false);
  EXPECT_EQ(Entry("A").degradedSeconds, 1u);
  EXPECT_EQ(Entry("A").failingPingSeconds, 1u);
  Pass();
  EXPECT_EQ(QualityOf("A"), Quality::Failing);

  // A download rate above the mark counts the same.
  stats_->AddIncomingBytesUsed("A", 62501);
  Pass();
  EXPECT_EQ(figures_.highUsage["A"].back(), true);
  EXPECT_EQ(Entry("A").highUsageCountdown, 3u);
}

TEST_F(ProxyStatsTest, FailingPingsEnterBackoffAdvanceAndMarkTheAdapterFailed) {
  Start({Adapter("A", "10.1.0.5")});
  MakeStable("A");
  figures_["A"].failing = true;
  figures_["A"].failures = 1;
  Pass(2);
  EXPECT_EQ(QualityOf("A"), Quality::Stable);
  Pass();
  EXPECT_EQ(QualityOf("A"), Quality::Failing) << "two seconds of failing pings";
  Pass(6);
  EXPECT_NE(Entry("A").pingMode, BACKOFF);
  Pass();  // the tenth failing second
  EXPECT_EQ(Entry("A").pingMode, BACKOFF);
  EXPECT_EQ(Entry("A").backoffStep, 1u);
  EXPECT_EQ(QualityOf("A"), Quality::Failed);
  const std::vector<std::string> lines = log_.Lines();
  const int entering = brevanto_test::IndexOf(lines, "Entering ping backoff on A after 10 seconds of failing pings");
  const int advancing = brevanto_test::IndexOf(lines, "Advancing ping backoff step on A from 0 to 1 (interval 5000ms)");
  const int failed =
      brevanto_test::IndexOf(lines, "Setting network quality to FAILED for A due to sustained ping failure, backoff step 1");
  ASSERT_GE(entering, 0) << log_.Text();
  EXPECT_LT(entering, advancing);
  EXPECT_LT(advancing, failed);

  Pass(9);
  EXPECT_EQ(Entry("A").backoffStep, 1u);

  // Ten more failing seconds per step, then thirty at step 3; step 4 stays.
  struct Step {
    int passes;
    uint32_t step;
  };
  for (const Step& s : std::vector<Step>{{1, 2}, {10, 3}, {29, 3}, {1, 4}}) {
    Pass(s.passes);
    EXPECT_EQ(Entry("A").backoffStep, s.step) << "after " << s.passes << " more passes";
    EXPECT_EQ(Entry("A").pingMode, BACKOFF);
  }
  // Pings go out at the step's interval, on the first ping round after it has passed.
  const size_t before = figures_.pings.size();
  Pass(180);
  EXPECT_EQ(Entry("A").backoffStep, 4u);
  std::vector<uint32_t> times;
  for (size_t i = before; i < figures_.pings.size(); ++i) times.push_back(figures_.pings[i].at);
  ASSERT_GE(times.size(), 2u);
  for (uint32_t gap : Gaps(times)) {
    EXPECT_GE(gap, 60000u);
    EXPECT_LT(gap, 61000u);
  }
  EXPECT_EQ(QualityOf("A"), Quality::Failed);
}

TEST_F(ProxyStatsTest, BackoffIntervalsAreCappedByTheMaximumTransportRetry) {
  struct Case {
    uint32_t retry;
    std::vector<uint32_t> intervals;  // steps 0 to 5
  };
  for (const Case& c : std::vector<Case>{
           {0, {2000, 5000, 10000, 30000, 60000, 60000}},
           {20, {2000, 5000, 10000, 20000, 20000, 20000}},
           {3, {2000, 3000, 3000, 3000, 3000, 3000}},
           {60, {2000, 5000, 10000, 30000, 60000, 60000}},
       }) {
    SetMaximumTransportRetry(c.retry);
    for (uint32_t step = 0; step < c.intervals.size(); ++step)
      EXPECT_EQ(ProxyStats::GetBackoffIntervalMs(step), c.intervals[step]) << "retry " << c.retry << ", step " << step;
  }

  // With 20 s the steps 3 and 4 are equal, so the back-off stops advancing at 3.
  SetMaximumTransportRetry(20);
  Start({Adapter("A", "10.1.0.5")});
  MakeStable("A");
  figures_["A"].failing = true;
  figures_["A"].failures = 1;
  Pass(10 + 10 + 10);
  EXPECT_EQ(Entry("A").backoffStep, 3u);
  Pass(25);
  EXPECT_EQ(Entry("A").backoffStep, 3u);
  EXPECT_EQ(Entry("A").failingPingSeconds, 5u) << "the threshold at step 3 is 20 s";
}

TEST_F(ProxyStatsTest, ASuccessfulPingEndsTheBackoffAndTheModeIsChosenAgain) {
  Start({Adapter("A", "10.1.0.5")});
  MakeStable("A");
  figures_["A"].failing = true;
  figures_["A"].failures = 2;
  Pass(10);
  ASSERT_EQ(Entry("A").pingMode, BACKOFF);
  figures_["A"].failing = false;
  figures_["A"].failures = 0;
  Pass();
  EXPECT_TRUE(log_.Contains("Exiting ping backoff on A after successful ping")) << log_.Text();
  EXPECT_EQ(figures_.baselineResets, (std::vector<std::string>{"A"})) << "the failure level dropped";
  EXPECT_EQ(Entry("A").backoffStep, 0u);
  EXPECT_EQ(Entry("A").pingMode, FREQUENT) << "the adapter is Failed and its failures just dropped";
}

TEST_F(ProxyStatsTest, RecoveryToStableNeedsTenQualifyingPassesInARow) {
  Start({Adapter("A", "10.1.0.5")});
  for (Quality from : {Quality::Failing, Quality::Failed, Quality::Unknown}) {
    MakeStable("A");
    Pass();  // a pass while Stable clears the count of the last recovery
    proxyproto::net::SetNetworkQuality("A", from);
    Pass(5);
    // A pass without a latency sample does not qualify and starts the count again.
    figures_["A"].monitoring = 0;
    Pass();
    figures_["A"].monitoring = 20;
    Pass(9);
    EXPECT_EQ(QualityOf("A"), from) << proxyproto::net::QualityToString(from);
    Pass();
    EXPECT_EQ(QualityOf("A"), Quality::Stable) << proxyproto::net::QualityToString(from);
    EXPECT_TRUE(log_.Contains(std::string("Setting network quality back to STABLE from ") +
                              proxyproto::net::QualityToString(from) + " for A after 10 seconds"))
        << log_.Text();
  }
  // Failing pings (without high usage) do not qualify either.
  proxyproto::net::SetNetworkQuality("A", Quality::Failing);
  figures_["A"].failing = true;
  Pass(8);
  EXPECT_EQ(QualityOf("A"), Quality::Failing);
  EXPECT_EQ(Entry("A").stableSeconds, 0u);
}

TEST_F(ProxyStatsTest, FrequentPingsAreDemotedAfterTenPassesAndDebounced) {
  Start({Adapter("A", "10.1.0.5")});
  MakeStable("A");
  Pass(10);
  ASSERT_EQ(Entry("A").pingMode, OFF);
  // A failure level without failing pings asks for frequent pings and fails nothing.
  figures_["A"].failures = 1;
  std::vector<proxyproto::PingMode> modes;
  for (int i = 0; i < 21; ++i) {
    Pass();
    modes.push_back(Entry("A").pingMode);
  }
  std::vector<proxyproto::PingMode> expected(9, FREQUENT);
  expected.insert(expected.end(), 10, NORMAL);
  expected.insert(expected.end(), 2, FREQUENT);
  EXPECT_EQ(modes, expected);
  EXPECT_TRUE(log_.Contains("Demoting from FREQUENT to NORMAL on A after 10 seconds; debouncing for 10s")) << log_.Text();
  EXPECT_EQ(QualityOf("A"), Quality::Stable);
}

TEST_F(ProxyStatsTest, SingleRoutingModeKeepsEveryAdapterStable) {
  proxyproto::net::SetRoutingMode(proxyproto::net::ROUTING_SINGLE);
  Start({Adapter("A", "10.1.0.5")});
  proxyproto::net::SetNetworkQuality("A", Quality::Failed);
  figures_["A"].failing = true;
  figures_["A"].failures = 3;
  figures_["A"].loss = 0.9f;
  for (int i = 0; i < 15; ++i) {
    Pass();
    ASSERT_EQ(QualityOf("A"), Quality::Stable) << "pass " << i;
  }
  // The ping mode is never chosen again: the entry's first mode goes on.
  EXPECT_EQ(Entry("A").pingMode, NORMAL);
  EXPECT_EQ(Entry("A").backoffStep, 0u);
  const std::vector<uint32_t> times = figures_.PingTimes("A");
  ASSERT_GE(times.size(), 10u);
  for (uint32_t gap : Gaps(times)) EXPECT_EQ(gap, 1000u);
}

TEST_F(ProxyStatsTest, UnavailableAdaptersAreSkippedUntouched) {
  Start({Adapter("A", "10.1.0.5"), Adapter("C", "10.3.0.5", 24, 100)});
  ASSERT_NE(stats_->FindEntry("C"), nullptr) << "a listed adapter has an entry";
  const uint32_t id = Entry("C").networkStatsId;
  ASSERT_NE(id, 0u);
  proxyproto::net::SetNetworkQuality("C", Quality::Failing);
  figures_["C"].failing = true;
  figures_["C"].loss = 0.9f;
  for (int i = 0; i < 3; ++i) {
    stats_->AddDNSAttempt("C");
    Pass();
  }
  EXPECT_EQ(Entry("C").dnsAttempts, 3u) << "its per-second counters keep adding up";
  EXPECT_EQ(QualityOf("C"), Quality::Failing);
  EXPECT_EQ(proxyproto::net::GetNetworkLatency("C"), 0u) << "no latency was taken";
  EXPECT_EQ(Entry("C").degradedSeconds, 0u);
  EXPECT_EQ(Entry("C").graceSeconds, 10u);
  EXPECT_TRUE(figures_.tcpBytes["C"].empty());
  for (const std::string& call : recorded_.calls) {
    std::istringstream words(call);
    std::string name, called;
    words >> name >> called;
    EXPECT_NE(called, std::to_string(id)) << call;
  }
  // Its pings go on by its last mode.
  EXPECT_EQ(Gaps(figures_.PingTimes("C")), std::vector<uint32_t>(Gaps(figures_.PingTimes("C")).size(), 1000u));
  EXPECT_GE(figures_.PingTimes("C").size(), 2u);
}

TEST_F(ProxyStatsTest, PingsFollowEachModesInterval) {
  Start({Adapter("A", "10.1.0.5")});
  MakeStable("A");
  Pass(10);
  ASSERT_EQ(Entry("A").pingMode, OFF);
  size_t before = figures_.pings.size();
  Pass(5);
  EXPECT_EQ(figures_.pings.size(), before) << "OFF sends none";

  // In use through the best adapter, with answers: NORMAL, once a second.
  for (int i = 0; i < 6; ++i) {
    stats_->AddDNSAttempt("A");
    stats_->AddDNSSuccess("A");
    Pass();
  }
  ASSERT_EQ(Entry("A").pingMode, NORMAL);
  std::vector<uint32_t> times = figures_.PingTimes("A");
  ASSERT_GE(times.size(), 4u);
  times.erase(times.begin(), times.end() - 4);
  EXPECT_EQ(Gaps(times), (std::vector<uint32_t>{1000, 1000, 1000}));

  // FREQUENT: every 200 ms.
  figures_["A"].failures = 1;
  Pass();
  ASSERT_EQ(Entry("A").pingMode, FREQUENT);
  before = figures_.PingTimes("A").size();
  Pass(2);
  times = figures_.PingTimes("A");
  times.erase(times.begin(), times.begin() + static_cast<long>(before));
  ASSERT_GE(times.size(), 9u);
  for (uint32_t gap : Gaps(times)) EXPECT_EQ(gap, 200u);
}

TEST_F(ProxyStatsTest, AnAdapterThatTurnsFrequentIsPingedAtOnce) {
  Start({Adapter("A", "10.1.0.5")});
  MakeStable("A");
  Pass(10);
  ASSERT_EQ(Entry("A").pingMode, OFF);
  // A pass half-way between two ping rounds: only the new FREQUENT mode can ping now.
  Advance(500);
  const uint32_t now = brevanto::ProcessTime32();
  figures_["A"].failures = 1;
  stats_->LogStats();
  ASSERT_EQ(Entry("A").pingMode, FREQUENT);
  main_.ProcessMessages(0);
  ASSERT_FALSE(figures_.PingTimes("A").empty());
  EXPECT_EQ(figures_.PingTimes("A").back(), now);
  // Without a change of mode nothing is kicked.
  const size_t count = figures_.pings.size();
  Advance(50);
  stats_->LogStats();
  main_.ProcessMessages(0);
  EXPECT_EQ(figures_.pings.size(), count);
}

TEST_F(ProxyStatsTest, TimersArmOnceSignalEachPassAndStopAtReset) {
  struct Counter : sigslot::has_slots<> {
    void On() { ++count; }
    int count = 0;
  } counter;
  stats_->SignalNewStatsAvailable.connect(&counter, &Counter::On);
  Start({Adapter("A", "10.1.0.5")});
  stats_->StartStatsUpdating();
  EXPECT_EQ(log_.Count("ProxyStats StartStatsUpdating"), 1u);
  Pass(3);
  EXPECT_EQ(counter.count, 3);
  stats_->Reset();
  EXPECT_FALSE(stats_->started());
  EXPECT_EQ(stats_->EntryCount(), 0u);
  const size_t pings = figures_.pings.size();
  Pass(3);
  EXPECT_EQ(counter.count, 3);
  EXPECT_EQ(figures_.pings.size(), pings);

  main_.Post(RTC_FROM_HERE, stats_.get(), 7);
  main_.ProcessMessages(0);
  EXPECT_TRUE(log_.Contains("ProxyStats unrecognized msg id 7")) << log_.Text();
  EXPECT_FALSE(main_.HasPending(stats_.get(), 7));
}

}  // namespace
}  // namespace proxyproto_test
