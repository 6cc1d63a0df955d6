#include "net/base/multi_flow_sent_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/packet_sequence_info.h"
#include "base/timefunc.h"
#include "net/base/sn_window.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "support/pool_pressure.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using Sns = std::vector<uint16_t>;

constexpr uint32_t kRetransmit = Packet::RETRANSMIT_PACKET;
constexpr uint32_t kRedundant = Packet::REDUNDANT_PACKET;
constexpr uint32_t kFragment = Packet::FRAGMENT_PACKET;
constexpr uint32_t kUnsequenced = Packet::UNSEQUENCED_PACKET;
constexpr uint32_t kKeepPayload = Packet::KEEP_PAYLOAD_UNDER_PRESSURE_PACKET;

// One sent packet as the channel records it.
struct Sent {
  uint8_t conn = 1;
  uint16_t sn = 0;
  uint16_t flow = 0;
  uint16_t fsn = 0;
  uint16_t tx = 0;
  uint32_t flags = 0;
  uint8_t origin = 0;    // with kRetransmit: the connection of the first transmission
  uint8_t fragment = 0;  // with kFragment: the fragment index
  uint16_t port = 0;
  size_t payload = 100;
  size_t capacity = 2048;
  bool keep = true;
  bool marker = false;
};

rtc::scoped_refptr<Packet> Make(const Sent& s) {
  rtc::scoped_refptr<Packet> packet(Packet::Create(s.capacity));
  packet->SetPayloadLength(s.payload);
  packet->SetConnectionSequenceNumber(s.sn);
  packet->SetFlowId(s.flow);
  packet->SetFlowSequenceNumber(s.fsn);
  packet->SetTxTime(s.tx);
  packet->SetFlags(s.flags);
  if (s.flags & kRetransmit) packet->SetRetransmitOriginConnId(s.origin);
  if (s.flags & kFragment) packet->GetPacketPayload()[0] = s.fragment;
  packet->SetSentPort(s.port);
  return packet;
}

class MultiFlowSentQueueTest : public ::testing::Test {
 protected:
  // The latency clock reads `t`.
  void SetNow(uint16_t t) { clock_.SetUTCMillis(kEpoch + t); }

  rtc::scoped_refptr<Packet> Send(const Sent& s) { return Send(queue_, s); }
  static rtc::scoped_refptr<Packet> Send(MultiFlowSentQueue& queue, const Sent& s) {
    rtc::scoped_refptr<Packet> packet = Make(s);
    queue.insert(s.conn, packet.get(), s.keep, s.marker);
    return packet;
  }
  // Sends numbers `sns` on `conn`, each in its own flow position of flow `flow` (0: none).
  void SendAll(uint8_t conn, const Sns& sns, uint16_t flow = 0, uint32_t flags = 0) {
    for (uint16_t sn : sns) Send({.conn = conn, .sn = sn, .flow = flow, .fsn = sn, .flags = flags});
  }
  // The connection numbers of the removal reports, then forgets them.
  Sns TakeRemoved() {
    Sns sns;
    for (const RemovedPacketInfo& info : removed_) sns.push_back(info.connection_sequence_number);
    removed_.clear();
    return sns;
  }
  Sns InFlight(uint8_t conn) const {
    Sns sns;
    if (const InflightList* list = queue_.inflight_find(conn)) {
      for (const PacketSequenceInfo* info : *list) sns.push_back(info->connection_sequence_number);
    }
    return sns;
  }

  // A wall-clock time whose low 16 bits of milliseconds are 0.
  static constexpr int64_t kEpoch = 1767225600000 / 65536 * 65536 + 65536;
  rtc::ScopedFakeClock clock_;
  MultiFlowSentQueue queue_;
  MultiFlowSentQueue::Removed removed_;
};

// ---- The number window.

TEST(SnWindowTest, SlotsFollowNumbersAcrossTheWrapAndEndsHoldNoHoles) {
  struct Case {
    const char* name;
    Sns set, clear;
    uint16_t base;
    size_t count, capacity;
  };
  for (const Case& c : std::vector<Case>{
           {"one number", {7}, {}, 7, 1, 8},
           {"in a row across the wrap", {65534, 65535, 0, 1}, {}, 65534, 4, 8},
           {"a gap after the end is holes", {65535, 3}, {}, 65535, 5, 8},
           {"a number before the window grows it at the front", {2, 0, 65530}, {}, 65530, 9, 16},
           {"clearing the front trims the holes behind it", {65535, 1, 2}, {65535}, 1, 2, 8},
           {"clearing the back trims too", {10, 12}, {12}, 10, 1, 8},
           {"a cleared middle stays a hole", {10, 11, 12}, {11}, 10, 3, 8},
           {"32768 ahead counts as after the window", {0, 32768}, {}, 0, 32769, 65536},
           {"emptied small window keeps its room", {1, 2, 3}, {2, 1, 3}, 3, 0, 8},
           {"emptied large window returns its room", {0, 100}, {0, 100}, 100, 0, 0},
       }) {
    SnWindow<uint32_t> window;
    for (uint16_t n : c.set) window.Set(n, n + 1u);
    for (uint16_t n : c.clear) window.Clear(n);
    EXPECT_EQ(window.count(), c.count) << c.name;
    if (c.count > 0) {
      EXPECT_EQ(window.base(), c.base) << c.name;
    }
    EXPECT_EQ(window.capacity(), c.capacity) << c.name;
    for (uint16_t n : c.set) {
      const bool cleared = std::find(c.clear.begin(), c.clear.end(), n) != c.clear.end();
      EXPECT_EQ(window.Get(n), cleared ? 0u : n + 1u) << c.name << ", number " << n;
    }
  }
}

