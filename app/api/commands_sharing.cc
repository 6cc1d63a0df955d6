// Local API commands of network sharing: the sharing settings, connecting to a share,
// pairing and unpairing peers, and the shares that the application found on the local
// network. The settings, discovery and available-shares requests post through
// post_only_cb.

#include <memory>
#include <string>
#include <utility>

#include "app/api/commands.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace api_commands {

namespace {

void PostSharingText(uint32_t id, const Json::Value& command, const char* key) {
  PostToMainFromApi(id, std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), key)));
}

void PostSharingFlag(uint32_t id, const Json::Value& command, const char* key) {
  PostToMainFromApi(id, std::make_unique<BoolMessageData>(ReadBoolField(CommandPayload(command), key)));
}

void PostPeerAllow(uint32_t id, const Json::Value& command) {
  const Json::Value& payload = CommandPayload(command);
  std::string peer = ReadTextField(payload, "uuid");
  const bool allow = ReadBoolField(payload, "allow");
  PostToMainFromApi(id, std::make_unique<NetworkSharePeerAllowData>(std::move(peer), allow));
}

}  // namespace

// A share is described by an object; anything else is refused.
void report_network_share_cb(Json::Value command) {
  Json::Value payload = TakeCommandPayload(command);
  if (!payload.isObject()) {
    RTC_LOG(LS_WARNING) << "Ignoring report_network_share whose payload is not an object";
    return;
  }
  PostToMainFromApi(MSG_REPORT_NETWORK_SHARE, std::make_unique<JsonResultMsgData>(std::move(payload)));
}

void set_networksharing_display_name_cb(Json::Value command) {
  PostSharingText(MSG_SET_NETWORKSHARING_DISPLAY_NAME, command, "display_name");
}

// Client mode has no default: only a readable flag switches it.
void set_networksharing_client_enabled_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  const bool enabled = ReadBoolField(payload, "client_enabled", true);
  if (enabled != ReadBoolField(payload, "client_enabled", false)) {
    RTC_LOG(LS_WARNING) << "Ignoring set_networksharing_client_enabled without a readable client_enabled flag";
    return;
  }
  PostToMainFromApi(MSG_SET_NETWORKSHARING_CLIENT_ENABLED, std::make_unique<BoolMessageData>(enabled));
}

void set_networksharing_p2p_enabled_cb(Json::Value command) {
  PostSharingFlag(MSG_SET_NETWORKSHARING_P2P_ENABLED, command, "p2p_enabled");
}

void connect_to_networkshare_connectcode_cb(Json::Value command) {
  PostToMainFromApi(
      MSG_CONNECT_TO_NETWORKSHARE_CONNECTCODE,
      std::make_unique<NetworkShareConnectData>(ReadTextField(CommandPayload(command), "connect_code"), std::string()));
}

void reconnect_to_networkshare_cb(Json::Value command) {
  PostToMainFromApi(MSG_RECONNECT_TO_NETWORKSHARE, std::make_unique<NetworkShareConnectData>(
                                                       ReadTextField(CommandPayload(command), "uuid"), std::string()));
}

void set_networksharing_peer_auto_reconnect_cb(Json::Value command) {
  PostPeerAllow(MSG_SET_NETWORKSHARING_PEER_AUTO_RECONNECT, command);
}

void set_networksharing_peer_allow_as_host_cb(Json::Value command) {
  PostPeerAllow(MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_HOST, command);
}

void set_networksharing_peer_allow_as_client_cb(Json::Value command) {
  PostPeerAllow(MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_CLIENT, command);
}

void unpair_networksharing_peer_cb(Json::Value command) { PostSharingText(MSG_UNPAIR_NETWORKSHARING_PEER, command, "uuid"); }

void request_networksharing_pair_cb(Json::Value command) { PostSharingText(MSG_REQUEST_NETWORKSHARING_PAIR, command, "uuid"); }

void allow_networksharing_pair_cb(Json::Value command) { PostPeerAllow(MSG_ALLOW_NETWORKSHARING_PAIR, command); }

void set_networksharing_ffvc_zthjtkj_behavior_cb(Json::Value command) {
  PostSharingText(MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR, command, "ffvc_zthjtkj_behavior");
}

void set_networksharing_auto_pair_behavior_cb(Json::Value command) {
  PostSharingText(MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR, command, "auto_pair_behavior");
}

void set_networksharing_always_on_discovery_cb(Json::Value command) {
  PostSharingFlag(MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY, command, "always_on_discovery");
}

}  // namespace api_commands
}  // namespace brevanto
