#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/packetpath/appmonitor.h"
#include "app/packetpath/appmonitor_harness.h"
#include "base/thread_cpu_stats.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::BufferedFileLog;
using brevanto_test::MonitorHarness;
using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using ::testing::AllOf;
using ::testing::HasSubstr;

constexpr char kAbortLine[] = "(Stuck) main thread unresponsive for ";

// The main loop runs the outstanding probe `ms` after the last tick, and the next tick
// (at least 1000 ms after the last) judges it.
void ProbeRunsAfter(MonitorHarness& h, int64_t ms) {
  h.clock.AdvanceTimeMillis(ms);
  h.RunMain();
  if (ms < AppMonitor::kTickMs) h.clock.AdvanceTimeMillis(AppMonitor::kTickMs - ms);
  h.RunSelfCheck();
}

TEST(AppMonitorProbeTest, AProbeThatWaitsAThousandMillisecondsIsSlowAndReported) {
  struct Case {
    int64_t latency_ms;
    bool slow;
  };
  for (const Case& c : std::vector<Case>{{0, false}, {999, false}, {1000, true}, {15000, true}}) {
    SCOPED_TRACE(c.latency_ms);
    MonitorHarness h;
    h.Deliver(AppMonitor::MSG_START);
    EXPECT_EQ(h.main->size(), 1u) << "the first tick posts the first probe";
    ProbeRunsAfter(h, c.latency_ms);
    EXPECT_EQ(h.main->size(), 1u) << "the next probe";
    EXPECT_EQ(h.monitor.WouldReportCount(), c.slow ? 1u : 0u);
    EXPECT_EQ(h.log.Contains("(Stuck) main thread recovered after a " + std::to_string(c.latency_ms) +
                             "ms task (>= report threshold 1000ms); capturing a non-fatal report"),
              c.slow);
    EXPECT_EQ(h.log.Contains("(Stuck) generating stuck-thread diagnostics (recovered, " +
                             std::to_string(c.latency_ms) + "ms)"),
              c.slow);
    if (!c.slow) {
      EXPECT_FALSE(h.log.Contains("(Stuck)")) << h.log.Text();
    }
  }
}

TEST(AppMonitorProbeTest, AProbeStillWaitingIsReportedOnceAndNotAgainWhenItRuns) {
  MonitorHarness h;
  h.Deliver(AppMonitor::MSG_START);
  h.Elapse(999);
  EXPECT_FALSE(h.log.Contains("(Stuck)"));
  h.Elapse(1);
  EXPECT_TRUE(h.log.Contains("(Stuck) main thread still busy after 1000ms (>= report threshold 1000ms); capturing a "
                             "non-fatal report and continuing"));
  EXPECT_TRUE(h.log.Contains("(Stuck) generating stuck-thread diagnostics (still stuck, 1000ms)"));
  EXPECT_TRUE(h.log.Contains("(Stuck) main thread diagnostics: over the last 1000ms it dispatched 0 tasks totaling 0ms"));
  for (int i = 0; i < 5; ++i) h.Elapse(1000);
  EXPECT_EQ(h.log.Count("still busy"), 1u);
  EXPECT_EQ(h.main->size(), 1u) << "no second probe while one waits";
  h.RunMain();
  h.Elapse(1000);
  EXPECT_FALSE(h.log.Contains("recovered"));
  EXPECT_EQ(h.monitor.WouldReportCount(), 1u);
  EXPECT_EQ(h.main->size(), 1u) << "the next probe";
}

TEST(AppMonitorProbeTest, ReportsWithinTheHourOnlyLogTheCooldown) {
  MonitorHarness h;
  h.Deliver(AppMonitor::MSG_START);
  const int64_t start = rtc::TimeMillis();
  ProbeRunsAfter(h, 1000);  // the first report, at start + 1000
  ASSERT_EQ(h.monitor.WouldReportCount(), 1u);
  // The next probe runs late too and is judged 90500 ms after the first report.
  h.clock.AdvanceTimeMillis(1500);
  h.RunMain();
  h.clock.AdvanceTimeMillis(start + 1000 + 90500 - rtc::TimeMillis());
  h.RunSelfCheck();
  EXPECT_TRUE(h.log.Contains("(Stuck) main thread recovered after a 1500ms task"));
  EXPECT_TRUE(h.log.Contains("(Stuck) stuck-thread diagnostics suppressed by cooldown (90s since last)"));
  EXPECT_EQ(h.monitor.WouldReportCount(), 1u);
  EXPECT_EQ(h.log.Count("main thread diagnostics"), 1u);

  const int64_t last = start + 1000;
  struct Case {
    int64_t since_last_ms;
    bool bypass;
    bool generated;
  };
  for (const Case& c : std::vector<Case>{{3599999, false, false}, {3600000, false, true}, {3600001, true, true}}) {
    h.log.Clear();
    const uint32_t before = h.monitor.WouldReportCount();
    h.monitor.MaybeGenerateReport(last + c.since_last_ms, true, 5, c.bypass);
    EXPECT_EQ(h.monitor.WouldReportCount(), before + (c.generated ? 1u : 0u)) << c.since_last_ms;
    EXPECT_EQ(h.log.Contains("suppressed by cooldown (3599s since last)"), !c.generated) << c.since_last_ms;
  }
  // The bypassed report moved the last report time: a report a second later is suppressed.
  h.log.Clear();
  h.monitor.MaybeGenerateReport(last + 3601001, false, 5, false);
  EXPECT_TRUE(h.log.Contains("suppressed by cooldown (1s since last)"));
}

