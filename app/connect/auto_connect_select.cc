// From a connect method to a chosen server: the resolution of the method, the checks that
// stop an attempt early, the proxy-only connect, and the selection's results with the
// fall-back to the next ranked server. On "main".

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "app/api/brevanto_api.h"
#include "app/connect/auto_connect.h"
#include "app/engine/brevanto.h"
#include "app/packetpath/packet_handler.h"
#include "app/service/server_request.h"
#include "base/message_ids.h"
#include "networksharing/share_controller.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_address.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr int kAutoConnectTimeoutMs = 60000;
constexpr int32_t kLastLoginConnectStep = 14;

const Json::StaticString kKestoranAllowed("allowed");
const Json::StaticString kBytesAvail("bytesAvail");

const char kProxyTunnelIPv4[] = "10.202.0.2";
const char kProxyTunnelGateway[] = "10.202.0.1";
const char kProxyTunnelMask[] = "255.255.255.0";
const char kProxyTunnelIPv6[] = "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002/126";

}  // namespace

void Brevanto::ReportEarlyConnectError(LoginErrorType error) {
  if (connectReportsEnabled) SendUlpMsg(ulp::ClientConnects::From(error));
}

bool Brevanto::areNoNetworksAvailable(std::string& reason) {
  BrevantoNetworkManager* networks = transportChannel->GetNetworkManager();
  if (networks && networks->NumberAvailableNetworks() > 0) return false;
  RTC_LOG(LS_WARNING) << "No active networks available for request";
  if (networks && networks->NumberAvailableOverlimitNetworks() > 0) {
    RTC_LOG(LS_INFO) << "Have available overlimit networks";
    reason = "{{SERVERREQ.CONNECT.OVERLIMIT}}";
  } else if (networks && networks->NumberAvailableNeverNetworks() > 0) {
    RTC_LOG(LS_INFO) << "Have available never networks";
    reason = "{{SERVERREQ.CONNECT.ALLNEVER}}";
  } else {
    reason = "{{SERVERREQ.CONNECT.NONETWORKS}}";
  }
  return true;
}

