// In-tunnel control messages between two real channels over loopback: the initial updates,
// confirmation and resend of settings, each received code decoded with full, short and empty
// payloads, removals, and the refusal of control messages that arrived unencrypted.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "transport_channel_control_fixture.h"
#include "webrtc/connection_filter.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using ChannelControlTest = ChannelControlFixture;

const std::vector<int> kInitialOrder = {10, 17, 26, 27, 28, 29, 42, 43, 30, 31, 18, 19, 46, 47};

// The codes of the first unforced burst that starts with a 10.
std::vector<int> InitialBurst(const std::vector<BrevantoTransportChannel::SentControlMessage>& sent) {
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].code != 10 || sent[i].force) continue;
    std::vector<int> codes;
    for (size_t k = i; k < sent.size() && codes.size() < kInitialOrder.size(); ++k) codes.push_back(sent[k].code);
    return codes;
  }
  return {};
}

struct ControlListener : sigslot::has_slots<sigslot::single_threaded> {
  std::vector<int> disconnects;
  std::vector<uint16_t> expired;
  std::vector<uint16_t> resets;
  std::vector<std::vector<uint16_t>> backpressure;
  void OnDisconnect(disconnect_message_type reason) { disconnects.push_back(reason); }
  void OnExpired(uint16_t flow) { expired.push_back(flow); }
  void OnReset(uint16_t flow) { resets.push_back(flow); }
  void OnBackpressure(bool, const std::vector<uint16_t>& first, const std::vector<uint16_t>&) {
    backpressure.push_back(first);
  }
  void Attach(BrevantoTransportChannel& channel) {
    channel.SignalDisconnectMessage.connect(this, &ControlListener::OnDisconnect);
    channel.SignalRemoteFlowExpired.connect(this, &ControlListener::OnExpired);
    channel.SignalPacketHeaderCompressionResetFlowstate.connect(this, &ControlListener::OnReset);
    channel.SignalRemoteBackpressure.connect(this, &ControlListener::OnBackpressure);
  }
};

TEST_F(ChannelControlTest, BothSidesSendTheInitialUpdatesInOrderOnTheFirstUsableConnection) {
  LogCapture log(rtc::LS_INFO);
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  EXPECT_EQ(InitialBurst(pair.client.sent), kInitialOrder);
  EXPECT_EQ(InitialBurst(pair.server.sent), kInitialOrder);
  EXPECT_GE(log.Count("Sending initial updates"), 2u);
}

TEST_F(ChannelControlTest, EchoedSettingsStopEveryResendOfTheClientWithinTwoSeconds) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  ControlHarness server(pair.server);
  server.echo = true;
  server.Attach();
  Run(2000);
  pair.client.sent.clear();
  Run(3000);
  std::vector<int> resent;
  for (const auto& m : pair.client.sent) {
    if (m.force) resent.push_back(m.code);
  }
  EXPECT_TRUE(resent.empty()) << "still resending " << resent.size() << " messages, first code "
                              << (resent.empty() ? 0 : resent.front());

  // A setting changed on the client reaches the server, whose echo ends its resend.
  server.received.clear();
  pair.client.SetMaxRedundantSends(6);
  Run(1500);
  bool seen = false;
  for (const auto& r : server.received) seen |= r.code == 18 && r.payload == std::vector<uint8_t>{6};
  EXPECT_TRUE(seen);
  EXPECT_FALSE(TakeQueued(pair.client, MSG_RESEND_MAX_REDUNDANT_SENDS));
}

