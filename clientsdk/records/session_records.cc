#include "clientsdk/records/session_records.h"

#include "clientsdk/WireFormat/typed_reads.h"

namespace brevanto::client {
namespace {

// The engine's server flags are the text "yes"; anything else is no.
bool ReadYes(const Json::Value& json, std::string_view key) { return readText(json, key) == "yes"; }

}  // namespace

DisconnectEvent DisconnectEvent::fromJson(const Json::Value& json) {
  DisconnectEvent event;
  if (const std::optional<std::string> reason = readText(json, "disconnectReason")) {
    event.reason = disconnectReasonFromText(*reason).value_or(DisconnectReason::UNKNOWN);
  }
  event.sessionEnd = SecondsSince1970(std::chrono::duration<double>(readDouble(json, "sessionEnd").value_or(0)));
  event.sessionLength = readWholeNumber(json, "sessionLength").value_or(event.sessionLength);
  event.extendedReason = readText(json, "extendedDisconnectReason");
  return event;
}

ServerInformation ServerInformation::fromJson(const Json::Value& json) {
  ServerInformation server;
  server.city = readText(json, "city").value_or(server.city);
  server.country = readText(json, "country").value_or(server.country);
  server.isPrivate = ReadYes(json, "private");
  if (const std::optional<std::string> num = readText(json, "num")) server.num = parseDecimal(*num).value_or(0);
  server.torrentAllowed = ReadYes(json, "torrent");
  server.residentialProxy = ReadYes(json, "residentialProxy");
  server.publicIP = readTextList(json, "publicIP").value_or(server.publicIP);
  const std::string longName = readText(json, "longName").value_or(std::string());
  server.isPremium = ReadYes(json, "premium");
  server.dataCenter = readText(json, "dc").value_or(server.dataCenter);
  server.isSelfHosted = ReadYes(json, "selfHosted");
  server.displayName = readText(json, "displayName").value_or(server.displayName);
  if (!server.displayName.empty()) {
    server.longName = server.displayName;
  } else if (server.isSelfHosted) {
    server.longName = "Self-Hosted: " + longName;
  } else {
    server.longName = longName;
  }
  return server;
}

}  // namespace brevanto::client
