// The local API's command table: every named command is registered once and posts its
// engine message as an external request, whatever its payload.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/api/api_command_fixture.h"
#include "app/api/commands.h"
#include "base/message_ids.h"
#include "tests/support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::ApiCommandTest;
using brevanto_test::LogCapture;
using brevanto_test::PostedMessage;

// Whether the messages of a command carry a record.
enum Record { kNone, kRecord, kEither };

// In CommandCase::others: the command may post nothing at all.
constexpr uint32_t kNothing = 0;

struct CommandCase {
  const char* name;
  std::vector<uint32_t> ids;  // posted for the name alone, in order
  Record record;
  // What a payload may make it post instead of `ids`: one message id each, or kNothing.
  std::vector<uint32_t> others = {};
};

std::vector<uint32_t> DevCrashIds() {
  if (api_commands::kDevCommandsBuiltIn) return {417};
  return {};
}

// Every command in registration order with the messages it posts when sent without payload.
const std::vector<CommandCase>& AllCommands() {
  static const std::vector<CommandCase> commands = {
      {"generate_logs", {421}, kNone},
      {"request_current_state", {302}, kNone},
      {"login", {384}, kRecord},
      {"logout", {305}, kRecord},
      {"server_disconnect", {346}, kEither},
      {"request_connection_stats", {311}, kNone},
      {"request_debug_stats", {312}, kNone},
      {"request_historic_connection_stats", {345}, kRecord},
      {"request_directory", {322}, kRecord},
      {"request_networks", {313}, kNone},
      {"request_login_params", {328}, kNone},
      {"request_accounting_data", {318}, kRecord},
      {"request_version_data", {319}, kNone},
      {"request_system_data", {320}, kNone},
      {"request_referrer_data", {321}, kNone},
      {"handle_overlimit", {353}, kRecord},
      {"handle_newadapter", {354}, kRecord},
      {"set_network_priority", {314}, kRecord},
      {"set_network_directional_modes", {561}, kRecord},
      {"set_network_ratelimit", {315}, kRecord},
      {"set_network_limit", {335}, kRecord},
      {"set_network_daily_limit", {336}, kRecord},
      {"add_net_daily_limit_boost", {337}, kRecord},
      {"report_tun_fd", {323}, kRecord},
      {"report_network_handle", {325}, kRecord},
      {"tun_closed", {355}, kNone},
      {"request_server_settings", {329}, kNone},
      {"set_server_connectbest", {330}, kRecord},
      {"request_connection_settings", {332}, kNone},
      {"set_connection_algorithm", {333}, kRecord},
      {"request_connected_server", {334}, kNone},
      {"dev_mode", {338}, kRecord},
      {"dev_request_image", {339}, kRecord},
      {"request_dev_settings", {340}, kNone},
      {"stat_subscribe", {342}, kRecord},
      {"server_auto_connect", {348}, kRecord},
      {"set_fake_location", {349}, kRecord},
      {"request_user_location", {350}, kNone},
      {"ignore_overlimit", {352}, kRecord},
      {"wifi_low_signal", {356}, kRecord},
      {"report_wifi_ssid", {357}, kRecord},
      {"report_cell_network", {358}, kRecord},
      {"set_accounting_data", {359}, kRecord},
      {"handle_nag", {360}, kRecord},
      {"account_check", {371}, kRecord},
      {"account_link", {372}, kRecord},
      {"account_create", {362}, kRecord},
      {"remove_adapter", {363}, kRecord},
      {"reset_network_usage", {364}, kRecord},
      {"request_system_error", {365}, kNone},
      {"set_startup_connect", {368}, kRecord},
      {"set_disconnect_on_exit", {369}, kRecord},
      {"set_base_analytics", {370}, kRecord},
      {"allow_auto_account", {429}, kRecord},
      {"login_auto", {429, 377}, kRecord},
      {"login_local_only", {482}, kNone},
      {"login_oauth", {384}, kRecord},
      {"update_oauth", {535}, kRecord},
      {"set_encryption_enabled", {380}, kRecord, {381}},
      {"set_privacy_crash", {386}, kRecord},
      {"set_privacy_dnsleak", {404}, kRecord},
      {"set_privacy_ipleak", {405}, kRecord},
      {"set_privacy_ondemand", {406}, kRecord},
      {"set_privacy_killswitch", {407}, kRecord},
      {"set_privacy_api_protection", {}, kRecord, {408, kNothing}},
      {"set_privacy_app_analytics", {409}, kRecord},
      {"set_localproxy_reset_bypass", {459}, kNone},
      {"set_localproxy_bypass", {458}, kRecord},
      {"request_privacy_settings", {387}, kNone},
      {"set_share_facebooklike", {390}, kNone},
      {"set_user_messagehandled", {388}, kRecord},
      {"set_global_retransmission", {392}, kRecord},
      {"request_session_stats", {393}, kNone},
      {"request_streaming_stats", {394}, kNone},
      {"clear_streaming_stats", {395}, kNone},
      {"set_directory_domain", {396}, kRecord},
      {"set_directory_gateway_uri", {397}, kRecord},
      {"request_directory_url", {430}, kNone},
      {"set_overflow_threshold", {399}, kRecord},
      {"set_priority_overflow_threshold", {400}, kRecord},
      {"set_dev_jumbo_packets", {401}, kRecord},
      {"set_connection_transport", {402}, kRecord},
      {"set_tcp_cca", {403}, kRecord},
      {"set_residential_proxy_enabled", {566}, kRecord},
      {"request_log_settings", {410}, kNone},
      {"set_daemon_log_settings", {411}, kRecord, {kNothing}},
      {"set_header_compression", {412}, kRecord},
      {"set_dev_limit_single_conn", {416}, kRecord},
      {"set_connection_exclude_private_ip", {418}, kRecord},
      {"set_custom_exclude_ip_ranges", {419}, kRecord},
      {"set_advanced_isp_stats", {574}, kRecord},
      {"set_isp_stats_fast_poll", {575}, kRecord},
      {"set_obstruction_map_interest", {579}, kNone},
      {"get_isp_actions", {}, kRecord, {577, kNothing}},
      {"perform_isp_action", {}, kRecord, {578, kNothing}},
      {"set_connection_forward_ports", {413}, kRecord},
      {"set_downstream_subnets", {414}, kRecord},
      {"set_allow_chacha_encryption", {420}, kRecord},
      {"set_network_overlimit_rate", {317}, kRecord},
      {"set_cplogin_enable", {435}, kEither, {434}},
      {"erase_all_log_files", {480}, kNone},
      {"dev_crash", DevCrashIds(), kRecord},
      {"set_reporting_key", {423}, kRecord},
      {"set_privacy_accepted_policy", {425}, kRecord},
      {"set_bonding_filter_enabled", {427}, kRecord},
      {"set_dns_servers", {428}, kRecord},
      {"request_non_vpn_apps", {431}, kNone},
      {"set_non_vpn_apps", {432}, kRecord, {kNothing}},
      {"set_packet_aggregation", {433}, kRecord},
      {"request_proxied_network", {436}, kNone},
      {"check_captive_networks", {437}, kNone},
      {"set_localproxy_enabled", {455}, kRecord},
      {"set_localproxy_matchmode", {454}, kRecord},
      {"set_localproxy_domains", {449}, kRecord},
      {"set_localproxy_applications", {450}, kRecord},
      {"set_localproxy_ipv4", {451}, kRecord},
      {"set_localproxy_ipv6", {452}, kRecord},
      {"set_localproxy_ports", {453}, kRecord},
      {"set_localproxy_domainwatchlist", {456}, kRecord},
      {"set_localproxy_domainwatchlist_enable", {457}, kRecord},
      {"request_localproxy_settings", {448}, kNone},
      {"request_default_brevanto_settings", {441}, kNone},
      {"request_vendor_remote_settings", {443}, kNone},
      {"request_vendor_local_settings", {442}, kNone},
      {"set_vendor_local_settings", {444}, kRecord},
      {"request_vendor_user_data", {472}, kNone},
      {"set_vendor_user_data", {473}, kRecord},
      {"set_default_brevanto_settings", {445}, kRecord},
      {"set_allow_connect", {447}, kNone},
      {"set_firewall_mode", {464}, kRecord},
      {"set_firewall_domains", {461}, kRecord},
      {"set_firewall_ipv4", {462}, kRecord},
      {"set_firewall_ipv6", {463}, kRecord},
      {"set_firewall_ports", {465}, kRecord},
      {"request_firewall_settings", {460}, kNone},
      {"set_streaming_domains", {484}, kRecord},
      {"set_streaming_ipv4", {485}, kRecord},
      {"set_streaming_ipv6", {486}, kRecord},
      {"set_streaming_ports", {487}, kRecord},
      {"request_streaming_settings", {483}, kNone},
      {"set_connection_enable_default_route", {466}, kRecord},
      {"report_external_disconnect_events", {475}, kRecord},
      {"request_disconnect_reason", {476}, kRecord},
      {"set_do_not_store_credentials", {479}, kRecord},
      {"set_network_parallel_sockets", {470}, kRecord},
      {"set_max_redundant_sends", {471}, kRecord},
      {"set_language", {488}, kRecord},
      {"speedtest", {490}, kRecord},
      {"streamtest", {490}, kRecord},
      {"cancel_speedtest", {491}, kNone},
      {"request_speedtest_results", {492}, kNone},
      {"report_ext_speedtest_result", {493}, kRecord},
      {"set_allowed_ip_versions", {495}, kRecord},
      {"handle_url_scheme", {496}, kRecord},
      {"set_app_name", {498}, kRecord},
      {"request_account_deletion", {499}, kNone},
      {"set_request_to_disable_doh", {530}, kRecord},
      {"set_enable_automatic_connection_priority", {531}, kRecord},
      {"set_ulp_report_interval_seconds", {536}, kRecord},
      {"exit", {}, kNone},
      {"signal_power_state", {538}, kRecord},
      {"request_activation_code", {539}, kRecord},
      {"set_app_lookup_enabled", {540}, kRecord},
      {"request_feature_flags", {541}, kNone},
      {"report_network_share", {}, kRecord, {506, kNothing}},
      {"set_networksharing_display_name", {503}, kRecord},
      {"set_networksharing_client_enabled", {}, kRecord, {501, kNothing}},
      {"set_networksharing_p2p_enabled", {528}, kRecord},
      {"request_networksharing_settings", {504}, kNone},
      {"start_networksharing_discovery", {505}, kNone},
      {"get_networksharing_discovery", {514}, kNone},
      {"connect_to_networkshare_connectcode", {511}, kRecord},
      {"reconnect_to_networkshare", {512}, kRecord},
      {"request_networksharing_sharesavailable", {513}, kNone},
      {"set_networksharing_peer_auto_reconnect", {515}, kRecord},
      {"set_networksharing_peer_allow_as_host", {516}, kRecord},
      {"set_networksharing_peer_allow_as_client", {517}, kRecord},
      {"unpair_networksharing_peer", {518}, kRecord},
      {"request_networksharing_pair", {521}, kRecord},
      {"allow_networksharing_pair", {522}, kRecord},
      {"set_networksharing_ffvc_zthjtkj_behavior", {523}, kRecord},
      {"set_networksharing_auto_pair_behavior", {526}, kRecord},
      {"set_networksharing_always_on_discovery", {527}, kRecord},
      {"set_dummy_starlink_stats", {543}, kRecord},
      {"set_maximum_connect_retry", {542}, kRecord},
      {"set_maximum_transport_retry", {544}, kRecord},
      {"set_transport_rotation_minutes", {545}, kRecord},
      {"set_ulp_context_data", {546}, kRecord},
      {"start_new_ulp_report", {547}, kRecord},
      {"send_feedback", {548}, kRecord},
      {"send_log_report", {552}, kRecord, {kNothing}},
      {"set_packet_pool_size", {553}, kRecord},
      {"kestoran_set_routing_mode", {556}, kRecord},
      {"kestoran_refresh_settings", {557}, kNone},
      {"kestoran_refresh_stats", {558}, kNone},
      {"kestoran_set_monitoring_ping_destination", {559}, kRecord},
      {"post_message", {560}, kRecord},
      {"set_target_num_connections", {562}, kRecord},
      {"set_dscp_queues", {568}, kRecord},
      {"set_dscp_monitoring_tags", {569}, kRecord},
      {"request_dscp_settings", {567}, kNone},
      {"set_fixed_delay", {570}, kRecord},
      {"set_traffic_rules", {573}, kRecord},
      {"request_traffic_rules", {572}, kNone},
      {"request_recent_apps", {580}, kRecord},
      {"set_device_role", {576}, kRecord},
  };
  return commands;
}

