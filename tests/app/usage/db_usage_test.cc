// The in-memory usage database: day keys, the monthly period from the reset day, the ignore
// mark, today's extra allowances and the record of an adapter it does not know yet.

#include "webrtc/usage_limit_database.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <ctime>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "rtc_base/time_utils.h"
#include "support/scoped_time_zone.h"

namespace brevanto {
namespace {

using brevanto_test::ScopedTimeZone;

constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr int64_t k20260101 = 1767225600000;  // UTC ms
constexpr int64_t k20260120 = k20260101 + 19 * kDayMs;

int32_t Key(int year, int month, int day) { return (year - 1900) * 10000 + month * 100 + day; }

TEST(UsageDayKeyTest, LocalDateOfTheWallClock) {
  struct Case {
    const char* zone;
    int64_t utc_ms;
    int32_t key;
  };
  const std::vector<Case> cases = {
      {"UTC0", k20260101, Key(2026, 1, 1)},
      {"UTC0", k20260101 - 1000, Key(2025, 12, 31)},
      // 2026-01-01 00:00 UTC is still New Year's Eve five hours west and already 03:00 east.
      {"<-05>5", k20260101, Key(2025, 12, 31)},
      {"<+03>-3", k20260101 - 3 * 3600 * 1000, Key(2026, 1, 1)},
      {"UTC0", k20260101 + 58 * kDayMs, Key(2026, 2, 28)},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    rtc::ScopedFakeClock clock(1000000, c.utc_ms);
    EXPECT_EQ(UsageDayKeyNow(), c.key) << c.zone << " " << c.utc_ms;
  }
}

// The monthly period's first day over the reset days (0: none, a rolling month) and the
// dates where months differ, read off the fake clock in a zone five hours east of UTC.
TEST(UsagePeriodStartTest, ResetDaysOverMonthEndsAndFebruaries) {
  struct Case {
    int year, month, day;
    int32_t none, first, fifteenth, thirty_first;
  };
  const std::vector<Case> cases = {
      {2026, 1, 10, Key(2025, 12, 11), Key(2026, 1, 1), Key(2025, 12, 15), Key(2025, 12, 31)},
      {2026, 1, 31, Key(2025, 12, 32), Key(2026, 1, 1), Key(2026, 1, 15), Key(2026, 1, 31)},
      {2026, 3, 10, Key(2026, 2, 11), Key(2026, 3, 1), Key(2026, 2, 15), Key(2026, 2, 31)},
      {2026, 3, 20, Key(2026, 2, 21), Key(2026, 3, 1), Key(2026, 3, 15), Key(2026, 2, 31)},
      {2026, 3, 30, Key(2026, 2, 31), Key(2026, 3, 1), Key(2026, 3, 15), Key(2026, 2, 31)},
      {2026, 3, 31, Key(2026, 2, 32), Key(2026, 3, 1), Key(2026, 3, 15), Key(2026, 3, 31)},
      {2026, 4, 30, Key(2026, 3, 31), Key(2026, 4, 1), Key(2026, 4, 15), Key(2026, 3, 31)},
      {2024, 2, 29, Key(2024, 1, 30), Key(2024, 2, 1), Key(2024, 2, 15), Key(2024, 1, 31)},
      {2026, 2, 28, Key(2026, 1, 29), Key(2026, 2, 1), Key(2026, 2, 15), Key(2026, 1, 31)},
      {2026, 12, 31, Key(2026, 11, 32), Key(2026, 12, 1), Key(2026, 12, 15), Key(2026, 12, 31)},
  };
  ScopedTimeZone zone("<+05>-5");
  for (const Case& c : cases) {
    std::tm date = {};
    date.tm_year = c.year - 1900;
    date.tm_mon = c.month - 1;
    date.tm_mday = c.day;
    // 00:30 local time, the evening before in UTC.
    const int64_t utc_ms = static_cast<int64_t>(timegm(&date)) * 1000 - 5 * 3600 * 1000 + 30 * 60 * 1000;
    rtc::ScopedFakeClock clock(1000000, utc_ms);
    const int32_t today = UsageDayKeyNow();
    ASSERT_EQ(today, Key(c.year, c.month, c.day));
    SCOPED_TRACE(today);
    EXPECT_EQ(UsagePeriodStart(today, 0), c.none);
    EXPECT_EQ(UsagePeriodStart(today, -255), c.none) << "any reset day below 1 is none";
    EXPECT_EQ(UsagePeriodStart(today, 1), c.first);
    EXPECT_EQ(UsagePeriodStart(today, 15), c.fifteenth);
    EXPECT_EQ(UsagePeriodStart(today, 31), c.thirty_first);
  }
}

class InMemoryUsageDatabaseTest : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"UTC0"};
  rtc::ScopedFakeClock clock_{1000000, k20260120};
  InMemoryUsageDatabase db_;
};

