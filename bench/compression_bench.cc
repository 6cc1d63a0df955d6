// Header compression and fragmentation on the data path. Every benchmark reports the heap
// allocations it made per packet ("allocs"), counted by this program's operator new.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "base/headercompressor.h"
#include "base/packet.h"
#include "base/packet_header.h"
#include "base/packet_pool.h"
#include "bench/support/allocation_counter.h"
#include "net/base/packetfragmenter.h"

namespace {

using brevanto::HeaderCompressor;
using brevanto::Packet;
using brevanto::PacketFragmenter;
using brevanto::PacketManager;
using brevanto::PacketPool;
using brevanto::StoreBE16;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kFlow = 7;

void InitPool() {
  static const bool initialized = [] {
    Packet::UpdateJumboPacketSize();
    PacketManager.Init(true, PacketPool::DEFAULT);
    return true;
  }();
  (void)initialized;
}

// An IPv4 UDP packet (ipv6 false) or an IPv6 TCP segment of `size` bytes in all, from the
// client (10.202.0.2 / fd00:202::2, port 50000) to the server (port 4500 / 443) or back.
// Checksums are left 0: the benchmarks measure the work, not the packets' validity.
Bytes FlowPacket(bool ipv6, bool fromClient, size_t size) {
  Bytes b(size, 0x5A);
  const uint16_t client = 50000;
  const uint16_t server = ipv6 ? 443 : 4500;
  uint8_t* transport;
  if (ipv6) {
    std::memset(b.data(), 0, 60);
    b[0] = 0x60;
    StoreBE16(&b[4], static_cast<uint16_t>(size - 40));
    b[6] = 6;
    b[7] = 64;
    inet_pton(AF_INET6, fromClient ? "fd00:202::2" : "2001:db8::5", &b[8]);
    inet_pton(AF_INET6, fromClient ? "2001:db8::5" : "fd00:202::2", &b[24]);
    transport = &b[40];
    transport[12] = 0x50;
    transport[13] = 0x10;
  } else {
    std::memset(b.data(), 0, 28);
    b[0] = 0x45;
    StoreBE16(&b[2], static_cast<uint16_t>(size));
    b[8] = 64;
    b[9] = 17;
    inet_pton(AF_INET, fromClient ? "10.202.0.2" : "203.0.113.5", &b[12]);
    inet_pton(AF_INET, fromClient ? "203.0.113.5" : "10.202.0.2", &b[16]);
    transport = &b[20];
    StoreBE16(transport + 4, static_cast<uint16_t>(size - 20));
  }
  StoreBE16(transport, fromClient ? client : server);
  StoreBE16(transport + 2, fromClient ? server : client);
  return b;
}

void Load(Packet& packet, const Bytes& bytes, uint32_t flags) {
  std::memcpy(packet.GetPacketPayload(), bytes.data(), bytes.size());
  packet.SetPayloadLength(bytes.size());
  packet.SetFlags(flags);
  packet.SetFlowId(kFlow);
}

// Two compressors back to back whose flow has reached compression without a marker (IPv4)
// or with one (IPv6, which never drops it).
struct Link {
  HeaderCompressor client;
  HeaderCompressor server;
  Link(bool ipv6, size_t size) {
    for (int i = 0; i < 3; ++i) {
      for (bool fromClient : {true, false}) {
        // Fresh packets: each side computes the flow key of its own direction.
        Packet sent(2048);
        Load(sent, FlowPacket(ipv6, fromClient, size), 0);
        (fromClient ? client : server).CompressPacket(&sent);
        Packet received(2048);
        Load(received, Bytes(sent.GetPacketPayload(), sent.GetPacketPayload() + sent.GetPayloadLength()),
             sent.GetFlags());
        (fromClient ? server : client).DecompressPacketWithoutAgingFlows(&received);
      }
    }
  }
};

void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
}

