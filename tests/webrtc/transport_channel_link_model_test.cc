// The channel pair over the link model on the fake clock: two unequal links, one of them
// lossy, carry one flow; every packet arrives exactly once and the in-flight bookkeeping of
// both ends drains to nothing. A burst lost to its end is recovered by the sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "net/base/flow_manager.h"
#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "support/link_model.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::ChannelLoopbackPair;
using brevanto_test::LinkModelSocketServer;
using brevanto_test::LinkSpec;

class LinkDeliveries : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit LinkDeliveries(BrevantoTransportChannel& channel) {
    channel.SignalReadPacket.connect(this, &LinkDeliveries::OnRead);
  }
  void OnRead(BrevantoTransportChannel*, Packet* packet, int*) { sequences.push_back(packet->GetFlowSequenceNumber()); }
  std::vector<uint16_t> sequences;
};

class ChannelLinkModelTest : public ::testing::Test {
 protected:
  ChannelLinkModelTest() : thread_(&links_) {}

  // A UDP packet of `size` bytes of `fill` from `src` to `dst`, numbered by `flows` as the
  // tunnel's flow manager numbers it.
  static rtc::scoped_refptr<Packet> FlowPacket(FlowManager& flows, uint16_t src, uint16_t dst, size_t size,
                                               uint8_t fill = 3) {
    auto packet = brevanto_test::PacketWith(
        brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(src, dst, Bytes(size, fill))));
    flows.AssignFlow(packet.get(), nullptr);
    return packet;
  }

  // A link of `rate_bps` and `delay_ms` each way, with up to `jitter_ms` more.
  static LinkSpec Link(double rate_bps, int delay_ms, int jitter_ms = 0) {
    LinkSpec spec;
    spec.rate_bps = rate_bps;
    spec.delay_ms = delay_ms;
    spec.jitter_ms = jitter_ms;
    return spec;
  }

  // One millisecond of a flow at about 20 Mbit/s: two 1200-byte packets, then the clock and
  // the loop move on.
  void SendTwoPacketsAndTick(ChannelLoopbackPair& pair, FlowManager& flows) {
    for (int i = 0; i < 2; ++i) {
      auto packet = FlowPacket(flows, 5000, 6000, 1200);
      pair.client.SendPacket(packet.get());
    }
    clock_.AdvanceTimeMillis(1);
    thread_.ProcessMessages(0);
  }

  // Both directions of the link between `client_ip` and the server at 127.0.0.1.
  void SetBothWays(const char* client_ip, const LinkSpec& spec) {
    const rtc::SocketAddress client(client_ip, 0);
    const rtc::SocketAddress server("127.0.0.1", 0);
    links_.SetLink(client, server, spec);
    LinkSpec back = spec;
    back.loss = 0;
    links_.SetLink(server, client, back);
  }

  // The client's first link (127.0.0.1) as `first`, its second (127.0.0.2) as `second`, both
  // ways, for a pair made with two ports on each side. One server port per client link: the
  // server ports are made first and take the model's first two numbers, the client's ports
  // the next two. The crossed pairs are blackholed, so that each link has exactly one
  // connection and neither side prunes the other's.
  void SetTwoLinks(const LinkSpec& first, const LinkSpec& second) {
    SetBothWays("127.0.0.1", first);
    SetBothWays("127.0.0.2", second);
    LinkSpec hole;
    hole.blackhole = true;
    links_.SetLink(rtc::SocketAddress("127.0.0.1", 20002), rtc::SocketAddress("127.0.0.1", 20001), hole);
    links_.SetLink(rtc::SocketAddress("127.0.0.1", 20001), rtc::SocketAddress("127.0.0.1", 20002), hole);
    links_.SetLink(rtc::SocketAddress("127.0.0.2", 20003), rtc::SocketAddress("127.0.0.1", 20000), hole);
    links_.SetLink(rtc::SocketAddress("127.0.0.1", 20000), rtc::SocketAddress("127.0.0.2", 20003), hole);
  }

  // Connects the pair of SetTwoLinks until both sides use both links and have their feedback.
  void ConnectTwoLinks(ChannelLoopbackPair& pair) {
    ASSERT_TRUE(pair.ConnectBoth());
    ASSERT_EQ(pair.client_ports()[0]->Candidates()[0].address().port(), 20002);
    ASSERT_TRUE(pair.Pump([&] {
      return pair.client.usable_connections().size() == 2 && pair.server.usable_connections().size() == 2;
    })) << pair.client.usable_connections().size()
        << " usable";
    for (const auto& c : pair.client.connections()) c->SendFeedbackPacket(false);
    for (const auto& c : pair.server.connections()) c->SendFeedbackPacket(false);
    pair.Pump([] { return false; });
  }

  // Runs `count` packets of one flow in `mode` over a fast link and a slow one that loses 2 %
  // of what the client sends, then lets everything settle; checks exactly-once delivery,
  // late deliveries only for losses and a drained in-flight state. The client's counters.
  void RunLossyFlow(ConnectionChooserType mode, int count, int blackhole_at = -1, size_t payload = 1000) {
    SetTwoLinks(Link(50e6, 10, 2), Link(20e6, 30, 5));
    ChannelLoopbackPair pair(thread_, clock_, 2, 2);
    ConnectTwoLinks(pair);
    if (HasFatalFailure()) return;
    pair.client.UpdateConnectionChooserType(mode);
    pair.client.UpdateWriteConnections(true, 1500, 0);

    // From now on the slow link loses 2 % of what the client sends.
    links_.FindLinkSpec(rtc::SocketAddress("127.0.0.2", 0), rtc::SocketAddress("127.0.0.1", 0))->loss = 0.02;

    LinkDeliveries deliveries(pair.server);
    FlowManager flows;
    const int kCount = count;
    int sent = 0;
    for (int i = 0; i < kCount; ++i) {
      auto packet = FlowPacket(flows, 5000, 6000, payload);
      if (i == blackhole_at) {
        links_.FindLinkSpec(rtc::SocketAddress("127.0.0.2", 0), rtc::SocketAddress("127.0.0.1", 0))->blackhole = true;
        links_.FindLinkSpec(rtc::SocketAddress("127.0.0.1", 0), rtc::SocketAddress("127.0.0.2", 0))->blackhole = true;
      }
      for (int attempt = 0; attempt < 2000; ++attempt) {
        if (pair.client.SendPacket(packet.get()) == 0) {
          ++sent;
          break;
        }
        clock_.AdvanceTimeMillis(1);
        thread_.ProcessMessages(0);
      }
      clock_.AdvanceTimeMillis(1);
      thread_.ProcessMessages(0);
    }
    ASSERT_EQ(sent, kCount);
    auto done = [&] {
      return deliveries.sequences.size() >= static_cast<size_t>(kCount) &&
             (blackhole_at >= 0 || pair.client.sent_queue().size() == 0);
    };
    // Until everything arrived, and 2 s more for the last acknowledgements.
    for (int ms = 0, after = 0; ms < 60000 && after < 2000; ++ms) {
      if (done()) ++after;
      clock_.AdvanceTimeMillis(1);
      thread_.ProcessMessages(0);
    }
    EXPECT_GT(links_.dropped(), 0u) << "the lossy link lost nothing";
    std::set<uint16_t> unique(deliveries.sequences.begin(), deliveries.sequences.end());
    EXPECT_EQ(unique.size(), deliveries.sequences.size()) << "a packet was delivered twice";
    EXPECT_EQ(deliveries.sequences.size(), static_cast<size_t>(kCount))
        << pair.client.sent_queue().size() << " in flight, " << links_.dropped() << " dropped, held "
        << pair.server.reordering_buffer().size() << ", retransmitted "
        << pair.client.session_stats().retransmitted_packets_ << ", notifications "
        << pair.server.session_stats().notifications_sent_ << ", pending " << pair.client.pending_retransmission_count()
        << ", server requests " << pair.server.pending_retransmission_request_count() << ", client conns "
        << pair.client.connections().size() << ", server conns " << pair.server.connections().size()
        << ", client writes " << pair.client.write_connections().size() << ", blocked " << pair.client.send_blocked();
    // In order, except packets recovered late: at most one late delivery per lost datagram.
    uint16_t highest = 0;
    uint64_t late = 0;
    for (uint16_t sequence : deliveries.sequences) {
      if (sequence < highest) ++late;
      highest = std::max(highest, sequence);
    }
    EXPECT_LE(late, links_.dropped());
    if (blackhole_at < 0) {
      EXPECT_EQ(pair.client.sent_queue().size(), 0u);
      for (const auto& c : pair.client.connections()) EXPECT_EQ(c->BytesInFlight(), 0u) << c->ToString();
    } else {
      // A dead link's records stay until the connection is given up (connection-state
      // evaluation); the live link drains.
      for (const auto& c : pair.client.connections()) {
        if (c->network() && c->network()->guid() == "lo-a") {
          EXPECT_EQ(c->BytesInFlight(), 0u) << c->ToString();
        }
      }
    }
    redundant_sent_ = pair.client.session_stats().redundant_packets_sent_;
    packets_sent_ = pair.client.session_stats().packets_sent_;
    retransmitted_ = pair.client.session_stats().retransmitted_packets_;
  }

  rtc::ScopedFakeClock clock_;
  LinkModelSocketServer links_{20261215};
  uint64_t redundant_sent_ = 0;
  uint64_t packets_sent_ = 0;
  uint64_t retransmitted_ = 0;
  brevanto_test::LinkModelThread thread_;
};

