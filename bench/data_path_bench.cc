// The channel's data path over the link model (in-memory datagrams, zero delay, no rate
// limit) on a fake clock, one flow.
// BM_DataPath_*: the whole round per packet: the client's SendPacket, the server's receipt,
// reordering and delivery, and the acknowledgement coming back to the client. The loopback
// pair keeps its DTLS encryption here, so these figures include encrypting and decrypting
// every datagram once each way.
// BM_Split_*: the channel's own calls alone, unencrypted, with 2 and 4 connections (see
// RunSplit). BM_LinkModel_Datagram: the link model's share of each datagram sent.
// BM_RealSockets_OneFlow: the pair on real loopback sockets, DTLS on, the real clock.
// BM_RealSockets_ThreadPerChannel: the same with each channel on a thread of its own.
// BM_RealSockets_BareSendmmsg: the ceiling of those two: the same datagrams sent with bare
// sendmmsg calls to a loopback socket that a thread of its own reads with recvmmsg.
// BM_RealSockets_IdleLatency: one packet's send-to-delivery time on an idle link, with and
// without batched sends.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "bench/support/allocation_counter.h"
#include "net/base/flow_manager.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "support/link_model.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

// A pool packet holding `ip`, with its flow assigned, as the tunnel reader hands packets
// over; null when the pool is exhausted.
rtc::scoped_refptr<Packet> PoolPacket(const brevanto_test::Bytes& ip, FlowManager& flows) {
  rtc::scoped_refptr<Packet> packet(PacketManager.GetPacket(ip.size()));
  if (!packet) return packet;
  std::memcpy(packet->GetPacketPayload(), ip.data(), ip.size());
  packet->SetPayloadLength(ip.size());
  packet->SetFlags(0);
  flows.AssignFlow(packet.get(), nullptr);
  return packet;
}

class BenchDeliveries : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit BenchDeliveries(BrevantoTransportChannel& channel) {
    channel.SignalReadPacket.connect(this, &BenchDeliveries::OnRead);
  }
  void OnRead(BrevantoTransportChannel*, Packet*, int*) { ++count; }
  uint64_t count = 0;
};

// The global packet pool on for the scope, as the engine runs it, so that packets and the
// channel's copies are reused rather than made on the heap.
class PooledPackets {
 public:
  PooledPackets() { PacketManager.Init(true, PacketPool::DEFAULT); }
  ~PooledPackets() { PacketManager.Init(false, PacketPool::DEFAULT); }
  PooledPackets(const PooledPackets&) = delete;
  PooledPackets& operator=(const PooledPackets&) = delete;
};

// Both ends take the mode before they connect: each tells the other its algorithm in the
// session's first control messages, and one of another mode arriving late would switch the
// client back.
void SetMode(brevanto_test::ChannelLoopbackPair& pair, ConnectionChooserType mode) {
  pair.client.UpdateConnectionChooserType(mode);
  pair.server.UpdateConnectionChooserType(mode);
}

// The write connections' congestion control at the end of a run: estimate, pacing rate,
// window and minimum round trip (the largest of the connections').
void ReportCongestion(benchmark::State& state, BrevantoTransportChannel& channel) {
  double estimate_mbps = 0;
  double pacing_mbps = 0;
  double window_kb = 0;
  double in_flight_kb = 0;
  double min_rtt = 0;
  for (BrevantoConnection* c : channel.write_connections()) {
    estimate_mbps += c->GetEstimatedMbps();
    pacing_mbps += static_cast<double>(c->PacingRate()) * 8 / 1e6;
    window_kb += static_cast<double>(c->WeightedConnectionWeight()) / 1000;
    in_flight_kb += static_cast<double>(c->BytesInFlight()) / 1000;
    min_rtt = std::max(min_rtt, static_cast<double>(c->bbr_min_rtt()));
  }
  state.counters["estimate_Mbit_per_s"] = estimate_mbps;
  state.counters["pacing_Mbit_per_s"] = pacing_mbps;
  state.counters["window_kB"] = window_kb;
  state.counters["in_flight_kB"] = in_flight_kb;
  state.counters["min_rtt_ms"] = min_rtt;
}

bool KeptMode(benchmark::State& state, const brevanto_test::ChannelLoopbackPair& pair, ConnectionChooserType mode) {
  const ConnectionChooser* chooser = pair.client.GetConnectionChooser();
  if (chooser != nullptr && chooser->type == mode) return true;
  state.SkipWithError("the client left the measured mode during the run");
  return false;
}

