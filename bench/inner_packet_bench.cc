#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/packet.h"
#include "packetfiltering/packetmangling.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket_address.h"

namespace {

using brevanto::LoadBE16;
using brevanto::Packet;
using brevanto::StoreBE16;
using brevanto::StoreBE32;

// A valid IPv4 TCP segment (10.202.0.2:50000 -> 203.0.113.5:443) or IPv6 UDP datagram behind a
// hop-by-hop header, with `data` bytes of payload, in a packet of its own.
std::vector<uint8_t> Ipv4Tcp(size_t data) {
  std::vector<uint8_t> b(40 + data, 0xA5);
  std::memset(b.data(), 0, 40);
  b[0] = 0x45;
  b[1] = 0xB8;
  StoreBE16(&b[2], static_cast<uint16_t>(b.size()));
  b[8] = 64;
  b[9] = 6;
  const uint8_t src[4] = {10, 202, 0, 2}, dst[4] = {203, 0, 113, 5};
  std::memcpy(&b[12], src, 4);
  std::memcpy(&b[16], dst, 4);
  StoreBE16(&b[20], 50000);
  StoreBE16(&b[22], 443);
  StoreBE32(&b[24], 1000);
  b[32] = 0x50;
  b[33] = 0x18;
  brevanto::packetfiltering::RecalculateAllChecksums(b.data(), b.size());
  return b;
}

std::vector<uint8_t> Ipv6Udp(size_t data) {
  std::vector<uint8_t> b(40 + 8 + 8 + data, 0x5A);
  std::memset(b.data(), 0, 56);
  StoreBE32(&b[0], 0x6B812345);
  StoreBE16(&b[4], static_cast<uint16_t>(b.size() - 40));
  b[6] = 0;  // hop-by-hop
  b[7] = 64;
  b[40] = 17;
  b[41] = 0;
  StoreBE16(&b[48], 40000);
  StoreBE16(&b[50], 443);
  StoreBE16(&b[52], static_cast<uint16_t>(8 + data));
  brevanto::packetfiltering::RecalculateAllChecksums(b.data(), b.size());
  return b;
}

void Load(Packet& packet, const std::vector<uint8_t>& ip) {
  std::memcpy(packet.GetPacketPayload(), ip.data(), ip.size());
  packet.SetPayloadLength(ip.size());
}

// Every fact of a fresh packet that the data path reads: version, protocol, ports, DNS, TCP
// flags and pure ACK, DSCP and the flow key.
void ParseAll(benchmark::State& state, const std::vector<uint8_t>& ip) {
  Packet packet(2048);
  Load(packet, ip);
  uint64_t sum = 0;
  for (auto _ : state) {
    sum += packet.IsIPv4Packet() + packet.IsIPv6Packet() + packet.GetIPProtocol() + packet.SourcePort() +
           packet.DestinationPort() + packet.IsDns() + packet.GetTcpFlags() + packet.IsTcpAck() + packet.ExtractDscp() +
           packet.PopulatePacketFlowIdUInt(false);
  }
  benchmark::DoNotOptimize(sum);
}

void BM_InnerPacket_ParseIPv4Tcp(benchmark::State& state) { ParseAll(state, Ipv4Tcp(1360)); }
BENCHMARK(BM_InnerPacket_ParseIPv4Tcp);

void BM_InnerPacket_ParseIPv6Udp(benchmark::State& state) { ParseAll(state, Ipv6Udp(1344)); }
BENCHMARK(BM_InnerPacket_ParseIPv6Udp);

// Computing the flow key from the packet bytes.
void BM_InnerPacket_FlowKeyCompute(benchmark::State& state) {
  Packet packet(2048);
  Load(packet, Ipv4Tcp(1360));
  uint64_t sum = 0;
  for (auto _ : state) {
    sum += packet.PopulatePacketFlowIdUInt(false);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_InnerPacket_FlowKeyCompute);

// Flow key and protocol facts once the key is cached on the packet.
void BM_InnerPacket_FlowKeyAndFactsWarm(benchmark::State& state) {
  Packet packet(2048);
  Load(packet, Ipv4Tcp(1360));
  packet.GetPacketFlowIdUInt(false);
  packet.CacheDscpFromPacketData();
  uint64_t sum = 0;
  for (auto _ : state)
    sum += packet.GetPacketFlowIdUInt(false) + packet.GetIPProtocol() + packet.GetDscp() + packet.IsTcpSyn();
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_InnerPacket_FlowKeyAndFactsWarm);

// The first key request of a packet: the key, the parsed view and the socket tracking key.
// Each round resets the packet and writes its IP and TCP headers back (Reset clears them).
void BM_InnerPacket_ResetAndFlowKeyWithTrackingKey(benchmark::State& state) {
  const std::vector<uint8_t> ip = Ipv4Tcp(1360);
  Packet packet(2048);
  Load(packet, ip);
  uint64_t sum = 0;
  for (auto _ : state) {
    packet.Reset();
    std::memcpy(packet.GetPacketPayload(), ip.data(), 40);
    packet.SetPayloadLength(ip.size());
    sum += packet.GetPacketFlowIdUInt(false);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_InnerPacket_ResetAndFlowKeyWithTrackingKey);

// Full IP and TCP checksum recomputation of a 1400-byte packet.
void BM_InnerPacket_RecalculateChecksums1400(benchmark::State& state) {
  std::vector<uint8_t> ip = Ipv4Tcp(1360);
  for (auto _ : state) {
    brevanto::packetfiltering::RecalculateAllChecksums(ip.data(), ip.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ip.size()));
}
BENCHMARK(BM_InnerPacket_RecalculateChecksums1400);

// A DSCP rewrite of an IPv4 packet: only the header checksum changes.
void BM_InnerPacket_SetDscp(benchmark::State& state) {
  Packet packet(2048);
  Load(packet, Ipv4Tcp(1360));
  uint8_t dscp = 0;
  for (auto _ : state) {
    packet.SetDscp(static_cast<uint8_t>(++dscp & 63));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InnerPacket_SetDscp);

// A destination address rewrite of a 1400-byte IPv4 TCP segment with its checksum update.
void BM_InnerPacket_SetDestinationIp(benchmark::State& state) {
  Packet packet(2048);
  Load(packet, Ipv4Tcp(1360));
  rtc::IPAddress a(0xC0000201u), b(0xC0000202u);
  bool flip = false;
  for (auto _ : state) {
    packet.SetDestinationIp((flip = !flip) ? a : b);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InnerPacket_SetDestinationIp);

// Address and port of a 1400-byte IPv4 TCP segment, as a NAT rewrites them.
void BM_InnerPacket_SetDestinationAddress(benchmark::State& state) {
  Packet packet(2048);
  Load(packet, Ipv4Tcp(1360));
  const rtc::SocketAddress a(rtc::IPAddress(0xC0000201u), 8443), b(rtc::IPAddress(0xC0000202u), 443);
  bool flip = false;
  for (auto _ : state) {
    packet.SetDestinationAddress((flip = !flip) ? a : b);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InnerPacket_SetDestinationAddress);

// A source address rewrite of a 1400-byte IPv6 UDP datagram behind a hop-by-hop header.
void BM_InnerPacket_SetSourceIpIPv6(benchmark::State& state) {
  Packet packet(2048);
  Load(packet, Ipv6Udp(1344));
  in6_addr a{}, b{};
  a.s6_addr[0] = b.s6_addr[0] = 0xFD;
  a.s6_addr[15] = 1;
  b.s6_addr[15] = 2;
  const rtc::IPAddress first(a), second(b);
  bool flip = false;
  for (auto _ : state) {
    packet.SetSourceIp((flip = !flip) ? first : second);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InnerPacket_SetSourceIpIPv6);

}  // namespace
