// Traffic rules: parsing rule JSON, matching parsed packet views and bare packets, the
// union of actions, filtering by action, and the packet-filter match texts.

#include "base/inner_ip.h"
#include "packetfiltering/traffic_rule_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/packet.h"
#include "packetfiltering/traffic_rule_test_support.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::Actions;
using brevanto_test::Compact;
using brevanto_test::InfoSpec;
using brevanto_test::J;
using brevanto_test::MakeInfo;
using A = TrafficRuleAction;

using ipproto::kTcp;
using ipproto::kUdp;
using ipproto::kIcmpv6;

// One rule with one condition of `type` holding `value`, with the action `action`.
std::string Rule(const std::string& type, const std::string& value, const std::string& action = "fixed_delay") {
  // The value is pasted in as raw JSON, so callers bring their own brackets and quotes, as in
  // Rule("dscp", "[1]"). Type and action are put between quotes without escaping. The result is a
  // single object and needs [ ] around it before it can be used as a rule array.
  return R"({"conditions":[{"type":")" + type + R"(","value":)" + value + R"(}],"actions":[{"type":")" + action +
         R"("}]})";
}

// Runs each row through JSON parsing and matching together, so a row can fail because a value was
// parsed differently or because it was compared differently. Several rule texts mix good and bad
// entries on purpose, to show that a bad entry is dropped without harming its neighbours.
TEST(TrafficRuleFilterTest, RulesAgainstPacketViews) {
  const std::string udpRange = "[" + Rule("ports", R"([{"proto":"udp","port":9000,"portRangeEnd":9010}])") + "]";
  const std::string anyTcp = "[" + Rule("ports", R"([{"proto":"tcp","port":0}])") + "]";
  const std::string tcp443 = "[" + Rule("ports", R"([{"proto":"tcp","port":443}])") + "]";
  // An end that is set but lies below the start makes an empty range: neither 450 nor the start
  // port 500 itself matches.
  const std::string backwards = "[" + Rule("ports", R"([{"proto":"tcp","port":500,"portRangeEnd":400}])") + "]";
  const std::string capitals = "[" + Rule("ports", R"([{"proto":"TCP","port":443}])") + "]";
  const std::string ipAny = "[" + Rule("ports", R"([{"proto":"ip","port":0}])") + "]";
  const std::string icmpv6 = "[" + Rule("ports", R"([{"proto":"icmpv6","port":0}])") + "]";
  // The port is reduced to 16 bits, so 70000 becomes 70000 - 65536 = 4464, the port its row uses.
  const std::string bigPort = "[" + Rule("ports", R"([{"proto":"udp","port":70000}])") + "]";
  const std::string fraction = "[" + Rule("ports", R"([{"proto":"udp","port":9005.7}])") + "]";
  const std::string ranges =
      "[" + Rule("ips", R"(["203.0.113.0/24","2001:db8::/32","300.1.1.1","10.0.0.1/33",7,"198.51.100.7"])") + "]";
  const std::string domains = "[" + Rule("domains", R"(["Example.COM",5])") + "]";
  // Only 46 survives. Unlike a port, a value that is too large is not reduced: 64 cut to six bits
  // would be 0, and the rows with a packet of DSCP 0 prove that this does not happen.
  const std::string dscp = "[" + Rule("dscp", R"([46,64,"46",-1,46.5])") + "]";
  // With its one value dropped, the condition goes and the rule with it. A rule left without
  // conditions must not turn into one that matches every packet.
  const std::string dscpOnly64 = "[" + Rule("dscp", "[64]") + "]";
  const std::string apps = "[" + Rule("applications", R"(["Browser.app","firefox","",3])") + "]";
  // This rule and the next differ just in the spelling of the logic. A TCP packet to port 80 for
  // example.com fails here, because the port does not hold, but matches under "and", which is read
  // as OR.
  const std::string andRule =
      R"([{"conditions_logic":"AND","conditions":[{"type":"ports","value":[{"proto":"tcp","port":443}]},
          {"type":"domains","value":["example.com"]}],"actions":[{"type":"priority"}]}])";
  const std::string lowerAnd =
      R"([{"conditions_logic":"and","conditions":[{"type":"ports","value":[{"proto":"tcp","port":443}]},
          {"type":"domains","value":["example.com"]}],"actions":[{"type":"priority"}]}])";
  // Three condition types lead to three different actions, so the resulting bits reveal exactly
  // which of the rules matched.
  const std::string twoRules = "[" + Rule("ports", R"([{"proto":"udp","port":9000}])") + "," +
                               Rule("domains", R"(["example.com"])", "priority") + "," +
                               Rule("dscp", "[10]", "bypass") + "]";
  // Eight known keys are followed by a wrongly capitalised one, the word "none" and an object
  // without a type. Those last three must add nothing to the set.
  const std::string everyAction =
      R"([{"conditions":[{"type":"dscp","value":[1]}],"actions":[{"type":"fixed_delay"},{"type":"bypass"},
          {"type":"firewall"},{"type":"priority"},{"type":"redundant"},{"type":"verbose_log"},{"type":"pep"},
          {"type":"residential_proxy"},{"type":"Firewall"},{"type":"none"},{"kind":"pep"}]}])";

  struct Case {
    const char* what;
    std::string rules;
    InfoSpec info;
    TrafficActions expected;
  };
  const TrafficActions fd = Actions({A::FIXED_DELAY}), prio = Actions({A::PRIORITY}), none;
  // The packet fields are, in order, protocol, address, port, host name, DSCP and application
  // text; those left off at the end keep their defaults. The application text may hold several
  // lines, and a name has to match the end of one of them, in any letter case.
  const std::vector<Case> cases = {
      {"udp range, inside", udpRange, {kUdp, "203.0.113.5", 9005}, fd},
      {"udp range, first port", udpRange, {kUdp, "203.0.113.5", 9000}, fd},
      {"udp range, last port", udpRange, {kUdp, "203.0.113.5", 9010}, fd},
      {"udp range, past the end", udpRange, {kUdp, "203.0.113.5", 9011}, none},
      {"udp range, tcp packet", udpRange, {kTcp, "203.0.113.5", 9005}, none},
      {"tcp port 0 takes every tcp port", anyTcp, {kTcp, "203.0.113.5", 1}, fd},
      {"tcp port 0 takes 65535", anyTcp, {kTcp, "203.0.113.5", 65535}, fd},
      {"tcp port 0, udp packet", anyTcp, {kUdp, "203.0.113.5", 1}, none},
      {"tcp 443 only", tcp443, {kTcp, "203.0.113.5", 443}, fd},
      {"tcp 443, other port", tcp443, {kTcp, "203.0.113.5", 444}, none},
      {"range end below the port, between", backwards, {kTcp, "203.0.113.5", 450}, none},
      {"range end below the port, the port", backwards, {kTcp, "203.0.113.5", 500}, none},
      {"TCP in capitals is protocol 0", capitals, {kTcp, "203.0.113.5", 443}, none},
      {"ip does not stand for tcp", ipAny, {kTcp, "203.0.113.5", 443}, none},
      {"icmpv6", icmpv6, {kIcmpv6, "2001:db8::5", 0}, fd},
      {"port above 16 bits keeps its low bits", bigPort, {kUdp, "203.0.113.5", 4464}, fd},
      {"fractional port is cut", fraction, {kUdp, "203.0.113.5", 9005}, fd},
      {"ipv4 range", ranges, {kUdp, "203.0.113.200", 1}, fd},
      {"ipv4 outside the range", ranges, {kUdp, "203.0.114.5", 1}, none},
      {"single address", ranges, {kTcp, "198.51.100.7", 1}, fd},
      {"single address, neighbour", ranges, {kTcp, "198.51.100.8", 1}, none},
      {"ipv6 range", ranges, {kUdp, "2001:db8:1::5", 1}, fd},
      {"ipv6 outside", ranges, {kUdp, "2001:db9::5", 1}, none},
      {"ipv4-mapped ipv6 is no ipv4", ranges, {kUdp, "::ffff:203.0.113.5", 1}, none},
      {"domain in other case, subdomain", domains, {kTcp, "203.0.113.5", 443, "video.example.com"}, fd},
      {"domain itself", domains, {kTcp, "203.0.113.5", 443, "EXAMPLE.com"}, fd},
      {"domain as a mere suffix", domains, {kTcp, "203.0.113.5", 443, "badexample.com"}, none},
      {"no host name", domains, {kTcp, "203.0.113.5", 443, ""}, none},
      {"dscp 46 kept", dscp, {kUdp, "203.0.113.5", 1, "", 46}, fd},
      {"dscp 0", dscp, {kUdp, "203.0.113.5", 1, "", 0}, none},
      {"dscp 64 dropped", dscp, {kUdp, "203.0.113.5", 1, "", 0}, none},
      {"rule whose only dscp was 64 is gone", dscpOnly64, {kUdp, "203.0.113.5", 1, "", 0}, none},
      {"application on the second line",
       apps,
       {kTcp, "203.0.113.5", 1, "", 0, "/usr/bin/launcher\n/opt/browser.APP"},
       fd},
      {"application on the first line", apps, {kTcp, "203.0.113.5", 1, "", 0, "/usr/lib/firefox\nlauncher"}, fd},
      {"application must end the line", apps, {kTcp, "203.0.113.5", 1, "", 0, "/usr/lib/firefox-esr"}, none},
      {"no application text", apps, {kTcp, "203.0.113.5", 1, "", 0, ""}, none},
      {"AND, both hold", andRule, {kTcp, "203.0.113.5", 443, "www.example.com"}, prio},
      {"AND, only the port holds", andRule, {kTcp, "203.0.113.5", 443, "example.org"}, none},
      {"AND, only the domain holds", andRule, {kTcp, "203.0.113.5", 80, "example.com"}, none},
      {"lower-case and is OR", lowerAnd, {kTcp, "203.0.113.5", 80, "example.com"}, prio},
      {"union of two matching rules",
       twoRules,
       {kUdp, "203.0.113.5", 9000, "example.com"},
       Actions({A::FIXED_DELAY, A::PRIORITY})},
      {"union of all three",
       twoRules,
       {kUdp, "203.0.113.5", 9000, "example.com", 10},
       Actions({A::FIXED_DELAY, A::PRIORITY, A::BYPASS})},
      {"only the later rule", twoRules, {kTcp, "203.0.113.5", 9000, "example.com"}, prio},
      {"every action key, nothing else",
       everyAction,
       {kUdp, "203.0.113.5", 1, "", 1},
       Actions({A::FIXED_DELAY, A::BYPASS, A::FIREWALL, A::PRIORITY, A::REDUNDANT, A::VERBOSE_LOG, A::PEP,
                A::RESIDENTIAL_PROXY})},
  };
  for (const Case& c : cases) {
    // A new filter for each row keeps the rules of one row from affecting the next.
    TrafficRuleFilter filter;
    filter.SetRules(J(c.rules));
    // Comparing the whole bit set catches a surplus action as well as a missing one.
    EXPECT_EQ(filter.CheckPacketInfo(MakeInfo(c.info)).Bits(), c.expected.Bits()) << c.what;
  }
}

