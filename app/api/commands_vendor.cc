// Local API commands for the parties that brand or manage an installation: the vendor's
// own settings and user data, the user-interface language, the application's name, a
// message for the platform and the device role. The requests of this family without fields
// post through post_only_cb, the team-wide default settings through post_payload_cb.

#include <memory>
#include <string>
#include <utility>

#include "app/api/commands.h"
#include "base/message_ids.h"

namespace brevanto {
namespace api_commands {

void set_vendor_local_settings_cb(Json::Value command) {
  Json::Value payload = TakeCommandPayload(command);
  const bool merge = ReadBoolField(payload, "merge", true);
  PostToMainFromApi(MSG_SET_VENDOR_LOCAL_SETTINGS,
                    std::make_unique<VendorSettingsMsgData>(TakeJsonField(payload, "settings"), merge));
}

void set_vendor_user_data_cb(Json::Value command) {
  PostToMainFromApi(MSG_SET_VENDOR_USER_DATA,
                    std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "vendorUserData")));
}

void set_language_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string language = ReadTextField(payload, "language");
  std::string system_language = ReadTextField(payload, "system_language");
  PostToMainFromApi(MSG_SET_LANGUAGE,
                    std::make_unique<LanguageMessageData>(std::move(language), std::move(system_language)));
}

void set_app_name_cb(Json::Value command) {
  PostToMainFromApi(MSG_SET_APP_NAME,
                    std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "name")));
}

void post_message_cb(Json::Value command) {
  Json::Value payload = TakeCommandPayload(command);
  std::string cmd = ReadTextField(payload, "cmd");
  PostToMainFromApi(MSG_POST_MESSAGE,
                    std::make_unique<PostMessageData>(std::move(cmd), TakeJsonField(payload, "data")));
}

void set_device_role_cb(Json::Value command) {
  PostToMainFromApi(MSG_SET_DEVICE_ROLE,
                    std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "role")));
}

}  // namespace api_commands
}  // namespace brevanto
