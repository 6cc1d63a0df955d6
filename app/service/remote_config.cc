#include "app/service/remote_config.h"

#include <json/reader.h>

#include "app/service/https_url.h"
#include "app/service/server_request.h"
#include "app/service/service_client_settings.h"
#include "base/secure_storage_provider.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "urlfetcher/shareable_curl_multi.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {
namespace {

constexpr char kFetchTag[] = "Remote Config";
constexpr char kThreadName[] = "remote-cfg";
// A failed fetch waits this long times the failures in a row before it is tried again.
constexpr uint32_t kRetryStepMs = 10000;
// Failures in a row after which no retry follows.
constexpr uint32_t kMaxRetries = 5;

class DocumentMsgData : public rtc::MessageData {
 public:
  explicit DocumentMsgData(Json::Value document) : document(std::move(document)) {}
  Json::Value document;
};

// Every key of `now` that is new or changed gets its new value, every key of `before` that is
// gone gets null; null when nothing changed.
Json::Value Changes(const Json::Value& before, const Json::Value& now) {
  Json::Value changes(Json::objectValue);
  for (const std::string& key : now.getMemberNames()) {
    if (!before.isObject() || !before.isMember(key) || before[key] != now[key]) changes[key] = now[key];
  }
  if (before.isObject()) {
    for (const std::string& key : before.getMemberNames()) {
      if (!now.isMember(key)) changes[key] = Json::Value();
    }
  }
  return changes.empty() ? Json::Value() : changes;
}

}  // namespace

const char RemoteConfig::kStorageName[] = "brevanto_remote_config";

RemoteConfig::RemoteConfig() = default;

RemoteConfig::~RemoteConfig() { StopThreads(); }

void RemoteConfig::Initialize() {
  if (thread_) return;
  thread_ = rtc::Thread::CreateWithSocketServer();
  thread_->SetName(kThreadName, nullptr);
}

void RemoteConfig::StopThreads() {
  {
    rtc::CritScope lock(&crit_);
    stopped_ = true;
    if (request_) request_->cancel();
  }
  if (thread_) {
    thread_->Clear(this);
    thread_->Stop();
  }
}

void RemoteConfig::SetEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "RemoteConfig::SetEnabled " << enabled;
  rtc::CritScope lock(&crit_);
  enabled_ = enabled;
}

bool RemoteConfig::IsEnabled() const {
  rtc::CritScope lock(&crit_);
  return enabled_;
}

bool RemoteConfig::FetchInProgress() const {
  rtc::CritScope lock(&crit_);
  return fetch_in_progress_;
}

void RemoteConfig::SetCacheExpireTime(uint32_t ms) {
  rtc::CritScope lock(&crit_);
  cache_expire_ms_ = ms;
}

void RemoteConfig::ActivateFetched() {
  rtc::CritScope lock(&crit_);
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
  rtc::CritScope lock(&crit_);
  defaults_ = defaults;
  if (stored.isObject()) {
    active_ = stored;
    fetched_ = stored;
  } else {
    active_ = defaults;
  }
}

Json::Value RemoteConfig::GetValue(const std::string& name) const {
  rtc::CritScope lock(&crit_);
  if (active_.isObject() && active_.isMember(name)) return active_[name];
  if (defaults_.isObject() && defaults_.isMember(name)) return defaults_[name];
  return Json::Value();
}

Json::Value RemoteConfig::GetAll() const {
  rtc::CritScope lock(&crit_);
  Json::Value all = defaults_.isObject() ? defaults_ : Json::Value(Json::objectValue);
  if (active_.isObject()) {
    for (const std::string& key : active_.getMemberNames()) all[key] = active_[key];
  }
  return all;
}

void RemoteConfig::saveConfig(const Json::Value& config) {
  if (storage_) storage_->setSecureStorageObject(brevantosettings::Secure::REMOTE_CONFIG, config);
}

void RemoteConfig::Fetch(bool force) {
  {
    rtc::CritScope lock(&crit_);
    if (!enabled_) {
      RTC_LOG(LS_INFO) << "Remote config is disabled, ignoring fetch request";
      return;
    }
    if (fetch_in_progress_) {
      RTC_LOG(LS_INFO) << "Fetch request already in progress, ignoring new request";
      return;
    }
    if (stopped_ || !thread_) {
      RTC_LOG(LS_INFO) << "Remote config is not running, ignoring fetch request";
      return;
    }
    if (!force && cache_expire_ms_ != 0 && fetch_succeeded_ && ClockTime() - last_fetch_ms_ < cache_expire_ms_) {
      SignalFetched(Json::Value());
      return;
    }
  }
  const std::string url = ServiceClientSettings::Load().remote_config_url;
  // The document names the service's hosts: it is taken only from a certificate-checked source.
  if (!IsHttpsUrl(url)) {
    RTC_LOG(LS_WARNING) << "Remote config URL is not an https URL, not fetching: " << url;
    return;
  }
  std::vector<RequestHelper::InterfaceEntry> networks;
  if (!ServerRequest::GetRequestNetworks(networks, true) || networks.empty()) {
    RTC_LOG(LS_WARNING) << "No request interfaces, aborting request";
    return;
  }
  rtc::CritScope lock(&crit_);
  if (!thread_->Start()) {
    RTC_LOG(LS_INFO) << "Fetch request already in progress";
    return;
  }
  owner_ = rtc::Thread::Current();
  fetch_in_progress_ = true;
  thread_->PostTask([this, url, networks] {
    RunFetch(url, networks);
    ShareableCurlMulti::Shared().reset();
  });
}

