/*
 * Feeds packets of flows told apart by their local port into MultiFlowCodelQueue and checks which
 * flow a dequeue serves, what is dropped and what is reported. A packet goes in by EnqueuePacket,
 * leaves in a batch of one flow by DequeuePackets, may come back by RequeuePackets, and
 * FinishDequeueCycle ends the read cycle, on which the below-limit signal and the stall accounting
 * depend. The fixture runs on a fake clock with one thread; changes of the transport state are
 * posted to it and take effect when its messages are processed. The last test uses real time and
 * two threads.
 */
#include "net/base/multi_flow_codel_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "net/base/packet_deque.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"
#include "support/pool_pressure.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::LogCapture;
using brevanto_test::GlobalPoolPressure;

// A UDP packet of flow `port` whose whole length (tunnel header included) is `length`, in a
// buffer of `capacity` bytes (its size class under pool pressure).
rtc::scoped_refptr<Packet> Pkt(uint16_t port, size_t length = 1500, size_t capacity = 0, uint16_t tag = 0) {
  // The 28 bytes below are the IPv4 and UDP headers, so length must be at least the tunnel header
  // plus 28; a smaller one would wrap the unsigned subtraction.
  const size_t ip = length - Packet::HEADER_LENGTH;
  const Bytes bytes = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(port, 6000, Bytes(ip - 28, 1)));
  // A capacity of 0 means room for the packet and 100 bytes more. A given capacity has to hold the
  // packet by itself, as the pressure tests do with 150 bytes in a buffer of 200.
  rtc::scoped_refptr<Packet> packet(new Packet(capacity ? capacity : length + 100));
  std::memcpy(packet->GetPacketPayload(), bytes.data(), bytes.size());
  packet->SetPayloadLength(bytes.size());
  // The tag travels in the flow sequence number, so a test can tell packets of one flow apart
  // after they leave the queue.
  packet->SetFlowSequenceNumber(tag);
  return packet;
}

// A TCP packet that closes its flow: 0x11 is FIN together with ACK, which makes IsTcpEnd true. The
// closing test relies on it landing in the same flow as a UDP packet from Pkt with the same port.
rtc::scoped_refptr<Packet> Fin(uint16_t port) {
  rtc::scoped_refptr<Packet> packet = brevanto_test::PacketWith(
      brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(port, 6000, 1, 1, 0x11, Bytes(40, 1))));
  return packet;
}

// The key does not depend on the length, so a short throwaway packet gives the key of all of that
// port's packets.
uint64_t Key(uint16_t port) { return Pkt(port, 100)->GetPacketFlowIdUInt(false); }

// The local port of a packet made by Pkt or Fin.
uint16_t PortOf(const Packet* packet) { return packet->SourcePort(); }

// Counts how often the queue raises its two signals. The has_slots base disconnects on
// destruction, so a local instance may go before the queue it listens to.
struct Signals : public sigslot::has_slots<> {
  explicit Signals(MultiFlowCodelQueue& queue) {
    queue.SignalReadsAvailable.connect(this, &Signals::OnReads);
    queue.SignalQueueBelowLimit.connect(this, &Signals::OnBelow);
  }
  void OnReads() { ++reads; }
  void OnBelow() { ++below; }
  int reads = 0;
  int below = 0;
};

class MultiFlowCodelQueueTest : public ::testing::Test {
 protected:
  MultiFlowCodelQueueTest() {
    // The maximum round-trip time is static and shared by all queues in the process, so it is
    // reset both before and after a test to keep one test's drop timing out of the next.
    CodelQueue::SetMaxRtt(0);
    queue_.Initialize(&thread_);
  }
  ~MultiFlowCodelQueueTest() override { CodelQueue::SetMaxRtt(0); }

