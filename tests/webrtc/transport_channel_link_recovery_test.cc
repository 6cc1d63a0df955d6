// The channel pair over the link model on the fake clock, one connection per link: a packet
// lost while later ones on its connection are acknowledged is resent after its round trip and
// a quarter of it, so the receiver's reordering buffer lets the packets behind it go soon; a
// link that goes dark during a flow hands its traffic to the others without a silent second.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "net/base/flow_manager.h"
#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "support/link_model.h"
#include "support/log_capture.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::ChannelLoopbackPair;
using brevanto_test::LinkModelSocketServer;
using brevanto_test::LinkSpec;

constexpr size_t kRecoveryPayload = 1000;

// How often each flow sequence number is handed on, and the bytes handed on in each whole
// second of the run.
class TimedDeliveries : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit TimedDeliveries(BrevantoTransportChannel& channel) {
    channel.SignalReadPacket.connect(this, &TimedDeliveries::OnRead);
  }
  void OnRead(BrevantoTransportChannel*, Packet* packet, int*) {
    const int64_t now = rtc::TimeMillis();
    ++count[packet->GetFlowSequenceNumber()];
    at_ms.emplace(packet->GetFlowSequenceNumber(), now);
    const size_t second = static_cast<size_t>((now - start_ms) / 1000);
    if (per_second.size() <= second) per_second.resize(second + 1);
    per_second[second] += packet->GetPayloadLength();
  }
  int64_t start_ms = 0;
  std::map<uint16_t, int> count;
  // When each flow sequence number was first handed on (rtc::TimeMillis).
  std::map<uint16_t, int64_t> at_ms;
  std::vector<uint64_t> per_second;
};

// Blocked from a refused send until the channel says a connection is available, as the
// packet handler is.
class RecoverySourceGate : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit RecoverySourceGate(BrevantoTransportChannel& channel) {
    channel.SignalConnectionAvailable.connect(this, &RecoverySourceGate::OnAvailable);
  }
  void OnAvailable(bool) { blocked = false; }
  bool blocked = false;
};

class ChannelLinkRecoveryTest : public ::testing::Test {
 protected:
  ChannelLinkRecoveryTest() : thread_(&links_) {}

  // Client link i is 127.0.0.(i+1) at port 20000+n+i, paired with server port 20000+i (the
  // model hands out ports in the order they are made, the server's first); crossed pairs are
  // blackholed, so each link carries exactly one connection.
  // `one_server_network`: every server port on one network, as a server's connections from
  // all of a client's links are.
  void MakePair(const std::vector<LinkSpec>& specs, bool one_server_network = false) {
    const size_t n = specs.size();
    std::vector<ChannelLoopbackPair::Link> client_links;
    std::vector<ChannelLoopbackPair::Link> server_links;
    for (size_t i = 0; i < n; ++i) {
      client_links.push_back({"link-" + std::to_string(i), "127.0.0." + std::to_string(i + 1)});
      server_links.push_back({one_server_network ? std::string("srv") : "srv-" + std::to_string(i), "127.0.0.1"});
      for (size_t s = 0; s < n; ++s) {
        LinkSpec spec = specs[i];
        if (s != i) {
          spec = LinkSpec();
          spec.blackhole = true;
        }
        links_.SetLink(ClientAddress(i, n), ServerAddress(s), spec);
        links_.SetLink(ServerAddress(s), ClientAddress(i, n), spec);
      }
    }
    pair_ = std::make_unique<ChannelLoopbackPair>(thread_, clock_, client_links, server_links);
    ASSERT_TRUE(pair_->ConnectBoth());
    ASSERT_TRUE(pair_->Pump([&] {
      return pair_->client.usable_connections().size() == n && pair_->server.usable_connections().size() == n;
    }));
    pair_->client.UpdateConnectionChooserType(CHOOSER_SPEED);
    pair_->server.UpdateConnectionChooserType(CHOOSER_SPEED);
    n_ = n;
  }

