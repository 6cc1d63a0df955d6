// From a chosen server to an open transport: the connect request, the allocation results of
// the service client, the hand-over of the candidates to the transport channel, the
// connected-server report, the placeholder server of the proxy-only mode and the
// connection-attempt reports. On "main".

#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/writer.h>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/hostbridge/observers.h"
#include "app/packetpath/port_forward_helper.h"
#include "app/service/server_request.h"
#include "base/message_ids.h"
#include "networksharing/share_controller.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "speedtest/speedtest.h"
#include "tun/tun_manager.h"
#include "urlfetcher/url_fetcher.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr int kSessionStartTimeoutMs = 20000;

const char kDefaultTunnelIPv4[] = "10.202.0.2";
const char kDefaultTunnelGateway[] = "10.202.0.1";
const char kDefaultTunnelMask[] = "255.255.255.0";
const char kDefaultTunnelIPv6[] = "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002";
const char kAllocatedIPv6Prefix[] = "/80";

bool IsIPv4(const rtc::IPAddress& address) { return address.family() == AF_INET; }
bool IsIPv6(const rtc::IPAddress& address) { return address.family() == AF_INET6; }

int ProxyMode() {
  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  return proxy ? proxy->getMode() : 0;
}

// The text of a routing mode, as the proxy settings name it.
const char* RoutingModeText(proxyproto::net::RoutingMode mode) {
  switch (mode) {
    case proxyproto::net::ROUTING_FAILOVER:
      return "failover";
    case proxyproto::net::ROUTING_ROUND_ROBIN:
      return "round_robin";
    default:
      return "single";
  }
}

}  // namespace

void Brevanto::OnConnectRequest(rtc::Message* msg) {
  auto* record = dynamic_cast<ConnectMessageData*>(msg->pdata);
  const Json::Value server = record ? record->data : Json::Value();
  vpnServerCfg.allocation = ulp::VpnServerAllocation();
  vpnServerCfg.allocation.task.state = ulp::Task::PENDING;
  RTC_LOG(LS_INFO) << "Got connect request for server: "
                   << (server.isObject() && server["longName"].isString() ? server["longName"].asString() : "");

  if (current_state != LOGGED_IN && current_state != AUTO_CONNECTING) {
    RTC_LOG(LS_WARNING) << "Ignoring connect request because current state is " << ToStr(current_state);
    vpnServerCfg.allocation.task.MarkComplete(INVALID_ARGUMENT);
  } else if (transportChannel->GetNetworkManager()->NumberAvailableNetworks() == 0) {
    RTC_LOG(LS_ERROR) << "No available networks, ignoring connect request";
    UpdateCurrentState(LOGGED_IN);
    if (api) api->SendConnectError(NETWORK_ERROR, "{{SERVERREQ.CONNECT.TIMEOUT}}");
    vpnServerCfg.allocation.task.MarkComplete(NETWORK_ERROR);
  } else {
    shouldAutoConnect = true;
    UpdateCurrentState(CONNECTING);
    ClearFromMain(nullptr, MSG_SESSION_START_TIMEOUT);
    PostToMain(MSG_SESSION_START_TIMEOUT, nullptr, kSessionStartTimeoutMs);
    transportChannel->SetCurrentServer(server);
    vpnServerCfg.allocation.task.state = ulp::Task::PENDING;
    serverRequest->AllocateServer(server);
    lastUserAutoConnect = rtc::TimeMillis();
    return;
  }
  if (connectReportsEnabled && vpnServerCfg.allocation.task.IsComplete()) {
    SendUlpMsg(ulp::ClientConnects::From(vpnServerCfg, transportChannel->GetConnectionUUID()));
  }
}

void Brevanto::OnServerAllocating() {
  if (current_state == CONNECTING) UpdateConnectedServer();
}

