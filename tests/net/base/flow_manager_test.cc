#include "net/base/flow_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"
#include "net/base/flow_test_support.h"
#include "net/base/multi_flow_codel_queue.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/dnscache.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace brevanto {

namespace {

using brevanto_test::Bytes;
using brevanto_test::IPv4;
using brevanto_test::IPv4Options;
using brevanto_test::kTcp;
using brevanto_test::kUdp;
using brevanto_test::LogCapture;
using brevanto_test::PacketWith;
using brevanto_test::Tcp;
using brevanto_test::Udp;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
constexpr uint32_t kFlowStart = Packet::NEW_FLOW_PACKET;
constexpr uint32_t kFixedDelay = Packet::LATENCY_SENSITIVE_PACKET;
constexpr uint32_t kAppRetransmit = Packet::INNER_RETRANSMIT_PACKET;
constexpr uint32_t kDeliverNow = Packet::DELIVER_NOW_PACKET;
constexpr uint32_t kMarks = kFlowStart | kFixedDelay | kAppRetransmit | kDeliverNow;
const char kLocal[] = "10.202.0.2";
const char kRemote[] = "203.0.113.5";

Bytes Payload(size_t n) { return Bytes(n, 0x5A); }

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// Fixed delay for TCP and UDP to port 5000.
const char kFixedDelayRules[] =
    R"([{"conditions":[{"type":"ports","value":[{"proto":"tcp","port":5000},{"proto":"udp","port":5000}]}],)"
    R"("actions":[{"type":"fixed_delay"}]}])";

// The packet after its key was taken, then marked as the optimiser marks it.
rtc::scoped_refptr<Packet> Modified(rtc::scoped_refptr<Packet> packet, uint32_t flag) {
  packet->GetPacketFlowIdUInt(false);
  packet->SetFlag(flag, true);
  return packet;
}

// Outgoing: from the user's side to the remote host.
rtc::scoped_refptr<Packet> TcpOut(uint16_t local_port, uint16_t remote_port, uint32_t seq, uint8_t flags = kAck,
                                  uint32_t header_flags = 0, const std::string& remote = kRemote) {
  return PacketWith(IPv4(kTcp, Tcp(local_port, remote_port, seq, 1, flags, Payload(100)), {kLocal, remote}),
                    header_flags);
}
rtc::scoped_refptr<Packet> UdpOut(uint16_t local_port, uint16_t remote_port, uint32_t header_flags = 0,
                                  const Bytes& payload = Payload(100), const std::string& remote = kRemote) {
  return PacketWith(IPv4(kUdp, Udp(local_port, remote_port, payload), {kLocal, remote}), header_flags);
}
// Incoming: from the remote host, with the tunnel flow id the server gave it.
rtc::scoped_refptr<Packet> TcpIn(uint16_t local_port, uint16_t remote_port, uint16_t flow_id, uint8_t flags = kAck,
                                 uint32_t header_flags = 0) {
  rtc::scoped_refptr<Packet> packet =
      PacketWith(IPv4(kTcp, Tcp(remote_port, local_port, 7, 1, flags, Payload(50)), {kRemote, kLocal}), header_flags);
  packet->SetFlowId(flow_id);
  return packet;
}

uint64_t OutKey(const rtc::scoped_refptr<Packet>& packet) { return packet->GetPacketFlowIdUInt(false); }

struct Recorder : public sigslot::has_slots<> {
  explicit Recorder(FlowManager& manager) {
    manager.SignalFlowsExpired.connect(this, &Recorder::OnExpired);
    manager.SignalFlowIdle.connect(this, &Recorder::OnIdle);
    manager.SignalFlowInactive.connect(this, &Recorder::OnInactive);
    manager.SignalPriorityFlowReceived.connect(this, &Recorder::OnPriority);
  }
  void OnExpired(const std::vector<FlowMessageData>& records) { expired.push_back(records); }
  void OnIdle(uint16_t id, uint64_t key) { idle.push_back({id, key}); }
  void OnInactive(uint64_t key, uint64_t, double, double) { inactive.push_back(key); }
  void OnPriority(uint64_t key) { priority.push_back(key); }
  void Clear() {
    expired.clear();
    idle.clear();
    inactive.clear();
    priority.clear();
  }
  // Records of the non-empty expiry announcements.
  std::vector<FlowMessageData> Removed() const {
    std::vector<FlowMessageData> all;
    for (const auto& list : expired) all.insert(all.end(), list.begin(), list.end());
    return all;
  }

  std::vector<std::vector<FlowMessageData>> expired;
  std::vector<std::pair<uint16_t, uint64_t>> idle;
  std::vector<uint64_t> inactive;
  std::vector<uint64_t> priority;
};

class FlowManagerTest : public ::testing::Test {
 protected:
  // Assigns `packet` and returns it.
  rtc::scoped_refptr<Packet> Assign(rtc::scoped_refptr<Packet> packet, PacketOptimizationFeatures* features = nullptr) {
    manager_.AssignFlow(packet.get(), features);
    return packet;
  }
  // As the packet handler does after a successful send.
  void Sent(const rtc::scoped_refptr<Packet>& packet) { manager_.TrackUsage(packet.get(), false, false); }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) manager_.CleanIdleFlows(1);
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  FlowManager manager_;
  Recorder recorder_{manager_};
};

