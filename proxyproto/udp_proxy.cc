#include "proxyproto/udp_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/inner_ip.h"
#include "base/packet.h"
#include "base/packet_header.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/packetmangling.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_controller.h"
#include "proxyproto/proxy_device.h"
#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"

namespace proxyproto {
namespace {

using brevanto::LoadBE16;
using brevanto::StoreBE16;

constexpr uint16_t kDnsPort = 53;
constexpr size_t kDnsHeaderLength = 12;
constexpr size_t kUdpHeader = brevanto::kUdpHeaderLength;

uint8_t AsciiLower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c; }

// One tunnel datagram, its headers checked.
struct Datagram {
  int family = AF_UNSPEC;
  uint8_t* destinationField = nullptr;
  rtc::IPAddress source;
  rtc::IPAddress destination;
  uint8_t hopLimit = 0;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
};

bool Malformed(const char* what, size_t length) {
  RTC_LOG(LS_WARNING) << "Dropping malformed UDP datagram: " << what << ", packet_len=" << length;
  return false;
}

// The UDP header that follows `ip` (`ipLength` bytes of IP packet, header included).
bool ReadUdp(uint8_t* udp, const uint8_t* ipEnd, size_t length, Datagram* d) {
  if (!udp || ipEnd - udp < static_cast<ptrdiff_t>(kUdpHeader)) return Malformed("no UDP header", length);
  const size_t udpLength = LoadBE16(udp + 4);
  if (udpLength < kUdpHeader || udpLength > static_cast<size_t>(ipEnd - udp)) return Malformed("bad UDP length", length);
  d->sourcePort = LoadBE16(udp);
  d->destinationPort = LoadBE16(udp + 2);
  d->payload = udp + kUdpHeader;
  d->payloadLength = udpLength - kUdpHeader;
  return true;
}

bool ReadDatagram(uint8_t* packet, size_t length, uint8_t* ipv4, uint8_t* ipv6, Datagram* d) {
  if (ipv4) {
    if (ipv6 || length < brevanto::kIPv4MinHeaderLength) return Malformed("short IPv4 header", length);
    const size_t header = size_t{ipv4[0] & 0x0Fu} * 4;
    if ((ipv4[0] >> 4) != 4 || header < brevanto::kIPv4MinHeaderLength || header > length)
      return Malformed("bad IHL", length);
    const size_t total = LoadBE16(ipv4 + 2);
    if (total < header || total > length) return Malformed("bad total length", length);
    if (brevanto::isDatagramFragment(packet, total)) return Malformed("fragment", length);
    d->family = AF_INET;
    d->hopLimit = ipv4[8];
    d->source = LoadAddress(ipv4 + 12, AF_INET);
    d->destinationField = ipv4 + 16;
    d->destination = LoadAddress(d->destinationField, AF_INET);
    return ReadUdp(ipv4 + header, ipv4 + total, length, d);
  }
  if (!ipv6 || length < brevanto::kIPv6HeaderLength || (ipv6[0] >> 4) != 6)
    return Malformed("short IPv6 header", length);
  const size_t total = brevanto::kIPv6HeaderLength + LoadBE16(ipv6 + 4);
  if (total > length) return Malformed("bad payload length", length);
  if (brevanto::isDatagramFragment(packet, total)) return Malformed("fragment", length);
  const brevanto::IPv6ProtocolResult found = brevanto::searchIPv6Protocol(ipv6, total);
  d->family = AF_INET6;
  d->hopLimit = ipv6[7];
  d->source = LoadAddress(ipv6 + 8, AF_INET6);
  d->destinationField = ipv6 + 24;
  d->destination = LoadAddress(d->destinationField, AF_INET6);
  uint8_t* udp = found.first == brevanto::ipproto::kUdp ? const_cast<uint8_t*>(found.second) : nullptr;
  return ReadUdp(udp, ipv6 + total, length, d);
}

// DNS to the tunnel's gateway goes to the tunnel's DNS server: the destination is rewritten
// in the packet.
void RedirectDns(const ProxyController& controller, Datagram* d) {
  const ProxyConfig config = controller.getActiveConfig();
  const std::string& gateway = d->family == AF_INET ? config.ipv4_gateway : config.ipv6_gateway;
  const std::string& server = d->family == AF_INET ? config.ipv4_dns : config.ipv6_dns;
  rtc::IPAddress gatewayIp;
  rtc::IPAddress serverIp;
  if (server.empty() || !rtc::IPFromString(gateway, &gatewayIp) || gatewayIp != d->destination ||
      !rtc::IPFromString(server, &serverIp) || serverIp.family() != d->family)
    return;
  d->destination = serverIp;
  if (d->family == AF_INET) {
    const in_addr v4 = serverIp.ipv4_address();
    std::memcpy(d->destinationField, &v4, sizeof(v4));
  } else {
    const in6_addr v6 = serverIp.ipv6_address();
    std::memcpy(d->destinationField, &v6, sizeof(v6));
  }
}

}  // namespace

