// One speed test with the runner's real delays and run lengths, against a loopback server.

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <mutex>

#include "rtc_base/sigslot.h"
#include "speedtest/iperf_server.h"
#include "speedtest/speedtest.h"
#include "support/wait_until.h"

namespace brevanto {
namespace {

class RealTimingsOutcome : public sigslot::has_slots<> {
 public:
  void OnResult(Json::Value result) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(std::move(result));
  }
  void OnError(std::string, Speedtest::TestType) {
    std::lock_guard<std::mutex> lock(mutex);
    ++errors;
  }
  std::mutex mutex;
  std::vector<Json::Value> results;
  int errors = 0;
};

TEST(SpeedtestRealTimingsTest, SpeedTestWithTheRealDelaysAndRuns) {
  brevanto_test::LoopbackIperfServer server;
  ASSERT_TRUE(server.ok());
  RealTimingsOutcome outcome;
  Speedtest runner;
  const Speedtest::Timings real;
  EXPECT_EQ(runner.GetTimings().start_delay_ms, real.start_delay_ms);
  EXPECT_EQ(real.start_delay_ms, 5000);
  EXPECT_EQ(real.pause_ms, 3000);
  EXPECT_EQ(real.speed_run_s + real.speed_omit_s, 12);
  EXPECT_EQ(real.streaming_budget_ms, 175000);
  runner.SetServerIp(server.address());
  runner.SignalTestResult.connect(&outcome, &RealTimingsOutcome::OnResult);
  runner.SignalTestError.connect(&outcome, &RealTimingsOutcome::OnError);
  runner.StartTest(false);
  ASSERT_TRUE(brevanto_test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(outcome.mutex);
        return outcome.results.size() + outcome.errors > 0;
      },
      std::chrono::minutes(3), std::chrono::milliseconds(50)));
  runner.StopTest();
  std::lock_guard<std::mutex> lock(outcome.mutex);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.errors, 0);
  EXPECT_GT(outcome.results[0]["download"].asDouble(), 0);
  EXPECT_GT(outcome.results[0]["upload"].asDouble(), 0);
}

}  // namespace
}  // namespace brevanto
