// The channel's send rules over the link model on the fake clock: which connection a packet
// takes, how far the send falls back to other connections, and what SendPacket answers with
// its last error when nothing takes the packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "net/base/flow_manager.h"
#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "support/link_model.h"
#include "support/log_capture.h"
#include "support/pool_pressure.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_connection_test_peer.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::ChannelLoopbackPair;
using brevanto_test::LinkModelSocketServer;
using brevanto_test::LinkSpec;

// Collects the flows the channel says may send again.
class ReadyFlows : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit ReadyFlows(BrevantoTransportChannel& channel) {
    channel.SignalFlowsReadyToSend.connect(this, &ReadyFlows::OnReady);
  }
  void OnReady(const std::set<uint64_t>& ready) { flows.insert(ready.begin(), ready.end()); }
  std::set<uint64_t> flows;
};

class ChannelSendRulesTest : public ::testing::Test {
 protected:
  ChannelSendRulesTest() : thread_(&links_) {}
  ~ChannelSendRulesTest() override { pair_.reset(); }

  // The pair over `specs.size()` client links (127.0.0.1, .2, ...), each link with exactly one
  // connection to its own server port: the link model numbers the server's ports first, and
  // the crossed pairs are blackholed. Both sides usable and knowing each other's ids.
  ChannelLoopbackPair* Connect(const std::vector<LinkSpec>& specs) {
    pair_.reset();
    const int n = static_cast<int>(specs.size());
    const int base = links_.next_port();
    std::vector<ChannelLoopbackPair::Link> client_links, server_links;
    for (int i = 0; i < n; ++i) {
      const std::string ip = "127.0.0." + std::to_string(i + 1);
      client_links.push_back({"lo-" + std::to_string(i), ip});
      server_links.push_back({"srv-" + std::to_string(i), "127.0.0.1"});
      links_.SetLink(rtc::SocketAddress(ip, 0), rtc::SocketAddress("127.0.0.1", 0), specs[i]);
      links_.SetLink(rtc::SocketAddress("127.0.0.1", 0), rtc::SocketAddress(ip, 0), specs[i]);
    }
    LinkSpec hole;
    hole.blackhole = true;
    for (int i = 0; i < n; ++i) {
      const rtc::SocketAddress client("127.0.0." + std::to_string(i + 1), static_cast<uint16_t>(base + n + i));
      for (int j = 0; j < n; ++j) {
        if (j == i) continue;
        const rtc::SocketAddress server("127.0.0.1", static_cast<uint16_t>(base + j));
        links_.SetLink(client, server, hole);
        links_.SetLink(server, client, hole);
      }
    }
    pair_ = std::make_unique<ChannelLoopbackPair>(thread_, clock_, client_links, server_links);
    ChannelLoopbackPair& pair = *pair_;
    const size_t count = specs.size();
    if (!pair.ConnectBoth()) return nullptr;
    if (!pair.Pump([&] {
          return pair.client.usable_connections().size() == count && pair.server.usable_connections().size() == count;
        })) {
      return nullptr;
    }
    for (const auto& c : pair.client.connections()) c->SendFeedbackPacket(false);
    for (const auto& c : pair.server.connections()) c->SendFeedbackPacket(false);
    Run(2000);
    pair.client.UpdateWriteConnections(true, 1500, 0);
    pair.server.UpdateWriteConnections(true, 1500, 0);
    return &pair;
  }

  void Run(int ms) {
    for (int i = 0; i < ms; ++i) {
      clock_.AdvanceTimeMillis(1);
      thread_.ProcessMessages(0);
    }
  }

  // A packet of one flow whose tunnel packet is `length` bytes long (header included).
  rtc::scoped_refptr<Packet> PacketOfLength(size_t length, uint16_t destination_port = 6000, uint32_t flags = 0) {
    const size_t inner = length - Packet::HEADER_LENGTH;
    const Bytes ip =
        brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, destination_port, Bytes(inner - 28, 3)));
    auto packet = brevanto_test::PacketWith(ip, flags);
    flows_.AssignFlow(packet.get(), nullptr);
    return packet;
  }

  rtc::ScopedFakeClock clock_;
  LinkModelSocketServer links_{7};
  brevanto_test::LinkModelThread thread_;
  FlowManager flows_;
  std::unique_ptr<ChannelLoopbackPair> pair_;
};

