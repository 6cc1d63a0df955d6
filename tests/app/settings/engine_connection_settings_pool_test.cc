/*
 * Drives the pool-size and pool-maintenance messages through a running engine and checks what they
 * do to PacketManager, the process-wide packet pool. Messages go in as if from the API or from the
 * engine itself, Run lets time pass, and the results are read from pool counts, the log, the
 * stored settings and the events sent. Because the pool outlives each test, a test first
 * initialises it to a known size and the fixture puts the default back. The last test sends the
 * setting messages with no record or a wrong one and expects no effect.
 */
#include <gtest/gtest.h>

#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/message_ids.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "support/log_capture.h"
#include "tests/app/account/account_data_test_support.h"
#include "tests/app/settings/connection_settings_test_support.h"

namespace brevanto_test {
namespace {

using brevanto::PacketManager;
using brevanto::PacketPool;
using brevanto::SizedPacketPool;

// One payload length per size class of the global pool.
constexpr size_t kClassPayloads[] = {50, 1000, 5000};

// The headroom counts towards the packet length, so the payload alone does not tell the class. The
// classes are tried from the smallest up, and whatever exceeds the medium length belongs to the
// jumbo class.
const SizedPacketPool& ClassOfPayload(size_t payload) {
  if (payload + PacketPool::PACKET_HEADROOM <= PacketPool::SMALL_PACKET_LENGTH) return PacketManager.small();
  if (payload + PacketPool::PACKET_HEADROOM <= PacketPool::MEDIUM_PACKET_LENGTH) return PacketManager.medium();
  return PacketManager.jumbo();
}

// Packets handed out are those the class has created minus those lying free. The two counts are
// read one after the other, so the result is only exact while no other thread takes or returns
// packets.
size_t InUse(const SizedPacketPool& size_class) { return size_class.PoolCount() - size_class.PoolAvailable(); }

// Takes `count` packets of `payload` bytes and holds one reference to each.
std::vector<brevanto::Packet*> HoldPackets(size_t payload, size_t count) {
  std::vector<brevanto::Packet*> held;
  for (size_t i = 0; i < count; ++i) {
    brevanto::Packet* packet = PacketManager.GetPacket(payload);
    // A pool that gives no more packets ends the loop early, so the result may be shorter than
    // `count` and callers check its size.
    if (!packet) break;
    // This is the only reference taken, which is why the tests below expect CurrentRefs() to be 1
    // for a held packet and why one Release gives it back.
    packet->AddRef();
    held.push_back(packet);
  }
  return held;
}

void ReleaseAll(std::vector<brevanto::Packet*>& held) {
  for (brevanto::Packet* packet : held) packet->Release();
  // The pointers are dropped along with the references, so a second call on the same vector
  // releases nothing twice.
  held.clear();
}

// Starts each test from a quiet engine and leaves the default pool behind for whatever runs next
// in the process.
class ConnectionPoolSettingsTest : public AccountEngineFixture {
 protected:
  ConnectionPoolSettingsTest() {
    // Without this, a connection attempt could make events and channel calls of its own in the
    // middle of a test.
    peer().shouldAutoConnect() = false;
    Run(200);
    Events();
    channel().ClearCalls();
    networks().ClearCalls();
  }
  ~ConnectionPoolSettingsTest() override { PacketManager.Init(false, PacketPool::DEFAULT); }

};

TEST_F(ConnectionPoolSettingsTest, EveryPoolSizeRequestReinitialisesTheDefaultPool) {
  struct Case {
    const char* text;
    const char* log;
  };
  const Case cases[] = {
      {"large", "Requested packet pool size large, used size default"},
      {"small", "Requested packet pool size small, used size default"},
      {"bogus", "Setting packet pool size to default"},
      {"default", "Setting packet pool size to default"},
  };
  for (const Case& c : cases) {
    // The small pool is the starting point because its limit of 1000 differs from the 10000 of the
    // default pool. If the message did nothing, the limit would still read 1000 afterwards.
    PacketManager.Init(true, PacketPool::SMALL);
    ASSERT_EQ(PacketManager.GetMaxSmallPoolSize(), 1000u);
    const Json::Value before = brevanto_test::ConnectionGroupsNow();
    LogCapture log;
    FromApi(brevanto::MSG_SET_PACKET_POOL_SIZE, std::make_unique<brevanto::StringMessageData>(c.text));
    Run(200);
    EXPECT_TRUE(log.Contains(c.log)) << c.text;
    EXPECT_EQ(PacketManager.GetMaxSmallPoolSize(), 10000u) << c.text;
    EXPECT_EQ(PacketManager.GetMaxMediumPoolSize(), 50000u) << c.text;
    // The size is not stored; the connection settings are published.
    EXPECT_EQ(brevanto_test::ConnectionGroupsNow(), before) << c.text;
    EXPECT_EQ(Sent("report_connection_settings").size(), 1u) << c.text;
  }
}

// Re-initialises the pool while packets are out and another thread is returning some of them. A
// packet lost on the way would leave the in-use count too high, one returned twice would make it
// too low.
TEST_F(ConnectionPoolSettingsTest, PacketsHeldAcrossAPoolReinitialisationReturnOnceAndKeepTheCountsRight) {
  PacketManager.Init(true, PacketPool::DEFAULT);
  // The engine may hold packets of its own, so the later checks are relative to these counts and
  // not to zero.
  std::vector<size_t> in_use_before;
  for (size_t payload : kClassPayloads) in_use_before.push_back(InUse(ClassOfPayload(payload)));

  // Per class: packets held by "main", packets a second thread releases while the pool is
  // re-initialised, and free packets beyond the initial count that the re-initialisation
  // may destroy.
  std::vector<brevanto::Packet*> held_here;
  std::vector<brevanto::Packet*> held_there;
  for (size_t payload : kClassPayloads) {
    std::vector<brevanto::Packet*> spare = HoldPackets(payload, 30);
    std::vector<brevanto::Packet*> here = HoldPackets(payload, 40);
    std::vector<brevanto::Packet*> there = HoldPackets(payload, 40);
    ASSERT_EQ(here.size() + there.size() + spare.size(), 110u) << payload;
    // The 30 spare packets go back before the re-initialisation, so it finds free packets, while
    // 80 per class stay out: 40 for this thread and 40 for the other.
    ReleaseAll(spare);
    held_here.insert(held_here.end(), here.begin(), here.end());
    held_there.insert(held_there.end(), there.begin(), there.end());
  }
  std::thread releaser([&] {
    for (brevanto::Packet* packet : held_there) {
      packet->Release();
      // The pause spreads the 120 releases over a few milliseconds, so that they can overlap with
      // the three requests below.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  for (int i = 0; i < 3; ++i) {
    FromApi(brevanto::MSG_SET_PACKET_POOL_SIZE, std::make_unique<brevanto::StringMessageData>("large"));
  }
  // The thread reads held_there by reference, so it has to finish before the vector is cleared.
  releaser.join();
  held_there.clear();

  for (size_t i = 0; i < std::size(kClassPayloads); ++i) {
    const SizedPacketPool& size_class = ClassOfPayload(kClassPayloads[i]);
    // Of the 110 packets taken per class, 30 were returned at once and 40 by the thread, which
    // leaves 40 above the starting count.
    EXPECT_EQ(InUse(size_class), in_use_before[i] + 40) << kClassPayloads[i];
  }
  // Each held packet still reads and writes as its own, and goes back exactly once.
  for (brevanto::Packet* packet : held_here) {
    // Writing to the payload shows that the memory behind a held packet still belongs to it after
    // three re-initialisations.
    packet->SetPayloadLength(10);
    packet->GetPacketPayload()[0] = 0x5a;
    EXPECT_EQ(packet->CurrentRefs(), 1);
  }
  ReleaseAll(held_here);
  for (size_t i = 0; i < std::size(kClassPayloads); ++i) {
    const SizedPacketPool& size_class = ClassOfPayload(kClassPayloads[i]);
    EXPECT_EQ(InUse(size_class), in_use_before[i]) << kClassPayloads[i];
    // InUse subtracts unsigned counts and would wrap round if more packets were free than exist,
    // so this relation is checked by itself.
    EXPECT_LE(size_class.PoolAvailable(), size_class.PoolCount()) << kClassPayloads[i];
  }
  // A packet taken after all that is a fresh one of the right class.
  std::vector<brevanto::Packet*> again = HoldPackets(50, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->CurrentRefs(), 1);
  ReleaseAll(again);
}

TEST_F(ConnectionPoolSettingsTest, TheMaintenanceTimerDrainsThePoolEveryThirtySeconds) {
  PacketManager.Init(true, PacketPool::DEFAULT);
  const SizedPacketPool& small = PacketManager.small();
  // Start the timer's period now.
  brevanto::ClearFromMain(brevanto::MSG_PACKET_POOL_MAINTENANCE);
  // Handling the message also posts the next one, which the check below sees as pending.
  FromEngine(brevanto::MSG_PACKET_POOL_MAINTENANCE);
  EXPECT_TRUE(Pending(brevanto::MSG_PACKET_POOL_MAINTENANCE));

  std::vector<brevanto::Packet*> burst = HoldPackets(50, 100);
  // All 100 packets are returned at once, so they lie free in the pool and the class has grown to
  // at least that many.
  ReleaseAll(burst);
  const size_t after_burst = small.PoolCount();
  ASSERT_GE(after_burst, 100u);

  // The first drain after the burst keeps its peak; the next one goes down to the stable
  // count. Neither comes before its 30 seconds.
  Run(29990);
  EXPECT_EQ(small.PoolCount(), after_burst);
  // This crosses the first 30 seconds: 29990 + 20 = 30010 ms.
  Run(20);
  EXPECT_EQ(small.PoolCount(), after_burst);
  Run(29970);
  EXPECT_EQ(small.PoolCount(), after_burst);
  // The sum is now 30010 + 29970 + 20 = 60000 ms, when the second drain is due. Only this one sees
  // a period without the burst.
  Run(20);
  EXPECT_EQ(small.PoolCount(), small.StableCount());
  EXPECT_TRUE(PacketManager.AtStableLevels());
  EXPECT_TRUE(Pending(brevanto::MSG_PACKET_POOL_MAINTENANCE));
}

TEST_F(ConnectionPoolSettingsTest, AMessageWithoutItsRecordOrWithAnotherChangesNothing) {
  const uint32_t ids[] = {
      brevanto::MSG_SET_CONNECTION_ALGORITHM,        brevanto::MSG_SET_ENCRYPTION_ENABLED,
      brevanto::MSG_SET_ADAPTER_ENCRYPTION_ENABLED,  brevanto::MSG_SET_GLOBAL_RETRANSMISSION,
      brevanto::MSG_SET_OVERFLOW_THRESHOLD,          brevanto::MSG_SET_PRIORITY_OVERFLOW_THRESHOLD,
      brevanto::MSG_SET_DEV_JUMBO_PACKETS,           brevanto::MSG_SET_CONNECTION_TRANSPORT,
      brevanto::MSG_SET_TCP_CCA,                     brevanto::MSG_ENABLE_HEADERCOMPRESSION,
      brevanto::MSG_SET_DEV_LIMIT_SINGLE_CONN,       brevanto::MSG_SET_CONNECTION_EXCLUDE_PRIVATE_IP,
      brevanto::MSG_SET_CHACHA_ENCRYPTION_ALLOWED,   brevanto::MSG_SET_BONDING_FILTER_ENABLED,
      brevanto::MSG_SET_DNS_SERVERS,                 brevanto::MSG_SET_PACKET_AGGREGATION,
      brevanto::MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE, brevanto::MSG_SET_EVENT_LOG_RETENTION,
      brevanto::MSG_SET_NETWORK_PARALLEL_SOCKETS,    brevanto::MSG_SET_MAX_REDUNDANT_SENDS,
      brevanto::MSG_SET_CT_REPORTING_ENABLED,        brevanto::MSG_SET_DT_REPORTING_ENABLED,
      brevanto::MSG_SET_ALLOWED_IP_VERSIONS,         brevanto::MSG_SET_REQUEST_TO_DISABLE_DOH,
      brevanto::MSG_SET_ULP_REPORT_BATCHING_COUNT,   brevanto::MSG_SET_MAXIMUM_CONNECT_RETRY,
      brevanto::MSG_SET_MAXIMUM_TRANSPORT_RETRY,     brevanto::MSG_SET_TRANSPORT_ROTATION_MINUTES,
      brevanto::MSG_SET_PACKET_POOL_SIZE,            brevanto::MSG_SET_TARGET_NUM_CONNECTIONS,
      brevanto::MSG_SET_FIXED_DELAY,
  };
  // Makers and not records, because each post takes ownership and every message is sent twice,
  // once from each side.
  const std::function<std::unique_ptr<rtc::MessageData>()> records[] = {
      [] { return nullptr; },
      // No handler here takes a 64-bit number.
      [] { return std::make_unique<brevanto::UInt64MessageData>(7); },
  };
  // With the small pool in place, a pool-size message that was acted on would show as a limit of
  // 10000 in place of 1000.
  PacketManager.Init(true, PacketPool::SMALL);
  const bool reports = peer().connectReportsEnabled();
  for (uint32_t id : ids) {
    for (const auto& record : records) {
      // Whatever the adapter manager's own enumeration did meanwhile is not this message's.
      Run(200);
      Events();
      channel().ClearCalls();
      networks().ClearCalls();
      const Json::Value before = brevanto_test::ConnectionGroupsNow();
      FromApi(id, record());
      FromEngine(id, record());
      Run(200);
      EXPECT_EQ(brevanto_test::ConnectionGroupsNow(), before) << id;
      EXPECT_EQ(ForegroundEventNames(), std::vector<std::string>{}) << id;
      EXPECT_TRUE(channel().Calls().empty()) << id;
      // Only this call is ruled out, since the adapter manager may make others by itself.
      for (const auto& call : networks().Calls()) EXPECT_NE(call.name, "SetAllowedIPVersions") << id;
      EXPECT_EQ(peer().connectReportsEnabled(), reports) << id;
      EXPECT_EQ(PacketManager.GetMaxSmallPoolSize(), 1000u) << id;
    }
  }
}

}  // namespace
}  // namespace brevanto_test
