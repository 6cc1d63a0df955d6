// Rule-set maintenance: change lists against stored rules, merging, rule construction and the
// built-in rules.

#include "packetfiltering/traffic_rule_maintenance.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "packetfiltering/traffic_rule_filter.h"
#include "packetfiltering/traffic_rule_test_support.h"
#include "support/log_capture.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::Compact;
using brevanto_test::InfoSpec;
using brevanto_test::J;
using brevanto_test::MakeInfo;

// Stored rules the cases start from.
const char kA[] =
    R"({"id":"a","description":"A","conditions":[{"type":"ports","value":[{"proto":"udp","port":1},
       {"proto":"tcp","port":2}]},{"type":"domains","value":["x.com","y.com"]}],"actions":[{"type":"fixed_delay"}]})";
const char kB[] = R"({"id":"b","conditions":[{"type":"dscp","value":[1]}],"actions":[{"type":"pep"}]})";

std::string List(std::initializer_list<std::string> items) {
  std::string text = "[";
  for (const std::string& item : items) text += (text.size() > 1 ? "," : "") + item;
  return text + "]";
}

TEST(TrafficRuleMaintenanceTest, ChangeListsAgainstStoredRules) {
  const std::string ab = List({kA, kB});
  const std::string aPortsTcpOnly =
      R"({"id":"a","description":"A","conditions":[{"type":"ports","value":[{"proto":"tcp","port":2}]},
         {"type":"domains","value":["x.com","y.com"]}],"actions":[{"type":"fixed_delay"}]})";
  const std::string aNoPorts =
      R"({"id":"a","description":"A","conditions":[{"type":"ports","value":[]},
         {"type":"domains","value":["x.com","y.com"]}],"actions":[{"type":"fixed_delay"}]})";
  const std::string aMerged =
      R"({"id":"a","description":"A","conditions":[{"type":"ports","value":[{"proto":"udp","port":1},
         {"proto":"tcp","port":2}]},{"type":"domains","value":["x.com","y.com","z.com"]},{"type":"dscp","value":[5]}],
         "actions":[{"type":"fixed_delay"},{"type":"priority"}]})";
  const std::string c = R"({"id":"c","conditions":[{"type":"dscp","value":[3]}],"actions":[{"type":"bypass"}]})";
  const std::string cChange =
      R"({"id":"c","change":"update","conditions":[{"type":"dscp","value":[3]}],"actions":[{"type":"bypass"}]})";
  const std::string newB = R"({"id":"b","description":"new","conditions":[{"type":"dscp","value":[9]}],
      "actions":[{"type":"firewall"}]})";

  auto withChange = [](std::string rule, const std::string& change) {
    rule.insert(1, R"("change":)" + change + ",");
    return rule;
  };

  struct Case {
    const char* what;
    std::string current;
    std::string changes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"changes that are no array", ab, R"({"id":"a","change":"remove"})", ab},
      {"changes that are text", ab, R"("remove")", ab},
      {"current that is no array", R"({"id":"a"})", List({c}), List({c})},
      {"non-object change", ab, "[5,null]", ab},
      {"no id, even to remove", ab, R"([{"change":"remove"}])", ab},
      {"an id that is no text", ab, R"([{"id":["a"],"change":"remove"},{"id":7,"change":"remove"}])", ab},
      {"remove a rule", ab, R"([{"id":"a","change":"remove"}])", List({kB})},
      {"remove only the first copy", List({kA, R"({"id":"a","description":"second"})", kB}),
       R"([{"id":"a","change":"remove"}])", List({R"({"id":"a","description":"second"})", kB})},
      {"remove a missing id", ab, R"([{"id":"z","change":"remove"}])", ab},
      {"remove one pair", ab,
       R"([{"id":"a","change":"remove","conditions":[{"type":"ports","value":[{"proto":"udp","port":1}]}]}])",
       List({aPortsTcpOnly, kB})},
      {"remove every pair keeps the rule", ab,
       R"([{"id":"a","change":"remove","conditions":[{"type":"ports","value":[{"port":2,"proto":"tcp"},
          {"proto":"udp","port":1}]}]}])",
       List({aNoPorts, kB})},
      {"remove values of a type the rule lacks", ab,
       R"([{"id":"a","change":"remove","conditions":[{"type":"dscp","value":[1]}]}])", ab},
      {"remove with an empty condition list removes the rule", ab, R"([{"id":"a","change":"remove","conditions":[]}])",
       List({kB})},
      {"remove values from a rule without conditions removes it", List({R"({"id":"a"})", kB}),
       R"([{"id":"a","change":"remove","conditions":[{"type":"dscp","value":[1]}]}])", List({kB})},
      {"update merges conditions and actions", ab,
       R"([{"id":"a","change":"update","description":"","conditions":[{"type":"domains","value":["y.com","z.com"]},
          {"type":"dscp","value":[5]}],"actions":[{"type":"priority"},{"type":"fixed_delay"}]}])",
       List({aMerged, kB})},
      {"update replaces a non-empty description", ab, R"([{"id":"b","change":"update","description":"Bee"}])",
       List({kA, R"({"id":"b","description":"Bee","conditions":[{"type":"dscp","value":[1]}],
                     "actions":[{"type":"pep"}]})"})},
      {"update takes values for an emptied condition", List({aNoPorts}),
       R"([{"id":"a","change":"update","conditions":[{"type":"ports","value":[{"proto":"udp","port":7}]}]}])",
       List({R"({"id":"a","description":"A","conditions":[{"type":"ports","value":[{"proto":"udp","port":7}]},
           {"type":"domains","value":["x.com","y.com"]}],"actions":[{"type":"fixed_delay"}]})"})},
      {"update of a missing id adds it without its change key", ab, List({cChange}), List({kA, kB, c})},
      {"update gives a rule without lists empty ones", List({R"({"id":"a"})"}), R"([{"id":"a","change":"update"}])",
       List({R"({"id":"a","conditions":[],"actions":[]})"})},
      {"replace", ab, List({withChange(newB, R"("replace")")}), List({kA, newB})},
      {"no change key replaces", ab, List({newB}), List({kA, newB})},
      {"Replace in capitals replaces", ab, List({withChange(newB, R"("Replace")")}), List({kA, newB})},
      {"a change that is no text replaces", ab, List({withChange(newB, "[\"remove\"]")}), List({kA, newB})},
      {"a change that is an object replaces", ab, List({withChange(newB, R"({"remove":1})")}), List({kA, newB})},
      {"a change that is a number replaces", ab, List({withChange(newB, "3")}), List({kA, newB})},
      {"replace of a missing id appends", ab, List({withChange(c, R"("anything")")}), List({kA, kB, c})},
      {"changes apply in order", ab,
       List({R"({"id":"a","change":"remove"})", withChange(c, R"("replace")"), R"({"id":"c","change":"remove"})"}),
       List({kB})},
  };
  for (const Case& k : cases) {
    Json::Value result;
    ASSERT_NO_THROW(result = UpdateTrafficRules(J(k.current), J(k.changes))) << k.what;
    EXPECT_EQ(result, J(k.expected)) << k.what << "\n  got " << Compact(result);
  }
}

