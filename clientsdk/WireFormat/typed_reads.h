#ifndef CLIENTSDK_WIREFORMAT_TYPED_READS_H_
#define CLIENTSDK_WIREFORMAT_TYPED_READS_H_

#include <json/value.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How the client's decoders take values out of an engine event's payload object. A read
// gives nothing when the payload is not an object, the key is absent, or the value is not of
// the kind asked for; the decoder then uses the field's default. Reads never throw and never
// log, and they are strict both ways: a flag is only JSON true or false, a number is never a
// flag, a string of digits is never a number, and a string that is not UTF-8 is not text.
// All functions are pure and may run on any thread.

namespace brevanto::client {

// ---- One value read as a kind ----

// A JSON string holding well-formed UTF-8.
std::optional<std::string> textValue(const Json::Value& value);
// JSON true or false.
std::optional<bool> flagValue(const Json::Value& value);
// Any JSON number.
std::optional<double> doubleValue(const Json::Value& value);
// A JSON array whose elements are all text; one element of another kind spoils the list.
std::optional<std::vector<std::string>> textListValue(const Json::Value& value);

// A JSON number that is an exact whole number within the range of `Int`: a JSON integer, or a
// real whose value is integral and in range (1e3 counts; 2.5 and 2^63 as a signed 64-bit
// number do not).
template <std::integral Int>
  requires(!std::same_as<Int, bool>)
std::optional<Int> integerValue(const Json::Value& value) {
  using Limits = std::numeric_limits<Int>;
  switch (value.type()) {
    case Json::intValue:
      if (!std::in_range<Int>(value.asInt64())) return std::nullopt;
      return static_cast<Int>(value.asInt64());
    case Json::uintValue:
      if (!std::in_range<Int>(value.asUInt64())) return std::nullopt;
      return static_cast<Int>(value.asUInt64());
    case Json::realValue: {
      const double number = value.asDouble();
      if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
      // Both bounds are powers of two, exact as doubles; the upper one is just out of range.
      const double upper = std::ldexp(1.0, Limits::digits);
      const double lower = Limits::is_signed ? -upper : 0.0;
      if (number < lower || number >= upper) return std::nullopt;
      return static_cast<Int>(number);
    }
    default:
      return std::nullopt;
  }
}

inline std::optional<int64_t> wholeNumberValue(const Json::Value& value) { return integerValue<int64_t>(value); }

// ---- A payload member read as a kind ----

// The member `key` of `payload`; nullptr when `payload` is not an object or has no such key.
const Json::Value* member(const Json::Value& payload, std::string_view key);
// Whether `payload` has the member `key`; a member holding null counts as present.
bool hasKey(const Json::Value& payload, std::string_view key);

std::optional<std::string> readText(const Json::Value& payload, std::string_view key);
std::optional<bool> readFlag(const Json::Value& payload, std::string_view key);
std::optional<double> readDouble(const Json::Value& payload, std::string_view key);
std::optional<std::vector<std::string>> readTextList(const Json::Value& payload, std::string_view key);

template <std::integral Int>
  requires(!std::same_as<Int, bool>)
std::optional<Int> readInteger(const Json::Value& payload, std::string_view key) {
  const Json::Value* value = member(payload, key);
  return value ? integerValue<Int>(*value) : std::nullopt;
}
// A whole number is a signed 64-bit one.
inline std::optional<int64_t> readWholeNumber(const Json::Value& payload, std::string_view key) {
  return readInteger<int64_t>(payload, key);
}
inline std::optional<uint32_t> readUInt32(const Json::Value& payload, std::string_view key) {
  return readInteger<uint32_t>(payload, key);
}
inline std::optional<uint8_t> readUInt8(const Json::Value& payload, std::string_view key) {
  return readInteger<uint8_t>(payload, key);
}

// The member as an object, read in turn as a payload object; nullptr for any other kind.
const Json::Value* readObject(const Json::Value& payload, std::string_view key);
// The member when it is an object, else an empty object: nested records decode from it with
// their defaults.
const Json::Value& readObjectOrEmpty(const Json::Value& payload, std::string_view key);
// The member as an array whose elements are all objects; nullptr when absent, not an array,
// or when one element is not an object.
const Json::Value* readObjectList(const Json::Value& payload, std::string_view key);
// The member as any array; the decoder looks at each element itself (and usually skips those
// that are not objects).
const Json::Value* readValueList(const Json::Value& payload, std::string_view key);

// ---- Numbers in text ----

// A decimal whole number with an optional leading "+" or "-" and nothing else (no spaces);
// nothing for an empty text, any other character or a value outside the signed 64-bit range.
std::optional<int64_t> parseDecimal(std::string_view text);
// The same with hexadecimal digits of either case ("-ff" is -255; no "0x").
std::optional<int64_t> parseHexadecimal(std::string_view text);

}  // namespace brevanto::client

#endif  // CLIENTSDK_WIREFORMAT_TYPED_READS_H_
