#include "base/packet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;

TEST(PacketTest, ResetClearsFieldsAndTheFirst50BytesOnly) {
  Packet packet(300);
  packet.SetPayloadLength(200);
  std::memset(packet.GetPacketData(), 0xAB, 300);
  packet.AddRef();
  packet.SetRxTime(7);
  packet.SetQueuedTime(9);
  packet.SetSentPort(1000);
  packet.AddAck();
  packet.SetVerbosePacket(true);
  packet.SetCachedDscp(46);
  packet.SetCachedTcpFlags(0x12);
  packet.SetCachedTcpSeqNum(5);
  packet.SetHostname("example.com");
  packet.SetConnId(4);
  packet.RecordRetransmit(2);

  packet.Reset();

  EXPECT_EQ(packet.CurrentRefs(), 0);
  EXPECT_EQ(packet.GetLength(), 20u);
  EXPECT_EQ(packet.GetPayloadLength(), 0u);
  EXPECT_EQ(packet.GetRxTime(), 0);
  EXPECT_EQ(packet.GetQueuedTime(), 0u);
  EXPECT_EQ(packet.GetSentPort(), 0);
  EXPECT_EQ(packet.GetNumAcks(), 0u);
  EXPECT_FALSE(packet.IsVerbosePacket());
  EXPECT_EQ(packet.GetCachedTcpFlags(), 0);
  EXPECT_EQ(packet.GetCachedTcpSeqNum(), 0u);
  EXPECT_EQ(packet.GetHostname(), "");
  EXPECT_EQ(packet.GetConnId(), 0);
  EXPECT_EQ(packet.GetRetransmitCount(), 0);
  EXPECT_FALSE(packet.WasRetransmittedOnConn(2));
  EXPECT_EQ(packet.GetCurrentPacketFlowIdUInt(), 0u);
  for (size_t i = 0; i < 50; ++i) ASSERT_EQ(packet.GetPacketData()[i], 0) << i;
  for (size_t i = 50; i < 300; ++i) ASSERT_EQ(packet.GetPacketData()[i], 0xAB) << i;
  // The SRT and DSCP caches are back to "none": an aggregated packet answers from them.
  packet.SetFlag(Packet::AGGREGATED_PACKET, true);
  EXPECT_EQ(packet.GetSrtControlType(), -1);
  EXPECT_EQ(packet.GetSrtAckRtt(), -1);
  EXPECT_EQ(packet.GetDscp(), 0);
}

TEST(PacketTest, SetLengthKeepsPayloadLengthInStepAndRefusesMoreThanTheCapacity) {
  struct Case {
    size_t length;
    size_t expected_length, expected_payload;
    bool logged;
  };
  for (const Case& c : std::vector<Case>{{10, 10, 0, false}, {20, 20, 0, false}, {300, 300, 280, false}, {301, 0, 0, true}}) {
    LogCapture log(rtc::LS_ERROR);
    Packet packet(300);
    packet.SetLength(c.length);
    EXPECT_EQ(packet.GetLength(), c.expected_length) << c.length;
    EXPECT_EQ(packet.GetPayloadLength(), c.expected_payload) << c.length;
    EXPECT_EQ(log.Contains("Tried to set packet length to 301, max_length = 300, max payload = 280"), c.logged);
    EXPECT_EQ(log.Contains("----End-Of-Packet----"), c.logged) << "the packet is dumped";
  }
}

TEST(PacketTest, MaxEncapsulatedPayloadLengthDependsOnTheCapacity) {
  struct Case {
    size_t max_payload, expected;
  };
  for (const Case& c : std::vector<Case>{{2048, 1998}, {2049, 1849}, {14980, 14780}, {50, 0}, {49, 0}})
    EXPECT_EQ(Packet(c.max_payload + 20).GetMaxEncapsulatedPayloadLength(), c.expected) << c.max_payload;
}