void RunDataPath(benchmark::State& state, ConnectionChooserType mode) {
  const size_t payload = static_cast<size_t>(state.range(0));
  PooledPackets pool;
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
  SetMode(pair, mode);
  if (!pair.ConnectBoth() || !pair.Pump([&] {
        return pair.client.usable_connections().size() == 2 && pair.server.usable_connections().size() == 2;
      })) {
    state.SkipWithError("the pair did not connect");
    return;
  }
  for (const auto& c : pair.client.connections()) c->SetUnencryptedMtuForTesting(4000);
  for (const auto& c : pair.server.connections()) c->SetUnencryptedMtuForTesting(4000);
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
    rtc::scoped_refptr<Packet> packet = PoolPacket(ip, flows);
    if (!packet) {
      state.SkipWithError("packet pool exhausted");
      break;
    }
    if (pair.client.SendPacket(packet.get()) == 0) {
      ++sent;
    } else {
      ++refused;
    }
    thread.ProcessMessages(0);
    clock.AdvanceTimeMicros(100);
  }
  const int64_t allocations = brevanto_bench::AllocationCount() - allocations_before;
  if (!KeptMode(state, pair, mode)) return;
  state.counters["delivered"] = static_cast<double>(deliveries.count);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["in_flight"] = static_cast<double>(pair.client.sent_queue().size());
  state.counters["allocs_per_packet"] = sent ? static_cast<double>(allocations) / static_cast<double>(sent) : 0;
  ReportCongestion(state, pair.client);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * payload));
}

void BM_DataPath_Speed(benchmark::State& state) { RunDataPath(state, CHOOSER_SPEED); }
void BM_DataPath_Redundant(benchmark::State& state) { RunDataPath(state, CHOOSER_REDUNDANT); }

BENCHMARK(BM_DataPath_Speed)->Arg(1400)->Arg(100)->Iterations(20000);
BENCHMARK(BM_DataPath_Redundant)->Arg(1400)->Iterations(20000);

// ---- The split: the channel's own work per packet, without encryption.
//
// The pair's connections run unencrypted (the connection setting "encrypted": false, read
// when the connections are made), one connection per client link. The datagrams still pass
// the link model's in-memory sockets, but only the channel calls named below are timed (wall
// clock around each call, manual time): the link model, the connections' own receipt and the
// channel's timers are outside the figures.

// Sets the process-wide connection settings to unencrypted for the scope, then removes them.
class UnencryptedConnections {
 public:
  UnencryptedConnections() {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value section(Json::objectValue);
    section[brevantosettings::CONNECTION_ENCRYPTED] = false;
    (*store)[brevantosettings::CONNECTION_SETTINGS] = section;
  }
  ~UnencryptedConnections() {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    store->removeMember(brevantosettings::CONNECTION_SETTINGS);
  }
  UnencryptedConnections(const UnencryptedConnections&) = delete;
  UnencryptedConnections& operator=(const UnencryptedConnections&) = delete;
};

// Time and allocations spent inside timed calls.
struct Segment {
  std::chrono::nanoseconds time{0};
  int64_t allocations = 0;
  uint64_t calls = 0;
};

template <typename F>
auto Timed(Segment& segment, F&& call) {
  const int64_t allocations_before = brevanto_bench::AllocationCount();
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  segment.time += std::chrono::steady_clock::now() - start;
  segment.allocations += brevanto_bench::AllocationCount() - allocations_before;
  ++segment.calls;
  return result;
}

// Stands between each connection and one channel slot and times the channel's call.
class TimedSlots : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // The client's acknowledgement slot (OnUpdateLastConnSN, which settles the acknowledged
  // records through ProcessRemovedPackets).
  void WrapAcks(BrevantoTransportChannel& channel) {
    channel_ = &channel;
    for (const auto& c : channel.connections()) {
      c->SignalUpdateLastConnSN.disconnect(&channel);
      c->SignalUpdateLastConnSN.connect(this, &TimedSlots::OnAck);
    }
  }
  // The server's receive slot (OnReadPacket, through reordering to SignalReadPacket).
  void WrapReceive(BrevantoTransportChannel& channel) {
    channel_ = &channel;
    for (const auto& c : channel.connections()) {
      c->SignalReadPacket.disconnect(&channel);
      c->SignalReadPacket.connect(this, &TimedSlots::OnRead);
    }
  }
  void OnAck(BrevantoConnection* connection, Packet* packet) {
    Timed(segment, [&] {
      channel_->OnUpdateLastConnSN(connection, packet);
      return 0;
    });
  }
  void OnRead(BrevantoConnection* connection, Packet* packet) {
    Timed(segment, [&] {
      channel_->OnReadPacket(connection, packet);
      return 0;
    });
  }
  Segment segment;

 private:
  BrevantoTransportChannel* channel_ = nullptr;
};

// Data datagrams the server's connections hand to the channel (packet and copies).
class DatagramCount : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit DatagramCount(BrevantoTransportChannel& channel) {
    for (const auto& c : channel.connections()) c->SignalReadPacket.connect(this, &DatagramCount::OnRead);
  }
  void OnRead(BrevantoConnection*, Packet*) { ++count; }
  uint64_t count = 0;
};