// Short packets (under 129 bytes, header included) and packets marked as inner
// retransmissions go to the low-latency connection; the others follow the chooser, which
// spreads them over both links.
TEST_F(ChannelSendRulesTest, ShortPacketsAndInnerRetransmissionsTakeTheLowLatencyConnection) {
  LinkSpec quick;
  quick.delay_ms = 2;
  LinkSpec slow;
  slow.delay_ms = 40;
  ChannelLoopbackPair* pair = Connect({slow, quick});
  ASSERT_NE(pair, nullptr);
  pair->client.UpdateConnectionChooserType(CHOOSER_ROUND_ROBIN);
  pair->client.UpdateWriteConnections(true, 1500, 0);
  // Latency readings for both links.
  for (int i = 0; i < 200; ++i) {
    auto packet = PacketOfLength(600);
    pair->client.SendPacket(packet.get());
    Run(5);
  }
  Run(1000);
  const BrevantoConnection* low = pair->client.low_latency_connection();
  ASSERT_NE(low, nullptr);
  ASSERT_EQ(low->network()->guid(), "lo-1") << "the 2 ms link";

  struct Case {
    size_t length;
    uint32_t flags;
    bool all_on_low_latency;
  };
  const std::vector<Case> cases = {
      {128, 0, true},
      {129, 0, false},
      {600, 0, false},
      {600, Packet::INNER_RETRANSMIT_PACKET, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.flags ? " inner retransmit" : ""));
    int on_low = 0;
    const int kPackets = 40;
    for (int i = 0; i < kPackets; ++i) {
      auto packet = PacketOfLength(c.length, 6000, c.flags);
      ASSERT_EQ(packet->GetLength(), c.length);
      ASSERT_EQ(pair->client.SendPacket(packet.get()), 0);
      if (packet->GetConnId() == pair->client.low_latency_connection()->Id()) ++on_low;
      Run(5);
    }
    if (c.all_on_low_latency) {
      EXPECT_EQ(on_low, kPackets);
    } else {
      EXPECT_LT(on_low, kPackets) << "round robin uses the slow link too";
      EXPECT_GT(on_low, 0);
    }
  }
}

// A fragment larger than every connection can carry fails on the first pick and on at most
// n - 1 further picks; SendPacket answers -1 with EMSGSIZE.
TEST_F(ChannelSendRulesTest, AnOversizedFragmentFailsOnAtMostEveryConnectionWithMessageSize) {
  const size_t n = 3;
  ChannelLoopbackPair* pair = Connect(std::vector<LinkSpec>(n));
  ASSERT_NE(pair, nullptr);
  pair->client.UpdateConnectionChooserType(CHOOSER_ROUND_ROBIN);
  pair->client.UpdateWriteConnections(true, 1500, 0);
  ASSERT_EQ(pair->client.write_connections().size(), n);
  const size_t limit = pair->client.write_connections().front()->GetMaxPacketSize();
  auto packet = PacketOfLength(limit + Packet::HEADER_LENGTH + 100, 6000, Packet::FRAGMENT_PACKET);
  ASSERT_GT(packet->GetPayloadLength(), limit);
  brevanto_test::LogCapture log;
  EXPECT_EQ(pair->client.SendPacket(packet.get()), -1);
  EXPECT_EQ(pair->client.GetLastSendError(), EMSGSIZE);
  const size_t attempts = log.Count("is larger than the limit of");
  EXPECT_GE(attempts, 2u) << "the send falls back to another connection";
  EXPECT_LE(attempts, n) << "the first pick and at most n - 1 more";
  EXPECT_EQ(packet->GetConnId(), 0) << "a failed packet stays unbound";
  EXPECT_EQ(pair->client.sent_queue().size(), 0u);
  // An ordinary packet still goes.
  auto ordinary = PacketOfLength(600);
  EXPECT_EQ(pair->client.SendPacket(ordinary.get()), 0);
  EXPECT_EQ(pair->client.GetLastSendError(), 0);
}