TEST_F(ChannelLinkModelTest, TwoUnequalLinksOneLossyCarryOneFlowExactlyOnce) {
  RunLossyFlow(CHOOSER_SPEED, 20000);
  EXPECT_EQ(packets_sent_, 20000u);
}

TEST_F(ChannelLinkModelTest, PacketsInFlightOnALinkThatGoesDeadAreRecoveredOnTheOther) {
  // The slow link dies early, while it still carries part of the flow: once both round trips
  // are known, a flow this light keeps to the fast link.
  RunLossyFlow(CHOOSER_SPEED, 3000, 30);
  EXPECT_GT(retransmitted_, 0u);
}

TEST_F(ChannelLinkModelTest, PacketsAboveTheTunnelMtuGoAsFragmentsAndArriveOnce) {
  RunLossyFlow(CHOOSER_SPEED, 3000, -1, 1400);
  EXPECT_EQ(packets_sent_, 3000u);
}

// The last packets of a burst are lost while the peer keeps talking on the same connection:
// the peer sees no later number to report a gap with, so the sender must find the loss itself
// and resend, within a few round trips rather than when its records expire.
TEST_F(ChannelLinkModelTest, ABurstLostToItsEndIsRecoveredWithinAFewRoundTrips) {
  const LinkSpec spec = Link(20e6, 20);
  bool armed = false;
  int data_seen = 0;
  constexpr int kBurst = 40;
  constexpr int kLostTail = 5;
  LinkSpec up = spec;
  // While armed, the last datagrams of the burst that carry data are lost.
  up.drop = [&](const uint8_t*, size_t size) {
    if (!armed || size < 900) return false;
    return ++data_seen > kBurst - kLostTail && data_seen <= kBurst;
  };
  links_.SetLink(rtc::SocketAddress("127.0.0.2", 0), rtc::SocketAddress("127.0.0.1", 0), up);
  links_.SetLink(rtc::SocketAddress("127.0.0.1", 0), rtc::SocketAddress("127.0.0.2", 0), spec);
  ChannelLoopbackPair pair(thread_, clock_, {{"lo-b", "127.0.0.2"}}, {{"srv", "127.0.0.1"}});
  ASSERT_TRUE(pair.ConnectBoth());
  ASSERT_TRUE(pair.Pump([&] {
    return pair.client.usable_connections().size() == 1 && pair.server.usable_connections().size() == 1;
  }));
  pair.client.UpdateConnectionChooserType(CHOOSER_SPEED);
  pair.server.UpdateConnectionChooserType(CHOOSER_SPEED);
  // Latency figures first, as a connection in use has them. One flow manager numbers both
  // flows, as the tunnel's does.
  FlowManager flows;
  for (int i = 0; i < 200; ++i) {
    auto packet = FlowPacket(flows, 5100, 6100, 200);
    pair.client.SendPacket(packet.get());
    clock_.AdvanceTimeMillis(5);
    thread_.ProcessMessages(0);
  }
  ASSERT_TRUE(pair.Pump([&] { return pair.client.sent_queue().size() == 0; }));

  LinkDeliveries deliveries(pair.server);
  armed = true;
  // The burst goes out as fast as the connection's pacer lets it.
  for (int i = 0; i < kBurst; ++i) {
    auto packet = FlowPacket(flows, 5000, 6000, 1000);
    bool sent = false;
    for (int attempt = 0; attempt < 200 && !sent; ++attempt) {
      sent = pair.client.SendPacket(packet.get()) == 0;
      if (sent) break;
      packet->SetFlowId(0);
      packet->SetFlowSequenceNumber(0);
      flows.RevertFlowSequence(packet->GetPacketFlowIdUInt(false));
      clock_.AdvanceTimeMillis(1);
      thread_.ProcessMessages(0);
      flows.AssignFlow(packet.get(), nullptr);
    }
    ASSERT_TRUE(sent) << i;
  }
  ASSERT_EQ(data_seen, kBurst);
  // The server keeps sending on the connection: the client hears it throughout.
  FlowManager back_flows;
  const int64_t start = rtc::TimeMillis();
  for (int ms = 0; ms < 1000 && deliveries.sequences.size() < static_cast<size_t>(kBurst); ++ms) {
    if (ms % 5 == 0) {
      auto packet = FlowPacket(back_flows, 6000, 5000, 200, 4);
      pair.server.SendPacket(packet.get());
    }
    clock_.AdvanceTimeMillis(1);
    thread_.ProcessMessages(0);
  }
  EXPECT_EQ(deliveries.sequences.size(), static_cast<size_t>(kBurst))
      << "the lost tail was not resent within 1 s; retransmitted " << pair.client.session_stats().retransmitted_packets_;
  // A round trip is 40 ms here; the loss wait is about three of them.
  EXPECT_LE(rtc::TimeMillis() - start, 400) << "recovered, but not within a few round trips";
}