  uint32_t Now() { return LatencyClock32(); }
  void Enqueue(rtc::scoped_refptr<Packet> packet, MultiFlowCodelQueue::QueueFlags* flags = nullptr) {
    MultiFlowCodelQueue::QueueFlags ignored;
    // The flags are an output that many callers do not need; without a pointer they go to a local
    // that is thrown away.
    queue_.EnqueuePacket(packet.get(), flags ? *flags : ignored, Now());
  }
  void Fill(uint16_t port, int count, size_t length = 1500, size_t capacity = 0) {
    for (int i = 0; i < count; ++i) Enqueue(Pkt(port, length, capacity));
  }
  // The ports of the flows served by `n` dequeues (0 when a dequeue gave nothing).
  std::vector<uint16_t> Serve(int n, uint64_t max_bytes = 100000, const CodelQueue::PacketFilter& filter = {}) {
    // There is no FinishDequeueCycle here, so the queue is left within a dequeue cycle afterwards.
    // Some tests call Serve on an empty queue for just that effect.
    std::vector<uint16_t> served;
    for (int i = 0; i < n; ++i) {
      PacketDeque out;
      queue_.DequeuePackets(out, max_bytes, 100, filter, Now());
      served.push_back(out.empty() ? 0 : PortOf(out.front()));
      for (size_t j = 1; j < out.size(); ++j) EXPECT_EQ(PortOf(out[j]), served.back()) << "one flow per dequeue";
    }
    return served;
  }
  void Advance(int ms) {
    // Steps one millisecond at a time and runs the thread's messages after each step, so that
    // delayed work runs at the moment it is due. One large jump would run it all late, at the same
    // instant.
    for (int i = 0; i < ms; ++i) {
      clock_.AdvanceTimeMillis(1);
      thread_.ProcessMessages(0);
    }
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  MultiFlowCodelQueue queue_;
};

TEST_F(MultiFlowCodelQueueTest, QuantumFollowsTheTunnelBandwidth) {
  struct Case {
    uint64_t bps;
    uint32_t max_quantum;
    uint32_t quantum, max_deficit;
  };
  // The quantum is what the tunnel carries in one millisecond: 8000000 bits per second make 1000
  // bytes. It is held between 500 and the given maximum, so 40 Mbit/s gives 5000 under a maximum
  // of 9000 but 1500 under one of 1500. The largest deficit is ten times that maximum.
  for (const Case& c : std::vector<Case>{{3999999, 1500, 500, 15000},
                                         {4000000, 1500, 500, 15000},
                                         {8000000, 1500, 1000, 15000},
                                         {40000000, 1500, 1500, 15000},
                                         {40000000, 9000, 5000, 90000}}) {
    queue_.UpdateTunnelBandwidthEstimate(c.bps, c.max_quantum);
    EXPECT_EQ(queue_.quantum(), c.quantum) << c.bps;
    EXPECT_EQ(queue_.max_deficit(), c.max_deficit) << c.bps;
  }
}

// ---- The deficit round robin.

TEST_F(MultiFlowCodelQueueTest, ALoneFlowTakesTheWholeBudget) {
  Fill(1, 5);
  PacketDeque out;
  // Two packets make 3000 bytes and a third would make 4500, above the budget of 4000. With no
  // other flow waiting, the byte budget alone ends the batch.
  queue_.DequeuePackets(out, 4000, 100, {}, Now());
  EXPECT_EQ(out.size(), 2u) << "about 4000 bytes, no deficit";
  EXPECT_EQ(queue_.size(), 3u);
  EXPECT_EQ(queue_.Bytes(), 3u * 1500);
}

TEST_F(MultiFlowCodelQueueTest, FlowsTakeTurnsByTheirCredit) {
  struct Case {
    const char* name;
    uint64_t bps;
    std::vector<std::pair<uint16_t, size_t>> flows;  // (port, packet length), 3 packets each
    std::vector<uint16_t> served;
  };
  // A 0 in the served list is a dequeue that gave nothing. With a quantum of 500, a packet of 1500
  // costs three turns, yet the flows still alternate, as both earn credit at the same pace. In the
  // last row flow 1 sends 20000 bytes although the largest deficit is 15000, flow 2 then sends its
  // three packets, and two dequeues stay empty while flow 1 works off its debt.
  for (const Case& c : std::vector<Case>{
           {"1500-byte packets, quantum 500: three turns each", 3999999, {{1, 1500}, {2, 1500}}, {1, 2, 1, 2, 1, 2, 0}},
           {"quantum 1500: one turn each", 40000000, {{1, 1500}, {2, 1500}}, {1, 2, 1, 2, 1, 2, 0}},
           // It goes at once, and its cost keeps the flow waiting until its credit is positive again.
           {"a packet above the largest deficit goes on any credit",
            3999999,
            {{1, 20000}, {2, 1500}},
            {1, 2, 2, 2, 0, 0, 1}},
       }) {
    // A new queue for each row, so that credit left over from one row cannot change the order in
    // the next. It needs no thread, as nothing is posted here.
    MultiFlowCodelQueue queue;
    queue.UpdateTunnelBandwidthEstimate(c.bps, 1500);
    for (const auto& [port, length] : c.flows) {
      for (int i = 0; i < 3; ++i) {
        MultiFlowCodelQueue::QueueFlags flags;
        queue.EnqueuePacket(Pkt(port, length).get(), flags, Now());
      }
    }
    std::vector<uint16_t> served;
    for (size_t i = 0; i < c.served.size(); ++i) {
      PacketDeque out;
      queue.DequeuePackets(out, 100000, 100, {}, Now());
      served.push_back(out.empty() ? 0 : PortOf(out.front()));
      EXPECT_LE(out.size(), 1u) << c.name;
    }
    EXPECT_EQ(served, c.served) << c.name;
  }
}

TEST_F(MultiFlowCodelQueueTest, PriorityFlowsGoFirstAndAreMarked) {
  Fill(1, 2);
  Fill(2, 2);
  // The flow already holds two packets when it becomes priority. They must move ahead of flow 1 as
  // well, although that flow was queued first.
  queue_.SetFlowPriority(Key(2), true);
  MultiFlowCodelQueue::QueueFlags flags;
  Enqueue(Pkt(2), &flags);
  EXPECT_TRUE(flags.priority);
  PacketDeque out;
  queue_.DequeuePackets(out, 100000, 100, {}, Now());
  // One dequeue gives all three packets of flow 2, and the two that were queued before the change
  // carry the mark too.
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(PortOf(out[i]), 2);
    EXPECT_TRUE(out[i]->GetFlag(Packet::PRIORITY_PACKET));
  }
  out.clear();
  queue_.DequeuePackets(out, 100000, 100, {}, Now());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(PortOf(out.front()), 1);
  EXPECT_FALSE(out.front()->GetFlag(Packet::PRIORITY_PACKET));
  // The statistics cover the time before the flow became priority, and they remain after it has
  // been emptied.
  EXPECT_EQ(queue_.GetStreamStats(Key(2)).bytes_out, 3u * 1500);
  EXPECT_EQ(queue_.GetStreamStats(Key(2)).bytes_in, 3u * 1500);
}

TEST_F(MultiFlowCodelQueueTest, RefusedFlowWaitsInTheBlockedListForAnUnfilteredRead) {
  Fill(1, 1);
  Fill(2, 1);
  Fill(3, 1);
  // Returning false refuses a packet. The whole flow is then set aside, since sending a later
  // packet of it would break its order.
  const CodelQueue::PacketFilter refuse_flow_1 = [](const Packet* packet) { return PortOf(packet) != 1; };
  EXPECT_EQ(Serve(1, 100000, refuse_flow_1), (std::vector<uint16_t>{2})) << "flow 1 refused, flow 2 served";
  // True asks about flows outside the blocked list: flow 3 still waits here, but once it is served
  // just the refused flow 1 is left and the answer is false. With false as the argument, flow 1
  // counts as well.
  EXPECT_TRUE(queue_.HasMoreToRead(true));
  EXPECT_EQ(Serve(2, 100000, refuse_flow_1), (std::vector<uint16_t>{3, 0})) << "flow 1 is skipped";
  EXPECT_FALSE(queue_.HasMoreToRead(true));
  EXPECT_TRUE(queue_.HasMoreToRead(false));
  // A read without a filter also takes from the blocked list, so flow 1 comes out without any call
  // to release it.
  EXPECT_EQ(Serve(2), (std::vector<uint16_t>{1, 0}));
}

