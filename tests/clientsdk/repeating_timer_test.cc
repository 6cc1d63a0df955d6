#include "clientsdk/repeating_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/timer_source.h"
#include "foundation/worker_pool.h"
#include "platform/inbox.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::Gate;
using brevanto_test::Inbox;

constexpr double kInterval = 1.0;
constexpr int64_t kIntervalMs = 1000;

class RepeatingTimerTest : public ::testing::Test {
 protected:
  RepeatingTimerTest() : clock_(SharedClock()), previous_clock_(rtc::SetClockForTesting(&clock_)) {}
  ~RepeatingTimerTest() override { rtc::SetClockForTesting(previous_clock_); }
  void TearDown() override { Settle(); }

  // Returns once every tick that is due by now has run. The timers thread handles a deadline
  // that became due behind a call that was already waiting, so it is called twice.
  void Settle() {
    foundation::TimerSource::timersThread().BlockingCall([] {});
    foundation::TimerSource::timersThread().BlockingCall([] {});
    ASSERT_TRUE(foundation::WorkerPool::shared().waitUntilIdle(10000));
  }

  // A handler that records the thread of each tick.
  std::function<void()> Recorder(Inbox<std::string>* ticks) {
    return [ticks] { ticks->Add(rtc::Thread::Current() ? rtc::Thread::Current()->name() : "?"); };
  }

  // The shared pool's threads outlive each test and read the installed clock as they finish a
  // job, which may be just as the test ends: the clock one of them may still hold lives until
  // the process ends.
  static rtc::FakeClock& SharedClock() {
    static rtc::FakeClock clock;
    return clock;
  }

  rtc::FakeClock& clock_;
  rtc::ClockInterface* previous_clock_;
};

