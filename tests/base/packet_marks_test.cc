#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"
#include "rtc_base/ip_address.h"
#include "support/ip_packet_builder.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

std::unique_ptr<Packet> MakePacket(const Bytes& payload, uint32_t flags = 0) {
  auto packet = std::make_unique<Packet>(300);
  if (!payload.empty()) std::memcpy(packet->GetPacketPayload(), payload.data(), payload.size());
  packet->SetPayloadLength(payload.size());
  packet->SetFlags(flags);
  return packet;
}

IPv4Options Between(const std::string& source, const std::string& destination) {
  IPv4Options options;
  options.src = source;
  options.dst = destination;
  return options;
}

const std::string kDiagnostic = Packet::DIAGNOSTIC_HOST_ADDRESS;
const std::string kServer = "198.18.0.7";

TEST(PacketMarksTest, IcmpToOrFromTheDiagnosticHostIsVerbose) {
  for (const IPv4Options& options : {Between("10.202.0.2", kDiagnostic), Between(kDiagnostic, "10.202.0.2")}) {
    auto packet = MakePacket(IPv4(kIcmp, Icmp(8, 0, 1, 1), options));
    packet->CheckVerbosePacket();
    EXPECT_TRUE(packet->IsVerbosePacket()) << options.src;
    // The same packet once aggregated is no longer traced.
    packet->SetFlag(Packet::AGGREGATED_PACKET, true);
    packet->CheckVerbosePacket();
    EXPECT_FALSE(packet->IsVerbosePacket()) << options.src;
  }
  auto other_host = MakePacket(IPv4(kIcmp, Icmp(8, 0, 1, 1), Between("10.202.0.2", "203.0.113.1")));
  other_host->CheckVerbosePacket();
  EXPECT_FALSE(other_host->IsVerbosePacket());
}

TEST(PacketMarksTest, OtherProtocolsLeaveTheVerboseMarkAsItWas) {
  for (bool before : {false, true}) {
    auto udp = MakePacket(IPv4(kUdp, Udp(1, 2, {1}), Between("10.202.0.2", kDiagnostic)));
    udp->SetVerbosePacket(before);
    udp->CheckVerbosePacket();
    EXPECT_EQ(udp->IsVerbosePacket(), before);

    auto message = MakePacket(IPv4(kIcmp, Icmp(8, 0, 1, 1), Between("10.202.0.2", kDiagnostic)),
                              Packet::MESSAGING_PACKET);
    message->SetVerbosePacket(before);
    message->CheckVerbosePacket();
    EXPECT_FALSE(message->IsVerbosePacket()) << "a message is never traced by this test";
  }
}

TEST(PacketMarksTest, SpeedTestTrafficIsTheServersPort5201) {
  struct Case {
    Bytes ip;
    uint32_t flags;
    bool mark;
  };
  IPv6Options v6;
  v6.dst = "2001:db8::7";
  for (const Case& c : std::vector<Case>{
           {IPv4(kTcp, Tcp(40000, 5201, 1, 2, 0x10), Between("10.202.0.2", kServer)), 0, true},
           {IPv4(kTcp, Tcp(5201, 40000, 1, 2, 0x10), Between(kServer, "10.202.0.2")), 0, true},
           {IPv4(kUdp, Udp(40000, 5201, {1}), Between("10.202.0.2", kServer)), 0, true},
           {IPv4(kTcp, Tcp(5201, 40000, 1, 2, 0x10), Between("10.202.0.2", "203.0.113.1")), 0, false},
           {IPv4(kTcp, Tcp(40000, 443, 1, 2, 0x10), Between("10.202.0.2", kServer)), 0, false},
           {IPv6(kTcp, Tcp(40000, 5201, 1, 2, 0x10), v6), 0, false},
           {IPv4(kTcp, Tcp(40000, 5201, 1, 2, 0x10), Between("10.202.0.2", kServer)), Packet::COMPRESSED_PACKET, false},
           {IPv4(kTcp, Tcp(40000, 5201, 1, 2, 0x10), Between("10.202.0.2", kServer)), Packet::MESSAGING_PACKET,
            false}}) {
    for (bool before : {false, true}) {
      auto packet = MakePacket(c.ip, c.flags);
      if (before) packet->CachePacketDataFields(kServer);  // a set mark is cleared as well
      packet->CheckSpeedtestPacket(kServer);
      EXPECT_EQ(packet->IsSpeedtestPacket(), c.mark) << c.ip.size() << " flags " << c.flags;
    }
  }
  auto packet = MakePacket(IPv4(kTcp, Tcp(40000, 5201, 1, 2, 0x10), Between("10.202.0.2", kServer)));
  packet->CheckSpeedtestPacket("not an address");
  EXPECT_FALSE(packet->IsSpeedtestPacket());
}