TEST_F(MultiFlowCodelQueueTest, RequeuedPacketsGoFirstOrWaitForUnpause) {
  struct Case {
    const char* name;
    bool pause;
    std::vector<uint16_t> served_after_requeue;
  };
  for (const Case& c : std::vector<Case>{{"without pause: read first again", false, {1, 2, 0}},
                                         {"paused: out of reads until unpaused", true, {2, 0}}}) {
    MultiFlowCodelQueue queue;
    MultiFlowCodelQueue::QueueFlags flags;
    for (uint16_t port : {1, 2}) queue.EnqueuePacket(Pkt(port).get(), flags, Now());
    PacketDeque out;
    queue.DequeuePackets(out, 100000, 100, {}, Now());
    ASSERT_EQ(PortOf(out.front()), 1) << c.name;
    // The batch goes back to the head of its flow and the deque is emptied. The size counts a
    // paused flow's packets too, so it is 2 in both rows even though reads pass over flow 1 when
    // it is paused.
    queue.RequeuePackets(out, c.pause);
    EXPECT_TRUE(out.empty()) << c.name << ": the packets moved back into the queue";
    EXPECT_EQ(queue.size(), 2u) << c.name;
    std::vector<uint16_t> served;
    for (size_t i = 0; i < c.served_after_requeue.size(); ++i) {
      PacketDeque next;
      queue.DequeuePackets(next, 100000, 100, {}, Now());
      served.push_back(next.empty() ? 0 : PortOf(next.front()));
    }
    EXPECT_EQ(served, c.served_after_requeue) << c.name;
    if (c.pause) {
      // A paused flow comes back through this call, which needs its key; the dequeues before it
      // returned 2 and then nothing.
      queue.UnpauseQueue(Key(1));
      PacketDeque next;
      queue.DequeuePackets(next, 100000, 100, {}, Now());
      ASSERT_EQ(next.size(), 1u) << c.name;
      EXPECT_EQ(PortOf(next.front()), 1) << c.name;
    }
  }
}

// A refused batch can mix flows; each packet goes back to the head of its own flow in order,
// and only the refused flow (the first packet's) waits for UnpauseQueue.
TEST_F(MultiFlowCodelQueueTest, RequeueGivesEachPacketBackToItsOwnFlow) {
  using Tags = std::map<uint16_t, std::vector<uint16_t>>;  // port -> tags served, in order
  struct Case {
    const char* name;
    bool pause;
    Tags before_unpause;
    Tags after_unpause;
  };
  for (const Case& c :
       std::vector<Case>{{"paused: flow 2 goes on alone", true, {{2, {3, 4}}}, {{1, {1, 2, 5}}}},
                         {"not paused: both flows in order", false, {{1, {1, 2, 5}}, {2, {3, 4}}}, {}}}) {
    MultiFlowCodelQueue queue;
    auto enqueue = [this, &queue](uint16_t port, uint16_t tag) {
      MultiFlowCodelQueue::QueueFlags flags;
      queue.EnqueuePacket(Pkt(port, 1500, 0, tag).get(), flags, Now());
    };
    // Drains the queue (bounded), keeping the packets by tag.
    std::map<uint16_t, rtc::scoped_refptr<Packet>> taken;
    // Ten dequeues are more than five packets can need, even if some give nothing. Keeping
    // references in the map lets the test hand the same packets back later.
    auto serve = [this, &queue, &taken] {
      Tags tags;
      for (int i = 0; i < 10; ++i) {
        PacketDeque out;
        queue.DequeuePackets(out, 100000, 100, {}, Now());
        while (!out.empty()) {
          rtc::scoped_refptr<Packet> packet = out.pop_front();
          tags[PortOf(packet.get())].push_back(packet->GetFlowSequenceNumber());
          taken[packet->GetFlowSequenceNumber()] = packet;
        }
      }
      return tags;
    };
    // Tags 1, 2 and 3 leave the queue before 5 and 4 arrive, so the returned packets have to go in
    // front of the newer ones: flow 1 must give 1, 2, 5 and flow 2 must give 3, 4.
    enqueue(1, 1);
    enqueue(1, 2);
    enqueue(2, 3);
    serve();
    enqueue(1, 5);
    enqueue(2, 4);
    PacketDeque refused;  // flow 1 tag 1, flow 2 tag 3, flow 1 tag 2, and one of an unknown flow
    // The refused batch interleaves the flows as 1, 3, 2. Putting packets back one at a time at
    // the head, front to back, would turn flow 1 into 2, 1, 5.
    for (uint16_t tag : {1, 3, 2}) refused.push_back(taken[tag]);
    refused.push_back(Pkt(9, 1500, 0, 7));
    queue.RequeuePackets(refused, c.pause);
    ASSERT_EQ(refused.size(), 1u) << c.name << ": only the unknown flow's packet stays";
    EXPECT_EQ(refused.front()->GetFlowSequenceNumber(), 7) << c.name;
    EXPECT_EQ(serve(), c.before_unpause) << c.name;
    // Called in both rows. Without a pause there is nothing to release and the flows are already
    // drained, so the second drain must be empty.
    queue.UnpauseQueue(Key(1));
    EXPECT_EQ(serve(), c.after_unpause) << c.name;
  }
}

TEST_F(MultiFlowCodelQueueTest, RequeueForAnUnknownFlowLeavesThePackets) {
  LogCapture log;
  PacketDeque packets;
  packets.push_back(Pkt(9));
  packets.push_back(Pkt(9));
  // No queue is created for the returned packets. Despite the wording of the log line they stay in
  // the deque, and the caller still owns them.
  queue_.RequeuePackets(packets, false);
  EXPECT_EQ(packets.size(), 2u);
  EXPECT_TRUE(
      log.Contains("RequeuePackets failed to find queue for id " + std::to_string(Key(9)) + ", dropping 2 packets"));
  EXPECT_TRUE(queue_.empty());
}