TEST(PacketTest, RetransmitHistoryCountsEveryRetransmitAndEachConnectionOnce) {
  Packet packet(300);
  packet.RecordRetransmit(3);
  packet.RecordRetransmit(3);
  packet.RecordRetransmit(5);
  EXPECT_EQ(packet.GetRetransmitCount(), 3);
  EXPECT_TRUE(packet.WasRetransmittedOnConn(3));
  EXPECT_TRUE(packet.WasRetransmittedOnConn(5));
  EXPECT_FALSE(packet.WasRetransmittedOnConn(4));
}

TEST(PacketTest, MaxNonAggrPayloadLengthFallsBackToThePayloadLength) {
  Packet packet(300);
  packet.SetPayloadLength(120);
  EXPECT_EQ(packet.GetMaxNonAggrPayloadLength(), 120u);
  packet.SetMaxNonAggrPayloadLength(90);
  EXPECT_EQ(packet.GetMaxNonAggrPayloadLength(), 90u);
}

TEST(PacketTest, PayloadTextIsCopiedOrRefusedWhole) {
  Packet packet(120);
  packet.SetPacketPayload("hello");
  EXPECT_EQ(packet.GetPacketPayloadStr(), "hello");
  EXPECT_EQ(packet.GetLength(), 25u);

  LogCapture log(rtc::LS_ERROR);
  packet.SetPacketPayload(std::string(101, 'x'));
  EXPECT_EQ(packet.GetPacketPayloadStr(), "hello") << "a text longer than the payload capacity is refused";
  EXPECT_TRUE(log.Contains("Tried to set strData of length 101, which exceeds the maximum payload length of 100"));

  packet.SetPacketPayloadRandom(100);
  EXPECT_EQ(packet.GetPayloadLength(), 100u);
}

TEST(PacketTest, CopyFromTakesRawBytesWithTheHeaderAndRefusesMoreThanTheCapacity) {
  std::vector<uint8_t> raw(60);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
  Packet packet(100);
  ASSERT_TRUE(packet.CopyFrom(raw.data(), raw.size()));
  EXPECT_EQ(packet.GetLength(), 60u);
  EXPECT_EQ(packet.GetPayloadLength(), 40u);
  EXPECT_EQ(packet.GetFlowId(), 0x0203);
  EXPECT_EQ(packet.GetPacketPayload()[0], 20);

  LogCapture log(rtc::LS_ERROR);
  std::vector<uint8_t> big(101, 0xFF);
  EXPECT_FALSE(packet.CopyFrom(big.data(), big.size()));
  EXPECT_EQ(packet.GetPacketData()[0], 0) << "nothing is copied past the capacity";
  EXPECT_EQ(packet.GetLength(), 0u);
  EXPECT_TRUE(log.Contains("Tried to set packet length to 101"));
}

TEST(PacketTest, JumboSizeUpdateSetsThePlatformLimits) {
  LogCapture log(rtc::LS_INFO);
  Packet::UpdateJumboPacketSize();
  EXPECT_EQ(Packet::JUMBO_PACKET_LENGTH, 15000u);
  EXPECT_EQ(Packet::PLATFORM_MAX_MTU, 4264u);
  EXPECT_EQ(Packet::JUMBO_MTU, 4064u);
  EXPECT_EQ(Packet::MAX_PACKET_LENGTH, 15000u);
  EXPECT_EQ(Packet::MAX_PAYLOAD_LENGTH, 14980u);
  EXPECT_EQ(Packet::MAX_ENCAPSULATED_PACKET, 14800u);
  EXPECT_TRUE(log.Contains("UpdateJumboPacketSize: length = 15000, mtu = 4064, max encaps = 14800"));
}

// A packet made with a capacity below the header size still has a whole header to write.
TEST(PacketTest, TinyCapacityStillHoldsAHeader) {
  Packet packet(4);
  packet.SetIngestTime(0xBEEF);
  packet.ComputeBrevantoChecksum();
  EXPECT_EQ(packet.GetIngestTime(), 0xBEEF);
  EXPECT_EQ(packet.GetMaxPayloadLength(), 0u);
  packet.SetFlag(Packet::MESSAGING_PACKET, true);
  packet.SetFeedbackLatency(5);
  EXPECT_EQ(packet.GetFeedbackLatency(), 0) << "no room for a feedback block";
}

}  // namespace
}  // namespace brevanto
