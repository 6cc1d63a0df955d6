// The handler that runs the engine's tests in the application's process, directly and
// through the bridge, against an iperf3 server on a loopback address of its own.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "localization/daemonTranslationTable.h"
#include "localization/translator.h"
#include "speedtest/external_speedtest_handler.h"
#include "speedtest/iperf_server.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace brevanto {
namespace {

using brevanto_test::HasTcpSocketTo;
using brevanto_test::LogCapture;
using brevanto_test::WaitUntil;

constexpr std::chrono::seconds kHandlerWait{90};
constexpr int kForever = 600000;

// The texts a handler hands its callback, which is a plain function.
std::mutex g_handler_texts_mutex;
std::vector<std::string> g_handler_texts;

void CollectHandlerText(const char* text) {
  std::lock_guard<std::mutex> lock(g_handler_texts_mutex);
  g_handler_texts.emplace_back(text);
}

std::vector<std::string> HandlerTexts() {
  std::lock_guard<std::mutex> lock(g_handler_texts_mutex);
  return g_handler_texts;
}

void ClearHandlerTexts() {
  std::lock_guard<std::mutex> lock(g_handler_texts_mutex);
  g_handler_texts.clear();
}

// The payload of ["report_ext_speedtest_result", payload]; null when the text is not that.
Json::Value ReportPayload(const std::string& text) {
  Json::Value message;
  Json::Reader reader;
  if (!reader.parse(text, message) || !message.isArray() || message.size() != 2 ||
      message[0] != "report_ext_speedtest_result") {
    return Json::Value();
  }
  return message[1];
}

class ExternalSpeedtestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    load_daemonTranslationTable();
    ClearHandlerTexts();
    ASSERT_TRUE(server_.ok()) << "no iperf3 server could be started";
  }

  LogCapture log_;
  brevanto_test::LoopbackIperfServer server_;
};

// What the callback gets for a stop at each point of a test: the runner's own error when
// the stop interrupted a client run, then always the handler's error with an empty "msg".
TEST_F(ExternalSpeedtestHandlerTest, StopGivesTextsByWhereTheTestWas) {
  struct Case {
    const char* name;
    bool streaming;
    bool stalled_server;
    // Which timing is long enough that the stop lands in it.
    enum Where { kStartDelay, kPause, kRun, kConnect } where;
    const char* reached;  // the log line that shows the test got there
    bool interrupts_run;
  };
  const std::vector<Case> cases = {
      {"start delay", false, false, Case::kStartDelay, "Speedtest -> StartTest", false},
      {"pause between the runs", false, false, Case::kPause, "Finished speedtest download", false},
      {"pause before a UDP run", true, false, Case::kPause, "Finished streaming TCP test probe", false},
      {"in the download run", false, false, Case::kRun, "Starting speedtest download", true},
      {"in a UDP run", true, false, Case::kRun, "Running UDP test for", true},
      {"during the connect", false, true, Case::kConnect, "Starting speedtest download", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil([&] { return server_.Idle(); }, kHandlerWait));
    ClearHandlerTexts();
    log_.Clear();
    brevanto_test::StalledListener stalled;
    if (c.stalled_server) {
      ASSERT_TRUE(stalled.ok());
    }
    const std::string address = c.stalled_server ? stalled.address() : server_.address();
    ExternalSpeedtestHandler handler;
    handler.SetRunnerSetup([&](Speedtest& runner) {
      Speedtest::Timings timings = brevanto_test::ShortTimings();
      if (c.where == Case::kStartDelay) timings.start_delay_ms = kForever;
      // The long pause or run must not end a streaming test at its time budget.
      timings.streaming_budget_ms = 4 * kForever;
      if (c.where == Case::kPause) timings.pause_ms = kForever;
      if (c.where == Case::kRun) timings.speed_run_s = timings.udp_run_s = kForever / 1000;
      if (c.where == Case::kConnect) timings.connect_timeout_ms = 1500;
      runner.SetTimings(timings);
      runner.SetServerIp(address);
      runner.SetStreamCount(1);
      runner.SetOutputSeam(server_.BetweenRunsSeam());
    });
    handler.RunSpeedtest(c.streaming, "", CollectHandlerText);
    EXPECT_TRUE(handler.running());
    ASSERT_TRUE(WaitUntil([&] { return log_.Contains(c.reached); }, kHandlerWait));
    if (c.where == Case::kRun) {
      ASSERT_TRUE(WaitUntil([&] { return HasTcpSocketTo(address, "01"); }, kHandlerWait));
    }
    if (c.where == Case::kConnect) {
      ASSERT_TRUE(WaitUntil([&] { return HasTcpSocketTo(address, "02"); }, kHandlerWait));
    }
    handler.StopTest();
    EXPECT_FALSE(handler.running());

    const std::vector<std::string> texts = HandlerTexts();
    ASSERT_EQ(texts.size(), c.interrupts_run ? 2u : 1u);
    const int type = c.streaming ? 2 : 1;
    if (c.interrupts_run) {
      const Json::Value error = ReportPayload(texts[0]);
      EXPECT_EQ(error["error"], true) << texts[0];
      EXPECT_EQ(error["msg"], localization::translate("{{SPEEDTEST.ERROR.GENERAL}}"));
      EXPECT_NE(error["msg"], "{{SPEEDTEST.ERROR.GENERAL}}") << "the key is translated";
      EXPECT_EQ(error["type"], type);
      EXPECT_TRUE(log_.Contains(std::string("Error running ") + (c.streaming ? "streaming test" : "speedtest") +
                                ": test interrupted by user (146)"));
    }
    const Json::Value stopped = ReportPayload(texts.back());
    EXPECT_EQ(stopped["error"], true) << texts.back();
    EXPECT_EQ(stopped["msg"], "");
    EXPECT_EQ(stopped["type"], type);
    EXPECT_EQ(texts.back(), "[\"report_ext_speedtest_result\",{\"error\":true,\"msg\":\"\",\"type\":" +
                                std::to_string(type) + "}]\n");
  }
}