// A closing flow goes once it is drained; one dequeue never mixes two flows.
TEST_F(MultiFlowCodelQueueTest, ClosingFlowIsRemovedWhenDrained) {
  // This gives a quantum of 9000, which covers both packets of flow 1. The batch of two therefore
  // ends at the border between the flows and not for lack of credit.
  queue_.UpdateTunnelBandwidthEstimate(100000000, 9000);
  Enqueue(Pkt(1));
  Enqueue(Fin(1));
  Fill(2, 1);
  PacketDeque out;
  queue_.DequeuePackets(out, 100000, 100, {}, Now());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out.back()->IsTcpEnd());
  // The flow is removed within the dequeue that takes its closing packet, with no sweep needed.
  // Its statistics read as zero from then on, so they have to be collected before.
  EXPECT_EQ(queue_.NumQueues(), 1u);
  EXPECT_FALSE(queue_.FlowHasQueuedPackets(Key(1)));
  EXPECT_EQ(queue_.GetStreamStats(Key(1)).bytes_out, 0u) << "the flow's statistics went with it";
  EXPECT_EQ(Serve(1), (std::vector<uint16_t>{2}));
}

TEST_F(MultiFlowCodelQueueTest, IdleFlowsAreSweptWithASummaryLine) {
  LogCapture log;
  // 8 Mbit/s makes the quantum of 1000 that the summary line shows.
  queue_.UpdateTunnelBandwidthEstimate(8000000, 1500);
  Fill(1, 3);                            // active
  queue_.SetFlowPriority(Key(2), true);  // an empty priority flow
  Fill(3, 1);
  // Flow 3 is read 5 ms and 4 ms after its two packets came: average 4.5, shown as 5.
  clock_.AdvanceTimeMillis(1);
  Fill(3, 1);
  clock_.AdvanceTimeMillis(4);
  // Priority puts flow 3 ahead of flow 1, which was queued first, so the delays in the summary
  // come from flow 3 alone.
  queue_.SetFlowPriority(Key(3), true);
  PacketDeque out;
  queue_.DequeuePackets(out, 100000, 100, {}, Now());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(PortOf(out.front()), 3);

  // The argument is the amount of idle time to add: the calls bring the empty flows to 1, 11, 19
  // and then 20 units, where flows 2 and 3 are closed. Flow 1 holds packets and is kept. The 3
  // packets and 4500 bytes in the line are its own.
  queue_.ClearIdleQueues(1);
  EXPECT_TRUE(
      log.Contains("Read Queues total = 3, active = 3, priority = 2, idle = 0, closing = 0, packets = 3, "
                   "bytes = 4500, reads scheduled = 2, quantum = 1000, total dropped = 0, "
                   "non priority dropped = 0 delay avg = 5ms, max = 5ms"))
      << log.Text();
  queue_.ClearIdleQueues(10);
  EXPECT_TRUE(log.Contains("active = 1, priority = 0, idle = 2, closing = 0")) << log.Text();
  EXPECT_TRUE(log.Contains("delay avg = 0ms, max = 0ms")) << "reset after each line";
  queue_.ClearIdleQueues(8);
  EXPECT_EQ(queue_.NumQueues(), 3u) << "19 units";
  log.Clear();
  queue_.ClearIdleQueues(1);
  EXPECT_EQ(queue_.NumQueues(), 1u) << "20 units";
  EXPECT_TRUE(log.Contains("total = 3, active = 1, priority = 0, idle = 0, closing = 2")) << log.Text();
  EXPECT_TRUE(queue_.FlowHasQueuedPackets(Key(1)));

  // Nothing queued and no flow active: no line.
  queue_.RemoveQueue(Key(1));
  EXPECT_TRUE(queue_.empty());
  log.Clear();
  queue_.ClearIdleQueues(1);
  EXPECT_FALSE(log.Contains("Read Queues total"));
}

TEST_F(MultiFlowCodelQueueTest, ReadsAvailableWhenAListFillsAndBelowLimitAfterTheCycle) {
  Signals signals(queue_);
  // Two packets of 1500 bytes stay below 4000 and the third brings 4500, so over_limit turns true
  // on the third. It concerns the queue as a whole, while flow_limit stays false.
  queue_.SetQueueUpperLimit(4000);
  MultiFlowCodelQueue::QueueFlags flags;
  Enqueue(Pkt(1), &flags);
  EXPECT_TRUE(flags.new_queue);
  EXPECT_FALSE(flags.over_limit);
  EXPECT_EQ(signals.reads, 1);
  Enqueue(Pkt(1), &flags);
  EXPECT_FALSE(flags.new_queue);
  Enqueue(Pkt(2), &flags);
  EXPECT_EQ(signals.reads, 1) << "the normal list was not empty";
  EXPECT_TRUE(flags.over_limit);
  EXPECT_FALSE(flags.flow_limit);
  EXPECT_TRUE(queue_.full());
  // The normal list is already being read, but a packet in an empty priority list is raised again,
  // because it has to be served before the others.
  queue_.SetFlowPriority(Key(3), true);
  Enqueue(Pkt(3), &flags);
  EXPECT_EQ(signals.reads, 2) << "the priority list was empty";

  // The queue now holds 6000 bytes. The first read leaves 4500, still above the limit; the second
  // leaves 3000 or less. The signal comes at the end of the cycle and not from the dequeue, and
  // the last call shows that it is not repeated while the queue stays below.
  queue_.FinishDequeueCycle(Now());
  EXPECT_EQ(signals.below, 0) << "still over the limit";
  Serve(1);
  queue_.FinishDequeueCycle(Now());
  EXPECT_EQ(signals.below, 0) << "4500 bytes left";
  Serve(1);
  queue_.FinishDequeueCycle(Now());
  EXPECT_EQ(signals.below, 1);
  queue_.FinishDequeueCycle(Now());
  EXPECT_EQ(signals.below, 1) << "once per crossing";
}

// ---- Pool pressure.