// The loopback pair over the link model with `links` client links, each with exactly one
// connection: the server has one port per client link and the crossed pairs are blackholed.
// The link model hands out ports from 20000 in the order they are made: the server's first.
bool ConnectSplitPair(brevanto_test::LinkModelSocketServer& server_links, brevanto_test::ChannelLoopbackPair& pair,
                      int links) {
  brevanto_test::LinkSpec hole;
  hole.blackhole = true;
  for (int i = 0; i < links; ++i) {
    const rtc::SocketAddress client("127.0.0." + std::to_string(i + 1), static_cast<uint16_t>(20000 + links + i));
    for (int j = 0; j < links; ++j) {
      if (j == i) continue;
      const rtc::SocketAddress server("127.0.0.1", static_cast<uint16_t>(20000 + j));
      server_links.SetLink(client, server, hole);
      server_links.SetLink(server, client, hole);
    }
  }
  const size_t n = static_cast<size_t>(links);
  return pair.ConnectBoth() && pair.Pump([&] {
    return pair.client.usable_connections().size() == n && pair.server.usable_connections().size() == n;
  });
}

std::vector<brevanto_test::ChannelLoopbackPair::Link> SplitLinks(int links, const char* guid, bool client) {
  std::vector<brevanto_test::ChannelLoopbackPair::Link> out;
  for (int i = 0; i < links; ++i) {
    out.push_back({std::string(guid) + std::to_string(i), client ? "127.0.0." + std::to_string(i + 1) : "127.0.0.1"});
  }
  return out;
}

enum class Measure { kSendAck, kReceive };

