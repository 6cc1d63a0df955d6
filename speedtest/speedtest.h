#ifndef SPEEDTEST_SPEEDTEST_H_
#define SPEEDTEST_SPEEDTEST_H_

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_base/critical_section.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

struct iperf_test;

namespace brevanto {

// One video quality of the streaming test. The empty level (no name, 0 fps, 0 bit/s)
// stands for no level at all.
struct QualityLevel {
  std::string name;
  uint8_t fps = 0;
  uint64_t bitrate = 0;
  bool empty() const { return bitrate == 0 && fps == 0 && name.empty(); }
};

// Runs speed and streaming tests as iperf3 client runs (libiperf) against the iperf3
// server at the tunnel gateway, port 5201, so that the test traffic is carried like user
// traffic. Each test runs on a message-loop thread made for it; its outcome is raised as
// SignalTestResult or SignalTestError on that thread, under the runner's lock, and the
// thread then ends its loop. StartTest, CancelTest and StopTest are called from any other
// thread.
class Speedtest : public rtc::MessageHandler {
 public:
  enum TestType : int { NO_TEST = 0, SPEED_TEST = 1, STREAMING_TEST = 2 };
  // The names and frame rates of the streaming test's video quality levels; a streaming
  // result that confirmed no level names "" at 0 frames per second.
  static constexpr const char* kQualityLevelNames[] = {"4K", "1440p", "1080p", "720p", "480p"};
  static constexpr int kQualityLevelFrameRates[] = {30, 60};
  // The iperf3 server's port; the engine recognises the test's packets by it.
  static constexpr uint16_t kServerPort = 5201;

  // The test's delays, run lengths and the streaming test's time budget. Tests shorten them.
  struct Timings {
    int start_delay_ms = 5000;
    // Between the download and the upload run, and before each UDP run.
    int pause_ms = 3000;
    int speed_run_s = 6;
    int speed_omit_s = 6;
    int probe_run_s = 5;
    int probe_omit_s = 10;
    int udp_run_s = 15;
    int connect_timeout_ms = 20000;
    // A UDP attempt is made only when its pause, its run and this margin end within the
    // budget, counted from StartTest; the engine stops waiting for the result at 180000 ms.
    int64_t udp_margin_ms = 5000;
    int64_t streaming_budget_ms = 175000;
    // How often CancelTest closes the running client's control connection.
    int cancel_poll_ms = 100;
  };

  // What ParseResult takes from the library's JSON output. `valid` is false when the text
  // did not parse or lacked the summary's "bits_per_second"; the figures are then 0.
  struct ParsedResult {
    double throughput = 0;
    double loss = 0;
    uint16_t jitter = 0;
    bool valid = false;
  };

  // Rewrites the library's JSON output of each run before it is parsed; `run` is
  // "download", "upload", "probe" or "udp". Tests use it to feed outputs a live server
  // would not give.
  using OutputSeam = std::function<std::string(const std::string& run, const std::string& text)>;

  Speedtest();
  ~Speedtest() override;

  void StartTest(bool streaming);
  void CancelTest();
  void StopTest();
  void SetServerIp(const std::string& address);
  std::string GetServerIp() const;
  void SetStreamCount(uint32_t count);
  void SetTimings(const Timings& timings);
  Timings GetTimings() const;
  void SetOutputSeam(OutputSeam seam);

  // True while a test thread exists, whether or not its test has finished.
  bool running() const;
  TestType GetCurrentTestType() const;

  void OnMessage(rtc::Message* msg) override;

  // The first level in list order whose bit rate is at most throughput × factor, rounded
  // half away from zero; the empty level when none is.
  QualityLevel GetStreamQuality(double throughput, double factor) const;
  const std::vector<QualityLevel>& quality_levels() const { return quality_levels_; }
  // The throughput from which the next level is chosen (with the factor 0.95) after a UDP
  // run at `bitrate` failed with `loss` percent lost.
  static double StepDownThroughput(uint64_t bitrate, double loss);
  // Whether a UDP run at `bitrate` confirms its level.
  static bool UdpRunPasses(double loss, double upload, uint64_t bitrate);
  static ParsedResult ParseResult(const char* text, bool udp);

  sigslot::signal<Json::Value> SignalTestResult;
  // (error text key, type of the failed test)
  sigslot::signal<std::string, TestType> SignalTestError;

 private:
  enum MessageId : uint32_t { MSG_SPEED_TEST = 1, MSG_STREAMING_TEST = 4 };

  void InitializeQualityLevels();
  void ExecuteSpeedTest();
  bool ExecuteSpeedTestSegment(bool download, Json::Value& result);
  void ExecuteStreamingTest();
  bool ExecuteStreamingTestSegment(bool udp, uint64_t bitrate, Json::Value& result);
  // One client run of the library, configured by `configure` after the shared settings.
  // False when the run could not be made or failed (the error path has then run) or was
  // cancelled before it began; otherwise `*parsed` holds the figures of its output.
  bool RunClient(const char* what, const std::string& run, bool udp, const std::function<void(iperf_test*)>& configure,
                 ParsedResult* parsed);
  void ReportResult(const Json::Value& result);
  void ReportError();
  bool Cancelled() const;
  // Sleeps `ms` on the test thread; a cancel ends the sleep early.
  void Pause(int ms);
  // Whether `fd` is a TCP socket connected to the server address, port 5201.
  bool IsControlConnection(int fd) const;

  std::vector<QualityLevel> quality_levels_;
  std::unique_ptr<rtc::Thread> test_thread_;
  // Guards the members below it, and is held while a result or an error is raised.
  rtc::RecursiveCriticalSection lock_;
  std::string server_ip_ = "10.202.0.1";
  uint32_t stream_count_ = 4;
  bool cancelled_ = false;
  // The library has no way to stop a running client from another thread: the runner keeps
  // the running test object here and its own flag, and CancelTest closes the test's
  // control connection instead.
  iperf_test* running_test_ = nullptr;
  std::atomic<int> terminate_flag_{0};
  TestType test_type_ = NO_TEST;
  Timings timings_;
  OutputSeam output_seam_;
  int64_t start_ms_ = 0;

  // Wakes a pause when the test is cancelled.
  std::mutex pause_mutex_;
  std::condition_variable pause_wake_;
};

}  // namespace brevanto

#endif  // SPEEDTEST_SPEEDTEST_H_
