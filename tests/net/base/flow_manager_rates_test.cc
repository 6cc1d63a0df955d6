#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/base/flow_round_fixture.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::FlowPacket;
using brevanto_test::FlowRoundTest;
using brevanto_test::kUdp;
using brevanto_test::LogCapture;
using brevanto_test::RecordingBlocker;
using Rates = FlowManager::FlowUsage::Rates;

class FlowRatesTest : public FlowRoundTest {};

TEST_F(FlowRatesTest, RatesAreTheBytesOfTheSecondInMbps) {
  struct Case {
    const char* what;
    bool marked;
    int offered, released, received;
    bool limited;
  };
  for (const Case& c : std::vector<Case>{{"marked", true, 20, 12, 5, false},
                                         {"not marked", false, 20, 12, 5, false},
                                         {"marked, queue full", true, 20, 12, 5, true}}) {
    const FlowPacket p{.header_flags = c.marked ? Packet::PRIORITY_PACKET : 0u};
    const uint64_t key = Open(p);
    const double bytes = static_cast<double>(QueueBytes(p));
    // The received count is the packet without its tunnel header.
    const double received_bytes = static_cast<double>(brevanto_test::Outgoing(p)->GetPayloadLength());
    queue_.SetQueueUpperLimit(c.limited ? 1 : 0);
    Traffic(p, c.offered, c.released, c.received);
    RateStats result;
    const Rates rates = manager_.getFlowRates(Entry(key), key, &result);
    EXPECT_DOUBLE_EQ(rates.incoming, c.offered * bytes / 125000) << c.what;
    EXPECT_DOUBLE_EQ(rates.outgoing, c.released * bytes / 125000) << c.what;
    EXPECT_DOUBLE_EQ(rates.received, c.received * received_bytes / 125000) << c.what;
    EXPECT_DOUBLE_EQ(result.outgoing_total, c.marked ? rates.outgoing : 0.0) << c.what;
    EXPECT_DOUBLE_EQ(result.incoming_total, c.marked && !c.limited ? rates.incoming : 0.0) << c.what;
    EXPECT_EQ(result.queue_limited, c.limited) << c.what;

    // A second read covers nothing new.
    queue_.SetQueueUpperLimit(0);
    const Rates again = manager_.getFlowRates(Entry(key), key, &result);
    EXPECT_EQ(again.incoming + again.outgoing + again.received, 0.0) << c.what;
    manager_.ClearAllFlows();
    queue_.ClearQueue();
  }
}

TEST_F(FlowRatesTest, TwoHundredFiftyThousandBytesReleasedAreTwoMbps) {
  FlowPacket p{.header_flags = Packet::PRIORITY_PACKET};
  // 250 packets of 1000 queue bytes.
  p.payload += 1000 - QueueBytes(p);
  ASSERT_EQ(QueueBytes(p), 1000u);
  const uint64_t key = Open(p);
  Traffic(p, 250, 250, 0);
  RateStats result;
  EXPECT_DOUBLE_EQ(manager_.getFlowRates(Entry(key), key, &result).outgoing, 2.0);
}

TEST_F(FlowRatesTest, AQueueLimitedFlowZeroesTheIncomingTotalForTheRestOfTheRound) {
  const FlowPacket a{.local_port = 40001, .header_flags = Packet::PRIORITY_PACKET};
  const FlowPacket b{.local_port = 40002, .header_flags = Packet::PRIORITY_PACKET};
  const uint64_t ka = Open(a), kb = Open(b);
  Traffic(a, 10, 10, 0);
  queue_.SetQueueUpperLimit(1);
  Traffic(b, 10, 10, 0);
  queue_.SetQueueUpperLimit(0);
  RateStats result;
  // Whichever flow the round meets first, the limited one zeroes the total.
  const Rates rb = manager_.getFlowRates(Entry(kb), kb, &result);
  const Rates ra = manager_.getFlowRates(Entry(ka), ka, &result);
  EXPECT_TRUE(result.queue_limited);
  EXPECT_EQ(result.incoming_total, 0.0);
  EXPECT_DOUBLE_EQ(result.outgoing_total, ra.outgoing + rb.outgoing);
}