void Brevanto::doAutoConnect(std::string m, bool allowAuto, bool ignoreLast) {
  const int32_t step_at_start = loginConnectTimeoutStep;
  const bool gate = current_state == LOGGED_OUT || current_state == LOGGING_IN || current_state == LOGGED_IN ||
                    current_state == CONNECTED || (current_state == AUTO_CONNECTING && allowAuto);
  if (!gate) {
    RTC_LOG(LS_INFO) << "auto connect called while state was " << ToStr(current_state) << ", ignoring";
    UpdateConnectedServer();
    ReportCurrentState();
    return;
  }
  vpnServerCfg = ulp::VpnServerCfg();
  proxyCfg = ulp::ProxyCfg();

  if (!autoConnect) {
    RTC_LOG(LS_WARNING) << "autoconnect not initialized";
    ReportCurrentState();
    ReportEarlyConnectError(INVALID_ARGUMENT);
    return;
  }
  if (m.empty()) {
    RTC_LOG(LS_WARNING) << "no server provided";
    ReportCurrentState();
    ReportEarlyConnectError(INVALID_ARGUMENT);
    return;
  }
  settings* store = settings::Instance();
  bool connect_allowed = false;
  {
    rtc::CritScope lock(&store->_lock);
    connect_allowed = store->isMember(keys::ALLOW_CONNECT) && (*store)[keys::ALLOW_CONNECT].isBool() &&
                      (*store)[keys::ALLOW_CONNECT].asBool();
  }
  if (!connect_allowed) {
    RTC_LOG(LS_WARNING) << "not allowing connections yet";
    ReportCurrentState();
    ReportEarlyConnectError(INVALID_ARGUMENT);
    return;
  }
  if (getUuid().empty()) {
    RTC_LOG(LS_WARNING) << "waiting on uuid";
    shouldAutoConnect = true;
    connectMethod = m;
    ReportCurrentState();
    return;
  }
  if (m == AutoConnect::METHOD_STARTUP) {
    if (store->groupFlag(keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT)) {
      m = AutoConnect::METHOD_BYSETTING;
    } else {
      RTC_LOG(LS_INFO) << "startup connect with CONNECTION_STARTUP_CONNECT set to false, ignoring";
      shouldAutoConnect = false;
      if (current_state == AUTO_CONNECTING) {
        RTC_LOG(LS_INFO) << "setting to logged in state from doAutoConnect:serverName startup";
        UpdateCurrentState(LOGGED_IN);
      } else {
        ReportCurrentState();
      }
      return;
    }
  }
  if (m == AutoConnect::METHOD_BYSETTING && current_state == CONNECTED) {
    RTC_LOG(LS_INFO) << "doAutoConnect called with '" << m << "' server while connected. ignoring";
    UpdateConnectedServer();
    ReportCurrentState();
    return;
  }
  if (!localOnlyLogin) {
    rtc::CritScope lock(&store->_lock);
    const Json::Value& kestoran = (*store)[keys::KESTORAN_SETTINGS];
    const Json::Value& accounting = (*store)[keys::ACCOUNTING_DATA];
    const bool proxy_allowed = kestoran.isObject() && kestoran[kKestoranAllowed].isBool() &&
                               kestoran[kKestoranAllowed].asBool();
    const bool has_bytes = accounting.isObject() && accounting[kBytesAvail].isInt64() &&
                           accounting[kBytesAvail].asInt64() != 0;
    if (proxy_allowed && !has_bytes) m = AutoConnect::METHOD_PROXY;
  }
  connectMethod = m;
  vpnServerCfg.selection.selection_parameter = m;
  RTC_LOG(LS_INFO) << "doAutoConnect(" << m << ")";

  if (current_state == CONNECTED) {
    RTC_LOG(LS_INFO) << "calling disconnect with saved autoConnectLast of " << connectMethod << " while in state "
                     << ToStr(current_state);
    rankedServers.reset();
    addDisconnectEvent("USERINITIATED", false, "", "daemon_connect_while_connected");
    PostToMain(MSG_DISCONNECT);
    return;
  }

  bool exact = false;
  if (m == AutoConnect::METHOD_BYSETTING) {
    const Json::Value saved = store->groupMember(keys::SERVER_SETTINGS, keys::SERVER_BESTCONNECTMETHOD);
    m = saved.isString() ? saved.asString() : std::string();
    RTC_LOG(LS_INFO) << "Using connect method from settings: " << m;
  }
  exact = m == AutoConnect::METHOD_EXACT;
  if (m == AutoConnect::METHOD_COUNTRY || m == AutoConnect::METHOD_EXACT) {
    const Json::Value saved = store->groupMember(keys::SERVER_SETTINGS, keys::SERVER_COUNTRY);
    m = saved.isString() ? saved.asString() : std::string();
    RTC_LOG(LS_INFO) << "Using server country from settings: " << m;
  }
  if (m == AutoConnect::METHOD_LAST) {
    const Json::Value last = store->groupMember(keys::SERVER_SETTINGS, keys::SERVER_LASTSERVER);
    if (!last.isObject()) {
      m = localOnlyLogin ? AutoConnect::METHOD_PROXY : AutoConnect::METHOD_FASTEST;
    } else {
      const std::string country = last["country"].isString() ? last["country"].asString() : std::string();
      const std::string city = last["city"].isString() ? last["city"].asString() : std::string();
      m = country == AutoConnect::METHOD_PROXY ? std::string(AutoConnect::METHOD_PROXY) : country + "|" + city;
      RTC_LOG(LS_INFO) << "Connecting with last server " << m << " from settings " << last.toStyledString();
    }
  }
  if (!m.empty() && m[0] == '#') {
    m = m.substr(1);
    exact = true;
  }

  const bool proxy_method = m == AutoConnect::METHOD_PROXY;
  auto back_to_logged_in = [this](const char* log_line) {
    if (current_state == AUTO_CONNECTING) {
      if (log_line) RTC_LOG(LS_INFO) << log_line;
      UpdateCurrentState(LOGGED_IN);
    } else {
      ReportCurrentState();
    }
  };
  if (localOnlyLogin && !proxy_method) {
    RTC_LOG(LS_ERROR) << "local only account trying to connect to non-local-proxy";
    if (api) api->SendConnectError(ACCOUNT_ERROR, "{{SERVERREQ.LOCALONLYCONNECT}}");
    back_to_logged_in(nullptr);
    ReportEarlyConnectError(ACCOUNT_ERROR);
    return;
  }
  if (proxy_method && !localOnlyLogin) {
    rtc::CritScope lock(&store->_lock);
    const Json::Value& kestoran = (*store)[keys::KESTORAN_SETTINGS];
    if (!(kestoran.isObject() && kestoran[kKestoranAllowed].isBool() && kestoran[kKestoranAllowed].asBool())) {
      RTC_LOG(LS_ERROR) << "proxy mode not allowed on account";
      if (api) api->SendConnectError(ACCOUNT_ERROR, "{{SERVERREQ.KESTORANNOTALLOWED}}");
      back_to_logged_in(nullptr);
      ReportEarlyConnectError(ACCOUNT_ERROR);
      return;
    }
  }
  if (!proxy_method && !localOnlyLogin) {
    std::string reason;
    if (areNoNetworksAvailable(reason)) {
      shouldAutoConnect = true;
      if (api) api->SendConnectError(NETWORK_ERROR, reason);
      back_to_logged_in("setting to logged in state from doAutoConnect:NumberAvailableNeverNetworks");
      if (!isIPLeakProtectionEnabled() && tunManager) tunManager->Close(false);
      ReportEarlyConnectError(NETWORK_ERROR);
      return;
    }
    if (serverRequest->IsCachedDirectoryEmpty()) {
      if (current_state == LOGGED_IN && step_at_start == 0) {
        RTC_LOG(LS_WARNING) << "Directory cache was empty in autoconnect, trying to pull a new directory list";
        UpdateCurrentState(AUTO_CONNECTING);
        RTC_LOG(LS_INFO) << "doing RequestDirectoryList from doAutoConnect";
        doLogin(true);
        shouldAutoConnect = true;
        rankedServers.reset();
        return;
      }
      RTC_LOG(LS_WARNING) << "Directory cache was empty in autoconnect, but state was " << ToStr(current_state)
                          << ", not doing autoconnect";
      if (pendingNag.empty()) {
        if (api) api->SendConnectError(NETWORK_ERROR, "{{SERVERREQ.DIRECTORY.NOSERVERS}}");
        ReportEarlyConnectError(NETWORK_ERROR);
      } else {
        ReportEarlyConnectError(ACCOUNT_ERROR);
      }
      back_to_logged_in("setting to logged in state from doAutoConnect:IsCachedDirectoryEmpty");
      return;
    }
  }

  std::shared_ptr<proxyproto::ProxyController> controller = proxyproto::ProxyController::GetInstance(false);
  if (proxy_method) {
    doProxyConnect(controller);
    return;
  }
  UpdateCurrentState(AUTO_CONNECTING);
  if (controller) controller->setFullProxy(false);
  PostToMain(MSG_AUTO_CONNECT_TIMEOUT, nullptr, kAutoConnectTimeoutMs);
  vpnServerCfg.selection.task.state = ulp::Task::PENDING;
  const std::string ignored = ignoreLast ? serverRequest->getLastAllocatedServerId() : std::string();
  autoConnect->run(m, exact, false, ignored);
}

