#include "net/base/codel_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "net/base/packet_deque.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;

// A packet of `payload` bytes (20 more in all) of flow `flow`.
rtc::scoped_refptr<Packet> MakePacket(size_t payload, uint16_t flow = 1, uint32_t flags = 0) {
  rtc::scoped_refptr<Packet> packet(new Packet(payload + 100));
  packet->SetPayloadLength(payload);
  packet->SetFlowId(flow);
  packet->SetFlags(flags);
  return packet;
}

void Fill(CodelQueue& queue, int count, size_t payload, uint32_t now, const CodelCreditContext* context = nullptr) {
  for (int i = 0; i < count; ++i) queue.EnqueuePacket(MakePacket(payload).get(), now, context);
}

class CodelQueueTest : public ::testing::Test {
 protected:
  // The interval and target are class-wide: every test starts from and returns to 100 / 85.
  CodelQueueTest() { CodelQueue::SetMaxRtt(0); }
  ~CodelQueueTest() override { CodelQueue::SetMaxRtt(0); }
};

TEST_F(CodelQueueTest, MaxRttSetsTheClassWideIntervalAndTarget) {
  struct Case {
    uint16_t rtt;
    uint32_t interval, priority_interval, target, priority_target;
  };
  CodelQueue normal;
  CodelQueue priority;
  priority.SetPriority(true);
  for (const Case& c : std::vector<Case>{{0, 100, 200, 85, 170},
                                         {50, 100, 200, 85, 170},
                                         {101, 101, 202, 86, 172},
                                         {120, 120, 240, 102, 204},
                                         {300, 300, 600, 257, 514},
                                         {65535, 65535, 131070, 56172, 112344}}) {
    CodelQueue::SetMaxRtt(c.rtt);
    EXPECT_EQ(CodelQueue::Interval(), c.interval) << c.rtt;
    EXPECT_EQ(CodelQueue::PriorityInterval(), c.priority_interval) << c.rtt;
    EXPECT_EQ(CodelQueue::Target(), c.target) << c.rtt;
    EXPECT_EQ(normal.CurrentInterval(), c.interval) << c.rtt;
    EXPECT_EQ(normal.CurrentTarget(), c.target) << c.rtt;
    EXPECT_EQ(priority.CurrentInterval(), c.priority_interval) << c.rtt;
    EXPECT_EQ(priority.CurrentTarget(), c.priority_target) << c.rtt;
  }
}

TEST_F(CodelQueueTest, AboveTargetRows) {
  struct Case {
    const char* name;
    bool priority;
    int packets;
    size_t payload;
    uint32_t sojourn;
    bool above, over;
  };
  for (const Case& c : std::vector<Case>{
           {"one packet is never above", false, 1, 10000, 500, false, false},
           {"below target", false, 3, 5000, 84, false, false},
           {"at target with more than 4096 bytes", false, 3, 5000, 85, true, false},
           {"exactly 4096 bytes", false, 2, 2028, 90, false, false},
           {"4098 bytes", false, 2, 2029, 90, true, false},
           {"just under the interval, few bytes", false, 2, 100, 99, false, false},
           {"one interval, few bytes", false, 2, 100, 100, true, true},
           {"priority below its target", true, 3, 5000, 169, false, false},
           {"priority at its target", true, 3, 5000, 170, true, false},
           {"priority under its interval", true, 2, 100, 199, false, false},
           {"priority at its interval", true, 2, 100, 200, true, true},
       }) {
    CodelQueue queue;
    queue.SetPriority(c.priority);
    queue.SetEnabled(false);  // keep every packet while the rows are set up
    Fill(queue, c.packets, c.payload, 1000);
    bool over = true;
    EXPECT_EQ(queue.AboveDropTarget(1000 + c.sojourn, nullptr, over), c.above) << c.name;
    EXPECT_EQ(over, c.over) << c.name;
    EXPECT_EQ(queue.FrontSojourn(1000 + c.sojourn), c.sojourn) << c.name;
    EXPECT_EQ(queue.ExceedsSojournLimit(1000 + c.sojourn), c.sojourn >= queue.CurrentInterval()) << c.name;
  }
}

