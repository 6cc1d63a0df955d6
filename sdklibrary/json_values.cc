#include "sdklibrary/json_values.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace brevantosdk {
namespace {

template <typename T>
T Saturate(const Json::Value& value) {
  using Limits = std::numeric_limits<T>;
  switch (value.type()) {
    case Json::intValue: {
      const int64_t v = value.asInt64();
      if constexpr (std::is_signed_v<T>) {
        if (v < static_cast<int64_t>(Limits::min())) return Limits::min();
      } else {
        if (v < 0) return 0;
      }
      if (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(Limits::max())) {
        return Limits::max();
      }
      return static_cast<T>(v);
    }
    case Json::uintValue: {
      const uint64_t v = value.asUInt64();
      return v > static_cast<uint64_t>(Limits::max()) ? Limits::max() : static_cast<T>(v);
    }
    case Json::realValue: {
      const double v = value.asDouble();
      if (std::isnan(v)) return 0;
      if (v <= static_cast<double>(Limits::min())) return Limits::min();
      if (v >= static_cast<double>(Limits::max())) return Limits::max();
      return static_cast<T>(v);
    }
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    default:
      return 0;
  }
}

const Json::Value& Null() {
  static const Json::Value kNull;
  return kNull;
}

}  // namespace

const Json::Value& jsonMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return Null();
  const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
  return found != nullptr ? *found : Null();
}

const Json::Value& jsonElement(const Json::Value& array, Json::ArrayIndex index) {
  if (!array.isArray() || index >= array.size()) return Null();
  return array[index];
}

bool jsonHasMember(const Json::Value& object, const char* name) {
  return object.isObject() && object.isMember(name);
}

int32_t jsonToInt32(const Json::Value& value) { return Saturate<int32_t>(value); }
uint32_t jsonToUInt32(const Json::Value& value) { return Saturate<uint32_t>(value); }
int64_t jsonToInt64(const Json::Value& value) { return Saturate<int64_t>(value); }
uint64_t jsonToUInt64(const Json::Value& value) { return Saturate<uint64_t>(value); }

double jsonToDouble(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asDouble();
    case Json::booleanValue:
      return value.asBool() ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

bool jsonToBool(const Json::Value& value) {
  switch (value.type()) {
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asBool();
    default:
      return false;
  }
}

std::string jsonToString(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
      return value.asString();
    default:
      return std::string();
  }
}

}  // namespace brevantosdk