// ---- Ids.

TEST_F(FlowManagerTest, IdsAreHandedOutInTurnAndReusedOnlyAfterTheWrap) {
  auto a = Assign(TcpOut(40000, 443, 1000, kSyn));
  auto b = Assign(TcpOut(40001, 443, 2000, kSyn));
  EXPECT_EQ(a->GetFlowId(), 1);
  EXPECT_EQ(b->GetFlowId(), 2);
  EXPECT_EQ(a->GetFlowSequenceNumber(), 1);
  EXPECT_EQ(manager_.flow_ids_in_use(), 3u) << "ids 0, 1 and 2";

  // Close flow a (its FIN makes it closing) and remove it.
  Assign(TcpOut(40000, 443, 1101, kFin | kAck));
  Passes(1);
  ASSERT_EQ(manager_.GetFlowEntry(OutKey(a)), nullptr);
  EXPECT_EQ(manager_.flow_ids_in_use(), 2u);

  EXPECT_EQ(Assign(TcpOut(40002, 443, 1, kSyn))->GetFlowId(), 3) << "id 1 waits for the wrap";
  // Walk the search up to 65535; the next search wraps to 1, skipping 0 and the used 2 and 3.
  for (uint32_t id = 4; id <= 65535; ++id) ASSERT_EQ(manager_.GetNewFlowId(), id);
  EXPECT_EQ(Assign(TcpOut(40003, 443, 1, kSyn))->GetFlowId(), 1);
  EXPECT_EQ(Assign(TcpOut(40004, 443, 1, kSyn))->GetFlowId(), 4);
}

TEST_F(FlowManagerTest, ExhaustedIdSpaceSendsNewFlowsOnTheDefaultFlow) {
  auto packet = UdpOut(5000, 6000);
  for (uint64_t key = 1; key <= 65534; ++key) {
    packet->SetFlowId(0);
    packet->SetFlowSequenceNumber(0);
    manager_.AssignFlow(packet.get(), key, nullptr);
    ASSERT_EQ(packet->GetFlowId(), key);
  }
  EXPECT_EQ(manager_.flow_ids_in_use(), 65535u);
  EXPECT_EQ(manager_.GetNewFlowId(), 0) << "the 65535th id is never handed out while all others are taken";

  PacketOptimizationFeatures features;
  for (uint16_t n = 1; n <= 2; ++n) {
    packet->SetFlowId(0);
    packet->SetFlowSequenceNumber(0);
    packet->SetFlags(0);
    manager_.AssignFlow(packet.get(), 99999, &features);
    EXPECT_EQ(packet->GetFlowId(), 0);
    EXPECT_EQ(packet->GetFlowSequenceNumber(), n) << "the default flow's own sequence";
    EXPECT_FALSE(packet->GetFlag(kFlowStart));
    EXPECT_EQ(features.compression, 0);
    EXPECT_FALSE(features.aggregation);
  }
  ASSERT_NE(manager_.GetFlowEntry(99999), nullptr);
  EXPECT_EQ(manager_.GetFlowEntry(99999)->flow_id, 0) << "it gets no id later";
  EXPECT_EQ(manager_.flow_ids_in_use(), 65535u);

  // Removing a flow frees its id, and the next new flow takes it.
  manager_.SetFlowClosed(1);
  Passes(1);
  EXPECT_EQ(manager_.flow_ids_in_use(), 65534u);
  EXPECT_EQ(manager_.GetNewFlowId(), 65535);
  EXPECT_EQ(manager_.GetNewFlowId(), 1);
}

// A flow the server started keeps its id in use, whichever of two flows sharing the id goes.
TEST_F(FlowManagerTest, AnIdSharedWithAFlowTheServerStartedStaysInUseUntilBothAreGone) {
  struct Case {
    const char* name;
    bool local_goes_first;
  };
  for (const Case& c : std::vector<Case>{{"local flow removed first", true}, {"server flow removed first", false}}) {
    FlowManager manager;
    auto local = TcpOut(40000, 443, 1, kSyn);
    manager.AssignFlow(local.get(), nullptr);
    ASSERT_EQ(local->GetFlowId(), 1) << c.name;
    const uint64_t local_key = OutKey(local);
    // The server starts a flow (to another local port) under the same id.
    auto server = TcpIn(50000, 8443, 1);
    manager.ReceivedOnFlow(server.get(), false);
    const uint64_t server_key = server->GetPacketFlowIdUInt(true);
    ASSERT_NE(manager.GetFlowEntry(server_key), nullptr) << c.name;
    EXPECT_EQ(manager.GetPacketIdForFlow(1), server_key) << c.name << ": the id map names the newest";
    EXPECT_EQ(manager.flow_ids_in_use(), 2u) << c.name;

    manager.SetFlowClosed(c.local_goes_first ? local_key : server_key);
    manager.CleanIdleFlows(1);
    EXPECT_EQ(manager.flow_ids_in_use(), 2u) << c.name << ": the other flow still uses id 1";
    EXPECT_EQ(manager.GetPacketIdForFlow(1), c.local_goes_first ? server_key : 0) << c.name;
    for (uint32_t id = 2; id <= 65535; ++id) ASSERT_NE(manager.GetNewFlowId(), 1) << c.name;
    EXPECT_NE(manager.GetNewFlowId(), 1) << c.name << ": after the wrap, id 1 is still taken";

    manager.SetFlowClosed(c.local_goes_first ? server_key : local_key);
    manager.CleanIdleFlows(1);
    EXPECT_EQ(manager.flow_ids_in_use(), 1u) << c.name;
    EXPECT_EQ(manager.GetPacketIdForFlow(1), 0u) << c.name;
  }
}