void RemoteConfig::RunFetch(const std::string& url, const std::vector<RequestHelper::InterfaceEntry>& networks) {
  RTC_LOG(LS_INFO) << "Attempting to fetch updated config data...";
  auto* request = new URLFetcher();
  {
    rtc::CritScope lock(&crit_);
    request_ = request;
    if (stopped_) request->cancel();
  }
  request->setTag(kFetchTag);
  request->addURL(url);
  request->setDOH(true);
  request->setInterfaces(networks, true);
  request->exec();
  if (request->isSuccess()) {
    const std::string body = request->getResultBody();
    Json::Value document;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(body.data(), body.data() + body.size(), &document, &errors) && document.isObject()) {
      PostToOwner(MSG_FETCHED, new DocumentMsgData(document));
    } else {
      RTC_LOG(LS_WARNING) << "Failed to parse remote config data: " << body << " " << errors;
      PostToOwner(MSG_FETCH_FAILED, nullptr);
    }
  } else {
    RTC_LOG(LS_WARNING) << "Error fetching config data: " << request->getError() << " ("
                        << static_cast<int>(request->getErrorCode()) << ")";
    PostToOwner(MSG_FETCH_FAILED, nullptr);
  }
  rtc::CritScope lock(&crit_);
  request_ = nullptr;
  delete request;
}

void RemoteConfig::PostToOwner(uint32_t id, rtc::MessageData* data) {
  rtc::CritScope lock(&crit_);
  if (stopped_ || !owner_) {
    delete data;
    return;
  }
  owner_->Post(RTC_FROM_HERE, this, id, data);
}

void RemoteConfig::StopFetchThread() {
  if (thread_) thread_->Stop();
}

void RemoteConfig::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_FETCHED: {
      auto* data = static_cast<DocumentMsgData*>(msg->pdata);
      OnFetched(data ? data->document : Json::Value(Json::objectValue));
      break;
    }
    case MSG_FETCH_FAILED:
      OnFetchFailed();
      break;
    case MSG_RETRY:
      if (IsEnabled()) {
        RTC_LOG(LS_INFO) << "Retrying fetch after wait";
        Fetch(false);
      }
      break;
    case MSG_CACHE_EXPIRED:
      if (IsEnabled()) {
        RTC_LOG(LS_INFO) << "Refreshing remote config after cache expire";
        Fetch(true);
      }
      break;
    default:
      RTC_LOG(LS_WARNING) << "Remote config unknown message type: " << msg->message_id;
      break;
  }
}

void RemoteConfig::OnFetched(const Json::Value& document) {
  StopFetchThread();
  saveConfig(document);
  rtc::CritScope lock(&crit_);
  failures_ = 0;
  fetch_in_progress_ = false;
  last_fetch_ms_ = ClockTime();
  fetch_succeeded_ = true;
  if (!enabled_) return;
  RTC_LOG(LS_INFO) << "Fetch request completed";
  const Json::Value changes = Changes(fetched_, document);
  fetched_ = document;
  SignalFetched(changes);
  if (cache_expire_ms_ != 0 && !stopped_) {
    rtc::Thread::Current()->PostDelayed(RTC_FROM_HERE, static_cast<int>(cache_expire_ms_), this, MSG_CACHE_EXPIRED);
  }
}

void RemoteConfig::OnFetchFailed() {
  {
    rtc::CritScope lock(&crit_);
    fetch_in_progress_ = false;
  }
  StopFetchThread();
  rtc::CritScope lock(&crit_);
  ++failures_;
  if (failures_ > kMaxRetries) {
    RTC_LOG(LS_WARNING) << "Stopping fetch retires after " << failures_ << " attempts";
    SignalFetchFailed();
    return;
  }
  if (!enabled_ || stopped_) return;
  RTC_LOG(LS_INFO) << "Fetch failed, retrying again in " << failures_ * kRetryStepMs;
  rtc::Thread::Current()->PostDelayed(RTC_FROM_HERE, static_cast<int>(failures_ * kRetryStepMs), this, MSG_RETRY);
}

}  // namespace brevanto
