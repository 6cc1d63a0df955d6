// Data over a loopback channel pair: the client's SendPacket picks connections, the server
// acknowledges, its reordering buffer delivers each packet once and in order, and the
// client's in-flight bookkeeping drains to nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "net/base/flow_manager.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "transport_channel_data_fixture.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

using ChannelDataTest = ChannelDataFixture;

TEST_F(ChannelDataTest, OneFlowArrivesOnceInOrderAndTheInFlightQueueDrains) {
  struct Case {
    const char* mode;
    ConnectionChooserType type;
    int links;
    size_t payload;
  };
  const Case cases[] = {
      {"Speed, 1 link, 1400 bytes", CHOOSER_SPEED, 1, 1400},
      {"Speed, 2 links, 1400 bytes", CHOOSER_SPEED, 2, 1400},
      {"Speed, 2 links, 100 bytes", CHOOSER_SPEED, 2, 100},
      {"Round robin, 2 links", CHOOSER_ROUND_ROBIN, 2, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ChannelLoopbackPair pair(thread_, clock_, c.links);
    ASSERT_TRUE(ConnectDataPair(pair, static_cast<size_t>(c.links))) << "no loopback pair";
    pair.client.UpdateConnectionChooserType(c.type);
    DeliveryRecorder recorder(pair.server);
    constexpr int kCount = 300;
    ASSERT_EQ(SendFlow(pair, kCount, c.payload), kCount);
    EXPECT_TRUE(pair.Pump([&] { return recorder.sequences.size() >= kCount && Drained(pair.client); }))
        << recorder.sequences.size() << " delivered, " << pair.client.sent_queue().size() << " in flight, first "
        << (recorder.sequences.empty() ? 0 : recorder.sequences.front()) << ", last "
        << (recorder.sequences.empty() ? 0 : recorder.sequences.back()) << ", held "
        << pair.server.reordering_buffer().size();
    ExpectInOrderOnce(recorder.sequences, kCount);
    EXPECT_EQ(pair.client.session_stats().packets_sent_, static_cast<uint64_t>(kCount));
    EXPECT_EQ(pair.client.GetLastSendError(), 0);
  }
}

TEST_F(ChannelDataTest, RedundantModeSendsEveryPacketOnEachLinkAndDeliversItOnce) {
  ChannelLoopbackPair pair(thread_, clock_, 2);
  ASSERT_TRUE(ConnectDataPair(pair, 2)) << "no loopback pair";
  pair.client.UpdateConnectionChooserType(CHOOSER_REDUNDANT);
  DeliveryRecorder recorder(pair.server);
  constexpr int kCount = 200;
  ASSERT_EQ(SendFlow(pair, kCount, 1000), kCount);
  // The test server keeps one connection per port and tells the client to drop the other
  // link mid-flow; a packet whose resends ran out there is declared unavailable (code 25) and
  // the server stops waiting for it.
  auto unavailable = [&] {
    std::set<uint16_t> declared;
    for (const auto& m : pair.client.sent) {
      if (m.code == 25 && m.payload.size() == 7) declared.insert(static_cast<uint16_t>(m.payload[2] << 8 | m.payload[3]));
    }
    return declared;
  };
  auto accounted = [&] {
    std::set<uint16_t> seen(recorder.sequences.begin(), recorder.sequences.end());
    for (uint16_t s : unavailable()) seen.insert(s);
    return seen.size() >= kCount;
  };
  ASSERT_TRUE(pair.Pump([&] { return accounted() && DrainedTowardsPeer(pair.client, pair.server); }))
      << recorder.sequences.size() << " delivered";
  // Each packet at most once, and every one delivered or declared unavailable; the order
  // across the two links is the receiving buffer's business.
  std::vector<uint16_t> sorted = recorder.sequences;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a packet delivered twice";
  const std::set<uint16_t> declared = unavailable();
  for (uint16_t sequence = 1; sequence <= kCount; ++sequence) {
    EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), sequence) || declared.count(sequence) != 0)
        << sequence;
  }
  EXPECT_EQ(recorder.redundant, static_cast<int>(recorder.sequences.size()))
      << "every delivered packet carries the redundant flag";
  // The packet itself on the best link, a pool copy on the other while the other is there: how
  // many packets went out before the server had the client drop it depends on how fast the
  // acknowledgements came back, so only the bounds are sure.
  EXPECT_GT(pair.client.session_stats().redundant_packets_sent_, static_cast<uint64_t>(kCount));
  EXPECT_LE(pair.client.session_stats().redundant_packets_sent_, static_cast<uint64_t>(2 * kCount));
  EXPECT_EQ(pair.client.session_stats().packets_sent_, static_cast<uint64_t>(kCount));
}

