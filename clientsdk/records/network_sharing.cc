#include "clientsdk/records/network_sharing.h"

#include <json/writer.h>

#include "base/string_utils.h"
#include "clientsdk/WireFormat/daemon_json_coding.h"
#include "clientsdk/WireFormat/typed_reads.h"

namespace brevanto::client {
namespace {

constexpr char kDisplayName[] = "display_name";
constexpr char kP2pEnabled[] = "p2p_enabled";

constexpr char kHostDirectory[] = "d";
constexpr char kHostTeams[] = "t";
constexpr char kHostUser[] = "u";

}  // namespace

std::optional<AutoPairBehavior> autoPairBehaviorFromString(std::string_view text) {
  // The words are ASCII, and no other letter folds to an ASCII one of theirs, so folding
  // ASCII letters decides the same as full case folding.
  return fromRawValue<AutoPairBehavior>(toLower(std::string(text)));
}

namespace NetworkSharing {

Settings Settings::fromJson(const Json::Value& json) {
  Settings settings;
  settings.clientEnabled = readFlag(json, "client_enabled").value_or(settings.clientEnabled);
  settings.hostEnabled = readFlag(json, "host_enabled").value_or(settings.hostEnabled);
  settings.hostTunnelRateLimit =
      readInteger<uint64_t>(json, "host_tunnel_rate_limit").value_or(settings.hostTunnelRateLimit);
  settings.hostConnectCode.code = readText(json, "host_connect_code").value_or(settings.hostConnectCode.code);
  settings.displayName = readText(json, kDisplayName).value_or(settings.displayName);
  settings.p2pEnabled = readFlag(json, kP2pEnabled).value_or(settings.p2pEnabled);
  // The engine's key for the pair-request behaviour.
  if (const std::optional<std::string> behavior = readText(json, "ffvc_zthjtkj_behavior")) {
    settings.pairRequestBehavior = fromRawValue<PairRequestBehavior>(*behavior).value_or(PairRequestBehavior::ask);
  }
  if (const std::optional<std::string> behavior = readText(json, "auto_pair_behavior")) {
    settings.autoPairBehavior = autoPairBehaviorFromString(*behavior).value_or(AutoPairBehavior::manual);
  }
  settings.sameUserAutoPair = settings.autoPairBehavior != AutoPairBehavior::manual;
  return settings;
}

Usage Usage::fromJson(const Json::Value& json) {
  Usage usage;
  usage.bytesToday = readWholeNumber(json, "today").value_or(usage.bytesToday);
  usage.bytesLastWeek = readWholeNumber(json, "week").value_or(usage.bytesLastWeek);
  usage.bytesLastMonth = readWholeNumber(json, "month").value_or(usage.bytesLastMonth);
  usage.bytesTotal = readWholeNumber(json, "total").value_or(usage.bytesTotal);
  return usage;
}

Connection Connection::fromJson(const Json::Value& json) {
  Connection connection;
  if (const std::optional<int64_t> status = readWholeNumber(json, "peerStatus")) {
    connection.peerStatus = fromRawValue<PeerStatus>(*status).value_or(PeerStatus::disconnected);
  }
  if (const std::optional<int64_t> status = readWholeNumber(json, "tunnelStatus")) {
    connection.tunnelStatus = fromRawValue<TunnelStatus>(*status).value_or(TunnelStatus::inactive);
  }
  connection.allowed = readFlag(json, "allow").value_or(connection.allowed);
  connection.usage = Usage::fromJson(readObjectOrEmpty(json, "usage"));
  return connection;
}

Peer Peer::fromJson(const Json::Value& json) {
  Peer peer;
  peer.puuid.uuid = readText(json, "uuid").value_or(peer.puuid.uuid);
  peer.autoReconnect = readFlag(json, "auto_reconnect").value_or(peer.autoReconnect);
  peer.haveAuthToken = readFlag(json, "have_auth_token").value_or(peer.haveAuthToken);
  peer.supportsHost = readFlag(json, "supports_host").value_or(peer.supportsHost);
  peer.displayName = readText(json, kDisplayName).value_or(peer.displayName);
  peer.appName = readText(json, "app_name").value_or(peer.appName);
  peer.peerAsClient = Connection::fromJson(readObjectOrEmpty(json, "peer_as_client"));
  peer.peerAsHost = Connection::fromJson(readObjectOrEmpty(json, "peer_as_host"));
  return peer;
}

PeerHostUserData PeerHostUserData::fromJson(const Json::Value& json) {
  PeerHostUserData data;
  data.d = readText(json, kHostDirectory).value_or(data.d);
  data.t = readTextList(json, kHostTeams).value_or(data.t);
  data.u = readText(json, kHostUser).value_or(data.u);
  return data;
}

std::string PeerHostUserData::toData() const {
  static const Json::StreamWriterBuilder writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return builder;
  }();
  Json::Value object(Json::objectValue);
  object[kHostDirectory] = d;
  Json::Value& teams = object[kHostTeams] = Json::Value(Json::arrayValue);
  for (const std::string& team : t) teams.append(team);
  object[kHostUser] = u;
  return Json::writeString(writer, object);
}

std::optional<std::string> PeerHostUserData::toString(WriteError* error) const {
  std::string data = toData();
  if (!isUtf8(data)) {
    if (error) *error = WriteError{kErrorDomain, kNotTextCode, "Unable to convert data to string"};
    return std::nullopt;
  }
  return data;
}

PeerDiscoveryInformation PeerDiscoveryInformation::fromJson(const Json::Value& json) {
  PeerDiscoveryInformation information;
  information.serviceType = readText(json, "service_type").value_or(information.serviceType);
  information.p2pEnabled = readFlag(json, kP2pEnabled).value_or(information.p2pEnabled);
  information.discovering = readFlag(json, "discovering").value_or(information.discovering);
  information.hostPort = readInteger<int32_t>(json, "host_port").value_or(information.hostPort);
  if (const std::optional<std::string> text = readText(json, "user_data")) {
    const std::optional<Json::Value> userData = DaemonJSON::parse(*text);
    if (userData && userData->isObject()) information.hostData = PeerHostUserData::fromJson(*userData);
  }
  information.enableRequests = readFlag(json, "enable_requests").value_or(information.enableRequests);
  information.serviceName = readText(json, "service_name").value_or(information.serviceName);
  return information;
}

}  // namespace NetworkSharing
}  // namespace brevanto::client
