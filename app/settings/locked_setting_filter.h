#ifndef APP_SETTINGS_LOCKED_SETTING_FILTER_H_
#define APP_SETTINGS_LOCKED_SETTING_FILTER_H_

// The lock-down check's view of engine messages: which setting key a set-setting message
// changes and how a team or account preset locks it.
//
// The check keeps users of the product's own interface from changing preset settings; it is
// no boundary against a local process. It refuses only messages that the local API posted
// for a key of the table. The administrator path ("set_default_brevanto_settings") replaces
// the stored team document and so sets or lifts team locks; what it posts counts as the
// engine's own. Nothing the API sends lifts an account lock.

#include <json/value.h>

#include <cstdint>
#include <string>

#include "base/enum_names.h"

namespace rtc {
struct Message;
}  // namespace rtc

namespace brevanto {

struct LockedSettingRow {
  uint32_t id;
  const char* key;
  // The local-API command that posts the message; null where no command posts it.
  const char* command;
  bool per_adapter;
};

// The row of message `id`; null for an id that changes no preset key.
const LockedSettingRow* FindLockedSettingRow(uint32_t id);
// Every row, in id order.
const LockedSettingRow* LockedSettingRows(size_t* count);

// The guid a per-adapter setting message carries; empty for other messages and records.
std::string LockedSettingMessageGuid(const rtc::Message& msg);

// How `key` is locked: LOCK_TEAM when the team document locks it, else LOCK_ACCOUNT when the
// account presets (the "premiumFeatures" object) lock it, else OK_NO_ERROR. A per-adapter key
// is locked as a whole ("locked" at the key's own level) or under `adapter_type_name`. A
// "locked" that is no bool or number counts as not locked.
LoginErrorType DefaultSettingLock(const Json::Value& team_document, const Json::Value& premium_features,
                                  const std::string& key, bool per_adapter, const std::string& adapter_type_name);

}  // namespace brevanto

#endif  // APP_SETTINGS_LOCKED_SETTING_FILTER_H_
