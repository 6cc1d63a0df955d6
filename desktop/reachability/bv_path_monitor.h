#ifndef DESKTOP_REACHABILITY_BV_PATH_MONITOR_H_
#define DESKTOP_REACHABILITY_BV_PATH_MONITOR_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace foundation {
class MainLoop;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::desktop {

enum class BVNetworkStatus : int64_t { notReachable = 0, reachable = 1, reachableViaCellular = 2 };
// Accepts 0, 1 and 2 only.
std::optional<BVNetworkStatus> networkStatusFromRawValue(int64_t raw);

// The computer's own way out, as one path update reports it: usable when a default route
// leaves through an up interface that is no tunnel; cellular when that interface is a
// mobile-broadband device (its sysfs uevent says DEVTYPE=wwan).
struct NetworkPath {
  bool satisfied = false;
  std::string interfaceName;
  bool cellular = false;
  std::string description() const;
};

// Reads what a default-route interface is; `sysfsRoot` is "/sys" outside tests.
NetworkPath networkPathFor(const std::string& interfaceName, const std::string& sysfsRoot);

// The application's watcher of its network path. Each watch is a path monitor of the network
// namespace that started it, whose first update comes at once and then one per change.
// Completions and status updates run on the monitors' own threads; the reachability
// notification is posted on the main loop. The status fields may be read from any thread.
class BVPathMonitor {
 public:
  static constexpr char reachabilityChangedNotification[] = "BVPathMonitorReachabilityChanged";

  struct Environment {
    foundation::MainLoop* mainLoop = nullptr;
    foundation::NotificationCenter* center = nullptr;
    std::string sysfsRoot = "/sys";
  };

  explicit BVPathMonitor(Environment environment);
  ~BVPathMonitor();
  BVPathMonitor(const BVPathMonitor&) = delete;
  BVPathMonitor& operator=(const BVPathMonitor&) = delete;

  // The process's monitor, on the shared main loop and the default center.
  static BVPathMonitor& sharedInstance();

  BVNetworkStatus currentStatus() const { return current_status_.load(); }
  void setCurrentStatus(BVNetworkStatus status) { current_status_.store(status); }
  bool statusDetermined() const { return status_determined_.load(); }
  void setStatusDetermined(bool determined) { status_determined_.store(determined); }

  // Calls `completion` with whether the path is usable, at once and on every change, until
  // stopMonitoring().
  void watchInternetPath(std::function<void(bool usable)> completion);
  // Follows the path into currentStatus and posts the notification after every update.
  // Once; a second call does nothing.
  void startReachabilityMonitoring();
  void stopMonitoring();
  // Like watchInternetPath, on a new monitor in place of the old one.
  void hasPathWithCompletionHandler(std::function<void(bool usable)> completion);
  // Answers once whether the path is usable and cellular, then ends its monitor.
  void hasCellPathWithCompletionHandler(std::function<void(bool usable)> completion);

  // Path monitors running now (tests).
  size_t runningMonitors() const;

 private:
  class Watch;
  std::unique_ptr<Watch> NewWatch(std::function<void(const NetworkPath&)> onUpdate);

  const Environment env_;
  std::atomic<BVNetworkStatus> current_status_{BVNetworkStatus::notReachable};
  std::atomic<bool> status_determined_{false};
  mutable std::mutex mutex_;  // guards the monitors below
  std::unique_ptr<Watch> monitor_;
  std::unique_ptr<Watch> reachability_monitor_;
  std::vector<std::shared_ptr<Watch>> cell_checks_;
  // Answered cell checks whose ending task has not run yet: it takes the locks, so the
  // monitor waits for them before it goes. A lock of its own, which an update handler may take
  // while a stop holding mutex_ waits for that handler.
  std::mutex ending_mutex_;
  size_t ending_checks_ = 0;
  std::condition_variable checks_ended_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_REACHABILITY_BV_PATH_MONITOR_H_
