// What the user asks of the server at allocation time: forwarded ports, downstream subnets,
// the residential-proxy switch and the custom exclude ranges. The messages that store them
// run on "main" (the lock-down check runs before them, OnMessage); the getters that turn the
// stored settings into the allocation request's values run on the service client's request
// thread and take only the settings lock.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/settings/connection_settings_write.h"
#include "base/message_ids.h"
#include "packetfiltering/traffic_rule_filter.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using connection_settings::CopyRoot;

const Json::StaticString kResidentialProxyFlag("residentialProxyEnabled");
const Json::StaticString kResidentialProxyAllowedPorts("residentialProxyAllowedPorts");
constexpr char kPort[] = "port";
constexpr char kProto[] = "proto";
constexpr char kIp[] = "ip";
constexpr char kPortRangeEnd[] = "portRangeEnd";
constexpr char kAddress[] = "address";
constexpr char kPrefixLength[] = "prefix_length";
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr unsigned int kLastPort = 65535;

bool SignedIn(settings* store) { return !CopyRoot(store, keys::ACCOUNTING_DATA).isNull(); }

bool InRange(const Json::Value& value, int low, int high) {
  return value.isInt() && value.asInt() >= low && value.asInt() <= high;
}

bool NonEmptyText(const Json::Value& value) { return value.isString() && !value.asString().empty(); }

// The last port that the allowed-ports entry holding `port` of `protocol` lets through;
// kLastPort when the feature flags name no allowed ports, none when no entry holds it.
// Takes the settings lock.
std::optional<unsigned int> AllowedRangeEnd(const std::string& protocol, unsigned int port) {
  const Json::Value allowed = settings::Instance()->groupMember(keys::FEATURE_FLAGS, kResidentialProxyAllowedPorts);
  if (!allowed.isArray()) return kLastPort;
  for (const Json::Value& entry : allowed) {
    if (!entry.isObject() || !entry.isMember(kPort) || !entry.isMember(kProto)) continue;
    const Json::Value& proto = entry[kProto];
    const Json::Value& first_value = entry[kPort];
    // Entries of another shape are skipped rather than read as numbers they are not.
    if (!proto.isString() || proto.asString() != protocol || !first_value.isUInt()) continue;
    const unsigned int first = first_value.asUInt();
    unsigned int last = first;
    const Json::Value& end = entry[kPortRangeEnd];
    if (end.isUInt() && end.asUInt() != 0) last = end.asUInt();
    if (first <= port && port <= last) return last;
  }
  return std::nullopt;
}

// Stores the message's JSON as connection setting `key`; false when the message carries
// none.
bool StoreConnectionJson(rtc::Message* msg, const Json::StaticString& key) {
  auto* record = dynamic_cast<JsonResultMsgData*>(msg->pdata);
  if (!record) return false;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  connection_settings::WriteAndSave(*store, keys::CONNECTION_SETTINGS, key, record->data);
  return true;
}

}  // namespace

void Brevanto::OnSetConnectionForwardPorts(rtc::Message* msg) {
  // Kept as given; what cannot be requested is dropped when the request is built.
  if (!StoreConnectionJson(msg, keys::CONNECTION_FORWARD_PORTS)) return;
  UpdateConnectionSettings();
}

void Brevanto::OnSetDownstreamSubnets(rtc::Message* msg) {
  if (!StoreConnectionJson(msg, keys::CONNECTION_DOWNSTREAM_SUBNETS)) return;
  UpdateConnectionSettings();
}

void Brevanto::OnSetCustomExcludeIpRanges(rtc::Message* msg) {
  if (!StoreConnectionJson(msg, keys::CUSTOM_EXCLUDE_IP_RANGES)) return;
  UpdateConnectionSettings();
  // The ranges take effect with a fresh session.
  if (IsTunnelUp(GetUserState())) PostToMain(MSG_RECONNECT);
}

void Brevanto::OnSetResidentialProxyEnabled(rtc::Message* msg) {
  auto* record = dynamic_cast<BoolMessageData*>(msg->pdata);
  if (!record) return;
  bool changed = false;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& group = (*store)[keys::PRIVACY_SETTINGS];
    if (!group.isObject()) group = Json::Value(Json::objectValue);
    const Json::Value& current = group[keys::RESIDENTIAL_PROXY_ENABLED];
    changed = record->data != (current.isBool() && current.asBool());
    RTC_LOG(LS_INFO) << "Setting residential proxy enabled to " << (record->data ? 1 : 0) << ", changed: "
                     << (changed ? 1 : 0);
    group[keys::RESIDENTIAL_PROXY_ENABLED] = record->data;
    store->save(false);
  }
  UpdatePrivacySettings(false);
  // The new session's allocation carries the new switch.
  if (changed && IsTunnelUp(GetUserState())) PostToMain(MSG_RECONNECT);
}

