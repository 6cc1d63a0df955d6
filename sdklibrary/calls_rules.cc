// Connection-retry, residential-proxy, traffic-rule and DSCP calls.

#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/list_payloads.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"
#include "packetfiltering/traffic_rule_keys.h"

namespace brevantosdk {
namespace {

namespace Keys = brevanto::packetfiltering::TrafficRuleKeys;
using RulesResult = BrevantoSDK_TrafficRulesResult;
using SettingsResult = BrevantoSDK_SettingsResult;

SettingsResult RunValueSetter(WebsocketImpl* link, const char* request, uint32_t value,
                              ResultCallback<SettingsResult> callback, void* context) {
  Json::Value payload;
  payload["value"] = value;
  return runPlainCall<SettingsResult>(link,
                                      settingCall(request, payload, events::kConnectionSettings),
                                      callback, context, setConnectionSettings);
}

// Parses without printing anything; false for a text that is not JSON.
bool ParseQuietly(const char* text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text, text + std::strlen(text), out, &errors);
  } catch (const std::exception&) {  // nesting deeper than the reader allows
    return false;
  }
}

// A heap copy of the report as indented JSON text, for the receiver of the record to free; null
// when it cannot be allocated.
char* RulesText(const Json::Value& payload) {
  const std::string text = Json::writeString(Json::StreamWriterBuilder(), payload);
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Each report hands out a new text: the previous one belongs to whoever received it.
void FillRules(RulesResult& result, const Json::Value& payload) {
  result.trafficRules = RulesText(payload);
}

Json::Value Condition(const char* type, Json::Value values) {
  Json::Value condition;
  condition[Keys::TYPE] = type;
  condition[Keys::VALUE] = std::move(values);
  return condition;
}

}  // namespace

SettingsResult BrevantoSDK::setMaximumConnectRetry(uint32_t value,
                                                   ResultCallback<SettingsResult> callback,
                                                   void* context) {
  return RunValueSetter(websocket.get(), "set_maximum_connect_retry", value, callback, context);
}

SettingsResult BrevantoSDK::setMaximumTransportRetry(uint32_t value,
                                                     ResultCallback<SettingsResult> callback,
                                                     void* context) {
  return RunValueSetter(websocket.get(), "set_maximum_transport_retry", value, callback, context);
}

SettingsResult BrevantoSDK::setTransportRotationMinutes(uint32_t value,
                                                        ResultCallback<SettingsResult> callback,
                                                        void* context) {
  return RunValueSetter(websocket.get(), "set_transport_rotation_minutes", value, callback,
                        context);
}

BrevantoSDK_PrivacySettingsResult BrevantoSDK::setResidentialProxyEnabled(
    bool enable, ResultCallback<BrevantoSDK_PrivacySettingsResult> callback, void* context) {
  Json::Value payload;
  payload["enable"] = enable;
  return runPlainCall<BrevantoSDK_PrivacySettingsResult>(
      websocket.get(),
      settingCall("set_residential_proxy_enabled", payload, events::kPrivacySettings), callback,
      context, setPrivacySettings);
}

RulesResult BrevantoSDK::getTrafficRules(ResultCallback<RulesResult> callback, void* context) {
  return runPlainCall<RulesResult>(
      websocket.get(),
      subscriptionCall("request_traffic_rules", Json::Value(), events::kTrafficRules), callback,
      context, FillRules);
}

RulesResult BrevantoSDK::setTrafficRules(const char* rules, ResultCallback<RulesResult> callback,
                                         void* context) {
  Json::Value list;
  if (rules == nullptr || !ParseQuietly(rules, &list) || !list.isArray()) {
    return refusedCall<RulesResult>(invalidArgument);
  }
  Json::Value payload;
  payload["rules"] = std::move(list);
  return runPlainCall<RulesResult>(websocket.get(),
                                   oneShotCall("set_traffic_rules", payload, events::kTrafficRules),
                                   callback, context, FillRules);
}

Json::Value BrevantoSDK::createBaseTrafficRuleForAction(BrevantoSDK_TrafficRuleChangeMethod method,
                                                        const char* action) {
  Json::Value rule;
  Json::Value type;
  type[Keys::TYPE] = action;
  rule[Keys::ACTIONS].append(std::move(type));
  rule[Keys::CHANGE] = method == BrevantoSDK_TrafficRuleChangeMethod_Remove    ? Keys::REMOVE
                       : method == BrevantoSDK_TrafficRuleChangeMethod_Replace ? Keys::REPLACE
                                                                               : Keys::UPDATE;
  rule[Keys::CONDITIONS] = Json::Value(Json::arrayValue);
  return rule;
}

namespace {

// The one-rule change list of `rule` with its condition, logic and id.
Json::Value OneRule(Json::Value rule, Json::Value condition, const char* id) {
  rule[Keys::CONDITIONS].append(std::move(condition));
  rule[Keys::CONDITIONS_LOGIC] = Keys::LOGIC_OR;
  rule[Keys::ID] = id;
  Json::Value list(Json::arrayValue);
  list.append(std::move(rule));
  return list;
}

template <size_t N>
Json::Value Texts(int count, const char (*texts)[N]) {
  Json::Value values(Json::arrayValue);
  for (int i = 0; i < count; ++i) values.append(fieldText(texts[i]));
  return values;
}

}  // namespace