void Brevanto::doProxyConnect(const std::shared_ptr<proxyproto::ProxyController>& controller) {
  transportChannel->UpdateConnectionUUID();
  RTC_LOG(LS_INFO) << "doing proxy connect";
  transportChannel->StartTunnelStatsSession();
  if (controller) controller->setFullProxy(true);
  createFakeProxyServer();
  UpdateCurrentState(CONNECTING);

  tunnelIPv4Address = kProxyTunnelIPv4;
  tunnelIPv4Gateway = kProxyTunnelGateway;
  tunnelIPv4Mask = kProxyTunnelMask;
  tunnelIPv6Address = kProxyTunnelIPv6;
  tunManager->SetIPv4Address(tunnelIPv4Address, tunnelIPv4Gateway, tunnelIPv4Mask);
  tunManager->SetIPv6Address(tunnelIPv6Address);
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    blocker->Start(false, controller ? controller->getMode() : 0);
  }
  enableTun();
  if (packetHandler) packetHandler->OnConnectionAvailable(true);
  updateStateToConnected();

  if (controller) {
    controller->setSessionStats(transportChannel->StartStatSession("proxy", transportChannel->GetCurrentServer().name));
    const proxyproto::ProxyConfig config = controller->getActiveConfig();
    proxyCfg.default_nw_ifname = controller->getCurrentDefaultInterface();
    proxyCfg.dns_ip4 = config.ipv4_dns;
    proxyCfg.dns_ip6 = config.ipv6_dns;
    proxyCfg.task.MarkComplete(OK_NO_ERROR);
    SendUlpMsg(ulp::ClientConnects::From(proxyCfg, transportChannel->GetConnectionUUID()));
    transportChannel->InitiateTunnelStatsLog();
  }
  if (shareController) shareController->setTunnelSocketAddress(rtc::SocketAddress("127.0.0.1", 0));
}

