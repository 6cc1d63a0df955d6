// The send path of a channel without a usable connection, the overflow threshold and its
// priority bypass, the redundancy decision and the origin check of received retransmissions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

#include "base/packet.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"
#include "transport_channel_fixture.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::TransportChannelTest;

// A UDP packet of `payload` bytes with TOS `tos` and the tunnel flags `flags`.
rtc::scoped_refptr<Packet> SendTestUdpPacket(size_t payload, uint8_t tos = 0, uint32_t flags = 0) {
  brevanto_test::IPv4Options options;
  options.tos = tos;
  const Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, Bytes(payload, 1)), options);
  auto packet = brevanto_test::PacketWith(ip);
  if (flags & Packet::PRIORITY_PACKET) packet->SetFlag(Packet::PRIORITY_PACKET, true);
  packet->SetFlags(packet->GetFlags() | flags);
  return packet;
}

using ChannelSendTest = TransportChannelTest;

TEST_F(ChannelSendTest, WithoutUsableConnectionsEveryPacketIsRefusedWithWouldBlock) {
  auto packet = SendTestUdpPacket(100);
  EXPECT_EQ(channel_.SendPacket(packet.get()), BrevantoTransportChannel::kSendNoConnection);
  EXPECT_EQ(channel_.GetLastSendError(), EWOULDBLOCK);
  EXPECT_TRUE(channel_.send_blocked());
  EXPECT_EQ(channel_.sent_queue().size(), 0u);
  EXPECT_EQ(packet->GetConnectionSequenceNumber(), 0) << "a refused packet stays unbound";
}

TEST_F(ChannelSendTest, ARefusedPacketIsRefusedAgainAfterResetWithoutAChooser) {
  channel_.Reset();
  ASSERT_EQ(channel_.GetConnectionChooser(), nullptr);
  channel_.UpdateWriteConnections(true, 1500, 0);
  auto packet = SendTestUdpPacket(1400, 0, Packet::PRIORITY_PACKET);
  EXPECT_EQ(channel_.SendPacket(packet.get()), BrevantoTransportChannel::kSendNoConnection);
  EXPECT_EQ(channel_.write_connection(), nullptr);
}

TEST_F(ChannelSendTest, OverflowThresholdIsRoundedToWholeKbpsAndRefusesValuesThatDoNotFit) {
  struct Case {
    double mbps;
    double setting;
    bool warned;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {12.3456, 12.346, false}, {0.0, 0.0, false},        {0.0004, 0.0, false},
      {0.0005, 0.001, false},   {1e12, 4294967.0, false}, {4294967.2951, 4294967.0, false},
      {-1.0, 30.0, true},       {nan, 30.0, true},        {inf, 30.0, true},
      {-inf, 30.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mbps);
    channel_.setOverflowThreshold(30.0);
    brevanto_test::LogCapture logs;
    channel_.setOverflowThreshold(c.mbps);
    EXPECT_DOUBLE_EQ(channel_.getOverflowThresholdSetting(), c.setting);
    EXPECT_DOUBLE_EQ(channel_.GetOverflowThreshold(), c.setting);
    EXPECT_EQ(logs.Contains("refused"), c.warned);
  }
}

TEST_F(ChannelSendTest, ARealTimePriorityPacketRaisesTheThresholdOnceForTheCountdown) {
  EXPECT_DOUBLE_EQ(channel_.GetOverflowThreshold(), 30.0);
  brevanto_test::LogCapture logs;
  auto packet = SendTestUdpPacket(100, 0, Packet::PRIORITY_PACKET);
  ASSERT_TRUE(packet->IsPriorityRealTime());
  channel_.SendPacket(packet.get());
  EXPECT_EQ(channel_.priority_bypass_countdown(), 10);
  EXPECT_DOUBLE_EQ(channel_.GetOverflowThreshold(), 70.0);
  EXPECT_EQ(logs.Count("Enabling overflow bypass, setting overflow threshold to 70"), 1u);

  // During the bypass a new setting below the priority one leaves 70 in force.
  channel_.setOverflowThreshold(12.3456);
  EXPECT_DOUBLE_EQ(channel_.getOverflowThresholdSetting(), 12.346);
  EXPECT_DOUBLE_EQ(channel_.GetOverflowThreshold(), 70.0);

  channel_.SendPacket(packet.get());
  EXPECT_EQ(logs.Count("Enabling overflow bypass"), 1u) << "a running countdown only restarts";
  channel_.EnablePriorityOverflowBypass(false);
  EXPECT_DOUBLE_EQ(channel_.GetOverflowThreshold(), 12.346);
}

