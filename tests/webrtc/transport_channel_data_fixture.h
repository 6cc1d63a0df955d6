#ifndef TESTS_WEBRTC_TRANSPORT_CHANNEL_DATA_FIXTURE_H_
#define TESTS_WEBRTC_TRANSPORT_CHANNEL_DATA_FIXTURE_H_

// A loopback channel pair ready for data: both sides usable, ids learned, write lists built.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/packet.h"
#include "net/base/flow_manager.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {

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

class ChannelDataFixture : public ::testing::Test {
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

}  // namespace brevanto

#endif  // TESTS_WEBRTC_TRANSPORT_CHANNEL_DATA_FIXTURE_H_
