#include "clientsdk/records/enumerations.h"

#include <string>

#include "base/string_utils.h"
#include "clientsdk/WireFormat/typed_reads.h"

namespace brevanto::client {

Json::Value encodeKeyed(BondingMode mode) { return Json::Value(std::string(rawValue(mode))); }

bool decodeKeyed(const Json::Value& value, BondingMode* mode, DecodingError* error) {
  const std::optional<std::string> text = textValue(value);
  const std::optional<BondingMode> decoded = text ? fromRawValue<BondingMode>(*text) : std::nullopt;
  if (!decoded) {
    if (error) *error = {text ? DecodingError::Kind::dataCorrupted : DecodingError::Kind::typeMismatch, ""};
    return false;
  }
  *mode = *decoded;
  return true;
}

std::string_view description(ConnectionPriority priority) {
  switch (priority) {
    case ConnectionPriority::always:
      return "ALWAYS";
    case ConnectionPriority::secondary:
      return "SECONDARY";
    case ConnectionPriority::backup:
      return "BACKUP";
    case ConnectionPriority::never:
      return "NEVER";
    case ConnectionPriority::automatic:
      return "AUTOMATIC";
  }
  return {};
}

std::optional<PortProtocol> portProtocolFromString(std::string_view text) {
  // The words are ASCII, so folding ASCII letters decides the same as full case folding.
  return fromRawValue<PortProtocol>(toLower(std::string(text)));
}

std::optional<ProxyMatchMode> proxyMatchModeFromString(std::string_view text) {
  return fromRawValue<ProxyMatchMode>(toLower(std::string(text)));
}

}  // namespace brevanto::client
