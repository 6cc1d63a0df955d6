// The streaming test's level arithmetic and the parse of the library's output, as tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speedtest/iperf_server.h"
#include "speedtest/speedtest.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

struct Level {
  const char* name;
  int fps;
};

TEST(SpeedtestQualityTest, GetStreamQualityPicksTheHighestLevelThatFits) {
  Speedtest runner;
  struct Case {
    double throughput;
    double factor;
    Level level;
  };
  const std::vector<Case> cases = {
      {20000000, 0.95, {"1440p", 60}},       // target 19000000
      {52631579, 0.95, {"4K", 60}},          // 50000000.05 rounds to 50000000
      {52631578, 0.95, {"4K", 30}},          // 49999999.1 rounds to 49999999
      {60000000, 0.95, {"4K", 60}},          // the probe's cap
      {18000000, 1.0, {"1440p", 60}},        // a confirmed level maps to itself
      {12000000, 1.0, {"1440p", 30}},        //
      {2000000, 1.0, {"480p", 30}},          // the lowest level
      {1999999.5, 1.0, {"480p", 30}},        // rounds half away from zero
      {1999999.4, 1.0, {"", 0}},             // below the lowest level
      {2100000, 0.95, {"", 0}},              // 1995000
      {2105263, 0.95, {"480p", 30}},         //
      {2000000, 0.95, {"", 0}},              // 1900000
      {0, 1.0, {"", 0}},                     // a failed test's final bit rate
      {-5000000, 0.95, {"", 0}},             // nonsense never wraps to a huge target
      {1e30, 0.95, {"4K", 60}},              //
  };
  for (const Case& c : cases) {
    const QualityLevel level = runner.GetStreamQuality(c.throughput, c.factor);
    EXPECT_EQ(level.name, c.level.name) << c.throughput << " x " << c.factor;
    EXPECT_EQ(level.fps, c.level.fps) << c.throughput << " x " << c.factor;
    EXPECT_EQ(level.empty(), std::string(c.level.name).empty()) << c.throughput;
  }
}

// The line for a rate below every level shows the rate's digits, not the exponent form.
TEST(SpeedtestQualityTest, TheNoLevelLineShowsTheRateWithItsDecimals) {
  Speedtest runner;
  struct Case {
    double throughput;
    double factor;
    const char* shown;
  };
  for (const Case& c : std::vector<Case>{{2100000, 0.95, "1995000"},
                                         {1999999.4, 1.0, "1999999.4"},
                                         {1234567.891, 1.0, "1234567.89"},
                                         {0, 1.0, "0"}}) {
    brevanto_test::LogCapture log(rtc::LS_INFO);
    EXPECT_TRUE(runner.GetStreamQuality(c.throughput, c.factor).empty()) << c.throughput;
    EXPECT_EQ(log.Count(std::string("Did not find a supported quality for result ") + c.shown + "\n"), 1u)
        << log.Text();
  }
}

TEST(SpeedtestQualityTest, TheNineLevelsFallInBitRate) {
  Speedtest runner;
  const std::vector<QualityLevel>& levels = runner.quality_levels();
  ASSERT_EQ(levels.size(), 9u);
  EXPECT_EQ(levels.front().bitrate, 50000000u);
  EXPECT_EQ(levels.back().bitrate, 2000000u);
  for (size_t i = 1; i < levels.size(); ++i) EXPECT_LT(levels[i].bitrate, levels[i - 1].bitrate) << i;
}

