/*
 * Chooses between attaching the tunnel device, closing it and leaving it alone, from a fresh look
 * at the engine, the user state and the stored setting.
 */
#include "app/privacy/super_secure_helper.h"

#include <memory>

#include "app/engine/brevanto.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tun/tun_manager.h"

namespace brevanto {

namespace keys = brevantosettings;

void SuperSecureHelper::ApplyStatus() {
  Brevanto* engine = Brevanto::pInstance_.load();
  if (!engine) return;
  const std::shared_ptr<TunManager> tun = engine->GetTunManager();
  if (!tun) return;

  // The state first: the state lock is never taken while the settings lock is held alone.
  const UserState state = engine->GetUserState();
  settings* store = settings::Instance();
  if (!store) return;
  const bool kill_switch = store->groupFlag(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH);

  if (kill_switch) {
    // Relies on the order of the UserState enumerators: a state placed after DISCONNECTING leaves
    // the device untouched.
    if (state <= DISCONNECTING && tun->GetState() != TunManager::ATTACHED) {
      RTC_LOG(LS_INFO) << "opening killswitch tun";
      tun->AttachToTun();
    }
    return;
  }
  // With the switch off in another state, the device stays as it is until a later call finds one
  // of these two.
  if ((state == LOGGED_OUT || state == LOGGED_IN) && tun->GetState() != TunManager::CLOSED) {
    const std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
    if (proxy && proxy->isStealthProxy()) {
      RTC_LOG(LS_INFO) << "not closing killswitch tun - stealth proxy is active";
      return;
    }
    RTC_LOG(LS_INFO) << "closing killswitch tun";
    tun->Close(false);
  }
}

}  // namespace brevanto
