#ifndef SETTINGS_STAT_KEYS_H_
#define SETTINGS_STAT_KEYS_H_

#include <json/value.h>

#include <cstddef>

namespace brevanto {

// The key names of every statistics and event-log JSON object the engine writes, in their
// fixed order (member, text). The texts reach the local API clients, the service's uploaded
// statistics and the event logs, so they are case-sensitive and never change. The member
// for "auto" is `auto_`.
#define BREVANTO_STAT_KEYS(X) \
  X(protocol, "protocol") \
  X(cnnct, "cnnct") \
  X(key, "key") \
  X(privateIp, "privateIp") \
  X(localIp, "localIp") \
  X(remoteIp, "remoteIp") \
  X(sndBytes, "sndBytes") \
  X(rcvBytes, "rcvBytes") \
  X(transportSndBytes, "transportSndBytes") \
  X(transportRcvBytes, "transportRcvBytes") \
  X(sndBps, "sndBps") \
  X(rcvBps, "rcvBps") \
  X(transportSndBps, "transportSndBps") \
  X(transportRcvBps, "transportRcvBps") \
  X(sndEstMbps, "sndEstMbps") \
  X(rcvEstMbps, "rcvEstMbps") \
  X(usndBps, "usndBps") \
  X(urcvBps, "urcvBps") \
  X(totBps, "totBps") \
  X(bInF, "bInF") \
  X(bInFL, "bInFL") \
  X(ltMs, "ltMs") \
  X(lsR, "lsR") \
  X(lsS, "lsS") \
  X(bondFilter, "bondFilter") \
  X(slowConn, "slowConn") \
  X(poorConn, "poorConn") \
  X(guid, "guid") \
  X(priority, "priority") \
  X(workingPriority, "workingPriority") \
  X(isOL, "isOL") \
  X(overflowFilterDown, "overflowFilterDown") \
  X(overflowFilterUp, "overflowFilterUp") \
  X(numConns, "numConns") \
  X(server, "server") \
  X(country, "country") \
  X(city, "city") \
  X(time, "time") \
  X(connections, "connections") \
  X(numActive, "numActive") \
  X(numBackup, "numBackup") \
  X(numActiveOLRL, "numActiveOLRL") \
  X(zzz, "zzz") \
  X(tun, "tun") \
  X(packets_in, "packets_in") \
  X(packets_out, "packets_out") \
  X(bytes_in, "bytes_in") \
  X(bytes_out, "bytes_out") \
  X(buffer_waits, "buffer_waits") \
  X(packet_waits, "packet_waits") \
  X(read_queue, "read_queue") \
  X(dropped_incoming, "dropped_incoming") \
  X(session_start_time, "session_start_time") \
  X(days_since_first, "days_since_first") \
  X(total_connected_minutes, "total_connected_minutes") \
  X(num_sessions, "num_sessions") \
  X(num_failovers, "num_failovers") \
  X(retrans_bytes, "retrans_bytes") \
  X(cp_benefit, "cp_benefit") \
  X(cp_detect, "cp_detect") \
  X(cp_success, "cp_success") \
  X(num_connections, "num_connections") \
  X(bytes_recv, "bytes_recv") \
  X(bytes_sent, "bytes_sent") \
  X(packets_recv, "packets_recv") \
  X(packets_sent, "packets_sent") \
  X(max_upload_mbps, "max_upload_mbps") \
  X(max_download_mbps, "max_download_mbps") \
  X(encrypted_bytes_recv, "encrypted_bytes_recv") \
  X(encrypted_bytes_sent, "encrypted_bytes_sent") \
  X(event, "event") \
  X(state, "state") \
  X(type, "type") \
  X(network, "network") \
  X(transport, "transport") \
  X(statistic, "statistic") \
  X(user, "user") \
  X(version, "version") \
  X(ifname, "ifname") \
  X(net_type, "net_type") \
  X(connect, "connect") \
  X(disconnect, "disconnect") \
  X(fail, "fail") \
  X(available, "available") \
  X(unavailable, "unavailable") \
  X(lost, "lost") \
  X(ip, "ip") \
  X(ipv4, "ipv4") \
  X(ipv6, "ipv6") \
  X(ipVersion, "ipVersion") \
  X(cellnet, "cellnet") \
  X(encrypted, "encrypted") \
  X(cipher, "cipher") \
  X(duration, "duration") \
  X(avg_latency, "avg_latency") \
  X(min_latency, "min_latency") \
  X(max_latency, "max_latency") \
  X(latency, "latency") \
  X(avg_jitter, "avg_jitter") \
  X(min_jitter, "min_jitter") \
  X(max_jitter, "max_jitter") \
  X(jitter, "jitter") \
  X(avg_recv_bps, "avg_recv_bps") \
  X(avg_sent_bps, "avg_sent_bps") \
  X(max_recv_bps, "max_recv_bps") \
  X(max_sent_bps, "max_sent_bps") \
  X(screen, "screen") \
  X(original_ip, "original_ip") \
  X(new_ip, "new_ip") \
  X(network_transition, "network_transition") \
  X(transport_transition, "transport_transition") \
  X(app_transition, "app_transition") \
  X(app_name, "app_name") \
  X(jtMs, "jtMs") \
  X(mos, "mos") \
  X(streaming, "streaming") \
  X(total_redundant_saves, "total_redundant_saves") \
  X(total_speed_saves, "total_speed_saves") \
  X(unique_saves, "unique_saves") \
  X(total_streams, "total_streams") \
  X(failover_saves, "failover_saves") \
  X(total_failover_saves, "total_failover_saves") \
  X(id, "id") \
  X(name, "name") \
  X(start_time, "start_time") \
  X(upload_speed, "upload_speed") \
  X(download_speed, "download_speed") \
  X(average_upload_speed, "average_upload_speed") \
  X(average_download_speed, "average_download_speed") \
  X(group_id, "group_id") \
  X(redundant_saves, "redundant_saves") \
  X(speed_saves, "speed_saves") \
  X(retransmit_rate, "retransmit_rate") \
  X(rtt, "rtt") \
  X(bonding_mode, "bonding_mode") \
  X(active, "active") \
  X(inactive, "inactive") \
  X(streams, "streams") \
  X(transport_mode, "transport_mode") \
  X(auto_, "auto") \
  X(settings, "settings") \
  X(ratelimit_up_kbps, "ratelimit_up_kbps") \
  X(ratelimit_down_kbps, "ratelimit_down_kbps") \
  X(overflow_threshold, "overflow_threshold") \
  X(bonding, "bonding") \
  X(test, "test") \
  X(health, "health") \
  X(isp, "isp") \
  X(ispType, "ispType") \
  X(adapterType, "adapterType") \
  X(countryCode, "countryCode") \
  X(hostname, "hostname") \
  X(remote_port, "remote_port") \
  X(congested, "congested") \
  X(uploadCongested, "uploadCongested") \
  X(downloadCongested, "downloadCongested") \
  X(dscp, "dscp") \
  X(downloadBps, "downloadBps") \
  X(uploadBps, "uploadBps") \
  X(fraction_obstructed, "fraction_obstructed") \
  X(currently_obstructed, "currently_obstructed") \
  X(latency_ms, "latency_ms") \
  X(downlink_throughput_bps, "downlink_throughput_bps") \
  X(uplink_throughput_bps, "uplink_throughput_bps") \
  X(pop_ping_drop_rate, "pop_ping_drop_rate") \
  X(stow_requested, "stow_requested") \
  X(is_snr_persistently_low, "is_snr_persistently_low") \
  X(connected_routers, "connected_routers") \
  X(dish_is_heating, "dish_is_heating") \
  X(dish_thermal_throttle, "dish_thermal_throttle") \
  X(dish_thermal_shutdown, "dish_thermal_shutdown") \
  X(power_supply_thermal_throttle, "power_supply_thermal_throttle") \
  X(motors_stuck, "motors_stuck") \
  X(mast_not_vertical, "mast_not_vertical") \
  X(slow_ethernet_speeds, "slow_ethernet_speeds") \
  X(software_install_pending, "software_install_pending") \
  X(moving_too_fast, "moving_too_fast") \
  X(obstructed, "obstructed") \
  X(hardware_self_test, "hardware_self_test") \
  X(stowed, "stowed") \
  X(software_version, "software_version") \
  X(alert_count, "alert_count") \
  X(api_version, "api_version") \
  X(hardware_version, "hardware_version") \
  X(class_of_service, "class_of_service") \
  X(has_actuators, "has_actuators") \
  X(tilt_angle_deg, "tilt_angle_deg") \
  X(boresight_azimuth_deg, "boresight_azimuth_deg") \
  X(boresight_elevation_deg, "boresight_elevation_deg") \
  X(attitude_estimation_state, "attitude_estimation_state") \
  X(attitude_uncertainty_deg, "attitude_uncertainty_deg") \
  X(desired_boresight_azimuth_deg, "desired_boresight_azimuth_deg") \
  X(desired_boresight_elevation_deg, "desired_boresight_elevation_deg") \
  X(dl_bandwidth_restricted_reason, "dl_bandwidth_restricted_reason") \
  X(ul_bandwidth_restricted_reason, "ul_bandwidth_restricted_reason") \
  X(gps_valid, "gps_valid") \
  X(gps_sats, "gps_sats") \
  X(uptime_s, "uptime_s") \
  X(bootcount, "bootcount") \
  X(mobility_class, "mobility_class") \
  X(roaming, "roaming") \
  X(device_id, "device_id") \
  X(country_code, "country_code") \
  X(generation_number, "generation_number") \
  X(utc_offset_s, "utc_offset_s") \
  X(board_rev, "board_rev") \
  X(build_id, "build_id") \
  X(misaligned, "misaligned") \
  X(alignment_error_deg, "alignment_error_deg") \
  X(dish_state, "dish_state") \
  X(overage_limit, "overage_limit") \
  X(sleep_schedule_enabled, "sleep_schedule_enabled") \
  X(sleep_schedule_start_minutes, "sleep_schedule_start_minutes") \
  X(sleep_schedule_duration_minutes, "sleep_schedule_duration_minutes") \
  X(mm_signal_quality, "mm_signal_quality") \
  X(mm_access_technology, "mm_access_technology") \
  X(mm_state, "mm_state") \
  X(mm_operator_name, "mm_operator_name") \
  X(mm_operator_code, "mm_operator_code") \
  X(mm_registration_state, "mm_registration_state") \
  X(mm_network_operator, "mm_network_operator") \
  X(mm_rssi, "mm_rssi") \
  X(mm_rsrp, "mm_rsrp") \
  X(mm_rsrq, "mm_rsrq") \
  X(mm_snr, "mm_snr") \
  X(mm_cell_id, "mm_cell_id") \
  X(mm_tac, "mm_tac") \
  X(mm_connection_uptime, "mm_connection_uptime") \
  X(mm_iccid, "mm_iccid") \
  X(mm_imsi, "mm_imsi") \
  X(cell_requested, "cell_requested")

// One instance per writing source file (`static const StatKeys statKeys;`). Writers index
// JSON objects with the members, so the key texts are not copied into every object.
struct StatKeys {
#define BREVANTO_STAT_KEY_MEMBER(member, text) Json::StaticString member{text};
  BREVANTO_STAT_KEYS(BREVANTO_STAT_KEY_MEMBER)
#undef BREVANTO_STAT_KEY_MEMBER

#define BREVANTO_STAT_KEY_ONE(member, text) +1
  static constexpr size_t kCount = 0 BREVANTO_STAT_KEYS(BREVANTO_STAT_KEY_ONE);
#undef BREVANTO_STAT_KEY_ONE

  // The members in their fixed order.
  static const Json::StaticString StatKeys::*const kMembers[kCount];
};

}  // namespace brevanto

#endif  // SETTINGS_STAT_KEYS_H_
