#ifndef APP_REMOTE_CONFIG_H_
#define APP_REMOTE_CONFIG_H_

#include <json/value.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "rtc_base/sigslot.h"

namespace rtc {
class Thread;
}

namespace brevanto {

class BrevantoNetworkManager;

// The service's remote configuration document: fetched on its thread "remote-cfg", made
// active on request, read by name. Until the fetch is built it has no request network, so
// every fetch ends before it starts. Called on "main".
class RemoteConfig {
 public:
  RemoteConfig();
  ~RemoteConfig();
  RemoteConfig(const RemoteConfig&) = delete;
  RemoteConfig& operator=(const RemoteConfig&) = delete;

  void Initialize();
  void SetNetworkManager(BrevantoNetworkManager* network_manager) { network_manager_ = network_manager; }
  void StopThreads();
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return enabled_.load(); }
  void ActivateFetched();
  // That member of the active configuration; null when absent.
  Json::Value GetValue(const std::string& name) const;
  void Fetch(bool force);

  // The fetched document, or null when the last fetch is still fresh.
  sigslot::signal<Json::Value> SignalFetched;

 private:
  BrevantoNetworkManager* network_manager_ = nullptr;
  std::unique_ptr<rtc::Thread> thread_;
  std::atomic<bool> enabled_{false};
  mutable std::mutex lock_;  // guards the documents
  Json::Value fetched_;
  Json::Value active_;
};

}  // namespace brevanto

#endif  // APP_REMOTE_CONFIG_H_