DnsQuestion DnsQuestion::Read(const uint8_t* dns, size_t length) {
  DnsQuestion question;
  if (length < kDnsHeaderLength || LoadBE16(dns + 4) == 0) return question;
  size_t at = kDnsHeaderLength;
  // Uncompressed labels only: the first question is never compressed.
  while (at < length && dns[at] != 0) {
    if (dns[at] > 63) return question;
    at += size_t{dns[at]} + 1;
  }
  const size_t size = at + 1 + 4 - kDnsHeaderLength;
  if (at >= length || at + 1 + 4 > length || size > kMaxBytes) return question;
  std::memcpy(question.bytes, dns + kDnsHeaderLength, size);
  question.length = static_cast<uint16_t>(size);
  return question;
}

bool DnsQuestion::operator==(const DnsQuestion& other) const {
  if (length != other.length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (AsciiLower(bytes[i]) != AsciiLower(other.bytes[i])) return false;
  }
  return true;
}

// ---- UdpProxySocket

UdpProxySocket::UdpProxySocket(const rtc::SocketAddress& server, const rtc::SocketAddress& client, bool isDns)
    : server_(server), client_(client), isDns_(isDns) {
  sockKey = createSockKey(isDns ? 0 : client.port(), server.port());
}

bool UdpProxySocket::connectProxy() {
  const int family = server_.family();
  bool created = false;
  if (!preferred_.guid.empty()) {
    network = preferred_;
    if (network.ip.family() == family) {
      created = network.proxyUrl.empty() ? CreateLocalSocket(network, server_, family, SOCK_DGRAM, IPPROTO_UDP)
                                         : CreateSocksSocket(network, server_, family, SOCK_DGRAM, IPPROTO_UDP);
    }
  } else {
    created = CreateSocket(server_, family, SOCK_DGRAM, IPPROTO_UDP);
  }
  if (!created) {
    RTC_LOG(LS_ERROR) << "Failed to create UDP proxy socket to " << toString();
    return false;
  }
  // The SOCKS client sets up the association itself.
  if (!network.proxyUrl.empty()) return true;
  socket->SetOption(rtc::Socket::OPT_SNDBUF, kSocketBufferBytes);
  socket->SetOption(rtc::Socket::OPT_RCVBUF, kSocketBufferBytes);
  if (socket->Connect(server_) < 0 && socket->GetError() != EINPROGRESS) {
    RTC_LOG(LS_ERROR) << "Failed to connect udp proxy socket to " << toString();
    closeProxy(true);
    return false;
  }
  return true;
}

std::string UdpProxySocket::toString() {
  return "UdpProxySocket " + server_.ipaddr().ToString() + ":" + std::to_string(server_.port());
}

const rtc::IPAddress* UdpProxySocket::getTargetIp() const { return socket ? &server_.ipaddr() : nullptr; }

