// Leaving a tunnel: the disconnect itself, the retry policy, the disconnect records that
// explain every drop, and the messages that end or restart a tunnel (session-start timeout,
// user, server and torrent disconnects, reconnect, resume from sleep). On "main".

#include <ctime>
#include <memory>
#include <string>

#include "app/api/brevanto_api.h"
#include "app/connect/auto_connect.h"
#include "app/engine/brevanto.h"
#include "app/packetpath/packet_handler.h"
#include "app/packetpath/port_forward_helper.h"
#include "app/usage/disconnect_reason_store.h"
#include "base/bonding_mode_ids.h"
#include "base/message_ids.h"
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

constexpr int kDisconnectSessionStartTimeoutMs = 20000;
// A session whose server was heard from more recently than this survives a sleep.
constexpr int64_t kResumeServerContactMs = 880000;
// A connecting attempt without a session survives a sleep shorter than this.
constexpr uint64_t kResumeConnectingSleepMs = 20000;
// The delay table of sign-in and connect retries has this many entries.
constexpr int32_t kLastRetryStep = 14;
constexpr char kHostUnspecified[] = "host_unspecified";

const char* BoolText(bool value) { return value ? "true" : "false"; }

// An allowance counter of the "accounting" object; missing or not a whole number counts as 0.
int64_t Counter(const Json::Value& accounting, const char* key) {
  if (!accounting.isObject()) return 0;
  const Json::Value& value = accounting[key];
  return value.isInt64() ? value.asInt64() : 0;
}

std::string AccountingText(const Json::Value& object, const char* key) {
  if (!object.isObject()) return std::string();
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

void Brevanto::addDisconnectEvent(const std::string& reason, bool forced, const std::string& session_uuid,
                                  const std::string& extended_reason) {
  if (!forced && current_state != CONNECTING && current_state != CONNECTED && current_state != OVERLIMIT &&
      session_uuid.empty()) {
    return;
  }
  Json::Value event(Json::objectValue);
  event["disconnectReason"] = reason;
  event["sessionUUID"] =
      !session_uuid.empty() ? session_uuid : (transportChannel ? transportChannel->GetConnectionUUID() : std::string());
  if (!extended_reason.empty()) event["extendedDisconnectReason"] = extended_reason;
  RTC_LOG(LS_INFO) << "recording disconnect event " << reason << " (" << extended_reason << ") for session "
                   << event["sessionUUID"].asString();
  Json::Value events(Json::arrayValue);
  events.append(std::move(event));
  PostToMain(MSG_REPORT_EXTERNAL_DISCONNECT_EVENTS, std::make_unique<JsonResultMsgData>(std::move(events)));
}

void Brevanto::Disconnect(bool retrying) {
  RTC_LOG(LS_INFO) << "Brevanto Disconnect, current_state = " << ToStr(current_state);
  if (current_state <= LOGGED_IN) {
    RTC_LOG(LS_INFO) << "nothing to disconnect from";
    if (!retrying) ReportCurrentState();
    return;
  }
  PostToMain(MSG_SET_CPLOGIN_DISABLE);
  ClearFromMain(nullptr, MSG_TORRENT_DISCONNECT);

  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (store->isMember(keys::ACCOUNTING_DATA) && !(*store)[keys::ACCOUNTING_DATA].isNull()) {
      Json::Value accounting = (*store)[keys::ACCOUNTING_DATA];
      if (!accounting.isObject()) accounting = Json::Value(Json::objectValue);
      // The session's bytes are folded in once: the channel's count starts again from 0, so
      // neither a later fold nor a live usage read adds them a second time.
      const uint64_t session_bytes = transportChannel ? transportChannel->GetAccountingTotalUsage() : 0;
      if (transportChannel) transportChannel->ResetAccountingTotalUsage();
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      accounting["bytesUsed"] = static_cast<Json::Int64>(Counter(accounting, "bytesUsed") + static_cast<int64_t>(session_bytes));
      accounting["minutesUsed"] =
          static_cast<Json::Int64>(Counter(accounting, "minutesUsed") + (now - accountingStartTime) / 60);
      accountingStartTime = now;
      RTC_LOG(LS_INFO) << "set accounting data in Disconnect to " << AccountingText(accounting, "email");
      (*store)[keys::ACCOUNTING_DATA] = std::move(accounting);
      store->save(false);
    }
  }

  UpdateCurrentState(DISCONNECTING);
  // Read before the reset, which drops the channel's connection chooser.
  const std::string chooser = transportChannel ? transportChannel->GetConnectionChooserTypeStr() : std::string();
  if (transportChannel) {
    transportChannel->SendDisconnectMessage(DISCONNECT_CLIENT);
    transportChannel->Reset();
  }
  if (packetHandler) {
    packetHandler->ClearFlows();
    packetHandler->ResetStats();
  }
  if (std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false)) {
    proxy->ResetStats();
  }
  // The streaming modes publish their last figures once more as the tunnel goes.
  if (chooser == STREAMING_ID || chooser == REDUNDANT_ID) UpdateStreamingStats(true);
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) blocker->Stop();
  PortForwardHelper::ClosePorts();

  ClearFromMain(nullptr, MSG_SESSION_START_TIMEOUT);
  if (!isIPLeakProtectionEnabled() && tunManager) tunManager->Close(false);

  testingSpeed = 0;
  ClearFromMain(nullptr, MSG_EXT_SPEEDTEST_TIMEOUT);
  if (transportChannel) transportChannel->SetSpeedTestingInterface("");

  if (!retrying) {
    RTC_LOG(LS_INFO) << "setting to logged in state from Disconnect";
    UpdateCurrentState(LOGGED_IN);
  }
  rtc::CritScope lock(&connectionStatsLock);
  currentConnectionStats = Json::Value(Json::objectValue);
}