  static rtc::SocketAddress ClientAddress(size_t i, size_t n) {
    return rtc::SocketAddress("127.0.0." + std::to_string(i + 1), static_cast<int>(20000 + n + i));
  }
  static rtc::SocketAddress ServerAddress(size_t s) { return rtc::SocketAddress("127.0.0.1", static_cast<int>(20000 + s)); }
  // The links most cases run over: 20 Mbit/s at 20 ms each way, and 10 Mbit/s at 60 ms.
  static LinkSpec FastLink() {
    LinkSpec spec;
    spec.rate_bps = 20e6;
    spec.delay_ms = 20;
    return spec;
  }
  static LinkSpec SlowLink() {
    LinkSpec spec;
    spec.rate_bps = 10e6;
    spec.delay_ms = 60;
    return spec;
  }
  // The usable connection of `channel` on the network named `guid`; null when there is none.
  static BrevantoConnection* UsableConnectionOn(BrevantoTransportChannel& channel, const std::string& guid) {
    for (const auto& connection : channel.connections()) {
      if (connection->IsUsable() && connection->network()->guid() == guid) return connection.get();
    }
    return nullptr;
  }
  // Sends one small packet from the server (the far end's acknowledgement of a flow, numbered
  // by `flows`); the flow sequence number it went with, or nullopt when the channel refused it
  // and its number was given back, as the packet handler does, or the near end would wait for it.
  std::optional<uint16_t> SendServerReply(FlowManager& flows) {
    rtc::scoped_refptr<Packet> reply = brevanto_test::PacketWith(
        brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(6000, 5000, Bytes(12, 4))));
    flows.AssignFlow(reply.get(), nullptr);
    if (pair_->server.SendPacket(reply.get()) == 0) return reply->GetFlowSequenceNumber();
    reply->SetFlowId(0);
    reply->SetFlowSequenceNumber(0);
    flows.RevertFlowSequence(reply->GetPacketFlowIdUInt(false));
    return std::nullopt;
  }
  // Both directions of link i.
  void SetDark(size_t i, bool dark) {
    links_.FindLinkSpec(ClientAddress(i, n_), ServerAddress(i))->blackhole = dark;
    links_.FindLinkSpec(ServerAddress(i), ClientAddress(i, n_))->blackhole = dark;
  }

  // Offers `bps` of one flow from the client for `ms` milliseconds; refused packets wait at the
  // head of the source's queue (at most a second of them) until the channel signals room.
  void Offer(double bps, int ms) {
    RecoverySourceGate gate(pair_->client);
    const double per_ms = bps / 8.0 / static_cast<double>(kRecoveryPayload + 28) / 1000.0;
    for (int t = 0; t < ms; ++t) {
      credit_ += per_ms;
      for (; credit_ >= 1 && queue_.size() < static_cast<size_t>(per_ms * 1000) + 1; credit_ -= 1) {
        const Bytes ip =
            brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, Bytes(kRecoveryPayload, 3)));
        queue_.push_back(brevanto_test::PacketWith(ip));
      }
      while (!queue_.empty() && !gate.blocked) {
        Packet* packet = queue_.front().get();
        flows_.AssignFlow(packet, nullptr);
        const uint16_t sequence = packet->GetFlowSequenceNumber();
        if (pair_->client.SendPacket(packet) != 0) {
          gate.blocked = true;
          packet->SetFlowId(0);
          packet->SetFlowSequenceNumber(0);
          flows_.RevertFlowSequence(packet->GetPacketFlowIdUInt(false));
          break;
        }
        sent_.insert(sequence);
        sent_at_ms_[sequence] = rtc::TimeMillis();
        queue_.pop_front();
      }
      clock_.AdvanceTimeMillis(1);
      thread_.ProcessMessages(0);
      if (each_ms_) each_ms_();
    }
  }

  rtc::ScopedFakeClock clock_;
  LinkModelSocketServer links_{20261216};
  brevanto_test::LinkModelThread thread_;
  std::unique_ptr<ChannelLoopbackPair> pair_;
  size_t n_ = 0;
  FlowManager flows_;
  std::deque<rtc::scoped_refptr<Packet>> queue_;
  double credit_ = 0;
  std::set<uint16_t> sent_;
  std::map<uint16_t, int64_t> sent_at_ms_;
  // Runs after every simulated millisecond of Offer.
  std::function<void()> each_ms_;
};

