// The user state machine: the one place where the user state changes, what entering each
// state means, the current-state report, the common end of a successful connect, and the
// location and system-error messages that belong to the state report. On "main".

#include <ctime>
#include <string>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/connect/location.h"
#include "app/engine/brevanto.h"
#include "app/hostbridge/notices.h"
#include "app/hostbridge/observers.h"
#include "app/service/server_request.h"
#include "base/message_ids.h"
#include "networksharing/share_controller.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_address.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "settings/stat_keys.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

static const StatKeys statKeys;

constexpr int kKillSwitchNoticeAfterUserDisconnectMs = 1000;
constexpr int kKillSwitchNoticeMs = 6000;
constexpr int kCaptiveCheckAfterConnectMs = 5000;

const char* TrueFalseText(bool value) { return value ? "true" : "false"; }

}  // namespace

void Brevanto::UpdateCurrentState(UserState newState) {
  const UserState old = current_state;
  if (newState == old) return;
  RTC_LOG(LS_INFO) << "State change " << ToStr(old) << " -> " << ToStr(newState);
  {
    rtc::CritScope lock(&stateLock);
    current_state = newState;
    eventLogger.SetContext(statKeys.state, ToStr(newState));
    Json::Value event(Json::objectValue);
    event[statKeys.type] = statKeys.state.c_str();
    eventLogger.WriteEvent(event);
  }
  RTC_LOG(LS_INFO) << "Current state set to " << ToStr(newState);
  ReportCurrentState();

  if (newState <= CONNECTING) {
    std::vector<std::string> servers;
    getCurrentSystemDNSServers(servers);
    if (tunManager) tunManager->SetSystemDnsServers(servers);
  }

  if (newState == LOGGED_IN) {
    vpnServerCfg = ulp::VpnServerCfg();
    proxyCfg = ulp::ProxyCfg();
    if (old < LOGGED_IN) {
      lastErrorType = OK_NO_ERROR;
      accountingStartTime = static_cast<int64_t>(std::time(nullptr));
    }
    PostToMain(MSG_REQUEST_USER_LOCATION);
    RTC_LOG(LS_INFO) << "at logged in with shouldAutoConnect=" << TrueFalseText(shouldAutoConnect);
    if (shouldAutoConnect && !IsSleeping()) {
      BrevantoNetworkManager* networks = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
      if (!networks || networks->NumberAvailableNetworks() == 0) {
        lastErrorType = NETWORK_ERROR;
      } else if (loginConnectTimeoutStep == 0) {
        RTC_LOG(LS_INFO) << "startup/at-login connect";
        const Json::Value server_settings = [] {
          settings* store = settings::Instance();
          rtc::CritScope lock(&store->_lock);
          return (*store)[keys::SERVER_SETTINGS];
        }();
        RTC_LOG(LS_INFO) << "Current server settings " << server_settings.toStyledString();
        setupNextLoginConnect();
      }
    }
    if (shareController) shareController->setTunnelSocketAddress(rtc::SocketAddress());
  }

  if ((newState == LOGGED_IN || newState == CONNECTED) && mainThread) {
    mainThread->PostTask([this] { checkPolicyReported(); }, RTC_FROM_HERE);
  }

  if (newState <= DISCONNECTING) {
    overlimitMessages.clear();
    if (std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false)) {
      if (isIPLeakProtectionEnabled()) {
        enableStealthProxy();
      } else {
        proxy->cleanup();
      }
    }
    if (newState <= LOGGED_IN && settings::Instance()->groupFlag(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH)) {
      PostToMain(MSG_NOTIFY_KILLSWITCH, nullptr,
                 userRequestedDisconnect ? kKillSwitchNoticeAfterUserDisconnectMs : kKillSwitchNoticeMs);
    }
  }

  switch (newState) {
    case AUTO_CONNECTING:
    case CONNECTING:
      userRequestedDisconnect = false;
      break;
    case CONNECTED:
    case OVERLIMIT:
      userRequestedDisconnect = false;
      lastErrorType = OK_NO_ERROR;
      killSwitchNotified = false;
      if (newState == OVERLIMIT) sendPushNotificationOverLimit();
      break;
    case LOGGED_OUT:
    case LOGGING_IN:
      userRequestedDisconnect = false;
      break;
    default:
      break;
  }

  if (newState == AUTO_CONNECTING || newState == CONNECTING || newState == CONNECTED) {
    ClearFromMain(nullptr, MSG_AUTO_CONNECT);
  }
  if (newState == AUTO_CONNECTING) return;
  ClearFromMain(nullptr, MSG_AUTO_CONNECT_TIMEOUT);

  if (newState == CONNECTED) {
    if (std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false)) {
      proxy->setStealthProxy(false);
    }
    if (tunManager) tunManager->ApplyDNSSettings();
    if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
      blocker->cleanupSavedPortLists(false);
    }
    const Json::Value team_kill_switch = getDefaultSettingsValue(keys::PRIVACY_KILLSWITCH.c_str());
    const bool kill_switch = settings::Instance()->groupFlag(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH);
    if (team_kill_switch.isBool() && team_kill_switch.asBool() && !kill_switch) {
      RTC_LOG(LS_INFO) << "Reenabling killswitch at connect, due to team settings";
      PostToMain(MSG_SET_PRIVACY_KILLSWITCH, std::make_unique<BoolMessageData>(true));
    }
  }
}