// A packet that fits one datagram takes the acknowledgements of what this side received only
// when they fit in it too: a full-size packet goes out whole, and the acknowledgements wait
// for the next packet with room, which carries them.
TEST_F(ChannelSendRulesTest, AcknowledgementsRideOnlyWhereTheyFitTheDatagram) {
  LinkSpec spec;
  spec.delay_ms = 2;
  // The datagrams of one SendPacket call: the link is recorded at send time, and nothing else
  // sends while the call runs.
  std::vector<size_t> upward;
  spec.drop = [&upward](const uint8_t*, size_t size) {
    upward.push_back(size);
    return false;
  };
  ChannelLoopbackPair* pair = Connect({spec});
  ASSERT_NE(pair, nullptr);
  ASSERT_EQ(pair->client.write_connections().size(), 1u);
  const size_t datagram_limit = std::min<size_t>(pair->client.write_connections().front()->GetMaxPacketSize(),
                                                 pair->client.GetTunnelMtu());

  // The server's packet leaves a flow acknowledgement pending at the client.
  size_t delivered = 0;
  struct Recorder : sigslot::has_slots<sigslot::single_threaded> {
    size_t* count;
    void OnRead(BrevantoTransportChannel*, Packet*, int*) { ++*count; }
  } recorder;
  recorder.count = &delivered;
  pair->client.SignalReadPacket.connect(&recorder, &Recorder::OnRead);
  auto down = PacketOfLength(600, 7000);
  ASSERT_EQ(pair->server.SendPacket(down.get()), 0);
  for (int ms = 0; ms < 100 && delivered == 0; ++ms) Run(1);
  ASSERT_EQ(delivered, 1u);

  struct Case {
    const char* what;
    size_t payload;
    size_t datagrams;
    bool fragmented;
  };
  const std::vector<Case> cases = {
      {"full-size packet", datagram_limit, 1, false},
      {"small packet, carrying the acknowledgement", 600, 1, false},
      {"small packet, nothing left to acknowledge", 600, 1, false},
  };
  std::vector<size_t> sizes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto packet = PacketOfLength(c.payload + Packet::HEADER_LENGTH);
    ASSERT_EQ(packet->GetPayloadLength(), c.payload);
    upward.clear();
    ASSERT_EQ(pair->client.SendPacket(packet.get()), 0);
    EXPECT_EQ(upward.size(), c.datagrams);
    EXPECT_EQ(packet->WasSentFragmented(), c.fragmented);
    sizes.push_back(upward.empty() ? 0 : upward.front());
  }
  EXPECT_GT(sizes[1], sizes[2]) << "the first small packet carried the pending acknowledgement";
}

// With every link dead, the connections fill to their windows; then nothing can take a
// packet and SendPacket answers -3 with EWOULDBLOCK, and the channel counts as blocked.
TEST_F(ChannelSendRulesTest, WhenEveryConnectionIsFullThePacketIsRefusedWithWouldBlock) {
  ChannelLoopbackPair* pair = Connect(std::vector<LinkSpec>(2));
  ASSERT_NE(pair, nullptr);
  pair->client.UpdateConnectionChooserType(CHOOSER_SPEED);
  pair->client.UpdateWriteConnections(true, 1500, 0);
  for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
    links_.FindLinkSpec(rtc::SocketAddress(ip, 0), rtc::SocketAddress("127.0.0.1", 0))->blackhole = true;
  }
  int result = 0;
  int sent = 0;
  for (int i = 0; i < 20000 && result == 0; ++i) {
    auto packet = PacketOfLength(1200);
    result = pair->client.SendPacket(packet.get());
    if (result == 0) ++sent;
  }
  EXPECT_GT(sent, 0);
  EXPECT_EQ(result, BrevantoTransportChannel::kSendNoConnection);
  EXPECT_EQ(pair->client.GetLastSendError(), EWOULDBLOCK);
  EXPECT_TRUE(pair->client.send_blocked());
}