void Brevanto::disconnectWithoutReconnect(const std::string& reason, const std::string& extended_reason) {
  shouldAutoConnect = false;
  connectMethod = AutoConnect::METHOD_BYSETTING;
  ClearFromMain(nullptr, MSG_AUTO_CONNECT);
  if (current_state == AUTO_CONNECTING) {
    if (autoConnect) autoConnect->cancel(false);
    ClearFromMain(nullptr, MSG_AUTO_CONNECT_LAST);
    RTC_LOG(LS_INFO) << "setting to logged in state from doAutoConnect: disconnectWithoutReconnect";
    UpdateCurrentState(LOGGED_IN);
    return;
  }
  addDisconnectEvent(reason, false, "", extended_reason);
  Disconnect(false);
}

bool Brevanto::doConnectRetry(int step, int max_retries) {
  if (rankedServers && !rankedServers->empty()) rankedServers->erase(rankedServers->begin());
  if (loginRequestPending) {
    RTC_LOG(LS_INFO) << "doConnectRetry: login request pending, do not continue with connect";
  } else {
    if (current_state >= LOGGED_IN && checkAutoConnectFallback()) return true;
    if (max_retries >= 0 && loginConnectTimeoutStep >= max_retries) {
      RTC_LOG(LS_INFO) << "doConnectRetry: max retries reached, giving up";
      shouldAutoConnect = false;
    } else {
      loginConnectTimeoutStep = std::min(loginConnectTimeoutStep + step, kLastRetryStep);
      setupNextLoginConnect();
    }
  }
  if (current_state >= AUTO_CONNECTING) {
    RTC_LOG(LS_INFO) << "setting to logged in state from doConnectRetry";
    UpdateCurrentState(LOGGED_IN);
  } else if (current_state == LOGGING_IN) {
    RTC_LOG(LS_INFO) << "setting to logged out state from doConnectRetry";
    UpdateCurrentState(LOGGED_OUT);
  }
  return false;
}

void Brevanto::OnSessionStartTimeout(rtc::Message*) {
  if (!transportChannel || transportChannel->HasConnections()) return;
  RTC_LOG(LS_INFO) << "Reached MSG_SESSION_START_TIMEOUT, disconnecting";
  PostCaptiveCheckIfSingleNetwork();
  if (api) api->SendConnectError(NETWORK_ERROR, "{{SERVERREQ.CONNECT.TIMEOUT}}");

  if (!transportChannel->SessionStarted()) {
    if (connectReportsEnabled) {
      if (!vpnServerCfg.allocation.task.IsComplete()) {
        vpnServerCfg.connections = ulp::VpnServerConnections();
        vpnServerCfg.allocation.task.MarkComplete(NETWORK_ERROR);
      } else {
        vpnServerCfg.connections.task.MarkComplete(NETWORK_ERROR);
      }
      SendUlpMsg(ulp::ClientConnects::From(vpnServerCfg, transportChannel->GetConnectionUUID()));
    }
    addDisconnectEvent("STARTTIMEOUT", false, "", "daemon_start_timeout");
  } else {
    int64_t bytes_used = 0, minutes_used = 0, bytes_avail = 0, minutes_avail = 0;
    {
      settings* store = settings::Instance();
      rtc::CritScope lock(&store->_lock);
      const Json::Value accounting = store->isMember(keys::ACCOUNTING_DATA) ? (*store)[keys::ACCOUNTING_DATA] : Json::Value();
      bytes_used = Counter(accounting, "bytesUsed") + static_cast<int64_t>(transportChannel->GetAccountingTotalUsage());
      minutes_used = Counter(accounting, "minutesUsed") +
                     (static_cast<int64_t>(std::time(nullptr)) - accountingStartTime) / 60;
      bytes_avail = Counter(accounting, "bytesAvail");
      minutes_avail = Counter(accounting, "minutesAvail");
    }
    BrevantoNetworkManager* networks = transportChannel->GetNetworkManager();
    if ((bytes_avail > 0 && bytes_used >= bytes_avail) || (minutes_avail > 0 && minutes_used > minutes_avail)) {
      addDisconnectEvent("OVERQUOTA", true, "", "daemon_overquota");
    } else if (IsSleeping()) {
      addDisconnectEvent("SLEEP", true, "", "daemon_sleep_idle_detected");
    } else if (networks && networks->NumberAvailableNetworks() > 0) {
      addDisconnectEvent("CONNECTIVITY", true, "", "daemon_connectivity");
    } else {
      addDisconnectEvent("AIRPLANE", true, "", "daemon_airplane");
    }
  }
  Disconnect(true);
  doConnectRetry(1, -1);
}

