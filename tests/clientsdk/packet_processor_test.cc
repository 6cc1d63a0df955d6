// The packet-flow processor against a scripted flow: the read loop's pauses and resumes with
// the engine's tunnel device behind the bridge, the write side's families, and a flow handed
// over again while the engine writes.

#include "clientsdk/packet_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "base/packet.h"
#include "clientsdk/scripted_flow.h"
#include "net/base/packet_deque.h"
#include "rtc_base/thread.h"
#include "support/pool_pressure.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

using brevanto_test::ScriptedFlow;

std::vector<uint8_t> Ipv4Packet(size_t length, uint8_t fill) {
  std::vector<uint8_t> packet(length, fill);
  packet[0] = 0x45;
  return packet;
}

// The engine's tunnel device behind the bridge, attached, so that packets the processor offers
// land in its read queue.
class AttachedTun {
 public:
  AttachedTun() {
    tun_->Initialize(&main_);
    setBridgeTunManager(tun_);
    tun_->AttachToTun();
  }
  ~AttachedTun() {
    setBridgeTunManager(nullptr);
    tun_->Close(false);
  }
  // The payloads waiting in the read queue, taken out.
  std::vector<std::vector<uint8_t>> Take() {
    std::vector<std::vector<uint8_t>> taken;
    for (int i = 0; i < 100; ++i) {
      PacketDeque batch;
      bool more = false;
      if (!tun_->ReadPackets(batch, more, 1 << 20, 64, false)) break;
      for (size_t j = 0; j < batch.size(); ++j) {
        const uint8_t* payload = batch[j]->GetPacketPayload();
        taken.emplace_back(payload, payload + batch[j]->GetPayloadLength());
      }
      if (!more) break;
    }
    return taken;
  }

 private:
  rtc::AutoThread main_;
  std::shared_ptr<TunManager> tun_ = std::make_shared<TunManager>();
};

