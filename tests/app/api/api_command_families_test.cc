// The networks, vendor, connection, privacy, traffic-steering, sharing and statistics
// commands of the local API: what each posts to the engine for a given command text, and
// the commands that post nothing.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/api/api_command_fixture.h"
#include "app/api/commands.h"
#include "app/api/websocket_event_protocol.h"
#include "app/packetpath/appmonitor.h"
#include "base/message_ids.h"
#include "localization/translator.h"
#include "rtc_base/time_utils.h"
#include "support/temp_dir.h"
#include "tests/support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::ApiCommandTest;
using brevanto_test::Case;
using brevanto_test::ExpectPosts;
using brevanto_test::LogCapture;
using brevanto_test::ParseJson;

class ApiCommandFamiliesTest : public ApiCommandTest {
 protected:
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) ExpectPosts(c.command, Deliver(c.command), c.posts);
  }
};

TEST_F(ApiCommandFamiliesTest, NetworkCommands) {
  RunCases({
      {R"(["request_networks"])", {{MSG_NET_REQUEST, "none"}}},
      {R"(["handle_overlimit", {"guid": "wlan0-1"}])", {{MSG_HANDLE_OVERLIMIT, "String('wlan0-1')"}}},
      {R"(["handle_newadapter"])", {{MSG_HANDLE_NEWADAPTER, "String('')"}}},
      {R"(["set_network_priority", {"network": "eth0", "priority": 200}])",
       {{MSG_SET_NET_PRIORITY, "Priority('eth0' 200)"}}},
      {R"(["set_network_priority", {"network": "eth0", "priority": "100x"}])",
       {{MSG_SET_NET_PRIORITY, "Priority('eth0' 100)"}}},
      // Read unsigned: a negative number, and one beyond the record's signed field, keep 0.
      {R"(["set_network_priority", {"network": "eth0", "priority": -2}])",
       {{MSG_SET_NET_PRIORITY, "Priority('eth0' 0)"}}},
      {R"(["set_network_priority", {"network": "eth0", "priority": 4294967295}])",
       {{MSG_SET_NET_PRIORITY, "Priority('eth0' 0)"}}},
      {R"(["set_network_priority", {"network": "eth0", "priority": 2147483647}])",
       {{MSG_SET_NET_PRIORITY, "Priority('eth0' 2147483647)"}}},
      {R"(["set_network_directional_modes", {"network": "eth0", "upload": "never", "download": "always"}])",
       {{MSG_SET_NET_DIRECTIONAL_MODES, "Modes('eth0' up='never' down='always')"}}},
      {R"(["set_network_ratelimit", {"network": "eth0", "downloadBps": "5000000", "uploadBps": 1000}])",
       {{MSG_SET_NET_RATE_LIMIT, "Rate('eth0' down=5000000 up=1000)"}}},
      {R"(["set_network_ratelimit", {"network": "eth0", "downloadBps": -1, "uploadBps": [1]}])",
       {{MSG_SET_NET_RATE_LIMIT, "Rate('eth0' down=0 up=0)"}}},
      {R"(["set_network_limit", {"network": "eth0", "max": 1.5e9, "resetDay": 15}])",
       {{MSG_SET_NET_LIMIT, "Limit('eth0' bytes=1500000000 day=15)"}}},
      {R"(["set_network_limit", {"network": "eth0", "max": 10.9}])",
       {{MSG_SET_NET_LIMIT, "Limit('eth0' bytes=10 day=0)"}}},
      // A negative limit stays negative (the network manager ignores it).
      {R"(["set_network_limit", {"network": "eth0", "max": -1}])",
       {{MSG_SET_NET_LIMIT, "Limit('eth0' bytes=-1 day=0)"}}},
      {R"(["set_network_limit", {"network": "eth0", "max": 1e30}])",
       {{MSG_SET_NET_LIMIT, "Limit('eth0' bytes=9223372036854775807 day=0)"}}},
      {R"(["set_network_limit", {"network": "eth0", "max": -1e30}])",
       {{MSG_SET_NET_LIMIT, "Limit('eth0' bytes=-9223372036854775808 day=0)"}}},
      // 2^53 + 2 travels exactly; larger than 32 bits is fine.
      {R"(["set_network_daily_limit", {"network": "eth0", "max": 9007199254740994, "resetDay": 3}])",
       {{MSG_SET_NET_DAILY_LIMIT, "Limit('eth0' bytes=9007199254740994 day=0)"}}},
      {R"(["add_net_daily_limit_boost", {"network": "eth0", "value": "2048.7", "max": 5}])",
       {{MSG_ADD_NET_DAILY_LIMIT_BOOST, "Limit('eth0' bytes=2048 day=0)"}}},
      {R"(["report_tun_fd", {"tunfd": 7, "error": "none"}])", {{MSG_TUNFD, "TunFd('7' error='none')"}}},
      {R"(["report_network_handle", {"ifname": "rmnet0", "handle": "  -42abc", "type": "cell"}])",
       {{MSG_NETWORKHANDLE, "Handle(if='rmnet0' type='cell' handle=-42)"}}},
      {R"(["report_network_handle", {"ifname": "rmnet0", "handle": "+9223372036854775807"}])",
       {{MSG_NETWORKHANDLE, "Handle(if='rmnet0' type='' handle=9223372036854775807)"}}},
      // Empty, non-numeric and out-of-range handles give 0.
      {R"(["report_network_handle", {"handle": ""}])", {{MSG_NETWORKHANDLE, "Handle(if='' type='' handle=0)"}}},
      {R"(["report_network_handle", {"handle": "abc12"}])", {{MSG_NETWORKHANDLE, "Handle(if='' type='' handle=0)"}}},
      {R"(["report_network_handle", {"handle": "99999999999999999999"}])",
       {{MSG_NETWORKHANDLE, "Handle(if='' type='' handle=0)"}}},
      {R"(["tun_closed"])", {{MSG_TUN_CLOSED, "none"}}},
      {R"(["ignore_overlimit", {"guid": "eth0"}])", {{MSG_IGNORE_OVERLIMIT, "String('eth0')"}}},
      {R"(["wifi_low_signal", {"low_signal": true}])", {{MSG_WIFI_LOW_SIGNAL, "Bool(1)"}}},
      {R"(["report_wifi_ssid", {"ssid": "cafe", "bssid": "aa:bb"}])",
       {{MSG_WIFI_SSID, "Wifi(ssid='cafe' bssid='aa:bb' adapter='*')"}}},
      {R"(["report_wifi_ssid", {"ssid": "cafe", "adapter": "wlan0"}])",
       {{MSG_WIFI_SSID, "Wifi(ssid='cafe' bssid='' adapter='wlan0')"}}},
      {R"(["report_cell_network", {"network": "wwan0"}])", {{MSG_CELL_NETWORK, "Cell(enabled=1 network='wwan0')"}}},
      {R"(["report_cell_network", {"network": "wwan0", "enabled": false}])",
       {{MSG_CELL_NETWORK, "Cell(enabled=0 network='wwan0')"}}},
      {R"(["remove_adapter", {"guid": "eth1"}])", {{MSG_REMOVE_ADAPTER, "String('eth1')"}}},
      {R"(["reset_network_usage", {"guid": "eth1"}])", {{MSG_RESET_NETWORK_USAGE, "String('eth1')"}}},
      {R"(["set_network_overlimit_rate", {"network": "eth0", "bps": 1000000}])",
       {{MSG_SET_NETWORK_OVERLIMIT_RATE, "Rate('eth0' down=1000000 up=1000000)"}}},
      {R"(["set_cplogin_enable", {"enable": true, "network": "wlan0"}])",
       {{MSG_SET_CPLOGIN_ENABLE, "String('wlan0')"}}},
      // Off drops the network read.
      {R"(["set_cplogin_enable", {"enable": false, "network": "wlan0"}])", {{MSG_SET_CPLOGIN_DISABLE, "none"}}},
      {R"(["request_proxied_network"])", {{MSG_REQUEST_PROXIED_NETWORK, "none"}}},
      {R"(["check_captive_networks"])", {{MSG_CHECK_CAPTIVE_NETWORKS, "none"}}},
      {R"(["set_network_parallel_sockets", {"guid": "eth0", "conns": 4}])",
       {{MSG_SET_NETWORK_PARALLEL_SOCKETS, "Parallel('eth0' 4)"}}},
      {R"(["set_enable_automatic_connection_priority"])", {{MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY, "Bool(1)"}}},
      {R"(["set_enable_automatic_connection_priority", {"enable_automatic_priority": false}])",
       {{MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY, "Bool(0)"}}},
      {R"(["signal_power_state", {"pluggedIn": "true"}])", {{MSG_SIGNAL_POWER_STATE, "Bool(1)"}}},
  });
}

