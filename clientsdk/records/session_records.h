#ifndef CLIENTSDK_RECORDS_SESSION_RECORDS_H_
#define CLIENTSDK_RECORDS_SESSION_RECORDS_H_

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/disconnect_reason.h"

// The tunnel session as the client sees it: the server it runs to and how the last one
// ended. Plain values; any thread.

namespace brevanto::client {

using brevanto::DisconnectReason;

// Seconds since 1970-01-01 00:00 UTC, as the engine sends them (a double, so that any number
// it sends fits).
using SecondsSince1970 = std::chrono::sys_time<std::chrono::duration<double>>;

struct DisconnectEvent {
  DisconnectReason reason = DisconnectReason::UNKNOWN;
  SecondsSince1970 sessionEnd{};
  int64_t sessionLength = 0;
  std::optional<std::string> extendedReason;

  // Never fails; a reason text without a case (matched exactly) gives UNKNOWN.
  static DisconnectEvent fromJson(const Json::Value& json);

  bool operator==(const DisconnectEvent&) const = default;
};

// The server the tunnel is connected to, or was chosen.
struct ServerInformation {
  std::string city;
  std::string country;
  bool isPrivate = false;
  int64_t num = 0;
  bool torrentAllowed = false;
  bool residentialProxy = false;
  std::vector<std::string> publicIP;
  // The name to show: the display name when there is one, else the long name, marked
  // "Self-Hosted: " for a self-hosted server.
  std::string longName;
  bool isPremium = false;
  std::string dataCenter;
  bool isSelfHosted = false;
  std::string displayName;

  // Always yields a record. Flags are the text "yes" exactly; "num" is a number in text.
  static ServerInformation fromJson(const Json::Value& json);

  bool operator==(const ServerInformation&) const = default;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_SESSION_RECORDS_H_
