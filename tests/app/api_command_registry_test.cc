// The local API's command table: every named command is registered once and posts its
// engine message as an external request, whatever its payload.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/api_command_fixture.h"
#include "app/engine_message_ids.h"
#include "tests/support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::ApiCommandTest;
using brevanto_test::LogCapture;
using brevanto_test::PostedMessage;

struct CommandCase {
  const char* name;
  std::vector<uint32_t> ids;  // posted for the name alone, in order
};

// Every command in registration order with the messages it posts when sent without payload.
const std::vector<CommandCase>& AllCommands() {
  static const std::vector<CommandCase> commands = {
      {"generate_logs", {421}},
      {"request_current_state", {302}},
      {"login", {384}},
      {"logout", {305}},
      {"server_disconnect", {346}},
      {"request_connection_stats", {311}},
      {"request_debug_stats", {312}},
      {"request_historic_connection_stats", {345}},
      {"request_directory", {322}},
      {"request_networks", {313}},
      {"request_login_params", {328}},
      {"request_accounting_data", {318}},
      {"request_version_data", {319}},
      {"request_system_data", {320}},
      {"request_referrer_data", {321}},
      {"handle_overlimit", {353}},
      {"handle_newadapter", {354}},
      {"set_network_priority", {314}},
      {"set_network_directional_modes", {561}},
      {"set_network_ratelimit", {315}},
      {"set_network_limit", {335}},
      {"set_network_daily_limit", {336}},
      {"add_net_daily_limit_boost", {337}},
      {"report_tun_fd", {323}},
      {"report_network_handle", {325}},
      {"tun_closed", {355}},
      {"request_server_settings", {329}},
      {"set_server_connectbest", {330}},
      {"request_connection_settings", {332}},
      {"set_connection_algorithm", {333}},
      {"request_connected_server", {334}},
      {"dev_mode", {338}},
      {"dev_request_image", {339}},
      {"request_dev_settings", {340}},
      {"stat_subscribe", {342}},
      {"server_auto_connect", {348}},
      {"set_fake_location", {349}},
      {"request_user_location", {350}},
      {"ignore_overlimit", {352}},
      {"wifi_low_signal", {356}},
      {"report_wifi_ssid", {357}},
      {"report_cell_network", {358}},
      {"set_accounting_data", {359}},
      {"handle_nag", {360}},
      {"account_check", {371}},
      {"account_link", {372}},
      {"account_create", {362}},
      {"remove_adapter", {363}},
      {"reset_network_usage", {364}},
      {"request_system_error", {365}},
      {"set_startup_connect", {368}},
      {"set_disconnect_on_exit", {369}},
      {"set_base_analytics", {370}},
      {"allow_auto_account", {429}},
      {"login_auto", {429, 377}},
      {"login_local_only", {482}},
      {"login_oauth", {384}},
      {"update_oauth", {535}},
      {"set_encryption_enabled", {380}},
      {"set_privacy_crash", {386}},
      {"set_privacy_dnsleak", {404}},
      {"set_privacy_ipleak", {405}},
      {"set_privacy_ondemand", {406}},
      {"set_privacy_killswitch", {407}},
      {"set_privacy_api_protection", {408}},
      {"set_privacy_app_analytics", {409}},
      {"set_localproxy_reset_bypass", {459}},
      {"set_localproxy_bypass", {458}},
      {"request_privacy_settings", {387}},
      {"set_share_facebooklike", {390}},
      {"set_user_messagehandled", {388}},
      {"set_global_retransmission", {392}},
      {"request_session_stats", {393}},
      {"request_streaming_stats", {394}},
      {"clear_streaming_stats", {395}},
      {"set_directory_domain", {396}},
      {"set_directory_gateway_uri", {397}},
      {"request_directory_url", {430}},
      {"set_overflow_threshold", {399}},
      {"set_priority_overflow_threshold", {400}},
      {"set_dev_jumbo_packets", {401}},
      {"set_connection_transport", {402}},
      {"set_tcp_cca", {403}},
      {"set_residential_proxy_enabled", {566}},
      {"request_log_settings", {410}},
      {"set_daemon_log_settings", {411}},
      {"set_header_compression", {412}},
      {"set_dev_limit_single_conn", {416}},
      {"set_connection_exclude_private_ip", {418}},
      {"set_custom_exclude_ip_ranges", {419}},
      {"set_advanced_isp_stats", {574}},
      {"set_isp_stats_fast_poll", {575}},
      {"set_obstruction_map_interest", {579}},
      {"get_isp_actions", {577}},
      {"perform_isp_action", {578}},
      {"set_connection_forward_ports", {413}},
      {"set_downstream_subnets", {414}},
      {"set_allow_chacha_encryption", {420}},
      {"set_network_overlimit_rate", {317}},
      {"set_cplogin_enable", {434}},
      {"erase_all_log_files", {480}},
      {"dev_crash", {417}},
      {"set_reporting_key", {423}},
      {"set_privacy_accepted_policy", {425}},
      {"set_bonding_filter_enabled", {427}},
      {"set_dns_servers", {428}},
      {"request_non_vpn_apps", {431}},
      {"set_non_vpn_apps", {432}},
      {"set_packet_aggregation", {433}},
      {"request_proxied_network", {436}},
      {"check_captive_networks", {437}},
      {"set_localproxy_enabled", {455}},
      {"set_localproxy_matchmode", {454}},
      {"set_localproxy_domains", {449}},
      {"set_localproxy_applications", {450}},
      {"set_localproxy_ipv4", {451}},
      {"set_localproxy_ipv6", {452}},
      {"set_localproxy_ports", {453}},
      {"set_localproxy_domainwatchlist", {456}},
      {"set_localproxy_domainwatchlist_enable", {457}},
      {"request_localproxy_settings", {448}},
      {"request_default_brevanto_settings", {441}},
      {"request_vendor_remote_settings", {443}},
      {"request_vendor_local_settings", {442}},
      {"set_vendor_local_settings", {444}},
      {"request_vendor_user_data", {472}},
      {"set_vendor_user_data", {473}},
      {"set_default_brevanto_settings", {445}},
      {"set_allow_connect", {447}},
      {"set_firewall_mode", {464}},
      {"set_firewall_domains", {461}},
      {"set_firewall_ipv4", {462}},
      {"set_firewall_ipv6", {463}},
      {"set_firewall_ports", {465}},
      {"request_firewall_settings", {460}},
      {"set_streaming_domains", {484}},
      {"set_streaming_ipv4", {485}},
      {"set_streaming_ipv6", {486}},
      {"set_streaming_ports", {487}},
      {"request_streaming_settings", {483}},
      {"set_connection_enable_default_route", {466}},
      {"report_external_disconnect_events", {475}},
      {"request_disconnect_reason", {476}},
      {"set_do_not_store_credentials", {479}},
      {"set_network_parallel_sockets", {470}},
      {"set_max_redundant_sends", {471}},
      {"set_language", {488}},
      {"speedtest", {490}},
      {"streamtest", {490}},
      {"cancel_speedtest", {491}},
      {"request_speedtest_results", {492}},
      {"report_ext_speedtest_result", {493}},
      {"set_allowed_ip_versions", {495}},
      {"handle_url_scheme", {496}},
      {"set_app_name", {498}},
      {"request_account_deletion", {499}},
      {"set_request_to_disable_doh", {530}},
      {"set_enable_automatic_connection_priority", {531}},
      {"set_ulp_report_interval_seconds", {536}},
      {"exit", {}},
      {"signal_power_state", {538}},
      {"request_activation_code", {539}},
      {"set_app_lookup_enabled", {540}},
      {"request_feature_flags", {541}},
      {"report_network_share", {506}},
      {"set_networksharing_display_name", {503}},
      {"set_networksharing_client_enabled", {501}},
      {"set_networksharing_p2p_enabled", {528}},
      {"request_networksharing_settings", {504}},
      {"start_networksharing_discovery", {505}},
      {"get_networksharing_discovery", {514}},
      {"connect_to_networkshare_connectcode", {511}},
      {"reconnect_to_networkshare", {512}},
      {"request_networksharing_sharesavailable", {513}},
      {"set_networksharing_peer_auto_reconnect", {515}},
      {"set_networksharing_peer_allow_as_host", {516}},
      {"set_networksharing_peer_allow_as_client", {517}},
      {"unpair_networksharing_peer", {518}},
      {"request_networksharing_pair", {521}},
      {"allow_networksharing_pair", {522}},
      {"set_networksharing_ffvc_zthjtkj_behavior", {523}},
      {"set_networksharing_auto_pair_behavior", {526}},
      {"set_networksharing_always_on_discovery", {527}},
      {"set_dummy_starlink_stats", {543}},
      {"set_maximum_connect_retry", {542}},
      {"set_maximum_transport_retry", {544}},
      {"set_transport_rotation_minutes", {545}},
      {"set_ulp_context_data", {546}},
      {"start_new_ulp_report", {547}},
      {"send_feedback", {548}},
      {"send_log_report", {552}},
      {"set_packet_pool_size", {553}},
      {"kestoran_set_routing_mode", {556}},
      {"kestoran_refresh_settings", {557}},
      {"kestoran_refresh_stats", {558}},
      {"kestoran_set_monitoring_ping_destination", {559}},
      {"post_message", {560}},
      {"set_target_num_connections", {562}},
      {"set_dscp_queues", {568}},
      {"set_dscp_monitoring_tags", {569}},
      {"request_dscp_settings", {567}},
      {"set_fixed_delay", {570}},
      {"set_traffic_rules", {573}},
      {"request_traffic_rules", {572}},
      {"request_recent_apps", {580}},
      {"set_device_role", {576}},
  };
  return commands;
}

