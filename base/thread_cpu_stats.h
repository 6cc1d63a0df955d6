#ifndef BASE_THREAD_CPU_STATS_H_
#define BASE_THREAD_CPU_STATS_H_

#include <cstdint>

namespace brevanto {

// CPU statistics of one thread, as the main-thread watchdog samples them. Only `cpu_ms` and
// `valid` are filled; the other fields keep their "not available" values.
struct ThreadCpuStats {
  int64_t cpu_ms = -1;        // user and system CPU time so far, in milliseconds
  int64_t run_delay_ms = -1;  // time runnable but waiting for a CPU
  int64_t nonvol_ctxsw = -1;  // involuntary context switches
  char state = '?';           // scheduler state letter
  bool valid = false;         // the record was read
};

// The kernel thread id of the calling thread. Never 0.
uint64_t CaptureCurrentThreadId();

// The statistics of a thread of this process, by the id CaptureCurrentThreadId gave it.
// Id 0, or a thread that is gone, gives a record with `valid` false.
ThreadCpuStats ReadThreadCpuStats(uint64_t thread_id);

}  // namespace brevanto

#endif  // BASE_THREAD_CPU_STATS_H_