// A write connection's round-trip probe cuts its window for a while: the channel tells the
// packet path from the batch of acknowledgements that finds it probing until the one that
// finds the probe over.
TEST_F(ChannelLinkModelTest, TheSenderIsHeldWhileAWriteConnectionProbesItsRoundTrip) {
  LinkSpec spec = Link(10e6, 20);
  SetBothWays("127.0.0.2", spec);
  struct Listener : sigslot::has_slots<> {
    BrevantoTransportChannel* channel = nullptr;
    std::vector<bool> changes;
    bool probing_while_held = true;
    void OnChange(bool held, bool lost_flight) {
      changes.push_back(held);
      if (lost_flight) probing_while_held = false;
      const std::vector<BrevantoConnection*>& writes = channel->write_connections();
      const bool probing = writes.size() == 1 && writes[0]->InRoundTripProbe();
      if (probing != held) probing_while_held = false;
    }
  } listener;
  ChannelLoopbackPair pair(thread_, clock_, {{"lo-b", "127.0.0.2"}}, {{"srv", "127.0.0.1"}});
  listener.channel = &pair.client;
  pair.client.SignalSenderHeldChanged.connect(&listener, &Listener::OnChange);
  ASSERT_TRUE(pair.ConnectBoth());

  // Twice the link's rate. A connection whose rounds come back to its least round trip needs no
  // probe, so the path's delay rises for good 6 s in (a new route): the probe comes 10 s after
  // the least round trip was last seen.
  FlowManager flows;
  for (int ms = 0; ms < 20000 && listener.changes.size() < 2; ++ms) {
    if (ms == 6000) {
      spec.delay_ms = 40;
      SetBothWays("127.0.0.2", spec);
    }
    SendTwoPacketsAndTick(pair, flows);
  }
  EXPECT_EQ(listener.changes, (std::vector<bool>{true, false}));
  EXPECT_TRUE(listener.probing_while_held) << "held without a probe, or a probe not held";
  EXPECT_FALSE(pair.client.sender_held());
}

