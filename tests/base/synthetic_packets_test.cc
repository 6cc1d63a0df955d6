#include "net/base/synthetic_packets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/transport_headers.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

constexpr auto kNone = std::nullopt;

TEST(SyntheticPacketsTest, IcmpEchoRequestHasItsHeadersAndValidChecksums) {
  rtc::scoped_refptr<Packet> packet = GeneratePacket(5, 1, 9, 48, "10.202.0.2", "10.202.0.1", 0, 0, kNone, 1, 0);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->GetLength(), 48u);
  EXPECT_EQ(packet->GetMaxLength(), 48u);
  EXPECT_EQ(packet->GetFlowId(), 5);
  EXPECT_EQ(packet->GetFlowSequenceNumber(), 1);
  EXPECT_EQ(packet->GetConnectionSequenceNumber(), 9);
  EXPECT_TRUE(packet->GetFlag(Packet::NEW_FLOW_PACKET));

  const Bytes ip = PayloadOf(*packet);
  EXPECT_EQ(Bytes(ip.begin(), ip.begin() + 10), (Bytes{0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1}));
  EXPECT_EQ(Bytes(ip.begin() + 12, ip.begin() + 20), (Bytes{10, 202, 0, 2, 10, 202, 0, 1}));
  EXPECT_TRUE(IPv4HeaderChecksumValid(ip));
  EXPECT_EQ(Bytes(ip.begin() + 20, ip.begin() + 22), (Bytes{8, 0})) << "echo request";
  EXPECT_EQ(Bytes(ip.begin() + 24, ip.end()), (Bytes{0, 1, 0, 1})) << "identifier 1, sequence number 1";
  EXPECT_TRUE(TransportChecksumValid(ip, 20, kIcmp));
}

TEST(SyntheticPacketsTest, OnlyTheFirstPacketOfAFlowStartsIt) {
  rtc::scoped_refptr<Packet> packet = GeneratePacket(5, 2, 9, 48, "10.202.0.2", "10.202.0.1", 0, 0, kNone, 1, 0);
  EXPECT_FALSE(packet->GetFlag(Packet::NEW_FLOW_PACKET));
  EXPECT_EQ(LoadBE16(packet->GetPacketPayload() + 4), 2) << "the identification is the flow sequence number";
}

TEST(SyntheticPacketsTest, UdpLengthsFollowThePacketLength) {
  struct Case {
    std::string source, destination;
    size_t ip_header;
    uint16_t udp_length;
  };
  for (const Case& c : std::vector<Case>{{"10.202.0.2", "203.0.113.9", 20, 60}, {"fd00::2", "2001:db8::9", 40, 40}}) {
    rtc::scoped_refptr<Packet> packet =
        GeneratePacket(3, 4, 5, 100, c.source, c.destination, 40000, 53, kNone, kUdp, 0x2E);
    const Bytes ip = PayloadOf(*packet);
    ASSERT_EQ(ip.size(), 80u);
    EXPECT_EQ(GetBE16(&ip[c.ip_header]), 40000);
    EXPECT_EQ(GetBE16(&ip[c.ip_header + 2]), 53);
    EXPECT_EQ(GetBE16(&ip[c.ip_header + 4]), c.udp_length) << c.source;
    EXPECT_TRUE(TransportChecksumValid(ip, c.ip_header, kUdp)) << c.source;
    EXPECT_EQ(packet->GetDscp(), 0x2E / 4) << "the traffic class";
    if (c.ip_header == 40) {
      EXPECT_EQ(GetBE16(&ip[4]), 40) << "IPv6 payload length";
      EXPECT_EQ(ip[6], kUdp);
      EXPECT_EQ(ip[7], 64);
      EXPECT_EQ(GetBE32(&ip[0]) & 0xFFFFF, 0u) << "no flow label";
    } else {
      EXPECT_TRUE(IPv4HeaderChecksumValid(ip));
    }
  }
}

TEST(SyntheticPacketsTest, TcpAndIcmpv6HeadersCarryValidChecksums) {
  rtc::scoped_refptr<Packet> tcp = GeneratePacket(1, 7, 1, 80, "10.202.0.2", "203.0.113.9", 40000, 443, kNone, kTcp, 0);
  const Bytes ip = PayloadOf(*tcp);
  EXPECT_EQ(GetBE16(&ip[20]), 40000);
  EXPECT_EQ(GetBE16(&ip[22]), 443);
  EXPECT_EQ(GetBE32(&ip[24]), 0u);
  EXPECT_EQ(GetBE32(&ip[28]), 0u);
  EXPECT_EQ(ip[32], 0x50);
  EXPECT_EQ(ip[33], 0x10) << "ACK only";
  EXPECT_EQ(GetBE16(&ip[34]), 0) << "window 0";
  EXPECT_TRUE(TransportChecksumValid(ip, 20, kTcp));
  EXPECT_EQ(tcp->GetTcpFlags(), 0x10);

  rtc::scoped_refptr<Packet> icmpv6 = GeneratePacket(1, 1, 1, 68, "fd00::2", "2001:db8::9", 0, 0, kNone, kIcmpv6, 0);
  const Bytes ip6 = PayloadOf(*icmpv6);
  EXPECT_EQ(ip6[40], 128) << "echo request";
  EXPECT_EQ(GetBE16(&ip6[44]), 1);
  EXPECT_EQ(GetBE16(&ip6[46]), 1);
  EXPECT_TRUE(TransportChecksumValid(ip6, 40, kIcmpv6));
}

