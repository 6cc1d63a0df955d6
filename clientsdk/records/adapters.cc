#include "clientsdk/records/adapters.h"

#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

// The engine's priority numbers; any other number, or a value that is not one, is always.
ConnectionPriority ReadPriority(const Json::Value& json, std::string_view key) {
  const std::optional<int64_t> number = readWholeNumber(json, key);
  return number ? fromRawValue<ConnectionPriority>(*number).value_or(ConnectionPriority::always)
                : ConnectionPriority::always;
}

AdapterUsageData ReadUsage(const Json::Value& limits) {
  AdapterUsageData usage;
  usage.usageMonthlyLimit = readWholeNumber(limits, "max").value_or(usage.usageMonthlyLimit);
  usage.usageMonthlyResetDay = readWholeNumber(limits, "resetDay").value_or(usage.usageMonthlyResetDay);
  usage.usageDailyLimit = readWholeNumber(limits, "maxDaily").value_or(usage.usageDailyLimit);
  usage.usageDailyBoost = readWholeNumber(limits, "boostDaily").value_or(usage.usageDailyBoost);
  usage.overlimitRatelimit = readWholeNumber(limits, "overlimitRate").value_or(usage.overlimitRatelimit);
  usage.usageDaily = readWholeNumber(limits, "usageDaily").value_or(usage.usageDaily);
  usage.usageMonthly = readWholeNumber(limits, "usage").value_or(usage.usageMonthly);
  return usage;
}

AdapterData ReadAdapter(const Json::Value& json) {
  AdapterData adapter;
  adapter.adapterID = readText(json, "guid").value_or(adapter.adapterID);
  if (const std::optional<int64_t> state = readWholeNumber(json, "connectionState")) {
    adapter.state = fromRawValue<ConnectionState>(*state).value_or(ConnectionState::disconnected);
  }
  adapter.offline = readFlag(json, "offline").value_or(adapter.offline);
  if (const std::optional<std::string> type = readText(json, "type")) {
    adapter.type = fromRawValue<NetworkType>(*type).value_or(NetworkType::unknown);
  }
  adapter.priority = ReadPriority(json, "priority");
  adapter.connectedNetworkName = readText(json, "ssid").value_or(adapter.connectedNetworkName);
  adapter.connectedNetworkBSSID = readText(json, "bssid").value_or(adapter.connectedNetworkBSSID);
  const Json::Value& rates = readObjectOrEmpty(json, "rateLimit");
  adapter.rateLimitUploadBps = readWholeNumber(rates, "uploadBps").value_or(adapter.rateLimitUploadBps);
  adapter.rateLimit = adapter.rateLimitUploadBps;
  adapter.rateLimitDownloadBps = readWholeNumber(rates, "downloadBps").value_or(adapter.rateLimitDownloadBps);
  adapter.dataUsage = ReadUsage(readObjectOrEmpty(json, "limits"));
  adapter.workingPriority = ReadPriority(json, "workingPriority");
  adapter.isp = readText(json, "isp").value_or(adapter.isp);
  adapter.ispType = readText(json, "ispType").value_or(adapter.ispType);
  if (const Json::Value* stats = readObject(json, "isp_stats")) adapter.ispStats = *stats;
  return adapter;
}

}  // namespace

std::optional<std::vector<AdapterData>> WebsocketMessageHandler::parseAdapterData(const Json::Value& message) const {
  const Json::Value* elements = readObjectList(message, "data");
  if (!elements) return std::nullopt;
  std::vector<AdapterData> adapters;
  adapters.reserve(elements->size());
  for (const Json::Value& element : *elements) adapters.push_back(ReadAdapter(element));
  return adapters;
}

}  // namespace brevanto::client