TEST_F(ApiCommandFamiliesTest, VendorCommands) {
  RunCases({
      {R"(["request_default_brevanto_settings"])", {{MSG_REQUEST_DEFAULT_BREVANTO_SETTINGS, "none"}}},
      {R"(["set_default_brevanto_settings", {"locked": {"encrypted": true}}])",
       {{MSG_SET_DEFAULT_BREVANTO_SETTINGS, R"(Json({"locked":{"encrypted":true}}))"}}},
      {R"(["request_vendor_remote_settings"])", {{MSG_REQUEST_VENDOR_REMOTE_SETTINGS, "none"}}},
      {R"(["request_vendor_local_settings"])", {{MSG_REQUEST_VENDOR_LOCAL_SETTINGS, "none"}}},
      {R"(["set_vendor_local_settings", {"settings": {"a": 1}}])",
       {{MSG_SET_VENDOR_LOCAL_SETTINGS, R"(Vendor({"a":1} merge=1))"}}},
      {R"(["set_vendor_local_settings", {"settings": [1], "merge": false}])",
       {{MSG_SET_VENDOR_LOCAL_SETTINGS, "Vendor([1] merge=0)"}}},
      {R"(["set_vendor_local_settings"])", {{MSG_SET_VENDOR_LOCAL_SETTINGS, "Vendor(null merge=1)"}}},
      {R"(["request_vendor_user_data"])", {{MSG_REQUEST_VENDOR_USER_DATA, "none"}}},
      {R"(["set_vendor_user_data", {"vendorUserData": "opaque"}])", {{MSG_SET_VENDOR_USER_DATA, "String('opaque')"}}},
      {R"(["request_feature_flags"])", {{MSG_REQUEST_FEATURE_FLAGS, "none"}}},
      {R"(["set_language", {"language": "FR-ca", "system_language": "de"}])",
       {{MSG_SET_LANGUAGE, "Language('FR-ca' system='de')"}}},
      {R"(["set_app_name", {"name": "MyVPN"}])", {{MSG_SET_APP_NAME, "String('MyVPN')"}}},
      {R"(["post_message", {"cmd": "ping", "data": {"n": 1}}])", {{MSG_POST_MESSAGE, R"(Post('ping' {"n":1}))"}}},
      {R"(["post_message"])", {{MSG_POST_MESSAGE, "Post('' null)"}}},
      {R"(["set_device_role", {"role": "router"}])", {{MSG_SET_DEVICE_ROLE, "String('router')"}}},
  });
}

