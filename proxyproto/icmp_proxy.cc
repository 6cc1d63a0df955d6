#include "proxyproto/icmp_proxy.h"

#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/inner_ip.h"
#include "base/outside_addresses.h"
#include "base/packet.h"
#include "base/packet_header.h"
#include "base/timefunc.h"
#include "net/base/synthetic_packets.h"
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

constexpr size_t kIcmpHeaderLength = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoRequestV6 = 128;
constexpr uint8_t kEchoReplyV6 = 129;
constexpr uint8_t kIcmpProtocol = 1;
constexpr uint8_t kIcmpv6Protocol = 58;
constexpr size_t kMonitoringProbeLength = 48;  // tunnel header and a 28-byte IPv4 packet
constexpr size_t kMonitoringIpLength = 28;

// One's-complement sum (RFC 1071) of `n` bytes, an odd last byte padded with zero.
uint32_t SumBytes(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += LoadBE16(p + i);
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// The ICMPv4 checksum over the whole message.
void WriteIcmpChecksum(uint8_t* icmp, size_t length) {
  StoreBE16(icmp + 2, 0);
  StoreBE16(icmp + 2, static_cast<uint16_t>(~SumBytes(icmp, length)));
}

// The checksum at `field` after `n` bytes (n even) changed from `before` to `after` (RFC 1624).
void AdjustChecksum(uint8_t* field, const uint8_t* before, const uint8_t* after, size_t n) {
  uint32_t sum = static_cast<uint16_t>(~LoadBE16(field));
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint16_t>(~LoadBE16(before + i)) + LoadBE16(after + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  StoreBE16(field, static_cast<uint16_t>(~sum));
}

bool IsEchoReply(int family, uint8_t type) { return family == AF_INET ? type == kEchoReply : type == kEchoReplyV6; }

bool IsEchoRequest(int family, uint8_t type) {
  return family == AF_INET ? type == kEchoRequest : type == kEchoRequestV6;
}

// Destination unreachable, source quench, time exceeded, parameter problem; ICMPv6: types 1-4.
bool IsErrorType(int family, uint8_t type) {
  if (family == AF_INET) return type == 3 || type == 4 || type == 11 || type == 12;
  return type >= 1 && type <= 4;
}

// A raw socket sees every ICMP message for its address: the kernel passes on only echo
// replies and errors.
void InstallIcmpFilter(int fd, int family) {
  if (fd < 0) return;
  if (family == AF_INET) {
    icmp_filter filter;
    filter.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_SOURCE_QUENCH) |
                    (1u << ICMP_TIME_EXCEEDED) | (1u << ICMP_PARAMETERPROB));
    if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter)) != 0)
      RTC_LOG(LS_WARNING) << "ICMP filter not set on sock " << fd << ": " << SocketErrorText(errno);
    return;
  }
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  for (int type : {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB})
    ICMP6_FILTER_SETPASS(type, &filter);
  if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter)) != 0)
    RTC_LOG(LS_WARNING) << "ICMPv6 filter not set on sock " << fd << ": " << SocketErrorText(errno);
}

std::string SocketKey(const brevanto::NetworkData& network) { return network.guid + "_" + network.ip.ToString(); }

}  // namespace

// ---- IcmpProxySocket

IcmpProxySocket::IcmpProxySocket(int family) : family_(family) {}

bool IcmpProxySocket::isOpen() { return socket && (getFds() >= 0 || ProxySocket::isOpen()); }

std::string IcmpProxySocket::toString() {
  return "IcmpProxySocket " + std::to_string(family_) + " " + network.guid;
}

