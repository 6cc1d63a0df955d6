#include "webrtc/brevanto_network_store.h"

#include <cmath>
#include <limits>
#include <utility>

#include "settings/settings.h"

namespace brevanto::netstore {

const Json::Value* Find(const Json::Value& object, const std::string& key) {
  if (!object.isObject()) return nullptr;
  return object.find(key.data(), key.data() + key.size());
}

std::string Text(const Json::Value* value) { return value && value->isString() ? value->asString() : std::string(); }

bool ReadUint32(const Json::Value& value, uint32_t* out) {
  if (value.isUInt()) {
    *out = value.asUInt();
    return true;
  }
  // A whole number written as a real (1e6) is a number too.
  if (value.isDouble()) {
    const double number = value.asDouble();
    if (number >= 0 && number <= std::numeric_limits<uint32_t>::max() && std::trunc(number) == number) {
      *out = static_cast<uint32_t>(number);
      return true;
    }
  }
  return false;
}

bool ReadInt64(const Json::Value& value, int64_t* out) {
  if (!value.isInt64()) return false;
  *out = value.asInt64();
  return true;
}

Json::Value ReadSetting(const char* key) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!store->isMember(Json::StaticString(key))) return Json::Value();
  return (*store)[Json::StaticString(key)];
}

void WriteSettingMember(const char* key, const std::string& member, Json::Value value) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& object = (*store)[Json::StaticString(key)];
  if (!object.isObject()) object = Json::Value(Json::objectValue);
  object[member] = std::move(value);
  store->save(false);
}

bool SettingHasMember(const char* key, const std::string& member) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!store->isMember(Json::StaticString(key))) return false;
  return Find((*store)[Json::StaticString(key)], member) != nullptr;
}

}  // namespace brevanto::netstore
