// Least forms of sign-in operations that the account-data and local-only flows call and the
// sign-in flow owns. Each only says that it was asked.

#include "app/brevanto.h"
#include "rtc_base/logging.h"

namespace brevanto {

void Brevanto::setAllowConnect() { RTC_LOG(LS_VERBOSE) << "setAllowConnect: not built yet"; }
void Brevanto::ClearSavedCredentials() { RTC_LOG(LS_VERBOSE) << "ClearSavedCredentials: not built yet"; }

}  // namespace brevanto
