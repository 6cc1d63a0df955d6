// The tunnel connection's usage accounting against its network's data limits: counted usage,
// notices at 75 % and 100 %, the working priority past a limit, deallocation and the rates
// locked past a limit, on fake sockets and the fake clock.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "support/log_capture.h"
#include "webrtc/brevanto_connection_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ConnectionSignals;
using brevanto_test::Drain;
using brevanto_test::LogCapture;
using Usage = BrevantoDb::usageLimitData;

std::vector<std::pair<std::string, uint64_t>> g_writes;
void RecordWrite(const std::string& guid, uint64_t bytes) { g_writes.emplace_back(guid, bytes); }

class UsageTest : public brevanto_test::BrevantoConnectionTest {
 protected:
  UsageTest() {
    g_writes.clear();
    BrevantoConnection::SetUsageWriterForTesting(&RecordWrite);
  }

  // The connection with `record` attached and the notices of attaching drained.
  BrevantoConnection& Attached(const Usage& record) {
    record_ = record;
    BrevantoConnection& c = MakeConnection();
    c.setUsageData(&record_);
    Drain(thread_);
    return c;
  }

  // Bytes the send path would have counted since the last update.
  void Count(uint64_t bytes) { Peer().usage_counter().Update(bytes); }

  Usage record_;
};

Usage Limits(uint64_t usage, uint64_t max, uint64_t daily = 0, uint64_t max_daily = 0, uint64_t boost = 0) {
  Usage record;
  record.usage = usage;
  record.max = max;
  record.usageDaily = daily;
  record.maxDaily = max_daily;
  record.boostDaily = boost;
  return record;
}

TEST_F(UsageTest, ProcessingMovesCountedBytesIntoTheRecordAndTheDatabase) {
  BrevantoConnection& c = Attached(Limits(100, 0, 10, 0));
  LogCapture log;
  Count(400);
  Count(100);
  EXPECT_EQ(c.uncounted_usage_bytes(), 500u);
  c.processUsageData(false);
  EXPECT_EQ(record_.usage, 600u);
  EXPECT_EQ(record_.usageDaily, 510u);
  EXPECT_EQ(c.uncounted_usage_bytes(), 0u);
  EXPECT_EQ(g_writes, (std::vector<std::pair<std::string, uint64_t>>{{"net0", 500}}));
  EXPECT_TRUE(log.Contains("processUsageData : usage for net0 is now 600/0 monthly, 510/0+0 daily, applied"));

  // Nothing counted: nothing written.
  c.processUsageData(true);
  EXPECT_EQ(g_writes.size(), 1u);

  // An ignored record still counts; the line says so.
  record_.ignored = true;
  Count(7);
  c.processUsageData(false);
  EXPECT_EQ(record_.usage, 607u);
  EXPECT_TRUE(log.Contains("is now 607/0 monthly, 517/0+0 daily, ignored"));
}

TEST_F(UsageTest, WithoutARecordNothingIsCountedOrLimited) {
  BrevantoConnection& c = MakeConnection();
  Count(5000);
  c.processUsageData(true);
  EXPECT_TRUE(g_writes.empty());
  EXPECT_FALSE(c.isOverlimit(0, true, true));
  EXPECT_EQ(c.GetWorkingPriority(), PRIORITY_ALWAYS);
}

TEST_F(UsageTest, DestroyCountsTheLastBytes) {
  BrevantoConnection& c = Attached(Limits(0, 0));
  Count(321);
  c.Destroy(true);
  EXPECT_EQ(record_.usage, 321u);
  EXPECT_EQ(g_writes.size(), 1u);
}