// Credits take time in which the tunnel could not send off a packet's sojourn: the growth of
// the stall accumulator since the packet was queued (at most its cap), and in priority mode
// the growth of the blocked accumulator (at most the fixed-delay cap for fixed-delay packets,
// when that cap is set, else the blocked cap).
TEST_F(CodelQueueTest, SojournCreditRows) {
  struct Case {
    const char* name;
    bool priority;
    uint32_t flags;
    uint32_t sojourn;
    CodelCreditContext at_enqueue, now;
    bool above, over;
  };
  const uint32_t fixed = Packet::LATENCY_SENSITIVE_PACKET;
  for (const Case& c : std::vector<Case>{
           {"no credit", false, 0, 150, {}, {}, true, true},
           {"stall credit", false, 0, 150, {500, 0, 0, 0, 0}, {560, 1000, 0, 0, 0}, true, false},
           {"stall credit capped", false, 0, 1100, {0, 0, 0, 0, 0}, {3000, 1000, 0, 0, 0}, true, true},
           {"stall credit capped, just under", false, 0, 1099, {0, 0, 0, 0, 0}, {3000, 1000, 0, 0, 0}, true, false},
           {"stall accumulator behind the stamp", false, 0, 150, {500, 0, 0, 0, 0}, {400, 1000, 0, 0, 0}, true,
            true},
           {"blocked credit needs priority", false, 0, 150, {0, 0, 500, 0, 0}, {0, 0, 560, 0, 1000}, true, true},
           {"blocked credit in priority", true, 0, 250, {0, 0, 500, 0, 0}, {0, 0, 560, 0, 1000}, true, false},
           {"fixed-delay cap", true, fixed, 250, {0, 0, 500, 0, 0}, {0, 0, 560, 30, 1000}, true, true},
           {"fixed-delay cap 0 uses the blocked cap", true, fixed, 250, {0, 0, 500, 0, 0}, {0, 0, 560, 0, 1000}, true,
            false},
           {"other packets use the blocked cap", true, 0, 250, {0, 0, 500, 0, 0}, {0, 0, 560, 30, 1000}, true, false},
           {"both credits", true, 0, 280, {100, 0, 500, 0, 0}, {130, 1000, 560, 0, 1000}, true, false},
           {"credits beyond the sojourn", false, 0, 150, {0, 0, 0, 0, 0}, {400, 1000, 0, 0, 0}, false, false},
       }) {
    CodelQueue queue;
    queue.SetPriority(c.priority);
    queue.SetEnabled(false);
    for (int i = 0; i < 3; ++i) queue.EnqueuePacket(MakePacket(5000, 1, c.flags).get(), 1000, &c.at_enqueue);
    bool over = false;
    EXPECT_EQ(queue.AboveDropTarget(1000 + c.sojourn, &c.now, over), c.above) << c.name;
    EXPECT_EQ(over, c.over) << c.name;
    EXPECT_EQ(queue.FrontSojourn(1000 + c.sojourn), c.sojourn) << c.name << ": the plain sojourn has no credits";
  }
}

// ---- The drop law, run on one shared table by the queue and by the single-step function.

struct LawStep {
  uint32_t at;       // ms after the trace's base time
  uint32_t sojourn;  // of every queued packet when the law runs
  uint64_t dropped;  // total drops after the law ran
};
struct LawTrace {
  const char* name;
  uint32_t base;
  bool priority;
  std::vector<LawStep> steps;
};

