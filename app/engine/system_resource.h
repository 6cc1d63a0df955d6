#ifndef APP_ENGINE_SYSTEM_RESOURCE_H_
#define APP_ENGINE_SYSTEM_RESOURCE_H_

// The host's memory and CPU headroom as the streaming-quality sample reports it
// ("badMemory", "badCpu"), read from the kernel's /proc texts.

#include <json/value.h>

#include <optional>
#include <string>

namespace brevanto {

// The share of memory usable without swapping: MemAvailable / MemTotal of a /proc/meminfo
// text. Empty when either line is missing or MemTotal is 0.
std::optional<double> MemoryFreeShareFromMeminfo(const std::string& meminfo);
// Idle processor capacity: `processors` minus the 1-minute load of a /proc/loadavg text.
// Empty when the text does not start with a number.
std::optional<double> IdleCpuFromLoadavg(const std::string& loadavg, long processors);

class SystemResourceSampler {
 public:
  static constexpr double kBadMemoryUsedShare = 0.995;
  static constexpr double kBadIdleCpu = 0.4;

  SystemResourceSampler() = default;
  // Paths of the two texts; tests point them at their own files.
  SystemResourceSampler(std::string meminfo_path, std::string loadavg_path);

  // Writes "badMemory" and "badCpu" into `out`; a text that cannot be read leaves its key out
  // (and, for the CPU, the previous sample as it was).
  void Sample(Json::Value& out);
  // A CPU sample counts as bad only when the previous one was bad too; remembers `bad`.
  bool debounceBadCpu(bool bad);

 private:
  std::string meminfo_path_ = "/proc/meminfo";
  std::string loadavg_path_ = "/proc/loadavg";
  bool lastBadCpu_ = false;
};

}  // namespace brevanto

#endif  // APP_ENGINE_SYSTEM_RESOURCE_H_
