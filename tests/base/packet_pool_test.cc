#include "base/packet_pool.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "base/packet.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;

// Counts the pool's end-of-pressure signals.
class PressureListener : public sigslot::has_slots<> {
 public:
  void OnPacketsAvailable() { ++signals; }
  std::atomic<int> signals{0};
};

class PacketPoolTest : public ::testing::Test {
 protected:
  PacketPoolTest() { Packet::UpdateJumboPacketSize(); }
  ~PacketPoolTest() override {
    for (Packet* packet : held_) packet->Release();
  }

  // Takes a packet and its first reference; the fixture releases it at the end.
  Packet* Hold(size_t payload_length, PacketClaim claim = PacketClaim::kOrdinary) {
    Packet* packet = pool_.GetPacket(payload_length, claim);
    if (packet) {
      packet->AddRef();
      held_.push_back(packet);
    }
    return packet;
  }
  void ReleaseHeld(size_t count) {
    for (size_t i = 0; i < count && !held_.empty(); ++i) {
      held_.back()->Release();
      held_.pop_back();
    }
  }

  PacketPool pool_;
  std::vector<Packet*> held_;
};

TEST_F(PacketPoolTest, PayloadLengthChoosesTheSizeClass) {
  pool_.Init(true, PacketPool::DEFAULT);
  struct Case {
    size_t payload;
    size_t capacity;  // 0: no packet
    const SizedPacketPool* size_class;
  };
  for (const Case& c : std::vector<Case>{{0, 300, &pool_.small()},
                                         {200, 300, &pool_.small()},
                                         {201, 2048, &pool_.medium()},
                                         {1948, 2048, &pool_.medium()},
                                         {1949, 15000, &pool_.jumbo()},
                                         {14900, 15000, &pool_.jumbo()},
                                         {14901, 15001, nullptr},
                                         {65535, 65635, nullptr},
                                         {65536, 0, nullptr}}) {
    const size_t before = c.size_class ? c.size_class->PoolCount() - c.size_class->PoolAvailable() : 0;
    Packet* packet = Hold(c.payload);
    if (c.capacity == 0) {
      EXPECT_EQ(packet, nullptr) << c.payload;
      continue;
    }
    ASSERT_NE(packet, nullptr) << c.payload;
    EXPECT_EQ(packet->GetMaxLength(), c.capacity) << c.payload;
    EXPECT_EQ(packet->CurrentRefs(), 1);
    if (c.size_class) {
      EXPECT_EQ(c.size_class->PoolCount() - c.size_class->PoolAvailable(), before + 1) << c.payload;
    }
  }
  EXPECT_EQ(pool_.GetMaxSmallPacketSize(), 200u);
  EXPECT_EQ(pool_.GetMaxMediumPacketSize(), 1948u);
  EXPECT_EQ(pool_.GetMaxJumboPacketSize(), 14900u);
  EXPECT_EQ(pool_.GetPoolBytesLimit(), 30000000u);
}

TEST_F(PacketPoolTest, InitFillsTheSmallClassAndSetsTheLimitsOfThePoolSize) {
  LogCapture log(rtc::LS_INFO);
  struct Case {
    PacketPool::PoolSize size;
    size_t small_max, medium_max, jumbo_max, warning_level;
  };
  for (const Case& c : std::vector<Case>{{PacketPool::SMALL, 1000, 750, 200, 250},
                                         {PacketPool::LARGE, 100000, 100000, 20000, 100000},
                                         {PacketPool::DEFAULT, 10000, 50000, 2000, 2000}}) {
    pool_.Init(true, c.size);
    EXPECT_EQ(pool_.GetMaxSmallPoolSize(), c.small_max);
    EXPECT_EQ(pool_.GetMaxMediumPoolSize(), c.medium_max);
    EXPECT_EQ(pool_.GetMaxJumboPoolSize(), c.jumbo_max);
    EXPECT_EQ(pool_.GetPacketCountWarningLevel(), c.warning_level);
    EXPECT_EQ(pool_.small().PoolAvailable(), 10u);
    EXPECT_EQ(pool_.small().PoolCount(), 10u);
    EXPECT_EQ(pool_.medium().PoolCount(), 0u);
  }
  EXPECT_TRUE(log.Contains("Initializing packet pool with size default, enabled = 1"));
  EXPECT_TRUE(log.Contains("Initializing a packet pool, length: 15000, initial: 0, stable: 10, max: 2000, current count = 0"));
  EXPECT_EQ(pool_.TotalAllocatedBytes(), 3000u);
}

