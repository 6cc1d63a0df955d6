// The engine object: construction of its components, their tear-down, and the small
// interfaces it serves to components.

#include "app/engine/brevanto.h"

#include "app/api/brevanto_api.h"
#include "app/api/websocket_server.h"
#include "app/connect/auto_connect.h"
#include "app/connect/location.h"
#include "app/engine/component_factory.h"
#include "app/engine/post.h"
#include "app/hostbridge/host_bridge.h"
#include "app/packetpath/appmonitor.h"
#include "app/packetpath/packet_handler.h"
#include "app/packetpath/port_forward_helper.h"
#include "app/service/server_request.h"
#include "app/usage/brevanto_db.h"
#include "app/usage/disconnect_reason_store.h"
#include "base/process_paths.h"
#include "networksharing/share_controller.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "speedtest/speedtest.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/engine_message_poster.h"
#include "webrtc/usage_limit_database.h"

namespace brevanto {

std::atomic<Brevanto*> Brevanto::pInstance_{nullptr};

Brevanto::Brevanto(const std::string& listen_address, uint16_t api_port, uint16_t sharing_port,
                   EngineComponentFactory* factory)
    : connectMethod(AutoConnect::METHOD_STARTUP) {
  remoteConfig.SetSecureStorageProvider(this);
  referrerData["source"] = "";
  referrerData["medium"] = "";
  referrerData["term"] = "";
  referrerData["content"] = "";
  referrerData["campaign"] = "";

  // The adapter manager's messages reach the engine's loop, and are dropped while none runs.
  SetEngineMessagePoster(&brevanto::PostToMain, &brevanto::ClearFromMain);
  EngineComponentFactory default_factory;
  EngineComponentFactory& components = factory ? *factory : default_factory;
  transportChannel = components.CreateTransportChannel();
  tunManager = components.CreateTunManager();
  packetHandler = components.CreatePacketHandler();
  serverRequest = components.CreateServerRequest();
  if (serverRequest) serverRequest->SetEngine(this);
  autoConnect = components.CreateAutoConnect(this);
  speedtest = components.CreateSpeedtest();
  components.InitUsageDatabase();
  // The database serves the adapter manager's data limits, the disconnect reasons and the
  // disconnect reports; the engine withdraws it before it closes it.
  if (BrevantoDb* db = BrevantoDb::_instance.load()) {
    UsageLimitDatabase::Install(db->usageLimits());
    setDisconnectReasonStore(std::shared_ptr<DisconnectReasonStore>(std::shared_ptr<void>(), db));
    SetSessionReportSource(db);
    if (serverRequest) serverRequest->SetSessionReportSource(db);
  }
  packetfiltering::AppBlocker::Instance = components.CreateAppBlocker();
  packetfiltering::AppBlocker::blockReportSink.store(&Brevanto::NotifyCurrentEngineOfAppBlock);
  apiServer = components.CreateApiServer(listen_address, api_port, getResourcePath());
  if (!AppMonitor::pInstance_.load()) {
    RTC_LOG(LS_INFO) << "Creating new AppMonitor instance";
    AppMonitor::pInstance_.store(components.CreateAppMonitor());
  } else {
    RTC_LOG(LS_ERROR) << "Trying to create AppMonitor instance when one already exists";
  }
  api = components.CreateApi();
  shareController = components.CreateShareController(rtc::Thread::Current(), sharing_port);
}

Brevanto::~Brevanto() {
  // No deferred save may reach an engine that is going away, nor a save made elsewhere post
  // its last-used settings write after the database thread is drained below.
  settings::overrideSaveHandler(settings::SaveHandler());
  if (initialized) settings::Instance()->SignalSavedSettings.disconnect(this);
  // The service threads enrich their requests from this object's members: they stop before
  // any member goes.
  if (serverRequest) serverRequest->StopThreads();
  // A message of this engine that the database thread runs or has queued (a last-used settings
  // write reads the location and the account) ends while every member is still here; whatever
  // a late save queued after that is dropped.
  if (BrevantoDb* db = BrevantoDb::_instance.load()) {
    db->thread()->BlockingCall([] {});
    db->thread()->Clear(this);
  }
  delete Location::Instance;
  Location::Instance = nullptr;
  setBridgeTunManager(nullptr);
  if (tunManager && tunManager->GetState() != TunManager::CLOSED) tunManager->Close(false);
  transportChannel.reset();

  AppMonitor* monitor = AppMonitor::pInstance_.load();
  if (monitor) monitor->ThreadStop();
  RTC_LOG(LS_INFO) << "AppMonitor thread cleaned up";
  if (monitor) {
    RTC_LOG(LS_INFO) << "Deleting AppMonitor instance";
    AppMonitor::pInstance_.store(nullptr);
    delete monitor;
  } else {
    RTC_LOG(LS_ERROR) << "Trying to delete AppMonitor instance when it doesn't exist";
  }
  RTC_LOG(LS_INFO) << "Deleting the websocket server";
  apiServer.reset();

  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    blocker->Stop();
    packetfiltering::AppBlocker::Instance = nullptr;
    delete blocker;
  }
  proxyproto::ProxyController::Destroy();
  PortForwardHelper::ClosePorts();

  RTC_LOG(LS_INFO) << "Setting Brevanto pInstance to NULL";
  ClearInstance();

  rankedServers.reset();
  if (BrevantoDb* db = BrevantoDb::_instance.load()) {
    if (UsageLimitDatabase::Instance() == db->usageLimits()) UsageLimitDatabase::Install(nullptr);
    if (disconnectReasonStore().get() == db) setDisconnectReasonStore(nullptr);
    if (serverRequest) serverRequest->SetSessionReportSource(nullptr);
    SetSessionReportSource(nullptr);
  }
  BrevantoDb::Deinit();
}

bool Brevanto::IsSleeping() const {
  rtc::CritScope lock(&stateLock);
  return sleeping;
}

void Brevanto::SetIsSleeping(bool is_sleeping) {
  rtc::CritScope lock(&stateLock);
  sleeping = is_sleeping;
}

UserState Brevanto::GetUserState() const {
  rtc::CritScope lock(&stateLock);
  return current_state;
}

void Brevanto::ReportGeneratedLogs() {
  if (!api) return;
  RTC_LOG(LS_INFO) << "Reporting generated logs";
  api->ReportGeneratedLogs();
}

bool Brevanto::IsExiting() const {
  rtc::CritScope lock(&stateLock);
  return exiting;
}

void Brevanto::PostToMainThread(const webrtc::Location& posted_from, rtc::MessageHandler* handler, uint32_t id,
                                std::unique_ptr<rtc::MessageData> data, int32_t delay_ms) {
  PostToMainImpl(posted_from, handler, id, std::move(data), delay_ms);
}

void Brevanto::ClearFromMainThread(rtc::MessageHandler* handler, uint32_t id) { ClearFromMain(handler, id); }

std::string Brevanto::GetDirectoryGatewayUri() {
  rtc::CritScope lock(&stateLock);
  return directoryGatewayUri;
}

std::string Brevanto::GetDirectoryOverrideUrl() {
  rtc::CritScope lock(&stateLock);
  return directoryOverrideUrl;
}

}  // namespace brevanto
