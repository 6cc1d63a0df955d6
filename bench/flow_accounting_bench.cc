// The flow table's accounting of each packet and its once-a-second priority round.
// Allocations are counted by replacing this program's operator new.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "base/timefunc.h"
#include "bench/support/allocation_counter.h"
#include "net/base/flow_manager.h"
#include "net/base/multi_flow_codel_queue.h"
#include "net/base/rate_stats.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace {

using brevanto::FlowManager;
using brevanto::MultiFlowCodelQueue;
using brevanto::Packet;

void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A 1400-byte IPv4 UDP packet between 10.202.0.2:`local_port` and 203.0.113.5:`remote_port`
// (the reverse when `incoming`), with DSCP 46 and the priority flag when asked.
rtc::scoped_refptr<Packet> MakePacket(uint16_t local_port, uint16_t remote_port, bool incoming, bool priority) {
  const size_t ip_length = 1400;
  rtc::scoped_refptr<Packet> packet(new Packet(ip_length + Packet::HEADER_LENGTH + 100));
  uint8_t* ip = packet->GetPacketPayload();
  std::memset(ip, 0, ip_length);
  ip[0] = 0x45;
  ip[1] = 46 << 2;
  Put16(ip + 2, static_cast<uint16_t>(ip_length));
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t local[4] = {10, 202, 0, 2};
  const uint8_t remote[4] = {203, 0, 113, 5};
  std::memcpy(ip + 12, incoming ? remote : local, 4);
  std::memcpy(ip + 16, incoming ? local : remote, 4);
  Put16(ip + 20, incoming ? remote_port : local_port);
  Put16(ip + 22, incoming ? local_port : remote_port);
  Put16(ip + 24, static_cast<uint16_t>(ip_length - 20));
  packet->SetPayloadLength(ip_length);
  packet->CachePacketDataFields("");
  if (priority) packet->SetFlag(Packet::PRIORITY_PACKET, true);
  return packet;
}

// One packet accounted on a flow of an application with a DSCP value, among 1000 flows.
// Arguments: received, transport.
void BM_FlowAccounting_TrackUsage(benchmark::State& state) {
  const bool received = state.range(0) != 0;
  const bool transport = state.range(1) != 0;
  rtc::ScopedFakeClock clock;
  FlowManager manager;
  rtc::scoped_refptr<Packet> measured;
  for (uint16_t f = 0; f < 1000; ++f) {
    auto outgoing = MakePacket(static_cast<uint16_t>(20000 + f), 5004, false, false);
    manager.AssignFlow(outgoing.get(), nullptr);
    const uint64_t key = outgoing->GetPacketFlowIdUInt(false);
    manager.AssignAppToFlow(key, "Player", "");
    if (f == 500) {
      measured = received ? MakePacket(static_cast<uint16_t>(20000 + f), 5004, true, false) : outgoing;
      measured->SetFlowId(outgoing->GetFlowId());
    }
  }
  manager.TrackUsage(measured.get(), received, transport);
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    manager.TrackUsage(measured.get(), received, transport);
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_FlowAccounting_TrackUsage)
    ->ArgNames({"received", "transport"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});

// The priority round over 1000 tracked UDP flows with traffic in the last second, 100 of
// them marked streams, the queue attached. The clock stands still, so no flow ages out.
void BM_FlowAccounting_PriorityRound(benchmark::State& state) {
  const int flows = static_cast<int>(state.range(0));
  rtc::ScopedFakeClock clock;
  rtc::AutoThread thread;
  MultiFlowCodelQueue queue;
  queue.Initialize(&thread);
  FlowManager manager;
  manager.SetMultiFlowCodelQueue(&queue);
  for (int f = 0; f < flows; ++f) {
    auto packet = MakePacket(static_cast<uint16_t>(20000 + f), 5004, false, f % 10 == 0);
    manager.AssignFlow(packet.get(), nullptr);
    MultiFlowCodelQueue::QueueFlags flags;
    queue.EnqueuePacket(packet.get(), flags, brevanto::LatencyClock32());
  }
  size_t streams = 0;
  for (auto _ : state) {
    brevanto::RateStats stats = manager.TrackPriorityFlows();
    streams = stats.active_streams;
    benchmark::DoNotOptimize(stats);
  }
  state.counters["tracked"] = static_cast<double>(manager.tracked_count());
  state.counters["streams"] = static_cast<double>(streams);
  manager.SetMultiFlowCodelQueue(nullptr);
}
BENCHMARK(BM_FlowAccounting_PriorityRound)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
