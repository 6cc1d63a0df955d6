// The watchdog's view of the main thread while a probe waits: its CPU counters per tick, the
// starvation rule that defers an abort, and the diagnostic lines of reports and aborts.

#include <string>
#include <utility>
#include <vector>

#include "app/packetpath/appmonitor.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

// Starvation: run delay grew by at least this share of the wait while CPU time grew by at
// most that one.
constexpr int64_t kStarvedRunDelayPercent = 80;
constexpr int64_t kStarvedCpuPercent = 15;

}  // namespace

// The switch has no default: kNone breaks out to the last return, and a number outside the enum
// takes the same way, so the caller gets a printable name for either.
const char* StallVerdictName(StallVerdict verdict) {
  switch (verdict) {
    case StallVerdict::kSpinning:
      return "spinning";
    case StallVerdict::kStarved:
      return "starved";
    case StallVerdict::kBlocked:
      return "blocked";
    case StallVerdict::kNone:
      break;
  }
  return "none";
}

// An installed reader takes precedence over the kernel. The kernel is asked by the thread id
// stored in main_thread_native_id_, so the reading needs no cooperation from the main thread and
// works while that thread is stuck.
ThreadCpuStats AppMonitor::ReadMainThreadCpu() {
  if (cpu_reader_) return cpu_reader_();
  return ReadThreadCpuStats(main_thread_native_id_);
}

// The reader is an unguarded field that ReadMainThreadCpu tests and calls for each reading, so
// swapping it during a tick would be a data race.
void AppMonitor::SetCpuReader(CpuReader reader) { cpu_reader_ = std::move(reader); }

// One reading serves as both the baseline for the growth figures and the first timeline sample, so
// both start at the same point. An invalid reading is kept too; IsStarvationConfirmed then returns
// false for as long as this probe is out.
void AppMonitor::SnapshotMainThreadCpu(int64_t now) {
  post_cpu_ = ReadMainThreadCpu();
  cpu_samples_.clear();
  AppendCpuSample(now, post_cpu_);
}

void AppMonitor::RecordCpuSample(int64_t now) { AppendCpuSample(now, ReadMainThreadCpu()); }

void AppMonitor::AppendCpuSample(int64_t now, const ThreadCpuStats& stats) {
  cpu_samples_.push_back(CpuTickSample{now, stats});
  // At one tick a second, 64 samples cover the post and 63 ticks. The sample of the post is the
  // first to go, but post_cpu_ still holds its values, so the verdict is not affected.
  if (cpu_samples_.size() > kCpuSampleCapacity) cpu_samples_.pop_front();
}

// Compares a fresh reading with the one from the probe's post. Missing evidence counts as no
// starvation: an invalid reading, no elapsed time or an unknown (negative) run delay gives false,
// and CheckProbe then goes on to the abort.
bool AppMonitor::IsStarvationConfirmed(int64_t now) {
  const ThreadCpuStats cur = ReadMainThreadCpu();
  if (!post_cpu_.valid || !cur.valid) return false;
  const int64_t wall = now - probe_post_ms_.load();
  if (wall <= 0) return false;
  if (cur.run_delay_ms < 0 || post_cpu_.run_delay_ms < 0) return false;
  const int64_t run_delay_growth = cur.run_delay_ms - post_cpu_.run_delay_ms;
  const int64_t cpu_growth = cur.cpu_ms - post_cpu_.cpu_ms;
  // Multiplying both sides avoids the rounding of an integer division. For a wait of 20000 ms the
  // run delay must have grown by at least 16000 ms and the CPU time by at most 3000 ms.
  return run_delay_growth * 100 >= wall * kStarvedRunDelayPercent && wall * kStarvedCpuPercent >= cpu_growth * 100;
}

