// The engine's initialisation with its signal wiring, its orderly exit, and the deferred
// saving of the settings.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/api/websocket_server.h"
#include "app/connect/auto_connect.h"
#include "app/connect/location.h"
#include "app/engine/brevanto.h"
#include "app/hostbridge/host_bridge.h"
#include "app/packetpath/appmonitor.h"
#include "app/packetpath/packet_handler.h"
#include "app/packetpath/port_forward_helper.h"
#include "app/privacy/super_secure_helper.h"
#include "app/service/server_request.h"
#include "app/usage/brevanto_db.h"
#include "base/message_ids.h"
#include "base/packet.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "base/system_data.h"
#include "net/socketutil.h"
#include "networksharing/share_controller.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "route/routemanager.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_stats.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

// Delays of the deferred saves: a burst of changes is written once, this long after its
// first change...
constexpr int kSaveDelayMs = 3000;
// ...and the persistent copy follows this long after an internal change, or after
// kSaveDelayMs when the local API made the change. A change waits at most its delay, however
// many changes follow it: the settings file of a start is written within 3 s.
constexpr int kPersistentSaveDelayMs = 600000;

// How long a save waits: until `delay` after the first change it has not written yet.
int BoundedSaveDelay(int delay, int64_t first_unsaved_ms, int64_t now_ms) {
  return static_cast<int>(std::clamp<int64_t>(first_unsaved_ms + delay - now_ms, 0, delay));
}

// Event-log summaries kept while the settings name no other number (one file per day).
constexpr uint32_t kDefaultEventLogRetentionDays = 7;

// The local API's Host and Origin checks follow the stored switch, which is on unless the
// user turned it off.
void ApplyApiProtection(WebsocketServer* server) {
  if (server) server->setApiProtection(settings::Instance()->groupFlag(keys::PRIVACY_SETTINGS, keys::API_PROTECTION));
}

}  // namespace

std::string Brevanto::getFullVersionString() { return std::string(VERSION_STRING) + "." + BUILD_NUMBER; }

// The same text on every platform: the service keys its behaviour on it.
std::string Brevanto::GetUserAgentString() const { return "Brevanto/" + getFullVersionString() + " (iOS)"; }

