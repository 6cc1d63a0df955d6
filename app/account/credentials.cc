// Whether a saved login exists.

#include "app/brevantosettings.h"
#include "app/engine/brevanto.h"

namespace brevanto {

bool Brevanto::hasSavedCredentials() {
  namespace secure = brevantosettings::Secure;
  if (!settingsSecureStorage->getSecureStorage(GetOauthSessionTokenKey()).empty()) return true;
  const std::string user = settingsSecureStorage->getSecureStorage(secure::USERNAME);
  if (user.empty()) return false;
  return user == brevantosettings::LOCAL_ONLY_ACCOUNT || !settingsSecureStorage->getSecureStorage(secure::PASSWORD).empty();
}

}  // namespace brevanto
