#ifndef BASE_THREAD_CPU_STATS_H_
#define BASE_THREAD_CPU_STATS_H_

#include <cstdint>
#include <string>

namespace brevanto {

// One reading of a thread's CPU counters, as the main-thread watchdog samples them. The
// counters only grow; callers use the differences between two readings. A field that could
// not be read keeps its "unknown" value.
struct ThreadCpuStats {
  int64_t cpu_ms = -1;        // user and system CPU time so far, in milliseconds
  int64_t run_delay_ms = -1;  // time runnable but waiting for a CPU, in milliseconds
  int64_t nonvol_ctxsw = -1;  // involuntary context switches
  char state = '?';           // scheduler state letter; 'R' running or runnable
  bool valid = false;         // the CPU time was read
};

// The kernel thread id of the calling thread. Never 0.
uint64_t CaptureCurrentThreadId();

// The counters of a thread of this process, by the id CaptureCurrentThreadId gave it. Id 0,
// or a thread that is gone, gives a reading with `valid` false. Callable from any thread.
ThreadCpuStats ReadThreadCpuStats(uint64_t thread_id);

// The same from a task folder laid out as /proc/<pid>/task/<tid>: CPU time and state from
// "stat", run delay from "schedstat", involuntary switches from "status". Only "stat" is
// needed for a valid reading; the other two fill their fields when they can be read.
ThreadCpuStats ReadThreadCpuStatsFromTaskDir(const std::string& task_dir);

}  // namespace brevanto

#endif  // BASE_THREAD_CPU_STATS_H_