TEST_F(MultiFlowCodelQueueTest, PoolPressureDropsFromTheLargestShortQueues) {
  struct Flow {
    uint16_t port;
    std::vector<size_t> capacities;  // per packet: 200 is the short class, 1600 is not
    bool priority = false;
    bool blocked = false;
  };
  struct Case {
    const char* name;
    std::vector<Flow> flows;
    std::map<uint16_t, size_t> left;
  };
  const size_t s = 200, m = 1600;
  // What remains follows from the rows: the first loses 5 and 3 packets, 8 in all, and keeps one
  // in each flow. In the last row the three short packets at the head go, then the 1600-byte
  // buffer at the front stops the drops, because freeing it would not help the short class.
  for (const Case& c : std::vector<Case>{
           {"largest first, down to two, then one by one",
            {{1, {s, s, s, s, s, s}}, {2, {s, s, s, s}}},
            {{1, 1}, {2, 1}}},
           {"a long queue of another class is left alone", {{1, {s, s, s, s}}, {3, {m, m, m, m, m}}}, {{1, 0}, {3, 5}}},
           {"priority flows after normal flows with more than two",
            {{1, {s, s}}, {2, {s, s, s, s, s}, true}},
            {{1, 0}, {2, 2}}},
           {"the blocked list is spared", {{4, {s, s, s, s, s, s}, false, true}, {1, {s, s, s}}}, {{1, 0}, {4, 6}}},
           {"drops stop at a head of another class", {{1, {s, s, s, m, m}}, {3, {m}}}, {{1, 2}, {3, 1}}},
       }) {
    MultiFlowCodelQueue queue;
    queue.SetEnabled(false);  // no drops while the rows are set up
    for (const Flow& flow : c.flows) {
      if (flow.priority) queue.SetFlowPriority(Key(flow.port), true);
      for (size_t capacity : flow.capacities) {
        MultiFlowCodelQueue::QueueFlags flags;
        queue.EnqueuePacket(Pkt(flow.port, 150, capacity).get(), flags, Now());
      }
      // A filter that refuses this flow moves it to the blocked list. In that row the flow is the
      // first one filled, so nothing else is waiting and the dequeue returns empty.
      if (flow.blocked) {
        PacketDeque out;
        const uint16_t port = flow.port;
        queue.DequeuePackets(
            out, 100000, 100, [port](const Packet* p) { return PortOf(p) != port; }, Now());
        ASSERT_TRUE(out.empty()) << c.name;
      }
    }
    // Pressure starts after the row is built and lasts until the end of the loop body. Drops are
    // enabled again just before the direct call, so the counts below come from that call.
    GlobalPoolPressure pressure;
    queue.SetEnabled(true);
    queue.DropPacketsFromLargestQueues();
    size_t dropped = 0;
    for (const Flow& flow : c.flows) {
      EXPECT_EQ(queue.FlowQueueSize(Key(flow.port)), c.left.at(flow.port)) << c.name << ", flow " << flow.port;
      dropped += flow.capacities.size() - c.left.at(flow.port);
    }
    // The packets missing from the flows must equal the drop counter; a packet lost without being
    // counted would show here.
    EXPECT_EQ(queue.TotalDropped(), dropped) << c.name;
  }
}

TEST_F(MultiFlowCodelQueueTest, EnqueueUnderPoolPressureMarksTheFlow) {
  Fill(1, 1);
  EXPECT_FALSE(queue_.GetStreamStats(Key(1)).pressure);
  {
    GlobalPoolPressure pressure;
    Fill(1, 1, 1500);
    EXPECT_TRUE(queue_.GetStreamStats(Key(1)).pressure);
    // The reset sets the pressure mark from the present state of the pool rather than clearing it,
    // so a flow stays marked while the shortage lasts.
    queue_.ResetStats(Key(1));
    EXPECT_TRUE(queue_.GetStreamStats(Key(1)).pressure) << "the pool is still short";
  }
  // The pressure object is gone with its scope, so this reset clears the mark along with the byte
  // counts. A flow that does not exist, here 77, reads as zeros.
  queue_.ResetStats(Key(1));
  EXPECT_FALSE(queue_.GetStreamStats(Key(1)).pressure);
  EXPECT_EQ(queue_.GetStreamStats(Key(1)).bytes_in, 0u);
  EXPECT_EQ(queue_.GetStreamStats(Key(77)).bytes_in, 0u);
}

// ---- A blocked transport.

TEST_F(MultiFlowCodelQueueTest, PriorityCongestionDropsAlternateBetweenTheTwoLargestNormalFlows) {
  // Two normal flows that have sent (3 packets each), then hold 5 and 4 packets.
  Fill(1, 8);
  Fill(2, 7);
  queue_.UpdateTunnelBandwidthEstimate(40000000, 1500);
  // Six reads of one packet each alternate between the flows and take three from both, which
  // leaves 8 - 3 = 5 and 7 - 3 = 4. The quantum of 1500 pays for exactly one packet per turn.
  for (int i = 0; i < 6; ++i) {
    PacketDeque out;
    queue_.DequeuePackets(out, 1500, 1, {}, Now());
  }
  ASSERT_EQ(queue_.size(), 9u);
  // Closes the cycle before the transport is blocked. The priority packet arrives afterwards and
  // is the one whose waiting time drives the drops.
  queue_.FinishDequeueCycle(Now());
  queue_.SetFlowPriority(Key(3), true);
  Fill(3, 1);

  queue_.SetTransportBlocked();
  EXPECT_FALSE(queue_.transport_blocked()) << "the work is posted";
  thread_.ProcessMessages(0);
  EXPECT_TRUE(queue_.transport_blocked());

  // The priority head is above target from 85 ms on; after one interval (100 ms) above it,
  // the first drop; then by the drop law's spacing, from the larger flow other than the last.
  std::vector<std::pair<int, uint16_t>> drops;  // (ms, flow)
  size_t left1 = 5, left2 = 4;
  // The sizes are compared after each millisecond, so a drop is recorded with the exact time at
  // which it happened.
  for (int ms = 1; ms <= 400; ++ms) {
    Advance(1);
    if (queue_.FlowQueueSize(Key(1)) < left1) drops.push_back({ms, 1});
    if (queue_.FlowQueueSize(Key(2)) < left2) drops.push_back({ms, 2});
    left1 = queue_.FlowQueueSize(Key(1));
    left2 = queue_.FlowQueueSize(Key(2));
  }
  ASSERT_GE(drops.size(), 3u);
  // The times add up as 85 + 100 = 185, then 285, then 285 + 70 = 355, as 100 divided by the root
  // of 2 is about 70.7. Flow 1 holds 5 against 4 and loses the first. At 4 against 4 the second
  // comes from flow 2, because flow 1 gave the last one, and the third from flow 1, now the
  // larger.
  EXPECT_EQ(drops[0], (std::pair<int, uint16_t>{185, 1})) << "one interval after the head passed the target";
  EXPECT_EQ(drops[1], (std::pair<int, uint16_t>{285, 2}));
  EXPECT_EQ(drops[2], (std::pair<int, uint16_t>{355, 1})) << "interval / sqrt(2) later";
  EXPECT_EQ(queue_.NonPriorityDropped(), drops.size());
  EXPECT_EQ(queue_.FlowQueueSize(Key(3)), 1u) << "the priority packet stays";
  EXPECT_EQ(queue_.TotalDropped(), queue_.NonPriorityDropped());

  // Unblocking is posted as well, so the messages are run before the count is read; otherwise a
  // drop could still fall between the two.
  queue_.SetTransportUnblocked();
  thread_.ProcessMessages(0);
  const uint64_t dropped = queue_.NonPriorityDropped();
  Advance(300);
  EXPECT_EQ(queue_.NonPriorityDropped(), dropped) << "no drops once unblocked";
}

