// The device role the engine applies at start-up: a new role is stored, and a router gets
// the settings a router needs, through the same messages the local API's commands post.

#include <memory>
#include <optional>
#include <string>

#include "app/engine/brevanto.h"
#include "app/service/server_request.h"
#include "base/message_ids.h"
#include "base/system_data.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "settings/settings_value_reads.h"

namespace brevanto {

namespace {

// Network-sharing pairing requests a router answers without asking anyone.
constexpr char kRouterPairRequestBehavior[] = "accept";

}  // namespace

bool Brevanto::applyDeviceRole(const std::string& role) {
  settings* store = settings::Instance();
  if (!store) return false;
  {
    rtc::CritScope lock(&store->_lock);
    const Json::Value stored = store->isMember(brevantosettings::DEVICE_ROLE_LAST_APPLIED)
                                   ? (*store)[brevantosettings::DEVICE_ROLE_LAST_APPLIED]
                                   : Json::Value();
    if (settings_reads::TextOf(stored) == std::optional<std::string>(role)) return false;
    RTC_LOG(LS_INFO) << "Applying device role " << role;
    (*store)[brevantosettings::DEVICE_ROLE_LAST_APPLIED] = role;
    store->save(false);
  }

  if (systemdata_role_is_router()) {
    PostToMain(MSG_SET_STARTUP_CONNECT, std::make_unique<BoolMessageData>(true));
    PostToMain(MSG_SET_APP_LOOKUP_ENABLED, std::make_unique<BoolMessageData>(false));
    PostToMain(MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR,
               std::make_unique<StringMessageData>(kRouterPairRequestBehavior));
    PostToMain(MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY, std::make_unique<BoolMessageData>(true));
    PostToMain(MSG_SET_NETWORKSHARING_CLIENT_ENABLED, std::make_unique<BoolMessageData>(true));
  }

  // The role travels in the analytics record and in a device-code sign-in.
  if (serverRequest) serverRequest->EndActivationCodeRequest();
  setBaseAnalytics(systemdata_get_baseAnalytics(), true);
  UpdateSystemData();
  return true;
}

}  // namespace brevanto
