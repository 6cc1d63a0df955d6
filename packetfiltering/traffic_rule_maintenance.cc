/*
 * Edits a JSON array of traffic rules by value: the rule objects are matched by their text "id",
 * and the condition and action objects inside them by their text "type". UpdateTrafficRules works
 * on a copy and applies the changes one after another, so a later change sees the result of an
 * earlier one. MergeRuleElementsJson does the joining for its update branch. The built-in
 * streaming rules come out as a change list meant for that same function, whereas the default
 * fixed-delay rules are a plain rule array. No state is kept between calls.
 */
#include "packetfiltering/traffic_rule_maintenance.h"

#include <algorithm>

#include "base/jsonutil.h"
#include "packetfiltering/traffic_rule_json.h"
#include "packetfiltering/traffic_rule_keys.h"
#include "rtc_base/logging.h"

namespace brevanto::packetfiltering {
namespace {

namespace keys = TrafficRuleKeys;
using rulejson::TextMember;

// The index of the first object of `rules` whose "id" equals `id`; rules.size() when none.
Json::ArrayIndex FindRule(const Json::Value& rules, const Json::Value& id) {
  // Elements that are not objects, or have no "id", are passed over. With duplicate ids only the
  // first is found, so a change never reaches the later ones.
  for (Json::ArrayIndex i = 0; i < rules.size(); ++i) {
    const Json::Value* ruleId = rulejson::Member(rules[i], keys::ID);
    if (ruleId && *ruleId == id) return i;
  }
  return rules.size();
}

// The rule must be an object, because removeMember throws on most other types; UpdateTrafficRules
// checks this before it gets here.
Json::Value WithoutChange(const Json::Value& rule) {
  Json::Value copy = rule;
  copy.removeMember(keys::CHANGE);
  return copy;
}

// Takes the values listed in the change's conditions out of the stored rule's conditions of
// the same type. The conditions stay, even when emptied.
void RemoveConditionValues(Json::Value& rule, const Json::Value& change) {
  // Reading a missing key through the const `change` adds nothing to it, while the same operator
  // on the non-const `rule` would insert a null member. The caller therefore confirms first that
  // both sides hold a non-empty condition array.
  for (const Json::Value& removed : change[keys::CONDITIONS]) {
    const Json::Value* type = TextMember(removed, keys::TYPE);
    if (!type || !Json::has_nonempty_array_at_key(keys::VALUE, removed)) continue;
    for (Json::Value& stored : rule[keys::CONDITIONS]) {
      const Json::Value* storedType = rulejson::Member(stored, keys::TYPE);
      if (!storedType || *storedType != *type || !Json::has_nonempty_array_at_key(keys::VALUE, stored)) continue;
      // Every stored condition of the type is visited, not just the first. One left with an empty
      // "value" keeps its place in the rule, and a later update can fill it again.
      Json::array_remove_matches(stored[keys::VALUE], removed[keys::VALUE]);
    }
  }
}

// The last two labels of a domain ("shop.example" of "video.shop.example"); a domain with
// fewer than two dots is kept whole.
std::string LastTwoLabels(const std::string& domain) {
  // For "video.shop.example" the last dot is at 10 and the previous one at 5, so the text from 6
  // on is returned. A dot at 0 is handled first because `last - 1` would wrap around.
  const size_t last = domain.rfind('.');
  if (last == std::string::npos || last == 0) return domain;
  const size_t previous = domain.rfind('.', last - 1);
  if (previous == std::string::npos) return domain;
  return domain.substr(previous + 1);
}

}  // namespace

Json::Value UpdateTrafficRules(const Json::Value& current, const Json::Value& changes) {
  if (!changes.isArray()) {
    RTC_LOG(LS_ERROR) << "New rules are not an array, returning original: "
                      << LogSafePrefix(CompactJsonText(current), kLoggedDocumentBytes)
                      << ", new: " << LogSafePrefix(CompactJsonText(changes), kLoggedDocumentBytes);
    return current;
  }
  // A `current` that is no array counts as an empty rule set, so the changes still take effect.
  Json::Value result = current.isArray() ? current : Json::Value(Json::arrayValue);
  for (const Json::Value& change : changes) {
    if (!change.isObject()) {
      RTC_LOG(LS_ERROR) << "Ignoring non-object traffic rule: "
                        << LogSafePrefix(CompactJsonText(change), kLoggedDocumentBytes);
      continue;
    }
    // An id of another type than text counts as missing.
    const Json::Value* id = TextMember(change, keys::ID);
    if (!id) {
      RTC_LOG(LS_ERROR) << "Ignoring traffic rule without an ID: " << change.toStyledString();
      continue;
    }
    // A "change" that is no text acts as replace.
    const std::string kind = rulejson::Text(change, keys::CHANGE);
    // Looked up afresh for each change, since removals shift the later indexes down and appends
    // add new candidates.
    const Json::ArrayIndex index = FindRule(result, *id);
    const bool found = index < result.size();

    if (kind == keys::REMOVE) {
      if (!found) continue;
      Json::Value& rule = result[index];
      // A removal that lists no conditions, or meets a rule that has none, deletes the whole rule.
      // Otherwise just the listed values go and the rule itself stays, even if nothing is left in
      // its conditions.
      if (!Json::has_nonempty_array_at_key(keys::CONDITIONS, change) ||
          !Json::has_nonempty_array_at_key(keys::CONDITIONS, rule)) {
        Json::Value removed;
        result.removeIndex(index, &removed);
      } else {
        RemoveConditionValues(rule, change);
      }
    } else if (kind == keys::UPDATE) {
      if (!found) {
        // An update for an unknown id has nothing to merge with and is stored whole as a new rule.
        result.append(WithoutChange(change));
        continue;
      }
      Json::Value& rule = result[index];
      // The non-const access creates a missing "conditions" or "actions" as null, which the merge
      // turns into an empty array. Both keys are thus arrays afterwards, as the TrafficRule parser
      // requires. The stored "conditions_logic" is left as it is.
      MergeRuleElementsJson(rule[keys::CONDITIONS], change[keys::CONDITIONS]);
      MergeRuleElementsJson(rule[keys::ACTIONS], change[keys::ACTIONS]);
      rule.removeMember(keys::CHANGE);
      const Json::Value* description = TextMember(change, keys::DESCRIPTION);
      // An empty or non-text description leaves the stored one in place, so an update cannot clear
      // it.
      if (description && !description->asString().empty()) rule[keys::DESCRIPTION] = *description;
    } else if (found) {
      // Replacing keeps the rule's position in the array but none of its old members: a key absent
      // from the change is gone.
      result[index] = WithoutChange(change);
    } else {
      result.append(WithoutChange(change));
    }
  }
  return result;
}

void MergeRuleElementsJson(Json::Value& target, const Json::Value& source) {
  if (!target.isArray()) target = Json::Value(Json::arrayValue);
  if (!source.isArray()) return;
  // Appending to `target` must not disturb the walk over `source`, even when they are one.
  const Json::Value elements = source;
  // The target is searched again for each element, so two new elements of one type end up in a
  // single object: the first is appended and the second merges into it.
  for (const Json::Value& element : elements) {
    const Json::Value* type = TextMember(element, keys::TYPE);
    if (!type) continue;
    Json::Value* match = nullptr;
    for (Json::Value& candidate : target) {
      const Json::Value* candidateType = rulejson::Member(candidate, keys::TYPE);
      if (candidateType && *candidateType == *type) {
        match = &candidate;
        break;
      }
    }
    if (!match) {
      target.append(element);
      continue;
    }
    const bool sourceHasValues = Json::has_nonempty_array_at_key(keys::VALUE, element);
    // An element without values, such as a plain action, adds nothing once its type is present.
    if (!sourceHasValues) continue;
    // For example, stored domains [a, b] merged with [b, c] become [a, b, c]. A stored object with
    // a missing or empty "value" takes the incoming array whole.
    if (Json::has_nonempty_array_at_key(keys::VALUE, *match)) {
      Json::array_merge((*match)[keys::VALUE], element[keys::VALUE]);
    } else {
      (*match)[keys::VALUE] = element[keys::VALUE];
    }
  }
}

Json::Value CreateRuleJson(const std::string& conditionTypeKey, const Json::Value& value,
                           const std::string& actionTypeKey) {
  return CreateRuleJson(conditionTypeKey, keys::LOGIC_OR, value, actionTypeKey);
}

Json::Value CreateRuleJson(const std::string& conditionTypeKey, const std::string& logicKey, const Json::Value& value,
                           const std::string& actionTypeKey) {
  Json::Value action(Json::objectValue);
  action[keys::TYPE] = actionTypeKey;
  Json::Value condition(Json::objectValue);
  condition[keys::TYPE] = conditionTypeKey;
  // The value is stored unchecked; a wrong shape shows only when the rule is parsed, where the
  // condition is dropped.
  condition[keys::VALUE] = value;
  Json::Value rule(Json::objectValue);
  rule[keys::ACTIONS] = Json::Value(Json::arrayValue);
  rule[keys::ACTIONS].append(action);
  rule[keys::CONDITIONS] = Json::Value(Json::arrayValue);
  rule[keys::CONDITIONS].append(condition);
  rule[keys::CONDITIONS_LOGIC] = logicKey;
  return rule;
}

Json::Value GetDefaultTrafficRules() {
  Json::Value pair(Json::objectValue);
  pair[keys::PROTO] = "udp";
  pair[keys::PORT] = 9000;
  pair[keys::PORTRANGEEND] = 9010;
  Json::Value value(Json::arrayValue);
  value.append(pair);
  Json::Value rule = CreateRuleJson(keys::CONDITION_PORTS, value, keys::ACTION_FIXED_DELAY);
  rule[keys::ID] = keys::ID_FIXED_DELAY_PORTS;
  rule[keys::DESCRIPTION] = kDefaultFixedDelayDescription;
  Json::Value rules(Json::arrayValue);
  rules.append(rule);
  return rules;
}

void BackfillDefaultTrafficRuleDescriptions(Json::Value& rules) {
  if (!rules.isArray()) return;
  // `id` and `description` point into `builtin`, which belongs to the temporary array that the
  // loop keeps alive until it ends.
  for (const Json::Value& builtin : GetDefaultTrafficRules()) {
    const Json::Value* id = rulejson::Member(builtin, keys::ID);
    const Json::Value* description = rulejson::Member(builtin, keys::DESCRIPTION);
    if (!id || !description) continue;
    for (Json::Value& rule : rules) {
      const Json::Value* ruleId = rulejson::Member(rule, keys::ID);
      // The search goes on after a hit, so every stored rule with the built-in id gets a
      // description.
      if (!ruleId || *ruleId != *id) continue;
      const Json::Value* stored = TextMember(rule, keys::DESCRIPTION);
      if (!stored || stored->asString().empty()) rule[keys::DESCRIPTION] = *description;
    }
  }
}

Json::Value GetDefaultStreamingRules(const std::map<std::string, std::vector<std::string>>& services) {
  Json::Value changes(Json::arrayValue);
  for (const auto& [name, domains] : services) {
    Json::Value value(Json::arrayValue);
    // A service without domains yields an empty array, hence a condition that the parser treats as
    // invalid and a rule that never matches.
    for (const std::string& domain : domains) value.append(domain);
    Json::Value rule = CreateRuleJson(keys::CONDITION_DOMAINS, value, keys::ACTION_PRIORITY);
    std::string id = name;
    // Only the id is altered: "Foo Bar" gives "streaming_builtin_Foo_Bar", while a description
    // taken from the name keeps its space.
    std::replace(id.begin(), id.end(), ' ', '_');
    rule[keys::ID] = keys::ID_PREFIX_STREAMING_BUILTIN + id;
    // A single domain names the service by its last two labels; several domains, or none,
    // by the service's own name.
    rule[keys::DESCRIPTION] = domains.size() == 1 ? LastTwoLabels(domains.front()) : name;
    // Applying the list again overwrites the stored rules of the same ids instead of adding
    // duplicates; UpdateTrafficRules strips this key before storing.
    rule[keys::CHANGE] = keys::REPLACE;
    changes.append(rule);
  }
  return changes;
}

}  // namespace brevanto::packetfiltering
