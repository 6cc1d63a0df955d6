// The watchdog's main-thread probes: one small task a second on the main loop, reports for
// slow ones and the abort for a loop that is stuck for good.

#include <algorithm>
#include <cstdlib>

#include "app/packetpath/appmonitor.h"
#include "base/timefunc.h"
#include "rtc_base/location.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr char kReportName[] = "stuck-thread diagnostics";

}  // namespace

// Runs on the main loop. The post time travels in the message, so the latency is the full time
// that this probe spent in the queue.
void AppMonitor::ProbeHandler::OnMessage(rtc::Message* msg) {
  const int64_t post_ms = static_cast<rtc::TypedMessageData<int64_t>*>(msg->pdata)->data();
  // The latency first: once the probe shows as run, its latency is there to read.
  monitor_->probe_latency_ms_.store(ProcessTime64() - post_ms);
  monitor_->probe_outstanding_.store(false);
}

// Takes the task and CPU baselines before the probe goes out, since the diagnostics subtract them
// from later readings. It also clears the per-probe flags, which allows one report and one
// starvation notice for the new probe.
void AppMonitor::PostProbe(int64_t now) {
  if (main_thread_) {
    tasks_at_post_ = main_thread_->DispatchedTaskCount();
    dispatch_ms_at_post_ = main_thread_->DispatchedTaskTotalMs();
  }
  SnapshotMainThreadCpu(now);
  probe_latency_ms_.store(-1);
  probe_post_ms_.store(now);
  report_taken_ = false;
  starvation_logged_ = false;
  // The flag must be up before the post. The main thread may run the probe at once, and a flag
  // raised after that would mark a finished probe as waiting for good.
  probe_outstanding_.store(true);
  if (main_thread_) main_thread_->Post(RTC_FROM_HERE, &probe_handler_, 0, new rtc::TypedMessageData<int64_t>(now));
}

// Keeps at most one probe in flight: while one waits, the tick only judges its age, and a new one
// is posted after the last has run.
void AppMonitor::CheckProbe(int64_t now) {
  if (probe_outstanding_.load()) {
    RecordCpuSample(now);
    const int64_t age = now - probe_post_ms_.load();
    if (age < kAbortThresholdMs) {
      if (age >= kReportThresholdMs && !report_taken_) {
        RTC_LOG(LS_WARNING) << kStuck << "main thread still busy after " << age << "ms (>= report threshold "
                            << kReportThresholdMs << "ms); capturing a non-fatal report and continuing";
        MaybeGenerateReport(now, true, age, false);
      }
      return;
    }
    // Checked again at each tick, so the deferral ends as soon as starvation is no longer
    // confirmed, or at an age of 60000 ms without a further check.
    if (age < kAbortCeilingMs && IsStarvationConfirmed(now)) {
      if (starvation_logged_) return;
      RTC_LOG(LS_WARNING) << kStuck << "main thread unserviced for " << age
                          << "ms but CPU-starved (runnable, denied the CPU); deferring abort to the "
                          << kAbortCeilingMs << "ms ceiling";
      // This report ignores the cooldown, and also appears when a slow-probe report was already
      // made for the same wait.
      MaybeGenerateReport(now, true, age, true);
      starvation_logged_ = true;
      ++starvation_deferred_count_;
      return;
    }
    RTC_LOG(LS_ERROR) << kStuck << "main thread unresponsive for " << age << "ms (>= abort threshold "
                      << kAbortThresholdMs << "ms); "
                      << (age >= kAbortCeilingMs ? "starved past the abort ceiling"
                                                 : "likely a deadlock or very long task")
                      << ", aborting for a crash report";
    // With aborts off this returns and the probe stays outstanding, so the next tick can count
    // another would-be abort.
    TriggerAbort(now);
    return;
  }

  const int64_t latency = probe_latency_ms_.load();
  // The latency is still -1 at the very first tick, when no probe has been posted; there is no
  // outcome to record then.
  if (latency >= 0) {
    const bool slow = latency >= kReportThresholdMs;
    RecordProbeOutcome(slow);
    // A stall that was reported while it lasted is not reported a second time on recovery.
    if (slow && !report_taken_) {
      RTC_LOG(LS_WARNING) << kStuck << "main thread recovered after a " << latency << "ms task (>= report threshold "
                          << kReportThresholdMs << "ms); capturing a non-fatal report";
      MaybeGenerateReport(now, false, latency, false);
    }
    if (ShouldEscalate()) {
      RTC_LOG(LS_ERROR) << kStuck << "main thread exceeded " << kReportThresholdMs << "ms on "
                        << kEscalationSharePercent << "% of the last " << kEscalationWindow
                        << " probes; session not recovering, aborting for a crash report";
      TriggerAbort(now);
    }
  }
  PostProbe(now);
}

void AppMonitor::RecordProbeOutcome(bool slow) {
  probe_outcomes_.push_back(slow);
  if (probe_outcomes_.size() > kEscalationWindow) probe_outcomes_.pop_front();
}

// With a window of 20 and a share of 100, 20 slow probes give 2000 >= 2000, while 19 give 1900 and
// do not escalate. A single fast probe thus holds escalation off until it has left the window.
bool AppMonitor::ShouldEscalate() const {
  if (probe_outcomes_.size() < kEscalationWindow) return false;
  const size_t slow = std::count(probe_outcomes_.begin(), probe_outcomes_.end(), true);
  return slow * 100 >= kEscalationWindow * kEscalationSharePercent;
}

void AppMonitor::MaybeGenerateReport(int64_t now, bool still_stuck, int64_t stall_ms, bool bypass_cooldown) {
  // Set even when the cooldown suppresses the report, so a long stall does not log the suppression
  // at each tick.
  report_taken_ = true;
  // A report 3599999 ms after the last one is suppressed; at 3600000 ms it is written.
  if (!bypass_cooldown && last_report_ms_ != 0 && now - last_report_ms_ <= kReportCooldownMs) {
    RTC_LOG(LS_INFO) << kStuck << kReportName << " suppressed by cooldown (" << (now - last_report_ms_) / 1000
                     << "s since last)";
    return;
  }
  ++would_report_count_;
  RTC_LOG(LS_WARNING) << kStuck << "generating " << kReportName << " (" << (still_stuck ? "still stuck" : "recovered")
                      << ", " << stall_ms << "ms)";
  LogMainThreadDiagnostics(now);
  last_report_ms_ = now;
}

void AppMonitor::TriggerAbort(int64_t now) {
  LogMainThreadDiagnostics(now);
  // Counted before the switch is tested, so the count also rises where aborts are off.
  ++would_abort_count_;
  if (!aborts_enabled_) return;
  // std::abort runs no destructors and need not flush buffered streams, so the lines just logged
  // have to be written out first.
  FlushLogs();
  std::abort();
}

void AppMonitor::SetAbortsEnabled(bool enabled) { aborts_enabled_ = enabled; }

}  // namespace brevanto