// A speed-test packet goes only on the speed-test connection; while that one cannot take it,
// SendPacket answers -2 and keeps the flow, which is named as ready once the connection
// drained.
TEST_F(ChannelSendRulesTest, ASpeedTestFlowIsHeldBackUntilItsConnectionCanSend) {
  LinkSpec narrow;
  narrow.rate_bps = 1e6;
  narrow.delay_ms = 20;
  ChannelLoopbackPair* pair = Connect({LinkSpec(), narrow});
  ASSERT_NE(pair, nullptr);
  pair->client.UpdateConnectionChooserType(CHOOSER_SPEED);
  pair->client.UpdateWriteConnections(true, 1500, 0);
  ASSERT_TRUE(pair->client.SetSpeedTestingInterface("lo-1"));
  ReadyFlows ready(pair->client);
  rtc::IPAddress server;
  ASSERT_TRUE(rtc::IPFromString("203.0.113.5", &server));

  int result = 0;
  uint64_t flow = 0;
  std::set<uint8_t> used;
  for (int i = 0; i < 20000 && result == 0; ++i) {
    auto packet = PacketOfLength(1200, Packet::SPEEDTEST_PORT);
    packet->CheckSpeedtestPacket(server);
    ASSERT_TRUE(packet->IsSpeedtestPacket());
    flow = packet->GetPacketFlowIdUInt(false);
    result = pair->client.SendPacket(packet.get());
    if (result == 0) used.insert(packet->GetConnId());
  }
  ASSERT_EQ(result, BrevantoTransportChannel::kSendHeldBack);
  ASSERT_EQ(used.size(), 1u) << "only the speed-test connection";
  const BrevantoConnection* speed = pair->client.GetConnectionById(*used.begin());
  ASSERT_NE(speed, nullptr);
  EXPECT_EQ(speed->network()->guid(), "lo-1");
  EXPECT_TRUE(ready.flows.empty());

  // An ordinary packet is not held back by the speed test.
  auto ordinary = PacketOfLength(600);
  EXPECT_EQ(pair->client.SendPacket(ordinary.get()), 0);

  // The narrow link drains; the refresh names the held flow.
  for (int ms = 0; ms < 10000 && ready.flows.empty(); ms += 10) {
    Run(10);
    pair->client.UpdateWriteConnections(false, 1500, 0);
  }
  EXPECT_EQ(ready.flows.count(flow), 1u);
}

// After a packet went out on the chooser's pick, a copy goes on every other write connection
// that the poor-bonding filter took out (and that is not poor itself) while that one's window
// has room, flagged redundant. A link much slower than the other is filtered; two alike are
// not. The slow link's window starts small and its round trip is long, so the copies are
// counted from the first packet.
TEST_F(ChannelSendRulesTest, CopiesGoOnConnectionsTheBondingFilterTookOut) {
  struct Case {
    int other_delay_ms;
    bool copies;
  };
  const std::vector<Case> cases = {{400, true}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("other link " + std::to_string(c.other_delay_ms) + " ms");
    LinkSpec quick;
    quick.delay_ms = 2;
    LinkSpec other;
    other.delay_ms = c.other_delay_ms;
    ChannelLoopbackPair* pair = Connect({quick, other});
    ASSERT_NE(pair, nullptr);
    pair->client.UpdateConnectionChooserType(CHOOSER_SPEED);
    pair->client.UpdateWriteConnections(true, 1500, 0);
    const uint64_t copies_before = pair->client.session_stats().redundant_packets_sent_;
    int flagged = 0;
    // Latency readings for both links, and a flow of some 10 Mbit/s: the quick link carries a
    // light flow alone, and a trickle would leave its estimate at the trickle's rate, which the
    // filter would not count as much faster than the slow link.
    for (int i = 0; i < 300; ++i) {
      for (int k = 0; k < 5; ++k) {
        auto packet = PacketOfLength(1250);
        if (pair->client.SendPacket(packet.get()) == 0 && packet->GetFlag(Packet::REDUNDANT_PACKET)) ++flagged;
      }
      Run(5);
    }
    for (int i = 0; i < 50; ++i) {
      auto packet = PacketOfLength(600);
      ASSERT_EQ(pair->client.SendPacket(packet.get()), 0);
      if (packet->GetFlag(Packet::REDUNDANT_PACKET)) ++flagged;
      Run(5);
    }
    const uint64_t copies = pair->client.session_stats().redundant_packets_sent_ - copies_before;
    BrevantoConnection* slow = nullptr;
    for (BrevantoConnection* w : pair->client.write_connections()) {
      if (w->network()->guid() == "lo-1") slow = w;
    }
    ASSERT_NE(slow, nullptr);
    if (c.copies) {
      EXPECT_TRUE(slow->IsBondingFiltered());
      EXPECT_GT(copies, 0u);
      EXPECT_EQ(static_cast<uint64_t>(flagged), copies) << "a packet with a copy carries the redundant flag";
    } else {
      EXPECT_FALSE(slow->IsBondingFiltered());
      EXPECT_EQ(copies, 0u);
      EXPECT_EQ(flagged, 0);
    }
  }
}