TEST_F(PacketPoolTest, FreeListIsLastInFirstOutAndReusedPacketsAreReset) {
  pool_.Init(true, PacketPool::DEFAULT);
  Packet* first = Hold(100);
  first->SetFlowId(42);
  first->SetPayloadLength(150);
  ReleaseHeld(1);
  Packet* again = Hold(100);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->GetFlowId(), 0);
  EXPECT_EQ(again->GetLength(), 20u);
  EXPECT_EQ(pool_.small().PoolCount(), 10u) << "reuse creates nothing";
}

TEST_F(PacketPoolTest, ExhaustedClassRefusesLogsAndCountsTheFailure) {
  pool_.Init(true, PacketPool::DEFAULT);
  ASSERT_EQ(pool_.jumbo().Reserve(), 62u) << "1/32 of 2000";
  for (int i = 0; i < 1922; ++i) ASSERT_NE(Hold(10000), nullptr);
  EXPECT_FALSE(pool_.jumbo().PoolEmpty());
  ASSERT_NE(Hold(10000), nullptr);
  EXPECT_TRUE(pool_.jumbo().PoolEmpty()) << "1923 in use: within 15 of the 1938 outside the reserve";
  EXPECT_TRUE(pool_.AnyEmpty());
  EXPECT_TRUE(pool_.PoolEmpty(10100));
  EXPECT_FALSE(pool_.PoolEmpty(300));
  EXPECT_FALSE(pool_.PoolEmpty(20000));
  for (int i = 1923; i < 1938; ++i) ASSERT_NE(Hold(10000), nullptr);

  LogCapture log(rtc::LS_INFO);
  EXPECT_EQ(pool_.GetPacket(10000), nullptr);
  EXPECT_TRUE(log.Contains("Failing to get packet, count = 1938, pool_max = 2000, length = 15000"));
  EXPECT_EQ(pool_.jumbo().RequestFails(), 1u);
  EXPECT_EQ(pool_.GetPacket(5000), nullptr) << "no fall-back to another class";
  EXPECT_EQ(pool_.jumbo().RequestFails(), 2u);
  EXPECT_NE(Hold(100), nullptr) << "the other classes still serve";

  // Resends reach half the reserve, received packets and acknowledgements all of it.
  for (int i = 1938; i < 1969; ++i) ASSERT_NE(Hold(10000, PacketClaim::kResend), nullptr) << "packet " << i;
  EXPECT_EQ(pool_.GetPacket(10000, PacketClaim::kResend), nullptr);
  for (int i = 1969; i < 2000; ++i) ASSERT_NE(Hold(10000, PacketClaim::kReceive), nullptr) << "packet " << i;
  EXPECT_EQ(pool_.GetPacket(10000, PacketClaim::kReceive), nullptr);
  EXPECT_EQ(pool_.jumbo().RequestFails(), 4u);
  EXPECT_EQ(log.Count("Failing to get packet"), 1u) << "refusals log once while the class stays pressed";

  Json::Value stats;
  pool_.GetPacketPoolStatsJson(stats);
  EXPECT_EQ(stats["packet_pool"]["jumbo"]["count"].asUInt(), 2000u);
  EXPECT_EQ(stats["packet_pool"]["jumbo"]["fails"].asUInt(), 4u);
  EXPECT_EQ(stats["packet_pool"]["jumbo"]["empty"].asUInt(), 1u);
  EXPECT_EQ(stats["packet_pool"]["jumbo"]["bytes"].asUInt(), 30000000u);
  EXPECT_EQ(stats["packet_pool"]["small"]["initial"].asUInt(), 10u);
  EXPECT_EQ(stats["packet_pool"]["medium"]["stable"].asUInt(), 10u);
  EXPECT_EQ(stats["packet_pool"]["medium"]["available"].asUInt(), 0u);

  log.Clear();
  pool_.LogPacketPoolStats();
  EXPECT_TRUE(log.Contains("Jumbo: Count = 2000, Available = 0, Initial = 0, Stable = 10, Max = 2000, Bytes= 30000000, Fails = 4, Empty = 1"));
  EXPECT_TRUE(log.Contains("Total allocated = 30003000 bytes"));
}

TEST_F(PacketPoolTest, SignalFiresWhenTheLastPressureEnds) {
  pool_.Init(true, PacketPool::SMALL);
  PressureListener listener;
  pool_.connect(&listener, &PressureListener::OnPacketsAvailable);
  // All 194 packets outside the reserve of 6.
  for (int i = 0; i < 194; ++i) ASSERT_NE(Hold(5000), nullptr);
  ASSERT_TRUE(pool_.AnyEmpty());

  ReleaseHeld(15);
  EXPECT_EQ(listener.signals, 0) << "15 given back: still near exhaustion";
  ReleaseHeld(1);
  EXPECT_EQ(listener.signals, 1);
  EXPECT_FALSE(pool_.AnyEmpty());
  ReleaseHeld(1);
  EXPECT_EQ(listener.signals, 1) << "no pressure ended";
}

