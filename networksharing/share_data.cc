#include "networksharing/share_data.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "base/jsonutil.h"
#include "base/string_utils.h"
#include "networksharing/sharing_uuid.h"
#include "rtc_base/logging.h"

namespace networksharing {
namespace {

// The JSON object that a descriptor text holds, unwrapping Base64 for as long as decoding
// changes the text (every round shortens it, so this ends).
bool ReadDescriptorObject(const std::string& text, Json::Value* root) {
  if (text.empty()) return false;
  if (text.size() > kMaxDescriptorTextBytes) {
    RTC_LOG(LS_WARNING) << "sharing descriptor of " << text.size() << " bytes refused";
    return false;
  }
  std::string current = text;
  for (;;) {
    std::string decoded = base64DecodePrefix(current);
    if (decoded.empty() || decoded == current) break;
    current = std::move(decoded);
  }
  return brevanto::ParseJsonBounded(current, brevanto::JsonParseLimits{}, root) == brevanto::JsonParseResult::kOk &&
         root->isObject();
}

// The readers of values of any JSON type. Text: a string as it is, a number in decimal, a
// boolean as "true" or "false", anything else empty.
std::string TextOf(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
    case Json::realValue:
    case Json::booleanValue:
      return value.asString();
    case Json::intValue:
      return std::to_string(value.asLargestInt());
    case Json::uintValue:
      return std::to_string(value.asLargestUInt());
    default:
      return std::string();
  }
}

// Integers: a number within the target's range (a fraction cut off), a boolean as 0 or 1;
// anything else 0.
template <typename Int>
Int IntegerOf(const Json::Value& value) {
  constexpr double kLow = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double kHigh = static_cast<double>(std::numeric_limits<Int>::max());
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: {
      const double number = value.asDouble();
      return std::isfinite(number) && number >= kLow && number <= kHigh ? static_cast<Int>(number) : Int{0};
    }
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    default:
      return 0;
  }
}

// Booleans: a boolean as it is, a number when it is not zero; anything else false.
bool BoolOf(const Json::Value& value) {
  switch (value.type()) {
    case Json::booleanValue:
      return value.asBool();
    case Json::intValue:
      return value.asLargestInt() != 0;
    case Json::uintValue:
      return value.asLargestUInt() != 0;
    case Json::realValue:
      return value.asDouble() != 0;
    default:
      return false;
  }
}

// An address text, or nil when the text is none.
rtc::IPAddress AddressOf(const std::string& text) {
  rtc::IPAddress address;
  if (text.find('\0') == std::string::npos) rtc::IPFromString(text, &address);
  return address;
}

// At most `max_bytes` of `text`, cut before a UTF-8 continuation byte rather than inside a
// character.
std::string CutAtCharacter(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

const Json::Value* FindMember(const Json::Value& object, std::string_view key) {
  return object.find(key.data(), key.data() + key.size());
}

}  // namespace

Json::Value UserData::toJson(const dataOptions& options) const {
  Json::Value json(Json::objectValue);
  if (options.uuid) json[Keys::UUID] = uuid;
  if (options.directory) json[Keys::DIRECTORY] = directory;
  if (options.userId) json[Keys::USERID] = userId;
  if (options.displayName) json[Keys::DISPLAY_NAME] = displayName;
  if (options.appName) json[Keys::APP_NAME] = appName;
  if (options.teams) {
    Json::Value& list = json[Keys::TEAMS] = Json::Value(Json::arrayValue);
    for (const std::string& team : teams) list.append(team);
  }
  if (options.allowCrossDirectory) json[Keys::ALLOW_CROSS_DIRECTORY] = allowCrossDirectory;
  return json;
}

std::string UserData::toString(const dataOptions& options) const { return brevanto::CompactJsonText(toJson(options)); }

bool UserData::FromString(const std::string& text, UserData& out) {
  Json::Value root;
  return ReadDescriptorObject(text, &root) && FromJson(root, out);
}

