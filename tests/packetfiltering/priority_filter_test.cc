// The priority filter: DSCP settings, built-in real-time ports, flows the classifier marked,
// priority rules and the release path.

#include "base/inner_ip.h"
#include "packetfiltering/priority_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packetfiltering/dnscache.h"
#include "packetfiltering/filter_test_support.h"
#include "packetfiltering/traffic_rule_test_support.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::InfoSpec;
using brevanto_test::J;
using brevanto_test::MakeInfo;

using ipproto::kIcmp;
using ipproto::kTcp;
using ipproto::kUdp;

const char kNoRules[] = "[]";
const char kUserRule[] = R"([{"id":"mine","description":"Calls","conditions":[{"type":"domains",
    "value":["example.com"]}],"actions":[{"type":"priority"}]}])";
const char kBuiltinRule[] = R"([{"id":"streaming_builtin_video","description":"Video","conditions":[{"type":"domains",
    "value":["example.com"]}],"actions":[{"type":"priority"}]}])";
const char kDelayRule[] = R"([{"conditions":[{"type":"domains","value":["example.com"]}],
    "actions":[{"type":"fixed_delay"}]}])";

struct Flow {
  InfoSpec spec;
  uint16_t localPort = 50000;
  bool incoming = false;
  bool fin = false;
  bool rst = false;
};

PacketInformation MakeFlow(const Flow& flow) {
  PacketInformation info = MakeInfo(flow.spec);
  info.localPort = htons(flow.localPort);
  info.incoming = flow.incoming;
  info.tcpFin = flow.fin;
  info.tcpRst = flow.rst;
  return info;
}

// The key the classifier marks a flow with: its computed flow id.
uint64_t KeyOf(const Flow& flow) { return MakeFlow(flow).getFlowIdUInt(); }

