#ifndef DESKTOP_CRASH_LOCAL_REPORTING_CLIENT_H_
#define DESKTOP_CRASH_LOCAL_REPORTING_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/crash/reporting_client.h"

namespace foundation {
class MainLoop;
class SerialQueue;
}  // namespace foundation

namespace brevanto::desktop {

// The reporting client of this platform. It sends nothing off the machine: every kept event,
// with the last breadcrumbs (a ring of maxBreadcrumbs), becomes one JSON line of
// "<folder>/crash_events.jsonl" (0600), where the support bundle picks it up.
//
// - Crash handler: a fatal signal (SEGV, ABRT, BUS, ILL, FPE) leaves the marker
//   "<folder>/crash_marker" with the signal number before the process dies; the next start
//   reports it as a crash of the last run, then removes it.
// - Hangs: with a main loop, a watchdog on its own queue "hang-watch" posts a job to the loop
//   every kHangPingMs; a job not run within kHangThresholdMs gives one event whose exception
//   has the mechanism "AppHang", until the loop runs jobs again. Time is the loop clock
//   (rtc::TimeMillis).
class LocalReportingClient : public ReportingClient {
 public:
  static constexpr char kEventsFile[] = "crash_events.jsonl";
  static constexpr char kCrashMarker[] = "crash_marker";
  static constexpr char kAppHangMechanism[] = "AppHang";
  static constexpr int64_t kHangPingMs = 1000;
  static constexpr int64_t kHangThresholdMs = 2000;

  // `mainLoop` may be null: then hangs are not watched.
  LocalReportingClient(std::string folder, foundation::MainLoop* mainLoop);
  ~LocalReportingClient() override;

  void start(ReportingOptions options) override;
  bool isStarted() const override;
  void addBreadcrumb(const Breadcrumb& breadcrumb) override;
  void captureError(const std::string& type, const std::string& description) override;
  void captureMessage(const std::string& message, ReportLevel level,
                      const std::map<std::string, std::string>& tags) override;
  void flush(double timeoutSeconds) override;
  void pauseAppHangTracking() override;
  void resumeAppHangTracking() override;

  std::string eventsPath() const { return folder_ + "/" + kEventsFile; }
  // Watchdog ticks handled so far (tests).
  uint64_t watchdogTicks() const { return watchdog_ticks_.load(); }

 private:
  struct Watch;
  void Capture(ReportEvent event);
  void ReportLastCrash();
  void StartWatchdog();
  void ScheduleWatch(std::shared_ptr<Watch> watch, int64_t due_ms);  // on the watch queue
  void WatchTick(const std::shared_ptr<Watch>& watch);  // on the watch queue

  const std::string folder_;
  foundation::MainLoop* const main_loop_;
  mutable std::mutex mutex_;  // guards the fields below and the events file
  bool started_ = false;
  ReportingOptions options_;
  std::deque<Breadcrumb> breadcrumbs_;
  std::shared_ptr<Watch> watch_;
  std::atomic<uint64_t> watchdog_ticks_{0};
  std::unique_ptr<foundation::SerialQueue> watch_queue_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_CRASH_LOCAL_REPORTING_CLIENT_H_
