// The traffic-steering lists and the rule array they live in: every list command becomes
// one rule with a fixed id, the merge of change lists, malformed rules, and the rule,
// local-proxy and DSCP reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/connect/engine_steering_test_support.h"
#include "base/message_ids.h"
#include "settings/brevantosettings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ParseJson;
using SteeringRulesTest = brevanto_test::SteeringEngineTest;

// The stored rule with `id`; null when there is none, and a failure when there are several.
Json::Value RuleWithId(const Json::Value& rules, const std::string& id) {
  Json::Value found;
  int count = 0;
  for (const Json::Value& rule : rules) {
    if (rule.isObject() && rule["id"] == id) {
      found = rule;
      ++count;
    }
  }
  EXPECT_LE(count, 1) << id;
  return found;
}

TEST_F(SteeringRulesTest, EveryListCommandBecomesItsRule) {
  struct Case {
    uint32_t id;
    const char* rule_id;
    const char* description;
    const char* condition;
    const char* action;
  };
  const std::vector<Case> cases = {
      {MSG_SET_LOCALPROXY_DOMAINS, "localproxy_api_domains", "Custom Bypass Domains", "domains", "bypass"},
      {MSG_SET_LOCALPROXY_IPV4, "localproxy_api_ipv4", "Custom Bypass IPv4", "ips", "bypass"},
      {MSG_SET_LOCALPROXY_IPV6, "localproxy_api_ipv6", "Custom Bypass IPv6", "ips", "bypass"},
      {MSG_SET_LOCALPROXY_PORTS, "localproxy_api_ports", "Custom Bypass Ports", "ports", "bypass"},
      {MSG_SET_FIREWALL_DOMAINS, "firewall_api_domains", "Custom Firewall Domains", "domains", "firewall"},
      {MSG_SET_FIREWALL_IPV4, "firewall_api_ipv4", "Custom Firewall IPv4", "ips", "firewall"},
      {MSG_SET_FIREWALL_IPV6, "firewall_api_ipv6", "Custom Firewall IPv6", "ips", "firewall"},
      {MSG_SET_FIREWALL_PORTS, "firewall_api_ports", "Custom Firewall Ports", "ports", "firewall"},
      {MSG_SET_STREAMING_DOMAINS, "streaming_api_domains", "Custom Streaming Domains", "domains", "priority"},
      {MSG_SET_STREAMING_IPV4, "streaming_api_ipv4", "Custom Streaming IPv4", "ips", "priority"},
      {MSG_SET_STREAMING_IPV6, "streaming_api_ipv6", "Custom Streaming IPv6", "ips", "priority"},
      {MSG_SET_STREAMING_PORTS, "streaming_api_ports", "Custom Streaming Ports", "ports", "priority"},
  };
  Store(keys::TRAFFIC_RULES, "[]");
  for (const Case& c : cases) {
    // The list is stored as given, whatever it holds.
    const std::string list = R"(["first.example", 7])";
    PostJson(c.id, list);
    Json::Value expected(Json::objectValue);
    expected["id"] = c.rule_id;
    expected["description"] = c.description;
    expected["conditions_logic"] = "OR";
    expected["conditions"][0]["type"] = c.condition;
    expected["conditions"][0]["value"] = ParseJson(list);
    expected["actions"][0]["type"] = c.action;
    EXPECT_EQ(RuleWithId(Stored(keys::TRAFFIC_RULES), c.rule_id), expected) << c.rule_id;

    // The same command again replaces the rule.
    PostJson(c.id, R"(["second.example"])");
    const Json::Value rule = RuleWithId(Stored(keys::TRAFFIC_RULES), c.rule_id);
    EXPECT_EQ(rule["conditions"][0]["value"], ParseJson(R"(["second.example"])")) << c.rule_id;
    EXPECT_FALSE(rule.isMember("change")) << c.rule_id;
  }
  EXPECT_EQ(Stored(keys::TRAFFIC_RULES).size(), cases.size());
  // The list commands never write the per-feature objects.
  EXPECT_FALSE(Stored(keys::LOCAL_PROXY_SETTINGS).isMember("domains"));
}