// A rule is valid when at least one condition and one action are left. If either key is missing,
// both lists stay empty; if both keys are present, unusable content empties just its own list.
// That is why an unknown action gives 1 and 0, while a missing actions key gives 0 and 0.
TEST(TrafficRuleFilterTest, WhatARuleKeeps) {
  struct Case {
    const char* what;
    std::string rule;
    size_t conditions;
    size_t actions;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain", Rule("dscp", "[1]"), 1, 1, true},
      {"no actions key keeps no conditions", R"({"conditions":[{"type":"dscp","value":[1]}]})", 0, 0, false},
      {"no conditions key keeps no actions", R"({"actions":[{"type":"pep"}]})", 0, 0, false},
      {"only an unknown action", Rule("dscp", "[1]", "teleport"), 1, 0, false},
      {"unknown condition type", Rule("ports2", "[1]"), 0, 1, false},
      {"condition without value", R"({"conditions":[{"type":"dscp"}],"actions":[{"type":"pep"}]})", 0, 1, false},
      {"duplicate actions kept",
       R"({"conditions":[{"type":"dscp","value":[1]}],"actions":[{"type":"pep"},{"type":"pep"}]})", 1, 2, true},
      {"invalid condition dropped, valid kept",
       R"({"conditions":[{"type":"dscp","value":[99]},{"type":"dscp","value":[1]}],"actions":[{"type":"pep"}]})", 1, 1,
       true},
  };
  for (const Case& c : cases) {
    const TrafficRule rule(J(c.rule));
    EXPECT_EQ(rule.conditions.size(), c.conditions) << c.what;
    EXPECT_EQ(rule.actions.size(), c.actions) << c.what;
    EXPECT_EQ(rule.IsValid(), c.valid) << c.what;
    // Parsing the same rule inside an array must drop it exactly when IsValid() is false.
    EXPECT_EQ(TrafficRuleFilter::ParseRules(J("[" + c.rule + "]")).size(), c.valid ? 1u : 0u) << c.what;
  }
}

