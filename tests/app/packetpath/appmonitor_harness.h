#ifndef TESTS_APP_PACKETPATH_APPMONITOR_HARNESS_H_
#define TESTS_APP_PACKETPATH_APPMONITOR_HARNESS_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/packetpath/appmonitor.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace brevanto_test {

// Stands in for the engine object: records the engine messages it receives.
class RecordingEngine : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message* msg) override { ids.push_back(msg->message_id); }
  std::vector<uint32_t> ids;
};

// A watchdog whose "self-check" messages and main loop the test runs on its own thread at
// the fake clock's times, so that nothing happens between two steps of a test. Aborts are
// off; the engine is a RecordingEngine.
class MonitorHarness {
 public:
  explicit MonitorHarness(brevanto::WebsocketServer* ws_server = nullptr) {
    monitor.Initialize(ws_server, main.get());
    monitor.SetEngineForTesting(&engine);
    monitor.SetAbortsEnabled(false);
  }

  // Posts `id` to "self-check" and runs what is due there.
  void Deliver(uint32_t id) {
    monitor.ThreadForTesting()->Post(RTC_FROM_HERE, &monitor, id);
    RunSelfCheck();
  }
  void RunSelfCheck() { monitor.ThreadForTesting()->ProcessMessages(0); }
  void RunMain() { main->ProcessMessages(0); }
  // Moves the fake clock on and runs what became due on "self-check" (not on "main").
  void Elapse(int64_t ms) {
    clock.AdvanceTimeMillis(ms);
    RunSelfCheck();
  }
  // Steps the wall clock against the monotonic one.
  void StepWallClock(int64_t ms) { clock.SetUTCMillis(brevanto::ClockTime64() + ms); }

  rtc::ScopedFakeClock clock;
  LogCapture log{rtc::LS_INFO};
  std::unique_ptr<rtc::Thread> main = rtc::Thread::Create();
  RecordingEngine engine;
  brevanto::AppMonitor monitor;
};

// Writes log lines through a fully buffered stdio stream, so that only a flush gets them
// into the file before the process ends abruptly.
class BufferedFileLog : public rtc::LogSink {
 public:
  explicit BufferedFileLog(const std::string& path) : file_(std::fopen(path.c_str(), "we")) {
    if (!file_) return;
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO);
  }
  ~BufferedFileLog() override {
    if (!file_) return;
    rtc::LogMessage::RemoveLogToStream(this);
    std::fclose(file_);
  }
  void OnLogMessage(const std::string& message) override { std::fputs(message.c_str(), file_); }

 private:
  FILE* const file_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_PACKETPATH_APPMONITOR_HARNESS_H_
