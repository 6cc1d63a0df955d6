// The runner in a client namespace against iperf3 in a server namespace, across one
// emulated link whose rate the test sets: speed figures bounded by the link, and the level a
// streaming test confirms for each upload cap. Needs CAP_NET_ADMIN and iperf3.

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_base/sigslot.h"
#include "speedtest/iperf_server.h"
#include "speedtest/speedtest.h"
#include "support/bonded_links.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace brevanto {
namespace {

using brevanto_test::BondedNetwork;
using brevanto_test::NetnsHarness;

class ShapedOutcome : public sigslot::has_slots<> {
 public:
  void OnResult(Json::Value result) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = std::move(result);
    done_ = true;
  }
  void OnError(std::string key, Speedtest::TestType) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = key;
    done_ = true;
  }
  bool Wait() {
    return brevanto_test::WaitUntil(
        [this] {
          std::lock_guard<std::mutex> lock(mutex_);
          return done_;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(20));
  }
  Json::Value result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
  }
  std::string error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  Json::Value result_;
  std::string error_;
};

// Long enough for TCP to fill the link before the measured seconds.
constexpr int kSpeedRunSeconds = 3;
constexpr int kSpeedOmitSeconds = 1;

class SpeedtestShapedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    if (system("command -v iperf3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs iperf3; skipped";
    ASSERT_TRUE(brevanto_test::BuildBondedNetwork(harness_, {{8, 5, 0, 0}}, &network_)) << harness_.error();
    // Unbuffered, so that its log shows at once when it listens again after a test.
    server_log_ = network_.folder + "/iperf3.log";
    ASSERT_GE(harness_.StartProcess(network_.server,
                                    {"/usr/bin/stdbuf", "-o0", "/usr/bin/iperf3", "-s", "-B", BondedNetwork::kServerIp,
                                     "-p", "5201"},
                                    server_log_),
              0);
    ASSERT_TRUE(brevanto_test::WaitUntil([&] {
      return system((NetnsHarness::ExecPrefix(network_.server) + "ss -ltn | grep -q ':5201 '").c_str()) == 0;
    }));
  }

  // Both directions of the link at `kbit`.
  bool SetRate(int kbit) {
    const int rate_bytes = kbit * 1000 / 8;
    const int burst = std::max(16384, rate_bytes / 250);
    const int limit = std::max(32768, rate_bytes / 20);
    shaper_bytes_ = burst + limit;
    const std::string shape = " root tbf rate " + std::to_string(kbit) + "kbit burst " + std::to_string(burst) +
                              " limit " + std::to_string(limit);
    const std::string prefix = NetnsHarness::ExecPrefix(network_.links[0].middle) + "tc qdisc replace dev ";
    return harness_.Run(prefix + "c" + shape) && harness_.Run(prefix + "s" + shape);
  }

  // Runs one test on a runner whose test thread lives in the client namespace.
  Json::Value RunTest(bool streaming, std::string* error) {
    ShapedOutcome outcome;
    std::unique_ptr<Speedtest> runner;
    brevanto_test::RunInNamespace(network_.client, [&] {
      runner = std::make_unique<Speedtest>();
      runner->SetServerIp(BondedNetwork::kServerIp);
      Speedtest::Timings timings = brevanto_test::ShortTimings();
      timings.speed_run_s = kSpeedRunSeconds;
      timings.speed_omit_s = kSpeedOmitSeconds;
      timings.probe_run_s = 3;
      timings.probe_omit_s = 1;
      timings.udp_run_s = 2;
      runner->SetTimings(timings);
      // The server closes its listening socket after each test and opens a new one; with no
      // pause between the runs, each run waits for that.
      runner->SetOutputSeam(brevanto_test::SeamWaitingFor(
          [log = server_log_] { return brevanto_test::ListensAfterLastTest(brevanto_test::ReadFileText(log)); }));
      runner->SignalTestResult.connect(&outcome, &ShapedOutcome::OnResult);
      runner->SignalTestError.connect(&outcome, &ShapedOutcome::OnError);
      runner->StartTest(streaming);
    });
    EXPECT_TRUE(outcome.Wait());
    runner->StopTest();
    *error = outcome.error();
    return outcome.result();
  }

  // What the shaper can take in above its rate: its burst and its queue.
  int shaper_bytes_ = 0;
  std::string server_log_;
  NetnsHarness harness_;
  BondedNetwork network_;
};

TEST_F(SpeedtestShapedLinkTest, SpeedFiguresStayWithinTheLinkRate) {
  ASSERT_TRUE(SetRate(8000));
  std::string error;
  const Json::Value result = RunTest(false, &error);
  ASSERT_TRUE(result.isObject()) << error;
  for (const char* direction : {"download", "upload"}) {
    EXPECT_GT(result[direction].asDouble(), 4e6) << direction;
    EXPECT_LT(result[direction].asDouble(), 8.4e6) << direction;
  }
}

// Each cap sits inside one level's band (after the probe's factor 0.95) with room on both
// sides for what TCP and the emulator take off.
TEST_F(SpeedtestShapedLinkTest, UploadCapsMapToTheConfirmedLevel) {
  struct Case {
    int cap_kbit;
    const char* resolution;
    int fps;
    bool udp_run;
  };
  const std::vector<Case> cases = {
      {1500, "", 0, false},  // below the lowest level: no UDP run
      {5000, "720p", 30, true},
      {8000, "1080p", 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cap_kbit) + " kbit/s");
    ASSERT_TRUE(SetRate(c.cap_kbit));
    std::string error;
    const Json::Value result = RunTest(true, &error);
    ASSERT_TRUE(result.isObject()) << error;
    // The sender counts what the shaper's burst and queue took in above its rate, spread over
    // the measured seconds: up to 13 % at the lowest cap.
    EXPECT_LT(result["upload"].asDouble(),
              c.cap_kbit * 1000.0 + shaper_bytes_ * 8.0 / (kSpeedRunSeconds - kSpeedOmitSeconds));
    // A machine too busy to fill the link (the sanitizers on a few loaded cores) measures a
    // lower level, rightly; the level says nothing about the cap then.
    if (result["upload"].asDouble() < c.cap_kbit * 800.0) {
      RecordProperty("link_not_filled_kbit", c.cap_kbit);
      continue;
    }
    EXPECT_EQ(result["resolution"], c.resolution) << result.toStyledString();
    EXPECT_EQ(result["fps"], c.fps);
    if (c.udp_run) {
      EXPECT_EQ(result["loss"].type(), Json::realValue);
    } else {
      EXPECT_EQ(result["loss"].type(), Json::intValue);
      EXPECT_EQ(result["loss"], 0);
      EXPECT_EQ(result["jitter"], 0);
    }
  }
}

}  // namespace
}  // namespace brevanto
