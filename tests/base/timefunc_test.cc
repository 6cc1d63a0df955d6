/*
 * Pins the time functions to exact values by running them on rtc::ScopedFakeClock, which holds a
 * monotonic time and a UTC time that can be set apart. Tests that depend on the local zone also
 * set one through ScopedTimeZone. The continuous clock test alone installs no fake clock and
 * compares two real readings instead. The remaining tests cover the per-thread cached sample, the
 * text formats, the zone offset and the parsing of UTC text.
 */
#include "base/timefunc.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rtc_base/time_utils.h"
#include "support/scoped_time_zone.h"

namespace brevanto {
namespace {

constexpr int64_t k20260101At000000 = 1767225600000;  // UTC ms
// Larger than 16 bits hold, so the narrow clocks must visibly truncate: 1000000 modulo 65536 is
// 16960.
constexpr int64_t kMonotonicStart = 1000000;

using brevanto_test::ScopedTimeZone;

TEST(TimeFuncTest, ClocksFollowThePlatformClockAtTheirWidths) {
  const int64_t utc = k20260101At000000 + 123456;  // 2026-01-01T00:02:03.456Z
  rtc::ScopedFakeClock clock(kMonotonicStart, utc);
  clock.AdvanceTimeMicros(999);  // below a millisecond: no clock moves

  // This group follows the UTC time; a narrower return type keeps just the low bits. The seconds
  // forms drop the 456 ms instead of rounding.
  EXPECT_EQ(LatencyClock(), static_cast<uint16_t>(utc));
  EXPECT_EQ(LatencyClock32(), static_cast<uint32_t>(utc));
  EXPECT_EQ(ClockTime(), static_cast<uint32_t>(utc));
  EXPECT_EQ(ClockTime16(), static_cast<uint16_t>(utc));
  EXPECT_EQ(ClockTime64(), utc);
  EXPECT_EQ(SystemBootTimeMs(), utc);
  EXPECT_EQ(TimeUTCSeconds(), utc / 1000);
  EXPECT_EQ(TimeUTCSeconds32(), static_cast<uint32_t>(utc / 1000));

  // This group follows the monotonic time, so it must hold still when the UTC time is stepped
  // below.
  EXPECT_EQ(ProcessTime(), kMonotonicStart);
  EXPECT_EQ(ProcessTime64(), kMonotonicStart);
  EXPECT_EQ(ProcessTime32(), static_cast<uint32_t>(kMonotonicStart));
  EXPECT_EQ(ProcessTime16(), static_cast<uint16_t>(kMonotonicStart));
  EXPECT_EQ(ContinuousTimeMs(), static_cast<uint64_t>(kMonotonicStart)) << "a test clock never sleeps";

  clock.SetUTCMillis(utc + 5000);
  EXPECT_EQ(ProcessTime(), kMonotonicStart) << "the wall clock moved alone";
  EXPECT_EQ(ClockTime64(), utc + 5000);
}

TEST(TimeFuncTest, SixteenBitClocksWrapEvery65536Milliseconds) {
  rtc::ScopedFakeClock clock(kMonotonicStart, k20260101At000000 + 65530);
  const uint16_t latency = LatencyClock();
  const uint16_t process = ProcessTime16();
  clock.AdvanceTimeMillis(10);
  // Subtracting two uint16_t values yields an int, so the cast is what brings the result back to
  // modulo 65536. From 65530 to 4 the int is -65526, and the cast makes it 10.
  EXPECT_EQ(static_cast<uint16_t>(LatencyClock() - latency), 10) << "differences are taken modulo 65536";
  // With the 10 ms before, this adds up to 65536, one full turn, so both 16-bit clocks show their
  // first values again. The 32-bit clock does not repeat.
  clock.AdvanceTimeMillis(65526);
  EXPECT_EQ(LatencyClock(), latency);
  EXPECT_EQ(ProcessTime16(), process);
  EXPECT_NE(LatencyClock32(), static_cast<uint32_t>(k20260101At000000 + 65530));
}

TEST(TimeFuncTest, ContinuousClockCountsFromBootOnTheSystemClock) {
  // The boot clock includes every interval of the monotonic clock, and time asleep besides.
  const int64_t monotonic = ProcessTime();
  // Read after the monotonic clock, so the time between the two calls can only favor the
  // comparison. The added 1 below leaves room for the two clocks being cut to milliseconds at
  // different points.
  const uint64_t continuous = ContinuousTimeMs();
  EXPECT_GT(continuous, 0u);
  EXPECT_GE(continuous + 1, static_cast<uint64_t>(monotonic));
}

TEST(TimeFuncTest, CachedTimeIsOneSamplePerThreadUntilReset) {
  rtc::ScopedFakeClock clock(kMonotonicStart);
  // This thread may still hold a sample from earlier code; without a reset the first Sample could
  // return that one.
  CachedTimeMillis::Reset();
  EXPECT_EQ(CachedTimeMillis::Sample(), kMonotonicStart);
  clock.AdvanceTimeMillis(50);
  EXPECT_EQ(CachedTimeMillis::Sample(), kMonotonicStart) << "the sample serves the whole event";

  int64_t other_thread = 0;
  // The new thread starts with no sample and so reads the advanced clock. The join comes before
  // other_thread is read, which rules out a race.
  std::thread([&] { other_thread = CachedTimeMillis::Sample(); }).join();
  EXPECT_EQ(other_thread, kMonotonicStart + 50) << "each thread has its own sample";

  CachedTimeMillis::Reset();
  EXPECT_EQ(CachedTimeMillis::Sample(), kMonotonicStart + 50);
  // Drops the fake time so that later tests on this thread do not get it.
  CachedTimeMillis::Reset();
}

TEST(TimeFuncTest, IsoTextHasMillisecondsWithLeadingZeros) {
  struct Case {
    int64_t utc_ms;
    const char* text;
  };
  // 59999 ms must stay at 59.999 and not round up into the next minute.
  for (const Case& c : std::vector<Case>{{k20260101At000000 + 7, "2026-01-01T00:00:00.007Z"},
                                         {k20260101At000000 + 59999, "2026-01-01T00:00:59.999Z"},
                                         {1710547199500, "2024-03-15T23:59:59.500Z"},
                                         {0, "1970-01-01T00:00:00.000Z"}}) {
    rtc::ScopedFakeClock clock(kMonotonicStart, c.utc_ms);
    const std::string text = TimeUTCISO8601();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), 24u);
  }
}