TEST(TrafficRuleMaintenanceTest, MalformedChangesAreLogged) {
  brevanto_test::LogCapture logs(rtc::LS_ERROR);
  UpdateTrafficRules(J("[]"), J("{}"));
  EXPECT_TRUE(logs.Contains("New rules are not an array, returning original: "));
  UpdateTrafficRules(J("[]"), J("[5]"));
  EXPECT_TRUE(logs.Contains("Ignoring non-object traffic rule: 5"));
  UpdateTrafficRules(J("[]"), J(R"([{"change":"remove"}])"));
  EXPECT_TRUE(logs.Contains("Ignoring traffic rule without an ID: "));
}

// Every JSON type where the change list or the stored rules hold something else. Nothing
// may throw.
TEST(TrafficRuleMaintenanceTest, WrongJsonTypesNeverThrow) {
  const std::vector<std::string> values = {
      "null", "true", "-1", "2.5",        "\"x\"",           "\"\"",
      "[]",   "[1]",  "{}", R"({"a":1})", R"([{"type":1}])", R"([{"type":"dscp","value":5}])"};
  const std::vector<std::string> templates = {
      "@",
      "[@]",
      R"([{"id":@,"change":"remove"}])",
      R"([{"id":"a","change":@}])",
      R"([{"id":"a","change":"remove","conditions":@}])",
      R"([{"id":"a","change":"remove","conditions":[@]}])",
      R"([{"id":"a","change":"remove","conditions":[{"type":@,"value":[{"proto":"udp","port":1}]}]}])",
      R"([{"id":"a","change":"remove","conditions":[{"type":"ports","value":@}]}])",
      R"([{"id":"a","change":"update","conditions":@,"actions":@}])",
      R"([{"id":"a","change":"update","conditions":[@],"actions":[@]}])",
      R"([{"id":"a","change":"update","conditions":[{"type":@,"value":["z"]}]}])",
      R"([{"id":"a","change":"update","conditions":[{"type":"domains","value":@}]}])",
      R"([{"id":"a","change":"update","description":@}])",
      R"([{"id":"b","change":"update","conditions":[{"type":"dscp","value":[7]}]}])",
  };
  // Stored rules whose parts are of the wrong type too.
  const std::vector<std::string> stored = {
      List({kA}),
      "@",
      "[@]",
      R"([{"id":"a","conditions":@,"actions":@}])",
      R"([{"id":"a","conditions":[@],"actions":[@]}])",
      R"([{"id":"a","conditions":[{"type":"ports","value":@}]},{"id":"b","conditions":[{"type":"dscp","value":@}]}])",
  };
  auto fill = [](std::string text, const std::string& value) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + value.size())) {
      text.replace(at, 1, value);
    }
    return text;
  };
  for (const std::string& current : stored) {
    for (const std::string& changes : templates) {
      for (const std::string& value : values) {
        const Json::Value currentJson = J(fill(current, value));
        const Json::Value changesJson = J(fill(changes, value));
        Json::Value result;
        ASSERT_NO_THROW(result = UpdateTrafficRules(currentJson, changesJson))
            << fill(current, value) << " / " << fill(changes, value);
        Json::Value rules = result;
        ASSERT_NO_THROW(BackfillDefaultTrafficRuleDescriptions(rules)) << Compact(result);
        ASSERT_NO_THROW(TrafficRuleFilter::ParseRules(rules)) << Compact(result);
      }
    }
  }
}