// Arguments: packet size, connections.
void RunSplit(benchmark::State& state, ConnectionChooserType mode, Measure measure) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const int links = static_cast<int>(state.range(1));
  PooledPackets pool;
  UnencryptedConnections unencrypted;
  rtc::ScopedFakeClock clock;
  brevanto_test::LinkModelSocketServer server_links(1);
  brevanto_test::LinkModelThread thread(&server_links);
  brevanto_test::ChannelLoopbackPair pair(thread, clock, SplitLinks(links, "lo-", true),
                                          SplitLinks(links, "srv-", false));
  SetMode(pair, mode);
  if (!ConnectSplitPair(server_links, pair, links)) {
    state.SkipWithError("the pair did not connect");
    return;
  }
  int encrypted = 0;
  for (const auto& c : pair.client.connections()) {
    c->SetUnencryptedMtuForTesting(4000);
    if (c->GetEncryptionMode() != CricketConnectionWrapper::UNENCRYPTED) ++encrypted;
  }
  for (const auto& c : pair.server.connections()) {
    c->SetUnencryptedMtuForTesting(4000);
    if (c->GetEncryptionMode() != CricketConnectionWrapper::UNENCRYPTED) ++encrypted;
  }
  pair.client.UpdateWriteConnections(true, 1500, 0);
  pair.server.UpdateWriteConnections(true, 1500, 0);
  TimedSlots slots;
  if (measure == Measure::kSendAck) {
    slots.WrapAcks(pair.client);
  } else {
    slots.WrapReceive(pair.server);
  }
  BenchDeliveries deliveries(pair.server);
  DatagramCount datagrams(pair.server);
  FlowManager flows;
  const brevanto_test::Bytes ip =
      brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, brevanto_test::Bytes(payload, 3)));
  Segment sends;
  uint64_t sent = 0;
  uint64_t refused = 0;
  auto one_packet = [&](bool timed) {
    rtc::scoped_refptr<Packet> packet = PoolPacket(ip, flows);
    if (!packet) return false;
    const int result = timed && measure == Measure::kSendAck
                           ? Timed(sends, [&] { return pair.client.SendPacket(packet.get()); })
                           : pair.client.SendPacket(packet.get());
    if (result == 0) {
      ++sent;
    } else {
      ++refused;
    }
    thread.ProcessMessages(0);
    clock.AdvanceTimeMicros(100);
    return true;
  };
  // Steady state: the flow, the connections' records and the pool are warm before timing.
  for (int i = 0; i < 2000; ++i) {
    if (!one_packet(false)) {
      state.SkipWithError("packet pool exhausted");
      return;
    }
  }
  slots.segment = Segment();
  sent = 0;
  refused = 0;
  const uint64_t delivered_before = deliveries.count;
  const uint64_t datagrams_before = datagrams.count;
  for (auto _ : state) {
    const Segment before_sends = sends;
    const Segment before_slots = slots.segment;
    if (!one_packet(true)) {
      state.SkipWithError("packet pool exhausted");
      break;
    }
    const auto spent = (sends.time - before_sends.time) + (slots.segment.time - before_slots.time);
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
  const int64_t allocations = sends.allocations + slots.segment.allocations;
  if (!KeptMode(state, pair, mode)) return;
  state.counters["delivered"] = static_cast<double>(deliveries.count - delivered_before);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["encrypted_conns"] = encrypted;
  state.counters["datagrams_per_packet"] =
      sent ? static_cast<double>(datagrams.count - datagrams_before) / static_cast<double>(sent) : 0;
  state.counters["timed_calls"] = static_cast<double>(sends.calls + slots.segment.calls);
  state.counters["in_flight"] = static_cast<double>(pair.client.sent_queue().size());
  state.counters["allocs_per_packet"] = sent ? static_cast<double>(allocations) / static_cast<double>(sent) : 0;
  ReportCongestion(state, pair.client);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

// SendPacket plus the cumulative acknowledgements coming back to the client.
void BM_Split_SendAck_Speed(benchmark::State& state) { RunSplit(state, CHOOSER_SPEED, Measure::kSendAck); }
// The same in Redundant mode (up to 3 sends per packet with the default limit).
void BM_Split_SendAck_Redundant(benchmark::State& state) { RunSplit(state, CHOOSER_REDUNDANT, Measure::kSendAck); }
// The server's receipt, from OnReadPacket through reordering to SignalReadPacket.
void BM_Split_Receive_Speed(benchmark::State& state) { RunSplit(state, CHOOSER_SPEED, Measure::kReceive); }

BENCHMARK(BM_Split_SendAck_Speed)
    ->ArgsProduct({{1400, 100}, {2, 4}})
    ->UseManualTime()
    ->Iterations(20000);
BENCHMARK(BM_Split_SendAck_Redundant)->ArgsProduct({{1400}, {4}})->UseManualTime()->Iterations(20000);
BENCHMARK(BM_Split_Receive_Speed)
    ->ArgsProduct({{1400, 100}, {2, 4}})
    ->UseManualTime()
    ->Iterations(20000);

// The link model's own share of a timed send: one datagram handed to an in-memory socket
// (SendTo copies it into the model's queue). The split's send figures include this once per
// datagram the channel sends.
void BM_LinkModel_Datagram(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  rtc::ScopedFakeClock clock;
  brevanto_test::LinkModelSocketServer server_links(1);
  brevanto_test::LinkModelThread thread(&server_links);
  std::unique_ptr<rtc::Socket> from(server_links.CreateSocket(AF_INET, SOCK_DGRAM));
  std::unique_ptr<rtc::Socket> to(server_links.CreateSocket(AF_INET, SOCK_DGRAM));
  from->Bind(rtc::SocketAddress("127.0.0.1", 0));
  to->Bind(rtc::SocketAddress("127.0.0.1", 0));
  const rtc::SocketAddress destination = to->GetLocalAddress();
  std::vector<uint8_t> data(payload, 3);
  std::vector<uint8_t> buffer(payload + 100);
  Segment sends;
  for (auto _ : state) {
    const auto before = sends.time;
    Timed(sends, [&] { return from->SendTo(data.data(), data.size(), destination); });
    thread.ProcessMessages(0);
    to->RecvFrom(buffer.data(), buffer.size(), nullptr, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(sends.time - before).count());
  }
  state.counters["allocs_per_datagram"] =
      sends.calls ? static_cast<double>(sends.allocations) / static_cast<double>(sends.calls) : 0;
}

// The cost of timing one call (two clock reads and two allocation-count reads), included once
// per timed call in the split's figures.
void BM_Split_TimingOverhead(benchmark::State& state) {
  Segment empty;
  for (auto _ : state) {
    const auto before = empty.time;
    Timed(empty, [] { return 0; });
    state.SetIterationTime(std::chrono::duration<double>(empty.time - before).count());
  }
}

BENCHMARK(BM_LinkModel_Datagram)->Arg(1400)->Arg(100)->UseManualTime()->Iterations(20000);

// ---- Real sockets: the loopback pair on two loopback links, DTLS on, the real clock.
//
// Both channels run on this one thread (the pair helper makes them so), so each figure is the
// work of both ends on one core: each channel on a thread of its own has at least this much
// room. A packet refused while the connections are full is offered again after the loop ran;
// the figures count what the server delivered, and how much of it came late (out of order).
void BM_RealSockets_OneFlow(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  PooledPackets pool;
  // The pair's Pump steps this clock; nothing reads it, the channels use the real one.
  rtc::FakeClock unused_clock;
  rtc::AutoThread thread;
  brevanto_test::ChannelLoopbackPair pair(thread, unused_clock, 2);
  auto usable = [](const BrevantoTransportChannel& channel) {
    return channel.connections().size() == 2 && channel.usable_connections().size() == 2;
  };
  if (!pair.ConnectBoth() || !pair.Pump([&] { return usable(pair.client) && usable(pair.server); })) {
    state.SkipWithError("the loopback pair did not connect");
    return;
  }
  for (const auto& c : pair.client.connections()) c->SendFeedbackPacket(false);
  for (const auto& c : pair.server.connections()) c->SendFeedbackPacket(false);
  pair.Pump([] { return false; });
  int encrypted = 0;
  for (const auto& c : pair.client.connections()) {
    c->SetUnencryptedMtuForTesting(4000);
    if (c->GetEncryptionMode() != CricketConnectionWrapper::UNENCRYPTED) ++encrypted;
  }
  for (const auto& c : pair.server.connections()) c->SetUnencryptedMtuForTesting(4000);
  SetMode(pair, CHOOSER_SPEED);
  pair.client.UpdateWriteConnections(true, 1500, 0);
  pair.server.UpdateWriteConnections(true, 1500, 0);

  class OrderedDeliveries : public sigslot::has_slots<sigslot::single_threaded> {
   public:
    explicit OrderedDeliveries(BrevantoTransportChannel& channel) {
      channel.SignalReadPacket.connect(this, &OrderedDeliveries::OnRead);
    }
    void OnRead(BrevantoTransportChannel*, Packet* packet, int*) {
      const uint16_t sequence = packet->GetFlowSequenceNumber();
      if (count != 0 && static_cast<uint16_t>(sequence - highest) > 0x8000) ++late;
      if (count == 0 || static_cast<uint16_t>(sequence - highest) < 0x8000) highest = sequence;
      ++count;
    }
    uint64_t count = 0;
    uint64_t late = 0;
    uint16_t highest = 0;
  } deliveries(pair.server);
  DatagramCount datagrams(pair.server);

  FlowManager flows;
  const brevanto_test::Bytes ip =
      brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, brevanto_test::Bytes(payload, 3)));
  uint64_t sent = 0;
  uint64_t refusals = 0;
  const auto start = std::chrono::steady_clock::now();
  auto last_taken = start;
  for (auto _ : state) {
    rtc::scoped_refptr<Packet> packet = PoolPacket(ip, flows);
    if (!packet) {
      state.SkipWithError("packet pool exhausted");
      break;
    }
    // Bounded: a packet is offered at most 10,000 times; the run ends when the channel took
    // none for 5 s.
    bool taken = false;
    for (int attempt = 0; attempt < 10000; ++attempt) {
      if (pair.client.SendPacket(packet.get()) == 0) {
        ++sent;
        taken = true;
        break;
      }
      ++refusals;
      thread.ProcessMessages(0);
    }
    thread.ProcessMessages(0);
    const auto now = std::chrono::steady_clock::now();
    if (taken) last_taken = now;
    if (now - last_taken > std::chrono::seconds(5)) {
      std::string stalled = "stalled: none taken for 5 s after " + std::to_string(sent) + " packets; " +
                            std::to_string(pair.client.sent_queue().size()) + " records in flight;";
      for (BrevantoConnection* c : pair.client.write_connections()) {
        stalled += " write connection " + std::to_string(c->Id()) + ": in flight " +
                   std::to_string(c->BytesInFlight()) + " of " + std::to_string(c->WeightedConnectionWeight()) +
                   " bytes, pacing " + std::to_string(c->PacingRate()) + " B/s, pacer delay " +
                   std::to_string(c->PacerDelayMs()) + " ms, usable " + std::to_string(c->IsUsable()) + ";";
      }
      stalled += " usable connections " + std::to_string(pair.client.usable_connections().size());
      state.SkipWithError(stalled.c_str());
      break;
    }
  }
  // The rate of what arrived while sending; then what is still on its way, for at most 2 s.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t delivered = deliveries.count;
  for (int i = 0; i < 1000 && deliveries.count < sent; ++i) thread.ProcessMessages(2);
  state.counters["Gbit_per_s"] = static_cast<double>(delivered * payload) * 8 / seconds / 1e9;
  state.counters["delivered_per_s"] = static_cast<double>(delivered) / seconds;
  state.counters["undelivered"] = static_cast<double>(sent - std::min(sent, deliveries.count));
  state.counters["late"] = static_cast<double>(deliveries.late);
  state.counters["refusals"] = static_cast<double>(refusals);
  state.counters["encrypted_conns"] = encrypted;
  state.counters["retransmitted"] = static_cast<double>(pair.client.session_stats().retransmitted_packets_);
  state.counters["in_flight"] = static_cast<double>(pair.client.sent_queue().size());
  // Data packets the server's connections handed to the channel (below it, losses).
  state.counters["handed_to_channel"] = static_cast<double>(datagrams.count);
  ReportCongestion(state, pair.client);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * payload));
}

