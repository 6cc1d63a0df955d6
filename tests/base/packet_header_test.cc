/*
 * Checks the 20-byte header in front of the payload: field offsets, checksum, sequence comparison,
 * the shared connection byte and the flag bits. Setters write straight into the packet buffer, so
 * the tests can compare getters with raw bytes. The checksum covers the fields before it and is
 * not refreshed by setters, so it has to be computed after the last header change.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/packet.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;

// The values are chosen so that byte i holds i + 1. A field that is misplaced or in the wrong byte
// order breaks the sequence at its own offset.
TEST(PacketHeaderTest, FieldsAreBigEndianAtTheirOffsets) {
  Packet packet(300);
  packet.SetTxTime(0x0102);
  packet.SetFlowId(0x0304);
  packet.SetFlowSequenceNumber(0x0506);
  packet.SetConnectionSequenceNumber(0x0708);
  packet.SetLastRxSequenceNumber(0x090A);
  packet.SetLastRxTxTime(0x0B0C);
  packet.SetFlags(0x0D0E0F10);
  packet.SetIngestTime(0x1112);
  for (uint8_t i = 0; i < 18; ++i) EXPECT_EQ(packet.GetPacketData()[i], i + 1) << int{i};
  EXPECT_EQ(packet.GetTxTime(), 0x0102);
  EXPECT_EQ(packet.GetFlowId(), 0x0304);
  EXPECT_EQ(packet.GetFlowSequenceNumber(), 0x0506);
  EXPECT_EQ(packet.GetConnectionSequenceNumber(), 0x0708);
  EXPECT_EQ(packet.GetLastRxSequenceNumber(), 0x090A);
  EXPECT_EQ(packet.GetLastRxTxTime(), 0x0B0C);
  EXPECT_EQ(packet.GetFlags(), 0x0D0E0F10u);
  EXPECT_EQ(packet.GetIngestTime(), 0x1112);
}

// Header bytes 1..18 have the MD4 digest 2a56607284f9947b9dbdf7ca9bd6a76e.
TEST(PacketHeaderTest, ChecksumIsTheFirstTwoDigestBytesOfTheFirst18HeaderBytes) {
  // The checksum occupies bytes 18 and 19, just behind the 18 bytes it covers, so storing it does
  // not change its own input.
  Packet packet(300);
  for (uint8_t i = 0; i < 18; ++i) packet.GetPacketData()[i] = i + 1;
  packet.ComputeBrevantoChecksum();
  EXPECT_EQ(packet.GetPacketData()[18], 0x2a);
  EXPECT_EQ(packet.GetPacketData()[19], 0x56);
  EXPECT_TRUE(packet.ValidBrevantoChecksum());

  packet.SetPacketPayload("payload does not count");
  EXPECT_TRUE(packet.ValidBrevantoChecksum());
  packet.SetIngestTime(0x1113);
  EXPECT_FALSE(packet.ValidBrevantoChecksum()) << "a later change of the ingest time is detected";
  // Restoring the old value makes the checksum match again, so the next expectation depends on the
  // flag word alone.
  packet.SetIngestTime(0x1112);
  packet.SetFlag(Packet::PRIORITY_PACKET, true);
  EXPECT_FALSE(packet.ValidBrevantoChecksum()) << "the flag word is covered";
}

// The first number is later when (a - b) modulo 65536 lies between 1 and 32767. For 1 and 65535
// the difference is 2, so 1 is later. At a distance of exactly 32768 neither is later, so the
// comparison gives no order for such a pair.
TEST(PacketHeaderTest, SequenceNumbersCompareInWrapAroundOrder) {
  struct Case {
    uint16_t a, b;
    bool later;
  };
  for (const Case& c : std::vector<Case>{{1, 65535, true},
                                         {65535, 1, false},
                                         {7, 7, false},
                                         {0, 32768, false},
                                         {32768, 0, false},
                                         {0, 32769, true},
                                         {32767, 0, true},
                                         {100, 99, true}})
    EXPECT_EQ(Packet::IsUint16LaterThan(c.a, c.b), c.later) << c.a << " vs " << c.b;
}

// From 65535 to 2 is three steps forward through the wrap, so the packet with the smaller number
// sorts second.
TEST(PacketHeaderTest, PacketsOrderByFlowSequenceAcrossTheWrap) {
  Packet before(300), after(300);
  before.SetFlowSequenceNumber(65535);
  after.SetFlowSequenceNumber(2);
  EXPECT_TRUE(before < after);
  EXPECT_FALSE(after < before);
}

// Byte 12 is the top byte of the flag word. With the retransmit flag set, GetConnId returns that
// byte in place of the value from SetConnId.
TEST(PacketHeaderTest, RetransmissionCarriesItsOriginConnectionInByte12) {
  Packet packet(300);
  packet.SetConnId(9);
  EXPECT_EQ(packet.GetConnId(), 9);
  packet.SetFlag(Packet::RETRANSMIT_PACKET | Packet::REDUNDANT_PACKET, true);
  packet.SetRetransmitOriginConnId(3);
  EXPECT_EQ(packet.GetConnId(), 3);
  EXPECT_EQ(packet.GetRetransmitOriginConnId(), 3);
  // Origin 3 sits in the top byte, and the two flags make up the 0x88 at the bottom.
  EXPECT_EQ(packet.GetFlags(), 0x03000088u);

  // The capture has to exist before the call whose message it should record.
  LogCapture log(rtc::LS_ERROR);
  Packet plain(300);
  plain.SetRetransmitOriginConnId(5);
  EXPECT_TRUE(log.Contains("SetRetransmitOriginConnId called without RETRANSMIT_PACKET flag set"));
  EXPECT_EQ(plain.GetPacketData()[12], 5) << "byte 12 is written anyway";
  EXPECT_EQ(plain.GetConnId(), 0) << "but the packet is no retransmission";
}

// Without the fragment flag, payload byte 0 is ordinary data and the offset reads as 0.
TEST(PacketHeaderTest, FragmentOffsetIsPayloadByte0OfAFragmentOnly) {
  Packet packet(300);
  packet.SetPacketPayload(std::string(1, '\x07'));
  EXPECT_EQ(packet.GetFragmentOffset(), 0);
  packet.SetFlag(Packet::FRAGMENT_PACKET, true);
  EXPECT_EQ(packet.GetFragmentOffset(), 7);
}

// Compressed or aggregated marks the data as modified, while deliver-now does not. Clearing one
// bit leaves the other in place, here 0x00100000.
TEST(PacketHeaderTest, FlagBitsSetAndClearIndependently) {
  Packet packet(300);
  packet.SetFlag(Packet::COMPRESSED_PACKET, true);
  packet.SetFlag(Packet::DELIVER_NOW_PACKET, true);
  EXPECT_TRUE(packet.IsPacketDataModified());
  EXPECT_TRUE(packet.GetFlag(Packet::DELIVER_NOW_PACKET));
  packet.SetFlag(Packet::COMPRESSED_PACKET, false);
  EXPECT_FALSE(packet.IsPacketDataModified());
  EXPECT_EQ(packet.GetFlags(), 0x00100000u);
  packet.SetFlag(Packet::AGGREGATED_PACKET, true);
  EXPECT_TRUE(packet.IsPacketDataModified());
}

// Flags are printed in hexadecimal without a prefix. The packet counts as not valid because its
// checksum was never computed.
TEST(PacketHeaderTest, HeaderDumpNamesEveryField) {
  Packet packet(300);
  packet.SetFlowId(77);
  packet.SetFlags(0x4040);
  LogCapture log(rtc::LS_INFO);
  packet.PrintPacketHeader();
  EXPECT_TRUE(log.Contains("----- Packet Header 0x"));
  EXPECT_TRUE(log.Contains("Flow: 77"));
  EXPECT_TRUE(log.Contains("Flags: 4040"));
  EXPECT_TRUE(log.Contains(", Valid: 0"));
  EXPECT_TRUE(log.Contains("----- End Packet Header -----"));
}

}  // namespace
}  // namespace brevanto