TEST_F(FlowManagerTest, AnIdTheServerChoseIsSkippedByLocalFlows) {
  auto server = TcpIn(50000, 8443, 1);
  manager_.ReceivedOnFlow(server.get(), false);
  EXPECT_EQ(manager_.flow_ids_in_use(), 2u);
  EXPECT_EQ(Assign(TcpOut(40000, 443, 1, kSyn))->GetFlowId(), 2);
  EXPECT_EQ(manager_.GetFlowProtocol(1), kTcp);
  EXPECT_EQ(manager_.GetFlowProtocol(77), 0);
  EXPECT_EQ(manager_.GetPacketIdForFlow(77), 0u);
}

// ---- Numbers and marks of outgoing packets.

// The flow-start mark goes on number 1 only, while the flow has sent nothing: the far end
// drops a start it has seen before.
TEST_F(FlowManagerTest, OnlyTheFirstNumberOfANewFlowCarriesTheStartMark) {
  std::vector<rtc::scoped_refptr<Packet>> batch;
  for (uint32_t i = 0; i < 3; ++i) batch.push_back(Assign(UdpOut(5000, 6000)));
  EXPECT_TRUE(batch[0]->GetFlag(kFlowStart));
  EXPECT_FALSE(batch[1]->GetFlag(kFlowStart)) << "same batch, before any send was accounted";
  EXPECT_FALSE(batch[2]->GetFlag(kFlowStart));

  // The send failed: the packets go back with their numbers taken back.
  for (auto& packet : batch) {
    packet->SetFlowId(0);
    packet->SetFlowSequenceNumber(0);
    packet->SetFlag(kFlowStart, false);
    manager_.RevertFlowSequence(OutKey(packet));
  }
  for (auto& packet : batch) Assign(packet);
  EXPECT_EQ(batch[0]->GetFlowSequenceNumber(), 1);
  EXPECT_TRUE(batch[0]->GetFlag(kFlowStart)) << "the retried first packet starts the flow again";
  EXPECT_FALSE(batch[1]->GetFlag(kFlowStart));
  for (auto& packet : batch) Sent(packet);

  // Numbers wrap from 65535 to 0; number 1 comes again but the flow has sent.
  auto packet = UdpOut(5000, 6000);
  uint16_t last = 3;
  for (uint32_t i = 0; i < 65535; ++i) {
    packet->SetFlowId(0);
    packet->SetFlowSequenceNumber(0);
    manager_.AssignFlow(packet.get(), nullptr);
    ASSERT_EQ(packet->GetFlowSequenceNumber(), static_cast<uint16_t>(last + 1));
    last = packet->GetFlowSequenceNumber();
    if (last == 0 || last == 1) {
      EXPECT_FALSE(packet->GetFlag(kFlowStart)) << last;
    }
  }
}

TEST_F(FlowManagerTest, RevertFlowSequenceRows) {
  auto flow = Assign(UdpOut(5000, 6000));
  auto other = Assign(UdpOut(5001, 6000));
  manager_.AssignFlow(UdpOut(5000, 6000).get(), nullptr);  // flow at 2
  auto icmp = PacketWith(IPv4(1, brevanto_test::Icmp(3, 1, 0, 0), {kLocal, kRemote}));
  manager_.AssignFlow(icmp.get(), nullptr);  // default flow at 1
  struct Case {
    const char* name;
    uint64_t key;
  };
  for (const Case& c : std::vector<Case>{{"known flow", OutKey(flow)}, {"default flow", 0}, {"unknown key", 12345}}) {
    manager_.RevertFlowSequence(c.key);
  }
  EXPECT_EQ(manager_.GetFlowEntry(OutKey(flow))->sequence, 1);
  EXPECT_EQ(manager_.GetFlowEntry(OutKey(other))->sequence, 1) << "other flows keep theirs";
  EXPECT_EQ(manager_.default_flow().sequence, 0);
  EXPECT_EQ(Assign(UdpOut(5000, 6000))->GetFlowSequenceNumber(), 2) << "the retried packet gets its number again";
}

