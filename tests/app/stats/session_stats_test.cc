// One tunnel session's statistics: recording the session in the usage database and the
// session-statistics report over the stored history and the session in progress.

#include "webrtc/session_stats.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/brevanto_stats.h"
#include "app/usage/brevanto_db.h"
#include "app/usage/usage_db_test_support.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

using brevanto_test::FlushWriter;
using brevanto_test::RawDb;

// The fake clock's wall time, UTC seconds.
constexpr uint32_t kSessionNow = 1767225600;
const std::string kAll = "4294967295";

class SessionStatsTest : public brevanto_test::UsageDbFixture {
 protected:
  void SetUp() override { db_ = Open(file_); }

  // A session in progress that started `age` seconds ago, with counters of its own.
  std::unique_ptr<SessionStats> Running(uint32_t age) {
    auto session = std::make_unique<SessionStats>("vpn", "srv-1");
    session->session_start_ = kSessionNow - age;
    session->failovers_ = 2;
    session->cp_detect_ = 3;
    session->cp_success_ = 1;
    session->bytes_delivered_ = 1000;
    session->bytes_sent_ = 500;
    session->bytes_delivered_encrypted_ = 1100;
    session->bytes_sent_encrypted_ = 550;
    session->bytes_retrans_ = 40;
    session->max_upload_mbps_ = 30;
    session->max_download_mbps_ = 5;
    session->UpdateStreamingStats(OverallStreamingStats{1, 2, 3, 4, 5});
    return session;
  }
  // A stored session that started `started_ago` seconds before now and ran `length` seconds.
  void StoreSession(uint32_t started_ago, uint32_t length) {
    const uint32_t start = kSessionNow - started_ago;
    RawDb raw(file_);
    ASSERT_TRUE(raw.Exec("INSERT INTO sessions (session_start, session_end, session_length, failovers, bytes_recv, "
                         "bytes_retrans, max_upload_mbps, max_download_mbps) VALUES (" +
                         std::to_string(start) + ", " + std::to_string(start + length) + ", " +
                         std::to_string(length) + ", 1, 100, 7, 10, 50)"))
        << raw.error();
    ASSERT_TRUE(raw.Exec("INSERT INTO overall_streaming_stats (stream_start_time, stream_end_time, total_streams, "
                         "unique_saves_stream) VALUES (" +
                         std::to_string(start) + ", " + std::to_string(start + length) + ", 10, 1)"))
        << raw.error();
    db_->getSessionInfo(true);
    db_->getOverallStreamingInfo(true);
  }
  // Each stored session as "<start> <end> <length> <bytes_recv> <uuid> <type> <server>".
  std::vector<std::string> SessionRows() {
    return RawDb(file_, SQLITE_OPEN_READONLY)
        .Column("SELECT session_start || ' ' || session_end || ' ' || session_length || ' ' || bytes_recv || ' ' || "
                "uuid || ' ' || session_type || ' ' || server FROM sessions ORDER BY id");
  }
  std::vector<std::string> StreamingRows() {
    return RawDb(file_, SQLITE_OPEN_READONLY)
        .Column("SELECT stream_start_time || ' ' || stream_end_time || ' ' || total_streams || ' ' || "
                "total_failover_saves FROM overall_streaming_stats ORDER BY id");
  }

  rtc::ScopedFakeClock clock_;
  BrevantoDb* db_ = nullptr;
};

TEST_F(SessionStatsTest, ASessionIsRecordedOnlyOnceStartedAndItsRowsAreThenRewritten) {
  SessionStats idle("", "");
  idle.RecordStats("uuid-0");
  FlushWriter(db_);
  EXPECT_TRUE(SessionRows().empty()) << "no session started";
  EXPECT_TRUE(StreamingRows().empty());

  std::unique_ptr<SessionStats> session = Running(60);
  const std::string start = std::to_string(kSessionNow - 60);
  // Held writer: the two rows go in one transaction.
  brevanto_test::HeldWriter held(db_);
  session->RecordStats("uuid-1");
  EXPECT_TRUE(session->recorded());
  for (uint32_t id : {BrevantoDb::MSG_BEGIN_TRANSACTION, BrevantoDb::MSG_ADD_SESSION_INFO,
                      BrevantoDb::MSG_ADD_OVERALL_STREAMING_INFO, BrevantoDb::MSG_COMMIT_TRANSACTION}) {
    EXPECT_TRUE(db_->thread()->HasPending(db_, id)) << id;
  }
  held.Release();
  FlushWriter(db_);
  EXPECT_EQ(SessionRows(), std::vector<std::string>{start + " " + std::to_string(kSessionNow) + " 60 1000 uuid-1 vpn srv-1"});
  EXPECT_EQ(StreamingRows(), std::vector<std::string>{start + " " + std::to_string(kSessionNow) + " 4 5"});

  clock_.AdvanceTimeMillis(30000);
  session->bytes_delivered_ = 3000;
  session->UpdateStreamingStats(OverallStreamingStats{1, 2, 3, 9, 5});
  session->RecordStats("uuid-1");
  FlushWriter(db_);
  EXPECT_EQ(SessionRows(), std::vector<std::string>{start + " " + std::to_string(kSessionNow + 30) + " 90 3000 uuid-1 vpn srv-1"});
  EXPECT_EQ(StreamingRows(), std::vector<std::string>{start + " " + std::to_string(kSessionNow + 30) + " 9 5"});
  EXPECT_TRUE(log_.Contains("Session UUID uuid-1 length: 60 seconds, recorded = 0"));
  EXPECT_TRUE(log_.Contains("Session UUID uuid-1 length: 90 seconds, recorded = 1"));
  EXPECT_TRUE(log_.Contains("Session length: 90 seconds, recorded = 1"));
}