std::string Command(const char* name, const std::string& rest = "") {
  return std::string("[\"") + name + "\"" + rest + "]";
}

// The local API posts from its object (brevanto_api.*) and its command families (commands*).
bool PostedByTheApi(const char* file) {
  const std::string name(file);
  return name.starts_with("brevanto_api.") || name.starts_with("commands");
}

void ExpectIds(const std::string& command, const std::vector<PostedMessage>& posted, const std::vector<uint32_t>& ids) {
  std::vector<uint32_t> got;
  for (const PostedMessage& message : posted) {
    got.push_back(message.id);
    EXPECT_EQ(message.origin, kMessageOriginLocalApi) << command << ": an external request";
    EXPECT_TRUE(PostedByTheApi(message.posted_from.file_name()))
        << command << " posted from " << message.posted_from.ToString();
  }
  EXPECT_EQ(got, ids) << command;
}

// What a command posted for some payload: its usual messages or one of its alternatives,
// each with a record exactly when the command's messages carry one.
void ExpectAllowedPosts(const CommandCase& c, const std::string& command, const std::vector<PostedMessage>& posted) {
  std::vector<uint32_t> got;
  for (const PostedMessage& message : posted) got.push_back(message.id);
  bool allowed = got == c.ids;
  for (uint32_t other : c.others) {
    allowed = allowed || (other == kNothing ? got.empty() : got == std::vector<uint32_t>{other});
  }
  EXPECT_TRUE(allowed) << command << " posted " << testing::PrintToString(got);
  for (const PostedMessage& message : posted) {
    EXPECT_EQ(message.origin, kMessageOriginLocalApi) << command;
    if (c.record == kRecord) {
      EXPECT_NE(message.record, nullptr) << command << ": posted without its record";
    }
    if (c.record == kNone) {
      EXPECT_EQ(message.record, nullptr) << command;
    }
  }
}