std::vector<LawStep> Concat(std::vector<LawStep> a, const std::vector<LawStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<LawTrace> LawTraces() {
  // Interval 100, target 85. A sojourn of 90 is above target: dropping starts one interval
  // after it was first seen, then drops come 100 / sqrt(count) apart: 100, 70, 57, 50 ms.
  const std::vector<LawStep> spacing = {{0, 10, 0},    {20, 90, 0},   {119, 90, 0}, {120, 90, 1},
                                        {219, 90, 1},  {220, 90, 2},  {289, 90, 2}, {290, 90, 3},
                                        {346, 90, 3},  {347, 90, 4}};
  return {
      {"drop spacing", 0, false, spacing},
      // The last drop was due at 397, with 4 drops of which 3 came after the first.
      {"re-entry carries the count over", 0, false,
       Concat(spacing, {{400, 10, 4}, {420, 90, 4}, {519, 90, 4}, {520, 90, 5}, {576, 90, 5}, {577, 90, 6},
                        {626, 90, 6}, {627, 90, 7}})},
      {"re-entry 16 intervals later starts over", 0, false,
       Concat(spacing, {{1800, 10, 4}, {1897, 90, 4}, {1996, 90, 4}, {1997, 90, 5}, {2096, 90, 5}, {2097, 90, 6},
                        {2166, 90, 6}, {2167, 90, 7}})},
      {"re-entry just inside 16 intervals", 0, false,
       Concat(spacing, {{1800, 10, 4}, {1896, 90, 4}, {1996, 90, 5}, {2052, 90, 5}, {2053, 90, 6}})},
      {"a sojourn of one interval drops at once", 1000, false,
       {{0, 10, 0}, {100, 100, 1}, {199, 150, 1}, {200, 150, 2}}},
      {"priority doubles interval and target", 0, true,
       {{0, 10, 0}, {39, 39, 0}, {40, 180, 0}, {239, 180, 0}, {240, 180, 1}, {439, 180, 1}, {440, 180, 2},
        {580, 180, 2}, {581, 180, 3}}},
      // First above target 44 ms before the 32-bit clock wraps: dropping is due after the wrap.
      {"first-above time across the 32-bit wrap", 0xFFFFFFC0u, false,
       {{0, 10, 0}, {20, 90, 0}, {21, 90, 0}, {119, 90, 0}, {120, 90, 1}, {219, 90, 1}, {220, 90, 2}}},
      // Dropping starts 30 ms before the wrap: the next drop is due after it.
      {"next drop time across the 32-bit wrap", 0xFFFFFF6Au, false,
       {{0, 10, 0}, {20, 90, 0}, {120, 90, 1}, {121, 90, 1}, {219, 90, 1}, {220, 90, 2}}},
  };
}

TEST_F(CodelQueueTest, DropLawTracesOnTheQueue) {
  for (const LawTrace& t : LawTraces()) {
    CodelQueue queue;
    queue.SetPriority(t.priority);
    for (const LawStep& s : t.steps) {
      const uint32_t now = t.base + s.at;
      // Fresh packets of the step's sojourn; the drop law's state carries on.
      queue.ClearQueue();
      queue.SetEnabled(false);
      Fill(queue, 50, 1000, now - s.sojourn);
      queue.SetEnabled(true);
      queue.MaybeDropPackets(now, nullptr);
      EXPECT_EQ(queue.TotalDropped(), s.dropped) << t.name << " at " << s.at;
    }
  }
}

TEST_F(CodelQueueTest, DropStepGivesTheSameDecisionsOnTheSharedTable) {
  for (const LawTrace& t : LawTraces()) {
    const uint32_t interval = t.priority ? 200 : 100;
    const uint32_t target = t.priority ? 170 : 85;
    CodelDropState state;
    uint64_t dropped = 0;
    for (const LawStep& s : t.steps) {
      const bool over = s.sojourn >= interval;
      const bool above = over || s.sojourn >= target;
      for (int i = 0; i < 100 && CodelDropStep(state, t.base + s.at, above, over, interval); ++i) ++dropped;
      EXPECT_EQ(dropped, s.dropped) << t.name << " at " << s.at;
    }
  }
}

TEST_F(CodelQueueTest, NextDropTimeIsTheIntervalOverTheRootOfTheCount) {
  struct Case {
    uint32_t now, count, interval, next;
  };
  for (const Case& c : std::vector<Case>{{0, 1, 100, 100},
                                         {0, 2, 100, 70},
                                         {0, 3, 100, 57},
                                         {0, 4, 100, 50},
                                         {1000, 2, 200, 1141},
                                         {0xFFFFFFF0u, 1, 100, 84}}) {
    EXPECT_EQ(CodelNextDropTime(c.now, c.count, c.interval), c.next) << c.count;
  }
}

TEST_F(CodelQueueTest, DropLawNeverEmptiesTheQueueAndIsOffWhenDisabled) {
  CodelQueue queue;
  Fill(queue, 2, 1000, 0);
  queue.MaybeDropPackets(1000, nullptr);
  EXPECT_EQ(queue.TotalDropped(), 1u) << "the older of two old packets goes";
  EXPECT_EQ(queue.size(), 1u);
  queue.MaybeDropPackets(5000, nullptr);
  EXPECT_EQ(queue.size(), 1u) << "the last packet stays";

  CodelQueue disabled;
  disabled.SetEnabled(false);
  EXPECT_FALSE(disabled.enabled());
  Fill(disabled, 10, 1000, 0);
  Fill(disabled, 1, 1000, 5000);
  disabled.MaybeDropPackets(10000, nullptr);
  EXPECT_EQ(disabled.TotalDropped(), 0u);
  EXPECT_EQ(disabled.size(), 11u);
}

// ---- While the sender starts.

// A sender still in its startup holds every sojourn rule (the drop law, the head drop at
// enqueue, the law run before a dequeue); once it is past its start the same queue drops.
TEST_F(CodelQueueTest, NoSojournDropWhileTheSenderStartsButOnceItIsPast) {
  using Step = std::function<void(CodelQueue&, uint32_t, const CodelCreditContext&)>;
  struct Case {
    const char* name;
    int queued;  // packets of 1000 bytes queued at 0
    Step step;
  };
  const std::vector<Case> cases = {
      {"drop law", 10,
       [](CodelQueue& queue, uint32_t now, const CodelCreditContext& context) {
         queue.MaybeDropPackets(now, &context);
       }},
      {"head drop at enqueue", 2,
       [](CodelQueue& queue, uint32_t now, const CodelCreditContext& context) {
         queue.EnqueuePacket(MakePacket(1000).get(), now, &context);
       }},
      {"drop law before a dequeue", 10,
       [](CodelQueue& queue, uint32_t now, const CodelCreditContext& context) {
         PacketDeque out;
         EXPECT_TRUE(queue.DequeuePackets(out, 1, 1, now, {}, &context));
         EXPECT_EQ(out.size(), 1u);
       }},
  };
  for (const Case& c : cases) {
    CodelQueue queue;
    CodelCreditContext context;
    context.stall_credit_cap = 1000;
    context.sender_starting = true;
    Fill(queue, c.queued, 1000, 0, &context);
    for (uint32_t now : {150u, 300u, 1000u}) c.step(queue, now, context);
    EXPECT_EQ(queue.TotalDropped(), 0u) << c.name << ": heads up to a second old while the sender starts";
    context.sender_starting = false;
    c.step(queue, 1100, context);
    EXPECT_GE(queue.TotalDropped(), 1u) << c.name << ": past the start";
  }
}

// The drop law does not carry a time above target from before the sender's start past it:
// once past, the sojourn is judged for a whole interval again.
TEST_F(CodelQueueTest, DropLawStartsAfreshAfterTheSendersStart) {
  struct Step {
    uint32_t at;
    bool starting;
    uint64_t dropped;
  };
  CodelQueue queue;
  CodelCreditContext context;
  for (const Step& s : std::vector<Step>{{0, false, 0},  // above target from here: a drop due at 100
                                         {150, true, 0},
                                         {200, false, 0},  // above target from here again
                                         {299, false, 0},
                                         {300, false, 1}}) {
    // Fresh packets 90 ms old (above the target of 85, under the interval of 100).
    queue.ClearQueue();
    queue.SetEnabled(false);
    Fill(queue, 50, 1000, s.at - 90);
    queue.SetEnabled(true);
    context.sender_starting = s.starting;
    queue.MaybeDropPackets(s.at, &context);
    EXPECT_EQ(queue.TotalDropped(), s.dropped) << "at " << s.at;
  }
}

// A hold of the tunnel's sender (a connection's round-trip probe, the resend of a lost
// connection's flight) leaves a queue that is no flow's excess: until the queue is back under
// target after the hold, an old head is dropped by the law's spacing, not at every enqueue.
TEST_F(CodelQueueTest, AfterTheSendersHoldOldHeadsAreDroppedByTheLawsSpacing) {
  struct Case {
    const char* name;
    uint32_t hold_count;
    bool held;
    // When the queue was found under target, ms after the hold began (0: not since).
    uint32_t under_target_after;
    // Drops by 5 enqueues behind heads 150 ms old (interval 100).
    uint64_t dropped;
  };
  constexpr uint32_t kHoldStart = 1000;
  for (const Case& c : std::vector<Case>{{"no hold", 0, false, 0, 5},
                                         {"a hold lasts", 1, true, 0, 1},
                                         {"the hold is over, not under target since", 1, false, 0, 1},
                                         {"under target 16 intervals after the hold began", 1, false, 1600, 5},
                                         {"under target within 16 intervals of the hold's start", 1, false, 1599, 1},
                                         {"under target while still held", 1, true, 1700, 1}}) {
    CodelQueue queue;
    CodelCreditContext context;
    context.hold_count = c.hold_count;
    context.held = c.held;
    context.hold_start = kHoldStart;
    Fill(queue, 20, 1000, kHoldStart, &context);
    if (c.under_target_after != 0) {
      queue.ClearQueue();
      queue.MaybeDropPackets(kHoldStart + c.under_target_after, &context);
    }
    queue.ClearQueue();
    queue.SetEnabled(false);
    Fill(queue, 20, 1000, kHoldStart + 2000);
    queue.SetEnabled(true);
    Fill(queue, 5, 1000, kHoldStart + 2150, &context);
    EXPECT_EQ(queue.TotalDropped(), c.dropped) << c.name;
  }
}

// After a hold that came with a lost connection the flows still send at the larger tunnel's
// rate for some of their round trips: meanwhile the law waits, then drops by its spacing.
TEST_F(CodelQueueTest, AfterALostConnectionTheLawWaitsWhileTheFlowsLearnTheSmallerTunnel) {
  struct Case {
    bool learning;
    uint64_t dropped;
  };
  constexpr uint32_t kHoldStart = 1000;
  for (const Case& c : std::vector<Case>{{true, 0}, {false, 1}}) {
    CodelQueue queue;
    CodelCreditContext context;
    context.hold_count = 1;
    context.hold_start = kHoldStart;
    context.flows_learning = c.learning;
    Fill(queue, 20, 1000, kHoldStart, &context);
    // Heads 500 ms old (interval 100).
    Fill(queue, 5, 1000, kHoldStart + 500, &context);
    PacketDeque out;
    EXPECT_TRUE(queue.DequeuePackets(out, 1, 1, kHoldStart + 500, {}, &context));
    EXPECT_EQ(queue.TotalDropped(), c.dropped) << (c.learning ? "learning" : "learnt");
  }
}

// ---- Enqueue.

TEST_F(CodelQueueTest, EnqueueDropsTheHeadOfAQueueOfThreeOrMore) {
  struct Case {
    const char* name;
    int earlier;  // packets queued at 0
    uint32_t now;
    uint64_t dropped;
    size_t size;
  };
  // Small packets: the sojourn rule alone decides.
  for (const Case& c : std::vector<Case>{
           {"head one interval old", 2, 100, 1, 2},
           {"head just under an interval", 2, 99, 0, 3},
           {"fewer than three packets", 1, 5000, 0, 2},
       }) {
    CodelQueue queue;
    Fill(queue, c.earlier, 100, 0);
    EXPECT_FALSE(queue.EnqueuePacket(MakePacket(100).get(), c.now, nullptr));
    EXPECT_EQ(queue.TotalDropped(), c.dropped) << c.name;
    EXPECT_EQ(queue.size(), c.size) << c.name;
  }

  // With a credit context the head's sojourn is credited at enqueue too.
  CodelQueue credited;
  CodelCreditContext context{0, 1000, 0, 0, 0};
  Fill(credited, 2, 100, 0, &context);
  context.stall_accum = 50;
  credited.EnqueuePacket(MakePacket(100).get(), 120, &context);
  EXPECT_EQ(credited.TotalDropped(), 0u);
  EXPECT_EQ(credited.front()->GetQueuedStallAccum(), 0u);
  EXPECT_EQ(credited.front()->GetQueuedTime(), 0u);
}

TEST_F(CodelQueueTest, EnqueueDropsTheHeadWhenThePoolRunsShort) {
  PacketManager.Init(true, PacketPool::SMALL);
  std::vector<Packet*> held;
  for (int i = 0; i < 2000 && !PacketManager.PoolEmpty(120); ++i) {
    Packet* packet = PacketManager.GetPacket(50);
    ASSERT_NE(packet, nullptr);
    packet->AddRef();
    held.push_back(packet);
  }
  ASSERT_TRUE(PacketManager.PoolEmpty(120));

  CodelQueue queue;
  Fill(queue, 2, 100, 0);  // 120 bytes: the short class
  EXPECT_EQ(queue.TotalDropped(), 0u) << "fewer than three packets";
  Fill(queue, 1, 1000, 0);  // 1020 bytes: a class with room
  EXPECT_EQ(queue.TotalDropped(), 1u) << "third packet: the head goes at once, whatever its sojourn";
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.front()->GetLength(), 120u);
  Fill(queue, 1, 1000, 0);
  EXPECT_EQ(queue.TotalDropped(), 2u);
  EXPECT_EQ(queue.front()->GetLength(), 1020u);
  Fill(queue, 1, 1000, 0);
  EXPECT_EQ(queue.TotalDropped(), 2u) << "the head now has a class with room";
  EXPECT_EQ(queue.size(), 3u);

  CodelQueue starting;
  CodelCreditContext context;
  context.sender_starting = true;
  Fill(starting, 2, 100, 0, &context);
  Fill(starting, 1, 1000, 0, &context);
  EXPECT_EQ(starting.TotalDropped(), 1u) << "a short pool drops while the sender starts too";

  for (Packet* packet : held) packet->Release();
  PacketManager.Init(false, PacketPool::DEFAULT);
}

