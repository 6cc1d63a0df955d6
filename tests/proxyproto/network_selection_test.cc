// Which adapter a proxied flow leaves through, and what happens when the best adapter changes.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "proxyproto/net/network_manager.h"
#include "support/log_capture.h"
#include "tests/proxyproto/network_selection_test_support.h"

namespace proxyproto::net {
namespace {

using proxyproto_test::Adapter;
using proxyproto_test::Destination;
using proxyproto_test::Ip;

constexpr RoutingMode kSingle = ROUTING_SINGLE;
constexpr RoutingMode kFailover = ROUTING_FAILOVER;
constexpr RoutingMode kRoundRobin = ROUTING_ROUND_ROBIN;

class NetworkChoiceTest : public proxyproto_test::NetworkSelectionTest {};

TEST_F(NetworkChoiceTest, AdapterForEachDestination) {
  // A: 10.1.0.5/24 ALWAYS; B: 192.168.1.5/24 SECONDARY; C: IPv6 2001:db8:1::5/64 ALWAYS;
  // D: 10.4.0.5/24 BACKUP; N: no address.
  const std::vector<brevanto::NetworkData> adapters = {
      Adapter("A", "10.1.0.5"), Adapter("B", "192.168.1.5", 24, 1, "IspB"), Adapter("C", "2001:db8:1::5", 64),
      Adapter("D", "10.4.0.5", 24, 2), Adapter("N", "")};
  struct Rule {
    std::string destination;
    std::string isp;
  };
  struct Case {
    const char* what;
    RoutingMode mode;
    std::map<std::string, Quality> qualities;
    std::vector<Rule> rules;
    std::string defaultGuid;
    std::string captive;
    std::string destination;  // empty: no destination
    bool lowLatency;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Single: rule or subnet, captive, else the default adapter.
      {"single, default", kSingle, {}, {}, "D", "", "203.0.113.1", false, "D"},
      {"single, no default: the first adapter", kSingle, {}, {}, "", "", "203.0.113.1", false, "A"},
      {"single, default of another family", kSingle, {}, {}, "D", "", "2001:db8:9::1", false, ""},
      {"single, subnet", kSingle, {}, {}, "D", "", "192.168.1.77", false, "B"},
      {"single, subnet of a Failed adapter", kSingle, {{"B", Quality::Failed}}, {}, "D", "", "192.168.1.77",
       false, "B"},
      {"single, IPv6 prefix", kSingle, {}, {}, "A", "", "2001:db8:1::99", false, "C"},
      {"single, custom rule", kSingle, {}, {{"203.0.113.5", "IspB"}}, "A", "", "203.0.113.5", false, "B"},
      {"single, rule for another ISP", kSingle, {}, {{"203.0.113.5", "Nobody"}}, "A", "", "203.0.113.5", false,
       "A"},
      {"single, captive", kSingle, {}, {}, "A", "D", "203.0.113.1", false, "D"},
      {"single, captive loses to a subnet", kSingle, {}, {}, "A", "D", "192.168.1.77", false, "B"},
      {"captive without the family", kFailover, {}, {}, "A", "D", "2001:db8:9::1", false, "C"},
      // Failover: quality before priority; ties keep list order.
      {"failover, all Initial: list order", kFailover, {}, {}, "D", "", "203.0.113.1", false, "A"},
      {"failover, quality before priority", kFailover, {{"A", Quality::Failing}, {"B", Quality::Stable}}, {}, "",
       "", "203.0.113.1", false, "B"},
      {"failover, no destination: any family, by quality", kFailover,
       {{"A", Quality::Failing}, {"B", Quality::Failing}, {"D", Quality::Failing}}, {}, "", "", "", false, "C"},
      {"failover, lower priority value wins", kFailover, {{"A", Quality::Failing}, {"B", Quality::Stable},
       {"C", Quality::Stable}, {"D", Quality::Stable}}, {}, "", "", "", false, "C"},
      {"failover, Unknown is worse than Failed", kFailover, {{"A", Quality::Unknown}, {"B", Quality::Failed},
       {"D", Quality::Unknown}}, {}, "", "", "203.0.113.1", false, "B"},
      {"failover, subnet of a Failed adapter is passed over", kFailover, {{"B", Quality::Failed}}, {}, "", "",
       "192.168.1.77", false, "A"},
      {"failover, IPv6 destination", kFailover, {}, {}, "", "", "2001:db8:9::1", false, "C"},
      // Round robin: the best level present, then the first non-empty priority bucket.
      {"round robin, no Stable: Initial and Unknown share a level", kRoundRobin,
       {{"A", Quality::Failing}, {"B", Quality::Unknown}, {"D", Quality::Failing}}, {}, "", "", "203.0.113.1",
       false, "B"},
      {"round robin, all Failed: the default", kRoundRobin,
       {{"A", Quality::Failed}, {"B", Quality::Failed}, {"D", Quality::Failed}}, {}, "D", "", "203.0.113.1",
       false, "D"},
      {"round robin, all Failed, no default: the first of the family", kRoundRobin,
       {{"A", Quality::Failed}, {"B", Quality::Failed}, {"D", Quality::Failed}}, {}, "", "", "203.0.113.1",
       false, "A"},
      {"round robin, SECONDARY before BACKUP", kRoundRobin, {{"A", Quality::Failing}, {"B", Quality::Stable},
       {"D", Quality::Stable}}, {}, "", "", "203.0.113.1", false, "B"},
      {"round robin, ALWAYS before SECONDARY", kRoundRobin, {{"A", Quality::Failing}, {"B", Quality::Stable},
       {"C", Quality::Stable}, {"D", Quality::Stable}}, {}, "", "", "", false, "C"},
  };
  for (const Case& c : cases) {
    ResetForTesting();
    SetRoutingMode(c.mode);
    SetList(adapters);
    for (const auto& [guid, quality] : c.qualities) SetNetworkQuality(guid, quality);
    for (const Rule& rule : c.rules) {
      brevanto::NetworkData pattern;
      pattern.isp = rule.isp;
      AddCustomMappingRule(Ip(rule.destination), pattern);
    }
    SetDefaultNetwork(c.defaultGuid);
    SetCaptiveNetwork(c.captive);
    const brevanto::NetworkData chosen =
        c.destination.empty() ? GetBestNetwork(c.lowLatency) : GetBestNetwork(Destination(c.destination), c.lowLatency);
    EXPECT_EQ(chosen.guid, c.expected) << c.what;
  }
}

TEST_F(NetworkChoiceTest, EmptyListAnswersNothing) {
  for (RoutingMode mode : {kSingle, kFailover, kRoundRobin}) {
    SetRoutingMode(mode);
    SetList({});
    EXPECT_EQ(GetBestNetwork(Destination("203.0.113.1")).guid, "") << mode;
    EXPECT_EQ(GetBestNetwork(true).guid, "") << mode;
    EXPECT_EQ(GetNetwork("", 0).guid, "") << mode;
    EXPECT_FALSE(IsNetworkUsed("")) << mode;
    EXPECT_FALSE(IsForLocalNetwork(Ip("10.0.0.1"))) << mode;
    CheckIfBestNetworkChanged(ChangeReason::NetworkChanged);
  }
  EXPECT_TRUE(controller_->changes.empty());
  EXPECT_TRUE(closed_.empty());
}

TEST_F(NetworkChoiceTest, RoundRobinTakesTurnsWithAnEightBitCounter) {
  SetRoutingMode(kRoundRobin);
  // Setting the list looks at the best adapter, which takes the first turn (A).
  SetList({Adapter("A", "10.1.0.5"), Adapter("B", "10.2.0.5"), Adapter("C", "10.3.0.5")});
  std::string turns;
  for (int call = 0; call < 258; ++call) turns += GetBestNetwork(Destination("203.0.113.1")).guid;
  // The counter runs 1, 2, ... 255 and wraps to 0: the turns at 255 (255 mod 3 = 0) and at 0
  // both take A.
  EXPECT_EQ(turns.substr(0, 6), "BCABCA");
  EXPECT_EQ(turns.substr(252, 6), "BCAABC") << turns;
}

TEST_F(NetworkChoiceTest, LowLatencyAmongEqualAdapters) {
  // P and Q share quality and priority; R is SECONDARY.
  const std::vector<brevanto::NetworkData> adapters = {Adapter("P", "10.1.0.5"), Adapter("Q", "10.2.0.5"),
                                                       Adapter("R", "10.3.0.5", 24, 1)};
  struct Case {
    RoutingMode mode;
    uint16_t p, q, r;  // latencies; 0 = no sample
    bool lowLatency;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{kFailover, 0, 80, 10, true, "Q"},
                                         {kFailover, 0, 80, 10, false, "P"},
                                         {kFailover, 30, 80, 10, true, "P"},
                                         {kFailover, 0, 0, 10, true, "P"},
                                         {kRoundRobin, 0, 80, 10, true, "Q"},
                                         {kRoundRobin, 90, 80, 10, true, "Q"},
                                         {kRoundRobin, 80, 80, 10, true, "P"}}) {
    ResetForTesting();
    SetRoutingMode(c.mode);
    SetList(adapters);
    for (const char* guid : {"P", "Q", "R"}) SetNetworkQuality(guid, Quality::Stable);
    SetNetworkStats("P", c.p);
    SetNetworkStats("Q", c.q);
    SetNetworkStats("R", c.r);
    EXPECT_EQ(GetBestNetwork(Destination("203.0.113.1"), c.lowLatency).guid, c.expected)
        << RoutingModeToString(c.mode) << " " << c.p << "/" << c.q;
  }
}

TEST_F(NetworkChoiceTest, UsedAdaptersAndPingTargets) {
  const std::vector<brevanto::NetworkData> adapters = {Adapter("A", "10.1.0.5"), Adapter("B", "10.2.0.5"),
                                                       Adapter("C", "10.3.0.5", 24, 2), Adapter("V6", "2001:db8::5", 64)};
  struct Case {
    RoutingMode mode;
    std::string defaultGuid;
    std::set<std::string> used;
    std::set<std::string> pingV4;
  };
  for (const Case& c : std::vector<Case>{
           {kRoundRobin, "C", {"A", "B", "V6"}, {"A", "B"}},
           {kFailover, "C", {"B"}, {"B"}},
           {kSingle, "C", {"C"}, {"C"}},
           {kSingle, "", {"A"}, {""}},
       }) {
    ResetForTesting();
    SetRoutingMode(c.mode);
    SetList(adapters);
    SetDefaultNetwork(c.defaultGuid);
    for (const char* guid : {"A", "B", "C", "V6"}) SetNetworkQuality(guid, Quality::Stable);
    SetNetworkQuality("A", c.mode == kFailover ? Quality::Failing : Quality::Stable);
    std::set<std::string> used;
    for (const char* guid : {"A", "B", "C", "V6", "gone"}) {
      if (IsNetworkUsed(guid)) used.insert(guid);
    }
    EXPECT_EQ(used, c.used) << RoutingModeToString(c.mode);
    EXPECT_EQ(GetPingInterfaces(Ip("198.51.100.1")), c.pingV4) << RoutingModeToString(c.mode);
  }
  // Failover with nothing of the ping target's family pings the default adapter.
  ResetForTesting();
  SetRoutingMode(kFailover);
  SetList({Adapter("A", "10.1.0.5")});
  SetDefaultNetwork("A");
  EXPECT_EQ(GetPingInterfaces(Ip("2001:db8::1")), std::set<std::string>{"A"});
}

TEST_F(NetworkChoiceTest, RecordsOfAdaptersKnownAndGone) {
  SetList({Adapter("A", "10.1.0.5"), Adapter("N", ""), Adapter("X", "10.9.0.5", 24, 100)});
  EXPECT_EQ(GetNetworkQuality("never-seen"), Quality::Unknown);
  EXPECT_EQ(GetNetworkQuality("never-seen"), Quality::Unknown) << "asking made no record";
  SetNetworkStats("new", 42);
  EXPECT_EQ(GetNetworkQuality("new"), Quality::Initial);
  EXPECT_EQ(GetNetworkLatency("new"), 42);
  EXPECT_EQ(GetNetworkLatency("never-seen"), 0);
  EXPECT_TRUE(IsNetworkAvailable("A"));
  EXPECT_FALSE(IsNetworkAvailable("N")) << "no address";
  EXPECT_FALSE(IsNetworkAvailable("X")) << "priority NEVER";
  EXPECT_FALSE(IsNetworkAvailable("gone"));
  EXPECT_EQ(GetNetwork("gone", 0).guid, "");
  EXPECT_EQ(GetNetwork("A", AF_INET6).guid, "");
  EXPECT_EQ(GetNetwork("", AF_INET).guid, "A");

  SetNetworkQuality("A", Quality::Stable);
  brevanto::NetworkData rule;
  rule.isp = "isp-A";
  AddCustomMappingRule(Ip("203.0.113.5"), rule);
  ResetNetworkStates();
  EXPECT_EQ(GetNetworkQuality("A"), Quality::Unknown);
  EXPECT_EQ(GetNetworkLatency("new"), 0);
  EXPECT_EQ(GetBestNetwork(Destination("203.0.113.5")).guid, "A") << "rules stay";
  std::vector<std::string> visited;
  ForEachNetwork([&](const brevanto::NetworkData& network, const InterfaceInfo& info) {
    visited.push_back(network.guid + ":" + QualityToString(info.quality));
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"A:Initial", "N:Initial", "X:Initial"}));

