// The flow table numbers the packets of several flows; they cross two links of different
// delay, some are lost and some come very late; the reordering buffer puts each flow back in
// order.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/timefunc.h"
#include "net/base/flow_manager.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/ip_packet_builder.h"
#include "webrtc/packet_reordering_buffer.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;

constexpr int kFlows = 5;
constexpr int kSendMs = 3000;
constexpr int kFastLinkMs = 10;
constexpr int kSlowLinkMs = 45;
constexpr int kLateMs = 200;
constexpr int kWaitTimeoutMs = 50;
// The 16-bit latency clock wraps 1 s into the run.
constexpr int64_t kLoopbackUtcStart = 1767225600000 - 1767225600000 % 65536 + 64536;

struct Sent {
  int flow = 0;
  uint16_t flow_id = 0;
  uint16_t sn = 0;
  int sent_at = 0;
  int arrives_at = -1;  // -1: lost
  bool late = false;
  rtc::scoped_refptr<Packet> packet;
};

struct Delivery {
  uint16_t flow_id;
  uint16_t sn;
  int at;
};

class Receiver : public sigslot::has_slots<> {
 public:
  explicit Receiver(PacketReorderingBuffer& buffer) { buffer.SignalDeliverPacket.connect(this, &Receiver::OnDeliver); }
  void OnDeliver(Packet* packet, int* result) {
    if (result) *result = 0;
    deliveries.push_back(
        {packet->GetFlowId(), packet->GetFlowSequenceNumber(), static_cast<int>(rtc::TimeMillis() - start_ms)});
  }
  const int64_t start_ms = rtc::TimeMillis();
  std::vector<Delivery> deliveries;
};

TEST(FlowReorderingLoopbackTest, ShuffledFlowsComeOutInOrder) {
  rtc::ScopedFakeClock clock(1000000, kLoopbackUtcStart);
  rtc::AutoThread thread;
  FlowManager flows;
  PacketReorderingBuffer buffer;
  Receiver receiver(buffer);
  std::mt19937 random(20260101);

  std::vector<Sent> sent;
  std::multimap<int, size_t> arrivals;
  for (int ms = 0; ms < kSendMs + 1000; ++ms) {
    if (ms < kSendMs) {
      Sent s;
      s.flow = static_cast<int>(random() % kFlows);
      const Bytes ip = brevanto_test::IPv4(
          brevanto_test::kUdp, brevanto_test::Udp(static_cast<uint16_t>(5000 + s.flow), 6000, Bytes(200, 7)));
      s.packet = brevanto_test::PacketWith(ip);
      flows.AssignFlow(s.packet.get(), nullptr);
      flows.TrackUsage(s.packet.get(), false, false);
      s.flow_id = s.packet->GetFlowId();
      s.sn = s.packet->GetFlowSequenceNumber();
      s.sent_at = ms;
      s.packet->SetTxTime(LatencyClock());
      s.packet->SetIngestTime(LatencyClock());
      const uint32_t fate = random() % 100;
      int delay = (random() % 2) ? kFastLinkMs : kSlowLinkMs;
      if (fate < 3) {
        delay = -1;
      } else if (fate < 6) {
        delay = kSlowLinkMs + kLateMs;
        s.late = true;
      }
      if (delay >= 0) {
        s.arrives_at = ms + delay;
        s.packet->SetRxLatency(static_cast<uint16_t>(delay));
        arrivals.emplace(s.arrives_at, sent.size());
      }
      sent.push_back(s);
    }
    for (auto [it, end] = arrivals.equal_range(ms); it != end; ++it) {
      Packet* packet = sent[it->second].packet.get();
      packet->SetRxTime(LatencyClock());
      buffer.InsertPacket(packet);
    }
    clock.AdvanceTimeMillis(1);
    thread.ProcessMessages(0);
  }

  // One id per flow; the sender marked only each flow's first packet as its start.
  std::map<int, uint16_t> id_of_flow;
  for (const Sent& s : sent) {
    EXPECT_EQ(id_of_flow.emplace(s.flow, s.flow_id).first->second, s.flow_id);
    EXPECT_EQ(s.packet->GetFlag(Packet::NEW_FLOW_PACKET), s.sn == 1) << s.flow_id << ":" << s.sn;
  }
  EXPECT_EQ(id_of_flow.size(), static_cast<size_t>(kFlows));

  std::map<std::pair<uint16_t, uint16_t>, const Sent*> by_number;
  for (const Sent& s : sent) by_number[{s.flow_id, s.sn}] = &s;
  std::set<std::pair<uint16_t, uint16_t>> seen;
  std::map<uint16_t, uint16_t> highest;
  int late_recovered = 0;
  int gaps_given_up = 0;
  for (const Delivery& d : receiver.deliveries) {
    ASSERT_TRUE(seen.insert({d.flow_id, d.sn}).second) << "twice: " << d.flow_id << ":" << d.sn;
    const Sent* s = by_number.at({d.flow_id, d.sn});
    ASSERT_GE(s->arrives_at, 0) << "a lost packet came out";
    const int held = d.at - s->arrives_at;
    EXPECT_GE(held, 0);
    auto top = highest.find(d.flow_id);
    if (top != highest.end() && !Packet::IsUint16LaterThan(d.sn, top->second)) {
      // Behind what was handed on already: recovered as it arrived.
      EXPECT_EQ(held, 0) << d.flow_id << ":" << d.sn;
      ++late_recovered;
      continue;
    }
    const uint16_t expected = top == highest.end() ? 1 : static_cast<uint16_t>(top->second + 1);
    if (d.sn != expected) {
      // Past a gap: only after the wait time-out.
      EXPECT_GE(held, kWaitTimeoutMs) << d.flow_id << ":" << d.sn;
      ++gaps_given_up;
    }
    EXPECT_LE(held, 4 * kWaitTimeoutMs) << d.flow_id << ":" << d.sn;
    highest[d.flow_id] = d.sn;
  }
  int lost = 0;
  int late = 0;
  for (const Sent& s : sent) {
    const bool delivered = seen.count({s.flow_id, s.sn}) != 0;
    EXPECT_EQ(delivered, s.arrives_at >= 0) << s.flow_id << ":" << s.sn;
    lost += s.arrives_at < 0;
    late += s.late;
  }
  EXPECT_GT(lost, 0);
  EXPECT_GT(late, 0);
  EXPECT_GT(late_recovered, 0);
  EXPECT_GT(gaps_given_up, 0);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.num_recv_packets(), receiver.deliveries.size());
}

}  // namespace
}  // namespace brevanto