TEST_F(SteeringRulesTest, ListCommandIsStoredAppliedAndPublishedWhenItsRuleIsHandled) {
  Store(keys::TRAFFIC_RULES, "[]");
  Store(keys::LOCAL_PROXY_SETTINGS, R"({"enabled":true,"domains":["stored.example"],"ipv4":["10.1.1.1"]})");
  Events();
  PostJson(MSG_SET_LOCALPROXY_DOMAINS, R"(["bypass.example"])");
  std::vector<std::string> names;
  Json::Value local_proxy;
  Json::Value traffic_rules;
  for (const brevanto_test::SteeringEvent& event : Events()) {
    names.push_back(event.name);
    if (event.name == "report_localproxy_settings") local_proxy = event.payload;
    if (event.name == "report_traffic_rules") traffic_rules = event.payload;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"report_traffic_rules", "report_localproxy_settings",
                                             "report_firewall_settings", "report_streaming_settings"}));
  EXPECT_EQ(traffic_rules, Stored(keys::TRAFFIC_RULES));
  // The report reads the list back from the rule; the stored object keeps its own value.
  EXPECT_EQ(local_proxy["domains"], ParseJson(R"(["bypass.example"])"));
  EXPECT_EQ(local_proxy["ipv4"], ParseJson(R"(["10.1.1.1"])"));
  EXPECT_EQ(Stored(keys::LOCAL_PROXY_SETTINGS)["domains"], ParseJson(R"(["stored.example"])"));
  EXPECT_TRUE(log_.Contains("Setting traffic rules: "));
}

TEST_F(SteeringRulesTest, LocalProxyReportReadsEachListFromItsRule) {
  Store(keys::LOCAL_PROXY_SETTINGS,
        R"({"matchMode":"denylist","domains":["d"],"ipv4":["4"],"ipv6":["6"],"ports":[1]})");
  Store(keys::TRAFFIC_RULES, R"([
      "junk", {"description":"no id"},
      {"id":"localproxy_api_ipv4","conditions":[{"type":"ips","value":["10.0.0.0/8"]}]},
      {"id":"localproxy_api_ipv6"},
      {"id":"localproxy_api_ports","conditions":[]},
      {"id":"firewall_api_domains","conditions":[{"type":"domains","value":["f"]}]}])");
  Events();
  Post(MSG_REQUEST_LOCALPROXY_SETTINGS);
  const std::vector<Json::Value> reports = Payloads("report_localproxy_settings");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], ParseJson(R"({"matchMode":"denylist","domains":["d"],"ipv4":["10.0.0.0/8"],
                                      "ipv6":null,"ports":null})"));
}

TEST_F(SteeringRulesTest, MergeRemovesUpdatesAndReplacesById) {
  const std::string a =
      R"({"id":"a","description":"A","conditions":[{"type":"ports","value":[1,2,3]}],"actions":[{"type":"bypass"}]})";
  const std::string b =
      R"({"id":"b","description":"B","conditions":[{"type":"domains","value":["x"]}],"actions":[{"type":"firewall"}]})";
  struct Case {
    const char* what;
    std::string changes;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"remove a rule", R"([{"id":"a","change":"remove"}])", "[" + b + "]"},
           {"remove values of a condition",
            R"([{"id":"a","change":"remove","conditions":[{"type":"ports","value":[2]}]}])",
            R"([{"id":"a","description":"A","conditions":[{"type":"ports","value":[1,3]}],)"
            R"("actions":[{"type":"bypass"}]},)" + b + "]"},
           {"remove an unknown id", R"([{"id":"zz","change":"remove"}])", "[" + a + "," + b + "]"},
           {"update merges by type and renames",
            R"([{"id":"b","change":"update","description":"B2",)"
            R"("conditions":[{"type":"domains","value":["y"]}],"actions":[{"type":"priority"}]}])",
            "[" + a + R"(,{"id":"b","description":"B2","conditions":[{"type":"domains","value":["x","y"]}],)"
            R"("actions":[{"type":"firewall"},{"type":"priority"}]}])"},
           {"update of an unknown id appends", R"([{"id":"c","change":"update","actions":[]}])",
            "[" + a + "," + b + R"(,{"id":"c","actions":[]}])"},
           {"anything else replaces", R"([{"id":"a","change":"whatever","conditions":[],"actions":[]}])",
            R"([{"id":"a","conditions":[],"actions":[]},)" + b + "]"},
       }) {
    Store(keys::TRAFFIC_RULES, "[" + a + "," + b + "]");
    PostJson(MSG_SET_TRAFFIC_RULES, c.changes);
    EXPECT_EQ(Stored(keys::TRAFFIC_RULES), ParseJson(c.expected)) << c.what;
  }
}

