#ifndef APP_SETTINGS_CONNECTION_SETTINGS_WRITE_H_
#define APP_SETTINGS_CONNECTION_SETTINGS_WRITE_H_

// Small helpers of the engine's setting-message handlers (connection settings, traffic
// steering, allocation extras, vendor and directory settings).

#include <json/value.h>

#include <utility>

#include "app/engine/brevanto.h"
#include "rtc_base/logging.h"
#include "settings/settings.h"

namespace brevanto {
namespace connection_settings {

// The message's record of type `Record`; null, after one error line, when it has none or
// one of another type.
template <class Record>
Record* RecordOf(rtc::Message* msg) {
  auto* record = dynamic_cast<Record*>(msg->pdata);
  if (!record) {
    const char* name = Brevanto::MessageName(msg->message_id);
    RTC_LOG(LS_ERROR) << (name ? name : "engine message") << " (" << msg->message_id
                      << ") without its record from " << msg->posted_from.ToString();
  }
  return record;
}

// The settings group `group`, made an object when it is not one. The caller holds the
// store's lock.
inline Json::Value& Group(settings& store, const Json::StaticString& group) {
  Json::Value& value = store[group];
  if (!value.isObject()) value = Json::Value(Json::objectValue);
  return value;
}

// A copy of the root member `key`; null when there is none. The caller holds the store's
// lock.
inline Json::Value CopyRoot(settings* store, const Json::StaticString& key) {
  return store->isMember(key) ? (*store)[key] : Json::Value();
}

// Writes `group`.`key` := `value` and asks for a deferred save. The caller holds the store's
// lock.
inline void WriteAndSave(settings& store, const Json::StaticString& group, const Json::StaticString& key,
                         Json::Value value) {
  Group(store, group)[key] = std::move(value);
  store.save(false);
}

}  // namespace connection_settings
}  // namespace brevanto

#endif  // APP_SETTINGS_CONNECTION_SETTINGS_WRITE_H_
