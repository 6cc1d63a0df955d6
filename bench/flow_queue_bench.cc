// The per-packet costs of the flow table, the reordering buffer and the multi-flow CoDel
// queue in steady state. Allocations are counted by replacing this program's operator new.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "base/timefunc.h"
#include "bench/support/allocation_counter.h"
#include "net/base/flow_manager.h"
#include "net/base/multi_flow_codel_queue.h"
#include "net/base/packet_deque.h"
#include "rtc_base/thread.h"
#include "webrtc/packet_reordering_buffer.h"

namespace {

using brevanto::FlowManager;
using brevanto::MultiFlowCodelQueue;
using brevanto::Packet;
using brevanto::PacketDeque;
using brevanto::PacketOptimizationFeatures;
using brevanto::PacketReorderingBuffer;

void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A packet of `length` bytes in all (tunnel header included) carrying an IPv4 UDP packet from
// 10.202.0.2:`local_port` to 203.0.113.5:6000, or the reverse when `incoming`.
rtc::scoped_refptr<Packet> MakePacket(size_t length, uint16_t local_port, bool incoming = false) {
  rtc::scoped_refptr<Packet> packet(new Packet(length + 100));
  const size_t ip_length = length - Packet::HEADER_LENGTH;
  uint8_t* ip = packet->GetPacketPayload();
  std::memset(ip, 0, ip_length);
  ip[0] = 0x45;
  Put16(ip + 2, static_cast<uint16_t>(ip_length));
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t local[4] = {10, 202, 0, 2};
  const uint8_t remote[4] = {203, 0, 113, 5};
  std::memcpy(ip + 12, incoming ? remote : local, 4);
  std::memcpy(ip + 16, incoming ? local : remote, 4);
  Put16(ip + 20, incoming ? 6000 : local_port);
  Put16(ip + 22, incoming ? local_port : 6000);
  Put16(ip + 24, static_cast<uint16_t>(ip_length - 20));
  packet->SetPayloadLength(ip_length);
  // As the tunnel reader leaves it.
  packet->CachePacketDataFields("");
  return packet;
}

// ---- Flow table.

// A table of `flows` flows; each iteration numbers a packet of one of them in turn.
void BM_FlowQueue_AssignFlow(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const int flows = static_cast<int>(state.range(1));
  FlowManager manager;
  std::vector<rtc::scoped_refptr<Packet>> packets;
  std::vector<uint64_t> keys;
  for (int f = 0; f < flows; ++f) {
    packets.push_back(MakePacket(length, static_cast<uint16_t>(1024 + f)));
    keys.push_back(packets.back()->GetPacketFlowIdUInt(false));
    manager.AssignFlow(packets.back().get(), keys.back(), nullptr);
    manager.TrackUsage(packets.back().get(), false, false);
  }
  PacketOptimizationFeatures features;
  size_t next = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    Packet* packet = packets[next].get();
    packet->SetFlowId(0);
    packet->SetFlowSequenceNumber(0);
    manager.AssignFlow(packet, keys[next], &features);
    benchmark::DoNotOptimize(features);
    if (++next == packets.size()) next = 0;
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_FlowQueue_AssignFlow)->Args({1400, 1})->Args({100, 1})->Args({1400, 10000})->Args({100, 10000});

// Incoming packets of known flows (the key cached on the packet, as after the reader).
void BM_FlowQueue_ReceivedOnFlow(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const int flows = static_cast<int>(state.range(1));
  FlowManager manager;
  std::vector<rtc::scoped_refptr<Packet>> packets;
  for (int f = 0; f < flows; ++f) {
    auto out = MakePacket(length, static_cast<uint16_t>(1024 + f));
    manager.AssignFlow(out.get(), nullptr);
    packets.push_back(MakePacket(length, static_cast<uint16_t>(1024 + f), true));
    packets.back()->SetFlowId(out->GetFlowId());
    packets.back()->GetPacketFlowIdUInt(true);
  }
  size_t next = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    manager.ReceivedOnFlow(packets[next].get(), false);
    if (++next == packets.size()) next = 0;
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_FlowQueue_ReceivedOnFlow)->Args({1400, 1})->Args({100, 1})->Args({1400, 10000})->Args({100, 10000});

// ---- Reordering buffer.

struct Consumer : public sigslot::has_slots<> {
  void OnDeliver(Packet*, int* result) {
    if (result) *result = 0;
    ++delivered;
  }
  uint64_t delivered = 0;
};

// Packets of one flow in number order, or as two links deliver them: every other packet takes
// a link that is `lag` packets slower.
void ReorderRun(benchmark::State& state, int lag) {
  const size_t length = static_cast<size_t>(state.range(0));
  rtc::AutoThread thread;
  PacketReorderingBuffer buffer;
  Consumer consumer;
  buffer.SignalDeliverPacket.connect(&consumer, &Consumer::OnDeliver);
  // The arrival order of numbers 1 to 256, repeating (sequence numbers wrap on their own).
  std::vector<uint16_t> order;
  {
    std::vector<uint16_t> slow;
    for (uint16_t n = 1; n <= 256; ++n) {
      if (lag > 0 && n % 2 == 0) {
        slow.push_back(n);
      } else {
        order.push_back(n);
      }
      while (!slow.empty() && order.size() >= static_cast<size_t>(lag) && slow.front() + lag <= order.back()) {
        order.push_back(slow.front());
        slow.erase(slow.begin());
      }
    }
    order.insert(order.end(), slow.begin(), slow.end());
  }
  std::vector<rtc::scoped_refptr<Packet>> packets;
  for (size_t i = 0; i < 64; ++i) packets.push_back(MakePacket(length, 5000, true));
  for (auto& packet : packets) packet->SetFlowId(1);
  uint16_t base = 0;
  size_t position = 0;
  size_t slot = 0;
  int64_t before = 0;
  uint64_t iterations = 0;
  // The receive time, as the connection stamps it; read once per 256 packets here.
  uint16_t received_at = brevanto::LatencyClock();
  for (auto _ : state) {
    if (iterations++ == 1024) before = brevanto_bench::AllocationCount();  // after the rings have grown
    Packet* packet = packets[slot].get();
    // A packet still held by the buffer is not reused: there are 64, at most `lag` wait.
    packet->SetFlowSequenceNumber(static_cast<uint16_t>(base + order[position]));
    packet->SetFlags(0);
    packet->SetRxTime(received_at);
    buffer.InsertPacket(packet);
    if (++slot == packets.size()) slot = 0;
    if (++position == order.size()) {
      position = 0;
      base = static_cast<uint16_t>(base + 256);
      received_at = brevanto::LatencyClock();
    }
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  state.counters["delivered"] = benchmark::Counter(static_cast<double>(consumer.delivered) /
                                                   static_cast<double>(std::max<uint64_t>(iterations, 1)));
}

void BM_FlowQueue_ReorderInOrder(benchmark::State& state) { ReorderRun(state, 0); }
BENCHMARK(BM_FlowQueue_ReorderInOrder)->Arg(1400)->Arg(100);

void BM_FlowQueue_ReorderTwoLinks(benchmark::State& state) { ReorderRun(state, 8); }
BENCHMARK(BM_FlowQueue_ReorderTwoLinks)->Arg(1400)->Arg(100);

// The acknowledgements of one outgoing packet while 64 flows have one pending.
void BM_FlowQueue_PendingAcks(benchmark::State& state) {
  const int flows = static_cast<int>(state.range(0));
  rtc::AutoThread thread;
  PacketReorderingBuffer buffer;
  Consumer consumer;
  buffer.SignalDeliverPacket.connect(&consumer, &Consumer::OnDeliver);
  for (int f = 1; f <= flows; ++f) {
    auto packet = MakePacket(100, static_cast<uint16_t>(5000 + f), true);
    packet->SetFlowId(static_cast<uint16_t>(f));
    packet->SetFlowSequenceNumber(1);
    buffer.InsertPacket(packet.get());
  }
  PacketReorderingBuffer::PendingAckList out;
  out.reserve(flows + 1);
  uint16_t current = 1;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    buffer.pending_acks(out, current, 0);
    benchmark::DoNotOptimize(out.data());
    if (++current > flows) current = 1;
  }
  ReportAllocations(state, before);
  state.counters["entries"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FlowQueue_PendingAcks)->Arg(64);

// ---- Multi-flow queue.

// One packet in and one out per iteration, on one thread, with a steady backlog of 4 packets
// per flow; with `priority`, the first flow is a priority flow.
void BM_FlowQueue_MultiFlowEnqueueDequeue(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const int flows = static_cast<int>(state.range(1));
  const bool priority = state.range(2) != 0;
  MultiFlowCodelQueue queue;
  queue.UpdateTunnelBandwidthEstimate(1000000000, 1500);
  const uint32_t now = brevanto::LatencyClock32();
  std::vector<rtc::scoped_refptr<Packet>> packets;
  for (int f = 0; f < flows; ++f) {
    for (int i = 0; i < 4; ++i) {
      packets.push_back(MakePacket(length, static_cast<uint16_t>(1024 + f)));
      packets.back()->GetPacketFlowIdUInt(false);
    }
  }
  if (priority) queue.SetFlowPriority(packets[0]->GetPacketFlowIdUInt(false), true);
  MultiFlowCodelQueue::QueueFlags flags;
  // Three of each flow's four packets wait; the fourth goes round.
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i % 4 != 3) queue.EnqueuePacket(packets[i].get(), flags, now);
  }
  PacketDeque out;
  out.reserve(16);
  std::vector<Packet*> spare;
  for (size_t i = 3; i < packets.size(); i += 4) spare.push_back(packets[i].get());
  size_t next = 0;
  uint32_t cycle = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    queue.EnqueuePacket(spare[next], flags, now);
    queue.DequeuePackets(out, 100000, 1, {}, now);
    if (out.empty()) {
      state.SkipWithError("a dequeue gave nothing");
      break;
    }
    // The dequeued packet is the next spare one.
    spare[next] = out.front();
    out.clear();
    if (++next == spare.size()) next = 0;
    if ((++cycle & 31) == 0) queue.FinishDequeueCycle(now);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_FlowQueue_MultiFlowEnqueueDequeue)
    ->Args({1400, 1, 0})
    ->Args({100, 1, 0})
    ->Args({1400, 256, 0})
    ->Args({100, 256, 0})
    ->Args({1400, 256, 1})
    ->Args({100, 256, 1});