// ---- Cumulative acknowledgement.

TEST_F(MultiFlowSentQueueTest, CumulativeAcknowledgementCoversUpToItsNumber) {
  struct Case {
    const char* name;
    std::vector<Sent> sent;  // all on connection 1
    uint16_t ack;
    Sns removed, left;
  };
  const auto N = [](uint16_t sn) { return Sent{.sn = sn}; };
  for (const Case& c : std::vector<Case>{
           {"its number", {N(7), N(8)}, 7, {7}, {8}},
           {"not the one before", {N(7), N(8)}, 6, {}, {7, 8}},
           {"across the wrap", {N(65534), N(65535), N(0), N(1)}, 0, {65534, 65535, 0}, {1}},
           {"the walk stops at the first uncovered first-sent packet", {N(5), N(10), N(3)}, 5, {5}, {10, 3}},
           {"non-sequenced records are skipped", {N(5), Sent{.sn = 4, .flags = kUnsequenced}, N(6)}, 6, {5, 6}, {4}},
           {"32768 apart is not covered", {N(0), N(1)}, 32768, {}, {0, 1}},
           {"a retransmission of its own packet is covered",
            {N(5), Sent{.sn = 4, .flags = kRetransmit, .origin = 1}},
            5,
            {5, 4},
            {}},
           {"uncovered retransmissions do not stop the walk",
            {Sent{.sn = 9, .flags = kRetransmit, .origin = 1}, N(5)},
            5,
            {5},
            {9}},
       }) {
    MultiFlowSentQueue queue;
    for (const Sent& s : c.sent) Send(queue, s);
    queue.ConnectionPacketsAcknowledged(1, c.ack, 0, removed_);
    EXPECT_EQ(TakeRemoved(), c.removed) << c.name;
    Sns left;
    for (const PacketSequenceInfo* info : *queue.inflight_find(1)) left.push_back(info->connection_sequence_number);
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(queue.size(), c.left.size()) << c.name;
  }
  queue_.ConnectionPacketsAcknowledged(9, 0, 0, removed_);
  EXPECT_TRUE(removed_.empty()) << "an unknown connection";
}

TEST_F(MultiFlowSentQueueTest, OtherConnectionsRetransmissionsSentBeforeTheAcknowledgedOnesGoWithThem) {
  // Retransmission records carry the number of the first transmission, here on connection 2;
  // the one sent after 11 is not settled by an acknowledgement of 10.
  MultiFlowSentQueue queue;
  Send(queue, {.conn = 1, .sn = 7, .flags = kRetransmit, .origin = 2});
  Send(queue, {.conn = 1, .sn = 10});
  Send(queue, {.conn = 1, .sn = 11});
  Send(queue, {.conn = 1, .sn = 8, .flags = kRetransmit, .origin = 2});
  EXPECT_EQ(queue.GetNumPacketRetransmissions(2, 7), 1);
  EXPECT_EQ(queue.GetNumPacketRetransmissions(2, 8), 1);

  queue.ConnectionPacketsAcknowledged(1, 10, 0, removed_);
  ASSERT_EQ(removed_.size(), 2u);
  EXPECT_EQ(removed_[0].connection_sequence_number, 10);
  EXPECT_EQ(removed_[1].connection_sequence_number, 7);
  EXPECT_EQ(removed_[1].origin_conn_id, 2);
  EXPECT_TRUE(removed_[1].retransmit);
  EXPECT_EQ(queue.GetNumPacketRetransmissions(2, 7), 0);
  EXPECT_EQ(queue.GetNumPacketRetransmissions(2, 8), 1);
  EXPECT_EQ(queue.size(), 2u);
}

TEST_F(MultiFlowSentQueueTest, LateAcknowledgementsCountTheirBytesPerPort) {
  struct Step {
    uint16_t now;
    Sent sent;  // on connection 1
    uint16_t timeout;
    uint32_t late_bytes;  // of port 5 afterwards
  };
  // 120-byte packets (100 of payload), sent at 65500; the clock wraps in between.
  for (const Step& step : std::vector<Step>{
           {100, {.sn = 1, .tx = 65500, .port = 5}, 100, 120},  // 136 ms: late
           {300, {.sn = 2, .tx = 65500, .port = 5}, 400, 0},    // 336 ms: in time, resets
           {200, {.sn = 3, .tx = 65500, .port = 5}, 200, 120},  // 236 ms
           {200, {.sn = 4, .tx = 65500, .port = 5}, 200, 240},  // adds up
           {200, {.sn = 5, .tx = 65500, .port = 5}, 0, 240},    // no timeout: untouched
           {200, {.sn = 6, .tx = 65500, .port = 0}, 1, 240},    // no port: untouched
           {200, {.sn = 7, .tx = 65500, .port = 5}, 236, 0},    // exactly the timeout: in time
       }) {
    Send(step.sent);
    SetNow(step.now);
    queue_.ConnectionPacketsAcknowledged(1, step.sent.sn, step.timeout, removed_);
    EXPECT_EQ(queue_.GetTimedOutBytes(5), step.late_bytes) << "packet " << step.sent.sn;
  }
  queue_.RemoveTimedOutBytes(5);
  EXPECT_EQ(queue_.GetTimedOutBytes(5), 0u);
}