// 60,000 packets keep the flow's 16-bit sequence numbers from wrapping within a run.
BENCHMARK(BM_RealSockets_OneFlow)->Arg(1400)->Arg(100)->Iterations(60000)->UseRealTime();

// ---- Real sockets, a thread per channel: the client on this thread, the server on a thread of
// its own with its own socket server, two loopback links, DTLS on, the real clock.
//
// The source acts as the engine's packet reader does: it offers the second argument's count of
// packets per turn of the client's loop (the reader sends a batch per pass); a packet the
// channel refuses marks the transport blocked, and the next packet waits until the channel's
// SignalConnectionAvailable says so (at most 10,000 loop rounds; "unsignalled" counts the
// waits that ran out). The timed run follows kRealSocketWarmUpPackets sent the same way;
// "refused_window_full" and "refused_pacing" tell what the write connections lacked at each
// refusal, "blocked_share" the share of the run the source spent waiting.

// Packets sent before the timed run, so that it measures the steady state: the connections'
// windows past their start (which takes several acknowledgement rounds of 10 ms) and the packet
// pool grown to what the flight needs.
constexpr int kRealSocketWarmUpPackets = 20000;
// Timed packets of those rows. With the warm-up they stay within one cycle of the flow's 16-bit
// numbers: this benchmark's flow table records no usage, so a flow number that wrapped to the
// first would carry the new-flow mark again, and the server takes that packet for a repeated start.
constexpr int kRealSocketTimedPackets = 40000;

