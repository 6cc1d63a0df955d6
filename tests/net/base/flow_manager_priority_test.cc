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
using brevanto_test::kTcp;
using brevanto_test::kUdp;
using brevanto_test::LogCapture;
using brevanto_test::RecordingBlocker;
using S = FlowManager::PriorityState;

struct ActiveRecorder : public sigslot::has_slots<> {
  explicit ActiveRecorder(FlowManager& manager) { manager.SignalPriorityActive.connect(this, &ActiveRecorder::On); }
  void On(bool active) { raised.push_back(active); }
  std::vector<bool> raised;
};

TEST(PriorityDecisionTest, ACandidateOffersASteadyModerateRateAndReceivesLittle) {
  struct Case {
    double cv, mean, received;
    uint16_t port;
    bool candidate;
  };
  for (const Case& c : std::vector<Case>{{0.1, 2, 1, 5004, true},
                                         {0.1, 0.0041, 1, 5004, true},
                                         {0.1, 0.004, 1, 5004, false},
                                         {0.1, 29.99, 1, 5004, true},
                                         {0.1, 30, 1, 5004, false},
                                         {0.199, 2, 1, 5004, true},
                                         {0.2, 2, 1, 5004, false},
                                         {0.1, 2, 24.99, 5004, true},
                                         {0.1, 2, 25, 5004, false},
                                         {0.1, 2, 1, 443, false},
                                         {0.1, 2, 1, 80, false},
                                         {0.1, 2, 1, 4501, false},
                                         {0.1, 2, 1, 41194, false},
                                         {0.1, 2, 1, 51820, false},
                                         {0.1, 2, 1, 51824, false},
                                         {0.1, 2, 1, 51825, true}}) {
    EXPECT_EQ(FlowManager::PriorityDecision(c.cv, c.mean, c.received, c.port), c.candidate)
        << "cv " << c.cv << " mean " << c.mean << " received " << c.received << " port " << c.port;
  }
}

class PriorityRoundTest : public FlowRoundTest {
 protected:
  PriorityRoundTest() {
    FlowServiceTables tables;
    tables.allowlist = {{"app_name", {"GoodApp"}}};
    manager_.SetServiceTables(tables);
  }
};

TEST_F(PriorityRoundTest, AFlowIsJudgedOnceEachAveragerHoldsTenSamples) {
  struct Case {
    const char* what;
    FlowPacket flow;
    bool allowlisted;
    bool blocker;
    std::vector<double> incoming;  // repeated over the samples
    double received;
    bool sampled;
    bool detected;
  };
  const FlowPacket udp{.remote_port = 5004};
  const FlowPacket udp443{.remote_port = 443};
  const FlowPacket tcp{.protocol = kTcp, .remote_port = 5004};
  for (const Case& c : std::vector<Case>{
           {"steady UDP", udp, false, true, {2.0}, 1.0, true, true},
           {"ignored port", udp443, false, true, {2.0}, 1.0, false, false},
           {"receives 25 Mbps", udp, false, true, {2.0}, 25.0, true, false},
           {"offers 30 Mbps", udp, false, true, {30.0}, 1.0, true, false},
           {"varies too much", udp, false, true, {1.6, 2.4}, 1.0, true, false},
           {"varies a little", udp, false, true, {1.7, 2.3}, 1.0, true, true},
           {"silent", udp, false, true, {0.0}, 0.0, true, false},
           {"TCP", tcp, false, true, {2.0}, 1.0, false, false},
           {"allow-listed TCP", tcp, true, true, {40.0}, 30.0, true, true},
           {"no blocker", udp, false, false, {2.0}, 1.0, true, false},
       }) {
    std::unique_ptr<RecordingBlocker> blocker;
    if (c.blocker) blocker = std::make_unique<RecordingBlocker>();
    const uint64_t key = Open(c.flow);
    FlowManager::FlowEntry& entry = Entry(key);
    entry.allowlisted = c.allowlisted;
    RateStats result;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(entry.state, S::UNDECIDED) << c.what << ": judged after " << i << " samples";
      const double incoming = c.incoming[i % c.incoming.size()];
      manager_.determinePriority(entry, {incoming, incoming, c.received}, &result);
    }
    EXPECT_EQ(entry.usage.averagers_if_any() != nullptr, c.sampled) << c.what;
    EXPECT_EQ(entry.state, c.detected ? S::DETECTED : S::UNDECIDED) << c.what;
    if (blocker) {
      EXPECT_EQ(blocker->isPriority(key), c.detected) << c.what;
    }
    EXPECT_TRUE(result.streams.empty()) << c.what;
    manager_.ClearAllFlows();
  }
}

