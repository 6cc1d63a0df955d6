// Data over a loopback channel pair: the client's SendPacket picks connections, the server
// acknowledges, its reordering buffer delivers each packet once and in order, and the
// client's in-flight bookkeeping drains to nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "app/stats/session_stats.h"
#include "base/packet.h"
#include "net/base/flow_manager.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::ChannelLoopbackPair;

// Records the flow sequence numbers a channel delivers.
class DeliveryRecorder : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit DeliveryRecorder(BrevantoTransportChannel& channel) {
    channel.SignalReadPacket.connect(this, &DeliveryRecorder::OnRead);
  }
  void OnRead(BrevantoTransportChannel*, Packet* packet, int*) {
    sequences.push_back(packet->GetFlowSequenceNumber());
    if (packet->GetFlag(Packet::REDUNDANT_PACKET)) ++redundant;
  }
  std::vector<uint16_t> sequences;
  int redundant = 0;
};

class ChannelDataTest : public ::testing::Test {
 protected:
  // Both sides usable on `links` links and knowing each other's ids.
  bool ConnectDataPair(ChannelLoopbackPair& pair, size_t links, size_t mtu = 4000) {
    if (!pair.ConnectBoth()) return false;
    auto usable = [links](const BrevantoTransportChannel& channel) {
      return channel.connections().size() == links && channel.usable_connections().size() == links;
    };
    if (!pair.Pump([&] { return usable(pair.client) && usable(pair.server); })) return false;
    auto known = [](const BrevantoTransportChannel& channel) {
      for (const auto& c : channel.connections()) {
        if (c->RemoteId() == 0 || channel.GetConnectionByRemoteId(c->RemoteId()) != c.get()) return false;
      }
      return true;
    };
    for (const auto& c : pair.client.connections()) c->SendFeedbackPacket(false);
    for (const auto& c : pair.server.connections()) c->SendFeedbackPacket(false);
    if (!pair.Pump([&] { return known(pair.client) && known(pair.server); })) return false;
    // Loopback carries large datagrams: an MTU as a measurement would find keeps 1400-byte
    // packets whole.
    if (mtu != 0) {
      for (const auto& c : pair.client.connections()) c->SetUnencryptedMtuForTesting(mtu);
      for (const auto& c : pair.server.connections()) c->SetUnencryptedMtuForTesting(mtu);
    }
    pair.client.UpdateWriteConnections(true, 1500, 0);
    pair.server.UpdateWriteConnections(true, 1500, 0);
    return true;
  }

  // Sends `count` packets of one flow of `payload` bytes; a refused packet is offered again
  // after the loop ran (at most 200 times per packet). The number sent.
  int SendFlow(ChannelLoopbackPair& pair, int count, size_t payload) {
    FlowManager flows;
    int sent = 0;
    for (int i = 0; i < count; ++i) {
      const Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, Bytes(payload, 3)));
      auto packet = brevanto_test::PacketWith(ip);
      flows.AssignFlow(packet.get(), nullptr);
      for (int attempt = 0; attempt < 200; ++attempt) {
        if (pair.client.SendPacket(packet.get()) == 0) {
          ++sent;
          break;
        }
        thread_.ProcessMessages(1);
        clock_.AdvanceTimeMillis(1);
      }
      thread_.ProcessMessages(0);
    }
    return sent;
  }

  static bool Drained(const BrevantoTransportChannel& channel) {
    if (channel.sent_queue().size() != 0) return false;
    return std::all_of(channel.connections().begin(), channel.connections().end(),
                       [](const auto& c) { return c->BytesInFlight() == 0; });
  }

  // Nothing in flight on the client's connections whose server end still exists (the test
  // server keeps one connection per port and prunes the other after a while).
  static bool DrainedTowardsPeer(const BrevantoTransportChannel& client, const BrevantoTransportChannel& server) {
    return std::all_of(client.connections().begin(), client.connections().end(), [&](const auto& c) {
      return server.GetConnectionById(c->RemoteId()) == nullptr || c->BytesInFlight() == 0;
    });
  }

  static void ExpectInOrderOnce(const std::vector<uint16_t>& delivered, int count) {

    ASSERT_EQ(delivered.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(delivered[i], static_cast<uint16_t>(i + 1)) << "position " << i;
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
};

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
  ASSERT_TRUE(
      pair.Pump([&] { return recorder.sequences.size() >= kCount && DrainedTowardsPeer(pair.client, pair.server); }))
      << recorder.sequences.size() << " delivered";
  // Each packet once; the order across the two links is the receiving buffer's business.
  std::vector<uint16_t> sorted = recorder.sequences;
  std::sort(sorted.begin(), sorted.end());
  ExpectInOrderOnce(sorted, kCount);
  EXPECT_EQ(recorder.redundant, kCount) << "every delivered packet carries the redundant flag";
  // The packet itself on the best link, a pool copy on the other.
  EXPECT_EQ(pair.client.session_stats().redundant_packets_sent_, static_cast<uint64_t>(2 * kCount));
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
