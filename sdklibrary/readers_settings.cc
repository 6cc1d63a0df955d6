// Readers of the connection-settings and privacy-settings reports.

#include <string>

#include "sdklibrary/calls_common.h"
#include "sdklibrary/json_values.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

constexpr uint16_t kMaxForwardedPorts = 20;
constexpr uint16_t kMaxSubnets = 20;
constexpr uint16_t kMaxDnsAddresses = 3;

BrevantoSDK_TransportMode TransportMode(const std::string& text) {
  if (text == "tcp") return BrevantoSDK_TransportMode_Tcp;
  if (text == "udp") return BrevantoSDK_TransportMode_Udp;
  if (text == "https") return BrevantoSDK_TransportMode_Https;
  if (text == "tcp-multi") return BrevantoSDK_TransportMode_TcpMulti;
  return BrevantoSDK_TransportMode_Auto;
}

BrevantoSDK_TcpCca TcpCca(const std::string& text) {
  for (int32_t value = BrevantoSDK_TcpCca_Auto; value <= BrevantoSDK_TcpCca_Westwood; ++value) {
    const auto choice = static_cast<BrevantoSDK_TcpCca>(value);
    if (text == BrevantoSDK_TcpCca_toString(choice)) return choice;
  }
  return BrevantoSDK_TcpCca_Auto;
}

void ReadForwardedPorts(BrevantoSDK_SettingsResult& result, const Json::Value& list) {
  if (!list.isArray() && !list.isObject()) return;
  for (const Json::Value& entry : list) {
    if (result.forwardedPortCount == kMaxForwardedPorts) break;
    const uint16_t i = result.forwardedPortCount++;
    BrevantoSDK_ProtocolPortPair& port = result.forwardedPorts[i];
    const std::string proto = memberText(entry, "proto");
    // Another word leaves the protocol as it was.
    if (proto == "tcp") port.protocol = BrevantoSDK_PortProtocol_Tcp;
    if (proto == "udp") port.protocol = BrevantoSDK_PortProtocol_Udp;
    if (proto == "icmp") port.protocol = BrevantoSDK_PortProtocol_Icmp;
    port.port = static_cast<uint16_t>(memberInt64(entry, "port"));
    port.portRangeEnd = static_cast<uint16_t>(memberInt64(entry, "portRangeEnd"));
    const Json::Value& ip = jsonMember(entry, "ip");
    copyText(result.destIp[i], ip.isString() ? ip.asString() : std::string());
  }
}

// One entry per member of an object keyed by adapter ID, in byte order of the IDs.
template <typename Entry, size_t N, typename Fill>
uint16_t ReadPerConnection(Entry (&entries)[N], const Json::Value& object, Fill fill) {
  uint16_t count = 0;
  if (!object.isObject()) return 0;
  for (const std::string& id : object.getMemberNames()) {
    if (count == N) break;
    Entry& entry = entries[count++];
    copyText(entry.adapterID, id);
    fill(entry, object[id]);
  }
  return count;
}

}  // namespace