void Brevanto::OnServerAllocated(ServerConnectData* data) {
  if (current_state != CONNECTING) {
    RTC_LOG(LS_INFO) << "Ignoring allocation result when state is not connecting: " << ToStr(current_state);
    return;
  }
  if (!data) return;
  vpnServerCfg.allocation.request.curl_err = 0;
  vpnServerCfg.allocation.request.http_status = 200;
  vpnServerCfg.allocation.task.MarkComplete(OK_NO_ERROR);
  RTC_LOG(LS_INFO) << "Server allocated";

  auto copy = std::make_unique<ServerConnectData>(*data);

  tunnelIPv4Address = kDefaultTunnelIPv4;
  tunnelIPv4Gateway = kDefaultTunnelGateway;
  tunnelIPv4Mask = kDefaultTunnelMask;
  tunnelIPv6Address = kDefaultTunnelIPv6;
  if (IsIPv4(copy->tunnel_ipv4)) {
    tunnelIPv4Address = copy->tunnel_ipv4.ToString();
    if (IsIPv4(copy->tunnel_ipv4_gateway)) tunnelIPv4Gateway = copy->tunnel_ipv4_gateway.ToString();
    if (IsIPv4(copy->tunnel_ipv4_mask)) tunnelIPv4Mask = copy->tunnel_ipv4_mask.ToString();
  }
  RTC_LOG(LS_INFO) << "tun ipv4 address " << tunnelIPv4Address << ", gw " << tunnelIPv4Gateway << ", mask "
                   << tunnelIPv4Mask;
  RTC_LOG(LS_INFO) << "tun ipv6 address " << copy->tunnel_ipv6.ToSensitiveString();
  if (IsIPv6(copy->tunnel_ipv6)) tunnelIPv6Address = copy->tunnel_ipv6.ToString() + kAllocatedIPv6Prefix;

  tunManager->SetIPv4Address(tunnelIPv4Address, tunnelIPv4Gateway, tunnelIPv4Mask);
  tunManager->SetIPv6Address(tunnelIPv6Address);
  if (speedtest) speedtest->SetServerIp(tunnelIPv4Gateway);
  UpdateConnectedServer();

  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    if (serverRequest->getLastAllocatedServerTorrentSupport()) {
      RTC_LOG(LS_INFO) << "Server has support for bittorrent";
      blocker->Start(false, ProxyMode());
    } else {
      RTC_LOG(LS_INFO) << "Server does not have support for bittorrent";
      blocker->Start(true, ProxyMode());
    }
  }

  if (serverRequest->getLastAllocatedServerIsPrivate()) {
    std::vector<uint16_t> tcp;
    std::vector<uint16_t> udp;
    {
      settings* store = settings::Instance();
      rtc::CritScope lock(&store->_lock);
      if (store->isMember(keys::ACCOUNTING_DATA) && !(*store)[keys::ACCOUNTING_DATA].isNull()) {
        const Json::Value ports = store->groupMember(keys::CONNECTION_SETTINGS, keys::CONNECTION_FORWARD_PORTS);
        for (Json::ArrayIndex i = ports.isArray() ? ports.size() : 0; i > 0; --i) {
          const Json::Value& entry = ports[i - 1];
          // A port must be a whole number that fits; anything else is as invalid as a
          // missing one.
          const bool valid = entry.isObject() && entry.isMember("port") && entry.isMember("proto") &&
                             entry["port"].isIntegral() && entry["port"].isUInt() && entry["port"].asUInt() <= 65535;
          if (!valid) {
            RTC_LOG(LS_WARNING) << "invalid forward port setting " << entry.toStyledString();
            continue;
          }
          const Json::Value& proto = entry["proto"];
          const uint16_t port = static_cast<uint16_t>(entry["port"].asUInt());
          if (proto == "tcp") {
            tcp.push_back(port);
          } else if (proto == "udp") {
            udp.push_back(port);
          }
        }
      }
    }
    PortForwardHelper::OpenPorts(std::move(tcp), std::move(udp));
  }

  if (shareController && !copy->udp_candidates.empty()) {
    shareController->setTunnelSocketAddress(copy->udp_candidates.front());
  }
  PostToMain(MSG_SERVER_CONNECT, std::move(copy));
}

void Brevanto::OnServerAllocationError(ServerAllocationError error) {
  lastErrorType = error.error;
  if (current_state != CONNECTING) {
    RTC_LOG(LS_INFO) << "Ignoring allocation error when state is not connecting: " << ToStr(current_state);
    return;
  }
  vpnServerCfg.allocation.request.curl_err = error.transfer_error;
  vpnServerCfg.allocation.request.http_status = error.http_status;
  vpnServerCfg.allocation.task.MarkComplete(error.error);
  RTC_LOG(LS_INFO) << "Error allocating server " << ToStr(error.error) << " " << error.message;

  switch (error.error) {
    case NETWORK_ERROR:
      PostCaptiveCheckIfSingleNetwork();
      break;
    case ACCOUNT_ERROR:
      UpdateAccountingData(true, true);
      break;
    case CREDENTIAL_ERROR:
      addDisconnectEvent("CREDENTIALS", false, "", "daemon_connect_credential_error");
      break;
    default:
      break;
  }
  if (connectReportsEnabled) {
    SendUlpMsg(ulp::ClientConnects::From(vpnServerCfg, transportChannel->GetConnectionUUID()), &error.server);
  }
  if (error.flags.triggerLogout) Logout(error.flags.clearSavedCredentials);
  if (error.flags.noFallback) rankedServers.reset();

  bool moved_on = false;
  if (error.flags.noRetry) {
    shouldAutoConnect = false;
  } else {
    // Moving on to the next ranked server is the only way the retry leaves CONNECTING for
    // AUTO_CONNECTING.
    doConnectRetry(error.flags.extraRetryDelay ? 2 : 1, -1);
    moved_on = current_state == AUTO_CONNECTING;
  }
  if (!moved_on && !error.message.empty() && api) api->SendConnectError(error.error, error.message);
  UpdateAccountingData(true, false);
}

void Brevanto::OnServerConnect(rtc::Message* msg) {
  auto* data = dynamic_cast<ServerConnectData*>(msg->pdata);
  if (!data) {
    RTC_LOG(LS_ERROR) << "MSG_SERVER_CONNECT without an allocation from " << msg->posted_from.ToString();
    return;
  }
  if (data->udp_candidates.empty()) {
    RTC_LOG(LS_INFO) << "Got a server connect message: ";
  } else {
    RTC_LOG(LS_INFO) << "Got a server connect message: " << data->udp_candidates.front().ToString();
  }
  ConnectToServer(*data);
}