TEST(TrafficRuleMaintenanceTest, MergeRuleElements) {
  struct Case {
    const char* what;
    std::string target;
    std::string source;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"target no array", R"({"type":"dscp"})", "[]", "[]"},
      {"source no array", R"([{"type":"dscp","value":[1]}])", R"({"type":"dscp","value":[2]})",
       R"([{"type":"dscp","value":[1]}])"},
      {"values joined without duplicates", R"([{"type":"dscp","value":[1,2]}])", R"([{"type":"dscp","value":[2,3,3]}])",
       R"([{"type":"dscp","value":[1,2,3]}])"},
      {"first element of the type takes them", R"([{"type":"dscp","value":[1]},{"type":"dscp","value":[5]}])",
       R"([{"type":"dscp","value":[2]}])", R"([{"type":"dscp","value":[1,2]},{"type":"dscp","value":[5]}])"},
      {"empty target values are replaced", R"([{"type":"dscp","value":[]}])", R"([{"type":"dscp","value":[4]}])",
       R"([{"type":"dscp","value":[4]}])"},
      {"target values of another JSON type are replaced", R"([{"type":"dscp","value":"x"}])",
       R"([{"type":"dscp","value":[4]}])", R"([{"type":"dscp","value":[4]}])"},
      {"empty source values change nothing", R"([{"type":"dscp","value":[1]}])", R"([{"type":"dscp","value":[]}])",
       R"([{"type":"dscp","value":[1]}])"},
      {"new type appended whole", R"([{"type":"dscp","value":[1]}])", R"([{"type":"ips","value":["1.2.3.4"]}])",
       R"([{"type":"dscp","value":[1]},{"type":"ips","value":["1.2.3.4"]}])"},
      {"elements without a text type are ignored", "[]", R"([{"value":[1]},{"type":5,"value":[1]},3])", "[]"},
      {"actions merge by type", R"([{"type":"pep"}])", R"([{"type":"pep"},{"type":"bypass"}])",
       R"([{"type":"pep"},{"type":"bypass"}])"},
  };
  for (const Case& c : cases) {
    Json::Value target = J(c.target);
    MergeRuleElementsJson(target, J(c.source));
    EXPECT_EQ(target, J(c.expected)) << c.what << "\n  got " << Compact(target);
  }
  // One array merged into itself stays as it was.
  Json::Value same = J(R"([{"type":"dscp","value":[1]}])");
  MergeRuleElementsJson(same, same);
  EXPECT_EQ(same, J(R"([{"type":"dscp","value":[1]}])"));
}

TEST(TrafficRuleMaintenanceTest, CreateRuleJson) {
  EXPECT_EQ(CreateRuleJson("ports", J(R"([{"proto":"tcp","port":443}])"), "bypass"),
            J(R"({"actions":[{"type":"bypass"}],"conditions":[{"type":"ports","value":[{"proto":"tcp","port":443}]}],
                  "conditions_logic":"OR"})"));
  EXPECT_EQ(CreateRuleJson("dscp", "AND", J("[46]"), "priority"),
            J(R"({"actions":[{"type":"priority"}],"conditions":[{"type":"dscp","value":[46]}],
                  "conditions_logic":"AND"})"));
}