void setConnectionSettings(BrevantoSDK_SettingsResult& result, const Json::Value& payload) {
  result.jumboPackets = memberBool(payload, "jumbo_packets");
  result.encrypted = memberBool(payload, "encrypted");
  result.allowChaChaEncryption = memberBool(payload, "allow_chacha_encryption");
  const std::string algorithm = memberText(payload, "algorithm");
  result.bondingMode = algorithm == "RD"    ? BrevantoSDK_BondingMode_Redundant
                       : algorithm == "STR" ? BrevantoSDK_BondingMode_Streaming
                                            : BrevantoSDK_BondingMode_Speed;
  result.startupConnect = memberBool(payload, "startup_connect");
  result.fixedDelay = memberUInt32(payload, "fixed_delay");
  result.transportMode = TransportMode(memberText(payload, "transport_mode"));
  result.tcpCca = TcpCca(memberText(payload, "tcp_cca"));

  result.forwardedPortCount = 0;
  ReadForwardedPorts(result, jsonMember(payload, "forward_ports"));

  result.perConnectionEncryptionEnabled = memberBool(payload, "perconn_encryption");
  result.perConnectionEncryptionCount = 0;
  if (result.perConnectionEncryptionEnabled) {
    result.perConnectionEncryptionCount = ReadPerConnection(
        result.perConnectionEncryptionSettings, jsonMember(payload, "perconn_encryption_settings"),
        [](BrevantoSDK_PerConnectionEncryption& e, const Json::Value& v) {
          e.encrypted = jsonToBool(v);
        });
  }
  result.perConnectionDscpExposeCount =
      ReadPerConnection(result.perConnectionDscpExpose, jsonMember(payload, "perconn_dscp_expose"),
                        [](BrevantoSDK_PerConnectionDscpExpose& e, const Json::Value& v) {
                          e.expose = jsonToBool(v);
                        });
  result.perConnectionParallelSocketsCount = ReadPerConnection(
      result.perConnectionParallelSockets, jsonMember(payload, "parallel_sockets"),
      [](BrevantoSDK_PerConnectionParallelSockets& e, const Json::Value& v) {
        e.sockets = static_cast<uint16_t>(jsonToUInt32(v));
      });

  result.overflowThreshold =
      memberDouble(payload, "connection_secondary_speed_activation");
  // The engine's key is spelled so.
  result.priorityOverflowThreshold =
      memberDouble(payload, "connection_priority_overflow_treshold");
  result.packetAggregation = memberBool(payload, "packet_aggregation");
  result.headerCompression = memberBool(payload, "header_compress");
  result.enableAutomaticPriority = memberBool(payload, "enable_automatic_priority");
  result.enableDefaultRoute = memberBool(payload, "enable_default_route");
  result.ulpReportIntervalSeconds = memberUInt32(payload, "ulp_report_interval_seconds");
  result.maxRedundant = memberUInt32(payload, "max_redundant");
  result.maximumConnectRetry = memberUInt32(payload, "maximum_connect_retry");
  result.maximumTransportRetry = memberUInt32(payload, "maximum_transport_retry");
  result.transportRotationMinutes = memberUInt32(payload, "transport_rotation_minutes");
  result.pepEnabled = memberBool(payload, "pep_enabled");
  result.driver = memberUInt32(payload, "driver");
  copyText(result.packetPoolSize, memberText(payload, "packet_pool_size"));
  copyText(result.language, memberText(payload, "language"));

  result.downstreamSubnetCount = 0;
  const Json::Value& subnets = jsonMember(payload, "downstream_subnets");
  if (subnets.isArray() || subnets.isObject()) {
    for (const Json::Value& entry : subnets) {
      if (result.downstreamSubnetCount == kMaxSubnets) break;
      BrevantoSDK_Subnet& subnet = result.downstreamSubnets[result.downstreamSubnetCount++];
      copyText(subnet.address, memberText(entry, "address"));
      subnet.prefixLength = static_cast<uint8_t>(memberInt64(entry, "prefix_length"));
    }
  }

  result.targetNumberOfConnections = {0, 0};
  const Json::Value& target = jsonMember(payload, "num_target_connections");
  if (jsonHasMember(payload, "num_target_connections")) {
    result.targetNumberOfConnections.upload = memberInt32(target, "upload");
    result.targetNumberOfConnections.download = memberInt32(target, "download");
  }
}

void setPrivacySettings(BrevantoSDK_PrivacySettingsResult& result, const Json::Value& payload) {
  result.killswitch = memberBool(payload, "killswitch");
  result.dnsleak = memberBool(payload, "dnsleak");
  result.ipleak = memberBool(payload, "ipleak");
  result.dnsAddressCount = 0;
  result.doNotStoreCredentials = memberBool(payload, "do_not_store_credentials");
  // The report's key differs from the one that the setter sends.
  result.requestToDisableDoH = memberBool(payload, "request_disable_doh");
  result.apiProtection = memberBool(payload, "api_protection");
  result.advancedIspStats = memberBool(payload, "advanced_isp_stats");
  result.appAnalytics = memberBool(payload, "app_analytics");
  result.residentialProxyEnabled = memberBool(payload, "residential_proxy_enabled");
  const Json::Value& addresses = jsonMember(payload, "dns_addresses");
  if (!addresses.isArray() && !addresses.isObject()) return;
  for (const Json::Value& address : addresses) {
    if (result.dnsAddressCount == kMaxDnsAddresses) break;
    copyText(result.dnsAddresses[result.dnsAddressCount++], jsonToString(address));
  }
}

}  // namespace brevantosdk
