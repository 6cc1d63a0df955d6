#include "app/packetpath/dns_watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

class DnsWatchdogTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  DnsWatchdogTest() { watchdog_.SignalDnsStuck.connect(this, &DnsWatchdogTest::OnStuck); }
  void OnStuck() { ++stuck_; }
  void Sent(int queries) {
    for (int i = 0; i < queries; ++i) watchdog_.DnsPacketSent();
  }
  // Moves the fake clock on in steps of 100 ms, running due messages.
  void Advance(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 100) {
      clock_.AdvanceTimeMillis(100);
      thread_.ProcessMessages(0);
    }
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  DnsWatchdog watchdog_;
  int stuck_ = 0;
};

TEST_F(DnsWatchdogTest, DelayedCheckNeedsMoreThanTenQueriesAndUsageAfterTheTenth) {
  struct Case {
    const char* name;
    int queries;
    bool usage_after_tenth;
    bool posted;
    int stuck;
  };
  for (const Case& c : std::vector<Case>{{"nine queries post nothing", 9, true, false, 0},
                                         {"exactly ten: the check finds nothing", 10, true, true, 0},
                                         {"eleven with usage after the tenth", 11, true, true, 1},
                                         {"eleven without usage", 11, false, true, 0}}) {
    watchdog_.Reset();
    stuck_ = 0;
    brevanto_test::LogCapture log;
    Sent(c.queries);
    EXPECT_EQ(watchdog_.check_pending(), c.posted) << c.name;
    if (c.posted) {
      EXPECT_TRUE(log.Contains("Posting delayed message for DNS stuck in 90000 with 10")) << c.name;
    }
    Advance(1000);
    if (c.usage_after_tenth) watchdog_.UpdateUsage(5, 7);
    Advance(88900);
    EXPECT_EQ(stuck_, 0) << c.name << ": not before 90 s";
    Advance(200);
    EXPECT_EQ(stuck_, c.stuck) << c.name;
    EXPECT_FALSE(watchdog_.check_pending()) << c.name;
    if (c.posted) {
      EXPECT_EQ(watchdog_.unanswered_queries(), 0u) << c.name << ": the check resets";
    }
  }
}

TEST_F(DnsWatchdogTest, AnAnswerCancelsTheCheck) {
  Sent(11);
  watchdog_.UpdateUsage(5, 7);
  Advance(1000);
  watchdog_.UpdateUsage(6, 8);
  watchdog_.DnsPacketReceived();
  EXPECT_FALSE(watchdog_.check_pending());
  Advance(100000);
  EXPECT_EQ(stuck_, 0);
}

TEST_F(DnsWatchdogTest, QueriesNinetySecondsAfterTheTenthRaiseAtOnceAndAgain) {
  Sent(10);
  // The pending check would fire at 90 s without usage; let it not run.
  clock_.AdvanceTimeMillis(89999);
  watchdog_.DnsPacketSent();
  EXPECT_EQ(stuck_, 0) << "89999 ms after the tenth";
  clock_.AdvanceTimeMillis(1);
  brevanto_test::LogCapture log;
  watchdog_.DnsPacketSent();
  EXPECT_EQ(stuck_, 1);
  EXPECT_TRUE(log.Contains("Detected stuck DNS with 12 DNS packets sent without response over 90000 ms"));
  EXPECT_FALSE(watchdog_.check_pending()) << "the check was removed";
  watchdog_.DnsPacketSent();
  watchdog_.DnsPacketSent();
  EXPECT_EQ(stuck_, 3) << "every further query raises again";
  thread_.ProcessMessages(0);
  EXPECT_EQ(stuck_, 3) << "no check is left to run";
}

TEST_F(DnsWatchdogTest, UsageWindowsResetOnlyAboveOneHundredEachWay) {
  struct Case {
    const char* name;
    uint64_t sent_delta, received_delta;
    bool reset;
  };
  for (const Case& c : std::vector<Case>{{"100 and 100", 100, 100, false},
                                         {"101 and 101", 101, 101, true},
                                         {"101 and 100", 101, 100, false},
                                         {"100 and 500", 100, 500, false},
                                         {"500 and 101", 500, 101, true}}) {
    watchdog_.Reset();
    watchdog_.UpdateUsage(1000, 2000);  // the window's baseline
    Sent(10);
    ASSERT_TRUE(watchdog_.check_pending()) << c.name;
    watchdog_.UpdateUsage(1000 + c.sent_delta, 2000 + c.received_delta);
    EXPECT_EQ(watchdog_.unanswered_queries() == 0, c.reset) << c.name;
    EXPECT_EQ(watchdog_.check_pending(), !c.reset) << c.name;
  }
}

TEST_F(DnsWatchdogTest, UnknownMessageIsLogged) {
  brevanto_test::LogCapture log;
  thread_.Post(RTC_FROM_HERE, &watchdog_, 9);
  thread_.ProcessMessages(0);
  EXPECT_TRUE(log.Contains("Unrecognized message id 9"));
}

}  // namespace
}  // namespace brevanto