Json::Value BrevantoSDK::createDomainTrafficRules(int count, const char (*domains)[50],
                                                  BrevantoSDK_TrafficRuleChangeMethod method,
                                                  const char* action, const char* id) {
  return OneRule(createBaseTrafficRuleForAction(method, action),
                 Condition(Keys::CONDITION_DOMAINS, Texts(count, domains)), id);
}

Json::Value BrevantoSDK::createIPTrafficRules(int count, const char (*addresses)[46],
                                              BrevantoSDK_TrafficRuleChangeMethod method,
                                              const char* action, const char* id) {
  return OneRule(createBaseTrafficRuleForAction(method, action),
                 Condition(Keys::CONDITION_IPS, Texts(count, addresses)), id);
}

Json::Value BrevantoSDK::createPortTrafficRules(int count,
                                                const BrevantoSDK_ProtocolPortPair* ports,
                                                BrevantoSDK_TrafficRuleChangeMethod method,
                                                const char* action, const char* id) {
  Json::Value values(Json::arrayValue);
  for (int i = 0; i < count; ++i) {
    Json::Value entry;
    if (const char* proto = portProtocolText(ports[i].protocol)) entry[Keys::PROTO] = proto;
    entry[Keys::PORT] = ports[i].port;
    if (ports[i].portRangeEnd != 0) entry[Keys::PORTRANGEEND] = ports[i].portRangeEnd;
    values.append(std::move(entry));
  }
  return OneRule(createBaseTrafficRuleForAction(method, action),
                 Condition(Keys::CONDITION_PORTS, std::move(values)), id);
}

namespace {

std::string CompactText(const Json::Value& value) {
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  return Json::writeString(compact, value);
}

}  // namespace

RulesResult BrevantoSDK::setFixedDelayDomains(uint16_t count, const char (*domains)[50],
                                              BrevantoSDK_TrafficRuleChangeMethod method,
                                              ResultCallback<RulesResult> callback, void* context) {
  if (missingList(count, domains)) return refusedCall<RulesResult>(invalidArgument);
  const std::string rules = CompactText(createDomainTrafficRules(
      count, domains, method, Keys::ACTION_FIXED_DELAY, Keys::ID_FIXED_DELAY_DOMAINS));
  return setTrafficRules(rules.c_str(), callback, context);
}

RulesResult BrevantoSDK::setFixedDelayIPs(uint16_t count, const char (*addresses)[46],
                                          BrevantoSDK_TrafficRuleChangeMethod method,
                                          ResultCallback<RulesResult> callback, void* context) {
  if (missingList(count, addresses)) return refusedCall<RulesResult>(invalidArgument);
  const std::string rules = CompactText(createIPTrafficRules(
      count, addresses, method, Keys::ACTION_FIXED_DELAY, Keys::ID_FIXED_DELAY_IPS));
  return setTrafficRules(rules.c_str(), callback, context);
}

RulesResult BrevantoSDK::setFixedDelayPorts(uint16_t count,
                                            const BrevantoSDK_ProtocolPortPair* ports,
                                            BrevantoSDK_TrafficRuleChangeMethod method,
                                            ResultCallback<RulesResult> callback, void* context) {
  if (missingList(count, ports)) return refusedCall<RulesResult>(invalidArgument);
  const std::string rules = CompactText(createPortTrafficRules(
      count, ports, method, Keys::ACTION_FIXED_DELAY, Keys::ID_FIXED_DELAY_PORTS));
  return setTrafficRules(rules.c_str(), callback, context);
}

RulesResult BrevantoSDK::setResidentialProxyPorts(uint16_t count,
                                                  const BrevantoSDK_ProtocolPortPair* ports,
                                                  BrevantoSDK_TrafficRuleChangeMethod method,
                                                  ResultCallback<RulesResult> callback,
                                                  void* context) {
  if (missingList(count, ports)) return refusedCall<RulesResult>(invalidArgument);
  const std::string rules = CompactText(createPortTrafficRules(
      count, ports, method, Keys::ACTION_RESIDENTIAL_PROXY, Keys::ID_RESIDENTIAL_PROXY_PORTS));
  return setTrafficRules(rules.c_str(), callback, context);
}

BrevantoSDK_DSCPSettingsResult BrevantoSDK::getDSCPSettings(
    ResultCallback<BrevantoSDK_DSCPSettingsResult>, void*) {
  return refusedCall<BrevantoSDK_DSCPSettingsResult>(platformNotSupported);
}

BrevantoSDK_DSCPSettingsResult BrevantoSDK::setDSCPQueues(
    uint8_t, const BrevantoSDK_DSCPQueue*, ResultCallback<BrevantoSDK_DSCPSettingsResult>, void*) {
  return refusedCall<BrevantoSDK_DSCPSettingsResult>(platformNotSupported);
}

BrevantoSDK_DSCPSettingsResult BrevantoSDK::setDSCPMonitoringTags(
    uint8_t, const uint8_t*, ResultCallback<BrevantoSDK_DSCPSettingsResult>, void*) {
  return refusedCall<BrevantoSDK_DSCPSettingsResult>(platformNotSupported);
}

}  // namespace brevantosdk
