// Totals of the stored session history per period: which stored sessions and streaming rows
// count for which period, and the totals' JSON.

#include "webrtc/brevanto_stats.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "app/usage/usage_db_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::RawDb;

constexpr uint32_t kAggregateNow = 1800000000;

class BrevantoStatsTest : public brevanto_test::UsageDbFixture {
 protected:
  void SetUp() override { db_ = Open(file_); }

  // A stored session that ended `ended_ago` seconds before now, after `length` seconds.
  void StoreSession(int64_t ended_ago, int64_t length = 600, const std::string& extra_columns = "",
                    const std::string& extra_values = "") {
    const int64_t end = static_cast<int64_t>(kAggregateNow) - ended_ago;
    Exec("INSERT INTO sessions (session_start, session_end, session_length, failovers, bytes_recv" + extra_columns +
         ") VALUES (" + std::to_string(end - length) + ", " + std::to_string(end) + ", " + std::to_string(length) +
         ", 1, 1000" + extra_values + ")");
  }
  void StoreRollup(uint32_t sessions, int64_t ended_ago, uint32_t start = 1000) {
    Exec("INSERT INTO sessions_rollup (id, num_sessions, session_start, session_end, session_length, bytes_recv) "
         "VALUES (1, " + std::to_string(sessions) + ", " + std::to_string(start) + ", " +
         std::to_string(static_cast<int64_t>(kAggregateNow) - ended_ago) + ", 6000, 5000)");
  }
  void StoreStreaming(uint32_t start, int64_t ended_ago, uint32_t streams) {
    Exec("INSERT INTO overall_streaming_stats (stream_start_time, stream_end_time, total_streams, "
         "unique_saves_stream, total_speed_saves_stream, total_redundant_saves_stream, total_failover_saves) VALUES (" +
         std::to_string(start) + ", " + std::to_string(static_cast<int64_t>(kAggregateNow) - ended_ago) + ", " +
         std::to_string(streams) + ", 1, 2, 3, 4)");
  }
  void Exec(const std::string& sql) {
    RawDb raw(file_);
    ASSERT_TRUE(raw.Exec(sql)) << raw.error() << "\n" << sql;
  }
  // The report after reloading the stored lists.
  Json::Value Report(StatsType type, const std::vector<uint32_t>& periods, uint32_t current_start = 0) {
    db_->getSessionInfo(true);
    db_->getOverallStreamingInfo(true);
    return BrevantoStats::getJsonData(kAggregateNow, current_start, type, periods);
  }
  uint64_t Sessions(const Json::Value& report, uint32_t period) {
    return report[std::to_string(period)]["num_sessions"].asUInt64();
  }

  BrevantoDb* db_ = nullptr;
};

TEST_F(BrevantoStatsTest, ASessionCountsForThePeriodsItEndedWithin) {
  struct Case {
    const char* what;
    int64_t ended_ago;
    std::vector<uint32_t> in;   // periods that count it
    std::vector<uint32_t> out;  // periods that do not
  };
  for (const Case& c : std::vector<Case>{
           {"exactly an hour ago", 3600, {2, 24, kAllTimePeriod}, {0, 1}},
           {"a second less than an hour ago", 3599, {1, 24, kAllTimePeriod}, {0}},
           {"at this very second", 0, {1, kAllTimePeriod}, {0}},
           {"ending after now", -10, {kAllTimePeriod}, {0, 1, 24, 4294967294u}},
           {"a thousand days ago: only periods past 32 bits of seconds reach it",
            86400LL * 1000,
            {1193047, 4294967294u, kAllTimePeriod},
            {24000}},
       }) {
    Exec("DELETE FROM sessions");
    StoreSession(c.ended_ago);
    std::vector<uint32_t> periods = c.in;
    periods.insert(periods.end(), c.out.begin(), c.out.end());
    const Json::Value report = Report(STATS_SESSION_DATA, periods);
    for (uint32_t period : c.in) EXPECT_EQ(Sessions(report, period), 1u) << c.what << ", period " << period;
    for (uint32_t period : c.out) EXPECT_EQ(Sessions(report, period), 0u) << c.what << ", period " << period;
  }
}