TEST(AppMonitorProbeTest, AnUnservicedProbeAbortsAtTwentySeconds) {
  struct Case {
    int64_t first_tick_ms;
    bool aborts;
  };
  for (const Case& c : std::vector<Case>{{19999, false}, {20000, true}}) {
    SCOPED_TRACE(c.first_tick_ms);
    MonitorHarness h;
    h.monitor.SetCpuReader([] { return ThreadCpuStats(); });
    h.Deliver(AppMonitor::MSG_START);
    h.Elapse(c.first_tick_ms);
    EXPECT_EQ(h.monitor.WouldAbortCount(), c.aborts ? 1u : 0u);
    EXPECT_EQ(h.log.Contains("(Stuck) main thread unresponsive for 20000ms (>= abort threshold 20000ms); likely a "
                             "deadlock or very long task, aborting for a crash report"),
              c.aborts);
    EXPECT_EQ(h.log.Contains("still busy after 19999ms"), !c.aborts);
  }
  // With aborts off the decision repeats at every tick until the probe runs.
  MonitorHarness h;
  h.Deliver(AppMonitor::MSG_START);
  h.Elapse(20000);
  h.Elapse(1000);
  h.Elapse(1000);
  EXPECT_EQ(h.monitor.WouldAbortCount(), 3u);
  EXPECT_EQ(h.log.Count(kAbortLine), 3u);
  h.RunMain();
  h.Elapse(1000);
  h.Elapse(1000);
  EXPECT_EQ(h.monitor.WouldAbortCount(), 3u);
}

// A starved main thread (runnable, denied the CPU) defers the abort to 60000 ms while the
// starvation lasts; only a reader that knows the run delay can show it.
TEST(AppMonitorProbeTest, StarvationDefersTheAbortToTheCeiling) {
  const auto starved = [](int64_t age) {
    return ThreadCpuStats{age / 10, age * 9 / 10, age / 100, 'R', true};
  };
  struct Case {
    const char* name;
    std::function<ThreadCpuStats(int64_t age)> reading;
    int64_t abort_age_ms;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"starved throughout", starved, 60000, "starved past the abort ceiling"},
      {"starved until 30 s, then spinning",
       [&](int64_t age) { return age < 30000 ? starved(age) : ThreadCpuStats{age, 27000, 300, 'R', true}; }, 30000,
       "likely a deadlock or very long task"},
      {"no run delay known",
       [](int64_t age) { return ThreadCpuStats{age / 10, -1, age / 100, 'R', true}; }, 20000,
       "likely a deadlock or very long task"},
      {"no reading", [](int64_t) { return ThreadCpuStats(); }, 20000, "likely a deadlock or very long task"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorHarness h;
    const int64_t post_ms = rtc::TimeMillis();
    h.monitor.SetCpuReader([&] { return c.reading(rtc::TimeMillis() - post_ms); });
    h.Deliver(AppMonitor::MSG_START);
    h.Elapse(1000);  // a report, so that the deferral's report has to bypass the cooldown
    h.Elapse(19000);
    int64_t age = 20000;
    while (h.monitor.WouldAbortCount() == 0 && age < 70000) {
      h.Elapse(1000);
      age += 1000;
    }
    EXPECT_EQ(age, c.abort_age_ms);
    EXPECT_TRUE(h.log.Contains(std::string(kAbortLine) + std::to_string(c.abort_age_ms) +
                               "ms (>= abort threshold 20000ms); " + c.why + ", aborting for a crash report"))
        << h.log.Text();
    const bool deferred = c.abort_age_ms > 20000;
    EXPECT_EQ(h.log.Count("(Stuck) main thread unserviced for 20000ms but CPU-starved (runnable, denied the CPU); "
                          "deferring abort to the 60000ms ceiling"),
              deferred ? 1u : 0u);
    EXPECT_EQ(h.log.Count("CPU-starved"), deferred ? 1u : 0u) << "later ticks defer silently";
    EXPECT_EQ(h.monitor.StarvationDeferredCount(), deferred ? 1u : 0u);
    EXPECT_EQ(h.monitor.WouldReportCount(), deferred ? 2u : 1u);
  }
}

