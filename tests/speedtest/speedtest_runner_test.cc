// The runner against a real iperf3 server on a loopback address of its own, with shortened
// delays and runs. Outputs a live server would not give come through the output seam.

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rtc_base/sigslot.h"
#include "rtc_base/time_utils.h"
#include "speedtest/iperf_server.h"
#include "speedtest/speedtest.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using brevanto_test::ShortTimings;
using brevanto_test::TcpOutput;
using brevanto_test::UdpOutput;
using brevanto_test::WaitUntil;

constexpr char kGeneralError[] = "{{SPEEDTEST.ERROR.GENERAL}}";
// Generous: a one-second run under sanitizers on two busy cores, with its set-ups.
constexpr std::chrono::seconds kOutcomeWait{90};

// Collects what a runner raises, from its test thread.
class RunnerOutcomes : public sigslot::has_slots<> {
 public:
  void Attach(Speedtest& runner) {
    runner.SignalTestResult.connect(this, &RunnerOutcomes::OnResult);
    runner.SignalTestError.connect(this, &RunnerOutcomes::OnError);
  }
  void OnResult(Json::Value result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::move(result));
  }
  void OnError(std::string key, Speedtest::TestType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.emplace_back(std::move(key), type);
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size() + errors_.size();
  }
  std::vector<Json::Value> results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  std::vector<std::pair<std::string, Speedtest::TestType>> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  bool WaitForOne() const {
    return WaitUntil([this] { return count() > 0; }, kOutcomeWait, std::chrono::milliseconds(20));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json::Value> results_;
  std::vector<std::pair<std::string, Speedtest::TestType>> errors_;
};

class SpeedtestRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << "no iperf3 server could be started"; }

  // A runner pointed at the test's server, with short timings, its outcomes collected. Each
  // run waits for the server to listen again, which the real pause between runs would cover.
  std::unique_ptr<Speedtest> MakeRunner(const std::string& address = std::string()) {
    auto runner = std::make_unique<Speedtest>();
    runner->SetServerIp(address.empty() ? server_.address() : address);
    runner->SetTimings(ShortTimings());
    runner->SetOutputSeam(server_.BetweenRunsSeam());
    runner->SetStreamCount(2);
    outcomes_.Attach(*runner);
    return runner;
  }

  LogCapture log_;
  brevanto_test::LoopbackIperfServer server_;
  RunnerOutcomes outcomes_;
};

TEST_F(SpeedtestRunnerTest, SpeedTestReportsDownloadAndUploadThenRefusesASecondStart) {
  auto runner = MakeRunner();
  EXPECT_EQ(runner->GetCurrentTestType(), Speedtest::NO_TEST);
  runner->StartTest(false);
  ASSERT_TRUE(outcomes_.WaitForOne());
  ASSERT_EQ(outcomes_.results().size(), 1u);
  EXPECT_TRUE(outcomes_.errors().empty());
  const Json::Value result = outcomes_.results()[0];
  EXPECT_EQ(result["type"], 1);
  EXPECT_EQ(result["download"].type(), Json::realValue) << result.toStyledString();
  EXPECT_EQ(result["upload"].type(), Json::realValue) << result.toStyledString();
  EXPECT_GT(result["download"].asDouble(), 0);
  EXPECT_GT(result["upload"].asDouble(), 0);
  const std::vector<std::string> lines = log_.Lines();
  const int download = brevanto_test::IndexOf(lines, "Starting speedtest download");
  ASSERT_GE(download, 0);
  EXPECT_GT(brevanto_test::IndexOf(lines, "Starting speedtest upload", download), download);
  EXPECT_FALSE(log_.Contains("Error running"));

  // The ended test keeps its thread: the runner stays busy until it is stopped.
  EXPECT_TRUE(runner->running());
  EXPECT_EQ(runner->GetCurrentTestType(), Speedtest::SPEED_TEST);
  runner->StartTest(true);
  EXPECT_TRUE(log_.Contains("Speedtest already in progress, not starting a new test"));
  EXPECT_EQ(runner->GetCurrentTestType(), Speedtest::SPEED_TEST);
  runner->CancelTest();
  EXPECT_FALSE(runner->running());
  EXPECT_EQ(runner->GetCurrentTestType(), Speedtest::NO_TEST);
  EXPECT_EQ(outcomes_.count(), 1u) << "a cancel after the end reports nothing more";
}

