#include "packetfiltering/packetfilteringcommon.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/packet.h"
#include "base/string_utils.h"
#include "packetfiltering/dnscache.h"
#include "rtc_base/logging.h"

namespace brevanto::packetfiltering {
namespace {

constexpr uint16_t kHttpsPort = 443;
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpAltPort = 8080;

// TLS record and ClientHello.
constexpr size_t kTlsMinLength = 51;
constexpr uint8_t kTlsHandshakeRecord = 22;
constexpr uint8_t kTlsClientHello = 1;
constexpr uint8_t kTlsMajorVersion = 3;
constexpr uint8_t kTlsMaxMinorVersion = 4;
constexpr size_t kTlsSessionIdLengthOffset = 43;

// Google QUIC client hello sent in clear: public flags (version present, 8-byte connection
// id, 1-byte packet number), packet number 1, a stream frame with a data length, "CHLO".
constexpr size_t kQuicMinLength = 47;
constexpr uint8_t kQuicFlagsMask = 0x39;
constexpr uint8_t kQuicFlags = 0x09;
constexpr size_t kQuicPacketNumberOffset = 13;
constexpr size_t kQuicFrameTypeOffset = 26;
constexpr uint8_t kQuicStreamFrame = 0xA0;
constexpr size_t kQuicMessageTagOffset = 30;
constexpr size_t kQuicTagCountOffset = 34;
constexpr size_t kQuicTagTableOffset = 38;
constexpr size_t kQuicTagEntryLength = 8;

constexpr size_t kHttpMinLength = 15;
constexpr size_t kHttpRequestLineSearchStart = 14;
struct HttpMethod {
  const char* text;  // up to and including the target's slash
  size_t length;
};
constexpr HttpMethod kHttpMethods[] = {
    {"GET /", 5}, {"POST /", 6}, {"HEAD /", 6}, {"PUT /", 5}, {"DELETE /", 8}, {"OPTIONS /", 9}, {"CONNECT /", 9},
};
constexpr char kHostHeader[] = "Host: ";
constexpr size_t kHostHeaderLength = sizeof(kHostHeader) - 1;
constexpr char kRefererHeader[] = "Referer: ";
constexpr size_t kRefererHeaderLength = sizeof(kRefererHeader) - 1;

uint16_t HostOrder(uint16_t wire) { return ntohs(wire); }

uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
int32_t LoadLE32Signed(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24));
}

uint64_t FlowIdOf(uint16_t family, const uint8_t* remoteAddress, uint16_t localPort, uint16_t remotePort) {
  uint32_t address = 0;
  if (family == 4 || family == 6) std::memcpy(&address, remoteAddress, sizeof(address));
  return AssembleFlowKey(address, HostOrder(localPort), HostOrder(remotePort));
}

// The first CR at or after `from` that can be read (every read stays strictly before `length`).
size_t FindCr(const uint8_t* data, size_t from, size_t length) {
  if (from + 1 >= length) return std::string::npos;
  const void* cr = std::memchr(data + from, '\r', length - 1 - from);
  return cr ? static_cast<size_t>(static_cast<const uint8_t*>(cr) - data) : std::string::npos;
}

// The first CR LF at or after `from` whose two bytes can be read.
size_t FindCrLf(const uint8_t* data, size_t from, size_t length) {
  for (size_t cr = FindCr(data, from, length); cr != std::string::npos; cr = FindCr(data, cr + 1, length)) {
    if (cr + 2 >= length) return std::string::npos;
    if (data[cr + 1] == '\n') return cr;
  }
  return std::string::npos;
}

// The header value from `from` up to the next CR, cut to the sniffed-length cap; false when no
// CR follows.
bool ReadHeaderValue(const uint8_t* data, size_t from, size_t length, std::string& value) {
  const size_t cr = FindCr(data, from, length);
  if (cr == std::string::npos) return false;
  value.assign(reinterpret_cast<const char*>(data + from), std::min(cr - from, PacketInformation::kMaxSniffedLength));
  return true;
}

}  // namespace

PacketInformation::PacketInformation(ParsingOptions options, Packet* packet, bool incoming)
    : PacketInformation(options, packet, packet ? packet->GetPacketFlowIdUInt(incoming) : 0, incoming) {}