TEST_F(PriorityRoundTest, ATcpFlowIsEvaluatedOnceUntilTheAllowListBringsItBack) {
  const FlowPacket tcp{.protocol = kTcp, .remote_port = 8443};
  const uint64_t key = Open(tcp);
  Traffic(tcp, 10, 10, 0);
  Round();
  EXPECT_FALSE(manager_.IsTracked(key));
  EXPECT_TRUE(Entry(key).settled);
  Traffic(tcp, 10, 10, 0);
  Round();
  EXPECT_EQ(queue_.GetStreamStats(key).bytes_in, 10 * QueueBytes(tcp)) << "left out of the round: not measured";

  manager_.AssignAppToFlow(key, "GoodApp", "");
  EXPECT_TRUE(manager_.IsTracked(key));
  Round();
  EXPECT_TRUE(manager_.IsTracked(key)) << "allow-listed: stays in the round";
  EXPECT_EQ(queue_.GetStreamStats(key).bytes_in, 0u);
}

TEST_F(PriorityRoundTest, UndecidedAndDetectedFlowsLeaveTheRoundAfterSixtySeconds) {
  struct Case {
    S state;
    int seconds;
    S after;
  };
  RecordingBlocker blocker;
  uint16_t port = 43000;
  for (const Case& c : std::vector<Case>{{S::UNDECIDED, 60, S::UNDECIDED},
                                         {S::UNDECIDED, 61, S::EXCLUDED},
                                         {S::DETECTED, 60, S::DETECTED},
                                         {S::DETECTED, 61, S::EXCLUDED},
                                         {S::MARKED, 61, S::MARKED}}) {
    const uint64_t key = Open(FlowPacket{.local_port = port++, .remote_port = 443});
    manager_.SetFlowState(Entry(key), c.state);
    blocker.priority.insert(key);
    clock_.AdvanceTimeMillis(c.seconds * 1000 - 1000);
    Round();
    EXPECT_EQ(Entry(key).state, c.after) << c.state << " after " << c.seconds << " s";
    EXPECT_EQ(manager_.IsTracked(key), c.after != S::EXCLUDED);
    // An excluded detected flow stays registered: its packets stay priority.
    EXPECT_TRUE(blocker.isPriority(key));
    manager_.ClearAllFlows();
  }
}

TEST_F(PriorityRoundTest, ADetectedFlowTheBlockerDroppedIsExcludedAtTheNextRound) {
  RecordingBlocker blocker;
  const uint64_t kept = Open(FlowPacket{.local_port = 40001});
  const uint64_t dropped = Open(FlowPacket{.local_port = 40002});
  for (uint64_t key : {kept, dropped}) {
    manager_.SetFlowState(Entry(key), S::DETECTED);
    blocker.setPriorityId(key);
  }
  blocker.priority.erase(dropped);
  Round();
  EXPECT_EQ(Entry(kept).state, S::DETECTED);
  EXPECT_EQ(Entry(dropped).state, S::EXCLUDED);
  EXPECT_FALSE(manager_.IsTracked(dropped));
}

