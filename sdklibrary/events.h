#ifndef SDKLIBRARY_EVENTS_H_
#define SDKLIBRARY_EVENTS_H_

// Names of the engine's report events that the calls await.
namespace brevantosdk::events {

inline constexpr char kCurrentState[] = "report_current_state";
inline constexpr char kVersionData[] = "report_version_data";
inline constexpr char kConnectedServer[] = "report_connected_server";
inline constexpr char kConnectError[] = "report_connect_error";
inline constexpr char kLoginError[] = "report_login_error";
inline constexpr char kActivationCode[] = "report_activation_code";
inline constexpr char kDirectory[] = "report_directory";
inline constexpr char kAccountingData[] = "report_accounting_data";
inline constexpr char kNetworks[] = "report_networks";
inline constexpr char kServerSettings[] = "report_server_settings";
inline constexpr char kConnectionSettings[] = "report_connection_settings";
inline constexpr char kDirectorySettings[] = "report_directory_settings";
inline constexpr char kPrivacySettings[] = "report_privacy_settings";
inline constexpr char kCaptiveNetworks[] = "report_captive_networks";
inline constexpr char kCaptivePortalLogin[] = "report_cplogin_network";
inline constexpr char kLocalProxySettings[] = "report_localproxy_settings";
inline constexpr char kFirewallSettings[] = "report_firewall_settings";
inline constexpr char kConnectionStats[] = "report_connection_stats";
inline constexpr char kHistoricConnectionStats[] = "report_historic_connection_stats";
inline constexpr char kSessionStats[] = "report_session_stats";
inline constexpr char kStreamingStats[] = "report_streaming_stats";
inline constexpr char kDisconnectReason[] = "report_disconnect_reason";
inline constexpr char kSystemData[] = "report_system_data";
inline constexpr char kSafeBrowsingSettings[] = "report_safe_browsing_settings";
inline constexpr char kSafeBrowsingConnectError[] = "report_safe_browsing_connect_error";
inline constexpr char kSafeBrowsingStats[] = "report_safe_browsing_stats";
inline constexpr char kSafeBrowsingLookupError[] = "report_safe_browsing_lookup_error";
inline constexpr char kSafeBrowsingBlock[] = "report_safe_browsing_block";
inline constexpr char kLogSettings[] = "report_log_settings";
inline constexpr char kLogResult[] = "report_log_result";
inline constexpr char kStreamingSettings[] = "report_streaming_settings";
inline constexpr char kSpeedTestResults[] = "report_speedtest_results";
inline constexpr char kTrafficRules[] = "report_traffic_rules";
inline constexpr char kNetworkSharingSettings[] = "report_networksharing_settings";
inline constexpr char kNetworkSharingDiscovery[] = "report_networksharing_discovery";
inline constexpr char kPeerStatusChange[] = "report_networksharing_peer_status_change";
inline constexpr char kSharesAvailable[] = "report_networksharing_sharesavailable";
inline constexpr char kPeerPairChange[] = "report_networksharing_peer_pair_change";
inline constexpr char kPairRequest[] = "report_networkshare_auth_request";
inline constexpr char kNewPeerAvailable[] = "report_networksharing_new_peer_available";

}  // namespace brevantosdk::events

#endif  // SDKLIBRARY_EVENTS_H_