int64_t UdpProxySocket::sendData(const uint8_t* data, size_t length) {
  if (!socket) return -2;
  const rtc::Socket::ConnState state = socket->GetState();
  if (state == rtc::Socket::CS_CLOSED) return -2;
  SetIdle(false);
  const int sent = socket->Send(data, length);
  if (sent >= 0) {
    SignalOutboundBandwidthTracking(static_cast<size_t>(sent));
    if (isDns_) SignalDNSAttempt();
    return sent;
  }
  const int error = socket->GetError();
  // While a SOCKS association is set up, the client holds the datagram.
  if (state == rtc::Socket::CS_CONNECTING && error == EINPROGRESS) return -1;
  if (isCloseError(error)) {
    RTC_LOG(LS_ERROR) << "Error sending " << length << " on sock " << getFds() << ", " << SocketErrorText(error)
                      << "... Closing Proxy";
    closeProxy(true);
  } else if (!isTemporaryError(error)) {
    RTC_LOG(LS_ERROR) << "Error sending " << length << " on sock " << getFds() << ", " << SocketErrorText(error) << "...";
  }
  return sent;
}

void UdpProxySocket::OnReadEvent(rtc::Socket* s) {
  SetIdle(false);
  uint8_t* buffer = Proxy::ReadBuffer();
  if (!buffer) {
    RTC_LOG(LS_ERROR) << "Failed to allocate read buffer";
    return;
  }
  // The whole datagram, behind room for the headers written in front of it.
  rtc::DatagramSlot slot;
  slot.data = reinterpret_cast<char*>(buffer + kTunnelHeaderRoom);
  slot.capacity = Proxy::kReadBufferSize - kTunnelHeaderRoom;
  if (s->RecvFromBatch(&slot, 1) < 0) {
    const int error = s->GetError();
    if (!rtc::IsBlockingError(error))
      RTC_LOG(LS_ERROR) << "Error during recv on sock " << getFds() << ", " << SocketErrorText(error);
    return;
  }
  if (slot.truncated) {
    RTC_LOG(LS_ERROR) << "Dropping a datagram larger than " << slot.capacity << " bytes on " << toString();
    return;
  }
  if (slot.size == 0) {
    closeProxy(true);
    return;
  }
  SignalInboundBandwidthTracking(slot.size);
  Deliver(buffer + kTunnelHeaderRoom, slot.size);
}

void UdpProxySocket::Deliver(uint8_t* payload, size_t length) {
  rtc::SocketAddress from = server_;
  rtc::SocketAddress to = client_;
  if (isDns_) {
    if (length < kDnsHeaderLength) {
      RTC_LOG(LS_WARNING) << "Dropping a DNS reply of " << length << " bytes, shorter than a DNS header, on "
                          << toString();
      return;
    }
    const uint16_t id = LoadBE16(payload);
    const DnsQuestion question = DnsQuestion::Read(payload, length);
    auto request = dnsRequests_.begin();
    while (request != dnsRequests_.end() && !(request->id == id && request->question == question)) ++request;
    if (request == dnsRequests_.end()) {
      RTC_LOG(LS_WARNING) << "Received DNS response with unknown ID " << id;
      return;
    }
    // The reply comes from the address the client asked.
    from = rtc::SocketAddress(request->queriedDestination, server_.port());
    to = rtc::SocketAddress(request->clientAddress, request->sourcePort);
    dnsRequests_.erase(request);
    brevanto::packetfiltering::checkForDNSRecords(payload, static_cast<uint16_t>(length));
  }
  uint8_t* udp = payload - kUdpHeader;
  const size_t udpLength = length + kUdpHeader;
  StoreBE16(udp, from.port());
  StoreBE16(udp + 2, to.port());
  StoreBE16(udp + 4, static_cast<uint16_t>(udpLength));
  StoreBE16(udp + 6, 0);
  uint8_t* ip = WriteIpHeader(udp, udpLength, brevanto::ipproto::kUdp, from.ipaddr(), to.ipaddr());
  const size_t total = static_cast<size_t>(udp - ip) + udpLength;
  brevanto::packetfiltering::RecalculateUDPChecksum(ip, udp, total);
  if (!EmitToTunnel(ip, total, static_cast<size_t>(CONFIGURED_TUN_MTU), UdpProxy::SignalPacketToWrite)) {
    RTC_LOG(LS_ERROR) << "Failed to send " << length << " bytes over UDP";
    return;
  }
  if (isDns_) SignalDNSSuccess();
}

