#include "app/packetpath/batch_cost_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace brevanto {
namespace {

// Feeds `count` samples; sample i has packets(i) packets and costs cost(packets) microseconds.
void Feed(BatchCostEstimator& estimator, int count, const std::function<size_t(int)>& packets,
          const std::function<int64_t(size_t)>& cost) {
  for (int i = 0; i < count; ++i) {
    const size_t n = packets(i);
    estimator.AddSample(cost(n), n);
  }
}

size_t Alternating(int i) { return i % 2 == 0 ? 10 : 40; }

TEST(BatchCostEstimatorTest, CapFollowsTheFittedLine) {
  struct Case {
    const char* name;
    int samples;
    std::function<size_t(int)> packets;
    std::function<int64_t(size_t)> cost;
    size_t cap;
  };
  const std::vector<Case> cases = {
      {"fewer than 32 samples", 31, Alternating, [](size_t n) { return int64_t(250 + 10 * n); }, 8},
      // 1000 / 9 = 111.1; the smoothed moments are not exact, so no case sits on a whole number.
      {"250 us fixed + 9 us per packet", 32, Alternating, [](size_t n) { return int64_t(250 + 9 * n); }, 111},
      {"5 us per packet: capped at the maximum", 40, Alternating, [](size_t n) { return int64_t(250 + 5 * n); }, 128},
      {"fixed cost at the budget", 40, Alternating, [](size_t n) { return int64_t(1250 + 10 * n); }, 8},
      {"fixed cost above the budget", 40, Alternating, [](size_t n) { return int64_t(2000 + 10 * n); }, 8},
      {"constant batch size: no variance", 200, [](int) { return size_t{64}; },
       [](size_t n) { return int64_t(250 + 10 * n); }, 8},
      {"costs fall as batches grow", 40, Alternating, [](size_t n) { return int64_t(2000 - 10 * n); }, 8},
      {"the same cost for every size", 40, Alternating, [](size_t) { return int64_t{500}; }, 8},
      {"a line between the bounds is truncated", 40, Alternating, [](size_t n) { return int64_t(250 + 30 * n); },
       33},
  };
  for (const Case& c : cases) {
    BatchCostEstimator estimator;
    Feed(estimator, c.samples, c.packets, c.cost);
    EXPECT_EQ(estimator.CapForBudget(1250, 8, 128), c.cap) << c.name;
  }
}

TEST(BatchCostEstimatorTest, FitRecoversTheLineAndWritesOnlyOnSuccess) {
  BatchCostEstimator estimator;
  Feed(estimator, 31, Alternating, [](size_t n) { return int64_t(250 + 10 * n); });
  double fixed = -1;
  double per_packet = -1;
  EXPECT_FALSE(estimator.Fit(fixed, per_packet));
  EXPECT_EQ(fixed, -1);
  EXPECT_EQ(per_packet, -1);
  estimator.AddSample(250 + 10 * 40, 40);
  ASSERT_TRUE(estimator.Fit(fixed, per_packet));
  EXPECT_NEAR(fixed, 250, 1e-6);
  EXPECT_NEAR(per_packet, 10, 1e-6);
}

TEST(BatchCostEstimatorTest, NegativeCostsAndEmptyBatchesAreNoSamples) {
  BatchCostEstimator estimator;
  estimator.AddSample(-1, 10);
  estimator.AddSample(100, 0);
  EXPECT_EQ(estimator.num_samples(), 0u);
  estimator.AddSample(0, 1);
  EXPECT_EQ(estimator.num_samples(), 1u) << "a zero cost is a sample";
  Feed(estimator, 40, Alternating, [](size_t n) { return int64_t(250 + 10 * n); });
  estimator.Reset();
  EXPECT_EQ(estimator.num_samples(), 0u);
  EXPECT_EQ(estimator.CapForBudget(1250, 8, 128), 8u);
}

}  // namespace
}  // namespace brevanto