TEST_F(ApiCommandFamiliesTest, ConnectionCommands) {
  RunCases({
      // Without a network the switch is global (380), with one it is that network's (381).
      {R"(["set_encryption_enabled"])", {{MSG_SET_ENCRYPTION_ENABLED, "Encryption('' 1)"}}},
      {R"(["set_encryption_enabled", {"enable": false, "guid": ""}])",
       {{MSG_SET_ENCRYPTION_ENABLED, "Encryption('' 0)"}}},
      {R"(["set_encryption_enabled", {"enable": false, "guid": "eth0"}])",
       {{MSG_SET_ADAPTER_ENCRYPTION_ENABLED, "Encryption('eth0' 0)"}}},
      {R"(["set_global_retransmission"])", {{MSG_SET_GLOBAL_RETRANSMISSION, "Bool(1)"}}},
      {R"(["set_overflow_threshold", {"speed": 2.5}])", {{MSG_SET_OVERFLOW_THRESHOLD, "Double(2.5)"}}},
      {R"(["set_priority_overflow_threshold", {"speed": "7.25 Mbps"}])",
       {{MSG_SET_PRIORITY_OVERFLOW_THRESHOLD, "Double(7.25)"}}},
      {R"(["set_dev_jumbo_packets"])", {{MSG_SET_DEV_JUMBO_PACKETS, "Bool(1)"}}},
      {R"(["set_connection_transport"])", {{MSG_SET_CONNECTION_TRANSPORT, "String('auto')"}}},
      {R"(["set_connection_transport", {"transport_mode": "carrier-pigeon"}])",
       {{MSG_SET_CONNECTION_TRANSPORT, "String('carrier-pigeon')"}}},
      {R"(["set_tcp_cca"])", {{MSG_SET_TCP_CCA, "String('auto')"}}},
      {R"(["set_tcp_cca", {"tcp_cca": "BBR"}])", {{MSG_SET_TCP_CCA, "String('BBR')"}}},
      {R"(["set_residential_proxy_enabled", {"enable": true}])", {{MSG_SET_RESIDENTIAL_PROXY_ENABLED, "Bool(1)"}}},
      {R"(["set_header_compression"])", {{MSG_ENABLE_HEADERCOMPRESSION, "Bool(0)"}}},
      {R"(["set_dev_limit_single_conn", {"enable": 1}])", {{MSG_SET_DEV_LIMIT_SINGLE_CONN, "Bool(1)"}}},
      {R"(["set_connection_exclude_private_ip", {"exclude": true}])",
       {{MSG_SET_CONNECTION_EXCLUDE_PRIVATE_IP, "Bool(1)"}}},
      // Missing or null: an empty list; any other value as given.
      {R"(["set_custom_exclude_ip_ranges"])", {{MSG_SET_CUSTOM_EXCLUDE_IP_RANGES, "Json([])"}}},
      {R"(["set_custom_exclude_ip_ranges", {"exclude_ranges": null}])",
       {{MSG_SET_CUSTOM_EXCLUDE_IP_RANGES, "Json([])"}}},
      {R"(["set_custom_exclude_ip_ranges", {"exclude_ranges": "10.0.0.0/8"}])",
       {{MSG_SET_CUSTOM_EXCLUDE_IP_RANGES, R"(Json("10.0.0.0/8"))"}}},
      {R"(["set_connection_forward_ports", {"forward_ports": [8080]}])",
       {{MSG_SET_CONNECTION_FORWARD_PORTS, "Json([8080])"}}},
      {R"(["set_connection_forward_ports"])", {{MSG_SET_CONNECTION_FORWARD_PORTS, "Json(null)"}}},
      {R"(["set_downstream_subnets", {"downstream_subnets": ["192.168.5.0/24"]}])",
       {{MSG_SET_DOWNSTREAM_SUBNETS, R"(Json(["192.168.5.0/24"]))"}}},
      {R"(["set_allow_chacha_encryption"])", {{MSG_SET_CHACHA_ENCRYPTION_ALLOWED, "Bool(1)"}}},
      {R"(["set_bonding_filter_enabled", {"enable": true}])", {{MSG_SET_BONDING_FILTER_ENABLED, "Bool(1)"}}},
      {R"(["set_dns_servers"])", {{MSG_SET_DNS_SERVERS, "Json([])"}}},
      {R"(["set_dns_servers", {"dns_addresses": ["1.1.1.1", "host.example", 5]}])",
       {{MSG_SET_DNS_SERVERS, R"(Json(["1.1.1.1","host.example",5]))"}}},
      {R"(["set_dns_servers", {"dns_addresses": "1.1.1.1"}])", {{MSG_SET_DNS_SERVERS, R"(Json("1.1.1.1"))"}}},
      {R"(["set_packet_aggregation", {"enable": true}])", {{MSG_SET_PACKET_AGGREGATION, "Bool(1)"}}},
      {R"(["set_connection_enable_default_route", {"enabled": true}])",
       {{MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE, "Bool(1)"}}},
      // The engine clamps the count.
      {R"(["set_max_redundant_sends", {"max_redundant": 300}])", {{MSG_SET_MAX_REDUNDANT_SENDS, "UInt(300)"}}},
      {R"(["set_allowed_ip_versions"])", {{MSG_SET_ALLOWED_IP_VERSIONS, "IPVersions(4=1 6=1)"}}},
      {R"(["set_allowed_ip_versions", {"ipv6": false}])", {{MSG_SET_ALLOWED_IP_VERSIONS, "IPVersions(4=1 6=0)"}}},
      {R"(["set_request_to_disable_doh"])", {{MSG_SET_REQUEST_TO_DISABLE_DOH, "Bool(1)"}}},
      {R"(["set_maximum_connect_retry", {"value": 3}])", {{MSG_SET_MAXIMUM_CONNECT_RETRY, "UInt(3)"}}},
      {R"(["set_maximum_transport_retry", {"value": "4"}])", {{MSG_SET_MAXIMUM_TRANSPORT_RETRY, "UInt(4)"}}},
      {R"(["set_transport_rotation_minutes", {"value": 30}])", {{MSG_SET_TRANSPORT_ROTATION_MINUTES, "UInt(30)"}}},
      {R"(["set_packet_pool_size", {"value": "large"}])", {{MSG_SET_PACKET_POOL_SIZE, "String('large')"}}},
      {R"(["set_target_num_connections", {"upload": 2, "download": 3}])",
       {{MSG_SET_TARGET_NUM_CONNECTIONS, "Targets(up=2 down=3)"}}},
      {R"(["request_dscp_settings"])", {{MSG_REQUEST_DSCP_SETTINGS, "none"}}},
      {R"(["set_dscp_queues", {"queues": {"ef": 1}}])", {{MSG_SET_DSCP_QUEUES, R"(Json({"ef":1}))"}}},
      // Anything but an array is an empty list.
      {R"(["set_dscp_monitoring_tags", {"dscp": [46, 34]}])", {{MSG_SET_DSCP_MONITORING_TAGS, "Json([46,34])"}}},
      {R"(["set_dscp_monitoring_tags", {"dscp": {"ef": 46}}])", {{MSG_SET_DSCP_MONITORING_TAGS, "Json([])"}}},
      {R"(["set_fixed_delay", {"delay": 1000}])", {{MSG_SET_FIXED_DELAY, "UInt16(1000)"}}},
      {R"(["set_fixed_delay", {"delay": 1001}])", {{MSG_SET_FIXED_DELAY, "UInt16(1001)"}}},
      // 65536 + 500 would wrap to 500, which the engine accepts; it saturates instead.
      {R"(["set_fixed_delay", {"delay": 66036}])", {{MSG_SET_FIXED_DELAY, "UInt16(65535)"}}},
      {R"(["set_fixed_delay", {"delay": 4294967295}])", {{MSG_SET_FIXED_DELAY, "UInt16(65535)"}}},
      {R"(["set_fixed_delay", {"delay": -5}])", {{MSG_SET_FIXED_DELAY, "UInt16(0)"}}},
  });
}