// ---- Dequeue.

TEST_F(CodelQueueTest, DequeueBudgetRows) {
  struct Case {
    const char* name;
    int queued;
    size_t payload;
    size_t out_before;
    uint64_t max_bytes, max_packets;
    size_t moved;
  };
  for (const Case& c : std::vector<Case>{
           {"one 600-byte packet fits 1000", 5, 600, 0, 1000, 10, 1},
           {"a 1500-byte packet still moves", 3, 1500, 0, 1000, 10, 1},
           {"two of 400", 5, 400, 0, 1000, 10, 2},
           {"exactly the budget", 5, 500, 0, 1000, 10, 2},
           {"everything", 3, 100, 0, 10000, 10, 3},
           {"packet limit counts what out held", 5, 100, 2, 10000, 3, 1},
           {"out already full", 5, 100, 3, 10000, 3, 0},
           {"no byte budget", 5, 100, 0, 0, 10, 0},
           {"empty queue", 0, 100, 0, 10000, 10, 0},
       }) {
    CodelQueue queue;
    Fill(queue, c.queued, c.payload, 0);
    PacketDeque out;
    for (size_t i = 0; i < c.out_before; ++i) out.push_back(MakePacket(10));
    EXPECT_TRUE(queue.DequeuePackets(out, c.max_bytes, c.max_packets, 10, nullptr, nullptr)) << c.name;
    EXPECT_EQ(out.size(), c.out_before + c.moved) << c.name;
    EXPECT_EQ(queue.size(), c.queued - c.moved) << c.name;
    EXPECT_EQ(queue.Bytes(), (c.queued - c.moved) * (c.payload + 20)) << c.name;
    EXPECT_FALSE(queue.blocked()) << c.name;
  }
}