// Pins what is normalised while parsing and what is kept as written. Code that displays or
// compares parsed rules sees these forms.
TEST(TrafficRuleFilterTest, ParsedValuesKeepTheirForm) {
  const TrafficRule rule(J(R"({"id":"r1","description":"Mine","conditions_logic":"AND","conditions":[
      {"type":"ports","value":[{"proto":"udp","port":9000,"portRangeEnd":9010},{"proto":"tcp","port":443}]},
      {"type":"ips","value":["10.1.2.3/8"]},
      {"type":"domains","value":["Example.COM"]},
      {"type":"applications","value":["Browser.APP"]}],"actions":[{"type":"priority"}]})"));
  // Must stop the test on a mismatch, since the lines below index into the vector.
  ASSERT_EQ(rule.conditions.size(), 4u);
  EXPECT_EQ(rule.id, "r1");
  EXPECT_EQ(rule.description, "Mine");
  EXPECT_EQ(rule.logic, TrafficLogic::AND);
  EXPECT_TRUE(rule.IsUserPriorityRule());
  const auto& ports = rule.conditions[0].ports;
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].protocol, 17);
  EXPECT_EQ(ports[0].port, 9000);
  EXPECT_EQ(ports[0].portRangeEnd, 9010);
  // An absent range end is stored as 0, which stands for a single port.
  EXPECT_EQ(ports[1].portRangeEnd, 0);
  EXPECT_EQ(rule.conditions[1].ips.at(0).ToString(), "10.1.2.3/8");
  // Domains keep their letter case, although they match in any case, so folding is left to the
  // comparison. Application names are already lowered here.
  EXPECT_EQ(rule.conditions[2].domains.at(0), "Example.COM");
  EXPECT_EQ(rule.conditions[3].applications.at(0), "browser.app");
  EXPECT_EQ(rule.conditions[3].Type(), TrafficRuleCondition::APPLICATIONS);

  // The built-in streaming rules' priority is not the user's.
  EXPECT_FALSE(TrafficRule(J(R"({"id":"streaming_builtin_Movie_Box","conditions":[{"type":"dscp","value":[1]}],
      "actions":[{"type":"priority"}]})"))
                   .IsUserPriorityRule());
  EXPECT_FALSE(TrafficRule(J(Rule("dscp", "[1]", "bypass"))).IsUserPriorityRule());
  // Rule() writes no id, so a priority rule without one counts as the user's.
  EXPECT_TRUE(TrafficRule(J(Rule("dscp", "[1]", "priority"))).IsUserPriorityRule());
}

// `rule` as the only element of a rule array.
std::string Array(const std::string& type, const std::string& value) { return "[" + Rule(type, value) + "]"; }

