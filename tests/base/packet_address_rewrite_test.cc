// Address and port rewrites of the inner packet update the checksums by the difference they
// make; these tests hold the result against the same rewrite followed by a full recomputation.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/packet.h"
#include "packetfiltering/packetmangling.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket_address.h"
#include "support/ip_packet_builder.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

enum class Setter { kSourceIp, kDestinationIp, kSourceAddress, kDestinationAddress };

struct SetterCase {
  const char* name;
  Setter setter;
  bool source;
  bool with_port;
};

const std::vector<SetterCase>& Setters() {
  static const std::vector<SetterCase> setters = {
      {"SetSourceIp", Setter::kSourceIp, true, false},
      {"SetDestinationIp", Setter::kDestinationIp, false, false},
      {"SetSourceAddress", Setter::kSourceAddress, true, true},
      {"SetDestinationAddress", Setter::kDestinationAddress, false, true},
  };
  return setters;
}

struct Target {
  std::string address;
  uint16_t port;
};

// Per family: all zeros and all ones (the two ends of one's-complement arithmetic) and a plain
// address.
std::vector<Target> TargetsFor(const Bytes& ip) {
  if ((ip[0] >> 4) == 4) return {{"0.0.0.0", 0}, {"255.255.255.255", 65535}, {"192.0.2.77", 40000}};
  return {{"::", 0}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535}, {"2001:db8:0:1::77", 40000}};
}

rtc::IPAddress AddressOf(const std::string& text) {
  rtc::IPAddress ip;
  EXPECT_TRUE(rtc::IPFromString(text, &ip)) << text;
  return ip;
}

void Rewrite(Packet& packet, Setter setter, const Target& t) {
  switch (setter) {
    case Setter::kSourceIp:
      packet.SetSourceIp(AddressOf(t.address));
      break;
    case Setter::kDestinationIp:
      packet.SetDestinationIp(AddressOf(t.address));
      break;
    case Setter::kSourceAddress:
      packet.SetSourceAddress(rtc::SocketAddress(AddressOf(t.address), t.port));
      break;
    case Setter::kDestinationAddress:
      packet.SetDestinationAddress(rtc::SocketAddress(AddressOf(t.address), t.port));
      break;
  }
}

// The same rewrite done byte by byte, without any checksum: the address at its fixed place and,
// when `ports_at` is not 0, the port in the header there.
Bytes RawRewrite(Bytes ip, const SetterCase& s, const Target& t, size_t ports_at) {
  const bool v4 = (ip[0] >> 4) == 4;
  const Bytes address = v4 ? V4(t.address) : V6(t.address);
  const size_t at = v4 ? (s.source ? 12 : 16) : (s.source ? 8 : 24);
  std::memcpy(&ip[at], address.data(), address.size());
  if (s.with_port && ports_at != 0) PutBE16(ip, ports_at + (s.source ? 0 : 2), t.port);
  return ip;
}