bool IcmpProxySocket::connectProxy() {
  if (socket) return true;
  const int protocol = family_ == AF_INET6 ? kIcmpv6Protocol : kIcmpProtocol;
  if (!network.proxyUrl.empty()) {
    if (!CreateSocksSocket(network, rtc::SocketAddress("127.0.0.1", 0), family_, SOCK_RAW, protocol)) {
      RTC_LOG(LS_ERROR) << "Failed to create ICMP remote proxy socket to " << toString();
      return false;
    }
    return true;
  }
  if (!CreateLocalSocket(network, rtc::SocketAddress(), family_, SOCK_RAW, protocol)) {
    RTC_LOG(LS_ERROR) << "Failed to create ICMP local proxy socket to " << toString();
    return false;
  }
  InstallIcmpFilter(getFds(), family_);
  return true;
}

void IcmpProxySocket::SetUsedInterface(const brevanto::NetworkData& record) {
  const bool had = !network.guid.empty();
  const bool socksChanged =
      record.proxyUrl != network.proxyUrl || record.proxyCredentials != network.proxyCredentials;
  network = record;
  if (had && socksChanged) {
    closeProxy(true);
    connectProxy();
  }
}

int IcmpProxySocket::sendData(uint8_t* packet, size_t length, const rtc::SocketAddress& destination) {
  if (!socket) {
    if (!connectProxy()) return -1;
    if (!socket) return -2;
  }
  if (!isOpen()) return -2;
  uint8_t* icmp;
  size_t icmpLength;
  uint8_t hopLimit;
  if (family_ == AF_INET) {
    const size_t ihl = length > 0 ? packet[0] & 0x0Fu : 0;
    const size_t header = ihl * 4;
    if (header < brevanto::kIPv4MinHeaderLength || header + kIcmpHeaderLength > length) {
      RTC_LOG(LS_ERROR) << "Dropping malformed outbound ICMPv4: ihl=" << ihl << " hdr_len=" << header
                        << " packet_len=" << length;
      return -1;
    }
    icmp = packet + header;
    hopLimit = packet[8];
  } else {
    icmp = const_cast<uint8_t*>(brevanto::getIPv6ProtocolHeader(packet, length));
    if (!icmp) return -1;
    hopLimit = packet[7];
  }
  icmpLength = length - static_cast<size_t>(icmp - packet);
  if (IsEchoRequest(family_, icmp[0])) {
    noteEchoSent(destination.ipaddr().ToString(), LoadBE16(icmp + 4), LoadBE16(icmp + 6));
    IcmpProxy::ApplyIcmpIdXorOutbound(icmp, icmpLength, family_);
  }
  SetHopLimit(getFds(), family_, hopLimit);
  const int sent = socket->SendTo(icmp, icmpLength, destination);
  if (sent > 0) {
    SignalOutboundBandwidthTracking(static_cast<size_t>(sent));
    return sent;
  }
  const int error = socket->GetError();
  // A SOCKS client holds what is sent before its association is up.
  if (sent < 0 && error == EINPROGRESS && socket->GetState() == rtc::Socket::CS_CONNECTING) return sent;
  if (isCloseError(error)) {
    RTC_LOG(LS_ERROR) << "Error sending " << icmpLength << " on sock " << getFds() << ", " << SocketErrorText(error)
                      << "... Closing Proxy";
    ScheduleClose();
  } else {
    RTC_LOG(LS_ERROR) << "Error sending " << icmpLength << " on sock " << getFds() << ", " << SocketErrorText(error)
                      << "...";
  }
  return sent;
}

