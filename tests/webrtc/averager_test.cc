#include "webrtc/averager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>


namespace brevanto {
namespace {

TEST(MovingAveragerTest, KeepsTheMeanOfTheLastWindowSamples) {
  MovingAverager<double> as_double(1, 8);
  MovingAverager<uint16_t> as_ushort(1, 8);
  for (int i = 1; i <= 10; ++i) {
    as_double.AddSample(i);
    as_ushort.AddSample(static_cast<uint16_t>(i));
  }
  // 3..10 are held.
  EXPECT_EQ(as_double.num_samples(), 8u);
  EXPECT_DOUBLE_EQ(as_double.current_value(), 6.5);
  EXPECT_EQ(as_ushort.current_value(), 7);  // 6.5 rounds away from zero

  struct Case {
    std::vector<float> samples;
    uint32_t window;
    float mean;
  };
  const std::vector<Case> cases = {
      {{4.0f}, 3, 4.0f},
      {{1.0f, 2.0f}, 3, 1.5f},
      {{1.0f, 2.0f, 3.0f, 10.0f}, 3, 5.0f},  // the 1 left the window
      {{5.0f, 5.0f, 5.0f, 5.0f, 5.0f}, 1, 5.0f},
      {{2.5f, -2.5f}, 2, 0.0f},
  };
  for (const Case& c : cases) {
    MovingAverager<float> averager(1, c.window);
    for (float s : c.samples) averager.AddSample(s);
    EXPECT_FLOAT_EQ(averager.current_value(), c.mean) << "window " << c.window;
    EXPECT_LE(averager.num_samples(), c.window);
  }
}

TEST(MovingAveragerTest, ResetsKeepOrDropTheValue) {
  MovingAverager<uint16_t> averager(2, 4);
  averager.AddSample(10);
  EXPECT_FALSE(averager.IsValid());
  averager.AddSample(20);
  EXPECT_TRUE(averager.IsValid());

  averager.ResetNumSamples();
  EXPECT_EQ(averager.num_samples(), 0u);
  EXPECT_FALSE(averager.IsValid());
  EXPECT_EQ(averager.current_value(), 15);
  averager.AddSample(40);  // replaces the old mean outright
  EXPECT_EQ(averager.current_value(), 40);

  averager.Reset();
  EXPECT_EQ(averager.current_value(), 0);
  EXPECT_EQ(averager.num_samples(), 0u);
}

TEST(SmoothedAveragerTest, SmoothsWithAlphaAndRoundsIntegers) {
  struct Case {
    std::vector<uint16_t> samples;
    uint16_t value;
  };
  // alpha 0.125: 100, then 0.125 x 200 + 0.875 x 100 = 112.5 -> 113.
  const std::vector<Case> cases = {
      {{100}, 100},
      {{100, 200}, 113},
      {{100, 200, 200}, 124},  // 0.125 x 200 + 0.875 x 113 = 123.875
      {{100, 100, 100}, 100},
  };
  for (const Case& c : cases) {
    SmoothedAverager<uint16_t> averager(8, 0.125, 0);
    for (uint16_t s : c.samples) averager.AddSample(s);
    EXPECT_EQ(averager.current_value(), c.value) << c.samples.size() << " samples";
    EXPECT_EQ(averager.num_samples(), c.samples.size());
  }

  SmoothedAverager<float> mos(8, 0.125, 4.5f);
  EXPECT_FLOAT_EQ(mos.current_value(), 4.5f);  // the initial value until a sample comes
  mos.AddSample(3.0f);
  EXPECT_FLOAT_EQ(mos.current_value(), 3.0f);
  mos.AddSample(4.0f);
  EXPECT_FLOAT_EQ(mos.current_value(), 3.125f);
}

TEST(SmoothedAveragerTest, TurnsValidOnTheEighthSample) {
  SmoothedAverager<uint16_t> latency(8, 0.125, 0);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_FALSE(latency.IsValid()) << i;
    latency.AddSample(50);
  }
  EXPECT_TRUE(latency.IsValid());
}

TEST(SmoothedAveragerTest, ResetsAndSetValue) {
  SmoothedAverager<double> averager(1, 0.5, 0.0);
  averager.AddSample(10.0);
  averager.AddSample(20.0);
  EXPECT_DOUBLE_EQ(averager.current_value(), 15.0);

  averager.ResetNumSamples();
  EXPECT_DOUBLE_EQ(averager.current_value(), 15.0);  // the old value stays readable
  averager.AddSample(40.0);                          // and the next sample replaces it
  EXPECT_DOUBLE_EQ(averager.current_value(), 40.0);

  averager.SetCurrentValue(7.0);
  EXPECT_DOUBLE_EQ(averager.current_value(), 7.0);
  EXPECT_EQ(averager.num_samples(), 1u);  // the count is untouched
  averager.AddSample(9.0);
  EXPECT_DOUBLE_EQ(averager.current_value(), 8.0);

  averager.Reset();
  EXPECT_DOUBLE_EQ(averager.current_value(), 0.0);
  EXPECT_FALSE(averager.IsValid());
}

TEST(CumulativeMovingAveragerTest, AveragesEverySampleSinceTheReset) {
  CumulativeMovingAverager<unsigned int> averager(3);
  for (unsigned int s : {1u, 2u, 4u}) averager.AddSample(s);
  EXPECT_TRUE(averager.IsValid());
  EXPECT_DOUBLE_EQ(averager.average(), 7.0 / 3.0);
  EXPECT_EQ(averager.current_value(), 2u);
  averager.AddSample(5);
  EXPECT_EQ(averager.current_value(), 3u);  // 3.0

  averager.ResetNumSamples();
  EXPECT_EQ(averager.current_value(), 3u);
  averager.AddSample(100);
  EXPECT_EQ(averager.current_value(), 100u);
  averager.Reset();
  EXPECT_EQ(averager.current_value(), 0u);
  EXPECT_EQ(averager.num_samples(), 0u);
}

}  // namespace
}  // namespace brevanto
