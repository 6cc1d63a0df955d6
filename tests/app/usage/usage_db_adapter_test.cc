// The usage database's adapter accounting: usage per day, the adapter registry, data limits,
// the day caches, the sharing peers' usage summary, the working copy after limit changes and
// what bad guids, uuids and values do.

#include <gtest/gtest.h>
#include <json/value.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "app/usage/usage_db_test_support.h"
#include "base/message_ids.h"
#include "rtc_base/time_utils.h"
#include "support/scoped_time_zone.h"
#include "webrtc/usage_limit_database.h"

namespace brevanto {
namespace {

using brevanto_test::EnginePosts;
using brevanto_test::FlushWriter;
using brevanto_test::RawDb;

// Drives BrevantoDb against a real SQLite file under a fake clock and a fixed time zone. Writes
// are posted to the database's thread, so a test posts, flushes, and then looks, either through
// the object's own reads, some of them cached, or through a second raw connection to the file.
// Usage is kept per day, so moving the clock is how a test reaches a new row, an expired mark or a
// stale cached record. Cache counters, log lines and engine notices show how a result came about
// where its numbers alone would not.
constexpr int64_t kAdapterDayMs = 24 * 3600 * 1000;
// 2026-01-20 12:00 UTC.
constexpr int64_t kAdapterNoonMs = 1767225600000 + 19 * kAdapterDayMs + kAdapterDayMs / 2;
constexpr int32_t kStored = UsageLimitDatabase::kStoredResetDay;
// Has the 36 characters a peer uuid needs, and lower-case letters, without which the upper-case
// lookup further down would be the same uuid.
constexpr char kPeer[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Packs a date so that numeric order is date order: 2026-01-20 gives 126 * 10000 + 1 * 100 + 20 =
// 1260120. The month counts from 1, the year from 1900.
int32_t AdapterDayKey(int year, int month, int day) { return (year - 1900) * 10000 + month * 100 + day; }

// db_ is null until a test calls Open, and the helpers that use it do not check, so Open comes
// first. The raw helpers read file_, which lags behind the database object when a test works on a
// temp copy.
class UsageDbAdapterTest : public brevanto_test::UsageDbFixture {
 protected:
  BrevantoDb* Open(const std::string& temp = "") {
    db_ = UsageDbFixture::Open(file_, temp);
    return db_;
  }
  void Flush() { FlushWriter(db_); }
  // The writer takes the day when it handles a write: what was posted runs first.
  void NextDay() {
    // Without this flush, writes posted before the call could be handled after the jump and be
    // booked on the wrong day.
    Flush();
    clock_.AdvanceTimeMillis(kAdapterDayMs);
    Flush();
  }
  // Reads on the calling thread and does not wait for posted writes, so a test flushes first when
  // it expects to see them.
  std::unique_ptr<BrevantoDb::usageLimitData> Record(const std::string& guid, int32_t reset_day = kStored) {
    return db_->getUsageLimitFor(guid, reset_day);
  }
  // Each `intf_netw_stats` row as "<guid> <day> <usage>".
  std::vector<std::string> UsageRows() {
    // The inner join leaves out usage whose interface row is gone. A test that must notice such
    // leftovers counts the table itself with Rows.
    RawDb raw(file_, SQLITE_OPEN_READONLY);
    return raw.Column(
        "SELECT guid || ' ' || day || ' ' || usage FROM intf_netw_stats JOIN interface ON interface.id = "
        "interface_id ORDER BY guid, day");
  }
  // The table name is pasted into the SQL, so pass fixed names only.
  int64_t Rows(const std::string& table) {
    RawDb raw(file_, SQLITE_OPEN_READONLY);
    return raw.Int("SELECT count(*) FROM " + table);
  }
  // Stores usage on a past day, beside the database object.
  void StoreUsage(const std::string& guid, int32_t day, uint64_t bytes) {
    // The interface row has to exist first: the INSERT below selects its id, and with no matching
    // row it would insert nothing and still succeed.
    db_->initAdapter(guid);
    Flush();
    RawDb raw(file_);
    // This write bypasses the object, so its caches do not learn of it; store past usage before
    // the first read. A failed ASSERT only leaves this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(raw.Exec("INSERT INTO intf_netw_stats (interface_id, network_id, day, usage) SELECT id, 0, " +
                         std::to_string(day) + ", " + std::to_string(bytes) + " FROM interface WHERE guid = '" +
                         guid + "'"))
        << raw.error();
  }