TEST(AppMonitorProbeTest, TwentySlowProbesInARowAbort) {
  MonitorHarness h;
  h.monitor.SetCpuReader([] { return ThreadCpuStats(); });
  h.Deliver(AppMonitor::MSG_START);
  for (int i = 0; i < 19; ++i) ProbeRunsAfter(h, 1000);
  ProbeRunsAfter(h, 999);
  for (int i = 0; i < 19; ++i) ProbeRunsAfter(h, 1200);
  EXPECT_EQ(h.monitor.WouldAbortCount(), 0u) << "one fast probe among the last twenty";
  ProbeRunsAfter(h, 1000);
  EXPECT_EQ(h.monitor.WouldAbortCount(), 1u) << "the fast probe left the window";
  EXPECT_TRUE(h.log.Contains("(Stuck) main thread exceeded 1000ms on 100% of the last 20 probes; session not "
                             "recovering, aborting for a crash report"));
  EXPECT_EQ(h.main->size(), 1u) << "with aborts off the probing goes on";
  ProbeRunsAfter(h, 1000);
  EXPECT_EQ(h.monitor.WouldAbortCount(), 2u);
  ProbeRunsAfter(h, 10);
  EXPECT_EQ(h.monitor.WouldAbortCount(), 2u);
}

TEST(AppMonitorProbeDeathTest, AMainLoopTaskBlockedPastTheLimitAbortsWithTheStuckDiagnostics) {
  TempDir dir;
  const std::string log_path = dir.File("log");
  auto block_main_loop = [&] {
    rtc::LogMessage::LogToDebug(rtc::LS_INFO);
    BufferedFileLog file_log(log_path);
    rtc::ScopedFakeClock clock;
    std::unique_ptr<rtc::Thread> main = rtc::Thread::Create();
    main->SetName("main");
    main->SetDispatchWarningMs(50);
    main->Start();
    AppMonitor monitor;
    main->BlockingCall([&] { monitor.Initialize(nullptr, main.get()); });
    std::promise<void> never;
    std::atomic<bool> blocked{false};
    main->PostTask([&] {
      blocked = true;
      never.get_future().wait();
    });
    while (!blocked) std::this_thread::yield();
    monitor.Start();
    // The first tick has posted its probe, which waits behind the task, and its successor.
    while (main->empty() || monitor.ThreadForTesting()->empty()) std::this_thread::yield();
    clock.AdvanceTimeMillis(20000);
    // The watchdog aborts long before this returns.
    std::this_thread::sleep_for(std::chrono::seconds(10));
  };
  EXPECT_EXIT(block_main_loop(), ::testing::KilledBySignal(SIGABRT),
              AllOf(HasSubstr("(Stuck) main thread unresponsive for 20000ms (>= abort threshold 20000ms); likely a "
                              "deadlock or very long task, aborting for a crash report"),
                    HasSubstr("(Stuck) main thread diagnostics: over the last 20000ms it dispatched 0 tasks"),
                    HasSubstr("(Stuck) main thread is currently executing appmonitor_probe_test.cc:"),
                    HasSubstr(", running for 20000ms"),
                    HasSubstr("(Stuck) no tasks completed during the wait; the main thread is blocked inside one "
                              "in-progress task (see the captured stack)"),
                    HasSubstr("ms over 20000ms wall, run_delay "), HasSubstr(" -> blocked")));
  EXPECT_THAT(ReadFileText(log_path), HasSubstr("aborting for a crash report")) << "the logs are flushed";
}

TEST(AppMonitorProbeDeathTest, TwentySlowProbesAbortTheProcess) {
  auto twenty_slow_probes = [] {
    rtc::LogMessage::LogToDebug(rtc::LS_INFO);
    MonitorHarness h;
    h.monitor.SetAbortsEnabled(true);
    h.Deliver(AppMonitor::MSG_START);
    for (int i = 0; i < 20; ++i) ProbeRunsAfter(h, 1000);
    RTC_LOG(LS_ERROR) << "survived twenty slow probes";
  };
  EXPECT_EXIT(twenty_slow_probes(), ::testing::KilledBySignal(SIGABRT),
              HasSubstr("(Stuck) main thread exceeded 1000ms on 100% of the last 20 probes"));
}

}  // namespace
}  // namespace brevanto
