#ifndef CLIENTSDK_CONNECTION_EVENT_PARSING_H_
#define CLIENTSDK_CONNECTION_EVENT_PARSING_H_

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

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
// - any other type: a list becomes the directory record of DaemonJSON::parseDirectory, an
//   object stays as it is, anything else gives nothing.
std::optional<Json::Value> deliveredPayload(const std::string& type, const Json::Value& raw);

}  // namespace brevanto::client

#endif  // CLIENTSDK_CONNECTION_EVENT_PARSING_H_