// The channel tells the packet path while its write connection is still in startup: from the
// first update that finds it in use until it has found its rate (and a second after).
TEST_F(ChannelLinkModelTest, TheSenderStartsUntilAWriteConnectionHasFoundItsRate) {
  SetBothWays("127.0.0.2", Link(10e6, 20));
  struct Listener : sigslot::has_slots<> {
    std::vector<bool> changes;
    void OnChange(bool starting) { changes.push_back(starting); }
  } listener;
  ChannelLoopbackPair pair(thread_, clock_, {{"lo-b", "127.0.0.2"}}, {{"srv", "127.0.0.1"}});
  pair.client.SignalSenderStartingChanged.connect(&listener, &Listener::OnChange);
  EXPECT_FALSE(pair.client.sender_starting()) << "no connection yet";
  ASSERT_TRUE(pair.ConnectBoth());
  ASSERT_TRUE(pair.Pump([&] { return pair.client.sender_starting(); })) << "no write connection in startup";
  ASSERT_EQ(pair.client.write_connections().size(), 1u);
  EXPECT_FALSE(pair.client.write_connections()[0]->SendBandwidthDetected());

  // Twice the link's rate until the connection's startup ends.
  FlowManager flows;
  for (int ms = 0; ms < 20000 && pair.client.sender_starting(); ++ms) {
    SendTwoPacketsAndTick(pair, flows);
  }
  EXPECT_FALSE(pair.client.sender_starting()) << "the connection never left startup";
  ASSERT_EQ(pair.client.write_connections().size(), 1u);
  EXPECT_TRUE(pair.client.write_connections()[0]->SendBandwidthDetected());
  EXPECT_EQ(listener.changes, (std::vector<bool>{true, false}));
}

