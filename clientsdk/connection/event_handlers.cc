#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/jsonutil.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "foundation/notification_center.h"

// The event handlers and their registration.
namespace brevanto::client {
namespace {

struct Registration {
  const char* type;
  void (BrevantoHandler::*handler)(const std::string& type, const Json::Value& payload);
};

// In registration order.
constexpr Registration kRegistrations[] = {
    {"report_localproxy_domainwatchlist_hit", &BrevantoHandler::localproxyDomainWatchListHit},
    {"report_firewall_settings", &BrevantoHandler::firewallSettingsReported},
    {"report_vendor_remote_settings", &BrevantoHandler::vendorRemoteSettingReported},
    {"report_vendor_local_settings", &BrevantoHandler::vendorLocalSettingReported},
    {"report_settings_error", &BrevantoHandler::settingErrorReported},
    {"report_current_state", &BrevantoHandler::stateReported},
    {"report_connected_server", &BrevantoHandler::connectedServerReported},
    {"report_connection_settings", &BrevantoHandler::connectionSettingsReported},
    {"report_directory", &BrevantoHandler::directoryReported},
    {"report_session_stats", &BrevantoHandler::sessionStatsReported},
    {"report_connection_stats", &BrevantoHandler::connectionStatsReported},
    {"report_version_data", &BrevantoHandler::version},
    {"report_login_error", &BrevantoHandler::loginErrorReported},
    {"report_connect_error", &BrevantoHandler::connectErrorReported},
    {"report_networks", &BrevantoHandler::networksReported},
    {"report_historic_connection_stats", &BrevantoHandler::historicConnectionStatsReported},
    {"report_accounting_data", &BrevantoHandler::accountingDataReported},
    {"report_generated_logs", &BrevantoHandler::logsGenerated},
    {"report_network_overlimit", &BrevantoHandler::networkOverLimit},
    {"report_nag", &BrevantoHandler::nagReported},
    {"report_privacy_settings", &BrevantoHandler::privacySettingsReported},
    {"report_torrent_use", &BrevantoHandler::torrentUseReported},
    {"report_directory_settings", &BrevantoHandler::directoryResultReported},
    {"report_streaming_stats", &BrevantoHandler::streamStatsReported},
    {"report_vendor_user_data", &BrevantoHandler::vendorDataReported},
    {"report_localproxy_settings", &BrevantoHandler::localProxySettingsUpdated},
    {"report_safe_browsing_settings", &BrevantoHandler::safeBrowsingReported},
    {"report_safe_browsing_stats", &BrevantoHandler::safeBrowsingStatsReported},
    {"report_safe_browsing_lookup_error", &BrevantoHandler::safeBrowsingErrorReported},
    {"report_disconnect_reason", &BrevantoHandler::disconnectReasonReported},
    {"report_log_settings", &BrevantoHandler::logSettingsReported},
    {"report_safe_browsing_connect_error", &BrevantoHandler::safeBrowsingConnectErrorReported},
    {"report_safe_browsing_block", &BrevantoHandler::safeBrowsingBlockReported},
    {"report_clear_settings", &BrevantoHandler::clearSettingsReported},
    {"report_extension_version", &BrevantoHandler::extensionVersionReported},
    {"report_streaming_settings", &BrevantoHandler::streamingSettingsReported},
    {"report_speedtest_results", &BrevantoHandler::speedTestResultsReported},
    {"report_server_settings", &BrevantoHandler::serverSettingsReported},
    {"report_captive_networks", &BrevantoHandler::captiveNetworksReported},
    {"request_safe_browsing_refresh_token", &BrevantoHandler::requestedSafeBrowsingTokenRefresh},
    {"report_request_post_data", &BrevantoHandler::reportRequestPostData},
    {"report_msg_from_safebrowsing", &BrevantoHandler::reportMsgFromSafeBrowsing},
    {"report_log_result", &BrevantoHandler::reportLogResult},
    {"report_feature_flags", &BrevantoHandler::reportFeatureFlags},
    {"report_networksharing_new_peer_available", &BrevantoHandler::reportNetworkShareNewPeerAvailable},
    {"report_networkshare_auth_request", &BrevantoHandler::reportNetworkShareAuthRequest},
    {"report_networksharing_sharesavailable", &BrevantoHandler::reportNetworkShareAvailablePeers},
    {"report_networksharing_settings", &BrevantoHandler::reportNetworkShareSettings},
    {"report_networksharing_discovery", &BrevantoHandler::reportNetworkShareDiscovery},
    {"report_networksharing_peer_status_change", &BrevantoHandler::reportNetworkSharePeerStatusChange},
    {"report_activation_code", &BrevantoHandler::reportActivationCode},
    {"report_dev_settings", &BrevantoHandler::reportDevSettings},
    {"kestoran_report_stats", &BrevantoHandler::postKestoranStats},
    {"kestoran_report_settings", &BrevantoHandler::postKestoranSettings},
    {"start_ext_speed_test", &BrevantoHandler::reportStartExtSpeedTest},
    {"start_ext_stream_test", &BrevantoHandler::reportStartExtStreamTest},
    {"cancel_ext_speed_test", &BrevantoHandler::reportCancelExtSpeedTest},
    {"report_traffic_rules", &BrevantoHandler::trafficRulesReported},
    {"report_isp_actions", &BrevantoHandler::ispActionsReported},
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

void BrevantoHandler::localproxyDomainWatchListHit(const std::string&, const Json::Value&) {}
void BrevantoHandler::firewallSettingsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::vendorRemoteSettingReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::vendorLocalSettingReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::settingErrorReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::stateReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::connectedServerReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::connectionSettingsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::directoryReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::sessionStatsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::connectionStatsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::version(const std::string&, const Json::Value&) {}
void BrevantoHandler::loginErrorReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::connectErrorReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::networksReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::historicConnectionStatsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::accountingDataReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::logsGenerated(const std::string&, const Json::Value&) {}
void BrevantoHandler::networkOverLimit(const std::string&, const Json::Value&) {}
void BrevantoHandler::nagReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::privacySettingsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::torrentUseReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::directoryResultReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::streamStatsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::vendorDataReported(const std::string&, const Json::Value&) {}
// Keeps the watch lists, into which setLocalProxyWatchList merges a changed list.
void BrevantoHandler::localProxySettingsUpdated(const std::string&, const Json::Value& payload) {
  std::vector<LocalProxyDomainWatchListItem> lists = LocalProxySettings::fromJson(payload).domainWatchListItems;
  std::lock_guard<std::mutex> lock(watch_lists_mutex_);
  localProxyWatchLists_ = std::move(lists);
}
void BrevantoHandler::safeBrowsingReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::safeBrowsingStatsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::safeBrowsingErrorReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::disconnectReasonReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::logSettingsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::safeBrowsingConnectErrorReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::safeBrowsingBlockReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::clearSettingsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::extensionVersionReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::streamingSettingsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::speedTestResultsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::serverSettingsReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::captiveNetworksReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::requestedSafeBrowsingTokenRefresh(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportRequestPostData(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportMsgFromSafeBrowsing(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportLogResult(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportFeatureFlags(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportNetworkShareNewPeerAvailable(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportNetworkShareAuthRequest(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportNetworkShareAvailablePeers(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportNetworkShareSettings(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportNetworkShareDiscovery(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportNetworkSharePeerStatusChange(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportActivationCode(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportDevSettings(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportStartExtSpeedTest(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportStartExtStreamTest(const std::string&, const Json::Value&) {}
void BrevantoHandler::reportCancelExtSpeedTest(const std::string&, const Json::Value&) {}
void BrevantoHandler::trafficRulesReported(const std::string&, const Json::Value&) {}
void BrevantoHandler::ispActionsReported(const std::string&, const Json::Value&) {}

}  // namespace brevanto::client
