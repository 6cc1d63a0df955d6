/*
 * Checks how the watchdog explains a stuck main thread, from CPU counters and from the record of
 * tasks the main loop ran. A test sets a reading and posts a probe, which fixes the baseline; it
 * then changes the reading or moves time on and asks for a diagnosis. Verdicts and timelines come
 * from differences between readings, so the post must come first. The expected texts are compared
 * almost literally, which ties these tests to the wording of the log lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/packetpath/appmonitor.h"
#include "app/packetpath/appmonitor_harness.h"
#include "base/thread_cpu_stats.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

using brevanto_test::MonitorHarness;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kTimeline[] = "(Stuck) main-thread CPU per-second timeline (Δcpu_ms/Δrun_delay_ms/state):";

// A watchdog whose CPU reader hands out `reading`; probes are posted and diagnosed by the
// test directly.
class AppMonitorCpuTest : public ::testing::Test {
 protected:
  AppMonitorCpuTest() {
    // The lambda reads the member anew at each call, so a test changes what the watchdog sees just
    // by assigning reading_.
    h_.monitor.SetCpuReader([this] { return reading_; });
  }
  // Posts a probe with the reading `at_post`; returns the post time.
  int64_t PostProbe(const ThreadCpuStats& at_post) {
    // The reading has to be in place before the probe is posted, because posting takes it as the
    // baseline for later differences.
    reading_ = at_post;
    const int64_t now = rtc::TimeMillis();
    h_.monitor.PostProbe(now);
    return now;
  }
  // The diagnostic lines only.
  std::string Diagnose(int64_t now) {
    // Clearing first keeps lines of an earlier diagnosis from satisfying, or spoiling, the checks
    // on this one.
    h_.log.Clear();
    h_.monitor.LogMainThreadDiagnostics(now);
    return h_.log.Text();
  }

  MonitorHarness h_;
  ThreadCpuStats reading_;
};

TEST_F(AppMonitorCpuTest, VerdictNames) {
  struct Case {
    int value;
    const char* name;
  };
  // The value 4 belongs to no listed verdict and must still give a printable name.
  for (const Case& c : std::vector<Case>{{0, "none"}, {1, "spinning"}, {2, "starved"}, {3, "blocked"}, {4, "none"}}) {
    EXPECT_STREQ(StallVerdictName(static_cast<StallVerdict>(c.value)), c.name) << c.value;
  }
}

TEST_F(AppMonitorCpuTest, StarvationNeedsRunDelayOfFourFifthsAndCpuOfAtMostFifteenPercent) {
  const ThreadCpuStats zero{0, 0, 0, 'R', true};
  struct Case {
    const char* name;
    ThreadCpuStats post, cur;
    int64_t wall_ms;
    bool starved;
  };
  // With a wait of 20000 ms the limits are 16000 ms of run delay and 3000 ms of CPU time, both
  // inclusive. A value of -1 means the counter is unknown, and an unknown run delay at either end,
  // an invalid reading or a wait of zero rules out confirmation.
  const std::vector<Case> cases = {
      {"runnable, off the CPU", zero, {3000, 16000, 9, 'R', true}, 20000, true},
      {"CPU one millisecond over", zero, {3001, 16000, 9, 'R', true}, 20000, false},
      {"run delay one millisecond short", zero, {3000, 15999, 9, 'R', true}, 20000, false},
      {"run delay unknown now", zero, {0, -1, 9, 'R', true}, 20000, false},
      {"run delay unknown at the post", {0, -1, 0, 'R', true}, {0, 20000, 9, 'R', true}, 20000, false},
      {"no reading at the post", ThreadCpuStats(), {0, 20000, 9, 'R', true}, 20000, false},
      {"no reading now", zero, ThreadCpuStats(), 20000, false},
      {"no time passed", zero, {0, 0, 0, 'R', true}, 0, false},
  };
  for (const Case& c : cases) {
    const int64_t posted = PostProbe(c.post);
    reading_ = c.cur;
    EXPECT_EQ(h_.monitor.IsStarvationConfirmed(posted + c.wall_ms), c.starved) << c.name;
  }
}

TEST_F(AppMonitorCpuTest, VerdictFromTheCpuCounters) {
  const ThreadCpuStats platform_at_post{100, -1, -1, '?', true};
  const ThreadCpuStats at_post{100, 500, 7, 'R', true};
  struct Case {
    const char* name;
    ThreadCpuStats post, cur;
    StallVerdict verdict;
    const char* line;
  };
  // Without run delay or switch counts, CPU time of half the wait decides: 10100 - 100 = 10000 of
  // 20000 ms is spinning, 9999 is blocked. A run delay of at least half means starved, even in
  // state S. If run delay is unknown, added involuntary switches (12 - 7 = 5) mean starved only
  // while the state is R. These limits are looser than the ones for confirmed starvation.
  const std::vector<Case> cases = {
      {"CPU time only, half the wait on the CPU", platform_at_post, {10100, -1, -1, '?', true},
       StallVerdict::kSpinning, "CPU advanced 10000ms over 20000ms wall, run_delay n/a, nonvol_ctxsw n/a, state ? -> spinning"},
      {"CPU time only, less", platform_at_post, {10099, -1, -1, '?', true}, StallVerdict::kBlocked,
       "CPU advanced 9999ms over 20000ms wall, run_delay n/a, nonvol_ctxsw n/a, state ? -> blocked"},
      {"kept off the CPU", at_post, {3100, 16500, 9, 'R', true}, StallVerdict::kStarved,
       "CPU advanced 3000ms over 20000ms wall, run_delay +16000ms, nonvol_ctxsw +2, state R -> starved"},
      {"run delay of half the wait", at_post, {100, 10500, 7, 'S', true}, StallVerdict::kStarved,
       "CPU advanced 0ms over 20000ms wall, run_delay +10000ms, nonvol_ctxsw +0, state S -> starved"},
      {"run delay under half", at_post, {100, 10499, 7, 'R', true}, StallVerdict::kBlocked,
       "CPU advanced 0ms over 20000ms wall, run_delay +9999ms, nonvol_ctxsw +0, state R -> blocked"},
      {"switched out while runnable", {100, -1, 7, 'R', true}, {200, -1, 12, 'R', true}, StallVerdict::kStarved,
       "CPU advanced 100ms over 20000ms wall, run_delay n/a, nonvol_ctxsw +5, state R -> starved"},
      {"switched out, now sleeping", {100, -1, 7, 'R', true}, {200, -1, 12, 'S', true}, StallVerdict::kBlocked,
       "run_delay n/a, nonvol_ctxsw +5, state S -> blocked"},
      {"switches unknown", {100, -1, -1, 'R', true}, {200, -1, -1, 'R', true}, StallVerdict::kBlocked,
       "nonvol_ctxsw n/a, state R -> blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t posted = PostProbe(c.post);
    reading_ = c.cur;
    const std::string text = Diagnose(posted + 20000);
    EXPECT_THAT(text, HasSubstr("(Stuck) main-thread CPU diagnostics: CPU advanced "));
    // The added line feed pins the verdict to the end of the line, so no further text may follow
    // it.
    EXPECT_THAT(text, HasSubstr(std::string(c.line) + "\n"));
    EXPECT_EQ(h_.monitor.LastCpuVerdict(), c.verdict);
  }
  // Without a reading there is no CPU line and the last verdict stays.
  const int64_t posted = PostProbe(at_post);
  // CPU 3000 ms and run delay 16000 ms over the wait set the verdict to starved, which the
  // diagnosis without a reading must then leave in place.
  reading_ = {3100, 16500, 9, 'R', true};
  Diagnose(posted + 20000);
  reading_ = ThreadCpuStats();
  EXPECT_THAT(Diagnose(posted + 20000), Not(HasSubstr("CPU diagnostics")));
  EXPECT_EQ(h_.monitor.LastCpuVerdict(), StallVerdict::kStarved);
  reading_ = at_post;
  EXPECT_THAT(Diagnose(posted), Not(HasSubstr("CPU diagnostics"))) << "no time passed";
}

TEST_F(AppMonitorCpuTest, TimelineOfTheTicksSinceThePost) {
  struct Case {
    const char* name;
    std::vector<ThreadCpuStats> ticks;  // one reading per tick after the post
    const char* pieces;                 // empty: no timeline line
  };
  // Each piece is the difference between two neighbouring readings, the first being the one at the
  // post. A missing reading therefore costs two pieces: with tick 2 invalid, neither 2s nor 3s
  // appears, and 4s shows 350 - 300 = 50 ms of CPU and 2000 - 1900 = 100 ms of run delay. A
  // counter that is unknown prints as a question mark.
  const std::vector<Case> cases = {
      {"probe ran before the next tick", {}, ""},
      {"CPU time only", {{400, -1, -1, '?', true}, {900, -1, -1, '?', true}}, " 1s:cpu400/rd?/? 2s:cpu500/rd?/?"},
      {"full readings, one missing",
       {{100, 800, 1, 'R', true}, ThreadCpuStats(), {300, 1900, 2, 'S', true}, {350, 2000, 2, 'R', true}},
       " 1s:cpu100/rd800/R 4s:cpu50/rd100/R"},
      {"no valid reading", {ThreadCpuStats(), ThreadCpuStats()}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t posted = PostProbe({0, 0, 0, 'R', true});
    int64_t now = posted;
    for (const ThreadCpuStats& tick : c.ticks) {
      now += 1000;
      reading_ = tick;
      h_.monitor.RecordCpuSample(now);
    }
    const std::string text = Diagnose(now);
    if (*c.pieces) {
      EXPECT_THAT(text, HasSubstr(std::string(kTimeline) + c.pieces + "\n"));
    } else {
      EXPECT_THAT(text, Not(HasSubstr("timeline")));
    }
  }
}

// The post and 70 ticks make 71 readings, so the post and ticks 1 to 6 drop out. The 64 that
// remain give 63 differences of 10 ms each.
TEST_F(AppMonitorCpuTest, TheTimelineKeepsTheLastSixtyFourReadings) {
  const int64_t posted = PostProbe({0, -1, -1, '?', true});
  for (int i = 1; i <= 70; ++i) {
    reading_ = {i * 10, -1, -1, '?', true};
    h_.monitor.RecordCpuSample(posted + i * 1000);
  }
  // Kept: the readings of ticks 7 to 70; seconds count from tick 7.
  const std::string text = Diagnose(posted + 70000);
  EXPECT_THAT(text, HasSubstr(std::string(kTimeline) + " 1s:cpu10/rd?/? 2s:cpu10/rd?/?"));
  EXPECT_THAT(text, HasSubstr(" 63s:cpu10/rd?/?\n"));
  EXPECT_THAT(text, Not(HasSubstr(" 64s:")));
}

TEST_F(AppMonitorCpuTest, WhatTheMainLoopRanSinceThePost) {
  // With the limit at 50 ms, the tasks of 60, 120 and 300 ms below are recorded as long and the
  // one of 10 ms is not.
  h_.main->SetDispatchWarningMs(50);
  const int64_t posted = PostProbe(ThreadCpuStats());
  EXPECT_THAT(Diagnose(posted + 1000),
              HasSubstr("(Stuck) main thread diagnostics: over the last 1000ms it dispatched 0 tasks totaling 0ms\n"));
  EXPECT_THAT(Diagnose(posted + 1000),
              HasSubstr("(Stuck) no tasks completed during the wait; the main thread is blocked inside one "
                        "in-progress task (see the captured stack)"));

  // Four tasks behind the probe, three of them long.
  for (int64_t ms : {120, 10, 300, 60}) h_.main->PostTask([this, ms] { h_.clock.AdvanceTimeMillis(ms); });
  h_.RunMain();
  // The tasks end 120, 130, 430 and 490 ms after the post. Another 510 ms bring the clock to 1000,
  // so the 300 ms task ended 1000 - 430 = 570 ms ago, the 120 ms one 880 and the 60 ms one 510.
  h_.clock.AdvanceTimeMillis(510);
  std::string text = Diagnose(posted + 1000);
  // The probe itself is the fifth task and adds no time: 120 + 10 + 300 + 60 = 490.
  EXPECT_THAT(text, HasSubstr("over the last 1000ms it dispatched 5 tasks totaling 490ms"));
  // Tasks are ranked by duration, not by the order they ran in. The name printed is the file that
  // posted the task, so renaming this test file breaks these searches.
  const size_t first = text.find("(Stuck) longest task #1: appmonitor_cpu_test.cc:");
  const size_t second = text.find("(Stuck) longest task #2: appmonitor_cpu_test.cc:");
  const size_t third = text.find("(Stuck) longest task #3: appmonitor_cpu_test.cc:");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_THAT(text.substr(first), HasSubstr(" took 300ms, 570ms ago"));
  EXPECT_THAT(text.substr(second), HasSubstr(" took 120ms, 880ms ago"));
  EXPECT_THAT(text.substr(third), HasSubstr(" took 60ms, 510ms ago"));
  EXPECT_THAT(text, Not(HasSubstr("#4")));
  EXPECT_THAT(text, Not(HasSubstr("no tasks completed")));

  // The record was taken: the same tasks now read as many short ones.
  EXPECT_THAT(Diagnose(posted + 1000),
              HasSubstr("(Stuck) no individual long tasks recorded; likely a flood of 5 shorter tasks totaling 490ms"));

  // Diagnosed while a task runs on the main loop.
  h_.main->PostTask([this] {
    // The clock moves before the diagnosis inside the same task, so the task is still unfinished
    // and has been running for 700 ms.
    h_.clock.AdvanceTimeMillis(700);
    h_.monitor.LogMainThreadDiagnostics(rtc::TimeMillis());
  });
  h_.log.Clear();
  h_.RunMain();
  EXPECT_THAT(h_.log.Text(), HasSubstr("(Stuck) main thread is currently executing appmonitor_cpu_test.cc:"));
  EXPECT_THAT(h_.log.Text(), HasSubstr(", running for 700ms"));
}

}  // namespace
}  // namespace brevanto
