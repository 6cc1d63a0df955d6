#ifndef PLATFORM_FOUNDATION_MEMORY_PRESSURE_SOURCE_H_
#define PLATFORM_FOUNDATION_MEMORY_PRESSURE_SOURCE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace foundation {

// Memory-pressure events from the kernel's pressure-stall information (PSI), on the thread
// "memoryWatcher": warning when some tasks stall on memory for longer than the warning share
// of a window, critical when all do for longer than the critical share, and normal when a
// periodic look at the ten-second average ("some avg10") finds it below the warning share
// again after a warning or critical event. The file watched is the cgroup's memory.pressure
// of this process when it takes triggers, else /proc/pressure/memory.
class MemoryPressureSource {
 public:
  enum Level : int { kNormal = 1, kWarning = 2, kCritical = 4 };
  using Handler = std::function<void(Level level)>;

  struct Options {
    // The window of the triggers; the kernel lets unprivileged processes use multiples of 2 s.
    int64_t windowMs = 2000;
    // The share of the window that a stall must last for each level, in percent.
    int warningPercent = 10;
    int criticalPercent = 5;
    // How often the ten-second average is looked at while the level is not normal.
    int64_t normalCheckMs = 2000;
    // Tests point these elsewhere; empty: the cgroup file of /proc/self/cgroup.
    std::string cgroupPressurePath;
    std::string systemPressurePath = "/proc/pressure/memory";
  };

  // Null, after one log line, when neither file takes triggers (no PSI).
  static std::unique_ptr<MemoryPressureSource> Start(const Options& options, Handler handler);
  // Ends the thread.
  ~MemoryPressureSource();
  MemoryPressureSource(const MemoryPressureSource&) = delete;
  MemoryPressureSource& operator=(const MemoryPressureSource&) = delete;

  const std::string& path() const { return path_; }

  // The "some avg10" value of a pressure file's text; a negative value when it has none.
  static double SomeAverage10(const std::string& text);

 private:
  MemoryPressureSource(const Options& options, Handler handler, std::string path, int some_fd, int full_fd);
  void Run();

  const Options options_;
  const Handler handler_;
  const std::string path_;
  const int some_fd_;
  const int full_fd_;
  const int stop_fd_;
  std::thread thread_;
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_MEMORY_PRESSURE_SOURCE_H_