void UdpProxySocket::registerDnsId(uint16_t id, const DnsQuestion& question, uint16_t sourcePort,
                                   const rtc::IPAddress& queriedDestination, const rtc::IPAddress& clientAddress) {
  if (dnsRequests_.size() >= kMaxDnsRequests) {
    RTC_LOG(LS_WARNING) << "Forgetting unanswered DNS request " << dnsRequests_.front().id << " on " << toString();
    dnsRequests_.pop_front();
  }
  DnsRequest& request = dnsRequests_.emplace_back();
  request.id = id;
  request.question = question;
  request.sourcePort = sourcePort;
  request.queriedDestination = queriedDestination;
  request.clientAddress = clientAddress;
}

void UdpProxySocket::SignalDNSAttempt() {
  if (std::shared_ptr<ProxyController> controller = ProxyController::GetInstance(false))
    controller->ReportDNSAttempt(network.guid);
}

void UdpProxySocket::SignalDNSSuccess() {
  if (std::shared_ptr<ProxyController> controller = ProxyController::GetInstance(false))
    controller->ReportDNSSuccess(network.guid);
}

// ---- UdpProxy

UdpProxy::FlowTable& UdpProxy::udp_flows_ = *new FlowTable;
PacketToWriteSignal& UdpProxy::SignalPacketToWrite = *new PacketToWriteSignal;

int UdpProxy::checkIncomingFlowIp(uint8_t* packet, size_t length, uint8_t* ipv4, uint8_t* ipv6) {
  Datagram d;
  if (!ReadDatagram(packet, length, ipv4, ipv6, &d)) return ProxyManager::DELIVER_TAKEN;
  std::shared_ptr<ProxyController> controller =
      d.destinationPort == kDnsPort ? ProxyController::GetInstance(false) : nullptr;
  const bool isDns = controller != nullptr;
  if (isDns && d.payloadLength < kDnsHeaderLength) {
    RTC_LOG(LS_WARNING) << "Dropping a DNS query of " << d.payloadLength << " bytes, shorter than a DNS header";
    return ProxyManager::DELIVER_TAKEN;
  }
  const rtc::IPAddress queried = d.destination;
  if (isDns) RedirectDns(*controller, &d);
  controller.reset();

  const uint64_t key = ProxySocket::createSockKey(isDns ? 0 : d.sourcePort, d.destinationPort);
  const rtc::SocketAddress client(d.source, d.sourcePort);
  brevanto::NetworkData best;
  if (isDns) best = net::GetBestNetwork(rtc::SocketAddress(d.destination, kDnsPort), true);

  std::shared_ptr<UdpProxySocket> socket;
  std::vector<std::shared_ptr<UdpProxySocket>>& list = udp_flows_[key];
  for (const std::shared_ptr<UdpProxySocket>& candidate : list) {
    const rtc::IPAddress* target = candidate->getTargetIp();
    if (!target || *target != d.destination || !candidate->isOpen()) continue;
    const bool fits = isDns ? best.guid.empty() || candidate->usedNetwork().guid == best.guid
                            : candidate->client() == client;
    if (fits) {
      socket = candidate;
      break;
    }
  }
  if (!socket) {
    socket = std::make_shared<UdpProxySocket>(rtc::SocketAddress(d.destination, d.destinationPort), client, isDns);
    // A new DNS socket goes where the queries to the server are meant to go.
    if (isDns) socket->UseNetwork(best);
    if (!socket->connectProxy()) {
      // A key stays in the table only while a socket of its flows does.
      if (list.empty()) udp_flows_.erase(key);
      return ProxyManager::DELIVER_REFUSED;
    }
    list.push_back(socket);
    socket->setOnCloseCallback(&UdpProxy::removeRawSocket);
    if (isDns)
      RTC_LOG(LS_INFO) << "Creating DNS socket over " << socket->usedNetwork().guid << " for "
                       << d.destination.ToString();
  }
  if (isDns)
    socket->registerDnsId(LoadBE16(d.payload), DnsQuestion::Read(d.payload, d.payloadLength), d.sourcePort, queried,
                          d.source);
  SetHopLimit(socket->getFds(), d.family, d.hopLimit);
  socket->sendData(d.payload, d.payloadLength);
  return ProxyManager::DELIVER_TAKEN;
}