TEST_F(ChannelControlTest, ResendsCarryTheLatestValueAndOnlyAMatchingEchoCancelsThem) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  BrevantoTransportChannel& client = pair.client;
  BrevantoConnection* arriving = client.connections().front().get();
  Run(100);

  // Two quick changes leave one resend, carrying the second value, sent forced.
  pair.client.sent.clear();
  client.SetMaxRedundantSends(4);
  client.SetMaxRedundantSends(5);
  rtc::MessageList queued;
  thread_.Clear(&client, MSG_RESEND_MAX_REDUNDANT_SENDS, &queued);
  EXPECT_EQ(queued.size(), 1u);
  for (rtc::Message& m : queued) delete m.pdata;
  client.SetMaxRedundantSends(5);  // unchanged: nothing sent, nothing armed
  client.SetMaxRedundantSends(7);
  pair.client.sent.clear();
  Run(1000);
  std::vector<BrevantoTransportChannel::SentControlMessage> resent;
  for (const auto& m : pair.client.sent) {
    if (m.code == 18) resent.push_back(m);
  }
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].payload, std::vector<uint8_t>{7});
  EXPECT_TRUE(resent[0].force);

  struct Echo {
    const char* what;
    uint16_t code;
    std::vector<uint8_t> payload;
    uint32_t resend;
    bool cancels;
  };
  client.setOverflowThreshold(30.0);
  const uint8_t udp = client.prefer_tcp_connections() ? 0 : 1;
  const Echo echoes[] = {
      {"stale redundant sends", 18, {5}, MSG_RESEND_MAX_REDUNDANT_SENDS, false},
      {"current redundant sends", 18, {7}, MSG_RESEND_MAX_REDUNDANT_SENDS, true},
      {"redundant sends, empty", 18, {}, MSG_RESEND_MAX_REDUNDANT_SENDS, false},
      {"overflow off by rounding", 17, {0, 0, 0x75, 0x31}, MSG_RESEND_SECONDARY_OVERFLOW, false},
      {"overflow 30000 kbps", 17, {0, 0, 0x75, 0x30}, MSG_RESEND_SECONDARY_OVERFLOW, true},
      {"overflow short", 17, {0, 0, 0x75}, MSG_RESEND_SECONDARY_OVERFLOW, false},
      {"target connections", 19, {1}, MSG_RESEND_TARGET_CONNECTIONS, true},
      {"retransmission on", 26, {1}, MSG_RESEND_GLOBAL_RETRANSMISSION, true},
      {"retransmission off", 26, {0}, MSG_RESEND_GLOBAL_RETRANSMISSION, false},
      {"open window", 27, {1}, MSG_RESEND_ALLOW_OPEN_WINDOW, true},
      {"preferred protocol as held", 28, {udp}, MSG_RESEND_PREFERRED_PROTOCOL, true},
      {"preferred protocol mismatch", 28, {static_cast<uint8_t>(1 - udp)}, MSG_RESEND_PREFERRED_PROTOCOL, false},
      {"bonding filter", 29, {PoorBondingConnectionFilter::FilteringEnabled() ? uint8_t{1} : uint8_t{0}},
       MSG_RESEND_BONDING_FILTER, true},
      {"websocket forced mismatch", 30, {1}, MSG_RESEND_WEBSOCKET_TRANSPORT, false},
      {"aggregation, size not compared", 42, {0, 0, 0x12, 0x34}, MSG_RESEND_PACKET_AGGREGATION, true},
      {"aggregation mismatch", 42, {0, 1, 0, 0}, MSG_RESEND_PACKET_AGGREGATION, false},
      {"header compression", 43, {0}, MSG_RESEND_HEADER_COMPRESSION, true},
      {"fixed delay 75", 47, {0, 75}, MSG_RESEND_FIXED_DELAY, true},
      {"fixed delay short", 47, {75}, MSG_RESEND_FIXED_DELAY, false},
      {"DNS list equal", 32, {'n', 'u', 'l', 'l', '\n'}, MSG_RESEND_DNS_UPDATE, true},
      {"DNS list differs", 32, {'[', '1', ']'}, MSG_RESEND_DNS_UPDATE, false},
      {"DSCP: one block of type 2", 46, {2, 1, 10, 1}, MSG_RESEND_DSCP_RULES, true},
      {"DSCP: empty", 46, {}, MSG_RESEND_DSCP_RULES, true},
      {"DSCP: replication rule we lack", 46, {1, 1, 10, 1, 3, 0, 4, 0}, MSG_RESEND_DSCP_RULES, false},
      {"DSCP: all three empty", 46, {1, 0, 3, 0, 4, 0}, MSG_RESEND_DSCP_RULES, true},
  };
  for (const Echo& e : echoes) {
    SCOPED_TRACE(e.what);
    TakeQueued(client, e.resend);
    client.SendTunnelMessage(0xFFFF, nullptr, 0, "arm", nullptr, false, e.resend, 1000);
    auto packet = ControlPacket(e.code, e.payload);
    client.OnControlMessage(arriving, packet.get());
    EXPECT_EQ(TakeQueued(client, e.resend), !e.cancels);
  }
}

