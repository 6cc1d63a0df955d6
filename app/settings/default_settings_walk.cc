// Walking default-settings documents: which entries a document holds, which of them are to
// take effect against the document in force before, and the return of withdrawn team
// presets to the built-in document.

#include <json/reader.h>
#include <json/writer.h>

#include <array>
#include <string_view>

#include "app/settings/default_settings_apply.h"
#include "app/settings/default_settings_document.h"

namespace brevanto {
namespace {

constexpr char kLocked[] = "locked";
constexpr char kValue[] = "value";

constexpr std::array<std::string_view, 6> kPerAdapterKeys = {
    "priorities", "rateLimit", "overlimitRateLimit", "monthlyLimit", "dailyLimit", "perConnectionEncryptionSettings",
};

bool IsEntry(const Json::Value& value) {
  return value.isObject() && value.isMember(kLocked) && value.isMember(kValue);
}

// Member `name` of `value`, or null.
Json::Value MemberOrNull(const Json::Value& value, const std::string& name) {
  const Json::Value* member = DefaultSettingMember(value, name.c_str());
  return member ? *member : Json::Value();
}

std::string CompactText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The built-in document, or null when it does not parse as an object.
Json::Value ParsedBuiltInDocument() {
  Json::Value document;
  Json::Reader reader;
  if (!reader.parse(std::string(defaultSettingsString), document, false) || !document.isObject()) {
    return Json::Value();
  }
  return document;
}

}  // namespace

bool IsPerAdapterDefaultSettingKey(const std::string& key) {
  for (std::string_view candidate : kPerAdapterKeys) {
    if (candidate == key) return true;
  }
  return false;
}

const char* defaultSettingsAdapterTypeString(rtc::AdapterType type) {
  switch (type) {
    case rtc::ADAPTER_TYPE_ETHERNET:
      return "Ethernet";
    case rtc::ADAPTER_TYPE_WIFI:
      return "Wi-Fi";
    case rtc::ADAPTER_TYPE_CELLULAR:
      return "Cellular";
    case rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT:
      return "NetworkShare Client";
    case rtc::ADAPTER_TYPE_NETWORKSHARE_HOST:
      return "NetworkShare Host";
    default:
      return "Unknown";
  }
}

const Json::Value* DefaultSettingMember(const Json::Value& value, const char* name) {
  if (!value.isObject()) return nullptr;
  return value.find(name, name + std::char_traits<char>::length(name));
}

bool DefaultSettingLocked(const Json::Value& entry) {
  const Json::Value* locked = DefaultSettingMember(entry, kLocked);
  if (!locked) return false;
  if (locked->isBool()) return locked->asBool();
  if (locked->isInt64()) return locked->asInt64() != 0;
  if (locked->isUInt64()) return locked->asUInt64() != 0;
  if (locked->isDouble()) return locked->asDouble() != 0.0;
  return false;
}

void forEachDefaultSettingEntry(const Json::Value& document, const PerAdapterEntryAction& per_adapter,
                                const GlobalEntryAction& global) {
  if (!document.isObject()) return;
  for (const std::string& key : document.getMemberNames()) {
    const Json::Value& member = document[key];
    if (!member.isObject()) continue;
    if (IsPerAdapterDefaultSettingKey(key) && !member.isMember(kLocked)) {
      for (const std::string& adapter_type : member.getMemberNames()) {
        const Json::Value& entry = member[adapter_type];
        if (IsEntry(entry)) per_adapter(key, adapter_type, entry);
      }
    } else if (IsEntry(member)) {
      global(key, member);
    }
  }
}

bool willSetValueSingle(const Json::Value& entry, const Json::Value& compared) {
  const Json::Value* old_value = DefaultSettingMember(compared, kValue);
  if (!old_value) return true;
  const Json::Value* new_value = DefaultSettingMember(entry, kValue);
  if (!new_value) return false;
  return *new_value != *old_value;
}

bool willSetValueArray(const Json::Value& entry, const Json::Value& compared) {
  const Json::Value* old_value = DefaultSettingMember(compared, kValue);
  if (!old_value || !old_value->isArray()) return true;
  const Json::Value* new_value = DefaultSettingMember(entry, kValue);
  if (!new_value || !new_value->isArray()) return false;
  if (new_value->size() != old_value->size()) return true;
  for (Json::ArrayIndex i = 0; i < new_value->size(); ++i) {
    if ((*new_value)[i] != (*old_value)[i]) return true;
  }
  return false;
}

bool willSetValueObjectAsString(const Json::Value& entry, const Json::Value& compared) {
  const Json::Value* old_value = DefaultSettingMember(compared, kValue);
  if (!old_value || !old_value->isObject()) return true;
  const Json::Value* new_value = DefaultSettingMember(entry, kValue);
  if (!new_value || !new_value->isObject()) return false;
  return CompactText(*new_value) != CompactText(*old_value);
}

bool willSetTeamSetting(const Json::Value& entry, const Json::Value& compared, DefaultSettingsApplicationMethod method) {
  if (method == APPLY_ALWAYS) return true;
  const bool new_locked = DefaultSettingLocked(entry);
  const bool old_locked = DefaultSettingLocked(compared);
  if (new_locked && !old_locked) return true;
  if (method == APPLY_LOCKED) return new_locked;
  if (method != APPLY_CHANGED) return false;

  const Json::Value* new_value = DefaultSettingMember(entry, kValue);
  if (!new_value) return false;
  if (!DefaultSettingMember(compared, kValue)) return true;
  if (new_value->isArray()) return willSetValueArray(entry, compared);
  if (new_value->isObject()) return willSetValueObjectAsString(entry, compared);
  return willSetValueSingle(entry, compared);
}

void ApplyDefaultBrevantoSettings(const BrevantoNetworkManager* manager, const Json::Value& document,
                                  DefaultSettingsApplicationMethod method, bool fallback, Json::Value compared) {
  if (fallback) {
    const Json::Value built_in = ParsedBuiltInDocument();
    if (built_in.isObject()) {
      forEachDefaultSettingEntry(
          compared,
          [&](const std::string& key, const std::string& adapter_type, const Json::Value&) {
            if (DefaultSettingMember(MemberOrNull(document, key), adapter_type.c_str())) return;
            const Json::Value built_in_key = MemberOrNull(built_in, key);
            if (const Json::Value* built_in_entry = DefaultSettingMember(built_in_key, adapter_type.c_str())) {
              applyAdapterDefaultSetting(manager, key, adapter_type, *built_in_entry);
            }
          },
          [&](const std::string& key, const Json::Value&) {
            if (DefaultSettingMember(document, key.c_str())) return;
            if (const Json::Value* built_in_entry = DefaultSettingMember(built_in, key.c_str())) {
              applyGlobalDefaultSetting(key, *built_in_entry);
            }
          });
    }
  }

  forEachDefaultSettingEntry(
      document,
      [&](const std::string& key, const std::string& adapter_type, const Json::Value& entry) {
        const Json::Value compared_entry = MemberOrNull(MemberOrNull(compared, key), adapter_type);
        if (willSetTeamSetting(entry, compared_entry, method)) {
          applyAdapterDefaultSetting(manager, key, adapter_type, entry);
        }
      },
      [&](const std::string& key, const Json::Value& entry) {
        if (willSetTeamSetting(entry, MemberOrNull(compared, key), method)) applyGlobalDefaultSetting(key, entry);
      });
}

}  // namespace brevanto
