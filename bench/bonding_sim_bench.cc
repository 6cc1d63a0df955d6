// A simulation of the bonding scheduler: the loopback channel pair over the link model
// ("udp", one connection per link, links of the ALWAYS priority) on the fake clock. Nothing
// is hand-set: no rate limits on the connections, no saved weights. Each case runs 5 s of
// warm-up, then 60 s measured, in each direction.
// BM_BondingSim_Goodput_*: a saturating source that stops when SendPacket refuses and tries again on the
// next millisecond (the packet handler waits for the connection-available signal the same
// way); counter goodput_pct = in-order bytes delivered as a share of the summed link rates.
// BM_BondingSim_Delay_*: a source at 80 % of the summed rates; counters p50/p95/p99_ms = (source to
// SignalReadPacket) minus the fastest link's one-way delay, goal_ms = the links' delay
// difference + 10 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "net/base/flow_manager.h"
#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "support/link_model.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

constexpr size_t kPayload = 1200;
constexpr int64_t kWarmupMs = 5000;
constexpr int64_t kMeasureMs = 60000;

struct SimLink {
  double mbps;
  int delay_ms;
  double loss;
};

struct SimCase {
  const char* name;
  std::vector<SimLink> links;
};

const std::vector<SimCase>& Cases() {
  static const std::vector<SimCase> cases = {
      {"2 equal", {{20, 20, 0}, {20, 20, 0}}},
      {"50+10 at 20 ms", {{50, 20, 0}, {10, 20, 0}}},
      {"20+20 at 10/60 ms", {{20, 10, 0}, {20, 60, 0}}},
      {"3 mixed", {{30, 10, 0}, {20, 25, 0}, {10, 40, 0}}},
      {"4 mixed", {{40, 10, 0}, {20, 20, 0}, {10, 35, 0}, {5, 50, 0}}},
      {"1 % loss on one link", {{20, 20, 0}, {20, 20, 0.01}}},
  };
  return cases;
}

// Receive times of the packets a channel delivers, by flow sequence number.
class Arrivals : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit Arrivals(BrevantoTransportChannel& channel) {
    channel.SignalReadPacket.connect(this, &Arrivals::OnRead);
  }
  void OnRead(BrevantoTransportChannel*, Packet* packet, int*) {
    const int64_t now = rtc::TimeMicros();
    if (now >= measure_from_us && now < measure_until_us) bytes += packet->GetPayloadLength();
    auto it = sent_at_us.find(packet->GetFlowSequenceNumber());
    if (it != sent_at_us.end()) {
      if (it->second >= measure_from_us) delays_ms.push_back(static_cast<double>(now - it->second) / 1000.0);
      sent_at_us.erase(it);
    }
  }
  int64_t measure_from_us = 0;
  int64_t measure_until_us = 0;
  uint64_t bytes = 0;
  std::map<uint16_t, int64_t> sent_at_us;
  std::vector<double> delays_ms;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

