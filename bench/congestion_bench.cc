// The per-connection congestion controller and the per-flow CoDel queue at steady state.
// Every benchmark reports the heap allocations it made per packet ("allocs"), counted by this
// program's operator new.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "bench/support/allocation_counter.h"
#include "net/base/codel_queue.h"
#include "net/base/packet_deque.h"
#include "net/bbr_congestion_control.h"

namespace {

using brevanto::BBRCongestionControl;
using brevanto::CodelQueue;
using brevanto::Packet;
using brevanto::PacketDeque;

constexpr uint32_t kPacket = 1400;
constexpr double kSendRate = 6250000;  // 50 Mbit/s

void ReportAllocations(benchmark::State& state, int64_t before, int64_t per_iteration = 1) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * per_iteration);
}

// A controller that has found a 50 Mbit/s path with a 40 ms RTT and probes it: rounds of 40 ms
// that each carry 250,000 bytes, a queue that adds 20 ms once the minimum is known (which ends
// startup on the plateau), and a pacing period every second. One round's packets stay in
// flight; the first of them is the round's marker.
struct SettledController {
  static constexpr int kPerRound = 178;
  static constexpr uint16_t kRoundLatency = 60;

  BBRCongestionControl bbr;
  uint16_t now = 60000;
  int in_flight = 0;
  bool marker_in_flight = false;
  int rounds = 0;

  SettledController() {
    Packet::JUMBO_PACKET_LENGTH = 15000;
    for (int round = 0; round < 400; ++round) Round();
  }

  void Round() {
    now = static_cast<uint16_t>(now + 40);
    const uint16_t latency = rounds < 20 ? 40 : kRoundLatency;
    for (int i = 0; i < 8; ++i) bbr.OnRttSample(now, latency - 4, latency, 2, kSendRate);
    // The last round's marker ends it; this round's packets go out before the rest of the
    // last round is acknowledged, so the flight never drains.
    if (in_flight > 0) {
      bbr.OnPacketAcked(now, kPacket, kSendRate, latency, marker_in_flight);
      --in_flight;
    }
    const int acknowledge = in_flight;
    for (int i = 0; i < kPerRound; ++i) {
      const bool marker = bbr.OnPacketSent(kPacket);
      if (i == 0) marker_in_flight = marker;
    }
    for (int i = 0; i < acknowledge; ++i) bbr.OnPacketAcked(now, kPacket, kSendRate, latency, false);
    in_flight = kPerRound;
    if (++rounds % 25 == 0) bbr.ClearPacingWindow(kSendRate);
  }

  // Acknowledges the marker that is in flight, ending the round.
  void EndRound() {
    bbr.OnPacketAcked(now, kPacket, kSendRate, kRoundLatency, marker_in_flight);
    marker_in_flight = false;
    --in_flight;
  }
};

// One packet sent and one acknowledged, neither ending a round: the round's marker stays in
// flight throughout.
void BM_Congestion_SentAndAcked(benchmark::State& state) {
  SettledController c;  // its marker stays in flight
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.bbr.OnPacketSent(kPacket));
    c.bbr.OnPacketAcked(c.now, kPacket, kSendRate, SettledController::kRoundLatency, false);
  }
  ReportAllocations(state, before);
  state.counters["probing"] = c.bbr.BaseWindowGain() == 1.1f ? 1 : 0;
  state.counters["window"] = c.bbr.GetCongestionWindow();
}
BENCHMARK(BM_Congestion_SentAndAcked);

void BM_Congestion_RttSample(benchmark::State& state) {
  SettledController c;
  uint16_t now = c.now;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    c.bbr.OnRttSample(now, 56, SettledController::kRoundLatency, 2, kSendRate);
    ++now;
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Congestion_RttSample);

// A round that ends with the acknowledgement of its marker: the marker's send, one latency
// sample and the round-end processing.
void BM_Congestion_RoundEndAcked(benchmark::State& state) {
  SettledController c;
  c.EndRound();
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    c.now = static_cast<uint16_t>(c.now + 40);
    c.bbr.OnRttSample(c.now, 56, SettledController::kRoundLatency, 2, kSendRate);
    const bool marker = c.bbr.OnPacketSent(kPacket);
    c.bbr.OnPacketAcked(c.now, kPacket, kSendRate, SettledController::kRoundLatency, marker);
  }
  ReportAllocations(state, before);
  state.counters["probing"] = c.bbr.BaseWindowGain() == 1.1f ? 1 : 0;
  state.counters["window"] = c.bbr.GetCongestionWindow();
}
BENCHMARK(BM_Congestion_RoundEndAcked);

// One packet into a flow's queue and one out, with a standing backlog of 16, on one thread
// (the class-wide lock uncontended). Arg: packet length.
void BM_CodelQueue_EnqueueDequeue(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<rtc::scoped_refptr<Packet>> packets;
  for (int i = 0; i < 64; ++i) {  // a power of two: the loop picks them by mask
    packets.emplace_back(new Packet(length + 100));
    packets.back()->SetPayloadLength(length - Packet::HEADER_LENGTH);
  }
  CodelQueue queue;
  PacketDeque out;
  out.reserve(64);
  uint32_t now = 1000;
  size_t next = 0;
  for (int i = 0; i < 16; ++i) queue.EnqueuePacket(packets[next++ & 63].get(), now, nullptr);
  // One round before measuring lets the queue's ring grow to its working size.
  queue.EnqueuePacket(packets[next++ & 63].get(), now, nullptr);
  queue.DequeuePackets(out, 1500, 1, now, nullptr, nullptr);
  out.pop_front();
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    queue.EnqueuePacket(packets[next++ & 63].get(), now, nullptr);
    queue.DequeuePackets(out, 1500, 1, now, nullptr, nullptr);
    out.pop_front();
    if ((next & 63) == 0) ++now;
  }
  ReportAllocations(state, before);
  state.counters["dropped"] = static_cast<double>(queue.TotalDropped());
}
BENCHMARK(BM_CodelQueue_EnqueueDequeue)->Arg(1400)->Arg(100);

}  // namespace
