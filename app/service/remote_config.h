#ifndef APP_SERVICE_REMOTE_CONFIG_H_
#define APP_SERVICE_REMOTE_CONFIG_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/critical_section.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "urlfetcher/request_helper.h"

namespace brevanto {

class BrevantoNetworkManager;
class ISecureStorageProvider;

// The service's remote configuration document ("service_client"."remote_config_url", an
// https URL only) in three layers: built-in defaults, the last fetched document and the
// active values readers see. A fetch runs on "remote-cfg", started per fetch and stopped
// after its result; results, retries (10 s x failures, giving up after the sixth failure in a
// row) and the refresh after the cache expiry are handled on the thread that called Fetch
// ("main"). Every fetched document is kept in secure storage and may be read back at start.
//
// The value layers, the counters and the request in flight are guarded by a recursive lock:
// SignalFetched is raised under it and its slot may call back (ActivateFetched).
class RemoteConfig : public rtc::MessageHandler {
 public:
  enum MessageId : uint32_t {
    MSG_FETCHED = 600,
    MSG_FETCH_FAILED = 601,
    MSG_RETRY = 602,
    MSG_CACHE_EXPIRED = 603,
  };
  static constexpr uint32_t kDefaultCacheExpireMs = 3600000;
  // The record name of the stored copy.
  static const char kStorageName[];

  RemoteConfig();
  ~RemoteConfig() override;
  RemoteConfig(const RemoteConfig&) = delete;
  RemoteConfig& operator=(const RemoteConfig&) = delete;

  // Creates "remote-cfg" (not started).
  void Initialize();
  void SetNetworkManager(BrevantoNetworkManager* network_manager) { network_manager_ = network_manager; }
  // Drops pending work, cancels the fetch in flight and stops "remote-cfg"; afterwards the
  // component posts nothing.
  void StopThreads();
  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  void SetCacheExpireTime(uint32_t ms);
  // Makes the fetched document the active values once a fetch has succeeded.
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
  // The defaults with the active values written over them. Callable from any thread.
  Json::Value GetAll() const;
  // Starts a fetch unless disabled, one runs, or (without `force`) the last success is
  // younger than the cache expiry, which raises SignalFetched(null) instead.
  void Fetch(bool force);
  bool FetchInProgress() const;
  // Stores `config` as the secure-storage copy.
  void saveConfig(const Json::Value& config);

  void OnMessage(rtc::Message* msg) override;

  // The changes of the last fetch (an object; removed keys are null), or null when nothing
  // changed or the cache is still fresh.
  sigslot::signal<Json::Value> SignalFetched;
  // The sixth failure in a row (and every further one until a success).
  sigslot::signal<> SignalFetchFailed;

 private:
  // One fetch on "remote-cfg".
  void RunFetch(const std::string& url, const std::vector<RequestHelper::InterfaceEntry>& networks);
  void OnFetched(const Json::Value& document);
  void OnFetchFailed();
  void StopFetchThread();
  // Posts to the thread that asked for the fetch, unless stopped.
  void PostToOwner(uint32_t id, rtc::MessageData* data);

  BrevantoNetworkManager* network_manager_ = nullptr;
  ISecureStorageProvider* storage_ = nullptr;
  std::unique_ptr<rtc::Thread> thread_;
  // The thread results go to: the one that last called Fetch.
  rtc::Thread* owner_ = nullptr;  // guarded by crit_
  bool stopped_ = false;          // guarded by crit_
  bool fetch_in_progress_ = false;                   // guarded by crit_
  uint32_t last_fetch_ms_ = 0;                       // guarded by crit_; 0: never
  uint32_t cache_expire_ms_ = kDefaultCacheExpireMs;  // guarded by crit_
  uint32_t failures_ = 0;                            // guarded by crit_
  Json::Value active_;                               // guarded by crit_
  Json::Value fetched_;                              // guarded by crit_
  Json::Value defaults_;                             // guarded by crit_
  bool enabled_ = true;                              // guarded by crit_
  // A fetch has succeeded: only then may the fetched document become active.
  bool fetch_succeeded_ = false;        // guarded by crit_
  RequestHelper* request_ = nullptr;    // guarded by crit_
  mutable rtc::RecursiveCriticalSection crit_;
};

}  // namespace brevanto

#endif  // APP_SERVICE_REMOTE_CONFIG_H_
