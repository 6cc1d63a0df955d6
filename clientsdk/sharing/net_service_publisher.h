#ifndef CLIENTSDK_SHARING_NET_SERVICE_PUBLISHER_H_
#define CLIENTSDK_SHARING_NET_SERVICE_PUBLISHER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clientsdk/records/network_sharing.h"

namespace brevanto::client {

// Publishes this device as a sharing host through the mDNS daemon (Avahi): one service of
// the given type, name and port in "local", with one TXT entry "userData" that holds the
// host data as compact JSON, in an entry group of its own.
//
// Threads: setupPublisher runs the publish loop on the calling thread (a worker of the mdns
// queue) until stopPublishing; the daemon's callbacks arrive on the session's poll thread.
// The fields are guarded by `publishLock_`; stopping waits without holding it.
class NetServicePublisher : public std::enable_shared_from_this<NetServicePublisher> {
 public:
  static constexpr int kStopWaitSteps = 50;
  static constexpr int64_t kStopWaitStepMs = 100;

  static std::shared_ptr<NetServicePublisher> create(std::function<void(const std::string&)> log = nullptr);
  ~NetServicePublisher();
  NetServicePublisher(const NetServicePublisher&) = delete;
  NetServicePublisher& operator=(const NetServicePublisher&) = delete;

  // Publishes `information` and returns when the publication ends. Returns at once when the
  // information is incomplete, or already published; other information replaces a running
  // publication. A daemon that cannot be reached or goes away ends the publication.
  void setupPublisher(const NetworkSharing::PeerDiscoveryInformation& information);
  // Ends the publication and waits up to 5 s for it; true when none runs afterwards.
  bool stopPublishing();

  bool isRunning() const;
  std::optional<NetworkSharing::PeerDiscoveryInformation> currentPeerDiscoveryInformation() const;

 private:
  explicit NetServicePublisher(std::function<void(const std::string&)> log);
  void stopRunLoopInThread();
  void log(const std::string& line) const { log_(line); }

  const std::function<void(const std::string&)> log_;

  mutable std::recursive_mutex publishLock_;
  std::optional<NetworkSharing::PeerDiscoveryInformation> currentPeerDiscoveryInformation_;  // guarded by publishLock_
  bool isRunning_ = false;                                                                   // guarded by publishLock_
  std::optional<std::thread::id> publisherThread_;                                          // guarded by publishLock_

  // The publish loop's run loop: a leaf lock.
  std::mutex runLoopMutex_;
  std::condition_variable runLoopWake_;
  bool runLoopStopped_ = false;  // guarded by runLoopMutex_
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_SHARING_NET_SERVICE_PUBLISHER_H_