void Brevanto::OnAutoConnectSuccess(std::unique_ptr<ServerList> list) {
  if (GetUserState() < LOGGED_IN) return;
  rankedServers = list ? std::move(list) : std::make_unique<ServerList>();
  RTC_LOG(LS_INFO) << "have " << rankedServers->size() << " ranked servers";
  if (rankedServers->empty() || !mainThread) return;
  const Json::Value& best = rankedServers->front();
  vpnServerCfg.selection.ImbueWithAutoconnectResult(best);
  vpnServerCfg.selection.task.MarkComplete(OK_NO_ERROR);
  PostToMain(MSG_CONNECT_REQUEST, std::make_unique<ConnectMessageData>(best));
}

void Brevanto::OnAutoConnectFailure(const LoginConnectErrorData& error) {
  if (current_state < LOGGED_IN) return;
  vpnServerCfg.selection.task.MarkComplete(error.error);
  vpnServerCfg.allocation = ulp::VpnServerAllocation();
  if (connectReportsEnabled) {
    SendUlpMsg(ulp::ClientConnects::From(vpnServerCfg, transportChannel->GetConnectionUUID()));
  }
  if (current_state != AUTO_CONNECTING) return;
  const bool should = shouldAutoConnect;
  shouldAutoConnect = false;
  RTC_LOG(LS_INFO) << "setting to logged in state from OnAutoConnectFailure";
  UpdateCurrentState(LOGGED_IN);
  shouldAutoConnect = should;
  loginConnectTimeoutStep = std::min(loginConnectTimeoutStep + 1, kLastLoginConnectStep);
  setupNextLoginConnect();
  if (error.error != OK_NO_ERROR && api) api->SendConnectError(error.error, error.message);
}

bool Brevanto::checkAutoConnectFallback() {
  if (!rankedServers || rankedServers->empty()) return false;
  RTC_LOG(LS_INFO) << "moving on to next server";
  ++vpnServerCfg.selection.chosen_server_failover_ctr;
  UpdateCurrentState(AUTO_CONNECTING);
  PostToMain(MSG_CONNECT_REQUEST, std::make_unique<ConnectMessageData>(rankedServers->front()));
  return true;
}

}  // namespace brevanto