void Brevanto::Initialize(bool app_reopen) {
  initialized = false;
  rtc::Thread* current = rtc::Thread::Current();
  if (!current) {
    RTC_LOG(LS_ERROR) << "Initialize needs a message-loop thread";
    return;
  }
  SetMainThread(current);
  current->SetDispatchWarningMs(50);
  RTC_LOG(LS_INFO) << "Main thread is 0x" << std::hex << reinterpret_cast<uintptr_t>(current);
  RTC_LOG(LS_INFO) << "Initializing Brevanto v" << getFullVersionString();

  Packet::UpdateJumboPacketSize();
  initializeObservers();
  addNetworkSSIDObserver();
  settings::overrideSaveHandler([this](bool now) { return SaveSettingsDeferred(now); });
  settings* store = settings::Instance();

  if (api) api->Initialize();
  // The engine is ready once its local API listens (an engine without one never is): a start
  // whose port cannot be bound is no start, and ends.
  if (apiServer) {
    apiServer->SetListenOutcome([current](bool listening, const std::string& error) {
      if (listening) {
        current->PostTask([] { signalDaemonIsReady(); });
      } else {
        RTC_LOG(LS_ERROR) << "The local API " << error << "; the engine ends";
        signalDaemonStartFailed(error);
      }
    });
    ApplyApiProtection(apiServer.get());
    RTC_LOG(LS_INFO) << "starting websockets server";
    apiServer->Start();
  }
  ReportCurrentState();

  if (shareController) {
    shareController->setSecureStorageProvider(this);
    shareController->setBaseApi(api.get());
    shareController->SignalNetworkSharingClientTunnelOpened.connect(this,
                                                                   &Brevanto::OnNetworkSharingClientTunnelOpened);
    shareController->SignalNetworkSharingClientTunnelClosed.connect(this,
                                                                   &Brevanto::OnNetworkSharingClientTunnelClosed);
  }

  // The engine's own sockets carry the mark that keeps them off the tunnel device.
  StartMarkingEngineSockets();
  tunManager->Initialize(current);
  setBridgeTunManager(tunManager);
  packetHandler->SetTunManager(tunManager);
  transportChannel->Initialize(&eventLogger);

  loadSettings(savedCredentialsFound);
  // Loading may have filled in or migrated the switch.
  ApplyApiProtection(apiServer.get());

  const std::string temporary_path = getTemporaryDataPath();
  cleanupOldLogs(temporary_path.c_str(), "summary", "txt", eventLogRetentionDays());
  eventLogger.Initialize(temporary_path, "summary", "txt");
  eventLogger.SetContext(Json::StaticString("state"), ToStr(current_state));
  eventLogger.SetContext(Json::StaticString("version"), VERSION_STRING);
  eventLogger.SignalCompleteEventLogs.connect(this, &Brevanto::OnCompleteEventLogs);

  {
    rtc::CritScope lock(&store->_lock);
    Json::Value& event_log_settings = (*store)[keys::EVENT_LOG_SETTINGS];
    if (!event_log_settings.isObject()) event_log_settings = Json::Value(Json::objectValue);
    std::vector<std::string> uploaded;
    const Json::Value listed = event_log_settings[keys::EVENT_LOG_SUCCESSFUL_UPLOADS];
    if (listed.isArray()) {
      for (const Json::Value& name : listed) {
        if (name.isString()) uploaded.push_back(name.asString());
      }
    }
    if (!uploaded.empty()) eventLogger.PruneUploadedFileList(uploaded);
    Json::Value kept(Json::arrayValue);
    for (const std::string& name : uploaded) kept.append(name);
    event_log_settings[keys::EVENT_LOG_SUCCESSFUL_UPLOADS] = kept;
    store->save(false);
  }

  RouteManager::SetMsgHandler(this);
  packetHandler->SetMainThread(current);
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    blocker->setMainThread(current);
    blocker->SetPacketMessageHandler(packetHandler);
    blocker->SignalLPDomainWatchlistHit.connect(this, &Brevanto::OnLPDomainWatchlistHit);
  }

  serverRequest->SetRequestUUID(transportChannel->GetConnectionUUID());

  BrevantoNetworkManager* network_manager = transportChannel->GetNetworkManager();
  transportChannel->SignalStateChange.connect(this, &Brevanto::OnTransportChannelStateChange);
  transportChannel->SignalConnectionStatsUpdated.connect(this, &Brevanto::OnTunnelConnectionStatsUpdated);
  transportChannel->SignalDisconnectMessage.connect(this, &Brevanto::OnDisconnectMessage);
  transportChannel->SignalTunnelStateChanged.connect(this, &Brevanto::OnTunnelStateChanged);
  transportChannel->SignalOverlimit.connect(this, &Brevanto::OnOverlimit);
  transportChannel->SignalMtuChanged.connect(this, &Brevanto::OnMtuChange);
  network_manager->SignalNetworkOverlimitChanged.connect(this, &Brevanto::OnOverlimitChanged);
  network_manager->SignalNetworksChanged.connect(this, &Brevanto::OnNetworksChanged);
  network_manager->SignalNetworkStatsChanged.connect(this, &Brevanto::OnNetworkStatsChanged);
  network_manager->GetNetworkStatsManager()->SignalStatResults.connect(this, &Brevanto::OnNetworkStatResults);
  transportChannel->SignalUsageUpdated.connect(this, &Brevanto::UpdateNetworkUsage);
  transportChannel->SignalLogStats.connect(this, &Brevanto::LogStats);
  network_manager->SignalShareNetworkSleeping.connect(this, &Brevanto::OnNetworkShareSleeping);

  packetHandler->SetTransportChannel(transportChannel);
  packetHandler->Initialize();
  packetHandler->SignalDnsStuck.connect(this, &Brevanto::OnDnsStuck);

  Json::Value traffic_rules;
  {
    rtc::CritScope lock(&store->_lock);
    if (store->isMember(keys::TRAFFIC_RULES)) traffic_rules = (*store)[keys::TRAFFIC_RULES];
  }
  packetHandler->GetFlowManager()->SetTrafficRules(traffic_rules);

  setUserAgent(GetUserAgentString().c_str());

  serverRequest->Initialize();
  serverRequest->SignalDirectoryList.connect(this, &Brevanto::OnDirectoryList);
  serverRequest->SignalUserObjectData.connect(this, &Brevanto::OnUserObjectData);
  serverRequest->SignalBrevantoObjectData.connect(this, &Brevanto::OnBrevantoObjectData);
  serverRequest->SignalLoginError.connect(this, &Brevanto::OnLoginError);
  serverRequest->SignalLoginSuccess.connect(this, &Brevanto::OnLoginSuccess);
  serverRequest->SignalServerAllocating.connect(this, &Brevanto::OnServerAllocating);
  serverRequest->SignalServerAllocated.connect(this, &Brevanto::OnServerAllocated);
  serverRequest->SignalServerAllocationError.connect(this, &Brevanto::OnServerAllocationError);
  serverRequest->SignalAccountDeleteResult.connect(this, &Brevanto::OnAccountDeleteResult);
  serverRequest->SignalSuccessfulDirectoryURL.connect(this, &Brevanto::OnSuccessfulDirectoryURL);
  serverRequest->SignalTeamSettings.connect(this, &Brevanto::ApplyTeamSettings);
  serverRequest->SignalVendorRemoteSettings.connect(this, &Brevanto::OnVendorRemoteSettings);
  serverRequest->SignalUserSuppressedMessageResult.connect(this, &Brevanto::OnUserSuppressedMessageResult);
  serverRequest->SignalAccountCheckResult.connect(this, &Brevanto::OnAccountCheckResult);
  serverRequest->SignalAccountCreateResult.connect(this, &Brevanto::OnAccountCreateResult);
  ServerRequest::SetNetworkManager(network_manager);
  serverRequest->SignalActivationCodeResult.connect(this, &Brevanto::OnActivationCodeResult);
  serverRequest->SignalDirectoryLocation.connect(this, &Brevanto::OnDirectoryLocation);
  serverRequest->SignalUlpNetStatSuccess.connect(this, &Brevanto::OnUlpNetStatSuccess);
  serverRequest->SignalGeoipComplete.connect(this, &Brevanto::OnGeoipComplete);
  serverRequest->SignalDynamicConnectionDataComplete.connect(this, &Brevanto::OnDynamicConnectionDataComplete);
  serverRequest->SignalCaptivityResults.connect(this, &Brevanto::OnCaptivityResults);
  serverRequest->SignalForcedNag.connect(this, &Brevanto::OnForcedNag);
  serverRequest->SignalServerRequestActive.connect(this, &Brevanto::OnServerRequestActive);
  serverRequest->SignalRemoteBypassList.connect(this, &Brevanto::OnRemoteBypassList);
  serverRequest->SignalFeatureFlagsResult.connect(this, &Brevanto::OnFeatureFlagsResult);
  serverRequest->SignalLogReportResult.connect(this, &Brevanto::OnLogReportResult);

  speedtest->SignalTestResult.connect(this, &Brevanto::OnSpeedtestResult);
  speedtest->SignalTestError.connect(this, &Brevanto::OnSpeedtestError);

  remoteConfig.Initialize();
  remoteConfig.SetNetworkManager(network_manager);

  if (!Location::Instance) Location::Instance = new Location(store);
  Location::Instance->SignalUserLocation.connect(this, &Brevanto::OnUserLocation);
  Location::Instance->SignalGeoipRequest.connect(this, &Brevanto::OnGeoipLocationRequest);

  store->SignalSavedSettings.connect(this, &Brevanto::OnSavedSettings);

  tunManager->LocateTun();
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
    blocker->Start(false, proxy ? proxy->getMode() : 0);
  }
  transportChannel->SetIceRole(cricket::ICEROLE_CONTROLLED);
  SuperSecureHelper::ApplyStatus();
  const Json::Value dns_servers = store->groupMember(keys::PRIVACY_SETTINGS, keys::DNS_ADDRESSES);
  transportChannel->SetDnsServers(dns_servers.isArray() ? dns_servers : Json::Value(Json::arrayValue));

  if (!store->groupFlag(keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT)) {
    shouldAutoConnect = false;
  }
  if (app_reopen) {
    RTC_LOG(LS_INFO) << "app reopen, not a startup: skipping startup connect";
    shouldAutoConnect = false;
  }
  // A user signed in before stays signed in: with saved credentials the first network signs
  // in again, or, when the saved token already made the engine signed in, connects as the
  // start-up connect decided.
  loginOnStartup = savedCredentialsFound;
  if (GetUserState() == LOGGED_IN && shouldAutoConnect) {
    pendingAutoConnect = true;
    pendingAutoConnectMethod = connectMethod;
  }

  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(true);
  proxy->SignalStateChange.connect(this, &Brevanto::OnProxyManagerStateChange);
  proxy->SignalNetworkChange.connect(this, &Brevanto::OnProxyNetworkChange);
  proxy->SignalNewStatsAvailable.connect(this, &Brevanto::OnNewProxyStatsAvailable);
  proxy->Initialize(network_manager);
  proxy->setBaseApi(api.get());

  disconnectTrackingEnabled = store->groupFlag(keys::DISCONNECT_TRACKING, keys::CT_ENABLED);

  // The device identifier is known from the start: the system's analytics record, checked
  // against the one in secure storage.
  setBaseAnalytics(systemdata_get_baseAnalytics(), true);

  WebsocketServer* server = apiServer.get();
  current->PostTask(
      [server, current] {
        RTC_LOG(LS_INFO) << "Initializing AppMonitor";
        if (AppMonitor* monitor = AppMonitor::pInstance_.load()) {
          monitor->Initialize(server, current);
          monitor->Start();
        }
      },
      RTC_FROM_HERE);

  const bool ip_leak_protection = isIPLeakProtectionEnabled();
  RTC_LOG(LS_INFO) << "STEALTH: IP Leak Protection at startup = " << (ip_leak_protection ? "true" : "false");
  if (ip_leak_protection) enableStealthProxy();

  initialized = true;
}

