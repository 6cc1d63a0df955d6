// The service client's results that the engine keeps in the settings: the server directory,
// the directory URL that answered, the vendor's remote settings with the remote bypass list
// they name, the accepted suppression of user messages and the feature flags. The service
// client raises each on "main".

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "app/api/brevanto_api.h"
#include "app/connect/retry_schedule.h"
#include "app/engine/brevanto.h"
#include "app/service/server_request.h"
#include "app/settings/bypass_domain_lists.h"
#include "app/settings/connection_settings_write.h"
#include "base/timefunc.h"
#include "packetfiltering/application_blocker.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

const Json::StaticString kBypassListUrl("bypassListUrl");
const Json::StaticString kListUrl("url");
const Json::StaticString kSuppressedIds("suppressedUserMessageIds");
const Json::StaticString kDefaultSettings("defaultSettings");

// A remote bypass list is fetched again once a day.
constexpr int64_t kBypassListRefreshSeconds = 86400;

// Drops the remote entries from the watch list and resets the bypass-list clock. The caller
// holds the settings lock.
void ForgetRemoteBypassList(settings* store) {
  Json::Value& proxy = connection_settings::Group(*store, keys::LOCAL_PROXY_SETTINGS);
  Json::Value& watchlist = proxy[keys::LOCAL_PROXY_DOMAINWATCHLIST];
  if (watchlist.isArray()) ClearRemoteBypassEntries(watchlist, false);
  proxy[keys::REMOTE_BYPASS_LIST_LAST_UPDATE] = Json::UInt64(0);
  proxy[keys::REMOTE_BYPASS_LIST_LAST_UPDATE_URL] = "";
}

// Member `key` of `value`; null when `value` is no object or lacks it.
const Json::Value* FindMember(const Json::Value& value, const Json::StaticString& key) {
  const char* name = key.c_str();
  return value.isObject() ? value.find(name, name + std::strlen(name)) : nullptr;
}

bool NoFeatureFlagsStored() {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  return !store->isMember(keys::FEATURE_FLAGS) || (*store)[keys::FEATURE_FLAGS].isNull();
}

}  // namespace

void Brevanto::OnDirectoryList(std::shared_ptr<Json::Value> directory) {
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    (*store)[keys::DIRECTORY_CACHE] = directory ? *directory : Json::Value();
  }
  store->save(false);
  applyDirectoryCache(std::move(directory));
}

void Brevanto::OnSuccessfulDirectoryURL(std::string url) {
  if (api) api->OnSuccessfulDirectoryURL(url);
}

void Brevanto::OnVendorRemoteSettings(Json::Value& vendor_settings) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  (*store)[keys::VENDOR_REMOTE_SETTINGS] = vendor_settings;
  store->save(false);

  const Json::Value* host = FindMember(vendor_settings, kBypassListUrl);
  if (host && host->isString()) {
    const int64_t now = TimeUTCSeconds();
    const std::string url = ServerRequest::GetBypassRemoteUrl(host->asString());
    Json::Value& proxy = connection_settings::Group(*store, keys::LOCAL_PROXY_SETTINGS);
    const Json::Value& last_url_value = proxy[keys::REMOTE_BYPASS_LIST_LAST_UPDATE_URL];
    const std::string last_url = last_url_value.isString() ? last_url_value.asString() : std::string();
    int64_t last = 0;
    const Json::Value& last_update = proxy[keys::REMOTE_BYPASS_LIST_LAST_UPDATE];
    if (!last_update.isNull()) {
      if (url != last_url) {
        RTC_LOG(LS_INFO) << "Remote bypass url changed, clearing existing entries and allowing update";
        ForgetRemoteBypassList(store);
        store->save(false);
      } else if (last_update.isInt64()) {
        // A stored time past any real one must not overflow the sums below.
        last = std::min(last_update.asInt64(), std::numeric_limits<int64_t>::max() - kBypassListRefreshSeconds);
      }
    }
    const bool due = now > last + kBypassListRefreshSeconds;
    RTC_LOG(LS_INFO) << "Remote bypass list, time now: " << now << ", last update: " << last
                     << ", next update: " << last + kBypassListRefreshSeconds << ", will update: " << (due ? "true" : "false");
    if (due && serverRequest) serverRequest->DownloadBypassRemoteList(host->asString());
  } else {
    RTC_LOG(LS_INFO) << "No bypass list url in vendor settings, clearing bypass entries";
    ForgetRemoteBypassList(store);
    store->save(false);
  }
  UpdateVendorRemoteSettings();
}

void Brevanto::OnRemoteBypassList(Json::Value list) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& proxy = connection_settings::Group(*store, keys::LOCAL_PROXY_SETTINGS);
  Json::Value& watchlist = proxy[keys::LOCAL_PROXY_DOMAINWATCHLIST];
  if (!watchlist.isArray()) watchlist = Json::Value(Json::arrayValue);
  UpdateBypassDomainsFromRemoteList(watchlist, list);
  proxy[keys::REMOTE_BYPASS_LIST_LAST_UPDATE] = Json::UInt64(std::max<int64_t>(TimeUTCSeconds(), 0));
  const Json::Value* url = FindMember(list, kListUrl);
  proxy[keys::REMOTE_BYPASS_LIST_LAST_UPDATE_URL] = url && url->isString() ? url->asString() : std::string();
  store->save(false);
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    blocker->setProxyLists(proxy, store->isMember(keys::TRAFFIC_RULES) ? (*store)[keys::TRAFFIC_RULES] : Json::Value());
  }
}

void Brevanto::OnUserSuppressedMessageResult(Json::Value result) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!store->isMember(keys::ACCOUNTING_DATA)) return;
  Json::Value& accounting = (*store)[keys::ACCOUNTING_DATA];
  const Json::Value* suppressed = FindMember(accounting, kSuppressedIds);
  if (!suppressed || !suppressed->isArray()) return;
  const Json::Value handled = result.isArray() ? result : Json::Value(Json::arrayValue);
  Json::Value kept(Json::arrayValue);
  for (const Json::Value& id : *suppressed) {
    if (std::none_of(handled.begin(), handled.end(), [&id](const Json::Value& done) { return done == id; })) {
      kept.append(id);
    }
  }
  accounting[kSuppressedIds] = kept;
  store->save(false);
}

void Brevanto::OnFeatureFlagsResult(Json::Value flags) {
  if (!flags.isNull()) {
    const Json::Value* defaults = FindMember(flags, kDefaultSettings);
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    // Posts the changed presets, compared with the flags stored so far.
    ApplyFeatureFlagsSettings(defaults ? *defaults : Json::Value());
    (*store)[keys::FEATURE_FLAGS] = flags;
    store->save(false);
    featureFlagsRetryStep = 0;
  } else if (NoFeatureFlagsStored()) {
    const int delay = RetryScheduleSeconds(featureFlagsRetryStep);
    RTC_LOG(LS_INFO) << "Feature flags result was empty, retrying in " << delay << " seconds";
    if (mainThread) {
      // The task names no engine: an engine gone or exiting by then asks for nothing.
      mainThread->PostDelayedTask(
          [] {
            Brevanto* engine = pInstance_.load();
            if (!engine || engine->IsExiting() || !engine->serverRequest) return;
            RTC_LOG(LS_INFO) << "Retrying feature flags request";
            engine->serverRequest->RequestFeatureFlags();
          },
          static_cast<int64_t>(delay) * 1000, RTC_FROM_HERE);
    }
    incrementFeatureFlagsStep(1);
  }
  UpdateFeatureFlags();
}

}  // namespace brevanto