TEST_F(UsageTest, OverlimitCountsUnprocessedBytesAndTheDailyBoost) {
  struct Case {
    const char* name;
    Usage record;
    uint64_t counted;
    double fraction;
    bool monthly, daily;
    bool over;
  };
  Usage ignored = Limits(5000, 1000);
  ignored.ignored = true;
  const std::vector<Case> cases = {
      {"monthly at the limit is not over", Limits(1000, 1000), 0, 1.0, true, true, false},
      {"monthly over through counted bytes", Limits(990, 1000), 11, 1.0, true, false, true},
      {"monthly not asked", Limits(990, 1000), 11, 1.0, false, true, false},
      {"no monthly limit", Limits(5000, 0), 0, 0.5, true, true, false},
      {"75 %", Limits(751, 1000), 0, 0.75, true, false, true},
      {"75 % exactly is not over", Limits(750, 1000), 0, 0.75, true, false, false},
      {"daily boost raises the limit", Limits(0, 0, 150, 100, 100), 0, 1.0, false, true, false},
      {"daily over limit plus boost", Limits(0, 0, 150, 100, 40), 11, 1.0, false, true, true},
      {"a boost past 2^64 - 1 is never exceeded", Limits(0, 0, 150, 100, std::numeric_limits<uint64_t>::max()), 0,
       1.0, false, true, false},
      {"ignored record", ignored, 0, 1.0, true, true, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    record_ = row.record;
    MakeConnection().setUsageData(&record_);
    Count(row.counted);
    EXPECT_EQ(conn_->isOverlimit(row.fraction, row.monthly, row.daily), row.over);
    conn_->Destroy(true);
    Drain(thread_);
  }
}

TEST_F(UsageTest, WorkingPriorityPastALimitIsBackupWithARateElseNever) {
  struct Case {
    const char* name;
    Usage record;
    uint32_t overlimit_rate;
    int expected;
  };
  Usage ignored = Limits(2000, 1000);
  ignored.ignored = true;
  const std::vector<Case> cases = {
      {"under", Limits(900, 1000), 0, PRIORITY_ALWAYS},
      {"monthly over, no rate", Limits(1001, 1000), 0, PRIORITY_NEVER},
      {"monthly over with a rate", Limits(1001, 1000), 2000000, PRIORITY_BACKUP},
      {"daily over", Limits(0, 0, 201, 100, 100), 0, PRIORITY_NEVER},
      {"ignored", ignored, 0, PRIORITY_ALWAYS},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    record_ = Limits(0, 0);
    BrevantoConnection& c = MakeConnection();
    c.setUsageData(&record_);
    Peer().overlimit_rate() = row.overlimit_rate;
    {
      rtc::CritScope lock(&BrevantoConnection::UsageRecordLock());
      record_ = row.record;
    }
    EXPECT_EQ(c.GetWorkingPriority(), row.expected);
    c.Destroy(true);
    Drain(thread_);
  }
}

TEST_F(UsageTest, NoticesAt75And100PercentAreSentOncePerCrossing) {
  BrevantoConnection& c = Attached(Limits(0, 1000));
  ConnectionSignals signals(c);
  LogCapture log;

  record_.usage = 800;
  c.checkOverlimitState(true);
  Drain(thread_);
  ASSERT_EQ(signals.overlimit_names.size(), 1u);
  EXPECT_EQ(signals.overlimit_names[0], "net0");
  EXPECT_EQ(signals.overlimit_records[0].usage, 800u);
  EXPECT_TRUE(log.Contains("net0 Connection at 75% of limit"));
  EXPECT_TRUE(record_.notifiedMonthly75);

  c.checkOverlimitState(true);
  Drain(thread_);
  EXPECT_EQ(signals.overlimit_names.size(), 1u) << "told once";

  Count(201);
  c.processUsageData(true);
  Drain(thread_);
  ASSERT_EQ(signals.overlimit_names.size(), 2u);
  EXPECT_EQ(signals.overlimit_records[1].usage, 1001u);
  EXPECT_TRUE(log.Contains("net0 Connection at 100% of limit"));
  EXPECT_TRUE(record_.notifiedMonthly100);
  EXPECT_TRUE(log.Contains("disabling via limits"));
  EXPECT_TRUE(bport_->ignored()) << "past the limit without a rate the port is taken down";
  EXPECT_TRUE(bport_->deallocating());

  // A reset below the marks clears them, so the next crossing is told again.
  record_.usage = 0;
  c.checkOverlimitState(true);
  EXPECT_FALSE(record_.notifiedMonthly75);
  EXPECT_FALSE(record_.notifiedMonthly100);
}

TEST_F(UsageTest, OneNoticePerCheckInOrder) {
  struct Case {
    const char* name;
    Usage record;
    const char* expected;  // "" for none
  };
  Usage told = Limits(1001, 1000, 101, 100);
  told.notifiedMonthly100 = true;
  const std::vector<Case> cases = {
      {"monthly 100 first", Limits(1001, 1000, 101, 100), "100%"},
      {"daily 100 once monthly was told", told, "100%"},
      {"daily 75", Limits(0, 1000, 76, 100), "75%"},
      {"nothing crossed", Limits(700, 1000, 75, 100), ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    record_ = Limits(0, 0);
    BrevantoConnection& c = MakeConnection();
    c.setUsageData(&record_);
    Peer().overlimit_rate() = 1000000;  // no deallocation
    Drain(thread_);
    ConnectionSignals signals(c);
    LogCapture log;
    record_ = row.record;
    c.checkOverlimitState(true);
    Drain(thread_);
    if (*row.expected) {
      EXPECT_EQ(signals.overlimit_names.size(), 1u);
      EXPECT_TRUE(log.Contains(std::string("Connection at ") + row.expected + " of limit"));
    } else {
      EXPECT_TRUE(signals.overlimit_names.empty());
    }
    c.Destroy(true);
    Drain(thread_);
  }
}

TEST_F(UsageTest, NoNoticeForALimitAlreadyPassedWhenTheRecordArrives) {
  record_ = Limits(800, 1000);
  BrevantoConnection& c = MakeConnection();
  ConnectionSignals signals(c);
  c.setUsageData(&record_);
  Drain(thread_);
  EXPECT_TRUE(signals.overlimit_names.empty());
  EXPECT_TRUE(record_.notifiedMonthly75);
}

TEST_F(UsageTest, OverlimitRateLocksTheBandwidthAndStaysStableOverRepeatedChecks) {
  struct Case {
    const char* name;
    uint32_t normal_send_bps;
    uint32_t normal_recv_bps;
    uint32_t overlimit_bps;
    uint32_t locked_bytes;
    uint32_t applied_recv;
  };
  const std::vector<Case> cases = {
      {"no normal limit", 0, 0, 2000000, 250000, 2000000},
      {"normal limits below the rate stay", 800000, 1000000, 2000000, 100000, 1000000},
      {"normal limits above the rate give way", 8000000, 4000000, 2000000, 250000, 2000000},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    record_ = Limits(0, 1000);
    BrevantoConnection& c = MakeConnection();
    BrevantoConnectionTestPeer peer = Peer();
    peer.normal_send_limit() = row.normal_send_bps;
    peer.normal_recv_limit() = row.normal_recv_bps;
    peer.overlimit_rate() = row.overlimit_bps;
    c.setUsageData(&record_);
    EXPECT_EQ(peer.bbr().GetLockedBw(), row.normal_send_bps / 8) << "normal limits apply under the limit";
    EXPECT_EQ(peer.applied_recv_limit(), row.normal_recv_bps);

    record_.usage = 1001;
    for (int check = 0; check < 5; ++check) {
      c.checkOverlimitState(true);
      EXPECT_EQ(peer.bbr().GetLockedBw(), row.locked_bytes) << "check " << check;
      EXPECT_EQ(peer.applied_recv_limit(), row.applied_recv) << "check " << check;
    }
    Drain(thread_);
    EXPECT_FALSE(bport_->deallocating()) << "a rate keeps the network in use";

    // Back under the limit the normal rates return.
    LogCapture log;
    record_.usage = 0;
    c.checkOverlimitState(true);
    EXPECT_EQ(peer.bbr().GetLockedBw(), row.normal_send_bps / 8);
    EXPECT_EQ(peer.applied_recv_limit(), row.normal_recv_bps);
    const bool changed = row.locked_bytes != row.normal_send_bps / 8 || row.applied_recv != row.normal_recv_bps;
    EXPECT_EQ(log.Contains("setting normal rate limit to " + std::to_string(row.normal_recv_bps) + " down, " +
                           std::to_string(row.normal_send_bps) + " up"),
              changed);
    c.Destroy(true);
    Drain(thread_);
  }
}

// The send path tests the limits without the shared lock: its own counted bytes count at
// once, a change of the record once its changer says so, from whichever thread.
TEST_F(UsageTest, WorkingPriorityFollowsCountedBytesAndRecordChanges) {
  BrevantoConnection& c = Attached(Limits(900, 1000, 0, 0));
  EXPECT_EQ(c.GetWorkingPriority(), PRIORITY_ALWAYS);
  Count(100);
  EXPECT_EQ(c.GetWorkingPriority(), PRIORITY_ALWAYS) << "exactly at the limit";
  Count(1);
  EXPECT_EQ(c.GetWorkingPriority(), PRIORITY_NEVER);
  c.processUsageData(false);
  EXPECT_EQ(c.uncounted_usage_bytes(), 0u);
  EXPECT_EQ(c.GetWorkingPriority(), PRIORITY_NEVER) << "the counted bytes moved into the record";

  const auto change_elsewhere = [](const std::function<void()>& change) {
    std::thread([&] {
      rtc::CritScope lock(&BrevantoConnection::UsageRecordLock());
      change();
      BrevantoConnection::UsageRecordsChanged();
    }).join();
  };
  change_elsewhere([&] { record_.max = 5000; });
  EXPECT_EQ(c.GetWorkingPriority(), PRIORITY_ALWAYS) << "a raised limit";
  change_elsewhere([&] {
    record_.usageDaily = 150;
    record_.maxDaily = 100;
  });
  EXPECT_EQ(c.GetWorkingPriority(), PRIORITY_NEVER) << "a daily limit under the day's usage";
  change_elsewhere([&] { record_.boostDaily = std::numeric_limits<uint64_t>::max(); });
  EXPECT_EQ(c.GetWorkingPriority(), PRIORITY_ALWAYS) << "an allowance past 2^64 - 1 is never exceeded";
  change_elsewhere([&] {
    record_.boostDaily = 0;
    record_.ignored = true;
  });
  EXPECT_EQ(c.GetWorkingPriority(), PRIORITY_ALWAYS) << "ignored";

  // Another record: the one read before does not count.
  Usage other = Limits(2000, 1000);
  c.setUsageData(&other);
  Drain(thread_);
  EXPECT_EQ(c.GetWorkingPriority(), PRIORITY_NEVER);
}

TEST_F(UsageTest, RecordFieldsAreReadUnderTheSharedLock) {
  rtc::RecursiveCriticalSection limit_map_lock;
  BrevantoConnection::SetUsageRecordLock(&limit_map_lock);
  EXPECT_EQ(&BrevantoConnection::UsageRecordLock(), &limit_map_lock);
  BrevantoConnection& c = Attached(Limits(0, 1000));
  Count(10);
  c.processUsageData(true);
  EXPECT_EQ(record_.usage, 10u);
  BrevantoConnection::SetUsageRecordLock(nullptr);
  EXPECT_NE(&BrevantoConnection::UsageRecordLock(), &limit_map_lock);
}

}  // namespace
}  // namespace brevanto
