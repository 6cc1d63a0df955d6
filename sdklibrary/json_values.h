#ifndef SDKLIBRARY_JSON_VALUES_H_
#define SDKLIBRARY_JSON_VALUES_H_

#include <json/value.h>

#include <cstdint>
#include <string>

// Reading the engine's events without exceptions. The JSON library's own accessors throw on a
// value of the wrong kind or range, and a throw on the link's reader thread would end the
// program; these never throw. An absent member or element reads as null; null and values of
// another kind read as false, 0, 0.0 or the empty text; numbers outside the target's range
// saturate at its nearest end (fractions are cut off).
namespace brevantosdk {

const Json::Value& jsonMember(const Json::Value& object, const char* name);
const Json::Value& jsonElement(const Json::Value& array, Json::ArrayIndex index);
bool jsonHasMember(const Json::Value& object, const char* name);

int32_t jsonToInt32(const Json::Value& value);
uint32_t jsonToUInt32(const Json::Value& value);
int64_t jsonToInt64(const Json::Value& value);
uint64_t jsonToUInt64(const Json::Value& value);
double jsonToDouble(const Json::Value& value);
bool jsonToBool(const Json::Value& value);
// Texts as they are; numbers and bools in their JSON spelling; anything else empty.
std::string jsonToString(const Json::Value& value);

// A member of an object, read as above.
inline bool memberBool(const Json::Value& object, const char* name) {
  return jsonToBool(jsonMember(object, name));
}
inline int32_t memberInt32(const Json::Value& object, const char* name) {
  return jsonToInt32(jsonMember(object, name));
}
inline uint32_t memberUInt32(const Json::Value& object, const char* name) {
  return jsonToUInt32(jsonMember(object, name));
}
inline int64_t memberInt64(const Json::Value& object, const char* name) {
  return jsonToInt64(jsonMember(object, name));
}
inline uint64_t memberUInt64(const Json::Value& object, const char* name) {
  return jsonToUInt64(jsonMember(object, name));
}
inline double memberDouble(const Json::Value& object, const char* name) {
  return jsonToDouble(jsonMember(object, name));
}
inline std::string memberText(const Json::Value& object, const char* name) {
  return jsonToString(jsonMember(object, name));
}

}  // namespace brevantosdk

#endif  // SDKLIBRARY_JSON_VALUES_H_
