/*
 * Checks that jobs posted to a queue run in order on its own thread, that sync waits for them and
 * returns a value, and that destruction drains what is left.
 */
#include "foundation/serial_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/inbox.h"

namespace foundation {
namespace {

TEST(SerialQueueTest, SyncReturnsTheJobsValueAfterTheAsyncJobsBeforeIt) {
  SerialQueue queue("com.brevanto.testQueue");
  std::vector<int> order;  // touched only on the queue
  for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
  const std::vector<int> seen = queue.sync([&order] { return order; });
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);

  EXPECT_EQ(queue.sync([] { return rtc::Thread::Current()->name(); }), "com.brevanto.testQueue");
  EXPECT_TRUE(queue.sync([&queue] { return queue.isCurrent(); }));
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, SyncOnTheQueueItselfRunsAtOnce) {
  SerialQueue queue("nested");
  // The inner sync is called on the queue's own thread. Waiting there for a posted job would block
  // forever, so it must run inline: 7 + 1 = 8.
  EXPECT_EQ(queue.sync([&queue] { return queue.sync([] { return 7; }) + 1; }), 8);
}

TEST(SerialQueueTest, DestructionRunsTheJobsAlreadyPosted) {
  brevanto_test::Inbox<int> ran;
  {
    SerialQueue queue("short-lived");
    for (int i = 0; i < 20; ++i) queue.async([&ran, i] { ran.Add(i); });
  }
  // ran outlives the queue, whose destructor must finish all 20 jobs before returning.
  EXPECT_EQ(ran.Size(), 20u);
}

}  // namespace
}  // namespace foundation
