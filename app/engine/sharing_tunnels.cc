// Peer tunnels as networks of the bonding channel, and the local networks this device
// offers for peer links. The sharing controller raises its tunnel signals on whatever thread
// it is on; the slots only copy the tunnel and post it, and the work happens on "main".

#include <memory>
#include <string>

#include "app/engine/brevanto.h"
#include "base/message_ids.h"
#include "net/networkdata.h"
#include "networksharing/peer_adapter_guid.h"
#include "networksharing/share_controller.h"
#include "networksharing/share_tunnel.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

constexpr char kShareTunnelProtocol[] = "udp";

networksharing::ShareTunnelMessage* TunnelOf(rtc::Message* msg) {
  auto* tunnel = dynamic_cast<networksharing::ShareTunnelMessage*>(msg->pdata);
  if (!tunnel) {
    RTC_LOG(LS_ERROR) << Brevanto::MessageName(msg->message_id) << " without its tunnel from "
                      << msg->posted_from.ToString();
  }
  return tunnel;
}

// Local networks that never carry peer links: the tunnel's own, loopback, and the networks
// that are peers already.
bool NeverOffered(rtc::AdapterType type) {
  return type == rtc::ADAPTER_TYPE_VPN || type == rtc::ADAPTER_TYPE_LOOPBACK || type == rtc::ADAPTER_TYPE_ANY ||
         type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT || type == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST;
}

std::string TunnelText(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

}  // namespace

void Brevanto::OnNetworkSharingClientTunnelOpened(const networksharing::ShareTunnelMessage& message) {
  PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_NETWORKSHARING_CLIENT_TUNNEL_OPENED,
                 std::make_unique<networksharing::ShareTunnelMessage>(message), 0);
}

void Brevanto::OnNetworkSharingClientTunnelClosed(const networksharing::ShareTunnelMessage& message) {
  PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_NETWORKSHARING_CLIENT_TUNNEL_CLOSED,
                 std::make_unique<networksharing::ShareTunnelMessage>(message), 0);
}

void Brevanto::OnShareTunnelOpened(rtc::Message* msg) {
  const networksharing::ShareTunnelMessage* tunnel = TunnelOf(msg);
  if (!tunnel || !transportChannel) return;
  const std::string& guid = tunnel->peer_adapter_guid;
  if (BrevantoNetworkManager* networks = transportChannel->GetNetworkManager()) {
    networks->CreateShareNetwork(guid, rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT, tunnel->network,
                                 tunnel->local_interface);
  }
  // A host's proxy serves the service requests; it is no tunnel of the channel.
  if (networksharing::isPeerAsHostUnboundProxyOnlyAdapterGuid(guid)) {
    RTC_LOG(LS_INFO) << "Client creating curl request proxy with " << guid << " on "
                     << tunnel->network.ip.ToString();
    return;
  }
  // An inactive channel takes the tunnel at its next connect, from the controller's list.
  if (!transportChannel->IsActive()) return;
  RTC_LOG(LS_INFO) << "Client connecting to share tunnel " << tunnel->tunnel_address.ToString() << " on "
                   << tunnel->network.ip.ToString();
  transportChannel->AddRemoteCandidateWithCurrentToken(tunnel->tunnel_address, kShareTunnelProtocol, false, true,
                                                       guid);
}

void Brevanto::OnShareTunnelClosed(rtc::Message* msg) {
  const networksharing::ShareTunnelMessage* tunnel = TunnelOf(msg);
  if (!tunnel || !transportChannel) return;
  const std::string& guid = tunnel->peer_adapter_guid;
  if (networksharing::isPeerAsHostUnboundProxyOnlyAdapterGuid(guid)) {
    RTC_LOG(LS_INFO) << "Client removing curl request proxy " << guid;
  } else {
    RTC_LOG(LS_INFO) << "Client removing share tunnel " << tunnel->tunnel_address.ToString();
    transportChannel->RemoveRemoteCandidate(tunnel->tunnel_address, kShareTunnelProtocol, std::string(), false, true,
                                            guid);
  }
  if (BrevantoNetworkManager* networks = transportChannel->GetNetworkManager()) networks->RemoveShareNetwork(guid);
}

void Brevanto::updateNetworkSharingNetworks() {
  BrevantoNetworkManager* networks = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!networks) return;
  Json::Value list;
  networks->GetNetworksJson(list, true, false);
  NetworkDataList offered;
  for (const Json::Value& entry : list) {
    if (!entry.isObject()) continue;
    const rtc::AdapterType type = AdapterStringToType(TunnelText(entry["type"]));
    if (NeverOffered(type)) continue;
    const std::string guid = TunnelText(entry["guid"]);
    const Json::Value& priority_value = entry["priority"];
    const int64_t priority = priority_value.isInt64() ? priority_value.asInt64() : 0;
    const Json::Value& ignored_value = entry["ignored"];
    const bool ignored = ignored_value.isBool() && ignored_value.asBool();
    const std::string address_text = TunnelText(entry["ip"]);
    rtc::IPAddress address;
    const bool usable = rtc::IPFromString(address_text, &address) && !rtc::IPIsAny(address);
    // Peer links run over private IPv4 networks only, never over cellular, and over a
    // network of priority "never" only when it is marked ignored.
    if (!usable || address.family() != AF_INET || !rtc::IPIsPrivate(address)) continue;
    if (type == rtc::ADAPTER_TYPE_CELLULAR || (priority == PRIORITY_NEVER && !ignored)) continue;
    NetworkData record;
    if (!networks->GetNetworkData(&record, guid, address.family(), address_text)) continue;
    RTC_LOG(LS_INFO) << "updateNetworkSharingNetworks, adding peer network: " << record.description;
    offered.push_back(record);
  }
  if (shareController) shareController->setPeerNetworks(offered);
}

}  // namespace brevanto
