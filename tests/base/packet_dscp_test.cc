/*
 * Checks how a packet's DSCP is read, cached and rewritten. The builders produce IP bytes with a
 * chosen traffic class, PacketWith wraps them, and the tests compare getter results with the raw
 * payload afterwards. Two sources can answer, the header bytes and a cached value, and much of the
 * checking concerns which of them wins. Rewrites must also leave the checksums valid.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/packet.h"
#include "support/ip_packet_builder.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

// A protocol other than kUdp gets a TCP body, so callers should pass only kUdp or kTcp.
Bytes IPv4Tos(uint8_t tos, uint8_t protocol = kUdp) {
  IPv4Options o;
  o.tos = tos;
  return IPv4(protocol, protocol == kUdp ? Udp(5000, 6000, {1, 2, 3}) : Tcp(5000, 6000, 1, 2, 0x18, {1, 2, 3}), o);
}

Bytes IPv6Class(uint8_t traffic_class) {
  IPv6Options o;
  o.traffic_class = traffic_class;
  return IPv6(kUdp, Udp(5000, 6000, {1, 2, 3}), o);
}

// DSCP is the upper six bits of the byte: 0xB8 >> 2 and 0xBB >> 2 are both 46. IPv6 splits the
// class over two bytes, 0xB in the low half of byte 0 and 0x8 in the high half of byte 1. Thirty
// zero bytes carry no IP version and give 0.
TEST(DscpTest, ReadFromTypeOfServiceAndTrafficClass) {
  EXPECT_EQ(PacketWith(IPv4Tos(0xB8))->GetDscp(), 46);
  EXPECT_EQ(PacketWith(IPv4Tos(0xBB))->ExtractDscp(), 46) << "the ECN bits do not count";
  const Bytes v6 = IPv6Class(0xB8);
  EXPECT_EQ(v6[0], 0x6B);
  EXPECT_EQ(v6[1] & 0xF0, 0x80);
  EXPECT_EQ(PacketWith(v6)->GetDscp(), 46);
  EXPECT_EQ(PacketWith(Bytes(30, 0))->GetDscp(), 0);
}

TEST(DscpTest, RewriteClearsEcnAndKeepsChecksumsValid) {
  for (uint8_t protocol : {kUdp, kTcp}) {
    auto packet = PacketWith(IPv4Tos(0xB9, protocol));
    packet->SetDscp(10);
    const Bytes b = PayloadOf(*packet);
    // 10 << 2 is 0x28, so the ECN value 01 of the old 0xB9 is gone.
    EXPECT_EQ(b[1], 0x28);
    EXPECT_TRUE(IPv4HeaderChecksumValid(b));
    EXPECT_TRUE(TransportChecksumValid(b, 20, protocol));
    EXPECT_EQ(packet->GetDscp(), 10);
  }

  auto v6 = PacketWith(IPv6Class(0xB9));
  v6->SetDscp(10);
  const Bytes b = PayloadOf(*v6);
  EXPECT_EQ(GetBE32(b.data()), 0x60000000u | 0x28u << 20 | 0xABCDEu) << "version and flow label stay";
  EXPECT_TRUE(TransportChecksumValid(b, 40, kUdp));
  EXPECT_EQ(v6->ExtractDscp(), 10);
}

// The cached 10 equals the requested 10, so the header keeps its 0xB8 and the cache and the bytes
// disagree from then on.
TEST(DscpTest, RewriteToTheCachedValueDoesNothing) {
  const Bytes original = IPv4Tos(0xB8);
  auto packet = PacketWith(original);
  packet->SetCachedDscp(10);
  packet->SetDscp(10);
  EXPECT_EQ(PayloadOf(*packet), original);
  EXPECT_EQ(packet->GetDscp(), 10) << "the cache answers";
}

// 0 is a DSCP like any other: on a packet whose DSCP was never cached it is written.
TEST(DscpTest, RewriteToZeroOnAnUncachedPacket) {
  auto packet = PacketWith(IPv4Tos(0xB8));
  packet->SetDscp(0);
  const Bytes b = PayloadOf(*packet);
  EXPECT_EQ(b[1], 0);
  EXPECT_TRUE(IPv4HeaderChecksumValid(b));
  EXPECT_EQ(packet->GetDscp(), 0);
  packet->SetDscp(0);
  EXPECT_EQ(PayloadOf(*packet), b);
}

// With one of these flags the payload is not parsed: an unset cache reads as 0, and SetDscp
// changes the cache alone.
TEST(DscpTest, PacketsThatAreNoPlainIpAnswerFromTheCacheAndAreNotRewritten) {
  for (uint32_t flag : {Packet::AGGREGATED_PACKET, Packet::COMPRESSED_PACKET, Packet::MESSAGING_PACKET}) {
    const Bytes original = IPv4Tos(0xB8);
    auto packet = PacketWith(original, flag);
    EXPECT_EQ(packet->GetDscp(), 0);
    EXPECT_EQ(packet->ExtractDscp(), 0);
    packet->SetCachedDscp(34);
    EXPECT_EQ(packet->GetDscp(), 34);
    packet->SetDscp(12);
    EXPECT_EQ(packet->GetDscp(), 12);
    EXPECT_EQ(PayloadOf(*packet), original);
  }
  auto fresh = PacketWith(IPv4Tos(0xB8));
  // The value has to be cached while the payload is still plain IP, since setting the flag stops
  // the header from being read.
  fresh->CacheDscpFromPacketData();
  fresh->SetFlag(Packet::AGGREGATED_PACKET, true);
  EXPECT_EQ(fresh->GetDscp(), 46);
}

TEST(DscpTest, Conversions) {
  EXPECT_EQ(Packet::ConvertDscpToTos(63), 252);
  EXPECT_EQ(Packet::ConvertDscpToTos(46), 0xB8);
  EXPECT_EQ(Packet::ConvertTosToDscp(255), 63);
  const uint32_t word = 0x600ABCDE;
  const uint32_t applied = Packet::ApplyTrafficClassToFlow(word, 0xB8);
  EXPECT_EQ(applied, 0x6B8ABCDEu);
  EXPECT_EQ(Packet::ExtractIPV6TrafficClassFromFlow(applied), 0xB8);
  // The class bits are replaced, not OR-ed in, so applying 0 brings back the original word.
  EXPECT_EQ(Packet::ApplyTrafficClassToFlow(applied, 0), word);
}

}  // namespace
}  // namespace brevanto