// ---- Selective acknowledgement.

TEST_F(MultiFlowSentQueueTest, SelectiveAcknowledgementRemovesTheListedNumbers) {
  SendAll(1, {65534, 65535, 0, 1});
  SendAll(2, {100, 101});
  Send({.conn = 2, .sn = 1, .flags = kRetransmit, .origin = 1});  // not in connection 2's index
  Send({.conn = 1, .sn = 2, .flags = kRetransmit, .origin = 1});
  EXPECT_EQ(queue_.GetNumPacketRetransmissions(1, 2), 1);

  queue_.ConnectionSelectiveAcknowledge({{2, {101, 1, 7}}, {1, {0, 65534, 2, 5}}, {3, {1}}, {4, {}}}, removed_);
  EXPECT_EQ(TakeRemoved(), (Sns{0, 65534, 2, 101})) << "ascending connections, list order; unknown numbers ignored";
  EXPECT_EQ(InFlight(1), (Sns{65535, 1}));
  EXPECT_EQ(InFlight(2), (Sns{100, 1}));
  EXPECT_EQ(queue_.GetNumPacketRetransmissions(1, 2), 0);
  EXPECT_EQ(queue_.size(), 4u);
}

TEST_F(MultiFlowSentQueueTest, ASecondRecordOfANumberIsFoundOnlyAfterTheFirstIsGone) {
  rtc::scoped_refptr<Packet> first = Send({.sn = 5});
  rtc::scoped_refptr<Packet> second = Send({.sn = 5, .flags = kRetransmit, .origin = 1});
  rtc::scoped_refptr<Packet> third = Send({.sn = 5});
  EXPECT_EQ(queue_.FindPacketByConnSn(1, 5, false), first);
  EXPECT_GT(queue_.inflight_index_bytes_for_test(), 8u * sizeof(void*)) << "the duplicates are held aside";

  for (const rtc::scoped_refptr<Packet>& next : {second, third}) {
    queue_.ConnectionSelectiveAcknowledge({{1, {5}}}, removed_);
    EXPECT_EQ(queue_.FindPacketByConnSn(1, 5, false), next);
  }
  queue_.ConnectionSelectiveAcknowledge({{1, {5}}}, removed_);
  EXPECT_EQ(queue_.FindPacketByConnSn(1, 5, false), nullptr);
  EXPECT_EQ(TakeRemoved(), (Sns{5, 5, 5}));
  EXPECT_EQ(queue_.size(), 0u);
}

// ---- Flows.

TEST_F(MultiFlowSentQueueTest, ConnectionLookupsFallBackToTheFlowLocator) {
  rtc::scoped_refptr<Packet> kept = Send({.conn = 1, .sn = 65535, .flow = 3, .fsn = 100});
  Send({.conn = 1, .sn = 0, .flow = 3, .fsn = 101, .keep = false});
  Send({.conn = 1, .sn = 1, .flow = 0});
  EXPECT_EQ(queue_.FindPacketByConnSn(1, 65535, false), kept);
  EXPECT_EQ(queue_.FindPacketByConnSn(1, 0, false), nullptr) << "no packet held";

  // Acknowledged by the connection, the records live on in their flow.
  queue_.ConnectionPacketsAcknowledged(1, 1, 0, removed_);
  EXPECT_EQ(queue_.FindPacketByConnSn(1, 65535, false), nullptr);
  EXPECT_EQ(queue_.FindPacketByConnSn(1, 65535, true), kept);
  EXPECT_EQ(queue_.FindPacketByConnSn(1, 0, true), nullptr);
  ASSERT_NE(queue_.FindPacketInfoByConnSn(1, 0, true), nullptr);
  EXPECT_EQ(queue_.FindPacketInfoByConnSn(1, 0, true)->flow_sequence_number, 101);
  EXPECT_EQ(queue_.FindPacketInfoByConnSn(1, 0, false), nullptr);
  EXPECT_EQ(queue_.FindPacketInfoByConnSn(1, 1, true), nullptr) << "flow 0 is in no flow";
  EXPECT_EQ(queue_.FindPacketInfoByConnSn(2, 65535, true), nullptr);

  queue_.FlowPacketsAcknowledged(3, 100, removed_);
  EXPECT_EQ(queue_.FindPacketByConnSn(1, 65535, true), nullptr);
  EXPECT_NE(queue_.FindPacketInfoByConnSn(1, 0, true), nullptr);
}