// Each row opens a flow (a fixed-delay flow or not) with its first packet, then sends the
// packets of `then`; the marks of the last one are checked.
TEST_F(FlowManagerTest, MarksByProtocolRows) {
  struct Case {
    const char* name;
    uint8_t protocol;
    bool fixed_delay_flow;
    uint32_t first_seq;
    std::vector<uint32_t> then;
    uint32_t marks;
    uint32_t retransmissions;
  };
  // A TCP retransmission is counted but goes in the flow's order (no marks).
  const uint32_t retransmit = 0;
  const uint32_t isn = 0x10000000;
  for (const Case& c : std::vector<Case>{
           {"tcp first packet", kTcp, false, isn, {}, kFlowStart, 0},
           {"tcp in order", kTcp, false, isn, {isn + 101}, 0, 0},
           {"tcp 65534 ahead is in order", kTcp, false, isn, {isn + 65534}, 0, 0},
           {"tcp 65535 ahead is not", kTcp, false, isn, {isn + 65535}, retransmit, 1},
           {"tcp behind", kTcp, false, isn, {isn + 101, isn + 50}, retransmit, 1},
           {"tcp after a retransmission", kTcp, false, isn, {isn + 101, isn + 50, isn + 201}, 0, 1},
           {"tcp across the 32-bit wrap", kTcp, false, 0xFFFFFF00u, {0x00000010u}, 0, 0},
           {"tcp behind across the 32-bit wrap", kTcp, false, 0x00000010u, {0xFFFFFF00u}, retransmit, 1},
           {"fixed delay: first packet, by its rule", kTcp, true, isn, {}, kFlowStart | kFixedDelay, 0},
           {"fixed delay: in order", kTcp, true, isn, {isn + 101}, kFixedDelay, 0},
           {"fixed delay: retransmission", kTcp, true, isn, {isn + 101, isn + 50}, retransmit, 1},
           {"udp", kUdp, false, 0, {0}, 0, 0},
           {"udp fixed delay", kUdp, true, 0, {0}, kFixedDelay, 0},
       }) {
    FlowManager manager;
    manager.SetTrafficRules(ParseJson(kFixedDelayRules));
    const uint16_t port = c.fixed_delay_flow ? 5000 : 6000;
    auto make = [&](uint32_t seq, uint8_t flags) {
      return c.protocol == kTcp ? TcpOut(40000, port, seq, flags) : UdpOut(40000, port);
    };
    rtc::scoped_refptr<Packet> last = make(c.first_seq, kSyn);
    manager.AssignFlow(last.get(), nullptr);
    manager.TrackUsage(last.get(), false, false);
    for (uint32_t seq : c.then) {
      last = make(seq, kAck);
      manager.AssignFlow(last.get(), nullptr);
    }
    EXPECT_EQ(last->GetFlags() & kMarks, c.marks) << c.name;
    EXPECT_EQ(manager.GetFlowEntry(OutKey(last))->retransmissions, c.retransmissions) << c.name;
    EXPECT_EQ(manager.GetFlowEntry(OutKey(last))->packets, 1 + c.then.size()) << c.name;
  }
}

TEST_F(FlowManagerTest, SrtMarksOnADetectedSrtFlow) {
  // SRT data packet (bit 31 of the first word clear); the retransmitted flag is bit 26 of the
  // second word. Control type 3 is a loss report.
  Bytes data(16, 0);
  Bytes retransmitted(16, 0);
  retransmitted[4] = 0x04;
  Bytes loss_report(16, 0);
  loss_report[0] = 0x80;
  loss_report[1] = 0x03;
  auto first = Assign(UdpOut(5000, 9000, 0, data));
  FlowManagerTestPeer::Entry(manager_, OutKey(first)).srt = true;
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t marks;
    uint32_t retransmissions;
  };
  uint32_t counted = 0;
  for (const Case& c : std::vector<Case>{{"data", data, 0, 0},
                                         {"retransmitted data", retransmitted, kAppRetransmit | kDeliverNow, 1},
                                         {"loss report", loss_report, kDeliverNow, 0}}) {
    auto packet = Assign(UdpOut(5000, 9000, 0, c.payload));
    counted += c.retransmissions;
    EXPECT_EQ(packet->GetFlags() & kMarks, c.marks) << c.name;
    EXPECT_EQ(manager_.GetFlowEntry(OutKey(first))->retransmissions, counted) << c.name;
    // Assigning the same packet again (after its numbers were taken back) counts it once.
    if (c.retransmissions) {
      packet->SetFlowId(0);
      packet->SetFlowSequenceNumber(0);
      manager_.AssignFlow(packet.get(), nullptr);
      EXPECT_EQ(manager_.GetFlowEntry(OutKey(first))->retransmissions, counted) << c.name;
    }
  }
}

TEST_F(FlowManagerTest, FixedDelayRuleIsCheckedOncePerFlowAndLogged) {
  LogCapture log;
  manager_.SetTrafficRules(ParseJson(kFixedDelayRules));
  auto first = Assign(UdpOut(40000, 5000));
  EXPECT_EQ(log.Count("Setting fixed delay for flow 1, packetid " + std::to_string(OutKey(first)) +
                      ", 10.202.0.2:40000 -> 203.0.113.5:5000"),
            1u);
  Assign(UdpOut(40000, 5000));
  EXPECT_EQ(log.Count("Setting fixed delay for flow"), 1u);
  EXPECT_TRUE(manager_.GetFlowEntry(OutKey(first))->fixed_delay);
  EXPECT_FALSE(Assign(UdpOut(40001, 6000))->GetFlag(kFixedDelay)) << "another port";
}

