#include "app/settings/settings_publication.h"

#include <utility>

#include "packetfiltering/traffic_rule_keys.h"
#include "packetfiltering/traffic_rule_maintenance.h"
#include "settings/brevantosettings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

struct RuleList {
  const char* rule_id;
  const Json::StaticString& member;
};

const RuleList kFirewallLists[] = {
    {"firewall_api_domains", keys::FIREWALL_DOMAINS},
    {"firewall_api_ipv4", keys::FIREWALL_IPV4},
    {"firewall_api_ipv6", keys::FIREWALL_IPV6},
    {"firewall_api_ports", keys::FIREWALL_PORTS},
};

const RuleList kStreamingLists[] = {
    {"streaming_api_domains", keys::STREAMING_DOMAINS},
    {"streaming_api_ipv4", keys::STREAMING_IPV4},
    {"streaming_api_ipv6", keys::STREAMING_IPV6},
    {"streaming_api_ports", keys::STREAMING_PORTS},
};

const Json::Value* Member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  return object.find(key, key + std::char_traits<char>::length(key));
}

// The rule's id when it is an object with a text id.
const std::string* RuleId(const Json::Value& rule, std::string& storage) {
  const Json::Value* id = Member(rule, packetfiltering::TrafficRuleKeys::ID);
  if (!id || !id->isString()) return nullptr;
  storage = id->asString();
  return &storage;
}

// "conditions"[0]."value"; null for a rule without one.
Json::Value FirstConditionValue(const Json::Value& rule) {
  const Json::Value* conditions = Member(rule, "conditions");
  if (!conditions || !conditions->isArray() || conditions->empty()) return Json::Value();
  const Json::Value* value = Member((*conditions)[0u], "value");
  return value ? *value : Json::Value();
}

template <size_t N>
Json::Value Overlay(const Json::Value& group, const Json::Value& traffic_rules, const RuleList (&lists)[N]) {
  Json::Value copy = GroupObject(group);
  if (!traffic_rules.isArray()) return copy;
  std::string storage;
  for (const Json::Value& rule : traffic_rules) {
    const std::string* id = RuleId(rule, storage);
    if (!id) continue;
    for (const RuleList& list : lists) {
      if (*id != list.rule_id) continue;
      if (!copy.isObject()) copy = Json::Value(Json::objectValue);
      copy[list.member] = FirstConditionValue(rule);
    }
  }
  return copy;
}

}  // namespace

Json::Value GroupObject(const Json::Value& group) { return group.isObject() ? group : Json::Value(); }

Json::Value WithMember(const Json::Value& group, const char* key, Json::Value value) {
  Json::Value copy = GroupObject(group);
  if (!copy.isObject()) copy = Json::Value(Json::objectValue);
  copy[key] = std::move(value);
  return copy;
}

Json::Value OverlayFirewallLists(const Json::Value& group, const Json::Value& traffic_rules) {
  return Overlay(group, traffic_rules, kFirewallLists);
}

Json::Value OverlayStreamingLists(const Json::Value& group, const Json::Value& traffic_rules) {
  return Overlay(group, traffic_rules, kStreamingLists);
}

bool HasBuiltinStreamingRules(const Json::Value& traffic_rules) {
  if (!traffic_rules.isArray()) return false;
  std::string storage;
  for (const Json::Value& rule : traffic_rules) {
    const std::string* id = RuleId(rule, storage);
    if (id && id->rfind(packetfiltering::TrafficRuleKeys::ID_PREFIX_STREAMING_BUILTIN, 0) == 0) return true;
  }
  return false;
}

Json::Value DefaultStreamingRulesToAdd(const Json::Value& traffic_rules,
                                       const std::map<std::string, std::vector<std::string>>& services) {
  if (HasBuiltinStreamingRules(traffic_rules)) return Json::Value(Json::arrayValue);
  return packetfiltering::GetDefaultStreamingRules(services);
}

}  // namespace brevanto