void Brevanto::OnDisconnectRequest(rtc::Message*) {
  RTC_LOG(LS_INFO) << "Got a disconnect message";
  Disconnect(false);
}

void Brevanto::OnReconnect(rtc::Message*) {
  RTC_LOG(LS_INFO) << "Got reconnect message";
  addDisconnectEvent("SETTINGCHANGERECONNECT", false, "", "daemon_setting_change_reconnect");
  Disconnect(false);
}

void Brevanto::OnServerDisconnect(rtc::Message* msg) {
  RTC_LOG(LS_INFO) << "Got a disconnect message from user";
  userRequestedDisconnect = true;
  auto* given = dynamic_cast<StringMessageData*>(msg->pdata);
  const std::string extended = given && !given->data.empty() ? given->data : kHostUnspecified;
  disconnectWithoutReconnect("USERINITIATED", extended);
}

void Brevanto::OnTorrentDisconnect(rtc::Message*) {
  RTC_LOG(LS_INFO) << "Got a delayed torrent disconnect message, handling as user disconnect";
  // The first two torrent disconnects of a run still reconnect by themselves.
  if (torrentDisconnectCount++ >= 2) shouldAutoConnect = false;
  addDisconnectEvent("TORRENT", false, "", "daemon_torrent");
  PostToMain(MSG_DISCONNECT);
}

void Brevanto::OnRequestDisconnectReason(rtc::Message* msg) {
  // Only a text record names a session; anything else asks for the most recent one.
  auto* given = dynamic_cast<StringMessageData*>(msg->pdata);
  const std::string uuid = given ? given->data : std::string();
  std::shared_ptr<DisconnectReasonStore> store = disconnectReasonStore();
  if (!store) {
    RTC_LOG(LS_WARNING) << "No disconnect reasons are kept, cannot report one";
    return;
  }
  const Json::Value reason = store->getDisconnectReason(uuid);
  if (api) api->ReportLastDisconnectReason(reason);
}

void Brevanto::OnSleepResume(rtc::Message* msg) {
  auto* given = dynamic_cast<UInt64MessageData*>(msg->pdata);
  const uint64_t asleep_ms = given ? given->data : 0;
  if (packetHandler) packetHandler->OnSleepResume(static_cast<int>(asleep_ms / 1000));
  if (tunManager) tunManager->CheckPacketsAvailable();
  if (!transportChannel) return;

  const bool had_session = transportChannel->SessionStarted();
  const int64_t since_contact = transportChannel->MsSinceServerContact();
  const bool recent = since_contact < kResumeServerContactMs;
  bool active = false;
  if (current_state == CONNECTED || current_state == OVERLIMIT) {
    active = true;
  } else if (current_state != DISCONNECTING) {
    active = transportChannel->HasConnections();
  }

  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  if (proxy && proxy->getMode() == proxyproto::PROXY_ALL) {
    RTC_LOG(LS_INFO) << "Resuming from sleep in local proxy mode, not reconnecting";
    return;
  }
  if (had_session && recent && active) {
    RTC_LOG(LS_INFO) << "Resuming connection after sleep, last heard from server " << since_contact << "ms ago";
    transportChannel->ResumeConnection();
    return;
  }
  bool drop = false;
  if (current_state == CONNECTING && had_session && recent) {
    RTC_LOG(LS_INFO) << "Allowing reconnect to existing session to continue, last heard from server "
                     << since_contact << "ms ago";
    ClearFromMain(nullptr, MSG_SESSION_START_TIMEOUT);
    PostToMain(MSG_SESSION_START_TIMEOUT, nullptr, kDisconnectSessionStartTimeoutMs);
    return;
  }
  if (current_state == CONNECTING && !had_session) {
    if (asleep_ms < kResumeConnectingSleepMs) {
      RTC_LOG(LS_INFO) << "Allowing connection to continue";
      return;
    }
    drop = true;
  }
  if (!drop && current_state == AUTO_CONNECTING) {
    RTC_LOG(LS_INFO) << "Cancelling autoconnect that spans sleep";
    if (autoConnect) autoConnect->cancel(false);
    UpdateCurrentState(LOGGED_IN);
    return;
  }
  if (!drop && current_state <= LOGGED_IN) {
    RTC_LOG(LS_INFO) << "Resuming from sleep in state " << ToStr(current_state)
                     << ", shouldAutoConnect = " << BoolText(shouldAutoConnect);
    if (shouldAutoConnect && current_state == LOGGED_IN) PostToMain(MSG_AUTO_CONNECT_LAST);
    return;
  }
  RTC_LOG(LS_INFO) << "Disconnecting on resume from sleep, had session = " << BoolText(had_session)
                   << ", last heard from server " << since_contact << "ms ago";
  addDisconnectEvent("SLEEP", true, "", "daemon_sleep_resume_disconnect");
  Disconnect(false);
}

}  // namespace brevanto