TEST_F(MultiFlowCodelQueueTest, EndOfCycleWithProgressEndsTheBlock) {
  struct Case {
    const char* name;
    int dequeued, requeued;
    bool blocked_after;
  };
  // Progress is what was taken out less what came back: 10 - 3 leaves 7 packets sent and ends the
  // block, while 3 - 3 and 0 mean that nothing got through and it stays.
  for (const Case& c : std::vector<Case>{
           {"10 out, 3 back", 10, 3, false}, {"3 out, 3 back", 3, 3, true}, {"nothing out", 0, 0, true}}) {
    MultiFlowCodelQueue queue;
    queue.Initialize(&thread_);
    MultiFlowCodelQueue::QueueFlags flags;
    for (int i = 0; i < 12; ++i) queue.EnqueuePacket(Pkt(1).get(), flags, Now());
    queue.SetTransportBlocked();
    thread_.ProcessMessages(0);
    ASSERT_TRUE(queue.transport_blocked()) << c.name;
    PacketDeque out;
    if (c.dequeued) queue.DequeuePackets(out, 100000, c.dequeued, {}, Now());
    ASSERT_EQ(out.size(), static_cast<size_t>(c.dequeued)) << c.name;
    PacketDeque back;
    // Hands back the last packets of the batch in their order, here those at 7, 8 and 9 of 10, as
    // a transport that accepted the first seven would.
    for (int i = 0; i < c.requeued; ++i) back.push_back(out[out.size() - c.requeued + i]);
    queue.RequeuePackets(back, false);
    queue.FinishDequeueCycle(Now());
    EXPECT_EQ(queue.transport_blocked(), c.blocked_after) << c.name;
  }
}

TEST_F(MultiFlowCodelQueueTest, StallAndBlockedTimeBetweenCycles) {
  struct Case {
    const char* name;
    bool block_in_gap;
    bool credit_window;
    uint32_t stall, blocked;
  };
  for (const Case& c : std::vector<Case>{{"a quiet gap is stall time", false, false, 40, 0},
                                         {"a blocked gap is not", true, false, 0, 0},
                                         {"a blocked gap in a failover window is blocked time", true, true, 0, 40}}) {
    MultiFlowCodelQueue queue;
    queue.Initialize(&thread_);
    MultiFlowCodelQueue::QueueFlags flags;
    queue.EnqueuePacket(Pkt(1).get(), flags, Now());
    // The end of a cycle starts the gap, and the first dequeue afterwards closes it, so the 40 ms
    // between them are what gets accounted.
    queue.FinishDequeueCycle(Now());
    if (c.credit_window) queue.CreditFailoverBlock(0, 1000);
    if (c.block_in_gap) queue.SetTransportBlocked();
    // Runs both posted changes before the clock moves, so the block and the window cover the whole
    // gap of 40 ms.
    thread_.ProcessMessages(0);
    clock_.AdvanceTimeMillis(40);
    PacketDeque out;
    queue.DequeuePackets(out, 100000, 100, {}, Now());
    EXPECT_EQ(queue.stall_accumulator(), c.stall) << c.name;
    EXPECT_EQ(queue.blocked_accumulator(), c.blocked) << c.name;
    // The second dequeue of the cycle adds nothing.
    clock_.AdvanceTimeMillis(10);
    queue.DequeuePackets(out, 100000, 100, {}, Now());
    EXPECT_EQ(queue.stall_accumulator(), c.stall) << c.name;
    queue.SetTransportUnblocked();
    thread_.ProcessMessages(0);
  }
}

TEST_F(MultiFlowCodelQueueTest, FailoverCreditRows) {
  struct Case {
    const char* name;
    int blocked_ms;
    bool unblock;
    int after_ms;
    uint32_t credited;
  };
  // The whole block of 300 ms is credited, not reduced by the time since it ended. A block that
  // ended up to 250 ms ago still counts, one that ended 251 ms ago gives nothing, and one still
  // running counts up to now.
  for (const Case& c : std::vector<Case>{{"block ended 100 ms ago", 300, true, 100, 300},
                                         {"block ended 250 ms ago", 300, true, 250, 300},
                                         {"block ended 251 ms ago", 300, true, 251, 0},
                                         {"still blocked", 300, false, 0, 300}}) {
    MultiFlowCodelQueue queue;
    queue.Initialize(&thread_);
    queue.SetTransportBlocked();
    thread_.ProcessMessages(0);
    clock_.AdvanceTimeMillis(c.blocked_ms);
    if (c.unblock) {
      queue.SetTransportUnblocked();
      thread_.ProcessMessages(0);
    }
    clock_.AdvanceTimeMillis(c.after_ms);
    queue.CreditFailoverBlock(150, 400);
    // The credit is applied on the thread, not in the call, so a reader that looks at once still
    // sees 0.
    EXPECT_EQ(queue.blocked_accumulator(), 0u) << c.name << ": the work is posted";
    thread_.ProcessMessages(0);
    EXPECT_EQ(queue.blocked_accumulator(), c.credited) << c.name;
    queue.SetTransportUnblocked();
    thread_.ProcessMessages(0);
  }
}

