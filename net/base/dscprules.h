#ifndef NET_BASE_DSCPRULES_H_
#define NET_BASE_DSCPRULES_H_

// DSCP rule tables: how the user's per-DSCP rules are read from the settings document, and
// the binary rule block that carries one table inside the in-band DSCP-rules message.
// Stateless; safe on any thread.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace brevanto {

// DSCP value to rule value (1/0 for "on"/"off", or a retransmission count).
using DscpRules = std::unordered_map<uint8_t, uint8_t>;

namespace DscpKeys {
// Members of a rule object in "dscp_settings".
inline const Json::StaticString DSCP_VALUE("value");
inline const Json::StaticString DSCP_REPLICATION("replication");
inline const Json::StaticString DSCP_PRIORITY("priority");
inline const Json::StaticString DSCP_RETRANSMISSION_ATTEMPTS("retransmission_attempts");
inline const Json::StaticString DSCP_MONITORING_TAGS("monitoring_tags");
// Values of "priority" and "replication"; "auto" adds nothing to a table.
inline constexpr const char* DSCP_AUTO = "auto";
inline constexpr const char* DSCP_ON = "on";
inline constexpr const char* DSCP_OFF = "off";
}  // namespace DscpKeys

// The type byte of a rule block.
enum DscpRuleType : uint8_t {
  DSCP_RULE_NONE = 0,  // not a valid block
  DSCP_RULE_REPLICATION = 1,
  DSCP_RULE_PRIORITY = 2,  // accepted on receipt, never sent
  DSCP_RULE_RETRANSMISSION = 3,
  DSCP_RULE_MONITORING_TAGS = 4,
};

// Fills `table` from the settings array `value`; `key` (one of the DscpKeys members) chooses
// the table kind. Elements that are not valid rules are logged ("invalid DSCP rule ") or
// skipped; the others still apply, a later rule for one DSCP replacing an earlier one.
void processDscpRules(const char* key, const Json::Value& value, DscpRules& table);

// Writes one block (type, count n, n pairs) into `buffer` and returns its length, 2 + 2n;
// the pairs that do not fit, or beyond 255, are left out. 0 when `size` is under 2.
size_t convertDscpRulesToData(DscpRuleType type, const DscpRules& table, uint8_t* buffer, size_t size);

// Reads one block into `table`: its type, or DSCP_RULE_NONE (with an empty table) when the
// block is not valid. A block cut short keeps the pairs that are whole.
DscpRuleType convertDataToDscpRules(const uint8_t* data, size_t length, DscpRules& table);

// The length of the block at `data`, 2 + 2n, or 0 when fewer than 2 bytes are given.
size_t getDscpRuleEndOffset(const uint8_t* data, size_t length);

}  // namespace brevanto

#endif  // NET_BASE_DSCPRULES_H_