TEST_F(FlowManagerTest, PacketsThatCannotBeNumbered) {
  LogCapture log;
  // Already numbered: left alone, logged.
  auto numbered = UdpOut(5000, 6000);
  numbered->SetFlowId(9);
  numbered->SetFlowSequenceNumber(4);
  manager_.AssignFlow(numbered.get(), nullptr);
  EXPECT_EQ(numbered->GetFlowId(), 9);
  EXPECT_EQ(numbered->GetFlowSequenceNumber(), 4);
  EXPECT_TRUE(log.Contains("Flow already assigned, id = 9, seq = 4"));
  EXPECT_EQ(manager_.size(), 0u);

  // The first packet of a flow must be a whole IP packet.
  auto compressed = Modified(UdpOut(5001, 6000), Packet::COMPRESSED_PACKET);
  const uint64_t key = OutKey(compressed);
  const size_t length = compressed->GetPayloadLength();
  manager_.AssignFlow(compressed.get(), nullptr);
  EXPECT_EQ(compressed->GetPayloadLength(), 0u);
  EXPECT_TRUE(log.Contains("Unable to create new flow from modified packet data, discarding packet of length " +
                           std::to_string(length) + " with id " + std::to_string(key) + ", comp: 1, aggr: 0"));
  EXPECT_EQ(manager_.GetFlowEntry(key), nullptr);
  // Once the flow exists, modified packets are numbered as usual.
  Assign(UdpOut(5001, 6000));
  auto aggregated = Assign(Modified(UdpOut(5001, 6000), Packet::AGGREGATED_PACKET));
  EXPECT_EQ(aggregated->GetFlowSequenceNumber(), 2);

  // A TCP end of an unknown flow and a packet without a key go on the default flow.
  struct Case {
    const char* name;
    rtc::scoped_refptr<Packet> packet;
  };
  uint16_t sequence = 0;
  for (const Case& c :
       std::vector<Case>{{"FIN", TcpOut(41000, 443, 5, kFin | kAck)},
                         {"RST", TcpOut(41001, 443, 5, kRst)},
                         {"ICMP other than echo", PacketWith(IPv4(1, brevanto_test::Icmp(3, 1, 0, 0)))}}) {
    manager_.AssignFlow(c.packet.get(), nullptr);
    EXPECT_EQ(c.packet->GetFlowId(), 0) << c.name;
    EXPECT_EQ(c.packet->GetFlowSequenceNumber(), ++sequence) << c.name;
    EXPECT_EQ(manager_.GetFlowEntry(c.packet->GetPacketFlowIdUInt(false)), nullptr) << c.name;
  }
}

TEST_F(FlowManagerTest, OptimizationFeaturesRows) {
  struct Case {
    const char* name;
    rtc::scoped_refptr<Packet> packet;
    int idle_before;
    bool aggregation;
    int compression;
  };
  for (const Case& c : std::vector<Case>{
           {"tcp", TcpOut(40000, 443, 1, kSyn), 0, true, 1},
           {"udp", UdpOut(5000, 6000), 0, false, 1},
           {"dns", UdpOut(5000, 53), 0, false, 0},
           {"tcp after 9 idle seconds", TcpOut(40001, 443, 1, kSyn), 9, true, 1},
           {"tcp after 10 idle seconds restarts compression", TcpOut(40002, 443, 1, kSyn), 10, true, 2},
       }) {
    FlowManager manager;
    PacketOptimizationFeatures features;
    manager.AssignFlow(c.packet.get(), &features);
    if (c.idle_before > 0) {
      manager.AddFlowIdleTime(c.idle_before);
      c.packet->SetFlowId(0);
      c.packet->SetFlowSequenceNumber(0);
      features = PacketOptimizationFeatures();
      manager.AssignFlow(c.packet.get(), &features);
    }
    EXPECT_EQ(features.aggregation, c.aggregation) << c.name;
    EXPECT_EQ(features.compression, c.compression) << c.name;
    EXPECT_EQ(manager.GetFlowEntry(OutKey(c.packet))->idle_seconds, 0) << c.name;
  }
}