void IcmpProxySocket::OnReadEvent(rtc::Socket* s) {
  uint8_t* buffer = Proxy::ReadBuffer();
  if (!buffer) {
    RTC_LOG(LS_ERROR) << "Failed to allocate read buffer";
    return;
  }
  rtc::DatagramSlot slot;
  slot.data = reinterpret_cast<char*>(buffer + kTunnelHeaderRoom);
  slot.capacity = Proxy::kReadBufferSize - kTunnelHeaderRoom;
  if (s->RecvFromBatch(&slot, 1) < 0) {
    const int error = s->GetError();
    if (rtc::IsBlockingError(error)) return;
    RTC_LOG(LS_ERROR) << "Error during recv on sock " << getFds() << ", " << SocketErrorText(error) << "...";
    if (isCloseError(error)) ScheduleClose();
    return;
  }
  if (slot.truncated) {
    RTC_LOG(LS_ERROR) << "Dropping an ICMP message larger than " << slot.capacity << " bytes on " << toString();
    return;
  }
  if (slot.size == 0) {
    ScheduleClose();
    return;
  }
  size_t icmpLength = 0;
  uint8_t* icmp = LocateMessage(buffer + kTunnelHeaderRoom, slot.size, &icmpLength);
  if (!icmp) return;
  SignalInboundBandwidthTracking(icmpLength);
  const rtc::IPAddress sender = slot.from.ipaddr();
  const bool reply = IsEchoReply(family_, icmp[0]);
  if (reply) {
    const uint16_t wireId = LoadBE16(icmp + 4);
    if (!noteEchoReply(sender.ToString(), wireId, LoadBE16(icmp + 6))) return;
    StoreBE16(icmp + 4, wireId ^ kIdentifierXor);
  } else if (!IsErrorType(family_, icmp[0]) || !RestoreQuotedEcho(icmp, icmpLength)) {
    return;
  }
  if (sender.family() != family_ || originalLocalAddress_.family() != family_) return;
  uint8_t* ip = WriteIpHeader(icmp, icmpLength, family_ == AF_INET ? kIcmpProtocol : kIcmpv6Protocol, sender,
                              originalLocalAddress_);
  const size_t total = static_cast<size_t>(icmp - ip) + icmpLength;
  brevanto::packetfiltering::RecalculateICMPChecksum(ip, icmp, total);
  EmitToTunnel(ip, total, static_cast<size_t>(CONFIGURED_TUN_MTU), IcmpProxy::SignalPacketToWrite);
  if (reply) IcmpProxy::ReportPingSuccess(network.guid);
}

uint8_t* IcmpProxySocket::LocateMessage(uint8_t* data, size_t length, size_t* messageLength) {
  // A system IPv4 raw socket reads the IP header too; IPv6 and the SOCKS relay read the
  // message alone.
  uint8_t* icmp = data;
  if (family_ == AF_INET && getFds() >= 0) {
    const size_t ihl = data[0] & 0x0Fu;
    const size_t header = ihl * 4;
    if ((data[0] >> 4) != 4 || header < brevanto::kIPv4MinHeaderLength || header + kIcmpHeaderLength > length) {
      RTC_LOG(LS_ERROR) << "Dropping malformed inbound ICMPv4: ihl=" << ihl << " hdr_len=" << header
                        << " packet_len=" << length;
      return nullptr;
    }
    icmp = data + header;
  }
  *messageLength = length - static_cast<size_t>(icmp - data);
  if (*messageLength < kIcmpHeaderLength) {
    RTC_LOG(LS_ERROR) << "Null ICMP header buffer addr: " << static_cast<const void*>(data)
                      << " bytes read: " << length << " read buffer offset: " << kTunnelHeaderRoom
                      << " icmp len: " << *messageLength;
    ScheduleClose();
    return nullptr;
  }
  return icmp;
}

