#include "clientsdk/records/ports_and_ranges.h"

namespace brevanto::client {

IPRange IPRange::fromRange(std::string_view range) {
  const size_t slash = range.find('/');
  if (slash == std::string_view::npos || range.find('/', slash + 1) != std::string_view::npos) {
    return IPRange{std::string(range), 32};
  }
  return IPRange{std::string(range.substr(0, slash)), parseDecimal(range.substr(slash + 1)).value_or(0)};
}

std::string IPRange::toString() const { return ipAddress + "/" + std::to_string(prefixLength); }

Subnet Subnet::fromJson(const Json::Value& json) {
  Subnet subnet;
  subnet.prefixLength = readUInt8(json, "prefix_length").value_or(subnet.prefixLength);
  subnet.ipAddress = readText(json, "address").value_or(subnet.ipAddress);
  return subnet;
}

PortProtocol exactPortProtocol(const Json::Value& entry) {
  if (!hasKey(entry, kProtoKey)) return PortProtocol::tcp;
  return readText(entry, kProtoKey) == rawValue(PortProtocol::tcp) ? PortProtocol::tcp : PortProtocol::udp;
}

}  // namespace brevanto::client