// Two equal links carry a flow of 12 Mbit/s, more than either alone has spare; one goes dark
// both ways. Its packets in flight go to the other at once and the flow goes on there: no
// second after the cut falls below a tenth of the offered rate, and every packet arrives.
TEST_F(ChannelLinkRecoveryTest, ALinkGoingDarkHandsItsTrafficToTheOtherWithoutASilentSecond) {
  MakePair({FastLink(), FastLink()});
  TimedDeliveries deliveries(pair_->server);
  deliveries.start_ms = rtc::TimeMillis();
  brevanto_test::LogCapture errors(rtc::LS_ERROR);
  constexpr double kOffered = 12e6;
  Offer(kOffered, 5000);
  const size_t cut_second = deliveries.per_second.size();
  SetDark(0, true);
  Offer(kOffered, 6000);
  // Drain.
  Offer(0, 3000);
  ASSERT_GE(deliveries.per_second.size(), cut_second + 5);
  const double bytes_per_second = kOffered / 8 * kRecoveryPayload / (kRecoveryPayload + 28);
  for (size_t s = cut_second; s < cut_second + 5; ++s) {
    EXPECT_GE(static_cast<double>(deliveries.per_second[s]), 0.1 * bytes_per_second)
        << "second " << s - cut_second + 1 << " after the cut";
  }
  EXPECT_GE(static_cast<double>(deliveries.per_second[cut_second + 1]), 0.9 * bytes_per_second)
      << "not back to the offered rate in the second second after the cut";
  // Every packet once.
  size_t twice = 0;
  for (const auto& [sequence, times] : deliveries.count) twice += times > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(deliveries.count.size(), sent_.size())
      << "in flight " << pair_->client.sent_queue().size() << ", queued " << queue_.size();
  EXPECT_FALSE(errors.Contains("RETRANSMIT_PACKET")) << "moving a packet is no error";
}


// A server's connections from all of a client's links share its one network. When the fast
// link goes dark under a flow, the server's connection over the slow one is heard all along:
// it stays usable and keeps sending the far end's small packets (a recheck of the dark
// connection's network mates took it out of sending for a ping's round trip and moved its
// flows onto other sockets, just when it carried the dark link's traffic too).
TEST_F(ChannelLinkRecoveryTest, AServersConnectionStillHeardIsNotRecheckedWhenItsNetworkMateGoesDark) {
  MakePair({FastLink(), SlowLink()}, true);
  BrevantoConnection* server_slow = nullptr;
  BrevantoConnection* server_fast = nullptr;
  for (const auto& connection : pair_->server.connections()) {
    if (connection->remote_candidate().address() == ClientAddress(1, 2)) server_slow = connection.get();
    if (connection->remote_candidate().address() == ClientAddress(0, 2)) server_fast = connection.get();
  }
  ASSERT_NE(server_slow, nullptr);
  ASSERT_NE(server_fast, nullptr);
  ASSERT_EQ(server_slow->network()->guid(), server_fast->network()->guid());
  FlowManager reply_flows;
  int64_t unusable_ms = 0;
  int tick = 0;
  each_ms_ = [&] {
    if (++tick % 2 == 0) SendServerReply(reply_flows);
    if (!server_slow->IsUsable()) ++unusable_ms;
  };
  Offer(12e6, 4000);
  ASSERT_EQ(unusable_ms, 0);
  brevanto_test::LogCapture log;
  SetDark(0, true);
  Offer(8e6, 8000);
  each_ms_ = nullptr;
  EXPECT_TRUE(server_fast->IsPoorConnection() || !server_fast->IsUsable()) << "the server kept the dark link";
  EXPECT_EQ(unusable_ms, 0) << "the live connection was out of sending";
  const std::string name = server_slow->ToString();
  EXPECT_FALSE(log.Contains("Rechecking usability for " + name.substr(0, name.find(':') + 1)));
}