TEST_F(MultiFlowSentQueueTest, RedundantCopiesJoinTheirFlowOnlyWhenNewer) {
  struct Case {
    const char* name;
    Sent newest;  // flow 3 on connection 1
    Sent copy;    // on connection 2
    bool joins;
  };
  for (const Case& c : std::vector<Case>{
           {"later", {.fsn = 10}, {.fsn = 11, .flags = kRedundant}, true},
           {"later across the wrap", {.fsn = 65535}, {.fsn = 0, .flags = kRedundant}, true},
           {"the same packet", {.fsn = 10}, {.fsn = 10, .flags = kRedundant}, false},
           {"earlier", {.fsn = 0}, {.fsn = 65535, .flags = kRedundant}, false},
           {"the next fragment",
            {.fsn = 10, .flags = kFragment, .fragment = 1},
            {.fsn = 10, .flags = kRedundant | kFragment, .fragment = 2},
            true},
           {"a fragment further on",
            {.fsn = 10, .flags = kFragment, .fragment = 1},
            {.fsn = 10, .flags = kRedundant | kFragment, .fragment = 3},
            false},
           {"the same fragment",
            {.fsn = 10, .flags = kFragment, .fragment = 1},
            {.fsn = 10, .flags = kRedundant | kFragment, .fragment = 1},
            false},
           {"not a copy", {.fsn = 10}, {.fsn = 10}, true},
       }) {
    MultiFlowSentQueue queue;
    Sent newest = c.newest;
    newest.sn = 1;
    newest.flow = 3;
    Send(queue, newest);
    Sent copy = c.copy;
    copy.conn = 2;
    copy.sn = 1;
    copy.flow = 3;
    Send(queue, copy);
    EXPECT_EQ(queue.flow_size(), c.joins ? 2u : 1u) << c.name;
    EXPECT_EQ(queue.size(), 2u) << c.name;
    EXPECT_NE(queue.FindPacketInfoByConnSn(2, 1, false), nullptr) << c.name << ": in its connection list";
  }
  // A copy into an empty flow joins it.
  MultiFlowSentQueue queue;
  Send(queue, {.conn = 2, .sn = 1, .flow = 3, .fsn = 10, .flags = kRedundant});
  EXPECT_EQ(queue.flow_size(), 1u);
}

TEST_F(MultiFlowSentQueueTest, FlowAcknowledgementReleasesEntriesAndPayloadsButNotRecords) {
  struct Case {
    const char* name;
    uint16_t ack;
    Sns released;  // flow sequence numbers
    uint64_t flow_left;
  };
  for (const Case& c : std::vector<Case>{
           {"before the first", 65532, {}, 4},
           {"up to its number across the wrap", 0, {65534, 65535, 0}, 1},
           {"all", 1, {65534, 65535, 0, 1}, 0},
       }) {
    MultiFlowSentQueue queue;
    std::vector<rtc::scoped_refptr<Packet>> packets;
    uint16_t sn = 40;
    for (uint16_t fsn : {65534, 65535, 0, 1}) packets.push_back(Send(queue, {.sn = sn++, .flow = 3, .fsn = fsn}));
    queue.FlowPacketsAcknowledged(3, c.ack, removed_);
    Sns released;
    for (const RemovedPacketInfo& info : removed_) released.push_back(info.flow_sequence_number);
    removed_.clear();
    EXPECT_EQ(released, c.released) << c.name;
    EXPECT_EQ(queue.flow_size(), c.flow_left) << c.name;
    EXPECT_EQ(queue.size(), 4u) << c.name << ": the connection still waits for its acknowledgement";
    for (size_t i = 0; i < released.size(); ++i) {
      EXPECT_EQ(packets[i]->CurrentRefs(), 1) << c.name << ": payload released";
      EXPECT_EQ(queue.FindPacketByConnSn(1, static_cast<uint16_t>(40 + i), true), nullptr) << c.name;
    }
    std::map<uint16_t, uint64_t> per_flow;
    queue.GetPacketsInFlightPerFlow(per_flow);
    EXPECT_EQ(per_flow.count(3), c.flow_left > 0 ? 1u : 0u) << c.name << ": an emptied flow is forgotten";
  }
}

TEST_F(MultiFlowSentQueueTest, FlowReportsTellARetransmissionSinceBySentPacket) {
  rtc::scoped_refptr<Packet> packet = Send({.sn = 1, .flow = 3, .fsn = 9});
  Send({.sn = 2, .flow = 3, .fsn = 10, .keep = false});
  packet->SetFlags(kRetransmit);
  queue_.FlowPacketsAcknowledged(3, 10, removed_);
  ASSERT_EQ(removed_.size(), 2u);
  EXPECT_TRUE(removed_[0].retransmit) << "read from the held packet";
  EXPECT_FALSE(removed_[1].retransmit);
}

TEST_F(MultiFlowSentQueueTest, FlowPositionsGiveEveryRecordAndPacket) {
  rtc::scoped_refptr<Packet> a = Send({.conn = 1, .sn = 1, .flow = 3, .fsn = 65535});
  rtc::scoped_refptr<Packet> b = Send({.conn = 1, .sn = 2, .flow = 3, .fsn = 0, .flags = kFragment, .fragment = 1});
  rtc::scoped_refptr<Packet> c =
      Send({.conn = 2, .sn = 9, .flow = 3, .fsn = 0, .flags = kRedundant | kFragment, .fragment = 2, .keep = false});
  rtc::scoped_refptr<Packet> d = Send({.conn = 1, .sn = 3, .flow = 3, .fsn = 1});
  EXPECT_EQ(queue_.FindPacketsByFlowSn(3, 0), (std::vector<Packet*>{b.get(), nullptr}));
  EXPECT_EQ(queue_.FindPacketsByFlowSn(3, 65535), (std::vector<Packet*>{a.get()}));
  EXPECT_EQ(queue_.FindPacketsByFlowSn(3, 1), (std::vector<Packet*>{d.get()}));
  EXPECT_TRUE(queue_.FindPacketsByFlowSn(3, 2).empty());
  EXPECT_TRUE(queue_.FindPacketsByFlowSn(4, 0).empty());

  queue_.FlowExpired(3);
  EXPECT_EQ(queue_.flow_size(), 0u);
  EXPECT_TRUE(queue_.FindPacketsByFlowSn(3, 0).empty());
  EXPECT_EQ(queue_.size(), 4u) << "the records stay with their connections";
  EXPECT_EQ(queue_.FindPacketByConnSn(1, 1, false), a);
  queue_.ConnectionPacketsAcknowledged(1, 3, 0, removed_);
  EXPECT_EQ(queue_.FindPacketInfoByConnSn(1, 1, true), nullptr) << "and the locator forgot them";
}

