// Whether remote configuration runs for the account just signed in to.

#include "app/engine/brevanto.h"

namespace brevanto {

// A local-only sign-in or a directory override points away from the service whose remote
// configuration would apply.
void Brevanto::toggleRemoteConfigEnabled() {
  CheckStateLockOrder();
  bool enabled = !localOnlyLogin;
  {
    rtc::CritScope lock(&stateLock);
    enabled = enabled && directoryOverrideUrl.empty() && directoryGatewayUri.empty();
  }
  remoteConfig.SetEnabled(enabled);
}

}  // namespace brevanto
