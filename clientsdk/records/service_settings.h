#ifndef CLIENTSDK_RECORDS_SERVICE_SETTINGS_H_
#define CLIENTSDK_RECORDS_SERVICE_SETTINGS_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/records/enumerations.h"

// Smaller settings of the engine as the client sees them: privacy, the server asked for, the
// directory, the engine's log files and an ISP's actions. Plain values; any thread. A default
// record holds what a payload without members decodes to; no decoder here fails, except
// that IspAction::fromJson gives nothing without an identifier.

namespace brevanto::client {

struct PrivacySettings {
  // DNS server addresses as sent; always present after decoding, possibly empty.
  std::optional<std::vector<std::string>> dnsAddresses = std::vector<std::string>();
  bool doNotStoreCredentials = false;
  bool ipLeakProtection = true;
  bool requestToDisableDoH = true;
  bool advancedIspStats = false;
  bool onDemand = false;
  bool killswitch = false;
  bool residentialProxyEnabled = false;

  static PrivacySettings fromJson(const Json::Value& json);

  bool operator==(const PrivacySettings&) const = default;
};

// The connect method of the engine's settings and, for the methods that name one, the server.
struct ServerSettings {
  AutoConnectMethod connectMethod = AutoConnectMethod::closest;
  std::string country;
  std::string city;
  int64_t num = 0;

  // The engine's words "country" and "exact" name a server in "connect_country" as
  // country|city|num; any other word is read as a method's raw value (closest when none).
  static ServerSettings fromJson(const Json::Value& json);

  bool operator==(const ServerSettings&) const = default;
};

struct DirectorySettings {
  std::string domain;
  // The engine reports no such member; always false.
  bool esniEnabled = false;
  std::string gatewayUri;

  static DirectorySettings fromJson(const Json::Value& json);

  bool operator==(const DirectorySettings&) const = default;
};

// The engine's log rotation and level, in the engine's own units.
struct DaemonLogSettings {
  int64_t fileSize = 0;
  int64_t filesPerDaemon = 0;
  int64_t totalFiles = 0;
  LogLevel logLevel = LogLevel::INFO;

  // The level is the engine's lower-case word; anything else, capitals included, is INFO.
  static DaemonLogSettings fromJson(const Json::Value& json);

  bool operator==(const DaemonLogSettings&) const = default;
};

// One action that an adapter's ISP offers, known by its identifier.
struct IspAction {
  std::string id;

  // Nothing when "id" is absent, not text or empty.
  static std::optional<IspAction> fromJson(const Json::Value& json);

  bool operator==(const IspAction&) const = default;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_SERVICE_SETTINGS_H_