PacketInformation::PacketInformation(const Packet* packet, uint64_t flowId, bool incoming, bool sniffHostname)
    : PacketInformation(ParsingOptions{sniffHostname, false, false}, packet, flowId, incoming) {}

PacketInformation::PacketInformation(ParsingOptions options, const Packet* packet, uint64_t flowId, bool incoming)
    : incoming(incoming), flowId(flowId) {
  if (!packet) return;
  if (packet->IsPacketDataModified()) {
    RTC_LOG(LS_ERROR) << "Packet data modified when trying to parse packet information";
    return;
  }
  dscp = packet->GetDscp();
  packetLength = packet->GetPayloadLength();
  maxNonAggrPayloadLength = packet->GetMaxNonAggrPayloadLength();

  const uint8_t* ip = packet->GetPacketPayload();
  const size_t length = packet->GetPayloadLength();
  const uint8_t* source = nullptr;
  const uint8_t* destination = nullptr;
  size_t address_length = 0;
  const uint8_t* transport = nullptr;
  if (packet->IsIPv6Packet()) {
    family = 6;
    const auto [found, header] = searchIPv6Protocol(ip, length);
    protocol = found;
    if (found == ipproto::kTcp || found == ipproto::kUdp) transport = header;
    source = ip + 8;
    destination = ip + 24;
    address_length = 16;
  } else if (packet->IsIPv4Packet()) {
    family = 4;
    isFragment = (LoadBE16(ip + 6) & 0x1FFF) != 0;
    protocol = ip[9];
    const size_t header_length = size_t{ip[0] & 0x0Fu} * 4;
    if ((protocol == ipproto::kUdp && length >= header_length + kUdpHeaderLength) ||
        (protocol == ipproto::kTcp && length >= header_length + kTcpMinHeaderLength))
      transport = ip + header_length;
    source = ip + 12;
    destination = ip + 16;
    address_length = 4;
  } else {
    return;
  }
  std::memcpy(localAddress, incoming ? destination : source, address_length);
  std::memcpy(remoteAddress, incoming ? source : destination, address_length);
  if (!transport) return;

  // Ports stay in network byte order, as on the wire.
  std::memcpy(incoming ? &remotePort : &localPort, transport, 2);
  std::memcpy(incoming ? &localPort : &remotePort, transport + 2, 2);
  size_t offset = static_cast<size_t>(transport - ip);
  if (protocol == ipproto::kTcp) {
    offset += (size_t{transport[12]} >> 4) * 4;
    const uint8_t flags = transport[13];
    tcpFin = (flags & 0x01) != 0;
    tcpSyn = (flags & 0x02) != 0;
    tcpRst = (flags & 0x04) != 0;
  } else {
    offset += kUdpHeaderLength;
  }
  // A data offset that points past the packet leaves no payload.
  if (offset < length) {
    hasPayload = true;
    payload = ip + offset;
    payloadLength = static_cast<uint16_t>(length - offset);
    if (protocol == ipproto::kUdp) std::memcpy(udpPayloadHead, payload, std::min<size_t>(payloadLength, 16));
  }

  sniffedProtocol = SNIFFED_NONE;
  if (!options.sniffHostname && !options.sniffReferer) return;
  if (incoming || !hasPayload) return;
  const uint16_t port = HostOrder(remotePort);
  if (protocol == ipproto::kUdp) {
    if (options.sniffHostname && port == kHttpsPort) sniffQuic();
  } else if (options.sniffHostname && port == kHttpsPort) {
    sniffTls();
  } else if (port == kHttpPort || port == kHttpAltPort) {
    sniffHttp(options);
  }
}

PacketInformation::PacketInformation(const socketInformation* socket) {
  if (!socket) return;
  family = socket->family;
  protocol = socket->protocol;
  std::memcpy(localAddress, socket->localAddress, sizeof(localAddress));
  std::memcpy(remoteAddress, socket->remoteAddress, sizeof(remoteAddress));
  localPort = socket->localPort;
  remotePort = socket->remotePort;
  hostname = socket->hostname;
}