Json::Value Brevanto::getRequestedForwardPorts() {
  Json::Value requested(Json::arrayValue);
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!SignedIn(store)) return requested;
  const Json::Value ports = store->groupMember(keys::CONNECTION_SETTINGS, keys::CONNECTION_FORWARD_PORTS);
  if (!ports.isArray()) return requested;
  for (Json::ArrayIndex i = ports.size(); i-- > 0;) {
    const Json::Value& entry = ports[i];
    if (!entry.isObject() || !entry.isMember(kPort) || !entry.isMember(kProto)) {
      RTC_LOG(LS_ERROR) << "invalid forward port setting " << entry.toStyledString();
      continue;
    }
    if (!InRange(entry[kPort], 1, 65535) || !NonEmptyText(entry[kProto])) continue;
    const std::string port_proto = std::to_string(entry[kPort].asInt()) + "/" + entry[kProto].asString();
    const Json::Value& ip = entry[kIp];
    requested.append(NonEmptyText(ip) ? ip.asString() + ":" + port_proto : port_proto);
  }
  return requested;
}

Json::Value Brevanto::getRequestedDownstreamSubnets() {
  Json::Value requested(Json::arrayValue);
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!SignedIn(store)) return requested;
  const Json::Value subnets = store->groupMember(keys::CONNECTION_SETTINGS, keys::CONNECTION_DOWNSTREAM_SUBNETS);
  if (!subnets.isArray()) return requested;
  for (Json::ArrayIndex i = subnets.size(); i-- > 0;) {
    const Json::Value& entry = subnets[i];
    if (!entry.isObject() || !entry.isMember(kAddress) || !entry.isMember(kPrefixLength)) {
      RTC_LOG(LS_ERROR) << "invalid downstream subnet setting " << entry.toStyledString();
      continue;
    }
    if (!InRange(entry[kPrefixLength], 1, 32) || !NonEmptyText(entry[kAddress])) continue;
    requested.append(entry[kAddress].asString() + "/" + std::to_string(entry[kPrefixLength].asInt()));
  }
  return requested;
}

bool Brevanto::getUseResidentialProxies() {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  const Json::Value flag = store->groupMember(keys::FEATURE_FLAGS, kResidentialProxyFlag);
  if (!flag.isNull()) {
    // Only a flag that says yes lets the user's switch decide.
    if (!(flag.isBool() && flag.asBool())) return false;
  } else if (!store->groupFlag(keys::DEV_SETTINGS, keys::DEV_DEVSERVER)) {
    // Without the flag only the development service offers residential proxies.
    return false;
  }
  const Json::Value enabled = store->groupMember(keys::PRIVACY_SETTINGS, keys::RESIDENTIAL_PROXY_ENABLED);
  return enabled.isBool() && enabled.asBool();
}

bool Brevanto::isResidentialProxyPortAllowed(const std::string& protocol, unsigned int port) {
  return AllowedRangeEnd(protocol, port).has_value();
}

std::string Brevanto::getRequestedResidentialProxyPorts() {
  Json::Value proxy_rules;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    proxy_rules = packetfiltering::TrafficRuleFilter::FilterRulesForActions(
        CopyRoot(store, keys::TRAFFIC_RULES),
        packetfiltering::TrafficActions(packetfiltering::TrafficRuleAction::RESIDENTIAL_PROXY));
  }
  std::string text;
  for (const packetfiltering::TrafficRule& rule : packetfiltering::TrafficRuleFilter::ParseRules(proxy_rules)) {
    if (!rule.IsValid()) continue;
    for (const packetfiltering::TrafficRuleCondition& condition : rule.conditions) {
      if (condition.Type() != packetfiltering::TrafficRuleCondition::PORTS) continue;
      for (const packetfiltering::ProtocolPortPair& pair : condition.ports) {
        if (pair.protocol != kTcp && pair.protocol != kUdp) continue;
        const char* protocol = pair.protocol == kTcp ? "tcp" : "udp";
        const std::optional<unsigned int> allowed_end = AllowedRangeEnd(protocol, pair.port);
        if (!allowed_end) continue;
        // A range reaches only as far as the allowed entry that holds its first port.
        const unsigned int last = std::min<unsigned int>(pair.portRangeEnd, *allowed_end);
        if (!text.empty()) text += ",";
        text += std::to_string(pair.port);
        if (last > pair.port) text += "-" + std::to_string(last);
        text += "/";
        text += protocol;
      }
    }
  }
  return text;
}

}  // namespace brevanto
