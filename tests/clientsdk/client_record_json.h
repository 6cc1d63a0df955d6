#ifndef TESTS_CLIENTSDK_CLIENT_RECORD_JSON_H_
#define TESTS_CLIENTSDK_CLIENT_RECORD_JSON_H_

#include <json/value.h>

#include <string>
#include <vector>

#include "clientsdk/records/traffic_filters.h"

// The traffic-filter records, which have no equality of their own, as JSON for comparing and
// printing them in tests.
namespace brevanto_test {

inline Json::Value RecordTexts(const std::vector<std::string>& texts) {
  Json::Value list(Json::arrayValue);
  for (const std::string& text : texts) list.append(text);
  return list;
}

template <typename Port>
Json::Value RecordPorts(const std::vector<Port>& ports) {
  Json::Value list(Json::arrayValue);
  for (const Port& port : ports) list.append(brevanto::client::portObject(port));
  return list;
}

inline Json::Value RecordJson(const brevanto::client::FirewallSettings& settings) {
  Json::Value json(Json::objectValue);
  json["mode"] = std::string(brevanto::client::rawValue(settings.mode));
  json["domains"] = RecordTexts(settings.domains);
  json["ipv4"] = RecordTexts(settings.ipv4);
  json["ipv6"] = RecordTexts(settings.ipv6);
  json["ports"] = RecordPorts(settings.ports);
  return json;
}

inline Json::Value RecordJson(const brevanto::client::LocalProxySettings& settings) {
  Json::Value json(Json::objectValue);
  json["enabled"] = settings.enabled;
  json["matchMode"] = std::string(brevanto::client::rawValue(settings.matchMode));
  json["domains"] = RecordTexts(settings.domains);
  json["ipv4"] = RecordTexts(settings.ipv4);
  json["ipv6"] = RecordTexts(settings.ipv6);
  json["ports"] = RecordPorts(settings.ports);
  json["domainWatchListItems"] = Json::Value(Json::arrayValue);
  for (const auto& item : settings.domainWatchListItems) json["domainWatchListItems"].append(encodeKeyed(item));
  json["domainWatchlistEnabled"] = settings.domainWatchlistEnabled;
  return json;
}

inline Json::Value RecordJson(const brevanto::client::StreamingSettings& settings) {
  Json::Value json(Json::objectValue);
  json["domains"] = RecordTexts(settings.domains);
  json["ipv4"] = RecordTexts(settings.ipv4);
  json["ipv6"] = RecordTexts(settings.ipv6);
  json["ports"] = RecordPorts(settings.ports);
  return json;
}

}  // namespace brevanto_test

#endif  // TESTS_CLIENTSDK_CLIENT_RECORD_JSON_H_
