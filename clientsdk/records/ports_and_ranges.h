#ifndef CLIENTSDK_RECORDS_PORTS_AND_RANGES_H_
#define CLIENTSDK_RECORDS_PORTS_AND_RANGES_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/records/enumerations.h"

// Small records of the settings payloads and of the command senders' arguments: address
// ranges, subnets and ports. A port record names one port, or the range from `port` to
// `portRangeEnd`; 0 in `portRangeEnd` means a single port. Plain values; any thread.

namespace brevanto::client {

// An address and a prefix length, as in "10.0.0.0/8".
struct IPRange {
  std::string ipAddress;
  int64_t prefixLength = 0;

  // Exactly one "/" splits address and length (a length with an optional sign; an empty or
  // unreadable one gives 0). Any other text is an address with the length 32. Never fails.
  static IPRange fromRange(std::string_view range);
  // The address, "/" and the length in decimal, as the excluded-ranges sender writes it.
  std::string toString() const;

  bool operator==(const IPRange&) const = default;
};

// An address with a prefix length, as the engine reports downstream subnets.
struct Subnet {
  uint8_t prefixLength = 0;
  std::string ipAddress;

  // {"prefix_length": 0 to 255, "address": text}; either gives its default when mistyped.
  static Subnet fromJson(const Json::Value& json);

  bool operator==(const Subnet&) const = default;
};

struct ForwardedPort {
  PortProtocol portProtocol = PortProtocol::tcp;
  int64_t port = 0;

  bool operator==(const ForwardedPort&) const = default;
};

struct FirewallPort {
  PortProtocol portProtocol = PortProtocol::tcp;
  int64_t port = 0;
  int64_t portRangeEnd = 0;
};

struct StreamingPort {
  PortProtocol portProtocol = PortProtocol::tcp;
  int64_t port = 0;
  int64_t portRangeEnd = 0;
};

struct LocalProxyPort {
  PortProtocol portProtocol = PortProtocol::tcp;
  int64_t port = 0;
  int64_t portRangeEnd = 0;

  bool operator==(const LocalProxyPort&) const = default;
};

// The port condition of a traffic rule.
struct ProtocolPortPair {
  PortProtocol portProtocol = PortProtocol::tcp;
  int64_t port = 0;
  int64_t portRangeEnd = 0;
};

// Members of a port object, in the engine's settings and in the senders' commands alike.
inline constexpr char kProtoKey[] = "proto";
inline constexpr char kPortKey[] = "port";
inline constexpr char kPortRangeEndKey[] = "portRangeEnd";

// The port object of the command senders: {"proto": raw value, "port", "portRangeEnd"}, all
// three always written.
template <typename Port>
Json::Value portObject(const Port& port) {
  Json::Value object(Json::objectValue);
  object[kProtoKey] = std::string(rawValue(port.portProtocol));
  object[kPortKey] = Json::Int64(port.port);
  object[kPortRangeEndKey] = Json::Int64(port.portRangeEnd);
  return object;
}

// The protocol of a port entry in the engine's settings: tcp without "proto", else tcp only
// for exactly "tcp" and udp for any other value, mistyped ones included.
PortProtocol exactPortProtocol(const Json::Value& entry);

// A "ports" list of the engine's settings: one record per element that is an object, with the
// protocol by exactPortProtocol and whole numbers "port" and "portRangeEnd" (0 by default);
// other elements are skipped.
template <typename Port>
std::vector<Port> readPortRanges(const Json::Value& payload, std::string_view key) {
  std::vector<Port> ports;
  const Json::Value* list = readValueList(payload, key);
  if (!list) return ports;
  for (const Json::Value& entry : *list) {
    if (!entry.isObject()) continue;
    ports.push_back(Port{exactPortProtocol(entry), readWholeNumber(entry, kPortKey).value_or(0),
                         readWholeNumber(entry, kPortRangeEndKey).value_or(0)});
  }
  return ports;
}

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_PORTS_AND_RANGES_H_