TEST_F(ApiCommandFamiliesTest, PrivacyCommands) {
  RunCases({
      {R"(["request_privacy_settings"])", {{MSG_REQ_PRIVACY_SETTINGS, "none"}}},
      // Missing flags are posted as false.
      {R"(["set_privacy_crash"])", {{MSG_SET_PRIVACY_CRASH, "Bool(0)"}}},
      {R"(["set_privacy_dnsleak", {"dnsleak": true}])", {{MSG_SET_PRIVACY_DNSLEAK, "Bool(1)"}}},
      {R"(["set_privacy_ipleak", {"ipleak": "true"}])", {{MSG_SET_PRIVACY_IPLEAK, "Bool(1)"}}},
      {R"(["set_privacy_ondemand", {"ondemand": 1}])", {{MSG_SET_PRIVACY_ONDEMAND, "Bool(1)"}}},
      {R"(["set_privacy_killswitch", {"killswitch": "on"}])", {{MSG_SET_PRIVACY_KILLSWITCH, "Bool(0)"}}},
      {R"(["set_privacy_api_protection", {"api_protection": false}])", {{MSG_SET_PRIVACY_API_PROTECTION, "Bool(0)"}}},
      {R"(["set_privacy_api_protection", {"api_protection": true}])", {{MSG_SET_PRIVACY_API_PROTECTION, "Bool(1)"}}},
      {R"(["set_privacy_api_protection", {"api_protection": 0}])", {{MSG_SET_PRIVACY_API_PROTECTION, "Bool(0)"}}},
      {R"(["set_privacy_api_protection", {"api_protection": null}])", {{MSG_SET_PRIVACY_API_PROTECTION, "Bool(0)"}}},
      // Never switched off by a bare, misspelt or unreadable command.
      {R"(["set_privacy_api_protection"])", {}},
      {R"(["set_privacy_api_protection", {}])", {}},
      {R"(["set_privacy_api_protection", {"apiprotection": false}])", {}},
      {R"(["set_privacy_api_protection", {"api_protection": "off"}])", {}},
      {R"(["set_privacy_api_protection", {"api_protection": [false]}])", {}},
      {R"(["set_privacy_app_analytics", {"app_analytics": true}])", {{MSG_SET_PRIVACY_APP_ANALYTICS, "Bool(1)"}}},
      {R"(["set_privacy_accepted_policy", {"accepted_policy": "2024-01"}])",
       {{MSG_SET_PRIVACY_ACCEPTED_POLICY, "String('2024-01')"}}},
      {R"(["set_reporting_key", {"key128": "0123456789abcdef"}])",
       {{MSG_SET_REPORTING_KEY, "String('0123456789abcdef')"}}},
      {R"(["set_base_analytics", {"json": {"src": "store"}}])", {{MSG_SET_BASE_ANALYTICS, R"(Json({"src":"store"}))"}}},
      {R"(["set_share_facebooklike"])", {{MSG_SET_SHARE_FACEBOOKLIKE, "none"}}},
  });
}

