/*
 * Times the pool's get and release path, and reading, writing and checksumming a packet's header.
 * The pool cases share one process-wide pool, which InitPool sets up before the first GetPacket.
 * The header cases build one packet ahead of the loop and reuse it, so its construction is not
 * timed.
 */
#include <benchmark/benchmark.h>

#include "base/packet.h"
#include "base/packet_pool.h"

namespace {

using brevanto::Packet;
using brevanto::PacketManager;
using brevanto::PacketPool;

void InitPool() {
  // A local static is initialized once even when the four threads arrive together; the late ones
  // wait until Init has returned.
  static const bool initialized = [] {
    Packet::UpdateJumboPacketSize();
    PacketManager.Init(true, PacketPool::DEFAULT);
    return true;
  }();
  (void)initialized;
}

// One GetPacket and its last Release for a payload of range(0) bytes: 100 (small class),
// 1400 (medium) and 9000 (jumbo). With threads, every thread works the same shared class.
void BM_Packet_GetRelease(benchmark::State& state) {
  InitPool();
  const size_t payload = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Packet* packet = PacketManager.GetPacket(payload);
    // This reference is the one Release drops, so no iteration keeps a packet.
    packet->AddRef();
    benchmark::DoNotOptimize(packet);
    packet->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Packet_GetRelease)->Arg(100)->Arg(1400)->Arg(9000);
BENCHMARK(BM_Packet_GetRelease)->Arg(100)->Arg(1400)->Arg(9000)->Threads(4)->UseRealTime();

// Writes every header field, then reads them all back.
void BM_Packet_HeaderReadWrite(benchmark::State& state) {
  Packet packet(300);
  uint16_t v = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    ++v;
    packet.SetTxTime(v);
    packet.SetFlowId(v);
    packet.SetFlowSequenceNumber(v);
    packet.SetConnectionSequenceNumber(v);
    packet.SetLastRxSequenceNumber(v);
    packet.SetLastRxTxTime(v);
    packet.SetFlag(Packet::NEW_FLOW_PACKET, (v & 1) != 0);
    packet.SetIngestTime(v);
    // Makes the compiler treat memory as changed, so the getters have to load the fields again.
    benchmark::ClobberMemory();
    sum += packet.GetTxTime() + packet.GetFlowId() + packet.GetFlowSequenceNumber() +
           packet.GetConnectionSequenceNumber() + packet.GetLastRxSequenceNumber() + packet.GetLastRxTxTime() +
           packet.GetFlags() + packet.GetIngestTime();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Packet_HeaderReadWrite);

void BM_Packet_ChecksumCompute(benchmark::State& state) {
  Packet packet(300);
  uint16_t v = 0;
  for (auto _ : state) {
    packet.SetConnectionSequenceNumber(++v);
    packet.ComputeBrevantoChecksum();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Packet_ChecksumCompute);

void BM_Packet_ChecksumValidate(benchmark::State& state) {
  Packet packet(300);
  packet.SetFlowId(7);
  // Computed after the flow id is set, so the sum belongs to the header that is validated.
  packet.ComputeBrevantoChecksum();
  for (auto _ : state) benchmark::DoNotOptimize(packet.ValidBrevantoChecksum());
}
BENCHMARK(BM_Packet_ChecksumValidate);

}  // namespace
