#ifndef PACKETFILTERING_TRAFFIC_RULE_MAINTENANCE_H_
#define PACKETFILTERING_TRAFFIC_RULE_MAINTENANCE_H_

// Edits of the stored traffic rule array ("traffic_rules" of the settings): change lists from
// the user interfaces and the engine, rule construction, and the built-in rules (the default
// fixed-delay rule and one priority rule per built-in streaming service). Pure functions over
// JSON values; the engine calls them on its thread under the settings lock. Malformed input
// is skipped with an error log line and never throws.

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

namespace brevanto::packetfiltering {

// The description of the default fixed-delay rule.
inline constexpr char kDefaultFixedDelayDescription[] = "Default fixed-delay ports";

// Applies the change list `changes` (an array of rule objects, each with an "id" and an
// optional "change": "remove", "update", or anything else for replace) to `current` and
// returns the new rule array. Stored rules never keep a "change" key.
Json::Value UpdateTrafficRules(const Json::Value& current, const Json::Value& changes);

// Merges condition or action objects of `source` into `target` by their "type": values of a
// type both hold are joined without duplicates, new types are appended. A `target` that is
// no array becomes an empty array.
void MergeRuleElementsJson(Json::Value& target, const Json::Value& source);

// A rule object with one condition and one action, combined by `logicKey` ("OR" for the
// first form). The caller adds "id" and "description".
Json::Value CreateRuleJson(const std::string& conditionTypeKey, const Json::Value& value,
                           const std::string& actionTypeKey);
Json::Value CreateRuleJson(const std::string& conditionTypeKey, const std::string& logicKey, const Json::Value& value,
                           const std::string& actionTypeKey);

// The rules the engine installs when the settings hold none: the fixed-delay rule for UDP
// ports 9000 to 9010.
Json::Value GetDefaultTrafficRules();

// Gives every stored built-in rule without a usable description the default one; a
// non-empty stored description stays.
void BackfillDefaultTrafficRuleDescriptions(Json::Value& rules);

// One priority rule per streaming service (name to its domains), as a change list of
// replacements with the ids "streaming_builtin_" + the name with spaces made "_".
Json::Value GetDefaultStreamingRules(const std::map<std::string, std::vector<std::string>>& services);

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_TRAFFIC_RULE_MAINTENANCE_H_
