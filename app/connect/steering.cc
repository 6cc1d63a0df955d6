// The traffic-steering commands that end in the one traffic-rule array: the bypass, firewall
// and streaming lists, each kept as one rule with a fixed id, the rule merge that stores and
// applies them, and the rule, local-proxy and DSCP reports. The lock-down check runs before
// these handlers (OnMessage). On "main".

#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/packetpath/packet_handler.h"
#include "app/settings/connection_settings_write.h"
#include "app/settings/settings_publication.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "net/base/flow_manager.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/traffic_rule_keys.h"
#include "packetfiltering/traffic_rule_maintenance.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using connection_settings::CopyRoot;
namespace rules = packetfiltering::TrafficRuleKeys;

// One list command: the rule it becomes.
struct ListRule {
  uint32_t id;
  const char* condition;
  const char* action;
  const char* rule_id;
  const char* description;
};

constexpr ListRule kListRules[] = {
    {MSG_SET_LOCALPROXY_DOMAINS, rules::CONDITION_DOMAINS, rules::ACTION_BYPASS, "localproxy_api_domains",
     "Custom Bypass Domains"},
    {MSG_SET_LOCALPROXY_IPV4, rules::CONDITION_IPS, rules::ACTION_BYPASS, "localproxy_api_ipv4", "Custom Bypass IPv4"},
    {MSG_SET_LOCALPROXY_IPV6, rules::CONDITION_IPS, rules::ACTION_BYPASS, "localproxy_api_ipv6", "Custom Bypass IPv6"},
    {MSG_SET_LOCALPROXY_PORTS, rules::CONDITION_PORTS, rules::ACTION_BYPASS, "localproxy_api_ports",
     "Custom Bypass Ports"},
    {MSG_SET_FIREWALL_DOMAINS, rules::CONDITION_DOMAINS, rules::ACTION_FIREWALL, "firewall_api_domains",
     "Custom Firewall Domains"},
    {MSG_SET_FIREWALL_IPV4, rules::CONDITION_IPS, rules::ACTION_FIREWALL, "firewall_api_ipv4",
     "Custom Firewall IPv4"},
    {MSG_SET_FIREWALL_IPV6, rules::CONDITION_IPS, rules::ACTION_FIREWALL, "firewall_api_ipv6",
     "Custom Firewall IPv6"},
    {MSG_SET_FIREWALL_PORTS, rules::CONDITION_PORTS, rules::ACTION_FIREWALL, "firewall_api_ports",
     "Custom Firewall Ports"},
    {MSG_SET_STREAMING_DOMAINS, rules::CONDITION_DOMAINS, rules::ACTION_PRIORITY, "streaming_api_domains",
     "Custom Streaming Domains"},
    {MSG_SET_STREAMING_IPV4, rules::CONDITION_IPS, rules::ACTION_PRIORITY, "streaming_api_ipv4",
     "Custom Streaming IPv4"},
    {MSG_SET_STREAMING_IPV6, rules::CONDITION_IPS, rules::ACTION_PRIORITY, "streaming_api_ipv6",
     "Custom Streaming IPv6"},
    {MSG_SET_STREAMING_PORTS, rules::CONDITION_PORTS, rules::ACTION_PRIORITY, "streaming_api_ports",
     "Custom Streaming Ports"},
};

// The local-proxy report shows the value of these rules in place of the stored members.
struct LocalProxyListRule {
  const char* rule_id;
  const Json::StaticString* member;
};

const LocalProxyListRule kLocalProxyListRules[] = {
    {"localproxy_api_domains", &keys::LOCAL_PROXY_DOMAINS},
    {"localproxy_api_ipv4", &keys::LOCAL_PROXY_IPV4},
    {"localproxy_api_ipv6", &keys::LOCAL_PROXY_IPV6},
    {"localproxy_api_ports", &keys::LOCAL_PROXY_PORTS},
};

const ListRule* FindListRule(uint32_t id) {
  for (const ListRule& row : kListRules) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// rule["conditions"][0]["value"], null where the path breaks off.
Json::Value FirstConditionValue(const Json::Value& rule) {
  const Json::Value* conditions = rule.find(rules::CONDITIONS, rules::CONDITIONS + sizeof(rules::CONDITIONS) - 1);
  if (!conditions || !conditions->isArray() || conditions->empty()) return Json::Value();
  const Json::Value& first = (*conditions)[0u];
  if (!first.isObject()) return Json::Value();
  return first.get(rules::VALUE, Json::Value());
}

}  // namespace