TEST(PriorityFilterTest, Decisions) {
  const Flow marked{{kTcp, "203.0.113.5", 8080}};
  struct Case {
    const char* what;
    PriorityFilter::DscpRules dscp;
    std::string rules;
    bool markFlow;  // the classifier marked `marked` as priority
    Flow flow;
    bool priority;
    bool userRule{};
    std::string description{};
  };
  const std::vector<Case> cases = {
      // DSCP settings come first.
      {"DSCP set to 0 beats a real-time port", {{46, 0}}, kNoRules, false, {{kTcp, "203.0.113.5", 1935, "", 46}},
       false},
      {"DSCP set to 1 on any port", {{46, 1}}, kNoRules, false, {{kTcp, "203.0.113.5", 80, "", 46}}, true},
      {"DSCP without a setting goes on", {{34, 1}}, kNoRules, false, {{kTcp, "203.0.113.5", 80, "", 46}}, false},
      {"DSCP 0 never asks the settings", {{0, 1}}, kNoRules, false, {{kTcp, "203.0.113.5", 80}}, false},
      {"DSCP 0 goes on to the ports", {{0, 0}}, kNoRules, false, {{kTcp, "203.0.113.5", 1935}}, true},
      // Built-in real-time ports.
      {"TCP 1935", {}, kNoRules, false, {{kTcp, "203.0.113.5", 1935}}, true},
      {"UDP 1935", {}, kNoRules, false, {{kUdp, "203.0.113.5", 1935}}, false},
      {"UDP 9000", {}, kNoRules, false, {{kUdp, "203.0.113.5", 9000}}, true},
      {"UDP 9005", {}, kNoRules, false, {{kUdp, "203.0.113.5", 9005}}, true},
      {"UDP 9010", {}, kNoRules, false, {{kUdp, "203.0.113.5", 9010}}, true},
      {"UDP 8999", {}, kNoRules, false, {{kUdp, "203.0.113.5", 8999}}, false},
      {"UDP 9011", {}, kNoRules, false, {{kUdp, "203.0.113.5", 9011}}, false},
      {"TCP 9005", {}, kNoRules, false, {{kTcp, "203.0.113.5", 9005}}, false},
      {"TCP 5900", {}, kNoRules, false, {{kTcp, "203.0.113.5", 5900}}, true},
      {"TCP 5901", {}, kNoRules, false, {{kTcp, "203.0.113.5", 5901}}, true},
      {"TCP 5902", {}, kNoRules, false, {{kTcp, "203.0.113.5", 5902}}, false},
      {"UDP 5900", {}, kNoRules, false, {{kUdp, "203.0.113.5", 5900}}, false},
      {"TCP 3389", {}, kNoRules, false, {{kTcp, "203.0.113.5", 3389}}, true},
      {"UDP 3389", {}, kNoRules, false, {{kUdp, "2001:db8::5", 3389}}, true},
      {"UDP 5201", {}, kNoRules, false, {{kUdp, "203.0.113.5", 5201}}, true},
      {"UDP 5004", {}, kNoRules, false, {{kUdp, "203.0.113.5", 5004}}, true},
      {"TCP 5201", {}, kNoRules, false, {{kTcp, "203.0.113.5", 5201}}, false},
      {"a local port does not count", {}, kNoRules, false, {{kTcp, "203.0.113.5", 80}, 1935}, false},
      {"ICMP", {}, kNoRules, false, {{kIcmp, "203.0.113.5"}}, false},
      // Marked flows.
      {"a marked flow", {}, kNoRules, true, marked, true},
      {"a marked flow's incoming packet", {}, kNoRules, true, {marked.spec, marked.localPort, true}, false},
      {"a marked flow's FIN", {}, kNoRules, true, {marked.spec, marked.localPort, false, true}, false},
      {"a marked flow's RST", {}, kNoRules, true, {marked.spec, marked.localPort, false, false, true}, false},
      {"another local port", {}, kNoRules, true, {marked.spec, 50001}, false},
      {"an unmarked flow", {}, kNoRules, false, marked, false},
      // Priority rules.
      {"a user rule", {}, kUserRule, false, {{kTcp, "203.0.113.5", 443, "video.example.com"}}, true, true, "Calls"},
      {"a built-in streaming rule", {}, kBuiltinRule, false, {{kTcp, "203.0.113.5", 443, "video.example.com"}}, true,
       false, ""},
      {"a rule without the priority action", {}, kDelayRule, false, {{kTcp, "203.0.113.5", 443, "example.com"}},
       false},
      {"a rule that does not match", {}, kUserRule, false, {{kTcp, "203.0.113.5", 443, "example.org"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SniffedDnsCache cache;
    PriorityFilter filter(cache);
    filter.setDscpRules(c.dscp);
    filter.setUserSettings(J("{}"), J(c.rules));
    if (c.markFlow) filter.setPriority(KeyOf(marked));
    bool userRule = true;  // cleared by every answer
    std::string description{};
    EXPECT_EQ(filter.shouldPrioritize(MakeFlow(c.flow), false, userRule, &description), c.priority);
    EXPECT_EQ(userRule, c.userRule);
    EXPECT_EQ(description, c.description);
    EXPECT_EQ(filter.shouldPrioritize(MakeFlow(c.flow), false), c.priority);
  }
}

TEST(PriorityFilterTest, ARuleHitRecordsTheDomainOfTheAddress) {
  SniffedDnsCache cache;
  PriorityFilter filter(cache);
  filter.setUserSettings(J("{}"), J(kUserRule));
  ASSERT_TRUE(filter.shouldPrioritize(MakeInfo({kTcp, "203.0.113.5", 443, "video.example.com"}), false));
  EXPECT_EQ(brevanto_test::DomainsOf(cache, "203.0.113.5"), std::vector<std::string>{"video.example.com"});
  // A port answer records nothing.
  ASSERT_TRUE(filter.shouldPrioritize(MakeInfo({kTcp, "203.0.113.6", 1935, "live.example.com"}), false));
  EXPECT_EQ(brevanto_test::DomainsOf(cache, "203.0.113.6"), std::vector<std::string>{});
}

TEST(PriorityFilterTest, WithoutRulesOnlyPortsDscpAndMarksCount) {
  SniffedDnsCache cache;
  PriorityFilter filter(cache);
  EXPECT_FALSE(filter.shouldPrioritize(MakeInfo({kTcp, "203.0.113.5", 443, "example.com"}), false));
  EXPECT_TRUE(filter.shouldPrioritize(MakeInfo({kTcp, "203.0.113.5", 3389}), false));
  filter.setUserSettings(J("{}"), J(kUserRule));
  EXPECT_TRUE(filter.shouldPrioritize(MakeInfo({kTcp, "203.0.113.5", 443, "example.com"}), false));
  filter.setUserSettings(J("{}"), J(kNoRules));
  EXPECT_FALSE(filter.shouldPrioritize(MakeInfo({kTcp, "203.0.113.5", 443, "example.com"}), false));
}

TEST(PriorityFilterTest, MarksAndTheReleasePath) {
  SniffedDnsCache cache;
  PriorityFilter filter(cache);
  const Flow flow{{kTcp, "203.0.113.5", 8080}};
  const uint64_t key = KeyOf(flow);
  filter.setPriority(key);
  filter.setPriority(key);
  EXPECT_TRUE(filter.isPriority(key));
  EXPECT_FALSE(filter.isPriority(key + 1));
  EXPECT_TRUE(filter.shouldPrioritize(MakeFlow(flow), false));

  // Release removes the mark named by the view's given flow id and answers false, whatever
  // else would make the flow priority.
  PacketInformation release = MakeFlow({{kTcp, "203.0.113.5", 3389}});
  release.flowId = key;
  bool userRule = true;
  EXPECT_FALSE(filter.shouldPrioritize(release, true, userRule, nullptr));
  EXPECT_FALSE(userRule);
  EXPECT_FALSE(filter.isPriority(key));
  EXPECT_FALSE(filter.shouldPrioritize(MakeFlow(flow), false));

  filter.setPriority(key);
  filter.removePriority(key);
  filter.removePriority(key);
  EXPECT_FALSE(filter.isPriority(key));
}

}  // namespace
}  // namespace brevanto::packetfiltering
