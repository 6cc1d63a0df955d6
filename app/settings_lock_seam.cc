// The settings lock-down in its least form: nothing is locked, so no request is refused and
// no lock error is ever sent. The lock-down itself replaces this file.

#include "app/brevanto.h"

namespace brevanto {

LoginErrorType Brevanto::ignoreSettingRequest(const rtc::Message*, rtc::AdapterType) { return OK_NO_ERROR; }

void Brevanto::SendSettingsLockedError(const std::string&, LoginErrorType) {}

}  // namespace brevanto
