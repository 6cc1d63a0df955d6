#ifndef SETTINGS_BREVANTOSETTINGS_H_
#define SETTINGS_BREVANTOSETTINGS_H_

// The vocabulary of the settings document: the key of every member that engine code names,
// grouped by the object that holds the member, and the names of the secure-storage records.
// A key's constant name does not always match its text; the text is what the document
// stores. Some texts are shared by keys of different parents ("domains", "ipv4", "ipv6",
// "ports") or name the same member twice ("priority_settings").
//
// The constants are inline so that every user is initialised after them, including users
// in the static initialisation of other files.

#include <json/value.h>

#include <string>

namespace brevanto::brevantosettings {

// Members of the document root.
inline const Json::StaticString SETTINGS_INIT_TIME("settings_initialization_time");
inline const Json::StaticString SETTINGS_VERSION("settings_version");
inline const Json::StaticString DIRECTORY_DOMAIN("directory_domain");
inline const Json::StaticString SERVER_SETTINGS("server_settings");
inline const Json::StaticString SERVER_REGION_RESTRICTED("region_restricted");
inline const Json::StaticString CONNECTION_SETTINGS("connection_settings");
inline const Json::StaticString PRIORITY_SETTINGS("priority_settings");
inline const Json::StaticString NETWORK_DIRECTIONAL_SETTINGS("network_directional_settings");
inline const Json::StaticString CACHED_NETWORKS("cached_networks");
inline const Json::StaticString CACHED_DYNAMIC_NETWORK_DATA("cached_dynamic_network_data");
inline const Json::StaticString ACCOUNTING_DATA("accounting");
inline const Json::StaticString DEV_SETTINGS("dev_settings");
inline const Json::StaticString ANALYTICS_CACHE("data_cache");
inline const Json::StaticString RATE_LIMIT_SETTINGS("rate_limit");
inline const Json::StaticString OVERLIMIT_RATE_LIMIT_SETTINGS("overlimit_rate_limit");
inline const Json::StaticString ENCRYPTION_SETTINGS("encrypted_settings");
inline const Json::StaticString PRIVACY_SETTINGS("privacy_settings");
inline const Json::StaticString SUCCESSFUL_DIR_IP("successful_dir_ip");
inline const Json::StaticString NON_VPN_APPS("non_vpn_apps");
inline const Json::StaticString GEOIP_LOCATION_CACHE("geoip_location_cache");
inline const Json::StaticString LOCAL_PROXY_SETTINGS("local_proxy_settings_v3");
inline const Json::StaticString DEFAULT_BREVANTO_SETTINGS("default_brevanto_settings");
inline const Json::StaticString VENDOR_REMOTE_SETTINGS("vendor_remote_settings");
inline const Json::StaticString VENDOR_LOCAL_SETTINGS("vendor_local_settings");
inline const Json::StaticString VENDOR_USER_DATA("vendor_user_data");
inline const Json::StaticString ALLOW_CONNECT("allow_connect");
inline const Json::StaticString FIREWALL_SETTINGS("firewall_settings");
inline const Json::StaticString EVENT_LOG_SETTINGS("event_log_settings");
inline const Json::StaticString DISCONNECT_TRACKING("disconnect_tracking");
inline const Json::StaticString LOG_SETTINGS("log_settings");
inline const Json::StaticString DIRECTORY_GATEWAY_URI("directory_gateway_uri");
inline const Json::StaticString STREAMING_SETTINGS("streaming_settings");
inline const Json::StaticString APP_DETAILS("app_details");
inline const Json::StaticString SECURE_STORAGE("secure_storage");
inline const Json::StaticString NETWORK_SHARING_SETTINGS("network_sharing_settings");
inline const Json::StaticString NETWORK_SHARING_PEERS("network_sharing_peers");
inline const Json::StaticString APP_LOOKUP_ENABLED("app_lookup_enabled");
inline const Json::StaticString FEATURE_FLAGS("feature_flags");
inline const Json::StaticString DEVICE_ROLE_NATURAL("device_role_natural");
inline const Json::StaticString DEVICE_ROLE_OVERRIDE("device_role_override");
inline const Json::StaticString DEVICE_ROLE_LAST_APPLIED("device_role");
inline const Json::StaticString DSCP_SETTINGS("dscp_settings");
inline const Json::StaticString DIRECTORY_CACHE("directory_cache");
inline const Json::StaticString TRAFFIC_RULES("traffic_rules");
inline const Json::StaticString KESTORAN_SETTINGS("kestoran_settings");
inline const Json::StaticString ACTIVATION_CODE_REQUEST("activation_code_request");

// Members of "connection_settings".
inline const Json::StaticString CONNECTION_ALGORITHM("algorithm");
inline const Json::StaticString CONNECTION_STARTUP_CONNECT("startup_connect");
inline const Json::StaticString CONNECTION_DISCONNECT_ON_EXIT("disconnect_on_exit");
inline const Json::StaticString CONNECTION_ENCRYPTED("encrypted");
inline const Json::StaticString PER_CONNECTION_ENCRYPTION("perconn_encryption");
inline const Json::StaticString PER_CONNECTION_ENCRYPTION_SETTINGS("perconn_encryption_settings");
inline const Json::StaticString CONNECTION_PARALLEL_SOCKETS("parallel_sockets");
inline const Json::StaticString CONNECTION_MAX_REDUNDANT_SENDS("max_redundant");
inline const Json::StaticString TRANSPORT_MODE("transport_mode");
inline const Json::StaticString TCP_CCA("tcp_cca");
inline const Json::StaticString JUMBOPACKETS("jumbo_packets");
inline const Json::StaticString RETRANSMISSION_ENABLE("retransmission_enabled");
inline const Json::StaticString CONNECTION_OVERFLOW_THRESHOLD("connection_secondary_speed_activation");
inline const Json::StaticString CONNECTION_PRIORITY_OVERFLOW_THRESHOLD("connection_priority_overflow_treshold");
inline const Json::StaticString HEADER_COMPRESSION("header_compress");
inline const Json::StaticString CONNECTION_FORWARD_PORTS("forward_ports");
inline const Json::StaticString CONNECTION_DOWNSTREAM_SUBNETS("downstream_subnets");
inline const Json::StaticString CONNECTION_FIXED_DELAY("fixed_delay");
inline const Json::StaticString CUSTOM_EXCLUDE_IP_RANGES("custom_exclude_ip_ranges");
inline const Json::StaticString ALLOW_CHACHA_ENCRYPTION("allow_chacha_encryption");
inline const Json::StaticString PACKET_AGGREGATION("packet_aggregation");
inline const Json::StaticString ENABLE_DEFAULT_ROUTE("enable_default_route");
inline const Json::StaticString LANGUAGE("language");
inline const Json::StaticString ENABLE_AUTOMATIC_CONNECTION_PRIORITY("enable_automatic_priority");
inline const Json::StaticString ULP_REPORT_INTERVAL_SECONDS("ulp_report_interval_seconds");
inline const Json::StaticString ULP_REPORT_BATCHING_COUNT("ulp_report_batching_count");
inline const Json::StaticString MAXIMUM_CONNECT_RETRY("maximum_connect_retry");
inline const Json::StaticString MAXIMUM_TRANSPORT_RETRY("maximum_transport_retry");
inline const Json::StaticString TRANSPORT_ROTATION_MINUTES("transport_rotation_minutes");
inline const Json::StaticString PACKET_POOL_SIZE("packet_pool_size");
inline const Json::StaticString NUM_TARGET_CONNECTIONS("num_target_connections");

// Members of "server_settings".
inline const Json::StaticString SERVER_BESTCONNECTMETHOD("connect_to_best_method");
inline const Json::StaticString SERVER_LASTSERVER("last_server");
inline const Json::StaticString SERVER_COUNTRY("connect_country");
inline const Json::StaticString RESTRICT_TO_PRIVATE("restrict_to_private");

// Members of "privacy_settings".
inline const Json::StaticString RESIDENTIAL_PROXY_ENABLED("residential_proxy_enabled");
inline const Json::StaticString PRIVACY_CRASH("crash_reports");
inline const Json::StaticString PRIVACY_DNSLEAK("dnsleak");
inline const Json::StaticString PRIVACY_IPLEAK("ipleak");
inline const Json::StaticString PRIVACY_KILLSWITCH("killswitch");
inline const Json::StaticString PRIVACY_ONDEMAND("ondemand");
inline const Json::StaticString PRIVACY_ACCEPTED_POLICY("accepted_policy");
inline const Json::StaticString PRIVACY_POLICY_REPORTED("policy_reported");
inline const Json::StaticString DNS_ADDRESSES("dns_addresses");
inline const Json::StaticString DO_NOT_STORE_CREDENTIALS("do_not_store_credentials");
inline const Json::StaticString REQUEST_TO_DISABLE_DOH("request_disable_doh");
inline const Json::StaticString API_PROTECTION("api_protection");
inline const Json::StaticString APP_ANALYTICS("app_analytics");
inline const Json::StaticString ADVANCED_ISP_STATS_ENABLED("advanced_isp_stats");

// Members of "dev_settings".
inline const Json::StaticString DEV_DEVSERVER("use_dev_server");
inline const Json::StaticString DEV_REQUEST_IMAGE("request_image");
inline const Json::StaticString DEV_LIMITSINGLECONN("limit_single_connections");
inline const Json::StaticString BONDING_FILTER("bonding_filter");

// Member of "log_settings".
inline const Json::StaticString DAEMON_LOGS("daemon");

// Members of "log_settings"."daemon".
inline const Json::StaticString DAEMON_LOGS_FILE_SIZE("file_size");
inline const Json::StaticString DAEMON_LOGS_FILES_PER_DAEMON("files_per_daemon");
inline const Json::StaticString DAEMON_LOGS_TOTAL_FILES("total_files");
inline const Json::StaticString DAEMON_LOGS_LOG_LEVEL("log_level");

// Members of "event_log_settings".
inline const Json::StaticString EVENT_LOG_RETENTION_DAYS("event_log_retention_days");
inline const Json::StaticString EVENT_LOG_SUCCESSFUL_UPLOADS("event_log_successful_uploads");

// Members of "disconnect_tracking".
inline const Json::StaticString DT_LAST_SYSTEM_BOOT_TIME("last_system_boot_time");
inline const Json::StaticString DT_LAST_REPORTED_SESSION_ID("last_reported_session_id");
inline const Json::StaticString CT_ENABLED("ctReportingEnabled");
inline const Json::StaticString DT_ENABLED("dtReportingEnabled");

// Members of "local_proxy_settings_v3".
inline const Json::StaticString LOCALPROXY_BYPASS("watchlist_enabled");
inline const Json::StaticString PROXY_PRIVATE_IP("proxy_private_ip");
inline const Json::StaticString LOCAL_PROXY_ENABLED("enabled");
inline const Json::StaticString LOCAL_PROXY_MATCHMODE("matchMode");
inline const Json::StaticString LOCAL_PROXY_DOMAINS("domains");
inline const Json::StaticString LOCAL_PROXY_APPLICATIONS("applications");
inline const Json::StaticString LOCAL_PROXY_IPV4("ipv4");
inline const Json::StaticString LOCAL_PROXY_IPV6("ipv6");
inline const Json::StaticString LOCAL_PROXY_PORTS("ports");
inline const Json::StaticString LOCAL_PROXY_DOMAINWATCHLIST("domain_watchlist");
inline const Json::StaticString REMOTE_BYPASS_LIST_LAST_UPDATE("remote_bypass_list_last_update");
inline const Json::StaticString REMOTE_BYPASS_LIST_LAST_UPDATE_URL("remote_bypass_list_last_update_url");

// Members of "firewall_settings".
inline const Json::StaticString FIREWALL_MODE("mode");
inline const Json::StaticString FIREWALL_DOMAINS("domains");
inline const Json::StaticString FIREWALL_IPV4("ipv4");
inline const Json::StaticString FIREWALL_IPV6("ipv6");
inline const Json::StaticString FIREWALL_PORTS("ports");

// Members of "streaming_settings".
inline const Json::StaticString STREAMING_DOMAINS("domains");
inline const Json::StaticString STREAMING_IPV4("ipv4");
inline const Json::StaticString STREAMING_IPV6("ipv6");
inline const Json::StaticString STREAMING_PORTS("ports");

// Members of "network_sharing_settings".
inline const Json::StaticString CLIENT_ENABLED("client_enabled");
inline const Json::StaticString HOST_ENABLED("host_enabled");
inline const Json::StaticString HOST_CONNECT_CODE("host_connect_code");
inline const Json::StaticString DISPLAY_NAME("display_name");
inline const Json::StaticString FFVC_ZTHJTKJ_BEHAVIOR("ffvc_zthjtkj_behavior");
inline const Json::StaticString AUTO_PAIR_BEHAVIOR("auto_pair_behavior");
inline const Json::StaticString ALWAYS_ON_DISCOVERY("always_on_discovery");
inline const Json::StaticString P2P_ENABLED("p2p_enabled");
inline const Json::StaticString NETWORK_SHARING_UUID("network_sharing_uuid");
inline const Json::StaticString ALLOW_CROSS_DIRECTORY("allow_cross_directory");

// Members of "kestoran_settings".
inline const Json::StaticString KESTORAN_ALLOWED("allowed");
inline const Json::StaticString KESTORAN_ROUTING_MODE("routing_mode");
inline const Json::StaticString KESTORAN_MONITORING_PING_DESTINATION("monitoring_ping_destination");

// Members of "dscp_settings".
inline const Json::StaticString DSCP_QUEUES("queues");
inline const Json::StaticString DSCP_MONITORING_TAGS("monitoring_tags");

// Members of "feature_flags".
inline const Json::StaticString CRASH_REPORT_SETTINGS("crashReportSettings");
inline const Json::StaticString LOG_SUBMISSION_SETTINGS("logSubmissionSettings");
inline const Json::StaticString FEATURE_DISABLE_AUTOACCOUNT("disableAutoaccount");

// Member of "feature_flags"."logSubmissionSettings".
inline const Json::StaticString LOG_SUBMISSION_URL("url");

// Member of "app_details".
inline const Json::StaticString APP_NAME("app_name");

// Reserved: defined with their texts, but no engine code reads or writes these members; a
// document that holds them keeps them unchanged.
inline const Json::StaticString NOTIFICATIONS("notifications");
inline const Json::StaticString CELLULAR_MTU("cellular_mtu");
inline const Json::StaticString SHOW_CONNECTED_SERVERS("show_connected_server");
inline const Json::StaticString OPTIMIZATION_SETTINGS("optimization_settings");
inline const Json::StaticString WIN_ENABLE_RWIN_AUTO_TUNING("win_enable_rwin_auto_tuning");
inline const Json::StaticString PRIORITY_FILTER_SETTINGS("priority_settings");
inline const Json::StaticString EVENT_LOG_LAST_UPLOAD("event_log_last_upload");
inline const Json::StaticString FAILURE_RATE("failure_rate");
inline const Json::StaticString DT_LAST_VERSION("last_version");
inline const Json::StaticString DT_ACTIVE_SESSION_UUID("active_session_uuid");
inline const Json::StaticString DT_CLEAN_SERVICE_EXIT("clean_service_exit");
inline const Json::StaticString SYSTEM_LANGUAGE("system_language");
inline const Json::StaticString HOST_SUPPORTED("host_supported");
inline const Json::StaticString TETHERED_TTL("tethered_ttl");
inline const Json::StaticString HOST_TUNNEL_RATE_LIMIT("host_tunnel_rate_limit");

// The value a boolean member of the object `group` takes when it is missing or holds no
// bool: the default the settings document gives it, false for a member that has none.
// Readers go through settings::groupFlag rather than naming a default of their own.
bool FlagDefault(const Json::StaticString& group, const Json::StaticString& key);

// Names of the secure-storage records. A record lives in the member "secure_storage" under
// the lower-case hexadecimal MD5 digest of its name (rtc::ComputeDigest with
// rtc::DIGEST_MD5), its value a secret envelope; the names are never document keys.
namespace Secure {
inline const std::string USERNAME = "brevanto_username";
inline const std::string PASSWORD = "brevanto_password";
inline const std::string AUTO_ACCOUNT_UUID = "uuid";
inline const std::string DEVICE_UUID = "brevanto_device_uuid";
inline const std::string OAUTH_SESSION_TOKEN = "brevanto_oauth_token";
inline const std::string OAUTH_REFRESH_TOKEN = "brevanto_oauth_refresh_token";
inline const std::string REPORTING_KEY = "brevanto_reporting_key";
inline const std::string SAFE_BROWSING_INIT_SETTINGS = "brevanto_safebro_init_settings";
inline const std::string REMOTE_CONFIG = "brevanto_remote_config";
inline const std::string EVENT_LOG_REPORTING = "brevanto_event_log_reporting";
inline const std::string SQS_REPORTING = "brevanto_sqs_reporting";
}  // namespace Secure

// The user name of the anonymous local account, which works without a password: a saved user
// name equal to it is a complete credential on its own.
inline const std::string LOCAL_ONLY_ACCOUNT = "local-only@brevanto.example";

}  // namespace brevanto::brevantosettings

#endif  // SETTINGS_BREVANTOSETTINGS_H_