bool IcmpProxySocket::RestoreQuotedEcho(uint8_t* icmp, size_t length) {
  uint8_t* quoted = icmp + kIcmpHeaderLength;
  const size_t room = length - kIcmpHeaderLength;
  uint8_t* echo;
  size_t sourceOffset;
  size_t addressLength;
  rtc::IPAddress destination;
  if (family_ == AF_INET) {
    const size_t header = room >= brevanto::kIPv4MinHeaderLength ? size_t{quoted[0] & 0x0Fu} * 4 : 0;
    if (header < brevanto::kIPv4MinHeaderLength || header + kIcmpHeaderLength > room || quoted[9] != kIcmpProtocol)
      return false;
    echo = quoted + header;
    sourceOffset = 12;
    addressLength = 4;
    destination = LoadAddress(quoted + 16, AF_INET);
  } else {
    if (room < brevanto::kIPv6HeaderLength + kIcmpHeaderLength || quoted[6] != kIcmpv6Protocol) return false;
    echo = quoted + brevanto::kIPv6HeaderLength;
    sourceOffset = 8;
    addressLength = 16;
    destination = LoadAddress(quoted + 24, AF_INET6);
  }
  const uint16_t wireId = LoadBE16(echo + 4);
  if (!IsEchoRequest(family_, echo[0]) || originalLocalAddress_.family() != family_ ||
      !isEchoPending(destination.ToString(), wireId, LoadBE16(echo + 6)))
    return false;
  // The quote shows the request as the client sent it: its identifier and its address. The
  // quoted checksums follow (the ICMPv6 one covers the address too).
  uint8_t before[16];
  uint8_t after[16];
  std::memcpy(before, echo + 4, 2);
  StoreBE16(echo + 4, wireId ^ kIdentifierXor);
  AdjustChecksum(echo + 2, before, echo + 4, 2);
  std::memcpy(before, quoted + sourceOffset, addressLength);
  StoreAddress(after, originalLocalAddress_);
  std::memcpy(quoted + sourceOffset, after, addressLength);
  if (family_ == AF_INET) {
    brevanto::packetfiltering::RecalculateIPChecksum(quoted, room);
  } else {
    AdjustChecksum(echo + 2, before, after, addressLength);
  }
  return true;
}

void IcmpProxySocket::noteEchoSent(const std::string& destination, uint16_t id, uint16_t seq) {
  updateFailuresForDestination(destination);
  pendingEchoes_[destination].push_back(icmp_fields{id, seq, brevanto::LatencyClock32(), false});
}

bool IcmpProxySocket::isEchoPending(const std::string& destination, uint16_t wireId, uint16_t seq) const {
  auto list = pendingEchoes_.find(destination);
  if (list == pendingEchoes_.end()) return false;
  const uint16_t id = wireId ^ kIdentifierXor;
  for (const icmp_fields& echo : list->second) {
    if (echo.id == id && echo.seq == seq) return true;
  }
  return false;
}

bool IcmpProxySocket::noteEchoReply(const std::string& sender, uint16_t wireId, uint16_t seq) {
  auto list = pendingEchoes_.find(sender);
  if (list == pendingEchoes_.end()) return false;
  const uint16_t id = wireId ^ kIdentifierXor;
  auto echo = list->second.begin();
  while (echo != list->second.end() && !(echo->id == id && echo->seq == seq)) ++echo;
  if (echo == list->second.end()) return false;
  const uint32_t now = brevanto::LatencyClock32();
  const uint32_t elapsed = now - echo->sentMs;
  const uint16_t rtt = static_cast<uint16_t>(elapsed > 65535 ? 65535 : elapsed);
  IcmpLatencyStats& stats = latencyStats_[sender];
  stats.rtt.AddSample(rtt);
  stats.failures.AddSample(0);
  if (!highUsageActive_) {
    minRttFilter_.Update(rtt, now);
    const int deviation = std::abs(static_cast<int>(minRttFilter_.GetBest()) - static_cast<int>(rtt));
    maxJitterFilter_.Update(static_cast<uint16_t>(deviation), now);
  }
  if (echo->failed) {
    stats.failures.AddSample(0);
    if (stats.consecutiveFailures > 0) --stats.consecutiveFailures;
  }
  if (stats.consecutiveFailures != 0) {
    RTC_LOG(LS_INFO) << "Ping recovered to " << sender << " on interface " << network.guid << " after "
                     << stats.consecutiveFailures << " consecutive failures";
    stats.consecutiveFailures = 0;
  }
  list->second.erase(echo);
  return true;
}