TEST_F(InMemoryUsageDatabaseTest, TheMonthlyPeriodStartsOnTheResetDay) {
  // 100 bytes on each of these days, today being 2026-01-20.
  const std::vector<int32_t> days = {Key(2025, 12, 14), Key(2025, 12, 15), Key(2025, 12, 21), Key(2026, 1, 14),
                                     Key(2026, 1, 15),  Key(2026, 1, 20),  Key(2026, 1, 21)};
  for (int32_t day : days) db_.AddUsageForTesting("eth0", day, 100);
  struct Case {
    int32_t reset_day;
    uint64_t usage;
  };
  const std::vector<Case> cases = {
      {15, 200},  // Jan 15 and today
      {21, 400},  // Dec 21 on: Dec 21, Jan 14, Jan 15, today; never a future day
      {14, 300},  // Jan 14 on
      {1, 300},   // the whole of January so far
      {0, 400},   // rolling: the day after Dec 20 on
  };
  for (const Case& c : cases) {
    auto record = db_.getUsageLimitFor("eth0", c.reset_day);
    EXPECT_EQ(record->usage, c.usage) << "reset day " << c.reset_day;
    EXPECT_EQ(record->usageDaily, 100u);
    EXPECT_EQ(record->resetDay, c.reset_day);
    EXPECT_EQ(record->day, Key(2026, 1, 20));
  }
}

TEST_F(InMemoryUsageDatabaseTest, StoredLimitsIgnoreMarkAndBoostsHoldForTheirDay) {
  db_.updateLimitFor("eth0", 5000, 15);
  db_.updateDailyLimitFor("eth0", 700);
  db_.addDailyLimitBoostFor("eth0", 300);
  db_.addDailyLimitBoostFor("eth0", -100);
  db_.ignoreLimitFor("eth0");
  auto today = db_.getUsageLimitFor("eth0", UsageLimitDatabase::kStoredResetDay);
  EXPECT_EQ(today->max, 5000u);
  EXPECT_EQ(today->resetDay, 15);
  EXPECT_EQ(today->maxDaily, 700u);
  EXPECT_EQ(today->boostDaily, 200u);
  EXPECT_TRUE(today->ignored);

  // A negative day's sum of boosts reads as none.
  db_.addDailyLimitBoostFor("eth0", -500);
  EXPECT_EQ(db_.getUsageLimitFor("eth0", UsageLimitDatabase::kStoredResetDay)->boostDaily, 0u);

  // Setting a limit clears the ignore mark.
  db_.ignoreLimitFor("eth1");
  db_.updateDailyLimitFor("eth1", 10);
  EXPECT_FALSE(db_.getUsageLimitFor("eth1", UsageLimitDatabase::kStoredResetDay)->ignored);

  // The next day the mark and the boosts are gone; the limits stay.
  db_.addDailyLimitBoostFor("eth0", 400);
  clock_.AdvanceTimeMillis(kDayMs);
  auto tomorrow = db_.getUsageLimitFor("eth0", UsageLimitDatabase::kStoredResetDay);
  EXPECT_FALSE(tomorrow->ignored);
  EXPECT_EQ(tomorrow->boostDaily, 0u);
  EXPECT_EQ(tomorrow->max, 5000u);
  EXPECT_EQ(tomorrow->day, Key(2026, 1, 21));
}

TEST_F(InMemoryUsageDatabaseTest, UnknownAdaptersAreCreatedEmptyAndRemovalForgetsEverything) {
  EXPECT_FALSE(db_.HasAdapter("wlan0"));
  auto record = db_.getUsageLimitFor("wlan0", UsageLimitDatabase::kStoredResetDay);
  EXPECT_TRUE(db_.HasAdapter("wlan0"));
  EXPECT_EQ(record->toJsonValue(), BrevantoDb::usageLimitData().toJsonValue());
  EXPECT_EQ(record->day, Key(2026, 1, 20));

  db_.updateLimitFor("wlan0", 10, 1);
  db_.AddUsageForTesting("wlan0", Key(2026, 1, 20), 50);
  db_.resetAdapterUsage("wlan0");
  record = db_.getUsageLimitFor("wlan0", UsageLimitDatabase::kStoredResetDay);
  EXPECT_EQ(record->usage, 0u);
  EXPECT_EQ(record->max, 10u) << "a usage reset keeps the limits";
  db_.removeAdapter("wlan0");
  EXPECT_FALSE(db_.HasAdapter("wlan0"));
}

TEST_F(InMemoryUsageDatabaseTest, ATransactionCommitsOnce) {
  {
    UsageLimitDatabase::Transaction outer = db_.transaction();
    UsageLimitDatabase::Transaction moved = std::move(outer);
    moved.commit();
    EXPECT_EQ(db_.transactions_committed(), 1);
  }
  { UsageLimitDatabase::Transaction dropped = db_.transaction(); }
  EXPECT_EQ(db_.transactions_begun(), 2);
  EXPECT_EQ(db_.transactions_committed(), 2);
}

TEST(UsageLimitDataTest, JsonShape) {
  BrevantoDb::usageLimitData record;
  record.usage = 1;
  record.max = 2;
  record.usageDaily = 3;
  record.maxDaily = 4;
  record.boostDaily = 5;
  record.resetDay = -6;
  record.ignored = true;
  record.notifiedMonthly100 = true;
  record.notifiedDaily75 = true;
  Json::Value expected;
  expected["usage"] = Json::UInt64(1);
  expected["max"] = Json::UInt64(2);
  expected["usageDaily"] = Json::UInt64(3);
  expected["maxDaily"] = Json::UInt64(4);
  expected["resetDay"] = -6;
  expected["ignored"] = true;
  expected["boostDaily"] = Json::UInt64(5);
  expected["notified"]["monthly"]["u75"] = false;
  expected["notified"]["monthly"]["u100"] = true;
  expected["notified"]["daily"]["u75"] = true;
  expected["notified"]["daily"]["u100"] = false;
  EXPECT_EQ(record.toJsonValue(), expected) << record.toJsonValue().toStyledString();
}

}  // namespace
}  // namespace brevanto