TEST(SyntheticPacketsTest, AGivenPayloadIsUsedBehindTheHeaders) {
  const std::string text(40, 'p');
  rtc::scoped_refptr<Packet> packet = GeneratePacket(1, 2, 3, 60, "10.0.0.1", "10.0.0.2", 1, 2, text, kUdp, 0);
  const Bytes ip = PayloadOf(*packet);
  ASSERT_EQ(ip.size(), 40u);
  EXPECT_EQ(Bytes(ip.begin() + 28, ip.end()), Bytes(12, 'p'));
  EXPECT_TRUE(TransportChecksumValid(ip, 20, kUdp));
}

TEST(SyntheticPacketsTest, AddressesOfDifferentFamiliesGiveNoIpHeader) {
  for (const auto& [source, destination] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.1", "2001:db8::1"}, {"fd00::1", "10.0.0.1"}, {"not an address", "10.0.0.1"}}) {
    LogCapture log(rtc::LS_ERROR);
    rtc::scoped_refptr<Packet> packet = GeneratePacket(1, 2, 3, 60, source, destination, 1, 2, "payload", kUdp, 0);
    EXPECT_TRUE(log.Contains("strange: neither ip4 nor ip6. or both, at the same time.")) << source;
    EXPECT_EQ(packet->GetPacketPayloadStr(), "payload") << "the payload is left as it was";
    EXPECT_EQ(packet->GetFlowId(), 1) << "the tunnel header is written";
  }
}

TEST(SyntheticPacketsTest, ALengthUnderTheHeaderIsRefused) {
  LogCapture log(rtc::LS_ERROR);
  rtc::scoped_refptr<Packet> packet = GeneratePacket(1, 2, 3, 10, "10.0.0.1", "10.0.0.2", 1, 2, kNone, kUdp, 0);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(log.Contains("Tried to set strData of length 65526"));
  EXPECT_EQ(packet->GetPayloadLength(), 0u);
}

TEST(SyntheticPacketsTest, PoolPacketsAreFilledTheSameWay) {
  rtc::scoped_refptr<Packet> packet =
      GeneratePacketFromPool(2, 1, 1, 100, "10.202.0.2", "203.0.113.9", 5000, 5201, kNone, kUdp, 0);
  ASSERT_TRUE(packet);
  EXPECT_GE(packet->GetMaxLength(), 100u);
  EXPECT_EQ(packet->GetLength(), 100u);
  EXPECT_EQ(packet->DestinationPort(), 5201);
  EXPECT_TRUE(TransportChecksumValid(PayloadOf(*packet), 20, kUdp));
}

TEST(SyntheticPacketsTest, CopyPacketMakesAnUnpooledPacketOfTheSourcesLength) {
  PacketPool pool;
  pool.Init(true, PacketPool::DEFAULT);
  Packet* source = pool.GetPacket(40);
  source->AddRef();
  GeneratePacket(source, 8, 1, 2, 60, "10.202.0.2", "203.0.113.9", 1000, 2000, kNone, kTcp, 0);
  source->SetHostname("example.org");
  const size_t free_after_take = pool.small().PoolAvailable();

  rtc::scoped_refptr<Packet> copy = CopyPacket(*source);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetMaxLength(), 60u);
  EXPECT_EQ(Bytes(copy->GetPacketData(), copy->GetPacketData() + 60),
            Bytes(source->GetPacketData(), source->GetPacketData() + 60));
  EXPECT_EQ(copy->GetHostname(), "example.org");
  copy = nullptr;  // destroyed, not given to the pool
  EXPECT_EQ(pool.small().PoolAvailable(), free_after_take);
  source->Release();
  EXPECT_EQ(pool.small().PoolAvailable(), free_after_take + 1);
}

TEST(SyntheticPacketsTest, TransportHeadersNeedRoomBehindTheIpHeader) {
  TcpHeader tcp;
  tcp.source_port = 0xABCD;
  // An IPv4 header with 40 bytes of options leaves no room for TCP in a 70-byte payload.
  Packet options(90);
  options.SetPayloadLength(70);
  options.GetPacketPayload()[0] = 0x4F;
  options.SetL4Hdr(tcp);
  EXPECT_EQ(PayloadOf(options), [] {
    Bytes b(70, 0);
    b[0] = 0x4F;
    return b;
  }());
  options.GetPacketPayload()[0] = 0x45;
  options.SetL4Hdr(tcp);
  EXPECT_EQ(LoadBE16(options.GetPacketPayload() + 20), 0xABCD);

  // An IPv6 packet whose upper-layer header cannot be found gets none.
  Packet v6(120);
  v6.SetPayloadLength(100);
  v6.GetPacketPayload()[0] = 0x60;
  v6.GetPacketPayload()[6] = 253;
  v6.SetL4Hdr(tcp);
  EXPECT_EQ(LoadBE16(v6.GetPacketPayload() + 40), 0);
  v6.GetPacketPayload()[6] = kTcp;
  v6.SetL4Hdr(tcp);
  EXPECT_EQ(LoadBE16(v6.GetPacketPayload() + 40), 0xABCD);

  // Not IP: nothing.
  Packet other(100);
  other.SetPayloadLength(60);
  other.SetL4Hdr(UdpHeader{1, 2, 3, 4});
  EXPECT_EQ(PayloadOf(other), Bytes(60, 0));
}

}  // namespace
}  // namespace brevanto