void IcmpProxySocket::updateFailuresForDestination(const std::string& destination) {
  const uint32_t now = brevanto::LatencyClock32();
  const uint32_t timeout = getComputedFailureTimeoutMs();
  std::deque<icmp_fields>& list = pendingEchoes_[destination];
  for (auto echo = list.begin(); echo != list.end();) {
    const uint32_t age = now - echo->sentMs;
    if (age >= kPendingEchoMaxAgeMs) {
      echo = list.erase(echo);
      continue;
    }
    if (age < timeout) break;
    if (!echo->failed) {
      echo->failed = true;
      IcmpLatencyStats& stats = latencyStats_[destination];
      stats.failures.AddSample(kFailureSample);
      const uint32_t count = ++stats.consecutiveFailures;
      if (!highUsageActive_ && (count < 3 || count > 50 || count % 10 == 0)) {
        RTC_LOG(LS_INFO) << "Failing ping to " << destination << " after " << age << "ms (timeout=" << timeout
                         << "ms), on interface " << network.guid << ", failures = " << stats.failures.current_value()
                         << "/" << kFailureSample << ", consecutive = " << count;
      }
    }
    ++echo;
  }
}

uint32_t IcmpProxySocket::getComputedFailureTimeoutMs() {
  const uint32_t base = minRttFilter_.GetBest();
  const uint32_t jitterMs = maxJitterFilter_.GetBest();
  uint32_t timeout = kInitialFailureTimeoutMs;
  if (base != 0) {
    const uint32_t raw = 2 * (base + jitterMs);
    timeout = (raw + kFailureTimeoutStepMs - 1) / kFailureTimeoutStepMs * kFailureTimeoutStepMs;
    if (timeout > kMaxFailureTimeoutMs) timeout = kMaxFailureTimeoutMs;
  }
  const uint32_t moved = timeout > failureTimeoutMs_ ? timeout - failureTimeoutMs_ : failureTimeoutMs_ - timeout;
  if (moved >= kFailureTimeoutStepMs) {
    RTC_LOG(LS_INFO) << "ICMP failure timeout on interface " << network.guid << " moved " << failureTimeoutMs_
                     << "ms -> " << timeout << "ms (baseline=" << base << "ms, jitter=" << jitterMs << "ms)";
    failureTimeoutMs_ = timeout;
  }
  return timeout;
}

uint16_t IcmpProxySocket::getAvgRttForDestination(const std::string& destination) {
  auto stats = latencyStats_.find(destination);
  if (stats == latencyStats_.end() || stats->second.rtt.num_samples() == 0) return 0;
  return stats->second.rtt.current_value();
}

bool IcmpProxySocket::pingsFailingForDestination(const std::string& destination) {
  updateFailuresForDestination(destination);
  auto stats = latencyStats_.find(destination);
  return stats != latencyStats_.end() && stats->second.failures.num_samples() >= 2 &&
         stats->second.failures.current_value() >= 2;
}

uint16_t IcmpProxySocket::numPingFailuresForDestination(const std::string& destination) {
  auto stats = latencyStats_.find(destination);
  if (stats == latencyStats_.end() || stats->second.failures.num_samples() < 2) return 0;
  return stats->second.failures.current_value();
}

void IcmpProxySocket::resetLatencyToBaselineForDestination(const std::string& destination) {
  IcmpLatencyStats& stats = latencyStats_[destination];
  stats.rtt.Reset();
  if (baseline() != 0) stats.rtt.AddSample(baseline());
}

// ---- IcmpProxy

std::recursive_mutex& IcmpProxy::shared_socks_crit_ = *new std::recursive_mutex;
IcmpProxy::SocketTable& IcmpProxy::shared_socks_ = *new SocketTable;
std::unordered_map<std::string, uint16_t>& IcmpProxy::monitoring_sequence_ =
    *new std::unordered_map<std::string, uint16_t>;