TEST_F(FlowManagerTest, NewOutgoingFlowTakesItsFactsFromTheFirstPacket) {
  class RecordingBlocker : public packetfiltering::AppBlocker {
   public:
    bool inSubnet(Packet*, bool incoming) override {
      calls.push_back(incoming);
      return true;
    }
    std::vector<bool> calls;
  };
  RecordingBlocker blocker;
  packetfiltering::AppBlocker::Instance = &blocker;
  in_addr remote;
  inet_pton(AF_INET, "203.0.113.77", &remote);
  packetfiltering::addDnsCache(remote, "video.example.net");

  IPv4Options options{kLocal, "203.0.113.77"};
  options.tos = 46 << 2;
  auto first = PacketWith(IPv4(kUdp, Udp(5000, 8080, Payload(10)), options));
  manager_.AssignFlow(first.get(), nullptr);
  auto incoming = TcpIn(50000, 8443, 3);
  manager_.ReceivedOnFlow(incoming.get(), false);
  packetfiltering::AppBlocker::Instance = nullptr;

  const FlowManager::FlowEntry* entry = manager_.GetFlowEntry(OutKey(first));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->remote_port, 8080);
  EXPECT_EQ(entry->remote_address.ToString(), "203.0.113.77");
  EXPECT_EQ(entry->protocol, kUdp);
  EXPECT_EQ(entry->dscp, 46);
  EXPECT_EQ(entry->hostname, "video.example.net");
  EXPECT_EQ(first->GetHostname(), "video.example.net");
  EXPECT_EQ(entry->state, FlowManager::EXCLUDED) << "port 8080";
  EXPECT_FALSE(manager_.IsTracked(OutKey(first)));
  EXPECT_TRUE(entry->to_tunnel_subnet);
  EXPECT_EQ(entry->created, static_cast<uint64_t>(rtc::TimeUTCMillis() / 1000));
  EXPECT_EQ(blocker.calls, (std::vector<bool>{false, true}));

  const FlowManager::FlowEntry* adopted = manager_.GetFlowEntry(incoming->GetPacketFlowIdUInt(true));
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(adopted->flow_id, 3);
  EXPECT_EQ(adopted->remote_port, 8443);
  EXPECT_EQ(adopted->remote_address.ToString(), kRemote);
  EXPECT_TRUE(adopted->to_tunnel_subnet);
  EXPECT_TRUE(adopted->hostname.empty()) << "no name lookup for flows the server starts";
  EXPECT_EQ(adopted->state, FlowManager::UNDECIDED);
  EXPECT_TRUE(manager_.IsTracked(incoming->GetPacketFlowIdUInt(true)));

  // Without a blocker nothing is in the tunnel subnet; a priority packet starts a marked flow.
  auto priority = Assign(UdpOut(5001, 6000, Packet::PRIORITY_PACKET));
  EXPECT_FALSE(manager_.GetFlowEntry(OutKey(priority))->to_tunnel_subnet);
  EXPECT_EQ(manager_.GetFlowEntry(OutKey(priority))->state, FlowManager::MARKED);
  // A later packet with a new DSCP updates the flow's.
  IPv4Options later = options;
  later.tos = 34 << 2;
  manager_.AssignFlow(PacketWith(IPv4(kUdp, Udp(5000, 8080, Payload(10)), later)).get(), nullptr);
  EXPECT_EQ(manager_.GetFlowEntry(OutKey(first))->dscp, 34);
}

// ---- Incoming packets.

TEST_F(FlowManagerTest, IncomingPacketRows) {
  struct Case {
    const char* name;
    bool known_local_flow;
    uint16_t flow_id;
    uint8_t tcp_flags;
    uint32_t header_flags;
    bool creates;
    FlowManager::PriorityState state;
    size_t priority_signals;
    size_t posted_expiries;
  };
  const uint32_t prio = Packet::PRIORITY_PACKET;
  for (const Case& c : std::vector<Case>{
           {"new flow from the server", false, 5, kAck, 0, true, FlowManager::UNDECIDED, 0, 0},
           {"new priority flow", false, 5, kAck, prio, true, FlowManager::MARKED, 1, 0},
           {"flow id 0 creates nothing", false, 0, kAck, 0, false, FlowManager::UNDECIDED, 0, 0},
           {"FIN of an unknown flow", false, 7, kFin | kAck, 0, false, FlowManager::UNDECIDED, 0, 1},
           {"FIN with flow id 0", false, 0, kFin | kAck, 0, false, FlowManager::UNDECIDED, 0, 0},
           {"known flow, same id", true, 1, kAck, 0, false, FlowManager::UNDECIDED, 0, 0},
           {"known flow, other id, priority", true, 9, kAck, prio, false, FlowManager::MARKED, 1, 0},
           {"known flow, other id", true, 9, kAck, 0, false, FlowManager::UNDECIDED, 0, 0},
           {"known flow, other id, FIN", true, 9, kFin | kAck, 0, false, FlowManager::UNDECIDED, 0, 1},
       }) {
    FlowManager manager;
    Recorder recorder(manager);
    if (c.known_local_flow) manager.AssignFlow(TcpOut(40000, 443, 1, kSyn).get(), nullptr);
    const size_t before = manager.size();
    auto packet = TcpIn(40000, 443, c.flow_id, c.tcp_flags, c.header_flags);
    const uint64_t key = packet->GetPacketFlowIdUInt(true);
    manager.ReceivedOnFlow(packet.get(), false);
    EXPECT_EQ(manager.size(), before + (c.creates ? 1 : 0)) << c.name;
    if (const FlowManager::FlowEntry* entry = manager.GetFlowEntry(key)) {
      EXPECT_EQ(entry->state, c.state) << c.name;
      if (c.creates) {
        EXPECT_EQ(entry->flow_id, c.flow_id) << c.name;
      }
      EXPECT_EQ(entry->idle_seconds, (c.tcp_flags & kFin) ? FlowManager::kClosingSeconds : 0) << c.name;
    }
    EXPECT_EQ(recorder.priority.size(), c.priority_signals) << c.name;
    EXPECT_TRUE(recorder.expired.empty()) << c.name << ": the expiry notice is posted, never raised at once";
    thread_.ProcessMessages(0);
    ASSERT_EQ(recorder.expired.size(), c.posted_expiries) << c.name;
    if (c.posted_expiries) {
      ASSERT_EQ(recorder.expired[0].size(), 1u) << c.name;
      EXPECT_EQ(recorder.expired[0][0].flow_id, c.flow_id) << c.name;
      EXPECT_EQ(recorder.expired[0][0].flow_key, key) << c.name;
      EXPECT_EQ(recorder.expired[0][0].created, 0u) << c.name;
      EXPECT_EQ(recorder.expired[0][0].outgoing_average, 0) << c.name;
    }
  }
}

