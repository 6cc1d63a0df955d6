#include "packetfiltering/packetmangling.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/packet.h"
#include "support/ip_packet_builder.h"

namespace brevanto::packetfiltering {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

void ZeroChecksums(Bytes& ip, size_t transport, uint8_t protocol) {
  if ((ip[0] >> 4) == 4) ip[10] = ip[11] = 0;
  ip[transport + ChecksumOffset(protocol)] = ip[transport + ChecksumOffset(protocol) + 1] = 0;
}

struct ChecksumCase {
  const char* name;
  Bytes packet;
  size_t transport;
  uint8_t protocol;
};

std::vector<ChecksumCase> ChecksumCases() {
  return {
      {"ipv4 tcp, odd payload", IPv4(kTcp, Tcp(50000, 443, 7, 9, 0x18, {1, 2, 3, 4, 5})), 20, kTcp},
      {"ipv4 udp", IPv4(kUdp, Udp(51000, 53, {0xAB, 0xCD, 1, 0})), 20, kUdp},
      {"ipv4 icmp", IPv4(kIcmp, Icmp(8, 0, 0x1234, 9)), 20, kIcmp},
      {"ipv4 udp behind options", IPv4(kUdp, Udp(1, 2, Bytes(1001, 0xEE)), IPv4Options{.header_words = 8}), 32, kUdp},
      {"ipv6 tcp", IPv6(kTcp, Tcp(50000, 443, 7, 9, 0x10, Bytes(1400, 0x5A))), 40, kTcp},
      {"ipv6 udp behind hop-by-hop and an atomic fragment header", IPv6(0, [] {
         Bytes b = Extension(0, 44);
         Bytes f = Extension(44, 17);  // offset 0, no more fragments: a whole datagram
         b.insert(b.end(), f.begin(), f.end());
         return b;
       }(), 17, Udp(1, 2, {9})), 56, kUdp},
      {"ipv6 icmpv6 behind destination options", IPv6(60, Extension(60, 58), 58, Icmp(128, 0, 1, 2)), 48, kIcmpv6},
  };
}

TEST(ChecksumTest, RecomputedChecksumsEqualAPlainRfc1071Sum) {
  for (const ChecksumCase& c : ChecksumCases()) {
    Bytes b = c.packet;
    ZeroChecksums(b, c.transport, c.protocol);
    EXPECT_TRUE(RecalculateAllChecksums(b.data(), b.size())) << c.name;
    EXPECT_EQ(b, c.packet) << c.name;
  }
}

TEST(ChecksumTest, EachTransportFormCoversFromItsHeaderToTheEnd) {
  Bytes b = IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10, {1, 2, 3}));
  const Bytes valid = b;
  b[36] = b[37] = 0;
  EXPECT_TRUE(RecalculateTCPChecksum(b.data(), b.data() + 20, b.size()));
  EXPECT_EQ(b, valid);
  Bytes u = IPv6(kUdp, Udp(1, 2, {1, 2, 3}));
  const Bytes valid_u = u;
  u[46] = u[47] = 0;
  EXPECT_TRUE(RecalculateUDPChecksum(u.data(), u.data() + 40, u.size()));
  EXPECT_EQ(u, valid_u);
  Bytes i = IPv4(kIcmp, Icmp(0, 0, 1, 1));
  const Bytes valid_i = i;
  i[22] = 0x55;
  EXPECT_TRUE(RecalculateICMPChecksum(i.data(), i.data() + 20, i.size()));
  EXPECT_EQ(i, valid_i);
}

// RFC 768: a UDP checksum that computes to 0 goes on the wire as all ones.
TEST(ChecksumTest, UdpChecksumOfZeroIsSentAsAllOnes) {
  Bytes b = IPv4(kUdp, Udp(1000, 2000, {0, 0}));
  const uint16_t with_zero_word = GetBE16(&b[26]);
  PutBE16(b, 28, with_zero_word);  // makes the sum all ones, the checksum 0
  EXPECT_TRUE(RecalculateAllChecksums(b.data(), b.size()));
  EXPECT_EQ(GetBE16(&b[26]), 0xFFFF);
  EXPECT_TRUE(TransportChecksumValid(b, 20, kUdp));
}