TEST_F(ChannelSendTest, RedundancyFollowsDscpRulesThenPriorityMarksThenTheMode) {
  DscpRules rules;
  rules[46] = 0;
  rules[34] = 2;
  channel_.SetDscpReplicationRules(rules, false);
  struct Case {
    const char* name;
    uint8_t dscp;
    bool priority;
    ConnectionChooserType mode;
    bool redundant;
  };
  const Case cases[] = {
      {"rule 0 beats Redundant mode", 46, true, CHOOSER_REDUNDANT, false},
      {"rule with copies and priority", 34, true, CHOOSER_SPEED, true},
      {"rule with copies, no priority, Speed", 34, false, CHOOSER_SPEED, false},
      {"no rule, Redundant mode", 10, false, CHOOSER_REDUNDANT, true},
      {"priority in Speed mode", 0, true, CHOOSER_SPEED, false},
      {"priority in Streaming's Speed sub-type", 0, true, CHOOSER_STREAMING, false},
      {"plain packet in Speed mode", 0, false, CHOOSER_SPEED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel_.UpdateConnectionChooserType(c.mode);
    auto packet =
        SendTestUdpPacket(100, static_cast<uint8_t>(c.dscp << 2), c.priority ? uint32_t{Packet::PRIORITY_PACKET} : 0u);
    EXPECT_EQ(channel_.ShouldSendRedundant(packet.get()), c.redundant);
  }
  channel_.UpdateConnectionChooserType(CHOOSER_STREAMING);
  channel_.GetConnectionChooser()->SetSubType(CHOOSER_REDUNDANT);
  auto priority = SendTestUdpPacket(100, 0, Packet::PRIORITY_PACKET);
  EXPECT_TRUE(channel_.ShouldSendRedundant(priority.get())) << "Streaming in its Redundant sub-type";
  auto plain = SendTestUdpPacket(100);
  EXPECT_FALSE(channel_.ShouldSendRedundant(plain.get()));
  channel_.Reset();
  EXPECT_FALSE(channel_.ShouldSendRedundant(plain.get())) << "no chooser is not Redundant";
}

TEST_F(ChannelSendTest, LatencyCapComesFromTheFixedDelayOrTheRealTimeMark) {
  auto plain = SendTestUdpPacket(100);
  EXPECT_EQ(channel_.LatencySensitiveCapForPacket(plain.get()), 0);
  auto realtime = SendTestUdpPacket(100, 0, Packet::PRIORITY_PACKET);
  EXPECT_EQ(channel_.LatencySensitiveCapForPacket(realtime.get()), 300);
  channel_.reordering_buffer().SetFixedDelay(80);
  auto fixed = SendTestUdpPacket(100, 0, Packet::LATENCY_SENSITIVE_PACKET);
  EXPECT_EQ(channel_.LatencySensitiveCapForPacket(fixed.get()), 80);
  channel_.reordering_buffer().SetFixedDelay(0);
  EXPECT_EQ(channel_.LatencySensitiveCapForPacket(fixed.get()), 0);
}

TEST_F(ChannelSendTest, RetransmitFlagAndOriginByteMustAgree) {
  struct Case {
    bool retransmit;
    uint8_t origin;
    bool valid;
  };
  for (const Case& c : {Case{true, 0, false}, Case{false, 5, false}, Case{true, 5, true}, Case{false, 0, true}}) {
    auto packet = SendTestUdpPacket(100);
    packet->SetFlag(Packet::RETRANSMIT_PACKET, c.retransmit);
    packet->SetRetransmitOriginConnId(c.origin);
    packet->SetFlag(Packet::RETRANSMIT_PACKET, c.retransmit);
    EXPECT_EQ(BrevantoTransportChannel::ValidateRetransmitOrigin(*packet), c.valid)
        << c.retransmit << " " << static_cast<int>(c.origin);
  }
}

TEST(ChannelWaitTimeoutTest, ZeroOnlyForALoneConnectionOrALoneRecentReceiverReportingZero) {
  using Reading = BrevantoTransportChannel::WaitReading;
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    int expected;
  };
  const Case cases[] = {
      {"no write connection: keep", {}, -1},
      {"only connection cannot resend its own packets: 0", {{false, true, 120}}, 0},
      {"only connection can resend: its wait", {{true, true, 120}}, 120},
      {"two, one cannot resend: the recent largest", {{false, true, 80}, {true, true, 120}}, 120},
      {"largest of the recent receivers", {{true, true, 80}, {true, false, 500}, {true, true, 120}}, 120},
      {"exactly one recent receiver reporting 0: 0", {{true, true, 0}, {true, false, 0}}, 0},
      {"none received recently: keep", {{true, false, 0}, {true, false, 0}}, -1},
      {"several recent, all 0: keep", {{true, true, 0}, {true, true, 0}}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrevantoTransportChannel::DecideWaitTimeout(c.readings), c.expected) << c.name;
  }
}

TEST(ChannelAckTimingTest, AcknowledgementsAreDueTenMsAfterTheLastAndHeldBackAfterADataSend) {
  // Two connections owing acknowledgements, their last ones 3 and 6 ms ago: due in 4 ms.
  const uint32_t now = 100000;
  EXPECT_EQ(
      std::min(BrevantoTransportChannel::AckDueInMs(now, now - 3), BrevantoTransportChannel::AckDueInMs(now, now - 6)),
      4);
  // One of them 20 ms ago: at once.
  EXPECT_EQ(
      std::min(BrevantoTransportChannel::AckDueInMs(now, now - 3), BrevantoTransportChannel::AckDueInMs(now, now - 20)),
      0);
  EXPECT_EQ(BrevantoTransportChannel::AckDueInMs(5, 0xFFFFFFFEu), 3) << "across the 32-bit wrap";

  struct Case {
    int delay;
    uint32_t since_send;
    int expected;
  };
  const Case cases[] = {{0, 0, 2}, {0, 1, 1}, {0, 2, 0}, {1, 0, 2}, {3, 0, 3}, {4, 1, 4}, {0, 50, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(BrevantoTransportChannel::HoldAfterDataSend(c.delay, now, now - c.since_send), c.expected)
        << c.delay << " ms, data sent " << c.since_send << " ms ago";
  }
}

TEST(ChannelLossCheckWaitTest, TheLossWaitTimeWhenSetAndNotAboveTheSendTimeout) {
  struct Case {
    uint16_t send_timeout;
    uint16_t loss_wait;
    uint16_t expected;
  };
  for (const Case& c : {Case{400, 0, 400}, Case{400, 150, 150}, Case{400, 400, 400}, Case{400, 401, 400}}) {
    EXPECT_EQ(BrevantoTransportChannel::LossCheckWaitMs(c.send_timeout, c.loss_wait), c.expected)
        << c.send_timeout << "/" << c.loss_wait;
  }
}

}  // namespace
}  // namespace brevanto