// A connection that goes away with packets in flight leaves them orphaned: each is resent as a
// redundant copy on a connection that can take it, and every packet still arrives once; also
// when device reads have taken every packet of the pool they may (a flood queued for sending),
// or the sender would wait for room that only its own sending can free.
TEST_F(ChannelSendRulesTest, PacketsInFlightOnARemovedConnectionAreResentOnAnother) {
  for (const bool reads_took_the_pool : {false, true}) {
    SCOPED_TRACE(reads_took_the_pool ? "device reads took the pool" : "pool free");
    ChannelLoopbackPair* pair = Connect({LinkSpec(), LinkSpec()});
    ASSERT_NE(pair, nullptr);
    pair->client.UpdateConnectionChooserType(CHOOSER_ROUND_ROBIN);
    pair->client.UpdateWriteConnections(true, 1500, 0);
    // Everything the second link carries from now on is lost, both ways.
    for (LinkSpec* spec :
         {links_.FindLinkSpec(rtc::SocketAddress("127.0.0.2", 0), rtc::SocketAddress("127.0.0.1", 0)),
          links_.FindLinkSpec(rtc::SocketAddress("127.0.0.1", 0), rtc::SocketAddress("127.0.0.2", 0))}) {
      ASSERT_NE(spec, nullptr);
      spec->blackhole = true;
    }
    std::vector<uint16_t> delivered;
    struct Recorder : sigslot::has_slots<sigslot::single_threaded> {
      std::vector<uint16_t>* out;
      void OnRead(BrevantoTransportChannel*, Packet* packet, int*) { out->push_back(packet->GetFlowSequenceNumber()); }
    } recorder;
    recorder.out = &delivered;
    pair->server.SignalReadPacket.connect(&recorder, &Recorder::OnRead);

    constexpr int kCount = 20;
    for (int i = 0; i < kCount; ++i) {
      auto packet = PacketOfLength(600);
      ASSERT_EQ(pair->client.SendPacket(packet.get()), 0);
    }
    BrevantoConnection* lost = nullptr;
    for (BrevantoConnection* w : pair->client.write_connections()) {
      if (w->network()->guid() == "lo-1") lost = w;
    }
    ASSERT_NE(lost, nullptr);
    ASSERT_GT(lost->BytesInFlight(), 0u) << "round robin put packets on the dead link";
    std::optional<brevanto_test::PoolPressure> taken;
    if (reads_took_the_pool) {
      PacketManager.Init(true, PacketPool::SMALL);
      taken.emplace(PacketManager, 600 + PacketPool::PACKET_HEADROOM, brevanto_test::PoolPressure::Until::kRefused);
      ASSERT_TRUE(PacketManager.PoolEmpty(700));
    }
    const uint64_t resent_before = pair->client.session_stats().retransmitted_packets_;
    lost->Destroy(true);
    for (int ms = 0; ms < 5000 && delivered.size() < static_cast<size_t>(kCount); ms += 10) Run(10);
    Run(1000);

    std::vector<uint16_t> sorted = delivered;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.size(), static_cast<size_t>(kCount)) << "every packet once";
    for (size_t i = 1; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], static_cast<uint16_t>(sorted[0] + i));
    EXPECT_GT(pair->client.session_stats().retransmitted_packets_, resent_before);
    EXPECT_EQ(pair->client.session_stats().orphans_dropped_, 0u);
    EXPECT_EQ(pair->client.sent_queue().size(), 0u);
    pair->server.SignalReadPacket.disconnect(&recorder);
    taken.reset();
    PacketManager.Init(false, PacketPool::DEFAULT);
  }
}