TEST(FlowUsageTest, LastValidAveragesFollowTheSamplesThatCarryTraffic) {
  struct Case {
    const char* what;
    bool marked;
    std::vector<Rates> samples;
    double outgoing, received;
  };
  const Rates busy{1, 2, 3};
  const Rates trickle{0.001, 0.001, 0.001};
  const Rates silent{0, 0, 0};
  auto times = [](const Rates& r, int n) { return std::vector<Rates>(n, r); };
  auto join = [](std::vector<Rates> a, const std::vector<Rates>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  for (const Case& c : std::vector<Case>{
           {"one sample", false, times(busy, 1), 0, 0},
           {"two samples", false, times(busy, 2), 2, 0},
           {"nine samples", false, times(busy, 9), 2, 0},
           {"ten samples", false, times(busy, 10), 2, 3},
           {"trickle, not marked", false, times(trickle, 10), 0, 0},
           {"trickle, marked", true, times(trickle, 10), 0.001f, 0.001f},
           {"silence keeps the last", false, join(times(busy, 10), times(silent, 5)), 2, 3},
       }) {
    FlowManager::FlowUsage usage;
    for (const Rates& r : c.samples) usage.addRateSample(r, c.marked);
    EXPECT_DOUBLE_EQ(usage.last_valid_outgoing_average, c.outgoing) << c.what;
    EXPECT_DOUBLE_EQ(usage.last_valid_received_average, c.received) << c.what;
  }
}

TEST_F(FlowRatesTest, ResetRatesRestartsTheAveragesOfFlowsOutsideTheTunnelSubnet) {
  RecordingBlocker blocker;
  const FlowPacket outside{.local_port = 40001, .header_flags = Packet::PRIORITY_PACKET};
  const uint64_t out_key = Open(outside);
  blocker.subnet = true;
  const FlowPacket inside{.local_port = 40002, .header_flags = Packet::PRIORITY_PACKET};
  const uint64_t in_key = Open(inside);
  for (uint64_t key : {out_key, in_key}) {
    FlowManager::FlowUsage& usage = Entry(key).usage;
    for (int i = 0; i < 10; ++i) usage.addRateSample({1, 2, 3}, true);
    usage.averagers().srt_rtt.AddSample(40);
    usage.lifetime = 30;
  }
  Traffic(outside, 5, 0, 0);
  manager_.resetRates();

  const FlowManager::FlowUsage& reset = Entry(out_key).usage;
  EXPECT_EQ(reset.averagers_if_any()->incoming_rate.num_samples(), 0u);
  EXPECT_EQ(reset.averagers_if_any()->outgoing_rate_long.current_value(), 0.0f);
  EXPECT_EQ(reset.averagers_if_any()->received_rate_long.num_samples(), 0u);
  EXPECT_EQ(reset.averagers_if_any()->srt_rtt.num_samples(), 1u);
  EXPECT_DOUBLE_EQ(reset.last_valid_outgoing_average, 2);
  EXPECT_EQ(reset.lifetime, 0u);
  EXPECT_EQ(queue_.GetStreamStats(out_key).bytes_in, 0u);

  const FlowManager::FlowUsage& kept = Entry(in_key).usage;
  EXPECT_EQ(kept.averagers_if_any()->incoming_rate.num_samples(), 10u);
  EXPECT_EQ(kept.lifetime, 30u);
}

TEST_F(FlowRatesTest, AMarkedFlowGivesItsStreamRecord) {
  RecordingBlocker blocker;
  struct Case {
    const char* what;
    FlowPacket flow;
    bool subnet, by_rule;
    double last_outgoing;
    uint32_t retransmissions, packets;
    std::vector<float> rtt_samples;
    bool record;
    double retransmit_rate, rtt;
    bool test;
    const char* name;
  };
  uint16_t port = 44000;
  for (const Case& c : std::vector<Case>{
           {"by rule", FlowPacket{}, false, true, 0, 3, 200, {}, true, 1.5, -1, false, "camera"},
           {"had outgoing traffic", FlowPacket{}, false, false, 0.5, 0, 0, {}, true, 0, -1, false, "RTP"},
           {"neither", FlowPacket{}, false, false, 0, 0, 0, {}, false, 0, 0, false, ""},
           {"round-trip samples", FlowPacket{}, false, true, 0, 0, 10, {20.4f, 21.0f}, true, 0, 21, false, "camera"},
           {"speed test", FlowPacket{.remote_port = 5201}, true, true, 0, 0, 0, {}, true, 0, -1, true, "camera"},
           {"TCP to the speed-test port", FlowPacket{.protocol = brevanto_test::kTcp, .remote_port = 5201}, true,
            true, 0, 0, 0, {}, true, 0, -1, false, "camera"},
       }) {
    FlowPacket p = c.flow;
    p.local_port = port++;
    blocker.subnet = c.subnet;
    const uint64_t key = Open(p);
    FlowManager::FlowEntry& entry = Entry(key);
    manager_.SetPriorityFlow(key, true, "camera");
    entry.marked_by_rule = c.by_rule;
    if (!c.by_rule) entry.marking_reason.clear();
    entry.usage.last_valid_outgoing_average = c.last_outgoing;
    entry.retransmissions = c.retransmissions;
    entry.packets = c.packets;
    for (float s : c.rtt_samples) entry.usage.averagers().srt_rtt.AddSample(s);
    entry.usage.lifetime = 7;
    RateStats result;
    manager_.determinePriority(entry, {1.0, 0.8, 0.3}, &result);
    ASSERT_EQ(result.streams.size(), c.record ? 1u : 0u) << c.what;
    if (!c.record) continue;
    const FlowStats& s = result.streams[0];
    EXPECT_EQ(s.id, key) << c.what;
    EXPECT_EQ(s.remote.port(), p.remote_port) << c.what;
    EXPECT_EQ(s.remote.ipaddr().ToString(), p.remote) << c.what;
    EXPECT_EQ(s.name, c.name) << c.what;
    EXPECT_EQ(s.protocol, FlowManager::ParseProtocolName(entry)) << c.what;
    EXPECT_EQ(s.start_time, entry.created) << c.what;
    EXPECT_EQ(s.duration, 7u) << c.what;
    EXPECT_DOUBLE_EQ(s.upload_speed, 0.8) << c.what;
    EXPECT_DOUBLE_EQ(s.download_speed, 0.3) << c.what;
    EXPECT_DOUBLE_EQ(s.average_upload_speed, 0.8f) << c.what;
    EXPECT_DOUBLE_EQ(s.average_download_speed, 0.3f) << c.what;
    EXPECT_DOUBLE_EQ(s.retransmit_rate, c.retransmit_rate) << c.what;
    EXPECT_DOUBLE_EQ(s.rtt, c.rtt) << c.what;
    EXPECT_EQ(s.test, c.test) << c.what;
    EXPECT_EQ(s.user_priority, c.by_rule) << c.what;
    EXPECT_TRUE(s.active) << c.what;
    EXPECT_EQ(s.health, 0) << c.what;
  }
}

TEST_F(FlowRatesTest, TheRateLineShowsTheRoundTripOnlyWhenKnown) {
  struct Case {
    std::vector<float> rtt_samples;
    const char* text;
    bool present;
  };
  uint16_t port = 44100;
  for (const Case& c : std::vector<Case>{{{}, ", rtt ", false}, {{30.4f, 31.0f}, ", rtt 31 ms", true}}) {
    const FlowPacket p{.local_port = port++, .header_flags = Packet::PRIORITY_PACKET};
    const uint64_t key = Open(p);
    Traffic(p, 4, 4, 0);
    Entry(key).retransmissions = 3;
    Entry(key).packets = 200;
    for (float s : c.rtt_samples) Entry(key).usage.averagers().srt_rtt.AddSample(s);
    LogCapture log;
    RateStats result;
    manager_.getFlowRates(Entry(key), key, &result);
    ASSERT_EQ(log.Count("Priority flow id: " + std::to_string(key)), 1u);
    EXPECT_EQ(log.Count("retransmits 3(1.50%)"), 1u);
    EXPECT_EQ(log.Count(c.text), c.present ? 1u : 0u);
  }
}

}  // namespace
}  // namespace brevanto
