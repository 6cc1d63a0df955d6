#ifndef CLIENTSDK_RECORDS_CONNECTION_SETTINGS_H_
#define CLIENTSDK_RECORDS_CONNECTION_SETTINGS_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/records/enumerations.h"
#include "clientsdk/records/ports_and_ranges.h"

namespace brevanto::client {

// The engine's connection settings. Thresholds, retries, the fixed delay and the keys of
// `encryptedPerConnection` are the engine's own and pass through unchanged. A plain value;
// any thread. A default record holds what a payload without members decodes to.
struct Settings {
  BondingMode bondingMode = BondingMode::streaming;
  std::vector<IPRange> excludedIPRanges;
  bool encrypted = true;
  // Encryption per connection as sent; always present after decoding, possibly empty.
  std::optional<std::map<std::string, bool>> encryptedPerConnection = std::map<std::string, bool>();
  bool jumboPackets = true;
  TransportMode transportMode = TransportMode::auto_;
  TcpCca tcpCca = TcpCca::auto_;
  int64_t overflowThreshold = 0;
  int64_t priorityOverflowThreshold = 0;
  bool allowChaChaEncryption = true;
  // Connect when the engine starts; the application also switches its log-in item with it.
  bool startUpConnect = true;
  std::vector<ForwardedPort> forwardedPorts;
  std::vector<Subnet> downstreamSubnets;
  bool headerCompression = true;
  std::string language;
  bool enableAutomaticPriority = false;
  uint32_t ulpReportIntervalSeconds = 0;
  uint32_t maximumConnectRetry = 0;
  uint32_t maximumTransportRetry = 0;
  int64_t fixedDelay = 0;

  // Never fails: absent or mistyped members give the defaults above.
  static Settings fromJson(const Json::Value& json);

  // Field by field in declared order; lists element by element in order.
  bool operator==(const Settings&) const = default;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_CONNECTION_SETTINGS_H_
