// Readers of the network-sharing reports.

#include <string>

#include "sdklibrary/calls_common.h"
#include "sdklibrary/json_values.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

constexpr uint16_t kMaxPeers = 32;

BrevantoSDK_NetworkSharingPeerStatus PeerStatus(const Json::Value& object) {
  const int32_t status = memberInt32(object, "peerStatus");
  return status == BrevantoSDK_NetworkSharingPeerStatus_Unauthenticated ||
                 status == BrevantoSDK_NetworkSharingPeerStatus_Authenticated
             ? static_cast<BrevantoSDK_NetworkSharingPeerStatus>(status)
             : BrevantoSDK_NetworkSharingPeerStatus_Disconnected;
}

BrevantoSDK_NetworkSharingTunnelStatus TunnelStatus(const Json::Value& object) {
  const int32_t status = memberInt32(object, "tunnelStatus");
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
  role.allowed = memberBool(object, "allow");
  role.peerStatus = PeerStatus(object);
  role.tunnelStatus = TunnelStatus(object);
  if (!jsonHasMember(object, "usage")) return;
  const Json::Value& usage = object["usage"];
  role.usage.today = memberUInt64(usage, "today");
  role.usage.week = memberUInt64(usage, "week");
  role.usage.month = memberUInt64(usage, "month");
  role.usage.total = memberUInt64(usage, "total");
}

}  // namespace

void setNetworkSharingSettings(BrevantoSDK_NetworkSharingSettingsResult& result,
                               const Json::Value& payload) {
  result.clientEnabled = memberBool(payload, "client_enabled");
  result.hostEnabled = memberBool(payload, "host_enabled");
  result.hostTunnelRateLimit = memberUInt64(payload, "host_tunnel_rate_limit");
  copyText(result.hostConnectCode, memberText(payload, "host_connect_code"));
  copyText(result.displayName, memberText(payload, "display_name"));
  // The engine's key is spelled so.
  const std::string pair_request = memberText(payload, "ffvc_zthjtkj_behavior");
  result.pairRequestBehavior =
      pair_request == "accept"   ? BrevantoSDK_NetworkSharingPairRequestBehavior_Accept
      : pair_request == "reject" ? BrevantoSDK_NetworkSharingPairRequestBehavior_Reject
                                 : BrevantoSDK_NetworkSharingPairRequestBehavior_Ask;
  const std::string auto_pair = memberText(payload, "auto_pair_behavior");
  result.autoPairBehavior =
      auto_pair == "auto_user"        ? BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUser
      : auto_pair == "auto_user_team" ? BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUserTeam
                                      : BrevantoSDK_NetworkSharingAutoPairBehavior_Manual;
  result.sameUserAutoPair =
      result.autoPairBehavior != BrevantoSDK_NetworkSharingAutoPairBehavior_Manual;
  result.alwaysOnDiscovery = memberBool(payload, "always_on_discovery");
}

void setStatusChangeResult(BrevantoSDK_NetworkSharingConnectionResult& result,
                           const Json::Value& payload) {
  const std::string role = memberText(payload, "peer_role");
  if (role == "client") result.role = BrevantoSDK_NetworkSharingPeerRole_Client;
  if (role == "host") result.role = BrevantoSDK_NetworkSharingPeerRole_Host;
  copyText(result.uuid, memberText(payload, "uuid"));
  result.peerStatus = PeerStatus(payload);
  result.tunnelStatus = TunnelStatus(payload);
  setResultError(result, memberInt32(payload, "type"), memberText(payload, "msg"));
}

void setNetworkSharingAvailableShares(BrevantoSDK_NetworkSharingAvailableSharesResult& result,
                                      const Json::Value& list) {
  result.peerCount = 0;
  if (!list.isArray() && !list.isObject()) return;
  for (const Json::Value& object : list) {
    if (result.peerCount == kMaxPeers) break;  // the record holds no more
    BrevantoSDK_NetworkSharingPeer& peer = result.peers[result.peerCount++];
    copyText(peer.uuid, memberText(object, "uuid"));
    peer.autoReconnect = memberBool(object, "auto_reconnect");
    peer.haveAuthToken = memberBool(object, "have_auth_token");
    peer.supportsHost = memberBool(object, "supports_host");
    copyText(peer.displayName, memberText(object, "display_name"));
    copyText(peer.appName, memberText(object, "app_name"));
    ReadRole(peer.peerAsClient, object, "peer_as_client");
    ReadRole(peer.peerAsHost, object, "peer_as_host");
  }
}

void setPairResult(BrevantoSDK_NetworkSharingPairResult& result, const Json::Value& payload) {
  copyText(result.uuid, memberText(payload, "uuid"));
  copyText(result.displayName, memberText(payload, "display_name"));
  result.haveAuthToken = memberBool(payload, "have_auth_token");
}

void setPairErrorResult(BrevantoSDK_NetworkSharingPairResult& result, const Json::Value& payload) {
  copyText(result.uuid, memberText(payload, "uuid"));
  copyText(result.displayName, memberText(payload, "display_name"));
  result.haveAuthToken = false;
  setResultError(result, memberInt32(payload, "type"), memberText(payload, "msg"));
}

}  // namespace brevantosdk
