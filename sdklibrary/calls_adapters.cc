// Adapter calls and the adapter readers, which keep each adapter's ISP statistics.

#include <cjson/cJSON.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "localization/translator.h"
#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/isp_stats.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

constexpr uint32_t kMaxAdapters = 275;
// The type of an adapter whose type word is not known; it has no enumerator of its own.
constexpr auto kUnknownNetworkType = static_cast<BrevantoSDK_NetworkType>(8);

// The engine's numbers of the connection priorities, by BrevantoSDK_ConnectionPriority.
constexpr int kEnginePriorities[] = {0, 1, 2, 100, 200};

BrevantoSDK_ConnectionPriority PriorityFromEngine(int32_t number) {
  for (int32_t value = 0; value < static_cast<int32_t>(std::size(kEnginePriorities)); ++value) {
    if (kEnginePriorities[value] == number)
      return static_cast<BrevantoSDK_ConnectionPriority>(value);
  }
  return BrevantoSDK_ConnectionPriority_Always;
}

BrevantoSDK_ConnectionDirectionalMode DirectionalMode(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto mode : {BrevantoSDK_ConnectionDirectionalMode_StrictOff,
                          BrevantoSDK_ConnectionDirectionalMode_BackupOff}) {
    if (text == BrevantoSDK_ConnectionDirectionalMode_toString(mode)) return mode;
  }
  return BrevantoSDK_ConnectionDirectionalMode_On;
}

std::string CompactText(const Json::Value& value) {
  static const Json::StreamWriterBuilder kCompact = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return builder;
  }();
  return Json::writeString(kCompact, value);
}

Json::Value AdapterPayload(const char* adapter_id) {
  Json::Value payload;
  payload["network"] = adapter_id;
  return payload;
}

Json::Value GuidPayload(const char* adapter_id) {
  Json::Value payload;
  payload["guid"] = adapter_id;
  return payload;
}

PlainCall UnwatchedCall(const char* request, Json::Value payload) {
  return oneShotCall(request, std::move(payload), events::kNetworks);
}

}  // namespace

BrevantoSDK_NetworkType stringToNetworkType(const std::string& text) {
  for (int32_t value = BrevantoSDK_NetworkType_WiFi;
       value <= BrevantoSDK_NetworkType_NetworkShareHost; ++value) {
    const auto type = static_cast<BrevantoSDK_NetworkType>(value);
    if (text == BrevantoSDK_NetworkType_toString(type)) return type;
  }
  return kUnknownNetworkType;
}

void setDataUsage(BrevantoSDK_AdapterUsageData& usage, const Json::Value& limits) {
  const auto read = [&limits](const char* name, int64_t fallback) {
    return jsonHasMember(limits, name) ? jsonToInt64(limits[name]) : fallback;
  };
  usage.usageMonthly = read("usage", 0);
  usage.usageDaily = read("usageDaily", 0);
  usage.usageMonthlyLimit = read("max", -1);
  usage.usageMonthlyResetDay = read("resetDay", 0);
  usage.usageDailyLimit = read("maxDaily", -1);
  usage.usageDailyBoost = read("boostDaily", 0);
  usage.overlimitRatelimit = read("overlimitRate", -1);
}