void Brevanto::ReportCurrentState() {
  const std::string uuid = transportChannel ? transportChannel->GetConnectionUUID() : std::string();
  bool pending = false;
  if (mainThread) {
    pending = mainThread->HasPending(this, MSG_LOGIN) || mainThread->HasPending(this, MSG_AUTO_ACCOUNT_LOGIN) ||
              mainThread->HasPending(this, MSG_AUTO_CONNECT);
  }
  if (!pending) pending = shouldAutoConnect && lastErrorType == NETWORK_ERROR;
  if (api) {
    api->UpdateState(current_state, uuid, pending, shouldAutoConnect || loginRequestPending,
                     current_state == CONNECTED ? testingSpeed : 0);
  }
  recordUpdatedState(current_state, uuid.c_str(), pending);
}

void Brevanto::updateStateToConnected() {
  UpdateCurrentState(CONNECTED);
  shouldAutoConnect = true;
  ClearFromMain(nullptr, MSG_SESSION_START_TIMEOUT);
  RTC_LOG(LS_INFO) << "resetting loginConnectTimeoutStep in updateStateToConnected";
  loginConnectTimeoutStep = 0;
  serverRequest->ClearConnectionHandles(false);
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& server_settings = (*store)[keys::SERVER_SETTINGS];
    if (!server_settings.isObject()) server_settings = Json::Value(Json::objectValue);
    server_settings[keys::SERVER_LASTSERVER] = serverRequest->getLastAllocatedServerJsonObj();
    store->save(false);
  }
  UpdateConnectedServer();
  setLocalProxySettings();
  ClearFromMain(nullptr, MSG_CHECK_CAPTIVE_NETWORKS);
  PostToMain(MSG_CHECK_CAPTIVE_NETWORKS, nullptr, kCaptiveCheckAfterConnectMs);
  if (shareController) shareController->discover(false);
  if (!localOnlyLogin && mainThread) {
    ServerRequest* service = serverRequest.get();
    mainThread->PostTask([service] { service->RequestDirectoryList(false); }, RTC_FROM_HERE);
  }
}

void Brevanto::UpdateSystemError() {
  if (api) api->ReportSystemError("");
}

void Brevanto::OnRequestSystemError(rtc::Message*) { UpdateSystemError(); }

void Brevanto::SetFakeLocation(const Json::Value& location) {
  if (Location::Instance) Location::Instance->setFakeLocation(location, "fake");
}

void Brevanto::OnSetFakeLocationMessage(rtc::Message* msg) {
  auto* record = dynamic_cast<JsonResultMsgData*>(msg->pdata);
  if (!record) {
    RTC_LOG(LS_ERROR) << "MSG_SET_FAKE_LOCATION without a location from " << msg->posted_from.ToString();
    return;
  }
  SetFakeLocation(record->data);
}

void Brevanto::OnRequestUserLocation(rtc::Message*) {
  if (Location::Instance) Location::Instance->updateUserLocation(current_state < CONNECTED);
}

}  // namespace brevanto
