// The engine's side of the transport channel's and the adapter manager's signals (connection
// state, the server's disconnect message, statistics, tunnel state, data limits, MTU), the
// tunnel MTU rule, and the connection-flag and power-state messages. On "main".

#include <ctime>
#include <memory>
#include <string>

#include <json/writer.h>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/hostbridge/notices.h"
#include "base/message_ids.h"
#include "base/packet.h"
#include "networksharing/share_controller.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr int kSessionStartTimeoutMs = 20000;
constexpr int kDefaultTunnelMtu = 1280;
// Statistics refresh the account data when the last refresh is at least this old.
constexpr int64_t kAccountingRefreshSeconds = 31;
constexpr int kUpdateNetworksDelayMs = 250;

}  // namespace

void Brevanto::OnTransportChannelStateChange() {
  const bool connected = transportChannel->HasConnections();
  // Read before updateStateToConnected starts the session statistics.
  const bool first_connection = connected && !transportChannel->SessionStarted();
  if (connected) {
    RTC_LOG(LS_INFO) << "BrevantoTransportChannel connected";
    if (tunManager && tunManager->GetState() == TunManager::CLOSED) {
      applyMtu(0);
      tunAttachError = tunManager->AttachToTun();
      if (api) api->ReportSystemError("");
    }
    if (tunAttachError != 0) {
      RTC_LOG(LS_ERROR) << "TUN adapter failed to open, disconnecting";
      if (api) api->SendConnectError(VPN_ADAPTER_ERROR, "{{SYSTEMERROR.GENERIC.VPNERR}}");
      shouldAutoConnect = false;
      addDisconnectEvent("TUNUNAVAILABLE", false, "", "daemon_vpn_adapter_error");
      PostToMain(MSG_DISCONNECT);
    } else {
      updateStateToConnected();
    }
  } else if (transportChannel->IsOverlimit()) {
    RTC_LOG(LS_INFO) << "Networks overlimit, keeping transport channel open";
    UpdateCurrentState(OVERLIMIT);
  } else {
    RTC_LOG(LS_INFO) << "State changed, giving some time to fully connect";
    if (current_state >= AUTO_CONNECTING && current_state != DISCONNECTING) UpdateCurrentState(CONNECTING);
    ClearFromMain(nullptr, MSG_SESSION_START_TIMEOUT);
    RTC_LOG(LS_INFO) << "Waiting " << kSessionStartTimeoutMs << " for connection to establish";
    PostToMain(MSG_SESSION_START_TIMEOUT, nullptr, kSessionStartTimeoutMs);
  }
  if (connectReportsEnabled && first_connection) {
    vpnServerCfg.connections.task.MarkComplete(tunAttachError != 0 ? VPN_ADAPTER_ERROR : OK_NO_ERROR);
    SendUlpMsg(ulp::ClientConnects::From(vpnServerCfg, transportChannel->GetConnectionUUID()));
  }
}

void Brevanto::OnDisconnectMessage(disconnect_message_type type) {
  RTC_LOG(LS_WARNING) << "Received tunnel disconnect message with type " << static_cast<int>(type);
  if (type == DISCONNECT_TIMEOUT) {
    addDisconnectEvent("TUNNELTIMEOUT", false, "", "daemon_tunnel_timeout");
  } else if (type == DISCONNECT_DEBUG) {
    shouldAutoConnect = false;
    addDisconnectEvent("DEBUG", false, "", "daemon_debug");
  }
  ClearFromMain(nullptr, MSG_DISCONNECT);
  PostToMain(MSG_DISCONNECT);
}

void Brevanto::OnTunnelConnectionStatsUpdated() {
  UpdateConnectionStats(false);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now - lastAccountingUpdate >= kAccountingRefreshSeconds) {
    lastAccountingUpdate = now;
    UpdateAccountingData(statsSubscribed, false);
  }
}

void Brevanto::OnTunnelStateChanged() {
  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  if (proxy && !proxy->getCurrentCaptiveInterface().empty()) {
    RTC_LOG(LS_INFO) << "Have captive network when tunnel state changed, trigger captive check";
    ClearFromMain(nullptr, MSG_CHECK_CAPTIVE_NETWORKS);
    PostToMain(MSG_CHECK_CAPTIVE_NETWORKS);
  }
  ClearFromMain(nullptr, MSG_UPDATE_NETWORKS);
  PostToMain(MSG_UPDATE_NETWORKS, nullptr, kUpdateNetworksDelayMs);
}

