// The directory override domain, the per-directory names of the OAuth token records and the
// device UUID: engine state read and written under the state lock.

#include <cstdio>
#include <cstdlib>

#include "app/engine/brevanto.h"
#include "app/service/service_client_settings.h"
#include "base/jsonutil.h"
#include "base/system_data.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {

void Brevanto::CheckStateLockOrder() const {
#ifndef NDEBUG
  if (settings::Instance()->_lock.CurrentThreadIsOwner() && !stateLock.CurrentThreadIsOwner()) {
    static constexpr char kMessage[] = "Engine state lock wanted while holding the settings lock alone";
    RTC_LOG(LS_ERROR) << kMessage;
    // The log may not reach its file before the abort.
    std::fprintf(stderr, "%s\n", kMessage);
    std::abort();
  }
#endif
}

bool Brevanto::setDirectoryDomain(const std::string& domain, bool relogin) {
  CheckStateLockOrder();
  bool changed = false;
  {
    rtc::CritScope lock(&stateLock);
    // A URL is no domain; it is refused without a word, like the current domain.
    if (domain != directoryOverrideUrl && domain.find("://") == std::string::npos) {
      directoryOverrideUrl = domain;
      directoryGatewayUri.clear();
      RTC_LOG(LS_INFO) << "Setting directory override domain to " << LogSafePrefix(domain);
      changed = true;
    }
  }
  return finishDirectoryChange(changed, relogin);
}

bool Brevanto::finishDirectoryChange(bool changed, bool relogin) {
  if (changed) {
    updateDirectorySetting(relogin);
  } else {
    ReportCurrentState();
  }
  UpdateDirectoryOverride();
  return changed;
}

std::string Brevanto::GetOauthTokenPostfix() const {
  CheckStateLockOrder();
  rtc::CritScope lock(&stateLock);
  if (!directoryOverrideUrl.empty()) return directoryOverrideUrl;
  if (!directoryGatewayUri.empty()) return directoryGatewayUri;
  return service_client_defaults::kDirectoryHost;
}

std::string Brevanto::GetOauthSessionTokenKey() const {
  return brevantosettings::Secure::OAUTH_SESSION_TOKEN + "_" + GetOauthTokenPostfix();
}

std::string Brevanto::GetOauthRefreshTokenKey() {
  return brevantosettings::Secure::OAUTH_REFRESH_TOKEN + "_" + GetOauthTokenPostfix();
}

std::string Brevanto::getUuid() {
  CheckStateLockOrder();
  {
    rtc::CritScope lock(&stateLock);
    const Json::Value* environment = baseAnalytics.isObject() ? baseAnalytics.find("environment", "environment" + 11)
                                                              : nullptr;
    const Json::Value* uuid = environment && environment->isObject() ? environment->find("uuid", "uuid" + 4) : nullptr;
    if (uuid && uuid->isString() && !uuid->asString().empty()) return uuid->asString();
  }
  return systemdata_get_mobo();
}

}  // namespace brevanto
