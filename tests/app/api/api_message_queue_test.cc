/*
 * Checks the queue that hands each pushed text to all registered readers: its size limit, the
 * expiry of old messages and the handling of reader ids. A reader registers for an id, and from
 * then on pushes reach its queue, where it takes, keeps or pops the front message. The queues
 * share one element per text, so refreshing it for one reader refreshes it for the others. Tests
 * that depend on age use a fake clock, so time moves only when they advance it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "app/api/ws_message_queue.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

// The text of the front message, or a marker word when there is none, so that a failed comparison
// prints something readable.
std::string Front(WsMessageQueue& queue, uint8_t id) {
  std::shared_ptr<MessageElement> message = queue.get_message(id);
  return message ? message->text : "<none>";
}

TEST(WsMessageQueueTest, FullQueueDropsItsOldestMessage) {
  rtc::ScopedFakeClock clock;
  WsMessageQueue queue(32, 64);
  const uint8_t id = queue.register_queue();
  // The texts run from 0 to 64, which is one more than the limit of 64, so only "0" is dropped.
  for (int i = 0; i < 65; ++i) queue.push_message(std::to_string(i));
  EXPECT_EQ(queue.size(id), 64u);
  EXPECT_EQ(Front(queue, id), "1");
}

TEST(WsMessageQueueTest, MessagesOlderThanThreeSecondsAreNeverHandedOut) {
  rtc::ScopedFakeClock clock;
  WsMessageQueue queue(32, 64);
  const uint8_t id = queue.register_queue();
  queue.push_message("old");
  clock.AdvanceTimeMillis(1);
  queue.push_message("newer");
  // "old" was pushed at 0 ms and "newer" at 1 ms, and the clock now shows 3000. At 3001 "old"
  // expires while "newer" is 3000 ms old, and at 3002 "newer" expires too.
  clock.AdvanceTimeMillis(2999);
  EXPECT_EQ(Front(queue, id), "old") << "3000 ms old is still fresh";
  clock.AdvanceTimeMillis(1);
  EXPECT_EQ(Front(queue, id), "newer") << "3001 ms old is expired";
  clock.AdvanceTimeMillis(1);
  EXPECT_EQ(queue.get_message(id), nullptr);
  EXPECT_TRUE(queue.empty(id));
}

TEST(WsMessageQueueTest, PartlySentFrontIsNotTrimmedBySize) {
  rtc::ScopedFakeClock clock;
  WsMessageQueue queue(32, 64);
  const uint8_t id = queue.register_queue();
  for (int i = 0; i < 64; ++i) queue.push_message(std::to_string(i));
  // Marks the front as partly sent. The next push must not drop it, even though the queue then
  // holds 65 messages.
  queue.keep_message(id);
  queue.push_message("64");
  EXPECT_EQ(queue.size(id), 65u);
  EXPECT_EQ(Front(queue, id), "0");

  // Popping "0" leaves 64 messages and ends its protection, so the next push drops "1" to make
  // room.
  queue.pop_message(id);
  queue.push_message("65");
  // Trimmed back to 63 before the append.
  EXPECT_EQ(queue.size(id), 64u);
  EXPECT_EQ(Front(queue, id), "2");
}

TEST(WsMessageQueueTest, KeepingAMessageRefreshesItsAgeInEveryQueue) {
  rtc::ScopedFakeClock clock;
  WsMessageQueue queue(32, 64);
  const uint8_t writer = queue.register_queue();
  const uint8_t other = queue.register_queue();
  queue.push_message("long");
  clock.AdvanceTimeMillis(2000);
  // The age now counts from 2000 ms, so at 4000 the message is 2000 ms old. Without the refresh it
  // would be 4000 ms old and expired.
  queue.keep_message(writer);
  clock.AdvanceTimeMillis(2000);
  EXPECT_EQ(Front(queue, writer), "long");
  EXPECT_EQ(Front(queue, other), "long") << "the element is shared";
}

TEST(WsMessageQueueTest, OneTextIsSharedByAllQueues) {
  rtc::ScopedFakeClock clock;
  WsMessageQueue queue(32, 64);
  const uint8_t a = queue.register_queue();
  const uint8_t b = queue.register_queue();
  queue.push_message("event");
  // Compares the pointers, not the texts, to show that no copy is made per queue.
  EXPECT_EQ(queue.get_message(a).get(), queue.get_message(b).get());
  queue.deregister_queue(a);
  EXPECT_EQ(Front(queue, b), "event");
}

TEST(WsMessageQueueTest, PushWithoutQueuesIsDropped) {
  WsMessageQueue queue(32, 64);
  queue.push_message("lost");
  const uint8_t id = queue.register_queue();
  EXPECT_TRUE(queue.empty(id)) << "messages pushed before a queue exists never reach it";
}

TEST(WsMessageQueueTest, QueueLimitAndIdReuse) {
  WsMessageQueue queue(32, 64);
  std::set<uint8_t> ids;
  for (int i = 0; i < 32; ++i) ids.insert(queue.register_queue());
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_EQ(queue.register_queue(), 0) << "the 33rd queue";
  // Ids 1 to 32 have been given out, so the next one is 33 although 5 is free again.
  queue.deregister_queue(5);
  EXPECT_EQ(queue.register_queue(), 33) << "a fresh id, not the one just released";
  EXPECT_EQ(queue.num_queues(), 32u);
}

TEST(WsMessageQueueTest, MaxQueuesIsCappedAt254) {
  WsMessageQueue queue(300, 64);
  EXPECT_EQ(queue.max_queues(), 254u);
  for (int i = 0; i < 254; ++i) ASSERT_NE(queue.register_queue(), 0) << i;
  EXPECT_EQ(queue.register_queue(), 0);
}

// Each id is released at once, so the limit of 32 is never reached. After 255 the count skips 0,
// which means that no queue was given.
TEST(WsMessageQueueTest, IdsWrapPastZero) {
  WsMessageQueue queue(32, 64);
  for (int expected = 1; expected <= 255; ++expected) {
    const uint8_t id = queue.register_queue();
    ASSERT_EQ(id, expected);
    queue.deregister_queue(id);
  }
  EXPECT_EQ(queue.register_queue(), 1);
}

TEST(WsMessageQueueTest, IdZeroAndUnknownIdsDoNothing) {
  rtc::ScopedFakeClock clock;
  WsMessageQueue queue(32, 64);
  const uint8_t id = queue.register_queue();
  queue.push_message("event");
  for (uint8_t unknown : {uint8_t{0}, uint8_t{200}}) {
    EXPECT_EQ(queue.get_message(unknown), nullptr);
    EXPECT_TRUE(queue.empty(unknown));
    EXPECT_EQ(queue.size(unknown), 0u);
    queue.keep_message(unknown);
    queue.pop_message(unknown);
    queue.deregister_queue(unknown);
  }
  EXPECT_EQ(queue.size(id), 1u);
  EXPECT_EQ(queue.num_queues(), 1u);
}

}  // namespace
}  // namespace brevanto