std::string& IcmpProxy::monitoring_ping_destination_ = *new std::string(brevanto::kMonitoringPingDestination);
rtc::IPAddress& IcmpProxy::monitoring_ping_address_ = *new rtc::IPAddress;
PacketToWriteSignal& IcmpProxy::SignalPacketToWrite = *new PacketToWriteSignal;

int IcmpProxy::checkIncomingFlowIp(uint8_t* packet, size_t length, uint8_t* ipv4, uint8_t* ipv6,
                                   const std::string& guid, bool monitoring) {
  if (ipv4 && ipv6) return ERR_VAL;
  int family;
  if (ipv4) {
    const size_t ihl = length > 0 ? ipv4[0] & 0x0Fu : 0;
    const size_t header = ihl * 4;
    if (header < brevanto::kIPv4MinHeaderLength || header + kIcmpHeaderLength > length) {
      RTC_LOG(LS_ERROR) << "Dropping malformed ICMPv4 flow check: ihl=" << ihl << " hdr_len=" << header
                        << " packet_len=" << length;
      return ERR_VAL;
    }
    // Echo request (8) or reply (0).
    if ((ipv4[header] & ~kEchoRequest) != 0) return ERR_VAL;
    family = AF_INET;
  } else {
    const brevanto::IPv6ProtocolResult found =
        ipv6 ? brevanto::searchIPv6Protocol(ipv6, length) : brevanto::IPv6ProtocolResult{0, nullptr};
    if (found.first != brevanto::ipproto::kIcmpv6) return ERR_VAL;
    if (found.second[0] != kEchoRequestV6 && found.second[0] != kEchoReplyV6) return ERR_VAL;
    family = AF_INET6;
  }
  const uint8_t* ip = ipv4 ? ipv4 : ipv6;
  const rtc::IPAddress destination = LoadAddress(ip + (family == AF_INET ? 16 : 24), family);
  const rtc::IPAddress source = LoadAddress(ip + (family == AF_INET ? 12 : 8), family);

  brevanto::NetworkData network;
  if (!guid.empty()) {
    network = net::GetNetwork(guid, family);
    if (network.guid.empty()) {
      RTC_LOG(LS_INFO) << "Failed to find requested interface " << guid << " for ICMP flow to "
                       << destination.ToString();
      return ERR_VAL;
    }
  } else {
    network = net::GetBestNetwork(rtc::SocketAddress(destination, 0), false);
  }
  const std::string key = SocketKey(network);
  std::shared_ptr<IcmpProxySocket> socket = socketForKey(key);
  if (!socket || !socket->isOpen()) {
    RTC_LOG(LS_ERROR) << "No socket found for ICMP flow key " << key << " to " << destination.ToString();
    return ERR_CONN;
  }
  socket->setOriginalLocalAddress(source);
  if (socket->sendData(packet, length, rtc::SocketAddress(destination, 0)) > 0 && !monitoring)
    ReportPingAttempt(network.guid);
  return ERR_OK;
}

std::shared_ptr<IcmpProxySocket> IcmpProxy::socketForKey(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  auto found = shared_socks_.find(key);
  return found == shared_socks_.end() ? nullptr : found->second;
}

void IcmpProxy::configureSockets() {
  std::vector<std::pair<std::shared_ptr<IcmpProxySocket>, brevanto::NetworkData>> used;
  SocketTable fresh;
  SocketTable gone;
  {
    std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
    net::ForEachNetwork([&](const brevanto::NetworkData& network, const net::InterfaceInfo&) {
      const int family = network.ip.family();
      if (family != AF_INET && family != AF_INET6) return;
      const std::string key = SocketKey(network);
      if (fresh.count(key)) return;
      std::shared_ptr<IcmpProxySocket> socket;
      auto kept = shared_socks_.find(key);
      if (kept != shared_socks_.end()) {
        socket = std::move(kept->second);
        shared_socks_.erase(kept);
      } else {
        socket = std::make_shared<IcmpProxySocket>(family);
        RTC_LOG(LS_INFO) << "Created new ICMP proxy socket for key " << key;
      }
      fresh.emplace(key, socket);
      used.emplace_back(socket, network);
    });
    gone.swap(shared_socks_);
  }
  // The sockets of adapters that went close here, outside the lock.
  gone.clear();
  for (auto& [socket, network] : used) socket->SetUsedInterface(network);
  for (auto entry = fresh.begin(); entry != fresh.end();) {
    if (entry->second->connectProxy()) {
      ++entry;
    } else {
      RTC_LOG(LS_ERROR) << "failed to connect icmp proxy socket " << entry->first;
      entry = fresh.erase(entry);
    }
  }
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  shared_socks_.swap(fresh);
}