// A fast link (20 Mbit/s, 20 ms each way) beside a slow one (10 Mbit/s, 60 ms), with drop-tail
// buffers of 50 ms. A flow the fast link carries alone stays on it; a flow larger than both
// uses both, each packet going where it reaches the far end in time: what the slow link
// carries arrives about its delay late, not behind a queue of its own, so the far end's
// reordering wait stays far below a flow's retransmission time-out (a weighted share that the
// slow link's queue holds made the slowest 1 % of packets hundreds of ms late).
TEST_F(ChannelLinkRecoveryTest, EachPacketGoesWhereItArrivesInTime) {
  const LinkSpec fast = FastLink();
  const LinkSpec slow = SlowLink();
  MakePair({fast, slow});
  TimedDeliveries deliveries(pair_->server);
  deliveries.start_ms = rtc::TimeMillis();
  // From SendPacket to the hand-over in order, of the packets sent from `from_ms` on, sorted.
  const auto delays_since = [&](int64_t from_ms) {
    std::vector<int64_t> delays;
    for (const auto& [sequence, at] : deliveries.at_ms) {
      const auto sent = sent_at_ms_.find(sequence);
      if (sent != sent_at_ms_.end() && sent->second >= from_ms) delays.push_back(at - sent->second);
    }
    std::sort(delays.begin(), delays.end());
    return delays;
  };
  const auto p99 = [](const std::vector<int64_t>& delays) { return delays[delays.size() * 99 / 100]; };

  Offer(4e6, 2000);
  const int64_t light_from = rtc::TimeMillis();
  Offer(4e6, 3000);
  Offer(0, 500);
  const std::vector<int64_t> light = delays_since(light_from);
  ASSERT_GT(light.size(), 1000u);
  EXPECT_LE(p99(light), 20 + 10) << "a light flow takes the fast link";

  Offer(40e6, 3000);
  const int64_t heavy_from = rtc::TimeMillis();
  const size_t first_second = deliveries.per_second.size();
  Offer(40e6, 5000);
  Offer(0, 1000);
  const std::vector<int64_t> heavy = delays_since(heavy_from);
  ASSERT_GT(heavy.size(), 10000u);
  EXPECT_LE(p99(heavy), 60 + 50) << "the slow link's packets wait in no queue of their own";
  uint64_t bytes = 0;
  for (size_t s = first_second; s < first_second + 4; ++s) bytes += deliveries.per_second[s];
  EXPECT_GE(static_cast<double>(bytes) / 4, 0.85 * 30e6 / 8) << "both links carry the flow";
}