TEST(TimeFuncTest, UtcDateIsMonthDayYear) {
  rtc::ScopedFakeClock clock(kMonotonicStart, 1710547199500);  // 2024-03-15T23:59:59.500Z
  // POSIX zone strings count hours west of UTC, so -5 means five hours east, where the local time
  // is 04:59:59.
  ScopedTimeZone zone("<+05>-5");                                // already the 16th locally
  EXPECT_EQ(GetUTCDateString(), "031524");
}

TEST(TimeFuncTest, TextsOfAGivenReadingIgnoreTheClock) {
  rtc::ScopedFakeClock clock(kMonotonicStart, k20260101At000000);
  struct Case {
    int64_t utc_micros;
    const char* iso;
    const char* date;
  };
  // Microseconds are rounded down, also before 1970: -1 falls in the last millisecond of 1969,
  // where cutting toward zero would give 1970. The 999 microseconds after midnight vanish.
  for (const Case& c : std::vector<Case>{{1710547199500000, "2024-03-15T23:59:59.500Z", "031524"},
                                         {1710547200000999, "2024-03-16T00:00:00.000Z", "031624"},
                                         {-1, "1969-12-31T23:59:59.999Z", "123169"}}) {
    EXPECT_EQ(TimeUTCISO8601At(c.utc_micros), c.iso);
    EXPECT_EQ(GetUTCDateStringAt(c.utc_micros), c.date) << c.iso;
  }
}

