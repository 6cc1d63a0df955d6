// Reading and rewriting the user's IP packet inside a tunnel packet.

#include <string>

#include "base/packet.h"
#include "packetfiltering/packetmangling.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_address.h"

namespace brevanto {
namespace {

constexpr uint16_t kDnsServicePort = 53;
constexpr uint8_t kTcpAck = 0x10;

struct Transport {
  uint8_t protocol = 0;
  const uint8_t* header = nullptr;
};

inline size_t IPv4HeaderLength(const uint8_t* ip) { return size_t{ip[0] & 0x0Fu} * 4; }

// The TCP or UDP header of a raw IP packet, found the way every raw-buffer accessor finds it
// (the version tests log a truncated header).
Transport FindTcpOrUdp(const uint8_t* data, size_t length) {
  if (!Packet::IsIPv6Packet(data, length) && !Packet::IsIPv4Packet(data, length)) return {};
  const auto [protocol, header] = findTcpOrUdp(data, length);
  return {protocol, header};
}

rtc::IPAddress AddressAt(const uint8_t* data, size_t length, size_t v6_offset, size_t v4_offset) {
  if (Packet::IsIPv6Packet(data, length)) {
    in6_addr a;
    std::memcpy(&a, data + v6_offset, sizeof(a));
    return rtc::IPAddress(a);
  }
  if (Packet::IsIPv4Packet(data, length)) {
    in_addr a;
    std::memcpy(&a, data + v4_offset, sizeof(a));
    return rtc::IPAddress(a);
  }
  return rtc::IPAddress();
}

}  // namespace

const uint8_t* skipIpAndProtocolHeaders(const uint8_t* data, size_t& length) {
  if (!data || length < kIPv4MinHeaderLength) return nullptr;
  const uint8_t* transport = nullptr;
  uint8_t protocol = 0;
  const uint8_t version = data[0] >> 4;
  if (version == 4) {
    const size_t header_length = IPv4HeaderLength(data);
    if (header_length < kIPv4MinHeaderLength || header_length > length) return nullptr;
    protocol = data[9];
    transport = data + header_length;
    if (protocol == ipproto::kIcmp) protocol = ipproto::kUdp;  // both skip 8 bytes
  } else if (version == 6) {
    const auto found = searchIPv6Protocol(data, length);
    protocol = found.first;
    transport = found.second;
  }
  if (!transport) return nullptr;
  const size_t rest = length - static_cast<size_t>(transport - data);
  size_t skip;
  if (protocol == ipproto::kUdp) {
    skip = kUdpHeaderLength;
  } else if (protocol == ipproto::kTcp && rest >= kTcpMinHeaderLength) {
    skip = static_cast<size_t>(transport[12] >> 4) * 4;
    if (skip < kTcpMinHeaderLength) return nullptr;
  } else {
    return nullptr;
  }
  if (skip > rest) return nullptr;
  length = rest - skip;
  return transport + skip;
}

// ---- Raw-buffer forms

bool Packet::IsIPv6Packet(const uint8_t* data, size_t length) {
  if (!data || length == 0 || (data[0] >> 4) != 6) return false;
  if (length < kIPv6HeaderLength) {
    RTC_LOG(LS_ERROR) << "Found an IPv6 packet with payload length " << length;
    return false;
  }
  return true;
}

bool Packet::IsIPv4Packet(const uint8_t* data, size_t length) {
  if (!data || length == 0 || (data[0] >> 4) != 4) return false;
  if (length < kIPv4MinHeaderLength) {
    RTC_LOG(LS_ERROR) << "Found an IPv4 packet with payload length " << length;
    return false;
  }
  return true;
}

uint16_t Packet::SourcePort(const uint8_t* data, size_t length) {
  if (length < kIPv4MinHeaderLength) return 0;
  const Transport t = FindTcpOrUdp(data, length);
  return t.header ? LoadBE16(t.header) : 0;
}

uint16_t Packet::DestinationPort(const uint8_t* data, size_t length) {
  if (length < kIPv4MinHeaderLength) return 0;
  const Transport t = FindTcpOrUdp(data, length);
  return t.header ? LoadBE16(t.header + 2) : 0;
}

rtc::IPAddress Packet::SrcIp(const uint8_t* data, size_t length) { return AddressAt(data, length, 8, 12); }

rtc::IPAddress Packet::DstIp(const uint8_t* data, size_t length) { return AddressAt(data, length, 24, 16); }

rtc::SocketAddress Packet::SourceAddress(const uint8_t* data, size_t length) {
  return rtc::SocketAddress(SrcIp(data, length), SourcePort(data, length));
}

rtc::SocketAddress Packet::DestinationAddress(const uint8_t* data, size_t length) {
  return rtc::SocketAddress(DstIp(data, length), DestinationPort(data, length));
}

std::string Packet::GetSrcStr(const uint8_t* data, size_t length) {
  return SrcIp(data, length).ToString() + ":" + std::to_string(SourcePort(data, length));
}

std::string Packet::GetDestStr(const uint8_t* data, size_t length) {
  return DstIp(data, length).ToString() + ":" + std::to_string(DestinationPort(data, length));
}

uint16_t Packet::GetIPLength(const uint8_t* data, size_t length) {
  if (IsIPv6Packet(data, length)) return static_cast<uint16_t>(LoadBE16(data + 4) + kIPv6HeaderLength);
  if (IsIPv4Packet(data, length)) return LoadBE16(data + 2);
  RTC_LOG(LS_ERROR) << "GetIPLength: Unrecognized IP version " << std::hex << (data && length ? data[0] : 0);
  return 0;
}

uint8_t Packet::TcpFlags(const uint8_t* data, size_t length) {
  const Transport t = FindTcpOrUdp(data, length);
  return t.protocol == ipproto::kTcp ? t.header[13] : 0;
}

uint32_t Packet::TcpSeqNum(const uint8_t* data, size_t length) {
  const Transport t = FindTcpOrUdp(data, length);
  return t.protocol == ipproto::kTcp ? LoadBE32(t.header + 4) : 0;
}

bool Packet::IsTcpSynAck(const uint8_t* data, size_t length) { return (TcpFlags(data, length) & 0x12) == 0x12; }

uint16_t Packet::DnsId(const uint8_t* data, size_t length) {
  const Transport t = FindTcpOrUdp(data, length);
  if (t.protocol != ipproto::kUdp) return 0;
  const size_t rest = length - static_cast<size_t>(t.header - data);
  if (LoadBE16(t.header + 4) < 10 || rest < 10) return 0;
  return LoadBE16(t.header + 8);
}

// ---- Forms on this packet's payload

uint8_t Packet::GetIPProtocol() const {
  if (IsIPv6Packet()) return getIPv6Protocol(GetPacketPayload(), payload_length_);
  if (IsIPv4Packet()) return GetPacketPayload()[9];
  return 0;
}

uint16_t Packet::GetIPLength() const {
  return IsInBandMessage() ? 0 : GetIPLength(GetPacketPayload(), payload_length_);
}

uint16_t Packet::SourcePort() const { return IsInBandMessage() ? 0 : SourcePort(GetPacketPayload(), payload_length_); }

uint16_t Packet::DestinationPort() const {
  return IsInBandMessage() ? 0 : DestinationPort(GetPacketPayload(), payload_length_);
}

rtc::IPAddress Packet::SrcIp() const {
  return IsInBandMessage() ? rtc::IPAddress() : SrcIp(GetPacketPayload(), payload_length_);
}

rtc::IPAddress Packet::DstIp() const {
  return IsInBandMessage() ? rtc::IPAddress() : DstIp(GetPacketPayload(), payload_length_);
}

rtc::IPAddress Packet::FlowIp(bool source) const { return source ? SrcIp() : DstIp(); }

rtc::SocketAddress Packet::GetSourceAddress() const {
  return IsInBandMessage() ? rtc::SocketAddress() : SourceAddress(GetPacketPayload(), payload_length_);
}

rtc::SocketAddress Packet::GetDestinationAddress() const {
  return IsInBandMessage() ? rtc::SocketAddress() : DestinationAddress(GetPacketPayload(), payload_length_);
}

std::string Packet::GetSrcStr() const {
  return IsInBandMessage() ? std::string() : GetSrcStr(GetPacketPayload(), payload_length_);
}

std::string Packet::GetDestStr() const {
  return IsInBandMessage() ? std::string() : GetDestStr(GetPacketPayload(), payload_length_);
}

bool Packet::IsDns() const {
  if (IsInBandMessage() || payload_length_ < kIPv4MinHeaderLength) return false;
  const Transport t = FindTcpOrUdp(GetPacketPayload(), payload_length_);
  return t.header && (LoadBE16(t.header) == kDnsServicePort || LoadBE16(t.header + 2) == kDnsServicePort);
}

uint16_t Packet::DnsId() const { return IsInBandMessage() ? 0 : DnsId(GetPacketPayload(), payload_length_); }

uint8_t Packet::GetTcpFlags() const {
  if (IsPacketDataModified()) return f_.cached_tcp_flags;
  return IsInBandMessage() ? 0 : TcpFlags(GetPacketPayload(), payload_length_);
}

uint32_t Packet::GetTcpSeqNum() const {
  if (IsPacketDataModified()) return f_.cached_tcp_seq_num;
  return IsInBandMessage() ? 0 : TcpSeqNum(GetPacketPayload(), payload_length_);
}

bool Packet::IsTcpAck() const {
  if (IsPacketDataModified()) return f_.cached_tcp_ack;
  const bool v6 = IsIPv6Packet();
  if (!v6 && !IsIPv4Packet()) return false;
  const uint8_t* ip = GetPacketPayload();
  const auto [protocol, tcp] = findTcpOrUdp(ip, payload_length_);
  if (protocol != ipproto::kTcp) return false;
  // No data: the length the IP header claims ends with the TCP header.
  const size_t ip_length = v6 ? LoadBE16(ip + 4) + kIPv6HeaderLength : LoadBE16(ip + 2);
  const size_t tcp_end = static_cast<size_t>(tcp - ip) + static_cast<size_t>(tcp[12] >> 4) * 4;
  return ip_length == tcp_end && (tcp[13] & kTcpAck);
}

void Packet::CheckPriorityFlags() {
  const uint32_t flags = GetFlags();
  if (!(flags & PRIORITY_PACKET) || (flags & NOT_PLAIN_IP_FLAGS)) return;
  const bool dns = IsDns();
  const uint8_t protocol = GetIPProtocol();
  f_.priority_realtime = !dns;
  f_.priority_redundant = dns || protocol == ipproto::kIcmp || protocol == ipproto::kIcmpv6;
}

// ---- Rewriting

bool Packet::WriteIp(const rtc::IPAddress& address, bool source) {
  const char* side = source ? "source" : "destination";
  if (address.family() == AF_INET) {
    if (!IsIPv4Packet()) {
      RTC_LOG(LS_ERROR) << "Trying to set IPv4 " << side << " address " << address.ToString() << " on non IPv4 packet";
      return false;
    }
    const in_addr a = address.ipv4_address();
    std::memcpy(GetPacketPayload() + (source ? 12 : 16), &a, sizeof(a));
    return true;
  }
  if (address.family() == AF_INET6) {
    if (!IsIPv6Packet()) {
      RTC_LOG(LS_ERROR) << "Trying to set IPv6 " << side << " address " << address.ToString() << " on non IPv6 packet";
      return false;
    }
    const in6_addr a = address.ipv6_address();
    std::memcpy(GetPacketPayload() + (source ? 8 : 24), &a, sizeof(a));
    return true;
  }
  RTC_LOG(LS_ERROR) << "Not able to set " << side << " IP " << address.ToString();
  return false;
}

uint8_t* Packet::MutablePortHeader() {
  // The version tests also refuse in-band messages and payloads too short for the IP header.
  if (!IsIPv6Packet() && !IsIPv4Packet()) return nullptr;
  uint8_t* ip = GetPacketPayload();
  uint8_t* header = const_cast<uint8_t*>(findTcpOrUdp(ip, payload_length_).second);
  // Writing a port into a later fragment would overwrite the user's data.
  if (header && packetfiltering::IsNonFirstFragment(ip, header)) return nullptr;
  return header;
}

bool Packet::WritePort(uint16_t port, bool source) {
  uint8_t* header = MutablePortHeader();
  if (!header) return false;
  StoreBE16(header + (source ? 0 : 2), port);
  return true;
}

// The checksums get the difference the rewrite made instead of a sum over the whole packet.
void Packet::RewriteEndpoint(const rtc::IPAddress& address, std::optional<uint16_t> port, bool source) {
  uint8_t* ip = GetPacketPayload();
  uint8_t* ports = port ? MutablePortHeader() : nullptr;
  // Both addresses, as the IPv4 header and the pseudo-header hold them, and both ports.
  const bool v6 = IsIPv6Packet();
  const uint8_t* addresses = ip + (v6 ? 8 : 12);
  const size_t addresses_length = v6 ? 32 : IsIPv4Packet() ? 8 : 0;
  packetfiltering::RewriteSums sums;
  sums.addresses_before = packetfiltering::OnesComplementSum(addresses, addresses_length, 0);
  if (ports) sums.ports_before = packetfiltering::OnesComplementSum(ports, 4, 0);
  const bool ip_written = WriteIp(address, source);
  if (ports) StoreBE16(ports + (source ? 0 : 2), *port);
  if (!ip_written && !ports) return;
  sums.addresses_after = packetfiltering::OnesComplementSum(addresses, addresses_length, 0);
  if (ports) sums.ports_after = packetfiltering::OnesComplementSum(ports, 4, 0);
  packetfiltering::UpdateChecksumsAfterRewrite(ip, payload_length_, sums);
}

void Packet::SetSourceIp(const rtc::IPAddress& address) { RewriteEndpoint(address, std::nullopt, true); }

void Packet::SetDestinationIp(const rtc::IPAddress& address) { RewriteEndpoint(address, std::nullopt, false); }

void Packet::SetSourcePort(uint16_t port) { WritePort(port, true); }

void Packet::SetDestinationPort(uint16_t port) { WritePort(port, false); }

void Packet::SetSourceAddress(const rtc::SocketAddress& address) {
  RewriteEndpoint(address.ipaddr(), address.port(), true);
}

void Packet::SetDestinationAddress(const rtc::SocketAddress& address) {
  RewriteEndpoint(address.ipaddr(), address.port(), false);
}

void Packet::PrintIPHeader() const {
  const uint8_t* ip = GetPacketPayload();
  if (IsIPv6Packet()) {
    RTC_LOG(LS_INFO) << "IPv6 packet header";
    return;
  }
  if (!IsIPv4Packet()) return;
  RTC_LOG(LS_INFO) << "hl: " << (ip[0] & 0x0F) << ", v: " << (ip[0] >> 4) << ", tos: 0x" << std::hex << int{ip[1]}
                   << std::dec << ", len: " << LoadBE16(ip + 2);
  RTC_LOG(LS_INFO) << "id: " << LoadBE16(ip + 4) << ", off: 0x" << std::hex << LoadBE16(ip + 6) << std::dec
                   << ", ttl: " << int{ip[8]} << ", proto: " << int{ip[9]} << ", chksum: " << LoadBE16(ip + 10);
  RTC_LOG(LS_INFO) << "src: " << SrcIp().ToString() << ", dst: " << DstIp().ToString();
}

}  // namespace brevanto
