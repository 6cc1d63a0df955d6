#include "foundation/timer_source.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/worker_pool.h"
#include "platform/inbox.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace foundation {
namespace {

using brevanto_test::Gate;
using brevanto_test::Inbox;

// Returns once the timers thread handled every deadline that is due by now. A deadline that
// became due is queued behind a call that was already waiting, so two calls are needed.
void SettleDeadlines() {
  TimerSource::timersThread().BlockingCall([] {});
  TimerSource::timersThread().BlockingCall([] {});
}

TEST(TimerSourceTest, TicksOfOneSourceNeverOverlap) {
  rtc::ScopedFakeClock clock;
  WorkerPool pool("ticks", 4);
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  Inbox<int> started;
  std::shared_ptr<TimerSource> source = TimerSource::create(pool);
  source->setEventHandler([&] {
    most_at_once = std::max(most_at_once.load(), ++running);
    started.Add(1);
    if (started.Size() == 1) gate.Wait();
    --running;
  });
  source->schedule(rtc::TimeMillis() + 10, 10);
  source->resume();

  clock.AdvanceTimeMillis(10);
  ASSERT_TRUE(started.WaitFor(1));
  // Five more deadlines pass while the first tick still runs: they merge into it.
  for (int i = 0; i < 5; ++i) {
    clock.AdvanceTimeMillis(10);
    SettleDeadlines();
  }
  gate.Open();
  ASSERT_TRUE(pool.waitUntilIdle(10000));
  EXPECT_EQ(started.Size(), 1u);

  clock.AdvanceTimeMillis(10);
  SettleDeadlines();
  ASSERT_TRUE(pool.waitUntilIdle(10000));
  EXPECT_EQ(started.Size(), 2u) << "the grid goes on after the long tick";
  EXPECT_EQ(most_at_once.load(), 1);
  source->cancel();
}

TEST(TimerSourceTest, AnUnmatchedResumeIsLoggedAndIgnored) {
  rtc::ScopedFakeClock clock;
  WorkerPool pool("ticks", 2);
  brevanto_test::LogCapture log(rtc::LS_ERROR);
  std::atomic<int> ticks{0};
  std::shared_ptr<TimerSource> source = TimerSource::create(pool);
  source->setEventHandler([&ticks] { ++ticks; });
  source->schedule(rtc::TimeMillis() + 10, 10);
  source->resume();
  source->resume();
  EXPECT_EQ(log.Count("resumed more often than suspended"), 1u);

  // One suspension stops it again: the extra resume did not count.
  source->suspend();
  clock.AdvanceTimeMillis(50);
  SettleDeadlines();
  ASSERT_TRUE(pool.waitUntilIdle(10000));
  EXPECT_EQ(ticks.load(), 0);
}

}  // namespace
}  // namespace foundation