TEST_F(CodelQueueTest, FilterJudgesOnlyTheHead) {
  CodelQueue queue;
  queue.EnqueuePacket(MakePacket(100, 1).get(), 0, nullptr);
  queue.EnqueuePacket(MakePacket(100, 2).get(), 0, nullptr);
  const CodelQueue::PacketFilter refuse_flow_1 = [](const Packet* p) { return p->GetFlowId() != 1; };
  const CodelQueue::PacketFilter refuse_flow_2 = [](const Packet* p) { return p->GetFlowId() != 2; };
  PacketDeque out;
  EXPECT_FALSE(queue.DequeuePackets(out, 10000, 10, 10, refuse_flow_1, nullptr));
  EXPECT_TRUE(queue.blocked());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(queue.size(), 2u);

  EXPECT_TRUE(queue.DequeuePackets(out, 10000, 10, 10, refuse_flow_2, nullptr));
  EXPECT_FALSE(queue.blocked());
  ASSERT_EQ(out.size(), 2u) << "the second packet is not asked about";
  EXPECT_EQ(out[0]->GetFlowId(), 1);
  EXPECT_EQ(out[1]->GetFlowId(), 2);

  EXPECT_TRUE(queue.DequeuePackets(out, 10000, 10, 10, refuse_flow_1, nullptr)) << "an empty queue is not blocked";
}

