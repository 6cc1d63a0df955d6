#ifndef APP_SETTINGS_SETTINGS_PUBLICATION_H_
#define APP_SETTINGS_SETTINGS_PUBLICATION_H_

// Building the published copies of settings groups. Pure functions on copies: nothing here
// reaches the stored document, and nothing throws on a stored value of an unexpected shape.

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

namespace brevanto {

class FlowManager;

// `group` when it is an object; a stored group of any other kind counts as null.
Json::Value GroupObject(const Json::Value& group);
// `group` (as GroupObject) with member `key` set to `value`; a null group becomes an object.
Json::Value WithMember(const Json::Value& group, const char* key, Json::Value value);

// "firewall_settings" and "streaming_settings" with the lists that the traffic rules
// "firewall_api_*" and "streaming_api_*" hold: each such rule's first condition value
// replaces the member it stands for, a later rule of one id winning.
Json::Value OverlayFirewallLists(const Json::Value& group, const Json::Value& traffic_rules);
Json::Value OverlayStreamingLists(const Json::Value& group, const Json::Value& traffic_rules);

// True when a rule's id begins with the built-in streaming rules' prefix.
bool HasBuiltinStreamingRules(const Json::Value& traffic_rules);

// The built-in streaming traffic rules for `services` (service name to host patterns), or []
// when `traffic_rules` already holds built-in streaming rules.
Json::Value DefaultStreamingRulesToAdd(const Json::Value& traffic_rules,
                                       const std::map<std::string, std::vector<std::string>>& services);

}  // namespace brevanto

#endif  // APP_SETTINGS_SETTINGS_PUBLICATION_H_
