// A simulation of the bonding scheduler: the loopback channel pair over the link model
// ("udp", one connection per link, links of the ALWAYS priority) on the fake clock. Nothing
// is hand-set: no rate limits on the connections, no saved weights. Each case runs 5 s of
// warm-up, then 60 s measured, in each direction. As the packet handler's housekeeping does,
// the run recomputes the byte rates of all connections once a simulated second.
// The source keeps a queue that stands for the tunnel device's: as in the packet handler, a
// packet SendPacket refuses gives its flow number back and stays at the head, and the source
// sends nothing more until the channel raises its connection-available signal.
// BM_BondingSim_Goodput_*: a saturating source; counter goodput_pct = in-order bytes
// delivered as a share of the summed link rates; p50/p99_sent_ms = from SendPacket to
// SignalReadPacket, minus the fastest link's one-way delay (the links' queues and the wait in
// the reordering buffer).
// BM_BondingSim_Delay_*: a source at 80 % of the summed rates; counters p50/p95/p99_ms =
// (source to SignalReadPacket) minus the fastest link's one-way delay, goal_ms = the links'
// delay difference + 10 ms; p99_queue_ms / p99_sent_ms = the mean parts of the slowest 1 %:
// waiting in the source's queue (refused sends), and from SendPacket to SignalReadPacket (links
// and reordering buffer, less the fastest link's delay).
// BM_BondingSim_Failover_Speed: the saturating source; 5 s into the measurement the first
// link goes dark both ways, and 15 s follow. Counters, against the surviving links' summed
// rate: fo_min_pct (the lowest second after the cut), fo_90_s (seconds after the cut until
// the first second at 90 % or more; 99 when none) and fo_tail_pct (the last 5 s).
// Counters of causes: link_drops, refused, blocked_pct (measured time the source waited for
// the signal), retx (retransmissions the source sent, each copy counted) and retx_pct (their
// share of the source's data packets), stalled_s (measured seconds with a source connection
// whose oldest in-flight record is 2 s old), early_drop_pct (buffer overflows in the 5 s
// warm-up per data packet sent in it). BREVANTO_SIM_TRACE=1 prints both sides once a
// simulated second (=2 also the engine's info log lines; =3 also what the source connections'
// in-flight records are; =4 also, each millisecond of the 31st second, the far end's gap state
// beside the records held for it).
// The console prints counters with SI prefixes, small ones too: retx_pct=803u is 0.0008 %
// (m a thousandth, u a millionth), which retx beside it shows as a couple of packets;
// --benchmark_format=json gives the plain values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/packet_sequence_info.h"
#include "base/synchronizedratetracker.h"
#include "base/timefunc.h"
#include "net/base/flow_manager.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "support/link_model.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/connection_chooser.h"
#include "tests/webrtc/brevanto_connection_test_peer.h"