void PacketInformation::sniffTls() {
  const uint8_t* d = payload;
  const size_t len = payloadLength;
  if (len < kTlsMinLength) return;
  if (d[0] != kTlsHandshakeRecord || d[1] != kTlsMajorVersion || d[2] > kTlsMaxMinorVersion ||
      d[5] != kTlsClientHello || d[9] != kTlsMajorVersion || d[10] > kTlsMaxMinorVersion)
    return;
  sniffedProtocol = SNIFFED_TLS;

  // A hello cut before its extensions may continue in the next segment: no fallback yet.
  const size_t session = d[kTlsSessionIdLengthOffset];
  if (46 + session >= len) return;
  const size_t ciphers = LoadBE16(d + 44 + session);
  const size_t compression = 46 + session + ciphers;
  if (compression + 1 >= len) return;
  const size_t extensions = compression + 1 + d[compression];
  if (extensions + 2 >= len) return;

  uint16_t remaining = LoadBE16(d + extensions);
  size_t p = extensions + 2;
  // Every step moves p forwards by at least 4 and stops at the end of the payload.
  while (remaining != 0 && p + 4 < len) {
    if (LoadBE16(d + p) == 0) {
      // server_name: list length (2), name type (1), name length (2), name.
      if (p + 10 < len) {
        const size_t n = LoadBE16(d + p + 7);
        if (p + 9 + n < len) {
          hostname.assign(reinterpret_cast<const char*>(d + p + 9), std::min(n, kMaxSniffedLength));
          hostnameResolved = true;
          if (isDNSDebugLoggingEnabled()) RTC_LOG(LS_INFO) << "Detected HTTPS server name of " << hostname;
        }
      }
      break;
    }
    const size_t extension_length = LoadBE16(d + p + 2);
    p += extension_length + 4;
    remaining = static_cast<uint16_t>(remaining - (extension_length + 4));
  }
  if (hostname.empty()) resolveHostnameFallback();
}

void PacketInformation::sniffQuic() {
  const uint8_t* d = payload;
  const size_t len = payloadLength;
  if (len < kQuicMinLength) return;
  if ((d[0] & kQuicFlagsMask) != kQuicFlags || d[kQuicPacketNumberOffset] != 1 ||
      d[kQuicFrameTypeOffset] != kQuicStreamFrame || std::memcmp(d + kQuicMessageTagOffset, "CHLO", 4) != 0)
    return;
  sniffedProtocol = SNIFFED_QUIC;

  const size_t tags = LoadLE16(d + kQuicTagCountOffset);
  const int64_t values = static_cast<int64_t>(kQuicTagTableOffset + kQuicTagEntryLength * tags);
  int64_t start = 0;
  for (size_t i = 0; i < tags; ++i) {
    const size_t entry = kQuicTagTableOffset + kQuicTagEntryLength * i;
    if (entry + kQuicTagEntryLength >= len) break;
    const int64_t end = LoadLE32Signed(d + entry + 4);
    if (std::memcmp(d + entry, "SNI", 3) == 0) {
      const int64_t size = end - start;
      if (start < 0 || size < 1 || size > static_cast<int64_t>(kMaxSniffedLength)) break;
      // A name that runs past the packet may come whole in a later packet: no fallback.
      if (values + end >= static_cast<int64_t>(len)) return;
      hostname.assign(reinterpret_cast<const char*>(d + values + start), static_cast<size_t>(size));
      hostnameResolved = true;
      if (isDNSDebugLoggingEnabled()) RTC_LOG(LS_INFO) << "Detected QUIC SNI of " << hostname;
      return;
    }
    start = end;
  }
  resolveHostnameFallback();
}