void IcmpProxy::proxyCleanup() {
  SocketTable gone;
  {
    std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
    gone.swap(shared_socks_);
  }
}

bool IcmpProxy::sendMonitoringPingOn(const std::string& guid) {
  uint16_t sequence;
  rtc::IPAddress destination;
  {
    std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
    sequence = ++monitoring_sequence_[guid];
    destination = getMonitoringPingAddress();
  }
  // The probe is an IPv4 echo request from the tunnel's client address.
  if (destination.family() != AF_INET) return false;
  rtc::scoped_refptr<brevanto::Packet> probe = brevanto::GeneratePacket(
      0, 0, 0, kMonitoringProbeLength, kMonitoringSource, destination.ToString(), 0, 0, std::string(),
      kIcmpProtocol, 0);
  if (!probe) return false;
  uint8_t* ip = probe->GetPacketPayload();
  std::memset(ip, 0, kMonitoringIpLength);
  rtc::IPAddress source;
  rtc::IPFromString(kMonitoringSource, &source);
  uint8_t* icmp = ip + brevanto::kIPv4MinHeaderLength;
  WriteIpHeader(icmp, kIcmpHeaderLength, kIcmpProtocol, source, destination);
  icmp[0] = kEchoRequest;
  icmp[4] = kMonitoringIdentifier[0];
  icmp[5] = kMonitoringIdentifier[1];
  StoreBE16(icmp + 6, sequence);
  WriteIcmpChecksum(icmp, kIcmpHeaderLength);
  return checkIncomingFlowIp(ip, kMonitoringIpLength, ip, nullptr, guid, true) == ERR_OK;
}

void IcmpProxy::setMonitoringPingDestination(const std::string& destination) {
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  monitoring_ping_destination_ = destination.empty() ? brevanto::kMonitoringPingDestination : destination;
  // Parsed again at the next request.
  monitoring_ping_address_ = rtc::IPAddress();
}

rtc::IPAddress IcmpProxy::getMonitoringPingAddress() {
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  if (monitoring_ping_address_.family() == AF_UNSPEC &&
      !rtc::IPFromString(monitoring_ping_destination_, &monitoring_ping_address_))
    RTC_LOG(LS_ERROR) << "Monitoring ping destination is no IP address: " << monitoring_ping_destination_;
  return monitoring_ping_address_;
}

std::string IcmpProxy::MonitoringKey() { return getMonitoringPingAddress().ToString(); }

namespace {

// Calls `visit` for the adapter's IPv4 sockets in table order until it returns true.
template <class Table, class Visit>
void ForEachIpv4Socket(const Table& table, const std::string& guid, Visit&& visit) {
  for (const auto& entry : table) {
    const brevanto::NetworkData& network = entry.second->usedNetwork();
    if (network.guid == guid && network.ip.family() == AF_INET && visit(*entry.second)) return;
  }
}

}  // namespace

uint16_t IcmpProxy::getMonitoringLatency(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  const std::string key = MonitoringKey();
  uint16_t latency = 0;
  ForEachIpv4Socket(shared_socks_, guid, [&](IcmpProxySocket& socket) {
    latency = socket.getAvgRttForDestination(key);
    return false;  // the last one answers
  });
  return latency;
}

