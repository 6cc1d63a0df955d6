#include "base/thread_cpu_stats.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace brevanto {

uint64_t CaptureCurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

ThreadCpuStats ReadThreadCpuStats(uint64_t thread_id) {
  ThreadCpuStats stats;
  if (thread_id == 0) return stats;

  // /proc/self/task/<tid>/stat: "tid (comm) state ..." with utime and stime, in clock ticks,
  // as the 14th and 15th fields. The command name may hold spaces and parentheses, so the
  // fields are counted from the last ")".
  const std::string path = "/proc/self/task/" + std::to_string(thread_id) + "/stat";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return stats;
  char line[1024];
  const bool read = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  if (!read) return stats;
  const char* after_name = std::strrchr(line, ')');
  if (after_name == nullptr) return stats;

  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After ")": state, then fields 4 to 13 that are skipped, then utime and stime.
  if (std::sscanf(after_name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return stats;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return stats;
  stats.cpu_ms = static_cast<int64_t>(utime * 1000 / ticks_per_second) +
                 static_cast<int64_t>(stime * 1000 / ticks_per_second);
  stats.valid = true;
  return stats;
}

}  // namespace brevanto