std::string Command(const char* name, const std::string& rest = "") {
  return std::string("[\"") + name + "\"" + rest + "]";
}

void ExpectIds(const std::string& command, const std::vector<PostedMessage>& posted, const std::vector<uint32_t>& ids) {
  std::vector<uint32_t> got;
  for (const PostedMessage& message : posted) {
    got.push_back(message.id);
    EXPECT_EQ(message.origin, kMessageOriginLocalApi) << command << ": an external request";
    EXPECT_EQ(std::strncmp(message.posted_from.file_name(), "brevanto_api", 12), 0)
        << command << " posted from " << message.posted_from.ToString();
  }
  EXPECT_EQ(got, ids) << command;
}

TEST_F(ApiCommandTest, EveryCommandIsRegisteredOnceAndPostsItsMessage) {
  ASSERT_EQ(AllCommands().size(), BrevantoAPI::kCommandCount);
  std::set<std::string> names;
  for (const CommandCase& c : AllCommands()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name << " listed twice";
    // A name registered twice would post twice.
    ExpectIds(c.name, Deliver(Command(c.name)), c.ids);
  }
}

TEST_F(ApiCommandTest, NamesOutsideTheTableReachNoCallback) {
  for (const char* name : {"no_such_command", "*", "LOGIN", "login ", ""}) {
    EXPECT_TRUE(Deliver(Command(name, R"(, {"username": "ann"})")).empty()) << name;
  }
}