TEST(ChecksumTest, HeadersThatDoNotFitChangeNothing) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  Bytes short_header = IPv4(kUdp, Udp(1, 2));
  short_header[0] = 0x44;
  Bytes v6_claims_more = IPv6(kUdp, Udp(1, 2, {1}));
  PutBE16(v6_claims_more, 4, 100);
  for (const Case& c : std::vector<Case>{{"header length of 4 words", short_header},
                                         {"ipv6 payload length past the buffer", v6_claims_more},
                                         {"not ip", Bytes(40, 0x20)}}) {
    Bytes b = c.packet;
    EXPECT_FALSE(RecalculateAllChecksums(b.data(), b.size())) << c.name;
    EXPECT_EQ(b, c.packet) << c.name;
  }
  // A packet cut short keeps its transport checksum but gets a valid header checksum.
  Bytes cut = IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10, {1, 2}));
  PutBE16(cut, 2, static_cast<uint16_t>(cut.size() + 1));
  const Bytes transport(cut.begin() + 20, cut.end());
  EXPECT_FALSE(RecalculateAllChecksums(cut.data(), cut.size()));
  EXPECT_TRUE(IPv4HeaderChecksumValid(cut));
  EXPECT_EQ(Bytes(cut.begin() + 20, cut.end()), transport);

  Bytes udp = IPv4(kUdp, Udp(1, 2));
  EXPECT_FALSE(RecalculateTCPChecksum(udp.data(), udp.data() + 20, udp.size())) << "a TCP header does not fit";
  EXPECT_FALSE(RecalculateUDPChecksum(udp.data(), udp.data() + 10, udp.size())) << "inside the IP header";
}

// A fragment's transport checksum covers the whole datagram, which no fragment holds.
TEST(ChecksumTest, FragmentsKeepTheirTransportBytes) {
  for (uint16_t flags_fragment : {0x2000, 0x00B9}) {
    IPv4Options o;
    o.flags_fragment = flags_fragment;
    Bytes b = IPv4(kUdp, Udp(1, 2, Bytes(16, 0x77)), o);
    const Bytes transport(b.begin() + 20, b.end());
    b[10] = b[11] = 0;
    EXPECT_TRUE(RecalculateAllChecksums(b.data(), b.size()));
    EXPECT_TRUE(IPv4HeaderChecksumValid(b));
    EXPECT_EQ(Bytes(b.begin() + 20, b.end()), transport) << flags_fragment;
  }
  for (uint16_t offset_and_more : {0x0001, 0x00B8}) {
    Bytes fragment_header = Extension(44, 17);
    fragment_header[2] = static_cast<uint8_t>(offset_and_more >> 8);
    fragment_header[3] = static_cast<uint8_t>(offset_and_more);
    Bytes b = IPv6(44, fragment_header, 17, Udp(1, 2, Bytes(16, 0x77)));
    b[48 + 6] ^= 0xFF;
    const Bytes changed = b;
    EXPECT_TRUE(RecalculateAllChecksums(b.data(), b.size()));
    EXPECT_EQ(b, changed) << offset_and_more;
  }
}

TEST(IcmpUnreachableTest, IPv4AnswerQuotesTheHeaderAndEightBytes) {
  const Bytes blocked = IPv4(kUdp, Udp(51000, 443, Bytes(100, 0x42)));
  auto packet = PacketWith(blocked);
  rtc::scoped_refptr<Packet> reply;
  ASSERT_TRUE(GenerateICMPUnreachableForPacket(packet.get(), reply));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->CurrentRefs(), 1) << "the reference holds the only reference";
  const Bytes r = PayloadOf(*reply);
  ASSERT_EQ(r.size(), 56u);
  EXPECT_EQ(r[0], 0x45);
  EXPECT_EQ(GetBE16(&r[2]), 56);
  EXPECT_EQ(GetBE16(&r[4]), 0x1234) << "the answered packet's identification";
  EXPECT_EQ(r[8], 128);
  EXPECT_EQ(r[9], kIcmp);
  EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 16), V4("203.0.113.5"));
  EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 20), V4("10.202.0.2"));
  EXPECT_EQ(r[20], 3);
  EXPECT_EQ(r[21], 1);
  EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 28), Bytes(4, 0));
  EXPECT_EQ(Bytes(r.begin() + 28, r.end()), Bytes(blocked.begin(), blocked.begin() + 28));
  EXPECT_TRUE(IPv4HeaderChecksumValid(r));
  EXPECT_TRUE(TransportChecksumValid(r, 20, kIcmp));
}

