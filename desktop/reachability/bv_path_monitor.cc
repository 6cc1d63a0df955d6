/*
 * Turns the default-route interface names reported by path monitors into answers, status fields
 * and a notification. Each Watch owns one monitor, builds a NetworkPath on the monitor's thread
 * and hands it to the handler of the method that made the watch. mutex_ guards the set of watches,
 * while ending_mutex_ guards the count of answered cell checks still to be ended. The handlers
 * here never take mutex_, because a stop may hold it while waiting for them.
 */
#include "desktop/reachability/bv_path_monitor.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/path_monitor.h"
#include "foundation/system_log.h"
#include "foundation/worker_pool.h"

namespace brevanto::desktop {
namespace {

void Log(const std::string& line) { foundation::SystemLog::write(line); }

bool IsWwan(const std::string& interfaceName, const std::string& sysfsRoot) {
  // The name becomes one component of a path, so a slash or leading dot is refused before it could
  // lead out of class/net. A file that cannot be opened yields no lines and counts as not
  // cellular.
  if (interfaceName.empty() || interfaceName.find('/') != std::string::npos || interfaceName[0] == '.') return false;
  std::ifstream uevent(sysfsRoot + "/class/net/" + interfaceName + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line == "DEVTYPE=wwan") return true;
  }
  return false;
}

void LogAnswer(bool usable) {
  Log(usable ? "Path satisfied, We're connected!" : "Path Not satisfied, We're NOT connected!");
}

}  // namespace

std::optional<BVNetworkStatus> networkStatusFromRawValue(int64_t raw) {
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<BVNetworkStatus>(raw);
}

std::string NetworkPath::description() const {
  if (!satisfied) return "unsatisfied (no default route)";
  return "satisfied (interface: " + interfaceName + (cellular ? ", cellular" : "") + ")";
}

// An empty name means no default route. If wwan0's uevent says DEVTYPE=wwan, both flags are true;
// for an eth0 without that line only satisfied is.
NetworkPath networkPathFor(const std::string& interfaceName, const std::string& sysfsRoot) {
  NetworkPath path;
  path.satisfied = !interfaceName.empty();
  path.interfaceName = interfaceName;
  path.cellular = path.satisfied && IsWwan(interfaceName, sysfsRoot);
  return path;
}

// One path monitor: its first update comes at start, then one per burst of changes.
class BVPathMonitor::Watch {
 public:
  Watch(std::string sysfsRoot, std::function<void(const NetworkPath&)> onUpdate) {
    monitor_.SetUpdateHandler([root = std::move(sysfsRoot), onUpdate = std::move(onUpdate)](const std::string& name) {
      onUpdate(networkPathFor(name, root));
    });
  }
  bool start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!monitor_.Start()) return false;
    monitor_.CheckNow();
    return true;
  }
  // A cell check is cancelled by its ending task and by its owner's destructor, which may
  // meet: one stop at a time, the second finding the monitor stopped.
  void cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    monitor_.Stop();
  }
  bool running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return monitor_.started();
  }

 private:
  mutable std::mutex mutex_;  // taken by no update handler, which the stop waits for
  foundation::PathMonitor monitor_;
};

BVPathMonitor::BVPathMonitor(Environment environment) : env_(std::move(environment)) {}

BVPathMonitor::~BVPathMonitor() {
  std::unique_ptr<Watch> monitor;
  std::unique_ptr<Watch> reachability;
  std::vector<std::shared_ptr<Watch>> cells;
  {
    // The lock covers only the moves: an ending task needs mutex_ to finish, so holding it through
    // the wait below would block both sides for good.
    std::lock_guard<std::mutex> lock(mutex_);
    monitor = std::move(monitor_);
    reachability = std::move(reachability_monitor_);
    cells = std::move(cell_checks_);
  }
  // Cancelled, a check posts no more ending tasks; one already posted runs on a worker and
  // takes the locks, so it must have run before they go.
  for (const auto& cell : cells) cell->cancel();
  std::unique_lock<std::mutex> lock(ending_mutex_);
  checks_ended_.wait(lock, [this] { return ending_checks_ == 0; });
}

BVPathMonitor& BVPathMonitor::sharedInstance() {
  // Never deleted, so the destructor does not run at exit while monitor threads may still use the
  // object.
  static BVPathMonitor* const monitor = new BVPathMonitor(
      Environment{&foundation::MainLoop::shared(), &foundation::NotificationCenter::Default(), "/sys"});
  return *monitor;
}