// A producer thread enqueues while the consumer (this thread) dequeues in batches of up to 64,
// as "tun-rx" and the packet thread do.
void BM_FlowQueue_TwoThreads(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  constexpr int kFlows = 16;
  constexpr int kPerFlow = 64;
  constexpr size_t kBacklog = 512;
  for (auto _ : state) {
    state.PauseTiming();
    MultiFlowCodelQueue queue;
    // A 100 Mbit/s tunnel: a flow's turn is a millisecond of it, 12500 bytes.
    queue.UpdateTunnelBandwidthEstimate(100000000, 15000);
    std::vector<rtc::scoped_refptr<Packet>> packets;
    for (int f = 0; f < kFlows; ++f) {
      for (int i = 0; i < kPerFlow; ++i) {
        packets.push_back(MakePacket(length, static_cast<uint16_t>(1024 + f)));
        packets.back()->GetPacketFlowIdUInt(false);
      }
    }
    constexpr uint64_t kTotal = 1000000;
    std::atomic<uint64_t> taken{0};
    // One time for both sides: the run measures the queue's work, not CoDel's drops.
    const uint32_t now = brevanto::LatencyClock32();
    state.ResumeTiming();
    std::thread producer([&] {
      MultiFlowCodelQueue::QueueFlags flags;
      for (uint64_t n = 0; n < kTotal; ++n) {
        // Reuse a packet only once the consumer has taken it; bounded by the backlog.
        while (n - taken.load(std::memory_order_acquire) >= kBacklog) std::this_thread::yield();
        Packet* packet = packets[n % packets.size()].get();
        queue.EnqueuePacket(packet, flags, now);
      }
    });
    PacketDeque out;
    out.reserve(64);
    uint64_t received = 0;
    uint64_t dropped = 0;
    while (received + dropped < kTotal) {
      // One cycle: reads until 64 packets went or nothing is left, as a batch for the channel.
      uint64_t cycle = 0;
      size_t got = 0;
      do {
        queue.DequeuePackets(out, 100000, 32, {}, now);
        got = out.size();
        cycle += got;
        out.clear();
      } while (got > 0 && cycle < 64);
      received += cycle;
      queue.FinishDequeueCycle(now);
      if (cycle == 0) {
        // Nothing to read: the packet thread would wait for SignalReadsAvailable.
        dropped = queue.TotalDropped();
        std::this_thread::yield();
      }
      taken.store(received + dropped, std::memory_order_release);
    }
    producer.join();
    state.counters["dropped"] = static_cast<double>(queue.TotalDropped());
    state.SetItemsProcessed(state.items_processed() + static_cast<int64_t>(kTotal));
  }
}
BENCHMARK(BM_FlowQueue_TwoThreads)->Arg(1400)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
