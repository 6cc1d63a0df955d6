#include "clientsdk/records/connection_settings.h"

#include "clientsdk/WireFormat/typed_reads.h"

namespace brevanto::client {
namespace {

// The choice per connection is only read while the engine says it is in use; a settings
// object with any value that is not a flag (or a key that is not text) gives no choices.
std::map<std::string, bool> ReadEncryptionPerConnection(const Json::Value& json) {
  std::map<std::string, bool> choices;
  if (readWholeNumber(json, "perconn_encryption").value_or(0) <= 0) return choices;
  const Json::Value* settings = readObject(json, "perconn_encryption_settings");
  if (!settings) return choices;
  for (auto it = settings->begin(); it != settings->end(); ++it) {
    const std::optional<std::string> key = textValue(it.key());
    const std::optional<bool> flag = flagValue(*it);
    if (!key || !flag) return {};
    choices.emplace(*key, *flag);
  }
  return choices;
}

}  // namespace

Settings Settings::fromJson(const Json::Value& json) {
  Settings settings;
  settings.encrypted = readFlag(json, "encrypted").value_or(settings.encrypted);
  settings.jumboPackets = readFlag(json, "jumbo_packets").value_or(settings.jumboPackets);
  settings.overflowThreshold =
      readWholeNumber(json, "connection_secondary_speed_activation").value_or(settings.overflowThreshold);
  // "treshold" is the engine's spelling.
  settings.priorityOverflowThreshold =
      readWholeNumber(json, "connection_priority_overflow_treshold").value_or(settings.priorityOverflowThreshold);
  settings.allowChaChaEncryption = readFlag(json, "allow_chacha_encryption").value_or(settings.allowChaChaEncryption);
  settings.startUpConnect = readFlag(json, "startup_connect").value_or(settings.startUpConnect);
  settings.headerCompression = readFlag(json, "header_compress").value_or(settings.headerCompression);
  settings.language = readText(json, "language").value_or(settings.language);
  settings.enableAutomaticPriority =
      readFlag(json, "enable_automatic_priority").value_or(settings.enableAutomaticPriority);
  settings.ulpReportIntervalSeconds =
      readUInt32(json, "ulp_report_interval_seconds").value_or(settings.ulpReportIntervalSeconds);
  settings.maximumConnectRetry = readUInt32(json, "maximum_connect_retry").value_or(settings.maximumConnectRetry);
  settings.maximumTransportRetry = readUInt32(json, "maximum_transport_retry").value_or(settings.maximumTransportRetry);
  settings.fixedDelay = readWholeNumber(json, "fixed_delay").value_or(settings.fixedDelay);
  if (const Json::Value* subnets = readObjectList(json, "downstream_subnets")) {
    for (const Json::Value& subnet : *subnets) settings.downstreamSubnets.push_back(Subnet::fromJson(subnet));
  }
  if (const std::optional<std::string> mode = readText(json, "transport_mode")) {
    settings.transportMode = fromRawValue<TransportMode>(*mode).value_or(TransportMode::auto_);
  }
  if (const std::optional<std::string> cca = readText(json, "tcp_cca")) {
    settings.tcpCca = fromRawValue<TcpCca>(*cca).value_or(TcpCca::auto_);
  }
  // "RD" and "SP" name their modes; every other text is streaming.
  if (const std::optional<std::string> algorithm = readText(json, "algorithm")) {
    settings.bondingMode = fromRawValue<BondingMode>(*algorithm).value_or(BondingMode::streaming);
  }
  settings.encryptedPerConnection = ReadEncryptionPerConnection(json);
  if (const std::optional<std::vector<std::string>> ranges = readTextList(json, "custom_exclude_ip_ranges")) {
    for (const std::string& range : *ranges) settings.excludedIPRanges.push_back(IPRange::fromRange(range));
  }
  if (const Json::Value* ports = readValueList(json, "forward_ports")) {
    for (const Json::Value& entry : *ports) {
      if (!entry.isObject()) continue;
      settings.forwardedPorts.push_back(
          ForwardedPort{exactPortProtocol(entry), readWholeNumber(entry, kPortKey).value_or(0)});
    }
  }
  return settings;
}

}  // namespace brevanto::client