TEST_F(SpeedtestRunnerTest, StreamingTestOnLoopbackGivesALevelResult) {
  auto runner = MakeRunner();
  runner->StartTest(true);
  ASSERT_TRUE(outcomes_.WaitForOne());
  ASSERT_EQ(outcomes_.results().size(), 1u) << (outcomes_.errors().empty() ? "" : outcomes_.errors()[0].first);
  const Json::Value result = outcomes_.results()[0];
  EXPECT_EQ(result["type"], 2);
  EXPECT_EQ(result["download"].type(), Json::realValue);
  EXPECT_EQ(result["download"].asDouble(), 0.0);
  EXPECT_GT(result["upload"].asDouble(), 0);
  EXPECT_EQ(result["loss"].type(), Json::realValue) << "a UDP run was made: " << result.toStyledString();
  EXPECT_EQ(result["jitter"].type(), Json::intValue);
  ASSERT_TRUE(result["resolution"].isString());
  ASSERT_TRUE(result["fps"].isInt());
  const std::string resolution = result["resolution"].asString();
  bool known = resolution.empty() && result["fps"] == 0;
  for (const QualityLevel& level : runner->quality_levels()) {
    known |= level.name == resolution && level.fps == result["fps"].asInt();
  }
  EXPECT_TRUE(known) << result.toStyledString();
  EXPECT_TRUE(log_.Contains("Running UDP test for "));
  EXPECT_TRUE(log_.Contains("Finished streaming TCP test probe"));
}

// Upload capacities (through the seam, over real runs) to the level the UDP runs confirm.
TEST_F(SpeedtestRunnerTest, StreamingLevelFollowsTheMeasuredUpload) {
  struct Case {
    const char* name;
    double probe;
    std::vector<std::string> udp_outputs;
    const char* resolution;
    int fps;
    double upload;
    bool udp_figures;  // false: the probe's figure with integer "loss" and "jitter" 0
    double loss;
    int jitter;
  };
  const std::vector<Case> cases = {
      {"first level passes", 60000000, {UdpOutput(50000000, 0, 0.4)}, "4K", 60, 50000000, true, 0, 0},
      {"steps down on loss",
       20000000,
       {UdpOutput(18000000, 0.5, 1.4), UdpOutput(12000000, 0.1, 2.5)},
       "1440p",
       30,
       12000000,
       true,
       0.1,
       3},
      {"steps down on speed",
       10000000,
       {UdpOutput(8000000, 0, 1), UdpOutput(5700000, 0, 1)},
       "1080p",
       30,
       5700000,
       true,
       0,
       1},
      {"no level passes", 2200000, {UdpOutput(1500000, 0.5, 3)}, "", 0, 1500000, true, 0.5, 3},
      {"below the lowest level", 1500000, {}, "", 0, 1500000, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil([&] { return server_.Idle(); }, kOutcomeWait));
    RunnerOutcomes outcomes;
    Speedtest runner;
    runner.SetServerIp(server_.address());
    runner.SetTimings(ShortTimings());
    outcomes.Attach(runner);
    std::mutex mutex;
    size_t udp_runs = 0;
    runner.SetOutputSeam(server_.BetweenRunsSeam([&](const std::string& run, const std::string&) {
      if (run == "probe") return TcpOutput(c.probe);
      std::lock_guard<std::mutex> lock(mutex);
      const size_t index = udp_runs++;
      return index < c.udp_outputs.size() ? c.udp_outputs[index] : UdpOutput(1, 99, 0);
    }));
    runner.StartTest(true);
    ASSERT_TRUE(outcomes.WaitForOne());
    ASSERT_EQ(outcomes.results().size(), 1u);
    const Json::Value result = outcomes.results()[0];
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(udp_runs, c.udp_outputs.size());
    }
    EXPECT_EQ(result["type"], 2);
    EXPECT_EQ(result["download"].asDouble(), 0.0);
    EXPECT_EQ(result["resolution"], c.resolution);
    EXPECT_EQ(result["fps"], c.fps);
    EXPECT_EQ(result["fps"].type(), Json::intValue);
    EXPECT_DOUBLE_EQ(result["upload"].asDouble(), c.upload);
    EXPECT_EQ(result["loss"].type(), c.udp_figures ? Json::realValue : Json::intValue) << result.toStyledString();
    EXPECT_DOUBLE_EQ(result["loss"].asDouble(), c.loss);
    EXPECT_EQ(result["jitter"].type(), Json::intValue);
    EXPECT_EQ(result["jitter"], c.jitter);
    runner.CancelTest();
  }
}

