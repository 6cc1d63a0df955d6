// Retransmission over a loopback channel pair: a requested retransmission goes out with the
// retransmit flag and its origin, is delivered once, and a packet at its attempt limit is
// reported unavailable (code 25) instead of being sent again.
#include <gtest/gtest.h>

#include <vector>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "net/base/dscprules.h"
#include "net/base/flow_manager.h"
#include "transport_channel_data_fixture.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

using ChannelRecoveryTest = ChannelDataFixture;

TEST_F(ChannelRecoveryTest, RetransmissionsStopAtTheAttemptLimitAndTheLossIsReportedUnavailable) {
  struct Case {
    const char* name;
    uint8_t dscp;
    int attempts;
  };
  const Case cases[] = {{"no rule: 6 attempts", 0, 6}, {"DSCP 46 with a rule of 2", 46, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelLoopbackPair pair(thread_, clock_, 1);
    ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
    DscpRules rules;
    rules[46] = 2;
    pair.client.SetDscpRetransmissionRules(rules, false);
    DeliveryRecorder recorder(pair.server);

    brevanto_test::IPv4Options options;
    options.tos = static_cast<uint8_t>(c.dscp << 2);
    const Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, Bytes(500, 3)), options);
    auto packet = brevanto_test::PacketWith(ip);
    FlowManager flows;
    flows.AssignFlow(packet.get(), nullptr);
    // No loop turn between the send and the retransmissions: the packet is still in flight.
    ASSERT_EQ(pair.client.SendPacket(packet.get()), 0);
    const uint8_t id = pair.client.connections()[0]->Id();
    const uint16_t sn = packet->GetConnectionSequenceNumber();
    ASSERT_NE(pair.client.sent_queue().FindPacketByConnSn(id, sn, false), nullptr);
    pair.client.sent.clear();

    for (int round = 0; round < c.attempts; ++round) {
      pair.client.RegisterPendingRetransmission(id, sn);
      EXPECT_TRUE(pair.client.RetransmitLostPacket(0, sn, 1, false, id)) << "round " << round;
    }
    EXPECT_EQ(pair.client.session_stats().retransmitted_packets_, static_cast<uint64_t>(c.attempts));
    EXPECT_EQ(pair.client.session_stats().bytes_retrans_, c.attempts * uint64_t{packet->GetPayloadLength()});
    EXPECT_TRUE(pair.client.TakeSentCodes().empty()) << "nothing reported while attempts remain";

    pair.client.RetransmitLostPacket(0, sn, 1, false, id);
    EXPECT_EQ(pair.client.session_stats().retransmitted_packets_, static_cast<uint64_t>(c.attempts))
        << "no attempt past the limit";
    ASSERT_EQ(pair.client.sent.size(), 1u);
    const auto& unavailable = pair.client.sent.front();
    EXPECT_EQ(unavailable.code, 25);
    const std::vector<uint8_t> expected = {static_cast<uint8_t>(packet->GetFlowId() >> 8),
                                           static_cast<uint8_t>(packet->GetFlowId()),
                                           static_cast<uint8_t>(packet->GetFlowSequenceNumber() >> 8),
                                           static_cast<uint8_t>(packet->GetFlowSequenceNumber()),
                                           static_cast<uint8_t>(sn >> 8),
                                           static_cast<uint8_t>(sn),
                                           id};
    EXPECT_EQ(unavailable.payload, expected);

    ASSERT_TRUE(pair.Pump([&] { return !recorder.sequences.empty() && pair.client.sent_queue().size() == 0; }));
    pair.Pump([] { return false; });
    EXPECT_EQ(recorder.sequences.size(), 1u) << "the original and its retransmissions deliver once";
    EXPECT_EQ(pair.client.pending_retransmission_count(), 0u) << "the acknowledgement settles the request";
  }
}

// A received lost-packet notice: a packet still in flight is queued for retransmission; a
// number the sender no longer knows is answered with "unavailable" so the peer stops waiting.
TEST_F(ChannelRecoveryTest, ALostPacketNoticeQueuesWhatIsInFlightAndReportsTheRestUnavailable) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  const Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, Bytes(300, 3)));
  auto packet = brevanto_test::PacketWith(ip);
  FlowManager flows;
  flows.AssignFlow(packet.get(), nullptr);
  ASSERT_EQ(pair.client.SendPacket(packet.get()), 0);
  const uint8_t id = pair.client.connections()[0]->Id();
  const uint16_t sn = packet->GetConnectionSequenceNumber();
  pair.client.sent.clear();

  pair.client.OnLostPacketNotification(0, sn, id, 1);
  EXPECT_EQ(pair.client.pending_retransmission_count(), 1u) << "in flight: queued";
  EXPECT_TRUE(pair.client.TakeSentCodes().empty());

  const uint16_t unknown = static_cast<uint16_t>(sn + 500);
  pair.client.OnLostPacketNotification(0, unknown, id, 1);
  EXPECT_EQ(pair.client.pending_retransmission_count(), 1u) << "nothing to resend: not queued";
  ASSERT_EQ(pair.client.sent.size(), 1u);
  EXPECT_EQ(pair.client.sent.front().code, 25);
  const std::vector<uint8_t> expected = {0, 0, 0, 0, static_cast<uint8_t>(unknown >> 8), static_cast<uint8_t>(unknown),
                                         id};
  EXPECT_EQ(pair.client.sent.front().payload, expected) << "no record: flow and flow sequence 0";
  EXPECT_EQ(pair.client.session_stats().unavailable_no_info_sent_, 1u);
}

TEST_F(ChannelRecoveryTest, AWaitingRetransmissionGoesBeforeNewDataAndLeavesTheWaitingSet) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  DeliveryRecorder recorder(pair.server);
  const Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, Bytes(300, 3)));
  auto first = brevanto_test::PacketWith(ip);
  FlowManager flows;
  flows.AssignFlow(first.get(), nullptr);
  ASSERT_EQ(pair.client.SendPacket(first.get()), 0);
  const uint8_t id = pair.client.connections()[0]->Id();
  const uint16_t sn = first->GetConnectionSequenceNumber();

  // A retransmission request for a number that is not in flight is skipped.
  pair.client.RegisterPendingRetransmission(id, static_cast<uint16_t>(sn + 100));
  EXPECT_TRUE(pair.client.RetransmitLostPacket(0, static_cast<uint16_t>(sn + 100), 1, false, id));
  EXPECT_EQ(pair.client.session_stats().retransmitted_packets_, 0u);

  pair.client.RegisterPendingRetransmission(id, sn);
  EXPECT_TRUE(pair.client.SendImmediateRetransmissions()) << "nothing waits";
  EXPECT_EQ(pair.client.waiting_retransmission_count(), 0u);
  auto second = brevanto_test::PacketWith(ip);
  flows.AssignFlow(second.get(), nullptr);
  EXPECT_EQ(pair.client.SendPacket(second.get()), 0);
  ASSERT_TRUE(pair.Pump([&] { return recorder.sequences.size() >= 2 && pair.client.sent_queue().size() == 0; }));
  EXPECT_EQ(recorder.sequences, (std::vector<uint16_t>{1, 2}));
}

}  // namespace
}  // namespace brevanto
