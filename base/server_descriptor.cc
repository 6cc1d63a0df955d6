#include "base/server_descriptor.h"

#include <string_view>

namespace brevanto {
namespace {

constexpr std::string_view kPrivatePrefix = "private";

// The member as text: strings as they are, numbers and booleans in their text form. Objects
// and arrays have no text form; they read as empty rather than throwing.
std::string MemberText(const Json::Value& record, const char* key) {
  const Json::Value& member = record[key];
  if (member.isObject() || member.isArray()) return std::string();
  return member.asString();
}

}  // namespace

bool ServerDescriptor::parse(const Json::Value& record, ServerDescriptor* out) {
  bool is_private = false;
  std::string name;
  // Member lookups on a non-object throw in jsoncpp; such a record simply has no members.
  if (record.isObject()) {
    is_private = MemberText(record, "private") == "yes";
    if (record.isMember("country")) {
      name = MemberText(record, "country");
      if (is_private && std::string_view(name).substr(0, kPrivatePrefix.size()) == kPrivatePrefix)
        name.erase(0, kPrivatePrefix.size());
      if (record.isMember("city")) {
        name += "-" + MemberText(record, "city");
        if (record.isMember("num")) name += "-" + MemberText(record, "num");
      }
    }
  }
  if (out == nullptr) return false;
  out->isPrivate = is_private;
  out->name = std::move(name);
  out->record = record;
  return true;
}

}  // namespace brevanto
