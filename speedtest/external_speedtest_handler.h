#ifndef SPEEDTEST_EXTERNAL_SPEEDTEST_HANDLER_H_
#define SPEEDTEST_EXTERNAL_SPEEDTEST_HANDLER_H_

#include <json/value.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "rtc_base/sigslot.h"
#include "speedtest/external_speedtest_runner.h"
#include "speedtest/speedtest.h"

namespace brevanto {

// Runs the speed and streaming tests that the engine asks its client process for:
// each test on a fresh runner, whose outcome becomes one text
// ["report_ext_speedtest_result", result or error] for the callback. RunSpeedtest and
// StopTest run on the bridge's caller; the callback runs on the runner's test thread (under
// the runner's lock), except for the error that StopTest hands it on the stopping thread.
class ExternalSpeedtestHandler : public ExternalSpeedtestRunner, public sigslot::has_slots<> {
 public:
  ExternalSpeedtestHandler();
  ~ExternalSpeedtestHandler() override;

  // `guid` is not used: the engine already carries the test's packets over that network.
  void RunSpeedtest(bool streaming, const std::string& guid, ResultCallback callback) override;
  void StopTest() override;
  bool running() const override { return running_.load(); }

  void OnTestResult(Json::Value result);
  void OnTestError(std::string text_key, Speedtest::TestType type);
  void SendWebsocketResultMsg(const Json::Value& payload);

  // Applied to every fresh runner before its test starts; tests point runners at their
  // own server and shorten their timings.
  void SetRunnerSetup(std::function<void(Speedtest&)> setup) { runner_setup_ = std::move(setup); }

 private:
  std::unique_ptr<Speedtest> runner_;
  // Written on the bridge's thread and on the test thread.
  std::atomic<bool> running_{false};
  ResultCallback callback_ = nullptr;
  std::function<void(Speedtest&)> runner_setup_;
};

}  // namespace brevanto

#endif  // SPEEDTEST_EXTERNAL_SPEEDTEST_HANDLER_H_
