#include "net/windowed_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brevanto {
namespace {

using MaxU64 = WindowedFilter<double, MaxFilter<double>, uint64_t, uint64_t>;
using MinU16 = WindowedFilter<uint16_t, MinFilter<uint16_t>, uint16_t, uint16_t>;
using MaxU16 = WindowedFilter<uint16_t, MaxFilter<uint16_t>, uint16_t, uint16_t>;

struct Step {
  double sample;
  uint64_t time;
  double best, second, third;
};

// A max filter over a window of 10 ticks: the best survives until it is older than the
// window, the runners-up are refreshed from later parts of the window.
TEST(WindowedFilterTest, MaxFilterKeepsTheBestOfTheWindow) {
  MaxU64 filter(10, 0.0, 0);
  for (const Step& s : std::vector<Step>{
           {100, 1, 100, 100, 100},  // the first sample fills all three
           {50, 2, 100, 100, 100},   // worse and too young to replace a runner-up
           {60, 4, 100, 60, 60},     // runner-ups refreshed: best's twin older than window / 4
           {55, 5, 100, 60, 60},
           {40, 10, 100, 60, 40},    // the third best is refreshed after half a window
           {70, 11, 100, 70, 70},    // better than the runner-ups
           {30, 12, 70, 70, 30},     // best older than the window: runner-ups move up
           {80, 13, 80, 80, 80},     // a new best resets all three
           {10, 25, 10, 10, 10},     // third best older than the window: everything restarts
       }) {
    filter.Update(s.sample, s.time);
    EXPECT_EQ(filter.GetBest(), s.best) << "at " << s.time;
    EXPECT_EQ(filter.GetSecondBest(), s.second) << "at " << s.time;
    EXPECT_EQ(filter.GetThirdBest(), s.third) << "at " << s.time;
    EXPECT_EQ(filter.GetLastUpdateTime(), s.time);
  }
  filter.Reset(5, 40);
  EXPECT_EQ(filter.GetBest(), 5);
  EXPECT_EQ(filter.GetThirdBest(), 5);
  EXPECT_EQ(filter.GetLastUpdateTime(), 40u);
}

// A minimum stamped shortly before the 16-bit clock wraps leaves the window exactly one
// window later, measured across the wrap. Taking the age in 32 bits instead would keep it
// until the clock had come round to its stamp again, almost a minute late.
TEST(WindowedFilterTest, SixteenBitAgesAreTakenAcrossTheWrap) {
  struct Case {
    uint16_t stamp;
    uint16_t later;  // stamp + 10000 and + 10001, modulo 65536
    uint16_t expired;
  };
  for (const Case& c : std::vector<Case>{{60000, 4464, 4465}, {65535, 9999, 10000}, {1000, 11000, 11001}}) {
    MinU16 min_rtt(10000, 0, 0);
    min_rtt.Update(20, c.stamp);
    min_rtt.Update(50, c.later);
    EXPECT_EQ(min_rtt.GetBest(), 20) << c.stamp << ": exactly one window old is still inside";
    min_rtt.Update(50, c.expired);
    EXPECT_EQ(min_rtt.GetBest(), 50) << c.stamp << ": one window and 1 ms old has left";
  }

  // The runner-ups of a max filter age the same way.
  MaxU16 jitter(10000, 0, 0);
  jitter.Update(500, 64000);
  jitter.Update(10, static_cast<uint16_t>(64000 + 2500));
  EXPECT_EQ(jitter.GetThirdBest(), 500);
  jitter.Update(10, static_cast<uint16_t>(64000 + 2501));
  EXPECT_EQ(jitter.GetBest(), 500);
  EXPECT_EQ(jitter.GetThirdBest(), 10) << "runner-ups refreshed one quarter window after the best";
}

}  // namespace
}  // namespace brevanto
