#include "base/thread_cpu_stats.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brevanto {
namespace {

// The whole of a small /proc file, or an empty text when it can't be read.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, got);
  std::fclose(file);
  return text;
}

// "stat": "tid (comm) state ..." with utime and stime, in clock ticks, as the 14th and 15th
// fields. The command name may hold spaces and parentheses, so fields count from the last ")".
bool ReadStat(const std::string& text, ThreadCpuStats* stats) {
  const size_t after_name = text.rfind(')');
  if (after_name == std::string::npos) return false;
  char state = 0;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After ")": the state, fields 4 to 13 that are skipped, then utime and stime.
  if (std::sscanf(text.c_str() + after_name + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state,
                  &utime, &stime) != 3) {
    return false;
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return false;
  stats->cpu_ms = static_cast<int64_t>(utime * 1000 / ticks_per_second) +
                  static_cast<int64_t>(stime * 1000 / ticks_per_second);
  stats->state = state;
  return true;
}

// "schedstat": "<ns on the CPU> <ns runnable but waiting> <time slices>".
void ReadSchedStat(const std::string& text, ThreadCpuStats* stats) {
  unsigned long long on_cpu_ns = 0;
  unsigned long long waiting_ns = 0;
  if (std::sscanf(text.c_str(), "%llu %llu", &on_cpu_ns, &waiting_ns) != 2) return;
  stats->run_delay_ms = static_cast<int64_t>(waiting_ns / 1000000);
}

// "status": one "name:\tvalue" line per field.
void ReadStatus(const std::string& text, ThreadCpuStats* stats) {
  static constexpr char kField[] = "\nnonvoluntary_ctxt_switches:";
  const size_t at = text.find(kField);
  if (at == std::string::npos) return;
  const char* value = text.c_str() + at + sizeof(kField) - 1;
  char* end = nullptr;
  const long long switches = std::strtoll(value, &end, 10);
  if (end == value || switches < 0) return;
  stats->nonvol_ctxsw = switches;
}

}  // namespace

uint64_t CaptureCurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

ThreadCpuStats ReadThreadCpuStats(uint64_t thread_id) {
  if (thread_id == 0) return ThreadCpuStats();
  return ReadThreadCpuStatsFromTaskDir("/proc/self/task/" + std::to_string(thread_id));
}

ThreadCpuStats ReadThreadCpuStatsFromTaskDir(const std::string& task_dir) {
  ThreadCpuStats stats;
  if (!ReadStat(ReadSmallFile(task_dir + "/stat"), &stats)) return ThreadCpuStats();
  ReadSchedStat(ReadSmallFile(task_dir + "/schedstat"), &stats);
  ReadStatus(ReadSmallFile(task_dir + "/status"), &stats);
  stats.valid = true;
  return stats;
}

}  // namespace brevanto
