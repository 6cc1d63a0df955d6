#ifndef PACKETFILTERING_TRAFFIC_RULE_KEYS_H_
#define PACKETFILTERING_TRAFFIC_RULE_KEYS_H_

// The JSON texts of the traffic rules: the keys of a rule object, its condition, action and
// logic names, and the ids of the rules that the engine and its clients create. Header only,
// so that the command-line client's library can include it without linking the engine.

namespace brevanto::packetfiltering::TrafficRuleKeys {

inline constexpr char TYPE[] = "type";
inline constexpr char VALUE[] = "value";
inline constexpr char ID[] = "id";
inline constexpr char DESCRIPTION[] = "description";
inline constexpr char CHANGE[] = "change";
inline constexpr char UPDATE[] = "update";
inline constexpr char REPLACE[] = "replace";
inline constexpr char REMOVE[] = "remove";
inline constexpr char CONDITIONS[] = "conditions";
inline constexpr char CONDITIONS_LOGIC[] = "conditions_logic";
inline constexpr char CONDITION_PORTS[] = "ports";
inline constexpr char PROTO[] = "proto";
inline constexpr char PORT[] = "port";
inline constexpr char PORTRANGEEND[] = "portRangeEnd";
inline constexpr char CONDITION_IPS[] = "ips";
inline constexpr char CONDITION_DOMAINS[] = "domains";
inline constexpr char CONDITION_DSCP[] = "dscp";
inline constexpr char CONDITION_APPLICATIONS[] = "applications";
inline constexpr char ACTIONS[] = "actions";
inline constexpr char ACTION_FIXED_DELAY[] = "fixed_delay";
inline constexpr char ACTION_BYPASS[] = "bypass";
inline constexpr char ACTION_FIREWALL[] = "firewall";
inline constexpr char ACTION_PRIORITY[] = "priority";
inline constexpr char ACTION_REDUNDANT[] = "redundant";
inline constexpr char ACTION_VERBOSE_LOG[] = "verbose_log";
inline constexpr char ACTION_PEP[] = "pep";
inline constexpr char ACTION_RESIDENTIAL_PROXY[] = "residential_proxy";
inline constexpr char ID_FIXED_DELAY_PORTS[] = "fixed_delay_ports";
inline constexpr char ID_FIXED_DELAY_IPS[] = "fixed_delay_ips";
inline constexpr char ID_FIXED_DELAY_DOMAINS[] = "fixed_delay_domains";
inline constexpr char ID_PEP_PORTS[] = "pep_ports";
inline constexpr char ID_PEP_IPS[] = "pep_ips";
inline constexpr char ID_PEP_DSCP[] = "pep_dscp";
inline constexpr char ID_RESIDENTIAL_PROXY_PORTS[] = "residential_proxy_ports";
inline constexpr char LOGIC_OR[] = "OR";
inline constexpr char LOGIC_AND[] = "AND";
inline constexpr char ID_PREFIX_STREAMING_BUILTIN[] = "streaming_builtin_";
inline constexpr char ID_RESIDENTIAL_PROXY_BUILTIN[] = "residential_proxy_builtin";

}  // namespace brevanto::packetfiltering::TrafficRuleKeys

#endif  // PACKETFILTERING_TRAFFIC_RULE_KEYS_H_
