// Traffic-steering commands through the local API of the real tunnel host: a list command
// becomes its rule in the reported rule array, and a rule array larger than one WebSocket
// frame comes back whole.

#include <gtest/gtest.h>

#include <json/value.h>
#include <json/writer.h>

#include <string>

#include "app/api/api_test_client.h"
#include "daemon/running_host_test.h"

namespace {

using ApiSteeringCommandsTest = brevanto_test::RunningHostTest;

// The rule with `id` in a reported rule array; null when there is none.
Json::Value ReportedRule(const Json::Value& rules, const std::string& id) {
  if (!rules.isArray()) return Json::Value();
  for (const Json::Value& rule : rules) {
    if (rule.isObject() && rule["id"] == id) return rule;
  }
  return Json::Value();
}

// Reads "report_traffic_rules" events (at most a few, as earlier reports may still come)
// until one holds the rule `id`.
Json::Value WaitForReportedRule(brevanto_test::TestWsClient& client, const std::string& id) {
  for (int i = 0; i < 8; ++i) {
    const Json::Value rules = client.NextEvent("report_traffic_rules");
    if (rules.isNull()) break;
    const Json::Value rule = ReportedRule(rules, id);
    if (!rule.isNull()) return rule;
  }
  return Json::Value();
}

TEST_F(ApiSteeringCommandsTest, ListCommandShowsUpAsItsRule) {
  ASSERT_TRUE(control_.SendText(R"(["set_localproxy_domains", {"domains": ["bypass.example"]}])"));
  ASSERT_TRUE(control_.SendText(R"(["request_traffic_rules"])"));
  const Json::Value rule = WaitForReportedRule(control_, "localproxy_api_domains");
  ASSERT_FALSE(rule.isNull()) << host_->Stderr();
  EXPECT_EQ(rule["conditions_logic"], "OR");
  ASSERT_EQ(rule["conditions"].size(), 1u);
  EXPECT_EQ(rule["conditions"][0]["type"], "domains");
  EXPECT_EQ(rule["conditions"][0]["value"].size(), 1u);
  EXPECT_EQ(rule["conditions"][0]["value"][0], "bypass.example");
  ASSERT_EQ(rule["actions"].size(), 1u);
  EXPECT_EQ(rule["actions"][0]["type"], "bypass");
  EXPECT_FALSE(rule.isMember("change"));
}

TEST_F(ApiSteeringCommandsTest, RuleSetLargerThanOneFrameArrivesWhole) {
  constexpr int kDomains = 2000;
  Json::Value domains(Json::arrayValue);
  for (int i = 0; i < kDomains; ++i) {
    domains.append("host-" + std::to_string(i) + ".a-rather-long-domain-name-for-the-test.example");
  }
  Json::Value rule(Json::objectValue);
  rule["id"] = "big";
  rule["conditions"][0]["type"] = "domains";
  rule["conditions"][0]["value"] = domains;
  rule["actions"][0]["type"] = "firewall";
  Json::Value command(Json::arrayValue);
  command.append("set_traffic_rules");
  command[1]["rules"].append(rule);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string text = Json::writeString(writer, command);
  ASSERT_GT(text.size(), 65536u * 1.5);
  ASSERT_TRUE(control_.SendText(text));

  const Json::Value reported = WaitForReportedRule(control_, "big");
  ASSERT_FALSE(reported.isNull()) << host_->Stderr();
  EXPECT_EQ(reported["conditions"][0]["value"], domains);
}

}  // namespace
