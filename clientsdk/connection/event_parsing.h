#ifndef CLIENTSDK_CONNECTION_EVENT_PARSING_H_
#define CLIENTSDK_CONNECTION_EVENT_PARSING_H_

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clientsdk/records/network_sharing.h"
#include "clientsdk/records/service_settings.h"
#include "clientsdk/records/session_stats.h"
#include "clientsdk/records/state.h"

// How one event text of the engine becomes the type and payload that the event handlers get.
// Pure functions; any thread.
namespace brevanto::client {

struct ParsedEvent {
  std::string type;
  // The delivered payload, always an object; nothing when the event reaches no handler.
  std::optional<Json::Value> payload;
};

// An event text is a JSON list [type, payload, ...] whose type is text. Nothing for any
// other text (the caller logs it); a payload of the wrong kind gives an event without one.
std::optional<ParsedEvent> parseEvent(std::string_view bytes);

// The payload the handlers of `type` get for the raw payload `raw`:
// - "report_generated_logs": {"report_generated_logs": true}, whatever came;
// - the list events ("report_networks", "report_historic_connection_stats",
//   "report_speedtest_results", "report_networksharing_sharesavailable"): {"data": list}, every
//   element that is no object replaced by {}; nothing when `raw` is no list;
// - "report_traffic_rules": a list becomes {"rules": list};
// - any other type: a list becomes the directory record of DaemonJSON::parseDirectory, an
//   object stays as it is, anything else gives nothing.
std::optional<Json::Value> deliveredPayload(const std::string& type, const Json::Value& raw);
// The same, taking the raw payload's parts instead of copying them.
std::optional<Json::Value> deliveredPayload(const std::string& type, Json::Value&& raw);

// ---- What the event handlers read from a delivered payload, beyond the records' decoders.

// "report_version_data": nothing to report without "maj"; malformed unless "maj", "min",
// "bug" and "build" are all whole numbers.
struct VersionReport {
  enum class Kind { absent, malformed, complete };
  Kind kind = Kind::absent;
  Version version;
};
VersionReport decodeVersionReport(const Json::Value& payload);

// "report_nag": the type text when it is "usage100" or "expired".
std::optional<std::string> popoverNagType(const Json::Value& payload);

// The error of "report_log_result" and "report_settings_error": the code under "type"
// (`none` when absent or without a case) and the text under "msg" (empty when absent).
ErrorType decodeErrorReport(const Json::Value& payload);

// The two server lists of "report_directory", which decide whether the waiting directory
// request is answered.
enum class DirectoryLists { malformed, empty, filled };
DirectoryLists checkDirectoryLists(const Json::Value& payload);

// "report_isp_actions": the adapter's guid and its actions that carry an id, in order;
// nothing without a payload or a non-empty guid.
std::optional<std::pair<std::string, std::vector<IspAction>>> decodeIspActions(const Json::Value& payload);

// "report_feature_flags": the crash reporter's {"dsn", "environment"}. Absent without a
// "crashwatchSettings" object; incomplete when it lacks either text.
struct CrashwatchReport {
  enum class Kind { absent, incomplete, complete };
  Kind kind = Kind::absent;
  Json::Value settings;
};
CrashwatchReport decodeCrashwatchReport(const Json::Value& payload);

// The list of objects under "data" decoded element by element; empty when there is none.
std::vector<NetworkSharing::Peer> decodePeerList(const Json::Value& payload);
std::vector<SpeedTestResultsData> decodeSpeedTestResults(const Json::Value& payload);

// Keeps the "connections" member of a "report_connection_stats" payload in `stats`; a payload
// without one leaves `stats` as it was.
void keepConnections(Json::Value& stats, const Json::Value& payload);

}  // namespace brevanto::client

#endif  // CLIENTSDK_CONNECTION_EVENT_PARSING_H_