TEST_F(CodelQueueTest, DequeueRunsTheDropLawFirst) {
  CodelQueue queue;
  Fill(queue, 2, 1000, 0);
  PacketDeque out;
  EXPECT_TRUE(queue.DequeuePackets(out, 100000, 10, 1000, nullptr, nullptr));
  EXPECT_EQ(queue.TotalDropped(), 1u);
  EXPECT_EQ(out.size(), 1u);
}

// ---- Requeue, pop, clear and limits.

TEST_F(CodelQueueTest, RequeuePutsPacketsBackAtTheHeadInOrder) {
  CodelQueue queue;
  queue.EnqueuePacket(MakePacket(100, 3).get(), 0, nullptr);
  PacketDeque back;
  back.push_back(MakePacket(200, 1));
  back.push_back(MakePacket(300, 2));
  queue.RequeuePackets(back);
  EXPECT_EQ(back.size(), 2u) << "the caller's deque is left as it is";
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.Bytes(), 120u + 220u + 320u);
  PacketDeque out;
  queue.DequeuePackets(out, 100000, 10, 0, nullptr, nullptr);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->GetFlowId(), 1);
  EXPECT_EQ(out[1]->GetFlowId(), 2);
  EXPECT_EQ(out[2]->GetFlowId(), 3);
}

// A queue whose head is a packet of `given_back_payload` bytes (flow 9) queued at 0, taken
// out and given back after a refused send, with `fresh` packets of `fresh_payload` bytes
// (flow 1) queued at `fresh_at` behind it. The drop law is off while it is built.
void FillBehindAGivenBackPacket(CodelQueue& queue, size_t given_back_payload, int fresh, uint32_t fresh_at,
                                size_t fresh_payload) {
  const bool enabled = queue.enabled();
  queue.SetEnabled(false);
  queue.EnqueuePacket(MakePacket(given_back_payload, 9).get(), 0, nullptr);
  PacketDeque taken;
  queue.DequeuePackets(taken, 100000, 1, fresh_at, nullptr, nullptr);
  for (int i = 0; i < fresh; ++i) queue.EnqueuePacket(MakePacket(fresh_payload).get(), fresh_at, nullptr);
  queue.RequeuePackets(taken);
  queue.SetEnabled(enabled);
}

// A packet given back after a refused send (an aggregate of a flow's segments, often) had left
// the queue: the drop checks judge the first packet behind it, by its sojourn and by the bytes
// from it on.
TEST_F(CodelQueueTest, AboveTargetJudgesThePacketsBehindThoseGivenBack) {
  struct Case {
    const char* name;
    int fresh;
    uint32_t fresh_at;
    size_t fresh_payload;
    uint32_t now;
    bool above, over;
  };
  for (const Case& c : std::vector<Case>{
           {"fresh packets below target", 3, 20, 1000, 100, false, false},
           {"fresh packets at target, more than 4096 bytes of them", 5, 10, 1000, 100, true, false},
           {"fresh packets at target, only with the given-back bytes over 4096", 2, 10, 1000, 100, false, false},
           {"fresh packets an interval old", 2, 0, 100, 100, true, true},
           {"one fresh packet is never judged", 1, 0, 100, 1000, false, false},
       }) {
    CodelQueue queue;
    FillBehindAGivenBackPacket(queue, 13000, c.fresh, c.fresh_at, c.fresh_payload);
    queue.SetEnabled(false);
    bool over = true;
    EXPECT_EQ(queue.AboveDropTarget(c.now, nullptr, over), c.above) << c.name;
    EXPECT_EQ(over, c.over) << c.name;
    EXPECT_EQ(queue.front()->GetFlowId(), 9) << c.name;
  }
}

