#ifndef APP_API_COMMANDS_H_
#define APP_API_COMMANDS_H_

// The command callbacks of the local API, registered by BrevantoAPI::Initialize in the
// order of its command table (brevanto_api.cc). Each owns the whole command it is given
// and moves what the engine keeps of it into the record rather than copying it; it reads
// the payload with the field readers (api/field_readers.h), posts one engine
// message with its record through PostToMainFromApi and returns: it never blocks and
// keeps no state. The few that refuse a request before the engine sees it post nothing,
// log a warning that names the command (never the payload) and, where the client waits
// for a result, answer with that result's event; the dish commands without their
// identifiers are dropped without a word. Callbacks run on the thread that delivers the
// command ("ws-srv", or an in-process caller) while the event protocol holds its
// callback-registry lock, so they must not register or deliver commands themselves.

#include <cstdint>
#include <memory>

#include <json/value.h>

#include "app/api/field_readers.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"

namespace brevanto {
namespace api_commands {

// Commands without fields: the message alone.
template <uint32_t kMessageId>
void post_only_cb(Json::Value) {
  PostToMainFromApi(kMessageId);
}

// Commands that hand the engine their whole payload (null when there is none), whatever
// its type.
template <uint32_t kMessageId>
void post_payload_cb(Json::Value command) {
  PostToMainFromApi(kMessageId, std::make_unique<JsonResultMsgData>(TakeCommandPayload(command)));
}

// Session, sign-in and account (api/commands_session.cc).
void login_cb(Json::Value command);
void logout_cb(Json::Value command);
void accounting_cb(Json::Value command);
void set_accounting_data_cb(Json::Value command);
void handle_nag_cb(Json::Value command);
void account_check_cb(Json::Value command);
void account_link_cb(Json::Value command);
void account_create_cb(Json::Value command);
void allow_auto_account_cb(Json::Value command);
void login_auto_cb(Json::Value command);
void login_oauth_cb(Json::Value command);
void update_oauth_cb(Json::Value command);
void set_user_messagehandled_cb(Json::Value command);
void set_do_not_store_credentials_cb(Json::Value command);
void handle_url_scheme_cb(Json::Value command);
void request_activation_code_cb(Json::Value command);

// Connecting, servers and directory (api/commands_connect.cc).
void disconnect_cb(Json::Value command);
void dir_req_cb(Json::Value command);
void set_server_connectbest_cb(Json::Value command);
void set_connection_algorithm_cb(Json::Value command);
void server_auto_connect_cb(Json::Value command);
void set_startup_connect_cb(Json::Value command);
void set_disconnect_on_exit_cb(Json::Value command);
void set_directory_domain_cb(Json::Value command);
void set_directory_gateway_uri(Json::Value command);
void request_disconnect_reason_cb(Json::Value command);
void exit_cb(Json::Value command);

// Networks and adapters (api/commands_networks.cc).
void handle_overlimit_cb(Json::Value command);
void handle_newadapter_cb(Json::Value command);
void set_net_priority_cb(Json::Value command);
void set_net_directional_modes_cb(Json::Value command);
void set_net_rate_limit_cb(Json::Value command);
void set_net_limit_cb(Json::Value command);
void set_net_daily_limit_cb(Json::Value command);
void add_net_daily_limit_boost_cb(Json::Value command);
void tunfd_cb(Json::Value command);
void networkhandle_cb(Json::Value command);
void ignore_overlimit_cb(Json::Value command);
void wifi_low_signal_cb(Json::Value command);
void wifi_ssid_cb(Json::Value command);
void cell_network_cb(Json::Value command);
void remove_adapter_cb(Json::Value command);
void reset_network_usage_cb(Json::Value command);
void set_network_overlimit_rate_cb(Json::Value command);
void set_cplogin_enable_cb(Json::Value command);
void set_network_parallel_sockets_cb(Json::Value command);
void set_enable_automatic_connection_priority_cb(Json::Value command);
void signal_power_state_cb(Json::Value command);

// Vendor settings, defaults and miscellany (api/commands_vendor.cc).
void set_vendor_local_settings_cb(Json::Value command);
void set_vendor_user_data_cb(Json::Value command);
void set_language_cb(Json::Value command);
void set_app_name_cb(Json::Value command);
void post_message_cb(Json::Value command);
void set_device_role_cb(Json::Value command);

// Connection and transport settings (api/commands_connection.cc).
void set_encryption_enabled_cb(Json::Value command);
void set_global_retransmission_cb(Json::Value command);
void set_overflow_threshold_cb(Json::Value command);
void set_priority_overflow_threshold_cb(Json::Value command);
void set_dev_jumbo_packets_cb(Json::Value command);
void set_connection_transport_cb(Json::Value command);
void set_tcp_cca_cb(Json::Value command);
void set_residential_proxy_enabled_cb(Json::Value command);
void set_header_compression_cb(Json::Value command);
void set_dev_limit_single_conn_cb(Json::Value command);
void set_connection_exclude_private_ip_cb(Json::Value command);
void set_custom_exclude_ip_ranges_cb(Json::Value command);
void set_connection_forward_ports_cb(Json::Value command);
void set_downstream_subnets_cb(Json::Value command);
void set_allow_chacha_encryption_cb(Json::Value command);
void set_bonding_filter_enabled_cb(Json::Value command);
void set_dns_servers_cb(Json::Value command);
void set_packet_aggregation_cb(Json::Value command);
void set_connection_enable_default_route_cb(Json::Value command);
void set_max_redundant_sends_cb(Json::Value command);
void set_allowed_ip_versions_cb(Json::Value command);
void set_request_to_disable_doh_cb(Json::Value command);
void set_maximum_connect_retry_cb(Json::Value command);
void set_maximum_transport_retry_cb(Json::Value command);
void set_transport_rotation_minutes_cb(Json::Value command);
void set_packet_pool_size_cb(Json::Value command);
void set_target_num_connections_cb(Json::Value command);
void set_dscp_queues_cb(Json::Value command);
void set_dscp_monitoring_tags_cb(Json::Value command);
void set_fixed_delay_cb(Json::Value command);

// Privacy (api/commands_privacy.cc).
void set_privacy_crash_cb(Json::Value command);
void set_privacy_dnsleak_cb(Json::Value command);
void set_privacy_ipleak_cb(Json::Value command);
void set_privacy_ondemand_cb(Json::Value command);
void set_privacy_killswitch_cb(Json::Value command);
void set_privacy_api_protection_cb(Json::Value command);
void set_privacy_app_analytics_cb(Json::Value command);
void set_privacy_accepted_policy_cb(Json::Value command);
void set_reporting_key_cb(Json::Value command);
void set_base_analytics_cb(Json::Value command);

// Traffic steering: local proxy, firewall, streaming lists, traffic rules and the
// applications kept out of the tunnel (api/commands_steering.cc).
void set_localproxy_enabled_cb(Json::Value command);
void set_localproxy_matchmode_cb(Json::Value command);
void set_localproxy_domains_cb(Json::Value command);
void set_localproxy_ipv4_cb(Json::Value command);
void set_localproxy_ipv6_cb(Json::Value command);
void set_localproxy_ports_cb(Json::Value command);
void set_localproxy_applications_cb(Json::Value command);
void set_localproxy_domainwatchlist_cb(Json::Value command);
void set_localproxy_domainwatchlist_enable_cb(Json::Value command);
void set_localproxy_bypass_cb(Json::Value command);
void set_firewall_mode_cb(Json::Value command);
void set_firewall_domains_cb(Json::Value command);
void set_firewall_ipv4_cb(Json::Value command);
void set_firewall_ipv6_cb(Json::Value command);
void set_firewall_ports_cb(Json::Value command);
void set_streaming_domains_cb(Json::Value command);
void set_streaming_ipv4_cb(Json::Value command);
void set_streaming_ipv6_cb(Json::Value command);
void set_streaming_ports_cb(Json::Value command);
void set_traffic_rules_cb(Json::Value command);
void set_non_vpn_apps_cb(Json::Value command);
void set_app_lookup_enabled_cb(Json::Value command);

// Network sharing (api/commands_sharing.cc).
void report_network_share_cb(Json::Value command);
void set_networksharing_display_name_cb(Json::Value command);
void set_networksharing_client_enabled_cb(Json::Value command);
void set_networksharing_p2p_enabled_cb(Json::Value command);
void connect_to_networkshare_connectcode_cb(Json::Value command);
void reconnect_to_networkshare_cb(Json::Value command);
void set_networksharing_peer_auto_reconnect_cb(Json::Value command);
void set_networksharing_peer_allow_as_host_cb(Json::Value command);
void set_networksharing_peer_allow_as_client_cb(Json::Value command);
void unpair_networksharing_peer_cb(Json::Value command);
void request_networksharing_pair_cb(Json::Value command);
void allow_networksharing_pair_cb(Json::Value command);
void set_networksharing_ffvc_zthjtkj_behavior_cb(Json::Value command);
void set_networksharing_auto_pair_behavior_cb(Json::Value command);
void set_networksharing_always_on_discovery_cb(Json::Value command);

// Statistics, diagnostics, logs and tests (api/commands_stats.cc).
void historic_conn_stat_cb(Json::Value command);
void dev_mode_cb(Json::Value command);
void dev_request_image_cb(Json::Value command);
void stat_subscribe_cb(Json::Value command);
void set_daemon_log_settings_cb(Json::Value command);
void set_advanced_isp_stats_cb(Json::Value command);
void set_isp_stats_fast_poll_cb(Json::Value command);
void get_isp_actions_cb(Json::Value command);
void perform_isp_action_cb(Json::Value command);
void dev_crash_cb(Json::Value command);
void speedtest_cb(Json::Value command);
void streamtest_cb(Json::Value command);
void set_ulp_report_interval_seconds_cb(Json::Value command);
void set_dummy_starlink_stats_cb(Json::Value command);
void set_ulp_context_data_cb(Json::Value command);
void start_new_ulp_report_cb(Json::Value command);
void send_feedback_cb(Json::Value command);
void send_log_report_cb(Json::Value command);

// True in builds with the developer commands ("dev_crash"); the CMake option
// BREVANTO_DEV_COMMANDS.
extern const bool kDevCommandsBuiltIn;

}  // namespace api_commands
}  // namespace brevanto

#endif  // APP_API_COMMANDS_H_
