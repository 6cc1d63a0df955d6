/*
 * Checks the 26-byte feedback block that a messaging packet carries as payload. Setters write
 * big-endian or single-byte fields at fixed offsets, and getters decode them again. The tests look
 * at both the raw bytes and the decoded values, because a setter and getter sharing the same wrong
 * offset would still agree with each other. Scaled fields have their own rounding and overflow
 * behaviour, and a packet without the messaging flag must be left alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/packet.h"

namespace brevanto {
namespace {

// The messaging flag is what opens the feedback accessors, so the constructor sets it before a
// test touches a field. The message kind is stored in the flow sequence number.
class FeedbackTest : public ::testing::Test {
 protected:
  FeedbackTest() {
    message_.SetFlag(Packet::MESSAGING_PACKET, true);
    message_.SetFlowSequenceNumber(Packet::FEEDBACK_MESSAGE);
  }
  // Offsets count from the start of the payload, not of the packet, and are not checked against
  // the payload length.
  uint32_t RawU32(size_t offset) const { return LoadBE32(message_.GetPacketPayload() + offset); }
  uint16_t RawU16(size_t offset) const { return LoadBE16(message_.GetPacketPayload() + offset); }

  Packet message_{300};
};

// Setters run in a different order from the layout, which shows that each offset is fixed and does
// not depend on earlier writes.
TEST_F(FeedbackTest, BlockLayoutOnTheWire) {
  message_.SetFeedbackLatency(0x0102);
  message_.SetFeedbackBandwidth(0x03040506);
  message_.SetFeedbackRecvBandwidthDouble(0x0708090A);
  message_.SetFeedbackConnId(0x21);
  message_.SetFeedbackCost(0x20);
  message_.SetFeedbackEncryptionMode(0x2);
  message_.SetFeedbackObservedEncryptionMode(0x3);
  message_.SetFeedbackPortId(0x1112131415161718);
  message_.SetFeedbackBandwidthDetected(true);
  message_.SetFeedbackDirectionalMode(0x24);
  message_.SetFeedbackFlag(Packet::FEEDBACK_TESTING, true);
  message_.SetFeedbackLoss(0.0123f);

  // By offset: bandwidth 0, receive bandwidth 4, port id 8, latency 16, loss 18, cost 20,
  // connection id 21, encryption modes 22, bandwidth detected 23, directional mode 24, flags 25.
  // Loss is stored in ten-thousandths, so 0.0123 becomes 123. Byte 22 is 0x32: observed mode 3 in
  // the high half, own mode 2 in the low half.
  const std::vector<uint8_t> expected = {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x11,
                                         0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x01, 0x02,
                                         0x00, 123,  0x20, 0x21, 0x32, 0x01, 0x24, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(message_.GetPacketPayload(), message_.GetPacketPayload() + 26), expected);
  // 20 header bytes plus the 26-byte block.
  EXPECT_EQ(message_.GetLength(), 46u);
  EXPECT_EQ(message_.GetPayloadLength(), 26u);

  EXPECT_EQ(message_.GetFeedbackLatency(), 0x0102);
  EXPECT_EQ(message_.GetFeedbackBandwidth(), 0x03040506u);
  EXPECT_EQ(message_.GetFeedbackRecvBandwidthDouble(), double{0x0708090A});
  EXPECT_EQ(message_.GetFeedbackPortId(), 0x1112131415161718u);
  EXPECT_EQ(message_.GetFeedbackConnId(), 0x21);
  EXPECT_EQ(message_.GetFeedbackCost(), 0x20);
  EXPECT_EQ(message_.GetFeedbackEncryptionMode(), 0x2);
  EXPECT_EQ(message_.GetFeedbackObservedEncryptionMode(), 0x3);
  EXPECT_TRUE(message_.GetFeedbackBandwidthDetected());
  EXPECT_EQ(message_.GetFeedbackDirectionalMode(), 0x24);
  EXPECT_TRUE(message_.GetFeedbackFlag(Packet::FEEDBACK_TESTING));
  EXPECT_FLOAT_EQ(message_.GetFeedbackLoss(), 0.0123f);
}

// The first setter on an empty payload extends it to the full block, and fields not yet set read
// as zero.
TEST_F(FeedbackTest, OneFieldMakesAWholeBlockOfZeros) {
  message_.SetFeedbackCost(1);
  EXPECT_EQ(message_.GetLength(), 46u);
  EXPECT_EQ(message_.GetPayloadLength(), 26u);
  EXPECT_EQ(message_.GetFeedbackBandwidth(), 0u);
  EXPECT_EQ(message_.GetFeedbackPortId(), 0u);
  EXPECT_EQ(message_.GetFeedbackLatency(), 0);
  EXPECT_FALSE(message_.GetFeedbackFlag(Packet::FEEDBACK_TESTING));
}

// Bandwidth is stored in hundredths: 0.125 gives 12.5 and rounds to 13, while -0.005 gives -0.5,
// rounds to -1 and wraps to 0xFFFFFFFF.
TEST_F(FeedbackTest, RoundingIsHalfAwayFromZeroThenTruncatedToTheField) {
  struct Case {
    double mbps;
    uint32_t raw;
  };
  for (const Case& c : std::vector<Case>{{12.5, 1250}, {0.125, 13}, {-0.005, 0xFFFFFFFF}, {0.0, 0}}) {
    message_.SetFeedbackBandwidthDouble(c.mbps);
    EXPECT_EQ(RawU32(0), c.raw) << c.mbps;
  }
  message_.SetFeedbackBandwidthDouble(12.5);
  EXPECT_DOUBLE_EQ(message_.GetFeedbackBandwidthDouble(), 12.5);

  struct RecvCase {
    double rate;
    uint32_t raw;
  };
  // The receive rate is stored unscaled and is clamped instead of wrapped: 5e9 stops at the
  // largest 32-bit value, while negative numbers and NaN become 0.
  for (const RecvCase& c : std::vector<RecvCase>{{5e9, 4294967295u}, {-3, 0}, {1.5, 2}, {std::nan(""), 0}}) {
    message_.SetFeedbackRecvBandwidthDouble(c.rate);
    EXPECT_EQ(RawU32(4), c.raw) << c.rate;
  }

  struct LossCase {
    float loss;
    uint16_t raw;
  };
  // Loss wraps at 16 bits: 7.0 gives 70000, and 70000 - 65536 is 4464.
  for (const LossCase& c : std::vector<LossCase>{{0.5f, 5000}, {7.0f, 4464}, {0.0123f, 123}}) {
    message_.SetFeedbackLoss(c.loss);
    EXPECT_EQ(RawU16(18), c.raw) << c.loss;
  }
  message_.SetFeedbackLoss(0.5f);
  EXPECT_FLOAT_EQ(message_.GetFeedbackLoss(), 0.5f);
}

// Each setter must keep the other half of the byte. The mode 0x1F is cut to 0xF, otherwise its
// extra bit would spill into the observed mode: 0x2F would turn into 0x3F.
TEST_F(FeedbackTest, EncryptionModesShareOneByteByNibble) {
  message_.SetFeedbackObservedEncryptionMode(0x2);
  message_.SetFeedbackEncryptionMode(0x1F);
  EXPECT_EQ(message_.GetPacketPayload()[22], 0x2F);
  EXPECT_EQ(message_.GetFeedbackEncryptionMode(), 0xF);
  message_.SetFeedbackObservedEncryptionMode(0x5);
  EXPECT_EQ(message_.GetPacketPayload()[22], 0x5F);
  EXPECT_EQ(message_.GetFeedbackObservedEncryptionMode(), 0x5);
}

TEST_F(FeedbackTest, FeedbackFlagSetsAndClears) {
  message_.SetFeedbackFlag(Packet::FEEDBACK_TESTING, true);
  EXPECT_EQ(message_.GetPacketPayload()[25], 0x01);
  message_.SetFeedbackFlag(Packet::FEEDBACK_TESTING, false);
  EXPECT_EQ(message_.GetPacketPayload()[25], 0x00);
}

// The payload is filled with 0x11 so that both failures show: a setter that writes changes a byte,
// and a getter that reads returns something other than zero.
TEST(FeedbackDataPacketTest, WithoutTheMessagingFlagNothingIsReadOrWritten) {
  Packet data(300);
  data.SetPayloadLength(60);
  std::memset(data.GetPacketPayload(), 0x11, 60);
  data.SetFeedbackBandwidth(5);
  data.SetFeedbackLatency(5);
  data.SetFeedbackLoss(0.5f);
  data.SetFeedbackFlag(Packet::FEEDBACK_TESTING, true);
  EXPECT_EQ(data.GetPayloadLength(), 60u);
  for (size_t i = 0; i < 60; ++i) ASSERT_EQ(data.GetPacketPayload()[i], 0x11) << i;
  EXPECT_EQ(data.GetFeedbackBandwidth(), 0u);
  EXPECT_EQ(data.GetFeedbackBandwidthDouble(), 0.0);
  EXPECT_EQ(data.GetFeedbackRecvBandwidthDouble(), 0.0);
  EXPECT_EQ(data.GetFeedbackPortId(), 0u);
  EXPECT_EQ(data.GetFeedbackLatency(), 0);
  EXPECT_EQ(data.GetFeedbackLoss(), 0.0f);
  EXPECT_EQ(data.GetFeedbackCost(), 0);
  EXPECT_FALSE(data.GetFeedbackBandwidthDetected());
  EXPECT_FALSE(data.GetFeedbackFlag(Packet::FEEDBACK_TESTING));
}

}  // namespace
}  // namespace brevanto
