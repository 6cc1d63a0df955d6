/*
 * Answers lookups by name from the active document first and the defaults second, under one mutex.
 * SetDefaults fills both, and ActivateFetched copies the fetched document over the active one. The
 * enabled flag is atomic, stands outside the mutex and gates Fetch alone.
 */
#include "app/remote_config.h"

#include "app/brevantosettings.h"
#include "app/secure_storage_provider.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

namespace brevanto {

// Defined here, where rtc::Thread is a complete type; the header only declares it, and the
// unique_ptr member needs its destructor.
RemoteConfig::RemoteConfig() = default;

RemoteConfig::~RemoteConfig() { StopThreads(); }

void RemoteConfig::Initialize() {
  if (thread_) return;
  thread_ = rtc::Thread::Create();
  thread_->SetName("remote-cfg", nullptr);
  thread_->Start();
}

void RemoteConfig::StopThreads() {
  if (thread_) thread_->Stop();
}

void RemoteConfig::SetEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "RemoteConfig::SetEnabled " << enabled;
  enabled_.store(enabled);
}

void RemoteConfig::ActivateFetched() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!fetch_succeeded_ || fetched_.isNull()) {
    RTC_LOG(LS_INFO) << "No fetched data yet, not activating data";
    return;
  }
  RTC_LOG(LS_INFO) << "Activating fetched data";
  active_ = fetched_;
}

void RemoteConfig::SetDefaults(const Json::Value& defaults, bool use_stored) {
  // Read before the lock: the store takes the settings lock.
  Json::Value stored;
  if (use_stored && storage_) stored = storage_->getSecureStorageObject(brevantosettings::Secure::REMOTE_CONFIG);
  std::lock_guard<std::mutex> lock(lock_);
  defaults_ = defaults;
  if (stored.isObject()) {
    active_ = stored;
    // Leaves fetch_succeeded_ as it was: adopting a stored copy does not count as a successful
    // fetch.
    fetched_ = stored;
  } else {
    active_ = defaults;
  }
}

Json::Value RemoteConfig::GetValue(const std::string& name) const {
  std::lock_guard<std::mutex> lock(lock_);
  // A member stored as null still counts: active {"a": null} with defaults {"a": 5} yields null,
  // not 5.
  if (active_.isObject() && active_.isMember(name)) return active_[name];
  if (defaults_.isObject() && defaults_.isMember(name)) return defaults_[name];
  return Json::Value();
}

void RemoteConfig::Fetch(bool) {
  if (!enabled_.load()) {
    RTC_LOG(LS_INFO) << "Remote config is disabled, ignoring fetch request";
    return;
  }
  RTC_LOG(LS_WARNING) << "No request interfaces, aborting request";
}

}  // namespace brevanto
