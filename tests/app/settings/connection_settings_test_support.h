#ifndef TESTS_APP_SETTINGS_CONNECTION_SETTINGS_TEST_SUPPORT_H_
#define TESTS_APP_SETTINGS_CONNECTION_SETTINGS_TEST_SUPPORT_H_

#include <json/value.h>

#include "settings/settings.h"

namespace brevanto_test {

// A copy of every settings group a connection-setting message may write, to show that a
// refused or malformed message changed none of them.
inline Json::Value ConnectionGroupsNow() {
  brevanto::settings* store = brevanto::settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value copy(Json::objectValue);
  for (const char* group : {"connection_settings", "dev_settings", "privacy_settings", "local_proxy_settings_v3",
                            "event_log_settings", "disconnect_tracking"}) {
    const Json::StaticString key(group);
    if (store->isMember(key)) copy[group] = (*store)[key];
  }
  return copy;
}

}  // namespace brevanto_test

#endif  // TESTS_APP_SETTINGS_CONNECTION_SETTINGS_TEST_SUPPORT_H_