TEST(PacketMarksTest, AnEmptyServerLeavesTheSpeedTestMark) {
  auto packet = MakePacket(IPv4(kTcp, Tcp(40000, 5201, 1, 2, 0x10), Between("10.202.0.2", kServer)));
  packet->CachePacketDataFields(kServer);
  ASSERT_TRUE(packet->IsSpeedtestPacket());
  packet->SetDestinationIp(rtc::IPAddress(0x01020304));
  packet->CachePacketDataFields("");
  EXPECT_TRUE(packet->IsSpeedtestPacket());
  packet->CachePacketDataFields(kServer);
  EXPECT_FALSE(packet->IsSpeedtestPacket());
}

TEST(PacketMarksTest, CachedFactsComeFromTheInnerPacketUntilItIsModified) {
  IPv4Options options = Between("10.202.0.2", "203.0.113.1");
  options.tos = 34 << 2;
  auto packet = MakePacket(IPv4(kTcp, Tcp(40000, 443, 0xA0B0C0D0, 2, 0x10), options));
  packet->CachePacketDataFields("");
  EXPECT_TRUE(packet->GetCachedTcpAck());
  EXPECT_EQ(packet->GetCachedTcpFlags(), 0x10);
  EXPECT_EQ(packet->GetCachedTcpSeqNum(), 0xA0B0C0D0u);
  EXPECT_EQ(packet->GetDscp(), 34);

  // Compressed: the TCP facts keep their cached values.
  packet->SetFlag(Packet::COMPRESSED_PACKET, true);
  std::memset(packet->GetPacketPayload(), 0, packet->GetPayloadLength());
  packet->CachePacketDataFields("");
  EXPECT_EQ(packet->GetCachedTcpFlags(), 0x10);
  EXPECT_EQ(packet->GetCachedTcpSeqNum(), 0xA0B0C0D0u);
  EXPECT_TRUE(packet->GetCachedTcpAck());

  auto srt = MakePacket(IPv4(kUdp, Udp(9000, 9001, {0x80, 0x06, 0, 0})));
  srt->CachePacketDataFields("");
  srt->SetFlag(Packet::AGGREGATED_PACKET, true);
  EXPECT_EQ(srt->GetSrtControlType(), 6) << "the SRT facts are cached too";
}

TEST(PacketMarksTest, OnlyInBandMtuProbeMessagesAreMtuDetectionPackets) {
  struct Case {
    uint16_t type;
    uint32_t flags;
    bool mtu;
  };
  for (const Case& c : std::vector<Case>{{33, Packet::MESSAGING_PACKET, true},
                                         {34, Packet::MESSAGING_PACKET, true},
                                         {35, Packet::MESSAGING_PACKET, true},
                                         {36, Packet::MESSAGING_PACKET, false},
                                         {4, Packet::MESSAGING_PACKET, false},
                                         {34, 0, false}}) {
    Packet packet(300);
    packet.SetFlags(c.flags);
    packet.SetFlowSequenceNumber(c.type);
    EXPECT_EQ(packet.IsMtuDetectionPacket(), c.mtu) << c.type << " flags " << c.flags;
  }
}

TEST(PacketMarksTest, ToStringNamesSequenceNumbersAndLength) {
  Packet packet(1500);
  packet.SetFlowSequenceNumber(17);
  packet.SetFlowId(3);
  packet.SetConnectionSequenceNumber(254);
  packet.SetLength(1420);
  EXPECT_EQ(packet.ToString(), "Packet: 17(3), 254, len = 1420");
}

}  // namespace
}  // namespace brevanto