void PacketInformation::sniffHttp(const ParsingOptions& options) {
  const uint8_t* d = payload;
  const size_t len = payloadLength;
  if (len < kHttpMinLength) return;
  size_t target = 0;
  for (const HttpMethod& method : kHttpMethods) {
    if (std::memcmp(d, method.text, method.length) == 0) {
      target = method.length - 1;
      break;
    }
  }
  if (target == 0) return;
  isHttpRequest = true;
  sniffedProtocol = SNIFFED_HTTP;

  const size_t line_end = FindCrLf(d, kHttpRequestLineSearchStart, len);
  if (options.sniffRequestPath) {
    const size_t limit = line_end != std::string::npos ? line_end : len - 1;
    const void* space = std::memchr(d + target, ' ', limit - target);
    if (space)
      requestPath.assign(reinterpret_cast<const char*>(d + target), static_cast<const uint8_t*>(space) - (d + target));
  }
  if (line_end == std::string::npos) return;

  // Each pass moves to the next line or ends, so the walk ends at the payload's end.
  for (size_t line = line_end + 2; line + 1 < len && d[line] != 0;) {
    if (line + 2 < len && d[line] == '\r' && d[line + 1] == '\n') return;
    const size_t left = len - line;
    if (options.sniffHostname && left > kHostHeaderLength &&
        std::memcmp(d + line, kHostHeader, kHostHeaderLength) == 0) {
      if (ReadHeaderValue(d, line + kHostHeaderLength, len, hostname) && isDNSDebugLoggingEnabled())
        RTC_LOG(LS_INFO) << "Detected HTTP host of " << hostname;
      if (!options.sniffReferer || !referer.empty()) return;
    } else if (options.sniffReferer && left > kRefererHeaderLength &&
               std::memcmp(d + line, kRefererHeader, kRefererHeaderLength) == 0) {
      ReadHeaderValue(d, line + kRefererHeaderLength, len, referer);
      if (!options.sniffHostname || !hostname.empty()) return;
    }
    const size_t next = FindCrLf(d, line, len);
    if (next == std::string::npos) return;
    line = next + 2;
  }
}

void PacketInformation::resolveHostnameFallback() {
  // Sniffing runs on outgoing packets only, so the remote address is the destination.
  if (family == 4) {
    in_addr address;
    std::memcpy(&address, remoteAddress, sizeof(address));
    hostname = lookupLatestDnsCache(address);
    if (hostname.empty()) hostname = addr2text(address);
  } else if (family == 6) {
    in6_addr address;
    std::memcpy(&address, remoteAddress, sizeof(address));
    hostname = lookupLatestDnsCache(address);
    if (hostname.empty()) hostname = addr2text(address);
  }
  hostnameResolved = true;
}

SocketTrackingKey PacketInformation::getTrackingKey() const {
  SocketTrackingKey key;
  key.family = family;
  key.protocol = protocol;
  std::memcpy(key.remoteAddress, remoteAddress, sizeof(key.remoteAddress));
  key.localPort = localPort;
  key.remotePort = remotePort;
  key.hostname = hostname;
  return key;
}

uint64_t PacketInformation::getFlowIdUInt() const { return FlowIdOf(family, remoteAddress, localPort, remotePort); }

uint64_t SocketTrackingKey::toFlowId() const { return FlowIdOf(family, remoteAddress, localPort, remotePort); }

bool PacketInformation::hostnameDelayed() const {
  if (!hostname.empty() || hostnameResolved) return false;
  const uint16_t port = HostOrder(remotePort);
  if (protocol == ipproto::kTcp) return port == kHttpsPort || port == kHttpPort || port == kHttpAltPort;
  return protocol == ipproto::kUdp && port == kHttpsPort;
}

bool isFilteredDomain(const std::string& filter, const std::string& host) {
  return isFilteredDomainPreNormalized(toLower(filter), toLower(host));
}

bool isFilteredDomainPreNormalized(const std::string& filter, const std::string& host) {
  if (host.size() < filter.size()) return false;
  if (host.size() == filter.size()) return host == filter;
  const size_t dot = host.size() - filter.size() - 1;
  return host[dot] == '.' && host.compare(dot + 1, std::string::npos, filter) == 0;
}

bool inSubnet(uint32_t address, uint32_t network, uint32_t mask) { return mask == 0 || (address & mask) == network; }

bool inSubnet(const uint8_t* address, const uint8_t* network, uint8_t prefixLength) {
  if (prefixLength > 128) return false;
  const size_t whole = prefixLength / 8;
  if (std::memcmp(address, network, whole) != 0) return false;
  const unsigned bits = prefixLength % 8;
  if (bits == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits));
  return (address[whole] & mask) == (network[whole] & mask);
}

bool ProtocolPortPair::matches(uint8_t otherProtocol, uint16_t otherPort) const {
  if (otherProtocol != protocol) return false;
  if (portRangeEnd == 0) return port == 0 || otherPort == port;
  return port <= otherPort && otherPort <= portRangeEnd;
}

bool ProtocolPortPair::matches(const socketInformation* socket) const {
  return socket && matches(socket->protocol, HostOrder(socket->remotePort));
}

}  // namespace brevanto::packetfiltering
