// Rate trackers, the bin histogram and the counter arithmetic guards.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "base/bintracker.h"
#include "base/mathutils.h"
#include "base/synchronizedratetracker.h"
#include "base/timefunc.h"
#include "rtc_base/old_rate_tracker.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

TEST(OldRateTrackerTest, RateOverTheSecondsSinceTheLastComputation) {
  rtc::ScopedFakeClock clock;
  rtc::OldRateTracker tracker;
  tracker.Update(5000);  // starts the interval
  clock.AdvanceTimeMillis(2000);
  EXPECT_EQ(tracker.units_second(), 2500u);

  tracker.Update(1000);
  clock.AdvanceTimeMillis(999);
  EXPECT_EQ(tracker.units_second(), 2500u) << "999 ms: the old rate";
  clock.AdvanceTimeMillis(1);
  EXPECT_EQ(tracker.units_second(), 1000u);
  EXPECT_EQ(tracker.total_units(), 6000u);

  tracker.Update(3);
  clock.AdvanceTimeMillis(2000);
  EXPECT_EQ(tracker.current_units_second(), 1000u) << "reading the last rate recomputes nothing";
  EXPECT_EQ(tracker.units_second(), 2u) << "1.5 rounds half away from zero";

  tracker.Reset();
  EXPECT_EQ(tracker.total_units(), 0u);
  EXPECT_EQ(tracker.current_units_second(), 0u);
  EXPECT_EQ(tracker.units_second(), 0u) << "a reset tracker starts again";
}

TEST(OldRateTrackerTest, FirstReadingOfAFreshTrackerOnlyStartsIt) {
  rtc::ScopedFakeClock clock;
  rtc::OldRateTracker tracker;
  clock.AdvanceTimeMillis(5000);
  EXPECT_EQ(tracker.units_second(), 0u);
  tracker.Update(3000);
  clock.AdvanceTimeMillis(1000);
  EXPECT_EQ(tracker.units_second(), 3000u) << "the interval began at the first reading";
}

TEST(OldRateTrackerTest, ClockWrapBetweenComputations) {
  rtc::ScopedFakeClock clock(0xFFFFFF00);
  rtc::OldRateTracker tracker;
  tracker.Update(0);
  clock.AdvanceTimeMillis(0x400);  // past the 32-bit wrap
  tracker.Update(2048);
  EXPECT_EQ(tracker.units_second(), 2000u);
}

TEST(SynchronizedRateTrackerTest, RatesMoveOnlyWithUpdateRatesAndShareItsInterval) {
  SynchronizedRateTracker bytes;
  SynchronizedRateTracker packets;
  bytes.Update(1000);  // counted, but no interval starts
  SynchronizedRateTracker::UpdateRates(10000);
  bytes.Update(4000);
  packets.Update(30);
  EXPECT_EQ(bytes.units_second(), 0u);

  SynchronizedRateTracker::UpdateRates(10999);
  EXPECT_EQ(bytes.units_second(), 0u) << "under a second";
  SynchronizedRateTracker::UpdateRates(12000);
  EXPECT_EQ(bytes.units_second(), 2000u);
  EXPECT_EQ(packets.units_second(), 15u);
  EXPECT_EQ(bytes.total_units(), 5000u);

  bytes.Update(1024);
  packets.Update(10);
  bytes.UpdateRate(13024);
  EXPECT_EQ(bytes.units_second(), 1000u) << "one tracker alone";
  EXPECT_EQ(packets.units_second(), 15u);
}

TEST(SynchronizedRateTrackerTest, ElapsedTimeIsAnUnsignedDifference) {
  SynchronizedRateTracker tracker;
  tracker.UpdateRate(0xFFFFFF00);
  tracker.Update(5000);
  tracker.UpdateRate(994);  // 1250 ms later, across the 32-bit wrap
  EXPECT_EQ(tracker.units_second(), 4000u);
  tracker.Update(100);
  tracker.UpdateRate(984);  // before the last time: almost 2^32 ms later
  EXPECT_EQ(tracker.units_second(), 0u);
}

TEST(SynchronizedRateTrackerTest, DestroyedTrackersLeaveTheRegistry) {
  auto gone = std::make_unique<SynchronizedRateTracker>();
  auto kept = std::make_unique<ThreadSafeSynchronizedRateTracker>();
  SynchronizedRateTracker::UpdateRates(0);
  gone.reset();  // the address sanitizer reports any later use
  kept->Update(7000);
  SynchronizedRateTracker::UpdateRates(7000);
  EXPECT_EQ(kept->units_second(), 1000u);
}

