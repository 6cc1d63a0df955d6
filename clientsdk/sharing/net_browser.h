#ifndef CLIENTSDK_SHARING_NET_BROWSER_H_
#define CLIENTSDK_SHARING_NET_BROWSER_H_

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clientsdk/sharing/txt_record.h"

namespace foundation {
class MainLoop;
class NotificationCenter;
class WorkerPool;
}  // namespace foundation

namespace brevanto::client {

class AvahiSession;

// Receives the share report of each usable resolved sharing host.
class ClientShareDiscovery {
 public:
  virtual ~ClientShareDiscovery() = default;
  virtual void serviceWasResolved(const Json::Value& report) = 0;
};

// Browses the local network for sharing hosts through the mDNS daemon (Avahi), keeps the
// services found, resolves each one and turns a usable resolution into a share report for
// its client delegate.
//
// Threads: startBrowsing runs the browse loop on the calling thread (a worker of the mdns
// queue) until stopBrowsing; the daemon's callbacks arrive on the session's poll thread;
// resolutions start on the main loop and their results are read on the background pool.
// Every field is guarded by `browserLock_`; a session's own state by its poll lock, which is
// always taken before `browserLock_`, never while holding it.
class NetBrowser : public std::enable_shared_from_this<NetBrowser> {
 public:
  // Posted by the engine's side when its link to a host ends; the object is JSON text of
  // {"uuid": text}, and the services whose name holds the uuid are resolved again.
  static constexpr char kRemoveFromServiceCacheNotification[] = "mdnsRemoveFromServiceCache";
  static constexpr char kBrowseDomain[] = "local";
  static constexpr int64_t kResolveTimeoutMs = 10000;
  static constexpr int64_t kResolveAgainDelayMs = 20000;
  static constexpr int kStopWaitSteps = 50;
  static constexpr int64_t kStopWaitStepMs = 100;
  static constexpr int64_t kSearchAgainDelayMs = 1000;

  struct Environment {
    foundation::MainLoop* loop = nullptr;
    // The background queue on which resolutions are read.
    foundation::WorkerPool* background = nullptr;
    foundation::NotificationCenter* center = nullptr;
    std::function<void(const std::string&)> log;
  };

  static std::shared_ptr<NetBrowser> create(Environment environment);
  ~NetBrowser();
  NetBrowser(const NetBrowser&) = delete;
  NetBrowser& operator=(const NetBrowser&) = delete;

  // Held weakly: the object that owns the browser is its delegate.
  std::shared_ptr<ClientShareDiscovery> clientDelegate() const;
  void setClientDelegate(const std::shared_ptr<ClientShareDiscovery>& delegate);

  // Runs the browse loop for `type` in "local" on every interface and both families, and
  // returns when it ends. Returns at once while a loop runs, whatever the type. When no
  // daemon answers it logs that once and returns; a daemon that goes away while browsing is
  // waited for, and browsing resumes when it is back.
  void startBrowsing(const std::string& type);
  // Ends the browse loop and waits up to 5 s for it; true when no loop runs afterwards.
  bool stopBrowsing();
  // Resolves every listed service that has not resolved to a report yet.
  void updateInterface();
  // updateInterface, 20 s later on the background queue.
  void delayAndResolveAgain();
  // The observer of kRemoveFromServiceCacheNotification; `object` is the notification's.
  void mdnsRemoveFromServiceCache(const std::string& object);
  static TxtDictionary dictionaryFromTXTRecordData(std::string_view data);

  bool isRunning() const;
  // The names of the listed services, in the order they were found.
  std::vector<std::string> serviceNames() const;

 private:
  struct Instance {
    int interface = 0;
    int protocol = 0;
    bool operator==(const Instance&) const = default;
  };
  // One service: all instances the daemon reports under one name, type and domain.
  struct Service {
    std::string name;
    std::string type;
    std::string domain;
    std::vector<Instance> instances;
    // -1 until a resolution gave a report (or was ignored for good).
    int port = -1;
    bool resolving = false;
  };
  class Session;
  struct ResolutionResult;
  // The daemon's C callbacks, which hand each event to its session.
  friend struct SessionCallbacks;

  explicit NetBrowser(Environment environment);
  void stopRunLoopInThread();
  // A browser event of the daemon (an AvahiBrowserEvent). Poll thread.
  void browseEvent(int event, int interface, int protocol, const std::string& name, const std::string& type,
                   const std::string& domain);
  // Marks `session`'s search as ended and stops the run loop when it is the current search.
  void searchEnded(Session& session);
  // Runs the run loop until stopRunLoopInThread; true when it was stopped on purpose.
  void runRunLoop();
  void addService(const std::string& name, const std::string& type, const std::string& domain, Instance instance);
  void removeService(const std::string& name, const std::string& type, const std::string& domain, Instance instance);
  // Starts one resolution of every instance of `service` (a copy). Not on the poll thread.
  void resolve(const Service& service);
  void resolutionFailed(const std::string& name);
  void resolutionDone(const ResolutionResult& result);
  std::shared_ptr<Session> currentSession() const;
  void log(const std::string& line) const;

  foundation::MainLoop& loop_;
  foundation::WorkerPool& background_;
  foundation::NotificationCenter& center_;
  const std::function<void(const std::string&)> log_;

  mutable std::recursive_mutex browserLock_;
  std::weak_ptr<ClientShareDiscovery> clientDelegate_;  // guarded by browserLock_
  std::vector<Service> services_;                       // guarded by browserLock_
  bool isRunning_ = false;                              // guarded by browserLock_
  // Written under browserLock_; atomic so that the run loop may read it under its own lock.
  std::atomic<bool> terminateFlag_{false};
  std::optional<std::thread::id> browserThread_;        // guarded by browserLock_
  bool didAddObserver_ = false;                         // guarded by browserLock_
  uint64_t observerToken_ = 0;                          // guarded by browserLock_
  std::shared_ptr<Session> session_;                    // guarded by browserLock_

  // The browse loop's run loop: a leaf lock, taken under browserLock_ at most.
  std::mutex runLoopMutex_;
  std::condition_variable runLoopWake_;
  bool runLoopStopped_ = false;  // guarded by runLoopMutex_
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_SHARING_NET_BROWSER_H_
