// Connect-method, connection-settings, tuning and privacy calls against the fake engine.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/sdklibrary/call_harness.h"

namespace brevanto_test {
namespace {

constexpr char kStoredSettings[] =
    R"({"jumbo_packets":true,"encrypted":true,"allow_chacha_encryption":false,"algorithm":"STR",)"
    R"("startup_connect":true,"fixed_delay":20,"transport_mode":"tcp-multi","tcp_cca":"bbr2",)"
    R"("forward_ports":[{"proto":"udp","port":5000,"portRangeEnd":70000,"ip":"192.0.2.7"},)"
    R"({"proto":"icmp","port":0},{"proto":"tcp","port":8080,"ip":5}],)"
    R"("perconn_encryption":true,"perconn_encryption_settings":{"wlan0":false,"eth0":true},)"
    R"("parallel_sockets":{"eth0":4},"connection_secondary_speed_activation":2.5,)"
    R"("connection_priority_overflow_treshold":1.5,"packet_aggregation":true,)"
    R"("header_compress":false,"enable_automatic_priority":true,"enable_default_route":true,)"
    R"("ulp_report_interval_seconds":300,"max_redundant":2,"maximum_connect_retry":3,)"
    R"("maximum_transport_retry":4,"transport_rotation_minutes":60,"packet_pool_size":"large",)"
    R"("downstream_subnets":[{"address":"192.0.2.0","prefix_length":24}],)"
    R"("num_target_connections":{"upload":2,"download":4}})";
constexpr char kStoredSettingsJson[] =
    R"({"allowChaChaEncryption":false,"bondingMode":"streaming",)"
    R"("downstreamSubnets":[{"address":"192.0.2.0","prefixLength":24}],)"
    R"("enableAutomaticPriority":true,"enableDefaultRoute":true,"encrypted":true,)"
    R"("fixedDelay":20,"forwardedPorts":[{"destIp":"192.0.2.7","port":5000,)"
    R"("portRangeEnd":4464,"protocol":"udp"},{"port":0,"protocol":"icmp"},)"
    R"({"port":8080,"protocol":"tcp"}],"headerCompression":false,"jumboPackets":true,)"
    R"("maxRedundant":2,"maximumConnectRetry":3,"maximumTransportRetry":4,)"
    R"("overflowThreshold":2.5,"packetAggregation":true,"packetPoolSize":"large",)"
    R"("perConnectionEncryptionEnabled":true,"perConnectionEncryptionSettings":)"
    R"([{"adapterID":"eth0","encrypted":true},{"adapterID":"wlan0","encrypted":false}],)"
    R"("perConnectionParallelSockets":[{"adapterID":"eth0","sockets":4}],)"
    R"("priorityOverflowThreshold":1.5,"startupConnect":true,)"
    R"("targetNumberOfConnections":{"download":4,"upload":2},"tcpCca":"bbr2",)"
    R"("transportMode":"tcp-multi","transportRotationMinutes":60,)"
    R"("ulpReportIntervalSeconds":300})";

constexpr char kServerSettings[] =
    R"({"connect_to_best_method":"exact","connect_country":"gb|london|12"})";
constexpr char kServerSettingsJson[] =
    R"({"city":"london","connectMethod":"exact","country":"gb","num":12})";

constexpr char kPrivacy[] =
    R"({"killswitch":true,"request_disable_doh":true,"advanced_isp_stats":true,)"
    R"("app_analytics":false,"residential_proxy_enabled":true,)"
    R"("dns_addresses":["192.0.2.1","192.0.2.2","192.0.2.3","192.0.2.4","192.0.2.5"]})";
constexpr char kPrivacyJson[] =
    R"({"advancedIspStats":true,"appAnalytics":false,)"
    R"("dnsAddresses":["192.0.2.1","192.0.2.2","192.0.2.3"],"requestToDisableDoH":true,)"
    R"("residentialProxyEnabled":true})";

CallRow StoredSettingsRow(const char* name, CallUnderTest call, const char* request,
                    const std::string& payload) {
  return {name,
          std::move(call),
          {Frame(request, payload)},
          "5000 report_connection_settings report_settings_error",
          request,
          {Event("report_connection_settings", kStoredSettings)},
          kStoredSettingsJson};
}

CallRow ConnectMethodRow(const char* name, CallUnderTest call, const std::string& payload) {
  return {name,
          std::move(call),
          {Frame("set_server_connectbest", payload)},
          "5000 report_server_settings report_settings_error",
          "set_server_connectbest",
          {Event("report_server_settings", kServerSettings)},
          kServerSettingsJson};
}

CallRow PrivacyRow(const char* name, CallUnderTest call, const char* request,
                   const std::string& payload) {
  return {name,
          std::move(call),
          {Frame(request, payload)},
          "5000 report_privacy_settings report_settings_error",
          request,
          {Event("report_privacy_settings", kPrivacy)},
          kPrivacyJson};
}

BrevantoSDK_ProtocolPortPair Port(int protocol, uint16_t port, uint16_t range_end = 0) {
  return {static_cast<BrevantoSDK_PortProtocol>(protocol), port, range_end};
}

class SettingsCallsTest : public ClientTest {};

TEST_F(SettingsCallsTest, ConnectMethodCalls) {
  const std::vector<CallRow> rows = {
      {"getServerSettings",
       SDK_CALL(ServerSettingsResult, getServerSettings(cb, x)),
       {Frame("request_server_settings")},
       "5000 report_server_settings",
       "",
       {Event("report_server_settings", kServerSettings)},
       kServerSettingsJson},
      ConnectMethodRow(
          "setConnectMethodCombined",
          SDK_CALL(ServerSettingsResult, setConnectMethodCombined("exact", "gb|london|12", cb, x)),
          R"({"connect_to_best_method":"exact","countryCode":"gb|london|12"})"),
      ConnectMethodRow("setConnectMethodAuto closest",
                       SDK_CALL(ServerSettingsResult,
                                setConnectMethodAuto(BrevantoSDK_AutoConnectMethod_Closest, cb, x)),
                       R"({"connect_to_best_method":"user","countryCode":""})"),
      ConnectMethodRow("setConnectMethodAuto private",
                       SDK_CALL(ServerSettingsResult,
                                setConnectMethodAuto(BrevantoSDK_AutoConnectMethod_Private, cb, x)),
                       R"({"connect_to_best_method":"userprivate","countryCode":""})"),
      ConnectMethodRow("setConnectMethodAuto public",
                       SDK_CALL(ServerSettingsResult,
                                setConnectMethodAuto(BrevantoSDK_AutoConnectMethod_Public, cb, x)),
                       R"({"connect_to_best_method":"userpublic","countryCode":""})"),
      ConnectMethodRow("setConnectMethodAuto p2p",
                       SDK_CALL(ServerSettingsResult,
                                setConnectMethodAuto(BrevantoSDK_AutoConnectMethod_P2p, cb, x)),
                       R"({"connect_to_best_method":"p2p","countryCode":""})"),
      ConnectMethodRow("setConnectMethodAuto proxy",
                       SDK_CALL(ServerSettingsResult,
                                setConnectMethodAuto(BrevantoSDK_AutoConnectMethod_Proxy, cb, x)),
                       R"({"connect_to_best_method":"proxy","countryCode":""})"),
      ConnectMethodRow("setConnectMethodCountry",
                       SDK_CALL(ServerSettingsResult, setConnectMethodCountry("gb", cb, x)),
                       R"({"connect_to_best_method":"country","countryCode":"gb"})"),
      ConnectMethodRow("setConnectMethodCity",
                       SDK_CALL(ServerSettingsResult, setConnectMethodCity("gb", "london", cb, x)),
                       R"({"connect_to_best_method":"country","countryCode":"gb|london"})"),
      ConnectMethodRow(
          "setConnectMethodServer",
          SDK_CALL(ServerSettingsResult, setConnectMethodServer("gb", "london", -12, cb, x)),
          R"({"connect_to_best_method":"country","countryCode":"gb|london|-12"})"),
      ConnectMethodRow(
          "setConnectMethodServerExact",
          SDK_CALL(ServerSettingsResult, setConnectMethodServerExact("gb", "london", 3, cb, x)),
          R"({"connect_to_best_method":"exact","countryCode":"gb|london|3"})"),
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(SettingsCallsTest, ConnectionSettingsCalls) {
  const BrevantoSDK_ProtocolPortPair forwarded[] = {Port(0, 8080), Port(1, 5000), Port(7, 22)};
  const char destinations[][46] = {"192.0.2.10", "", "192.0.2.12"};
  static BrevantoSDK_ProtocolPortPair many_ports[25];
  for (uint16_t i = 0; i < 25; ++i) many_ports[i] = Port(0, static_cast<uint16_t>(1000 + i));
  std::string twenty_ports = "[";
  for (int i = 0; i < 20; ++i) {
    twenty_ports += std::string(i ? "," : "") + R"({"port":)" + std::to_string(1000 + i) +
                    R"(,"portRangeEnd":0,"proto":"tcp"})";
  }
  twenty_ports += "]";
  static BrevantoSDK_Subnet subnets[21];
  std::string twenty_subnets = "[";
  for (int i = 0; i < 21; ++i) {
    std::snprintf(subnets[i].address, sizeof(subnets[i].address), "192.0.2.%d", i);
    subnets[i].prefixLength = i == 0 ? 200 : 32;
    if (i < 20) {
      twenty_subnets += std::string(i ? "," : "") + R"({"address":"192.0.2.)" + std::to_string(i) +
                        R"(","prefix_length":)" + (i == 0 ? "200" : "32") + "}";
    }
  }
  twenty_subnets += "]";