// Every data packet is kept for resending, however fast the tunnel sends: a datagram lost
// while the tunnel carried 100 Mbit/s is resent and arrives (priority or not).
TEST_F(ChannelSendRulesTest, APacketLostWhileTheTunnelSendsFastIsResent) {
  for (const uint32_t flags : {0u, uint32_t{Packet::PRIORITY_PACKET}}) {
    SCOPED_TRACE(flags);
    const uint16_t base = links_.next_port();
    const rtc::SocketAddress server("127.0.0.1", base);
    const rtc::SocketAddress client("127.0.0.1", static_cast<uint16_t>(base + 1));
    ChannelLoopbackPair* pair = Connect({LinkSpec()});
    ASSERT_NE(pair, nullptr);
    uint64_t delivered = 0;
    struct Counter : sigslot::has_slots<sigslot::single_threaded> {
      uint64_t* out;
      void OnRead(BrevantoTransportChannel*, Packet*, int*) { ++*out; }
    } counter;
    counter.out = &delivered;
    pair->server.SignalReadPacket.connect(&counter, &Counter::OnRead);
    LinkSpec out;
    int lost = 0;
    out.drop = [&](const uint8_t*, size_t size) { return size > 600 && lost++ == 0; };
    links_.SetLink(client, server, out);
    // The last whole second carried 12.5 MB: 100 Mbit/s.
    const int64_t now = rtc::TimeMillis();
    pair->client.GetSessionStatsObject()->RecordSentBytes(12500000, now - 1000);
    pair->client.GetSessionStatsObject()->RecordSentBytes(0, now);
    ASSERT_GT(pair->client.session_stats().send_rate_mbps(), 50);
    auto packet = PacketOfLength(1000, 6000, flags);
    ASSERT_EQ(pair->client.SendPacket(packet.get()), 0);
    ASSERT_EQ(lost, 1) << "the packet's first datagram was lost";
    for (int ms = 0; ms < 3000 && delivered == 0; ++ms) Run(1);
    EXPECT_EQ(delivered, 1u);
    EXPECT_GT(pair->client.session_stats().retransmitted_packets_, 0u);
    links_.SetLink(client, server, LinkSpec());  // the drop rule refers to this iteration's count
  }
}

// The loss check is armed one loss wait (+1 ms) after a packet enters an empty in-flight queue;
// it resends what is a wait old and re-arms for the next packet still younger, so that with
// nothing coming back each packet is resent one wait after it was sent. The periodic state
// update, which also runs the check, is kept out.
TEST_F(ChannelSendRulesTest, TheLossCheckResendsEachPacketOneWaitAfterItWasSent) {
  for (double second_at : {0.5, 0.25}) {
    SCOPED_TRACE(second_at);
    ChannelLoopbackPair* pair = Connect({LinkSpec()});
    ASSERT_NE(pair, nullptr);
    auto run_quiet = [&](int ms) {
      for (int i = 0; i < ms; ++i) {
        clock_.AdvanceTimeMillis(1);
        thread_.Clear(&pair->client, MSG_UPDATE_CONNECTION_STATES);
        thread_.ProcessMessages(0);
      }
    };
    BrevantoConnection* connection = pair->client.write_connections().front();
    links_.FindLinkSpec(rtc::SocketAddress("127.0.0.1", 0), rtc::SocketAddress("127.0.0.1", 0))->blackhole = true;
    // Nothing received for longer than the send time-out before the first packet goes.
    run_quiet(connection->send_timeout() + 10);
    const int wait =
        BrevantoTransportChannel::LossCheckWaitMs(connection->send_timeout(), connection->SendLossWaitTime());
    ASSERT_GE(wait, 8);
    const int second_offset = static_cast<int>(wait * second_at);
    auto resent = [&] { return pair->client.session_stats().retransmitted_packets_; };
    std::vector<int> resent_at;
    auto first = PacketOfLength(600);
    ASSERT_EQ(pair->client.SendPacket(first.get()), 0);
    rtc::scoped_refptr<Packet> second;
    for (int ms = 1; ms <= 3 * wait && resent_at.size() < 2; ++ms) {
      const uint64_t seen = resent();
      run_quiet(1);
      if (ms == second_offset) {
        second = PacketOfLength(600);
        ASSERT_EQ(pair->client.SendPacket(second.get()), 0);
      }
      for (uint64_t n = seen; n < resent(); ++n) resent_at.push_back(ms);
    }
    ASSERT_EQ(resent_at.size(), 2u) << "wait " << wait;
    EXPECT_EQ(resent_at[0], wait + 1) << "the first check, armed by the send";
    EXPECT_EQ(resent_at[1], second_offset + wait) << "re-armed for the younger packet";
  }
}