TEST_F(PacketPoolTest, SignalWaitsWhileAnotherClassIsStillPressed) {
  pool_.Init(true, PacketPool::SMALL);
  PressureListener listener;
  pool_.connect(&listener, &PressureListener::OnPacketsAvailable);
  std::vector<Packet*> medium;
  for (int i = 0; i < 727; ++i) {
    medium.push_back(pool_.GetPacket(1000));
    ASSERT_NE(medium.back(), nullptr);
    medium.back()->AddRef();
  }
  for (int i = 0; i < 194; ++i) ASSERT_NE(Hold(5000), nullptr);
  ReleaseHeld(194);
  EXPECT_EQ(listener.signals, 0) << "the medium class is still near exhaustion";
  for (Packet* packet : medium) packet->Release();
  EXPECT_EQ(listener.signals, 1);
}

TEST_F(PacketPoolTest, DrainKeepsThePeakOnceThenTheStableCount) {
  pool_.Init(true, PacketPool::DEFAULT);
  for (int i = 0; i < 60; ++i) ASSERT_NE(Hold(1000), nullptr);
  ReleaseHeld(60);
  EXPECT_FALSE(pool_.AtStableLevels());
  pool_.DrainUnnecessaryPackets();
  EXPECT_EQ(pool_.medium().PoolAvailable(), 60u) << "the burst's peak stays";
  pool_.DrainUnnecessaryPackets();
  EXPECT_EQ(pool_.medium().PoolAvailable(), 10u);
  EXPECT_EQ(pool_.medium().PoolCount(), 10u);
  EXPECT_EQ(pool_.medium().AllocatedBytes(), 20480u);
  EXPECT_TRUE(pool_.AtStableLevels());
}

TEST_F(PacketPoolTest, WarningLevelIsLoggedOncePerRise) {
  SizedPacketPool size_class(&pool_);
  size_class.Init(300, 0, 2, 0, 3, 0);
  LogCapture log(rtc::LS_INFO);
  auto take = [&](int n) {
    std::vector<Packet*> packets;
    for (int i = 0; i < n; ++i) packets.push_back(size_class.GetPacket());
    for (Packet* packet : packets) size_class.FreePacket(packet);
  };
  take(6);
  EXPECT_EQ(log.Count("Exceeding packet pool warning level of 3 with a max of 0"), 1u);
  take(6);
  EXPECT_EQ(log.Count("Exceeding packet pool warning level of 3"), 1u) << "no new packet was made";
  size_class.DrainUnnecessaryPackets();
  size_class.DrainUnnecessaryPackets();
  ASSERT_EQ(size_class.PoolCount(), 2u);
  take(6);
  EXPECT_EQ(log.Count("Exceeding packet pool warning level of 3"), 2u) << "logged again after a drain";
}

TEST_F(PacketPoolTest, PoolingOffMakesAndDestroysHeapPackets) {
  EXPECT_FALSE(pool_.AnyEmpty());
  Packet* packet = Hold(200);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->GetMaxLength(), 300u);
  pool_.Init(true, PacketPool::DEFAULT);
  ReleaseHeld(1);
  // The heap packet's capacity is that of the small class, but the class never counted it.
  EXPECT_EQ(pool_.small().PoolCount(), 10u);
  EXPECT_EQ(pool_.small().PoolAvailable(), 10u);
}

TEST_F(PacketPoolTest, ClassPacketReleasedAfterPoolingStopsIsUncounted) {
  pool_.Init(true, PacketPool::DEFAULT);
  Hold(100);
  Hold(100);
  ASSERT_EQ(pool_.small().PoolAvailable(), 8u);
  pool_.Init(false, PacketPool::DEFAULT);
  EXPECT_FALSE(pool_.AnyEmpty());
  EXPECT_EQ(pool_.GetPacketCountWarningLevel(), 0u);
  ReleaseHeld(2);
  EXPECT_EQ(pool_.small().PoolCount(), 8u);
  EXPECT_EQ(pool_.small().PoolAvailable(), 8u);
}