TEST_F(ExternalSpeedtestHandlerTest, AFailedTestHandsOneTranslatedError) {
  ExternalSpeedtestHandler handler;
  const std::string nowhere = brevanto_test::UnusedLoopbackAddress();
  handler.SetRunnerSetup([&](Speedtest& runner) {
    runner.SetTimings(brevanto_test::ShortTimings());
    runner.SetServerIp(nowhere);
  });
  handler.RunSpeedtest(true, "", CollectHandlerText);
  ASSERT_TRUE(WaitUntil([] { return !HandlerTexts().empty(); }, kHandlerWait));
  ASSERT_TRUE(WaitUntil([&] { return !handler.running(); }, kHandlerWait));
  const std::vector<std::string> texts = HandlerTexts();
  ASSERT_EQ(texts.size(), 1u);
  const Json::Value error = ReportPayload(texts[0]);
  EXPECT_EQ(error["error"], true);
  EXPECT_EQ(error["msg"], localization::translate("{{SPEEDTEST.ERROR.GENERAL}}"));
  EXPECT_EQ(error["type"], 2);
}

// The application's side of the bridge: the handler installed with the factory runs the
// test and its text reaches the registered message sender; a second start while it runs is
// refused. The bridge keeps its handler for the life of the process, so this is one test.
TEST_F(ExternalSpeedtestHandlerTest, TheBridgeRunsTestsThroughTheInstalledHandler) {
  std::mutex mutex;
  std::vector<std::string> sent;
  registerMessageSendFunction([&](const char* text) {
    std::lock_guard<std::mutex> lock(mutex);
    sent.emplace_back(text);
  });
  const auto sent_texts = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  };
  const std::string address = server_.address();
  InstallExternalSpeedtestHandler([address, between_runs = server_.BetweenRunsSeam()](Speedtest& runner) {
    runner.SetTimings(brevanto_test::ShortTimings());
    runner.SetServerIp(address);
    runner.SetOutputSeam(between_runs);
  });

  runSpeedTestInstance(false, "guid-1");
  runSpeedTestInstance(true, "");
  EXPECT_TRUE(log_.Contains("Speed test already running, not starting another"));
  ASSERT_TRUE(WaitUntil([&] { return !sent_texts().empty(); }, kHandlerWait));
  std::vector<std::string> texts = sent_texts();
  ASSERT_EQ(texts.size(), 1u);
  ASSERT_FALSE(texts[0].empty());
  EXPECT_EQ(texts[0].back(), '\n');
  EXPECT_EQ(texts[0].find(' '), std::string::npos) << "compact text";
  const Json::Value result = ReportPayload(texts[0]);
  EXPECT_EQ(result["type"], 1) << texts[0];
  EXPECT_GT(result["download"].asDouble(), 0);
  EXPECT_GT(result["upload"].asDouble(), 0);
  EXPECT_FALSE(result.isMember("error"));

  // The ended test's runner still has its thread: a stop now hands one more error text.
  stopSpeedTestInstance();
  texts = sent_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(ReportPayload(texts[1])["msg"], "");
  EXPECT_EQ(ReportPayload(texts[1])["type"], 1);
  registerMessageSendFunction({});
}

}  // namespace
}  // namespace brevanto