  const std::vector<CallRow> rows = {
      {"getSettings",
       SDK_CALL(SettingsResult, getSettings(cb, x)),
       {Frame("request_connection_settings")},
       "5000 report_connection_settings",
       "",
       {Event("report_connection_settings", kStoredSettings)},
       kStoredSettingsJson},
      StoredSettingsRow("setEnableDefaultRoute",
                  SDK_CALL(SettingsResult, setEnableDefaultRoute(true, cb, x)),
                  "set_connection_enable_default_route", R"({"enabled":true})"),
      StoredSettingsRow("setJumboPackets", SDK_CALL(SettingsResult, setJumboPackets(false, cb, x)),
                  "set_dev_jumbo_packets", R"({"enable":false})"),
      StoredSettingsRow("setTunnelEncrypted", SDK_CALL(SettingsResult, setTunnelEncrypted(true, cb, x)),
                  "set_encryption_enabled", R"({"enable":true})"),
      StoredSettingsRow("setPacketAggregation",
                  SDK_CALL(SettingsResult, setPacketAggregation(true, cb, x)),
                  "set_packet_aggregation", R"({"enable":true})"),
      StoredSettingsRow("setHeaderCompression",
                  SDK_CALL(SettingsResult, setHeaderCompression(false, cb, x)),
                  "set_header_compression", R"({"enable":false})"),
      StoredSettingsRow("setMode streaming",
                  SDK_CALL(SettingsResult, setMode(BrevantoSDK_BondingMode_Streaming, cb, x)),
                  "set_connection_algorithm", R"({"algorithm":"STR"})"),
      StoredSettingsRow("setMode redundant",
                  SDK_CALL(SettingsResult, setMode(BrevantoSDK_BondingMode_Redundant, cb, x)),
                  "set_connection_algorithm", R"({"algorithm":"RD"})"),
      StoredSettingsRow("setMode speed",
                  SDK_CALL(SettingsResult, setMode(BrevantoSDK_BondingMode_Speed, cb, x)),
                  "set_connection_algorithm", R"({"algorithm":"SP"})"),
      StoredSettingsRow("setMode outside the modes",
                  SDK_CALL(SettingsResult, setMode(static_cast<BrevantoSDK_BondingMode>(9), cb, x)),
                  "set_connection_algorithm", R"({"algorithm":"SP"})"),
      StoredSettingsRow("setStartupConnect", SDK_CALL(SettingsResult, setStartupConnect(true, cb, x)),
                  "set_startup_connect", R"({"connect":true})"),
      StoredSettingsRow("setConnectionTransportMode https",
                  SDK_CALL(SettingsResult,
                           setConnectionTransportMode(BrevantoSDK_TransportMode_Https, cb, x)),
                  "set_connection_transport", R"({"transport_mode":"https"})"),
      StoredSettingsRow("setConnectionTransportMode outside the modes",
                  SDK_CALL(SettingsResult, setConnectionTransportMode(
                                               static_cast<BrevantoSDK_TransportMode>(42), cb, x)),
                  "set_connection_transport", R"({"transport_mode":"auto"})"),
      StoredSettingsRow("setTcpCca", SDK_CALL(SettingsResult, setTcpCca(BrevantoSDK_TcpCca_Bbr2, cb, x)),
                  "set_tcp_cca", R"({"tcp_cca":"bbr2"})"),
      StoredSettingsRow("setTcpCca outside the choices",
                  SDK_CALL(SettingsResult, setTcpCca(static_cast<BrevantoSDK_TcpCca>(99), cb, x)),
                  "set_tcp_cca", R"({"tcp_cca":"auto"})"),
      StoredSettingsRow("setTargetNumberOfConnections",
                  SDK_CALL(SettingsResult, setTargetNumberOfConnections(2, 4, cb, x)),
                  "set_target_num_connections", R"({"download":4,"upload":2})"),
      StoredSettingsRow(
          "setForwardPortsWithDestination none",
          SDK_CALL(SettingsResult, setForwardPortsWithDestination(0, nullptr, nullptr, cb, x)),
          "set_connection_forward_ports", R"({"forward_ports":[]})"),
      {"setForwardPortsWithDestination with destinations",
       {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
          return c.setForwardPortsWithDestination(
              3, forwarded, destinations,
              &Sink::Collect<BrevantoSDK_SettingsResult, BrevantoSDK_SettingsResult_toJsonString>,
              sink);
        },
        nullptr},
       {Frame("set_connection_forward_ports",
              R"({"forward_ports":[{"ip":"192.0.2.10","port":8080,"portRangeEnd":0,"proto":"tcp"},)"
              R"({"port":5000,"portRangeEnd":0,"proto":"udp"},)"
              R"({"ip":"192.0.2.12","port":22,"portRangeEnd":0}]})")},
       "5000 report_connection_settings report_settings_error",
       "set_connection_forward_ports",
       {Event("report_connection_settings", kStoredSettings)},
       kStoredSettingsJson},
      {"setForwardPortsWithDestination without destinations, at most 20",
       {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
          return c.setForwardPortsWithDestination(
              25, many_ports, nullptr,
              &Sink::Collect<BrevantoSDK_SettingsResult, BrevantoSDK_SettingsResult_toJsonString>,
              sink);
        },
        nullptr},
       {Frame("set_connection_forward_ports", R"({"forward_ports":)" + twenty_ports + "}")},
       "5000 report_connection_settings report_settings_error",
       "set_connection_forward_ports",
       {Event("report_connection_settings", kStoredSettings)},
       kStoredSettingsJson},
      {"setDownstreamSubnets, at most 20",
       {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
          return c.setDownstreamSubnets(
              21, subnets,
              &Sink::Collect<BrevantoSDK_SettingsResult, BrevantoSDK_SettingsResult_toJsonString>,
              sink);
        },
        nullptr},
       {Frame("set_downstream_subnets", R"({"downstream_subnets":)" + twenty_subnets + "}")},
       "5000 report_connection_settings report_settings_error",
       "set_downstream_subnets",
       {Event("report_connection_settings", kStoredSettings)},
       kStoredSettingsJson},
      StoredSettingsRow("setConnectionEncryption",
                  SDK_CALL(SettingsResult, setConnectionEncryption("en0", false, cb, x)),
                  "set_encryption_enabled", R"({"enable":false,"guid":"en0"})"),
      StoredSettingsRow("setFixedDelay", SDK_CALL(SettingsResult, setFixedDelay(4000000000u, cb, x)),
                  "set_fixed_delay", R"({"delay":4000000000})"),
      StoredSettingsRow("setOverflowThreshold",
                  SDK_CALL(SettingsResult, setOverflowThreshold(2.5, cb, x)),
                  "set_overflow_threshold", R"({"speed":2.5})"),
      StoredSettingsRow("setPriorityOverflowThreshold",
                  SDK_CALL(SettingsResult, setPriorityOverflowThreshold(0.75, cb, x)),
                  "set_priority_overflow_threshold", R"({"speed":0.75})"),
      StoredSettingsRow("setMaxRedundantSends", SDK_CALL(SettingsResult, setMaxRedundantSends(3, cb, x)),
                  "set_max_redundant_sends", R"({"max_redundant":3})"),
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(SettingsCallsTest, PrivacyCalls) {
  const char servers[][100] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"};
  const std::vector<CallRow> rows = {
      {"getPrivacySettings",
       SDK_CALL(PrivacySettingsResult, getPrivacySettings(cb, x)),
       {Frame("request_privacy_settings")},
       "5000 report_privacy_settings",
       "",
       {Event("report_privacy_settings", kPrivacy)},
       kPrivacyJson},
      PrivacyRow("setAdvancedIspStats",
                 SDK_CALL(PrivacySettingsResult, setAdvancedIspStats(true, cb, x)),
                 "set_advanced_isp_stats", R"({"enable":true})"),
      PrivacyRow("setAppAnalytics", SDK_CALL(PrivacySettingsResult, setAppAnalytics(false, cb, x)),
                 "set_privacy_app_analytics", R"({"app_analytics":false})"),
      // The setter's key differs from the report's "request_disable_doh".
      PrivacyRow("setRequestToDisableDoH",
                 SDK_CALL(PrivacySettingsResult, setRequestToDisableDoH(true, cb, x)),
                 "set_request_to_disable_doh", R"({"request_to_disable_doh":true})"),
      PrivacyRow("setDNSServers, at most 3",
                 {[&](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
                    return c.setDNSServers(
                        5, servers,
                        &Sink::Collect<BrevantoSDK_PrivacySettingsResult,
                                       BrevantoSDK_PrivacySettingsResult_toJsonString>,
                        sink);
                  },
                  nullptr},
                 "set_dns_servers", R"({"dns_addresses":["192.0.2.1","192.0.2.2","192.0.2.3"]})"),
      PrivacyRow("setDNSServers none",
                 SDK_CALL(PrivacySettingsResult, setDNSServers(0, nullptr, cb, x)),
                 "set_dns_servers", R"({"dns_addresses":[]})"),
  };
  for (const CallRow& row : rows) RunRow(row);
}

}  // namespace
}  // namespace brevanto_test