TEST_F(ApiCommandFamiliesTest, TrafficSteeringCommands) {
  RunCases({
      {R"(["request_localproxy_settings"])", {{MSG_REQUEST_LOCALPROXY_SETTINGS, "none"}}},
      {R"(["set_localproxy_enabled", {"enabled": true}])", {{MSG_SET_LOCALPROXY_ENABLED, "Bool(1)"}}},
      {R"(["set_localproxy_matchmode", {"matchMode": "whitelist"}])",
       {{MSG_SET_LOCALPROXY_MATCHMODE, "String('whitelist')"}}},
      // Lists travel as they are, null when missing.
      {R"(["set_localproxy_domains"])", {{MSG_SET_LOCALPROXY_DOMAINS, "Json(null)"}}},
      {R"(["set_localproxy_domains", {"domains": ["a.example"]}])",
       {{MSG_SET_LOCALPROXY_DOMAINS, R"(Json(["a.example"]))"}}},
      {R"(["set_localproxy_ipv4", {"ipv4": ["10.0.0.1"]}])", {{MSG_SET_LOCALPROXY_IPV4, R"(Json(["10.0.0.1"]))"}}},
      {R"(["set_localproxy_ipv6", {"ipv6": "fd00::1"}])", {{MSG_SET_LOCALPROXY_IPV6, R"(Json("fd00::1"))"}}},
      {R"(["set_localproxy_ports", {"ports": [443]}])", {{MSG_SET_LOCALPROXY_PORTS, "Json([443])"}}},
      {R"(["set_localproxy_applications", {"applications": ["x"]}])",
       {{MSG_SET_LOCALPROXY_APPLICATIONS, R"(Json(["x"]))"}}},
      {R"(["set_localproxy_domainwatchlist", {"domain_watchlist": [{"title": "t", "enabled": true}]}])",
       {{MSG_SET_LOCALPROXY_DOMAINWATCHLIST, R"(Json([{"enabled":true,"title":"t"}]))"}}},
      {R"(["set_localproxy_domainwatchlist_enable", {"title": "Streaming", "enabled": true}])",
       {{MSG_SET_LOCALPROXY_DOMAINWATCHLIST_ENABLE, "Watchlist('Streaming' 1)"}}},
      {R"(["set_localproxy_bypass", {"watchlistEnabled": true}])", {{MSG_SET_LOCALPROXY_BYPASS, "Bool(1)"}}},
      {R"(["set_localproxy_reset_bypass"])", {{MSG_SET_LOCALPROXY_RESET_BYPASS, "none"}}},
      {R"(["request_firewall_settings"])", {{MSG_REQUEST_FIREWALL_SETTINGS, "none"}}},
      {R"(["set_firewall_mode", {"mode": "off"}])", {{MSG_SET_FIREWALL_MODE, "String('off')"}}},
      {R"(["set_firewall_domains", {"domains": ["b.example"]}])",
       {{MSG_SET_FIREWALL_DOMAINS, R"(Json(["b.example"]))"}}},
      {R"(["set_firewall_ipv4", {"ipv4": []}])", {{MSG_SET_FIREWALL_IPV4, "Json([])"}}},
      {R"(["set_firewall_ipv6", {"ipv6": ["::1"]}])", {{MSG_SET_FIREWALL_IPV6, R"(Json(["::1"]))"}}},
      {R"(["set_firewall_ports", {"ports": [22, "80-90"]}])", {{MSG_SET_FIREWALL_PORTS, R"(Json([22,"80-90"]))"}}},
      {R"(["request_streaming_settings"])", {{MSG_REQUEST_STREAMING_SETTINGS, "none"}}},
      {R"(["set_streaming_domains", {"domains": ["c.example"]}])",
       {{MSG_SET_STREAMING_DOMAINS, R"(Json(["c.example"]))"}}},
      {R"(["set_streaming_ipv4", {"ipv4": ["10.1.1.1"]}])", {{MSG_SET_STREAMING_IPV4, R"(Json(["10.1.1.1"]))"}}},
      {R"(["set_streaming_ipv6", {"ipv6": ["fd00::2"]}])", {{MSG_SET_STREAMING_IPV6, R"(Json(["fd00::2"]))"}}},
      {R"(["set_streaming_ports", {"ports": [3478]}])", {{MSG_SET_STREAMING_PORTS, "Json([3478])"}}},
      {R"(["request_traffic_rules"])", {{MSG_REQUEST_TRAFFIC_RULES, "none"}}},
      {R"(["set_traffic_rules", {"rules": [{"id": "r1", "change": "remove"}]}])",
       {{MSG_SET_TRAFFIC_RULES, R"(Json([{"change":"remove","id":"r1"}]))"}}},
      {R"(["request_non_vpn_apps"])", {{MSG_REQUEST_NON_VPN_APPS, "none"}}},
      {R"(["set_non_vpn_apps", {"non_vpn_apps": ["mail"]}])",
       {{MSG_SET_NON_VPN_APPS, R"(Json({"non_vpn_apps":["mail"]}))"}}},
      {R"(["set_non_vpn_apps"])", {{MSG_SET_NON_VPN_APPS, "Json(null)"}}},
      // Neither an object nor null: refused.
      {R"(["set_non_vpn_apps", ["mail"]])", {}},
      {R"(["set_non_vpn_apps", "mail"])", {}},
      {R"(["set_app_lookup_enabled"])", {{MSG_SET_APP_LOOKUP_ENABLED, "Bool(1)"}}},
      {R"(["request_recent_apps", {"count": 3}])", {{MSG_REQUEST_RECENT_APPS, R"(Json({"count":3}))"}}},
  });
}