TEST_F(RepeatingTimerTest, ResumeSuspendAndDropInAnyOrder) {
  enum Op { kResume, kSuspend, kAdvance, kDrop };
  struct Step {
    Op op;
    int64_t ms;    // for kAdvance
    size_t ticks;  // ticks seen once the step settled
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const int64_t i = kIntervalMs;
  const std::vector<Case> cases = {
      {"suspend on a new timer does nothing",
       {{kSuspend, 0, 0}, {kResume, 0, 0}, {kAdvance, i, 1}, {kAdvance, i, 2}}},
      {"resume twice resumes once", {{kResume, 0, 0}, {kResume, 0, 0}, {kAdvance, i, 1}, {kSuspend, 0, 1},
                                     {kAdvance, 3 * i, 1}}},
      {"first tick one interval after the first resume, then every interval",
       {{kAdvance, 5 * i, 0}, {kResume, 0, 0}, {kAdvance, i - 1, 0}, {kAdvance, 1, 1}, {kAdvance, i, 2},
        {kAdvance, i, 3}}},
      {"drop a timer that was never resumed", {{kDrop, 0, 0}, {kAdvance, 5 * i, 0}}},
      {"drop a suspended timer",
       {{kResume, 0, 0}, {kAdvance, i, 1}, {kSuspend, 0, 1}, {kDrop, 0, 1}, {kAdvance, 5 * i, 1}}},
      {"drop a resumed timer", {{kResume, 0, 0}, {kAdvance, i, 1}, {kDrop, 0, 1}, {kAdvance, 5 * i, 1}}},
      {"suspended deadlines give one tick at resume and keep the grid",
       {{kResume, 0, 0}, {kAdvance, i, 1}, {kSuspend, 0, 1}, {kAdvance, 2 * i + i / 2, 1}, {kResume, 0, 2},
        {kAdvance, i / 2 - 1, 2}, {kAdvance, 1, 3}}},
      {"a suspension without a missed deadline gives no extra tick",
       {{kResume, 0, 0}, {kAdvance, i / 2, 0}, {kSuspend, 0, 0}, {kResume, 0, 0}, {kAdvance, i / 2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brevanto_test::LogCapture log(rtc::LS_ERROR);
    Inbox<std::string> ticks;
    auto timer = std::make_unique<RepeatingTimer>(kInterval);
    timer->setEventHandler(Recorder(&ticks));
    for (size_t n = 0; n < c.steps.size(); ++n) {
      const Step& step = c.steps[n];
      switch (step.op) {
        case kResume:
          timer->resume();
          EXPECT_EQ(timer->state(), RepeatingTimer::State::resumed);
          break;
        case kSuspend:
          timer->suspend();
          EXPECT_EQ(timer->state(), RepeatingTimer::State::suspended);
          break;
        case kAdvance:
          clock_.AdvanceTimeMillis(step.ms);
          break;
        case kDrop:
          timer.reset();
          break;
      }
      Settle();
      EXPECT_EQ(ticks.Size(), step.ticks) << "after step " << n;
    }
    timer.reset();
    Settle();
    for (const std::string& thread : ticks.Items()) EXPECT_EQ(thread.rfind("global-", 0), 0u) << thread;
    EXPECT_EQ(log.Count("resumed more often"), 0u) << "the source's suspension count stays balanced";
  }
}

TEST_F(RepeatingTimerTest, AHandlerReplacedBetweenTicksRunsFromTheNextTick) {
  Inbox<std::string> first;
  Inbox<std::string> second;
  RepeatingTimer timer(kInterval);
  timer.setEventHandler(Recorder(&first));
  timer.resume();
  clock_.AdvanceTimeMillis(kIntervalMs);
  Settle();
  timer.setEventHandler(Recorder(&second));
  clock_.AdvanceTimeMillis(kIntervalMs);
  Settle();
  EXPECT_EQ(first.Size(), 1u);
  EXPECT_EQ(second.Size(), 1u);
  timer.setEventHandler(nullptr);
  EXPECT_FALSE(timer.eventHandler());
  clock_.AdvanceTimeMillis(kIntervalMs);
  Settle();
  EXPECT_EQ(first.Size() + second.Size(), 2u) << "a tick without a handler does nothing";
}

TEST_F(RepeatingTimerTest, ATimerDroppedWhileItsTickIsQueuedDoesNotRunIt) {
  foundation::WorkerPool& pool = foundation::WorkerPool::shared();
  Inbox<std::string> ticks;
  auto timer = std::make_unique<RepeatingTimer>(kInterval);
  timer->setEventHandler(Recorder(&ticks));
  timer->resume();

  // Every worker is busy, so the tick waits in line.
  Gate gate;
  Inbox<int> blocking;
  for (size_t n = 0; n < pool.size(); ++n) {
    pool.async([&] {
      blocking.Add(1);
      gate.Wait();
    });
  }
  ASSERT_TRUE(blocking.WaitFor(pool.size()));
  clock_.AdvanceTimeMillis(kIntervalMs);
  foundation::TimerSource::timersThread().BlockingCall([] {});
  foundation::TimerSource::timersThread().BlockingCall([] {});
  timer.reset();
  gate.Open();
  Settle();
  EXPECT_EQ(ticks.Size(), 0u);
}

TEST_F(RepeatingTimerTest, ATickThatRunsWhenTheTimerIsDroppedFinishes) {
  Gate gate;
  Inbox<int> started;
  Inbox<int> finished;
  auto timer = std::make_unique<RepeatingTimer>(kInterval);
  auto payload = std::make_shared<std::vector<int>>(1000, 7);
  timer->setEventHandler([&, payload] {
    started.Add(1);
    gate.Wait();
    // Still usable after the owner dropped the timer.
    finished.Add((*payload)[999]);
  });
  timer->resume();
  clock_.AdvanceTimeMillis(kIntervalMs);
  ASSERT_TRUE(started.WaitFor(1));
  timer.reset();
  payload.reset();
  gate.Open();
  ASSERT_TRUE(finished.WaitFor(1));
  Settle();
  EXPECT_EQ(finished.Items(), std::vector<int>{7});
  EXPECT_EQ(started.Size(), 1u);
}

}  // namespace
}  // namespace brevanto
