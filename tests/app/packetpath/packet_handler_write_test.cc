// The packet handler's writes of delivered tunnel packets, its messages, statistics and
// clean-up, against a scripted channel.

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "app/packetpath/packet_handler.h"
#include "app/packetpath/packet_handler_test_support.h"
#include "packetfiltering/packet_service_message.h"
#include "settings/stat_keys.h"
#include "support/log_capture.h"

namespace brevanto_test {
namespace {

using brevanto::Packet;
using brevanto::PacketHandler;

Bytes Record(const Bytes& part) {
  Bytes record = {static_cast<uint8_t>(part.size() >> 8), static_cast<uint8_t>(part.size())};
  record.insert(record.end(), part.begin(), part.end());
  return record;
}

// A tunnel packet carrying `parts` as an aggregate.
rtc::scoped_refptr<Packet> Aggregate(const std::vector<Bytes>& parts, uint32_t extra_flags = 0) {
  Bytes payload;
  for (const Bytes& part : parts) {
    const Bytes record = Record(part);
    payload.insert(payload.end(), record.begin(), record.end());
  }
  return PacketWith(payload, Packet::AGGREGATED_PACKET | extra_flags);
}

uint64_t TunPacketsOut(brevanto::TunManager& tun) {
  static const brevanto::StatKeys keys;
  Json::Value stats;
  tun.GetStatsJson(stats);
  return stats[keys.tun][keys.packets_out].asUInt64();
}

void Deliver(ScriptedChannel& channel, Packet* packet, int* error) {
  channel.SignalReadPacket(&channel, packet, error);
}

// Verdict 1 makes the device refuse the write (the classifier ends the connection).
TEST_F(PacketHandlerTest, DeliveredAggregateIsWrittenInOrderUpToAFailedWrite) {
  struct Case {
    const char* name;
    std::vector<uint8_t> verdicts;
    size_t written;
  };
  for (const Case& c : std::vector<Case>{{"all three", {0, 0, 0}, 3}, {"the second write fails", {0, 1, 0}, 1}}) {
    std::vector<Bytes> parts;
    for (size_t i = 0; i < c.verdicts.size(); ++i)
      parts.push_back(TaggedUdp(5000, static_cast<uint8_t>(i), c.verdicts[i]));
    const uint64_t written_before = TunPacketsOut(*tun_);
    const size_t recorded_before = bridge_.Written().size();
    const uint64_t delivered_before = handler_->counters().outgoing_packets;
    int error = 0;
    Deliver(*channel_, Aggregate(parts).get(), &error);
    EXPECT_EQ(TunPacketsOut(*tun_) - written_before, c.written) << c.name;
    const std::vector<Bytes> written = bridge_.WaitForWritten(recorded_before + c.written);
    ASSERT_EQ(written.size(), recorded_before + c.written) << c.name;
    for (size_t i = 0; i < c.written; ++i) EXPECT_EQ(written[recorded_before + i], parts[i]) << c.name << " part " << i;
    EXPECT_EQ(handler_->counters().outgoing_packets - delivered_before, 1u) << c.name << ": one per delivered packet";
  }
}

TEST_F(PacketHandlerTest, WritesToAClosedDeviceReportNotConnected) {
  tun_->Close(false);
  brevanto_test::LogCapture log;
  int error = 0;
  Deliver(*channel_, Aggregate({TaggedUdp(5000, 0), TaggedUdp(5000, 1)}).get(), &error);
  EXPECT_EQ(error, ENOTCONN);
  EXPECT_EQ(log.Count("Tun Manager not open, dropping packet"), 2u) << "each counts as handled";
  EXPECT_EQ(handler_->counters().outgoing_packets, 1u);
}

TEST_F(PacketHandlerTest, UnrestorablePacketsAreCountedAsDropped) {
  struct Case {
    const char* name;
    rtc::scoped_refptr<Packet> packet;
    uint64_t dropped;
  };
  const Bytes part = TaggedUdp(5000, 0);
  for (const Case& c : std::vector<Case>{
           {"compressed while compression is off", PacketWith(part, Packet::COMPRESSED_PACKET), 1},
           {"a bad aggregate yields nothing to count", PacketWith({0x00, 0x00, 0x01}, Packet::AGGREGATED_PACKET), 0},
       }) {
    handler_->ResetStats();
    const size_t recorded_before = bridge_.Written().size();
    int error = 0;
    Deliver(*channel_, c.packet.get(), &error);
    EXPECT_EQ(handler_->counters().dropped_out, c.dropped) << c.name;
    EXPECT_EQ(handler_->counters().outgoing_packets, 1u) << c.name;
    EXPECT_EQ(bridge_.Written().size(), recorded_before) << c.name;
  }
}

TEST_F(PacketHandlerTest, DnsAnswerResetsTheWatchdogAndTheRemoteBlockMarkIsLatched) {
  const Bytes query = TaggedUdp(4000, 1, 0, 53, tun_->GetDnsServerV4());
  for (int i = 0; i < 3; ++i) Feed(query);
  Loop();
  ASSERT_EQ(handler_->dns_watchdog().unanswered_queries(), 3u);
  EXPECT_FALSE(handler_->WasRemoteTransportBlocked());

  brevanto_test::IPv4Options answer_route;
  answer_route.src = tun_->GetDnsServerV4();
  answer_route.dst = "10.202.0.2";
  Bytes payload(40, 0x11);
  payload[0] = 0;
  rtc::scoped_refptr<Packet> answer =
      PacketWith(IPv4(kUdp, Udp(53, 4000, payload), answer_route), PacketHandler::kBlockedTransportMark);
  int error = 0;
  Deliver(*channel_, answer.get(), &error);
  EXPECT_EQ(handler_->dns_watchdog().unanswered_queries(), 0u);
  EXPECT_TRUE(handler_->WasRemoteTransportBlocked());
  EXPECT_FALSE(handler_->WasRemoteTransportBlocked()) << "cleared by the read";
}

// Housekeeping runs every second; with the device open it ages flows out, and each removal
// reaches the channel.
TEST_F(PacketHandlerTest, HousekeepingAgesFlowsOnlyWhileTheDeviceIsOpen) {
  struct Case {
    const char* name;
    bool open;
    size_t flows_left;
  };
  for (const Case& c : std::vector<Case>{{"device closed", false, 1}, {"device open", true, 0}}) {
    Feed(TaggedUdp(4000, 0));
    Loop();
    ASSERT_EQ(handler_->GetFlowManager()->size(), 1u) << c.name;
    const uint16_t flow_id = channel_->sent.back().flow_id;
    if (!c.open) tun_->tunState.store(brevanto::TunManager::CLOSED);
    channel_->expired.clear();
    Advance(40000);
    EXPECT_EQ(handler_->GetFlowManager()->size(), c.flows_left) << c.name;
    EXPECT_EQ(channel_->expired, c.open ? std::vector<uint16_t>{flow_id} : std::vector<uint16_t>{}) << c.name;
    tun_->tunState.store(brevanto::TunManager::ATTACHED);
  }
}

// Housekeeping hands the watchdog the handler's packet counters: once more than 100 packets
// went each way since its window began, the tunnel works and pending queries are forgotten.
TEST_F(PacketHandlerTest, HousekeepingFeedsThePacketCountersToTheWatchdog) {
  const Bytes query = TaggedUdp(4000, 1, 0, 53, tun_->GetDnsServerV4());
  for (int i = 0; i < 10; ++i) Feed(query);
  Loop();
  ASSERT_TRUE(handler_->dns_watchdog().check_pending());
  auto traffic = [this](int packets) {
    for (int i = 0; i < packets; ++i) Feed(TaggedUdp(4001, static_cast<uint8_t>(i)));
    Loop(40);
    int error = 0;
    for (int i = 0; i < packets; ++i) Deliver(*channel_, PacketWith(TaggedUdp(5000, 0)).get(), &error);
  };
  auto housekeeping = [this] {
    main_.Post(RTC_FROM_HERE, handler_.get(), PacketHandler::MSG_HOUSEKEEPING);
    Loop();
  };
  housekeeping();  // the window starts: 10 sent, none received yet
  traffic(101);
  housekeeping();  // 101 more sent; the received count starts its window at 101
  EXPECT_TRUE(handler_->dns_watchdog().check_pending());
  traffic(101);
  housekeeping();  // 202 sent and 101 received since the windows began
  EXPECT_FALSE(handler_->dns_watchdog().check_pending());
  EXPECT_EQ(handler_->dns_watchdog().unanswered_queries(), 0u);
}

TEST_F(PacketHandlerTest, NamingMessagesForUnknownFlowsChangeNothing) {
  Feed(TaggedUdp(4000, 0));
  Loop();
  ASSERT_EQ(handler_->GetFlowManager()->size(), 1u);
  brevanto_test::LogCapture log;
  main_.Post(RTC_FROM_HERE, handler_.get(), PacketHandler::MSG_ASSIGN_APP,
             new PacketHandler::AppMessageData(12345, "app", "second"));
  main_.Post(RTC_FROM_HERE, handler_.get(), PacketHandler::MSG_ASSIGN_HOSTNAME,
             new brevanto::PacketServiceMessageData(12345, "example.org"));
  main_.Post(RTC_FROM_HERE, handler_.get(), 999);
  Loop();
  EXPECT_EQ(handler_->GetFlowManager()->size(), 1u);
  EXPECT_EQ(handler_->GetFlowManager()->GetFlowEntry(12345), nullptr);
  EXPECT_TRUE(log.Contains("PacketHandler unknown message id 999"));
}

TEST_F(PacketHandlerTest, ChannelSwitchesReachTheOptimizerAndTheFlowTable) {
  channel_->SignalPacketAggregationEnabled(true, 1400);
  EXPECT_TRUE(handler_->optimizer().aggregation_enabled());
  EXPECT_EQ(handler_->optimizer().max_aggregated_size(), 1400);
  channel_->SignalPacketHeaderCompressionEnabled(true);
  EXPECT_TRUE(handler_->optimizer().has_compressor());

  Feed(TaggedUdp(4000, 0));
  Loop();
  ASSERT_EQ(handler_->GetFlowManager()->size(), 1u);
  brevanto_test::LogCapture log;
  channel_->SignalPacketHeaderCompressionResetFlowstate(7);
  EXPECT_TRUE(log.Contains("Resetting compression state for flow num 7"));
  channel_->SignalPacketHeaderCompressionEnabled(false);
  EXPECT_FALSE(handler_->optimizer().has_compressor());
  EXPECT_EQ(handler_->GetFlowManager()->size(), 0u) << "flows restart without compression state";

  // The channel's own switches raise these signals when the state changes.
  channel_->SetPacketAggregationEnabled(true);
  EXPECT_EQ(handler_->optimizer().max_aggregated_size(), Packet::MAX_ENCAPSULATED_PACKET);
  channel_->SetPacketHeaderCompressionEnabled(true);
  EXPECT_TRUE(handler_->optimizer().has_compressor());
}

TEST_F(PacketHandlerTest, RemoteFlowExpiryDropsTheFlowsQueue) {
  const Bytes packet = TaggedUdp(4000, 0);
  channel_->answer = [](const Packet&, int attempt) {
    return attempt == 0 ? 0 : brevanto::BrevantoTransportChannel::kSendHeldBack;
  };
  for (uint8_t tag : {0, 1, 2}) Feed(TaggedUdp(4000, tag));
  Loop();
  ASSERT_EQ(QueuedFor(packet), 2u);
  channel_->SignalRemoteFlowExpired(channel_->sent.front().flow_id);
  EXPECT_EQ(QueuedFor(packet), 0u);
}

TEST_F(PacketHandlerTest, CleanupLeavesNothingPending) {
  for (uint8_t tag : {0, 1}) Feed(TaggedUdp(4000, tag));
  Loop();
  ASSERT_EQ(channel_->sent.size(), 2u);
  channel_->sent.clear();
  Feed(TaggedUdp(4000, 2));  // waits with a read event raised
  handler_->Cleanup();
  EXPECT_EQ(handler_->GetFlowManager()->size(), 0u);
  EXPECT_EQ(tun_->ReadQueue().size(), 0u);
  EXPECT_EQ(handler_->counters().incoming_packets, 0u);
  Feed(TaggedUdp(4000, 3));
  Advance(3000);
  EXPECT_TRUE(channel_->sent.empty()) << "no read pass after Cleanup";
  EXPECT_EQ(tun_->ReadQueue().size(), 1u) << "later packets wait unread";
  EXPECT_EQ(handler_->counters().read_events, 0u) << "no notification reaches the handler";
}

TEST_F(PacketHandlerTest, StatisticsJsonAndLogLines) {
  for (uint8_t tag : {0, 1, 2}) Feed(TaggedUdp(4000, tag));
  Loop();
  int error = 0;
  rtc::scoped_refptr<Packet> delivered = PacketWith(TaggedUdp(5000, 9));
  Deliver(*channel_, delivered.get(), &error);
  Deliver(*channel_, PacketWith(TaggedUdp(5000, 9), Packet::COMPRESSED_PACKET).get(), &error);

  Json::Value stats;
  handler_->GetStatsJson(stats);
  const Json::Value& handler = stats["packet_handler"];
  const uint64_t ip_length = TaggedUdp(4000, 0).size();
  EXPECT_EQ(handler["packets_in"].asUInt64(), 3u);
  EXPECT_EQ(handler["bytes_in"].asUInt64(), 3 * ip_length);
  EXPECT_EQ(handler["packets_out"].asUInt64(), 2u);
  EXPECT_EQ(handler["bytes_out"].asUInt64(), ip_length) << "the emptied packet adds nothing";
  EXPECT_EQ(handler["retries"].asUInt64(), 0u);
  EXPECT_EQ(handler["dropped_out"].asUInt64(), 1u);
  EXPECT_TRUE(stats["dscp"].isArray());

  brevanto_test::LogCapture log;
  handler_->LogStats();
  for (const std::string& line :
       {std::string("-----Packet Handler Stats-----"),
        std::string("Incoming packets: 3, Outgoing packets: 2, Incoming retries: 0"),
        "Incoming bytes: " + std::to_string(3 * ip_length) + ", Outgoing bytes: " + std::to_string(ip_length) +
            ", Dropped outgoing: 1",
        std::string("Transport blocked: 0"),
        std::string(", Count max seq read: 0, Batch cost: 0 us fixed + 0 us/packet (no fit yet), batch cap: 8 (range "
                    "8-128, target 1250 us)"),
        std::string("Optimization settings, aggregation: 1"), std::string("--------------------")}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
  EXPECT_TRUE(log.Contains("Count tun read: " + std::to_string(handler_->counters().read_events) + ","));

  handler_->ResetStats();
  Json::Value reset;
  handler_->GetStatsJson(reset);
  EXPECT_EQ(reset["packet_handler"]["packets_in"].asUInt64(), 0u);
}

}  // namespace
}  // namespace brevanto_test
