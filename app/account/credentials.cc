// Whether a saved login exists.

#include "app/engine/brevanto.h"
#include "settings/brevantosettings.h"

namespace brevanto {

bool Brevanto::hasSavedCredentials() {
  namespace secure = brevantosettings::Secure;
  if (!settingsSecureStorage->getSecureStorage(GetOauthSessionTokenKey()).empty()) return true;
  const std::string user = settingsSecureStorage->getSecureStorage(secure::USERNAME);
  if (user.empty()) return false;
  return user == brevantosettings::LOCAL_ONLY_ACCOUNT || !settingsSecureStorage->getSecureStorage(secure::PASSWORD).empty();
}

}  // namespace brevanto
