// The wake watcher of the crash wrapper against a fake logind on a private bus.

#include "desktop/crash/wake_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/fake_logind.h"
#include "support/wait_until.h"

namespace brevanto::desktop {
namespace {

TEST(LogindWakeMonitorTest, OnlyTheEndOfASleepCountsAndNoLockIsTaken) {
  brevanto_test::FakeLogind logind;
  std::atomic<int> wakes{0};
  auto monitor = std::make_unique<LogindWakeMonitor>(logind.TakeClient(), [&wakes] { ++wakes; });
  logind.PrepareForSleep(true);
  logind.PrepareForSleep(false);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return wakes.load() == 1; }));
  logind.PrepareForSleep(false);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return wakes.load() == 2; }));
  monitor.reset();
  EXPECT_EQ(logind.locksTaken(), 0);
}

}  // namespace
}  // namespace brevanto::desktop
