#include "settings/stat_keys.h"

#include <gtest/gtest.h>

#include <json/value.h>

#include <string>
#include <vector>

#include "tun/tun_manager.h"

namespace brevanto {
namespace {

const StatKeys statKeys;

// The key texts in their fixed order, as the service, the API clients and the event logs
// expect them.
const std::vector<std::string> kExpectedKeys = {
    "protocol", "cnnct", "key", "privateIp", "localIp", "remoteIp", "sndBytes", "rcvBytes",
    "transportSndBytes", "transportRcvBytes", "sndBps", "rcvBps", "transportSndBps", "transportRcvBps",
    "sndEstMbps", "rcvEstMbps", "usndBps", "urcvBps", "totBps", "bInF", "bInFL", "ltMs", "lsR", "lsS",
    "bondFilter", "slowConn", "poorConn", "guid", "priority", "workingPriority", "isOL",
    "overflowFilterDown", "overflowFilterUp", "numConns", "server", "country", "city", "time",
    "connections", "numActive", "numBackup", "numActiveOLRL", "zzz", "tun", "packets_in", "packets_out",
    "bytes_in", "bytes_out", "buffer_waits", "packet_waits", "read_queue", "dropped_incoming",
    "session_start_time", "days_since_first", "total_connected_minutes", "num_sessions", "num_failovers",
    "retrans_bytes", "cp_benefit", "cp_detect", "cp_success", "num_connections", "bytes_recv", "bytes_sent",
    "packets_recv", "packets_sent", "max_upload_mbps", "max_download_mbps", "encrypted_bytes_recv",
    "encrypted_bytes_sent", "event", "state", "type", "network", "transport", "statistic", "user",
    "version", "ifname", "net_type", "connect", "disconnect", "fail", "available", "unavailable", "lost",
    "ip", "ipv4", "ipv6", "ipVersion", "cellnet", "encrypted", "cipher", "duration", "avg_latency",
    "min_latency", "max_latency", "latency", "avg_jitter", "min_jitter", "max_jitter", "jitter",
    "avg_recv_bps", "avg_sent_bps", "max_recv_bps", "max_sent_bps", "screen", "original_ip", "new_ip",
    "network_transition", "transport_transition", "app_transition", "app_name", "jtMs", "mos", "streaming",
    "total_redundant_saves", "total_speed_saves", "unique_saves", "total_streams", "failover_saves",
    "total_failover_saves", "id", "name", "start_time", "upload_speed", "download_speed",
    "average_upload_speed", "average_download_speed", "group_id", "redundant_saves", "speed_saves",
    "retransmit_rate", "rtt", "bonding_mode", "active", "inactive", "streams", "transport_mode", "auto",
    "settings", "ratelimit_up_kbps", "ratelimit_down_kbps", "overflow_threshold", "bonding", "test",
    "health", "isp", "ispType", "adapterType", "countryCode", "hostname", "remote_port", "congested",
    "uploadCongested", "downloadCongested", "dscp", "downloadBps", "uploadBps", "fraction_obstructed",
    "currently_obstructed", "latency_ms", "downlink_throughput_bps", "uplink_throughput_bps",
    "pop_ping_drop_rate", "stow_requested", "is_snr_persistently_low", "connected_routers",
    "dish_is_heating", "dish_thermal_throttle", "dish_thermal_shutdown", "power_supply_thermal_throttle",
    "motors_stuck", "mast_not_vertical", "slow_ethernet_speeds", "software_install_pending",
    "moving_too_fast", "obstructed", "hardware_self_test", "stowed", "software_version", "alert_count",
    "api_version", "hardware_version", "class_of_service", "has_actuators", "tilt_angle_deg",
    "boresight_azimuth_deg", "boresight_elevation_deg", "attitude_estimation_state",
    "attitude_uncertainty_deg", "desired_boresight_azimuth_deg", "desired_boresight_elevation_deg",
    "dl_bandwidth_restricted_reason", "ul_bandwidth_restricted_reason", "gps_valid", "gps_sats", "uptime_s",
    "bootcount", "mobility_class", "roaming", "device_id", "country_code", "generation_number",
    "utc_offset_s", "board_rev", "build_id", "misaligned", "alignment_error_deg", "dish_state",
    "overage_limit", "sleep_schedule_enabled", "sleep_schedule_start_minutes",
    "sleep_schedule_duration_minutes", "mm_signal_quality", "mm_access_technology", "mm_state",
    "mm_operator_name", "mm_operator_code", "mm_registration_state", "mm_network_operator", "mm_rssi",
    "mm_rsrp", "mm_rsrq", "mm_snr", "mm_cell_id", "mm_tac", "mm_connection_uptime", "mm_iccid", "mm_imsi",
    "cell_requested",
};

TEST(StatKeysTest, HoldsEveryKeyInItsFixedOrder) {
  ASSERT_EQ(kExpectedKeys.size(), 231u);
  ASSERT_EQ(StatKeys::kCount, kExpectedKeys.size());
  for (size_t i = 0; i < StatKeys::kCount; ++i) {
    EXPECT_STREQ((statKeys.*StatKeys::kMembers[i]).c_str(), kExpectedKeys[i].c_str()) << "position " << i;
  }
  EXPECT_STREQ(statKeys.auto_.c_str(), "auto");
}

TEST(StatKeysTest, KeysAreCaseSensitive) {
  Json::Value stats;
  stats[statKeys.sndBps] = 1000;
  EXPECT_TRUE(stats.isMember("sndBps"));
  EXPECT_FALSE(stats.isMember("sndbps"));
  EXPECT_FALSE(stats.isMember("SNDBPS"));
}

TEST(StatKeysTest, WritersInOtherFilesUseTheSameTexts) {
  // The tunnel device manager writes its statistics with its own instance.
  TunManager tun;
  Json::Value stats(Json::objectValue);
  tun.GetStatsJson(stats);
  ASSERT_TRUE(stats.isMember(statKeys.tun));
  const Json::Value& device = stats[statKeys.tun];
  for (const Json::StaticString& key : {statKeys.packets_in, statKeys.packets_out, statKeys.bytes_in,
                                         statKeys.bytes_out, statKeys.buffer_waits, statKeys.packet_waits,
                                         statKeys.read_queue, statKeys.dropped_incoming}) {
    EXPECT_TRUE(device.isMember(key.c_str())) << key.c_str();
  }
  EXPECT_EQ(device.getMemberNames().size(), 8u);
}

}  // namespace
}  // namespace brevanto
