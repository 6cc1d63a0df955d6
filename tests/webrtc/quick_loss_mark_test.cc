// The quick loss rule of one connection: which records count as lost, and from what age.
#include "webrtc/quick_loss_mark.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brevanto {
namespace {

constexpr int64_t kNowMs = 500000;

// Packet 100 sent at tick 1000 is acknowledged at tick 1040: a 40 ms round trip, which is also
// the least, so packets sent before it are lost from an age of 40 + 10 ms.
QuickLossMark MarkAt100() {
  QuickLossMark mark;
  mark.OnDelivered(100, 1000, 1040, kNowMs);
  return mark;
}

TEST(QuickLossMarkTest, LosesOnlyPacketsSentBeforeTheMarkOnceTheAllowanceHasPassed) {
  struct Case {
    const char* what;
    uint16_t sn;
    uint16_t tx;
    int age;
    bool lost;
  };
  const Case cases[] = {
      {"before the mark, at round trip and allowance", 99, 999, 50, true},
      {"before the mark, 1 ms short of the allowance", 99, 999, 49, false},
      {"before the mark, at the round trip only", 99, 999, 40, false},
      {"the mark itself", 100, 1000, 500, false},
      {"sent after the mark", 101, 1001, 500, false},
      {"sent in the mark's millisecond, numbered before it", 98, 1000, 50, true},
      {"numbered before it but sent later (an older life of the id)", 90, 1005, 500, false},
  };
  const QuickLossMark mark = MarkAt100();
  EXPECT_EQ(mark.LostAtAgeMs(), 50);
  for (const Case& c : cases) {
    EXPECT_EQ(mark.Lost(c.sn, c.tx, c.age, kNowMs), c.lost) << c.what;
  }
}

TEST(QuickLossMarkTest, NothingIsLostWithoutAFreshMark) {
  QuickLossMark none;
  EXPECT_FALSE(none.Lost(1, 1, 10000, kNowMs));
  const QuickLossMark mark = MarkAt100();
  EXPECT_TRUE(mark.Lost(99, 999, 60, kNowMs + QuickLossMark::kLifetimeMs - 1));
  EXPECT_FALSE(mark.Lost(99, 999, 60, kNowMs + QuickLossMark::kLifetimeMs));
}

TEST(QuickLossMarkTest, TheMarkMovesOnlyForwardAndTakesItsPacketsRoundTrip) {
  QuickLossMark mark = MarkAt100();
  // An older packet acknowledged later (its acknowledgement was slower) leaves the mark.
  mark.OnDelivered(95, 990, 1060, kNowMs + 20);
  EXPECT_EQ(mark.MarkRttMs(), 40);
  EXPECT_FALSE(mark.Lost(100, 1000, 1000, kNowMs + 20));
  // A later one with a longer round trip (a queue building) moves it; the allowance stays a
  // quarter of the least round trip.
  mark.OnDelivered(120, 1020, 1100, kNowMs + 60);
  EXPECT_EQ(mark.MarkRttMs(), 80);
  EXPECT_EQ(mark.MinRttMs(), 40);
  EXPECT_EQ(mark.LostAtAgeMs(), 90);
  EXPECT_TRUE(mark.Lost(110, 1010, 90, kNowMs + 60));
  EXPECT_FALSE(mark.Lost(110, 1010, 89, kNowMs + 60));
}

TEST(QuickLossMarkTest, NumbersAndTicksWrapAndShortRoundTripsKeepTheLeastAllowance) {
  QuickLossMark mark;
  // A 4 ms round trip: its quarter is below the clock's step.
  mark.OnDelivered(3, 10, 14, kNowMs);
  EXPECT_EQ(mark.LostAtAgeMs(), 4 + QuickLossMark::kMinAllowanceMs);
  // Sent before the wrap of both the numbering and the clock.
  EXPECT_TRUE(mark.Lost(65534, 65530, 6, kNowMs));
  EXPECT_FALSE(mark.Lost(65534, 65530, 5, kNowMs));
}

}  // namespace
}  // namespace brevanto
