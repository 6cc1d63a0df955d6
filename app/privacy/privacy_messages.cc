// The privacy-setting messages: each stores its flag in "privacy_settings", saves, publishes
// the group and hands the change to what enforces it (the kill switch, the stealth proxy, the
// local API server). Also the kill-switch notice and the reported privacy policy. Lock-down
// refusals happen in the dispatch frame before these handlers run.

#include <string>

#include "app/api/brevanto_api.h"
#include "app/api/websocket_server.h"
#include "app/engine/brevanto.h"
#include "app/privacy/super_secure_helper.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {

namespace keys = brevantosettings;

namespace {

// What a flag message changes besides its key.
enum class Extra { kNone, kKillSwitchRule, kIpLeak, kKillSwitch, kApiProtection };

struct PrivacyRow {
  uint32_t id;
  const Json::StaticString* key;
  // The start of the info line that names the new value; null for no line.
  const char* log_prefix;
  Extra extra;
  // Published at once rather than through the local API's debounce.
  bool immediate;
};

const PrivacyRow kPrivacyRows[] = {
    {MSG_SET_PRIVACY_CRASH, &keys::PRIVACY_CRASH, nullptr, Extra::kNone, false},
    {MSG_SET_PRIVACY_DNSLEAK, &keys::PRIVACY_DNSLEAK, nullptr, Extra::kKillSwitchRule, false},
    {MSG_SET_PRIVACY_IPLEAK, &keys::PRIVACY_IPLEAK, "STEALTH: set_privacy_ipleak=", Extra::kIpLeak, false},
    {MSG_SET_PRIVACY_ONDEMAND, &keys::PRIVACY_ONDEMAND, nullptr, Extra::kKillSwitchRule, false},
    {MSG_SET_PRIVACY_KILLSWITCH, &keys::PRIVACY_KILLSWITCH, "Kill switch set to ", Extra::kKillSwitch, false},
    {MSG_SET_PRIVACY_API_PROTECTION, &keys::API_PROTECTION, "API protection set to ", Extra::kApiProtection, true},
    {MSG_SET_PRIVACY_APP_ANALYTICS, &keys::APP_ANALYTICS, "App analytics set to ", Extra::kNone, false},
};

const PrivacyRow* FindPrivacyRow(uint32_t id) {
  for (const PrivacyRow& row : kPrivacyRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The group `key` of the document as an object, replacing anything else held there.
Json::Value& GroupObject(settings& store, const Json::StaticString& key) {
  Json::Value& group = store[key];
  if (!group.isObject()) group = Json::Value(Json::objectValue);
  return group;
}

}  // namespace

void Brevanto::OnSetPrivacySetting(rtc::Message* msg) {
  const PrivacyRow* row = FindPrivacyRow(msg->message_id);
  const auto* record = dynamic_cast<const BoolMessageData*>(msg->pdata);
  // A message without its flag (or with a record of another kind) changes nothing.
  if (!row || !record) return;
  const bool flag = record->data;

  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    GroupObject(*store, keys::PRIVACY_SETTINGS)[*row->key] = flag;
    if (row->id == MSG_SET_PRIVACY_IPLEAK) {
      RTC_LOG(LS_INFO) << row->log_prefix << (flag ? "true" : "false");
    } else if (row->log_prefix) {
      RTC_LOG(LS_INFO) << row->log_prefix << (flag ? 1 : 0);
    }
    // Whoever wants no traffic outside the tunnel wants the tunnel at start-up as well.
    if (row->id == MSG_SET_PRIVACY_KILLSWITCH && flag) {
      GroupObject(*store, keys::CONNECTION_SETTINGS)[keys::CONNECTION_STARTUP_CONNECT] = true;
    }
    store->save(false);
    UpdatePrivacySettings(row->immediate);
  }
  // Applied after the settings lock is released: the kill-switch rule reads the user state,
  // whose lock comes before the settings lock.
  switch (row->extra) {
    case Extra::kNone:
      break;
    case Extra::kKillSwitchRule:
      SuperSecureHelper::ApplyStatus();
      break;
    case Extra::kIpLeak:
      SuperSecureHelper::ApplyStatus();
      if (flag) {
        enableStealthProxy();
      } else {
        disableStealthProxy();
        // The rule above still saw the stealth proxy holding the device; without it and
        // without the kill switch a signed-in engine must not keep traffic in a dead tunnel.
        SuperSecureHelper::ApplyStatus();
      }
      break;
    case Extra::kKillSwitch:
      if (flag) UpdateConnectionSettings();
      SuperSecureHelper::ApplyStatus();
      break;
    case Extra::kApiProtection:
      if (apiServer) apiServer->setApiProtection(flag);
      break;
  }
}

void Brevanto::OnReqPrivacySettings(rtc::Message*) { UpdatePrivacySettings(false); }

// At most one notice per stretch of not being connected: the flag is cleared on CONNECTED
// and OVERLIMIT.
void Brevanto::OnNotifyKillSwitch(rtc::Message*) {
  if (killSwitchNotified || GetUserState() > LOGGED_IN) return;
  if (!settings::Instance()->groupFlag(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH)) return;
  killSwitchNotified = true;
  if (api) api->NotifyKillSwitch();
}

void Brevanto::OnPolicyReported(rtc::Message*) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& privacy = GroupObject(*store, keys::PRIVACY_SETTINGS);
  const Json::Value accepted = privacy.get(keys::PRIVACY_ACCEPTED_POLICY.c_str(), Json::Value());
  const std::string reported = accepted.isString() ? accepted.asString() : std::string();
  privacy[keys::PRIVACY_POLICY_REPORTED] = reported;
  store->save(false);
  UpdatePrivacySettings(false);
}

}  // namespace brevanto
