#include "clientsdk/connection/event_parsing.h"

#include <algorithm>
#include <iterator>

#include "clientsdk/WireFormat/daemon_json_coding.h"

namespace brevanto::client {
namespace {

constexpr char kGeneratedLogs[] = "report_generated_logs";
constexpr char kDataKey[] = "data";
constexpr const char* kListEvents[] = {"report_networks", "report_historic_connection_stats",
                                       "report_speedtest_results", "report_networksharing_sharesavailable"};

}  // namespace

std::optional<ParsedEvent> parseEvent(std::string_view bytes) {
  const std::optional<Json::Value> event = DaemonJSON::parse(bytes);
  if (!event || !event->isArray() || event->size() < 2 || !(*event)[0].isString()) return std::nullopt;
  ParsedEvent parsed;
  parsed.type = (*event)[0].asString();
  parsed.payload = deliveredPayload(parsed.type, (*event)[1]);
  return parsed;
}

std::optional<Json::Value> deliveredPayload(const std::string& type, const Json::Value& raw) {
  if (type == kGeneratedLogs) {
    Json::Value payload(Json::objectValue);
    payload[kGeneratedLogs] = true;
    return payload;
  }
  const bool list_event =
      std::find(std::begin(kListEvents), std::end(kListEvents), type) != std::end(kListEvents);
  if (list_event) {
    if (!raw.isArray()) return std::nullopt;
    Json::Value data(Json::arrayValue);
    for (const Json::Value& element : raw) data.append(element.isObject() ? element : Json::Value(Json::objectValue));
    Json::Value payload(Json::objectValue);
    payload[kDataKey] = std::move(data);
    return payload;
  }
  if (raw.isArray()) return DaemonJSON::parseDirectory(raw);
  if (raw.isObject()) return raw;
  return std::nullopt;
}

}  // namespace brevanto::client