// Counts what the server delivers and how much of it came late; written on the server's
// thread only, read once it has stopped delivering.
class ServerDeliveries : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void OnRead(BrevantoTransportChannel*, Packet* packet, int*) {
    const uint16_t sequence = packet->GetFlowSequenceNumber();
    const uint64_t n = count.load(std::memory_order_relaxed);
    if (n != 0 && static_cast<uint16_t>(sequence - highest) > 0x8000) ++late;
    if (n == 0 || static_cast<uint16_t>(sequence - highest) < 0x8000) highest = sequence;
    count.store(n + 1, std::memory_order_release);
  }
  std::atomic<uint64_t> count{0};
  uint64_t late = 0;
  uint16_t highest = 0;
};

class BlockedSource : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit BlockedSource(BrevantoTransportChannel& channel) {
    channel.SignalConnectionAvailable.connect(this, &BlockedSource::OnConnectionAvailable);
  }
  void OnConnectionAvailable(bool available) {
    if (!blocked && !available) return;
    blocked = false;
  }
  bool blocked = false;
};

void BM_RealSockets_ThreadPerChannel(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  PooledPackets pool;
  rtc::FakeClock unused_clock;
  rtc::AutoThread thread;
  brevanto_test::ChannelLoopbackPair pair(thread, unused_clock, 2, 1,
                                          brevanto_test::ChannelLoopbackPair::ServerThread::kOwn);
  auto usable = [](const BrevantoTransportChannel& channel) {
    return channel.connections().size() == 2 && channel.usable_connections().size() == 2;
  };
  if (!pair.ConnectBoth() ||
      !pair.Pump([&] { return usable(pair.client) && pair.OnServer([&] { return usable(pair.server); }); })) {
    state.SkipWithError("the loopback pair did not connect");
    return;
  }
  for (const auto& c : pair.client.connections()) c->SendFeedbackPacket(false);
  pair.OnServer([&] {
    for (const auto& c : pair.server.connections()) c->SendFeedbackPacket(false);
  });
  pair.Pump([] { return false; });
  int encrypted = 0;
  for (const auto& c : pair.client.connections()) {
    c->SetUnencryptedMtuForTesting(4000);
    if (c->GetEncryptionMode() != CricketConnectionWrapper::UNENCRYPTED) ++encrypted;
  }
  ServerDeliveries deliveries;
  uint64_t handed = 0;
  pair.OnServer([&] {
    for (const auto& c : pair.server.connections()) c->SetUnencryptedMtuForTesting(4000);
    pair.server.UpdateWriteConnections(true, 1500, 0);
    pair.server.SignalReadPacket.connect(&deliveries, &ServerDeliveries::OnRead);
    pair.server.UpdateConnectionChooserType(CHOOSER_SPEED);
  });
  pair.client.UpdateConnectionChooserType(CHOOSER_SPEED);
  pair.client.UpdateWriteConnections(true, 1500, 0);
  BlockedSource source(pair.client);

  FlowManager flows;
  const brevanto_test::Bytes ip =
      brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, brevanto_test::Bytes(payload, 3)));
  uint64_t sent = 0;
  uint64_t refusals = 0;
  uint64_t unsignalled = 0;
  // Refusals with the connection's window full, and with room but no pacing credit.
  uint64_t window_full = 0;
  uint64_t pacing = 0;
  // Time the source spent waiting for the channel to take packets again.
  std::chrono::nanoseconds blocked_time{0};
  const int per_turn = static_cast<int>(state.range(1));
  int this_turn = 0;
  // Offers one packet until the channel takes it; false when the pool has none.
  auto offer_one = [&] {
    rtc::scoped_refptr<Packet> packet = PoolPacket(ip, flows);
    if (!packet) return false;
    // Bounded: a packet is offered at most 1,000 times.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (source.blocked) {
        const auto wait_start = std::chrono::steady_clock::now();
        int round = 0;
        for (; round < 10000 && source.blocked; ++round) thread.ProcessMessages(0);
        if (source.blocked) ++unsignalled;
        source.blocked = false;
        blocked_time += std::chrono::steady_clock::now() - wait_start;
      }
      if (pair.client.SendPacket(packet.get()) == 0) {
        ++sent;
        break;
      }
      ++refusals;
      for (BrevantoConnection* c : pair.client.write_connections()) {
        if (c->BytesInFlight() >= c->WeightedConnectionWeight()) {
          ++window_full;
        } else if (c->PacerDelayMs() > 0) {
          ++pacing;
        }
      }
      source.blocked = true;
    }
    if (++this_turn == per_turn) {
      thread.ProcessMessages(0);
      this_turn = 0;
    }
    return true;
  };
  // Steady state: the connections' windows have grown past their start, the pool is warm.
  for (int i = 0; i < kRealSocketWarmUpPackets; ++i) {
    if (!offer_one()) {
      state.SkipWithError("packet pool exhausted");
      return;
    }
  }
  const uint64_t warm_up_sent = sent;
  sent = refusals = unsignalled = window_full = pacing = 0;
  blocked_time = std::chrono::nanoseconds(0);
  const uint64_t delivered_before = deliveries.count.load(std::memory_order_acquire);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!offer_one()) {
      state.SkipWithError("packet pool exhausted");
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t delivered = deliveries.count.load(std::memory_order_acquire) - delivered_before;
  // What is still on its way, for at most 2 s.
  const uint64_t all_sent = warm_up_sent + sent;
  for (int i = 0; i < 1000 && deliveries.count.load(std::memory_order_acquire) < all_sent; ++i) {
    thread.ProcessMessages(2);
  }
  uint64_t late = 0;
  uint64_t total = 0;
  pair.OnServer([&] {
    pair.server.SignalReadPacket.disconnect(&deliveries);
    late = deliveries.late;
    total = deliveries.count.load(std::memory_order_relaxed);
    for (const auto& c : pair.server.connections()) handed += c->user_packets_recv();
  });
  state.counters["Gbit_per_s"] = static_cast<double>(delivered * payload) * 8 / seconds / 1e9;
  state.counters["delivered_per_s"] = static_cast<double>(delivered) / seconds;
  // Over the warm-up and the run together.
  state.counters["undelivered"] = static_cast<double>(all_sent - std::min(all_sent, total));
  state.counters["late"] = static_cast<double>(late);
  // Data packets the server's connections took in (below the count sent: losses).
  state.counters["handed_to_channel"] = static_cast<double>(handed);
  state.counters["refusals"] = static_cast<double>(refusals);
  state.counters["refused_window_full"] = static_cast<double>(window_full);
  state.counters["refused_pacing"] = static_cast<double>(pacing);
  state.counters["unsignalled"] = static_cast<double>(unsignalled);
  // The share of the run the source waited for the channel after a refusal.
  state.counters["blocked_share"] = std::chrono::duration<double>(blocked_time).count() / seconds;
  ReportCongestion(state, pair.client);
  state.counters["encrypted_conns"] = encrypted;
  state.counters["retransmitted"] = static_cast<double>(pair.client.session_stats().retransmitted_packets_);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * payload));
}

