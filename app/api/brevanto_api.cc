// The command side of the API module: the table of the local API's named commands, in
// registration order, and their registration with the event protocol. The callbacks live
// in api/commands_*.cc, by family (api/commands.h).

#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include "app/api/brevanto_api.h"
#include "app/api/commands.h"
#include "app/api/websocket_event_protocol.h"
#include "base/message_ids.h"
#include "app/engine/brevanto.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace {

using CommandCallback = void (*)(Json::Value command);

struct CommandRow {
  const char* name;
  CommandCallback callback;
};

// The record of a command fence: released by the main loop after the fence's message ran,
// behind every message posted before it, or when the message is dropped.
class FenceRecord : public rtc::MessageData {
 public:
  explicit FenceRecord(std::function<void()> passed) : passed_(std::move(passed)) {}
  ~FenceRecord() override { passed_(); }

 private:
  std::function<void()> passed_;
};

// The fences' messages need a handler; their records do the work.
class FenceHandler : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message*) override {}
};

void PostCommandFence(std::function<void()> passed) {
  static FenceHandler* handler = new FenceHandler();
  Brevanto::PostToMainImpl(RTC_FROM_HERE, handler, 0, std::make_unique<FenceRecord>(std::move(passed)), 0);
}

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
      {"request_historic_connection_stats", historic_conn_stat_cb},
      {"request_directory", dir_req_cb},
      {"request_networks", post_only_cb<MSG_NET_REQUEST>},
      {"request_login_params", post_only_cb<MSG_LOGIN_PARAM_REQUEST>},
      {"request_accounting_data", accounting_cb},
      {"request_version_data", post_only_cb<MSG_VERSION>},
      {"request_system_data", post_only_cb<MSG_SYSTEMDATA>},
      {"request_referrer_data", post_only_cb<MSG_REFERRER>},
      {"handle_overlimit", handle_overlimit_cb},
      {"handle_newadapter", handle_newadapter_cb},
      {"set_network_priority", set_net_priority_cb},
      {"set_network_directional_modes", set_net_directional_modes_cb},
      {"set_network_ratelimit", set_net_rate_limit_cb},
      {"set_network_limit", set_net_limit_cb},
      {"set_network_daily_limit", set_net_daily_limit_cb},
      {"add_net_daily_limit_boost", add_net_daily_limit_boost_cb},
      {"report_tun_fd", tunfd_cb},
      {"report_network_handle", networkhandle_cb},
      {"tun_closed", post_only_cb<MSG_TUN_CLOSED>},
      {"request_server_settings", post_only_cb<MSG_REQ_SERVER_SETTINGS>},
      {"set_server_connectbest", set_server_connectbest_cb},
      {"request_connection_settings", post_only_cb<MSG_REQ_CONNECTION_SETTINGS>},
      {"set_connection_algorithm", set_connection_algorithm_cb},
      {"request_connected_server", post_only_cb<MSG_REQUEST_CONNECTED_SERVER>},
      {"dev_mode", dev_mode_cb},
      {"dev_request_image", dev_request_image_cb},
      {"request_dev_settings", post_only_cb<MSG_REQ_DEV_SETTINGS>},
      {"stat_subscribe", stat_subscribe_cb},
      {"server_auto_connect", server_auto_connect_cb},
      {"set_fake_location", post_payload_cb<MSG_SET_FAKE_LOCATION>},
      {"request_user_location", post_only_cb<MSG_REQUEST_USER_LOCATION>},
      {"ignore_overlimit", ignore_overlimit_cb},
      {"wifi_low_signal", wifi_low_signal_cb},
      {"report_wifi_ssid", wifi_ssid_cb},
      {"report_cell_network", cell_network_cb},
      {"set_accounting_data", set_accounting_data_cb},
      {"handle_nag", handle_nag_cb},
      {"account_check", account_check_cb},
      {"account_link", account_link_cb},
      {"account_create", account_create_cb},
      {"remove_adapter", remove_adapter_cb},
      {"reset_network_usage", reset_network_usage_cb},
      {"request_system_error", post_only_cb<MSG_REQUEST_SYSTEM_ERROR>},
      {"set_startup_connect", set_startup_connect_cb},
      {"set_disconnect_on_exit", set_disconnect_on_exit_cb},
      {"set_base_analytics", set_base_analytics_cb},
      {"allow_auto_account", allow_auto_account_cb},
      {"login_auto", login_auto_cb},
      {"login_local_only", post_only_cb<MSG_LOGIN_LOCAL_ONLY>},
      {"login_oauth", login_oauth_cb},
      {"update_oauth", update_oauth_cb},
      {"set_encryption_enabled", set_encryption_enabled_cb},
      {"set_privacy_crash", set_privacy_crash_cb},
      {"set_privacy_dnsleak", set_privacy_dnsleak_cb},
      {"set_privacy_ipleak", set_privacy_ipleak_cb},
      {"set_privacy_ondemand", set_privacy_ondemand_cb},
      {"set_privacy_killswitch", set_privacy_killswitch_cb},
      {"set_privacy_api_protection", set_privacy_api_protection_cb},
      {"set_privacy_app_analytics", set_privacy_app_analytics_cb},
      {"set_localproxy_reset_bypass", post_only_cb<MSG_SET_LOCALPROXY_RESET_BYPASS>},
      {"set_localproxy_bypass", set_localproxy_bypass_cb},
      {"request_privacy_settings", post_only_cb<MSG_REQ_PRIVACY_SETTINGS>},
      {"set_share_facebooklike", post_only_cb<MSG_SET_SHARE_FACEBOOKLIKE>},
      {"set_user_messagehandled", set_user_messagehandled_cb},
      {"set_global_retransmission", set_global_retransmission_cb},
      {"request_session_stats", post_only_cb<MSG_REQUEST_SESSION_STATS>},
      {"request_streaming_stats", post_only_cb<MSG_REQUEST_STREAMING_STATS>},
      {"clear_streaming_stats", post_only_cb<MSG_CLEAR_STREAMING_STATS>},
      {"set_directory_domain", set_directory_domain_cb},
      {"set_directory_gateway_uri", set_directory_gateway_uri},
      {"request_directory_url", post_only_cb<MSG_REQUEST_DIRECTORY_OVERRIDE_URL>},
      {"set_overflow_threshold", set_overflow_threshold_cb},
      {"set_priority_overflow_threshold", set_priority_overflow_threshold_cb},
      {"set_dev_jumbo_packets", set_dev_jumbo_packets_cb},
      {"set_connection_transport", set_connection_transport_cb},
      {"set_tcp_cca", set_tcp_cca_cb},
      {"set_residential_proxy_enabled", set_residential_proxy_enabled_cb},
      {"request_log_settings", post_only_cb<MSG_REQUEST_LOG_SETTINGS>},
      {"set_daemon_log_settings", set_daemon_log_settings_cb},
      {"set_header_compression", set_header_compression_cb},
      {"set_dev_limit_single_conn", set_dev_limit_single_conn_cb},
      {"set_connection_exclude_private_ip", set_connection_exclude_private_ip_cb},
      {"set_custom_exclude_ip_ranges", set_custom_exclude_ip_ranges_cb},
      {"set_advanced_isp_stats", set_advanced_isp_stats_cb},
      {"set_isp_stats_fast_poll", set_isp_stats_fast_poll_cb},
      {"set_obstruction_map_interest", post_only_cb<MSG_SET_OBSTRUCTION_MAP_INTEREST>},
      {"get_isp_actions", get_isp_actions_cb},
      {"perform_isp_action", perform_isp_action_cb},
      {"set_connection_forward_ports", set_connection_forward_ports_cb},
      {"set_downstream_subnets", set_downstream_subnets_cb},
      {"set_allow_chacha_encryption", set_allow_chacha_encryption_cb},
      {"set_network_overlimit_rate", set_network_overlimit_rate_cb},
      {"set_cplogin_enable", set_cplogin_enable_cb},
      {"erase_all_log_files", post_only_cb<MSG_ERASE_ALL_LOG_FILES>},
      {"dev_crash", dev_crash_cb},
      {"set_reporting_key", set_reporting_key_cb},
      {"set_privacy_accepted_policy", set_privacy_accepted_policy_cb},
      {"set_bonding_filter_enabled", set_bonding_filter_enabled_cb},
      {"set_dns_servers", set_dns_servers_cb},
      {"request_non_vpn_apps", post_only_cb<MSG_REQUEST_NON_VPN_APPS>},
      {"set_non_vpn_apps", set_non_vpn_apps_cb},
      {"set_packet_aggregation", set_packet_aggregation_cb},
      {"request_proxied_network", post_only_cb<MSG_REQUEST_PROXIED_NETWORK>},
      {"check_captive_networks", post_only_cb<MSG_CHECK_CAPTIVE_NETWORKS>},
      {"set_localproxy_enabled", set_localproxy_enabled_cb},
      {"set_localproxy_matchmode", set_localproxy_matchmode_cb},
      {"set_localproxy_domains", set_localproxy_domains_cb},
      {"set_localproxy_applications", set_localproxy_applications_cb},
      {"set_localproxy_ipv4", set_localproxy_ipv4_cb},
      {"set_localproxy_ipv6", set_localproxy_ipv6_cb},
      {"set_localproxy_ports", set_localproxy_ports_cb},
      {"set_localproxy_domainwatchlist", set_localproxy_domainwatchlist_cb},
      {"set_localproxy_domainwatchlist_enable", set_localproxy_domainwatchlist_enable_cb},
      {"request_localproxy_settings", post_only_cb<MSG_REQUEST_LOCALPROXY_SETTINGS>},
      {"request_default_brevanto_settings", post_only_cb<MSG_REQUEST_DEFAULT_BREVANTO_SETTINGS>},
      {"request_vendor_remote_settings", post_only_cb<MSG_REQUEST_VENDOR_REMOTE_SETTINGS>},
      {"request_vendor_local_settings", post_only_cb<MSG_REQUEST_VENDOR_LOCAL_SETTINGS>},
      {"set_vendor_local_settings", set_vendor_local_settings_cb},
      {"request_vendor_user_data", post_only_cb<MSG_REQUEST_VENDOR_USER_DATA>},
      {"set_vendor_user_data", set_vendor_user_data_cb},
      {"set_default_brevanto_settings", post_payload_cb<MSG_SET_DEFAULT_BREVANTO_SETTINGS>},
      {"set_allow_connect", post_only_cb<MSG_SET_ALLOW_CONNECT>},
      {"set_firewall_mode", set_firewall_mode_cb},
      {"set_firewall_domains", set_firewall_domains_cb},
      {"set_firewall_ipv4", set_firewall_ipv4_cb},
      {"set_firewall_ipv6", set_firewall_ipv6_cb},
      {"set_firewall_ports", set_firewall_ports_cb},
      {"request_firewall_settings", post_only_cb<MSG_REQUEST_FIREWALL_SETTINGS>},
      {"set_streaming_domains", set_streaming_domains_cb},
      {"set_streaming_ipv4", set_streaming_ipv4_cb},
      {"set_streaming_ipv6", set_streaming_ipv6_cb},
      {"set_streaming_ports", set_streaming_ports_cb},
      {"request_streaming_settings", post_only_cb<MSG_REQUEST_STREAMING_SETTINGS>},
      {"set_connection_enable_default_route", set_connection_enable_default_route_cb},
      {"report_external_disconnect_events", post_payload_cb<MSG_REPORT_EXTERNAL_DISCONNECT_EVENTS>},
      {"request_disconnect_reason", request_disconnect_reason_cb},
      {"set_do_not_store_credentials", set_do_not_store_credentials_cb},
      {"set_network_parallel_sockets", set_network_parallel_sockets_cb},
      {"set_max_redundant_sends", set_max_redundant_sends_cb},
      {"set_language", set_language_cb},
      {"speedtest", speedtest_cb},
      {"streamtest", streamtest_cb},
      {"cancel_speedtest", post_only_cb<MSG_CANCEL_SPEEDTEST>},
      {"request_speedtest_results", post_only_cb<MSG_REQUEST_SPEEDTEST_RESULTS>},
      {"report_ext_speedtest_result", post_payload_cb<MSG_REPORT_EXT_SPEEDTEST_RESULT>},
      {"set_allowed_ip_versions", set_allowed_ip_versions_cb},
      {"handle_url_scheme", handle_url_scheme_cb},
      {"set_app_name", set_app_name_cb},
      {"request_account_deletion", post_only_cb<MSG_REQUEST_ACCOUNT_DELETION>},
      {"set_request_to_disable_doh", set_request_to_disable_doh_cb},
      {"set_enable_automatic_connection_priority", set_enable_automatic_connection_priority_cb},
      {"set_ulp_report_interval_seconds", set_ulp_report_interval_seconds_cb},
      {"exit", exit_cb},
      {"signal_power_state", signal_power_state_cb},
      {"request_activation_code", request_activation_code_cb},
      {"set_app_lookup_enabled", set_app_lookup_enabled_cb},
      {"request_feature_flags", post_only_cb<MSG_REQUEST_FEATURE_FLAGS>},
      {"report_network_share", report_network_share_cb},
      {"set_networksharing_display_name", set_networksharing_display_name_cb},
      {"set_networksharing_client_enabled", set_networksharing_client_enabled_cb},
      {"set_networksharing_p2p_enabled", set_networksharing_p2p_enabled_cb},
      {"request_networksharing_settings", post_only_cb<MSG_REQUEST_NETWORKSHARING_SETTINGS>},
      {"start_networksharing_discovery", post_only_cb<MSG_START_NETWORKSHARING_DISCOVERY>},
      {"get_networksharing_discovery", post_only_cb<MSG_GET_NETWORKSHARING_DISCOVERY>},
      {"connect_to_networkshare_connectcode", connect_to_networkshare_connectcode_cb},
      {"reconnect_to_networkshare", reconnect_to_networkshare_cb},
      {"request_networksharing_sharesavailable", post_only_cb<MSG_REQUEST_NETWORKSHARING_SHARESAVAILABLE>},
      {"set_networksharing_peer_auto_reconnect", set_networksharing_peer_auto_reconnect_cb},
      {"set_networksharing_peer_allow_as_host", set_networksharing_peer_allow_as_host_cb},
      {"set_networksharing_peer_allow_as_client", set_networksharing_peer_allow_as_client_cb},
      {"unpair_networksharing_peer", unpair_networksharing_peer_cb},
      {"request_networksharing_pair", request_networksharing_pair_cb},
      {"allow_networksharing_pair", allow_networksharing_pair_cb},
      {"set_networksharing_ffvc_zthjtkj_behavior", set_networksharing_ffvc_zthjtkj_behavior_cb},
      {"set_networksharing_auto_pair_behavior", set_networksharing_auto_pair_behavior_cb},
      {"set_networksharing_always_on_discovery", set_networksharing_always_on_discovery_cb},
      {"set_dummy_starlink_stats", set_dummy_starlink_stats_cb},
      {"set_maximum_connect_retry", set_maximum_connect_retry_cb},
      {"set_maximum_transport_retry", set_maximum_transport_retry_cb},
      {"set_transport_rotation_minutes", set_transport_rotation_minutes_cb},
      {"set_ulp_context_data", set_ulp_context_data_cb},
      {"start_new_ulp_report", start_new_ulp_report_cb},
      {"send_feedback", send_feedback_cb},
      {"send_log_report", send_log_report_cb},
      {"set_packet_pool_size", set_packet_pool_size_cb},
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
      {"post_message", post_message_cb},
      {"set_target_num_connections", set_target_num_connections_cb},
      {"set_dscp_queues", set_dscp_queues_cb},
      {"set_dscp_monitoring_tags", set_dscp_monitoring_tags_cb},
      {"request_dscp_settings", post_only_cb<MSG_REQUEST_DSCP_SETTINGS>},
      {"set_fixed_delay", set_fixed_delay_cb},
      {"set_traffic_rules", set_traffic_rules_cb},
      {"request_traffic_rules", post_only_cb<MSG_REQUEST_TRAFFIC_RULES>},
      {"request_recent_apps", post_payload_cb<MSG_REQUEST_RECENT_APPS>},
      {"set_device_role", set_device_role_cb},
  };
  static_assert(std::size(kCommands) == kCommandCount);

  for (const CommandRow& row : kCommands) {
    WebsocketEventProtocol::registerCallback(
        row.name, [row](Json::Value command) { RunCommand(row.name, row.callback, std::move(command)); });
  }
  // A client's commands are taken only as fast as the engine handles them.
  WebsocketEventProtocol::setCommandFence(PostCommandFence);
}

}  // namespace brevanto
