#include "clientsdk/WireFormat/daemon_json_coding.h"

#include <json/reader.h>

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>

#include "clientsdk/WireFormat/typed_reads.h"

namespace brevanto::client::DaemonJSON {
namespace {

constexpr char kDedicated[] = "dedicated";
constexpr char kPublic[] = "public";

Json::CharReaderBuilder MakeReaderBuilder() {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = false;
  builder["allowTrailingCommas"] = false;
  builder["failIfExtra"] = true;
  // Top-level fragments stay allowed and the default nesting limit stays in force.
  builder["strictRoot"] = false;
  return builder;
}

std::string PrintedReal(double number) {
  // Integral values that fit print through the integer path: no "-0", no exponent.
  if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 0x1p63) {
    return std::to_string(static_cast<int64_t>(number));
  }
  std::array<char, 400> buffer;  // the longest fixed form of a double is 309 digits
  const bool integral = std::isfinite(number) && std::trunc(number) == number;
  const auto result =
      integral ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, std::chars_format::fixed)
               : std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  return std::string(buffer.data(), result.ptr);
}

}  // namespace

std::optional<Json::Value> parse(std::string_view bytes) {
  static const Json::CharReaderBuilder builder = MakeReaderBuilder();
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  try {
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &value, nullptr)) return std::nullopt;
  } catch (const std::exception&) {
    // The reader throws when the nesting limit is passed.
    return std::nullopt;
  }
  return value;
}

std::string coercedString(const Json::Value* value) {
  if (!value) return {};
  switch (value->type()) {
    case Json::stringValue:
      return textValue(*value).value_or(std::string());
    case Json::booleanValue:
      return value->asBool() ? "true" : "false";
    case Json::intValue:
      return std::to_string(value->asInt64());
    case Json::uintValue:
      return std::to_string(value->asUInt64());
    case Json::realValue:
      return PrintedReal(value->asDouble());
    default:
      return {};
  }
}

Json::Value parseDirectory(const Json::Value& elements) {
  Json::Value dedicated(Json::arrayValue);
  Json::Value publicServers(Json::arrayValue);
  if (elements.isArray()) {
    for (const Json::Value& element : elements) {
      const std::string name = coercedString(member(element, "country")) + "-" +
                               coercedString(member(element, "city")) + "-" + coercedString(member(element, "num"));
      (name.find("private") != std::string::npos ? dedicated : publicServers).append(name);
    }
  }
  Json::Value directory(Json::objectValue);
  directory[kDedicated] = std::move(dedicated);
  directory[kPublic] = std::move(publicServers);
  return directory;
}

std::vector<Json::Value> eventElements(std::string_view bytes) {
  std::optional<Json::Value> reply = parse(bytes);
  std::vector<Json::Value> elements;
  if (!reply || !(reply->isArray() || reply->isObject())) return elements;
  elements.reserve(reply->size());
  for (Json::Value& element : *reply) elements.push_back(std::move(element));
  return elements;
}

}  // namespace brevanto::client::DaemonJSON
