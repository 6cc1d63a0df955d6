#include <gtest/gtest.h>

#include <vector>

#include "base/packet.h"
#include "support/ip_packet_builder.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

Bytes Srt(const Bytes& udp_payload) { return IPv4(kUdp, Udp(9000, 9001, udp_payload)); }

Bytes Ack(int32_t rtt, size_t length = 24) {
  Bytes b(length, 0);
  b[0] = 0x80;
  b[1] = 0x02;
  if (length >= 24) PutBE32(b, 20, static_cast<uint32_t>(rtt));
  return b;
}

TEST(SrtTest, HeaderFactsOfUdpPayloads) {
  struct Case {
    const char* name;
    Bytes packet;
    bool retransmit;
    int control;
    bool fast;
    int rtt;
  };
  for (const Case& c : std::vector<Case>{
           {"loss report", Srt({0x80, 0x03}), false, 3, true, -1},
           {"drop request", Srt({0x80, 0x07, 0, 0}), false, 7, true, -1},
           {"control type 6", Srt({0x80, 0x06}), false, 6, false, -1},
           {"15-bit control type", Srt({0xFF, 0xFF}), false, 0x7FFF, false, -1},
           {"retransmitted data", Srt({0x00, 0, 0, 0, 0x04}), true, -1, false, -1},
           {"data with only 4 bytes", Srt({0x00, 0, 0, 0x04}), false, -1, false, -1},
           {"fresh data", Srt({0x00, 0, 0, 0, 0x00, 1, 2}), false, -1, false, -1},
           {"light ack without the time", Srt(Ack(0, 20)), false, 2, false, -1},
           {"ack with a negative time", Srt(Ack(-5)), false, 2, false, -1},
           {"ack of 25000", Srt(Ack(25000)), false, 2, false, 25000},
           {"ipv6 ack", IPv6(60, Extension(60, 17), 17, Udp(1, 2, Ack(40))), false, 2, false, 40},
           {"one byte", Srt({0x80}), false, -1, false, -1},
           {"tcp", IPv4(kTcp, Tcp(1, 2, 3, 4, 0x10, {0x80, 0x03, 0, 0, 0x04})), false, -1, false, -1}}) {
    auto packet = PacketWith(c.packet);
    EXPECT_EQ(packet->GetSrtRetransmitBit(), c.retransmit) << c.name;
    EXPECT_EQ(packet->GetSrtControlType(), c.control) << c.name;
    EXPECT_EQ(packet->GetSrtFastDeliverControl(), c.fast) << c.name;
    EXPECT_EQ(packet->GetSrtAckRtt(), c.rtt) << c.name;
    EXPECT_EQ(Packet::SrtFastDeliverControl(c.packet.data(), c.packet.size()), c.fast) << c.name;

    packet->CacheSrtHeaderInfo();
    packet->SetFlag(Packet::AGGREGATED_PACKET, true);
    EXPECT_EQ(packet->GetSrtRetransmitBit(), c.retransmit) << c.name << " (cached)";
    EXPECT_EQ(packet->GetSrtControlType(), c.control) << c.name << " (cached)";
    EXPECT_EQ(packet->GetSrtFastDeliverControl(), c.fast) << c.name << " (cached)";
    EXPECT_EQ(packet->GetSrtAckRtt(), c.rtt) << c.name << " (cached)";
  }
}

// An aggregate starts with a length prefix: its own bytes would read as something else.
TEST(SrtTest, AggregatedPacketAnswersWhatWasCachedWhenItWasRead) {
  auto packet = PacketWith(Srt({0x80, 0x03}));
  packet->CacheSrtHeaderInfo();
  packet->GetPacketPayload()[28] = 0x00;  // the payload now reads as a data packet
  packet->SetFlag(Packet::AGGREGATED_PACKET, true);
  EXPECT_EQ(packet->GetSrtControlType(), 3);
  EXPECT_TRUE(packet->GetSrtFastDeliverControl());
}

}  // namespace
}  // namespace brevanto