// A drop costs the flow the first packet behind those given back, one segment, and never a
// given-back aggregate of several; once they have left, the head is judged again.
TEST_F(CodelQueueTest, DropsTakeThePacketBehindThoseGivenBack) {
  struct Case {
    const char* name;
    int fresh;
    uint32_t fresh_at;
    bool by_enqueue;  // else by the dequeue's drop law
    uint32_t now;
    uint64_t dropped;
  };
  for (const Case& c : std::vector<Case>{
           {"enqueue: three fresh packets, the first an interval old", 2, 0, true, 100, 1},
           {"enqueue: fresh packets younger than an interval", 2, 50, true, 100, 0},
           {"enqueue: fewer than three fresh packets", 1, 0, true, 5000, 0},
           {"drop law: fresh packets an interval old", 2, 0, false, 100, 1},
           {"drop law: one fresh packet", 1, 0, false, 5000, 0},
       }) {
    CodelQueue queue;
    FillBehindAGivenBackPacket(queue, 13000, c.fresh, c.fresh_at, 100);
    size_t size = 1 + static_cast<size_t>(c.fresh);
    if (c.by_enqueue) {
      queue.EnqueuePacket(MakePacket(100).get(), c.now, nullptr);
      ++size;
    } else {
      PacketDeque out;
      queue.DequeuePackets(out, 0, 10, c.now, nullptr, nullptr);
    }
    EXPECT_EQ(queue.TotalDropped(), c.dropped) << c.name;
    EXPECT_EQ(queue.size(), size - c.dropped) << c.name;
    ASSERT_NE(queue.front(), nullptr) << c.name;
    EXPECT_EQ(queue.front()->GetFlowId(), 9) << c.name;
    EXPECT_EQ(queue.Bytes(), 13020u + (queue.size() - 1) * 120u) << c.name;
  }

  CodelQueue queue;
  FillBehindAGivenBackPacket(queue, 13000, 2, 0, 100);
  PacketDeque out;
  queue.DequeuePackets(out, 100000, 1, 10, nullptr, nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->GetFlowId(), 9);
  queue.EnqueuePacket(MakePacket(100).get(), 100, nullptr);
  EXPECT_EQ(queue.TotalDropped(), 1u) << "the given-back packet left: the head is judged";
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.Bytes(), 240u);

  CodelQueue popped;
  FillBehindAGivenBackPacket(popped, 13000, 3, 0, 100);
  popped.PopFirstPacket(true, "pool pressure");
  EXPECT_EQ(popped.Bytes(), 360u);
  bool over = false;
  EXPECT_TRUE(popped.AboveDropTarget(100, nullptr, over)) << "a popped given-back packet leaves the head judged";
  EXPECT_TRUE(over);
}

// Queued IPv4 packets from a short description: "H7" the first piece of datagram 7, "M7" a
// middle piece, "T7" its last piece, "W" a whole packet; separated by spaces.
std::vector<rtc::scoped_refptr<Packet>> Pieces(const std::string& text) {
  std::vector<rtc::scoped_refptr<Packet>> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    brevanto_test::IPv4Options options;
    options.id = word.size() > 1 ? static_cast<uint16_t>(std::stoi(word.substr(1))) : 0;
    options.flags_fragment = word[0] == 'H' ? 0x2000 : word[0] == 'M' ? 0x2000 | 100 : word[0] == 'T' ? 200 : 0;
    rtc::scoped_refptr<Packet> packet =
        brevanto_test::PacketWith(brevanto_test::IPv4(17, brevanto_test::Bytes(800, 0), options));
    packet->SetFlowSequenceNumber(static_cast<uint16_t>(out.size()));
    out.push_back(packet);
  }
  return out;
}

// A drop takes a whole fragmented datagram: a piece left alone would only hold the far end's
// reassembly memory. A later piece at the head, whose first piece left already, is passed over
// for the datagram behind it; only when nothing else is there does it go, with the rest of
// its datagram.
TEST_F(CodelQueueTest, ADropTakesAWholeFragmentedDatagram) {
  struct Case {
    const char* queued;
    const char* left;  // positions in `queued` of the packets left
  };
  for (const Case& c : std::vector<Case>{
           {"H1 T1 H2 T2", "2 3"},
           {"H1 M1 T1 W", "3"},
           {"T1 H2 T2 H3 T3", "0 3 4"},
           {"T1 W W", "0 2"},
           {"W H1 T1", "1 2"},
           {"M1 T1 W", "0 1"},
           {"M1 T1", ""},
       }) {
    SCOPED_TRACE(c.queued);
    CodelQueue queue;
    for (const auto& packet : Pieces(c.queued)) queue.EnqueuePacket(packet.get(), 0, nullptr);
    queue.PopFirstPacket(true, "pool pressure");
    std::string left;
    PacketDeque out;
    while (!queue.empty()) queue.DequeuePackets(out, 100000, 100, 0, nullptr, nullptr);
    for (size_t i = 0; i < out.size(); ++i) left += (i ? " " : "") + std::to_string(out[i]->GetFlowSequenceNumber());
    EXPECT_EQ(left, c.left);
  }

  // The drop law's drops, here of a head an interval old, take whole datagrams too.
  CodelQueue judged;
  for (const auto& packet : Pieces("T1 H2 T2 H3 T3 H4 T4")) judged.EnqueuePacket(packet.get(), 0, nullptr);
  judged.MaybeDropPackets(1000, nullptr);
  EXPECT_EQ(judged.TotalDropped() % 2, 0u) << "pairs only";
  EXPECT_GT(judged.TotalDropped(), 0u);
  PacketDeque out;
  judged.DequeuePackets(out, 100000, 100, 1000, nullptr, nullptr);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0]->GetFlowSequenceNumber(), 0) << "the later piece at the head stays";
}

