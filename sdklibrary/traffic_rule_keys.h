#ifndef SDKLIBRARY_TRAFFIC_RULE_KEYS_H_
#define SDKLIBRARY_TRAFFIC_RULE_KEYS_H_

// The key texts of a traffic rule are the engine's own constants, from a header-only file, so
// that the client library links no engine library. Until that file is in the tree, the keys
// the client uses are defined here under the same names.
#if __has_include("packetfiltering/traffic_rule_keys.h")
#include "packetfiltering/traffic_rule_keys.h"
#else
namespace brevanto::packetfiltering::TrafficRuleKeys {

inline constexpr char TYPE[] = "type";
inline constexpr char VALUE[] = "value";
inline constexpr char ID[] = "id";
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
inline constexpr char ACTIONS[] = "actions";
inline constexpr char ACTION_FIXED_DELAY[] = "fixed_delay";
inline constexpr char ACTION_RESIDENTIAL_PROXY[] = "residential_proxy";
inline constexpr char ID_FIXED_DELAY_PORTS[] = "fixed_delay_ports";
inline constexpr char ID_FIXED_DELAY_IPS[] = "fixed_delay_ips";
inline constexpr char ID_FIXED_DELAY_DOMAINS[] = "fixed_delay_domains";
inline constexpr char ID_RESIDENTIAL_PROXY_PORTS[] = "residential_proxy_ports";
inline constexpr char LOGIC_OR[] = "OR";

}  // namespace brevanto::packetfiltering::TrafficRuleKeys
#endif

#endif  // SDKLIBRARY_TRAFFIC_RULE_KEYS_H_
