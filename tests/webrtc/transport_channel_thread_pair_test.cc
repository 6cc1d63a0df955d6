// The loopback pair with each channel on a thread of its own (the server's with its own socket
// server), over two real loopback links, DTLS on, the real clock: one flow of N packets arrives
// exactly once each and in order, and each channel's connections use its own path-MTU
// manager.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "net/base/flow_manager.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

using brevanto_test::ChannelLoopbackPair;

// The flow sequence numbers the server's channel delivers, in delivery order; written on the
// server's thread, read on the test's.
class SequenceRecorder : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void OnRead(BrevantoTransportChannel*, Packet* packet, int*) {
    std::lock_guard<std::mutex> lock(mutex_);
    sequences_.push_back(packet->GetFlowSequenceNumber());
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sequences_.size();
  }
  std::vector<uint16_t> sequences() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sequences_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint16_t> sequences_;
};

bool AllUsable(const BrevantoTransportChannel& channel) {
  return channel.connections().size() == 2 && channel.usable_connections().size() == 2;
}

TEST(ChannelThreadPairTest, OneFlowArrivesExactlyOnceInOrderWithTheServerOnItsOwnThread) {
  // Nothing reads this clock: both channels run on the real one.
  rtc::FakeClock unused_clock;
  rtc::AutoThread thread;
  ChannelLoopbackPair pair(thread, unused_clock, 2, 1, ChannelLoopbackPair::ServerThread::kOwn);
  ASSERT_FALSE(pair.server_thread().IsCurrent());
  // Each channel's connections measure the path MTU through their own channel's manager, on
  // their own thread (one process-wide manager would be called from both threads).
  MtuDetectRequestManager* client_manager = BrevantoConnection::GetMtuRequestManager();
  EXPECT_NE(client_manager, nullptr);
  EXPECT_NE(client_manager, pair.OnServer([] { return BrevantoConnection::GetMtuRequestManager(); }));
  ASSERT_TRUE(pair.ConnectBoth()) << "no loopback UDP socket";
  ASSERT_TRUE(pair.Pump([&] { return AllUsable(pair.client) && pair.OnServer([&] { return AllUsable(pair.server); }); }));
  for (const auto& c : pair.client.connections()) c->SetUnencryptedMtuForTesting(4000);
  pair.OnServer([&] {
    for (const auto& c : pair.server.connections()) c->SetUnencryptedMtuForTesting(4000);
  });
  pair.client.UpdateWriteConnections(true, 1500, 0);

  SequenceRecorder recorder;
  pair.OnServer([&] { pair.server.SignalReadPacket.connect(&recorder, &SequenceRecorder::OnRead); });

  constexpr size_t kPackets = 3000;
  // Few enough in flight that the kernel's receive buffers never overflow, even while a
  // loaded machine keeps the server's thread from reading (with its acknowledgements and
  // control packets beside them): the test is about what the channels do, not about loss.
  constexpr size_t kMaxInFlight = 16;
  FlowManager flows;
  const brevanto_test::Bytes ip =
      brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, brevanto_test::Bytes(1400, 3)));
  std::vector<uint16_t> sent_sequences;
  // A bound a loaded machine running the sanitizers meets; a quiet one takes a second or two.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (size_t i = 0; i < kPackets && std::chrono::steady_clock::now() < deadline; ++i) {
    rtc::scoped_refptr<Packet> packet(PacketManager.GetPacket(ip.size()));
    ASSERT_TRUE(packet);
    std::memcpy(packet->GetPacketPayload(), ip.data(), ip.size());
    packet->SetPayloadLength(ip.size());
    packet->SetFlags(0);
    flows.AssignFlow(packet.get(), nullptr);
    bool sent = false;
    while (!sent && std::chrono::steady_clock::now() < deadline) {
      if (sent_sequences.size() - recorder.count() < kMaxInFlight && pair.client.SendPacket(packet.get()) == 0) {
        sent = true;
        sent_sequences.push_back(packet->GetFlowSequenceNumber());
      }
      thread.ProcessMessages(sent ? 0 : 1);
    }
  }
  ASSERT_EQ(sent_sequences.size(), kPackets) << "the client could not send them all in time";
  while (recorder.count() < kPackets && std::chrono::steady_clock::now() < deadline) thread.ProcessMessages(2);

  const std::vector<uint16_t> delivered = recorder.sequences();
  EXPECT_EQ(delivered, sent_sequences);
  // Teardown happens while the server's thread still runs; the slot goes first.
  pair.OnServer([&] { pair.server.SignalReadPacket.disconnect(&recorder); });
}

}  // namespace
}  // namespace brevanto