uint32_t Brevanto::eventLogRetentionDays() {
  const Json::Value retention =
      settings::Instance()->groupMember(keys::EVENT_LOG_SETTINGS, keys::EVENT_LOG_RETENTION_DAYS);
  return retention.isUInt() ? retention.asUInt() : kDefaultEventLogRetentionDays;
}

bool Brevanto::isIPLeakProtectionEnabled() {
  return settings::Instance()->groupFlag(keys::PRIVACY_SETTINGS, keys::PRIVACY_IPLEAK);
}

void Brevanto::Exit() {
  {
    rtc::CritScope lock(&stateLock);
    exiting = true;
  }
  RTC_LOG(LS_INFO) << "Brevanto object is now cleaning up";
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) blocker->Stop();
  PortForwardHelper::ClosePorts();
  transportChannel->Reset();
  transportChannel->GetNetworkManager()->StopUpdating();
  packetHandler->Cleanup();
  tunManager->Close(false);

  RTC_LOG(LS_INFO) << "Cleanup proxy during exit";
  if (std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false)) {
    proxy->cleanup();
    proxyproto::ProxyController::Destroy();
  }

  settings::Instance()->saveImmediate(std::string(), true);

  RTC_LOG(LS_INFO) << "Stopping server request threads";
  serverRequest->StopThreads();
  RTC_LOG(LS_INFO) << "Done stopping server request threads";
  RTC_LOG(LS_INFO) << "Stopping remote config request threads";
  remoteConfig.StopThreads();
  RTC_LOG(LS_INFO) << "Done stopping remote config threads";

  RTC_LOG(LS_INFO) << "Deleting autoconnect";
  autoConnect.reset();
  if (Location::Instance) {
    RTC_LOG(LS_INFO) << "Deleting location instance";
    delete Location::Instance;
    Location::Instance = nullptr;
  }
  // The controller's signals die with it, which disconnects the engine from them.
  shareController.reset();
  api.reset();

  RTC_LOG(LS_INFO) << "Closing event logger";
  eventLogger.Close();
  cryptoCleanup();
  if (AppMonitor* monitor = AppMonitor::pInstance_.load()) monitor->SignalBrevantoExited();
}