TEST(IcmpUnreachableTest, IPv6AnswerQuotesTheExtensionHeaders) {
  const Bytes blocked = IPv6(0, Extension(0, 17, 1), 17, Udp(51000, 443, Bytes(50, 1)));
  auto packet = PacketWith(blocked);
  rtc::scoped_refptr<Packet> reply;
  ASSERT_TRUE(GenerateICMPUnreachableForPacket(packet.get(), reply));
  const Bytes r = PayloadOf(*reply);
  ASSERT_EQ(r.size(), 112u);
  EXPECT_EQ(GetBE16(&r[4]), 72);
  EXPECT_EQ(GetBE32(r.data()), GetBE32(blocked.data())) << "version, class and flow label";
  EXPECT_EQ(r[6], kIcmpv6);
  EXPECT_EQ(r[7], 64);
  EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 24), V6("2001:db8::5"));
  EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 40), V6("fd00:202::2"));
  EXPECT_EQ(r[40], 1);
  EXPECT_EQ(r[41], 3);
  EXPECT_EQ(Bytes(r.begin() + 48, r.end()), Bytes(blocked.begin(), blocked.begin() + 64));
  EXPECT_TRUE(TransportChecksumValid(r, 40, kIcmpv6));
}

TEST(IcmpUnreachableTest, ShortPacketIsQuotedWithZerosAndNonIpIsRefused) {
  const Bytes blocked = Truncated(IPv4(kUdp, Udp(1, 2)), 22);
  rtc::scoped_refptr<Packet> reply;
  ASSERT_TRUE(GenerateICMPUnreachableForPacket(PacketWith(blocked).get(), reply));
  const Bytes r = PayloadOf(*reply);
  EXPECT_EQ(Bytes(r.begin() + 28, r.begin() + 50), blocked);
  EXPECT_EQ(Bytes(r.begin() + 50, r.end()), Bytes(6, 0));

  rtc::scoped_refptr<Packet> none;
  EXPECT_FALSE(GenerateICMPUnreachableForPacket(PacketWith(Bytes(40, 0x20)).get(), none));
  EXPECT_FALSE(GenerateICMPUnreachableForPacket(nullptr, none));
  EXPECT_FALSE(GenerateICMPUnreachableForPacket(PacketWith(IPv4(kUdp, Udp(1, 2)), Packet::MESSAGING_PACKET).get(), none));
  EXPECT_FALSE(none);
}

TEST(TcpRstTest, ResetAnswersFromTheServerAndAcknowledgesWhatWasSent) {
  struct Case {
    const char* name;
    uint8_t flags;
    size_t data;
    uint32_t ack_advance;
  };
  const uint32_t s = 0xFFFFFFF0, a = 0x01020304;
  for (const Case& c : std::vector<Case>{{"syn", 0x02, 0, 1}, {"data", 0x18, 100, 100}, {"fin with data", 0x11, 3, 4}}) {
    const Bytes segment = IPv4(kTcp, Tcp(50000, 443, s, a, c.flags, Bytes(c.data, 0x61)));
    auto packet = PacketWith(segment);
    ASSERT_TRUE(PacketToTcpRst(packet.get())) << c.name;
    const Bytes r = PayloadOf(*packet);
    ASSERT_EQ(r.size(), segment.size()) << c.name;
    EXPECT_EQ(packet->GetSrcStr(), "203.0.113.5:443") << c.name;
    EXPECT_EQ(packet->GetDestStr(), "10.202.0.2:50000") << c.name;
    EXPECT_EQ(GetBE32(&r[24]), a) << c.name;
    EXPECT_EQ(GetBE32(&r[28]), s + c.ack_advance) << c.name;
    EXPECT_EQ(r[33], 0x14) << c.name;
    EXPECT_EQ(GetBE16(&r[34]), 0) << c.name;
    EXPECT_EQ(r[8], segment[8]) << "TTL kept";
    EXPECT_TRUE(IPv4HeaderChecksumValid(r)) << c.name;
    EXPECT_TRUE(TransportChecksumValid(r, 20, kTcp)) << c.name;
  }

  auto v6 = PacketWith(IPv6(0, Extension(0, 6), 6, Tcp(50000, 443, 10, 20, 0x10, {1, 2})));
  ASSERT_TRUE(PacketToTcpRst(v6.get()));
  const Bytes r6 = PayloadOf(*v6);
  EXPECT_EQ(v6->GetSrcStr(), "2001:db8::5:443");
  EXPECT_EQ(GetBE32(&r6[48 + 4]), 20u);
  EXPECT_EQ(GetBE32(&r6[48 + 8]), 12u);
  EXPECT_TRUE(TransportChecksumValid(r6, 48, kTcp));
}

