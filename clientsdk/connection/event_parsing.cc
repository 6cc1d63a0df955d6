#include "clientsdk/connection/event_parsing.h"

#include <algorithm>
#include <iterator>

#include "clientsdk/WireFormat/daemon_json_coding.h"
#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/records/raw_value.h"

namespace brevanto::client {
namespace {

constexpr char kGeneratedLogsEvent[] = "report_generated_logs";
constexpr char kDataKey[] = "data";
constexpr char kTrafficRulesEvent[] = "report_traffic_rules";
constexpr char kRulesKey[] = "rules";
constexpr const char* kListEvents[] = {"report_networks", "report_historic_connection_stats",
                                       "report_speedtest_results", "report_networksharing_sharesavailable"};
// Settings groups that the engine reports as null while none are set (a fresh install).
constexpr const char* kSettingsGroupEvents[] = {"report_vendor_local_settings", "report_vendor_remote_settings"};

}  // namespace

std::optional<ParsedEvent> parseEvent(std::string_view bytes) {
  std::optional<Json::Value> event = DaemonJSON::parse(bytes);
  if (!event || !event->isArray() || event->size() < 2 || !(*event)[0].isString()) return std::nullopt;
  ParsedEvent parsed;
  parsed.type = (*event)[0].asString();
  // The parsed text is not needed any more: its payload moves on instead of being copied.
  parsed.payload = deliveredPayload(parsed.type, std::move((*event)[1]));
  return parsed;
}

std::optional<Json::Value> deliveredPayload(const std::string& type, const Json::Value& raw) {
  return deliveredPayload(type, Json::Value(raw));
}

std::optional<Json::Value> deliveredPayload(const std::string& type, Json::Value&& raw) {
  if (type == kGeneratedLogsEvent) {
    Json::Value payload(Json::objectValue);
    payload[kGeneratedLogsEvent] = true;
    return payload;
  }
  const bool list_event =
      std::find(std::begin(kListEvents), std::end(kListEvents), type) != std::end(kListEvents);
  if (list_event) {
    if (!raw.isArray()) return std::nullopt;
    Json::Value data(Json::arrayValue);
    for (Json::Value& element : raw) {
      data.append(element.isObject() ? std::move(element) : Json::Value(Json::objectValue));
    }
    Json::Value payload(Json::objectValue);
    payload[kDataKey] = std::move(data);
    return payload;
  }
  // No settings are empty settings: they have arrived all the same.
  if (raw.isNull() && std::find(std::begin(kSettingsGroupEvents), std::end(kSettingsGroupEvents), type) !=
                          std::end(kSettingsGroupEvents)) {
    return Json::Value(Json::objectValue);
  }
  if (type == kTrafficRulesEvent && raw.isArray()) {
    Json::Value payload(Json::objectValue);
    payload[kRulesKey] = std::move(raw);
    return payload;
  }
  if (raw.isArray()) return DaemonJSON::parseDirectory(raw);
  if (raw.isObject()) return std::move(raw);
  return std::nullopt;
}

VersionReport decodeVersionReport(const Json::Value& payload) {
  VersionReport report;
  if (!hasKey(payload, "maj")) return report;
  const std::optional<int64_t> maj = readWholeNumber(payload, "maj");
  const std::optional<int64_t> min = readWholeNumber(payload, "min");
  const std::optional<int64_t> bug = readWholeNumber(payload, "bug");
  const std::optional<int64_t> build = readWholeNumber(payload, "build");
  if (!maj || !min || !bug || !build) {
    report.kind = VersionReport::Kind::malformed;
    return report;
  }
  report.kind = VersionReport::Kind::complete;
  report.version = Version{*maj, *min, *bug, *build};
  return report;
}

std::optional<std::string> popoverNagType(const Json::Value& payload) {
  std::optional<std::string> type = readText(payload, "type");
  if (type != "usage100" && type != "expired") return std::nullopt;
  return type;
}

ErrorType decodeErrorReport(const Json::Value& payload) {
  const std::optional<int64_t> code = readWholeNumber(payload, "type");
  const std::optional<BrevantoErrorType> errorType = code ? fromRawValue<BrevantoErrorType>(*code) : std::nullopt;
  return ErrorType{errorType.value_or(BrevantoErrorType::none), readText(payload, "msg").value_or(std::string())};
}

DirectoryLists checkDirectoryLists(const Json::Value& payload) {
  const std::optional<std::vector<std::string>> dedicated = readTextList(payload, "dedicated");
  const std::optional<std::vector<std::string>> shared = readTextList(payload, "public");
  if (!dedicated || !shared) return DirectoryLists::malformed;
  return dedicated->empty() && shared->empty() ? DirectoryLists::empty : DirectoryLists::filled;
}

std::optional<std::pair<std::string, std::vector<IspAction>>> decodeIspActions(const Json::Value& payload) {
  const std::optional<std::string> guid = readText(payload, "guid");
  if (!guid || guid->empty()) return std::nullopt;
  std::vector<IspAction> actions;
  if (const Json::Value* list = readObjectList(payload, "actions")) {
    for (const Json::Value& element : *list) {
      if (std::optional<IspAction> action = IspAction::fromJson(element)) actions.push_back(std::move(*action));
    }
  }
  return std::make_pair(*guid, std::move(actions));
}

CrashwatchReport decodeCrashwatchReport(const Json::Value& payload) {
  CrashwatchReport report;
  const Json::Value* settings = readObject(payload, "crashwatchSettings");
  if (!settings) return report;
  const std::optional<std::string> dsn = readText(*settings, "dsn");
  const std::optional<std::string> environment = readText(*settings, "environment");
  if (!dsn || !environment) {
    report.kind = CrashwatchReport::Kind::incomplete;
    return report;
  }
  report.kind = CrashwatchReport::Kind::complete;
  report.settings = Json::Value(Json::objectValue);
  report.settings["dsn"] = *dsn;
  report.settings["environment"] = *environment;
  return report;
}

namespace {

template <class Record>
std::vector<Record> decodeDataList(const Json::Value& payload) {
  std::vector<Record> records;
  if (const Json::Value* list = readObjectList(payload, kDataKey)) {
    for (const Json::Value& element : *list) records.push_back(Record::fromJson(element));
  }
  return records;
}

}  // namespace

std::vector<NetworkSharing::Peer> decodePeerList(const Json::Value& payload) {
  return decodeDataList<NetworkSharing::Peer>(payload);
}

std::vector<SpeedTestResultsData> decodeSpeedTestResults(const Json::Value& payload) {
  return decodeDataList<SpeedTestResultsData>(payload);
}

void keepConnections(Json::Value& stats, const Json::Value& payload) {
  if (const Json::Value* connections = member(payload, "connections")) stats["connections"] = *connections;
}

}  // namespace brevanto::client