TEST_F(ChannelControlTest, DuringTheBypassTheOverflowEchoIsComparedInRoundedKbps) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  BrevantoTransportChannel& client = pair.client;
  client.setOverflowThreshold(1.0);
  client.setPriorityOverflowThreshold(12.3456);
  client.EnablePriorityOverflowBypass(true);
  ASSERT_DOUBLE_EQ(client.GetOverflowThreshold(), 12.3456);
  pair.client.sent.clear();
  client.SendSecondaryOverflowMessage(false);
  ASSERT_EQ(pair.client.sent.size(), 1u);
  EXPECT_EQ(pair.client.sent[0].payload, (std::vector<uint8_t>{0, 0, 0x30, 0x3A})) << "12346 kbps";
  auto echo = ControlPacket(17, {0, 0, 0x30, 0x3A});
  client.OnControlMessage(client.connections().front().get(), echo.get());
  EXPECT_FALSE(TakeQueued(client, MSG_RESEND_SECONDARY_OVERFLOW)) << "the echo of the rounded value confirms it";
}

TEST_F(ChannelControlTest, LongPayloadsTravelWhole) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  ControlHarness server(pair.server);
  server.Attach();
  Json::Value servers(Json::arrayValue);
  for (int i = 0; i < 60; ++i) servers.append("2001:db8::" + std::to_string(1000 + i));
  pair.client.SetDnsServers(servers);
  DscpRules rules;
  for (int dscp = 0; dscp < 64; ++dscp) rules[static_cast<uint8_t>(dscp)] = 1;
  pair.client.SetDscpReplicationRules(rules, false);
  pair.client.SetDscpRetransmissionRules(rules, true);
  Run(300);
  size_t dns = 0;
  size_t dscp = 0;
  for (const auto& r : server.received) {
    if (r.code == 31) dns = std::max(dns, r.payload.size());
    if (r.code == 46) dscp = std::max(dscp, r.payload.size());
  }
  EXPECT_GT(dns, 1000u);
  EXPECT_EQ(dscp, 2u + 128u + 2u + 128u + 2u);
}

