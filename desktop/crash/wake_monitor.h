#ifndef DESKTOP_CRASH_WAKE_MONITOR_H_
#define DESKTOP_CRASH_WAKE_MONITOR_H_

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <systemd/sd-bus.h>

namespace brevanto::desktop {

// Calls `onWake` when logind reports the end of a sleep (PrepareForSleep(false)). It holds
// no inhibitor lock: the application need not delay the sleep. Runs the bus on its own
// thread "wake-watch", where `onWake` runs.
class LogindWakeMonitor {
 public:
  // Takes over `bus` (a started connection: the system bus, or a test's private one).
  LogindWakeMonitor(sd_bus* bus, std::function<void()> onWake);
  ~LogindWakeMonitor();
  LogindWakeMonitor(const LogindWakeMonitor&) = delete;
  LogindWakeMonitor& operator=(const LogindWakeMonitor&) = delete;

  // A monitor on the system bus; null (with one log line) without one.
  static std::shared_ptr<LogindWakeMonitor> onSystemBus(std::function<void()> onWake);

 private:
  static int OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error* error);
  void Run();

  sd_bus* bus_;
  sd_bus_slot* slot_ = nullptr;
  std::function<void()> on_wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_CRASH_WAKE_MONITOR_H_