// With a slower link beside, the start goes on after the first connection found its rate: until
// every connection in use has found its own and a second has passed for the last one to drain
// what its start queued, but not more than 4 s after the first one found its rate.
TEST_F(ChannelLinkModelTest, TheSenderStartsUntilEveryWriteConnectionHasFoundItsRate) {
  SetTwoLinks(Link(10e6, 20), Link(2e6, 60));
  ChannelLoopbackPair pair(thread_, clock_, 2, 2);
  ConnectTwoLinks(pair);
  if (HasFatalFailure()) return;
  pair.client.UpdateWriteConnections(true, 1500, 0);
  ASSERT_TRUE(pair.Pump([&] { return pair.client.sender_starting(); })) << "no write connection in startup";
  ASSERT_EQ(pair.client.write_connections().size(), 2u);

  // Above both links' rates together until the start ends.
  FlowManager flows;
  int64_t first_found = -1, all_found = -1, ended = -1;
  for (int64_t ms = 0; ms < 30000 && ended < 0; ++ms) {
    SendTwoPacketsAndTick(pair, flows);
    size_t found = 0;
    for (const BrevantoConnection* w : pair.client.write_connections()) found += w->SendBandwidthDetected() ? 1 : 0;
    if (found > 0 && first_found < 0) first_found = ms;
    if (found == pair.client.write_connections().size() && all_found < 0) all_found = ms;
    if (!pair.client.sender_starting()) ended = ms;
  }
  ASSERT_GE(first_found, 0) << "no connection left startup";
  ASSERT_GE(ended, 0) << "the start never ended";
  // The channel looks at its connections when it updates its state, about once a second.
  const int64_t due = all_found >= 0 ? std::min(all_found + 1000, first_found + 4000) : first_found + 4000;
  EXPECT_GE(ended, due) << "first found at " << first_found << " ms, all at " << all_found;
  EXPECT_LE(ended, due + 1100) << "first found at " << first_found << " ms, all at " << all_found;
}

TEST_F(ChannelLinkModelTest, RedundantModeSendsOnUpToTheLimitAndDeliversOnce) {
  RunLossyFlow(CHOOSER_REDUNDANT, 3000);
  // Two links: the packet itself and at most one copy each.
  EXPECT_GE(redundant_sent_, 3000u);
  EXPECT_LE(redundant_sent_, 2u * 3000u);
  EXPECT_EQ(packets_sent_, 3000u);
}

}  // namespace
}  // namespace brevanto