TEST_F(ApiCommandFamiliesTest, NetworkSharingCommands) {
  RunCases({
      {R"(["report_network_share", {"local_adapter": "wlan0", "scopeId": 3}])",
       {{MSG_REPORT_NETWORK_SHARE, R"(Json({"local_adapter":"wlan0","scopeId":3}))"}}},
      // Only an object describes a share.
      {R"(["report_network_share"])", {}},
      {R"(["report_network_share", [1, 2]])", {}},
      {R"(["report_network_share", "share"])", {}},
      {R"(["set_networksharing_display_name", {"display_name": "Desk"}])",
       {{MSG_SET_NETWORKSHARING_DISPLAY_NAME, "String('Desk')"}}},
      {R"(["set_networksharing_client_enabled", {"client_enabled": true}])",
       {{MSG_SET_NETWORKSHARING_CLIENT_ENABLED, "Bool(1)"}}},
      {R"(["set_networksharing_client_enabled", {"client_enabled": "false"}])",
       {{MSG_SET_NETWORKSHARING_CLIENT_ENABLED, "Bool(0)"}}},
      // No default: only a readable flag switches client mode.
      {R"(["set_networksharing_client_enabled"])", {}},
      {R"(["set_networksharing_client_enabled", {"client_enabled": "yes"}])", {}},
      {R"(["set_networksharing_p2p_enabled", {"p2p_enabled": true}])",
       {{MSG_SET_NETWORKSHARING_P2P_ENABLED, "Bool(1)"}}},
      {R"(["request_networksharing_settings"])", {{MSG_REQUEST_NETWORKSHARING_SETTINGS, "none"}}},
      {R"(["start_networksharing_discovery"])", {{MSG_START_NETWORKSHARING_DISCOVERY, "none"}}},
      {R"(["get_networksharing_discovery"])", {{MSG_GET_NETWORKSHARING_DISCOVERY, "none"}}},
      {R"(["connect_to_networkshare_connectcode"])",
       {{MSG_CONNECT_TO_NETWORKSHARE_CONNECTCODE, "ShareConnect('' '')"}}},
      {R"(["connect_to_networkshare_connectcode", {"connect_code": "ABC-123"}])",
       {{MSG_CONNECT_TO_NETWORKSHARE_CONNECTCODE, "ShareConnect('ABC-123' '')"}}},
      {R"(["reconnect_to_networkshare", {"uuid": "p-1"}])",
       {{MSG_RECONNECT_TO_NETWORKSHARE, "ShareConnect('p-1' '')"}}},
      {R"(["request_networksharing_sharesavailable"])", {{MSG_REQUEST_NETWORKSHARING_SHARESAVAILABLE, "none"}}},
      {R"(["set_networksharing_peer_auto_reconnect", {"uuid": "p-1", "allow": true}])",
       {{MSG_SET_NETWORKSHARING_PEER_AUTO_RECONNECT, "PeerAllow('p-1' 1)"}}},
      {R"(["set_networksharing_peer_allow_as_host", {"uuid": "p-1"}])",
       {{MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_HOST, "PeerAllow('p-1' 0)"}}},
      {R"(["set_networksharing_peer_allow_as_client", {"uuid": "p-2", "allow": 1}])",
       {{MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_CLIENT, "PeerAllow('p-2' 1)"}}},
      {R"(["unpair_networksharing_peer", {"uuid": "p-1"}])", {{MSG_UNPAIR_NETWORKSHARING_PEER, "String('p-1')"}}},
      {R"(["request_networksharing_pair", {"uuid": "p-3"}])", {{MSG_REQUEST_NETWORKSHARING_PAIR, "String('p-3')"}}},
      {R"(["allow_networksharing_pair", {"uuid": "p-3", "allow": true}])",
       {{MSG_ALLOW_NETWORKSHARING_PAIR, "PeerAllow('p-3' 1)"}}},
      {R"(["set_networksharing_ffvc_zthjtkj_behavior", {"ffvc_zthjtkj_behavior": "ACCEPT"}])",
       {{MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR, "String('ACCEPT')"}}},
      {R"(["set_networksharing_auto_pair_behavior", {"auto_pair_behavior": "auto_user_team"}])",
       {{MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR, "String('auto_user_team')"}}},
      {R"(["set_networksharing_always_on_discovery", {"always_on_discovery": true}])",
       {{MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY, "Bool(1)"}}},
  });
}