TEST_F(ChannelControlTest, ReceivedCodesActAsTheirPayloadsSay) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  BrevantoTransportChannel& client = pair.client;
  BrevantoConnection* arriving = client.connections().front().get();
  ControlListener listener;
  listener.Attach(client);
  auto feed = [&](uint16_t code, std::vector<uint8_t> payload, uint16_t flow = 0) {
    auto packet = ControlPacket(code, std::move(payload), flow);
    client.OnControlMessage(arriving, packet.get());
  };

  // 5: the reason, 0 when empty.
  feed(5, {2});
  feed(5, {});
  EXPECT_EQ(listener.disconnects, (std::vector<int>{2, 0}));

  // 24 names the flow in the header; 45 needs two bytes.
  feed(24, {}, 77);
  EXPECT_EQ(listener.expired, (std::vector<uint16_t>{77}));
  feed(45, {0x01});
  feed(45, {0x01, 0x02});
  EXPECT_EQ(listener.resets, (std::vector<uint16_t>{0x0102}));

  // 48: the first is taken, equal or older sequences are dropped, a later one is taken.
  auto backpressure = [&](uint16_t sequence, uint16_t flow) {
    auto packet = ControlPacket(48, {});
    packet->SetBackpressurePayload(1, sequence, {flow}, {});
    packet->SetFlags(Packet::MESSAGING_PACKET);
    packet->SetFlowSequenceNumber(48);
    packet->SetWasEncrypted(true);
    client.OnControlMessage(arriving, packet.get());
  };
  backpressure(65535, 1);
  backpressure(65535, 2);
  backpressure(65000, 3);
  backpressure(2, 4);
  ASSERT_EQ(listener.backpressure.size(), 2u);
  EXPECT_EQ(listener.backpressure[0], (std::vector<uint16_t>{1}));
  EXPECT_EQ(listener.backpressure[1], (std::vector<uint16_t>{4}));

  // 10 from the peer is applied and confirmed with an 11 on the arriving connection; an 11
  // carrying the current type cancels the resend, a stale one does not.
  pair.client.sent.clear();
  feed(10, {static_cast<uint8_t>(CHOOSER_ROUND_ROBIN)});
  ASSERT_NE(client.GetConnectionChooser(), nullptr);
  EXPECT_EQ(client.GetConnectionChooser()->type, CHOOSER_ROUND_ROBIN);
  ASSERT_FALSE(pair.client.sent.empty());
  EXPECT_EQ(pair.client.sent.back().code, 11);
  EXPECT_EQ(pair.client.sent.back().connection, arriving);
  feed(11, {static_cast<uint8_t>(CHOOSER_SPEED)});
  EXPECT_TRUE(TakeQueued(client, MSG_RESEND_CONNECTION_ALG));
  client.ConnectionAlgUpdate(false, false, nullptr);
  feed(11, {static_cast<uint8_t>(CHOOSER_ROUND_ROBIN)});
  EXPECT_FALSE(TakeQueued(client, MSG_RESEND_CONNECTION_ALG));

  // 12 names the connection by this side's id; the 13 echoes it there.
  pair.client.sent.clear();
  feed(12, {arriving->Id(), 1});
  ASSERT_FALSE(pair.client.sent.empty());
  EXPECT_EQ(pair.client.sent.back().code, 13);
  EXPECT_EQ(pair.client.sent.back().payload, (std::vector<uint8_t>{arriving->Id(), 1}));
  EXPECT_EQ(pair.client.sent.back().connection, arriving);
  EXPECT_EQ(arriving->GetWorkingPriority(), 1);
  pair.client.sent.clear();
  feed(12, {250, 1});
  EXPECT_TRUE(pair.client.sent.empty()) << "no 13 for an unknown id";

  // 14 for an unknown connection is still confirmed; an empty one is not.
  auto confirmations = [&] {
    std::vector<std::vector<uint8_t>> found;
    for (const auto& m : pair.client.sent) {
      if (m.code == 15) found.push_back(m.payload);
    }
    pair.client.sent.clear();
    return found;
  };
  pair.client.sent.clear();
  feed(14, {});
  feed(14, {200, 201, 0x12, 0x34, 1});
  thread_.ProcessMessages(0);
  EXPECT_EQ(confirmations(), (std::vector<std::vector<uint8_t>>{{200, 201, 0x12, 0x34}}));
  feed(14, {200});
  thread_.ProcessMessages(0);
  EXPECT_EQ(confirmations(), (std::vector<std::vector<uint8_t>>{{200, 0}}));

  // 16 without a port about the connection it arrived on says nothing.
  feed(16, {arriving->RemoteId()});
  EXPECT_FALSE(arriving->IsPoorConnection());
  // 16 naming nobody, and unknown codes, only do the common work.
  feed(16, {250});
  feed(20, {1, 2, 3});
  feed(3, {});
  feed(49, {});
  // 22 at connection level with count 0 adds nothing.
  const auto lost_before = arriving->sent_packets_lost();
  feed(22, {0, 0, arriving->Id()});
  feed(22, {0, 0});
  EXPECT_EQ(arriving->sent_packets_lost(), lost_before);
  // A count is added to the named connection's sent-lost counter; a flow-level notice is not.
  feed(22, {0, 5, arriving->Id()});
  feed(22, {0, 7, arriving->Id()}, 9);
  EXPECT_EQ(arriving->sent_packets_lost(), lost_before + 5);
  // 25 with a short payload is ignored; 13 and 31 are accepted and ignored.
  feed(25, {0, 1, 0, 2, 0, 3});
  feed(13, {1, 1});
  feed(31, {'[', ']'});
  EXPECT_TRUE(client.IsActive());
}