void BrevantoSDK::setAdapterData(BrevantoSDK_AdapterData& adapter, const Json::Value& object) {
  const std::string guid = memberText(object, "guid");
  copyText(adapter.adapterID, guid);
  copyText(adapter.description, memberText(object, "description"));
  copyText(adapter.name,
           brevanto::localization::translate(memberText(object, "name")));
  const int32_t state = memberInt32(object, "connectionState");
  adapter.state = state == BrevantoSDK_ConnectionState_Connecting ||
                          state == BrevantoSDK_ConnectionState_Connected
                      ? static_cast<BrevantoSDK_ConnectionState>(state)
                      : BrevantoSDK_ConnectionState_Disconnected;
  adapter.offline = memberBool(object, "offline");
  adapter.type = stringToNetworkType(memberText(object, "type"));
  copyText(adapter.connectedNetworkName, memberText(object, "ssid"));
  copyText(adapter.connectedNetworkBSSID, memberText(object, "bssid"));

  // Read whole: limits above 2^31 - 1 bits per second are common on fast links.
  adapter.rateLimitBps = -1;
  adapter.downloadBps = -1;
  adapter.uploadBps = -1;
  const Json::Value& rate_limit = jsonMember(object, "rateLimit");
  if (rate_limit.isObject()) {
    if (rate_limit.isMember("downloadBps")) {
      adapter.downloadBps = jsonToInt64(rate_limit["downloadBps"]);
    }
    if (rate_limit.isMember("uploadBps")) {
      adapter.uploadBps = jsonToInt64(rate_limit["uploadBps"]);
      adapter.rateLimitBps = adapter.uploadBps;
    }
  }

  adapter.priority = PriorityFromEngine(memberInt32(object, "priority"));
  adapter.workingPriority = jsonHasMember(object, "workingPriority")
                                ? PriorityFromEngine(jsonToInt32(object["workingPriority"]))
                                : adapter.priority;
  copyText(adapter.isp, memberText(object, "isp"));
  copyText(adapter.ispType, memberText(object, "ispType"));

  adapter.ispStats = nullptr;
  if (jsonHasMember(object, "isp_stats")) {
    cJSON* tree = cJSON_Parse(CompactText(object["isp_stats"]).c_str());
    std::lock_guard<std::mutex> lock(ispStatsMutex());
    cJSON*& slot = adapterIspStats[guid];
    if (slot != nullptr) cJSON_Delete(slot);
    slot = tree;
    adapter.ispStats = &slot;
  }

  setDataUsage(adapter.dataUsage, jsonMember(object, "limits"));

  adapter.upload = BrevantoSDK_ConnectionDirectionalMode_On;
  adapter.download = BrevantoSDK_ConnectionDirectionalMode_On;
  const Json::Value& directional = jsonMember(object, "directional_mode");
  if (jsonHasMember(directional, "upload")) {
    adapter.upload = DirectionalMode(jsonToString(directional["upload"]));
  }
  if (jsonHasMember(directional, "download")) {
    adapter.download = DirectionalMode(jsonToString(directional["download"]));
  }
}

void BrevantoSDK::setAdaptersResult(BrevantoSDK_AdaptersResult& result, const Json::Value& list) {
  result.adapterCount = 0;
  if (!list.isArray() && !list.isObject()) return;
  for (const Json::Value& adapter : list) {
    if (result.adapterCount == kMaxAdapters) break;
    setAdapterData(result.adapters[result.adapterCount++], adapter);
  }
}

namespace {

// The reader of every call that answers with the adapter list.
Filler<BrevantoSDK_AdaptersResult> AdapterFiller(BrevantoSDK* client) {
  return [client](BrevantoSDK_AdaptersResult& r, const Json::Value& payload) {
    client->setAdaptersResult(r, payload);
  };
}

}  // namespace

BrevantoSDK_AdaptersResult BrevantoSDK::getAdapters(
    ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_AdaptersResult>(
      websocket.get(), subscriptionCall("request_networks", Json::Value(), events::kNetworks),
      callback, context, AdapterFiller(this));
}

BrevantoSDK_AdaptersResult BrevantoSDK::setConnectionPriorities(
    const char* adapterID, BrevantoSDK_ConnectionPriority priority,
    ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context) {
  if (anyNull({adapterID})) return refusedCall<BrevantoSDK_AdaptersResult>(invalidArgument);
  if (!websocket) return refusedCall<BrevantoSDK_AdaptersResult>(noWebsocketImplementation);
  if (static_cast<uint32_t>(priority) >= std::size(kEnginePriorities)) {
    return refusedCall<BrevantoSDK_AdaptersResult>(invalidArgument);
  }
  Json::Value payload = AdapterPayload(adapterID);
  payload["priority"] = kEnginePriorities[priority];
  return runPlainCall<BrevantoSDK_AdaptersResult>(
      websocket.get(), settingCall("set_network_priority", payload, events::kNetworks), callback,
      context, AdapterFiller(this));
}

BrevantoSDK_AdaptersResult BrevantoSDK::setConnectionDirectionalMode(
    const char* adapterID, BrevantoSDK_ConnectionDirectionalMode upload,
    BrevantoSDK_ConnectionDirectionalMode download,
    ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context) {
  if (anyNull({adapterID})) return refusedCall<BrevantoSDK_AdaptersResult>(invalidArgument);
  Json::Value payload = AdapterPayload(adapterID);
  payload["upload"] = BrevantoSDK_ConnectionDirectionalMode_toString(upload);
  payload["download"] = BrevantoSDK_ConnectionDirectionalMode_toString(download);
  return runPlainCall<BrevantoSDK_AdaptersResult>(
      websocket.get(), settingCall("set_network_directional_modes", payload, events::kNetworks),
      callback, context, AdapterFiller(this));
}