  // Makes local noon and UTC noon the same, so day keys do not depend on the machine's zone.
  brevanto_test::ScopedTimeZone zone_{"UTC0"};
  rtc::ScopedFakeClock clock_{1000000, kAdapterNoonMs};
  EnginePosts posts_;
  BrevantoDb* db_ = nullptr;
  // The key of the starting day, 1260120. It does not follow the clock: after NextDay it names
  // yesterday.
  const int32_t today_ = AdapterDayKey(2026, 1, 20);
};

TEST_F(UsageDbAdapterTest, UsageAddsUpPerDayAndANewGuidGetsItsRowAndOneNotice) {
  Open();
  db_->updateUsageFor("eth0", 100);
  db_->updateUsageFor("eth0", 200);
  Flush();
  EXPECT_EQ(UsageRows(), (std::vector<std::string>{"eth0 " + std::to_string(today_) + " 300"}));
  ASSERT_EQ(posts_.Count(MSG_NEW_ADAPTER), 1u);
  EXPECT_EQ(posts_.Taken()[0].guid, "eth0");

  NextDay();
  db_->updateUsageFor("eth0", 50);
  Flush();
  const int32_t tomorrow = AdapterDayKey(2026, 1, 21);
  EXPECT_EQ(UsageRows(), (std::vector<std::string>{"eth0 " + std::to_string(today_) + " 300",
                                                   "eth0 " + std::to_string(tomorrow) + " 50"}));
  auto record = Record("eth0");
  // The record sums the days, 300 + 50 = 350, while usageDaily holds the new day's 50 alone.
  EXPECT_EQ(record->usage, 350u);
  EXPECT_EQ(record->usageDaily, 50u);
  EXPECT_EQ(record->day, tomorrow);
  EXPECT_EQ(posts_.Count(MSG_NEW_ADAPTER), 1u) << "the row existed";
}

TEST_F(UsageDbAdapterTest, ANewCellularRowStartsWithTheSummedDailyUsageOfTheCellularAdapters) {
  Open();
  db_->updateTypeFor("wwan0", 4);
  db_->updateTypeFor("wwan1", 4);
  db_->updateTypeFor("eth0", 1);
  // Both wwan adapters get 100 and eth0 gets 1000, so a sum that wrongly took in the type 1
  // adapter would stand out.
  for (const char* guid : {"wwan0", "wwan1", "eth0"}) db_->updateUsageFor(guid, guid[0] == 'e' ? 1000 : 100);
  NextDay();
  // Must be posted before the first "cellular" write, which creates that row from what is stored
  // by then. Yesterday becomes 100 + 100 = 200 although "cellular" had no row that day, and today
  // becomes 5 + 7 = 12.
  db_->updateUsageFor("wwan1", 5);
  db_->updateUsageFor("cellular", 7);
  Flush();
  const std::string yesterday = std::to_string(today_);
  const std::string today = std::to_string(AdapterDayKey(2026, 1, 21));
  EXPECT_EQ(UsageRows(), (std::vector<std::string>{"cellular " + yesterday + " 200", "cellular " + today + " 12",
                                                   "eth0 " + yesterday + " 1000", "wwan0 " + yesterday + " 100",
                                                   "wwan1 " + yesterday + " 100", "wwan1 " + today + " 5"}));

  // A row that exists is not combined again.
  db_->updateUsageFor("wwan0", 1);
  // Only its own byte is added, 12 + 1 = 13. Summing the adapters again would also bring in the
  // byte just written to wwan0.
  db_->updateUsageFor("cellular", 1);
  Flush();
  EXPECT_EQ(UsageRows()[1], "cellular " + today + " 13");
  EXPECT_EQ(log_.Count("failed to"), 0u);
}

TEST_F(UsageDbAdapterTest, LimitsIgnoreMarkAndBoostsAreStoredAndHoldForTheirDay) {
  Open();
  db_->updateLimitFor("eth0", 5000, 15);
  db_->updateDailyLimitFor("eth0", 300);
  db_->addDailyLimitBoostFor("eth0", 100);
  db_->addDailyLimitBoostFor("eth0", -30);
  db_->ignoreLimitFor("eth0");
  db_->addDailyLimitBoostFor("wlan0", -30);
  Flush();
  auto record = Record("eth0");
  EXPECT_EQ(record->max, 5000u);
  EXPECT_EQ(record->resetDay, 15);
  EXPECT_EQ(record->maxDaily, 300u);
  // Boosts add up with their sign: 100 - 30 = 70. For wlan0 the sum is -30, which reads as 0.
  EXPECT_EQ(record->boostDaily, 70u);
  EXPECT_TRUE(record->ignored);
  EXPECT_EQ(Record("wlan0")->boostDaily, 0u) << "a sum of 0 or below is no boost";
  EXPECT_EQ(Rows("limits_boost"), 3);

  // Another reset day is reported as asked when limits are stored, and 0 without them.
  EXPECT_EQ(Record("eth0", 3)->resetDay, 3);
  db_->updateUsageFor("eth1", 1);
  Flush();
  EXPECT_EQ(Record("eth1", 3)->resetDay, 0);

  NextDay();
  record = Record("eth0");
  EXPECT_FALSE(record->ignored) << "the mark holds on its day only";
  EXPECT_EQ(record->boostDaily, 0u);
  EXPECT_EQ(record->max, 5000u);

  // A limit set after the mark clears it at once, monthly or daily.
  for (int daily = 0; daily < 2; ++daily) {
    db_->ignoreLimitFor("eth0");
    Flush();
    // Proves that the mark was set in this pass; otherwise the final check could succeed without
    // the limit change having cleared anything.
    ASSERT_TRUE(Record("eth0")->ignored);
    if (daily) {
      db_->updateDailyLimitFor("eth0", 400);
    } else {
      db_->updateLimitFor("eth0", 6000, 1);
    }
    Flush();
    EXPECT_FALSE(Record("eth0")->ignored) << daily;
  }
  EXPECT_EQ(log_.Count("failed to"), 0u);
}

TEST_F(UsageDbAdapterTest, AResetForgetsTheUsageAndARemovalForgetsTheAdapter) {
  Open();
  // Gives both adapters data in each of the four tables counted below, so one remaining row means
  // that eth0's went and eth1's stayed.
  for (const char* guid : {"eth0", "eth1"}) {
    db_->updateUsageFor(guid, 100);
    db_->updateLimitFor(guid, 5000, 1);
    db_->addDailyLimitBoostFor(guid, 10);
  }
  db_->resetAdapterUsage("eth0");
  Flush();
  auto record = Record("eth0");
  EXPECT_EQ(record->usage, 0u);
  EXPECT_EQ(record->max, 5000u) << "the limits stay";
  EXPECT_EQ(Record("eth1")->usage, 100u);

  db_->removeAdapter("eth0");
  Flush();
  for (const char* table : {"interface", "intf_netw_stats", "limits", "limits_boost"}) {
    EXPECT_EQ(Rows(table), 1) << table << ": only eth1's row is left";
  }
  EXPECT_EQ(Record("eth1")->max, 5000u);
  // Neither of an adapter that has no row makes one.
  db_->resetAdapterUsage("eth9");
  // Differs from a usage write, which creates the row of an unknown guid.
  db_->removeAdapter("eth9");
  Flush();
  EXPECT_EQ(Rows("interface"), 1);
}

TEST_F(UsageDbAdapterTest, ABurstOfLimitChangesIsCopiedToThePersistentFileOnce3sAfterItsLast) {
  Open(dir_.File("work.db"));
  const std::string copying = "copying temp database to persistent location";
  for (int i = 0; i < 10; ++i) {
    if (i) clock_.AdvanceTimeMillis(100);
    db_->updateLimitFor("eth0", 1000 + i, 1);
    // Flushing inside the loop has each change handled at its own moment. The ten changes fall at
    // 0, 100, ... 900 ms, so the copy is due at 3900 ms.
    Flush();
  }
  // Usage and type writes ask for no copy.
  db_->updateUsageFor("eth0", 5);
  db_->updateTypeFor("eth0", 2);
  // Stops 1 ms short of the due time. The second flush waits for work that the first may have
  // posted in turn, so the count of 0 is not merely early.
  clock_.AdvanceTimeMillis(2999);
  Flush();
  Flush();
  EXPECT_EQ(log_.Count(copying), 0u);
  clock_.AdvanceTimeMillis(1);
  Flush();
  Flush();
  EXPECT_EQ(log_.Count(copying), 1u);
  RawDb persistent(file_, SQLITE_OPEN_READONLY);
  // 1000 + 9, the last value of the burst, so the copy holds the final state.
  EXPECT_EQ(persistent.Int("SELECT usage_limit FROM limits"), 1009);
  clock_.AdvanceTimeMillis(10000);
  Flush();
  EXPECT_EQ(log_.Count(copying), 1u);
}

TEST_F(UsageDbAdapterTest, TheUsageLimitCacheCountsHitsAndMissesAndFollowsWritesAndTheDay) {
  Open();
  db_->updateUsageFor("eth0", 100);
  Flush();
  EXPECT_EQ(Record("eth0")->usage, 100u);
  // The first read missed and filled the cache; this one is answered from it, hence one miss and
  // one hit.
  EXPECT_EQ(Record("eth0")->usage, 100u);
  EXPECT_EQ(db_->usageLimitCacheMisses(), 1u);
  EXPECT_EQ(db_->usageLimitCacheHits(), 1u);

  // A given reset day neither reads nor fills the cache.
  Record("eth0", 5);
  EXPECT_EQ(db_->usageLimitCacheMisses(), 1u);
  EXPECT_EQ(db_->usageLimitCacheHits(), 1u);

  db_->updateUsageFor("eth0", 50);
  Flush();
  EXPECT_EQ(Record("eth0")->usage, 150u) << "the write dropped the cached record";
  EXPECT_EQ(db_->usageLimitCacheMisses(), 2u);

  // A record of yesterday is made anew on the first call after midnight.
  clock_.AdvanceTimeMillis(kAdapterDayMs / 2);
  // Half a day after noon is exactly 00:00 on the 21st. Nothing was written, so the third miss
  // comes from the date alone.
  auto record = Record("eth0");
  EXPECT_EQ(record->day, AdapterDayKey(2026, 1, 21));
  EXPECT_EQ(record->usageDaily, 0u);
  EXPECT_EQ(db_->usageLimitCacheMisses(), 3u);
  EXPECT_EQ(db_->usageLimitCacheHits(), 1u);
}

TEST_F(UsageDbAdapterTest, ThePeerSummaryCountsHostAdaptersOverItsWindowsAndIsKeptCurrent) {
  Open();
  const std::string host = std::string(kPeer) + "/tunnel1";
  const std::string client = std::string(kPeer) + "\\c1";
  // The amounts are distinct powers of ten, so each digit of a sum tells which row was counted.
  // Today is 10000, the week adds 1, the month 10 and the total 100, giving 10111. The two rows of
  // 1000 must never show up.
  ASSERT_NO_FATAL_FAILURE(StoreUsage(host, AdapterDayKey(2026, 1, 14), 1));      // 6 days ago
  ASSERT_NO_FATAL_FAILURE(StoreUsage(host, AdapterDayKey(2026, 1, 1), 10));      // 19 days ago
  ASSERT_NO_FATAL_FAILURE(StoreUsage(host, AdapterDayKey(2025, 11, 30), 100));   // 51 days ago
  ASSERT_NO_FATAL_FAILURE(StoreUsage(client, AdapterDayKey(2026, 1, 20), 1000));  // not a host adapter
  ASSERT_NO_FATAL_FAILURE(StoreUsage("eth0", AdapterDayKey(2026, 1, 20), 1000));
  db_->updateUsageFor(host, 10000);
  Flush();
  const auto summary = [&](uint64_t today, uint64_t week, uint64_t month, uint64_t total) {
    Json::Value expected;
    // The explicit UInt64 matters because Json::Value equality compares the types as well as the
    // numbers.
    expected["peer_as_host"]["today"] = Json::UInt64(today);
    expected["peer_as_host"]["week"] = Json::UInt64(week);
    expected["peer_as_host"]["month"] = Json::UInt64(month);
    expected["peer_as_host"]["total"] = Json::UInt64(total);
    return expected;
  };
  EXPECT_EQ(db_->getPeerUsageData(kPeer), summary(10000, 10001, 10011, 10111));
  EXPECT_EQ(db_->peerUsageCacheMisses(), 1u);

  // Host usage grows the cached summary in place.
  db_->updateUsageFor(host, 5);
  Flush();
  // All four windows include today, so each grows by 5, and the miss count stays at 1 because
  // nothing was recomputed.
  EXPECT_EQ(db_->getPeerUsageData(kPeer), summary(10005, 10006, 10016, 10116));
  EXPECT_EQ(db_->peerUsageCacheHits(), 1u);
  EXPECT_EQ(db_->peerUsageCacheMisses(), 1u);

  // Client-role usage drops it; the summary counts host adapters only.
  db_->updateUsageFor(client, 5);
  Flush();
  EXPECT_EQ(db_->getPeerUsageData(kPeer), summary(10005, 10006, 10016, 10116));
  EXPECT_EQ(db_->peerUsageCacheMisses(), 2u);

  // A removal forgets the peer's adapters with their usage, and both caches of the peer.
  EXPECT_EQ(Record(host)->usageDaily, 10005u);
  db_->removePeerUsageData(kPeer);
  Flush();
  EXPECT_EQ(db_->getPeerUsageData(kPeer), summary(0, 0, 0, 0));
  EXPECT_EQ(db_->peerUsageCacheMisses(), 3u);
  const uint64_t misses = db_->usageLimitCacheMisses();
  EXPECT_EQ(Record(host)->usageDaily, 0u);
  EXPECT_EQ(db_->usageLimitCacheMisses(), misses) << "no row, no cached record";
  // The client adapter's rows are gone as well, though the summary never counted them.
  EXPECT_EQ(UsageRows(), (std::vector<std::string>{"eth0 " + std::to_string(today_) + " 1000"}));
}

TEST_F(UsageDbAdapterTest, UuidsThatArePatternsEmptyOrOfAnotherLengthMatchNothing) {
  Open();
  const std::string host = std::string(kPeer) + "/tunnel1";
  db_->updateUsageFor(host, 100);
  db_->updateUsageFor("eth0", 100);
  Flush();
  const std::vector<std::string> before = UsageRows();
  // The first three have the right length, so a length check alone would let them through, and as
  // LIKE patterns they would match the peer. The last is one character too long.
  for (const std::string& uuid :
       {std::string(36, '%'), std::string(36, '_'), std::string("%") + std::string(35, '_'), std::string(),
        std::string(kPeer).substr(0, 8), std::string(kPeer) + "/"}) {
    SCOPED_TRACE(uuid);
    EXPECT_EQ(db_->getPeerUsageData(uuid)["peer_as_host"]["total"].asUInt64(), 0u);
    db_->removePeerUsageData(uuid);
    Flush();
    EXPECT_EQ(UsageRows(), before);
  }
  EXPECT_EQ(log_.Count("a peer uuid has 36 characters, got 0"), 2u) << "the empty uuid, read and removal";
  // The uuid's case counts.
  std::string upper = kPeer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(db_->getPeerUsageData(upper)["peer_as_host"]["total"].asUInt64(), 0u);
  // The positive check: the stored 100 is still found under the exact uuid, so the zeros above are
  // not due to lost data.
  EXPECT_EQ(db_->getPeerUsageData(kPeer)["peer_as_host"]["total"].asUInt64(), 100u);
}

TEST_F(UsageDbAdapterTest, UnknownGuidsAndHugeValuesGiveZerosOrSaturatedNumbers) {
  Open();
  // An adapter without a row: zeros, no cached record, and one row asked for per call.
  const std::string odd = "eth0' OR '1'='1";
  db_->updateUsageFor("eth0", 100);
  Flush();
  // Notices pile up from the start of the test, so this index is where the next one will land.
  const size_t earlier = posts_.Taken().size();
  rtc::MessageList asked;
  // Running on the database's own thread keeps it busy, so the init messages posted by the two
  // reads stay queued until Clear collects them.
  db_->thread()->BlockingCall([&] {
    for (int i = 0; i < 2; ++i) {
      auto record = Record(odd);
      EXPECT_EQ(record->usage, 0u);
      EXPECT_EQ(record->day, today_);
    }
    db_->thread()->Clear(db_, BrevantoDb::MSG_INIT_ADAPTER, &asked);
  });
  EXPECT_EQ(asked.size(), 2u);
  // Clear took the messages off the queue, so they are posted again with their data for the rows
  // to be made.
  for (rtc::Message& message : asked) db_->thread()->Post(RTC_FROM_HERE, db_, message.message_id, message.pdata);
  EXPECT_EQ(db_->usageLimitCacheMisses(), 0u);
  Flush();
  ASSERT_EQ(posts_.Count(MSG_NEW_ADAPTER), 2u) << "two asks, one row";
  EXPECT_EQ(posts_.Taken()[earlier].guid, odd);
  EXPECT_EQ(Record(odd)->usage, 0u);

  // Values beyond SQLite's integers are stored as its largest, and sums of them stay there.
  db_->updateUsageFor("big", std::numeric_limits<uint64_t>::max());
  db_->updateUsageFor("big", 1);
  db_->updateLimitFor("big", std::numeric_limits<uint64_t>::max(), 1);
  db_->updateDailyLimitFor("big", std::numeric_limits<uint64_t>::max());
  NextDay();
  db_->updateUsageFor("big", 10);
  Flush();
  auto record = Record("big");
  EXPECT_EQ(record->max, kInt64Max);
  EXPECT_EQ(record->maxDaily, kInt64Max);
  // The stored maximum plus 10 would overflow a signed 64-bit sum; the result stays at the maximum
  // instead of wrapping.
  EXPECT_EQ(record->usage, kInt64Max) << "the month's sum passes SQLite's range";
  EXPECT_EQ(record->usageDaily, 10u);
  EXPECT_EQ(Record("eth0")->usage, 100u) << "no other adapter's numbers";
}

TEST_F(UsageDbAdapterTest, WithoutADatabaseRecordsAreZeroAndWritesAreLogged) {
  // A regular file stands where the path needs a folder, so the database cannot be opened there.
  ASSERT_TRUE(brevanto_test::WriteFileText(dir_.File("blocker"), "x"));
  db_ = UsageDbFixture::Open(dir_.File("blocker") + "/sql.db");
  ASSERT_EQ(db_->db(), nullptr);
  db_->updateLimitFor("eth0", 5, 1);
  Flush();
  auto record = Record("eth0");
  EXPECT_EQ(record->max, 0u);
  EXPECT_EQ(record->day, today_);
  EXPECT_EQ(db_->getPeerUsageData(kPeer)["peer_as_host"]["today"].asUInt64(), 0u);
  EXPECT_TRUE(log_.Contains("failed to make prepared statement for getAdapterId"));
}

}  // namespace
}  // namespace brevanto
