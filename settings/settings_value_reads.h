#ifndef SETTINGS_SETTINGS_VALUE_READS_H_
#define SETTINGS_SETTINGS_VALUE_READS_H_

// Readers of settings members that never throw on a member of an unexpected kind: the JSON
// library's as...() conversions do. Used by the settings migration and the loader.

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brevanto::settings_reads {

// The member's text: a string as it is, another scalar as the JSON library writes it; none
// for an array or an object, and none for null.
std::optional<std::string> TextOf(const Json::Value& value);
// The text, or empty when there is none.
std::string TextOrEmpty(const Json::Value& value);
// The member as a number of that kind; none when it holds no number or one out of range.
std::optional<int64_t> IntOf(const Json::Value& value);
std::optional<uint32_t> UIntOf(const Json::Value& value);
std::optional<uint16_t> UInt16Of(const Json::Value& value);
std::optional<double> DoubleOf(const Json::Value& value);
// A bool as it is; `fallback` for anything else.
bool FlagOr(const Json::Value& value, bool fallback);
// Member `key` of `parent`; null when `parent` is no object or lacks it. Creates nothing.
const Json::Value& MemberOf(const Json::Value& parent, const Json::StaticString& key);
// Null means absent or JSON null.
inline bool IsNull(const Json::Value& parent, const Json::StaticString& key) {
  return MemberOf(parent, key).isNull();
}

}  // namespace brevanto::settings_reads

#endif  // SETTINGS_SETTINGS_VALUE_READS_H_