TEST_F(ApiCommandFamiliesTest, StatisticsAndDiagnosticsCommands) {
  RunCases({
      {R"(["generate_logs"])", {{MSG_GENERATE_LOGS, "none"}}},
      {R"(["request_connection_stats"])", {{MSG_CONN_STAT, "none"}}},
      {R"(["request_debug_stats"])", {{MSG_DEBUG_STATS, "none"}}},
      {R"(["dev_mode", {"enable": true}])", {{MSG_DEV_MODE, "Bool(1)"}}},
      {R"(["dev_request_image"])", {{MSG_DEV_REQUEST_IMAGE, "String('latest')"}}},
      {R"(["dev_request_image", {"request_image": "1.2.3"}])", {{MSG_DEV_REQUEST_IMAGE, "String('1.2.3')"}}},
      {R"(["request_dev_settings"])", {{MSG_REQ_DEV_SETTINGS, "none"}}},
      {R"(["stat_subscribe", {"enable": true, "periods": [1, 5]}])", {{MSG_STAT_SUB, "Subscribe(1 [1,5])"}}},
      {R"(["stat_subscribe"])", {{MSG_STAT_SUB, "Subscribe(0 null)"}}},
      {R"(["request_session_stats"])", {{MSG_REQUEST_SESSION_STATS, "none"}}},
      {R"(["request_streaming_stats"])", {{MSG_REQUEST_STREAMING_STATS, "none"}}},
      {R"(["clear_streaming_stats"])", {{MSG_CLEAR_STREAMING_STATS, "none"}}},
      {R"(["request_log_settings"])", {{MSG_REQUEST_LOG_SETTINGS, "none"}}},
      {R"(["set_daemon_log_settings", {"daemon": {"file_size": 0, "log_level": "debug"}}])",
       {{MSG_DAEMON_LOG_SETTINGS, R"(Json({"file_size":0,"log_level":"debug"}))"}}},
      {R"(["set_daemon_log_settings"])", {{MSG_DAEMON_LOG_SETTINGS, "Json(null)"}}},
      // Neither an object nor null: refused.
      {R"(["set_daemon_log_settings", {"daemon": "verbose"}])", {}},
      {R"(["set_daemon_log_settings", {"daemon": [1]}])", {}},
      {R"(["set_advanced_isp_stats"])", {{MSG_SET_ADVANCED_ISP_STATS, "Bool(1)"}}},
      {R"(["set_isp_stats_fast_poll", {"enable": false}])", {{MSG_SET_ISP_STATS_FAST_POLL, "Bool(0)"}}},
      {R"(["set_obstruction_map_interest"])", {{MSG_SET_OBSTRUCTION_MAP_INTEREST, "none"}}},
      // The dish commands need their identifiers.
      {R"(["get_isp_actions", {"guid": "dish0"}])", {{MSG_GET_ISP_ACTIONS, "String('dish0')"}}},
      {R"(["get_isp_actions"])", {}},
      {R"(["get_isp_actions", {"guid": ""}])", {}},
      {R"(["perform_isp_action", {"guid": "dish0", "action_id": "stow", "value": {"on": true}}])",
       {{MSG_PERFORM_ISP_ACTION, R"(IspAction('dish0' 'stow' {"on":true}))"}}},
      {R"(["perform_isp_action", {"guid": "dish0", "action_id": "reboot"}])",
       {{MSG_PERFORM_ISP_ACTION, "IspAction('dish0' 'reboot' null)"}}},
      {R"(["perform_isp_action", {"guid": "dish0"}])", {}},
      {R"(["perform_isp_action", {"action_id": "stow"}])", {}},
      {R"(["erase_all_log_files"])", {{MSG_ERASE_ALL_LOG_FILES, "none"}}},
      {R"(["report_external_disconnect_events", [{"sessionUUID": "s1", "disconnectReason": "x"}]])",
       {{MSG_REPORT_EXTERNAL_DISCONNECT_EVENTS, R"(Json([{"disconnectReason":"x","sessionUUID":"s1"}]))"}}},
      {R"(["speedtest", {"guid": "eth0"}])", {{MSG_START_SPEEDTEST, "Speedtest(stream=0 'eth0')"}}},
      {R"(["streamtest"])", {{MSG_START_SPEEDTEST, "Speedtest(stream=1 '')"}}},
      {R"(["cancel_speedtest"])", {{MSG_CANCEL_SPEEDTEST, "none"}}},
      {R"(["request_speedtest_results"])", {{MSG_REQUEST_SPEEDTEST_RESULTS, "none"}}},
      {R"(["report_ext_speedtest_result", {"error": true}])",
       {{MSG_REPORT_EXT_SPEEDTEST_RESULT, R"(Json({"error":true}))"}}},
      {R"(["set_ulp_report_interval_seconds", {"interval": 0}])", {{MSG_SET_ULP_REPORT_INTERVAL_SECONDS, "UInt(0)"}}},
      {R"(["set_dummy_starlink_stats", {"enable": true}])",
       {{MSG_SET_DUMMY_STARLINK_STATS, R"(Json({"enable":true,"show_error":false}))"}}},
      {R"(["set_ulp_context_data", {"context_data": {"k": "v"}}])", {{MSG_SET_ULP_CONTEXT_DATA, R"(Json({"k":"v"}))"}}},
      {R"(["start_new_ulp_report", {"trigger_immediate_send": true}])", {{MSG_START_NEW_ULP_REPORT, "Bool(1)"}}},
      {R"(["send_feedback", {"feedback": "works"}])", {{MSG_SEND_FEEDBACK, "String('works')"}}},
      // A report without a file.
      {R"(["send_log_report", {"email": "a@b.example", "message": "hi"}])",
       {{MSG_SEND_LOG_REPORT, "LogReport(email='a@b.example' message='hi' file='' display='')"}}},
  });
}

TEST_F(ApiCommandFamiliesTest, HistoricStatsRequestIsStampedWithTheEngineClock) {
  rtc::ScopedFakeClock clock(5000);
  RunCases({
      {R"(["request_historic_connection_stats", {"dataSince": 1700000000123}])",
       {{MSG_HISTORIC_CONN_STAT, "Historic(since=1700000000123 at=5000)"}}},
      {R"(["request_historic_connection_stats", {"dataSince": 12.9}])",
       {{MSG_HISTORIC_CONN_STAT, "Historic(since=12 at=5000)"}}},
      {R"(["request_historic_connection_stats", {"dataSince": -4}])",
       {{MSG_HISTORIC_CONN_STAT, "Historic(since=0 at=5000)"}}},
      {R"(["request_historic_connection_stats", {"dataSince": 18446744073709551615}])",
       {{MSG_HISTORIC_CONN_STAT, "Historic(since=18446744073709551615 at=5000)"}}},
      {R"(["request_historic_connection_stats", {"dataSince": 1e30}])",
       {{MSG_HISTORIC_CONN_STAT, "Historic(since=18446744073709551615 at=5000)"}}},
      {R"(["request_historic_connection_stats"])", {{MSG_HISTORIC_CONN_STAT, "Historic(since=0 at=5000)"}}},
  });
  clock.AdvanceTimeMillis(250);
  RunCases({{R"(["request_historic_connection_stats", {"dataSince": "77"}])",
             {{MSG_HISTORIC_CONN_STAT, "Historic(since=77 at=5250)"}}}});
}

