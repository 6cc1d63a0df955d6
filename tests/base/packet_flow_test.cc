/*
 * Checks the 64-bit flow key and the tracking key derived from a packet's inner IP header. The key
 * holds four bytes of the far host's address in its upper half, then the local port and the remote
 * port with 16 bits each. A direction flag tells which end is the far host, so packets sent and
 * received on one connection meet in one key. Tests build IP bytes, compute the key through
 * SentKey or ReceivedKey and compare it with a value put together by hand; later ones cover
 * caching, Reset and the key built without a packet.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/packet.h"
#include "rtc_base/ip_address.h"
#include "support/ip_packet_builder.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

// The first four address bytes of `text` read as one native word, as the key stores them.
uint64_t AddressPart(const std::string& text) {
  // A colon marks the text as IPv6. The word keeps the host's byte order, so the numeric key
  // differs between little-endian and big-endian machines and must not be written as a literal.
  const Bytes bytes = text.find(':') == std::string::npos ? V4(text) : V6(text);
  uint32_t word;
  std::memcpy(&word, bytes.data(), sizeof(word));
  return uint64_t{word} << 32;
}

// Swaps the two ends of the default IPv4 packet, giving the far host's answer.
IPv4Options Reply() {
  IPv4Options o;
  o.src = "203.0.113.5";
  o.dst = "10.202.0.2";
  return o;
}

IPv6Options Reply6() {
  IPv6Options o;
  o.src = "2001:db8::5";
  o.dst = "fd00:202::2";
  return o;
}

// PopulatePacketFlowIdUInt computes the key directly, without consulting a cached one, and each
// call here works on a new packet.
uint64_t SentKey(const Bytes& ip) { return PacketWith(ip)->PopulatePacketFlowIdUInt(false); }
uint64_t ReceivedKey(const Bytes& ip) { return PacketWith(ip)->PopulatePacketFlowIdUInt(true); }

TEST(FlowKeyTest, BothDirectionsOfAConnectionShareOneKey) {
  // The 64-bit type matters: 50000 << 16 does not fit a signed 32-bit int. Ports are in host order
  // here, unlike the address word.
  const uint64_t expected = AddressPart("203.0.113.5") | uint64_t{50000} << 16 | 443;
  EXPECT_EQ(SentKey(IPv4(kTcp, Tcp(50000, 443, 1, 0, 0x02))), expected);
  EXPECT_EQ(ReceivedKey(IPv4(kTcp, Tcp(443, 50000, 9, 2, 0x12), Reply())), expected);

  const uint64_t expected6 = AddressPart("2001:db8::5") | uint64_t{40000} << 16 | 4433;
  EXPECT_EQ(SentKey(IPv6(kUdp, Udp(40000, 4433, {1}))), expected6);
  EXPECT_EQ(ReceivedKey(IPv6(kUdp, Udp(4433, 40000, {1}), Reply6())), expected6);
}

// A packet, seen sent or received, and the flow key it must get.
struct KeyCase {
  // Names the case in a failure message.
  const char* name;
  Bytes packet;
  // True makes the packet's source the far host, false its destination.
  bool received;
  uint64_t key;
};

// Only ports that identify a flow go into the key. For DNS the port 53 stays in its place and the
// other is left 0, with the source tested first: a sent 53 to 53 packet keeps 53 as its local
// port. ICMP echo puts the identifier in both port places, 0x1234 giving 0x12341234. Other ICMP
// types here give 0 for the whole key, while GRE, ESP and a TCP header one byte short keep the
// address.
TEST(FlowKeyTest, PortsByProtocol) {
  const uint64_t far = AddressPart("203.0.113.5");
  for (const KeyCase& c : std::vector<KeyCase>{
           {"dns queries from any port share one key", IPv4(kUdp, Udp(51000, 53)), false, far | 53},
           {"dns queries from any port share one key", IPv4(kUdp, Udp(52000, 53)), false, far | 53},
           {"dns answer", IPv4(kUdp, Udp(53, 52000), Reply()), true, far | 53},
           {"udp from 53 to 53 counts as source 53", IPv4(kUdp, Udp(53, 53)), false, far | uint64_t{53} << 16},
           {"icmp echo request", IPv4(kIcmp, Icmp(8, 0, 0x1234, 1)), false, far | 0x12341234},
           {"icmp echo reply", IPv4(kIcmp, Icmp(0, 0, 0x1234, 1), Reply()), true, far | 0x12341234},
           {"icmp destination unreachable", IPv4(kIcmp, Icmp(3, 1, 0, 0)), false, 0},
           {"gre has the address alone", IPv4(47, Bytes(8, 0)), false, far},
           {"tcp header cut short", Truncated(IPv4(kTcp, Tcp(1, 2, 0, 0, 0x10)), 39), false, far},
           {"icmpv6 echo reply", IPv6(kIcmpv6, Icmp(129, 0, 0xBEEF, 1), Reply6()), true,
            AddressPart("2001:db8::5") | 0xBEEFBEEF},
           {"icmpv6 neighbour solicitation", IPv6(kIcmpv6, Icmp(135, 0, 0, 0)), false, 0},
           {"ipv6 esp has the address alone", IPv6(50, Bytes(16, 0), 0, Bytes()), false, AddressPart("2001:db8::5")},
           {"19-byte payload", Bytes(19, 0x45), false, 0}})
    EXPECT_EQ(c.received ? ReceivedKey(c.packet) : SentKey(c.packet), c.key) << c.name;
}

// An IPv6 fragment header: `offset_field` holds the offset in its top 13 bits and the
// more-fragments flag in its lowest.
Bytes FragmentHeader6(uint8_t next, uint16_t offset_field) {
  // Starts from an 8-byte fragment header with a zero offset field, then fills bytes 2 and 3 in
  // network order.
  Bytes b = Extension(44, next);
  b[2] = static_cast<uint8_t>(offset_field >> 8);
  b[3] = static_cast<uint8_t>(offset_field);
  return b;
}

Bytes Joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The bytes of a later piece, where a first piece would have its ports: read as ports they
// would give 0x1111 and 0x2222.
const Bytes kPieceData = {0x11, 0x11, 0x22, 0x22, 0, 16, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// In IPv4, 0x2000 is the more-fragments flag, 0x4000 is don't-fragment, and the low 13 bits are
// the offset in units of 8 bytes.
IPv4Options Piece(uint16_t flags_fragment, IPv4Options o = {}) {
  o.flags_fragment = flags_fragment;
  return o;
}

// Later pieces have no ports, so the first piece must ignore the ports it has, or one datagram
// would be spread over two keys. Offset 185 stands for 185 * 8 = 1480 bytes. A packet counts as a
// piece if its offset is non-zero or more pieces follow; don't-fragment and an IPv6 fragment
// header with both at zero leave a whole datagram, whose ports are used.
TEST(FlowKeyTest, EveryPieceOfAFragmentedDatagramHasTheFarHostAlone) {
  const uint64_t far = AddressPart("203.0.113.5");
  const uint64_t far6 = AddressPart("2001:db8::5");
  const uint64_t ports = uint64_t{40000} << 16 | 9000;
  for (const KeyCase& c : std::vector<KeyCase>{
           {"ipv4 first piece", IPv4(kUdp, Udp(40000, 9000, kPieceData), Piece(0x2000)), false, far},
           {"ipv4 middle piece", IPv4(kUdp, kPieceData, Piece(0x2000 | 185)), false, far},
           {"ipv4 last piece", IPv4(kUdp, kPieceData, Piece(370)), false, far},
           {"ipv4 last piece received", IPv4(kUdp, kPieceData, Piece(370, Reply())), true, far},
           {"ipv4 piece too short for a udp header", IPv4(kUdp, Bytes(4, 0x11), Piece(185)), false, far},
           {"ipv4 icmp echo first piece", IPv4(kIcmp, Icmp(8, 0, 0x1234, 1), Piece(0x2000)), false, far},
           {"ipv4 tcp middle piece", IPv4(kTcp, Bytes(24, 0x33), Piece(0x2000 | 7)), false, far},
           {"ipv4 don't-fragment is a whole datagram", IPv4(kUdp, Udp(40000, 9000), Piece(0x4000)), false,
            far | ports},
           {"ipv6 first piece", IPv6(44, FragmentHeader6(kUdp, 0x0001), kUdp, Udp(40000, 9000, kPieceData)), false,
            far6},
           {"ipv6 middle piece", IPv6(44, FragmentHeader6(kUdp, 185 << 3 | 1), 0, kPieceData), false, far6},
           {"ipv6 last piece", IPv6(44, FragmentHeader6(kUdp, 370 << 3), 0, kPieceData), false, far6},
           {"ipv6 last piece received", IPv6(44, FragmentHeader6(kUdp, 370 << 3), 0, kPieceData, Reply6()), true,
            far6},
           {"ipv6 piece behind hop-by-hop options",
            IPv6(0, Joined(Extension(0, 44), FragmentHeader6(kUdp, 185 << 3)), 0, kPieceData), false, far6},
           {"ipv6 piece too short for a udp header", IPv6(44, FragmentHeader6(kUdp, 185 << 3), 0, Bytes(4, 0x11)),
            false, far6},
           {"ipv6 atomic fragment is a whole datagram", IPv6(44, FragmentHeader6(kUdp, 0), kUdp, Udp(40000, 9000)),
            false, far6 | ports}})
    EXPECT_EQ(c.received ? ReceivedKey(c.packet) : SentKey(c.packet), c.key) << c.name;
}

// Both addresses begin with 20 01 0d b8, so two different hosts share a key when the ports match.
// Code that uses the key must allow for such collisions.
TEST(FlowKeyTest, IPv6KeysKeepOnlyFourAddressBytes) {
  IPv6Options a, b;
  a.dst = "2001:db8::1";
  b.dst = "2001:db8:ffff::2";
  EXPECT_EQ(SentKey(IPv6(kTcp, Tcp(1000, 443, 0, 0, 0x02), a)), SentKey(IPv6(kTcp, Tcp(1000, 443, 0, 0, 0x02), b)));
}

// The direction given on the first successful call settles the key for later GetPacketFlowIdUInt
// calls. The same call fills the tracking key.
TEST(FlowKeyTest, FirstNonZeroKeyIsCachedWithItsTrackingKey) {
  auto packet = PacketWith(IPv4(kTcp, Tcp(50000, 443, 1, 0, 0x02)));
  EXPECT_EQ(packet->GetCurrentPacketFlowIdUInt(), 0u);
  const uint64_t sent = packet->GetPacketFlowIdUInt(false);
  ASSERT_NE(sent, 0u);
  EXPECT_EQ(packet->GetCurrentPacketFlowIdUInt(), sent);
  EXPECT_EQ(packet->GetPacketFlowIdUInt(true), sent) << "a later caller's direction does not matter";

  const packetfiltering::SocketTrackingKey key = packet->GetSocketTrackingKey();
  EXPECT_EQ(key.family, 4);
  EXPECT_EQ(key.protocol, 6);
  EXPECT_EQ(Bytes(key.remoteAddress, key.remoteAddress + 4), V4("203.0.113.5"));
  // An IPv4 address takes the first 4 of the 16 bytes, and the rest stay zero.
  EXPECT_EQ(Bytes(key.remoteAddress + 4, key.remoteAddress + 16), Bytes(12, 0));
  EXPECT_EQ(Bytes(key.localAddress, key.localAddress + 16), Bytes(16, 0));
  // The tracking key holds its ports in network byte order, so they are read as bytes here and not
  // compared as integers.
  EXPECT_EQ(GetBE16(reinterpret_cast<const uint8_t*>(&key.localPort)), 50000);
  EXPECT_EQ(GetBE16(reinterpret_cast<const uint8_t*>(&key.remotePort)), 443);
  EXPECT_FALSE(key.remoteSpecific);

}

// A packet that is reused without clearing these keys would answer with the flow of its previous
// contents.
TEST(FlowKeyTest, ResetClearsTheCachedKeys) {
  const Bytes ip = IPv6(kUdp, Udp(40000, 4433, {1}));
  Packet packet(200);
  std::memcpy(packet.GetPacketPayload(), ip.data(), ip.size());
  packet.SetPayloadLength(ip.size());
  ASSERT_NE(packet.GetPacketFlowIdUInt(false), 0u);
  EXPECT_EQ(packet.GetSocketTrackingKey().family, 6);
  packet.Reset();
  EXPECT_EQ(packet.GetCurrentPacketFlowIdUInt(), 0u);
  EXPECT_EQ(packet.GetSocketTrackingKey().family, 0);
  EXPECT_EQ(packet.GetSocketTrackingKey().remotePort, 0);
}

// Zero also means that no key has been computed yet, so a zero result cannot be remembered.
TEST(FlowKeyTest, ZeroKeyIsComputedAgainOnEveryCall) {
  Bytes unreachable = IPv4(kIcmp, Icmp(3, 1, 0, 0));
  auto packet = PacketWith(unreachable);
  EXPECT_EQ(packet->GetPacketFlowIdUInt(false), 0u);
  // The packet is rewritten into an echo request: the next call computes a key.
  packet->GetPacketPayload()[20] = 8;
  EXPECT_NE(packet->GetPacketFlowIdUInt(false), 0u);
}

TEST(FlowKeyTest, PopulateRecomputesAndKeepsTheTrackingKey) {
  auto packet = PacketWith(IPv4(kTcp, Tcp(50000, 443, 1, 0, 0x02)));
  const uint64_t sent = packet->GetPacketFlowIdUInt(false);
  const uint64_t received = packet->PopulatePacketFlowIdUInt(true);
  EXPECT_NE(received, sent);
  EXPECT_EQ(packet->GetCurrentPacketFlowIdUInt(), received);
  EXPECT_EQ(packet->GetSocketTrackingKey().protocol, 6);
}

// Arguments follow the packet's own source and destination order, and the last one gives the
// direction as for a packet.
TEST(FlowKeyTest, ConstructedKeyMatchesThePacketsKey) {
  rtc::IPAddress near, far, near6, far6;
  rtc::IPFromString("10.202.0.2", &near);
  rtc::IPFromString("203.0.113.5", &far);
  rtc::IPFromString("fd00:202::2", &near6);
  rtc::IPFromString("2001:db8::5", &far6);
  EXPECT_EQ(Packet::ConstructTcpPacketFlowIdUInt(near, far, 50000, 443, false),
            SentKey(IPv4(kTcp, Tcp(50000, 443, 1, 0, 0x02))));
  EXPECT_EQ(Packet::ConstructTcpPacketFlowIdUInt(far, near, 443, 50000, true),
            ReceivedKey(IPv4(kTcp, Tcp(443, 50000, 1, 0, 0x12), Reply())));
  EXPECT_EQ(Packet::ConstructTcpPacketFlowIdUInt(near6, far6, 50000, 443, false),
            SentKey(IPv6(kTcp, Tcp(50000, 443, 1, 0, 0x02))));
  // With a nil source the address half stays zero, although the destination is valid, and only the
  // ports remain.
  EXPECT_EQ(Packet::ConstructTcpPacketFlowIdUInt(rtc::IPAddress(), far, 1, 2, false), uint64_t{1} << 16 | 2);
}

// The low 16 bits are printed as the destination port and the next 16 as the source port.
TEST(FlowKeyTest, KeyTextNamesAddressAndPorts) {
  const uint64_t key = AddressPart("10.202.0.1") | uint64_t{80} << 16 | 1234;
  EXPECT_EQ(Packet::GetFlowUIntString(key), "Address: 10.202.0.1, Dst Port: 1234, Src Port: 80");
}

}  // namespace
}  // namespace brevanto
