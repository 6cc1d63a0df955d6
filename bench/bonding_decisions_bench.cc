// The bonding channel's per-packet decisions at steady state, over scripted connections: the
// filter steps and the Speed choice, the in-flight queue's insert and acknowledgements, and
// the slower once-in-a-while work (the full poor-bonding filter, a weight update). Every
// benchmark reports the heap allocations it made per packet ("allocs"), counted by this
// program's operator new. Args: connections, packet length.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "base/packet_sequence_info.h"
#include "bench/support/allocation_counter.h"
#include "net/base/multi_flow_sent_queue.h"
#include "tests/support/scriptable_connection.h"
#include "webrtc/connection_chooser.h"
#include "webrtc/connection_filter.h"
#include "webrtc/connection_weight_manager.h"

namespace {

using brevanto::ConnectionFilterManager;
using brevanto::ConnectionInterface;
using brevanto::ConnectionWeightManager;
using brevanto::MultiFlowSentQueue;
using brevanto::Packet;
using brevanto::PoorBondingConnectionFilter;
using brevanto::SpeedConnectionChooser;
using brevanto_test::ConnectionReadings;
using brevanto_test::ScriptableConnectionSet;

constexpr uint16_t kLatencyCap = 300;
// Packets in flight per connection while the queue benchmarks run.
constexpr int kWindowPackets = 64;
// Packets per timed batch of the queue benchmarks: their clock costs about 1.5 us a reading
// on this machine, a few ns per packet over a batch this long.
constexpr int kBatch = 1024;

void ReportAllocations(benchmark::State& state, int64_t before, int64_t per_iteration = 1) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * per_iteration);
}

// Settled connections of unequal speeds (50, 30, 20, 10 Mbit/s), bandwidth detected, room in
// their windows, latency well under the cap, none marked.
std::unique_ptr<ScriptableConnectionSet> Connections(int count) {
  std::vector<ConnectionReadings> readings;
  const double speeds[] = {50, 30, 20, 10};
  for (int i = 0; i < count; ++i) {
    ConnectionReadings r;
    r.estimated_mbps = speeds[i % 4];
    r.window = 1000000;
    r.bytes_in_flight = 20000;
    r.port_id = static_cast<uint64_t>(i + 1);
    readings.push_back(r);
  }
  auto connections = std::make_unique<ScriptableConnectionSet>(readings);
  connections->set_recording(false);
  return connections;
}

// The channel's per-packet steps between its cached candidate list and the send: the in-flight
// rule, the cached poor-bonding marks, the latency cap, then the Speed choice and its credit.
struct Chooser {
  explicit Chooser(int count) : connections(Connections(count)) {
    candidates = connections->list();
    list.reserve(candidates.size());
  }
  ConnectionInterface* Choose(uint32_t bytes) {
    list.assign(candidates.begin(), candidates.end());
    filters.FilterInflightConnections(list);
    std::erase_if(list, [](ConnectionInterface* c) { return c->IsBondingFiltered(); });
    filters.FilterLatencySensitiveConnections(list, kLatencyCap);
    ConnectionInterface* picked = chooser.GetConnection(list, bytes);
    chooser.ConsumeSendCredit(picked);
    return picked;
  }

  std::unique_ptr<ScriptableConnectionSet> connections;
  std::vector<ConnectionInterface*> candidates;
  std::vector<ConnectionInterface*> list;
  ConnectionFilterManager filters;
  SpeedConnectionChooser chooser;
};

// Packets to send, each an IPv4 TCP segment with data (checksums left 0) of the given tunnel
// length, reused round robin (a record holds its packet until both acknowledgements came).
struct Packets {
  Packets(size_t count, size_t length) {
    const size_t ip_length = length - Packet::HEADER_LENGTH;
    for (size_t i = 0; i < count; ++i) {
      Packet* packet = packets.emplace_back(Packet::Create(length + 100)).get();
      uint8_t* ip = packet->GetPacketPayload();
      std::memset(ip, 0x5a, ip_length);
      std::memset(ip, 0, 40);
      ip[0] = 0x45;  // IPv4, 20-byte header
      ip[2] = static_cast<uint8_t>(ip_length >> 8);
      ip[3] = static_cast<uint8_t>(ip_length);
      ip[8] = 64;   // TTL
      ip[9] = 6;    // TCP
      ip[12] = 10;  // 10.0.0.2 to 10.0.0.1, port 40000 to 443
      ip[15] = 2;
      ip[16] = 10;
      ip[19] = 1;
      ip[20] = 0x9c;
      ip[21] = 0x40;
      ip[23] = 0xbb;
      ip[32] = 0x50;  // 20-byte TCP header
      ip[33] = 0x18;  // PSH, ACK
      packet->SetPayloadLength(ip_length);
    }
  }
  Packet* Next() { return packets[next++ % packets.size()].get(); }

