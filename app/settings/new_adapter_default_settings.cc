// A new adapter's share of the stored team document: its adapter type's per-adapter presets,
// posted for that adapter alone so that they override the adapter manager's defaults. Values
// are converted loosely (a number where a text is wanted gives its decimal text, and so on);
// a value that does not convert posts nothing for its key.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/settings/default_settings_apply.h"
#include "base/message_ids.h"

namespace brevanto {
namespace {

std::optional<std::string> LooseText(const Json::Value& value) {
  if (value.isArray() || value.isObject()) return std::nullopt;
  return value.asString();
}

std::optional<bool> LooseFlag(const Json::Value& value) {
  if (value.isString() || value.isArray() || value.isObject()) return std::nullopt;
  return value.asBool();
}

// A 64-bit integer: a bool 0 or 1, a floating-point number its integer part, null 0. Numbers
// beyond the range saturate.
std::optional<int64_t> LooseInteger(const Json::Value& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  switch (value.type()) {
    case Json::nullValue:
      return 0;
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    case Json::intValue:
      return value.asInt64();
    case Json::uintValue:
      return value.isInt64() ? value.asInt64() : kMax;
    case Json::realValue: {
      const double whole = std::trunc(value.asDouble());
      if (std::isnan(whole)) return std::nullopt;
      if (whole >= 9223372036854775808.0) return kMax;
      if (whole < -9223372036854775808.0) return kMin;
      return static_cast<int64_t>(whole);
    }
    default:
      return std::nullopt;
  }
}

template <typename T>
T Clamped(int64_t number) {
  if (number < static_cast<int64_t>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (number > static_cast<int64_t>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(number);
}

void PostForNewAdapter(const std::string& key, const std::string& guid, const Json::Value& value) {
  if (key == "priorities") {
    if (auto text = LooseText(value)) {
      PostToMain(MSG_SET_NET_PRIORITY, std::make_unique<SetNetworkPriorityData>(guid, DefaultSettingPriorityCode(*text)));
    }
  } else if (key == "perConnectionEncryptionSettings") {
    if (auto flag = LooseFlag(value)) {
      PostToMain(MSG_SET_ADAPTER_ENCRYPTION_ENABLED, std::make_unique<SetEncryptionData>(guid, *flag));
    }
  } else if (key == "rateLimit") {
    uint32_t download = 0;
    uint32_t upload = 0;
    extractRateLimits(value, download, upload);
    PostToMain(MSG_SET_NET_RATE_LIMIT, std::make_unique<SetNetworkRateLimitData>(guid, download, upload));
  } else if (key == "monthlyLimit") {
    if (!value.isObject() && !value.isNull()) return;
    const Json::Value* limit_value = DefaultSettingMember(value, "monthlyLimit");
    const Json::Value* day_value = DefaultSettingMember(value, "monthlyResetDay");
    const std::optional<int64_t> limit = limit_value ? LooseInteger(*limit_value) : 0;
    const std::optional<int64_t> day = day_value ? LooseInteger(*day_value) : 0;
    if (!limit || !day) return;
    PostToMain(MSG_SET_NET_LIMIT, std::make_unique<SetNetworkLimitData>(guid, *limit, Clamped<int32_t>(*day)));
  } else if (key == "dailyLimit") {
    if (auto limit = LooseInteger(value)) {
      PostToMain(MSG_SET_NET_DAILY_LIMIT, std::make_unique<SetNetworkLimitData>(guid, *limit, 0));
    }
  } else if (key == "overlimitRateLimit") {
    if (auto rate = LooseInteger(value)) {
      const uint32_t narrowed = Clamped<uint32_t>(*rate);
      PostToMain(MSG_SET_NETWORK_OVERLIMIT_RATE, std::make_unique<SetNetworkRateLimitData>(guid, narrowed, narrowed));
    }
  }
}

}  // namespace

void PostNewAdapterDefaultSettings(const Json::Value& team_document, const std::string& guid,
                                   rtc::AdapterType adapter_type) {
  const char* type_name = defaultSettingsAdapterTypeString(adapter_type);
  for (const char* key : {"priorities", "perConnectionEncryptionSettings", "rateLimit", "monthlyLimit", "dailyLimit",
                          "overlimitRateLimit"}) {
    const Json::Value* per_type = DefaultSettingMember(team_document, key);
    const Json::Value* entry = per_type ? DefaultSettingMember(*per_type, type_name) : nullptr;
    if (!entry || !entry->isObject()) continue;
    const Json::Value* value = DefaultSettingMember(*entry, "value");
    PostForNewAdapter(key, guid, value ? *value : Json::Value());
  }
}

}  // namespace brevanto
