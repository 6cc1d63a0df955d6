#include "settings/settings_value_reads.h"

#include <limits>

namespace brevanto::settings_reads {

std::optional<std::string> TextOf(const Json::Value& value) {
  if (value.isNull() || value.isArray() || value.isObject()) return std::nullopt;
  return value.asString();
}

std::string TextOrEmpty(const Json::Value& value) { return TextOf(value).value_or(std::string()); }

std::optional<int64_t> IntOf(const Json::Value& value) {
  if (!value.isInt64()) return std::nullopt;
  return value.asInt64();
}

std::optional<uint32_t> UIntOf(const Json::Value& value) {
  if (!value.isUInt()) return std::nullopt;
  return value.asUInt();
}

std::optional<uint16_t> UInt16Of(const Json::Value& value) {
  const std::optional<uint32_t> number = UIntOf(value);
  if (!number || *number > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  return static_cast<uint16_t>(*number);
}

std::optional<double> DoubleOf(const Json::Value& value) {
  if (!value.isDouble()) return std::nullopt;
  return value.asDouble();
}

bool FlagOr(const Json::Value& value, bool fallback) { return value.isBool() ? value.asBool() : fallback; }

const Json::Value& MemberOf(const Json::Value& parent, const Json::StaticString& key) {
  static const Json::Value kNull;
  if (!parent.isObject()) return kNull;
  const Json::Value* member = parent.find(key.c_str(), key.c_str() + std::char_traits<char>::length(key.c_str()));
  return member ? *member : kNull;
}

}  // namespace brevanto::settings_reads