bool UserData::FromJson(const Json::Value& value, UserData& out) {
  if (!value.isObject()) return false;
  if (const Json::Value* member = FindMember(value, Keys::UUID)) {
    // Kept as the peer wrote it: the peer knows itself by that spelling.
    std::string uuid = TextOf(*member);
    if (isCanonicalUuid(uuid)) out.uuid = std::move(uuid);
  }
  if (const Json::Value* member = FindMember(value, Keys::USERID)) out.userId = TextOf(*member);
  if (const Json::Value* member = FindMember(value, Keys::DIRECTORY)) out.directory = TextOf(*member);
  if (const Json::Value* member = FindMember(value, Keys::APP_NAME)) out.appName = TextOf(*member);
  if (const Json::Value* member = FindMember(value, Keys::DISPLAY_NAME)) {
    out.displayName = CutAtCharacter(TextOf(*member), kMaxDisplayNameBytes);
  }
  if (const Json::Value* member = FindMember(value, Keys::TEAMS); member && member->isArray()) {
    for (const Json::Value& team : *member) out.teams.push_back(TextOf(team));
  }
  if (const Json::Value* member = FindMember(value, Keys::ALLOW_CROSS_DIRECTORY)) out.allowCrossDirectory = BoolOf(*member);
  return !out.uuid.empty();
}

bool UserData::operator!=(const UserData& other) const {
  return uuid != other.uuid || userId != other.userId || directory != other.directory || teams != other.teams ||
         allowCrossDirectory != other.allowCrossDirectory;
}

bool UserData::hasMatchingTeam(const UserData& other) const {
  return std::any_of(teams.begin(), teams.end(), [&other](const std::string& team) {
    return std::find(other.teams.begin(), other.teams.end(), team) != other.teams.end();
  });
}

bool AddressData::operator!=(const AddressData& other) const {
  if (port != other.port) return true;
  for (const rtc::IPAddress& address : addresses) {
    if (std::find(other.addresses.begin(), other.addresses.end(), address) == other.addresses.end()) return true;
  }
  return p2p != other.p2p || localAddress != other.localAddress || scopeId != other.scopeId;
}

Json::Value NetworkShareData::toJson(const dataOptions& options) const {
  Json::Value json = UserData::toJson(options);
  if (options.port) json[Keys::PORT] = port;
  if (options.addresses) {
    Json::Value& list = json[Keys::ADDRESSES] = Json::Value(Json::arrayValue);
    for (const rtc::IPAddress& address : addresses) list.append(address.ToString());
  }
  if (options.secretKey) json[Keys::SECRET_KEY] = secretKey;
  if (options.p2p) json[Keys::P2P] = p2p;
  if (options.localAddress) json[Keys::LOCAL_ADDRESS] = localAddress.ToString();
  return json;
}

std::string NetworkShareData::toString(const dataOptions& options) const { return brevanto::CompactJsonText(toJson(options)); }

bool NetworkShareData::FromString(const std::string& text, NetworkShareData& out, const rtc::IPAddress& localAddress) {
  Json::Value root;
  return ReadDescriptorObject(text, &root) && FromJson(root, out, localAddress);
}

bool NetworkShareData::FromJson(const Json::Value& value, NetworkShareData& out, const rtc::IPAddress& localAddress) {
  if (!UserData::FromJson(value, out)) return false;
  if (const Json::Value* member = FindMember(value, Keys::PORT)) out.port = IntegerOf<int32_t>(*member);
  if (const Json::Value* member = FindMember(value, Keys::ADDRESSES); member && member->isArray()) {
    for (const Json::Value& element : *member) {
      const rtc::IPAddress address = AddressOf(TextOf(element));
      if (!address.IsNil()) out.addresses.push_back(address);
    }
  }
  if (const Json::Value* member = FindMember(value, Keys::SECRET_KEY)) out.secretKey = TextOf(*member);
  if (const Json::Value* member = FindMember(value, Keys::P2P)) out.p2p = BoolOf(*member);
  if (const Json::Value* member = FindMember(value, Keys::LOCAL_ADDRESS)) out.localAddress = AddressOf(TextOf(*member));
  if (const Json::Value* member = FindMember(value, Keys::SCOPE_ID)) out.scopeId = IntegerOf<uint32_t>(*member);
  if (!localAddress.IsNil()) out.localAddress = localAddress;
  return true;
}

bool NetworkShareData::operator!=(const NetworkShareData& other) const {
  return UserData::operator!=(other) || AddressData::operator!=(other);
}

}  // namespace networksharing