TEST_F(BrevantoStatsTest, TheSummaryRowCountsForAllTimeOnly) {
  StoreRollup(5, 10);
  StoreSession(100);
  const Json::Value report = Report(STATS_SESSION_DATA, {24, kAllTimePeriod});
  EXPECT_EQ(Sessions(report, 24), 1u);
  EXPECT_EQ(Sessions(report, kAllTimePeriod), 6u);
  EXPECT_EQ(report["4294967295"]["session_start_time"].asUInt64(), 1000u) << "the earliest start";
  EXPECT_EQ(report["4294967295"]["bytes_recv"].asUInt64(), 6000u);
  EXPECT_EQ(report["4294967295"]["total_connected_minutes"].asUInt64(), 110u);
  EXPECT_EQ(report["24"]["total_connected_minutes"].asUInt64(), 10u);
}

TEST_F(BrevantoStatsTest, TheRowsOfTheSessionInProgressAreLeftOutByItsStart) {
  const uint32_t current = kAggregateNow - 700;
  StoreSession(100);  // started 700 s ago: the session in progress
  StoreSession(5000);
  StoreRollup(3, 86400 * 90, current);
  StoreStreaming(current, 100, 7);
  StoreStreaming(1000, 5000, 2);
  struct Case {
    uint32_t current_start;
    uint64_t sessions;
    uint64_t streams;
  };
  for (const Case& c : std::vector<Case>{{0, 5, 9}, {current, 4, 2}, {12345, 5, 9}}) {
    EXPECT_EQ(Sessions(Report(STATS_SESSION_DATA, {kAllTimePeriod}, c.current_start), kAllTimePeriod), c.sessions)
        << "start " << c.current_start << ": the summary always counts";
    EXPECT_EQ(Report(STATS_OVERALL_STREAMING, {kAllTimePeriod}, c.current_start)["4294967295"]["total_streams"]
                  .asUInt64(),
              c.streams)
        << "start " << c.current_start;
  }
}

TEST_F(BrevantoStatsTest, APeriodWithoutRecordsAndPeriodZeroGiveZeros) {
  StoreSession(86400 * 3);
  StoreStreaming(1000, 86400 * 3, 2);
  const Json::Value sessions = Report(STATS_SESSION_DATA, {24, 0});
  const Json::Value streaming = Report(STATS_OVERALL_STREAMING, {24, 0});
  for (const char* period : {"24", "0"}) {
    const Json::Value& s = sessions[period];
    EXPECT_EQ(s.getMemberNames(),
              (std::vector<std::string>{"bytes_recv", "bytes_sent", "cp_benefit", "encrypted_bytes_recv",
                                        "encrypted_bytes_sent", "max_download_mbps", "max_upload_mbps",
                                        "num_failovers", "num_sessions", "retrans_bytes", "session_start_time",
                                        "total_connected_minutes"}))
        << period;
    for (const std::string& name : s.getMemberNames()) {
      if (name == "cp_benefit") {
        EXPECT_EQ(s[name]["cp_detect"].asUInt64() + s[name]["cp_success"].asUInt64(), 0u) << period;
      } else {
        EXPECT_EQ(s[name].asDouble(), 0.0) << period << " " << name;
      }
    }
    EXPECT_EQ(streaming[period].getMemberNames(),
              (std::vector<std::string>{"total_failover_saves", "total_redundant_saves", "total_speed_saves",
                                        "total_streams", "unique_saves"}))
        << period;
    for (const std::string& name : streaming[period].getMemberNames()) {
      EXPECT_EQ(streaming[period][name].asUInt64(), 0u) << period << " " << name;
    }
  }
  BrevantoDb::Deinit();
  EXPECT_EQ(BrevantoStats::getJsonData(kAggregateNow, 0, STATS_SESSION_DATA, {kAllTimePeriod})["4294967295"]
                ["num_sessions"]
                    .asUInt64(),
            0u)
      << "without a database";
}

