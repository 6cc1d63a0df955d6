#ifndef TESTS_APP_SETTINGS_SETTINGS_TEST_ACCESS_H_
#define TESTS_APP_SETTINGS_SETTINGS_TEST_ACCESS_H_

// The engine tests' way into the process-wide settings: a value written or read under the
// settings lock, as the engine's own code does.

#include <json/json.h>

#include <string>

#include "rtc_base/critical_section.h"
#include "settings/settings.h"
#include "support/json_text.h"

namespace brevanto_test {

// Sets the settings value `key` to the JSON text `json`; an empty text removes the value.
inline void StoreSetting(const Json::StaticString& key, const std::string& json) {
  brevanto::settings* store = brevanto::settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (json.empty()) {
    store->removeMember(key);
  } else {
    (*store)[key] = ParseJson(json);
  }
}

// A copy of the settings value `key`; null when there is none.
inline Json::Value StoredSetting(const Json::StaticString& key) {
  brevanto::settings* store = brevanto::settings::Instance();
  rtc::CritScope lock(&store->_lock);
  return store->isMember(key) ? (*store)[key] : Json::Value();
}

}  // namespace brevanto_test

#endif  // TESTS_APP_SETTINGS_SETTINGS_TEST_ACCESS_H_