TEST_F(MultiFlowCodelQueueTest, FlowQueuesDropNothingWhileTheSenderStarts) {
  EXPECT_FALSE(queue_.sender_starting());
  queue_.SetSenderStarting(true);
  EXPECT_TRUE(queue_.sender_starting());
  // Within a dequeue cycle, so that the wait is no stall of the tunnel's and earns no credit.
  EXPECT_EQ(Serve(1), std::vector<uint16_t>{0});
  Fill(1, 10);
  Advance(150);
  // The packets have waited 150 ms and would normally lead to a drop, but while the sender starts
  // both reads just deliver, which leaves 10 - 2 = 8.
  EXPECT_EQ(Serve(2, 1500), (std::vector<uint16_t>{1, 1}));
  EXPECT_EQ(queue_.TotalDropped(), 0u) << "heads 150 ms old, an interval of 100";
  EXPECT_EQ(queue_.size(), 8u);

  queue_.SetSenderStarting(false);
  // The same old packets are judged again from here on: this read drops one and delivers another,
  // so the size goes from 8 to 6.
  EXPECT_EQ(Serve(1, 1500), std::vector<uint16_t>{1});
  EXPECT_EQ(queue_.TotalDropped(), 1u) << "past the start";
  EXPECT_EQ(queue_.size(), 6u);
}

// A round-trip probe of the tunnel's connection, or the resend of a lost connection's flight,
// holds the flows back for a while: the time held is not blamed on their queues, the waits
// before and after it are.
TEST_F(MultiFlowCodelQueueTest, TheSendersHoldIsNotBlamedOnTheFlowQueues) {
  struct Case {
    const char* name;
    // Waits of the queued packets before, during and after the hold.
    int before_ms, held_ms, after_ms;
    bool released;
    uint64_t dropped;
    // The hold came with a lost connection: the law waits 16 intervals from its start.
    bool lost_connection = false;
  };
  // Interval 100 ms, target 85 ms.
  for (const Case& c : std::vector<Case>{{"no hold, heads 150 ms old", 150, 0, 0, true, 1},
                                         {"held throughout", 0, 150, 0, false, 0},
                                         {"held from the 60th ms on", 60, 90, 0, false, 0},
                                         {"held 100 of 150 ms", 25, 100, 25, true, 0},
                                         {"held 40 of 150 ms", 50, 40, 60, true, 1},
                                         {"held 40 ms before the packets came", -40, 40, 150, true, 1},
                                         {"a lost connection held 40 of 150 ms", 50, 40, 60, true, 0, true},
                                         {"a lost connection's hold 1599 ms before", -1449, 40, 150, true, 0, true},
                                         {"a lost connection's hold 1600 ms before", -1450, 40, 150, true, 1, true}}) {
    MultiFlowCodelQueue queue;
    queue.Initialize(&thread_);
    // Within a dequeue cycle, so that the wait is no stall of the tunnel's and earns no credit.
    PacketDeque out;
    queue.DequeuePackets(out, 100000, 100, {}, Now());
    // A negative value places the hold before the packets arrive: -1449 with 40 held means a hold
    // of 40 ms, then 1409 ms of waiting, and then the enqueue.
    if (c.before_ms < 0) {
      queue.SetSenderHeld(true, c.lost_connection, Now());
      Advance(c.held_ms);
      queue.SetSenderHeld(false, false, Now());
      Advance(-c.before_ms - c.held_ms);
    }
    MultiFlowCodelQueue::QueueFlags flags;
    for (int i = 0; i < 10; ++i) queue.EnqueuePacket(Pkt(1).get(), flags, Now());
    if (c.before_ms >= 0) {
      Advance(c.before_ms);
      if (c.held_ms > 0) queue.SetSenderHeld(true, c.lost_connection, Now());
      EXPECT_EQ(queue.sender_held(), c.held_ms > 0) << c.name;
      Advance(c.held_ms);
      // Rows that do not release leave the hold in force during the dequeue, which checks that a
      // hold still running is taken off as well.
      if (c.released) queue.SetSenderHeld(false, false, Now());
    }
    Advance(c.after_ms);
    queue.DequeuePackets(out, 1500, 100, {}, Now());
    // One packet comes out in each row; where the head was dropped, it is the one behind it.
    EXPECT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(queue.TotalDropped(), c.dropped) << c.name;
  }
}

// A refused batch (here one packet, often an aggregate of several segments) goes back ahead
// of its flow but had left the queue: the drop that the flow's old packets call for takes the
// first one behind it.
TEST_F(MultiFlowCodelQueueTest, ADropTakesTheFlowsPacketBehindARefusedBatch) {
  // Within a dequeue cycle, so that the wait is no stall of the tunnel's and earns no credit.
  EXPECT_EQ(Serve(1), std::vector<uint16_t>{0});
  Enqueue(Pkt(1, 1500, 0, 1));
  PacketDeque refused;
  queue_.DequeuePackets(refused, 100000, 100, {}, Now());
  ASSERT_EQ(refused.size(), 1u);
  for (uint16_t tag : {2, 3}) Enqueue(Pkt(1, 1500, 0, tag));
  // Tag 1 goes back in front, so the flow now reads 1, 2, 3. It is the oldest, but it has already
  // been through the queue once.
  queue_.RequeuePackets(refused, false);
  Advance(150);
  // By the time tag 4 is in, tag 2 has been dropped, so the flow holds 1, 3 and 4.
  Enqueue(Pkt(1, 1500, 0, 4));
  EXPECT_EQ(queue_.TotalDropped(), 1u) << "packets 150 ms old, an interval of 100";
  EXPECT_EQ(queue_.FlowQueueSize(Key(1)), 3u);
  // The dequeue's drop law judges the next old one likewise, and the refused packet leaves first.
  PacketDeque out;
  queue_.DequeuePackets(out, 100000, 100, {}, Now());
  std::vector<uint16_t> tags;
  for (size_t i = 0; i < out.size(); ++i) tags.push_back(out[i]->GetFlowSequenceNumber());
  // Tag 1 leaves first, tag 3 is dropped as the next old packet behind it, and tag 4, which has
  // just arrived, follows. That makes two drops in total.
  EXPECT_EQ(tags, (std::vector<uint16_t>{1, 4}));
  EXPECT_EQ(queue_.TotalDropped(), 2u);
}