// ---- Transmit-time acknowledgement and expiry.

TEST_F(MultiFlowSentQueueTest, NonSequencedRecordsGoByTransmitTime) {
  struct Case {
    const char* name;
    uint16_t tx;
    Sns removed;
  };
  for (const Case& c : std::vector<Case>{
           {"up to the time", 65535, {1, 2}},
           {"across the wrap", 0, {1, 2, 3}},
           {"before all", 65533, {}},
       }) {
    MultiFlowSentQueue queue;
    Send(queue, {.sn = 1, .tx = 65534, .flags = kUnsequenced});
    Send(queue, {.sn = 9, .tx = 65534});  // sequenced: skipped
    Send(queue, {.sn = 2, .tx = 65535, .flags = kUnsequenced});
    Send(queue, {.sn = 3, .tx = 0, .flags = kUnsequenced});
    Send(queue, {.sn = 4, .tx = 1, .flags = kUnsequenced});
    queue.RemoveNonSequencedByRxTxTime(1, c.tx, removed_);
    EXPECT_EQ(TakeRemoved(), c.removed) << c.name;
    EXPECT_EQ(queue.size(), 5u - c.removed.size()) << c.name;
  }
  SendAll(1, {1, 2});
  queue_.RemoveNonSequencedByRxTxTime(1, 65535, removed_);
  EXPECT_TRUE(removed_.empty()) << "no non-sequenced record";
}

TEST_F(MultiFlowSentQueueTest, ExpiryTakesAgesModulo65536) {
  struct Case {
    const char* name;
    uint16_t now;
    std::vector<uint16_t> tx;  // sent on connection 1 in this order, numbers 1, 2, ...
    int max_age;
    Sns removed;
  };
  for (const Case& c : std::vector<Case>{
           {"exactly the maximum age goes", 10000, {0, 1}, 10000, {1}},
           {"across the wrap", 4000, {59536, 59537, 100}, 10000, {1}},
           {"stops at the first younger", 20000, {5000, 15000, 1000}, 10000, {1}},
           {"all old", 30000, {1000, 2000, 3000}, 10000, {1, 2, 3}},
       }) {
    MultiFlowSentQueue queue;
    uint16_t sn = 1;
    for (uint16_t tx : c.tx) Send(queue, {.sn = sn++, .tx = tx});
    SetNow(c.now);
    queue.RemoveExpiredPackets(c.max_age, removed_);
    EXPECT_EQ(TakeRemoved(), c.removed) << c.name;
    EXPECT_EQ(queue.size(), c.tx.size() - c.removed.size()) << c.name;
    EXPECT_EQ(queue.inflight_find(1) == nullptr, c.removed.size() == c.tx.size()) << c.name << ": emptied, dropped";
  }
}

TEST_F(MultiFlowSentQueueTest, ExpiryDropsEmptyConnectionsButKeepsFlowRecords) {
  Send({.conn = 1, .sn = 1, .flow = 3, .fsn = 1, .tx = 0});
  Send({.conn = 2, .sn = 1, .tx = 9000});
  SendAll(4, {1});
  queue_.ConnectionPacketsAcknowledged(4, 1, 0, removed_);
  ASSERT_NE(queue_.inflight_find(4), nullptr) << "an emptied list stays until dropped";
  SetNow(10000);
  queue_.RemoveExpiredPackets(10000, removed_);
  EXPECT_EQ(queue_.inflight_find(1), nullptr);
  EXPECT_NE(queue_.inflight_find(2), nullptr);
  EXPECT_EQ(queue_.inflight_find(4), nullptr);
  EXPECT_EQ(queue_.flow_size(), 1u);
  EXPECT_NE(queue_.FindPacketByConnSn(1, 1, true), nullptr) << "found through its flow";
}

// ---- Connection, port and flow removal.

TEST_F(MultiFlowSentQueueTest, RemovingAConnectionReportsOnlyItsPacketsCarriedElsewhere) {
  SendAll(1, {1, 2, 3}, 3);
  Send({.conn = 2, .sn = 7, .flags = kRetransmit, .origin = 1});
  Send({.conn = 2, .sn = 8});
  Send({.conn = 3, .sn = 2, .flags = kRetransmit, .origin = 1});
  queue_.RemoveConnectionInflightBuffer(1, removed_);
  ASSERT_EQ(removed_.size(), 2u);
  EXPECT_EQ(removed_[0].conn_id, 2);
  EXPECT_EQ(removed_[1].conn_id, 3);
  EXPECT_EQ(queue_.size(), 1u);
  EXPECT_EQ(queue_.inflight_find(1), nullptr);
  EXPECT_EQ(InFlight(2), Sns{8});
  EXPECT_NE(queue_.FindPacketByConnSn(1, 2, true), nullptr) << "its flow records and locator remain";
  queue_.FlowExpired(3);
  EXPECT_EQ(queue_.FindPacketInfoByConnSn(1, 2, true), nullptr);
}