TEST_F(BrevantoStatsTest, APeriodListedTwiceIsReportedOnceAndCountsEachRecordOnce) {
  StoreSession(100);
  StoreStreaming(1000, 100, 2);
  const std::vector<uint32_t> periods = {24, kAllTimePeriod, 24, 0, kAllTimePeriod};
  const Json::Value sessions = Report(STATS_SESSION_DATA, periods);
  EXPECT_EQ(sessions.getMemberNames(), (std::vector<std::string>{"0", "24", "4294967295"}));
  EXPECT_EQ(Sessions(sessions, 24), 1u);
  EXPECT_EQ(Sessions(sessions, kAllTimePeriod), 1u);
  EXPECT_EQ(Report(STATS_OVERALL_STREAMING, periods)["24"]["total_streams"].asUInt64(), 2u);
  EXPECT_EQ(DistinctPeriods(periods), (std::vector<uint32_t>{24, kAllTimePeriod, 0}));
}

TEST_F(BrevantoStatsTest, StoredNumbersOutOfRangeAreClampedAndHugeSumsHold) {
  StoreSession(100, INT32_MAX, ", bytes_sent, cp_detect, max_upload_mbps, encrypted_bytes_recv",
               ", -5, 99999999999, 12.5, 9223372036854775807");
  StoreSession(200, INT32_MAX, ", bytes_sent, encrypted_bytes_recv", ", 7, 9223372036854775807");
  StoreSession(300, -50);
  const Json::Value all = Report(STATS_SESSION_DATA, {kAllTimePeriod})["4294967295"];
  EXPECT_EQ(all["num_sessions"].asUInt64(), 3u);
  EXPECT_EQ(all["total_connected_minutes"].asUInt64(), 2ULL * INT32_MAX / 60) << "a negative length adds nothing";
  EXPECT_EQ(all["bytes_sent"].asUInt64(), 7u) << "a negative count reads as 0";
  EXPECT_EQ(all["cp_benefit"]["cp_detect"].asUInt64(), UINT32_MAX);
  EXPECT_EQ(all["encrypted_bytes_recv"].asUInt64(), 2ULL * INT64_MAX);
  EXPECT_EQ(all["max_upload_mbps"].asDouble(), 12.5);
  EXPECT_EQ(all["num_failovers"].asUInt64(), 3u);
}

TEST(StatsLookupTest, EachRecordTypeHasItsAccumulatorAndOthersNone) {
  EXPECT_NE(dynamic_cast<SessionDataStatsAccumulator*>(StatsLookup::getStatsAccumulator(STATS_SESSION_DATA).get()),
            nullptr);
  EXPECT_NE(
      dynamic_cast<StreamingStatsAccumulator*>(StatsLookup::getStatsAccumulator(STATS_OVERALL_STREAMING).get()),
      nullptr);
  EXPECT_EQ(StatsLookup::getStatsAccumulator(static_cast<StatsType>(1)), nullptr);
  // A record of the other type is not summed.
  SessionDataStatsAccumulator sessions;
  msgOverallStreamingData row;
  row.total_streams = 4;
  sessions.push(OverallStreamingStatsData(row));
  EXPECT_EQ(sessions.getJsonValue()["num_sessions"].asUInt64(), 0u);
  StreamingStatsAccumulator streams;
  streams.push(OverallStreamingStatsData(row));
  streams.push(SessionStatsData(msgSessionData()));
  EXPECT_EQ(streams.getJsonValue()["total_streams"].asUInt64(), 4u);
}

}  // namespace
}  // namespace brevanto