// A fast link (20 Mbit/s, 20 ms each way) beside a slow one (10 Mbit/s, 60 ms), with 50-ms
// buffers, both full under a flow larger than the two while the far end sends a small packet
// every 2 ms back (the flow's acknowledgements, which take the fast link); then the fast link
// goes dark both ways. Each end stops sending on it within two of its loaded round trips (not
// the loss wait of three and more), its packets move to the slow link at that link's pace,
// and the acknowledgements of what it swallowed come back over the slow link while a flow's
// retransmission time-out (200 ms and its round trip) runs.
TEST_F(ChannelLinkRecoveryTest, BothEndsLeaveADarkLinkBeforeAFlowTimesOut) {
  const LinkSpec fast = FastLink();
  const LinkSpec slow = SlowLink();
  MakePair({fast, slow});
  BrevantoConnection* client0 = UsableConnectionOn(pair_->client, "link-0");
  BrevantoConnection* server0 = UsableConnectionOn(pair_->server, "srv-0");
  ASSERT_NE(client0, nullptr);
  ASSERT_NE(server0, nullptr);
  TimedDeliveries deliveries(pair_->server);
  deliveries.start_ms = rtc::TimeMillis();
  TimedDeliveries acks(pair_->client);
  acks.start_ms = deliveries.start_ms;
  FlowManager ack_flows;
  std::map<uint16_t, int64_t> ack_sent_at_ms;
  int64_t client_left = 0;
  int64_t server_left = 0;
  // Packets the client resends in the first 50 ms after it left the dark link.
  constexpr int64_t kMoveWindowMs = 50;
  uint64_t resent_at_left = 0;
  uint64_t resent_in_window = 0;
  int tick = 0;
  each_ms_ = [&] {
    if (++tick % 2 == 0) {
      if (const std::optional<uint16_t> sequence = SendServerReply(ack_flows)) {
        ack_sent_at_ms[*sequence] = rtc::TimeMillis();
      }
    }
    if (client_left == 0 && client0->IsPoorConnection()) {
      client_left = rtc::TimeMillis();
      resent_at_left = pair_->client.session_stats().retransmitted_packets_;
    }
    if (client_left != 0 && rtc::TimeMillis() == client_left + kMoveWindowMs) {
      resent_in_window = pair_->client.session_stats().retransmitted_packets_ - resent_at_left;
    }
    if (server_left == 0 && server0->IsPoorConnection()) server_left = rtc::TimeMillis();
  };
  Offer(40e6, 4000);
  ASSERT_EQ(client_left, 0);
  ASSERT_EQ(server_left, 0);
  const int64_t cut = rtc::TimeMillis();
  SetDark(0, true);
  Offer(40e6, 2000);
  each_ms_ = nullptr;
  ASSERT_NE(client_left, 0) << "the client kept the dark link";
  ASSERT_NE(server_left, 0) << "the server kept the dark link";
  // Two of the fast link's round trips with its buffer full.
  const int64_t two_round_trips = 2 * (2 * fast.delay_ms + fast.buffer_ms);
  EXPECT_LE(client_left - cut, two_round_trips);
  EXPECT_LE(server_left - cut, two_round_trips);
  // What the dark link swallowed goes to the slow one at its pace, not a window's room at a
  // time while the slow link's window is full of its own packets: at least half of what the
  // slow link carries in that time.
  const double slow_packets = slow.rate_bps / 8 * kMoveWindowMs / 1000 / (kRecoveryPayload + 28);
  EXPECT_GE(static_cast<double>(resent_in_window), slow_packets / 2)
      << "resent in the first " << kMoveWindowMs << " ms after leaving the dark link";
  // The far end hands on in order: its longest pause after the cut is the flow's hole, and the
  // first acknowledgement sent after the hole is filled must be back before the flow's
  // time-out, counted from the last one before the pause.
  std::vector<int64_t> handed;
  for (const auto& [sequence, at] : deliveries.at_ms) {
    if (at >= cut - 100) handed.push_back(at);
  }
  std::sort(handed.begin(), handed.end());
  ASSERT_GE(handed.size(), 2u);
  int64_t pause_from = handed.front();
  int64_t pause_to = handed.front();
  for (size_t i = 1; i < handed.size(); ++i) {
    if (handed[i] - handed[i - 1] > pause_to - pause_from) {
      pause_from = handed[i - 1];
      pause_to = handed[i];
    }
  }
  int64_t acked = -1;
  for (const auto& [sequence, sent_at] : ack_sent_at_ms) {
    const auto at = acks.at_ms.find(sequence);
    if (sent_at < pause_to || at == acks.at_ms.end()) continue;
    if (acked < 0 || at->second < acked) acked = at->second;
  }
  ASSERT_GE(acked, 0) << "no acknowledgement came back after the cut";
  // The flow's round trip before the cut: the median way of its packets there and of the
  // acknowledgements back.
  const auto median_delay = [&](const std::map<uint16_t, int64_t>& sent, const TimedDeliveries& got) {
    std::vector<int64_t> delays;
    for (const auto& [sequence, sent_at] : sent) {
      const auto at = got.at_ms.find(sequence);
      if (sent_at >= cut - 1000 && sent_at < cut - 200 && at != got.at_ms.end()) delays.push_back(at->second - sent_at);
    }
    std::sort(delays.begin(), delays.end());
    return delays.empty() ? int64_t{0} : delays[delays.size() / 2];
  };
  const int64_t flow_rtt = median_delay(sent_at_ms_, deliveries) + median_delay(ack_sent_at_ms, acks);
  const int64_t flow_time_out = 200 + flow_rtt;
  EXPECT_LE(acked - pause_from, flow_time_out)
      << "flow round trip " << flow_rtt << ", hand-over paused from " << pause_from - cut << " to "
      << pause_to - cut << " ms after the cut; client left at " << client_left - cut << ", server at "
      << server_left - cut;
  // The rest of what the dark link swallowed follows at the slow link's pace: what was sent
  // around the cut all arrives, well within a second time-out.
  int64_t last_before_cut = 0;
  for (const auto& [sequence, sent_at] : sent_at_ms_) {
    const auto at = deliveries.at_ms.find(sequence);
    if (sent_at >= cut + 100 || sent_at < cut - 300) continue;
    ASSERT_NE(at, deliveries.at_ms.end()) << "packet " << sequence << " sent " << cut - sent_at << " ms before the cut";
    last_before_cut = std::max(last_before_cut, at->second);
  }
  EXPECT_LE(last_before_cut - cut, 2 * flow_time_out);
}

// The same two links full under a flow larger than both, the slow one's round trip near 170
// ms with its buffer full; then one link's delay jumps each way for a second and falls back. No
// connection of either end is taken for dark: a queue or a latency spike is no dead link.
struct LatencySpike {
  size_t link;
  int extra_ms;
};

class ChannelLinkSpikeTest : public ChannelLinkRecoveryTest, public ::testing::WithParamInterface<LatencySpike> {};