TEST_F(ApiCommandFamiliesTest, DevCrashPostsOnlyInBuildsWithDeveloperCommands) {
  LogCapture log(rtc::LS_INFO);
  if (api_commands::kDevCommandsBuiltIn) {
    RunCases({{R"(["dev_crash", {"value": "test"}])", {{MSG_DEV_CRASH, "String('test')"}}},
              {R"(["dev_crash"])", {{MSG_DEV_CRASH, "String('')"}}}});
    EXPECT_EQ(log.Count("Ignoring dev_crash"), 0u);
  } else {
    RunCases({{R"(["dev_crash", {"value": "test"}])", {}}});
    EXPECT_EQ(log.Count("Ignoring dev_crash"), 1u);
  }
}

TEST_F(ApiCommandFamiliesTest, CommandsThatPostNothingSayWhichCommandWasIgnored) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["set_privacy_api_protection"])", "set_privacy_api_protection"},
      {R"(["set_networksharing_client_enabled", {}])", "set_networksharing_client_enabled"},
      {R"(["report_network_share", 5])", "report_network_share"},
      {R"(["set_non_vpn_apps", true])", "set_non_vpn_apps"},
      {R"(["set_daemon_log_settings", {"daemon": 3}])", "set_daemon_log_settings"},
  };
  for (const auto& [command, name] : cases) {
    LogCapture log(rtc::LS_WARNING);
    EXPECT_TRUE(Deliver(command).empty()) << command;
    EXPECT_EQ(log.Count("Ignoring " + name), 1u) << command;
  }
}

TEST_F(ApiCommandFamiliesTest, SetDummyStarlinkStatsLogsWhatItPosts) {
  LogCapture log(rtc::LS_INFO);
  Deliver(R"(["set_dummy_starlink_stats", {"enable": true, "show_error": "true"}])");
  EXPECT_EQ(log.Count(R"(set_dummy_starlink_stats {"enable":true,"show_error":true})"), 1u);
}

// The daemon uploads the file a report names: only its own logs qualify, here in the data
// folder, which is also the log folder.
TEST_F(ApiCommandFamiliesTest, LogReportNamingAFileOutsideTheLogsIsAnsweredAndNotPosted) {
  AppMonitor watchdog;  // events are sent only while a watchdog exists
  const uint8_t queue = WebsocketEventProtocol::setupQueue();
  ASSERT_NE(queue, 0);
  const std::string log_file = folders_.dir().File("brevanto_20240315_101112.log_0");
  ASSERT_TRUE(brevanto_test::WriteFileText(log_file, "log\n"));
  ASSERT_TRUE(brevanto_test::WriteFileText(folders_.dir().File("settings.txt"), "{}\n"));

  ExpectPosts(
      "log file",
      Deliver(R"(["send_log_report", {"email": "e@x.example", "message": "m", "filename": ")" + log_file + R"("}])"),
      {{MSG_SEND_LOG_REPORT, "LogReport(email='e@x.example' message='m' file='" + log_file + "' display='')"}});
  EXPECT_EQ(WebsocketEventProtocol::popEvent(queue), "");

  for (const std::string& file :
       {folders_.dir().File("settings.txt"), std::string("/etc/passwd"), folders_.dir().File("missing.log_0")}) {
    LogCapture log(rtc::LS_INFO);
    const std::string command = R"(["send_log_report", {"email": "secret-mail@x.example", "message": "secret-text",
                                   "filename": ")" +
                                file + R"("}])";
    EXPECT_TRUE(Deliver(command).empty()) << file;
    const Json::Value event = ParseJson(WebsocketEventProtocol::popEvent(queue));
    ASSERT_TRUE(event.isArray() && event.size() == 2) << file;
    EXPECT_EQ(event[0].asString(), "report_log_result") << file;
    EXPECT_EQ(event[1]["type"].asInt(), INVALID_ARGUMENT) << file;
    EXPECT_EQ(event[1]["msg"].asString(), localization::translate("{{LOG_REPORT.NOT_SUPPORTED}}")) << file;
    EXPECT_EQ(event[1]["ticket_id"].asString(), "") << file;
    EXPECT_EQ(WebsocketEventProtocol::popEvent(queue), "") << "one event per refusal";
    EXPECT_EQ(log.Count("Refusing send_log_report"), 1u) << file;
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  WebsocketEventProtocol::cleanupQueue(queue);
}

TEST_F(ApiCommandFamiliesTest, NoCommandLogsTheKeyOrReportTextsItCarries) {
  LogCapture log(rtc::LS_VERBOSE);
  for (const std::string& command : {
           std::string(R"(["set_reporting_key", {"key128": "key-SECRET-1"}])"),
           std::string(R"(["send_log_report", {"email": "SECRET-2@x.example", "message": "SECRET-3"}])"),
           std::string(R"(["send_log_report", {"email": "SECRET-4@x.example", "message": "SECRET-5",
                                                "filename": "/nonexistent/SECRET"}])"),
           std::string(R"(["send_feedback", {"feedback": "fine"}])"),
       }) {
    Deliver(command);
  }
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace
}  // namespace brevanto