bool IcmpProxy::failingMonitoringPing(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  const std::string key = MonitoringKey();
  bool failing = false;
  ForEachIpv4Socket(shared_socks_, guid, [&](IcmpProxySocket& socket) {
    failing = socket.pingsFailingForDestination(key);
    return true;
  });
  return failing;
}

uint16_t IcmpProxy::numMonitoringPingFailures(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  const std::string key = MonitoringKey();
  uint16_t failures = 0;
  ForEachIpv4Socket(shared_socks_, guid, [&](IcmpProxySocket& socket) {
    failures = socket.numPingFailuresForDestination(key);
    return true;
  });
  return failures;
}

uint32_t IcmpProxy::getComputedFailureTimeoutMs(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  uint32_t timeout = IcmpProxySocket::kInitialFailureTimeoutMs;
  ForEachIpv4Socket(shared_socks_, guid, [&](IcmpProxySocket& socket) {
    timeout = socket.getComputedFailureTimeoutMs();
    return true;
  });
  return timeout;
}

void IcmpProxy::resetMonitoringLatencyToBaseline(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  const std::string key = MonitoringKey();
  ForEachIpv4Socket(shared_socks_, guid, [&](IcmpProxySocket& socket) {
    socket.resetLatencyToBaselineForDestination(key);
    return false;
  });
}

void IcmpProxy::setHighUsageActive(const std::string& guid, bool active) {
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  for (auto& entry : shared_socks_) {
    if (entry.second->usedNetwork().guid == guid) entry.second->setHighUsageActive(active);
  }
}

void IcmpProxy::resetLatencyStats(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  for (auto& entry : shared_socks_) {
    if (entry.second->usedNetwork().guid == guid) entry.second->resetRttStats();
  }
}

void IcmpProxy::closeConnectionsForInterface(const std::string&) {}

bool IcmpProxy::haveConnectionsForInterface(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(shared_socks_crit_);
  for (auto& entry : shared_socks_) {
    if (entry.second->usedNetwork().guid == guid) return true;
  }
  return false;
}

void IcmpProxy::ReportPingAttempt(const std::string& guid) {
  if (std::shared_ptr<ProxyController> controller = ProxyController::GetInstance(false))
    controller->ReportPingAttempt(guid);
}

void IcmpProxy::ReportPingSuccess(const std::string& guid) {
  if (std::shared_ptr<ProxyController> controller = ProxyController::GetInstance(false))
    controller->ReportPingSuccess(guid);
}

void IcmpProxy::ApplyIcmpIdXorOutbound(uint8_t* icmp, size_t length, int family) {
  StoreBE16(icmp + 4, LoadBE16(icmp + 4) ^ IcmpProxySocket::kIdentifierXor);
  if (family == AF_INET) WriteIcmpChecksum(icmp, length);
}

// ---- IcmpProxyEntry

IcmpProxyEntry::IcmpProxyEntry()
    : closer_(net::AddSocketCloser([](const std::string& guid) { IcmpProxy::closeConnectionsForInterface(guid); })) {}

IcmpProxyEntry::~IcmpProxyEntry() { net::RemoveSocketCloser(closer_); }

int IcmpProxyEntry::checkIncomingFlowIp(brevanto::Packet* packet) {
  uint8_t* ip = packet->GetPacketPayload();
  const size_t length = packet->GetPayloadLength();
  const bool v4 = length > 0 && (ip[0] >> 4) == 4;
  const int result = IcmpProxy::checkIncomingFlowIp(ip, length, v4 ? ip : nullptr, v4 ? nullptr : ip, "", false);
  // Types other than echoes are dropped, as a stack drops them; without a socket the flow
  // is refused.
  return result == IcmpProxy::ERR_CONN ? ProxyManager::DELIVER_REFUSED : ProxyManager::DELIVER_TAKEN;
}

}  // namespace proxyproto
