#ifndef CLIENTSDK_RECORDS_ADAPTERS_H_
#define CLIENTSDK_RECORDS_ADAPTERS_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

#include "clientsdk/records/enumerations.h"
#include "clientsdk/records/raw_value.h"

// The computer's network adapters as the engine reports them: priority, state, rate limits,
// data limits and usage. Bytes in bytes, rates in bits per second. Plain values; any thread.
// The adapters' subnet record, Subnet, lives with the other address records.

namespace brevanto::client {

// Connection state of an adapter.
enum class ConnectionState : int64_t { disconnected = 0, connecting = 1, connected = 2 };
template <>
struct RawValues<ConnectionState> {
  static constexpr auto kCases =
      integerCases(ConnectionState::disconnected, ConnectionState::connecting, ConnectionState::connected);
};

// Data limits and usage of one adapter.
struct AdapterUsageData {
  int64_t usageMonthlyLimit = 0;
  // Day of the month on which the monthly usage restarts; 0 means a rolling 30 days.
  int64_t usageMonthlyResetDay = 0;
  int64_t usageDailyLimit = 0;
  // Extra bytes allowed today.
  int64_t usageDailyBoost = 0;
  // The rate limit once a limit is reached; -1 when the engine gives none.
  int64_t overlimitRatelimit = -1;
  int64_t usageDaily = 0;
  int64_t usageMonthly = 0;

  bool operator==(const AdapterUsageData&) const = default;
};

// One network adapter, decoded by WebsocketMessageHandler::parseAdapterData.
struct AdapterData {
  // The engine's network guid.
  std::string adapterID;
  ConnectionState state = ConnectionState::disconnected;
  bool offline = false;
  NetworkType type = NetworkType::unknown;
  ConnectionPriority priority = ConnectionPriority::always;
  // The Wi-Fi network joined and its access point.
  std::string connectedNetworkName;
  std::string connectedNetworkBSSID;
  // The upload limit, as rateLimitUploadBps.
  int64_t rateLimit = 0;
  int64_t rateLimitUploadBps = 0;
  int64_t rateLimitDownloadBps = 0;
  AdapterUsageData dataUsage;
  // The priority in effect.
  ConnectionPriority workingPriority = ConnectionPriority::always;
  std::string isp;
  std::string ispType;
  // The engine's provider statistics object as sent; absent unless it was an object.
  std::optional<Json::Value> ispStats;

  bool operator==(const AdapterData&) const = default;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_ADAPTERS_H_
