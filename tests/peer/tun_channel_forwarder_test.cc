// The forwarder's queue between the device and the channel: its controlled-delay drop law.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>

#include "base/packet.h"
#include "peer/tun_channel_forwarder.h"

namespace brevanto_test {
namespace {

rtc::scoped_refptr<brevanto::Packet> SomePacket() {
  rtc::scoped_refptr<brevanto::Packet> packet(new brevanto::Packet(1500));
  packet->SetPayloadLength(1200);
  return packet;
}

uint32_t HeadWait(const DelayBoundedQueue& queue, uint32_t now, uint32_t head_arrived) {
  return queue.empty() ? 0 : now - head_arrived;
}

// One packet arrives and one leaves every millisecond over a backlog of `backlog_ms`: the
// head waits that long for as long as nothing is dropped.
struct StandingQueueCase {
  const char* name;
  uint32_t backlog_ms;
  bool drops;
};

TEST(DelayBoundedQueue, DropsOnlyAQueueThatStandsAboveTheTargetAndBringsItBackToIt) {
  const StandingQueueCase cases[] = {
      {"within the target", DelayBoundedQueue::kTargetMs, false},
      {"just above the target", DelayBoundedQueue::kTargetMs + 5, true},
      {"a second of backlog", 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DelayBoundedQueue queue;
    // Arrival times of the packets in the queue, front first.
    std::deque<uint32_t> arrived;
    const uint32_t start = 1000;  // the law treats 0 as "not above the target yet"
    for (uint32_t t = 0; t < c.backlog_ms; ++t) {
      queue.Push(SomePacket(), start + t);
      arrived.push_back(start + t);
    }
    uint32_t first_drop = 0;
    uint32_t last_wait = 0;
    for (uint32_t now = start + c.backlog_ms; now < start + c.backlog_ms + 10000; ++now) {
      queue.Push(SomePacket(), now);
      arrived.push_back(now);
      const size_t dropped = queue.DropLate(now);
      for (size_t i = 0; i < dropped; ++i) arrived.pop_front();
      if (dropped > 0 && first_drop == 0) first_drop = now;
      last_wait = HeadWait(queue, now, arrived.front());
      queue.pop_front();
      arrived.pop_front();
    }
    if (!c.drops) {
      EXPECT_EQ(queue.dropped(), 0u);
      continue;
    }
    EXPECT_GT(queue.dropped(), 0u);
    // Below an interval of waiting the law waits an interval before its first drop.
    if (c.backlog_ms < DelayBoundedQueue::kIntervalMs)
      EXPECT_GE(first_drop - (start + c.backlog_ms), DelayBoundedQueue::kIntervalMs - 1);
    EXPECT_LE(last_wait, DelayBoundedQueue::kTargetMs + 1) << "dropped " << queue.dropped();
    // Each drop shortens the wait by a millisecond here: no more drops than that needs, and
    // not many past it.
    EXPECT_LE(queue.dropped(), c.backlog_ms - DelayBoundedQueue::kTargetMs + 2);
  }
}

TEST(DelayBoundedQueue, KeepsTheLastPacketHoweverLongItWaited) {
  DelayBoundedQueue queue;
  queue.Push(SomePacket(), 1000);
  EXPECT_EQ(queue.DropLate(1000 + 10 * DelayBoundedQueue::kIntervalMs), 0u);
  EXPECT_EQ(queue.size(), 1u);
}

TEST(DelayBoundedQueue, DropsAHeadThatWaitedAWholeIntervalAtOnce) {
  DelayBoundedQueue queue;
  for (int i = 0; i < 5; ++i) queue.Push(SomePacket(), 1000);
  EXPECT_EQ(queue.DropLate(1000 + DelayBoundedQueue::kIntervalMs), 1u);
  EXPECT_EQ(queue.size(), 4u);
}

}  // namespace
}  // namespace brevanto_test