TEST(TimeFuncTest, FormattedTextInUtcOrLocalTime) {
  rtc::ScopedFakeClock clock(kMonotonicStart, k20260101At000000 + 3723000);  // 01:02:03 UTC
  // Five hours west of UTC, so 01:02:03 on 1 January is 20:02:03 on 31 December, in the year
  // before.
  ScopedTimeZone zone("EST5");
  EXPECT_EQ(GetTimeFormattedString("%Y%m%d_%H%M%S.log", true), "20260101_010203.log");
  EXPECT_EQ(GetTimeFormattedString("%Y/%m/%d %H:%M:%S", false), "2025/12/31 20:02:03");
  EXPECT_EQ(GetTimeFormattedString("%Y-%m-%dT%H:%M:%SZ", true), "2026-01-01T01:02:03Z");

  EXPECT_EQ(GetTimeFormattedString("", true), "");
  // The limit applies to the expanded text, not to the format: the last format has 254 characters
  // but expands to 256. A text over the limit comes back empty, not cut, and so looks the same as
  // the result of an empty format.
  EXPECT_EQ(GetTimeFormattedString(std::string(255, 'x'), true), std::string(255, 'x'));
  EXPECT_EQ(GetTimeFormattedString(std::string(256, 'x'), true), "") << "more than 255 characters";
  EXPECT_EQ(GetTimeFormattedString(std::string(252, 'x') + "%Y", true), "") << "252 + 4 characters";
}

TEST(TimeFuncTest, TimezoneOffsetInWholeHoursAcrossTheDateLine) {
  struct Case {
    const char* zone;
    int64_t utc_ms;
    int32_t hours;
  };
  const int64_t hour = 3600000;
  const int64_t new_year_2026 = k20260101At000000;
  // The result is the difference of the hour fields, corrected by a day when the dates differ. At
  // +14 the hours give 2 - 12 = -10, and the day ahead adds 24 to make 14. Minutes are ignored, so
  // one half-hour zone gives 5 at 12:10 UTC (17 - 12) and 6 at 12:40 UTC (18 - 12).
  for (const Case& c : std::vector<Case>{
           {"EST5", new_year_2026 + 1 * hour, -5},             // 20:00 on 31 December locally
           {"<+05>-5", new_year_2026 - 2 * hour, 5},           // 03:00 on 1 January locally
           {"EST5", new_year_2026 + 12 * hour, -5},            // same day
           {"UTC0", new_year_2026 + 12 * hour, 0},
           {"<+0530>-5:30", new_year_2026 + 12 * hour + 600000, 5},   // 17:40 locally
           {"<+0530>-5:30", new_year_2026 + 12 * hour + 2400000, 6},  // 18:10 locally
           {"<-12>12", new_year_2026 + 6 * hour, -12},         // 18:00 the day before
           {"<+14>-14", new_year_2026 + 12 * hour, 14},        // 02:00 the day after
       }) {
    rtc::ScopedFakeClock clock(kMonotonicStart, c.utc_ms);
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(GetTimezoneHoursOffset(), c.hours) << c.zone << " at " << c.utc_ms;
  }
}

TEST(TimeFuncTest, UtcTextToEpochSeconds) {
  struct Case {
    const char* text;
    int64_t seconds;
  };
  ScopedTimeZone zone("EST5");  // the text is UTC whatever the local zone
  // The trailing Z is optional and a fraction is dropped. Text that does not parse, including a
  // date without a time, gives 0, the same value as the epoch itself.
  for (const Case& c : std::vector<Case>{{"1970-01-01T00:00:10", 10},
                                         {"1970-01-01T00:00:10Z", 10},
                                         {"2026-01-01T00:00:00.123Z", 1767225600},
                                         {"2024-03-15T23:59:59", 1710547199},
                                         {"not a date", 0},
                                         {"2024-03-15", 0},
                                         {"", 0}}) {
    EXPECT_EQ(UTCTimeStringToEpoch(c.text), c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace brevanto
