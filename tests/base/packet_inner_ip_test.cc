/*
 * Checks how a packet reads and rewrites the IP packet in its payload. Parsing goes from the
 * version and fixed header, over IPv4 options or IPv6 extension headers, to the TCP, UDP or ICMP
 * header, and the tests check addresses, ports, flags and lengths found on that way. A header that
 * is cut short gives neutral values such as 0 or a nil address. Flagged payloads are not parsed as
 * IP; for aggregated and compressed ones the TCP facts come from cached values. Address setters
 * repair checksums, whereas the plain port setters leave that to the caller.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/packet.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket_address.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

// `by` must not exceed the size, as the unsigned subtraction would wrap.
Bytes Shortened(const Bytes& bytes, size_t by) { return Truncated(bytes, bytes.size() - by); }

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress ip;
  // A fatal ASSERT cannot be used in a function that returns a value, so a bad address text is
  // reported and the test goes on.
  EXPECT_TRUE(rtc::IPFromString(text, &ip)) << text;
  return ip;
}

// Each buffer is one byte shorter than the fixed header, 40 bytes for IPv6 and 20 for IPv4. The
// version nibble is right, so it is the length that rejects the packet.
TEST(InnerIpTest, TruncatedFixedHeadersAreNotIpAndAreLogged) {
  struct Case {
    Bytes bytes;
    const char* logged;
  };
  Bytes v6(39, 0);
  v6[0] = 0x60;
  Bytes v4(19, 0);
  v4[0] = 0x45;
  for (const Case& c : std::vector<Case>{{v6, "Found an IPv6 packet with payload length 39"},
                                         {v4, "Found an IPv4 packet with payload length 19"}}) {
    LogCapture log(rtc::LS_ERROR);
    auto packet = PacketWith(c.bytes);
    EXPECT_FALSE(packet->IsIPv6Packet());
    EXPECT_FALSE(packet->IsIPv4Packet());
    EXPECT_TRUE(packet->SrcIp().IsNil());
    EXPECT_EQ(packet->GetIPProtocol(), 0);
    // A nil address prints as nothing, which leaves the colon and port 0.
    EXPECT_EQ(packet->GetSrcStr(), ":0");
    EXPECT_EQ(packet->GetTcpFlags(), 0);
    EXPECT_TRUE(log.Contains(c.logged));
  }
}

// The walk over IPv6 extension headers to the upper-layer header.
TEST(InnerIpTest, IPv6ExtensionWalkFindsTheUpperLayerOrGivesUp) {
  // Builds `count` headers of one type. Each names the same type as its successor, except the
  // last, which names `last_next`.
  auto chain = [](int count, uint8_t type, uint8_t last_next) {
    Bytes b;
    for (int i = 0; i < count; ++i) {
      Bytes e = Extension(type, i + 1 < count ? type : last_next);
      b.insert(b.end(), e.begin(), e.end());
    }
    return b;
  };
  const Bytes tcp = Tcp(50000, 443, 1, 2, 0x10);
  const Bytes udp = Udp(5000, 53, Bytes(4, 0));
  struct Case {
    const char* name;
    Bytes packet;
    uint8_t protocol;
    // Counted from the start of the IPv6 header, so a transport header without extensions is at
    // 40.
    size_t header_offset;  // 0: none
  };
  Bytes hop_tcp = IPv6(0, Extension(0, 6), 6, tcp);
  // The packet is 40 + 8 + 20 = 68 bytes long. At 67 the TCP header is incomplete, and the walk
  // reports no protocol instead of a partial header.
  Bytes hop_tcp_short = Shortened(hop_tcp, 1);
  Bytes esp = IPv6(50, Bytes(16, 0), 0, Bytes());
  // The authentication header counts its length in 4-byte units less two: (4 + 2) * 4 = 24 bytes,
  // which puts UDP at 64. The routing header below counts in 8-byte units less one, so length 1
  // gives 16 bytes.
  Bytes ah_body = Extension(51, 17, 4);
  // The walk accepts 32 extension headers, with UDP then at 40 + 32 * 8 = 296, and gives up at 33.
  // That bounds the work a long chain can cause. ESP, no-next-header and unknown types end it
  // without a result.
  std::vector<Case> cases = {
      {"tcp right after the fixed header", IPv6(6, tcp), 6, 40},
      {"tcp one byte short", Shortened(IPv6(6, tcp), 1), 0, 0},
      {"icmpv6", IPv6(58, Icmp(128, 0, 1, 1)), 58, 40},
      {"hop-by-hop then tcp, 68 bytes", hop_tcp, 6, 48},
      {"hop-by-hop then tcp, 67 bytes", hop_tcp_short, 0, 0},
      {"esp ends the walk", esp, 0, 0},
      {"authentication header of length byte 4 is 24 bytes", IPv6(51, ah_body, 17, udp), 17, 64},
      {"fragment header is 8 bytes", IPv6(44, Extension(44, 17), 17, udp), 17, 48},
      {"routing header of length 1 is 16 bytes", IPv6(43, Extension(43, 6, 1), 6, tcp), 6, 56},
      {"no next header", IPv6(59, Bytes(), 0, Bytes(8, 0)), 0, 0},
      {"unknown extension type", IPv6(99, Bytes(16, 0), 0, Bytes()), 0, 0},
      {"32 destination options", IPv6(60, chain(32, 60, 17), 17, udp), 17, 40 + 32 * 8},
      {"33 destination options", IPv6(60, chain(33, 60, 17), 17, udp), 0, 0},
      {"fixed header only", IPv6(6, Bytes()), 0, 0},
  };
  for (const Case& c : cases) {
    // The pointer leads to the upper-layer header inside the buffer passed in, and is null when
    // the protocol is 0.
    const auto [protocol, header] = searchIPv6Protocol(c.packet.data(), c.packet.size());
    EXPECT_EQ(protocol, c.protocol) << c.name;
    EXPECT_EQ(header ? static_cast<size_t>(header - c.packet.data()) : 0u, c.header_offset) << c.name;
    // The extension length is what lies between the 40-byte fixed header and the upper layer. A
    // failed walk also gives 0, so 0 alone does not prove that a transport header follows.
    EXPECT_EQ(getIPv6ExtensionLength(c.packet.data(), c.packet.size()), c.header_offset ? c.header_offset - 40 : 0)
        << c.name;
    auto packet = PacketWith(c.packet);
    EXPECT_EQ(packet->GetIPProtocol(), c.protocol) << c.name;
    if (c.protocol == 0) {
      EXPECT_EQ(packet->SourcePort(), 0) << c.name;
    }
  }
}

TEST(InnerIpTest, PortsAddressesAndTextsOfBothVersions) {
  IPv4Options wide;
  // Six words make a 24-byte header. Reading the ports at a fixed offset of 20 would return option
  // bytes.
  wide.header_words = 6;
  auto v4 = PacketWith(IPv4(kUdp, Udp(51000, 53, Bytes(12, 0)), wide));
  EXPECT_EQ(v4->SourcePort(), 51000) << "read at offset 24 behind a 6-word header";
  EXPECT_EQ(v4->DestinationPort(), 53);
  // FlowPort and FlowIp select the source end with true and the destination end with false.
  EXPECT_EQ(v4->FlowPort(true), 51000);
  EXPECT_EQ(v4->SrcIp(), Ip("10.202.0.2"));
  EXPECT_EQ(v4->FlowIp(false), Ip("203.0.113.5"));
  EXPECT_EQ(v4->GetSrcStr(), "10.202.0.2:51000");
  EXPECT_EQ(v4->GetDestStr(), "203.0.113.5:53");
  EXPECT_EQ(v4->GetDestinationAddress(), rtc::SocketAddress(Ip("203.0.113.5"), 53));

  auto v6 = PacketWith(IPv6(0, Extension(0, 6), 6, Tcp(50000, 443, 1, 2, 0x02)));
  EXPECT_EQ(v6->GetSourceAddress(), rtc::SocketAddress(Ip("fd00:202::2"), 50000));
  // IPv6 addresses are printed without brackets, so the port is what follows the last colon.
  EXPECT_EQ(v6->GetDestStr(), "2001:db8::5:443");

  auto icmp = PacketWith(IPv4(kIcmp, Icmp(8, 0, 7, 1)));
  EXPECT_EQ(icmp->SourcePort(), 0);
  EXPECT_EQ(icmp->GetIPProtocol(), 1);

  // The payload is a well-formed IP packet, but the messaging flag alone keeps it from being read
  // as one. The text is then empty, unlike the \":0\" that unrecognized bytes give.
  auto message = PacketWith(IPv4(kUdp, Udp(1, 2)), Packet::MESSAGING_PACKET);
  EXPECT_EQ(message->GetSrcStr(), "");
  EXPECT_TRUE(message->DstIp().IsNil());
  EXPECT_EQ(message->GetIPProtocol(), 0);
  EXPECT_EQ(message->DestinationPort(), 0);
  EXPECT_EQ(message->GetIPLength(), 0);

  EXPECT_EQ(Packet::GetSrcStr(Bytes(30, 0).data(), 30), ":0");
}

// Either port may be 53, over TCP or UDP. The ICMP case has 53 as its identifier and sequence
// number, which are not ports.
TEST(InnerIpTest, DnsTestsLookAtPort53OnEitherSide) {
  struct Case {
    const char* name;
    Bytes packet;
    bool dns;
  };
  for (const Case& c : std::vector<Case>{{"tcp to 53", IPv4(kTcp, Tcp(50000, 53, 1, 0, 0x02)), true},
                                         {"udp reply from 53", IPv4(kUdp, Udp(53, 51000)), true},
                                         {"udp to 5353", IPv4(kUdp, Udp(5353, 5353)), false},
                                         {"ipv6 udp to 53", IPv6(kUdp, Udp(40000, 53)), true},
                                         {"icmp", IPv4(kIcmp, Icmp(8, 0, 53, 53)), false}})
    EXPECT_EQ(PacketWith(c.packet)->IsDns(), c.dns) << c.name;
}

// The UDP header takes 8 bytes and the DNS id 2 more, so a UDP length of 9 is too short. TCP gives
// 0 even with an id behind its 2-byte length prefix.
TEST(InnerIpTest, DnsIdNeedsAUdpLengthOfAtLeast10) {
  Bytes query = IPv4(kUdp, Udp(51000, 53, {0xAB, 0xCD, 0x01, 0x00}));
  EXPECT_EQ(PacketWith(query)->DnsId(), 0xABCD);
  // Offset 24 is the UDP length field: 20 bytes of IP header plus 4.
  PutBE16(query, 24, 9);
  EXPECT_EQ(PacketWith(query)->DnsId(), 0);
  EXPECT_EQ(PacketWith(IPv6(kUdp, Udp(51000, 53, {0x12, 0x34})))->DnsId(), 0x1234);
  EXPECT_EQ(PacketWith(IPv4(kTcp, Tcp(51000, 53, 0, 0, 0x18, {0, 2, 0xAB, 0xCD})))->DnsId(), 0);
  Bytes cut = IPv4(kUdp, Udp(51000, 53, {0xAB}));
  // The length field claims 12 while the datagram has 9 bytes, so the real end of the buffer must
  // be checked as well as the claim.
  PutBE16(cut, 24, 12);
  EXPECT_EQ(PacketWith(cut)->DnsId(), 0) << "the id's bytes lie past the buffer";
}

// IsTcpSyn is also true for a SYN-ACK (0x12), so code that wants only the opening packet must test
// IsTcpSynAck too. FIN (0x11 here, with ACK) and RST (0x04) both count as the end.
TEST(InnerIpTest, TcpFlagTests) {
  struct Case {
    uint8_t flags;
    bool syn, synack, end;
  };
  for (const Case& c : std::vector<Case>{{0x02, true, false, false},
                                         {0x12, true, true, false},
                                         {0x11, false, false, true},
                                         {0x04, false, false, true},
                                         {0x10, false, false, false}}) {
    for (const Bytes& bytes : {IPv4(kTcp, Tcp(1, 2, 3, 4, c.flags)), IPv6(kTcp, Tcp(1, 2, 3, 4, c.flags))}) {
      auto packet = PacketWith(bytes);
      EXPECT_EQ(packet->GetTcpFlags(), c.flags);
      EXPECT_EQ(packet->IsTcpSyn(), c.syn) << int{c.flags};
      EXPECT_EQ(packet->IsTcpSynAck(), c.synack) << int{c.flags};
      EXPECT_EQ(Packet::IsTcpSynAck(bytes.data(), bytes.size()), c.synack) << int{c.flags};
      EXPECT_EQ(packet->IsTcpEnd(), c.end) << int{c.flags};
      EXPECT_EQ(packet->GetTcpSeqNum(), 3u);
    }
  }
}

// PSH does not matter as long as there is no data. The TCP header's own length must be used: with
// 8 words it is 32 bytes, and a fixed 20 would take the 12 option bytes for data. For IPv6 the
// extension headers must be left out in the same way.
TEST(InnerIpTest, PureAckIsAckWithoutData) {
  struct Case {
    const char* name;
    Bytes packet;
    bool pure;
  };
  for (const Case& c : std::vector<Case>{
           {"ack", IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10)), true},
           {"ack and psh without data", IPv4(kTcp, Tcp(1, 2, 3, 4, 0x18)), true},
           {"ack with options", IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10, {}, 8)), true},
           {"ack with 1 byte of data", IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10, {0x61})), false},
           {"syn", IPv4(kTcp, Tcp(1, 2, 3, 4, 0x02)), false},
           {"udp", IPv4(kUdp, Udp(1, 2)), false},
           {"ipv6 ack behind a hop-by-hop header", IPv6(0, Extension(0, 6), 6, Tcp(1, 2, 3, 4, 0x10)), true},
           {"ipv6 ack with data", IPv6(kTcp, Tcp(1, 2, 3, 4, 0x10, {1, 2})), false}})
    EXPECT_EQ(PacketWith(c.packet)->IsTcpAck(), c.pure) << c.name;
}

// Once aggregated or compressed, the payload starts with something else: the TCP facts come
// from the values cached while it was a plain IP packet.
TEST(InnerIpTest, ModifiedPayloadAnswersFromTheCache) {
  for (uint32_t flag : {Packet::AGGREGATED_PACKET, Packet::COMPRESSED_PACKET}) {
    // The payload says SYN with sequence number 3 and the cache says FIN-ACK with 99, so each
    // answer shows where it came from.
    auto packet = PacketWith(IPv4(kTcp, Tcp(1, 2, 3, 4, 0x02)), flag);
    packet->SetCachedTcpFlags(0x11);
    packet->SetCachedTcpSeqNum(99);
    packet->SetCachedTcpAck(true);
    EXPECT_EQ(packet->GetTcpFlags(), 0x11);
    EXPECT_TRUE(packet->IsTcpEnd());
    EXPECT_FALSE(packet->IsTcpSyn());
    EXPECT_EQ(packet->GetTcpSeqNum(), 99u);
    EXPECT_TRUE(packet->IsTcpAck());
  }
}

// IPv6 states only what follows its fixed header, so the 40 bytes are added: 40 + 8 + 92 = 140.
// IPv4 states the whole length, 28 here, which stops matching once the payload is 4 bytes longer.
TEST(InnerIpTest, IpLengthIsWhatTheHeaderClaims) {
  Bytes v6 = IPv6(kUdp, Udp(1, 2, Bytes(92, 0)));
  EXPECT_EQ(PacketWith(v6)->GetIPLength(), 140);
  EXPECT_TRUE(PacketWith(v6)->IPLengthMatchesPayload());
  Bytes v4 = IPv4(kUdp, Udp(1, 2));
  auto padded = PacketWith(v4);
  padded->SetPayloadLength(v4.size() + 4);
  EXPECT_EQ(padded->GetIPLength(), 28);
  EXPECT_FALSE(padded->IPLengthMatchesPayload());

  LogCapture log(rtc::LS_ERROR);
  Bytes other(40, 0);
  other[0] = 0x20;
  EXPECT_EQ(PacketWith(other)->GetIPLength(), 0);
  EXPECT_TRUE(log.Contains("GetIPLength: Unrecognized IP version 20"));
}

// Ports are found by the same walk as for reading, so the TCP header behind an IPv6 fragment
// header is reached too. ICMP has no ports and stays unchanged byte for byte.
TEST(InnerIpTest, PortSettersWriteThePortOnlyOfTcpAndUdp) {
  Bytes udp = IPv4(kUdp, Udp(1000, 2000, {1, 2, 3}));
  auto packet = PacketWith(udp);
  packet->SetSourcePort(1111);
  packet->SetDestinationPort(2222);
  EXPECT_EQ(packet->SourcePort(), 1111);
  EXPECT_EQ(packet->DestinationPort(), 2222);
  Bytes after = PayloadOf(*packet);
  // Offset 26 is the UDP checksum, 20 + 6. It still belongs to the old ports, so a caller must
  // recalculate it before the packet is sent.
  EXPECT_EQ(GetBE16(&after[26]), GetBE16(&udp[26])) << "the checksum is the caller's business";

  auto v6 = PacketWith(IPv6(44, Extension(44, 6), 6, Tcp(1, 2, 0, 0, 0x02)));
  v6->SetDestinationPort(443);
  EXPECT_EQ(v6->DestinationPort(), 443);

  const Bytes icmp = IPv4(kIcmp, Icmp(8, 0, 1, 2));
  auto echo = PacketWith(icmp);
  echo->SetSourcePort(5);
  EXPECT_EQ(PayloadOf(*echo), icmp);
}

// TCP and UDP checksums include the IP addresses through the pseudo-header, so a new address
// changes them as well as the IPv4 header checksum. An ICMP checksum over IPv4 covers no addresses
// and has to stay correct.
TEST(InnerIpTest, AddressSettersKeepEveryChecksumValid) {
  auto v4 = PacketWith(IPv4(kTcp, Tcp(50000, 443, 1, 2, 0x18, {1, 2, 3, 4, 5})));
  v4->SetSourceIp(Ip("192.168.1.20"));
  v4->SetDestinationIp(Ip("198.51.100.9"));
  Bytes b = PayloadOf(*v4);
  EXPECT_EQ(v4->SrcIp(), Ip("192.168.1.20"));
  EXPECT_EQ(v4->DstIp(), Ip("198.51.100.9"));
  EXPECT_TRUE(IPv4HeaderChecksumValid(b));
  EXPECT_TRUE(TransportChecksumValid(b, 20, kTcp));

  auto v6 = PacketWith(IPv6(60, Extension(60, 17), 17, Udp(5000, 443, {9, 9, 9})));
  v6->SetSourceIp(Ip("fd00:1::7"));
  b = PayloadOf(*v6);
  EXPECT_EQ(v6->SrcIp(), Ip("fd00:1::7"));
  // The UDP header starts at 48, behind the 40-byte header and 8 bytes of destination options.
  EXPECT_TRUE(TransportChecksumValid(b, 48, kUdp));

  auto icmp = PacketWith(IPv4(kIcmp, Icmp(8, 0, 1, 2)));
  icmp->SetDestinationIp(Ip("9.9.9.9"));
  b = PayloadOf(*icmp);
  EXPECT_TRUE(IPv4HeaderChecksumValid(b));
  EXPECT_TRUE(TransportChecksumValid(b, 20, kIcmp));
}

// Rewriting address and port together must not leave the checksum of the old port behind.
TEST(InnerIpTest, SocketAddressSettersLeaveValidChecksumsAfterAPortChange) {
  auto v4 = PacketWith(IPv4(kUdp, Udp(50000, 53, {1, 2, 3})));
  // Unlike SetSourcePort, this call brings the checksum up to date, so it must do so with both the
  // new port and the new address in place.
  v4->SetSourceAddress(rtc::SocketAddress(Ip("10.202.0.9"), 40000));
  v4->SetDestinationAddress(rtc::SocketAddress(Ip("8.8.8.8"), 5353));
  Bytes b = PayloadOf(*v4);
  EXPECT_EQ(v4->GetSrcStr(), "10.202.0.9:40000");
  EXPECT_EQ(v4->GetDestStr(), "8.8.8.8:5353");
  EXPECT_TRUE(IPv4HeaderChecksumValid(b));
  EXPECT_TRUE(TransportChecksumValid(b, 20, kUdp));

  auto v6 = PacketWith(IPv6(kTcp, Tcp(50000, 443, 7, 8, 0x10)));
  v6->SetDestinationAddress(rtc::SocketAddress(Ip("2001:db8::99"), 8443));
  b = PayloadOf(*v6);
  EXPECT_EQ(v6->DestinationPort(), 8443);
  EXPECT_TRUE(TransportChecksumValid(b, 40, kTcp));
}

// The address family has to match the packet's IP version. A mismatch or a nil address is logged,
// and the payload stays as it was; there is no return value to tell the caller.
TEST(InnerIpTest, AddressOfTheWrongFamilyChangesNothing) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string address;
    bool source;
    const char* logged;
  };
  for (const Case& c : std::vector<Case>{
           {"ipv6 on ipv4", IPv4(kUdp, Udp(1, 2)), "2001:db8::1", true,
            "Trying to set IPv6 source address 2001:db8::1 on non IPv6 packet"},
           {"ipv4 on ipv6", IPv6(kUdp, Udp(1, 2)), "1.2.3.4", false,
            "Trying to set IPv4 destination address 1.2.3.4 on non IPv4 packet"}}) {
    LogCapture log(rtc::LS_ERROR);
    auto packet = PacketWith(c.packet);
    if (c.source) {
      packet->SetSourceIp(Ip(c.address));
    } else {
      packet->SetDestinationIp(Ip(c.address));
    }
    EXPECT_EQ(PayloadOf(*packet), c.packet) << c.name;
    EXPECT_TRUE(log.Contains(c.logged)) << c.name;
  }
  LogCapture log(rtc::LS_ERROR);
  const Bytes udp = IPv4(kUdp, Udp(1, 2));
  auto packet = PacketWith(udp);
  packet->SetSourceIp(rtc::IPAddress());
  EXPECT_EQ(PayloadOf(*packet), udp);
  EXPECT_TRUE(log.Contains("Not able to set source IP "));
}

// Setting the priority flag classifies the packet by its payload: DNS is redundant only, ICMP echo
// is both, and this TCP ACK is real-time only. Messaging and aggregated packets get neither mark
// although their bytes here are an ICMP echo, so those flags have to be in place before the
// priority flag.
TEST(InnerIpTest, PriorityFlagSetsTheRealTimeAndRedundantMarks) {
  struct Case {
    const char* name;
    Bytes packet;
    uint32_t other_flags;
    bool realtime, redundant;
  };
  for (const Case& c : std::vector<Case>{
           {"dns query", IPv4(kUdp, Udp(51000, 53, {1, 2})), 0, false, true},
           {"icmp echo", IPv4(kIcmp, Icmp(8, 0, 1, 1)), 0, true, true},
           {"icmpv6 echo", IPv6(kIcmpv6, Icmp(128, 0, 1, 1)), 0, true, true},
           {"tcp", IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10)), 0, true, false},
           {"in-band message", IPv4(kIcmp, Icmp(8, 0, 1, 1)), Packet::MESSAGING_PACKET, false, false},
           {"aggregated", IPv4(kIcmp, Icmp(8, 0, 1, 1)), Packet::AGGREGATED_PACKET, false, false}}) {
    auto packet = PacketWith(c.packet, c.other_flags);
    packet->SetFlag(Packet::PRIORITY_PACKET, true);
    EXPECT_TRUE(packet->GetFlag(Packet::PRIORITY_PACKET)) << c.name;
    EXPECT_EQ(packet->IsPriorityRealTime(), c.realtime) << c.name;
    EXPECT_EQ(packet->IsPriorityRedundant(), c.redundant) << c.name;
    // Clearing the flag also drops both marks, so they do not outlive the priority they came from.
    packet->SetFlag(Packet::PRIORITY_PACKET, false);
    EXPECT_FALSE(packet->IsPriorityRealTime()) << c.name;
    EXPECT_FALSE(packet->IsPriorityRedundant()) << c.name;
  }
  // A value that combines the priority bit with another sets the bits but not the marks.
  auto packet = PacketWith(IPv4(kIcmp, Icmp(8, 0, 1, 1)));
  packet->SetFlag(Packet::PRIORITY_PACKET | Packet::NEW_FLOW_PACKET, true);
  EXPECT_TRUE(packet->GetFlag(Packet::PRIORITY_PACKET));
  EXPECT_FALSE(packet->IsPriorityRealTime());
  // Runs the classification that the combined SetFlag call left out. Code that sets several bits
  // at once has to make this call itself.
  packet->CheckPriorityFlags();
  EXPECT_TRUE(packet->IsPriorityRealTime());
  EXPECT_TRUE(packet->IsPriorityRedundant());
}

// The offsets add up the headers: 20 + 24 = 44 for TCP with a 6-word header, and 40 + 8 + 8 = 56
// for UDP behind a fragment header. ICMP over IPv4 is skipped as an 8-byte header, but ICMPv6 and
// GRE give null. A TCP header that claims 24 bytes with only 23 present gives null too.
TEST(InnerIpTest, SkipIpAndProtocolHeadersFindsTheTransportPayload) {
  struct Case {
    const char* name;
    Bytes packet;
    size_t offset;  // 0: none
  };
  for (const Case& c : std::vector<Case>{
           {"ipv4 tcp with options", IPv4(kTcp, Tcp(1, 2, 3, 4, 0x18, {1, 2, 3}, 6)), 44},
           {"ipv4 udp", IPv4(kUdp, Udp(1, 2, {1})), 28},
           {"ipv4 icmp", IPv4(kIcmp, Icmp(8, 0, 1, 1)), 28},
           {"ipv6 udp behind a fragment header", IPv6(44, Extension(44, 17), 17, Udp(1, 2, {1, 2})), 56},
           {"ipv6 icmpv6", IPv6(kIcmpv6, Icmp(128, 0, 1, 1)), 0},
           {"ipv4 gre", IPv4(47, Bytes(8, 0)), 0},
           {"tcp data offset past the end", Shortened(IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10, {}, 6)), 1), 0}}) {
    // Goes in as the packet's size and comes back as the number of bytes left behind the headers.
    size_t length = c.packet.size();
    const uint8_t* after = skipIpAndProtocolHeaders(c.packet.data(), length);
    if (c.offset == 0) {
      EXPECT_EQ(after, nullptr) << c.name;
      // After a null result the length is not compared, so nothing here fixes its value in that
      // case.
      continue;
    }
    ASSERT_NE(after, nullptr) << c.name;
    EXPECT_EQ(static_cast<size_t>(after - c.packet.data()), c.offset) << c.name;
    EXPECT_EQ(length, c.packet.size() - c.offset) << c.name;
  }
}

// The length 28 is 20 bytes of IPv4 header plus 8 of UDP, and the id 4660 is 0x1234 in decimal.
// The checksum is matched by its label alone.
TEST(InnerIpTest, HeaderDumpOfIPv4) {
  IPv4Options o;
  o.tos = 0xB8;
  auto packet = PacketWith(IPv4(kUdp, Udp(1, 2), o));
  LogCapture log(rtc::LS_INFO);
  packet->PrintIPHeader();
  EXPECT_TRUE(log.Contains("hl: 5, v: 4, tos: 0xb8, len: 28"));
  EXPECT_TRUE(log.Contains("id: 4660, off: 0x0, ttl: 64, proto: 17, chksum: "));
  EXPECT_TRUE(log.Contains("src: 10.202.0.2, dst: 203.0.113.5"));
  // Empties the log so that the IPv6 text can come only from the next dump.
  log.Clear();
  PacketWith(IPv6(kUdp, Udp(1, 2)))->PrintIPHeader();
  EXPECT_TRUE(log.Contains("IPv6 packet header"));
}

}  // namespace
}  // namespace brevanto
