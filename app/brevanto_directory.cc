// The engine's server directory and its directory overrides as the settings see them.

#include "app/brevanto.h"
#include "app/brevantosettings.h"
#include "app/settings.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace keys = brevantosettings;

// Stores both overrides and forgets what the previous directory said. Dropping the service
// client's cached directory, asking for the feature flags again and signing in again come
// with the directory flow.
void Brevanto::updateDirectorySetting(bool) {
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
}

}  // namespace brevanto