void Brevanto::OnSetSteeringList(rtc::Message* msg) {
  const ListRule* row = FindListRule(msg->message_id);
  if (!row) return;
  auto* record = dynamic_cast<JsonResultMsgData*>(msg->pdata);
  // The list goes into the rule as the command gave it; the rule parser judges it when the
  // rules are applied.
  Json::Value rule = packetfiltering::CreateRuleJson(row->condition, record ? record->data : Json::Value(),
                                                     row->action);
  rule[rules::ID] = row->rule_id;
  rule[rules::DESCRIPTION] = row->description;
  rule[rules::CHANGE] = rules::REPLACE;
  Json::Value changes(Json::arrayValue);
  changes.append(std::move(rule));
  // The engine's own post: the lock-down check never refuses it.
  PostToMain(MSG_SET_TRAFFIC_RULES, std::make_unique<JsonResultMsgData>(std::move(changes)));
}

void Brevanto::OnSetTrafficRules(rtc::Message* msg) {
  auto* record = dynamic_cast<JsonResultMsgData*>(msg->pdata);
  const Json::Value changes = record ? record->data : Json::Value();
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& stored = (*store)[keys::TRAFFIC_RULES];
  stored = packetfiltering::UpdateTrafficRules(stored, changes);
  RTC_LOG(LS_INFO) << "Setting traffic rules: " << LogSafePrefix(CompactJsonText(stored), kLoggedDocumentBytes);
  store->save(false);
  UpdateTrafficRuleSettings();
  if (packetHandler) packetHandler->GetFlowManager()->SetTrafficRules(stored);
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    blocker->setProxyLists(CopyRoot(store, keys::LOCAL_PROXY_SETTINGS), stored);
    blocker->setFirewallLists(CopyRoot(store, keys::FIREWALL_SETTINGS), stored);
    blocker->setStreamingLists(CopyRoot(store, keys::STREAMING_SETTINGS), stored);
  }
  UpdateLocalProxySettings();
  UpdateFirewallSettings();
  UpdateStreamingSettings();
}

void Brevanto::OnRequestTrafficRules(rtc::Message*) { UpdateTrafficRuleSettings(); }

void Brevanto::OnRequestLocalProxySettings(rtc::Message*) { UpdateLocalProxySettings(); }

void Brevanto::OnRequestFirewallSettings(rtc::Message*) { UpdateFirewallSettings(); }

void Brevanto::OnRequestStreamingSettings(rtc::Message*) { UpdateStreamingSettings(); }

void Brevanto::OnRequestDscpSettings(rtc::Message*) { UpdateDSCPSettings(); }

void Brevanto::OnRequestNonVpnApps(rtc::Message*) { updateNonVpnApps(); }

void Brevanto::OnRequestProxiedNetwork(rtc::Message*) { ReportCPLoginNetwork(std::string()); }

void Brevanto::UpdateTrafficRuleSettings() {
  if (!api) return;
  settings* store = settings::Instance();
  Json::Value copy;
  {
    rtc::CritScope lock(&store->_lock);
    copy = CopyRoot(store, keys::TRAFFIC_RULES);
  }
  api->UpdateTrafficRules(copy);
}

void Brevanto::UpdateLocalProxySettings() {
  if (!api) return;
  settings* store = settings::Instance();
  Json::Value traffic_rules;
  Json::Value report;
  {
    rtc::CritScope lock(&store->_lock);
    traffic_rules = CopyRoot(store, keys::TRAFFIC_RULES);
    report = GroupObject(CopyRoot(store, keys::LOCAL_PROXY_SETTINGS));
  }
  if (traffic_rules.isArray()) {
    for (const Json::Value& rule : traffic_rules) {
      const Json::Value* id = rule.isObject() ? rule.find(rules::ID, rules::ID + sizeof(rules::ID) - 1) : nullptr;
      if (!id || !id->isString()) continue;
      for (const LocalProxyListRule& row : kLocalProxyListRules) {
        if (id->asString() == row.rule_id) report = WithMember(report, row.member->c_str(), FirstConditionValue(rule));
      }
    }
  }
  api->UpdateLocalProxySettings(report);
}

void Brevanto::UpdateDSCPSettings() {
  settings* store = settings::Instance();
  Json::Value report;
  {
    rtc::CritScope lock(&store->_lock);
    report = CopyRoot(store, keys::DSCP_SETTINGS);
  }
  if (!report.isObject()) report = Json::Value(Json::objectValue);
  for (const Json::StaticString* list : {&keys::DSCP_QUEUES, &keys::DSCP_MONITORING_TAGS}) {
    if (!report[*list].isArray()) report[*list] = Json::Value(Json::arrayValue);
  }
  if (api) api->UpdateDSCPSettings(report);
}

}  // namespace brevanto