void UdpProxy::removeSocket(const std::shared_ptr<UdpProxySocket>& socket) {
  auto entry = udp_flows_.find(socket->getSockKey());
  if (entry == udp_flows_.end()) return;
  std::erase(entry->second, socket);
  if (entry->second.empty()) udp_flows_.erase(entry);
}

std::shared_ptr<UdpProxySocket> UdpProxy::findSocket(ProxySocket* socket) {
  auto entry = udp_flows_.find(socket->getSockKey());
  if (entry == udp_flows_.end()) return nullptr;
  for (const std::shared_ptr<UdpProxySocket>& held : entry->second) {
    if (held.get() == socket) return held;
  }
  return nullptr;
}

void UdpProxy::removeRawSocket(ProxySocket* socket) {
  if (std::shared_ptr<UdpProxySocket> held = findSocket(socket)) removeSocket(held);
}

void UdpProxy::proxyCleanup() {
  FlowTable flows;
  flows.swap(udp_flows_);
  for (auto& entry : flows) {
    for (const std::shared_ptr<UdpProxySocket>& socket : entry.second) socket->closeProxy(true);
  }
}

void UdpProxy::cleanupIdleSockets() {
  std::vector<std::shared_ptr<UdpProxySocket>> idle;
  size_t before = 0;
  for (auto& entry : udp_flows_) {
    for (const std::shared_ptr<UdpProxySocket>& socket : entry.second) {
      ++before;
      if (socket->GetIdle()) {
        idle.push_back(socket);
      } else {
        socket->SetIdle(true);
      }
    }
  }
  for (const std::shared_ptr<UdpProxySocket>& socket : idle) {
    RTC_LOG(LS_INFO) << "UDP socket idle, closing " << socket->toString();
    socket->closeProxy(true);
    removeSocket(socket);
  }
  if (before > 0)
    RTC_LOG(LS_INFO) << (before - idle.size()) << " open UDP proxy sockets, closed " << idle.size() << " idle sockets";
}

void UdpProxy::closeConnectionsForInterface(const std::string& guid) {
  std::vector<std::shared_ptr<UdpProxySocket>> doomed;
  for (auto& entry : udp_flows_) {
    for (const std::shared_ptr<UdpProxySocket>& socket : entry.second) {
      if (socket->usedNetwork().guid == guid) doomed.push_back(socket);
    }
  }
  for (const std::shared_ptr<UdpProxySocket>& socket : doomed) {
    RTC_LOG(LS_INFO) << "UDP socket on interface " << guid << ", closing " << socket->toString();
    socket->closeProxy(true);
    removeSocket(socket);
  }
}

bool UdpProxy::haveConnectionsForInterface(const std::string& guid) {
  for (auto& entry : udp_flows_) {
    for (const std::shared_ptr<UdpProxySocket>& socket : entry.second) {
      if (socket->usedNetwork().guid == guid) return true;
    }
  }
  return false;
}

// ---- UdpProxyEntry

UdpProxyEntry::UdpProxyEntry()
    : closer_(net::AddSocketCloser([](const std::string& guid) { UdpProxy::closeConnectionsForInterface(guid); })) {}

UdpProxyEntry::~UdpProxyEntry() { net::RemoveSocketCloser(closer_); }

int UdpProxyEntry::checkIncomingFlowIp(brevanto::Packet* packet) {
  uint8_t* ip = packet->GetPacketPayload();
  const size_t length = packet->GetPayloadLength();
  const bool v4 = length > 0 && (ip[0] >> 4) == 4;
  return UdpProxy::checkIncomingFlowIp(ip, length, v4 ? ip : nullptr, v4 ? nullptr : ip);
}

}  // namespace proxyproto