TEST_P(ChannelLinkSpikeTest, AFullQueueOrALatencySpikeIsNoDarkLink) {
  const LatencySpike c = GetParam();
  const LinkSpec fast = FastLink();
  const LinkSpec slow = SlowLink();
  MakePair({fast, slow});
  bool poor = false;
  each_ms_ = [&] {
    const BrevantoTransportChannel& client = pair_->client;
    const BrevantoTransportChannel& server = pair_->server;
    for (const BrevantoTransportChannel* channel : {&client, &server}) {
      for (const auto& connection : channel->connections()) poor = poor || connection->IsPoorConnection();
    }
  };
  Offer(40e6, 3000);
  const int base_ms = c.link == 0 ? fast.delay_ms : slow.delay_ms;
  const auto set_delay = [&](int ms) {
    links_.FindLinkSpec(ClientAddress(c.link, n_), ServerAddress(c.link))->delay_ms = ms;
    links_.FindLinkSpec(ServerAddress(c.link), ClientAddress(c.link, n_))->delay_ms = ms;
  };
  set_delay(base_ms + c.extra_ms);
  Offer(40e6, 1000);
  set_delay(base_ms);
  Offer(40e6, 1000);
  each_ms_ = nullptr;
  EXPECT_FALSE(poor) << "a connection was taken for dark";
}

// Link 1 is the slow one: its full buffer alone, then its delay doubled; link 0 half again.
INSTANTIATE_TEST_SUITE_P(Spikes, ChannelLinkSpikeTest,
                         ::testing::Values(LatencySpike{1, 0}, LatencySpike{1, 60}, LatencySpike{0, 30}));

// Bytes handed on per client connection id (the peer's id of the connection a packet came on).
class ConnectionDeliveries : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit ConnectionDeliveries(BrevantoTransportChannel& channel) {
    channel.SignalReadPacket.connect(this, &ConnectionDeliveries::OnRead);
  }
  void OnRead(BrevantoTransportChannel*, Packet* packet, int*) { bytes[packet->GetConnId()] += packet->GetPayloadLength(); }
  std::map<uint8_t, uint64_t> bytes;
};

// Link 1 loses most of what crosses it, both ways, until it is taken out of bonding; the
// copies it still gets keep its figures fresh, so once it delivers again it rejoins and takes
// its share, and while it still loses it stays out.
class ChannelLinkOutOfBondingTest : public ChannelLinkRecoveryTest {
 protected:
  void Run(bool heals) {
    const LinkSpec spec = FastLink();
    MakePair({spec, spec});
    BrevantoConnection* link1 = UsableConnectionOn(pair_->client, "link-1");
    ASSERT_NE(link1, nullptr);
    ConnectionDeliveries deliveries(pair_->server);
    constexpr double kOffered = 12e6;
    Offer(kOffered, 3000);
    LinkSpec lossy = spec;
    lossy.loss = 0.6;
    links_.SetLink(ClientAddress(1, n_), ServerAddress(1), lossy);
    links_.SetLink(ServerAddress(1), ClientAddress(1, n_), lossy);
    // Out of bonding (poor or bonding-filtered) within 10 s.
    bool out = false;
    for (int step = 0; step < 100 && !out; ++step) {
      Offer(kOffered, 100);
      out = link1->IsPoorConnection() || link1->IsBondingFiltered();
    }
    ASSERT_TRUE(out) << link1->ToString();
    Offer(kOffered, 3000);
    if (heals) {
      links_.SetLink(ClientAddress(1, n_), ServerAddress(1), spec);
      links_.SetLink(ServerAddress(1), ClientAddress(1, n_), spec);
    }
    Offer(kOffered, 15000);
    // The last 3 s.
    deliveries.bytes.clear();
    bool ever_out = false;
    bool always_out = true;
    for (int step = 0; step < 30; ++step) {
      Offer(kOffered, 100);
      const bool now_out = link1->IsPoorConnection() || link1->IsBondingFiltered();
      ever_out = ever_out || now_out;
      always_out = always_out && now_out;
    }
    uint64_t total = 0;
    for (const auto& [id, bytes] : deliveries.bytes) total += bytes;
    ASSERT_GT(total, 0u);
    const double share = static_cast<double>(deliveries.bytes[link1->Id()]) / static_cast<double>(total);
    if (heals) {
      EXPECT_FALSE(ever_out) << link1->ToString();
      EXPECT_GE(share, 0.2) << link1->ToString();
    } else {
      EXPECT_TRUE(always_out) << link1->ToString();
      EXPECT_LT(share, 0.1) << link1->ToString();
    }
  }
};