TEST_F(SessionStatsTest, AClockSetBackGivesLengthZeroAndOneWarningPerSession) {
  std::unique_ptr<SessionStats> session = Running(0);
  clock_.SetUTCMillis((int64_t{kSessionNow} - 100) * 1000);
  for (int i = 0; i < 3; ++i) session->RecordStats("uuid-1");
  FlushWriter(db_);
  EXPECT_EQ(SessionRows(),
            std::vector<std::string>{std::to_string(kSessionNow) + " " + std::to_string(kSessionNow - 100) +
                                     " 0 1000 uuid-1 vpn srv-1"});
  const std::string warning = "session end " + std::to_string(kSessionNow - 100) + " precedes start " +
                              std::to_string(kSessionNow) + "; clock moved backwards, reporting length 0 (further "
                              "occurrences for this session are not logged)";
  EXPECT_EQ(log_.Count(warning), 1u);
  EXPECT_EQ(session->getSessionInformation({0})["0"]["total_connected_minutes"].asUInt64(), 0u);

  std::unique_ptr<SessionStats> next = Running(0);
  next->session_start_ = kSessionNow;
  next->recordedSessionLength(kSessionNow - 100, kSessionNow);
  EXPECT_EQ(log_.Count("clock moved backwards"), 2u) << "a new session warns again";
}

TEST_F(SessionStatsTest, TheReportAddsTheSessionInProgressToTheStoredHistory) {
  StoreSession(86400 * 3, 600);
  StoreSession(3600, 1200);
  std::unique_ptr<SessionStats> session = Running(600);
  const Json::Value report = session->getSessionInformation({24, kAllTimePeriod, 0});
  EXPECT_EQ(report.getMemberNames(), (std::vector<std::string>{"0", "24", kAll}));

  const Json::Value& day = report["24"];
  EXPECT_EQ(day["num_sessions"].asUInt64(), 2u);
  EXPECT_EQ(day["session_start_time"].asUInt64(), kSessionNow - 3600);
  EXPECT_EQ(day["total_connected_minutes"].asUInt64(), 20u + 10u);
  EXPECT_EQ(day["num_failovers"].asUInt64(), 1u + 2u);
  EXPECT_EQ(day["retrans_bytes"].asUInt64(), 7u) << "stored sessions only";
  EXPECT_EQ(day["cp_benefit"]["cp_detect"].asUInt64(), 3u);
  EXPECT_EQ(day["bytes_recv"].asUInt64(), 1100u);
  EXPECT_EQ(day["encrypted_bytes_sent"].asUInt64(), 550u);
  EXPECT_EQ(day["max_upload_mbps"].asDouble(), 30);
  EXPECT_EQ(day["max_download_mbps"].asDouble(), 50);
  EXPECT_EQ(day["streaming"]["total_streams"].asUInt64(), 14u);
  EXPECT_EQ(day["streaming"]["unique_saves"].asUInt64(), 4u);
  EXPECT_EQ(day["streaming"]["total_failover_saves"].asUInt64(), 0u) << "stored rows only";
  EXPECT_FALSE(day.isMember("days_since_first"));

  const Json::Value& all = report[kAll];
  EXPECT_EQ(all["num_sessions"].asUInt64(), 3u);
  EXPECT_EQ(all["days_since_first"].asUInt64(), 3u) << "from the first stored session";

  const Json::Value& current = report["0"];
  EXPECT_EQ(current["num_sessions"].asUInt64(), 0u);
  EXPECT_EQ(current["retrans_bytes"].asUInt64(), 0u);
  EXPECT_EQ(current["session_start_time"].asUInt64(), kSessionNow - 600);
  EXPECT_EQ(current["total_connected_minutes"].asUInt64(), 10u);
  EXPECT_EQ(current["num_failovers"].asUInt64(), 2u);
  EXPECT_EQ(current["cp_benefit"]["cp_success"].asUInt64(), 1u);
  EXPECT_EQ(current["bytes_sent"].asUInt64(), 500u);
  EXPECT_EQ(current["encrypted_bytes_recv"].asUInt64(), 1100u);
  EXPECT_EQ(current["max_download_mbps"].asDouble(), 5);
  EXPECT_EQ(current["streaming"]["total_redundant_saves"].asUInt64(), 1u);
  EXPECT_EQ(current["streaming"]["total_speed_saves"].asUInt64(), 2u);
  EXPECT_EQ(current["streaming"]["total_streams"].asUInt64(), 4u);
  EXPECT_EQ(current["streaming"]["total_failover_saves"].asUInt64(), 0u);
}

