#ifndef APP_PACKETPATH_APPMONITOR_H_
#define APP_PACKETPATH_APPMONITOR_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "base/thread_cpu_stats.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/thread.h"

namespace brevanto {

class WebsocketServer;

// Why the main thread left a probe waiting, judged from its CPU counters.
enum class StallVerdict : int32_t {
  kNone = 0,      // no diagnosis yet
  kSpinning = 1,  // it used the CPU for at least half of the wait
  kStarved = 2,   // it was runnable but kept off the CPU
  kBlocked = 3,   // it waited on something else
};

// "none", "spinning", "starved" or "blocked"; "none" for any other value.
const char* StallVerdictName(StallVerdict verdict);

// The engine's watchdog. It probes the engine's main loop once a second, writes "(Stuck) "
// diagnostics when the loop stalls and aborts the process when the loop is stuck for good,
// so that crash reporting captures it. It also drives the engine's orderly exit, which
// begins when the "exit" command calls Stop or when the local API server's thread ends
// without being asked to: from then on no API event leaves the engine.
//
// Every tick and every exit step runs on the watchdog's own thread "self-check". Stop,
// SignalWSExited, SignalBrevantoExited and IsShuttingDown may be called from any thread;
// Initialize runs on the main thread before Start. The probe and CPU operations below
// belong to "self-check" (a test may drive them while no loop runs).
class AppMonitor : public rtc::MessageHandler {
 public:
  // Messages handled on "self-check"; none carries data.
  enum : uint32_t {
    MSG_BEGIN_EXIT = 1,
    MSG_ENGINE_EXITED = 2,
    MSG_WS_EXITED = 3,
    MSG_START = 4,
    MSG_RUN = 5,
  };

  static constexpr int64_t kTickMs = 1000;
  static constexpr int64_t kExitTickMs = 500;
  // The exit gives up when the engine or the API server has not finished after this long.
  static constexpr int64_t kExitTimeoutMs = 2000;
  // A wall-clock step against the monotonic clock of this size or more is logged.
  static constexpr int64_t kClockJumpMs = 50;
  // A probe that waits this long is slow and is reported.
  static constexpr int64_t kReportThresholdMs = 1000;
  // An outstanding probe this old aborts the process...
  static constexpr int64_t kAbortThresholdMs = 20000;
  // ...unless the main thread is starved of CPU, up to this age.
  static constexpr int64_t kAbortCeilingMs = 60000;
  // Completed probes kept, and the share of slow ones among them that aborts.
  static constexpr size_t kEscalationWindow = 20;
  static constexpr size_t kEscalationSharePercent = 100;
  // Reports at most this close to the last generated one are suppressed.
  static constexpr int64_t kReportCooldownMs = 3599999;
  static constexpr size_t kCpuSampleCapacity = 64;

  // One reading of the main thread's CPU counters, taken at a tick.
  struct CpuTickSample {
    int64_t time_ms;  // monotonic
    ThreadCpuStats stats;
  };
  using CpuReader = std::function<ThreadCpuStats()>;

  // The one watchdog of the process, or nullptr. The local API sends no events without it.
  // A watchdog registers itself here when it is built while none is registered, and leaves
  // when it is destroyed.
  static std::atomic<AppMonitor*> pInstance_;

  // Register a new watchdog and delete the registered one; a second creation and a
  // deletion without one are logged and do nothing.
  static void CreateInstance();
  static void DeleteInstance();

  AppMonitor();
  ~AppMonitor() override;
  AppMonitor(const AppMonitor&) = delete;
  AppMonitor& operator=(const AppMonitor&) = delete;

  // On the engine's main thread: keeps the API server (stopped at exit) and the main loop
  // (probed, and told to quit at exit), captures the main thread's kernel id and creates
  // the "self-check" thread without starting it.
  void Initialize(WebsocketServer* ws_server, rtc::Thread* main_thread);
  // Starts "self-check" and its ticking.
  void Start();
  // Begins the exit on "self-check" and returns at once; asked before Start, the exit begins
  // as soon as "self-check" has started.
  void Stop();
  // The API server's service loop has ended.
  void SignalWSExited();
  // The engine has finished its exit work.
  void SignalBrevantoExited();
  // True once the exit sequence has begun.
  bool IsShuttingDown() const;
  // Stops "self-check" (quit and wait) and destroys it. The engine calls it after the exit
  // has told the watchdog's loop to quit.
  void ThreadStop();

  void OnMessage(rtc::Message* msg) override;
  // The tick: clock check and probe check while running, exit bookkeeping while exiting.
  void Run();

  // ---- Main-thread probes, reports and aborts.

  void PostProbe(int64_t now);
  // Writes a report (the diagnostics) unless one was written within the cooldown.
  void MaybeGenerateReport(int64_t now, bool still_stuck, int64_t stall_ms, bool bypass_cooldown);
  // Set before Start.
  void SetAbortsEnabled(bool enabled);
  uint32_t WouldAbortCount() const { return would_abort_count_.load(); }
  uint32_t WouldReportCount() const { return would_report_count_.load(); }
  uint32_t StarvationDeferredCount() const { return starvation_deferred_count_.load(); }