Bytes WithFragmentField(Bytes extension, uint16_t offset_and_more) {
  PutBE16(extension, 2, offset_and_more);
  return extension;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes WithoutUdpChecksum(Bytes ip, size_t udp_at) {
  PutBE16(ip, udp_at + 6, 0);
  return ip;
}

// A UDP datagram over IPv4 whose checksum computes to 0 and is therefore sent as 0xFFFF.
Bytes UdpWithAllOnesChecksum() {
  Bytes b = IPv4(kUdp, Udp(1000, 2000, {0, 0}));
  PutBE16(b, 28, GetBE16(&b[26]));
  FillTransportChecksum(b, 20, kUdp);
  return b;
}

TEST(AddressRewriteTest, GivesTheBytesOfAFullRecomputation) {
  struct Case {
    const char* name;
    Bytes packet;
    size_t ports_at;         // the TCP or UDP header a port is written to; 0: no port is written
    bool no_udp_checksum;    // a UDP-over-IPv4 checksum of 0 ("none") stays 0
  };
  IPv4Options options;
  options.header_words = 6;
  IPv4Options later_fragment;
  later_fragment.flags_fragment = 0x20B9;  // more fragments, offset 0xB9
  Bytes cut = IPv4(kTcp, Tcp(50000, 443, 7, 9, 0x18, {1, 2, 3}));
  PutBE16(cut, 2, static_cast<uint16_t>(cut.size() + 1));
  PutBE16(cut, 10, 0);
  PutBE16(cut, 10, static_cast<uint16_t>(~SumWords(cut.data(), 20)));
  const Bytes padded = Concat(IPv4(kUdp, Udp(51000, 53, {9, 8, 7})), {0xEE, 0xEE, 0xEE, 0xEE});
  const Bytes all_ones = UdpWithAllOnesChecksum();
  ASSERT_EQ(GetBE16(&all_ones[26]), 0xFFFF);
  const std::vector<Case> cases = {
      {"ipv4 tcp, odd data", IPv4(kTcp, Tcp(50000, 443, 7, 9, 0x18, {1, 2, 3, 4, 5})), 20, false},
      {"ipv4 tcp behind options", IPv4(kTcp, Tcp(50000, 443, 7, 9, 0x10, Bytes(40, 0xA5)), options), 24, false},
      {"ipv4 udp", IPv4(kUdp, Udp(51000, 53, {0xAB, 0xCD, 1, 0})), 20, false},
      {"ipv4 udp without checksum", WithoutUdpChecksum(IPv4(kUdp, Udp(51000, 53, {0xAB, 0xCD})), 20), 20, true},
      {"ipv4 udp whose checksum is sent as all ones", all_ones, 20, false},
      {"ipv4 icmp", IPv4(kIcmp, Icmp(8, 0, 0x1234, 9)), 0, false},
      {"ipv4 later fragment of tcp", IPv4(kTcp, Tcp(50000, 443, 7, 9, 0x18, {1, 2, 3}), later_fragment), 0, false},
      {"ipv4 tcp cut short", cut, 20, false},
      {"ipv4 udp with bytes after the datagram", padded, 20, false},
      {"ipv6 tcp", IPv6(kTcp, Tcp(50000, 443, 7, 9, 0x10, Bytes(101, 0x5A))), 40, false},
      {"ipv6 udp", IPv6(kUdp, Udp(40000, 443, {1, 2, 3})), 40, false},
      {"ipv6 udp with a zero checksum gets one", WithoutUdpChecksum(IPv6(kUdp, Udp(40000, 443, {1})), 40), 40,
       false},
      {"ipv6 icmpv6", IPv6(kIcmpv6, Icmp(128, 0, 1, 2)), 0, false},
      {"ipv6 udp behind hop-by-hop and destination options",
       IPv6(0, Concat(Extension(0, 60), Extension(60, 17)), 17, Udp(40000, 53, {1, 2})), 56, false},
      {"ipv6 icmpv6 behind a routing header", IPv6(43, Extension(43, 58, 1), 58, Icmp(128, 0, 3, 4)), 0, false},
      {"ipv6 tcp behind an atomic fragment header", IPv6(44, Extension(44, 6), 6, Tcp(1, 2, 3, 4, 0x10)), 48,
       false},
      {"ipv6 later fragment", IPv6(44, WithFragmentField(Extension(44, 17), 0x00B9), 17, Udp(7, 8, Bytes(16, 3))), 0,
       false},
  };
  for (const Case& c : cases) {
    for (const SetterCase& s : Setters()) {
      for (const Target& t : TargetsFor(c.packet)) {
        auto packet = PacketWith(c.packet);
        Rewrite(*packet, s.setter, t);
        Bytes expected = RawRewrite(c.packet, s, t, c.ports_at);
        packetfiltering::RecalculateAllChecksums(expected.data(), expected.size());
        if (c.no_udp_checksum) PutBE16(expected, c.ports_at + 6, 0);
        EXPECT_EQ(PayloadOf(*packet), expected) << c.name << ", " << s.name << " " << t.address << ":" << t.port;
      }
    }
  }
}

// RFC 768: a UDP checksum that computes to 0 goes on the wire as all ones.
TEST(AddressRewriteTest, UdpChecksumThatUpdatesToZeroIsSentAsAllOnes) {
  const SetterCase& s = Setters()[2];  // SetSourceAddress: address and port
  for (Bytes b : {IPv4(kUdp, Udp(1000, 2000, {0, 0})), IPv6(kUdp, Udp(1000, 2000, {0, 0}))}) {
    const bool v4 = (b[0] >> 4) == 4;
    const size_t udp = v4 ? 20 : 40;
    const Target t = {v4 ? "192.0.2.1" : "2001:db8::1", 4444};
    // Put into the data the word that makes the rewritten datagram's sum all ones.
    Bytes rewritten = RawRewrite(b, s, t, udp);
    packetfiltering::RecalculateAllChecksums(rewritten.data(), rewritten.size());
    PutBE16(b, udp + 8, GetBE16(&rewritten[udp + 6]));
    FillTransportChecksum(b, udp, kUdp);
    ASSERT_NE(GetBE16(&b[udp + 6]), 0xFFFF);

    auto packet = PacketWith(b);
    Rewrite(*packet, s.setter, t);
    const Bytes after = PayloadOf(*packet);
    EXPECT_EQ(GetBE16(&after[udp + 6]), 0xFFFF) << (v4 ? "ipv4" : "ipv6");
    EXPECT_TRUE(TransportChecksumValid(after, udp, kUdp));
  }
}

// The first fragment holds the transport header, whose checksum covers the whole datagram: after
// the rewrite it must be the checksum of the whole rewritten datagram, so that the datagram the
// receiver reassembles is valid.
TEST(AddressRewriteTest, FirstFragmentGetsTheChecksumOfTheWholeRewrittenDatagram) {
  struct Case {
    const char* name;
    Bytes whole;     // the datagram before fragmentation
    Bytes fragment;  // its first fragment
    size_t ports_at;
  };
  const Bytes v4_whole = IPv4(kUdp, Udp(51000, 443, Bytes(64, 0x3C)));
  Bytes v4_first = Truncated(v4_whole, 52);
  PutBE16(v4_first, 2, 52);
  PutBE16(v4_first, 6, 0x2000);  // more fragments, offset 0
  PutBE16(v4_first, 10, 0);
  PutBE16(v4_first, 10, static_cast<uint16_t>(~SumWords(v4_first.data(), 20)));
  ASSERT_TRUE(IPv4HeaderChecksumValid(v4_first));

  const Bytes v6_whole = IPv6(44, Extension(44, 6), 6, Tcp(50000, 443, 7, 9, 0x18, Bytes(80, 0xC3)));
  Bytes v6_first = Truncated(v6_whole, 48 + 40);
  PutBE16(v6_first, 4, 48);
  PutBE16(v6_first, 42, 0x0001);  // offset 0, more fragments

  for (const Case& c : std::vector<Case>{{"ipv4 udp", v4_whole, v4_first, 20}, {"ipv6 tcp", v6_whole, v6_first, 48}}) {
    for (const SetterCase& s : Setters()) {
      for (const Target& t : TargetsFor(c.whole)) {
        auto packet = PacketWith(c.fragment);
        Rewrite(*packet, s.setter, t);
        const Bytes after = PayloadOf(*packet);
        Bytes whole = RawRewrite(c.whole, s, t, c.ports_at);
        packetfiltering::RecalculateAllChecksums(whole.data(), whole.size());
        const std::string where = std::string(c.name) + ", " + s.name + " " + t.address;
        EXPECT_EQ(Bytes(after.begin() + c.ports_at, after.end()),
                  Bytes(whole.begin() + c.ports_at, whole.begin() + after.size()))
            << where;
        const bool v4 = (after[0] >> 4) == 4;
        const size_t from = v4 ? 12 : 8, to = v4 ? 20 : 40;  // both addresses
        EXPECT_EQ(Bytes(after.begin() + from, after.begin() + to), Bytes(whole.begin() + from, whole.begin() + to))
            << where;
        if (v4) {
          EXPECT_TRUE(IPv4HeaderChecksumValid(after)) << where;
        }
      }
    }
  }
}

// One's-complement difference a - b of two checksums.
uint16_t ChecksumError(uint16_t a, uint16_t b) {
  uint32_t d = uint32_t{a} + static_cast<uint16_t>(~b);
  d = (d & 0xFFFF) + (d >> 16);
  return static_cast<uint16_t>(d);
}

// A checksum that was wrong stays wrong by the same amount: the receiver still drops the packet
// whose bytes it no longer vouches for.
TEST(AddressRewriteTest, WrongChecksumStaysWrongByTheSameAmount) {
  struct Case {
    const char* name;
    Bytes packet;
    size_t checksum_at;  // the corrupted checksum
    size_t ports_at;
  };
  for (const Case& c : std::vector<Case>{
           {"ipv4 header", IPv4(kTcp, Tcp(50000, 443, 7, 9, 0x10, {1, 2})), 10, 20},
           {"ipv4 tcp", IPv4(kTcp, Tcp(50000, 443, 7, 9, 0x10, {1, 2})), 36, 20},
           {"ipv6 udp", IPv6(kUdp, Udp(40000, 53, {1, 2, 3})), 46, 40},
           {"ipv6 icmpv6", IPv6(kIcmpv6, Icmp(128, 0, 1, 2)), 42, 0}}) {
    for (const SetterCase& s : Setters()) {
      Bytes wrong = c.packet;
      PutBE16(wrong, c.checksum_at, static_cast<uint16_t>(GetBE16(&wrong[c.checksum_at]) + 0x0101));
      const Target t = TargetsFor(c.packet)[2];
      auto packet = PacketWith(wrong);
      Rewrite(*packet, s.setter, t);
      Bytes after = PayloadOf(*packet);
      Bytes expected = RawRewrite(c.packet, s, t, c.ports_at);
      packetfiltering::RecalculateAllChecksums(expected.data(), expected.size());
      EXPECT_EQ(ChecksumError(GetBE16(&after[c.checksum_at]), GetBE16(&expected[c.checksum_at])), 0x0101)
          << c.name << ", " << s.name;
      // Everything else is as for a valid input.
      PutBE16(after, c.checksum_at, GetBE16(&expected[c.checksum_at]));
      EXPECT_EQ(after, expected) << c.name << ", " << s.name;
    }
  }
}

// The bytes behind the IP headers of a later fragment are the user's data, not a port.
TEST(AddressRewriteTest, PortSettersWriteNoPortIntoALaterFragment) {
  struct Case {
    const char* name;
    Bytes packet;
    size_t ports_at;  // 0: nothing is written
  };
  IPv4Options first, later;
  first.flags_fragment = 0x2000;
  later.flags_fragment = 0x0003;
  for (const Case& c : std::vector<Case>{
           {"ipv4 first fragment", IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10), first), 20},
           {"ipv4 later fragment", IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10), later), 0},
           {"ipv6 first fragment", IPv6(44, WithFragmentField(Extension(44, 17), 0x0001), 17, Udp(1, 2)), 48},
           {"ipv6 later fragment", IPv6(44, WithFragmentField(Extension(44, 17), 0x0018), 17, Udp(1, 2)), 0}}) {
    auto packet = PacketWith(c.packet);
    packet->SetSourcePort(1111);
    packet->SetDestinationPort(2222);
    Bytes expected = c.packet;
    if (c.ports_at) {
      PutBE16(expected, c.ports_at, 1111);
      PutBE16(expected, c.ports_at + 2, 2222);
    }
    EXPECT_EQ(PayloadOf(*packet), expected) << c.name;
  }
}

}  // namespace
}  // namespace brevanto