// Every place where rule JSON is read gets every JSON type it does not expect. Nothing may
// throw; a value of the wrong type counts as absent.
TEST(TrafficRuleFilterTest, EveryWrongJsonTypeCountsAsAbsent) {
  const std::vector<std::string> all = {"null",  "true", "false", "-1",  "0",  "7",         "2.5",
                                        "\"x\"", "\"\"", "[]",    "[1]", "{}", R"({"a":1})"};
  // Returns the sample values that are not in `allowed`. The comparison is by text, so an allowed
  // value must be spelled just as in the list above, including the quotes of a JSON string.
  // Another spelling would exclude nothing.
  auto except = [&](std::vector<std::string> allowed) {
    std::vector<std::string> wrong;
    for (const std::string& v : all) {
      bool ok = false;
      for (const std::string& a : allowed) ok = ok || a == v;
      if (!ok) wrong.push_back(v);
    }
    return wrong;
  };
  struct Slot {
    const char* what;
    std::string rules;  // "@" stands for the value
    std::string good;   // a value of the right type, which keeps the rule
    // Values to be tried in place of the marker, each of which must leave `rulesKept` rules.
    std::vector<std::string> values;
    size_t rulesKept;
  };
  const std::string pep = R"({"type":"pep"})", dscp1 = R"({"type":"dscp","value":[1]})";
  // The excluded values are those of an acceptable type, even if odd: 2.5 is left out for ports,
  // which cut fractions, but not for DSCP, which refuses them. A negative port stays in as a wrong
  // value. A bad range end costs the whole port pair instead of turning it into a single port, so
  // no rule remains. The last three slots take every sample, because a bad logic, id or
  // description falls back to its default and keeps the rule.
  const std::vector<Slot> slots = {
      {"the rule array", "@", "[" + Rule("dscp", "[1]") + "]", except({"[1]"}), 0},
      {"a rule element", "[@]", Rule("dscp", "[1]"), except({}), 0},
      {"conditions", R"([{"conditions":@,"actions":[{"type":"pep"}]}])", "[" + dscp1 + "]", except({}), 0},
      {"actions", R"([{"conditions":[{"type":"dscp","value":[1]}],"actions":@}])", "[" + pep + "]", except({}), 0},
      {"a condition", R"([{"conditions":[@],"actions":[{"type":"pep"}]}])", dscp1, except({}), 0},
      {"a condition type", R"([{"conditions":[{"type":@,"value":[1]}],"actions":[{"type":"pep"}]}])", "\"dscp\"",
       except({}), 0},
      {"a condition value", R"([{"conditions":[{"type":"dscp","value":@}],"actions":[{"type":"pep"}]}])", "[1]",
       except({"[1]"}), 0},
      {"a port pair", Array("ports", "[@]"), R"({"proto":"tcp","port":1})", except({}), 0},
      {"a proto", Array("ports", R"([{"proto":@,"port":443}])"), "\"tcp\"", except({"\"x\"", "\"\""}), 0},
      {"a port", Array("ports", R"([{"proto":"tcp","port":@}])"), "7", except({"0", "7", "2.5"}), 0},
      {"a range end", Array("ports", R"([{"proto":"tcp","port":443,"portRangeEnd":@}])"), "7",
       except({"0", "7", "2.5"}), 0},
      {"an address", Array("ips", "[@]"), "\"10.0.0.0/8\"", except({}), 0},
      {"a domain", Array("domains", "[@]"), "\"x\"", except({"\"x\"", "\"\""}), 0},
      {"a dscp value", Array("dscp", "[@]"), "7", except({"0", "7"}), 0},
      {"an application", Array("applications", "[@]"), "\"x\"", except({"\"x\""}), 0},
      {"an action", R"([{"conditions":[{"type":"dscp","value":[1]}],"actions":[@]}])", pep, except({}), 0},
      {"an action type", R"([{"conditions":[{"type":"dscp","value":[1]}],"actions":[{"type":@}]}])", "\"pep\"",
       except({}), 0},
      {"the logic", R"([{"conditions_logic":@,"conditions":[{"type":"dscp","value":[1]}],"actions":[{"type":"pep"}]}])",
       "\"AND\"", all, 1},
      {"the id", R"([{"id":@,"conditions":[{"type":"dscp","value":[1]}],"actions":[{"type":"priority"}]}])", "\"x\"",
       all, 1},
      {"the description",
       R"([{"description":@,"conditions":[{"type":"dscp","value":[1]}],"actions":[{"type":"pep"}]}])", "\"x\"", all, 1},
  };
  for (const Slot& slot : slots) {
    std::string goodText = slot.rules;
    goodText.replace(goodText.find('@'), 1, slot.good);
    // Proves that the template works with a good value. Without this, a typing error in a template
    // would also give zero rules, and its wrong-value checks would pass for no reason.
    EXPECT_EQ(TrafficRuleFilter::ParseRules(J(goodText)).size(), 1u) << slot.what << " = " << slot.good;
    for (const std::string& value : slot.values) {
      std::string text = slot.rules;
      // Replaces the first marker only, so a template must contain exactly one.
      text.replace(text.find('@'), 1, value);
      const Json::Value rules = J(text);
      // Declared outside the macro so that the result can still be examined after the assignment.
      std::vector<TrafficRule> parsed;
      ASSERT_NO_THROW(parsed = TrafficRuleFilter::ParseRules(rules)) << slot.what << " = " << value;
      EXPECT_EQ(parsed.size(), slot.rulesKept) << slot.what << " = " << value;
      // Does nothing for slots that keep no rules. That also protects the rules[0] lookups: once a
      // rule has been parsed, the JSON is known to be an array with a first element.
      for (const TrafficRule& rule : parsed) {
        // Holds for the logic slot too, since none of the sample values is the text "AND".
        EXPECT_EQ(rule.logic, TrafficLogic::OR) << slot.what << " = " << value;
        if (!rules[0]["id"].isString()) {
          EXPECT_EQ(rule.id, "") << slot.what << " = " << value;
        }
        if (!rules[0]["description"].isString()) {
          EXPECT_EQ(rule.description, "") << slot.what << " = " << value;
        }
      }
      TrafficRuleFilter filter;
      // Filtering by action takes the JSON itself and looks into the actions before any rule
      // object exists, so it is a second place where a wrong type could throw.
      ASSERT_NO_THROW(filter.SetRules(rules, Actions({A::PEP, A::PRIORITY, A::FIXED_DELAY})))
          << slot.what << " = " << value;
      ASSERT_NO_THROW(TrafficRuleFilter::FilterRulesForActions(rules, Actions({A::PEP}))) << slot.what;
    }
  }
}