// A removed record counts as delivered for its connection (an acknowledgement sample) only when
// it was acknowledged without a resend of it in flight; cleared records count as not
// delivered. A packet acknowledged together with its own resend gives one delivery (the
// resend's), not two. Either way the connection's bytes in flight go back to 0.
TEST_F(ChannelSendRulesTest, OnlyRecordsAcknowledgedWithoutResendCountAsDelivered) {
  struct Case {
    const char* name;
    bool resend_first;
    bool clear_instead_of_ack;
    uint32_t delivered;
  };
  const std::vector<Case> cases = {
      {"acknowledged", false, false, 1},
      {"lost once, resent, then acknowledged with its resend", true, false, 1},
      {"cleared without acknowledgement", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's port is made first, then the client's.
    const uint16_t base = links_.next_port();
    const rtc::SocketAddress server("127.0.0.1", base);
    const rtc::SocketAddress client("127.0.0.1", static_cast<uint16_t>(base + 1));
    ChannelLoopbackPair* pair = Connect({LinkSpec()});
    ASSERT_NE(pair, nullptr);
    BrevantoConnection* connection = pair->client.write_connections().front();
    // Nothing comes back to the client, so that its loss check examines the connection; the
    // client's first data datagram is lost.
    LinkSpec back;
    back.blackhole = true;
    links_.SetLink(server, client, back);
    LinkSpec out;
    int lost = 0;
    out.drop = [&](const uint8_t*, size_t size) { return size > 600 && lost++ == 0; };
    links_.SetLink(client, server, out);
    Run(connection->send_timeout() + 10);
    BrevantoConnectionTestPeer peer(*connection);
    const uint32_t samples_before = peer.acks_since_unacked();
    if (!c.resend_first && !c.clear_instead_of_ack) lost = 1;  // the packet itself goes through
    auto packet = PacketOfLength(600);
    ASSERT_EQ(pair->client.SendPacket(packet.get()), 0);
    ASSERT_GT(connection->BytesInFlight(), 0u);
    if (c.clear_instead_of_ack) {
      pair->client.OnClearInflight(connection);
    } else if (c.resend_first) {
      const uint64_t resent = pair->client.session_stats().retransmitted_packets_;
      for (int ms = 0; ms < 2000 && pair->client.session_stats().retransmitted_packets_ == resent; ++ms) Run(1);
      ASSERT_GT(pair->client.session_stats().retransmitted_packets_, resent);
    }
    links_.FindLinkSpec(server, client)->blackhole = false;
    for (int ms = 0; ms < 3000 && pair->client.sent_queue().size() != 0; ++ms) Run(1);
    EXPECT_EQ(pair->client.sent_queue().size(), 0u);
    EXPECT_EQ(connection->BytesInFlight(), 0u);
    EXPECT_EQ(peer.acks_since_unacked() - samples_before, c.delivered);
    links_.SetLink(client, server, LinkSpec());  // the drop rule refers to this iteration's count
  }
}

}  // namespace
}  // namespace brevanto
