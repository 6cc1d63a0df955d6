#include "clientsdk/WireFormat/typed_reads.h"

#include <charconv>

#include "base/string_utils.h"

namespace brevanto::client {

std::optional<std::string> textValue(const Json::Value& value) {
  if (!value.isString()) return std::nullopt;
  std::string text = value.asString();
  if (!isUtf8(text)) return std::nullopt;
  return text;
}

std::optional<bool> flagValue(const Json::Value& value) {
  if (!value.isBool()) return std::nullopt;
  return value.asBool();
}

std::optional<double> doubleValue(const Json::Value& value) {
  // isNumeric() also takes true and false.
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asDouble();
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<std::string>> textListValue(const Json::Value& value) {
  if (!value.isArray()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Json::Value& element : value) {
    std::optional<std::string> text = textValue(element);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

const Json::Value* member(const Json::Value& payload, std::string_view key) {
  // find() on anything but an object or null throws.
  if (!payload.isObject()) return nullptr;
  return payload.find(key.data(), key.data() + key.size());
}

bool hasKey(const Json::Value& payload, std::string_view key) { return member(payload, key) != nullptr; }

std::optional<std::string> readText(const Json::Value& payload, std::string_view key) {
  const Json::Value* value = member(payload, key);
  return value ? textValue(*value) : std::nullopt;
}

std::optional<bool> readFlag(const Json::Value& payload, std::string_view key) {
  const Json::Value* value = member(payload, key);
  return value ? flagValue(*value) : std::nullopt;
}

std::optional<double> readDouble(const Json::Value& payload, std::string_view key) {
  const Json::Value* value = member(payload, key);
  return value ? doubleValue(*value) : std::nullopt;
}

std::optional<std::vector<std::string>> readTextList(const Json::Value& payload, std::string_view key) {
  const Json::Value* value = member(payload, key);
  return value ? textListValue(*value) : std::nullopt;
}

const Json::Value* readObject(const Json::Value& payload, std::string_view key) {
  const Json::Value* value = member(payload, key);
  return value && value->isObject() ? value : nullptr;
}

const Json::Value& readObjectOrEmpty(const Json::Value& payload, std::string_view key) {
  static const Json::Value empty(Json::objectValue);
  const Json::Value* object = readObject(payload, key);
  return object ? *object : empty;
}

const Json::Value* readObjectList(const Json::Value& payload, std::string_view key) {
  const Json::Value* list = readValueList(payload, key);
  if (!list) return nullptr;
  for (const Json::Value& element : *list) {
    if (!element.isObject()) return nullptr;
  }
  return list;
}

const Json::Value* readValueList(const Json::Value& payload, std::string_view key) {
  const Json::Value* value = member(payload, key);
  return value && value->isArray() ? value : nullptr;
}

namespace {

std::optional<int64_t> ParseSigned(std::string_view text, int base) {
  const bool signed_text = !text.empty() && (text.front() == '+' || text.front() == '-');
  const std::string_view digits = signed_text ? text.substr(1) : text;
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  // from_chars reads a leading "-" itself but no "+".
  const std::string_view parsed = text.front() == '+' ? digits : text;
  int64_t number = 0;
  const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), number, base);
  if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return number;
}

}  // namespace

std::optional<int64_t> parseDecimal(std::string_view text) { return ParseSigned(text, 10); }

std::optional<int64_t> parseHexadecimal(std::string_view text) { return ParseSigned(text, 16); }

}  // namespace brevanto::client
