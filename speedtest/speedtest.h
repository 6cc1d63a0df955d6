#ifndef SPEEDTEST_SPEEDTEST_H_
#define SPEEDTEST_SPEEDTEST_H_

#include <json/value.h>

#include <string>

#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace brevanto {

// Runs speed and streaming tests against the tunnel gateway and reports their results.
// Until the test runner is built it only keeps its server. Results and errors are raised
// on "main".
class Speedtest : public rtc::MessageHandler {
 public:
  enum TestType : int { NO_TEST = 0, SPEED_TEST = 1, STREAMING_TEST = 2 };
  // The names and frame rates of the streaming test's video quality levels; a streaming
  // result that confirmed no level names "" at 0 frames per second.
  static constexpr const char* kQualityLevelNames[] = {"4K", "1440p", "1080p", "720p", "480p"};
  static constexpr int kQualityLevelFrameRates[] = {30, 60};

  Speedtest();
  ~Speedtest() override;

  void SetServerIp(const std::string& address) { server_ip_ = address; }
  const std::string& GetServerIp() const { return server_ip_; }

  void OnMessage(rtc::Message* msg) override;

  sigslot::signal<Json::Value> SignalTestResult;
  // (error text key, type of the failed test)
  sigslot::signal<std::string, TestType> SignalTestError;

 private:
  std::string server_ip_ = "10.202.0.1";
};

}  // namespace brevanto

#endif  // SPEEDTEST_SPEEDTEST_H_
