// Readers of the network-sharing reports.

#include <string>

#include "sdklibrary/calls_common.h"
#include "sdklibrary/json_values.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

constexpr uint16_t kMaxPeers = 32;

std::string Text(const Json::Value& object, const char* name) {
  return jsonToString(jsonMember(object, name));
}

BrevantoSDK_NetworkSharingPeerStatus PeerStatus(const Json::Value& object) {
  const int32_t status = jsonToInt32(jsonMember(object, "peerStatus"));
  return status == BrevantoSDK_NetworkSharingPeerStatus_Unauthenticated ||
                 status == BrevantoSDK_NetworkSharingPeerStatus_Authenticated
             ? static_cast<BrevantoSDK_NetworkSharingPeerStatus>(status)
             : BrevantoSDK_NetworkSharingPeerStatus_Disconnected;
}

BrevantoSDK_NetworkSharingTunnelStatus TunnelStatus(const Json::Value& object) {
  const int32_t status = jsonToInt32(jsonMember(object, "tunnelStatus"));
  return status >= BrevantoSDK_NetworkSharingTunnelStatus_Active &&
                 status <= BrevantoSDK_NetworkSharingTunnelStatus_Paused
             ? static_cast<BrevantoSDK_NetworkSharingTunnelStatus>(status)
             : BrevantoSDK_NetworkSharingTunnelStatus_Inactive;
}

// One role of a peer; a role the report leaves out is all zero, so that a subscription never
// shows the values of an earlier report for it.
void ReadRole(BrevantoSDK_NetworkSharingConnection& role, const Json::Value& peer,
              const char* name) {
  role = BrevantoSDK_NetworkSharingConnection{};
  if (!jsonHasMember(peer, name)) return;
  const Json::Value& object = peer[name];
  role.allowed = jsonToBool(jsonMember(object, "allow"));
  role.peerStatus = PeerStatus(object);
  role.tunnelStatus = TunnelStatus(object);
  if (!jsonHasMember(object, "usage")) return;
  const Json::Value& usage = object["usage"];
  role.usage.today = jsonToUInt64(jsonMember(usage, "today"));
  role.usage.week = jsonToUInt64(jsonMember(usage, "week"));
  role.usage.month = jsonToUInt64(jsonMember(usage, "month"));
  role.usage.total = jsonToUInt64(jsonMember(usage, "total"));
}

}  // namespace

void setNetworkSharingSettings(BrevantoSDK_NetworkSharingSettingsResult& result,
                               const Json::Value& payload) {
  result.clientEnabled = jsonToBool(jsonMember(payload, "client_enabled"));
  result.hostEnabled = jsonToBool(jsonMember(payload, "host_enabled"));
  result.hostTunnelRateLimit = jsonToUInt64(jsonMember(payload, "host_tunnel_rate_limit"));
  copyText(result.hostConnectCode, Text(payload, "host_connect_code"));
  copyText(result.displayName, Text(payload, "display_name"));
  // The engine's key is spelled so.
  const std::string pair_request = Text(payload, "ffvc_zthjtkj_behavior");
  result.pairRequestBehavior =
      pair_request == "accept"   ? BrevantoSDK_NetworkSharingPairRequestBehavior_Accept
      : pair_request == "reject" ? BrevantoSDK_NetworkSharingPairRequestBehavior_Reject
                                 : BrevantoSDK_NetworkSharingPairRequestBehavior_Ask;
  const std::string auto_pair = Text(payload, "auto_pair_behavior");
  result.autoPairBehavior =
      auto_pair == "auto_user"        ? BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUser
      : auto_pair == "auto_user_team" ? BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUserTeam
                                      : BrevantoSDK_NetworkSharingAutoPairBehavior_Manual;
  result.sameUserAutoPair =
      result.autoPairBehavior != BrevantoSDK_NetworkSharingAutoPairBehavior_Manual;
  result.alwaysOnDiscovery = jsonToBool(jsonMember(payload, "always_on_discovery"));
}

void setStatusChangeResult(BrevantoSDK_NetworkSharingConnectionResult& result,
                           const Json::Value& payload) {
  const std::string role = Text(payload, "peer_role");
  if (role == "client") result.role = BrevantoSDK_NetworkSharingPeerRole_Client;
  if (role == "host") result.role = BrevantoSDK_NetworkSharingPeerRole_Host;
  copyText(result.uuid, Text(payload, "uuid"));
  result.peerStatus = PeerStatus(payload);
  result.tunnelStatus = TunnelStatus(payload);
  setResultError(result, jsonToInt32(jsonMember(payload, "type")), Text(payload, "msg"));
}

void setNetworkSharingAvailableShares(BrevantoSDK_NetworkSharingAvailableSharesResult& result,
                                      const Json::Value& list) {
  result.peerCount = 0;
  if (!list.isArray() && !list.isObject()) return;
  for (const Json::Value& object : list) {
    if (result.peerCount == kMaxPeers) break;  // the record holds no more
    BrevantoSDK_NetworkSharingPeer& peer = result.peers[result.peerCount++];
    copyText(peer.uuid, Text(object, "uuid"));
    peer.autoReconnect = jsonToBool(jsonMember(object, "auto_reconnect"));
    peer.haveAuthToken = jsonToBool(jsonMember(object, "have_auth_token"));
    peer.supportsHost = jsonToBool(jsonMember(object, "supports_host"));
    copyText(peer.displayName, Text(object, "display_name"));
    copyText(peer.appName, Text(object, "app_name"));
    ReadRole(peer.peerAsClient, object, "peer_as_client");
    ReadRole(peer.peerAsHost, object, "peer_as_host");
  }
}

void setPairResult(BrevantoSDK_NetworkSharingPairResult& result, const Json::Value& payload) {
  copyText(result.uuid, Text(payload, "uuid"));
  copyText(result.displayName, Text(payload, "display_name"));
  result.haveAuthToken = jsonToBool(jsonMember(payload, "have_auth_token"));
}

void setPairErrorResult(BrevantoSDK_NetworkSharingPairResult& result, const Json::Value& payload) {
  copyText(result.uuid, Text(payload, "uuid"));
  copyText(result.displayName, Text(payload, "display_name"));
  result.haveAuthToken = false;
  setResultError(result, jsonToInt32(jsonMember(payload, "type")), Text(payload, "msg"));
}

}  // namespace brevantosdk
