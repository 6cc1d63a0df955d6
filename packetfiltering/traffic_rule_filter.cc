/*
 * Turns a JSON array of traffic rules into TrafficRule objects and tells which actions apply to a
 * packet. SetRules keeps the document and parses it; a check then gathers the packet's facts once
 * and walks every rule through RuleMatches and ConditionMatches, adding up the actions of all that
 * match. A check takes either a Packet, which the matching actions may mark, or a
 * PacketInformation, which is only read. The conditions can also be written out as iptables or nft
 * arguments. Nothing here takes a lock, so the owner has to keep SetRules apart from running
 * checks.
 */
#include "packetfiltering/traffic_rule_filter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/jsonutil.h"
#include "base/packet.h"
#include "packetfiltering/traffic_rule_json.h"
#include "packetfiltering/traffic_rule_keys.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"

namespace brevanto::packetfiltering {
namespace {

namespace keys = TrafficRuleKeys;
using rulejson::ArrayMember;
using rulejson::Member;
using rulejson::TextMember;

struct ProtocolName {
  const char* name;
  uint8_t number;
};
// Serves both directions of the name lookup. The name "ipv4" is handled in IPProtocolFromStr
// instead, so that each number has a single name to print.
constexpr ProtocolName kProtocolNames[] = {
    {"ip", 0}, {"icmp", 1}, {"tcp", 6}, {"udp", 17}, {"ipv6", 41}, {"icmpv6", 58},
};

struct ActionKey {
  TrafficRuleAction::ActionType type;
  const char* key;
};
// An action type without a row here cannot be read from JSON, and ToActionKey returns null for it,
// so FilterRulesForActions skips it. A new type needs its row.
constexpr ActionKey kActionKeys[] = {
    {TrafficRuleAction::FIXED_DELAY, keys::ACTION_FIXED_DELAY},
    {TrafficRuleAction::BYPASS, keys::ACTION_BYPASS},
    {TrafficRuleAction::FIREWALL, keys::ACTION_FIREWALL},
    {TrafficRuleAction::PRIORITY, keys::ACTION_PRIORITY},
    {TrafficRuleAction::REDUNDANT, keys::ACTION_REDUNDANT},
    {TrafficRuleAction::VERBOSE_LOG, keys::ACTION_VERBOSE_LOG},
    {TrafficRuleAction::PEP, keys::ACTION_PEP},
    {TrafficRuleAction::RESIDENTIAL_PROXY, keys::ACTION_RESIDENTIAL_PROXY},
};

struct ConditionKey {
  TrafficRuleCondition::ConditionType type;
  const char* key;
};
// A new condition type needs a row here, a case in ParseValue and a case in each ConditionMatches
// that should support it; otherwise it is dropped at parsing or never matches.
constexpr ConditionKey kConditionKeys[] = {
    {TrafficRuleCondition::PORTS, keys::CONDITION_PORTS},
    {TrafficRuleCondition::IPS, keys::CONDITION_IPS},
    {TrafficRuleCondition::DOMAINS, keys::CONDITION_DOMAINS},
    {TrafficRuleCondition::DSCP, keys::CONDITION_DSCP},
    {TrafficRuleCondition::APPLICATIONS, keys::CONDITION_APPLICATIONS},
};

// Changes only A to Z and ignores the locale, so bytes of UTF-8 sequences pass through unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` (any case) equals `lowered` (already lower-case) once lower-cased.
bool EqualsLowered(const char* text, const char* lowered, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (LowerAscii(text[i]) != lowered[i]) return false;
  }
  return true;
}

bool EqualsIgnoringCase(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// isFilteredDomain without its two lower-cased copies: `host` is `domain` or ends with "."
// and `domain`, ignoring case.
inline bool DomainMatches(const std::string& domain, const std::string& host) {
  if (host.size() < domain.size()) return false;
  if (host.size() == domain.size()) return EqualsIgnoringCase(host.data(), domain.data(), domain.size());
  // Index of the character just before the suffix. For host "a.example.com" (13) and domain
  // "example.com" (11) it is 1, the dot. For "badexample.com" it is 2, a letter, so a name that
  // merely ends in the same text does not match. The size tests above keep this from wrapping.
  const size_t dot = host.size() - domain.size() - 1;
  return host[dot] == '.' && EqualsIgnoringCase(host.data() + dot + 1, domain.data(), domain.size());
}

// The lines of an application match text, found once per check. Texts with more lines than
// fit are walked line by line instead.
struct MatchTextLines {
  // The arrays have a fixed size so that a check needs no heap allocation for the lines.
  static constexpr size_t kMaxLines = 16;
  // Points into the text given to the constructor, which must outlive this object and stay
  // unchanged.
  const char* start[kMaxLines];
  size_t length[kMaxLines];
  size_t count = 0;
  bool overflow = false;

  explicit MatchTextLines(const std::string& text) {
    // An empty text has no lines at all, whereas "a\n" has two: "a" and an empty one.
    if (text.empty()) return;
    size_t from = 0;
    while (true) {
      // Tested only when another line is still to come, so a text of exactly 16 lines fits and the
      // seventeenth sets `overflow`. The 16 lines stored by then are not used for matching.
      if (count == kMaxLines) {
        overflow = true;
        return;
      }
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      start[count] = text.data() + from;
      length[count] = end - from;
      ++count;
      if (end == text.size()) return;
      from = end + 1;
    }
  }
};

// Some line ends with `application` (lower-case), the line compared lower-cased.
bool LineEndsWith(const char* line, size_t length, const std::string& application) {
  return application.size() <= length &&
         EqualsLowered(line + length - application.size(), application.data(), application.size());
}

// Some line of `matchText` ends with some of the lower-case `applications`.
bool ApplicationMatches(const std::vector<std::string>& applications, const std::string& matchText,
                        const MatchTextLines& lines) {
  // Both branches see the same lines and give the same answer; this one merely avoids searching
  // for the line breaks again for each condition.
  if (!lines.overflow) {
    for (size_t i = 0; i < lines.count; ++i) {
      for (const std::string& application : applications) {
        if (LineEndsWith(lines.start[i], lines.length[i], application)) return true;
      }
    }
    return false;
  }
  size_t from = 0;
  // The comparison includes the size itself so that an empty last line after a final line break is
  // visited too, as in MatchTextLines. After the last line `from` is size + 1 and the loop ends.
  while (from <= matchText.size()) {
    size_t end = matchText.find('\n', from);
    if (end == std::string::npos) end = matchText.size();
    for (const std::string& application : applications) {
      if (LineEndsWith(matchText.data() + from, end - from, application)) return true;
    }
    from = end + 1;
  }
  return false;
}

// A number from 0 up, as an unsigned 64-bit value (a fraction is cut off); false for a
// negative number, a number past 64 bits and every other JSON type.
bool ReadUnsigned(const Json::Value& value, uint64_t* result) {
  switch (value.type()) {
    case Json::intValue:
      if (value.asLargestInt() < 0) return false;
      *result = static_cast<uint64_t>(value.asLargestInt());
      return true;
    case Json::uintValue:
      *result = value.asLargestUInt();
      return true;
    case Json::realValue: {
      const double number = value.asDouble();
      // Written as a negation so that NaN, which fails every comparison, is rejected as well. The
      // upper bound is 2^64, the first double that no longer fits; converting it would be
      // undefined behaviour.
      if (!(number >= 0) || number >= 18446744073709551616.0) return false;
      *result = static_cast<uint64_t>(number);
      return true;
    }
    default:
      return false;
  }
}

// IPAddressRange::InRange for an IPv4 address in network order, inlined.
inline bool InRangeV4(const IPAddressRange& range, uint32_t address) {
  if (range.family() != AF_INET) return false;
  const uint8_t prefix = range.prefixLength();
  if (prefix == 0) return true;
  // Prefix 24 shifts to 0x000000FF and inverts to 0xFFFFFF00, which keeps the network part. Prefix
  // 32 is handled apart because shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  // Both addresses go to host order first, since the mask has its network bits at the top. The XOR
  // leaves a 1 wherever they differ, so zero under the mask means the same network.
  return ((ntohl(address) ^ ntohl(range.ipv4_address().s_addr)) & mask) == 0;
}

// The facts of a bare packet that the conditions read, taken once per check.
struct PacketFacts {
  uint8_t protocol = 0;
  uint16_t destinationPort = 0;
  rtc::IPAddress destination;
  uint32_t v4Destination = 0;  // network order, when the destination is IPv4
  // Points at the packet's own string, so these facts must not outlive the packet.
  const std::string* hostname = nullptr;
  uint8_t dscp = 0;

  explicit PacketFacts(const Packet& packet)
      : protocol(packet.GetIPProtocol()),
        destinationPort(packet.DestinationPort()),
        destination(packet.DstIp()),
        hostname(&packet.GetHostname()),
        dscp(packet.GetDscp()) {
    // Stays 0 for other families, where the IPS case goes through InRange and does not read it.
    if (destination.family() == AF_INET) v4Destination = destination.ipv4_address().s_addr;
  }
};

// The bare-packet form. Each case matches when one entry of the condition's list does, so entries
// within a condition are alternatives whatever the rule's logic says.
[[gnu::always_inline]] inline bool ConditionMatches(const TrafficRuleCondition& condition, const PacketFacts& facts) {
  switch (condition.type) {
    case TrafficRuleCondition::PORTS:
      for (const ProtocolPortPair& pair : condition.ports) {
        if (pair.matches(facts.protocol, facts.destinationPort)) return true;
      }
      return false;
    case TrafficRuleCondition::IPS:
      // The family is settled once, before the loop, so IPv4 ranges are compared inline and only
      // other addresses pay for the general InRange call.
      if (facts.destination.family() == AF_INET) {
        for (const IPAddressRange& range : condition.ips) {
          if (InRangeV4(range, facts.v4Destination)) return true;
        }
        return false;
      }
      for (const IPAddressRange& range : condition.ips) {
        if (range.InRange(facts.destination)) return true;
      }
      return false;
    case TrafficRuleCondition::DOMAINS:
      // Without a known hostname a domain condition cannot match, whatever its list holds.
      if (facts.hostname->empty()) return false;
      for (const std::string& domain : condition.domains) {
        if (DomainMatches(domain, *facts.hostname)) return true;
      }
      return false;
    case TrafficRuleCondition::DSCP:
      for (uint8_t value : condition.dscp) {
        if (value == facts.dscp) return true;
      }
      return false;
    // Application conditions end up here, because a bare packet has no match text. A rule that
    // joins one with AND therefore never matches through CheckPacket.
    default:
      return false;
  }
}

// The facts of a parsed packet view that the conditions read, taken once per check.
struct InfoFacts {
  // A reference, and `lines` points into its match text as well, so the facts are valid only while
  // the packet view lives.
  const PacketInformation& info;
  uint16_t remotePort;  // host order
  uint32_t v4Address = 0;
  in6_addr v6Address{};
  MatchTextLines lines;

  explicit InfoFacts(const PacketInformation& packetInfo)
      : info(packetInfo), remotePort(ntohs(packetInfo.remotePort)), lines(packetInfo.appMatchString) {
    // The bytes are copied as they stand, so the value stays in network order, as InRangeV4
    // expects. For a family other than 4 or 6 both addresses stay zero, and the IPS case matches
    // nothing.
    if (info.family == 4) std::memcpy(&v4Address, info.remoteAddress, sizeof(v4Address));
    if (info.family == 6) std::memcpy(&v6Address, info.remoteAddress, sizeof(v6Address));
  }
};

// Inlined into the rule walk: a check visits every rule, and a call per condition costs
// about as much as the comparisons themselves.
[[gnu::always_inline]] inline bool ConditionMatches(const TrafficRuleCondition& condition, const InfoFacts& facts) {
  const PacketInformation& info = facts.info;
  switch (condition.type) {
    case TrafficRuleCondition::PORTS:
      for (const ProtocolPortPair& pair : condition.ports) {
        if (pair.matches(info.protocol, facts.remotePort)) return true;
      }
      return false;
    case TrafficRuleCondition::IPS:
      // IPv4 and IPv6 have separate branches because each reads its own copy of the address; a
      // packet view of another family matches no IP condition.
      if (info.family == 4) {
        for (const IPAddressRange& range : condition.ips) {
          if (InRangeV4(range, facts.v4Address)) return true;
        }
      } else if (info.family == 6) {
        for (const IPAddressRange& range : condition.ips) {
          if (range.InRange(facts.v6Address)) return true;
        }
      }
      return false;
    case TrafficRuleCondition::DOMAINS:
      if (info.hostname.empty()) return false;
      for (const std::string& domain : condition.domains) {
        if (DomainMatches(domain, info.hostname)) return true;
      }
      return false;
    case TrafficRuleCondition::DSCP:
      for (uint8_t value : condition.dscp) {
        if (value == info.dscp) return true;
      }
      return false;
    case TrafficRuleCondition::APPLICATIONS:
      // The line count is zero only for an empty match text, which spares the call. With more than
      // 16 lines the count is still 16, so the slower walk is reached.
      return facts.lines.count > 0 && ApplicationMatches(condition.applications, info.appMatchString, facts.lines);
    default:
      return false;
  }
}

// Combines the condition results for either kind of facts; the matching ConditionMatches overload
// is picked at compile time. Both kinds of logic stop as soon as the outcome is certain.
template <class Subject>
bool RuleMatches(const TrafficRule& rule, const Subject& subject) {
  // Needed for AND above all: with no conditions its loop would run zero times and the rule would
  // match every packet. A rule without actions has nothing to contribute.
  if (rule.actions.empty() || rule.conditions.empty()) return false;
  if (rule.logic == TrafficLogic::AND) {
    for (const TrafficRuleCondition& condition : rule.conditions) {
      if (!ConditionMatches(condition, subject)) return false;
    }
    return true;
  }
  for (const TrafficRuleCondition& condition : rule.conditions) {
    if (ConditionMatches(condition, subject)) return true;
  }
  return false;
}

}  // namespace

uint8_t IPProtocolFromStr(const std::string& name) {
  // Gives the same 0 as "ip" and as an unknown name, so a caller cannot tell these three apart.
  // Names are compared case-sensitively: "TCP" also yields 0.
  if (name == "ipv4") return 0;
  for (const ProtocolName& entry : kProtocolNames) {
    if (name == entry.name) return entry.number;
  }
  return 0;
}

std::string IPProtocolToStr(uint8_t protocol) {
  // Each number occurs once in the table, so 0 comes back as "ip" even when it was parsed from
  // "ipv4".
  for (const ProtocolName& entry : kProtocolNames) {
    if (protocol == entry.number) return entry.name;
  }
  return "unknown";
}

// ---- TrafficRuleAction

TrafficRuleAction::TrafficRuleAction(const Json::Value& action) {
  // A missing or non-text type leaves the member's initial value in place.
  if (const Json::Value* key = TextMember(action, keys::TYPE)) type = ToActionType(key->asString());
}

TrafficRuleAction::ActionType TrafficRuleAction::ToActionType(const std::string& key) {
  for (const ActionKey& entry : kActionKeys) {
    if (key == entry.key) return entry.type;
  }
  // Unknown keys are no error: the TrafficRule constructor drops actions of this type and keeps
  // the rest of the rule.
  return NONE;
}

const char* TrafficRuleAction::ToActionKey(ActionType actionType) {
  for (const ActionKey& entry : kActionKeys) {
    if (actionType == entry.type) return entry.key;
  }
  return nullptr;
}

// Only these three types leave a mark on the packet. The others have an effect only through the
// TrafficActions that a check returns, so the caller must act on that result.
void TrafficRuleAction::Apply(Packet* packet) const {
  switch (type) {
    case FIXED_DELAY:
      packet->SetFlag(Packet::LATENCY_SENSITIVE_PACKET, true);
      break;
    case PRIORITY:
      packet->SetFlag(Packet::PRIORITY_PACKET, true);
      break;
    case VERBOSE_LOG:
      packet->SetVerbosePacket(true);
      break;
    default:
      break;
  }
}

// ---- TrafficLogic

TrafficLogic::TrafficLogic(const Json::Value& logic) {
  if (logic.isString()) type = ToLogicType(logic.asString());
}

// Only the exact AND key gives AND; every other text, a misspelt one included, means OR.
TrafficLogic::LogicType TrafficLogic::ToLogicType(const std::string& key) { return key == keys::LOGIC_AND ? AND : OR; }

const char* TrafficLogic::ToLogicKey(LogicType logicType) {
  return logicType == AND ? keys::LOGIC_AND : keys::LOGIC_OR;
}

// ---- TrafficRuleCondition

TrafficRuleCondition::TrafficRuleCondition(const Json::Value& condition) {
  const Json::Value* key = Member(condition, keys::TYPE);
  const Json::Value* value = Member(condition, keys::VALUE);
  if (!key || !value || !key->isString()) return;
  const ConditionType parsedType = ToConditionType(key->asString());
  // The type is taken over only once at least one usable value was parsed. A condition with an
  // unknown key or an unusable list keeps its initial type, and the TrafficRule constructor
  // discards it if that is NONE.
  if (ParseValue(parsedType, *value)) type = parsedType;
}

TrafficRuleCondition::ConditionType TrafficRuleCondition::ToConditionType(const std::string& key) {
  for (const ConditionKey& entry : kConditionKeys) {
    if (key == entry.key) return entry.type;
  }
  return NONE;
}

// Fills the one list that belongs to the type and reports whether anything usable came out. Bad
// elements are skipped one by one, so a list with one good and one bad entry still counts.
bool TrafficRuleCondition::ParseValue(ConditionType conditionType, const Json::Value& value) {
  if (!value.isArray()) return false;
  switch (conditionType) {
    case PORTS:
      ParsePorts(value);
      return !ports.empty();
    case IPS:
      ParseIPs(value);
      return !ips.empty();
    case DOMAINS:
      ParseDomains(value);
      return !domains.empty();
    case DSCP:
      ParseDscp(value);
      return !dscp.empty();
    case APPLICATIONS:
      ParseApplications(value);
      return !applications.empty();
    default:
      return false;
  }
}

void TrafficRuleCondition::ParsePorts(const Json::Value& value) {
  ports.clear();
  if (!value.isArray()) return;
  for (const Json::Value& element : value) {
    // A missing protocol, a missing port or a negative port skips just this element.
    const Json::Value* proto = TextMember(element, keys::PROTO);
    const Json::Value* port = Member(element, keys::PORT);
    const Json::Value* end = Member(element, keys::PORTRANGEEND);
    uint64_t portNumber = 0, endNumber = 0;
    if (!proto || !port || !ReadUnsigned(*port, &portNumber)) continue;
    // The range end is optional: without it `endNumber` stays 0, so a lone TCP port 443 is stored
    // as protocol 6, port 443, end 0. An end that is present but unreadable drops the whole
    // element instead of quietly turning the range into a single port.
    if (end && !ReadUnsigned(*end, &endNumber)) continue;
    ProtocolPortPair pair;
    pair.protocol = IPProtocolFromStr(proto->asString());
    pair.port = static_cast<uint16_t>(portNumber);
    pair.portRangeEnd = static_cast<uint16_t>(endNumber);
    ports.push_back(pair);
  }
}

void TrafficRuleCondition::ParseIPs(const Json::Value& value) {
  ips.clear();
  if (!value.isArray()) return;
  for (const Json::Value& element : value) {
    if (!element.isString()) continue;
    // Text that does not parse as an address range yields an empty optional and is skipped.
    if (std::optional<IPAddressRange> range = IPAddressRange::FromString(element.asString())) ips.push_back(*range);
  }
}

void TrafficRuleCondition::ParseDomains(const Json::Value& value) {
  domains.clear();
  if (!value.isArray()) return;
  for (const Json::Value& element : value) {
    // Stored as written; DomainMatches ignores the case of both sides.
    if (element.isString()) domains.push_back(element.asString());
  }
}

void TrafficRuleCondition::ParseDscp(const Json::Value& value) {
  dscp.clear();
  if (!value.isArray()) return;
  for (const Json::Value& element : value) {
    // isIntegral also takes 46.0, never a text or a bool.
    if (!element.isIntegral() || !element.isInt64()) continue;
    // Reached only after isInt64 held, because asInt64 throws for a value outside the range.
    const int64_t number = element.asInt64();
    // DSCP is a six-bit field, so 46 is kept and 64 is dropped rather than cut to fit.
    if (number >= 0 && number <= 63) dscp.push_back(static_cast<uint8_t>(number));
  }
}

void TrafficRuleCondition::ParseApplications(const Json::Value& value) {
  applications.clear();
  if (!value.isArray()) return;
  for (const Json::Value& element : value) {
    if (!element.isString()) continue;
    std::string name = element.asString();
    // An empty name is a suffix of every line and would make the condition match any application
    // text.
    if (name.empty()) continue;
    // Lower-cased once here because LineEndsWith converts only the line and relies on the name
    // being lower-case already.
    for (char& c : name) c = LowerAscii(c);
    applications.push_back(std::move(name));
  }
}

// Gathers the facts for this one condition. To test several conditions of a packet, go through the
// rule or the filter, which gather them once.
bool TrafficRuleCondition::Matches(const Packet& packet) const { return ConditionMatches(*this, PacketFacts(packet)); }

bool TrafficRuleCondition::Matches(const PacketInformation& info) const {
  return ConditionMatches(*this, InfoFacts(info));
}

// One argument per listed value, so the strings are alternatives and not parts of one command.
// Domain and application conditions have no form here and give an empty list.
std::vector<std::string> TrafficRuleCondition::GetIptablesMatchArgs() const {
  std::vector<std::string> args;
  switch (type) {
    case DSCP:
      for (uint8_t value : dscp) args.push_back("-m dscp --dscp " + std::to_string(value));
      break;
    case IPS:
      for (const IPAddressRange& range : ips) args.push_back("-d " + range.ToString());
      break;
    case PORTS:
      for (const ProtocolPortPair& pair : ports) {
        // Pairs without a port or without a concrete protocol are left out of the arguments; "ip",
        // "ipv4" and unknown names all have protocol 0.
        if (pair.port == 0 || pair.protocol == 0) continue;
        std::string arg = "--dport " + std::to_string(pair.port);
        // A range is written only when the end lies above the start: 5000 and 5010 give "--dport
        // 5000:5010", while an end of 0 or 5000 gives "--dport 5000".
        if (pair.portRangeEnd > pair.port) arg += ":" + std::to_string(pair.portRangeEnd);
        args.push_back(std::move(arg));
      }
      break;
    default:
      break;
  }
  return args;
}

// The nft counterpart of GetIptablesMatchArgs, with the same choice of condition types and the
// same skipped pairs.
std::vector<std::string> TrafficRuleCondition::GetNftMatchArgs() const {
  std::vector<std::string> args;
  switch (type) {
    case DSCP:
      for (uint8_t value : dscp) args.push_back("ip dscp " + std::to_string(value));
      break;
    case IPS:
      for (const IPAddressRange& range : ips) args.push_back("ip daddr " + range.ToString());
      break;
    case PORTS:
      for (const ProtocolPortPair& pair : ports) {
        if (pair.port == 0 || pair.protocol == 0) continue;
        std::string arg = "tcp dport " + std::to_string(pair.port);
        // Here the range sign is "-": a TCP pair of 5000 and 5010 gives "tcp dport 5000-5010".
        if (pair.portRangeEnd > pair.port) arg += "-" + std::to_string(pair.portRangeEnd);
        args.push_back(std::move(arg));
      }
      break;
    default:
      break;
  }
  return args;
}

// ---- TrafficRule

TrafficRule::TrafficRule(const Json::Value& rule) {
  const Json::Value* conditionList = ArrayMember(rule, keys::CONDITIONS);
  const Json::Value* actionList = ArrayMember(rule, keys::ACTIONS);
  // Both arrays have to be present. If one is missing, conditions and actions both stay empty and
  // RuleMatches refuses the rule.
  if (conditionList && actionList) {
    for (const Json::Value& element : *conditionList) {
      TrafficRuleCondition condition(element);
      if (condition.type != TrafficRuleCondition::NONE) conditions.push_back(std::move(condition));
    }
    for (const Json::Value& element : *actionList) {
      TrafficRuleAction action(element);
      if (action.type != TrafficRuleAction::NONE) actions.push_back(action);
    }
  }
  // Without the member the logic keeps its initial value.
  if (const Json::Value* logicValue = Member(rule, keys::CONDITIONS_LOGIC)) logic = TrafficLogic(*logicValue).type;
  id = rulejson::Text(rule, keys::ID);
  description = rulejson::Text(rule, keys::DESCRIPTION);
  // The marker may stand anywhere in the id, not just at its start. A rule with no id does not
  // contain it and so counts as a user's rule. This must come after the actions and the id have
  // been read.
  if (id.find(keys::ID_PREFIX_STREAMING_BUILTIN) == std::string::npos) {
    for (const TrafficRuleAction& action : actions) {
      if (action.type == TrafficRuleAction::PRIORITY) userPriority = true;
    }
  }
}

bool TrafficRule::MatchesCondition(const Packet& packet) const { return RuleMatches(*this, PacketFacts(packet)); }

bool TrafficRule::MatchesCondition(const PacketInformation& info) const { return RuleMatches(*this, InfoFacts(info)); }

void TrafficRule::ApplyActions(Packet* packet) const {
  for (const TrafficRuleAction& action : actions) action.Apply(packet);
}

void TrafficRule::GetActions(TrafficActions& result) const {
  // Sets flags and never clears one, so calling this for several rules with the same `result` adds
  // their actions together.
  for (const TrafficRuleAction& action : actions) result.SetAction(action.type, true);
}

// ---- TrafficRuleFilter

TrafficActions TrafficRuleFilter::CheckPacket(Packet* packet) const {
  TrafficActions result;
  // A packet whose data was modified gets no actions at all, the same as with an empty rule list.
  // Returning here also saves gathering the facts.
  if (packet->IsPacketDataModified() || rules_.empty()) return result;
  // Taken once before the walk, so every rule is judged on the same facts, whatever flags earlier
  // rules have set on the packet.
  const PacketFacts facts(*packet);
  for (const TrafficRule& rule : rules_) {
    // There is no stop at the first match: later matching rules still mark the packet and add to
    // the result.
    if (!RuleMatches(rule, facts)) continue;
    rule.ApplyActions(packet);
    rule.GetActions(result);
  }
  return result;
}

// Reports the actions without carrying them out, as there is no packet here to mark.
TrafficActions TrafficRuleFilter::CheckPacketInfo(const PacketInformation& info) const {
  TrafficActions result;
  if (rules_.empty()) return result;
  const InfoFacts facts(info);
  for (const TrafficRule& rule : rules_) {
    if (RuleMatches(rule, facts)) rule.GetActions(result);
  }
  return result;
}

TrafficActions TrafficRuleFilter::CheckPacketInfo(const PacketInformation& info, bool& userPriority,
                                                  std::string* description) const {
  TrafficActions result;
  // Cleared before the early return, so the caller never sees a stale value when there are no
  // rules.
  userPriority = false;
  if (rules_.empty()) return result;
  const InfoFacts facts(info);
  for (const TrafficRule& rule : rules_) {
    if (!RuleMatches(rule, facts)) continue;
    rule.GetActions(result);
    // Rules that are not user priority rules have already added their actions above; they just do
    // not affect the two outputs below.
    if (!rule.IsUserPriorityRule()) continue;
    userPriority = true;
    // The first matching rule with a non-empty description wins. A string that already holds text
    // when passed in is kept, so it should be empty at the start.
    if (description && description->empty() && !rule.description.empty()) *description = rule.description;
  }
  return result;
}

bool TrafficRuleFilter::SetRules(const Json::Value& rules) {
  // The result tells whether the rules were replaced, not whether they are valid. An equal
  // document keeps the parsed rules and saves parsing it again.
  if (rules == rulesJson_) {
    RTC_LOG(LS_INFO) << "Rules are unchanged, not updating "
                     << LogSafePrefix(CompactJsonText(rules), kLoggedDocumentBytes);
    return false;
  }
  rulesJson_ = rules;
  rules_.clear();
  RTC_LOG(LS_INFO) << "Setting rules: " << LogSafePrefix(CompactJsonText(rules), kLoggedDocumentBytes);
  // Anything but an array parses to an empty list, so a new document of another type removes all
  // rules.
  rules_ = ParseRules(rules);
  return true;
}

bool TrafficRuleFilter::SetRules(const Json::Value& rules, TrafficActions actions) {
  if (actions.Empty()) return SetRules(rules);
  // The filtered copy is what gets stored and compared later, so a change that touches only rules
  // with other actions counts as unchanged. The action set must be the same on each call for that
  // comparison to mean anything.
  return SetRules(FilterRulesForActions(rules, actions));
}

std::vector<TrafficRule> TrafficRuleFilter::ParseRules(const Json::Value& rules) {
  std::vector<TrafficRule> parsed;
  if (!rules.isArray()) return parsed;
  for (const Json::Value& element : rules) {
    TrafficRule rule(element);
    // Only rules that are not valid are left out; the others keep their order from the document.
    if (rule.IsValid()) parsed.push_back(std::move(rule));
  }
  return parsed;
}

Json::Value TrafficRuleFilter::FilterRulesForActions(const Json::Value& rules, TrafficActions actions) {
  // An empty action set means no filtering, not an empty result.
  if (actions.Empty()) return rules;
  Json::Value filtered(Json::arrayValue);
  if (!rules.isArray()) return filtered;
  // The outer loop goes over the actions, so the result is grouped by action and keeps document
  // order within a group. A rule is appended for every action entry that fits: one that carries
  // two of the requested actions appears twice. Its copy is complete, with its other actions
  // included.
  actions.ForEach([&](TrafficRuleAction::ActionType actionType) {
    const char* key = TrafficRuleAction::ToActionKey(actionType);
    if (!key) return;
    for (const Json::Value& rule : rules) {
      const Json::Value* actionList = ArrayMember(rule, keys::ACTIONS);
      if (!actionList) continue;
      for (const Json::Value& action : *actionList) {
        const Json::Value* actionKey = TextMember(action, keys::TYPE);
        if (actionKey && actionKey->asString() == key) filtered.append(rule);
      }
    }
  });
  return filtered;
}

bool TrafficRuleFilter::HasConditionType(TrafficRuleCondition::ConditionType conditionType) const {
  for (const TrafficRule& rule : rules_) {
    // A rule without actions can never match, so its conditions do not count as being in use.
    if (rule.actions.empty()) continue;
    for (const TrafficRuleCondition& condition : rule.conditions) {
      if (condition.type == conditionType) return true;
    }
  }
  return false;
}

std::vector<std::string> TrafficRuleFilter::GetIptablesMatchArgs() const {
  std::vector<std::string> args;
  for (const TrafficRule& rule : rules_) {
    for (const TrafficRuleCondition& condition : rule.conditions) {
      // The returned vector is a temporary that lives until the loop ends and belongs to nobody
      // else, so its strings can be moved out instead of copied. The result is one flat list in
      // rule order.
      for (std::string& arg : condition.GetIptablesMatchArgs()) args.push_back(std::move(arg));
    }
  }
  return args;
}

std::vector<std::string> TrafficRuleFilter::GetNftMatchArgs() const {
  std::vector<std::string> args;
  for (const TrafficRule& rule : rules_) {
    // Goes over the rules just as GetIptablesMatchArgs does, so the two lists follow the same
    // order of rules and conditions.
    for (const TrafficRuleCondition& condition : rule.conditions) {
      for (std::string& arg : condition.GetNftMatchArgs()) args.push_back(std::move(arg));
    }
  }
  return args;
}

std::unique_ptr<TrafficRuleFilter> TrafficRuleFilter::CreateTrafficFilter(const Json::Value& rules,
                                                                          TrafficActions actions) {
  auto filter = std::make_unique<TrafficRuleFilter>();
  // The result of SetRules is ignored: the caller gets a filter in every case, possibly one
  // without rules, whose checks return no actions.
  filter->SetRules(rules, actions);
  return filter;
}

}  // namespace brevanto::packetfiltering