TEST_F(CodelQueueTest, PopClearAndLimitRows) {
  CodelQueue queue;
  EXPECT_FALSE(queue.full());
  EXPECT_FALSE(queue.has_space()) << "both are false without a limit";
  queue.PopFirstPacket(true, "empty");
  EXPECT_EQ(queue.TotalDropped(), 0u);

  queue.SetQueueUpperLimit(3000);
  EXPECT_FALSE(queue.EnqueuePacket(MakePacket(980).get(), 0, nullptr));
  EXPECT_TRUE(queue.has_space()) << "1000 of 3000";
  EXPECT_FALSE(queue.EnqueuePacket(MakePacket(980).get(), 0, nullptr));
  EXPECT_FALSE(queue.has_space()) << "2000 of 3000";
  EXPECT_TRUE(queue.EnqueuePacket(MakePacket(980).get(), 0, nullptr)) << "3000 of 3000";
  EXPECT_TRUE(queue.full());

  queue.PopFirstPacket(false, "moved");
  EXPECT_EQ(queue.TotalDropped(), 0u);
  EXPECT_EQ(queue.Bytes(), 2000u);
  queue.PopFirstPacket(true, "dropped");
  EXPECT_EQ(queue.TotalDropped(), 1u);
  EXPECT_EQ(queue.Bytes(), 1000u);
  EXPECT_TRUE(queue.has_space());

  LogCapture log(rtc::LS_WARNING);
  queue.SetEnabled(false);
  queue.PopFirstPacket(true, "dropped");
  EXPECT_TRUE(log.Contains("Dropping packet from disabled queue"));
  EXPECT_EQ(queue.TotalDropped(), 2u);
  EXPECT_TRUE(queue.empty());

  Fill(queue, 3, 100, 0);
  queue.ClearQueue();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_EQ(queue.TotalDropped(), 2u) << "clearing counts nothing";
  EXPECT_EQ(queue.front(), nullptr);
}

TEST_F(CodelQueueTest, SojournIsTakenAcrossTheWrap) {
  CodelQueue queue;
  queue.SetEnabled(false);
  Fill(queue, 3, 5000, 0xFFFFFFB0u);
  EXPECT_EQ(queue.FrontSojourn(0x10), 0x60u);
  EXPECT_FALSE(queue.ExceedsSojournLimit(0x10));
  bool over = false;
  EXPECT_TRUE(queue.AboveDropTarget(0x10, nullptr, over));
  EXPECT_FALSE(over);
}

TEST_F(CodelQueueTest, QueuedPacketsAreReleasedWithTheQueue) {
  rtc::scoped_refptr<Packet> packet = MakePacket(100);
  {
    CodelQueue queue;
    queue.EnqueuePacket(packet.get(), 0, nullptr);
    EXPECT_EQ(packet->CurrentRefs(), 2);
  }
  EXPECT_EQ(packet->CurrentRefs(), 1);
}

// ---- The packet ring.

TEST(PacketDequeTest, GrowsAroundItsEndsAndKeepsOrder) {
  PacketDeque deque;
  for (uint16_t i = 0; i < 10; ++i) deque.push_back(MakePacket(10, i));
  for (int i = 0; i < 8; ++i) deque.pop_front();
  // The ring's front is now in its middle; growing past its room must keep the order.
  for (uint16_t i = 10; i < 40; ++i) deque.push_back(MakePacket(10, i));
  deque.push_front(MakePacket(10, 7));
  ASSERT_EQ(deque.size(), 33u);
  for (size_t i = 0; i < deque.size(); ++i) EXPECT_EQ(deque[i]->GetFlowId(), 7 + i) << i;
  EXPECT_EQ(deque.front()->GetFlowId(), 7);
  EXPECT_EQ(deque.back()->GetFlowId(), 39);
  const size_t room = deque.capacity();

  // Removing from the middle keeps the order on both sides, across the ring's end too.
  EXPECT_EQ(deque.remove(2)->GetFlowId(), 9);
  EXPECT_EQ(deque.remove(0)->GetFlowId(), 7);
  EXPECT_EQ(deque.remove(deque.size() - 1)->GetFlowId(), 39);
  ASSERT_EQ(deque.size(), 30u);
  EXPECT_EQ(deque[0]->GetFlowId(), 8);
  for (size_t i = 1; i < deque.size(); ++i) EXPECT_EQ(deque[i]->GetFlowId(), 9 + i) << i;
  deque.clear();
  EXPECT_TRUE(deque.empty());
  EXPECT_EQ(deque.capacity(), room);
}

}  // namespace
}  // namespace brevanto