BENCHMARK(BM_RealSockets_ThreadPerChannel)
    ->Args({1400, 1})
    ->Args({1400, 32})
    ->Args({100, 32})
    ->Iterations(kRealSocketTimedPackets)
    ->UseRealTime();

// The datagrams of BM_RealSockets_ThreadPerChannel without the channel: the IP packet of the
// first argument's payload, the tunnel header and a DTLS record's overhead (37 bytes), sent in
// bursts of the second argument's count with sendmmsg to a loopback socket that another
// thread reads with recvmmsg. Counts what arrived while sending, as the channel figures do.
void BM_RealSockets_BareSendmmsg(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const int burst = static_cast<int>(state.range(1));
  const size_t datagram = payload + 28 + Packet::HEADER_LENGTH + 37;
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const int buffer = 4 << 20;
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  if (sender < 0 || receiver < 0 || bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    constexpr int kSlots = 64;
    std::vector<char> buffers(kSlots * 2048);
    mmsghdr messages[kSlots];
    iovec iovs[kSlots];
    pollfd readable{receiver, POLLIN, 0};
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kSlots; ++i) {
        iovs[i] = iovec{&buffers[i * 2048], 2048};
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_iov = &iovs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(receiver, messages, kSlots, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      } else {
        poll(&readable, 1, 10);
      }
    }
  });
  std::vector<char> bytes(datagram, 0x5a);
  std::vector<mmsghdr> messages(static_cast<size_t>(burst));
  std::vector<iovec> iovs(static_cast<size_t>(burst));
  for (int i = 0; i < burst; ++i) {
    iovs[i] = iovec{bytes.data(), bytes.size()};
    messages[i].msg_hdr = msghdr{};
    messages[i].msg_hdr.msg_name = &address;
    messages[i].msg_hdr.msg_namelen = sizeof(address);
    messages[i].msg_hdr.msg_iov = &iovs[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  uint64_t sent = 0;
  int in_burst = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (++in_burst < burst) continue;
    in_burst = 0;
    for (int done = 0; done < burst;) {
      const int n = sendmmsg(sender, messages.data() + done, static_cast<unsigned>(burst - done), 0);
      if (n > 0) done += n;
    }
    sent += static_cast<uint64_t>(burst);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t arrived = received.load();
  stop.store(true);
  reader.join();
  close(sender);
  close(receiver);
  state.counters["Gbit_per_s"] = static_cast<double>(arrived * payload) * 8 / seconds / 1e9;
  state.counters["delivered_per_s"] = static_cast<double>(arrived) / seconds;
  state.counters["lost"] = static_cast<double>(sent - std::min(sent, arrived));
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_RealSockets_BareSendmmsg)->Args({1400, 32})->Args({100, 32})->Iterations(600000)->UseRealTime();

BENCHMARK(BM_Split_TimingOverhead)->UseManualTime()->Iterations(20000);

// ---- Idle link: one packet at a time, with and without batched sends (argument 1: the
// ports' sockets queue datagrams and flush them before the loop waits; 0: each datagram goes
// out in its SendPacket). The pair of BM_RealSockets_ThreadPerChannel, DTLS on. Each
// iteration sends one 1400-byte packet from the client, whose loop then sleeps, and times it
// from the send to its delivery by the server's channel on the server's thread; then the link
// idles for about a millisecond (acknowledgements come back). Batching must not add to this
// time: the figures of the two arguments agree within noise.

// The time of the server's last delivery (steady clock, ns) and how many it made.
class TimedDeliveries : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void OnRead(BrevantoTransportChannel*, Packet*, int*) {
    at_ns.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
  }
  std::atomic<int64_t> at_ns{0};
  std::atomic<uint64_t> count{0};
};

