// The channel's data path over the link model (in-memory datagrams, zero delay, no rate
// limit) on a fake clock: the client's SendPacket, the server's receipt, reordering and
// delivery, and the acknowledgement coming back to the client, per packet. The loopback
// pair keeps its DTLS encryption, so these figures include encrypting and decrypting every
// datagram once each way.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "app/stats/session_stats.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "bench/support/allocation_counter.h"
#include "net/base/flow_manager.h"
#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "support/link_model.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

class BenchDeliveries : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit BenchDeliveries(BrevantoTransportChannel& channel) {
    channel.SignalReadPacket.connect(this, &BenchDeliveries::OnRead);
  }
  void OnRead(BrevantoTransportChannel*, Packet*, int*) { ++count; }
  uint64_t count = 0;
};

void RunDataPath(benchmark::State& state, ConnectionChooserType mode) {
  const size_t payload = static_cast<size_t>(state.range(0));
  rtc::ScopedFakeClock clock;
  brevanto_test::LinkModelSocketServer links(1);
  brevanto_test::LinkModelThread thread(&links);
  brevanto_test::LinkSpec hole;
  hole.blackhole = true;
  // One connection per link (see the link-model test): cross pairs blackholed.
  links.SetLink(rtc::SocketAddress("127.0.0.1", 20002), rtc::SocketAddress("127.0.0.1", 20001), hole);
  links.SetLink(rtc::SocketAddress("127.0.0.1", 20001), rtc::SocketAddress("127.0.0.1", 20002), hole);
  links.SetLink(rtc::SocketAddress("127.0.0.2", 20003), rtc::SocketAddress("127.0.0.1", 20000), hole);
  links.SetLink(rtc::SocketAddress("127.0.0.1", 20000), rtc::SocketAddress("127.0.0.2", 20003), hole);
  brevanto_test::ChannelLoopbackPair pair(thread, clock, 2, 2);
  if (!pair.ConnectBoth() || !pair.Pump([&] {
        return pair.client.usable_connections().size() == 2 && pair.server.usable_connections().size() == 2;
      })) {
    state.SkipWithError("the pair did not connect");
    return;
  }
  for (const auto& c : pair.client.connections()) c->SetUnencryptedMtuForTesting(4000);
  for (const auto& c : pair.server.connections()) c->SetUnencryptedMtuForTesting(4000);
  pair.client.UpdateConnectionChooserType(mode);
  pair.client.UpdateWriteConnections(true, 1500, 0);
  pair.server.UpdateWriteConnections(true, 1500, 0);
  BenchDeliveries deliveries(pair.server);
  FlowManager flows;
  const brevanto_test::Bytes ip =
      brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, brevanto_test::Bytes(payload, 3)));
  uint64_t sent = 0;
  uint64_t refused = 0;
  const int64_t allocations_before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    // A pool packet per packet, as the tunnel reader hands them over.
    rtc::scoped_refptr<Packet> packet(PacketManager.GetPacket(ip.size()));
    if (!packet) {
      state.SkipWithError("packet pool exhausted");
      break;
    }
    std::memcpy(packet->GetPacketPayload(), ip.data(), ip.size());
    packet->SetPayloadLength(ip.size());
    packet->SetFlags(0);
    flows.AssignFlow(packet.get(), nullptr);
    if (pair.client.SendPacket(packet.get()) == 0) {
      ++sent;
    } else {
      ++refused;
    }
    thread.ProcessMessages(0);
    clock.AdvanceTimeMicros(100);
  }
  const int64_t allocations = brevanto_bench::AllocationCount() - allocations_before;
  state.counters["delivered"] = static_cast<double>(deliveries.count);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["in_flight"] = static_cast<double>(pair.client.sent_queue().size());
  state.counters["allocs_per_packet"] = sent ? static_cast<double>(allocations) / static_cast<double>(sent) : 0;
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * payload));
}

void BM_DataPath_Speed(benchmark::State& state) { RunDataPath(state, CHOOSER_SPEED); }
void BM_DataPath_Redundant(benchmark::State& state) { RunDataPath(state, CHOOSER_REDUNDANT); }

BENCHMARK(BM_DataPath_Speed)->Arg(1400)->Arg(100)->Iterations(20000);
BENCHMARK(BM_DataPath_Redundant)->Arg(1400)->Iterations(20000);

}  // namespace
}  // namespace brevanto
