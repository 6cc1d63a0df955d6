// A datagram the link loses on purpose: the receiving channel asks for it with a lost-packet
// notice (code 22) and the sender resends it, so the flow arrives whole and in order.
#include <gtest/gtest.h>

#include <vector>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "net/base/flow_manager.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "support/link_model.h"
#include "transport_channel_control_fixture.h"

namespace brevanto {
namespace {

TEST(ChannelLostNoticeTest, AScriptedLossBringsANoticeBackAndThePacketIsResent) {
  rtc::ScopedFakeClock clock;
  brevanto_test::LinkModelSocketServer links(3);
  brevanto_test::LinkModelThread thread(&links);
  // One link: the server's port takes the model's first number, the client's the second.
  const rtc::SocketAddress server("127.0.0.1", 20000);
  const rtc::SocketAddress client("127.0.0.1", 20001);
  int large = 0;
  brevanto_test::LinkSpec up;
  up.rate_bps = 20e6;
  up.delay_ms = 10;
  // The 20th large datagram of the client is lost.
  up.drop = [&large](const uint8_t*, size_t size) { return size >= 1000 && ++large == 20; };
  brevanto_test::LinkSpec down;
  down.rate_bps = 20e6;
  down.delay_ms = 10;
  links.SetLink(client, server, up);
  links.SetLink(server, client, down);

  brevanto_test::ChannelLoopbackPair pair(thread, clock, 1, 1);
  ASSERT_TRUE(pair.ConnectBoth());
  ASSERT_TRUE(pair.Pump([&] {
    return pair.client.usable_connections().size() == 1 && pair.server.usable_connections().size() == 1;
  }));
  for (const auto& c : pair.client.connections()) c->SendFeedbackPacket(false);
  for (const auto& c : pair.server.connections()) c->SendFeedbackPacket(false);
  ASSERT_TRUE(pair.Pump([&] { return pair.client.connections().front()->RemoteId() != 0; }));
  pair.client.UpdateWriteConnections(true, 1500, 0);
  pair.server.UpdateWriteConnections(true, 1500, 0);

  ControlHarness notices(pair.client);
  notices.Attach();
  DeliveryRecorder delivered(pair.server);
  FlowManager flows;
  constexpr int kCount = 60;
  large = 0;
  for (int i = 0; i < kCount; ++i) {
    const brevanto_test::Bytes ip = brevanto_test::IPv4(
        brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, brevanto_test::Bytes(1000, 3)));
    auto packet = brevanto_test::PacketWith(ip);
    flows.AssignFlow(packet.get(), nullptr);
    for (int attempt = 0; attempt < 200 && pair.client.SendPacket(packet.get()) != 0; ++attempt) {
      thread.ProcessMessages(0);
      clock.AdvanceTimeMillis(1);
    }
    thread.ProcessMessages(0);
    clock.AdvanceTimeMillis(1);
  }
  ASSERT_TRUE(pair.Pump([&] { return delivered.sequences.size() >= kCount; }))
      << delivered.sequences.size() << " delivered";
  ASSERT_GE(large, 20) << "the loss happened";
  bool notice = false;
  for (const auto& r : notices.received) notice |= r.code == 22;
  EXPECT_TRUE(notice) << "the server asked for the lost packet";
  EXPECT_GE(pair.client.session_stats().retransmitted_packets_, 1u);
  ASSERT_EQ(delivered.sequences.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(delivered.sequences[i], static_cast<uint16_t>(i + 1)) << i;
}

}  // namespace
}  // namespace brevanto
