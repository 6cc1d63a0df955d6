#include "packetfiltering/packetfilteringcommon.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/packet.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace brevanto::packetfiltering {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

uint16_t Wire(uint16_t network_order) { return GetBE16(reinterpret_cast<const uint8_t*>(&network_order)); }

TEST(PacketInformationTest, LocalSideIsTheUsersSideInEitherDirection) {
  auto out = PacketWith(IPv4(kTcp, Tcp(50000, 443, 1, 2, 0x02)));
  PacketInformation sent(out.get(), 77, false);
  EXPECT_EQ(sent.family, 4);
  EXPECT_EQ(sent.protocol, 6);
  EXPECT_EQ(sent.flowId, 77u);
  EXPECT_FALSE(sent.incoming);
  EXPECT_EQ(Bytes(sent.localAddress, sent.localAddress + 4), V4("10.202.0.2"));
  EXPECT_EQ(Bytes(sent.remoteAddress, sent.remoteAddress + 4), V4("203.0.113.5"));
  EXPECT_EQ(Wire(sent.localPort), 50000);
  EXPECT_EQ(Wire(sent.remotePort), 443);
  EXPECT_EQ(sent.packetLength, 40u);

  IPv4Options reply;
  reply.src = "203.0.113.5";
  reply.dst = "10.202.0.2";
  auto in = PacketWith(IPv4(kTcp, Tcp(443, 50000, 1, 2, 0x12), reply));
  PacketInformation received(in.get(), 0, true);
  EXPECT_EQ(Wire(received.localPort), 50000);
  EXPECT_EQ(Wire(received.remotePort), 443);
  EXPECT_EQ(Bytes(received.remoteAddress, received.remoteAddress + 4), V4("203.0.113.5"));
}

TEST(PacketInformationTest, IPv6ProtocolBehindExtensionHeaders) {
  IPv6Options o;
  o.traffic_class = 0xB8;
  auto packet = PacketWith(IPv6(0, Extension(0, 17), 17, Udp(40000, 443, {1, 2}), o));
  PacketInformation info(packet.get(), 0, false);
  EXPECT_EQ(info.family, 6);
  EXPECT_EQ(info.protocol, 17);
  EXPECT_EQ(info.dscp, 46);
  EXPECT_EQ(Bytes(info.remoteAddress, info.remoteAddress + 16), V6("2001:db8::5"));
  EXPECT_EQ(Wire(info.localPort), 40000);

  auto esp = PacketWith(IPv6(50, Bytes(20, 0), 0, Bytes()));
  PacketInformation hidden(esp.get(), 0, false);
  EXPECT_EQ(hidden.family, 6);
  EXPECT_EQ(hidden.protocol, 0);
  EXPECT_EQ(hidden.remotePort, 0);
}

TEST(PacketInformationTest, FragmentMeansANonZeroOffset) {
  struct Case {
    uint16_t flags_fragment;
    bool fragment;
  };
  for (const Case& c : std::vector<Case>{{0x2000, false}, {185, true}, {0x4000, false}}) {
    IPv4Options o;
    o.flags_fragment = c.flags_fragment;
    auto packet = PacketWith(IPv4(kUdp, Udp(1, 2), o));
    EXPECT_EQ(PacketInformation(packet.get(), 0, false).isFragment, c.fragment) << c.flags_fragment;
  }
}

TEST(PacketInformationTest, WhatIsNotAWholeIpPacketStaysEmpty) {
  for (const Bytes& bytes : {Truncated(IPv4(kUdp, Udp(1, 2)), 19), Truncated(IPv6(kUdp, Udp(1, 2)), 39)}) {
    auto packet = PacketWith(bytes);
    PacketInformation info(packet.get(), 0, false);
    EXPECT_EQ(info.family, 0);
    EXPECT_EQ(info.protocol, 0);
  }
  LogCapture log(rtc::LS_ERROR);
  auto aggregated = PacketWith(IPv4(kUdp, Udp(1, 2)), Packet::AGGREGATED_PACKET);
  PacketInformation info(aggregated.get(), 5, true);
  EXPECT_EQ(info.family, 0);
  EXPECT_EQ(info.flowId, 5u);
  EXPECT_TRUE(info.incoming);
  EXPECT_TRUE(log.Contains("Packet data modified when trying to parse packet information"));
  EXPECT_EQ(PacketInformation(nullptr, 0, false).family, 0);
}

TEST(PacketInformationTest, TrackingKeyCarriesTheRemoteSideOnly) {
  auto packet = PacketWith(IPv4(kUdp, Udp(51000, 443, {1})));
  PacketInformation info(packet.get(), 0, false);
  info.hostname = "example.com";
  const SocketTrackingKey key = info.getTrackingKey();
  EXPECT_EQ(key.family, 4);
  EXPECT_EQ(key.protocol, 17);
  EXPECT_EQ(Bytes(key.localAddress, key.localAddress + 16), Bytes(16, 0));
  EXPECT_EQ(Bytes(key.remoteAddress, key.remoteAddress + 4), V4("203.0.113.5"));
  EXPECT_EQ(Wire(key.localPort), 51000);
  EXPECT_EQ(Wire(key.remotePort), 443);
  EXPECT_EQ(key.hostname, "example.com");
  EXPECT_FALSE(key.remoteSpecific);
}

}  // namespace
}  // namespace brevanto::packetfiltering