void Brevanto::OnOverlimit(const std::string& guid, const std::string& name, uint32_t limit_type,
                          const BrevantoDb::usageLimitData& usage) {
  RTC_LOG(LS_INFO) << "Received overlimit message for " << guid;
  setLocalProxySettings();
  BrevantoNetworkManager* networks = transportChannel->GetNetworkManager();
  const rtc::AdapterType type = networks ? networks->getAdapterType(guid) : rtc::ADAPTER_TYPE_UNKNOWN;
  if (type != rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT && type != rtc::ADAPTER_TYPE_NETWORKSHARE_HOST) {
    const Json::Value usage_json = usage.toJsonValue();
    if (api) api->NotifyOverlimit(guid, name, type, limit_type, usage_json);
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    sendPushNotificationForLimits(ToStr(type), Json::writeString(compact, usage_json).c_str());
    Json::Value notice(Json::objectValue);
    notice["guid"] = guid;
    notice["name"] = name;
    notice["adapterType"] = static_cast<int>(type);
    notice["rate"] = limit_type;
    notice["usage"] = usage_json;
    overlimitMessages.push_back(std::move(notice));
  }
  updateNetworkSharingNetworks();
}

void Brevanto::OnOverlimitChanged(const std::string& guid, bool over_limit) {
  if (!over_limit && current_state == OVERLIMIT) {
    RTC_LOG(LS_INFO) << "Network " << guid << " no longer overlimit and in OVERLIMIT state, reconnecting";
    PostToMain(MSG_RECONNECT);
  }
  setLocalProxySettings();
  updateNetworkSharingNetworks();
}

void Brevanto::OnMtuChange(unsigned long mtu) { applyMtu(mtu); }

void Brevanto::applyMtu(unsigned long mtu) {
  unsigned long value = mtu == 0 ? kDefaultTunnelMtu : mtu;
  const Json::Value jumbo = settings::Instance()->groupMember(keys::CONNECTION_SETTINGS, keys::JUMBOPACKETS);
  if (jumbo.isBool() && jumbo.asBool()) {
    // Jumbo packets suit stream connections, which cut records into full segments. A datagram
    // carries one tunnel packet: while datagrams carry the tunnel its packets fit their MTU,
    // unless that is below IPv6's 1280, which the device needs (the channel fragments then).
    const uint64_t datagram_mtu = transportChannel ? transportChannel->DatagramTunnelMtu() : 0;
    value = datagram_mtu >= static_cast<uint64_t>(kDefaultTunnelMtu) ? static_cast<unsigned long>(datagram_mtu)
                                                                      : Packet::JUMBO_MTU;
  }
  RTC_LOG(LS_INFO) << "setting mtu to " << value;
  if (tunManager) tunManager->AdjustMtu(static_cast<int>(value));
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    blocker->SetMaxMTU(static_cast<uint16_t>(value));
  }
}

void Brevanto::StoreConnectionFlag(const Json::StaticString& key, bool value) {
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& group = (*store)[keys::CONNECTION_SETTINGS];
    if (!group.isObject()) group = Json::Value(Json::objectValue);
    group[key] = value;
    store->save(false);
  }
  UpdateConnectionSettings();
}

void Brevanto::OnSetStartupConnect(rtc::Message* msg) {
  // The lock-down check of this message ran before it came here (RefusedAsLocked).
  auto* flag = dynamic_cast<BoolMessageData*>(msg->pdata);
  if (flag) StoreConnectionFlag(keys::CONNECTION_STARTUP_CONNECT, flag->data);
}

void Brevanto::OnSetDisconnectOnExit(rtc::Message* msg) {
  auto* flag = dynamic_cast<BoolMessageData*>(msg->pdata);
  if (flag) StoreConnectionFlag(keys::CONNECTION_DISCONNECT_ON_EXIT, flag->data);
}

void Brevanto::OnSignalPowerState(rtc::Message* msg) {
  auto* flag = dynamic_cast<BoolMessageData*>(msg->pdata);
  const bool plugged = flag && flag->data;
  if (plugged == powerPluggedIn) return;
  powerPluggedIn = plugged;
  RTC_LOG(LS_INFO) << "Got power state change to " << (plugged ? "plugged-in" : "on battery");
  if (plugged && shareController) shareController->discover(true);
}

}  // namespace brevanto
