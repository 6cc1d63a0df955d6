#ifndef PACKETFILTERING_TRAFFIC_RULE_FILTER_H_
#define PACKETFILTERING_TRAFFIC_RULE_FILTER_H_

// The traffic rules: the user's statements that traffic matching some conditions (ports,
// destination ranges, domains, DSCP values, applications) gets some actions (fixed delay,
// local-proxy bypass, firewall, priority, residential proxy). The rule set is one JSON array;
// each consumer keeps a TrafficRuleFilter holding only the rules with the actions it
// implements, and asks it for the union of the actions of every rule a packet matches.
//
// All types are values without locks: the owner of a filter serialises SetRules against
// the checks. Malformed rule JSON never fails and never throws: a value of the wrong JSON
// type counts as absent, so its element, condition or rule is skipped.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ip_address_range.h"
#include "packetfiltering/packetfilteringcommon.h"

namespace brevanto {
class Packet;
}

namespace brevanto::packetfiltering {

// Protocol names of the "proto" key: "ip" and "ipv4" 0, "icmp" 1, "tcp" 6, "udp" 17,
// "ipv6" 41, "icmpv6" 58; any other text (names are case-sensitive) is 0.
uint8_t IPProtocolFromStr(const std::string& name);
// The name of a protocol number of the table above; "unknown" for any other.
std::string IPProtocolToStr(uint8_t protocol);

class TrafficRuleAction {
 public:
  enum ActionType : uint8_t {
    NONE = 0,  // unrecognised or missing; dropped when a rule is parsed
    FIXED_DELAY = 1,
    BYPASS = 2,
    FIREWALL = 3,
    PRIORITY = 4,
    REDUNDANT = 5,
    VERBOSE_LOG = 6,
    PEP = 7,
    RESIDENTIAL_PROXY = 9,
  };

  TrafficRuleAction() = default;
  explicit TrafficRuleAction(ActionType actionType) : type(actionType) {}
  // An object whose "type" is a text gives that action; anything else NONE.
  explicit TrafficRuleAction(const Json::Value& action);

  // Exact, case-sensitive match of the action keys; NONE otherwise.
  static ActionType ToActionType(const std::string& key);
  // The key of a type; nullptr for NONE, 8 and values above 9.
  static const char* ToActionKey(ActionType actionType);

  // Fixed delay and priority set the packet's header flags, verbose_log its verbose-logging
  // mark; every other type leaves the packet alone.
  void Apply(Packet* packet) const;

  ActionType type = NONE;
};

// A set of action types in one 64-bit word, bit n standing for the type of value n.
class TrafficActions {
 public:
  TrafficActions() = default;
  explicit TrafficActions(TrafficRuleAction::ActionType actionType) { SetAction(actionType, true); }

  void SetAction(TrafficRuleAction::ActionType actionType, bool on) {
    if (actionType >= 64) return;
    const uint64_t bit = uint64_t{1} << actionType;
    bits_ = on ? (bits_ | bit) : (bits_ & ~bit);
  }
  bool HasAction(TrafficRuleAction::ActionType actionType) const {
    return actionType < 64 && (bits_ >> actionType) & 1;
  }
  bool Empty() const { return bits_ == 0; }
  void Clear() { bits_ = 0; }
  // Calls `callback` once per held type, in increasing value order.
  template <class Callback>
  void ForEach(Callback&& callback) const {
    for (uint64_t rest = bits_; rest != 0; rest &= rest - 1) {
      callback(static_cast<TrafficRuleAction::ActionType>(__builtin_ctzll(rest)));
    }
  }
  // Adds every type of `other`.
  void Add(TrafficActions other) { bits_ |= other.bits_; }
  uint64_t Bits() const { return bits_; }
  bool operator==(const TrafficActions& other) const = default;

 private:
  uint64_t bits_ = 0;
};

class TrafficLogic {
 public:
  enum LogicType : uint8_t { OR = 0, AND = 1 };

  TrafficLogic() = default;
  // A text gives ToLogicType of it; anything else OR.
  explicit TrafficLogic(const Json::Value& logic);

  // "AND" gives AND; every other text OR.
  static LogicType ToLogicType(const std::string& key);
  static const char* ToLogicKey(LogicType logicType);

  LogicType type = OR;
};

// One condition of a rule. Only the list of its own type is filled.
class TrafficRuleCondition {
 public:
  enum ConditionType : uint8_t { NONE = 0, PORTS = 1, IPS = 2, DOMAINS = 3, DSCP = 4, APPLICATIONS = 5 };

  TrafficRuleCondition() = default;
  // An object with a text "type" and a "value" array that yields at least one element of
  // that type; otherwise the condition stays invalid (NONE).
  explicit TrafficRuleCondition(const Json::Value& condition);

