#include "net/base/dscprules.h"

#include <json/writer.h>

#include <algorithm>
#include <cstring>

#include "base/jsonutil.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

bool IsKey(const char* key, const Json::StaticString& name) { return key && std::strcmp(key, name.c_str()) == 0; }

void LogInvalidRule(const Json::Value& rule) {
  RTC_LOG(LS_ERROR) << "invalid DSCP rule " << LogSafePrefix(CompactJsonText(rule), kLoggedDocumentBytes);
}

}  // namespace

void processDscpRules(const char* key, const Json::Value& value, DscpRules& table) {
  table.clear();
  if (!value.isArray() || value.empty()) return;
  const bool monitoring = IsKey(key, DscpKeys::DSCP_MONITORING_TAGS);
  const bool retransmission = IsKey(key, DscpKeys::DSCP_RETRANSMISSION_ATTEMPTS);
  const bool on_off = IsKey(key, DscpKeys::DSCP_REPLICATION) || IsKey(key, DscpKeys::DSCP_PRIORITY);
  for (const Json::Value& rule : value) {
    if (monitoring) {
      if (rule.isUInt64()) table[static_cast<uint8_t>(rule.asUInt64())] = 1;
      continue;
    }
    if (!rule.isObject() || !rule.isMember(DscpKeys::DSCP_VALUE)) {
      LogInvalidRule(rule);
      continue;
    }
    if (!key || !rule.isMember(key)) continue;
    // A DSCP or a count that is not an unsigned number makes the rule invalid as a whole.
    if (!rule[DscpKeys::DSCP_VALUE].isUInt64()) {
      LogInvalidRule(rule);
      continue;
    }
    const uint8_t dscp = static_cast<uint8_t>(rule[DscpKeys::DSCP_VALUE].asUInt64());
    const Json::Value& setting = rule[key];
    if (retransmission) {
      if (!setting.isUInt64()) {
        LogInvalidRule(rule);
        continue;
      }
      table[dscp] = static_cast<uint8_t>(setting.asUInt64());
    } else if (on_off && setting.isString()) {
      const std::string text = setting.asString();
      if (text == DscpKeys::DSCP_ON) {
        table[dscp] = 1;
      } else if (text == DscpKeys::DSCP_OFF) {
        table[dscp] = 0;
      }
    }
  }
}

size_t convertDscpRulesToData(DscpRuleType type, const DscpRules& table, uint8_t* buffer, size_t size) {
  if (!buffer || size < 2) return 0;
  const size_t count = std::min({(size - 2) / 2, table.size(), size_t{255}});
  buffer[0] = type;
  buffer[1] = static_cast<uint8_t>(count);
  uint8_t* pair = buffer + 2;
  size_t written = 0;
  for (auto it = table.begin(); written < count; ++it, ++written, pair += 2) {
    pair[0] = it->first;
    pair[1] = it->second;
  }
  return 2 + 2 * count;
}

DscpRuleType convertDataToDscpRules(const uint8_t* data, size_t length, DscpRules& table) {
  table.clear();
  if (!data || length < 2 || data[0] < DSCP_RULE_REPLICATION || data[0] > DSCP_RULE_MONITORING_TAGS)
    return DSCP_RULE_NONE;
  const auto type = static_cast<DscpRuleType>(data[0]);
  const size_t count = data[1];
  for (size_t i = 0, offset = 2; i < count && offset + 2 <= length; ++i, offset += 2) table[data[offset]] = data[offset + 1];
  return type;
}

size_t getDscpRuleEndOffset(const uint8_t* data, size_t length) {
  if (!data || length < 2) return 0;
  return 2 + 2 * size_t{data[1]};
}

}  // namespace brevanto
