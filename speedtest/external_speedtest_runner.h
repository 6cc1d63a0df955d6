#ifndef SPEEDTEST_EXTERNAL_SPEEDTEST_RUNNER_H_
#define SPEEDTEST_EXTERNAL_SPEEDTEST_RUNNER_H_

#include <string>

namespace brevanto {

// Runs one speed or streaming test at a time for the client side; the result callback gets
// ["report_ext_speedtest_result", result] once per test.
class ExternalSpeedtestRunner {
 public:
  using ResultCallback = void (*)(const char* text);
  virtual ~ExternalSpeedtestRunner() = default;
  virtual void RunSpeedtest(bool streaming, const std::string& guid, ResultCallback callback) = 0;
  virtual void StopTest() = 0;
  virtual bool running() const = 0;
};

}  // namespace brevanto

#endif  // SPEEDTEST_EXTERNAL_SPEEDTEST_RUNNER_H_