  // The same adapters with A on a new address, and X gone.
  const std::vector<std::string> gone = SetList({Adapter("A", "10.1.0.6"), Adapter("N", "")});
  EXPECT_EQ(gone, (std::vector<std::string>{"A", "X"}));
  EXPECT_EQ(SetList({Adapter("A", "10.1.0.6"), Adapter("N", "")}), std::vector<std::string>{});
}

TEST_F(NetworkChoiceTest, RulesAndTheLocalNetworkTest) {
  brevanto_test::LogCapture log;
  SetList({Adapter("A", "10.1.0.5", 16, 0, "IspA"), Adapter("C", "2001:db8:1::5", 64, 0, "IspC")});
  brevanto::NetworkData rule;
  rule.isp = "IspC";
  AddCustomMappingRule(Ip("203.0.113.5"), rule);
  AddCustomMappingRule(Ip("203.0.113.5"), rule);
  EXPECT_EQ(log.Count("Added custom mapping rule for 203.0.113.5 -> IspC"), 1u);
  brevanto::NetworkData nobody;
  nobody.isp = "Nobody";
  AddCustomMappingRule(Ip("203.0.113.6"), nobody);
  struct Case {
    const char* address;
    bool local;
  };
  for (const Case& c : std::vector<Case>{{"10.1.200.1", true},
                                         {"10.2.0.1", false},
                                         {"203.0.113.5", true},
                                         {"203.0.113.6", false},
                                         {"2001:db8:1::99", false}}) {
    EXPECT_EQ(IsForLocalNetwork(Ip(c.address)), c.local) << c.address;
  }
  RemoveCustomMappingRule(Ip("203.0.113.5"));
  EXPECT_FALSE(IsForLocalNetwork(Ip("203.0.113.5")));

  // Rule patterns: every field set must hold; an address is a mask the adapter's address covers.
  const brevanto::NetworkData wifi = [] {
    brevanto::NetworkData network = Adapter("W", "192.168.7.9", 24, 0, "IspW");
    network.adapterType = rtc::ADAPTER_TYPE_WIFI;
    return network;
  }();
  struct Pattern {
    const char* what;
    std::string guid, isp, ip;
    rtc::AdapterType type;
    bool matches;
  };
  for (const Pattern& p : std::vector<Pattern>{
           {"empty pattern", "", "", "", rtc::ADAPTER_TYPE_UNKNOWN, true},
           {"guid", "W", "", "", rtc::ADAPTER_TYPE_UNKNOWN, true},
           {"other guid", "V", "", "", rtc::ADAPTER_TYPE_UNKNOWN, false},
           {"ISP, byte-exact", "", "ispw", "", rtc::ADAPTER_TYPE_UNKNOWN, false},
           {"type", "", "IspW", "", rtc::ADAPTER_TYPE_WIFI, true},
           {"other type", "", "", "", rtc::ADAPTER_TYPE_CELLULAR, false},
           {"IPv4 mask covered", "", "", "192.168.0.0", rtc::ADAPTER_TYPE_UNKNOWN, true},
           {"IPv4 mask not covered", "", "", "10.0.0.0", rtc::ADAPTER_TYPE_UNKNOWN, false},
           {"IPv6 mask and an IPv4 adapter", "", "", "2001:db8::", rtc::ADAPTER_TYPE_UNKNOWN, true},
       }) {
    brevanto::NetworkData pattern;
    pattern.guid = p.guid;
    pattern.isp = p.isp;
    pattern.adapterType = p.type;
    if (!p.ip.empty()) pattern.ip = Ip(p.ip);
    EXPECT_EQ(InterfaceMatchesRule(pattern, wifi), p.matches) << p.what;
  }
  brevanto::NetworkData v6Rule;
  v6Rule.ip = Ip("2001:db8:1::");
  EXPECT_TRUE(InterfaceMatchesRule(v6Rule, Adapter("C", "2001:db8:1::5", 64)));
  EXPECT_FALSE(InterfaceMatchesRule(v6Rule, Adapter("C", "2001:db8:2::5", 64)));
}