TEST(SpeedtestQualityTest, AFailedLevelStepsDownByItsLoss) {
  Speedtest runner;
  struct Case {
    uint64_t failed;
    double loss;
    Level next;
  };
  const std::vector<Case> cases = {
      // 0.995 × 17999999 × 0.95 = 17014499: between the two 1440p levels.
      {18000000, 0.5, {"1440p", 30}},
      // Loss 0 and loss above 100 give the factor 1: 49999999 × 0.95.
      {50000000, 0, {"4K", 30}},
      {50000000, 150, {"4K", 30}},
      {50000000, 100, {"", 0}},  // all lost: factor 0
      {50000000, 40, {"4K", 30}},     // 0.6 × 49999999 × 0.95 = 28499999
      {25000000, 0.2, {"1440p", 60}},  // 24950000 × 0.95 = 23702499
      {6000000, 0, {"720p", 60}},     // 5699999
      {5000000, 0, {"720p", 30}},     // 4749999
      {4000000, 0, {"480p", 30}},     // 3799999
      {2000000, 0, {"", 0}},          // nothing below the lowest level
      {2000000, 0.5, {"", 0}},
  };
  for (const Case& c : cases) {
    const QualityLevel next = runner.GetStreamQuality(Speedtest::StepDownThroughput(c.failed, c.loss), 0.95);
    EXPECT_EQ(next.name, c.next.name) << c.failed << " at loss " << c.loss;
    EXPECT_EQ(next.fps, c.next.fps) << c.failed << " at loss " << c.loss;
    EXPECT_LT(next.bitrate, c.failed) << "every step goes strictly down";
  }
}

TEST(SpeedtestQualityTest, AUdpRunPassesOnLossAndSpeedThresholds) {
  struct Case {
    double loss;
    double upload;
    uint64_t bitrate;
    bool passes;
  };
  const std::vector<Case> cases = {
      {0.1, 18000000, 18000000, true},         // loss exactly at the threshold
      {0.11, 18000000, 18000000, false},
      {0, 0.95 * 18000000, 18000000, true},    // exactly 95 %
      {0, 17100000, 18000000, true},
      {0, 17099999, 18000000, false},
      {0, 1900000, 2000000, true},
      {0.05, 1899999.9, 2000000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Speedtest::UdpRunPasses(c.loss, c.upload, c.bitrate), c.passes)
        << "loss " << c.loss << " upload " << c.upload << " at " << c.bitrate;
  }
}

TEST(SpeedtestQualityTest, ParseResultReadsTheSummaryOfItsProtocol) {
  struct Case {
    const char* name;
    std::string text;
    bool udp;
    Speedtest::ParsedResult expected;
  };
  const std::vector<Case> cases = {
      {"tcp", brevanto_test::TcpOutput(93000000.5), false, {93000000.5, 0, 0, true}},
      {"tcp ignores udp members", brevanto_test::TcpOutput(1000), false, {1000, 0, 0, true}},
      {"udp", brevanto_test::UdpOutput(5000000, 0.25, 2.5), true, {5000000, 0.25, 3, true}},
      {"udp jitter rounds down", brevanto_test::UdpOutput(5000000, 0, 2.49), true, {5000000, 0, 2, true}},
      {"udp jitter kept in 16 bits", brevanto_test::UdpOutput(1, 0, 1e9), true, {1, 0, 65535, true}},
      {"measured zero is a figure", brevanto_test::TcpOutput(0), false, {0, 0, 0, true}},
      {"udp text read as tcp", brevanto_test::UdpOutput(5000000, 0, 1), false, {}},
      {"tcp text read as udp", brevanto_test::TcpOutput(5000000), true, {}},
      {"no end", R"({"start":{},"intervals":[]})", false, {}},
      {"end not an object", R"({"end":7})", false, {}},
      {"no bits_per_second", R"({"end":{"sum_received":{"bytes":10}}})", false, {}},
      {"bits_per_second not a number", R"({"end":{"sum_received":{"bits_per_second":"fast"}}})", false, {}},
      {"not an object", "[1,2]", false, {}},
      {"not json", "iperf3: error - unable to connect", false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    const Speedtest::ParsedResult parsed = Speedtest::ParseResult(c.text.c_str(), c.udp);
    EXPECT_EQ(parsed.valid, c.expected.valid) << c.name;
    EXPECT_DOUBLE_EQ(parsed.throughput, c.expected.throughput) << c.name;
    EXPECT_DOUBLE_EQ(parsed.loss, c.expected.loss) << c.name;
    EXPECT_EQ(parsed.jitter, c.expected.jitter) << c.name;
  }
  EXPECT_FALSE(Speedtest::ParseResult(nullptr, false).valid);
}

}  // namespace
}  // namespace brevanto
