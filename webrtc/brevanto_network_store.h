#ifndef WEBRTC_BREVANTO_NETWORK_STORE_H_
#define WEBRTC_BREVANTO_NETWORK_STORE_H_

// The adapter manager's reading and writing of its settings members, and lookups in JSON
// documents that come from files and from the service, which may hold any shape.

#include <json/value.h>

#include <cstdint>
#include <string>

namespace brevanto::netstore {

// The member `key` of `object`; null when `object` is not an object or lacks it.
const Json::Value* Find(const Json::Value& object, const std::string& key);
// The text of a string value; empty for anything else (null included).
std::string Text(const Json::Value* value);
// A whole number from 0 to 2^32 - 1; false for anything else.
bool ReadUint32(const Json::Value& value, uint32_t* out);
// A whole number that fits in 64 signed bits; false for anything else.
bool ReadInt64(const Json::Value& value, int64_t* out);

// A copy of the settings member `key` (null when absent), read under the store's lock.
Json::Value ReadSetting(const char* key);
// settings[key][member] = value under the store's lock (a member that is not an object
// becomes one), followed by a save request.
void WriteSettingMember(const char* key, const std::string& member, Json::Value value);
// The settings member `key` is an object that has `member`.
bool SettingHasMember(const char* key, const std::string& member);

}  // namespace brevanto::netstore

#endif  // WEBRTC_BREVANTO_NETWORK_STORE_H_