// The result is built one action type after another, and a rule is copied once for each of its
// actions that is asked for. The output can therefore be longer than the input and in another
// order.
TEST(TrafficRuleFilterTest, FilterRulesForActionsGroupsByActionType) {
  const Json::Value r1 = J(R"({"id":"R1","conditions":[{"type":"dscp","value":[1]}],"actions":[{"type":"firewall"}]})");
  const Json::Value r2 = J(R"({"id":"R2","conditions":[{"type":"dscp","value":[2]}],
      "actions":[{"type":"bypass"},{"type":"firewall"}]})");
  const Json::Value r3 = J(R"({"id":"R3","conditions":[{"type":"dscp","value":[3]}],
      "actions":[{"type":"firewall"},{"type":"firewall"}]})");
  // A number instead of a rule, actions that are not an array, and action entries without a text
  // type: all have to be passed over.
  const Json::Value junk = J(R"([5,{"id":"J1","actions":"firewall"},{"id":"J2","actions":[{"type":3},"firewall"]}])");

  // Adds a space after every id, the last one included, so the expected texts end in a space.
  auto ids = [](const Json::Value& rules) {
    std::string text;
    for (const Json::Value& rule : rules) text += rule["id"].asString() + " ";
    return text;
  };
  Json::Value rules(Json::arrayValue);
  rules.append(r1);
  rules.append(r2);
  // The bypass group comes first and holds R2; the firewall group follows with R1 and R2 in input
  // order.
  EXPECT_EQ(ids(TrafficRuleFilter::FilterRulesForActions(rules, Actions({A::BYPASS, A::FIREWALL}))), "R2 R1 R2 ");
  EXPECT_EQ(ids(TrafficRuleFilter::FilterRulesForActions(rules, Actions({A::FIREWALL}))), "R1 R2 ");
  EXPECT_EQ(ids(TrafficRuleFilter::FilterRulesForActions(rules, Actions({A::PRIORITY}))), "");
  // An empty set means no filtering: the rules come back unchanged, not as an empty array.
  EXPECT_EQ(TrafficRuleFilter::FilterRulesForActions(rules, TrafficActions()), rules);

  Json::Value withJunk = rules;
  withJunk.append(r3);
  for (const Json::Value& element : junk) withJunk.append(element);
  // R3 lists the firewall action twice and so appears twice.
  EXPECT_EQ(ids(TrafficRuleFilter::FilterRulesForActions(withJunk, Actions({A::FIREWALL}))), "R1 R2 R3 R3 ");

  // Every copy is a rule in effect; matching is unaffected.
  TrafficRuleFilter filter;
  EXPECT_TRUE(filter.SetRules(withJunk, Actions({A::BYPASS, A::FIREWALL})));
  // One copy from the bypass group (R2) and four from the firewall group (R1, R2, R3, R3).
  EXPECT_EQ(filter.GetNumberOfRules(), 5u);
  // DSCP 2 matches both copies of R2. Actions are joined as a set, so the repetition does not
  // show.
  EXPECT_EQ(filter.CheckPacketInfo(MakeInfo({kUdp, "203.0.113.5", 1, "", 2})).Bits(),
            Actions({A::BYPASS, A::FIREWALL}).Bits());
  const auto filtered = TrafficRuleFilter::CreateTrafficFilter(withJunk, Actions({A::BYPASS}));
  EXPECT_EQ(filtered->GetNumberOfRules(), 1u);
  EXPECT_EQ(filtered->rules().at(0).id, "R2");
}

// The return value tells whether the rules in effect changed. Callers can pass the same
// configuration repeatedly and act only on true.
TEST(TrafficRuleFilterTest, SetRulesReportsAnUnchangedSet) {
  // Has to exist before the calls whose messages are checked below.
  brevanto_test::LogCapture logs(rtc::LS_INFO);
  TrafficRuleFilter filter;
  // A fresh filter holds null rules.
  EXPECT_FALSE(filter.SetRules(Json::Value()));
  const Json::Value rules = J("[" + Rule("dscp", "[1]") + "," + Rule("dscp", "[2]", "pep") + "]");
  EXPECT_TRUE(filter.SetRules(rules));
  EXPECT_TRUE(logs.Contains("Setting rules: "));
  EXPECT_EQ(filter.GetNumberOfRules(), 2u);
  // The rules go through text and back, so this is a separate JSON value with equal content. It
  // must count as unchanged, which means comparing by value.
  EXPECT_FALSE(filter.SetRules(J(rules.toStyledString())));
  EXPECT_TRUE(logs.Contains("Rules are unchanged, not updating "));
  EXPECT_EQ(filter.GetNumberOfRules(), 2u);
  EXPECT_EQ(filter.CheckPacketInfo(MakeInfo({kUdp, "203.0.113.5", 1, "", 2})).Bits(), Actions({A::PEP}).Bits());

  // The same rules filtered to other actions are a different set.
  EXPECT_TRUE(filter.SetRules(rules, Actions({A::PEP})));
  // Only the second rule has the wanted action. The repeated call below must then report no
  // change, so the comparison has to take the action filter into account and not just the rules
  // passed in.
  EXPECT_EQ(filter.GetNumberOfRules(), 1u);
  EXPECT_FALSE(filter.SetRules(rules, Actions({A::PEP})));
  // An empty array replaces the earlier rules instead of being ignored, which is how a caller
  // removes them.
  EXPECT_TRUE(filter.SetRules(J("[]")));
  EXPECT_EQ(filter.GetNumberOfRules(), 0u);
  EXPECT_TRUE(filter.CheckPacketInfo(MakeInfo({kUdp, "203.0.113.5", 1, "", 2})).Empty());
}

