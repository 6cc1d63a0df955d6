#ifndef PACKETTUNNEL_SLEEP_MONITOR_H_
#define PACKETTUNNEL_SLEEP_MONITOR_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <systemd/sd-bus.h>

namespace brevanto {

// Follows logind's PrepareForSleep on the system bus. It holds a delay inhibitor lock while
// awake, so the system waits for the sleep handling: at PrepareForSleep(true) it calls
// `onSleep` and releases the lock once that returned; at PrepareForSleep(false) it calls
// `onWake` and takes the lock again. Runs the bus on its own thread "logind-watch".
class LogindSleepMonitor {
 public:
  // Takes over `bus` (a started connection: the system bus, or a test's private one).
  LogindSleepMonitor(sd_bus* bus, std::function<void()> onSleep, std::function<void()> onWake);
  // Releases the lock and the bus.
  ~LogindSleepMonitor();
  LogindSleepMonitor(const LogindSleepMonitor&) = delete;
  LogindSleepMonitor& operator=(const LogindSleepMonitor&) = delete;

  // Opens the system bus; null (with one log line) when there is none.
  static sd_bus* OpenSystemBus();
  bool holdsLock() const;

 private:
  static int OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error* error);
  void TakeLock();
  void ReleaseLock();
  void Run();

  sd_bus* bus_;
  sd_bus_slot* slot_ = nullptr;
  std::function<void()> on_sleep_;
  std::function<void()> on_wake_;
  mutable std::mutex mutex_;
  int lock_fd_ = -1;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace brevanto

#endif  // PACKETTUNNEL_SLEEP_MONITOR_H_