TEST_F(NetworkChoiceTest, ChangesTellTheControllerAndCloseWhatShouldMove) {
  const std::vector<brevanto::NetworkData> adapters = {Adapter("A", "10.1.0.5"), Adapter("B", "10.2.0.5"),
                                                       Adapter("C", "10.3.0.5")};
  // Failover: the adapter that lost its place has its connections closed.
  SetRoutingMode(kFailover);
  SetList(adapters);
  ASSERT_EQ(controller_->changes.size(), 1u);
  EXPECT_EQ(controller_->changes[0].best, "A");
  EXPECT_EQ(controller_->changes[0].reason, ChangeReason::NetworkChanged);
  closed_.clear();
  SetNetworkQuality("A", Quality::Failing);
  ASSERT_EQ(controller_->changes.size(), 2u);
  EXPECT_EQ(controller_->changes[1].previous, "A");
  EXPECT_EQ(controller_->changes[1].best, "B");
  EXPECT_EQ(controller_->changes[1].reason, ChangeReason::QualityChanged);
  EXPECT_EQ(closed_, std::vector<std::string>{"A"});
  ASSERT_EQ(controller_->qualityChanges.size(), 1u);
  EXPECT_EQ(controller_->qualityChanges[0].first, "A");
  SetNetworkQuality("A", Quality::Failing);
  EXPECT_EQ(controller_->qualityChanges.size(), 1u) << "the same quality again changes nothing";

  // Single: a change of the default adapter closes nothing.
  ResetForTesting();
  controller_->changes.clear();
  proxyproto::net::AddSocketCloser([this](const std::string& guid) { closed_.push_back(guid); });
  closed_.clear();
  SetList(adapters);
  SetDefaultNetwork("B");
  SetDefaultNetwork("C");
  EXPECT_EQ(controller_->changes.size(), 3u);
  EXPECT_TRUE(closed_.empty());

  // A captive adapter silences the change detection.
  SetCaptiveNetwork("A");
  SetDefaultNetwork("B");
  EXPECT_EQ(controller_->changes.size(), 3u);
}