TEST_F(ChannelLinkOutOfBondingTest, RejoinsOnceItDeliversAgain) { Run(true); }
TEST_F(ChannelLinkOutOfBondingTest, StaysOutWhileItStillLoses) { Run(false); }

// Link 0 goes dark with packets in flight and the source falls quiet; the copies of them that
// link 1 carries are lost too: nothing later on link 1 lets the peer see the gap, so
// only the sender's loss check can resend them. Every packet still arrives, once.
TEST_F(ChannelLinkRecoveryTest, PacketsMovedOffADarkLinkAreResentWhenTheirMovedCopiesAreLost) {
  MakePair({FastLink(), FastLink()});
  BrevantoConnection* link0 = UsableConnectionOn(pair_->client, "link-0");
  ASSERT_NE(link0, nullptr);
  TimedDeliveries deliveries(pair_->server);
  deliveries.start_ms = rtc::TimeMillis();
  Offer(12e6, 3000);
  // A last burst after the cut: what of it goes to link 0 is lost there. From then until link
  // 0's packets have moved, every data packet link 1 carries is lost.
  SetDark(0, true);
  Offer(12e6, 20);
  bool armed = true;
  uint64_t lost_on_link1 = 0;
  links_.FindLinkSpec(ClientAddress(1, n_), ServerAddress(1))->drop = [&](const uint8_t*, size_t size) {
    if (!armed || size < 900) return false;
    ++lost_on_link1;
    return true;
  };
  int steps = 0;
  for (; steps < 3000 && !link0->IsPoorConnection(); ++steps) Offer(0, 1);
  ASSERT_TRUE(link0->IsPoorConnection()) << "link 0 not found dark";
  Offer(0, 2);
  armed = false;
  EXPECT_GT(lost_on_link1, 0u) << "nothing moved to link 1";
  Offer(0, 5000);
  size_t twice = 0;
  for (const auto& [sequence, times] : deliveries.count) twice += times > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(deliveries.count.size(), sent_.size())
      << "in flight " << pair_->client.sent_queue().size() << ", lost on link 1 " << lost_on_link1;
}

// One link, 20 ms each way. After a warm-up that gives the connection its round trips, the
// uplink treats one data datagram as the case says: lost, or held back by some milliseconds
// while later ones overtake it.
class ChannelLinkQuickLossTest : public ChannelLinkRecoveryTest {
 protected:
  static constexpr int kOneWayMs = 20;
  struct Outcome {
    // The packet hit, when it went, and when the client first sent a retransmission after it
    // (-1: none in the run).
    uint16_t sequence = 0;
    int64_t sent_ms = 0;
    int64_t first_resend_ms = -1;
    uint64_t resends = 0;
    // Lost-packet notifications the server sent (it asks when it sees a gap for long).
    uint64_t notifications = 0;
    std::map<uint16_t, int> count;
    std::map<uint16_t, int64_t> at_ms;
  };

  // `hold_ms` 0 loses the datagram.
  Outcome Run(int hold_ms) {
    Outcome outcome;
    LinkSpec spec;
    spec.rate_bps = 20e6;
    spec.delay_ms = kOneWayMs;
    MakePair({spec});
    TimedDeliveries deliveries(pair_->server);
    deliveries.start_ms = rtc::TimeMillis();
    Offer(4e6, 3000);
    int data_seen = 0;
    bool armed = true;
    int64_t hit_at = 0;
    LinkSpec& uplink = *links_.FindLinkSpec(ClientAddress(0, n_), ServerAddress(0));
    auto hit = [&](size_t size) {
      if (!armed || size < kRecoveryPayload || ++data_seen < 100) return false;
      armed = false;
      hit_at = rtc::TimeMillis();
      return true;
    };
    if (hold_ms == 0) {
      uplink.drop = [&](const uint8_t*, size_t size) { return hit(size); };
    } else {
      uplink.hold = [&, hold_ms](const uint8_t*, size_t size) { return hit(size) ? hold_ms : 0; };
    }
    const uint64_t resends_before = pair_->client.session_stats().retransmitted_packets_;
    const uint64_t notices_before = pair_->server.session_stats().notifications_sent_;
    each_ms_ = [&] {
      if (outcome.first_resend_ms < 0 && hit_at != 0 &&
          pair_->client.session_stats().retransmitted_packets_ != resends_before) {
        outcome.first_resend_ms = rtc::TimeMillis();
      }
    };
    Offer(4e6, 1000);
    Offer(0, 500);
    each_ms_ = nullptr;
    uplink.drop = nullptr;
    uplink.hold = nullptr;
    outcome.resends = pair_->client.session_stats().retransmitted_packets_ - resends_before;
    outcome.notifications = pair_->server.session_stats().notifications_sent_ - notices_before;
    EXPECT_NE(hit_at, 0) << "no datagram was hit";
    // The packet hit: the one sent in that millisecond (at this rate the source sends at most
    // one a millisecond).
    for (const auto& [sequence, at] : sent_at_ms_) {
      if (at == hit_at) outcome.sequence = sequence;
    }
    outcome.sent_ms = hit_at;
    outcome.count = deliveries.count;
    outcome.at_ms = deliveries.at_ms;
    return outcome;
  }
};

