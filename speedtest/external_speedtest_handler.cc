#include "speedtest/external_speedtest_handler.h"

#include <utility>

#include "base/jsonutil.h"
#include "localization/translator.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr char kResultCommand[] = "report_ext_speedtest_result";

}  // namespace

ExternalSpeedtestHandler::ExternalSpeedtestHandler() = default;
ExternalSpeedtestHandler::~ExternalSpeedtestHandler() = default;

void ExternalSpeedtestHandler::RunSpeedtest(bool streaming, const std::string&, ResultCallback callback) {
  runner_ = std::make_unique<Speedtest>();
  if (runner_setup_) runner_setup_(*runner_);
  runner_->SignalTestResult.connect(this, &ExternalSpeedtestHandler::OnTestResult);
  runner_->SignalTestError.connect(this, &ExternalSpeedtestHandler::OnTestError);
  running_.store(true);
  callback_ = callback;
  runner_->StartTest(streaming);
}

void ExternalSpeedtestHandler::StopTest() {
  if (runner_ && runner_->running()) {
    const Speedtest::TestType type = runner_->GetCurrentTestType();
    runner_->CancelTest();
    RTC_LOG(LS_INFO) << "ExternalSpeedtestHandler::StopTest";
    OnTestError(std::string(), type);
  }
  running_.store(false);
}

void ExternalSpeedtestHandler::OnTestResult(Json::Value result) {
  RTC_LOG(LS_INFO) << "Test handler got result: " << result.toStyledString();
  SendWebsocketResultMsg(result);
  running_.store(false);
}

void ExternalSpeedtestHandler::OnTestError(std::string text_key, Speedtest::TestType type) {
  RTC_LOG(LS_INFO) << "Test handler got error";
  Json::Value error(Json::objectValue);
  error["error"] = true;
  error["msg"] = text_key.empty() ? std::string() : localization::translate(text_key);
  error["type"] = static_cast<int>(type);
  SendWebsocketResultMsg(error);
  running_.store(false);
}

void ExternalSpeedtestHandler::SendWebsocketResultMsg(const Json::Value& payload) {
  Json::Value message(Json::arrayValue);
  message.append(kResultCommand);
  message.append(payload);
  RTC_LOG(LS_INFO) << "Sending external speedtest result over websockts " << message.toStyledString();
  const std::string text = CompactJsonLine(message);
  if (callback_) callback_(text.c_str());
}

}  // namespace brevanto
