#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/jsonutil.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "app/hostbridge/host_bridge.h"
#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/connection/event_parsing.h"
#include "clientsdk/records/raw_value.h"
#include "clientsdk/records/websocket_message_handler.h"
#include "clientsdk/sharing/net_browser.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

// The event handlers and their registration.
namespace brevanto::client {
namespace {

constexpr char kCurrentState[] = "report_current_state";
constexpr char kConnectedServer[] = "report_connected_server";
constexpr char kConnectError[] = "report_connect_error";
constexpr char kLoginError[] = "report_login_error";
constexpr char kAccountingData[] = "report_accounting_data";
constexpr char kActivationCode[] = "report_activation_code";
constexpr char kVersionData[] = "report_version_data";
constexpr char kNetworkOverLimit[] = "report_network_overlimit";
constexpr char kNag[] = "report_nag";
constexpr char kDisconnectReason[] = "report_disconnect_reason";
constexpr char kTorrentUse[] = "report_torrent_use";
constexpr char kDirectory[] = "report_directory";
constexpr char kDirectorySettings[] = "report_directory_settings";
constexpr char kConnectionSettings[] = "report_connection_settings";
constexpr char kSettingsError[] = "report_settings_error";
constexpr char kPrivacySettings[] = "report_privacy_settings";
constexpr char kStreamingSettings[] = "report_streaming_settings";
constexpr char kServerSettings[] = "report_server_settings";
constexpr char kFirewallSettings[] = "report_firewall_settings";
constexpr char kLocalProxySettings[] = "report_localproxy_settings";
constexpr char kWatchListHit[] = "report_localproxy_domainwatchlist_hit";
constexpr char kVendorLocalSettings[] = "report_vendor_local_settings";
constexpr char kVendorRemoteSettings[] = "report_vendor_remote_settings";
constexpr char kVendorUserData[] = "report_vendor_user_data";
constexpr char kLogSettings[] = "report_log_settings";
constexpr char kTrafficRules[] = "report_traffic_rules";
constexpr char kCaptiveNetworks[] = "report_captive_networks";
constexpr char kIspActions[] = "report_isp_actions";
constexpr char kFeatureFlags[] = "report_feature_flags";
constexpr char kDevSettings[] = "report_dev_settings";
constexpr char kRequestPostData[] = "report_request_post_data";
constexpr char kSafeBrowsingSettings[] = "report_safe_browsing_settings";
constexpr char kSafeBrowsingStats[] = "report_safe_browsing_stats";
constexpr char kSafeBrowsingLookupError[] = "report_safe_browsing_lookup_error";
constexpr char kSafeBrowsingConnectError[] = "report_safe_browsing_connect_error";
constexpr char kSafeBrowsingBlock[] = "report_safe_browsing_block";
constexpr char kSafeBrowsingTokenRefresh[] = "request_safe_browsing_refresh_token";
constexpr char kSafeBrowsingMessage[] = "report_msg_from_safebrowsing";
constexpr char kNetworks[] = "report_networks";
constexpr char kConnectionStats[] = "report_connection_stats";
constexpr char kHistoricConnectionStats[] = "report_historic_connection_stats";
constexpr char kSessionStats[] = "report_session_stats";
constexpr char kStreamingStats[] = "report_streaming_stats";
constexpr char kShareNewPeer[] = "report_networksharing_new_peer_available";
constexpr char kShareAuthRequest[] = "report_networkshare_auth_request";
constexpr char kSharesAvailable[] = "report_networksharing_sharesavailable";
constexpr char kShareSettings[] = "report_networksharing_settings";
constexpr char kShareDiscovery[] = "report_networksharing_discovery";
constexpr char kSharePeerStatus[] = "report_networksharing_peer_status_change";
constexpr char kShareResolveAgain[] = "report_networksharing_remove_from_service_cache";
constexpr char kGeneratedLogs[] = "report_generated_logs";
constexpr char kLogResult[] = "report_log_result";
constexpr char kSpeedTestResults[] = "report_speedtest_results";
constexpr char kStartExtSpeedTest[] = "start_ext_speed_test";
constexpr char kStartExtStreamTest[] = "start_ext_stream_test";
constexpr char kCancelExtSpeedTest[] = "cancel_ext_speed_test";
constexpr char kClearSettings[] = "report_clear_settings";
constexpr char kExtensionVersion[] = "report_extension_version";
constexpr char kKestoranStats[] = "kestoran_report_stats";
constexpr char kKestoranSettings[] = "kestoran_report_settings";

// Notifications for the application; the object is compact JSON.
constexpr char kRawAccountingNotification[] = "rawAccounting";
constexpr char kShowPopoverNotification[] = "showPopover";
constexpr char kCrashwatchNotification[] = "crashwatchSettingsUpdated";
constexpr char kDevSettingsNotification[] = "reportDevSettings";
constexpr char kRequestPostDataNotification[] = "reportRequestPostData";
constexpr char kNewPeerNotification[] = "reportNetworkShareNewPeerAvailable";
constexpr char kAuthRequestNotification[] = "reportNetworkShareAuthRequest";
constexpr char kSharesAvailableNotification[] = "reportNetworkShareAvailablePeers";

void Log(const std::string& line) { foundation::SystemLog::write(line); }

struct Registration {
  const char* type;
  void (BrevantoHandler::*handler)(const std::string& type, const Json::Value& payload);
};

// In registration order.
constexpr Registration kRegistrations[] = {
    {kWatchListHit, &BrevantoHandler::localproxyDomainWatchListHit},
    {kFirewallSettings, &BrevantoHandler::firewallSettingsReported},
    {kVendorRemoteSettings, &BrevantoHandler::vendorRemoteSettingReported},
    {kVendorLocalSettings, &BrevantoHandler::vendorLocalSettingReported},
    {kSettingsError, &BrevantoHandler::settingErrorReported},
    {kCurrentState, &BrevantoHandler::stateReported},
    {kConnectedServer, &BrevantoHandler::connectedServerReported},
    {kConnectionSettings, &BrevantoHandler::connectionSettingsReported},
    {kDirectory, &BrevantoHandler::directoryReported},
    {kSessionStats, &BrevantoHandler::sessionStatsReported},
    {kConnectionStats, &BrevantoHandler::connectionStatsReported},
    {kVersionData, &BrevantoHandler::version},
    {kLoginError, &BrevantoHandler::loginErrorReported},
    {kConnectError, &BrevantoHandler::connectErrorReported},
    {kNetworks, &BrevantoHandler::networksReported},
    {kHistoricConnectionStats, &BrevantoHandler::historicConnectionStatsReported},
    {kAccountingData, &BrevantoHandler::accountingDataReported},
    {kGeneratedLogs, &BrevantoHandler::logsGenerated},
    {kNetworkOverLimit, &BrevantoHandler::networkOverLimit},
    {kNag, &BrevantoHandler::nagReported},
    {kPrivacySettings, &BrevantoHandler::privacySettingsReported},
    {kTorrentUse, &BrevantoHandler::torrentUseReported},
    {kDirectorySettings, &BrevantoHandler::directoryResultReported},
    {kStreamingStats, &BrevantoHandler::streamStatsReported},
    {kVendorUserData, &BrevantoHandler::vendorDataReported},
    {kLocalProxySettings, &BrevantoHandler::localProxySettingsUpdated},
    {kSafeBrowsingSettings, &BrevantoHandler::safeBrowsingReported},
    {kSafeBrowsingStats, &BrevantoHandler::safeBrowsingStatsReported},
    {kSafeBrowsingLookupError, &BrevantoHandler::safeBrowsingErrorReported},
    {kDisconnectReason, &BrevantoHandler::disconnectReasonReported},
    {kLogSettings, &BrevantoHandler::logSettingsReported},
    {kSafeBrowsingConnectError, &BrevantoHandler::safeBrowsingConnectErrorReported},
    {kSafeBrowsingBlock, &BrevantoHandler::safeBrowsingBlockReported},
    {kClearSettings, &BrevantoHandler::clearSettingsReported},
    {kExtensionVersion, &BrevantoHandler::extensionVersionReported},
    {kStreamingSettings, &BrevantoHandler::streamingSettingsReported},
    {kSpeedTestResults, &BrevantoHandler::speedTestResultsReported},
    {kServerSettings, &BrevantoHandler::serverSettingsReported},
    {kCaptiveNetworks, &BrevantoHandler::captiveNetworksReported},
    {kSafeBrowsingTokenRefresh, &BrevantoHandler::requestedSafeBrowsingTokenRefresh},
    {kRequestPostData, &BrevantoHandler::reportRequestPostData},
    {kSafeBrowsingMessage, &BrevantoHandler::reportMsgFromSafeBrowsing},
    {kLogResult, &BrevantoHandler::reportLogResult},
    {kFeatureFlags, &BrevantoHandler::reportFeatureFlags},
    {kShareNewPeer, &BrevantoHandler::reportNetworkShareNewPeerAvailable},
    {kShareAuthRequest, &BrevantoHandler::reportNetworkShareAuthRequest},
    {kSharesAvailable, &BrevantoHandler::reportNetworkShareAvailablePeers},
    {kShareSettings, &BrevantoHandler::reportNetworkShareSettings},
    {kShareDiscovery, &BrevantoHandler::reportNetworkShareDiscovery},
    {kSharePeerStatus, &BrevantoHandler::reportNetworkSharePeerStatusChange},
    {kShareResolveAgain, &BrevantoHandler::reportNetworkShareResolveAgain},
    {kActivationCode, &BrevantoHandler::reportActivationCode},
    {kDevSettings, &BrevantoHandler::reportDevSettings},
    {kKestoranStats, &BrevantoHandler::postKestoranStats},
    {kKestoranSettings, &BrevantoHandler::postKestoranSettings},
    {kStartExtSpeedTest, &BrevantoHandler::reportStartExtSpeedTest},
    {kStartExtStreamTest, &BrevantoHandler::reportStartExtStreamTest},
    {kCancelExtSpeedTest, &BrevantoHandler::reportCancelExtSpeedTest},
    {kTrafficRules, &BrevantoHandler::trafficRulesReported},
    {kIspActions, &BrevantoHandler::ispActionsReported},
};

}  // namespace

void BrevantoHandler::registerAllCallBacks() {
  for (const Registration& registration : kRegistrations) {
    registerCallBacks(registration.type, [this, handler = registration.handler](const std::string& type,
                                                                              const Json::Value& payload) {
      (this->*handler)(type, payload);
    });
  }
}

// Posted on the parse queue.
void BrevantoHandler::postKestoranStats(const std::string&, const Json::Value& payload) {
  center_.Post(kKestoranStatsNotification, CompactJsonText(payload));
}

void BrevantoHandler::postKestoranSettings(const std::string&, const Json::Value& payload) {
  center_.Post(kKestoranSettingsNotification, CompactJsonText(payload));
}

void BrevantoHandler::toDelegate(std::function<void(BrevantoHandler& handler, BrevantoDelegate* delegate)> job) {
  onLoop([job = std::move(job)](BrevantoHandler& handler) {
    const std::shared_ptr<BrevantoDelegate> delegate = handler.delegate();
    job(handler, delegate.get());
  });
}

void BrevantoHandler::toSbDelegate(std::function<void(SafeBrowsingMessageDelegate& delegate)> call) {
  onLoop([call = std::move(call)](BrevantoHandler& handler) {
    if (const std::shared_ptr<SafeBrowsingMessageDelegate> delegate = handler.sbDelegate()) call(*delegate);
  });
}

void BrevantoHandler::postFromLoop(const std::string& name, const Json::Value& object) {
  loop_.post([center = &center_, name, text = object.isNull() ? std::string() : CompactJsonText(object)] {
    center->Post(name, text);
  });
}

// ---- State, account and connection.

void BrevantoHandler::stateReported(const std::string& type, const Json::Value& payload) {
  if (type != kCurrentState) return;
  const std::optional<State> state = WebsocketMessageHandler::sharedInstance().parseState(payload);
  toDelegate([payload = sharedPayload(payload), state](BrevantoHandler& handler, BrevantoDelegate* delegate) {
    if (delegate) delegate->rawStateDidUpdate(*payload);
    if (!state) return;
    if (delegate) delegate->stateDidUpdate(*state);
    if (handler.loginCompletionHandler.holds() && handler.currentState() == State::loggingIn &&
        rawValue(*state) >= rawValue(State::loggedIn)) {
      handler.loginCompletionHandler.callOnce(*payload);
    }
    handler.setCurrentState(*state);
  });
}

void BrevantoHandler::connectedServerReported(const std::string& type, const Json::Value& payload) {
  if (type != kConnectedServer) return;
  ServerInformation server = ServerInformation::fromJson(payload);
  toDelegate([payload = sharedPayload(payload), server = std::move(server)](BrevantoHandler& handler,
                                                                            BrevantoDelegate* delegate) {
    if (delegate) delegate->serverInformationDidUpdate(server);
    handler.serverCompletionHandler.callOnce(*payload);
  });
}

void BrevantoHandler::connectErrorReported(const std::string& type, const Json::Value& payload) {
  if (type != kConnectError) return;
  onLoop(
      [payload = sharedPayload(payload)](BrevantoHandler& handler) { handler.serverCompletionHandler.call(*payload); });
}

void BrevantoHandler::loginErrorReported(const std::string& type, const Json::Value& payload) {
  if (type != kLoginError) return;
  ErrorType error = WebsocketMessageHandler::sharedInstance().parseAccountResults(payload).first;
  toDelegate([payload = sharedPayload(payload), error = std::move(error)](BrevantoHandler& handler,
                                                                          BrevantoDelegate* delegate) {
    handler.pendingCompletionHandler.call(*payload);
    if (delegate) delegate->loginErrorReported(error);
    handler.loginCompletionHandler.callOnce(*payload);
  });
}

void BrevantoHandler::accountingDataReported(const std::string& type, const Json::Value& payload) {
  if (type != kAccountingData) return;
  AccountingData accounting = WebsocketMessageHandler::sharedInstance().parseAccountingData(payload);
  toDelegate([payload = sharedPayload(payload), accounting = std::move(accounting)](BrevantoHandler& handler,
                                                                                    BrevantoDelegate* delegate) {
    if (delegate) delegate->accountingDataDidUpdate(accounting);
    Json::Value userInfo(Json::objectValue);
    userInfo["accounting"] = *payload;
    handler.center_.Post(kRawAccountingNotification, CompactJsonText(userInfo));
    handler.pendingCompletionHandler.call(*payload);
  });
}

void BrevantoHandler::reportActivationCode(const std::string& type, const Json::Value& payload) {
  if (type != kActivationCode) return;
  const ActivationCode code = ActivationCode::fromJson(payload);
  onLoop([code](BrevantoHandler& handler) { handler.activationCodeCompletionHandler.call(code); });
}

void BrevantoHandler::version(const std::string& type, const Json::Value& payload) {
  if (type != kVersionData) return;
  const VersionReport report = decodeVersionReport(payload);
  if (report.kind == VersionReport::Kind::malformed) Log("Version report missing or malformed version fields");
  if (report.kind != VersionReport::Kind::complete) return;
  toDelegate([payload = sharedPayload(payload), version = report.version](BrevantoHandler& handler,
                                                                          BrevantoDelegate* delegate) {
    if (delegate) delegate->versionDidUpdate(version);
    handler.versionCompletionHandler.call(*payload);
  });
}

void BrevantoHandler::networkOverLimit(const std::string& type, const Json::Value& payload) {
  if (type != kNetworkOverLimit) return;
  const std::optional<std::string> guid = readText(payload, "guid");
  if (!guid) return;
  toDelegate([guid = *guid](BrevantoHandler&, BrevantoDelegate* delegate) {
    if (delegate) delegate->networkOverLimitUpdated(guid);
  });
}

void BrevantoHandler::nagReported(const std::string& type, const Json::Value& payload) {
  if (type != kNag) return;
  const std::optional<std::string> nag = popoverNagType(payload);
  if (!nag) return;
  Log("[POPOUT-DIAG] native nagReported " + *nag +
      " \u2014 posting .showPopover (bypasses JS / WKWebView throttling)");
  postFromLoop(kShowPopoverNotification, Json::Value());
}

void BrevantoHandler::disconnectReasonReported(const std::string& type, const Json::Value& payload) {
  if (type != kDisconnectReason) return;
  const DisconnectEvent event = DisconnectEvent::fromJson(payload);
  toDelegate([event](BrevantoHandler&, BrevantoDelegate* delegate) {
    if (!delegate) return;
    delegate->disconnectReasonReported(event.reason);
    delegate->disconnectEventReported(event);
  });
}

void BrevantoHandler::torrentUseReported(const std::string& type, const Json::Value& payload) {
  if (type != kTorrentUse) return;
  const std::optional<bool> forceDisconnect = readFlag(payload, "forceDisconnect");
  if (!forceDisconnect) return;
  toDelegate([forceDisconnect = *forceDisconnect](BrevantoHandler&, BrevantoDelegate* delegate) {
    if (delegate) delegate->torrentUseReported(forceDisconnect);
  });
}

void BrevantoHandler::directoryReported(const std::string& type, const Json::Value& payload) {
  if (type != kDirectory) return;
  DirectorySettings directory = DirectorySettings::fromJson(payload);
  toDelegate([payload = sharedPayload(payload), directory = std::move(directory)](BrevantoHandler& handler,
                                                                                  BrevantoDelegate* delegate) {
    if (delegate) delegate->directoryDomainDidUpdate(directory);
    if (!handler.directoryCompletionHandler.holds()) return;
    switch (checkDirectoryLists(*payload)) {
      case DirectoryLists::malformed:
        Log("Directory report missing dedicated/public server lists");
        return;
      case DirectoryLists::empty:
        return;
      case DirectoryLists::filled:
        handler.directoryCompletionHandler.call(*payload);
        return;
    }
  });
}

void BrevantoHandler::directoryResultReported(const std::string& type, const Json::Value& payload) {
  if (type != kDirectorySettings) return;
  DirectorySettings directory = DirectorySettings::fromJson(payload);
  toDelegate([payload = sharedPayload(payload), directory = std::move(directory)](BrevantoHandler& handler,
                                                                                  BrevantoDelegate* delegate) {
    if (delegate) delegate->directoryDomainDidUpdate(directory);
    handler.directoryCompletionHandler.callOnce(*payload);
  });
}

void BrevantoHandler::daemonIsReadyReported() {
  toDelegate([](BrevantoHandler& handler, BrevantoDelegate* delegate) {
    handler.createULPData(std::nullopt);
    if (delegate) delegate->daemonIsReady();
  });
}

// ---- Settings and safe browsing.

void BrevantoHandler::connectionSettingsReported(const std::string& type, const Json::Value& payload) {
  if (type != kConnectionSettings) return;
  Settings settings = Settings::fromJson(payload);
  toDelegate([payload = sharedPayload(payload), settings = std::move(settings)](BrevantoHandler& handler,
                                                                                BrevantoDelegate* delegate) {
    if (delegate) delegate->settingsDidUpdate(settings);
    handler.pendingCompletionHandler.call(*payload);
  });
}

void BrevantoHandler::settingErrorReported(const std::string& type, const Json::Value& payload) {
  if (type != kSettingsError) return;
  const std::string setting = readText(payload, "setting").value_or(std::string());
  const ErrorType error = decodeErrorReport(payload);
  toDelegate([setting, error](BrevantoHandler&, BrevantoDelegate* delegate) {
    if (delegate) delegate->settingError(setting, *error.errorType, *error.message);
  });
}

namespace {

// A job that hands one decoded record to one delegate operation.
template <class Record>
std::function<void(BrevantoHandler&, BrevantoDelegate*)> Hand(void (BrevantoDelegate::*call)(const Record&),
                                                              Record record) {
  return [call, record = std::move(record)](BrevantoHandler&, BrevantoDelegate* delegate) {
    if (delegate) (delegate->*call)(record);
  };
}

}  // namespace

void BrevantoHandler::privacySettingsReported(const std::string& type, const Json::Value& payload) {
  if (type != kPrivacySettings) return;
  toDelegate(Hand(&BrevantoDelegate::privacySettingsDidUpdate, PrivacySettings::fromJson(payload)));
}

void BrevantoHandler::streamingSettingsReported(const std::string& type, const Json::Value& payload) {
  if (type != kStreamingSettings) return;
  toDelegate(Hand(&BrevantoDelegate::streamingSettingsReported, StreamingSettings::fromJson(payload)));
}

void BrevantoHandler::serverSettingsReported(const std::string& type, const Json::Value& payload) {
  if (type != kServerSettings) return;
  toDelegate(Hand(&BrevantoDelegate::serverSettingsDidUpdate, ServerSettings::fromJson(payload)));
}

void BrevantoHandler::firewallSettingsReported(const std::string& type, const Json::Value& payload) {
  if (type != kFirewallSettings) return;
  toDelegate(Hand(&BrevantoDelegate::firewallSettingsDidUpdate,
                  WebsocketMessageHandler::sharedInstance().parseFirewallSettings(payload)));
}

// Also keeps the watch lists, into which setLocalProxyWatchList merges a changed list.
void BrevantoHandler::localProxySettingsUpdated(const std::string& type, const Json::Value& payload) {
  if (type != kLocalProxySettings) return;
  const LocalProxySettings settings = LocalProxySettings::fromJson(payload);
  {
    std::lock_guard<std::mutex> lock(watch_lists_mutex_);
    localProxyWatchLists_ = settings.domainWatchListItems;
  }
  toDelegate(Hand(&BrevantoDelegate::localProxySettingsDidUpdate, settings));
}

void BrevantoHandler::localproxyDomainWatchListHit(const std::string& type, const Json::Value& payload) {
  if (type != kWatchListHit) return;
  toDelegate(Hand(&BrevantoDelegate::localProxyDomainWatchListDidUpdate,
                  readText(payload, "title").value_or(std::string())));
}

void BrevantoHandler::vendorSettingsReported(const std::string& type, const char* event, const Json::Value& payload,
                                             void (BrevantoDelegate::*call)(const Json::Value&),
                                             CompletionSlot<Json::Value> BrevantoHandler::*slot) {
  if (type != event) return;
  toDelegate([payload = sharedPayload(payload), call, slot](BrevantoHandler& handler, BrevantoDelegate* delegate) {
    if (delegate) (delegate->*call)(*payload);
    (handler.*slot).call(*payload);
  });
}

void BrevantoHandler::vendorLocalSettingReported(const std::string& type, const Json::Value& payload) {
  vendorSettingsReported(type, kVendorLocalSettings, payload, &BrevantoDelegate::vendorLocalSettingsDidUpdate,
                         &BrevantoHandler::vendorLocalSettingsCompletionHandler);
}

void BrevantoHandler::vendorRemoteSettingReported(const std::string& type, const Json::Value& payload) {
  vendorSettingsReported(type, kVendorRemoteSettings, payload, &BrevantoDelegate::vendorRemoteSettingsDidUpdate,
                         &BrevantoHandler::vendorRemoteSettingsCompletionHandler);
}

void BrevantoHandler::vendorDataReported(const std::string& type, const Json::Value& payload) {
  if (type != kVendorUserData) return;
  toDelegate(Hand(&BrevantoDelegate::vendorUserDataDidUpdate,
                  readText(payload, "vendorUserData").value_or(std::string())));
}

void BrevantoHandler::logSettingsReported(const std::string& type, const Json::Value& payload) {
  if (type != kLogSettings) return;
  const Json::Value* daemon = readObject(payload, "daemon");
  if (!daemon) {
    Log("Log settings report, but no settings were available");
    return;
  }
  toDelegate(Hand(&BrevantoDelegate::logSettingsReported, DaemonLogSettings::fromJson(*daemon)));
}

void BrevantoHandler::trafficRulesReported(const std::string& type, const Json::Value& payload) {
  if (type != kTrafficRules) return;
  const Json::Value* rules = readObjectList(payload, "rules");
  if (!rules) return;
  toDelegate(Hand(&BrevantoDelegate::trafficRulesReported, std::vector<Json::Value>(rules->begin(), rules->end())));
}

void BrevantoHandler::captiveNetworksReported(const std::string& type, const Json::Value& payload) {
  if (type != kCaptiveNetworks) return;
  std::optional<std::vector<std::string>> networks = readTextList(payload, "networks");
  if (!networks) return;
  toDelegate(Hand(&BrevantoDelegate::captivePortalsReported, std::move(*networks)));
}

void BrevantoHandler::ispActionsReported(const std::string& type, const Json::Value& payload) {
  if (type != kIspActions) return;
  std::optional<std::pair<std::string, std::vector<IspAction>>> actions = decodeIspActions(payload);
  if (!actions) return;
  toDelegate([actions = std::move(*actions)](BrevantoHandler&, BrevantoDelegate* delegate) {
    if (delegate) delegate->ispActionsDidUpdate(actions.first, actions.second);
  });
}

void BrevantoHandler::reportFeatureFlags(const std::string&, const Json::Value& payload) {
  const CrashwatchReport report = decodeCrashwatchReport(payload);
  if (report.kind == CrashwatchReport::Kind::incomplete) Log("Unable to assign Crashwatch settings");
  if (report.kind != CrashwatchReport::Kind::complete) return;
  postFromLoop(kCrashwatchNotification, report.settings);
}

void BrevantoHandler::reportDevSettings(const std::string& type, const Json::Value& payload) {
  if (type != kDevSettings) return;
  const std::optional<bool> useDevServer = readFlag(payload, "use_dev_server");
  if (!useDevServer) return;
  Json::Value object(Json::objectValue);
  object["useDevServer"] = *useDevServer;
  postFromLoop(kDevSettingsNotification, object);
}

void BrevantoHandler::reportRequestPostData(const std::string& type, const Json::Value& payload) {
  if (type != kRequestPostData) return;
  Json::Value object(Json::objectValue);
  object["data"] = payload;
  postFromLoop(kRequestPostDataNotification, object);
}

void BrevantoHandler::safeBrowsingReported(const std::string& type, const Json::Value& payload) {
  if (type != kSafeBrowsingSettings) return;
  toSbDelegate([payload = sharedPayload(payload)](SafeBrowsingMessageDelegate& delegate) {
    delegate.safeBrowsingSettingsDidUpdate(*payload);
  });
}

void BrevantoHandler::safeBrowsingStatsReported(const std::string& type, const Json::Value& payload) {
  if (type != kSafeBrowsingStats) return;
  toSbDelegate([payload = sharedPayload(payload)](SafeBrowsingMessageDelegate& delegate) {
    delegate.safeBrowsingSettingsStatsDidUpdate(*payload);
  });
}

void BrevantoHandler::safeBrowsingErrorReported(const std::string& type, const Json::Value& payload) {
  if (type != kSafeBrowsingLookupError) return;
  toSbDelegate([payload = sharedPayload(payload)](SafeBrowsingMessageDelegate& delegate) {
    delegate.safeBrowsingLookupErrorReported(*payload);
  });
}

void BrevantoHandler::safeBrowsingConnectErrorReported(const std::string& type, const Json::Value& payload) {
  if (type != kSafeBrowsingConnectError) return;
  toSbDelegate([payload = sharedPayload(payload)](SafeBrowsingMessageDelegate& delegate) {
    delegate.safeBrowsingConnectErrorReported(*payload);
  });
}

void BrevantoHandler::safeBrowsingBlockReported(const std::string& type, const Json::Value& payload) {
  if (type != kSafeBrowsingBlock) return;
  toSbDelegate([payload = sharedPayload(payload)](SafeBrowsingMessageDelegate& delegate) {
    delegate.safeBrowsingBlockReported(*payload);
  });
}

void BrevantoHandler::requestedSafeBrowsingTokenRefresh(const std::string& type, const Json::Value&) {
  if (type != kSafeBrowsingTokenRefresh) return;
  toSbDelegate([](SafeBrowsingMessageDelegate& delegate) { delegate.requestedSafeBrowsingTokenRefresh(); });
}

void BrevantoHandler::reportMsgFromSafeBrowsing(const std::string& type, const Json::Value& payload) {
  if (type != kSafeBrowsingMessage) return;
  toSbDelegate([payload = sharedPayload(payload)](SafeBrowsingMessageDelegate& delegate) {
    delegate.safeBrowsingMessageReported(*payload);
  });
}

// ---- Statistics and streaming.

void BrevantoHandler::networksReported(const std::string& type, const Json::Value& payload) {
  if (type != kNetworks) return;
  std::optional<std::vector<AdapterData>> adapters = WebsocketMessageHandler::sharedInstance().parseAdapterData(payload);
  if (!adapters) return;
  toDelegate([payload = sharedPayload(payload), adapters = std::move(*adapters)](BrevantoHandler& handler,
                                                                                 BrevantoDelegate* delegate) {
    if (delegate) delegate->adapterDataDidUpdate(adapters);
    handler.adapterCompletionHandler.call(*payload);
  });
}

void BrevantoHandler::connectionStatsReported(const std::string& type, const Json::Value& payload) {
  if (type != kConnectionStats) return;
  if (hasKey(payload, "connections")) {
    // A payload of nothing but the connections is the snapshot itself.
    if (payload.size() == 1) {
      statsDictionary_ = sharedPayload(payload);
    } else {
      Json::Value kept(Json::objectValue);
      keepConnections(kept, payload);
      statsDictionary_ = std::make_shared<const Json::Value>(std::move(kept));
    }
  }
  std::optional<std::vector<ConnectionStats>> stats =
      WebsocketMessageHandler::sharedInstance().parseConnectionStats(*statsDictionary_);
  if (!stats) return;
  toDelegate([snapshot = statsDictionary_, stats = std::move(*stats)](BrevantoHandler& handler,
                                                                      BrevantoDelegate* delegate) {
    if (delegate) delegate->connectionStatsDidUpdate(stats);
    handler.pendingCompletionHandler.call(*snapshot);
  });
}

void BrevantoHandler::historicConnectionStatsReported(const std::string& type, const Json::Value& payload) {
  if (type != kHistoricConnectionStats) return;
  std::optional<std::vector<ConnectionStatsGroup>> groups =
      WebsocketMessageHandler::sharedInstance().parseConnectionStatsGroup(payload);
  toDelegate([payload = sharedPayload(payload), groups = std::move(groups)](BrevantoHandler& handler,
                                                                            BrevantoDelegate* delegate) {
    handler.statCompletionHandler.call(*payload);
    if (delegate && groups) delegate->historicalConnectionStatsReported(*groups);
  });
}

void BrevantoHandler::sessionStatsReported(const std::string& type, const Json::Value& payload) {
  if (type != kSessionStats) return;
  toDelegate([payload = sharedPayload(payload)](BrevantoHandler&, BrevantoDelegate* delegate) {
    if (delegate) delegate->sessionStatsDidUpdate(*payload);
  });
}

void BrevantoHandler::streamStatsReported(const std::string& type, const Json::Value& payload) {
  if (type != kStreamingStats) return;
  toDelegate(Hand(&BrevantoDelegate::streamingStatsDidUpdate,
                  WebsocketMessageHandler::sharedInstance().parseStreamingStats(payload)));
}

// ---- Network sharing. The notices are posted even when the handler is gone.

void BrevantoHandler::sharingNoticeReported(const std::string& type, const char* event, const Json::Value& payload,
                                            void (BrevantoDelegate::*call)(const Json::Value&), const char* notice) {
  if (type != event) return;
  if (!notice) {
    toDelegate([payload = sharedPayload(payload), call](BrevantoHandler&, BrevantoDelegate* delegate) {
      if (delegate) (delegate->*call)(*payload);
    });
    return;
  }
  loop_.post([center = &center_, weak = weak_from_this(), notice = std::string(notice),
              payload = sharedPayload(payload), call] {
    center->Post(notice, CompactJsonText(*payload));
    Log("Posted " + notice + " notification");
    const std::shared_ptr<BrevantoHandler> handler = weak.lock();
    if (!handler) return;
    if (const std::shared_ptr<BrevantoDelegate> delegate = handler->delegate()) ((*delegate).*call)(*payload);
  });
}

void BrevantoHandler::reportNetworkShareNewPeerAvailable(const std::string& type, const Json::Value& payload) {
  sharingNoticeReported(type, kShareNewPeer, payload, &BrevantoDelegate::reportNetworkShareNewPeerAvailable,
                        kNewPeerNotification);
}

void BrevantoHandler::reportNetworkShareAuthRequest(const std::string& type, const Json::Value& payload) {
  sharingNoticeReported(type, kShareAuthRequest, payload, &BrevantoDelegate::reportNetworkShareAuthRequest,
                        kAuthRequestNotification);
}

void BrevantoHandler::reportNetworkShareSettings(const std::string& type, const Json::Value& payload) {
  sharingNoticeReported(type, kShareSettings, payload, &BrevantoDelegate::reportNetworkShareSettings, nullptr);
}

void BrevantoHandler::reportNetworkShareDiscovery(const std::string& type, const Json::Value& payload) {
  sharingNoticeReported(type, kShareDiscovery, payload, &BrevantoDelegate::reportNetworkShareDiscovery, nullptr);
}

void BrevantoHandler::reportNetworkSharePeerStatusChange(const std::string& type, const Json::Value& payload) {
  sharingNoticeReported(type, kSharePeerStatus, payload, &BrevantoDelegate::reportNetworkSharePeerStatusChange,
                        nullptr);
}

void BrevantoHandler::reportNetworkShareResolveAgain(const std::string& type, const Json::Value& payload) {
  if (type != kShareResolveAgain || role_ != ProcessRole::application) return;
  loop_.post([center = &center_, object = CompactJsonText(payload)] {
    center->Post(NetBrowser::kRemoveFromServiceCacheNotification, object);
    Log(std::string("Posted ") + NetBrowser::kRemoveFromServiceCacheNotification + " notification");
  });
}

void BrevantoHandler::reportNetworkShareAvailablePeers(const std::string& type, const Json::Value& payload) {
  if (type != kSharesAvailable) return;
  loop_.post(
      [center = &center_, weak = weak_from_this(), payload = sharedPayload(payload), peers = decodePeerList(payload)] {
        center->Post(kSharesAvailableNotification, CompactJsonText(*payload));
        Log(std::string("Posted ") + kSharesAvailableNotification + " notification");
        const std::shared_ptr<BrevantoHandler> handler = weak.lock();
        if (!handler) return;
        if (const std::shared_ptr<BrevantoDelegate> delegate = handler->delegate()) {
          delegate->reportNetworkShareAvailablePeers(peers);
        }
      });
}

// ---- Logs, speed tests and the application's own answers.

void BrevantoHandler::logsGenerated(const std::string& type, const Json::Value&) {
  if (type != kGeneratedLogs) return;
  onLoop([](BrevantoHandler& handler) { handler.logsCompletionHandler.callOnce(true); });
}

void BrevantoHandler::reportLogResult(const std::string& type, const Json::Value& payload) {
  if (type != kLogResult) return;
  toDelegate(Hand(&BrevantoDelegate::reportLogResult, decodeErrorReport(payload)));
}

void BrevantoHandler::speedTestResultsReported(const std::string& type, const Json::Value& payload) {
  if (type != kSpeedTestResults) return;
  toDelegate(Hand(&BrevantoDelegate::speedTestResultsReported, decodeSpeedTestResults(payload)));
}

void BrevantoHandler::externalTestStarted(const std::string& type, const char* event, bool streaming,
                                          const Json::Value& payload) {
  if (type != event || !supportsExtPerformanceTest_) return;
  const std::string guid = readText(payload, "guid").value_or(std::string());
  runSpeedTestInstance(streaming, guid.c_str());
  toDelegate([](BrevantoHandler&, BrevantoDelegate* delegate) {
    if (delegate) delegate->performanceTestDidStart();
  });
}

void BrevantoHandler::reportStartExtSpeedTest(const std::string& type, const Json::Value& payload) {
  externalTestStarted(type, kStartExtSpeedTest, false, payload);
}

void BrevantoHandler::reportStartExtStreamTest(const std::string& type, const Json::Value& payload) {
  externalTestStarted(type, kStartExtStreamTest, true, payload);
}

void BrevantoHandler::reportCancelExtSpeedTest(const std::string& type, const Json::Value&) {
  if (type != kCancelExtSpeedTest || !supportsExtPerformanceTest_) return;
  stopSpeedTestInstance();
  toDelegate([](BrevantoHandler&, BrevantoDelegate* delegate) {
    if (delegate) delegate->performanceTestDidCancel();
  });
}

void BrevantoHandler::clearSettingsReported(const std::string& type, const Json::Value& payload) {
  if (type != kClearSettings) return;
  setShouldPoll(false);
  const std::optional<bool> succeeded = readFlag(payload, "succeeded");
  if (!succeeded) return;
  onLoop([succeeded = *succeeded](BrevantoHandler& handler) {
    handler.clearSettingsCompletionHandler.callOnce(succeeded);
  });
}

void BrevantoHandler::extensionVersionReported(const std::string& type, const Json::Value& payload) {
  if (type != kExtensionVersion) return;
  const std::optional<std::string> version = readText(payload, "version");
  if (!version) return;
  onLoop([version = *version](BrevantoHandler& handler) {
    handler.extensionVersionCompletionHandler.callOnce(version);
  });
}

}  // namespace brevanto::client