std::unique_ptr<BVPathMonitor::Watch> BVPathMonitor::NewWatch(std::function<void(const NetworkPath&)> onUpdate) {
  return std::make_unique<Watch>(env_.sysfsRoot, std::move(onUpdate));
}

void BVPathMonitor::watchInternetPath(std::function<void(bool usable)> completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!monitor_) {
    monitor_ = NewWatch([completion = std::move(completion)](const NetworkPath& path) {
      Log("Current internet path: " + path.description());
      LogAnswer(path.satisfied);
      completion(path.satisfied);
    });
  }
  // stopMonitoring() cancels the watch but keeps it, so this restarts it with the handler it was
  // made with.
  if (!monitor_->running()) monitor_->start();
}

void BVPathMonitor::startReachabilityMonitoring() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reachability_monitor_) return;
  reachability_monitor_ = NewWatch([this](const NetworkPath& path) {
    // The status is stored before the flag, so a reader who sees the flag turned true here does
    // not get the initial notReachable by mistake.
    current_status_.store(!path.satisfied ? BVNetworkStatus::notReachable
                          : path.cellular ? BVNetworkStatus::reachableViaCellular
                                          : BVNetworkStatus::reachable);
    status_determined_.store(true);
    env_.mainLoop->post([center = env_.center] { center->Post(reachabilityChangedNotification); });
  });
  reachability_monitor_->start();
}

// Touches only monitor_; the reachability watch and the cell checks go on. The stop waits for a
// running handler with mutex_ held, so a completion must not call a method that locks it.
void BVPathMonitor::stopMonitoring() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (monitor_) monitor_->cancel();
}

void BVPathMonitor::hasPathWithCompletionHandler(std::function<void(bool usable)> completion) {
  // Declared before the lock, so the old watch is destroyed only after mutex_ is released, by
  // which time the new one has been started.
  std::unique_ptr<Watch> previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous = std::move(monitor_);
  monitor_ = NewWatch([completion = std::move(completion)](const NetworkPath& path) {
    Log("Current iOS path: " + path.description());
    LogAnswer(path.satisfied);
    completion(path.satisfied);
  });
  monitor_->start();
}

void BVPathMonitor::hasCellPathWithCompletionHandler(std::function<void(bool usable)> completion) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The handler must exist before its watch, so it finds the watch through this holder, filled in
  // below. A shared pointer here would make the watch own itself and never go.
  auto holder = std::make_shared<std::weak_ptr<Watch>>();
  std::shared_ptr<Watch> watch = NewWatch([this, answered, holder, completion = std::move(completion)](
                                              const NetworkPath& path) {
    if (answered->exchange(true)) return;
    {
      // Counted before the task is posted, so a destructor that has cancelled the check cannot
      // miss the task: 0 becomes 1 here and 0 again at its end.
      std::lock_guard<std::mutex> lock(ending_mutex_);
      ++ending_checks_;
    }
    // The monitor cannot end itself on its own thread.
    foundation::WorkerPool::shared().async([this, weak = *holder] {
      std::shared_ptr<Watch> done = weak.lock();
      if (done) {
        done->cancel();
        std::lock_guard<std::mutex> lock(mutex_);
        cell_checks_.erase(std::remove(cell_checks_.begin(), cell_checks_.end(), done), cell_checks_.end());
      }
      // Reached even when the watch is already gone, or the destructor would wait forever.
      // Notifying under the lock keeps the condition variable alive until the call is over.
      std::lock_guard<std::mutex> lock(ending_mutex_);
      --ending_checks_;
      checks_ended_.notify_all();
    });
    const bool usable = path.satisfied && path.cellular;
    Log(usable ? "Cell path satisfied, We're connected!" : "Cell path satisfied, We're NOT connected!");
    completion(usable);
  });
  *holder = watch;
  // Held through the start, so the ending task cannot look for the entry before it is in the list.
  std::lock_guard<std::mutex> lock(mutex_);
  cell_checks_.push_back(watch);
  watch->start();
}

size_t BVPathMonitor::runningMonitors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t running = 0;
  // A null or stopped watch adds 0, a running one 1.
  for (const Watch* watch : {monitor_.get(), reachability_monitor_.get()}) running += watch && watch->running();
  for (const auto& cell : cell_checks_) running += cell->running();
  return running;
}

}  // namespace brevanto::desktop