// A datagram lost in a steady flow. The packets after it are acknowledged over the link, so
// the client takes it as lost once it is older than their round trip (40 ms, and the peer's
// acknowledgement delay) and a quarter of the least round trip (10 ms), and resends it then:
// not before, and long before its loss wait (3 x latency). The receiver holds the packets
// behind the gap until the resend arrives, about a quarter round trip and one round trip after
// the first of them came in: sooner than its own request would bring it (it asks 20 ms after
// it sees the gap: held 60 ms).
TEST_F(ChannelLinkQuickLossTest, ALostPacketIsResentAfterAQuarterRoundTripAndTheBufferLetsGoSoon) {
  const Outcome o = Run(0);
  ASSERT_NE(o.sequence, 0);
  const uint16_t next = static_cast<uint16_t>(o.sequence + 1);
  ASSERT_TRUE(o.at_ms.count(o.sequence)) << "the lost packet never arrived";
  ASSERT_TRUE(o.at_ms.count(next));
  EXPECT_EQ(o.count.at(o.sequence), 1);
  ASSERT_GE(o.first_resend_ms, 0) << "never resent";
  constexpr int kRoundTrip = 2 * kOneWayMs;
  const int64_t resent_after = o.first_resend_ms - o.sent_ms;
  EXPECT_GE(resent_after, kRoundTrip + kRoundTrip / 4) << "resent before the allowance";
  EXPECT_LE(resent_after, kRoundTrip + kRoundTrip / 4 + 5);
  // The next packet came in one way after it was sent and waited behind the gap.
  const int64_t held = o.at_ms.at(next) - (sent_at_ms_.at(next) + kOneWayMs);
  EXPECT_LE(held, kRoundTrip / 4 + kRoundTrip + 5);
  EXPECT_LE(o.resends, 3u) << "resends beyond the one loss";
}

// Reordering on the path: one datagram overtaken by the ones after it. Within the allowance it
// is not resent; held back longer than the allowance it is taken as lost and resent, not before
// the allowance; either way it is handed on exactly once.
struct ReorderCase {
  int hold_ms;
  bool resent;
};

class ChannelLinkReorderTest : public ChannelLinkQuickLossTest, public testing::WithParamInterface<ReorderCase> {};

TEST_P(ChannelLinkReorderTest, APacketReorderedWithinTheAllowanceIsNotResent) {
  const ReorderCase c = GetParam();
  const Outcome o = Run(c.hold_ms);
  ASSERT_NE(o.sequence, 0);
  ASSERT_TRUE(o.count.count(o.sequence));
  EXPECT_EQ(o.count.at(o.sequence), 1);
  EXPECT_EQ(o.resends != 0, c.resent) << o.resends << " resends";
  if (c.resent) {
    EXPECT_GE(o.first_resend_ms - o.sent_ms, 2 * kOneWayMs + 2 * kOneWayMs / 4);
  }
}

INSTANTIATE_TEST_SUITE_P(HeldBack, ChannelLinkReorderTest,
                         testing::Values(ReorderCase{4, false}, ReorderCase{40, true}),
                         [](const testing::TestParamInfo<ReorderCase>& info) {
                           return "By" + std::to_string(info.param.hold_ms) + "ms";
                         });

}  // namespace
}  // namespace brevanto
