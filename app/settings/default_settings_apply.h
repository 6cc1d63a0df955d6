#ifndef APP_SETTINGS_DEFAULT_SETTINGS_APPLY_H_
#define APP_SETTINGS_DEFAULT_SETTINGS_APPLY_H_

// Default-settings documents (team, account and feature-flag presets) turned into engine
// messages. A document's members are entries {"value", "locked"}; the six per-adapter keys
// may instead hold one entry per adapter-type name. Every entry that is to take effect is
// posted as the engine message of the matching local-API command, from engine code, so it
// runs through that command's handling and is never refused by the lock-down check.
// Everything here runs on the engine's thread "main".

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rtc_base/network_constants.h"

namespace brevanto {

class BrevantoNetworkManager;

enum DefaultSettingsApplicationMethod : int {
  APPLY_ALWAYS = 0,
  // New locks and values that differ from the compared document.
  APPLY_CHANGED = 1,
  // Locked entries only.
  APPLY_LOCKED = 2,
};

// "priorities", "rateLimit", "overlimitRateLimit", "monthlyLimit", "dailyLimit" and
// "perConnectionEncryptionSettings".
bool IsPerAdapterDefaultSettingKey(const std::string& key);

// The adapter-type name under which per-adapter presets of `type` are kept: "Ethernet",
// "Wi-Fi", "Cellular", "NetworkShare Client", "NetworkShare Host", else "Unknown".
const char* defaultSettingsAdapterTypeString(rtc::AdapterType type);

// The member `name` of `value`; null when `value` is no object or lacks it. Never throws.
const Json::Value* DefaultSettingMember(const Json::Value& value, const char* name);
// An entry's "locked" as a flag: a bool as it is, a number true when not zero; anything else
// (missing, null, text, array, object) false.
bool DefaultSettingLocked(const Json::Value& entry);

// Calls `per_adapter` (key, adapter-type name, entry) and `global` (key, entry) for every
// entry of `document`, in member-name order; members that are no entries are passed over.
using PerAdapterEntryAction =
    std::function<void(const std::string& key, const std::string& adapter_type, const Json::Value& entry)>;
using GlobalEntryAction = std::function<void(const std::string& key, const Json::Value& entry)>;
void forEachDefaultSettingEntry(const Json::Value& document, const PerAdapterEntryAction& per_adapter,
                                const GlobalEntryAction& global);

// Whether `entry` is to be applied, given the compared document's entry (null when it has
// none).
bool willSetTeamSetting(const Json::Value& entry, const Json::Value& compared, DefaultSettingsApplicationMethod method);
bool willSetValueSingle(const Json::Value& entry, const Json::Value& compared);
bool willSetValueArray(const Json::Value& entry, const Json::Value& compared);
bool willSetValueObjectAsString(const Json::Value& entry, const Json::Value& compared);

// Reads a rate limit: an object's "downloadBps" and "uploadBps" (each when an unsigned
// 32-bit number), or one unsigned 32-bit number for both. Anything else leaves both as they are.
void extractRateLimits(const Json::Value& value, uint32_t& download, uint32_t& upload);
// "always" 0, "secondary" 1, "backup" 2, "never" 100, "automatic" 200, any other text 0.
int32_t DefaultSettingPriorityCode(const std::string& text);

// The guids of the known networks that presets for `adapter_type` reach. "Unknown" (and any
// name that is not an adapter type) covers every network whose type is none of Ethernet,
// Wi-Fi, Cellular, NetworkShare Client and NetworkShare Host. Empty without a manager.
std::vector<std::string> getGuidsForAdapterSettingCall(const BrevantoNetworkManager* manager,
                                                       const std::string& adapter_type);

// The appliers: each checks the entry's "value" for the kind its key takes and posts the
// key's engine message; unknown keys and values of another kind post nothing.
void applyGlobalDefaultSetting(const std::string& key, const Json::Value& entry);
void applyAdapterDefaultSetting(const BrevantoNetworkManager* manager, const std::string& key,
                                const std::string& adapter_type, const Json::Value& entry);

// The common walk: with `fallback`, entries that `compared` had and `document` drops return
// to the built-in document's entry; then every entry of `document` that `method` selects
// against `compared` is applied. The caller holds the settings store's lock.
void ApplyDefaultBrevantoSettings(const BrevantoNetworkManager* manager, const Json::Value& document,
                                  DefaultSettingsApplicationMethod method, bool fallback, Json::Value compared);

// The preset of one new adapter: the per-adapter entries of `team_document` for
// `adapter_type`, posted for `guid` alone, whatever their locks.
void PostNewAdapterDefaultSettings(const Json::Value& team_document, const std::string& guid,
                                   rtc::AdapterType adapter_type);

}  // namespace brevanto

#endif  // APP_SETTINGS_DEFAULT_SETTINGS_APPLY_H_
