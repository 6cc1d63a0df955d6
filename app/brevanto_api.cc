// The command side of the API module: the table of the local API's named commands, in
// registration order, and their registration with the event protocol. The callbacks live
// in brevanto_api_commands_*.cc, by family (brevanto_api_commands.h).

#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include "app/api/websocket_event_protocol.h"
#include "app/brevanto_api.h"
#include "app/brevanto_api_commands.h"
#include "app/engine_message_ids.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace {

using CommandCallback = void (*)(Json::Value command);

struct CommandRow {
  const char* name;
  CommandCallback callback;
};

// A callback must never take the service thread down with it: a failure ends the one
// command, with one log line that names no payload content.
void RunCommand(const char* name, CommandCallback callback, Json::Value command) {
  try {
    callback(std::move(command));
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "Command " << name << " failed: " << e.what();
  }
}

}  // namespace

void BrevantoAPI::Initialize() {
  using namespace api_commands;
  static const CommandRow kCommands[] = {
      {"generate_logs", post_only_cb<MSG_GENERATE_LOGS>},
      {"request_current_state", post_only_cb<MSG_REQUEST_CURRENT_STATE>},
      {"login", login_cb},
      {"logout", logout_cb},
      {"server_disconnect", disconnect_cb},
      {"request_connection_stats", post_only_cb<MSG_CONN_STAT>},
      {"request_debug_stats", post_only_cb<MSG_DEBUG_STATS>},
      {"request_historic_connection_stats", fields_pending_cb<MSG_HISTORIC_CONN_STAT>},
      {"request_directory", dir_req_cb},
      {"request_networks", post_only_cb<MSG_NET_REQUEST>},
      {"request_login_params", post_only_cb<MSG_LOGIN_PARAM_REQUEST>},
      {"request_accounting_data", accounting_cb},
      {"request_version_data", post_only_cb<MSG_VERSION>},
      {"request_system_data", post_only_cb<MSG_SYSTEMDATA>},
      {"request_referrer_data", post_only_cb<MSG_REFERRER>},
      {"handle_overlimit", fields_pending_cb<MSG_HANDLE_OVERLIMIT>},
      {"handle_newadapter", fields_pending_cb<MSG_HANDLE_NEWADAPTER>},
      {"set_network_priority", fields_pending_cb<MSG_SET_NET_PRIORITY>},
      {"set_network_directional_modes", fields_pending_cb<MSG_SET_NET_DIRECTIONAL_MODES>},
      {"set_network_ratelimit", fields_pending_cb<MSG_SET_NET_RATE_LIMIT>},
      {"set_network_limit", fields_pending_cb<MSG_SET_NET_LIMIT>},
      {"set_network_daily_limit", fields_pending_cb<MSG_SET_NET_DAILY_LIMIT>},
      {"add_net_daily_limit_boost", fields_pending_cb<MSG_ADD_NET_DAILY_LIMIT_BOOST>},
      {"report_tun_fd", fields_pending_cb<MSG_TUNFD>},
      {"report_network_handle", fields_pending_cb<MSG_NETWORKHANDLE>},
      {"tun_closed", post_only_cb<MSG_TUN_CLOSED>},
      {"request_server_settings", post_only_cb<MSG_REQ_SERVER_SETTINGS>},
      {"set_server_connectbest", set_server_connectbest_cb},
      {"request_connection_settings", post_only_cb<MSG_REQ_CONNECTION_SETTINGS>},
      {"set_connection_algorithm", set_connection_algorithm_cb},
      {"request_connected_server", post_only_cb<MSG_REQUEST_CONNECTED_SERVER>},
      {"dev_mode", fields_pending_cb<MSG_DEV_MODE>},
      {"dev_request_image", fields_pending_cb<MSG_DEV_REQUEST_IMAGE>},
      {"request_dev_settings", post_only_cb<MSG_REQ_DEV_SETTINGS>},
      {"stat_subscribe", fields_pending_cb<MSG_STAT_SUB>},
      {"server_auto_connect", server_auto_connect_cb},
      {"set_fake_location", post_payload_cb<MSG_SET_FAKE_LOCATION>},
      {"request_user_location", post_only_cb<MSG_REQUEST_USER_LOCATION>},
      {"ignore_overlimit", fields_pending_cb<MSG_IGNORE_OVERLIMIT>},
      {"wifi_low_signal", fields_pending_cb<MSG_WIFI_LOW_SIGNAL>},
      {"report_wifi_ssid", fields_pending_cb<MSG_WIFI_SSID>},
      {"report_cell_network", fields_pending_cb<MSG_CELL_NETWORK>},
      {"set_accounting_data", set_accounting_data_cb},
      {"handle_nag", handle_nag_cb},
      {"account_check", account_check_cb},
      {"account_link", account_link_cb},
      {"account_create", account_create_cb},
      {"remove_adapter", fields_pending_cb<MSG_REMOVE_ADAPTER>},
      {"reset_network_usage", fields_pending_cb<MSG_RESET_NETWORK_USAGE>},
      {"request_system_error", post_only_cb<MSG_REQUEST_SYSTEM_ERROR>},
      {"set_startup_connect", set_startup_connect_cb},
      {"set_disconnect_on_exit", set_disconnect_on_exit_cb},
      {"set_base_analytics", fields_pending_cb<MSG_SET_BASE_ANALYTICS>},
      {"allow_auto_account", allow_auto_account_cb},
      {"login_auto", login_auto_cb},
      {"login_local_only", post_only_cb<MSG_LOGIN_LOCAL_ONLY>},
      {"login_oauth", login_oauth_cb},
      {"update_oauth", update_oauth_cb},
      {"set_encryption_enabled", fields_pending_cb<MSG_SET_ENCRYPTION_ENABLED>},
      {"set_privacy_crash", fields_pending_cb<MSG_SET_PRIVACY_CRASH>},
      {"set_privacy_dnsleak", fields_pending_cb<MSG_SET_PRIVACY_DNSLEAK>},
      {"set_privacy_ipleak", fields_pending_cb<MSG_SET_PRIVACY_IPLEAK>},
      {"set_privacy_ondemand", fields_pending_cb<MSG_SET_PRIVACY_ONDEMAND>},
      {"set_privacy_killswitch", fields_pending_cb<MSG_SET_PRIVACY_KILLSWITCH>},
      {"set_privacy_api_protection", fields_pending_cb<MSG_SET_PRIVACY_API_PROTECTION>},
      {"set_privacy_app_analytics", fields_pending_cb<MSG_SET_PRIVACY_APP_ANALYTICS>},
      {"set_localproxy_reset_bypass", post_only_cb<MSG_SET_LOCALPROXY_RESET_BYPASS>},
      {"set_localproxy_bypass", fields_pending_cb<MSG_SET_LOCALPROXY_BYPASS>},
      {"request_privacy_settings", post_only_cb<MSG_REQ_PRIVACY_SETTINGS>},
      {"set_share_facebooklike", post_only_cb<MSG_SET_SHARE_FACEBOOKLIKE>},
      {"set_user_messagehandled", set_user_messagehandled_cb},
      {"set_global_retransmission", fields_pending_cb<MSG_SET_GLOBAL_RETRANSMISSION>},
      {"request_session_stats", post_only_cb<MSG_REQUEST_SESSION_STATS>},
      {"request_streaming_stats", post_only_cb<MSG_REQUEST_STREAMING_STATS>},
      {"clear_streaming_stats", post_only_cb<MSG_CLEAR_STREAMING_STATS>},
      {"set_directory_domain", set_directory_domain_cb},
      {"set_directory_gateway_uri", set_directory_gateway_uri},
      {"request_directory_url", post_only_cb<MSG_REQUEST_DIRECTORY_OVERRIDE_URL>},
      {"set_overflow_threshold", fields_pending_cb<MSG_SET_OVERFLOW_THRESHOLD>},
      {"set_priority_overflow_threshold", fields_pending_cb<MSG_SET_PRIORITY_OVERFLOW_THRESHOLD>},
      {"set_dev_jumbo_packets", fields_pending_cb<MSG_SET_DEV_JUMBO_PACKETS>},
      {"set_connection_transport", fields_pending_cb<MSG_SET_CONNECTION_TRANSPORT>},
      {"set_tcp_cca", fields_pending_cb<MSG_SET_TCP_CCA>},
      {"set_residential_proxy_enabled", fields_pending_cb<MSG_SET_RESIDENTIAL_PROXY_ENABLED>},
      {"request_log_settings", post_only_cb<MSG_REQUEST_LOG_SETTINGS>},
      {"set_daemon_log_settings", fields_pending_cb<MSG_DAEMON_LOG_SETTINGS>},
      {"set_header_compression", fields_pending_cb<MSG_ENABLE_HEADERCOMPRESSION>},
      {"set_dev_limit_single_conn", fields_pending_cb<MSG_SET_DEV_LIMIT_SINGLE_CONN>},
      {"set_connection_exclude_private_ip", fields_pending_cb<MSG_SET_CONNECTION_EXCLUDE_PRIVATE_IP>},
      {"set_custom_exclude_ip_ranges", fields_pending_cb<MSG_SET_CUSTOM_EXCLUDE_IP_RANGES>},
      {"set_advanced_isp_stats", fields_pending_cb<MSG_SET_ADVANCED_ISP_STATS>},
      {"set_isp_stats_fast_poll", fields_pending_cb<MSG_SET_ISP_STATS_FAST_POLL>},
      {"set_obstruction_map_interest", post_only_cb<MSG_SET_OBSTRUCTION_MAP_INTEREST>},
      {"get_isp_actions", fields_pending_cb<MSG_GET_ISP_ACTIONS>},
      {"perform_isp_action", fields_pending_cb<MSG_PERFORM_ISP_ACTION>},
      {"set_connection_forward_ports", fields_pending_cb<MSG_SET_CONNECTION_FORWARD_PORTS>},
      {"set_downstream_subnets", fields_pending_cb<MSG_SET_DOWNSTREAM_SUBNETS>},
      {"set_allow_chacha_encryption", fields_pending_cb<MSG_SET_CHACHA_ENCRYPTION_ALLOWED>},
      {"set_network_overlimit_rate", fields_pending_cb<MSG_SET_NETWORK_OVERLIMIT_RATE>},
      {"set_cplogin_enable", fields_pending_cb<MSG_SET_CPLOGIN_ENABLE>},
      {"erase_all_log_files", post_only_cb<MSG_ERASE_ALL_LOG_FILES>},
      {"dev_crash", fields_pending_cb<MSG_DEV_CRASH>},
      {"set_reporting_key", fields_pending_cb<MSG_SET_REPORTING_KEY>},
      {"set_privacy_accepted_policy", fields_pending_cb<MSG_SET_PRIVACY_ACCEPTED_POLICY>},
      {"set_bonding_filter_enabled", fields_pending_cb<MSG_SET_BONDING_FILTER_ENABLED>},
      {"set_dns_servers", fields_pending_cb<MSG_SET_DNS_SERVERS>},
      {"request_non_vpn_apps", post_only_cb<MSG_REQUEST_NON_VPN_APPS>},
      {"set_non_vpn_apps", post_payload_cb<MSG_SET_NON_VPN_APPS>},
      {"set_packet_aggregation", fields_pending_cb<MSG_SET_PACKET_AGGREGATION>},
      {"request_proxied_network", post_only_cb<MSG_REQUEST_PROXIED_NETWORK>},
      {"check_captive_networks", post_only_cb<MSG_CHECK_CAPTIVE_NETWORKS>},
      {"set_localproxy_enabled", fields_pending_cb<MSG_SET_LOCALPROXY_ENABLED>},
      {"set_localproxy_matchmode", fields_pending_cb<MSG_SET_LOCALPROXY_MATCHMODE>},
      {"set_localproxy_domains", fields_pending_cb<MSG_SET_LOCALPROXY_DOMAINS>},
      {"set_localproxy_applications", fields_pending_cb<MSG_SET_LOCALPROXY_APPLICATIONS>},
      {"set_localproxy_ipv4", fields_pending_cb<MSG_SET_LOCALPROXY_IPV4>},
      {"set_localproxy_ipv6", fields_pending_cb<MSG_SET_LOCALPROXY_IPV6>},
      {"set_localproxy_ports", fields_pending_cb<MSG_SET_LOCALPROXY_PORTS>},
      {"set_localproxy_domainwatchlist", fields_pending_cb<MSG_SET_LOCALPROXY_DOMAINWATCHLIST>},
      {"set_localproxy_domainwatchlist_enable", fields_pending_cb<MSG_SET_LOCALPROXY_DOMAINWATCHLIST_ENABLE>},
      {"request_localproxy_settings", post_only_cb<MSG_REQUEST_LOCALPROXY_SETTINGS>},
      {"request_default_brevanto_settings", post_only_cb<MSG_REQUEST_DEFAULT_BREVANTO_SETTINGS>},
      {"request_vendor_remote_settings", post_only_cb<MSG_REQUEST_VENDOR_REMOTE_SETTINGS>},
      {"request_vendor_local_settings", post_only_cb<MSG_REQUEST_VENDOR_LOCAL_SETTINGS>},
      {"set_vendor_local_settings", fields_pending_cb<MSG_SET_VENDOR_LOCAL_SETTINGS>},
      {"request_vendor_user_data", post_only_cb<MSG_REQUEST_VENDOR_USER_DATA>},
      {"set_vendor_user_data", fields_pending_cb<MSG_SET_VENDOR_USER_DATA>},
      {"set_default_brevanto_settings", post_payload_cb<MSG_SET_DEFAULT_BREVANTO_SETTINGS>},
      {"set_allow_connect", post_only_cb<MSG_SET_ALLOW_CONNECT>},
      {"set_firewall_mode", fields_pending_cb<MSG_SET_FIREWALL_MODE>},
      {"set_firewall_domains", fields_pending_cb<MSG_SET_FIREWALL_DOMAINS>},
      {"set_firewall_ipv4", fields_pending_cb<MSG_SET_FIREWALL_IPV4>},
      {"set_firewall_ipv6", fields_pending_cb<MSG_SET_FIREWALL_IPV6>},
      {"set_firewall_ports", fields_pending_cb<MSG_SET_FIREWALL_PORTS>},
      {"request_firewall_settings", post_only_cb<MSG_REQUEST_FIREWALL_SETTINGS>},
      {"set_streaming_domains", fields_pending_cb<MSG_SET_STREAMING_DOMAINS>},
      {"set_streaming_ipv4", fields_pending_cb<MSG_SET_STREAMING_IPV4>},
      {"set_streaming_ipv6", fields_pending_cb<MSG_SET_STREAMING_IPV6>},
      {"set_streaming_ports", fields_pending_cb<MSG_SET_STREAMING_PORTS>},
      {"request_streaming_settings", post_only_cb<MSG_REQUEST_STREAMING_SETTINGS>},
      {"set_connection_enable_default_route", fields_pending_cb<MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE>},
      {"report_external_disconnect_events", post_payload_cb<MSG_REPORT_EXTERNAL_DISCONNECT_EVENTS>},
      {"request_disconnect_reason", request_disconnect_reason_cb},
      {"set_do_not_store_credentials", set_do_not_store_credentials_cb},
      {"set_network_parallel_sockets", fields_pending_cb<MSG_SET_NETWORK_PARALLEL_SOCKETS>},
      {"set_max_redundant_sends", fields_pending_cb<MSG_SET_MAX_REDUNDANT_SENDS>},
      {"set_language", fields_pending_cb<MSG_SET_LANGUAGE>},
      {"speedtest", fields_pending_cb<MSG_START_SPEEDTEST>},
      {"streamtest", fields_pending_cb<MSG_START_SPEEDTEST>},
      {"cancel_speedtest", post_only_cb<MSG_CANCEL_SPEEDTEST>},
      {"request_speedtest_results", post_only_cb<MSG_REQUEST_SPEEDTEST_RESULTS>},
      {"report_ext_speedtest_result", post_payload_cb<MSG_REPORT_EXT_SPEEDTEST_RESULT>},
      {"set_allowed_ip_versions", fields_pending_cb<MSG_SET_ALLOWED_IP_VERSIONS>},
      {"handle_url_scheme", handle_url_scheme_cb},
      {"set_app_name", fields_pending_cb<MSG_SET_APP_NAME>},
      {"request_account_deletion", post_only_cb<MSG_REQUEST_ACCOUNT_DELETION>},
      {"set_request_to_disable_doh", fields_pending_cb<MSG_SET_REQUEST_TO_DISABLE_DOH>},
      {"set_enable_automatic_connection_priority", fields_pending_cb<MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY>},
      {"set_ulp_report_interval_seconds", fields_pending_cb<MSG_SET_ULP_REPORT_INTERVAL_SECONDS>},
      {"exit", exit_cb},
      {"signal_power_state", fields_pending_cb<MSG_SIGNAL_POWER_STATE>},
      {"request_activation_code", request_activation_code_cb},
      {"set_app_lookup_enabled", fields_pending_cb<MSG_SET_APP_LOOKUP_ENABLED>},
      {"request_feature_flags", post_only_cb<MSG_REQUEST_FEATURE_FLAGS>},
      {"report_network_share", post_payload_cb<MSG_REPORT_NETWORK_SHARE>},
      {"set_networksharing_display_name", fields_pending_cb<MSG_SET_NETWORKSHARING_DISPLAY_NAME>},
      {"set_networksharing_client_enabled", fields_pending_cb<MSG_SET_NETWORKSHARING_CLIENT_ENABLED>},
      {"set_networksharing_p2p_enabled", fields_pending_cb<MSG_SET_NETWORKSHARING_P2P_ENABLED>},
      {"request_networksharing_settings", post_only_cb<MSG_REQUEST_NETWORKSHARING_SETTINGS>},
      {"start_networksharing_discovery", post_only_cb<MSG_START_NETWORKSHARING_DISCOVERY>},
      {"get_networksharing_discovery", post_only_cb<MSG_GET_NETWORKSHARING_DISCOVERY>},
      {"connect_to_networkshare_connectcode", fields_pending_cb<MSG_CONNECT_TO_NETWORKSHARE_CONNECTCODE>},
      {"reconnect_to_networkshare", fields_pending_cb<MSG_RECONNECT_TO_NETWORKSHARE>},
      {"request_networksharing_sharesavailable", post_only_cb<MSG_REQUEST_NETWORKSHARING_SHARESAVAILABLE>},
      {"set_networksharing_peer_auto_reconnect", fields_pending_cb<MSG_SET_NETWORKSHARING_PEER_AUTO_RECONNECT>},
      {"set_networksharing_peer_allow_as_host", fields_pending_cb<MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_HOST>},
      {"set_networksharing_peer_allow_as_client", fields_pending_cb<MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_CLIENT>},
      {"unpair_networksharing_peer", fields_pending_cb<MSG_UNPAIR_NETWORKSHARING_PEER>},
      {"request_networksharing_pair", fields_pending_cb<MSG_REQUEST_NETWORKSHARING_PAIR>},
      {"allow_networksharing_pair", fields_pending_cb<MSG_ALLOW_NETWORKSHARING_PAIR>},
      {"set_networksharing_ffvc_zthjtkj_behavior", fields_pending_cb<MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR>},
      {"set_networksharing_auto_pair_behavior", fields_pending_cb<MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR>},
      {"set_networksharing_always_on_discovery", fields_pending_cb<MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY>},
      {"set_dummy_starlink_stats", fields_pending_cb<MSG_SET_DUMMY_STARLINK_STATS>},
      {"set_maximum_connect_retry", fields_pending_cb<MSG_SET_MAXIMUM_CONNECT_RETRY>},
      {"set_maximum_transport_retry", fields_pending_cb<MSG_SET_MAXIMUM_TRANSPORT_RETRY>},
      {"set_transport_rotation_minutes", fields_pending_cb<MSG_SET_TRANSPORT_ROTATION_MINUTES>},
      {"set_ulp_context_data", fields_pending_cb<MSG_SET_ULP_CONTEXT_DATA>},
      {"start_new_ulp_report", fields_pending_cb<MSG_START_NEW_ULP_REPORT>},
      {"send_feedback", fields_pending_cb<MSG_SEND_FEEDBACK>},
      {"send_log_report", fields_pending_cb<MSG_SEND_LOG_REPORT>},
      {"set_packet_pool_size", fields_pending_cb<MSG_SET_PACKET_POOL_SIZE>},
      // The local proxy's Kestoran mode.
      {"kestoran_set_routing_mode",
       [](Json::Value command) {
         PostToMainFromApi(MSG_KESTORAN_SET_ROUTING_MODE,
                           std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "routing_mode")));
       }},
      {"kestoran_refresh_settings", post_only_cb<MSG_KESTORAN_REFRESH_SETTINGS>},
      {"kestoran_refresh_stats", post_only_cb<MSG_KESTORAN_REFRESH_STATS>},
      {"kestoran_set_monitoring_ping_destination",
       [](Json::Value command) {
         PostToMainFromApi(MSG_KESTORAN_SET_MONITORING_PING_DESTINATION,
                           std::make_unique<StringMessageData>(
                               ReadTextField(CommandPayload(command), "monitoring_ping_destination")));
       }},
      {"post_message", fields_pending_cb<MSG_POST_MESSAGE>},
      {"set_target_num_connections", fields_pending_cb<MSG_SET_TARGET_NUM_CONNECTIONS>},
      {"set_dscp_queues", fields_pending_cb<MSG_SET_DSCP_QUEUES>},
      {"set_dscp_monitoring_tags", fields_pending_cb<MSG_SET_DSCP_MONITORING_TAGS>},
      {"request_dscp_settings", post_only_cb<MSG_REQUEST_DSCP_SETTINGS>},
      {"set_fixed_delay", fields_pending_cb<MSG_SET_FIXED_DELAY>},
      {"set_traffic_rules", fields_pending_cb<MSG_SET_TRAFFIC_RULES>},
      {"request_traffic_rules", post_only_cb<MSG_REQUEST_TRAFFIC_RULES>},
      {"request_recent_apps", post_payload_cb<MSG_REQUEST_RECENT_APPS>},
      {"set_device_role", fields_pending_cb<MSG_SET_DEVICE_ROLE>},
  };
  static_assert(std::size(kCommands) == kCommandCount);

  for (const CommandRow& row : kCommands) {
    WebsocketEventProtocol::registerCallback(
        row.name, [row](Json::Value command) { RunCommand(row.name, row.callback, std::move(command)); });
  }
}

}  // namespace brevanto