  // Exact match of the five type keys; NONE otherwise.
  static ConditionType ToConditionType(const std::string& key);

  // Refills the list of `conditionType` from the array `value`; true when it is not empty.
  bool ParseValue(ConditionType conditionType, const Json::Value& value);
  // Each replaces its list with the usable elements of the array `value`.
  void ParsePorts(const Json::Value& value);
  void ParseIPs(const Json::Value& value);
  void ParseDomains(const Json::Value& value);
  void ParseDscp(const Json::Value& value);
  void ParseApplications(const Json::Value& value);

  ConditionType Type() const { return type; }

  // By protocol and destination port, destination address, host name and DSCP; an
  // application condition never matches a bare packet.
  bool Matches(const Packet& packet) const;
  bool Matches(const PacketInformation& info) const;

  // Match arguments for the iptables and nftables packet filters, one per list element.
  // Nothing in the engine runs them; a caller must pass them as separate arguments, never
  // joined into a shell command line.
  std::vector<std::string> GetIptablesMatchArgs() const;
  std::vector<std::string> GetNftMatchArgs() const;

  std::vector<ProtocolPortPair> ports;
  std::vector<IPAddressRange> ips;
  std::vector<std::string> domains;  // as given
  std::vector<uint8_t> dscp;
  std::vector<std::string> applications;  // lower-cased
  ConditionType type = NONE;
};

class TrafficRule {
 public:
  TrafficRule() = default;
  // Conditions and actions are read only when both are arrays; invalid conditions and
  // unrecognised actions are dropped.
  explicit TrafficRule(const Json::Value& rule);

  // At least one action and one condition.
  bool IsValid() const { return !actions.empty() && !conditions.empty(); }
  // A priority action in a rule that is not one of the built-in streaming rules.
  bool IsUserPriorityRule() const { return userPriority; }

  // OR: some condition matches; AND: every condition matches. A rule without actions or
  // conditions never matches.
  bool MatchesCondition(const Packet& packet) const;
  bool MatchesCondition(const PacketInformation& info) const;
  void ApplyActions(Packet* packet) const;
  void GetActions(TrafficActions& result) const;

  std::vector<TrafficRuleAction> actions;  // in "actions" order, duplicates kept
  std::vector<TrafficRuleCondition> conditions;
  TrafficLogic::LogicType logic = TrafficLogic::OR;
  std::string id;
  std::string description;
  bool userPriority = false;
};

// The rules of one consumer, parsed once in SetRules so that a check only walks them.
class TrafficRuleFilter {
 public:
  TrafficRuleFilter() = default;

  // The union of the actions of every matching rule, each applied to the packet in rule
  // order. A packet whose data was compressed or aggregated gets the empty set, untouched.
  TrafficActions CheckPacket(Packet* packet) const;
  TrafficActions CheckPacketInfo(const PacketInformation& info) const;
  // `userPriority` is set when a user priority rule matches; `description` (may be null)
  // gets the description of the first matching user priority rule that has one, unless it
  // already holds a text.
  TrafficActions CheckPacketInfo(const PacketInformation& info, bool& userPriority, std::string* description) const;

  // Replaces the rules unless `rules` equals the JSON they were parsed from; true when
  // they were replaced.
  bool SetRules(const Json::Value& rules);
  // Keeps only the rules with one of `actions` (all rules for an empty set).
  bool SetRules(const Json::Value& rules, TrafficActions actions);

  // The valid rules of an array, in order; none for anything else.
  static std::vector<TrafficRule> ParseRules(const Json::Value& rules);
  // The rules with an action of the set, grouped by action type in increasing order; a rule
  // is repeated once per matching action object. An empty set returns `rules` unchanged.
  static Json::Value FilterRulesForActions(const Json::Value& rules, TrafficActions actions);

  // The parsed rules in effect, every copy counted.
  size_t GetNumberOfRules() const { return rules_.size(); }
  // Some rule with an action has a condition of this type.
  bool HasConditionType(TrafficRuleCondition::ConditionType conditionType) const;

  // The match arguments of every condition of every rule, in order.
  std::vector<std::string> GetIptablesMatchArgs() const;
  std::vector<std::string> GetNftMatchArgs() const;

  static std::unique_ptr<TrafficRuleFilter> CreateTrafficFilter(const Json::Value& rules, TrafficActions actions);

  const std::vector<TrafficRule>& rules() const { return rules_; }

 private:
  std::vector<TrafficRule> rules_;
  Json::Value rulesJson_;  // what the rules were parsed from; null at first
};

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_TRAFFIC_RULE_FILTER_H_