void BM_RealSockets_IdleLatency(benchmark::State& state) {
  const bool batching = state.range(0) != 0;
  rtc::PhysicalSocket::SetSendBatchingOffForTesting(!batching);
  PooledPackets pool;
  rtc::FakeClock unused_clock;
  rtc::AutoThread thread;
  brevanto_test::ChannelLoopbackPair pair(thread, unused_clock, 2, 1,
                                          brevanto_test::ChannelLoopbackPair::ServerThread::kOwn);
  auto usable = [](const BrevantoTransportChannel& channel) {
    return channel.connections().size() == 2 && channel.usable_connections().size() == 2;
  };
  // The ports' sockets are made while the pair connects.
  const bool connected =
      pair.ConnectBoth() &&
      pair.Pump([&] { return usable(pair.client) && pair.OnServer([&] { return usable(pair.server); }); });
  rtc::PhysicalSocket::SetSendBatchingOffForTesting(false);
  if (!connected) {
    state.SkipWithError("the loopback pair did not connect");
    return;
  }
  TimedDeliveries deliveries;
  pair.OnServer([&] {
    pair.server.UpdateWriteConnections(true, 1500, 0);
    pair.server.SignalReadPacket.connect(&deliveries, &TimedDeliveries::OnRead);
    pair.server.UpdateConnectionChooserType(CHOOSER_SPEED);
  });
  pair.client.UpdateConnectionChooserType(CHOOSER_SPEED);
  pair.client.UpdateWriteConnections(true, 1500, 0);
  int encrypted = 0;
  for (const auto& c : pair.client.connections()) {
    if (c->GetEncryptionMode() != CricketConnectionWrapper::UNENCRYPTED) ++encrypted;
  }

  FlowManager flows;
  const brevanto_test::Bytes ip =
      brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, brevanto_test::Bytes(1400, 3)));
  std::vector<double> samples_us;
  samples_us.reserve(static_cast<size_t>(state.max_iterations));
  uint64_t refused = 0;
  uint64_t lost = 0;
  for (auto _ : state) {
    rtc::scoped_refptr<Packet> packet = PoolPacket(ip, flows);
    if (!packet) {
      state.SkipWithError("packet pool exhausted");
      break;
    }
    const uint64_t before = deliveries.count.load(std::memory_order_acquire);
    const int64_t sent_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    if (pair.client.SendPacket(packet.get()) != 0) {
      ++refused;
      state.SetIterationTime(0);
      thread.ProcessMessages(1);
      continue;
    }
    // The client's loop sleeps while the packet travels (at most about 1 s).
    for (int i = 0; i < 1000 && deliveries.count.load(std::memory_order_acquire) == before; ++i) {
      thread.ProcessMessages(1);
    }
    if (deliveries.count.load(std::memory_order_acquire) == before) {
      ++lost;
      state.SetIterationTime(0);
      continue;
    }
    const double seconds = static_cast<double>(deliveries.at_ns.load(std::memory_order_relaxed) - sent_ns) / 1e9;
    state.SetIterationTime(seconds);
    samples_us.push_back(seconds * 1e6);
    // The link idles; the acknowledgement comes back meanwhile.
    thread.ProcessMessages(1);
  }
  pair.OnServer([&] { pair.server.SignalReadPacket.disconnect(&deliveries); });
  std::sort(samples_us.begin(), samples_us.end());
  auto percentile = [&](double p) {
    return samples_us.empty() ? 0.0 : samples_us[static_cast<size_t>(p * static_cast<double>(samples_us.size() - 1))];
  };
  state.counters["p50_us"] = percentile(0.5);
  state.counters["p90_us"] = percentile(0.9);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["encrypted_conns"] = encrypted;
}

BENCHMARK(BM_RealSockets_IdleLatency)->Arg(1)->Arg(0)->Iterations(3000)->UseManualTime();

}  // namespace
}  // namespace brevanto