TEST_F(ApiCommandTest, ACommandWithAnyPayloadStillPostsItsMessage) {
  // Every field of the implemented families, each with a value of a type it cannot take.
  const std::string hostile =
      R"({"username": [1], "password": {"a": 1}, "oauth": null, "refresh_token": [], "directory": {"x": 1},
          "refresh": "yes", "create": [true], "allowCheck": {}, "do_not_store_credentials": "1", "type": null,
          "message_id": [], "url": {}, "role": [], "userData": 1e300, "extendedDisconnectReason": [],
          "ignore_cache": "nope", "connect_to_best_method": {}, "countryCode": [], "algorithm": null,
          "server": {}, "connect": "x", "disconnect": [], "domain": {}, "sessionUUID": [],
          "routing_mode": [], "monitoring_ping_destination": {}, "guid": 18446744073709551615,
          "enable": -1e300, "value": "-99999999999999999999"})";
  const std::vector<std::string> payloads = {
      "",
      ", null",
      ", true",
      ", -1",
      ", 1.5",
      R"(, "text")",
      ", []",
      ", [1, {}]",
      ", {}",
      ", " + hostile,
      ", " + hostile + R"(, "sender", 3)",
      ", " + hostile + R"(, {"sender": 1})",
  };
  LogCapture log(rtc::LS_VERBOSE);
  for (const CommandCase& c : AllCommands()) {
    for (const std::string& payload : payloads) {
      const std::string command = Command(c.name, payload);
      ExpectIds(command, Deliver(command), c.ids);
    }
  }
  EXPECT_EQ(log.Count("failed"), 0u);
}

}  // namespace
}  // namespace brevanto