bool Brevanto::SaveSettingsDeferred(bool now) {
  BrevantoDb* db = BrevantoDb::_instance.load();
  if (!db) return false;
  // The flag belongs to the calling thread, so a save asked on "db" never sees what
  // "main" is handling; reading it needs no settings lock.
  const bool external = HandlingExternalMessage();
  rtc::Thread* db_thread = db->thread();
  db_thread->Clear(this, MSG_SAVE_SETTINGS);
  db_thread->Clear(this, MSG_SAVE_PERSISTENT_SETTINGS);
  if (external || now) db_thread->Clear(this, MSG_SAVE_PERSISTENT_SETTINGS_SOON);
  const int64_t now_ms = rtc::TimeMillis();
  int64_t first_unsaved = 0;
  int64_t first_unsaved_persistent = 0;
  {
    std::lock_guard<std::mutex> lock(unsavedLock);
    if (now) {
      firstUnsavedMs = 0;
      firstUnsavedPersistentMs = 0;
    } else {
      if (firstUnsavedMs == 0) firstUnsavedMs = now_ms;
      if (firstUnsavedPersistentMs == 0) firstUnsavedPersistentMs = now_ms;
      first_unsaved = firstUnsavedMs;
      first_unsaved_persistent = firstUnsavedPersistentMs;
    }
  }
  if (now) return settings::Instance()->saveAllImmediate();
  db_thread->PostDelayed(RTC_FROM_HERE, BoundedSaveDelay(kSaveDelayMs, first_unsaved, now_ms), this,
                         MSG_SAVE_SETTINGS);
  if (external) {
    db_thread->PostDelayed(RTC_FROM_HERE, BoundedSaveDelay(kSaveDelayMs, first_unsaved_persistent, now_ms), this,
                           MSG_SAVE_PERSISTENT_SETTINGS_SOON);
  } else {
    db_thread->PostDelayed(RTC_FROM_HERE,
                           BoundedSaveDelay(kPersistentSaveDelayMs, first_unsaved_persistent, now_ms), this,
                           MSG_SAVE_PERSISTENT_SETTINGS);
  }
  return true;
}

void Brevanto::OnSaveSettings(rtc::Message*) {
  {
    // What changes from here on waits for a save of its own.
    std::lock_guard<std::mutex> lock(unsavedLock);
    firstUnsavedMs = 0;
  }
  settings::Instance()->saveImmediate(std::string(), true);
}

void Brevanto::OnSavePersistentSettings(rtc::Message*) {
  {
    std::lock_guard<std::mutex> lock(unsavedLock);
    firstUnsavedPersistentMs = 0;
  }
  settings::Instance()->savePersistent();
}

}  // namespace brevanto