TEST_F(SessionStatsTest, WithoutASessionInProgressTheReportIsTheStoredHistory) {
  struct Case {
    const char* what;
    bool stored;
    uint64_t sessions;
    uint64_t days;
  };
  for (const Case& c : std::vector<Case>{{"nothing stored", false, 0, 0}, {"one stored session", true, 1, 2}}) {
    if (c.stored) StoreSession(86400 * 2 + 5, 60);
    SessionStats idle("", "");
    const Json::Value report = idle.getSessionInformation({0, kAllTimePeriod});
    EXPECT_EQ(report[kAll]["num_sessions"].asUInt64(), c.sessions) << c.what;
    EXPECT_EQ(report[kAll]["days_since_first"].asUInt64(), c.days) << c.what;
    EXPECT_EQ(report["0"]["num_sessions"].asUInt64(), 0u) << c.what;
    EXPECT_EQ(report["0"]["session_start_time"].asUInt64(), 0u) << c.what;
    EXPECT_EQ(report["0"]["bytes_recv"].asUInt64(), 0u) << c.what;
  }
  // A session in progress alone has no first stored session.
  RawDb(file_).Exec("DELETE FROM sessions");
  db_->getSessionInfo(true);
  EXPECT_EQ(Running(86400 * 5)->getSessionInformation({kAllTimePeriod})[kAll]["days_since_first"].asUInt64(), 0u);
}

TEST_F(SessionStatsTest, RepeatedAndHugePeriodsAreReportedOnceEach) {
  StoreSession(86400 * 1000, 60);
  std::unique_ptr<SessionStats> session = Running(60);
  const Json::Value report = session->getSessionInformation({24, 24, 4294967294u, 1193047, kAllTimePeriod, 24});
  EXPECT_EQ(report.getMemberNames(), (std::vector<std::string>{"1193047", "24", "4294967294", kAll}));
  EXPECT_EQ(report["24"]["num_sessions"].asUInt64(), 1u) << "the session in progress once";
  EXPECT_EQ(report["24"]["total_connected_minutes"].asUInt64(), 1u);
  EXPECT_EQ(report["4294967294"]["num_sessions"].asUInt64(), 2u);
  EXPECT_EQ(report["1193047"]["num_sessions"].asUInt64(), 2u);
  EXPECT_EQ(report[kAll]["num_sessions"].asUInt64(), 2u);
  EXPECT_TRUE(session->getSessionInformation({}).empty());
}

TEST_F(SessionStatsTest, TheStoredPartIsReusedForFourSecondsForTheSameStartAndPeriods) {
  StoreSession(600, 60);
  std::unique_ptr<SessionStats> session = Running(60);
  const auto shown = [&](const std::vector<uint32_t>& periods) {
    return session->getSessionInformation(periods)[kAll]["num_sessions"].asUInt64();
  };
  uint64_t stored = 1;
  uint64_t last = shown({kAllTimePeriod});
  ASSERT_EQ(last, stored + 1);
  struct Case {
    const char* what;
    int64_t advance_ms;
    std::vector<uint32_t> periods;
    uint32_t start_age;  // of the session in progress
    bool rebuilt;
  };
  // Before each request the writer stores one more session; only a rebuilt report shows it.
  for (const Case& c : std::vector<Case>{{"four seconds after the build", 4000, {kAllTimePeriod}, 60, false},
                                         {"five seconds after it", 1000, {kAllTimePeriod}, 60, true},
                                         {"another period list", 0, {kAllTimePeriod, 24}, 60, true},
                                         {"the same list again", 0, {kAllTimePeriod, 24}, 60, false},
                                         {"another start", 0, {kAllTimePeriod, 24}, 61, true}}) {
    db_->addSessionInfo(std::make_unique<msgSessionData>("s", false, kSessionNow - 300 - stored, kSessionNow - 200,
                                                         100, 0, 0, 0, 0, 0.0, 0.0, 0, 0, 0, 0, "vpn", "srv"));
    FlushWriter(db_);
    ++stored;
    clock_.AdvanceTimeMillis(c.advance_ms);
    session->session_start_ = kSessionNow - c.start_age;
    const uint64_t expected = c.rebuilt ? stored + 1 : last;
    EXPECT_EQ(shown(c.periods), expected) << c.what;
    last = expected;
  }
  // The cache keeps the stored part only: the session in progress is added afresh.
  session->failovers_ = 40;
  EXPECT_EQ(session->getSessionInformation({kAllTimePeriod, 24})[kAll]["num_failovers"].asUInt64(),
            40u + 1u);
}

}  // namespace
}  // namespace brevanto