BrevantoSDK_AdaptersResult BrevantoSDK::setConnectionRateLimit(
    const char* adapterID, int64_t downloadBps, int64_t uploadBps,
    ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context) {
  if (anyNull({adapterID})) return refusedCall<BrevantoSDK_AdaptersResult>(invalidArgument);
  Json::Value payload = AdapterPayload(adapterID);
  payload["downloadBps"] = static_cast<Json::Int64>(downloadBps);
  payload["uploadBps"] = static_cast<Json::Int64>(uploadBps);
  return runPlainCall<BrevantoSDK_AdaptersResult>(
      websocket.get(), settingCall("set_network_ratelimit", payload, events::kNetworks), callback,
      context, AdapterFiller(this));
}

BrevantoSDK_AdaptersResult BrevantoSDK::setAdapterMonthlyDataLimit(
    const char* adapterID, int64_t limit, int64_t resetDay,
    ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context) {
  if (anyNull({adapterID})) return refusedCall<BrevantoSDK_AdaptersResult>(invalidArgument);
  Json::Value payload = AdapterPayload(adapterID);
  payload["max"] = static_cast<Json::Int64>(limit);
  payload["resetDay"] = static_cast<Json::Int64>(resetDay);
  return runPlainCall<BrevantoSDK_AdaptersResult>(
      websocket.get(), settingCall("set_network_limit", payload, events::kNetworks), callback,
      context, AdapterFiller(this));
}

BrevantoSDK_AdaptersResult BrevantoSDK::disableAdapterMonthlyDataLimit(
    const char* adapterID, ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return setAdapterMonthlyDataLimit(adapterID, 0, 0, callback, context);
}

BrevantoSDK_AdaptersResult BrevantoSDK::setAdapterDailyDataLimit(
    const char* adapterID, int64_t limit, ResultCallback<BrevantoSDK_AdaptersResult> callback,
    void* context) {
  if (anyNull({adapterID})) return refusedCall<BrevantoSDK_AdaptersResult>(invalidArgument);
  Json::Value payload = AdapterPayload(adapterID);
  payload["max"] = static_cast<Json::Int64>(limit);
  return runPlainCall<BrevantoSDK_AdaptersResult>(
      websocket.get(), settingCall("set_network_daily_limit", payload, events::kNetworks), callback,
      context, AdapterFiller(this));
}

BrevantoSDK_AdaptersResult BrevantoSDK::disableAdapterDailyDataLimit(
    const char* adapterID, ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return setAdapterDailyDataLimit(adapterID, 0, callback, context);
}

BrevantoSDK_AdaptersResult BrevantoSDK::addAdapterDailyDataLimitBoost(
    const char* adapterID, int64_t boost, ResultCallback<BrevantoSDK_AdaptersResult> callback,
    void* context) {
  if (anyNull({adapterID})) return refusedCall<BrevantoSDK_AdaptersResult>(invalidArgument);
  Json::Value payload = AdapterPayload(adapterID);
  payload["value"] = static_cast<Json::Int64>(boost);
  return runPlainCall<BrevantoSDK_AdaptersResult>(
      websocket.get(), UnwatchedCall("add_net_daily_limit_boost", payload), callback, context,
      AdapterFiller(this));
}

BrevantoSDK_AdaptersResult BrevantoSDK::setAdapterOverlimitRatelimit(
    const char* adapterID, int64_t bps, ResultCallback<BrevantoSDK_AdaptersResult> callback,
    void* context) {
  if (anyNull({adapterID})) return refusedCall<BrevantoSDK_AdaptersResult>(invalidArgument);
  Json::Value payload = AdapterPayload(adapterID);
  payload["bps"] = static_cast<Json::Int64>(bps);
  return runPlainCall<BrevantoSDK_AdaptersResult>(
      websocket.get(), settingCall("set_network_overlimit_rate", payload, events::kNetworks),
      callback, context, AdapterFiller(this));
}

BrevantoSDK_AdaptersResult BrevantoSDK::resetAdapterUsage(
    const char* adapterID, ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context) {
  if (anyNull({adapterID})) return refusedCall<BrevantoSDK_AdaptersResult>(invalidArgument);
  return runPlainCall<BrevantoSDK_AdaptersResult>(
      websocket.get(), UnwatchedCall("reset_network_usage", GuidPayload(adapterID)), callback,
      context, AdapterFiller(this));
}

BrevantoSDK_AdaptersResult BrevantoSDK::removeAdapter(
    const char* adapterID, ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context) {
  if (anyNull({adapterID})) return refusedCall<BrevantoSDK_AdaptersResult>(invalidArgument);
  return runPlainCall<BrevantoSDK_AdaptersResult>(
      websocket.get(), UnwatchedCall("remove_adapter", GuidPayload(adapterID)), callback, context,
      AdapterFiller(this));
}

}  // namespace brevantosdk