TEST_F(MultiFlowCodelQueueTest, PostedTransportWorkIsDroppedWhenTheQueueIsGone) {
  auto queue = std::make_unique<MultiFlowCodelQueue>();
  queue->Initialize(&thread_);
  queue->SetTransportBlocked();
  queue->CreditFailoverBlock(1, 2);
  // Two pieces of posted work are still waiting on the thread when the queue is destroyed. They
  // must not touch it when the messages run, and the longer advance gives delayed work the same
  // chance to do so. The test passes by getting through this without a crash.
  queue.reset();
  thread_.ProcessMessages(0);
  Advance(100);
}

TEST_F(MultiFlowCodelQueueTest, ClearQueueDropsEverythingAndTheCongestionCheck) {
  LogCapture log;
  Fill(1, 8);
  Fill(2, 7);
  // Both normal flows have to have sent something before the block, as in the priority congestion
  // test, so that they hold packets that the pending check could drop.
  for (int i = 0; i < 6; ++i) Serve(1, 1500);
  queue_.SetFlowPriority(Key(3), true);
  Fill(3, 1);
  queue_.SetTransportBlocked();
  thread_.ProcessMessages(0);
  EXPECT_EQ(thread_.size(), 1u) << "the congestion check is pending";
  queue_.ClearQueue();
  // The delayed check is cancelled together with the packets. If it stayed, it would later run
  // against a queue that has been emptied or filled afresh.
  EXPECT_EQ(thread_.size(), 0u);
  EXPECT_TRUE(log.Contains("Clearing read queue"));
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(queue_.Bytes(), 0u);
  EXPECT_EQ(queue_.NumQueues(), 0u);
  EXPECT_FALSE(queue_.HasMoreToRead(false));
  Fill(1, 5);
  // All five packets leave in the first dequeue, as the flow is alone and 7500 bytes fit the
  // budget. A stale list entry from before the clearing would show up as another flow or an extra
  // turn.
  EXPECT_EQ(Serve(2), (std::vector<uint16_t>{1, 0})) << "the lists start afresh";
}

// ---- Two threads.

// "tun-rx" enqueues numbered packets of 8 flows while the packet thread dequeues, sometimes
// gives a batch back, and turns half the flows priority midway. Every packet comes out once,
// in its flow's order, or is counted dropped.
TEST(MultiFlowCodelQueueThreadsTest, EveryPacketOnceInFlowOrderOrCountedDropped) {
  constexpr int kFlows = 8;
  constexpr int kPerFlow = 3000;
  constexpr int kTotal = kFlows * kPerFlow;
  MultiFlowCodelQueue queue;
  queue.UpdateTunnelBandwidthEstimate(20000000, 1500);
  std::atomic<bool> producer_done{false};

  std::thread producer([&] {
    for (int i = 0; i < kPerFlow; ++i) {
      // One packet per flow in turn, with lengths from 200 to 900 bytes so that the flows use up
      // their credit at different rates. The number of the packet is its tag, and 2999 fits the 16
      // bits.
      for (int f = 0; f < kFlows; ++f) {
        rtc::scoped_refptr<Packet> packet =
            Pkt(static_cast<uint16_t>(1000 + f), 200 + 100 * f, 0, static_cast<uint16_t>(i));
        packet->GetPacketFlowIdUInt(false);
        MultiFlowCodelQueue::QueueFlags flags;
        queue.EnqueuePacket(packet.get(), flags, LatencyClock32());
      }
      // Keep the backlog bounded without a timer: wait for the reader, at most a second.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (queue.size() > 2000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    producer_done = true;
  });

  // Starts at -1 so that number 0 passes the test for a larger number than the last.
  std::vector<int> last(kFlows, -1);
  std::vector<int> delivered(kFlows, 0);
  int total_delivered = 0;
  int batches = 0;
  bool priority_set = false;
  // Bounds the loop, so that a packet that never comes out ends in failed checks below and not in
  // an endless run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Switches the even flows while packets are queued and the producer is still able to add more,
    // so that moving a flow between the lists is tested against a concurrent enqueue.
    if (!priority_set && total_delivered > kTotal / 2) {
      for (int f = 0; f < kFlows; f += 2) queue.SetFlowPriority(Key(static_cast<uint16_t>(1000 + f)), true);
      priority_set = true;
    }
    PacketDeque out;
    queue.DequeuePackets(out, 6000, 8, {}, LatencyClock32());
    if (!out.empty() && ++batches % 7 == 0) {
      queue.RequeuePackets(out, false);  // the send failed; they come again
      ASSERT_TRUE(out.empty());
      // A batch given back is not counted or checked now, since its packets will be read again;
      // counting them here would make them look like duplicates.
      continue;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      const int f = PortOf(out[i]) - 1000;
      ASSERT_GE(f, 0);
      ASSERT_LT(f, kFlows);
      const int n = out[i]->GetFlowSequenceNumber();
      // Gaps are allowed, as a packet may have been dropped, but a number that repeats or goes
      // backwards fails.
      ASSERT_GT(n, last[f]) << "flow " << f << " out of order or twice";
      last[f] = n;
      ++delivered[f];
      ++total_delivered;
      if (priority_set && f % 2 == 0 && n == kPerFlow - 1) {
        EXPECT_TRUE(out[i]->GetFlag(Packet::PRIORITY_PACKET));
      }
    }
    queue.FinishDequeueCycle(LatencyClock32());
    // The flag is read before the queue is tested: once the producer is done, an empty queue stays
    // empty. In the other order, a last packet could arrive between the two checks and be left
    // behind.
    if (producer_done && queue.empty()) break;
    if (out.empty()) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(queue.empty());
  // Nothing may be lost unseen: packets delivered and packets counted as dropped must add up to
  // all 24000.
  EXPECT_EQ(static_cast<uint64_t>(total_delivered) + queue.TotalDropped(), static_cast<uint64_t>(kTotal));
  EXPECT_TRUE(priority_set);
  // The sum above would also hold if nearly all packets were dropped, so more than 2400 must
  // really have been delivered.
  EXPECT_GT(total_delivered, kTotal / 10) << "not everything was dropped";
}

}  // namespace
}  // namespace brevanto