void AppMonitor::LogMainThreadDiagnostics(int64_t now) {
  // The span runs from the probe's post to this tick. For a probe that has already recovered it is
  // therefore longer than the latency, and the growth figures below include what happened after
  // the recovery.
  const int64_t wall = now - probe_post_ms_.load();

  if (main_thread_) {
    const int64_t tasks = main_thread_->DispatchedTaskCount() - tasks_at_post_;
    const int64_t busy = main_thread_->DispatchedTaskTotalMs() - dispatch_ms_at_post_;
    RTC_LOG(LS_WARNING) << kStuck << "main thread diagnostics: over the last " << wall << "ms it dispatched " << tasks
                        << " tasks totaling " << busy << "ms";
    std::string name;
    long long start_ms = 0;
    if (main_thread_->GetCurrentDispatch(&name, &start_ms)) {
      RTC_LOG(LS_WARNING) << kStuck << "main thread is currently executing " << name << ", running for "
                          << (now - start_ms) << "ms";
    }
    const std::vector<rtc::Thread::LongTaskInfo> longest = main_thread_->GetLongestDispatchedTasks(true);
    for (size_t i = 0; i < longest.size(); ++i) {
      RTC_LOG(LS_WARNING) << kStuck << "longest task #" << (i + 1) << ": " << longest[i].name << " took "
                          << longest[i].duration_ms << "ms, " << (now - longest[i].end_ms) << "ms ago";
    }
    // Both guesses require an empty list, so a recorded long task silences them and speaks for
    // itself.
    if (longest.empty() && tasks == 0) {
      RTC_LOG(LS_WARNING) << kStuck
                          << "no tasks completed during the wait; the main thread is blocked inside one "
                             "in-progress task (see the captured stack)";
    } else if (longest.empty()) {
      RTC_LOG(LS_WARNING) << kStuck << "no individual long tasks recorded; likely a flood of " << tasks
                          << " shorter tasks totaling " << busy << "ms";
    }
  }

  const ThreadCpuStats cur = ReadMainThreadCpu();
  if (post_cpu_.valid && cur.valid && wall > 0) {
    const int64_t cpu_growth = cur.cpu_ms - post_cpu_.cpu_ms;
    // A negative counter means unknown. The growth figures are computed regardless, but are only
    // meaningful, and only used, where the matching flag is true.
    const bool run_delay_known = cur.run_delay_ms >= 0 && post_cpu_.run_delay_ms >= 0;
    const int64_t run_delay_growth = cur.run_delay_ms - post_cpu_.run_delay_ms;
    const bool switches_known = cur.nonvol_ctxsw >= 0 && post_cpu_.nonvol_ctxsw >= 0;
    const int64_t switch_growth = cur.nonvol_ctxsw - post_cpu_.nonvol_ctxsw;

    StallVerdict verdict;
    // CPU use is judged first, so a thread that ran for 10000 of 20000 ms is spinning whatever its
    // run delay says.
    if (2 * cpu_growth >= wall) {
      verdict = StallVerdict::kSpinning;
    } else if (run_delay_known) {
      // Half of the wait is enough here, which is looser than the rule that defers an abort. With
      // a run delay of 12000 ms and 4000 ms of CPU in 20000 ms the verdict is starved, yet
      // IsStarvationConfirmed is false.
      verdict = 2 * run_delay_growth < wall ? StallVerdict::kBlocked : StallVerdict::kStarved;
    } else {
      // Without run delay, being switched out against its will while runnable is the sign.
      verdict = switches_known && switch_growth > 0 && cur.state == 'R' ? StallVerdict::kStarved
                                                                        : StallVerdict::kBlocked;
    }
    // Set only when both readings are valid; otherwise the verdict of an earlier call stays.
    last_cpu_verdict_.store(verdict);
    RTC_LOG(LS_WARNING) << kStuck << "main-thread CPU diagnostics: CPU advanced " << cpu_growth << "ms over " << wall
                        << "ms wall, run_delay "
                        << (run_delay_known ? "+" + std::to_string(run_delay_growth) + "ms" : std::string("n/a"))
                        << ", nonvol_ctxsw "
                        << (switches_known ? "+" + std::to_string(switch_growth) : std::string("n/a")) << ", state "
                        << cur.state << " -> " << StallVerdictName(verdict);
  }

  // A piece is the difference between two neighbouring samples, so a single sample has nothing to
  // show.
  if (cpu_samples_.size() < 2) return;
  const int64_t oldest_ms = cpu_samples_.front().time_ms;
  std::string pieces;
  for (size_t i = 1; i < cpu_samples_.size(); ++i) {
    const ThreadCpuStats& previous = cpu_samples_[i - 1].stats;
    const ThreadCpuStats& current = cpu_samples_[i].stats;
    // One invalid reading leaves out two pieces, the one that ends at it and the one that starts
    // from it.
    if (!previous.valid || !current.valid) continue;
    // A second sample taken 1000 ms after the first, with CPU time up 40 ms, run delay up 960 ms
    // and state R, prints " 1s:cpu40/rd960/R". Times count from the oldest sample kept, which is
    // no longer the post once the deque has overflowed.
    pieces += " " + std::to_string((cpu_samples_[i].time_ms - oldest_ms) / 1000) + "s:cpu" +
              std::to_string(current.cpu_ms - previous.cpu_ms) + "/rd" +
              (previous.run_delay_ms >= 0 && current.run_delay_ms >= 0
                   ? std::to_string(current.run_delay_ms - previous.run_delay_ms)
                   : std::string("?")) +
              "/" + current.state;
  }
  if (!pieces.empty()) {
    RTC_LOG(LS_WARNING) << kStuck << "main-thread CPU per-second timeline (Δcpu_ms/Δrun_delay_ms/state):" << pieces;
  }
}

}  // namespace brevanto
