#ifndef TESTS_NET_BASE_FLOW_ROUND_FIXTURE_H_
#define TESTS_NET_BASE_FLOW_ROUND_FIXTURE_H_

// A flow table with its multi-flow queue on the fake clock, and one second of traffic at a
// time through both, as the tunnel's packet path moves it.

#include <gtest/gtest.h>

#include <cstdint>

#include "net/base/codel_queue.h"
#include "net/base/flow_manager.h"
#include "net/base/flow_services.h"
#include "net/base/flow_test_support.h"
#include "net/base/multi_flow_codel_queue.h"
#include "net/base/packet_deque.h"
#include "net/base/rate_stats.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "base/timefunc.h"

namespace brevanto_test {

class FlowRoundTest : public ::testing::Test {
 protected:
  FlowRoundTest() {
    brevanto::CodelQueue::SetMaxRtt(0);
    queue_.Initialize(&thread_);
    manager_.SetMultiFlowCodelQueue(&queue_);
  }
  ~FlowRoundTest() override { brevanto::CodelQueue::SetMaxRtt(0); }

  uint64_t Open(const FlowPacket& p) {
    auto packet = Outgoing(p);
    manager_.AssignFlow(packet.get(), nullptr);
    return packet->GetPacketFlowIdUInt(false);
  }
  brevanto::FlowManager::FlowEntry& Entry(uint64_t key) { return brevanto::FlowManagerTestPeer::Entry(manager_, key); }

  // Queue bytes of one packet of `p`.
  static uint64_t QueueBytes(const FlowPacket& p) { return Outgoing(p)->GetLength(); }

  // `out` packets of `p` offered to the queue and `released` of them taken out, and `in`
  // packets received on the flow.
  void Traffic(const FlowPacket& p, int out, int released, int in) {
    for (int i = 0; i < out; ++i) {
      auto packet = Outgoing(p);
      manager_.AssignFlow(packet.get(), nullptr);
      brevanto::MultiFlowCodelQueue::QueueFlags flags;
      queue_.EnqueuePacket(packet.get(), flags, brevanto::LatencyClock32());
    }
    int taken = 0;
    for (int round = 0; round < out + 1 && taken < released; ++round) {
      brevanto::PacketDeque packets;
      queue_.DequeuePackets(packets, UINT32_MAX, static_cast<uint64_t>(released - taken), {},
                            brevanto::LatencyClock32());
      if (packets.empty()) break;
      taken += static_cast<int>(packets.size());
    }
    const uint64_t key = Outgoing(p)->GetPacketFlowIdUInt(false);
    const uint16_t id = Entry(key).flow_id;
    for (int i = 0; i < in; ++i) manager_.TrackUsage(Incoming(p, id).get(), true, false);
  }

  // One second later, the priority round.
  brevanto::RateStats Round() {
    clock_.AdvanceTimeMillis(1000);
    return manager_.TrackPriorityFlows();
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  brevanto::MultiFlowCodelQueue queue_;
  brevanto::FlowManager manager_;
};

}  // namespace brevanto_test

#endif  // TESTS_NET_BASE_FLOW_ROUND_FIXTURE_H_