TEST(TcpRstTest, OnlyWholeTcpSegmentsAreAnswered) {
  IPv4Options later_fragment;
  later_fragment.flags_fragment = 185;
  struct Case {
    const char* name;
    Bytes packet;
  };
  Bytes claims_more = IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10));
  PutBE16(claims_more, 2, 200);
  for (const Case& c : std::vector<Case>{{"udp", IPv4(kUdp, Udp(1, 2))},
                                         {"non-first fragment", IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10), later_fragment)},
                                         {"ipv6 esp", IPv6(50, Bytes(30, 0), 0, Bytes())},
                                         {"ipv6 non-first fragment", IPv6(44, [] {
                                            Bytes f = Extension(44, 6);
                                            f[3] = 0xB8;  // offset 23
                                            return f;
                                          }(), 6, Tcp(1, 2, 3, 4, 0x10))},
                                         {"tcp header cut short", Truncated(IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10)), 39)},
                                         {"length past the buffer", claims_more}}) {
    auto packet = PacketWith(c.packet);
    EXPECT_FALSE(PacketToTcpRst(packet.get())) << c.name;
    EXPECT_EQ(PayloadOf(*packet), c.packet) << c.name;
  }
  EXPECT_FALSE(PacketToTcpRst(nullptr));
}

TEST(DnsDeclineTest, QueryBecomesANegativeAnswer) {
  const Bytes dns = {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  struct Case {
    bool name_error;
    uint8_t byte3;
  };
  for (const Case& c : std::vector<Case>{{true, 0x83}, {false, 0x80}}) {
    const Bytes query = IPv4(kUdp, Udp(51000, 53, dns));
    auto packet = PacketWith(query);
    ASSERT_TRUE(PacketToDnsDecline(packet.get(), c.name_error));
    const Bytes r = PayloadOf(*packet);
    ASSERT_EQ(r.size(), query.size());
    EXPECT_EQ(packet->GetSrcStr(), "203.0.113.5:53");
    EXPECT_EQ(packet->GetDestStr(), "10.202.0.2:51000");
    EXPECT_EQ(GetBE16(&r[28]), 0xABCD);
    EXPECT_EQ(r[30], 0x81) << "QR set, RD kept";
    EXPECT_EQ(r[31], c.byte3);
    EXPECT_EQ(Bytes(r.begin() + 32, r.end()), Bytes(dns.begin() + 4, dns.end()));
    EXPECT_TRUE(IPv4HeaderChecksumValid(r));
    EXPECT_TRUE(TransportChecksumValid(r, 20, kUdp));
  }
  auto v6 = PacketWith(IPv6(kUdp, Udp(51000, 53, dns)));
  ASSERT_TRUE(PacketToDnsDecline(v6.get(), true));
  EXPECT_TRUE(TransportChecksumValid(PayloadOf(*v6), 40, kUdp));
  EXPECT_EQ(v6->GetDestStr(), "fd00:202::2:51000");
}

TEST(DnsDeclineTest, OnlyQueriesToPort53AreRewritten) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  for (const Case& c : std::vector<Case>{{"mdns", IPv4(kUdp, Udp(5353, 5353, Bytes(12, 0)))},
                                         {"answer from 53", IPv4(kUdp, Udp(53, 5000, Bytes(12, 0)))},
                                         {"shorter than 12 bytes from the udp header", IPv4(kUdp, Udp(5000, 53, {1, 2, 3}))},
                                         {"tcp", IPv4(kTcp, Tcp(5000, 53, 1, 2, 0x18, Bytes(12, 0)))}}) {
    auto packet = PacketWith(c.packet);
    EXPECT_FALSE(PacketToDnsDecline(packet.get(), true)) << c.name;
    EXPECT_EQ(PayloadOf(*packet), c.packet) << c.name;
  }
}

}  // namespace
}  // namespace brevanto::packetfiltering
