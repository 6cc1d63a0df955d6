#include "foundation/memory_pressure_source.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rtc_base/logging.h"

namespace foundation {
namespace {

// The memory.pressure file of this process's cgroup (v2), or "".
std::string CgroupPressurePath() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return "/sys/fs/cgroup" + line.substr(3) + "/memory.pressure";
  }
  return std::string();
}

// A descriptor of `path` armed with the trigger "<kind> <stall us> <window us>"; -1 when the
// file cannot be opened or refuses the trigger.
int Trigger(const std::string& path, const char* kind, int64_t stall_us, int64_t window_us, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return -1;
  }
  const std::string trigger =
      std::string(kind) + " " + std::to_string(stall_us) + " " + std::to_string(window_us);
  if (write(fd, trigger.c_str(), trigger.size() + 1) < 0) {
    *error = path + " takes no trigger: " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadAll(int fd) {
  char buffer[512];
  const ssize_t got = pread(fd, buffer, sizeof(buffer) - 1, 0);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

}  // namespace

double MemoryPressureSource::SomeAverage10(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("some ", 0) != 0) continue;
    const size_t at = line.find("avg10=");
    if (at == std::string::npos) return -1;
    char* end = nullptr;
    const double value = std::strtod(line.c_str() + at + 6, &end);
    return end == line.c_str() + at + 6 ? -1 : value;
  }
  return -1;
}

std::unique_ptr<MemoryPressureSource> MemoryPressureSource::Start(const Options& options, Handler handler) {
  const int64_t window_us = options.windowMs * 1000;
  std::string reasons;
  for (const std::string& path :
       {options.cgroupPressurePath.empty() ? CgroupPressurePath() : options.cgroupPressurePath,
        options.systemPressurePath}) {
    if (path.empty()) continue;
    std::string error;
    const int some = Trigger(path, "some", window_us * options.warningPercent / 100, window_us, &error);
    const int full = some < 0 ? -1 : Trigger(path, "full", window_us * options.criticalPercent / 100, window_us, &error);
    if (some >= 0 && full >= 0) {
      return std::unique_ptr<MemoryPressureSource>(new MemoryPressureSource(options, std::move(handler), path, some, full));
    }
    if (some >= 0) close(some);
    reasons += (reasons.empty() ? "" : "; ") + error;
  }
  RTC_LOG(LS_WARNING) << "No memory pressure watcher: " << (reasons.empty() ? "no pressure file" : reasons);
  return nullptr;
}

MemoryPressureSource::MemoryPressureSource(const Options& options, Handler handler, std::string path, int some_fd,
                                           int full_fd)
    : options_(options),
      handler_(std::move(handler)),
      path_(std::move(path)),
      some_fd_(some_fd),
      full_fd_(full_fd),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  RTC_LOG(LS_INFO) << "Watching memory pressure in " << path_;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "memoryWatcher");
    Run();
  });
}

MemoryPressureSource::~MemoryPressureSource() {
  const uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof(one)) < 0) RTC_LOG(LS_ERROR) << "Cannot stop the memory pressure watcher";
  thread_.join();
  close(some_fd_);
  close(full_fd_);
  close(stop_fd_);
}

void MemoryPressureSource::Run() {
  Level level = kNormal;
  for (;;) {
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {full_fd_, POLLPRI, 0}, {some_fd_, POLLPRI, 0}};
    // While the level is raised, the average is looked at now and then to see it fall.
    const int timeout = level == kNormal ? -1 : static_cast<int>(options_.normalCheckMs);
    const int ready = poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      RTC_LOG(LS_ERROR) << "Memory pressure watcher ends: " << std::strerror(errno);
      return;
    }
    if (fds[0].revents) return;
    if ((fds[1].revents | fds[2].revents) & (POLLERR | POLLNVAL)) {
      RTC_LOG(LS_ERROR) << "Memory pressure watcher ends: " << path_ << " went away";
      return;
    }
    Level next = level;
    if (fds[1].revents & POLLPRI) {
      next = kCritical;
    } else if (fds[2].revents & POLLPRI) {
      next = kWarning;
    } else if (ready == 0) {
      const double average = SomeAverage10(ReadAll(some_fd_));
      if (average >= 0 && average < options_.warningPercent) next = kNormal;
    }
    const bool event = next != level || ready > 0;
    level = next;
    if (event) handler_(level);
  }
}

}  // namespace foundation