// The flag is raised by a matching priority rule of the user's. The description is taken from the
// first such rule that has one, and only if the caller's text is still empty.
TEST(TrafficRuleFilterTest, UserPriorityFlagAndDescription) {
  const Json::Value rules = J(R"([
      {"id":"streaming_builtin_Movie","description":"Movie","conditions":[{"type":"dscp","value":[1]}],
       "actions":[{"type":"priority"}]},
      {"id":"u1","conditions":[{"type":"dscp","value":[1]}],"actions":[{"type":"priority"}]},
      {"id":"u2","description":"Mine","conditions":[{"type":"dscp","value":[1,2]}],"actions":[{"type":"priority"}]},
      {"id":"u3","description":"Second","conditions":[{"type":"dscp","value":[1,3]}],"actions":[{"type":"priority"}]},
      {"id":"b","description":"Bypass","conditions":[{"type":"dscp","value":[4]}],"actions":[{"type":"bypass"}]}])");
  TrafficRuleFilter filter;
  filter.SetRules(rules);
  struct Case {
    uint8_t dscp;
    std::string before;
    bool flag;
    std::string description;
  };
  // DSCP 1 matches the first four rules: the built-in one is passed over, u1 raises the flag but
  // has no description, u2 supplies "Mine", and u3 comes too late. DSCP 3 reaches u3 alone. DSCP 4
  // matches the bypass rule, whose description is not reported.
  for (const Case& c : std::vector<Case>{{1, "", true, "Mine"},
                                         {1, "keep", true, "keep"},
                                         {3, "", true, "Second"},
                                         {4, "", false, ""},
                                         {9, "", false, ""}}) {
    bool flag = true;  // starts false whatever the caller had
    std::string description = c.before;
    filter.CheckPacketInfo(MakeInfo({kUdp, "203.0.113.5", 1, "", c.dscp}), flag, &description);
    EXPECT_EQ(flag, c.flag) << int(c.dscp);
    EXPECT_EQ(description, c.description) << int(c.dscp);
    bool flagOnly = false;
    // A null description pointer is allowed when just the flag is wanted. Asking for these extras
    // must not alter the actions returned.
    EXPECT_EQ(filter.CheckPacketInfo(MakeInfo({kUdp, "203.0.113.5", 1, "", c.dscp}), flagOnly, nullptr).Bits(),
              filter.CheckPacketInfo(MakeInfo({kUdp, "203.0.113.5", 1, "", c.dscp})).Bits());
    EXPECT_EQ(flagOnly, c.flag);
  }
  // A built-in streaming rule alone never raises the flag.
  TrafficRuleFilter builtin;
  builtin.SetRules(J("[" + Compact(rules[0]) + "]"));
  bool flag = true;
  std::string description;
  // The priority action itself still applies; it is only not credited to the user. The flag starts
  // as true so that the check below proves it was cleared.
  EXPECT_EQ(builtin.CheckPacketInfo(MakeInfo({kUdp, "203.0.113.5", 1, "", 1}), flag, &description).Bits(),
            Actions({A::PRIORITY}).Bits());
  EXPECT_FALSE(flag);
  EXPECT_EQ(description, "");
}

// A bare packet has its fields read from its own bytes, and some actions are also written back to
// it as flags. Both the returned set and the state of the packet are checked.
TEST(TrafficRuleFilterTest, CheckPacketAppliesTheActionsOfEveryMatch) {
  using namespace brevanto_test;  // NOLINT: the packet builders
  const Json::Value rules = J(R"([
      {"conditions":[{"type":"ports","value":[{"proto":"udp","port":9000,"portRangeEnd":9010}]}],
       "actions":[{"type":"fixed_delay"}]},
      {"conditions":[{"type":"ips","value":["203.0.113.0/24"]}],"actions":[{"type":"verbose_log"},{"type":"pep"}]},
      {"conditions":[{"type":"domains","value":["example.com"]}],"actions":[{"type":"priority"}]},
      {"conditions":[{"type":"dscp","value":[46]}],"actions":[{"type":"bypass"}]},
      {"conditions":[{"type":"applications","value":["browser"]}],"actions":[{"type":"firewall"}]},
      {"conditions":[{"type":"ips","value":["2001:db8::/32"]}],"actions":[{"type":"redundant"}]}])");
  TrafficRuleFilter filter;
  filter.SetRules(rules);

  struct Case {
    const char* what;
    Bytes ip;
    std::string hostname;
    uint32_t flagsBefore;
    TrafficActions expected;
    uint32_t flagsAfter;
    bool verbose;
  };
  IPv4Options elsewhere;
  elsewhere.dst = "198.51.100.1";
  IPv4Options ef = elsewhere;
  // DSCP is the upper six bits of the TOS byte, hence the shift: 46 << 2 is 184.
  ef.tos = 46 << 2;
  // Fixed delay and priority each set a packet flag, and verbose logging shows through its own
  // query while the flags stay 0. Actions such as bypass or redundant are seen only in the return
  // value. The last two rows reuse the packet of the first, so nothing but the flag set beforehand
  // can explain why they match nothing.
  const std::vector<Case> cases = {
      {"port range and address", IPv4(kUdp, Udp(50000, 9005)), "", 0, Actions({A::FIXED_DELAY, A::VERBOSE_LOG, A::PEP}),
       Packet::LATENCY_SENSITIVE_PACKET, true},
      {"address only", IPv4(kTcp, Tcp(50000, 9005, 1, 0, 0x02)), "", 0, Actions({A::VERBOSE_LOG, A::PEP}), 0, true},
      {"host name", IPv4(kTcp, Tcp(50000, 443, 1, 0, 0x02), elsewhere), "www.example.com", 0, Actions({A::PRIORITY}),
       Packet::PRIORITY_PACKET, false},
      {"dscp", IPv4(kUdp, Udp(50000, 53), ef), "", 0, Actions({A::BYPASS}), 0, false},
      {"ipv6 range", IPv6(kUdp, Udp(50000, 1)), "", 0, Actions({A::REDUNDANT}), 0, false},
      {"nothing", IPv4(kUdp, Udp(50000, 1), elsewhere), "", 0, TrafficActions(), 0, false},
      {"compressed data is left alone", IPv4(kUdp, Udp(50000, 9005)), "", Packet::COMPRESSED_PACKET, TrafficActions(),
       Packet::COMPRESSED_PACKET, false},
      {"aggregated data is left alone", IPv4(kUdp, Udp(50000, 9005)), "", Packet::AGGREGATED_PACKET, TrafficActions(),
       Packet::AGGREGATED_PACKET, false},
  };
  for (const Case& c : cases) {
    auto packet = PacketWith(c.ip, c.flagsBefore);
    // The host name is attached to the packet separately and must be there before the check, or
    // the domain rule has nothing to compare.
    packet->SetHostname(c.hostname);
    EXPECT_EQ(filter.CheckPacket(packet.get()).Bits(), c.expected.Bits()) << c.what;
    // An exact comparison, so flags the packet already had must survive and no others may appear.
    EXPECT_EQ(packet->GetFlags(), c.flagsAfter) << c.what;
    EXPECT_EQ(packet->IsVerbosePacket(), c.verbose) << c.what;
  }

  // Applications never match a bare packet; a packet view with the application does.
  TrafficRuleFilter apps;
  apps.SetRules(J(R"([{"conditions":[{"type":"applications","value":["sh"]}],"actions":[{"type":"firewall"}]}])"));
  EXPECT_TRUE(apps.CheckPacket(PacketWith(IPv4(kUdp, Udp(50000, 1))).get()).Empty());
  // The same rule does match once the application is known, so the empty result above comes from
  // the packet lacking that information and not from a broken rule.
  EXPECT_TRUE(apps.rules().at(0).MatchesCondition(MakeInfo({kUdp, "203.0.113.5", 1, "", 0, "/bin/sh"})));
  EXPECT_FALSE(apps.rules().at(0).conditions.at(0).Matches(*PacketWith(IPv4(kUdp, Udp(50000, 1)))));
}

