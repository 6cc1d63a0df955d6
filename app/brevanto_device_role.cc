// The device role the engine applies.

#include "app/brevanto.h"
#include "app/brevantosettings.h"
#include "app/settings.h"
#include "app/settings/settings_value_reads.h"
#include "rtc_base/logging.h"

namespace brevanto {

// Adapting the other settings to a new role comes with the device-role handling; here the
// role is recorded.
void Brevanto::applyDeviceRole(const std::string& role) {
  settings* store = settings::Instance();
  if (!store) return;
  rtc::CritScope lock(&store->_lock);
  const Json::Value stored = store->isMember(brevantosettings::DEVICE_ROLE_LAST_APPLIED)
                                 ? (*store)[brevantosettings::DEVICE_ROLE_LAST_APPLIED]
                                 : Json::Value();
  if (settings_reads::TextOf(stored) == std::optional<std::string>(role)) return;
  RTC_LOG(LS_INFO) << "Applying device role " << role;
  (*store)[brevantosettings::DEVICE_ROLE_LAST_APPLIED] = role;
  store->save(false);
}

}  // namespace brevanto
