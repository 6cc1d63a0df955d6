#ifndef PACKETFILTERING_TRAFFIC_RULE_JSON_H_
#define PACKETFILTERING_TRAFFIC_RULE_JSON_H_

// Reads of outside JSON (rules, application records) that never throw: the JSON library's
// accessors throw on a value of an incompatible type. A member of the wrong type counts as
// absent. Private to packetfiltering/.

#include <json/value.h>

#include <cstring>
#include <string>

namespace brevanto::packetfiltering::rulejson {

// The member `key` of an object; nullptr for a missing member or a value that is no object.
inline const Json::Value* Member(const Json::Value& value, const char* key) {
  if (!value.isObject()) return nullptr;
  return value.find(key, key + std::strlen(key));
}

// The member `key` when it is a text.
inline const Json::Value* TextMember(const Json::Value& value, const char* key) {
  const Json::Value* member = Member(value, key);
  return member && member->isString() ? member : nullptr;
}

// The member `key` when it is an array.
inline const Json::Value* ArrayMember(const Json::Value& value, const char* key) {
  const Json::Value* member = Member(value, key);
  return member && member->isArray() ? member : nullptr;
}

// The text of the member `key`, or "" when it is missing or no text.
inline std::string Text(const Json::Value& value, const char* key) {
  const Json::Value* member = TextMember(value, key);
  return member ? member->asString() : std::string();
}

}  // namespace brevanto::packetfiltering::rulejson

#endif  // PACKETFILTERING_TRAFFIC_RULE_JSON_H_