TEST_F(NetworkChoiceTest, RoundRobinChangesByQualityLevel) {
  const std::vector<brevanto::NetworkData> adapters = {Adapter("A", "10.1.0.5"), Adapter("B", "10.2.0.5"),
                                                       Adapter("C", "10.3.0.5")};
  SetRoutingMode(kRoundRobin);
  SetList(adapters);
  EXPECT_TRUE(controller_->changes.empty()) << "Initial is the level at start";

  // Initial to Stable: the level changes, nothing is closed.
  SetNetworkQuality("A", Quality::Stable);
  ASSERT_EQ(controller_->changes.size(), 1u);
  EXPECT_EQ(controller_->changes[0].bestQuality, Quality::Stable);
  EXPECT_TRUE(closed_.empty());

  // The Stable adapter fails: its flows move to the Initial level.
  SetNetworkQuality("A", Quality::Failing);
  EXPECT_EQ(closed_, std::vector<std::string>{"A"});
  ASSERT_EQ(controller_->changes.size(), 2u);
  EXPECT_EQ(controller_->changes[1].previousQuality, Quality::Stable);
  EXPECT_EQ(controller_->changes[1].bestQuality, Quality::Initial);

  // Down to the Failing level, then back to Stable: the adapters still Failing move.
  SetNetworkQuality("B", Quality::Failing);
  SetNetworkQuality("C", Quality::Failing);
  closed_.clear();
  SetNetworkQuality("B", Quality::Stable);
  EXPECT_EQ(closed_, (std::vector<std::string>{"A", "C"}));
}

}  // namespace
}  // namespace proxyproto::net