TEST_F(PacketPoolTest, RawDataPacketHoldsTheBytesWithTheirHeader) {
  pool_.Init(true, PacketPool::DEFAULT);
  std::vector<uint8_t> raw(64, 0x5A);
  raw[2] = 0x12;
  raw[3] = 0x34;
  Packet* packet = pool_.GetPacket(raw.data(), raw.size());
  ASSERT_NE(packet, nullptr);
  packet->AddRef();
  EXPECT_EQ(packet->GetMaxLength(), 300u);
  EXPECT_EQ(packet->GetLength(), 64u);
  EXPECT_EQ(packet->GetFlowId(), 0x1234);
  EXPECT_EQ(packet->GetPayloadLength(), 44u);
  packet->Release();
}

TEST_F(PacketPoolTest, ByteWarningOnlyAboveTheLimit) {
  pool_.Init(true, PacketPool::SMALL);
  LogCapture log(rtc::LS_WARNING);
  pool_.LogBytesWarning();
  EXPECT_EQ(log.Lines().size(), 0u);
  for (int i = 0; i < 600; ++i) ASSERT_NE(Hold(1000), nullptr);
  pool_.LogBytesWarning();
  EXPECT_TRUE(log.Contains("Packet Pool Total Allocated = 1231800, 1.17474 MB"));
}

TEST(PacketPoolSizeTest, SizeNamesConvertExactly) {
  struct Case {
    std::string text;
    PacketPool::PoolSize size;
  };
  for (const Case& c : std::vector<Case>{{"small", PacketPool::SMALL},
                                         {"default", PacketPool::DEFAULT},
                                         {"large", PacketPool::LARGE},
                                         {"Large", PacketPool::DEFAULT},
                                         {"", PacketPool::DEFAULT}})
    EXPECT_EQ(PacketPool::GetPoolSizeFromStr(c.text), c.size) << c.text;
  EXPECT_EQ(PacketPool::GetPoolSizeStr(0), "small");
  EXPECT_EQ(PacketPool::GetPoolSizeStr(1), "default");
  EXPECT_EQ(PacketPool::GetPoolSizeStr(2), "large");
  EXPECT_EQ(PacketPool::GetPoolSizeStr(7), "default");
}

TEST_F(PacketPoolTest, WarmPoolAllocatesNothing) {
  pool_.Init(true, PacketPool::DEFAULT);
  const size_t sizes[] = {100, 1400, 9000};
  auto cycle = [&] {
    for (size_t size : sizes) {
      Packet* packet = pool_.GetPacket(size);
      packet->AddRef();
      packet->SetPayloadLength(size);
      packet->RecordRetransmit(1);
      packet->Release();
    }
  };
  // Warm-up: each class makes its packet, and each packet its retransmit list.
  cycle();
  const int64_t before = brevanto_test::ThreadAllocationCount();
  for (int i = 0; i < 1000; ++i) cycle();
  EXPECT_EQ(brevanto_test::ThreadAllocationCount() - before, 0);
}

// Four threads take and give back packets of every class, with the jumbo class small enough to
// run out, while the pressure signal has a listener.
TEST_F(PacketPoolTest, ConcurrentGetAndReleaseKeepTheCountsWhole) {
  pool_.Init(true, PacketPool::SMALL);
  PressureListener listener;
  pool_.connect(&listener, &PressureListener::OnPacketsAvailable);
  std::atomic<int> refused{0};
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Packet*> mine;
    for (int i = 0; i < 4000; ++i) {
      if (mine.size() < 80 && random() % 3 != 0) {
        const size_t sizes[] = {50, 1000, 8000};
        Packet* packet = pool_.GetPacket(sizes[random() % 3]);
        if (!packet) {
          ++refused;
          continue;
        }
        packet->AddRef();
        packet->SetFlowSequenceNumber(static_cast<uint16_t>(i));
        mine.push_back(packet);
      } else if (!mine.empty()) {
        const size_t at = random() % mine.size();
        mine[at]->Release();
        mine.erase(mine.begin() + static_cast<long>(at));
      }
    }
    for (Packet* packet : mine) packet->Release();
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back(worker, t + 1);
  for (std::thread& thread : threads) thread.join();

  for (const SizedPacketPool* c : {&pool_.small(), &pool_.medium(), &pool_.jumbo()}) {
    EXPECT_EQ(c->PoolCount(), c->PoolAvailable()) << "every packet came back";
    EXPECT_LE(c->PoolCount(), c->PoolMax());
  }
  EXPECT_FALSE(pool_.AnyEmpty());
  EXPECT_EQ(static_cast<size_t>(refused.load()), pool_.jumbo().RequestFails() + pool_.medium().RequestFails() +
                                                     pool_.small().RequestFails());
}

}  // namespace
}  // namespace brevanto