TEST_F(MultiFlowSentQueueTest, RemovingAPortReportsItsFlowPackets) {
  Send({.sn = 1, .flow = 3, .fsn = 10, .port = 5});
  Send({.sn = 2, .flow = 0, .port = 5});
  Send({.sn = 3, .flow = 4, .fsn = 20, .port = 6});
  Send({.sn = 4, .flow = 3, .fsn = 11, .port = 5});
  std::vector<std::pair<uint16_t, uint16_t>> flows;
  queue_.RemovePortInflightBuffer(1, 5, removed_, flows);
  EXPECT_EQ(TakeRemoved(), (Sns{1, 4}));
  EXPECT_EQ(flows, (std::vector<std::pair<uint16_t, uint16_t>>{{3, 10}, {3, 11}}));
  EXPECT_EQ(InFlight(1), (Sns{2, 3}));
  EXPECT_EQ(queue_.size(), 2u);
  queue_.RemovePortInflightBuffer(7, 5, removed_, flows);
  EXPECT_TRUE(removed_.empty());
}

TEST_F(MultiFlowSentQueueTest, RemovingMoreThanTheSizeIsLoggedAndClampsAtZero) {
  LogCapture log(rtc::LS_ERROR);
  SendAll(1, {1, 2, 3});
  queue_.set_size_for_test(1);
  queue_.ConnectionPacketsAcknowledged(1, 2, 0, removed_);
  EXPECT_EQ(queue_.size(), 0u);
  EXPECT_EQ(log.Count("Removing 2 when size is 1"), 1u) << log.Text();

  Send({.sn = 4, .flow = 3, .fsn = 4, .port = 5});
  queue_.set_size_for_test(0);
  std::vector<std::pair<uint16_t, uint16_t>> flows;
  queue_.RemovePortInflightBuffer(1, 5, removed_, flows);
  EXPECT_EQ(queue_.size(), 0u);
  EXPECT_EQ(log.Count("RemovePortInflightBuffer removing 1 when size is 0"), 1u) << log.Text();

  queue_.set_size_for_test(0);
  SetNow(30000);
  queue_.RemoveExpiredPackets(10000, removed_);
  EXPECT_EQ(log.Count("Removing 1 when size is 0"), 1u) << log.Text();
}

TEST_F(MultiFlowSentQueueTest, RemovingEverythingReportsItAndKeepsTheMaximumAndLateBytes) {
  Send({.conn = 2, .sn = 1, .flow = 3, .fsn = 1, .tx = 65000, .port = 5});
  SendAll(1, {5, 6});
  Send({.conn = 2, .sn = 2, .flags = kRetransmit, .origin = 2});
  queue_.InsertOrphanedPacket(Make({}).get());
  SetNow(1000);
  queue_.ConnectionPacketsAcknowledged(2, 1, 10, removed_);
  removed_.clear();
  Send({.conn = 2, .sn = 3});
  queue_.UpdateMinMax();
  ASSERT_EQ(queue_.max_size(), 4u);

  queue_.RemoveAllInflight(removed_);
  EXPECT_EQ(TakeRemoved(), (Sns{5, 6, 2, 3})) << "connection by connection, in send order";
  EXPECT_EQ(queue_.size(), 0u);
  EXPECT_EQ(queue_.flow_size(), 0u);
  EXPECT_EQ(queue_.min_size(), 0u);
  EXPECT_EQ(queue_.max_size(), 4u);
  EXPECT_EQ(queue_.GetTimedOutBytes(5), 120u);
  EXPECT_EQ(queue_.GetNumPacketRetransmissions(2, 2), 0);
  EXPECT_FALSE(queue_.HasOrphanedPackets());
  EXPECT_EQ(queue_.inflight_begin(), queue_.inflight_end());

  SendAll(1, {1});
  queue_.clear();
  EXPECT_EQ(queue_.max_size(), 0u);
  EXPECT_EQ(queue_.GetTimedOutBytes(5), 120u);
}

// ---- Orphans, lookups, sizes.

TEST_F(MultiFlowSentQueueTest, OrphansComeOutFirstInFirstOut) {
  EXPECT_EQ(queue_.GetFirstOrphanedPacket(), nullptr);
  queue_.RemoveFirstOrphanedPacket();
  rtc::scoped_refptr<Packet> a = Make({.sn = 1});
  rtc::scoped_refptr<Packet> b = Make({.sn = 2});
  queue_.InsertOrphanedPacket(a.get());
  queue_.InsertOrphanedPacket(b.get());
  EXPECT_EQ(a->CurrentRefs(), 2) << "held";
  EXPECT_EQ(queue_.GetFirstOrphanedPacket(), a.get());
  queue_.RemoveFirstOrphanedPacket();
  EXPECT_EQ(a->CurrentRefs(), 1);
  EXPECT_EQ(queue_.GetFirstOrphanedPacket(), b.get());
  queue_.RemoveFirstOrphanedPacket();
  EXPECT_FALSE(queue_.HasOrphanedPackets());
}