// The filter tests IPv4 ranges with its own inlined arithmetic; it must agree with the range
// type on every prefix length, for packet views and for packets.
TEST(TrafficRuleFilterTest, AddressRangesAgreeWithTheRangeType) {
  using namespace brevanto_test;  // NOLINT: the packet builders
  // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 random(33);
  for (int round = 0; round < 2000; ++round) {
    // The flip mask has exactly one bit set, somewhere in the 32 bits of the address.
    const uint32_t base = random(), flip = 1u << (random() % 32);
    // Runs from 0 to 32 inclusive. Both ends matter: a mask for /0 made by shifting a 32-bit value
    // by 32 would be undefined behaviour, and /32 must accept a single address.
    const int prefix = static_cast<int>(random() % 33);
    // Odd rounds change one bit of the base, so the answer depends on whether that bit is inside
    // the prefix. With bit 8 flipped, /23 still contains the probe but /24 does not. Purely random
    // probes would hardly ever fall inside a long prefix.
    const uint32_t probe = (round % 2) ? base ^ flip : random();
    auto text = [](uint32_t v) {
      return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
             "." + std::to_string(v & 255);
    };
    // The base keeps its random host bits, so an implementation that masks only the probe would
    // fail here.
    const std::string rangeText = text(base) + "/" + std::to_string(prefix);
    const std::optional<IPAddressRange> range = IPAddressRange::FromString(rangeText);
    ASSERT_TRUE(range.has_value()) << rangeText;
    rtc::IPAddress address;
    ASSERT_TRUE(rtc::IPFromString(text(probe), &address));
    // The range type provides the expected answer; the filter is then compared with it along both
    // of its paths.
    const bool expected = range->InRange(address);

    TrafficRuleFilter filter;
    filter.SetRules(J("[" + Rule("ips", "[\"" + rangeText + "\"]") + "]"));
    EXPECT_EQ(!filter.CheckPacketInfo(MakeInfo({kUdp, text(probe), 1})).Empty(), expected)
        << rangeText << " " << text(probe);
    IPv4Options o;
    o.dst = text(probe);
    // Here the address travels through the bytes of a real IPv4 header, which would expose a
    // byte-order difference between the packet path and the view path.
    EXPECT_EQ(!filter.CheckPacket(PacketWith(IPv4(kUdp, Udp(50000, 1), o)).get()).Empty(), expected)
        << rangeText << " " << text(probe);
  }
}

// The search has to cover all rules, not just the first: the address condition is in the second
// one.
TEST(TrafficRuleFilterTest, HasConditionType) {
  TrafficRuleFilter filter;
  filter.SetRules(J("[" + Rule("dscp", "[1]") + "," + Rule("ips", R"(["10.0.0.0/8"])", "pep") + "]"));
  EXPECT_TRUE(filter.HasConditionType(TrafficRuleCondition::DSCP));
  EXPECT_TRUE(filter.HasConditionType(TrafficRuleCondition::IPS));
  EXPECT_FALSE(filter.HasConditionType(TrafficRuleCondition::DOMAINS));
  EXPECT_FALSE(filter.HasConditionType(TrafficRuleCondition::NONE));
}