TEST_F(FlowManagerTest, PriorityOnAnExcludedFlowKeepsItsStateButIsAnnounced) {
  auto excluded = Assign(UdpOut(5000, 8080));
  ASSERT_EQ(manager_.GetFlowEntry(OutKey(excluded))->state, FlowManager::EXCLUDED);
  auto incoming = PacketWith(IPv4(kUdp, Udp(8080, 5000, Payload(10)), {kRemote, kLocal}), Packet::PRIORITY_PACKET);
  incoming->SetFlowId(40);
  manager_.ReceivedOnFlow(incoming.get(), false);
  EXPECT_EQ(manager_.GetFlowEntry(OutKey(excluded))->state, FlowManager::EXCLUDED);
  EXPECT_EQ(recorder_.priority, (std::vector<uint64_t>{OutKey(excluded)}));

  // A marked-by-packet incoming flow joins the tracked set; a key-0 flow is excluded.
  auto icmp = PacketWith(IPv4(1, brevanto_test::Icmp(3, 1, 0, 0), {kRemote, kLocal}), Packet::PRIORITY_PACKET);
  icmp->SetFlowId(41);
  manager_.ReceivedOnFlow(icmp.get(), false);
  ASSERT_NE(manager_.GetFlowEntry(0), nullptr);
  EXPECT_EQ(manager_.GetFlowEntry(0)->state, FlowManager::EXCLUDED);
  EXPECT_EQ(recorder_.priority.size(), 1u) << "key 0 is not announced";
}

TEST_F(FlowManagerTest, ExpiryNoticeIsDroppedWhenTheTableIsGone) {
  auto manager = std::make_unique<FlowManager>();
  Recorder recorder(*manager);
  auto fin = TcpIn(40000, 443, 7, kFin | kAck);
  manager->ReceivedOnFlow(fin.get(), false);
  manager.reset();
  thread_.ProcessMessages(0);
  EXPECT_TRUE(recorder.expired.empty());
}

TEST_F(FlowManagerTest, ExpiredFlowMarkIsIgnored) {
  auto packet = TcpIn(40000, 443, 5);
  packet->SetExpiredFlow(true);
  manager_.ReceivedOnFlow(packet.get(), false);
  EXPECT_EQ(manager_.size(), 0u);
}

// ---- Idle time and removal.

TEST_F(FlowManagerTest, RemovalPassRows) {
  struct Case {
    const char* name;
    // Applied to the flow after its first packet.
    enum Kind { kSilent, kOutgoingFin, kIncomingRst, kSetClosed, kRemoteExpired, kSlept } kind;
    int passes_survived;
    // SignalFlowIdle before the removing pass.
    size_t idle_signals;
  };
  for (const Case& c : std::vector<Case>{{"silent flow", Case::kSilent, 29, 20},
                                         {"outgoing FIN", Case::kOutgoingFin, 0, 0},
                                         {"incoming RST", Case::kIncomingRst, 0, 0},
                                         {"closed by the handler", Case::kSetClosed, 0, 0},
                                         {"expired by the server", Case::kRemoteExpired, 0, 0},
                                         {"asleep for a day", Case::kSlept, 0, 1}}) {
    FlowManager manager;
    Recorder recorder(manager);
    auto first = TcpOut(40000, 443, 1, kSyn);
    manager.AssignFlow(first.get(), nullptr);
    const uint64_t key = OutKey(first);
    switch (c.kind) {
      case Case::kSilent:
        break;
      case Case::kOutgoingFin:
        manager.AssignFlow(TcpOut(40000, 443, 101, kFin | kAck).get(), nullptr);
        break;
      case Case::kIncomingRst:
        manager.ReceivedOnFlow(TcpIn(40000, 443, 1, kRst).get(), false);
        break;
      case Case::kSetClosed:
        manager.SetFlowClosed(key);
        break;
      case Case::kRemoteExpired:
        EXPECT_EQ(manager.RemoteFlowExpired(1), key) << c.name;
        break;
      case Case::kSlept:
        manager.AddFlowIdleTime(86400);
        EXPECT_EQ(manager.GetFlowEntry(key)->idle_seconds, 65535) << c.name << ": saturates, never wraps";
        break;
    }
    for (int pass = 1; pass <= c.passes_survived; ++pass) {
      manager.CleanIdleFlows(1);
      ASSERT_NE(manager.GetFlowEntry(key), nullptr) << c.name << " pass " << pass;
    }
    const size_t idle_signals = recorder.idle.size();
    manager.CleanIdleFlows(1);
    EXPECT_EQ(manager.GetFlowEntry(key), nullptr) << c.name;
    EXPECT_FALSE(manager.IsTracked(key)) << c.name;
    EXPECT_EQ(manager.GetPacketIdForFlow(1), 0u) << c.name;
    EXPECT_EQ(manager.flow_ids_in_use(), 1u) << c.name;
    std::vector<FlowMessageData> removed = recorder.Removed();
    ASSERT_EQ(removed.size(), 1u) << c.name;
    EXPECT_EQ(removed[0].flow_id, 1) << c.name;
    EXPECT_EQ(removed[0].flow_key, key) << c.name;
    EXPECT_NE(removed[0].created, 0u) << c.name;
    EXPECT_EQ(recorder.expired.size(), static_cast<size_t>(c.passes_survived + 1))
        << c.name << ": every pass announces, also with an empty list";
    EXPECT_EQ(idle_signals, c.idle_signals) << c.name << ": idle from the 10th second";
  }
}