TEST_F(MultiFlowSentQueueTest, ConnectionListsAndTheirRecords) {
  rtc::scoped_refptr<Packet> a = Send({.conn = 2, .sn = 1, .flow = 3, .fsn = 1, .marker = true});
  Send({.conn = 2, .sn = 2, .keep = false});
  rtc::scoped_refptr<Packet> c = Send({.conn = 2, .sn = 3, .flow = 4, .fsn = 1});
  Send({.conn = 7, .sn = 1});
  ASSERT_NE(queue_.GetConnectionFirstInflight(2), nullptr);
  EXPECT_EQ(queue_.GetConnectionFirstInflight(2)->GetRemovedPacketInfo().sent_queue_mark, 1) << "round marker";
  EXPECT_EQ(queue_.GetConnectionFirstInflight(3), nullptr);

  std::vector<rtc::scoped_refptr<Packet>> held;
  queue_.GetSentPacketsFromConnection(2, held);
  EXPECT_EQ(held, (std::vector<rtc::scoped_refptr<Packet>>{a, c}));

  std::map<uint16_t, uint64_t> per_flow = {{9, 9}};
  queue_.GetPacketsInFlightPerFlow(per_flow);
  EXPECT_EQ(per_flow, (std::map<uint16_t, uint64_t>{{3, 1}, {4, 1}}));

  std::vector<int> ids;
  for (auto it = queue_.inflight_begin(); it != queue_.inflight_end(); ++it) ids.push_back((*it).connection_id);
  EXPECT_EQ(ids, (std::vector<int>{2, 7}));

  queue_.ResetMinMax();
  EXPECT_EQ(queue_.min_size(), 4u);
  queue_.ConnectionPacketsAcknowledged(2, 3, 0, removed_);
  EXPECT_EQ(queue_.min_size(), 1u);
  EXPECT_EQ(queue_.max_size(), 4u);
}

TEST_F(MultiFlowSentQueueTest, RetransmissionCounts) {
  struct Step {
    const char* what;
    int action;  // 0 add, 1 remove
    uint16_t expected;
  };
  for (const Step& step : std::vector<Step>{{"add", 0, 1},
                                            {"add again", 0, 2},
                                            {"remove", 1, 1},
                                            {"remove to 0", 1, 0},
                                            {"remove at 0", 1, 0},
                                            {"add", 0, 1}}) {
    if (step.action == 0) {
      queue_.AddPacketRetransmission(3, 65535);
    } else {
      queue_.RemovePacketRetransmission(3, 65535);
    }
    EXPECT_EQ(queue_.GetNumPacketRetransmissions(3, 65535), step.expected) << step.what;
  }
  EXPECT_EQ(queue_.GetNumPacketRetransmissions(4, 65535), 0);

  // Only cumulative and selective acknowledgements take a counted retransmission off.
  MultiFlowSentQueue queue;
  for (uint16_t sn : {1, 2, 3}) Send(queue, {.conn = 1, .sn = sn, .tx = 100, .flags = kRetransmit, .origin = 2});
  EXPECT_EQ(queue.GetNumPacketRetransmissions(2, 1), 1);
  SetNow(30000);
  queue.RemoveExpiredPackets(10000, removed_);
  EXPECT_EQ(queue.GetNumPacketRetransmissions(2, 1), 1) << "expiry leaves the count";
  EXPECT_EQ(queue.GetNumPacketRetransmissions(2, 3), 1);
}

// ---- Pool pressure.

TEST_F(MultiFlowSentQueueTest, PoolPressureDropsPayloadsOfTheShortClassExceptThoseFlaggedToKeep) {
  PacketPool pool;
  pool.Init(true, PacketPool::SMALL);
  MultiFlowSentQueue queue(&pool);
  // Packets as the pool gives them: the capacity names the class.
  rtc::scoped_refptr<Packet> medium = Send(queue, {.sn = 1, .flow = 3, .fsn = 1});
  rtc::scoped_refptr<Packet> keep = Send(queue, {.sn = 2, .flow = 3, .fsn = 2, .flags = kKeepPayload});
  rtc::scoped_refptr<Packet> small = Send(queue, {.sn = 3, .flow = 4, .fsn = 1, .capacity = 300});
  rtc::scoped_refptr<Packet> no_flow = Send(queue, {.sn = 4});

  brevanto_test::PoolPressure pressure(pool, 2048);
  ASSERT_TRUE(pool.AnyEmpty());
  ASSERT_TRUE(pool.PoolEmpty(2048));
  ASSERT_FALSE(pool.PoolEmpty(300));
  queue.ClearIfUnderPressure();
  EXPECT_EQ(queue.FindPacketByConnSn(1, 1, true), nullptr) << "dropped";
  EXPECT_EQ(queue.FindPacketByConnSn(1, 2, true), keep) << "flagged 0x40000";
  EXPECT_EQ(queue.FindPacketByConnSn(1, 3, true), small) << "another class";
  EXPECT_EQ(queue.FindPacketByConnSn(1, 4, true), no_flow) << "in no flow";
  EXPECT_EQ(medium->CurrentRefs(), 1);

  // Every insert sheds too; once the pressure is gone nothing is dropped.
  rtc::scoped_refptr<Packet> next = Send(queue, {.sn = 5, .flow = 3, .fsn = 3});
  EXPECT_EQ(queue.FindPacketByConnSn(1, 5, true), nullptr);
  pressure.Release();
  ASSERT_FALSE(pool.AnyEmpty());
  rtc::scoped_refptr<Packet> calm = Send(queue, {.sn = 6, .flow = 3, .fsn = 4});
  EXPECT_EQ(queue.FindPacketByConnSn(1, 6, true), calm);
  queue.clear();
}