void Brevanto::ConnectToServer(const ServerConnectData& data) {
  auto add = [&](const std::vector<rtc::SocketAddress>& candidates, const char* protocol, const char* label) {
    for (const rtc::SocketAddress& address : candidates) {
      RTC_LOG(LS_INFO) << "Client connecting to server " << address.ToString() << ", protocol " << label;
      transportChannel->AddRemoteCandidate(address, protocol, data.token, false, false, std::string());
    }
  };
  add(data.udp_candidates, "udp", "UDP");
  add(data.tcp_candidates, "tcp", "TCP");
  add(data.https_candidates, "https", "HTTPS");

  if (!data.udp_candidates_v6.empty()) {
    add(data.udp_candidates_v6, "udp", "UDP");
    add(data.tcp_candidates_v6, "tcp", "TCP");
    add(data.https_candidates_v6, "https", "HTTPS");
  } else {
    RTC_LOG(LS_INFO) << "Attempting to make NAT64 candidates";
    auto synthesize = [&](const std::vector<rtc::SocketAddress>& candidates, const char* protocol) {
      if (candidates.empty()) return;
      const rtc::SocketAddress& first = candidates.front();
      rtc::IPAddress ipv6;
      if (!rtc::IPFromString(URLFetcher::performNat64(first.ipaddr().ToString()), &ipv6)) return;
      const rtc::SocketAddress address(ipv6, first.port());
      RTC_LOG(LS_INFO) << "Client connecting to server " << address.ToString();
      transportChannel->AddRemoteCandidate(address, protocol, data.token, true, false, std::string());
    };
    synthesize(data.udp_candidates, "udp");
    synthesize(data.tcp_candidates, "tcp");
  }

  if (shareController) {
    BrevantoNetworkManager* networks = transportChannel->GetNetworkManager();
    for (const networksharing::ShareTunnelMessage& tunnel : shareController->getActiveSharingTunnels()) {
      RTC_LOG(LS_INFO) << "Client connecting to share tunnel " << tunnel.tunnel_address.ToString() << ", protocol UDP";
      transportChannel->AddRemoteCandidateWithCurrentToken(tunnel.tunnel_address, "udp", false, true,
                                                           tunnel.peer_adapter_guid);
      if (networks) {
        networks->CreateShareNetwork(tunnel.peer_adapter_guid, rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT, tunnel.network,
                                     tunnel.local_interface);
      }
    }
  }

  const Json::Value dns = settings::Instance()->groupMember(keys::PRIVACY_SETTINGS, keys::DNS_ADDRESSES);
  vpnServerCfg.connections = ulp::VpnServerConnections();
  if (dns.isArray() && !dns.empty() && dns[0].isString()) {
    vpnServerCfg.connections.first_dns_server_override = dns[0].asString();
  }
  transportChannel->SetDnsServers(dns);
  transportChannel->Connect();
  ClearFromMain(nullptr, MSG_SESSION_START_TIMEOUT);
  PostToMain(MSG_SESSION_START_TIMEOUT, nullptr, kSessionStartTimeoutMs);
}

void Brevanto::SendUlpMsg(const ulp::ClientConnects& report, const ServerDescriptor* server) {
  if (!connectReportsEnabled) return;
  const ServerDescriptor descriptor = server ? *server : transportChannel->GetCurrentServer();
  ulp::Message message;
  message.verb = ulp::CLIENT_CONNECTS;
  message.direct_object = report;
  message.indirect_object.server = descriptor.name;
  serverRequest->SendUlpClientConnectsRequest(std::move(message));
}

void Brevanto::UpdateConnectedServer() {
  Json::Value server = serverRequest->getLastAllocatedServerJsonObj();
  if (!server.isObject()) server = Json::Value(Json::objectValue);
  server["dnsIP"] = getTunnelDnsServer();
  if (api) api->UpdateConnectedServer(server);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  recordCurrentServer(Json::writeString(builder, server).c_str());
}

void Brevanto::createFakeProxyServer() {
  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  if ((proxy ? proxy->getMode() : 0) != proxyproto::PROXY_ALL) return;
  if (proxy->isStealthProxy() &&
      (current_state == AUTO_CONNECTING || current_state == CONNECTING || current_state == CONNECTED)) {
    return;
  }
  Json::Value server(Json::objectValue);
  server["country"] = "proxy";
  server["city"] = RoutingModeText(proxyproto::net::GetRoutingMode());
  server["longName"] = "proxy";
  serverRequest->SetLastServer(server);
  transportChannel->SetCurrentServer(server);
  UpdateConnectedServer();
}

ServerDescriptor Brevanto::GetCurrentServer() const { return transportChannel->GetCurrentServer(); }

void Brevanto::OnRequestConnectedServer(rtc::Message*) { UpdateConnectedServer(); }

void Brevanto::OnClearConnectionHandles(rtc::Message*) { serverRequest->ClearConnectionHandles(false); }

}  // namespace brevanto
