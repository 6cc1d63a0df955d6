#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/packet_sequence_info.h"

namespace {

using brevanto::Packet;
using brevanto::PacketManager;
using brevanto::PacketOffset;
using brevanto::PacketPool;
using brevanto::PacketSequenceInfo;

void InitPool() {
  static const bool initialized = [] {
    Packet::UpdateJumboPacketSize();
    PacketManager.Init(true, PacketPool::DEFAULT);
    return true;
  }();
  (void)initialized;
}

// A 40-byte IPv4 TCP pure ACK (no valid checksums: nothing here reads them).
constexpr uint8_t kTcpAck[40] = {0x45, 0,    0,    40, 0x12, 0x34, 0,    0,    64,   6,    0,    0,    10,   202,
                                 0,    2,    203,  0,  113,  9,    0x9C, 0x40, 0x01, 0xBB, 0,    0,    0,    1,
                                 0,    0,    0,    2,  0x50, 0x10, 0xFF, 0xFF, 0,    0,    0,    0};

Packet* TakeAck() {
  Packet* packet = PacketManager.GetPacket(sizeof(kTcpAck));
  packet->AddRef();
  std::memcpy(packet->GetPacketPayload(), kTcpAck, sizeof(kTcpAck));
  packet->SetPayloadLength(sizeof(kTcpAck));
  packet->CachePacketDataFields("");
  return packet;
}

// Joins range(0) small TCP packets into one pooled packet, the way the tunnel reader's
// optimizer combines a run of ACKs; items are the joined packets.
void BM_PacketTrailer_Aggregate(benchmark::State& state) {
  InitPool();
  const int run = static_cast<int>(state.range(0));
  std::vector<Packet*> smalls;
  for (int i = 0; i < run; ++i) smalls.push_back(TakeAck());
  for (auto _ : state) {
    Packet* aggregate = PacketManager.GetPacket(1400);
    aggregate->AddRef();
    std::memcpy(aggregate->GetPacketPayload(), kTcpAck, sizeof(kTcpAck));
    aggregate->SetPayloadLength(sizeof(kTcpAck));
    aggregate->CachePacketDataFields("");
    for (Packet* small : smalls) aggregate->AggregatePacket(*small);
    benchmark::DoNotOptimize(aggregate->GetPayloadLength());
    aggregate->Release();
  }
  for (Packet* small : smalls) small->Release();
  state.SetItemsProcessed(state.iterations() * (run + 1));
}
BENCHMARK(BM_PacketTrailer_Aggregate)->Arg(8)->Arg(30);

// Lists the parts of an aggregate of range(0) + 1 TCP ACKs and copies each into a pooled
// packet of its own; items are the parts.
void BM_PacketTrailer_Deaggregate(benchmark::State& state) {
  InitPool();
  const int run = static_cast<int>(state.range(0));
  Packet* aggregate = PacketManager.GetPacket(1400);
  aggregate->AddRef();
  std::memcpy(aggregate->GetPacketPayload(), kTcpAck, sizeof(kTcpAck));
  aggregate->SetPayloadLength(sizeof(kTcpAck));
  Packet* small = TakeAck();
  for (int i = 0; i < run; ++i) aggregate->AggregatePacket(*small);
  small->Release();
  std::vector<PacketOffset> offsets;
  size_t parts = 0;
  for (auto _ : state) {
    aggregate->GetAggregatedPacketOffsets(offsets);
    for (const PacketOffset& offset : offsets) {
      Packet* part = PacketManager.GetPacket(offset.length);
      part->AddRef();
      aggregate->DeaggregatePacket(part, offset);
      benchmark::DoNotOptimize(part->GetPacketPayload());
      part->Release();
    }
    parts += offsets.size();
  }
  aggregate->Release();
  state.SetItemsProcessed(static_cast<int64_t>(parts));
}
BENCHMARK(BM_PacketTrailer_Deaggregate)->Arg(8)->Arg(30);

// Writes a trailer of 4 flow entries and 2 connection groups of 8 numbers at the end of a
// 1200-byte payload, then cuts it off again.
void BM_PacketTrailer_ApplyRemove(benchmark::State& state) {
  InitPool();
  Packet* packet = PacketManager.GetPacket(1400);
  packet->AddRef();
  packet->SetPayloadLength(1200);
  const Packet::FlowSequenceList flows{{1, 100}, {2, 200}, {3, 300}, {4, 400}};
  const Packet::ConnectionSequenceGroups groups{{1, {1, 2, 3, 4, 5, 6, 7, 8}}, {3, {9, 10, 11, 12, 13, 14, 15, 16}}};
  for (auto _ : state) {
    packet->ApplySequenceLists(flows, groups, 0);
    benchmark::DoNotOptimize(packet->GetPayloadLength());
    packet->RemoveSequenceList();
  }
  packet->Release();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketTrailer_ApplyRemove);

// The send path's acknowledgements: flow entries, then one group per connection added to the
// trailer one after another; the receiver's check and removal.
void BM_PacketTrailer_AddGroupsAndStrip(benchmark::State& state) {
  InitPool();
  Packet* packet = PacketManager.GetPacket(1400);
  packet->AddRef();
  packet->SetPayloadLength(1200);
  const Packet::FlowSequenceList flows{{1, 100}, {2, 200}};
  const std::vector<uint16_t> first{1, 2, 3, 4, 5, 6};
  const std::vector<uint16_t> second{7, 8, 9};
  for (auto _ : state) {
    packet->AddFlowSequenceList(flows, 0);
    packet->AddConnectionSequenceGroup(2, first, 0);
    packet->AddConnectionSequenceGroup(5, second, 0);
    benchmark::DoNotOptimize(packet->ValidateSequenceList());
    packet->RemoveSequenceList();
  }
  packet->Release();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketTrailer_AddGroupsAndStrip);

// Takes a sent-packet record (holding the packet or not) and returns it, with range(0)
// records outstanding the way a sent queue keeps them.
void BM_PacketTrailer_SequenceRecord(benchmark::State& state) {
  InitPool();
  Packet* packet = TakeAck();
  // A ring of the outstanding records: the oldest is returned as each new one is taken.
  std::vector<PacketSequenceInfo*> ring(static_cast<size_t>(state.range(0)) + 1, nullptr);
  size_t next = 0;
  bool hold = false;
  for (auto _ : state) {
    PacketSequenceInfo* info = packet->GetPacketSequenceInfo(1, hold);
    info->AddRef();
    if (ring[next]) ring[next]->Release();
    ring[next] = info;
    next = (next + 1) % ring.size();
    hold = !hold;
  }
  for (PacketSequenceInfo* info : ring) {
    if (info) info->Release();
  }
  packet->Release();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketTrailer_SequenceRecord)->Arg(0)->Arg(1000)->Arg(20000);

}  // namespace