TEST_F(ApiCommandTest, EveryCommandIsRegisteredOnceAndPostsItsMessage) {
  ASSERT_EQ(AllCommands().size(), BrevantoAPI::kCommandCount);
  std::set<std::string> names;
  for (const CommandCase& c : AllCommands()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name << " listed twice";
    // A name registered twice would post twice.
    const std::vector<PostedMessage> posted = Deliver(Command(c.name));
    ExpectIds(c.name, posted, c.ids);
    ExpectAllowedPosts(c, c.name, posted);
  }
}

TEST_F(ApiCommandTest, NamesOutsideTheTableReachNoCallback) {
  for (const char* name : {"no_such_command", "*", "LOGIN", "login ", ""}) {
    EXPECT_TRUE(Deliver(Command(name, R"(, {"username": "ann"})")).empty()) << name;
  }
}

// Whatever the payload, a command posts one of its messages (or, for the commands that
// check their input, nothing), never a record-carrying message without its record, and
// never fails.
TEST_F(ApiCommandTest, ACommandWithAnyPayloadPostsOnlyItsMessagesWithTheirRecords) {
  // Fields of every family, each with a value of a type it cannot take.
  const std::string hostile =
      R"({"username": [1], "password": {"a": 1}, "oauth": null, "refresh_token": [], "directory": {"x": 1},
          "refresh": "yes", "create": [true], "allowCheck": {}, "do_not_store_credentials": "1", "type": null,
          "message_id": [], "url": {}, "role": [], "userData": 1e300, "extendedDisconnectReason": [],
          "ignore_cache": "nope", "connect_to_best_method": {}, "countryCode": [], "algorithm": null,
          "server": {}, "connect": "x", "disconnect": [], "domain": {}, "sessionUUID": [],
          "routing_mode": [], "monitoring_ping_destination": {}, "guid": 18446744073709551615,
          "enable": -1e300, "value": "-99999999999999999999", "network": [], "priority": -1,
          "max": "nan", "resetDay": 1e300, "handle": {}, "downloadBps": -5, "bps": "x", "conns": [],
          "api_protection": "no", "client_enabled": {}, "daemon": 7, "periods": "all", "dataSince": -1e300,
          "delay": 1e300, "filename": "/etc/passwd", "action_id": [], "settings": 5, "rules": {},
          "speed": "inf", "non_vpn_apps": 1, "exclude_ranges": 5, "dscp": "ef", "key128": []})";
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
      ExpectAllowedPosts(c, command, Deliver(command));
    }
  }
  EXPECT_EQ(log.Count("failed"), 0u);
}

}  // namespace
}  // namespace brevanto
