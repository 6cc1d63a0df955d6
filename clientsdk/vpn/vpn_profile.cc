/*
 * Turns VPN profiles into JSON records and back, and words their errors and statuses. Both
 * directions share the key constants and the flag table, so what toJson() writes is looked up
 * under the same name by fromJson(). Reading is strict about types: one field of the wrong type
 * rejects the whole record, while an absent optional field keeps the default of its struct.
 */
#include "clientsdk/vpn/vpn_profile.h"

#include <cstring>
#include <iterator>

#include <json/json.h>

namespace brevanto::client {

namespace {

constexpr char kIdentifier[] = "identifier";
constexpr char kDescription[] = "localizedDescription";
constexpr char kEnabled[] = "enabled";
constexpr char kOnDemandEnabled[] = "onDemandEnabled";
constexpr char kOnDemandRules[] = "onDemandRules";
constexpr char kProtocol[] = "protocolConfiguration";
constexpr char kExcludedDomains[] = "excludedDomains";
constexpr char kRevision[] = "revision";
constexpr char kServerAddress[] = "serverAddress";
constexpr char kProviderBundleIdentifier[] = "providerBundleIdentifier";

// Pairs a JSON key with the member it fills. Reading, writing and description() all walk the table
// below, so a new flag needs a row there to be stored and logged.
struct FlagField {
  const char* key;
  bool TunnelProviderProtocol::*flag;
};
constexpr FlagField kFlags[] = {
    {"disconnectOnSleep", &TunnelProviderProtocol::disconnectOnSleep},
    {"includeAllNetworks", &TunnelProviderProtocol::includeAllNetworks},
    {"excludeLocalNetworks", &TunnelProviderProtocol::excludeLocalNetworks},
    {"enforceRoutes", &TunnelProviderProtocol::enforceRoutes},
    {"excludeCellularServices", &TunnelProviderProtocol::excludeCellularServices},
    {"excludeDeviceCommunication", &TunnelProviderProtocol::excludeDeviceCommunication},
};

// Reads an optional text: true when absent or text.
bool ReadText(const Json::Value& record, const char* key, std::optional<std::string>* out) {
  const Json::Value* value = record.find(key, key + std::strlen(key));
  // A null counts as absent and leaves `out` untouched. The callers have already made sure that
  // the record is an object, which find() needs.
  if (!value || value->isNull()) return true;
  if (!value->isString()) return false;
  *out = value->asString();
  return true;
}

bool ReadBool(const Json::Value& record, const char* key, bool* out) {
  const Json::Value* value = record.find(key, key + std::strlen(key));
  // An absent flag keeps its default, so a record without excludeCellularServices leaves it true.
  // An explicit null is refused here, unlike in ReadText().
  if (!value) return true;
  if (!value->isBool()) return false;
  *out = value->asBool();
  return true;
}

std::optional<TunnelProviderProtocol> ProtocolFromJson(const Json::Value& record) {
  if (!record.isObject()) return std::nullopt;
  TunnelProviderProtocol protocol;
  if (!ReadText(record, kServerAddress, &protocol.serverAddress) ||
      !ReadText(record, kProviderBundleIdentifier, &protocol.providerBundleIdentifier)) {
    return std::nullopt;
  }
  for (const FlagField& field : kFlags) {
    if (!ReadBool(record, field.key, &(protocol.*field.flag))) return std::nullopt;
  }
  return protocol;
}

}  // namespace

std::string statusDescription(int status) {
  static constexpr const char* kTexts[] = {"Invalid",   "Disconnected", "Connecting",
                                           "Connected", "Reasserting",  "Disconnecting"};
  // The table follows the numbers of NEVPNStatus, so its order must not change: 5 gives
  // "Disconnecting", while 6 and -1 give "Unknown".
  if (status < 0 || status >= static_cast<int>(std::size(kTexts))) return "Unknown";
  return kTexts[status];
}

std::string PlatformError::localizedDescription() const {
  std::string message;
  // Without a text under "message" only the bracketed part remains, such as "(NEVPNErrorDomain
  // error 4)".
  if (userInfo.isObject() && userInfo["message"].isString()) message = userInfo["message"].asString() + " ";
  return message + "(" + domain + " error " + std::to_string(code) + ")";
}

PlatformError vpnError(int code, const std::string& message) {
  PlatformError error;
  error.domain = kVpnErrorDomain;
  error.code = code;
  error.userInfo["message"] = message;
  return error;
}

std::string TunnelProviderProtocol::description() const {
  std::string text = "type = plugin, serverAddress = " + serverAddress.value_or("nil") +
                     ", providerBundleIdentifier = " + providerBundleIdentifier.value_or("nil");
  for (const FlagField& field : kFlags) text += std::string(", ") + field.key + " = " + (this->*field.flag ? "YES" : "NO");
  return text;
}

Json::Value VpnProfile::toJson() const {
  Json::Value record(Json::objectValue);
  record[kIdentifier] = identifier;
  // Unset texts are left out instead of written as empty strings, so they come back unset.
  if (localizedDescription) record[kDescription] = *localizedDescription;
  record[kEnabled] = enabled;
  record[kOnDemandEnabled] = onDemandEnabled;
  // fromJson() refuses rules that are neither null nor an array, so anything else is written as an
  // empty array to keep the record readable.
  record[kOnDemandRules] = onDemandRules.isArray() ? onDemandRules : Json::Value(Json::arrayValue);
  // With no protocol the key is missing altogether, which fromJson() reads back as no protocol. An
  // empty object would come back as a protocol with default settings.
  if (protocolConfiguration) {
    Json::Value protocol(Json::objectValue);
    if (protocolConfiguration->serverAddress) protocol[kServerAddress] = *protocolConfiguration->serverAddress;
    if (protocolConfiguration->providerBundleIdentifier) {
      protocol[kProviderBundleIdentifier] = *protocolConfiguration->providerBundleIdentifier;
    }
    for (const FlagField& field : kFlags) protocol[field.key] = (*protocolConfiguration).*field.flag;
    record[kProtocol] = protocol;
  }
  Json::Value domains(Json::arrayValue);
  for (const std::string& domain : excludedDomains) domains.append(domain);
  record[kExcludedDomains] = domains;
  record[kRevision] = static_cast<Json::Int64>(revision);
  return record;
}

std::optional<VpnProfile> VpnProfile::fromJson(const Json::Value& record) {
  // An empty identifier is refused too, so a profile must be given one before its record is
  // stored; save() sees to that.
  if (!record.isObject() || !record[kIdentifier].isString() || record[kIdentifier].asString().empty()) {
    return std::nullopt;
  }
  VpnProfile profile;
  profile.identifier = record[kIdentifier].asString();
  if (!ReadText(record, kDescription, &profile.localizedDescription) || !ReadBool(record, kEnabled, &profile.enabled) ||
      !ReadBool(record, kOnDemandEnabled, &profile.onDemandEnabled)) {
    return std::nullopt;
  }
  const Json::Value& rules = record[kOnDemandRules];
  if (!rules.isNull() && !rules.isArray()) return std::nullopt;
  if (rules.isArray()) profile.onDemandRules = rules;
  const Json::Value& protocol = record[kProtocol];
  if (!protocol.isNull()) {
    profile.protocolConfiguration = ProtocolFromJson(protocol);
    // A protocol that is present but malformed rejects the profile, so its settings are not
    // silently replaced by none.
    if (!profile.protocolConfiguration) return std::nullopt;
  }
  const Json::Value& domains = record[kExcludedDomains];
  if (!domains.isNull() && !domains.isArray()) return std::nullopt;
  // Iterating over a null value yields nothing, so absent domains leave the list empty.
  for (const Json::Value& domain : domains) {
    if (!domain.isString()) return std::nullopt;
    profile.excludedDomains.push_back(domain.asString());
  }
  const Json::Value& revision = record[kRevision];
  // The revision has no default: a record without one is rejected, since save() compares this
  // number to detect a change made in between.
  if (!revision.isInt64()) return std::nullopt;
  profile.revision = revision.asInt64();
  return profile;
}

}  // namespace brevanto::client