TEST_F(FlowManagerTest, ClosingFlowStillNumbersAndStaysClosing) {
  auto first = Assign(TcpOut(40000, 443, 1, kSyn));
  manager_.SetFlowClosed(OutKey(first));
  auto later = Assign(TcpOut(40000, 443, 101));
  EXPECT_EQ(later->GetFlowSequenceNumber(), 2);
  EXPECT_EQ(manager_.GetFlowEntry(OutKey(first))->idle_seconds, FlowManager::kClosingSeconds);
  manager_.ReceivedOnFlow(TcpIn(40000, 443, 1).get(), false);
  EXPECT_EQ(manager_.GetFlowEntry(OutKey(first))->idle_seconds, FlowManager::kClosingSeconds);
  EXPECT_EQ(manager_.RemoteFlowExpired(999), 0u);
  manager_.SetFlowClosed(424242);
}

TEST_F(FlowManagerTest, MarkedFlowWithARateIsReportedInactiveFromItsFourthIdleSecond) {
  auto marked = Assign(UdpOut(5000, 6000, Packet::PRIORITY_PACKET));
  auto by_rule = Assign(UdpOut(5001, 6000, Packet::PRIORITY_PACKET));
  auto no_rate = Assign(UdpOut(5002, 6000, Packet::PRIORITY_PACKET));
  FlowManagerTestPeer::Entry(manager_, OutKey(marked)).usage.last_valid_received_average = 2.5;
  FlowManagerTestPeer::Entry(manager_, OutKey(by_rule)).marked_by_rule = true;
  std::vector<size_t> per_pass;
  for (int pass = 1; pass <= 30; ++pass) {
    recorder_.inactive.clear();
    manager_.CleanIdleFlows(1);
    per_pass.push_back(recorder_.inactive.size());
  }
  for (int pass = 1; pass <= 30; ++pass) {
    EXPECT_EQ(per_pass[pass - 1], pass >= 4 ? 2u : 0u) << "pass " << pass;
  }
  EXPECT_EQ(manager_.size(), 0u) << "removed at the 30th pass";
  EXPECT_EQ(recorder_.Removed().size(), 3u);
}

TEST_F(FlowManagerTest, SummaryLineAndIdleQueues) {
  LogCapture log;
  Assign(TcpOut(40000, 443, 1, kSyn));
  Assign(TcpOut(40001, 443, 1, kSyn));
  manager_.AddFlowIdleTime(15);
  Assign(TcpOut(40000, 443, 101));
  manager_.CleanIdleFlows(1);
  EXPECT_TRUE(log.Contains("FlowManager total = 2, active = 1, idle = 1, closing = 0, DNS: 0/0, TCP: 0/0"));

  // With a queue attached, the pass also sweeps the queue's idle flows.
  MultiFlowCodelQueue queue;
  manager_.SetMultiFlowCodelQueue(&queue);
  queue.SetFlowPriority(777, true);
  ASSERT_EQ(queue.NumQueues(), 1u);
  Passes(19);
  EXPECT_EQ(queue.NumQueues(), 1u);
  Passes(1);
  EXPECT_EQ(queue.NumQueues(), 0u);
  manager_.SetMultiFlowCodelQueue(nullptr);
}

TEST_F(FlowManagerTest, ClearAllFlowsAnnouncesEveryFlowAndRestartsTheIds) {
  auto a = Assign(TcpOut(40000, 443, 1, kSyn));
  auto b = Assign(UdpOut(5000, 6000, Packet::PRIORITY_PACKET));
  auto c = Assign(UdpOut(5001, 6000, Packet::PRIORITY_PACKET));
  FlowManagerTestPeer::Entry(manager_, OutKey(b)).usage.last_valid_outgoing_average = 1.5;
  FlowManagerTestPeer::Entry(manager_, OutKey(c)).usage.last_valid_received_average = 1.5;
  manager_.AssignFlow(PacketWith(IPv4(1, brevanto_test::Icmp(3, 1, 0, 0))).get(), nullptr);
  recorder_.Clear();

  manager_.ClearAllFlows();
  ASSERT_EQ(recorder_.expired.size(), 1u);
  EXPECT_EQ(recorder_.expired[0].size(), 3u);
  EXPECT_EQ(recorder_.inactive, (std::vector<uint64_t>{OutKey(b)})) << "marked with an outgoing rate only";
  EXPECT_EQ(manager_.size(), 0u);
  EXPECT_FALSE(manager_.IsTracked(OutKey(a)));
  EXPECT_EQ(manager_.flow_ids_in_use(), 1u);
  EXPECT_EQ(manager_.GetPacketIdForFlow(2), 0u);
  EXPECT_EQ(manager_.default_flow().sequence, 0);
  EXPECT_EQ(Assign(TcpOut(40000, 443, 1, kSyn))->GetFlowId(), 1) << "the search starts at 1 again";
}

}  // namespace
}  // namespace brevanto