namespace brevanto {
namespace {

constexpr size_t kPayload = 1200;
constexpr int64_t kWarmupMs = 5000;
constexpr int64_t kMeasureMs = 60000;
// The failover run: the cut this far into the measurement, then this long after it.
constexpr int64_t kCutAfterMs = 5000;
constexpr int64_t kAfterCutMs = 15000;
constexpr uint16_t kStalledMs = 2000;

struct SimLink {
  double mbps;
  int delay_ms;
  double loss;
};

struct SimCase {
  const char* name;
  std::vector<SimLink> links;
  // Each link's drop-tail buffer, in milliseconds at its rate.
  int buffer_ms = 50;
};

const std::vector<SimCase>& Cases() {
  static const std::vector<SimCase> cases = {
      {"2 equal", {{20, 20, 0}, {20, 20, 0}}},
      {"50+10 at 20 ms", {{50, 20, 0}, {10, 20, 0}}},
      {"20+20 at 10/60 ms", {{20, 10, 0}, {20, 60, 0}}},
      {"3 mixed", {{30, 10, 0}, {20, 25, 0}, {10, 40, 0}}},
      {"4 mixed", {{40, 10, 0}, {20, 20, 0}, {10, 35, 0}, {5, 50, 0}}},
      {"1 % loss on one link", {{20, 20, 0}, {20, 20, 0.01}}},
      {"3 mixed, 250 ms buffers", {{30, 10, 0}, {20, 25, 0}, {10, 40, 0}}, 250},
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
    if (now >= measure_from_us && now < measure_until_us) {
      bytes += packet->GetPayloadLength();
      const size_t second = static_cast<size_t>((now - measure_from_us) / 1000000);
      if (per_second.size() <= second) per_second.resize(second + 1);
      per_second[second] += packet->GetPayloadLength();
    }
    auto it = sent_at_us.find(packet->GetFlowSequenceNumber());
    if (it != sent_at_us.end()) {
      if (it->second >= measure_from_us) {
        delays_ms.push_back(static_cast<double>(now - it->second) / 1000.0);
        // Where the delay was spent: the source's queue (refused sends), and the channels and
        // links from SendPacket on.
        const auto handed = handed_at_us.find(packet->GetFlowSequenceNumber());
        const int64_t handed_us = handed != handed_at_us.end() ? handed->second : it->second;
        const double queued = static_cast<double>(handed_us - it->second) / 1000.0;
        parts.push_back({delays_ms.back(), queued});
      }
      sent_at_us.erase(it);
      handed_at_us.erase(packet->GetFlowSequenceNumber());
    }
  }
  struct Parts {
    double total, queued;
  };
  int64_t measure_from_us = 0;
  int64_t measure_until_us = 0;
  uint64_t bytes = 0;
  // Bytes delivered in each measured second.
  std::vector<uint64_t> per_second;
  std::map<uint16_t, int64_t> sent_at_us;
  // When the channel took each packet (SendPacket returned 0).
  std::map<uint16_t, int64_t> handed_at_us;
  std::vector<double> delays_ms;
  std::vector<Parts> parts;
};

// The packet handler's view of the channel: blocked from a refused send until the channel
// raises its connection-available signal (with either value).
class BlockedGate : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit BlockedGate(BrevantoTransportChannel& channel) {
    channel.SignalConnectionAvailable.connect(this, &BlockedGate::OnConnectionAvailable);
  }
  void OnConnectionAvailable(bool) { blocked = false; }
  bool blocked = false;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

// One line per simulated second, then each source connection (its congestion state: estimate,
// bytes in flight against window and cap, pacing rate and credit, packets taken as lost and
// retransmissions sent; the age of its oldest in-flight record; its usage line) and each sink
// connection (its receive tracker).
void Trace(int64_t ms, const brevanto_test::LinkModelSocketServer& links, uint64_t refused, const Arrivals& arrivals,
           const BrevantoTransportChannel& source, const BrevantoTransportChannel& sink) {
  std::printf("t=%lld s drops=%llu refused=%llu delivered=%llu\n", static_cast<long long>(ms / 1000 + 1),
              static_cast<unsigned long long>(links.dropped()), static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(arrivals.bytes));
  for (BrevantoConnection* c : source.usable_connections()) {
    const uint32_t cap = c->InflightCap();
    std::printf("  id=%d est=%.2f Mbps inflight=%u window=%u cap=%lld pace=%u B/s credit=%lld lost=%llu retx=%llu\n",
                c->Id(), c->GetEstimatedMbps(), c->BytesInFlight(), c->GetConnectionWeight(),
                cap == 0xFFFFFFFFu ? -1LL : static_cast<long long>(cap), c->PacingRate(),
                static_cast<long long>(c->PacerCredit()), static_cast<unsigned long long>(c->packets_taken_as_lost()),
                static_cast<unsigned long long>(c->retransmits_sent()));
    const PacketSequenceInfo* oldest = source.sent_queue().GetConnectionFirstInflight(c->Id());
    std::printf("  oldest=%d sn=%d sent=%llu data=%llu retx=%llu %s\n",
                oldest ? static_cast<uint16_t>(LatencyClock() - oldest->tx_time) : -1,
                oldest ? oldest->connection_sequence_number : -1,
                static_cast<unsigned long long>(c->sent_total_packets()),
                static_cast<unsigned long long>(c->user_packets_sent()),
                static_cast<unsigned long long>(c->retransmits_sent()), c->usageString().c_str());
  }
  // With BREVANTO_SIM_TRACE=3: what each source connection's in-flight records are, by kind,
  // in bytes: taken as lost (out of the count), first sends the far end already has, first
  // sends waiting for a retransmission, other first sends, this connection's own resends and
  // resends it carries for another one (and of the first sends the far end has, those older
  // than the minimum round trip and 20 ms); the count beside the records' sum shows whether
  // the count holds bytes of no record.
  const char* detail = std::getenv("BREVANTO_SIM_TRACE");
  if (detail && std::strcmp(detail, "3") == 0) {
    for (BrevantoConnection* c : source.usable_connections()) {
      std::vector<uint16_t> ahead;
      uint16_t in_order = 0;
      bool have_sink = false;
      for (BrevantoConnection* s : sink.usable_connections()) {
        if (s->RemoteId() != c->Id()) continue;
        ConnectionSequenceTracker& t = BrevantoConnectionTestPeer(*s).tracker();
        in_order = t.last_in_order();
        t.get_queued_received(ahead, 65536);
        have_sink = true;
      }
      uint64_t lost = 0, received = 0, pending = 0, link = 0, own_resend = 0, carried = 0, counted = 0;
      uint64_t old = 0, received_late = 0;
      const uint16_t now = LatencyClock();
      const uint16_t min_rtt = c->bbr_min_rtt();
      if (const InflightList* list = source.sent_queue().inflight_find(c->Id())) {
        for (const PacketSequenceInfo* r : *list) {
          const uint64_t bytes = r->length;
          if (r->sent_queue_mark & MultiFlowSentQueue::kTakenAsLostMark) {
            lost += bytes;
            continue;
          }
          counted += bytes;
          if (static_cast<uint16_t>(now - r->tx_time) > 2 * min_rtt + 20) old += bytes;
          const uint16_t sn = r->connection_sequence_number;
          if (r->flags & Packet::RETRANSMIT_PACKET) {
            (r->origin_conn_id == c->Id() ? own_resend : carried) += bytes;
          } else if (have_sink && (!Packet::IsUint16LaterThan(sn, in_order) ||
                                   std::find(ahead.begin(), ahead.end(), sn) != ahead.end())) {
            received += bytes;
            if (static_cast<uint16_t>(now - r->tx_time) > min_rtt + 20) received_late += bytes;
          } else if (source.HavePendingRetransmission(c->Id(), sn)) {
            pending += bytes;
          } else {
            link += bytes;
          }
        }
      }
      std::printf("  records id=%d count=%u sum=%llu lost=%llu received=%llu pending=%llu link=%llu own_resend=%llu "
                  "carried=%llu older_2rtt=%llu received_late=%llu min_rtt=%u\n",
                  c->Id(), c->BytesInFlight(), static_cast<unsigned long long>(counted),
                  static_cast<unsigned long long>(lost), static_cast<unsigned long long>(received),
                  static_cast<unsigned long long>(pending), static_cast<unsigned long long>(link),
                  static_cast<unsigned long long>(own_resend), static_cast<unsigned long long>(carried),
                  static_cast<unsigned long long>(old), static_cast<unsigned long long>(received_late), min_rtt);
    }
  }
  for (BrevantoConnection* c : sink.usable_connections()) {
    ConnectionSequenceTracker& t = BrevantoConnectionTestPeer(*c).tracker();
    std::printf("  sink id=%d remote=%d in_order=%u rx=%u queued=%llu lost=%llu\n", c->Id(), c->RemoteId(),
                t.last_in_order(), t.last_rx(), static_cast<unsigned long long>(t.gap_queued()),
                static_cast<unsigned long long>(t.num_lost()));
  }
}

// With BREVANTO_SIM_TRACE=4, each millisecond of the 31st second: per source connection, the
// far end's in-order point, highest number and numbers held past a gap, and this side's count,
// first record and records the far end holds past its in-order point.
void TraceMs(int64_t ms, const BrevantoTransportChannel& source, const BrevantoTransportChannel& sink) {
  for (BrevantoConnection* c : source.usable_connections()) {
    std::vector<uint16_t> ahead;
    uint16_t in_order = 0, rx = 0;
    for (BrevantoConnection* s : sink.usable_connections()) {
      if (s->RemoteId() != c->Id()) continue;
      ConnectionSequenceTracker& t = BrevantoConnectionTestPeer(*s).tracker();
      in_order = t.last_in_order();
      rx = t.last_rx();
      t.get_queued_received(ahead, 65536);
    }
    int first = -1, held_ahead = 0, held_in_order = 0;
    if (const InflightList* list = source.sent_queue().inflight_find(c->Id())) {
      for (const PacketSequenceInfo* r : *list) {
        if (r->sent_queue_mark & MultiFlowSentQueue::kTakenAsLostMark) continue;
        if (r->flags & Packet::RETRANSMIT_PACKET) continue;
        const uint16_t sn = r->connection_sequence_number;
        if (first < 0) first = sn;
        if (!Packet::IsUint16LaterThan(sn, in_order)) ++held_in_order;
        else if (std::find(ahead.begin(), ahead.end(), sn) != ahead.end()) ++held_ahead;
      }
    }
    std::printf("ms=%lld id=%d count=%u first=%d sink in_order=%u rx=%u ahead=%zu; held in_order=%d ahead=%d\n",
                static_cast<long long>(ms), c->Id(), c->BytesInFlight(), first, in_order, rx, ahead.size(),
                held_in_order, held_ahead);
  }
}

// Runs one case; `load` 0 saturates, otherwise the share of the summed rates to offer;
// `failover` cuts the first link (see above).
void RunCase(benchmark::State& state, ConnectionChooserType mode, double load, bool failover = false) {
  const int64_t measure_ms = failover ? kCutAfterMs + kAfterCutMs : kMeasureMs;
  const SimCase& sim = Cases()[static_cast<size_t>(state.range(0))];
  const bool upload = state.range(1) == 0;
  const size_t n = sim.links.size();
  rtc::ScopedFakeClock clock;
  // BREVANTO_SIM_SEED picks another draw of the links' random losses and jitter.
  const char* seed = std::getenv("BREVANTO_SIM_SEED");
  brevanto_test::LinkModelSocketServer links(seed ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : 7);
  brevanto_test::LinkModelThread thread(&links);
  // Ports come from 20000 on: the server's n ports first, then the client's, one per link.
  std::vector<brevanto_test::ChannelLoopbackPair::Link> client_links;
  std::vector<brevanto_test::ChannelLoopbackPair::Link> server_links;
  for (size_t i = 0; i < n; ++i) {
    client_links.push_back({"link-" + std::to_string(i), "127.0.0." + std::to_string(i + 1)});
    // One server network per port: a connection that loses connectivity has its network mates
    // re-checked, which would take every link of the server down with the one that went dark.
    server_links.push_back({"srv-" + std::to_string(i), "127.0.0.1"});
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
        spec.buffer_ms = sim.buffer_ms;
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
  BlockedGate gate(source);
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
  struct Queued {
    rtc::scoped_refptr<Packet> packet;
    int64_t made_us;
  };
  std::deque<Queued> queue;
  uint64_t stalled_seconds = 0;
  uint64_t blocked_ms = 0;
  // Buffer overflows on the links and the source's data packets in the warm-up.
  uint64_t early_overflows = 0;
  uint64_t early_sent = 0;
  // BREVANTO_SIM_TRACE=1 prints both sides' connections once a simulated second; =2 also the
  // engine's info log lines (startup exits, mode changes).
  const char* trace_switch = std::getenv("BREVANTO_SIM_TRACE");
  const bool trace = trace_switch != nullptr;
  if (trace_switch && std::strcmp(trace_switch, "2") == 0) rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  for (auto _ : state) {
    const int64_t start_us = rtc::TimeMicros();
    arrivals.measure_from_us = start_us + kWarmupMs * 1000;
    arrivals.measure_until_us = arrivals.measure_from_us + measure_ms * 1000;
    for (int64_t ms = 0; ms < kWarmupMs + measure_ms; ++ms) {
      if (failover && ms == kWarmupMs + kCutAfterMs) {
        const rtc::SocketAddress client_address("127.0.0.1", static_cast<int>(20000 + n));
        const rtc::SocketAddress server_address("127.0.0.1", 20000);
        links.FindLinkSpec(client_address, server_address)->blackhole = true;
        links.FindLinkSpec(server_address, client_address)->blackhole = true;
      }
      int budget = 0;
      if (load > 0) {
        credit += packets_per_ms;
        budget = static_cast<int>(credit);
        credit -= budget;
      } else {
        budget = static_cast<int>(summed_bps / 8.0 / static_cast<double>(ip.size()) / 1000.0 * 2) + 2;
      }
      // The source's queue stands for the tunnel device's read queue: the saturating source
      // keeps it topped up, the paced one adds its share (bounded at a second's worth).
      const size_t cap = load > 0 ? static_cast<size_t>(packets_per_ms * 1000) + 1 : static_cast<size_t>(budget);
      for (int i = 0; i < budget && queue.size() < cap; ++i) {
        rtc::scoped_refptr<Packet> packet(PacketManager.GetPacket(ip.size()));
        if (!packet) break;
        std::memcpy(packet->GetPacketPayload(), ip.data(), ip.size());
        packet->SetPayloadLength(ip.size());
        packet->SetFlags(0);
        queue.push_back({packet, rtc::TimeMicros()});
      }
      if (gate.blocked && ms >= kWarmupMs) ++blocked_ms;
      while (!queue.empty() && !gate.blocked) {
        Packet* packet = queue.front().packet.get();
        flows.AssignFlow(packet, nullptr);
        const uint16_t sequence = packet->GetFlowSequenceNumber();
        // As the packet handler does: the choice learns how many packets of the flow wait
        // behind this one (the source is one flow).
        if (ConnectionChooser* chooser = source.GetConnectionChooser())
          chooser->SetFlowBacklog(static_cast<uint32_t>(queue.size() - 1));
        if (source.SendPacket(packet) != 0) {
          // Blocked: as the packet handler does, the packet gives its flow number back and
          // waits at the head of the queue until the channel signals that it can send.
          ++refused;
          gate.blocked = true;
          packet->SetFlowId(0);
          packet->SetFlowSequenceNumber(0);
          flows.RevertFlowSequence(packet->GetPacketFlowIdUInt(false));
          break;
        }
        // As the packet handler does: the flow's usage counts the packet. Without it the flow
        // never has sent bytes, and the first number after each wrap of its sequence numbers
        // would go out as a new flow's start, which the far end drops as a duplicate start.
        flows.TrackUsage(packet, false, false);
        arrivals.sent_at_us[sequence] = load > 0 ? queue.front().made_us : rtc::TimeMicros();
        arrivals.handed_at_us[sequence] = rtc::TimeMicros();
        queue.pop_front();
      }
      thread.ProcessMessages(0);
      clock.AdvanceTimeMicros(1000);
      // The packet handler's housekeeping recomputes every connection's byte rates once a
      // second; the connections' utilisation tests and feedback read those rates.
      if (ms % 1000 == 999) SynchronizedRateTracker::UpdateRates(ProcessTime32());
      thread.ProcessMessages(0);
      if (trace_switch && std::strcmp(trace_switch, "4") == 0 && ms >= 30000 && ms < 31000) TraceMs(ms, source, sink);
      if (ms == kWarmupMs - 1) {
        early_overflows = links.overflowed();
        for (BrevantoConnection* c : source.usable_connections()) early_sent += c->user_packets_sent();
      }
      if (ms % 1000 == 999) {
        // A connection whose oldest record has waited for 2 s is stalled: its window is full
        // of records no acknowledgement covers.
        bool stalled = false;
        for (BrevantoConnection* c : source.usable_connections()) {
          const PacketSequenceInfo* oldest = source.sent_queue().GetConnectionFirstInflight(c->Id());
          if (oldest && static_cast<uint16_t>(LatencyClock() - oldest->tx_time) >= kStalledMs) stalled = true;
        }
        if (stalled && ms >= kWarmupMs) ++stalled_seconds;
        if (trace) Trace(ms, links, refused, arrivals, source, sink);
      }
    }
  }
  uint64_t data_sent = 0;
  uint64_t retransmitted = 0;
  for (BrevantoConnection* c : source.usable_connections()) {
    data_sent += c->user_packets_sent();
    retransmitted += c->retransmits_sent();
  }
  const double offered_bytes = summed_bps / 8.0 * static_cast<double>(measure_ms) / 1000.0;
  if (failover) {
    const double surviving_bytes_per_s = (summed_bps - sim.links[0].mbps * 1e6) / 8.0;
    std::vector<uint64_t>& seconds = arrivals.per_second;
    seconds.resize(static_cast<size_t>(measure_ms / 1000));
    const size_t cut = static_cast<size_t>(kCutAfterMs / 1000);
    double lowest = 1e300;
    double tail = 0;
    int to_90 = 99;
    for (size_t i = cut; i < seconds.size(); ++i) {
      const double share = 100.0 * static_cast<double>(seconds[i]) / surviving_bytes_per_s;
      lowest = std::min(lowest, share);
      if (to_90 == 99 && share >= 90) to_90 = static_cast<int>(i - cut) + 1;
      if (i + 5 >= seconds.size()) tail += share / 5;
      if (std::getenv("BREVANTO_SIM_TRACE")) std::printf("after the cut, second %zu: %.1f %%\n", i - cut + 1, share);
    }
    state.counters["fo_min_pct"] = lowest;
    state.counters["fo_90_s"] = to_90;
    state.counters["fo_tail_pct"] = tail;
  } else if (load == 0) {
    state.counters["goodput_pct"] = 100.0 * static_cast<double>(arrivals.bytes) / offered_bytes;
    // From SendPacket to delivery in order, beyond the fastest link's delay: the links' queues
    // and the wait in the reordering buffer, which a flow inside the tunnel sees as delay.
    state.counters["p50_sent_ms"] = Percentile(arrivals.delays_ms, 0.50) - fastest_ms;
    state.counters["p99_sent_ms"] = Percentile(arrivals.delays_ms, 0.99) - fastest_ms;
  } else {
    state.counters["p50_ms"] = Percentile(arrivals.delays_ms, 0.50) - fastest_ms;
    state.counters["p95_ms"] = Percentile(arrivals.delays_ms, 0.95) - fastest_ms;
    state.counters["p99_ms"] = Percentile(arrivals.delays_ms, 0.99) - fastest_ms;
    state.counters["goal_ms"] = slowest_ms - fastest_ms + 10;
    state.counters["samples"] = static_cast<double>(arrivals.delays_ms.size());
    // The slowest 1 %: the mean of each part of their delay (source queue, then links and
    // connection beyond the fastest link's delay, reordering buffer).
    std::vector<Arrivals::Parts> slow = arrivals.parts;
    const size_t top = std::max<size_t>(1, slow.size() / 100);
    if (!slow.empty()) {
      std::nth_element(slow.begin(), slow.begin() + static_cast<std::ptrdiff_t>(top - 1), slow.end(),
                       [](const Arrivals::Parts& a, const Arrivals::Parts& b) { return a.total > b.total; });
      double queued = 0;
      double total = 0;
      for (size_t i = 0; i < top; ++i) {
        queued += slow[i].queued;
        total += slow[i].total;
      }
      state.counters["p99_queue_ms"] = queued / static_cast<double>(top);
      state.counters["p99_sent_ms"] = (total - queued) / static_cast<double>(top) - fastest_ms;
    }
  }
  state.counters["refused"] = static_cast<double>(refused);
  // Share of the measured milliseconds the source spent blocked, waiting for the signal.
  state.counters["blocked_pct"] = 100.0 * static_cast<double>(blocked_ms) / static_cast<double>(measure_ms);
  // Retransmissions the source sent, and their share of its data packets.
  state.counters["retx"] = static_cast<double>(retransmitted);
  state.counters["retx_pct"] =
      data_sent ? 100.0 * static_cast<double>(retransmitted) / static_cast<double>(data_sent) : 0;
  // Measured seconds in which a source connection was stalled (see above).
  state.counters["stalled_s"] = static_cast<double>(stalled_seconds);
  // Datagrams the links dropped (full drop-tail buffers, random loss, crossed pairs).
  state.counters["link_drops"] = static_cast<double>(links.dropped());
  // Buffer overflows in the first 5 s as a share of the source's data packets sent by then.
  state.counters["early_drop_pct"] =
      early_sent ? 100.0 * static_cast<double>(early_overflows) / static_cast<double>(early_sent) : 0;
  state.SetLabel(std::string(sim.name) + (upload ? ", up" : ", down"));
}

void BM_BondingSim_Goodput_Speed(benchmark::State& state) { RunCase(state, CHOOSER_SPEED, 0); }
void BM_BondingSim_Goodput_Streaming(benchmark::State& state) { RunCase(state, CHOOSER_STREAMING, 0); }
void BM_BondingSim_Goodput_Redundant(benchmark::State& state) { RunCase(state, CHOOSER_REDUNDANT, 0); }
void BM_BondingSim_Delay_Speed(benchmark::State& state) { RunCase(state, CHOOSER_SPEED, 0.8); }
void BM_BondingSim_Delay_Streaming(benchmark::State& state) { RunCase(state, CHOOSER_STREAMING, 0.8); }
void BM_BondingSim_Failover_Speed(benchmark::State& state) { RunCase(state, CHOOSER_SPEED, 0, true); }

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
BENCHMARK(BM_BondingSim_Failover_Speed)->Apply(AllCases);

}  // namespace
}  // namespace brevanto