TEST_F(ChannelControlTest, OnlyDecryptedControlMessagesAreAccepted) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  BrevantoTransportChannel& client = pair.client;
  BrevantoConnection* arriving = client.connections().front().get();
  ControlListener listener;
  listener.Attach(client);
  LogCapture log(rtc::LS_WARNING);
  for (int i = 0; i < 5; ++i) {
    auto plain = ControlPacket(5, {1}, 0, false);
    client.OnControlMessage(arriving, plain.get());
  }
  auto removal = ControlPacket(14, {arriving->RemoteId(), arriving->Id()}, 0, false);
  client.OnControlMessage(arriving, removal.get());
  Run(20);
  EXPECT_TRUE(listener.disconnects.empty());
  EXPECT_EQ(client.connections().size(), 1u) << "a plaintext removal closes nothing";
  EXPECT_EQ(client.unencrypted_control_drops(), 6u);
  EXPECT_EQ(log.Count("Dropping unencrypted control message"), 1u) << "rate-limited";

  auto sealed = ControlPacket(5, {1});
  client.OnControlMessage(arriving, sealed.get());
  EXPECT_EQ(listener.disconnects, (std::vector<int>{1}));
}

TEST_F(ChannelControlTest, TheChooserExchangeRunsBothWaysAndADisconnectReachesThePeer) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  ControlListener server_listener;
  server_listener.Attach(pair.server);
  pair.client.SetConnectionChooserType(CHOOSER_MINIMAX);
  Run(300);
  ASSERT_NE(pair.server.GetConnectionChooser(), nullptr);
  EXPECT_EQ(pair.server.GetConnectionChooser()->type, CHOOSER_MINIMAX);
  EXPECT_FALSE(TakeQueued(pair.client, MSG_RESEND_CONNECTION_ALG)) << "the server's 11 confirmed it";

  pair.server.SetConnectionChooserType(CHOOSER_ROUND_ROBIN);
  Run(300);
  EXPECT_EQ(pair.client.GetConnectionChooser()->type, CHOOSER_ROUND_ROBIN);

  pair.client.SendDisconnectMessage(DISCONNECT_CLIENT);
  Run(300);
  EXPECT_EQ(server_listener.disconnects, (std::vector<int>{0}));
}

TEST_F(ChannelControlTest, ARemovalClosesThePeersConnectionAndItsConfirmationEndsTheResends) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  BrevantoConnection* mine = pair.client.connections().front().get();
  const uint8_t peer_id = mine->RemoteId();
  ASSERT_NE(pair.server.GetConnectionById(peer_id), nullptr);
  pair.client.sent.clear();
  pair.client.QueueConnectionRemoval(mine->Id(), mine->RemoteId(), 0, false);
  ASSERT_EQ(pair.client.sent.size(), 1u);
  EXPECT_EQ(pair.client.sent[0].payload, (std::vector<uint8_t>{mine->Id(), peer_id}));
  EXPECT_TRUE(pair.Pump([&] { return pair.client.pending_connection_removal_count() == 0; }))
      << "the 15 takes the entry off the list";
  EXPECT_TRUE(pair.Pump([&] { return pair.server.GetConnectionById(peer_id) == nullptr; }));
}

TEST(ChannelRemovalTest, AnUnconfirmedRemovalIsSentThreeTimesThenDropped) {
  rtc::ScopedFakeClock clock;
  rtc::AutoThread thread;
  brevanto_test::RecordingChannel channel;
  channel.Initialize(nullptr);
  struct Case {
    uint16_t port;
    bool graceful;
    std::vector<uint8_t> payload;
  };
  const Case cases[] = {{0, true, {3, 4}}, {0x1234, true, {3, 4, 0x12, 0x34, 1}}, {80, false, {3, 4, 0, 80, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    channel.sent.clear();
    channel.QueueConnectionRemoval(3, 4, c.port, c.graceful);
    for (int poll = 0; poll < 6; ++poll) channel.ResendPendingConnectionRemovals();
    ASSERT_EQ(channel.sent.size(), 3u);
    for (const auto& m : channel.sent) {
      EXPECT_EQ(m.code, 14);
      EXPECT_EQ(m.payload, c.payload);
    }
    EXPECT_FALSE(channel.sent[0].force);
    EXPECT_TRUE(channel.sent[1].force);
    EXPECT_EQ(channel.pending_connection_removal_count(), 0u);
  }
  channel.Reset();
}

}  // namespace
}  // namespace brevanto
