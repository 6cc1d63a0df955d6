#include "app/api/api_connection_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/api/api_test_client.h"

namespace brevanto {
namespace {

using brevanto_test::LogCollector;

// Distinct connection handles without a library.
const void* Handle(int n) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1000 + n * 16)); }

TEST(ApiConnectionLimitsTest, TheCapIsAShareOfTheFreeDescriptors) {
  struct Case {
    uint64_t open_files;
    uint64_t in_use;
    size_t connections;
  };
  // The engine keeps 32 descriptors beyond those in use.
  for (const Case& c : std::vector<Case>{{1024, 0, 256},
                                         {1048576, 40, 256},
                                         {160, 0, 64},
                                         {128, 20, 38},
                                         {80, 20, 14},
                                         {64, 20, 8},
                                         {52, 0, 10},
                                         {3, 0, 8},
                                         {0, 0, 8},
                                         {64, 100, 8}}) {
    EXPECT_EQ(ApiConnectionLimits::ConnectionLimitFor(c.open_files, c.in_use), c.connections)
        << c.open_files << " with " << c.in_use << " in use";
  }
}

TEST(ApiConnectionLimitsTest, RefusesPastTheCapAndSaysSoOncePerInterval) {
  LogCollector logs;
  ApiConnectionLimits limits;
  limits.Reset(8);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(limits.AdmitConnection(0)) << i;
    limits.OnConnectionCreated(Handle(i), "127.0.0.1", 0);
    limits.OnHandshakeDone(Handle(i));
  }
  const int64_t interval = ApiConnectionLimits::kRefusalLogIntervalMs;
  for (int64_t now : {int64_t{1}, int64_t{2}, interval - 1, interval + 1, interval + 2}) {
    EXPECT_FALSE(limits.AdmitConnection(now)) << now;
  }
  EXPECT_EQ(logs.Count("Refusing local API connections: 8 open"), 2) << logs.All();
  EXPECT_TRUE(logs.Contains("3 refused since the last report")) << logs.All();

  limits.OnConnectionDestroyed(Handle(3));
  EXPECT_TRUE(limits.AdmitConnection(interval + 3));
  limits.Reset(8);
  EXPECT_EQ(limits.connections(), 0u);
}

TEST(ApiConnectionLimitsTest, SlowHandshakesMakeRoomAndQuickOnesAreNeverClosed) {
  ApiConnectionLimits limits;
  limits.Reset(64);
  ASSERT_EQ(limits.max_pending(), 32u);
  ASSERT_EQ(limits.max_pending_per_source(), 24u);
  const int64_t slow = ApiConnectionLimits::kSlowHandshakeMs;

  int next = 0;
  auto create = [&](const std::string& source, int64_t now) {
    return limits.OnConnectionCreated(Handle(next++), source, now);
  };
  // A burst fills every place; while none of them is slow, a newcomer is the one refused.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(create("127.0.0.1", 0).empty()) << i;
  EXPECT_EQ(create("127.0.0.1", slow - 1), std::vector<const void*>{Handle(32)});
  // Once they are slow, the source's oldest makes room for its next connection...
  EXPECT_EQ(create("127.0.0.1", slow), std::vector<const void*>{Handle(0)});
  // ...and, for another source, the oldest slow one of all.
  EXPECT_EQ(create("127.0.0.2", slow), std::vector<const void*>{Handle(1)});
  // A quick client among slow ones: the connections after it close slow ones, never it.
  const void* quick = Handle(next);
  EXPECT_EQ(create("127.0.0.1", slow + 1), std::vector<const void*>{Handle(2)});
  for (int i = 0; i < 20; ++i) {
    const std::vector<const void*> closed = create("127.0.0.1", slow + 2);
    ASSERT_EQ(closed.size(), 1u) << i;
    EXPECT_NE(closed[0], quick) << i;
  }
  limits.OnHandshakeDone(quick);
  EXPECT_EQ(limits.pending(), 31u) << "a finished handshake no longer counts";
  EXPECT_EQ(limits.connections(), static_cast<size_t>(next)) << "closing is the caller's; they count until destroyed";

  limits.OnConnectionDestroyed(Handle(40));
  EXPECT_EQ(limits.pending(), 30u);
  EXPECT_EQ(limits.connections(), static_cast<size_t>(next - 1));
}

}  // namespace
}  // namespace brevanto