TEST_F(PriorityRoundTest, MarkedFlowsAreCountedAndTheirComingAndGoingSignalled) {
  ActiveRecorder recorder(manager_);
  const uint64_t dns = Open(FlowPacket{.local_port = 40001, .remote_port = 53});
  manager_.SetPriorityFlow(dns, true, "");
  struct Step {
    int marked;  // plain flows marked before the round
    uint32_t active;
    std::vector<bool> raised;
  };
  std::vector<uint64_t> keys;
  for (uint16_t i = 0; i < 3; ++i) keys.push_back(Open(FlowPacket{.local_port = static_cast<uint16_t>(41000 + i)}));
  for (const Step& s : std::vector<Step>{{0, 0, {}}, {2, 2, {true}}, {3, 3, {true}}, {0, 0, {true, false}}}) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (static_cast<int>(i) < s.marked) {
        manager_.SetPriorityFlow(keys[i], true, "");
      } else if (Entry(keys[i]).state == S::MARKED) {
        manager_.SetFlowState(Entry(keys[i]), S::UNDECIDED);
      }
    }
    EXPECT_EQ(Round().active_streams, s.active) << s.marked << " marked";
    EXPECT_EQ(recorder.raised, s.raised) << s.marked << " marked";
  }
}

TEST_F(PriorityRoundTest, TheSummaryLineNeedsSixActiveStreamsWithTraffic) {
  struct Case {
    int streams;
    int packets;
    bool line;
  };
  for (const Case& c : std::vector<Case>{{5, 10, false}, {6, 10, true}, {6, 0, false}}) {
    LogCapture log;
    for (int i = 0; i < c.streams; ++i) {
      const FlowPacket p{.local_port = static_cast<uint16_t>(42000 + i), .header_flags = Packet::PRIORITY_PACKET};
      Open(p);
      Traffic(p, c.packets, c.packets, 0);
    }
    const RateStats stats = Round();
    EXPECT_EQ(log.Count("Priority flows: " + std::to_string(c.streams) + " active"), c.line ? 1u : 0u)
        << c.streams << " streams, " << c.packets << " packets";
    EXPECT_EQ(stats.active_streams, static_cast<uint32_t>(c.streams));
    manager_.ClearAllFlows();
    Round();
  }
}

TEST_F(PriorityRoundTest, PerFlowRateLinesAreLimitedToFiveWhileFewStreamsRun) {
  std::vector<FlowPacket> flows;
  for (int i = 0; i < 6; ++i) {
    flows.push_back(FlowPacket{.local_port = static_cast<uint16_t>(42000 + i), .header_flags = Packet::PRIORITY_PACKET});
    Open(flows.back());
  }
  struct Step {
    int with_traffic;
    size_t lines;
  };
  // The first round follows one without streams; the second follows one with six.
  for (const Step& s : std::vector<Step>{{6, 5}, {6, 0}}) {
    LogCapture log;
    for (int i = 0; i < s.with_traffic; ++i) Traffic(flows[i], 2, 2, 0);
    Round();
    EXPECT_EQ(log.Count("Priority flow id: "), s.lines);
  }
}

TEST_F(PriorityRoundTest, WithoutAQueueNoFlowIsMeasuredButAgeStillCounts) {
  manager_.SetMultiFlowCodelQueue(nullptr);
  const FlowPacket p{.header_flags = Packet::PRIORITY_PACKET};
  const FlowPacket q{.local_port = 40001};
  const uint64_t marked = Open(p);
  const uint64_t undecided = Open(q);
  clock_.AdvanceTimeMillis(60000);
  const RateStats stats = Round();
  EXPECT_EQ(Entry(marked).usage.averagers_if_any(), nullptr);
  EXPECT_EQ(stats.active_streams, 1u);
  EXPECT_TRUE(stats.streams.empty());
  EXPECT_EQ(Entry(undecided).state, S::EXCLUDED);
}

}  // namespace
}  // namespace brevanto
