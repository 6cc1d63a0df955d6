// This device's sharing identity, rebuilt from the settings document and handed to the
// sharing controller whenever the account, the directory or the display name changes.

#include <string>
#include <utility>

#include "app/engine/brevanto.h"
#include "networksharing/share_controller.h"
#include "networksharing/share_data.h"
#include "rtc_base/logging.h"
#include "rtc_base/message_digest.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

// Which directory stands in the identity when none is chosen.
constexpr char kDefaultDirectory[] = "default";

const Json::Value& RootOf(settings& store, const Json::StaticString& key) {
  return store.isMember(key) ? store[key] : Json::Value::nullSingleton();
}

const Json::Value& MemberOf(const Json::Value& object, const char* name) {
  const Json::Value* found = object.isObject() ? object.find(name, name + std::char_traits<char>::length(name)) : nullptr;
  return found ? *found : Json::Value::nullSingleton();
}

const Json::Value& MemberOf(const Json::Value& object, const Json::StaticString& name) {
  return MemberOf(object, name.c_str());
}

std::string IdentityText(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

// Account ids and team ids come as numbers or texts; the identity carries them as text.
bool IdText(const Json::Value& value, std::string* out) {
  if (!value.isString() && !value.isIntegral()) return false;
  *out = value.asString();
  return true;
}

}  // namespace

void Brevanto::updateNetworkSharingUserData() {
  if (!shareController) return;
  networksharing::UserData identity;
  std::string display_name;
  std::string directory;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    const Json::Value& allowed = RootOf(*store, keys::ALLOW_CONNECT);
    if (!allowed.isBool() || !allowed.asBool()) {
      RTC_LOG(LS_INFO) << "updateNetworkSharingUserData: the account may not connect, identity kept";
      return;
    }
    const Json::Value& accounting = RootOf(*store, keys::ACCOUNTING_DATA);
    if (!accounting.isNull()) {
      IdText(MemberOf(accounting, "userId"), &identity.userId);
      const Json::Value& teams = MemberOf(accounting, "teams");
      if (teams.isArray()) {
        for (const Json::Value& team : teams) {
          std::string name;
          if (IdText(team, &name)) identity.teams.push_back(std::move(name));
        }
      }
    }
    const Json::Value& sharing = RootOf(*store, keys::NETWORK_SHARING_SETTINGS);
    display_name = IdentityText(MemberOf(sharing, keys::DISPLAY_NAME));
    directory = IdentityText(RootOf(*store, keys::DIRECTORY_DOMAIN));
    if (directory.empty()) directory = IdentityText(RootOf(*store, keys::DIRECTORY_GATEWAY_URI));
    if (directory.empty()) directory = kDefaultDirectory;
    const Json::Value& cross = MemberOf(sharing, keys::ALLOW_CROSS_DIRECTORY);
    identity.allowCrossDirectory = cross.isBool() && cross.asBool();
    identity.uuid = IdentityText(MemberOf(sharing, keys::NETWORK_SHARING_UUID));
    identity.appName = IdentityText(MemberOf(RootOf(*store, keys::APP_DETAILS), keys::APP_NAME));
  }
  // Outside the settings lock: the default name asks the system.
  identity.displayName = display_name.empty() ? shareController->getDefaultDisplayName() : display_name;
  identity.directory = rtc::ComputeDigest(rtc::DIGEST_MD5, directory);
  shareController->setUserData(identity);
}

}  // namespace brevanto