// Each failure gives its one error, no result, and no later run.
TEST_F(SpeedtestRunnerTest, FailuresTakeTheErrorPathOnce) {
  struct Case {
    const char* name;
    bool streaming;
    bool no_server;
    const char* broken_run;  // the run whose output the seam replaces
    std::string broken_output;
    const char* never_logged;  // a later step that must not run
  };
  const std::vector<Case> cases = {
      {"no server, speed", false, true, "", "", "Starting speedtest upload"},
      {"no server, streaming", true, true, "", "", "Running UDP test for"},
      {"download output unparsable", false, false, "download", "not json at all", "Starting speedtest upload"},
      {"upload output without end", false, false, "upload", R"({"start":{},"intervals":[]})", "Finished running"},
      {"probe output without throughput", true, false, "probe", R"({"end":{"sum_received":{}}})",
       "Running UDP test for"},
      {"udp output unparsable", true, false, "udp", "", "Finished running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil([&] { return server_.Idle(); }, kOutcomeWait));
    log_.Clear();
    RunnerOutcomes outcomes;
    Speedtest runner;
    runner.SetServerIp(c.no_server ? brevanto_test::UnusedLoopbackAddress() : server_.address());
    runner.SetTimings(ShortTimings());
    outcomes.Attach(runner);
    const std::string broken_run = c.broken_run;
    runner.SetOutputSeam(server_.BetweenRunsSeam([&](const std::string& run, const std::string& text) {
      if (run == broken_run) return c.broken_output;
      return run == "probe" ? TcpOutput(20000000) : text;
    }));
    runner.StartTest(c.streaming);
    ASSERT_TRUE(outcomes.WaitForOne());
    // The thread has ended its loop once the outcome is raised: stopping it joins the thread,
    // after which nothing else can be raised.
    runner.StopTest();
    EXPECT_TRUE(outcomes.results().empty());
    ASSERT_EQ(outcomes.errors().size(), 1u);
    EXPECT_EQ(outcomes.errors()[0].first, kGeneralError);
    EXPECT_EQ(outcomes.errors()[0].second, c.streaming ? Speedtest::STREAMING_TEST : Speedtest::SPEED_TEST);
    EXPECT_FALSE(log_.Contains(c.never_logged));
    EXPECT_EQ(log_.Contains("Error running"), c.no_server) << log_.Text();
  }
}

// A streaming test stops stepping down when one more UDP attempt could not end within the
// budget counted from the start, and reports what it has without a confirmed level.
TEST_F(SpeedtestRunnerTest, StreamingTestStopsAtItsTimeBudget) {
  struct Case {
    const char* name;
    int64_t probe_ms;  // time the probe appears to take (the fake clock moves by it)
    int64_t udp_ms;    // each UDP run
    size_t udp_runs;
    double upload;
    bool udp_figures;
  };
  // Budget 175000 ms; each attempt needs 3000 + 15000 + 5000 ms.
  const std::vector<Case> cases = {
      {"no time for the first attempt", 152001, 0, 0, 20000000, false},
      {"first attempt just fits", 152000, 30000, 1, 18000000 * 0.9, true},
      {"time runs out after two attempts", 100000, 27000, 2, 12000000 * 0.9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil([&] { return server_.Idle(); }, kOutcomeWait));
    log_.Clear();
    rtc::ScopedFakeClock clock;
    RunnerOutcomes outcomes;
    Speedtest runner;
    runner.SetServerIp(server_.address());
    Speedtest::Timings timings = ShortTimings();
    // The arithmetic uses the real members; the test's own pauses and runs stay short
    // because the fake clock, not the runs, decides the time.
    timings.streaming_budget_ms = 175000;
    timings.udp_margin_ms = 5000 + 3000 + 15000 - timings.udp_run_s * 1000;
    runner.SetTimings(timings);
    outcomes.Attach(runner);
    std::mutex mutex;
    size_t udp_runs = 0;
    runner.SetOutputSeam(server_.BetweenRunsSeam([&](const std::string& run, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex);
      if (run == "probe") {
        clock.AdvanceTimeMillis(c.probe_ms);
        return TcpOutput(20000000);
      }
      clock.AdvanceTimeMillis(c.udp_ms);
      ++udp_runs;
      // Every level fails on speed, so only the budget ends the stepping down.
      return UdpOutput(udp_runs == 1 ? 18000000 * 0.9 : 12000000 * 0.9, 0, 1);
    }));
    runner.StartTest(true);
    ASSERT_TRUE(outcomes.WaitForOne());
    runner.StopTest();
    // On a failure, what the runner logged says which way it went.
    ASSERT_EQ(outcomes.results().size(), 1u) << [&] {
      std::string text;
      for (const std::string& line : log_.Lines()) text += line + "\n";
      return text;
    }();
    const Json::Value result = outcomes.results()[0];
    EXPECT_EQ(udp_runs, c.udp_runs);
    EXPECT_EQ(result["resolution"], "");
    EXPECT_EQ(result["fps"], 0);
    EXPECT_DOUBLE_EQ(result["upload"].asDouble(), c.upload);
    EXPECT_EQ(result["loss"].type(), c.udp_figures ? Json::realValue : Json::intValue);
    EXPECT_TRUE(log_.Contains("No time left for a UDP test"));
  }
}

}  // namespace
}  // namespace brevanto