TEST_F(SteeringRulesTest, MalformedRulesAreSkippedAndANonArrayKeepsTheStoredRules) {
  const char* stored = R"([{"id":"keep","actions":[{"type":"bypass"}]}])";
  Store(keys::TRAFFIC_RULES, stored);
  PostJson(MSG_SET_TRAFFIC_RULES, R"({"id":"not-a-list"})");
  EXPECT_EQ(Stored(keys::TRAFFIC_RULES), ParseJson(stored));
  EXPECT_TRUE(log_.Contains("New rules are not an array, returning original: "));

  // A message without its record is the same as a value that is no array.
  Post(MSG_SET_TRAFFIC_RULES);
  EXPECT_EQ(Stored(keys::TRAFFIC_RULES), ParseJson(stored));

  PostJson(MSG_SET_TRAFFIC_RULES, R"([7, "text", {"description":"no id"}, {"id":5}, {"id":"new"}])");
  EXPECT_EQ(Stored(keys::TRAFFIC_RULES), ParseJson(R"([{"id":"keep","actions":[{"type":"bypass"}]},{"id":"new"}])"));
  EXPECT_EQ(log_.Count("Ignoring non-object traffic rule: "), 2u);
  EXPECT_EQ(log_.Count("Ignoring traffic rule without an ID: "), 2u);
}

TEST_F(SteeringRulesTest, RequestsAndMessagesWithoutEffect) {
  Store(keys::TRAFFIC_RULES, R"([{"id":"r"}])");
  Store(keys::LOCAL_PROXY_SETTINGS, R"({"enabled":false})");
  Events();
  Post(MSG_REQUEST_TRAFFIC_RULES);
  EXPECT_EQ(Payloads("report_traffic_rules"), std::vector<Json::Value>{ParseJson(R"([{"id":"r"}])")});

  const Json::Value before = Stored(keys::TRAFFIC_RULES);
  const Json::Value dscp_before = Stored(keys::DSCP_SETTINGS);
  PostJson(MSG_SET_LOCALPROXY_APPLICATIONS, R"(["/usr/bin/app"])");
  Post(MSG_SET_DEVICE_ROLE, std::make_unique<StringMessageData>("router"));
  PostJson(MSG_SET_DSCP_MONITORING_TAGS, "[46]");
  PostJson(MSG_RESERVED_563, "{}");
  PostJson(MSG_RESERVED_564, "{}");
  EXPECT_EQ(EventNames(), std::vector<std::string>{});
  EXPECT_EQ(Stored(keys::TRAFFIC_RULES), before);
  EXPECT_EQ(Stored(keys::LOCAL_PROXY_SETTINGS), ParseJson(R"({"enabled":false})"));
  EXPECT_EQ(Stored(keys::DSCP_SETTINGS), dscp_before);
}

TEST_F(SteeringRulesTest, DscpReportAlwaysHasItsTwoLists) {
  struct Case {
    const char* stored;  // "" removes the group
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"({"queues":[],"monitoring_tags":[]})"},
           {"[1]", R"({"queues":[],"monitoring_tags":[]})"},
           {R"({"queues":{"a":1},"monitoring_tags":[8],"other":true})", R"({"queues":[],"monitoring_tags":[8],"other":true})"},
       }) {
    Store(keys::DSCP_SETTINGS, c.stored);
    Events();
    Post(MSG_REQUEST_DSCP_SETTINGS);
    EXPECT_EQ(Payloads("report_dscp_settings"), std::vector<Json::Value>{ParseJson(c.expected)}) << c.stored;
  }

  Store(keys::DSCP_SETTINGS, R"({"monitoring_tags":[8]})");
  PostJson(MSG_SET_DSCP_QUEUES, R"([{"dscp":46,"priority":1}])");
  EXPECT_EQ(Stored(keys::DSCP_SETTINGS), ParseJson(R"({"monitoring_tags":[8],"queues":[{"dscp":46,"priority":1}]})"));
  EXPECT_TRUE(log_.Contains("Setting DSCP queues: "));
}

}  // namespace
}  // namespace brevanto
