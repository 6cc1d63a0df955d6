/*
 * Checks that WorkerPool keeps its thread count between two and four, names its threads after the
 * pool and lets a free thread take jobs while another one is blocked.
 */
#include "foundation/worker_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/inbox.h"
#include "rtc_base/thread.h"

namespace foundation {
namespace {

using brevanto_test::Gate;
using brevanto_test::Inbox;

TEST(WorkerPoolTest, KeepsTwoToFourThreads) {
  struct Case {
    size_t asked;
    size_t made;
  };
  for (const Case& c : std::vector<Case>{{0, 2}, {1, 2}, {3, 3}, {4, 4}, {64, 4}}) {
    WorkerPool pool("sized", c.asked);
    EXPECT_EQ(pool.size(), c.made) << c.asked << " asked";
  }
}

TEST(WorkerPoolTest, JobsRunOnThePoolsThreads) {
  WorkerPool pool("pool", 3);
  Inbox<std::string> names;
  for (int i = 0; i < 30; ++i) pool.async([&names] { names.Add(rtc::Thread::Current()->name()); });
  // The jobs hold a reference to `names`, so they have to be finished before it is read or goes
  // out of scope.
  ASSERT_TRUE(pool.waitUntilIdle(10000));
  ASSERT_EQ(names.Size(), 30u);
  const std::set<std::string> allowed = {"pool-0", "pool-1", "pool-2"};
  for (const std::string& name : names.Items()) EXPECT_TRUE(allowed.count(name)) << name;
}

TEST(WorkerPoolTest, OneLongJobDoesNotHoldUpTheOthers) {
  WorkerPool pool("pool", 2);
  Gate gate;
  Inbox<int> long_done;
  pool.async([&] {
    gate.Wait();
    long_done.Add(1);
  });
  Inbox<int> quick;
  for (int i = 0; i < 10; ++i) pool.async([&quick, i] { quick.Add(i); });
  // An EXPECT and not an ASSERT: returning here would skip gate.Open() and leave the long job
  // waiting on a gate that is about to be destroyed.
  EXPECT_TRUE(quick.WaitFor(10)) << "the quick jobs went to the free thread";
  EXPECT_EQ(long_done.Size(), 0u);
  EXPECT_FALSE(pool.waitUntilIdle(0)) << "the long job is still pending";

  gate.Open();
  ASSERT_TRUE(pool.waitUntilIdle(10000));
  EXPECT_EQ(long_done.Size(), 1u);
}

}  // namespace
}  // namespace foundation