// Runs one case; `load` 0 saturates, otherwise the share of the summed rates to offer.
void RunCase(benchmark::State& state, ConnectionChooserType mode, double load) {
  const SimCase& sim = Cases()[static_cast<size_t>(state.range(0))];
  const bool upload = state.range(1) == 0;
  const size_t n = sim.links.size();
  rtc::ScopedFakeClock clock;
  brevanto_test::LinkModelSocketServer links(7);
  brevanto_test::LinkModelThread thread(&links);
  // Ports come from 20000 on: the server's n ports first, then the client's, one per link.
  std::vector<brevanto_test::ChannelLoopbackPair::Link> client_links;
  std::vector<brevanto_test::ChannelLoopbackPair::Link> server_links;
  for (size_t i = 0; i < n; ++i) {
    client_links.push_back({"link-" + std::to_string(i), "127.0.0." + std::to_string(i + 1)});
    server_links.push_back({"srv", "127.0.0.1"});
  }
  for (size_t c = 0; c < n; ++c) {
    const rtc::SocketAddress client_address("127.0.0." + std::to_string(c + 1), static_cast<int>(20000 + n + c));
    for (size_t s = 0; s < n; ++s) {
      const rtc::SocketAddress server_address("127.0.0.1", static_cast<int>(20000 + s));
      brevanto_test::LinkSpec spec;
      if (c != s) {
        spec.blackhole = true;
      } else {
        spec.rate_bps = sim.links[c].mbps * 1e6;
        spec.delay_ms = sim.links[c].delay_ms;
        spec.loss = sim.links[c].loss;
      }
      links.SetLink(client_address, server_address, spec);
      links.SetLink(server_address, client_address, spec);
    }
  }
  brevanto_test::ChannelLoopbackPair pair(thread, clock, client_links, server_links);
  if (!pair.ConnectBoth() || !pair.Pump([&] {
        return pair.client.usable_connections().size() == n && pair.server.usable_connections().size() == n;
      })) {
    state.SkipWithError("the pair did not connect");
    return;
  }
  pair.client.SetConnectionChooserType(mode);
  pair.server.SetConnectionChooserType(mode);
  BrevantoTransportChannel& source = upload ? static_cast<BrevantoTransportChannel&>(pair.client)
                                            : static_cast<BrevantoTransportChannel&>(pair.server);
  BrevantoTransportChannel& sink = upload ? static_cast<BrevantoTransportChannel&>(pair.server)
                                          : static_cast<BrevantoTransportChannel&>(pair.client);
  Arrivals arrivals(sink);
  double summed_bps = 0;
  int fastest_ms = 1 << 30;
  int slowest_ms = 0;
  for (const SimLink& l : sim.links) {
    summed_bps += l.mbps * 1e6;
    fastest_ms = std::min(fastest_ms, l.delay_ms);
    slowest_ms = std::max(slowest_ms, l.delay_ms);
  }
  const brevanto_test::Bytes ip = brevanto_test::IPv4(
      brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, brevanto_test::Bytes(kPayload, 3)));
  FlowManager flows;
  const double packets_per_ms = load > 0 ? load * summed_bps / 8.0 / static_cast<double>(ip.size()) / 1000.0 : 0;
  double credit = 0;
  uint64_t refused = 0;
  for (auto _ : state) {
    const int64_t start_us = rtc::TimeMicros();
    arrivals.measure_from_us = start_us + kWarmupMs * 1000;
    arrivals.measure_until_us = arrivals.measure_from_us + kMeasureMs * 1000;
    for (int64_t ms = 0; ms < kWarmupMs + kMeasureMs; ++ms) {
      int budget = 0;
      if (load > 0) {
        credit += packets_per_ms;
        budget = static_cast<int>(credit);
        credit -= budget;
      } else {
        budget = static_cast<int>(summed_bps / 8.0 / static_cast<double>(ip.size()) / 1000.0 * 2) + 2;
      }
      for (int i = 0; i < budget; ++i) {
        rtc::scoped_refptr<Packet> packet(PacketManager.GetPacket(ip.size()));
        if (!packet) break;
        std::memcpy(packet->GetPacketPayload(), ip.data(), ip.size());
        packet->SetPayloadLength(ip.size());
        packet->SetFlags(0);
        flows.AssignFlow(packet.get(), nullptr);
        const uint16_t sequence = packet->GetFlowSequenceNumber();
        if (source.SendPacket(packet.get()) != 0) {
          ++refused;
          break;  // blocked: the source waits for the next millisecond
        }
        if (load > 0) arrivals.sent_at_us[sequence] = rtc::TimeMicros();
      }
      thread.ProcessMessages(0);
      clock.AdvanceTimeMicros(1000);
      thread.ProcessMessages(0);
    }
  }
  const double offered_bytes = summed_bps / 8.0 * static_cast<double>(kMeasureMs) / 1000.0;
  if (load == 0) {
    state.counters["goodput_pct"] = 100.0 * static_cast<double>(arrivals.bytes) / offered_bytes;
  } else {
    state.counters["p50_ms"] = Percentile(arrivals.delays_ms, 0.50) - fastest_ms;
    state.counters["p95_ms"] = Percentile(arrivals.delays_ms, 0.95) - fastest_ms;
    state.counters["p99_ms"] = Percentile(arrivals.delays_ms, 0.99) - fastest_ms;
    state.counters["goal_ms"] = slowest_ms - fastest_ms + 10;
    state.counters["samples"] = static_cast<double>(arrivals.delays_ms.size());
  }
  state.counters["refused"] = static_cast<double>(refused);
  // Datagrams the links dropped (full drop-tail buffers, random loss, crossed pairs).
  state.counters["link_drops"] = static_cast<double>(links.dropped());
  state.SetLabel(std::string(sim.name) + (upload ? ", up" : ", down"));
}

void BM_BondingSim_Goodput_Speed(benchmark::State& state) { RunCase(state, CHOOSER_SPEED, 0); }
void BM_BondingSim_Goodput_Streaming(benchmark::State& state) { RunCase(state, CHOOSER_STREAMING, 0); }
void BM_BondingSim_Goodput_Redundant(benchmark::State& state) { RunCase(state, CHOOSER_REDUNDANT, 0); }
void BM_BondingSim_Delay_Speed(benchmark::State& state) { RunCase(state, CHOOSER_SPEED, 0.8); }
void BM_BondingSim_Delay_Streaming(benchmark::State& state) { RunCase(state, CHOOSER_STREAMING, 0.8); }

void AllCases(benchmark::internal::Benchmark* b) {
  for (int c = 0; c < static_cast<int>(Cases().size()); ++c) {
    for (int direction = 0; direction < 2; ++direction) b->Args({c, direction});
  }
  b->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK(BM_BondingSim_Goodput_Speed)->Apply(AllCases);
BENCHMARK(BM_BondingSim_Goodput_Streaming)->Apply(AllCases);
BENCHMARK(BM_BondingSim_Goodput_Redundant)->Apply(AllCases);
BENCHMARK(BM_BondingSim_Delay_Speed)->Apply(AllCases);
BENCHMARK(BM_BondingSim_Delay_Streaming)->Apply(AllCases);

}  // namespace
}  // namespace brevanto