  std::vector<rtc::scoped_refptr<Packet>> packets;
  size_t next = 0;
};

// One connection's sending: its id and next number.
struct Sender {
  uint8_t id = 0;
  uint16_t sn = 0;
};

// The in-flight queue with `window` packets in flight on each connection, all of one flow.
// Step sends one packet on a connection and takes the cumulative acknowledgement of that
// connection's oldest; ReleaseFlow acknowledges the flow up to the packets still in flight,
// as the receiver's flow acknowledgements do.
struct Flight {
  static constexpr uint16_t kFlow = 1;

  Flight(int connections, size_t length, int window_packets = kWindowPackets)
      : packets(static_cast<size_t>(connections * window_packets + kBatch) * 2, length), window(window_packets) {
    for (int i = 0; i < connections; ++i) senders.push_back({static_cast<uint8_t>(i + 1), 0});
    removed.reserve(static_cast<size_t>(connections * window + kBatch));
    for (int i = 0; i < connections * window; ++i) Send(senders[i % connections]);
    // Rounds before measuring let every ring and pool grow to its working size.
    for (int i = 0; i < 8 * kBatch; ++i) {
      Step(senders[i % connections]);
      if (i % kBatch == kBatch - 1) ReleaseFlow();
    }
  }
  void Send(Sender& sender) {
    Packet* packet = packets.Next();
    packet->SetConnectionSequenceNumber(sender.sn++);
    packet->SetFlowId(kFlow);
    packet->SetFlowSequenceNumber(flow_sequence++);
    packet->SetTxTime(static_cast<uint16_t>(packets.next));
    queue.insert(sender.id, packet, true, false);
  }
  void Step(Sender& sender) {
    Send(sender);
    queue.ConnectionPacketsAcknowledged(sender.id, static_cast<uint16_t>(sender.sn - window), 0, removed);
    removed.clear();
  }
  void ReleaseFlow() {
    const auto in_flight = static_cast<uint16_t>(window * senders.size());
    queue.FlowPacketsAcknowledged(kFlow, static_cast<uint16_t>(flow_sequence - 1 - in_flight), removed);
    removed.clear();
  }

  Packets packets;
  int window;
  uint16_t flow_sequence = 0;
  std::vector<Sender> senders;
  MultiFlowSentQueue queue;
  MultiFlowSentQueue::Removed removed;
};

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `timed` and reports the thread's CPU time for it as the iteration's (the benchmark
// uses manual time): the work around it is left out, and so is time the machine's other
// work takes the processor away.
template <class Timed>
void TimeIteration(benchmark::State& state, Timed timed) {
  const double start = ThreadCpuSeconds();
  timed();
  state.SetIterationTime(ThreadCpuSeconds() - start);
}

// Reports the time per unit of work (`units` per iteration) as a counter.
void ReportPer(benchmark::State& state, const char* name, int64_t units) {
  state.counters[name] = benchmark::Counter(
      static_cast<double>(units), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void DecisionArgs(benchmark::internal::Benchmark* b) {
  for (int connections : {2, 4}) {
    for (int length : {1400, 100}) b->Args({connections, length});
  }
}

// The per-packet filter steps and the Speed choice with its credit.
void BM_BondingDecisions_FilterAndChoose(benchmark::State& state) {
  Chooser c(static_cast<int>(state.range(0)));
  const auto bytes = static_cast<uint32_t>(state.range(1));
  for (int i = 0; i < 64; ++i) c.Choose(bytes);
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(c.Choose(bytes));
  ReportAllocations(state, before);
}
BENCHMARK(BM_BondingDecisions_FilterAndChoose)->Apply(DecisionArgs);

// insert (holding the packet, into its flow) and the cumulative acknowledgement of one packet,
// timed over batches between the flow's acknowledgements.
void BM_BondingDecisions_InsertAcknowledge(benchmark::State& state) {
  Flight f(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  size_t turn = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    TimeIteration(state, [&] {
      for (int i = 0; i < kBatch; ++i) f.Step(f.senders[turn++ % f.senders.size()]);
    });
    f.ReleaseFlow();
  }
  ReportAllocations(state, before, kBatch);
  ReportPer(state, "per_packet", kBatch);
}
BENCHMARK(BM_BondingDecisions_InsertAcknowledge)->Apply(DecisionArgs)->UseManualTime();

// A selective acknowledgement of the oldest 504 of the 512 numbers in flight per connection;
// time per number. (The newest stay, so that no window empties: an emptied large window
// returns its storage.)
void BM_BondingDecisions_SelectiveAcknowledge(benchmark::State& state) {
  constexpr int kWindow = 512;
  constexpr int kAcknowledged = 504;
  const int connections = static_cast<int>(state.range(0));
  Flight f(connections, static_cast<size_t>(state.range(1)), kWindow);
  brevanto::Packet::ConnectionSequenceGroups groups;
  for (Sender& s : f.senders) groups[s.id].reserve(kAcknowledged);
  const int64_t numbers = int64_t{connections} * kAcknowledged;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    for (Sender& s : f.senders) {
      auto& list = groups[s.id];
      list.clear();
      for (int i = 0; i < kAcknowledged; ++i) list.push_back(static_cast<uint16_t>(s.sn - kWindow + i));
    }
    TimeIteration(state, [&] { f.queue.ConnectionSelectiveAcknowledge(groups, f.removed); });
    f.removed.clear();
    for (int i = 0; i < numbers; ++i) f.Send(f.senders[i % connections]);
    f.ReleaseFlow();
  }
  ReportAllocations(state, before, numbers);
  ReportPer(state, "per_number", numbers);
}
BENCHMARK(BM_BondingDecisions_SelectiveAcknowledge)->Apply(DecisionArgs)->UseManualTime();

// A flow acknowledgement releasing a batch of records; time per record.
void BM_BondingDecisions_FlowAcknowledge(benchmark::State& state) {
  Flight f(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  size_t turn = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) f.Step(f.senders[turn++ % f.senders.size()]);
    TimeIteration(state, [&] { f.ReleaseFlow(); });
  }
  ReportAllocations(state, before, kBatch);
  ReportPer(state, "per_record", kBatch);
}
BENCHMARK(BM_BondingDecisions_FlowAcknowledge)->Apply(DecisionArgs)->UseManualTime();

// The filter steps and the choice, the packet's insert into its flow and its cumulative
// acknowledgement, timed over batches between the flow's acknowledgements.
void BM_BondingDecisions_ChooseInsertAcknowledge(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  Chooser c(connections);
  Flight f(connections, static_cast<size_t>(state.range(1)));
  const auto bytes = static_cast<uint32_t>(state.range(1));
  const auto batch = [&] {
    for (int i = 0; i < kBatch; ++i) f.Step(f.senders[c.Choose(bytes)->Id() - 1]);
  };
  // The chooser's shares differ from round robin: let the queue settle on them first.
  for (int i = 0; i < 64; ++i) {
    batch();
    f.ReleaseFlow();
  }
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    TimeIteration(state, batch);
    f.ReleaseFlow();
  }
  ReportAllocations(state, before, kBatch);
  ReportPer(state, "per_packet", kBatch);
}
BENCHMARK(BM_BondingDecisions_ChooseInsertAcknowledge)->Apply(DecisionArgs)->UseManualTime();