// ---- Latency and jitter.

TEST_F(MultiFlowSentQueueTest, LatencyAndJitterAreValidFromTheEighthSample) {
  struct Step {
    const char* what;
    int samples;
    uint16_t sample;
    uint16_t latency;
    int jitter;
  };
  // Samples come from acknowledgements: the latency clock at the acknowledgement (20) minus
  // the transmit time, across the wrap.
  SetNow(20);
  uint16_t sn = 0;
  for (const Step& step : std::vector<Step>{
           {"seven samples", 7, 40, 0, -1},
           {"the eighth", 1, 40, 40, -1},
           {"jitter samples are taken against the smoothed value", 7, 48, 45, -1},
           {"the eighth jitter sample: 8, 7, 6, 5, 4, 3, 3, 3", 1, 48, 45, 5},
           {"smoothing: 15 + 0.875 x 45; jitter 75 joins the window", 1, 120, 54, 13},
       }) {
    for (int i = 0; i < step.samples; ++i) {
      Send({.sn = sn, .tx = static_cast<uint16_t>(20 - step.sample)});
      queue_.ConnectionPacketsAcknowledged(1, sn++, 0, removed_);
    }
    EXPECT_EQ(queue_.latency(), step.latency) << step.what;
    EXPECT_EQ(queue_.jitter(), step.jitter) << step.what;
  }
}

TEST_F(MultiFlowSentQueueTest, IdleLatencyReplacesTheValueAndFeedsJitter) {
  MultiFlowSentQueue fresh;
  fresh.UpdateIdleLatency(50);
  EXPECT_EQ(fresh.latency(), 0) << "no samples counted";
  for (int i = 0; i < 8; ++i) fresh.UpdateLatency(30);
  fresh.UpdateIdleLatency(0);
  EXPECT_EQ(fresh.latency(), 30) << "0 is ignored";
  for (int i = 0; i < 8; ++i) fresh.UpdateIdleLatency(40);
  EXPECT_EQ(fresh.latency(), 40);
  EXPECT_EQ(fresh.jitter(), 1) << "|40 - 30| once, then 0 seven times: 10 / 8 rounds to 1";
  for (int i = 0; i < 8; ++i) fresh.UpdateJitter(55, 0);
  EXPECT_EQ(fresh.jitter(), 1) << "no previous value: no sample";
  for (int i = 0; i < 100; ++i) fresh.UpdateJitter(55, 40);
  EXPECT_EQ(fresh.jitter(), 15);
}

// ---- Storage.

TEST_F(MultiFlowSentQueueTest, IndexStorageIsReturnedOnceALargeWindowEmpties) {
  struct Case {
    const char* name;
    int packets;
    uint64_t bytes_in_flight, bytes_after;
  };
  for (const Case& c : std::vector<Case>{
           {"a small window keeps its room", 40, 64 * sizeof(void*), 64 * sizeof(void*)},
           {"a large one returns it", 1000, 1024 * sizeof(void*), 0},
       }) {
    MultiFlowSentQueue queue;
    for (int i = 0; i < c.packets; ++i) Send(queue, {.sn = static_cast<uint16_t>(65000 + i)});
    EXPECT_EQ(queue.inflight_index_bytes_for_test(), c.bytes_in_flight) << c.name;
    queue.ConnectionPacketsAcknowledged(1, static_cast<uint16_t>(65000 + c.packets - 1), 0, removed_);
    removed_.clear();
    EXPECT_EQ(queue.inflight_index_bytes_for_test(), c.bytes_after) << c.name;
    queue.DropEmptyConnections({1});
    EXPECT_EQ(queue.inflight_index_bytes_for_test(), 0u) << c.name;
  }
}

TEST_F(MultiFlowSentQueueTest, PendingFlowsAreLogged) {
  LogCapture log(rtc::LS_INFO);
  Send({.sn = 7, .flow = 3, .fsn = 65535});
  Send({.sn = 8, .flow = 3, .fsn = 0});
  queue_.LogPendingFlows();
  queue_.printQueueValues();
  const std::vector<std::string> lines = log.Lines();
  const int start = brevanto_test::IndexOf(lines, "Pending sent flows:");
  ASSERT_GE(start, 0);
  EXPECT_EQ(brevanto_test::IndexOf(lines, "Flow 3: size 2, first 65535 (sn 7), last 0 (sn 8)", start), start + 1);
  EXPECT_EQ(brevanto_test::IndexOf(lines, "End pending sent flows", start), start + 2);
  EXPECT_TRUE(log.Contains("Sent queue connection 1, 2 in flight:")) << log.Text();
}

}  // namespace
}  // namespace brevanto