TEST_F(ChannelDataTest, PacketsLargerThanTheTunnelMtuGoOutAsFragmentsAndAreReassembled) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1, 0)) << "no loopback pair";
  DeliveryRecorder recorder(pair.server);
  constexpr int kCount = 20;
  ASSERT_GT(3000u, pair.client.GetTunnelMtu());
  ASSERT_EQ(SendFlow(pair, kCount, 3000), kCount);
  ASSERT_TRUE(pair.Pump([&] { return recorder.sequences.size() >= kCount && Drained(pair.client); }))
      << recorder.sequences.size() << " delivered";
  ExpectInOrderOnce(recorder.sequences, kCount);
}

TEST_F(ChannelDataTest, TheDatagramMtuIsAnnouncedOnceDatagramConnectionsCarryTheTunnel) {
  ChannelLoopbackPair pair(thread_, clock_, 2);
  struct Listener : sigslot::has_slots<> {
    BrevantoTransportChannel* channel = nullptr;
    std::vector<std::pair<unsigned long, uint64_t>> seen;  // announced MTU, datagram MTU then
    void OnMtu(unsigned long mtu) { seen.push_back({mtu, channel->DatagramTunnelMtu()}); }
  } listener;
  listener.channel = &pair.client;
  pair.client.SignalMtuChanged.connect(&listener, &Listener::OnMtu);
  EXPECT_EQ(pair.client.DatagramTunnelMtu(), 0u) << "no write connection";

  // The connections become write connections after their MTU was first announced; the
  // engine learns then that datagrams carry the tunnel.
  ASSERT_TRUE(ConnectDataPair(pair, 2, 0)) << "no loopback pair";
  const uint64_t mtu = pair.client.GetTunnelMtu();
  EXPECT_EQ(pair.client.DatagramTunnelMtu(), mtu);
  ASSERT_TRUE(pair.Pump([&] { return !listener.seen.empty() && listener.seen.back().second != 0; }))
      << listener.seen.size() << " announcements, none with datagram connections";
  EXPECT_EQ(listener.seen.back(), (std::pair<unsigned long, uint64_t>{mtu, mtu}));

  // A smaller MTU on one of them is announced as the tunnel's.
  listener.seen.clear();
  pair.client.connections()[1]->SetUnencryptedMtuForTesting(mtu - 100);
  ASSERT_TRUE(pair.Pump([&] { return !listener.seen.empty(); }));
  EXPECT_LT(listener.seen.back().first, mtu);
  EXPECT_EQ(listener.seen.back().second, listener.seen.back().first);
}

TEST_F(ChannelDataTest, AfterResetWithoutAChooserNothingIsPickedAndNothingCrashes) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(ConnectDataPair(pair, 1)) << "no loopback pair";
  pair.client.Reset();
  ASSERT_EQ(pair.client.GetConnectionChooser(), nullptr);
  brevanto_test::Drain(thread_);
  ASSERT_TRUE(pair.ConnectClient()) << "the client's port number was taken meanwhile";
  ASSERT_TRUE(pair.Pump([&] { return pair.client.usable_connections().size() == 1; }));
  if (pair.client.GetConnectionChooser() != nullptr) GTEST_SKIP() << "Connect installs a chooser again";
  const Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, Bytes(100, 3)));
  auto packet = brevanto_test::PacketWith(ip);
  pair.client.UpdateWriteConnections(true, 1500, 0);
  EXPECT_EQ(pair.client.write_connection(), nullptr);
  EXPECT_NE(pair.client.SendPacket(packet.get()), 0);
}

}  // namespace
}  // namespace brevanto