// The same with the flow's acknowledgements measured too: all a user packet costs here.
void BM_BondingDecisions_WholePacket(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  Chooser c(connections);
  Flight f(connections, static_cast<size_t>(state.range(1)));
  const auto bytes = static_cast<uint32_t>(state.range(1));
  size_t turn = 0;
  const auto step = [&] {
    ConnectionInterface* picked = c.Choose(bytes);
    f.Step(f.senders[picked->Id() - 1]);
    if (++turn % kBatch == 0) f.ReleaseFlow();
  };
  for (int i = 0; i < 65536; ++i) step();
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) step();
  ReportAllocations(state, before);
}
BENCHMARK(BM_BondingDecisions_WholePacket)->Apply(DecisionArgs);

// The full poor-bonding filter over 4 connections (the channel runs it at most every 5 ms).
void BM_BondingDecisions_PoorBondingFilter(benchmark::State& state) {
  std::unique_ptr<ScriptableConnectionSet> connections = Connections(4);
  const std::vector<ConnectionInterface*> all = connections->list();
  std::vector<ConnectionInterface*> list;
  list.reserve(all.size());
  PoorBondingConnectionFilter filter;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    list.assign(all.begin(), all.end());
    filter.FilterConnections(list, static_cast<uint32_t>(Packet::JUMBO_PACKET_LENGTH), 30.0);
    benchmark::DoNotOptimize(list.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_BondingDecisions_PoorBondingFilter);

// One weight update over 4 connections, two of them SECONDARY (the channel runs it once a
// second).
void BM_BondingDecisions_WeightUpdate(benchmark::State& state) {
  std::unique_ptr<ScriptableConnectionSet> connections = Connections(4);
  (*connections)[2].r.working_priority = brevanto::PRIORITY_SECONDARY;
  (*connections)[3].r.working_priority = brevanto::PRIORITY_SECONDARY;
  const std::vector<ConnectionInterface*> all = connections->list();
  std::vector<ConnectionInterface*> list;
  list.reserve(all.size());
  ConnectionWeightManager manager;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    list.assign(all.begin(), all.end());
    manager.UpdateConnectionWeights(list, false, 30.0);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_BondingDecisions_WeightUpdate);

}  // namespace
