/*
 * Runs the monitor against a fake logind through one suspend cycle. The monitor takes a lock at
 * start, gives it up once the sleep callback has returned, and takes a second one after waking.
 * The callbacks count into atomics, which the test polls together with the state of the lock.
 */
#include "PacketTunnel/sleep_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fake_logind.h"

namespace {

using brevanto_test::FakeLogind;
using std::chrono::steady_clock;

// Polls every 5 ms for up to 10 seconds. The last call decides the result, so a condition met
// during the final pause still counts.
template <class Condition>
bool WaitFor(Condition condition) {
  const auto start = steady_clock::now();
  while (!condition() && steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

TEST(LogindSleepMonitorTest, SleepAndWakeReachTheEngineAndTheLockFollows) {
  FakeLogind logind;
  std::atomic<int> sleeps{0};
  std::atomic<int> wakes{0};
  std::atomic<bool> lock_held_during_sleep{false};
  std::unique_ptr<brevanto::LogindSleepMonitor> monitor;
  monitor = std::make_unique<brevanto::LogindSleepMonitor>(
      logind.TakeClient(),
      [&] {
        lock_held_during_sleep = monitor->holdsLock();
        ++sleeps;
      },
      [&] { ++wakes; });
  ASSERT_TRUE(WaitFor([&] { return logind.locksTaken() == 1 && monitor->holdsLock(); }));
  EXPECT_TRUE(logind.LastLockHeld());

  logind.PrepareForSleep(true);
  ASSERT_TRUE(WaitFor([&] { return sleeps == 1 && !logind.LastLockHeld(); }));
  EXPECT_TRUE(lock_held_during_sleep);  // released only after the sleep handling returned
  EXPECT_FALSE(monitor->holdsLock());
  EXPECT_EQ(wakes, 0);

  logind.PrepareForSleep(false);
  // The fake hands the lock over before the monitor has stored it.
  ASSERT_TRUE(WaitFor(
      [&] { return wakes == 1 && logind.locksTaken() == 2 && logind.LastLockHeld() && monitor->holdsLock(); }));
  // Destroying the monitor must give back the second lock.
  monitor.reset();
  EXPECT_FALSE(logind.LastLockHeld());
}

}  // namespace