TEST(TrafficRuleMaintenanceTest, DefaultRuleAndBackfill) {
  const Json::Value defaults = GetDefaultTrafficRules();
  EXPECT_EQ(defaults, J(R"([{"id":"fixed_delay_ports","description":"Default fixed-delay ports",
      "conditions_logic":"OR","actions":[{"type":"fixed_delay"}],
      "conditions":[{"type":"ports","value":[{"proto":"udp","port":9000,"portRangeEnd":9010}]}]}])"));
  TrafficRuleFilter filter;
  filter.SetRules(defaults);
  EXPECT_EQ(filter.GetNumberOfRules(), 1u);
  EXPECT_TRUE(
      filter.CheckPacketInfo(MakeInfo(InfoSpec{17, "203.0.113.5", 9005})).HasAction(TrafficRuleAction::FIXED_DELAY));

  struct Case {
    const char* what;
    std::string rules;
    std::string expected;
  };
  const std::string restored = R"({"id":"fixed_delay_ports","description":"Default fixed-delay ports"})";
  const std::vector<Case> cases = {
      {"empty description", R"([{"id":"fixed_delay_ports","description":""}])", "[" + restored + "]"},
      {"no description", R"([{"id":"fixed_delay_ports"}])", "[" + restored + "]"},
      {"description of another type", R"([{"id":"fixed_delay_ports","description":5}])", "[" + restored + "]"},
      {"every copy", R"([{"id":"fixed_delay_ports"},{"id":"fixed_delay_ports","description":[]}])",
       "[" + restored + "," + restored + "]"},
      {"a stored description stays", R"([{"id":"fixed_delay_ports","description":"mine"}])",
       R"([{"id":"fixed_delay_ports","description":"mine"}])"},
      {"the old shipped description stays too", R"([{"id":"fixed_delay_ports","description":"Old text"}])",
       R"([{"id":"fixed_delay_ports","description":"Old text"}])"},
      {"other rules untouched", R"([{"id":"fixed_delay_ips"},5,"x",{"description":""}])",
       R"([{"id":"fixed_delay_ips"},5,"x",{"description":""}])"},
      {"no array", R"({"id":"fixed_delay_ports"})", R"({"id":"fixed_delay_ports"})"},
  };
  for (const Case& c : cases) {
    Json::Value rules = J(c.rules);
    BackfillDefaultTrafficRuleDescriptions(rules);
    EXPECT_EQ(rules, J(c.expected)) << c.what << "\n  got " << Compact(rules);
  }
}

TEST(TrafficRuleMaintenanceTest, StreamingRules) {
  const std::map<std::string, std::vector<std::string>> services = {
      {"Movie Box", {"a.moviebox.example", "b.moviebox.example"}},
      {"Shop", {"video.shop.example"}},
      {"Local", {"localhost"}},
      {"Two", {"shop.example"}},
      {"Empty", {}},
  };
  const Json::Value changes = GetDefaultStreamingRules(services);
  ASSERT_EQ(changes.size(), 5u);
  struct Expect {
    const char* id;
    const char* description;
    size_t domains;
  };
  // In the map's key order.
  const std::vector<Expect> expected = {{"streaming_builtin_Empty", "Empty", 0},
                                        {"streaming_builtin_Local", "localhost", 1},
                                        {"streaming_builtin_Movie_Box", "Movie Box", 2},
                                        {"streaming_builtin_Shop", "shop.example", 1},
                                        {"streaming_builtin_Two", "shop.example", 1}};
  for (Json::ArrayIndex i = 0; i < changes.size(); ++i) {
    const Json::Value& rule = changes[i];
    EXPECT_EQ(rule["id"].asString(), expected[i].id);
    EXPECT_EQ(rule["description"].asString(), expected[i].description) << expected[i].id;
    EXPECT_EQ(rule["change"].asString(), "replace");
    EXPECT_EQ(rule["conditions_logic"].asString(), "OR");
    EXPECT_EQ(rule["actions"], J(R"([{"type":"priority"}])"));
    EXPECT_EQ(rule["conditions"][0]["type"].asString(), "domains");
    EXPECT_EQ(rule["conditions"][0]["value"].size(), expected[i].domains);
  }
  EXPECT_EQ(changes[2]["conditions"][0]["value"], J(R"(["a.moviebox.example","b.moviebox.example"])"));

  // Applied to stored rules they are added once, without their change keys, and stay built-in.
  const Json::Value once = UpdateTrafficRules(GetDefaultTrafficRules(), changes);
  EXPECT_EQ(UpdateTrafficRules(once, changes), once);
  ASSERT_EQ(once.size(), 6u);
  for (const Json::Value& rule : once) EXPECT_FALSE(rule.isMember("change")) << Compact(rule);
  TrafficRuleFilter filter;
  filter.SetRules(once, TrafficActions(TrafficRuleAction::PRIORITY));
  EXPECT_EQ(filter.GetNumberOfRules(), 4u);  // the service without domains has no condition
  bool userPriority = true;
  std::string description;
  EXPECT_TRUE(
      filter
          .CheckPacketInfo(MakeInfo(InfoSpec{6, "203.0.113.5", 443, "a.moviebox.example"}), userPriority, &description)
          .HasAction(TrafficRuleAction::PRIORITY));
  EXPECT_FALSE(userPriority);
}

}  // namespace
}  // namespace brevanto::packetfiltering
