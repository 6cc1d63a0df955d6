/*
 * Keeps a logind delay lock during normal running and turns each PrepareForSleep signal into a
 * callback followed by a change of that lock. The constructor registers the signal match and then
 * starts the thread, which takes the first lock and drives the bus until stopping_ is set. The
 * callbacks run on that thread, from inside sd_bus_process. Only the lock's descriptor is shared
 * with other threads, under mutex_; the bus itself has no lock, so the destructor must join before
 * it touches it.
 */
#include "PacketTunnel/sleep_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <systemd/sd-bus.h>

#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr char kService[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kInterface[] = "org.freedesktop.login1.Manager";
// How long one wait for bus traffic lasts, so that the thread notices the end.
constexpr uint64_t kWaitUs = 200 * 1000;

}  // namespace

sd_bus* LogindSleepMonitor::OpenSystemBus() {
  sd_bus* bus = nullptr;
  const int result = sd_bus_open_system(&bus);
  if (result < 0) {
    RTC_LOG(LS_INFO) << "No system bus (" << std::strerror(-result) << "): sleep and wake come from the channel only";
    return nullptr;
  }
  return bus;
}

LogindSleepMonitor::LogindSleepMonitor(sd_bus* bus, std::function<void()> onSleep, std::function<void()> onWake)
    : bus_(bus), on_sleep_(std::move(onSleep)), on_wake_(std::move(onWake)) {
  // Registered before the thread starts, so that the bus is used by one thread at a time. A
  // failure is only logged; the thread still starts and holds the lock, but no callback will come.
  const int result =
      sd_bus_match_signal(bus_, &slot_, nullptr, kPath, kInterface, "PrepareForSleep", &OnPrepareForSleep, this);
  if (result < 0) RTC_LOG(LS_WARNING) << "Cannot follow PrepareForSleep: " << std::strerror(-result);
  thread_ = std::thread([this] { Run(); });
}

// The join can take one bus wait plus any callback in progress. Only then are the lock, the slot
// and the bus released, the slot before the connection it belongs to.
LogindSleepMonitor::~LogindSleepMonitor() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ReleaseLock();
  sd_bus_slot_unref(slot_);
  sd_bus_flush_close_unref(bus_);
}

bool LogindSleepMonitor::holdsLock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lock_fd_ >= 0;
}

void LogindSleepMonitor::TakeLock() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int result = sd_bus_call_method(bus_, kService, kPath, kInterface, "Inhibit", &error, &reply, "ssss", "sleep",
                                  "Brevanto", "Tell the tunnel about the sleep", "delay");
  int fd = -1;
  if (result >= 0) result = sd_bus_message_read(reply, "h", &fd);
  if (result >= 0) {
    // The descriptor read from the reply belongs to the message and is closed with it, so a
    // duplicate is kept. The minimum of 3 keeps it clear of the standard streams.
    fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) result = -errno;
  }
  if (result < 0) {
    RTC_LOG(LS_WARNING) << "Cannot take the sleep delay lock: "
                        << (error.message ? error.message : std::strerror(-result));
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing the previous descriptor first means that a repeated wake signal does not leave a
    // second lock held.
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = fd;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
}

// Closing the descriptor is what gives the lock back to logind. Calling this with no lock held
// does nothing.
void LogindSleepMonitor::ReleaseLock() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

int LogindSleepMonitor::OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* monitor = static_cast<LogindSleepMonitor*>(self);
  int going_to_sleep = 0;
  if (sd_bus_message_read(message, "b", &going_to_sleep) < 0) return 0;
  if (going_to_sleep) {
    if (monitor->on_sleep_) monitor->on_sleep_();
    // Must come after the callback, since logind may go on with the sleep as soon as the lock is
    // gone.
    monitor->ReleaseLock();
  } else {
    if (monitor->on_wake_) monitor->on_wake_();
    monitor->TakeLock();
  }
  return 0;
}

void LogindSleepMonitor::Run() {
  pthread_setname_np(pthread_self(), "logind-watch");
  // Taken here, not by the constructor: a bus without logind may keep the call waiting.
  TakeLock();
  while (!stopping_) {
    const int result = sd_bus_process(bus_, nullptr);
    if (result < 0) {
      RTC_LOG(LS_WARNING) << "The system bus failed: " << std::strerror(-result);
      return;
    }
    // A positive result means that something was processed and more may be queued, so the wait is
    // reached only once the queue is empty.
    if (result > 0) continue;
    sd_bus_wait(bus_, kWaitUs);
  }
}

}  // namespace brevanto
