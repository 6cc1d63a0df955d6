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
class ISecureStorageProvider;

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
  // Where the stored copy of the document lives; the engine sets itself.
  void SetSecureStorageProvider(ISecureStorageProvider* storage) { storage_ = storage; }
  // Keeps `defaults` as the values of last resort. With `use_stored`, a stored copy of the
  // document (an object) becomes both the active values and the fetched document; otherwise
  // the active values become the defaults.
  void SetDefaults(const Json::Value& defaults, bool use_stored);
  // That member of the active values, else of the defaults; null when neither has it.
  // Callable from any thread.
  Json::Value GetValue(const std::string& name) const;
  void Fetch(bool force);

  // The fetched document, or null when the last fetch is still fresh.
  sigslot::signal<Json::Value> SignalFetched;

 private:
  BrevantoNetworkManager* network_manager_ = nullptr;
  ISecureStorageProvider* storage_ = nullptr;
  std::unique_ptr<rtc::Thread> thread_;
  std::atomic<bool> enabled_{false};
  mutable std::mutex lock_;  // guards the documents
  Json::Value fetched_;
  Json::Value active_;
  Json::Value defaults_;
  // A fetch has succeeded: only then may the fetched document become active.
  bool fetch_succeeded_ = false;
};

}  // namespace brevanto

#endif  // APP_REMOTE_CONFIG_H_
