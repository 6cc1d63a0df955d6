// Local API commands that change the privacy settings, set the reporting key and the base
// analytics data. The privacy settings request and the social-network share notice post
// through post_only_cb. The reporting key is never logged.

#include <memory>
#include <string>
#include <utility>

#include "app/api/commands.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace api_commands {

namespace {

// A missing flag is posted as false.
void PostPrivacyFlag(uint32_t id, const Json::Value& command, const char* key) {
  PostToMainFromApi(id, std::make_unique<BoolMessageData>(ReadBoolField(CommandPayload(command), key)));
}

}  // namespace

void set_privacy_crash_cb(Json::Value command) { PostPrivacyFlag(MSG_SET_PRIVACY_CRASH, command, "crash_reports"); }

void set_privacy_dnsleak_cb(Json::Value command) { PostPrivacyFlag(MSG_SET_PRIVACY_DNSLEAK, command, "dnsleak"); }

void set_privacy_ipleak_cb(Json::Value command) { PostPrivacyFlag(MSG_SET_PRIVACY_IPLEAK, command, "ipleak"); }

void set_privacy_ondemand_cb(Json::Value command) { PostPrivacyFlag(MSG_SET_PRIVACY_ONDEMAND, command, "ondemand"); }

void set_privacy_killswitch_cb(Json::Value command) { PostPrivacyFlag(MSG_SET_PRIVACY_KILLSWITCH, command, "killswitch"); }

// Switching the local API's own protection off takes an explicit false: a bare or
// misspelt command, or a value that does not read as a flag, changes nothing.
void set_privacy_api_protection_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  const bool protect = ReadBoolField(payload, "api_protection", true);
  if (protect != ReadBoolField(payload, "api_protection", false)) {
    RTC_LOG(LS_WARNING) << "Ignoring set_privacy_api_protection without a readable api_protection flag";
    return;
  }
  PostToMainFromApi(MSG_SET_PRIVACY_API_PROTECTION, std::make_unique<BoolMessageData>(protect));
}

void set_privacy_app_analytics_cb(Json::Value command) {
  PostPrivacyFlag(MSG_SET_PRIVACY_APP_ANALYTICS, command, "app_analytics");
}

void set_privacy_accepted_policy_cb(Json::Value command) {
  PostToMainFromApi(MSG_SET_PRIVACY_ACCEPTED_POLICY,
                    std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "accepted_policy")));
}

void set_reporting_key_cb(Json::Value command) {
  PostToMainFromApi(MSG_SET_REPORTING_KEY,
                    std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "key128")));
}

void set_base_analytics_cb(Json::Value command) {
  Json::Value payload = TakeCommandPayload(command);
  PostToMainFromApi(MSG_SET_BASE_ANALYTICS, std::make_unique<JsonResultMsgData>(TakeJsonField(payload, "json")));
}

}  // namespace api_commands
}  // namespace brevanto