// One packet compressed by the client and rebuilt by the server, in a packet reused for
// every round (the copy of the original into it is part of each round). Its flow key stays
// cached, as the flow table has computed it before the compressor sees a packet. Args: IPv6
// TCP (1) or IPv4 UDP (0), packet size.
void BM_Compression_RoundTrip(benchmark::State& state) {
  const bool ipv6 = state.range(0) != 0;
  const size_t size = static_cast<size_t>(state.range(1));
  Link link(ipv6, size);
  const Bytes original = FlowPacket(ipv6, true, size);
  Packet packet(2048);
  HeaderCompressor::PacketBatch batch{rtc::scoped_refptr<Packet>(&packet)};
  int failures = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    Load(packet, original, 0);
    link.client.CompressPacket(&packet);
    link.server.DecompressPackets(batch, [&](uint16_t) { ++failures; });
    benchmark::DoNotOptimize(packet.GetPacketPayload()[0]);
  }
  ReportAllocations(state, before);
  batch.front().release();  // the packet lives on the stack
  if (failures != 0 || packet.GetFlags() != 0) state.SkipWithError("the flow did not decompress");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compression_RoundTrip)->Args({0, 100})->Args({0, 1400})->Args({1, 60})->Args({1, 1400});

// The sending half alone.
void BM_Compression_Compress(benchmark::State& state) {
  const bool ipv6 = state.range(0) != 0;
  const size_t size = static_cast<size_t>(state.range(1));
  Link link(ipv6, size);
  const Bytes original = FlowPacket(ipv6, true, size);
  Packet packet(2048);
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    Load(packet, original, 0);
    link.client.CompressPacket(&packet);
    benchmark::DoNotOptimize(packet.GetPacketPayload()[0]);
  }
  ReportAllocations(state, before);
  if (!(packet.GetFlags() & Packet::COMPRESSED_PACKET)) state.SkipWithError("not compressed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compression_Compress)->Args({0, 100})->Args({0, 1400})->Args({1, 60})->Args({1, 1400});

// The receiving half alone.
void BM_Compression_Decompress(benchmark::State& state) {
  const bool ipv6 = state.range(0) != 0;
  const size_t size = static_cast<size_t>(state.range(1));
  Link link(ipv6, size);
  Packet packet(2048);
  Load(packet, FlowPacket(ipv6, true, size), 0);
  link.client.CompressPacket(&packet);
  const Bytes wire(packet.GetPacketPayload(), packet.GetPacketPayload() + packet.GetPayloadLength());
  const uint32_t flags = packet.GetFlags();
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    Load(packet, wire, flags);
    benchmark::DoNotOptimize(link.server.DecompressPacketWithoutAgingFlows(&packet));
  }
  ReportAllocations(state, before);
  if (packet.GetFlags() != 0) state.SkipWithError("not decompressed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compression_Decompress)->Args({0, 100})->Args({0, 1400})->Args({1, 60})->Args({1, 1400});

// A packet with a 1500-byte payload split into 3 pool fragments (limit 521), received in
// order and assembled into a pool jumbo packet; the fragments go back to the pool.
void BM_Compression_FragmentAndReassemble(benchmark::State& state) {
  InitPool();
  PacketFragmenter sender;
  PacketFragmenter receiver;
  Packet packet(2048);
  packet.SetFlowId(kFlow);
  packet.SetPayloadLength(1500);
  PacketFragmenter::PacketList fragments;
  fragments.reserve(8);
  uint16_t sequence = 0;
  bool complete = true;
  auto round = [&] {
    packet.SetFlowSequenceNumber(++sequence);
    sender.FragmentPacket(&packet, fragments, 521);
    bool done = false;
    for (const auto& fragment : fragments) done = receiver.FragmentReceived(fragment.get());
    rtc::scoped_refptr<Packet> target(PacketManager.GetPacket(Packet::JUMBO_MTU));
    receiver.GetAssembledPacket(kFlow, sequence, target.get());
    complete = complete && done && fragments.size() == 3 && target->GetPayloadLength() == 1500;
    fragments.clear();
  };
  round();  // warms the pool classes and the reassembly's reused buffers
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) round();
  ReportAllocations(state, before);
  if (!complete) state.SkipWithError("reassembly failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compression_FragmentAndReassemble);

}  // namespace
