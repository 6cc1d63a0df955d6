#include "net/base/dscprules.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <vector>

#include "support/log_capture.h"

namespace brevanto {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

TEST(DscpRulesTest, SettingsArraysFillTheTableOfTheirKey) {
  const Json::Value queues = Parse(R"([
      {"value": 46, "priority": "on", "replication": "auto", "retransmission_attempts": 2},
      {"value": 34, "priority": "off", "replication": "on"},
      {"value": 10, "priority": "auto", "retransmission_attempts": 300},
      {"value": 46, "priority": "off"}
    ])");
  struct Case {
    const char* key;
    DscpRules expected;
  };
  for (const Case& c : std::vector<Case>{{DscpKeys::DSCP_PRIORITY, {{46, 0}, {34, 0}}},
                                         {DscpKeys::DSCP_REPLICATION, {{34, 1}}},
                                         {DscpKeys::DSCP_RETRANSMISSION_ATTEMPTS, {{46, 2}, {10, 44}}},
                                         {"something else", {}}}) {
    DscpRules table = {{1, 1}};
    processDscpRules(c.key, queues, table);
    EXPECT_EQ(table, c.expected) << c.key;
  }

  DscpRules tags;
  processDscpRules(DscpKeys::DSCP_MONITORING_TAGS, Parse(R"([8, 46, -1, "12", 300])"), tags);
  EXPECT_EQ(tags, (DscpRules{{8, 1}, {46, 1}, {44, 1}}));
}

TEST(DscpRulesTest, InvalidRulesAreLoggedAndSkipped) {
  brevanto_test::LogCapture log(rtc::LS_ERROR);
  DscpRules table;
  processDscpRules(DscpKeys::DSCP_PRIORITY, Parse(R"([
      {"priority": "on"},
      {"value": "x", "priority": "on"},
      {"value": -4, "priority": "on"},
      {"value": 8, "priority": 1},
      12,
      {"value": 8, "replication": "on"},
      {"value": 18, "priority": "on"}
    ])"), table);
  EXPECT_EQ(table, (DscpRules{{18, 1}}));
  EXPECT_EQ(log.Count("invalid DSCP rule "), 4u);

  log.Clear();
  processDscpRules(DscpKeys::DSCP_REPLICATION, Parse(R"([{"value": 8}])"), table);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(log.Count("invalid DSCP rule "), 0u) << "a rule without the key is skipped silently";

  processDscpRules(DscpKeys::DSCP_RETRANSMISSION_ATTEMPTS, Parse(R"([{"value": 8, "retransmission_attempts": "2"}])"),
                   table);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(log.Count("invalid DSCP rule "), 1u);

  for (const char* text : {"{}", "[]", "null", "\"on\""}) {
    table = {{1, 1}};
    processDscpRules(DscpKeys::DSCP_PRIORITY, Parse(text), table);
    EXPECT_TRUE(table.empty()) << text;
  }
}

TEST(DscpRulesTest, BlocksRoundTrip) {
  const DscpRules rules = {{46, 1}, {34, 0}, {10, 3}};
  uint8_t buffer[64];
  const size_t length = convertDscpRulesToData(DSCP_RULE_RETRANSMISSION, rules, buffer, sizeof(buffer));
  ASSERT_EQ(length, 8u);
  EXPECT_EQ(buffer[0], 3);
  EXPECT_EQ(buffer[1], 3);
  EXPECT_EQ(getDscpRuleEndOffset(buffer, length), 8u);
  DscpRules read;
  EXPECT_EQ(convertDataToDscpRules(buffer, length, read), DSCP_RULE_RETRANSMISSION);
  EXPECT_EQ(read, rules);

  EXPECT_EQ(convertDscpRulesToData(DSCP_RULE_MONITORING_TAGS, {}, buffer, sizeof(buffer)), 2u);
  EXPECT_EQ(buffer[0], 4);
  EXPECT_EQ(buffer[1], 0);
}

TEST(DscpRulesTest, BlockWritesWhatFits) {
  DscpRules many;
  for (int d = 0; d < 64; ++d) many[static_cast<uint8_t>(d)] = 1;
  uint8_t small[7];
  EXPECT_EQ(convertDscpRulesToData(DSCP_RULE_REPLICATION, many, small, sizeof(small)), 6u);
  EXPECT_EQ(small[1], 2);

  DscpRules all;
  for (int d = 0; d < 256; ++d) all[static_cast<uint8_t>(d)] = 0;
  std::vector<uint8_t> big(1024);
  EXPECT_EQ(convertDscpRulesToData(DSCP_RULE_REPLICATION, all, big.data(), big.size()), 512u) << "at most 255 pairs";
  EXPECT_EQ(big[1], 255);
  EXPECT_EQ(convertDscpRulesToData(DSCP_RULE_REPLICATION, all, big.data(), 1), 0u);
}

TEST(DscpRulesTest, BadOrShortBlocks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    DscpRuleType type;
    DscpRules table;
  };
  for (const Case& c : std::vector<Case>{
           {"type 5", {5, 1, 46, 1}, DSCP_RULE_NONE, {}},
           {"type 0", {0, 1, 46, 1}, DSCP_RULE_NONE, {}},
           {"one byte", {1}, DSCP_RULE_NONE, {}},
           {"type 2 is read", {2, 1, 46, 1}, DSCP_RULE_PRIORITY, {{46, 1}}},
           {"no pairs", {1, 0, 46, 1}, DSCP_RULE_REPLICATION, {}},
           {"three bytes", {3, 1, 46}, DSCP_RULE_RETRANSMISSION, {}},
           {"three pairs announced, two present", {3, 3, 46, 2, 10, 1}, DSCP_RULE_RETRANSMISSION, {{46, 2}, {10, 1}}},
           {"half a pair at the end", {3, 3, 46, 2, 10}, DSCP_RULE_RETRANSMISSION, {{46, 2}}},
           {"a repeated DSCP keeps its last value", {1, 2, 46, 1, 46, 0}, DSCP_RULE_REPLICATION, {{46, 0}}}}) {
    DscpRules table = {{9, 9}};
    EXPECT_EQ(convertDataToDscpRules(c.block.data(), c.block.size(), table), c.type) << c.name;
    EXPECT_EQ(table, c.table) << c.name;
  }
  const uint8_t block[] = {3, 7};
  EXPECT_EQ(getDscpRuleEndOffset(block, 2), 16u);
  EXPECT_EQ(getDscpRuleEndOffset(block, 1), 0u);
}

}  // namespace
}  // namespace brevanto