TEST(SynchronizedRateTrackerTest, ThreadSafeTrackerCountsEveryUnitFedFromManyThreads) {
  ThreadSafeSynchronizedRateTracker tracker;
  SynchronizedRateTracker::UpdateRates(0);
  std::vector<std::thread> feeders;
  for (int t = 0; t < 4; ++t) {
    feeders.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) tracker.Update(3);
    });
  }
  for (uint32_t now = 1000; now <= 20000; now += 1000) {
    SynchronizedRateTracker::UpdateRates(now);
    (void)tracker.units_second();
  }
  for (std::thread& feeder : feeders) feeder.join();
  SynchronizedRateTracker::UpdateRates(21000);
  EXPECT_EQ(tracker.total_units(), 120000u);
  tracker.Reset();
  EXPECT_EQ(tracker.total_units(), 0u);
}

TEST(BinTrackerTest, PercentilesAverageAndExtremes) {
  struct Case {
    std::vector<uint32_t> samples;
    float fraction;
    uint32_t percentile;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 0.95f, 0},
           {{1500}, 0.5f, 995},  // clamped into the last bin, 990 to 1000
           {{1500}, 0.0f, 995},
           {{1500}, 1.0f, 995},
           {{5, 15, 25, 35}, 0.5f, 15},
           {{5, 15, 25, 35}, 0.95f, 35},
           {{5, 15, 25, 35}, 0.6f, 15},   // target 2.4 rounds to 2
           {{5, 15, 25, 35}, 0.65f, 25},  // target 2.6 rounds to 3
           {{0, 0, 0, 999}, 0.75f, 5},
           {{0, 0, 0, 999}, 0.9f, 995},
           {{5}, 2.0f, 5},  // a target beyond the count: the maximum
       }) {
    BinTracker tracker(0, 1000, 10);
    for (uint32_t v : c.samples) tracker.addSample(v);
    EXPECT_EQ(tracker.getPercentile(c.fraction), c.percentile) << c.samples.size() << " samples, " << c.fraction;
  }

  BinTracker tracker(0, 1000, 10);
  for (uint32_t v : {5u, 15u, 25u, 36u}) tracker.addSample(v);
  EXPECT_EQ(tracker.getAverage(), 20u);
  EXPECT_EQ(tracker.getMin(), 5u);
  EXPECT_EQ(tracker.getMax(), 36u);
  tracker.clear();
  EXPECT_EQ(tracker.getAverage(), 0u);
  EXPECT_EQ(tracker.getMax(), 0u);
  EXPECT_EQ(tracker.getMin(), 0xFFFFFFFFu);
  EXPECT_EQ(tracker.getPercentile(0.5f), 0u);
  tracker.addSample(42);
  EXPECT_EQ(tracker.getPercentile(0.5f), 45u) << "the bins still work after clear";
}

TEST(BinTrackerTest, OffsetRangeAndDegenerateShapes) {
  BinTracker offset(100, 200, 25);  // 4 bins
  for (uint32_t v : {50u, 130u, 199u, 260u}) offset.addSample(v);
  EXPECT_EQ(offset.getPercentile(0.25f), 112u) << "a sample below the range counts in the first bin";
  EXPECT_EQ(offset.getPercentile(0.5f), 137u);
  EXPECT_EQ(offset.getPercentile(1.0f), 187u);
  EXPECT_EQ(offset.getMin(), 50u);
  EXPECT_EQ(offset.getMax(), 260u);

  for (BinTracker empty : {BinTracker(0, 1000, 0), BinTracker(500, 100, 10)}) {
    empty.addSample(7);
    EXPECT_EQ(empty.getPercentile(0.5f), 0u) << "no bins: every sample ignored";
    EXPECT_EQ(empty.getAverage(), 0u);
    EXPECT_EQ(empty.getMax(), 0u);
  }
}

TEST(MathUtilsTest, CheckedSubtractionNeverWraps) {
  EXPECT_EQ(UInt64CheckSubtract(3, 5), 0u);
  EXPECT_EQ(UInt64CheckSubtract(5, 3), 2u);
  EXPECT_EQ(UInt64CheckSubtract(UINT64_MAX, 0), UINT64_MAX);
  EXPECT_EQ(UInt32CheckSubtract(3, 5), 0u);
  EXPECT_EQ(UInt32CheckSubtract(0xFFFFFFFF, 1), 0xFFFFFFFEu);
  EXPECT_EQ(Int64CheckSubtract(-5, 3), 0);
  EXPECT_EQ(Int64CheckSubtract(3, -5), 8);
  EXPECT_EQ(Int64CheckSubtract(7, 7), 0);
  EXPECT_EQ(Int64CheckSubtract(INT64_MAX, -1), INT64_MAX) << "saturates instead of overflowing";

  EXPECT_TRUE(DoubleApproxEqual(1.0, 1.05, 0.1));
  EXPECT_FALSE(DoubleApproxEqual(1.0, 1.1, 0.1)) << "strictly below the tolerance";
  EXPECT_FALSE(DoubleApproxEqual(1.0, 0.5, 0.1));
}

}  // namespace
}  // namespace brevanto