  // ---- CPU starvation diagnostics.

  // Replaces the kernel reader; an empty reader restores it. Set while no tick runs.
  void SetCpuReader(CpuReader reader);
  void RecordCpuSample(int64_t now);
  // True when, since the probe's post, the main thread was runnable but denied the CPU.
  bool IsStarvationConfirmed(int64_t now);
  // The "(Stuck) " lines of a report or an abort: what the main loop ran, the CPU verdict
  // and a per-tick CPU timeline.
  void LogMainThreadDiagnostics(int64_t now);
  StallVerdict LastCpuVerdict() const { return last_cpu_verdict_.load(); }

  // Engine messages go to `engine` instead of the engine object. Set before Start.
  void SetEngineForTesting(rtc::MessageHandler* engine) { engine_for_testing_ = engine; }
  // "self-check" after Initialize, for a test that runs its messages instead of Start.
  rtc::Thread* ThreadForTesting() {
    rtc::CritScope lock(&crit_);
    return thread_.get();
  }

 private:
  // Runs the probe on the main loop: notes how long it waited.
  class ProbeHandler : public rtc::MessageHandler {
   public:
    explicit ProbeHandler(AppMonitor* monitor) : monitor_(monitor) {}
    void OnMessage(rtc::Message* msg) override;

   private:
    AppMonitor* const monitor_;
  };

  // Every diagnostic line begins with it.
  static constexpr char kStuck[] = "(Stuck) ";

  // Writes out what the log outputs still hold, before the process ends on purpose.
  static void FlushLogs();

  void SetShuttingDown(bool shutting_down);

  // Judges the outstanding or last probe at a tick; may end the process.
  void CheckProbe(int64_t now);
  void RecordProbeOutcome(bool slow);
  // True when the last kEscalationWindow completed probes were all slow.
  bool ShouldEscalate() const;
  // Writes the diagnostics and, with aborts on, aborts the process.
  void TriggerAbort(int64_t now);

  // The main thread's counters from the installed reader, or from the kernel.
  ThreadCpuStats ReadMainThreadCpu();
  // Takes the reading at a probe's post and starts the per-tick samples from it.
  void SnapshotMainThreadCpu(int64_t now);
  void AppendCpuSample(int64_t now, const ThreadCpuStats& stats);

  void OnStart();
  void BeginExit();
  void OnWSExited();
  // The end of the exit: quits the own loop and, unless timed out, the main loop.
  void FinishExit(bool timed_out);
  // Posts the next tick to the own thread.
  void Rearm();
  rtc::MessageHandler* Engine() const;

  mutable rtc::RecursiveCriticalSection crit_;
  std::unique_ptr<rtc::Thread> thread_;  // guarded by crit_
  bool shutting_down_ = false;           // guarded by crit_
  // The exit was asked for, perhaps before there was a thread to begin it on.
  bool exit_requested_ = false;  // guarded by crit_

  // Written by Initialize before Start.
  WebsocketServer* ws_server_ = nullptr;  // cleared on "self-check" when the server ends
  rtc::Thread* main_thread_ = nullptr;
  uint64_t main_thread_native_id_ = 0;
  rtc::MessageHandler* engine_for_testing_ = nullptr;

  // "self-check" only, unless a comment says otherwise.
  bool waiting_for_ws_ = false;
  bool waiting_for_brevanto_ = false;
  int64_t last_clock_diff_ = 0;  // monotonic minus wall; 0: none yet
  int64_t exit_start_ms_ = 0;    // wall; 0: not started

  // Shared with the probe, which stores the latency and clears the flag on the main thread.
  std::atomic<int64_t> probe_post_ms_{0};
  std::atomic<bool> probe_outstanding_{false};
  std::atomic<int64_t> probe_latency_ms_{-1};
  ProbeHandler probe_handler_{this};

  bool report_taken_ = false;
  bool starvation_logged_ = false;
  int64_t last_report_ms_ = 0;  // monotonic; 0: never
  int64_t tasks_at_post_ = 0;
  int64_t dispatch_ms_at_post_ = 0;
  std::deque<bool> probe_outcomes_;  // true: slow; oldest first
  bool aborts_enabled_ = true;
  // Readable from any thread.
  std::atomic<uint32_t> would_abort_count_{0};
  std::atomic<uint32_t> would_report_count_{0};
  std::atomic<uint32_t> starvation_deferred_count_{0};

  ThreadCpuStats post_cpu_;
  std::deque<CpuTickSample> cpu_samples_;  // oldest first
  CpuReader cpu_reader_;
  std::atomic<StallVerdict> last_cpu_verdict_{StallVerdict::kNone};
};

}  // namespace brevanto

#endif  // APP_PACKETPATH_APPMONITOR_H_
