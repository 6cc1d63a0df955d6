// The engine's directory choice: the gateway URI override, storing and applying a changed
// directory, the directory and development-mode messages, and the remote configuration's
// results. On "main" unless said otherwise.

#include <memory>
#include <string>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/service/https_url.h"
#include "app/service/server_request.h"
#include "app/settings/connection_settings_write.h"
#include "app/settings/default_config.h"
#include "base/message_ids.h"
#include "packetfiltering/dnscache.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

// What "request_image" asks for with development mode on and off.
constexpr char kRequestImageLatest[] = "latest";
constexpr char kRequestImageVersion[] = "version";
const Json::StaticString kDirectoryUrl("directory_url");

}  // namespace

bool Brevanto::setDirectoryGatewayURI(const std::string& uri, bool relogin) {
  CheckStateLockOrder();
  // The engine signs in at whatever directory this names, so only a host reached over TLS
  // is taken; the empty text removes the override.
  const bool acceptable = uri.empty() || IsHttpsUrl(uri);
  if (!acceptable) RTC_LOG(LS_WARNING) << "Ignoring a directory gateway uri that is not an https URL with a host";
  bool changed = false;
  {
    rtc::CritScope lock(&stateLock);
    if (acceptable && uri != directoryGatewayUri) {
      directoryGatewayUri = uri;
      directoryOverrideUrl.clear();
      RTC_LOG(LS_INFO) << "Setting directory gateway uri to " << uri;
      changed = true;
    }
  }
  return finishDirectoryChange(changed, relogin);
}

void Brevanto::updateDirectorySetting(bool relogin) {
  // A directory chosen from outside (the local API, development mode, a link) must not be
  // sent the password kept for the previous one: the user signs in there anew. The user
  // name stays; OAuth tokens are kept per directory already.
  if (relogin) setSecureStorage(keys::Secure::PASSWORD, "");

  std::string domain;
  std::string gateway_uri;
  {
    rtc::CritScope lock(&stateLock);
    domain = directoryOverrideUrl;
    gateway_uri = directoryGatewayUri;
  }
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    (*store)[keys::DIRECTORY_DOMAIN] = domain;
    (*store)[keys::DIRECTORY_GATEWAY_URI] = gateway_uri;
    (*store)[keys::DIRECTORY_CACHE] = Json::Value();
    (*store)[keys::FEATURE_FLAGS] = Json::Value();
    (*store)[keys::SERVER_REGION_RESTRICTED] = false;
  }
  store->save(false);
  UpdateFeatureFlags();
  toggleRemoteConfigEnabled();

  if (serverRequest) serverRequest->ClearCachedDirectory();
  featureFlagsRetryStep = 0;
  if (serverRequest) serverRequest->RequestFeatureFlags();
  // The ranking came from the old directory's servers.
  rankedServers.reset();

  if (relogin && GetUserState() >= LOGGED_IN) {
    RTC_LOG(LS_INFO) << "doing login from updateDirectorySetting";
    PostToMain(MSG_LOGIN);
  }
  // The location is looked up anew against the new directory.
  RepostAfter(MSG_DYNAMIC_NETWORK_DATA, 0);
}

void Brevanto::OnSetDirectoryDomain(rtc::Message* msg) {
  auto* record = connection_settings::RecordOf<DirectoryOverrideData>(msg);
  if (!record) return;
  setDirectoryDomain(record->directory, record->sign_in_again);
}

void Brevanto::OnSetDirectoryGatewayUri(rtc::Message* msg) {
  auto* record = connection_settings::RecordOf<DirectoryOverrideData>(msg);
  if (!record) return;
  setDirectoryGatewayURI(record->directory, record->sign_in_again);
}

void Brevanto::OnRequestDirectoryOverrideUrl(rtc::Message*) { UpdateDirectoryOverride(); }

void Brevanto::OnRequestDirectory(rtc::Message* msg) {
  if (GetUserState() >= LOGGED_IN) {
    auto* record = dynamic_cast<BoolMessageData*>(msg->pdata);
    RTC_LOG(LS_INFO) << "doing RequestDirectoryList from MSG_REQUEST_DIRECTORY";
    doLogin(record ? record->data : false);
    return;
  }
  if (api) api->UpdateDirectoryList(nullptr);
}

void Brevanto::OnDevMode(rtc::Message* msg) {
  auto* record = dynamic_cast<BoolMessageData*>(msg->pdata);
  if (!record) return;
  const bool enable = record->data;
  setDirectoryDomain(enable ? default_config::kDevelopmentDirectoryHost : "", true);
  packetfiltering::setDNSDebugLoggingEnabled(enable);
  if (serverRequest) serverRequest->SetULPDebugLoggingEnabled(enable);
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    Json::Value& dev = connection_settings::Group(*store, keys::DEV_SETTINGS);
    dev[keys::DEV_DEVSERVER] = enable;
    dev[keys::DEV_REQUEST_IMAGE] = enable ? kRequestImageLatest : kRequestImageVersion;
  }
  store->save(false);
  UpdateDevSettings();
  UpdatePrivacySettings(false);
}

void Brevanto::OnDevRequestImage(rtc::Message* msg) {
  auto* record = connection_settings::RecordOf<StringMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    Json::Value& dev = connection_settings::Group(*store, keys::DEV_SETTINGS);
    dev[keys::DEV_REQUEST_IMAGE] = record->data;
  }
  store->save(false);
  UpdateDevSettings();
}

void Brevanto::OnReqDevSettings(rtc::Message*) { UpdateDevSettings(); }

void Brevanto::OnRemoteConfigFetched(Json::Value config) {
  RTC_LOG(LS_INFO) << "Remote config fetched";
  remoteConfigReceived = true;
  remoteConfig.ActivateFetched();
  // A configuration that names another directory restarts a pending sign-in against it.
  if (config.isObject() && config.isMember(kDirectoryUrl) && GetUserState() == LOGGED_OUT && hasSavedCredentials()) {
    RTC_LOG(LS_INFO) << "doing RequestDirectoryList from OnRemoteConfigFetched";
    PostToMain(MSG_LOGIN);
  }
}

}  // namespace brevanto
