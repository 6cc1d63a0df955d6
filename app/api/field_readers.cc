#include "app/api/field_readers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace brevanto {

namespace {

const Json::Value* FindField(const Json::Value& payload, const char* key) {
  if (!payload.isObject()) return nullptr;
  return payload.find(key, key + std::strlen(key));
}

// The decimal integer at the start of `text` (after blanks, with an optional sign); 0 when
// there is none. Nothing when it does not fit 64 bits.
std::optional<int64_t> LeadingInteger(const std::string& text) {
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(value);
}

// A JSON number or a leading number of a string as a whole number within [min, max]; the
// fraction of a real number is cut off. Nothing for other types and values out of range.
std::optional<int64_t> ReadWholeNumber(const Json::Value& value, int64_t min, int64_t max) {
  std::optional<int64_t> number;
  switch (value.type()) {
    case Json::nullValue:
      number = 0;
      break;
    case Json::booleanValue:
      number = value.asBool() ? 1 : 0;
      break;
    case Json::intValue:
      number = value.asInt64();
      break;
    case Json::uintValue:
      if (value.asUInt64() <= static_cast<uint64_t>(max)) number = static_cast<int64_t>(value.asUInt64());
      break;
    case Json::realValue: {
      // Negative reals stay negative after the cut (-0.5 is not a count); NaN fails both.
      const double real = value.asDouble();
      if (real < 0 && min >= 0) break;
      const double whole = std::trunc(real);
      if (whole >= static_cast<double>(min) && whole <= static_cast<double>(max)) {
        number = static_cast<int64_t>(whole);
      }
      break;
    }
    case Json::stringValue:
      number = LeadingInteger(value.asString());
      break;
    case Json::arrayValue:
    case Json::objectValue:
      break;
  }
  if (number && (*number < min || *number > max)) return std::nullopt;
  return number;
}

// A whole-number field of type T: the member read by ReadWholeNumber within T's range.
template <typename T>
T ReadWholeField(const Json::Value& payload, const char* key, T fallback) {
  const Json::Value* value = FindField(payload, key);
  if (!value) return fallback;
  const std::optional<int64_t> number =
      ReadWholeNumber(*value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  return number ? static_cast<T>(*number) : fallback;
}

}  // namespace

const Json::Value& CommandPayload(const Json::Value& command) {
  if (!command.isArray() || command.size() < 2) return Json::Value::nullSingleton();
  return command[1];
}

bool HasField(const Json::Value& payload, const char* key) { return FindField(payload, key) != nullptr; }

std::string ReadTextField(const Json::Value& payload, const char* key, const std::string& fallback) {
  const Json::Value* value = FindField(payload, key);
  if (!value) return fallback;
  switch (value->type()) {
    case Json::stringValue:
      return value->asString();
    case Json::booleanValue:
      return value->asBool() ? "true" : "false";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: {
      if (value->isInt()) return std::to_string(value->asInt());
      if (value->isUInt()) return std::to_string(value->asUInt());
      char text[32];
      std::snprintf(text, sizeof(text), "%g", value->asDouble());
      return text;
    }
    case Json::nullValue:
    case Json::arrayValue:
    case Json::objectValue:
      break;
  }
  return fallback;
}

bool ReadBoolField(const Json::Value& payload, const char* key, bool fallback) {
  const Json::Value* value = FindField(payload, key);
  if (!value) return fallback;
  switch (value->type()) {
    case Json::nullValue:
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value->asBool();
    case Json::stringValue: {
      const std::string text = value->asString();
      if (text == "true") return true;
      if (text == "false") return false;
      break;
    }
    case Json::arrayValue:
    case Json::objectValue:
      break;
  }
  return fallback;
}

int32_t ReadIntField(const Json::Value& payload, const char* key, int32_t fallback) {
  return ReadWholeField(payload, key, fallback);
}

uint32_t ReadUIntField(const Json::Value& payload, const char* key, uint32_t fallback) {
  return ReadWholeField(payload, key, fallback);
}

double ReadRealField(const Json::Value& payload, const char* key, double fallback) {
  const Json::Value* value = FindField(payload, key);
  if (!value) return fallback;
  double real = fallback;
  switch (value->type()) {
    case Json::nullValue:
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      real = value->asDouble();
      break;
    case Json::stringValue:
      real = std::strtod(value->asCString(), nullptr);
      break;
    case Json::arrayValue:
    case Json::objectValue:
      break;
  }
  // Infinity and NaN have no JSON form: stored in the settings they would come back as null.
  return std::isfinite(real) ? real : fallback;
}

Json::Value ReadJsonField(const Json::Value& payload, const char* key, const Json::Value& fallback) {
  const Json::Value* value = FindField(payload, key);
  return value ? *value : fallback;
}

Json::Value TakeCommandPayload(Json::Value& command) {
  if (!command.isArray() || command.size() < 2) return Json::Value();
  Json::Value payload;
  payload.swap(command[1]);
  return payload;
}

Json::Value TakeJsonField(Json::Value& payload, const char* key, const Json::Value& fallback) {
  if (!FindField(payload, key)) return fallback;
  Json::Value taken;
  taken.swap(payload[key]);
  return taken;
}

}  // namespace brevanto