TEST(PacketProcessorTest, ReadLoopEdgeCases) {
  struct Case {
    const char* name;
    bool attached;      // the engine's device is there and open
    bool pool_pressure; // the engine reports pressure
    std::vector<std::vector<uint8_t>> batch;
    size_t queued;      // packets that reach the engine's read queue
    bool paused;
  };
  const std::vector<Case> cases = {
      {"open device, no pressure: the next read is armed", true, false,
       {Ipv4Packet(600, 1), Ipv4Packet(700, 2)}, 2, false},
      {"a zero-length packet is dropped and does not pause", true, false, {{}}, 0, false},
      {"a packet above the maximum payload is dropped and does not pause", true, false,
       {Ipv4Packet(Packet::MAX_PAYLOAD_LENGTH + 1, 3)}, 0, false},
      {"under pressure the whole batch is still handed over; only the next read waits", true, true,
       {Ipv4Packet(600, 4), Ipv4Packet(600, 5), Ipv4Packet(600, 6)}, 3, true},
      {"no engine: dropped and paused", false, false, {Ipv4Packet(600, 7)}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<AttachedTun> tun;
    if (c.attached) tun.emplace();
    std::optional<brevanto_test::GlobalPoolPressure> pressure;
    if (c.pool_pressure) pressure.emplace();

    PacketProcessor processor;
    auto flow = std::make_shared<ScriptedFlow>();
    processor.setPacketFlow(flow);
    processor.readIPPackets();
    ASSERT_EQ(flow->reads_armed.load(), 1);
    flow->Deliver(c.batch);
    EXPECT_EQ(processor.waitingToRead(), c.paused);
    EXPECT_EQ(flow->reads_armed.load(), c.paused ? 1 : 2);
    if (tun) {
      const std::vector<std::vector<uint8_t>> queued = tun->Take();
      ASSERT_EQ(queued.size(), c.queued);
      for (size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(queued[i], c.batch[i]) << i;
    }
  }
}

TEST(PacketProcessorTest, AResumeArmsExactlyOneReadAndOnlyAfterAPause) {
  PacketProcessor processor;
  auto flow = std::make_shared<ScriptedFlow>();
  processor.setPacketFlow(flow);
  processor.readIPPackets();
  // A read is outstanding: a resume adds none.
  processor.resumeTunReads();
  EXPECT_EQ(flow->reads_armed.load(), 1);

  // Without an engine reads are blocked: the loop pauses.
  flow->Deliver({Ipv4Packet(100, 1)});
  EXPECT_TRUE(processor.waitingToRead());
  EXPECT_EQ(flow->reads_armed.load(), 1);
  processor.resumeTunReads();
  processor.resumeTunReads();
  EXPECT_EQ(flow->reads_armed.load(), 2) << "one read per pause";
  EXPECT_FALSE(processor.waitingToRead());
}

TEST(PacketProcessorTest, HandingTheFlowOverAgainClearsAPauseAndKeepsItsHandler) {
  PacketProcessor processor;
  auto flow = std::make_shared<ScriptedFlow>();
  processor.readIPPackets();
  EXPECT_EQ(flow->reads_armed.load(), 0) << "no flow, no read";
  processor.setPacketFlow(flow);
  processor.readIPPackets();
  flow->Deliver({Ipv4Packet(100, 1)});
  ASSERT_TRUE(processor.waitingToRead());

  processor.setPacketFlow(flow);
  EXPECT_FALSE(processor.waitingToRead());
  processor.readIPPackets();
  EXPECT_EQ(flow->reads_armed.load(), 2);
  EXPECT_EQ(flow->handlers_set.load(), 1) << "the flow's thread may be using the handler";
  // The pause is gone, so a resume has nothing to re-arm.
  processor.resumeTunReads();
  EXPECT_EQ(flow->reads_armed.load(), 2);
}

TEST(PacketProcessorTest, WritesCarryTheFamilyOfTheFirstByte) {
  struct Case {
    uint8_t first;
    int family;
  };
  PacketProcessor processor;
  const std::vector<uint8_t> early = Ipv4Packet(40, 9);
  EXPECT_EQ(processor.writePacketToPacketFlow(early.data(), early.size()), 0) << "no flow yet: dropped";
  auto flow = std::make_shared<ScriptedFlow>();
  processor.setPacketFlow(flow);
  const std::vector<Case> cases = {{0x60, 30}, {0x6F, 30}, {0x45, 2}, {0x00, 2}, {0x70, 2}, {0x5F, 2}};
  for (const Case& c : cases) {
    std::vector<uint8_t> packet(40, 0xAB);
    packet[0] = c.first;
    EXPECT_EQ(processor.writePacketToPacketFlow(packet.data(), packet.size()), 0);
  }
  const std::vector<ScriptedFlow::Write> writes = flow->writes();
  ASSERT_EQ(writes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(writes[i].family, cases[i].family) << int(cases[i].first);
    EXPECT_EQ(writes[i].bytes.size(), 40u);
    EXPECT_EQ(writes[i].bytes[0], cases[i].first);
  }
}

// A flow that only counts what is written to it.
class CountingFlow : public TunnelPacketFlow {
 public:
  explicit CountingFlow(std::atomic<uint64_t>* total) : total_(total) {}
  void setReadHandler(ReadHandler) override {}
  void readPackets() override {}
  int writePacket(const uint8_t* bytes, size_t length, int) override {
    sum_ += bytes[0] + length;
    total_->fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

 private:
  std::atomic<uint64_t>* const total_;
  uint64_t sum_ = 0;
};

// Settings applied again hand the flow over again while the engine's writer is writing; the
// writer must never use a flow that is gone (the sanitizers see it).
TEST(PacketProcessorTest, FlowHandedOverDuringAWriteFloodIsNeverUsedAfterItIsFreed) {
  PacketProcessor processor;
  std::atomic<uint64_t> written{0};
  processor.setPacketFlow(std::make_shared<CountingFlow>(&written));
  std::atomic<bool> stop{false};
  uint64_t attempts = 0;
  std::thread writer([&] {
    const std::vector<uint8_t> packet = Ipv4Packet(1400, 7);
    for (int i = 0; i < 2000000 && !stop.load(std::memory_order_relaxed); ++i) {
      processor.writePacketToPacketFlow(packet.data(), packet.size());
      ++attempts;
    }
  });
  // Each application hands over a new flow and the caller keeps no reference to it.
  for (int i = 0; i < 300; ++i) {
    processor.setPacketFlow(std::make_shared<CountingFlow>(&written));
    std::this_thread::yield();
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(written.load(), attempts) << "every write reached a flow";
}

}  // namespace
}  // namespace brevanto