// Texts come out in the order of rules, conditions and values. Domains and applications produce
// none, and neither do the TCP entry with port 0 and the entry with protocol "ip".
TEST(TrafficRuleFilterTest, MatchTexts) {
  TrafficRuleFilter filter;
  filter.SetRules(J(R"([
      {"conditions":[{"type":"dscp","value":[46,10]},{"type":"ips","value":["10.1.0.0/16","192.0.2.1","2001:db8::/32"]}],
       "actions":[{"type":"firewall"}]},
      {"conditions":[{"type":"ports","value":[{"proto":"udp","port":9000,"portRangeEnd":9010},
          {"proto":"tcp","port":443},{"proto":"tcp","port":500,"portRangeEnd":500},
          {"proto":"tcp","port":600,"portRangeEnd":5},{"proto":"tcp","port":0},{"proto":"ip","port":80}]},
        {"type":"domains","value":["example.com"]},{"type":"applications","value":["sh"]}],
       "actions":[{"type":"bypass"}]}])"));
  // A range is written only if its end lies above its start: 9000 to 9010 becomes 9000:9010, while
  // 500 to 500 and 600 to 5 each shrink to the first port.
  EXPECT_EQ(
      filter.GetIptablesMatchArgs(),
      (std::vector<std::string>{"-m dscp --dscp 46", "-m dscp --dscp 10", "-d 10.1.0.0/16", "-d 192.0.2.1",
                                "-d 2001:db8::/32", "--dport 9000:9010", "--dport 443", "--dport 500", "--dport 600"}));
  EXPECT_EQ(filter.GetNftMatchArgs(),
            (std::vector<std::string>{"ip dscp 46", "ip dscp 10", "ip daddr 10.1.0.0/16", "ip daddr 192.0.2.1",
                                      "ip daddr 2001:db8::/32", "tcp dport 9000-9010", "tcp dport 443", "tcp dport 500",
                                      "tcp dport 600"}));
}

TEST(TrafficRuleFilterTest, NamesAndSets) {
  struct Protocol {
    const char* name;
    uint8_t number;
  };
  // Names are matched by exact case, and an unknown name gives 0, the same number as "ip". The
  // result alone cannot tell the two apart, which is why a rule for "TCP" matches no TCP packet in
  // the table further up.
  for (const Protocol& p : std::vector<Protocol>{{"ip", 0},
                                                 {"ipv4", 0},
                                                 {"icmp", 1},
                                                 {"tcp", 6},
                                                 {"udp", 17},
                                                 {"ipv6", 41},
                                                 {"icmpv6", 58},
                                                 {"UDP", 0},
                                                 {"sctp", 0},
                                                 {"", 0}}) {
    EXPECT_EQ(IPProtocolFromStr(p.name), p.number) << p.name;
  }
  EXPECT_EQ(IPProtocolToStr(17), "udp");
  EXPECT_EQ(IPProtocolToStr(0), "ip");
  EXPECT_EQ(IPProtocolToStr(132), "unknown");

  // Walks through every value of a byte, so an added or renumbered action that has a key fails
  // here until the expected set is updated. The value 8 has no key, and neither has 0.
  for (int value = 0; value < 256; ++value) {
    const auto type = static_cast<A::ActionType>(value);
    const char* key = A::ToActionKey(type);
    const bool named = (value >= 1 && value <= 7) || value == 9;
    // Must end the test on a mismatch, because the key is used as text in the next step and may be
    // null.
    ASSERT_EQ(key != nullptr, named) << value;
    if (named) {
      // The key has to lead back to the same value, so no two actions can share a key.
      EXPECT_EQ(A::ToActionType(key), type) << key;
    }
  }
  EXPECT_EQ(A::ToActionType("Fixed_delay"), A::NONE);
  EXPECT_EQ(A(J(R"({"type":"pep"})")).type, A::PEP);
  // A type that is not text, or an action that is not an object, gives NONE instead of throwing.
  EXPECT_EQ(A(J(R"({"type":["pep"]})")).type, A::NONE);
  EXPECT_EQ(A(J(R"("pep")")).type, A::NONE);

  EXPECT_EQ(TrafficLogic::ToLogicType("AND"), TrafficLogic::AND);
  EXPECT_EQ(TrafficLogic::ToLogicType("OR"), TrafficLogic::OR);
  // Anything that is not recognised falls back to OR, the more permissive way to join conditions.
  EXPECT_EQ(TrafficLogic::ToLogicType("XOR"), TrafficLogic::OR);
  // The keys are C strings, so their text is compared and not their addresses.
  EXPECT_STREQ(TrafficLogic::ToLogicKey(TrafficLogic::AND), "AND");
  EXPECT_STREQ(TrafficLogic::ToLogicKey(TrafficLogic::OR), "OR");
  EXPECT_EQ(TrafficRuleCondition::ToConditionType("applications"), TrafficRuleCondition::APPLICATIONS);
  EXPECT_EQ(TrafficRuleCondition::ToConditionType("Ports"), TrafficRuleCondition::NONE);

  TrafficActions set(A::RESIDENTIAL_PROXY);
  set.SetAction(A::FIXED_DELAY, true);
  set.SetAction(A::PEP, true);
  set.SetAction(A::PEP, false);
  // Each action is one bit of a word, and shifting by more than the word's width is undefined
  // behaviour, so such a value has to be refused before the shift.
  set.SetAction(static_cast<A::ActionType>(200), true);  // past the word: ignored
  std::vector<int> seen;
  set.ForEach([&](A::ActionType type) { seen.push_back(type); });
  // Visits run in ascending order of value, not in order of insertion: residential proxy (9) was
  // added before fixed delay (1). PEP was set and then cleared, and 200 left no trace.
  EXPECT_EQ(seen, (std::vector<int>{1, 9}));
  EXPECT_TRUE(set.HasAction(A::RESIDENTIAL_PROXY));
  EXPECT_FALSE(set.HasAction(A::PEP));
  EXPECT_FALSE(set.Empty());
  set.Clear();
  EXPECT_TRUE(set.Empty());
}

}  // namespace
}  // namespace brevanto::packetfiltering
