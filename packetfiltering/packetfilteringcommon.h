#ifndef PACKETFILTERING_PACKETFILTERINGCOMMON_H_
#define PACKETFILTERING_PACKETFILTERINGCOMMON_H_

// The parsed view of one user packet that the packet filters read, the socket tracking key
// that names a socket in the classifier's verdict cache, and the small matching helpers that
// the filters, the traffic rules and the flow table share (flow id, domain suffixes, subnets,
// protocol and port ranges). The packet core includes this header, so it stays light: the
// form of the domain test that takes a compiled expression lives in domain_regex.h.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brevanto {
class Packet;
}

namespace brevanto::packetfiltering {

// The 64-bit flow key: the far host's first four address bytes read as one native word in
// bits 63-32, the near-side port in bits 31-16 and the far-side port in bits 15-0, both ports
// in host order. The packet core's flow key and the parsed view's flow id are both built
// here, so that one socket gives one key on either side.
inline uint64_t AssembleFlowKey(uint32_t address, uint16_t nearPort, uint16_t farPort) {
  return (uint64_t{address} << 32) | (uint32_t{nearPort} << 16) | farPort;
}

// The endpoints of a packet's socket. Addresses are in wire order (an IPv4 address fills the
// first four bytes); ports are in network byte order as on the wire. The local side is the
// user's side: the source of an outgoing packet, the destination of an incoming one.
struct socketInformation {
  uint16_t family = 0;  // 0 (not parsed or not IP), 4 or 6
  uint8_t protocol = 0;
  uint8_t localAddress[16] = {};
  uint8_t remoteAddress[16] = {};
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  std::string hostname;
};

// Names one socket in the classifier's verdict cache. The local address is never filled and,
// like the host name, is not part of the socket's identity.
struct SocketTrackingKey {
  uint16_t family = 0;
  uint8_t protocol = 0;
  uint8_t localAddress[16] = {};
  uint8_t remoteAddress[16] = {};
  uint16_t localPort = 0;   // network byte order
  uint16_t remotePort = 0;  // network byte order
  std::string hostname;
  // Set for UDP entries that must match only one remote endpoint; never from a packet.
  bool remoteSpecific = false;

  // The flow id of the socket (AssembleFlowKey over the remote address and both ports). For
  // TCP and UDP it equals the packet core's flow key of the socket's packets, except for UDP
  // to or from port 53, whose core key drops the client's port.
  uint64_t toFlowId() const;
};

// Which payload sniffers run. All off: headers only.
struct ParsingOptions {
  // TLS and QUIC server names and the HTTP Host header, with the fallback to the DNS cache.
  bool sniffHostname = false;
  bool sniffReferer = false;
  bool sniffRequestPath = false;
};

// The parsed view of one user IP packet. Parsing never reads past the packet and never fails:
// what cannot be read stays zero or empty. Built and read on one thread.
class PacketInformation : public socketInformation {
 public:
  // Which sniffer recognised the payload (`sniffedProtocol`).
  enum SniffedProtocol : uint32_t {
    SNIFFED_NONE = 0,
    SNIFFED_QUIC = 1,
    SNIFFED_TLS = 2,
    SNIFFED_HTTP = 3,
  };
  // Every sniffed name, referer and path is cut to this many bytes.
  static constexpr size_t kMaxSniffedLength = 254;

  // The classifier's form: the flow id is the packet's flow key for `incoming`. The direction
  // must be a real bool, so that a flow id passed by mistake cannot land here.
  PacketInformation(Packet* packet, std::same_as<bool> auto incoming, bool sniffHostname)
      : PacketInformation(ParsingOptions{sniffHostname, false, false}, packet, static_cast<bool>(incoming)) {}
  PacketInformation(ParsingOptions options, Packet* packet, bool incoming);
  // The flow id is given. The packet core uses this form with sniffing off.
  PacketInformation(const Packet* packet, uint64_t flowId, bool incoming, bool sniffHostname = false);
  // Parses `packet` (nullptr leaves the view empty). A packet whose payload is no plain IP
  // packet (compressed or aggregated) is logged and stays empty.
  PacketInformation(ParsingOptions options, const Packet* packet, uint64_t flowId, bool incoming);
  // The family, protocol, addresses, ports and host name of a remembered socket; everything
  // else empty. nullptr gives an empty view.
  explicit PacketInformation(const socketInformation* socket);

  SocketTrackingKey getTrackingKey() const;
  // The flow id of the view's socket; see SocketTrackingKey::toFlowId.
  uint64_t getFlowIdUInt() const;
  // No name is known yet but a later packet of the connection may bring one: TCP to port
  // 443, 80 or 8080, or UDP to port 443, before the name search has finished.
  bool hostnameDelayed() const;
  // True when a read of `count` bytes at `position` would reach `end` or beyond. Every read of
  // the parser stays strictly before the end of the packet.
  static bool isAfterEndOfPacket(const uint8_t* position, size_t count, const uint8_t* end) {
    return position + count >= end;
  }

  bool incoming = false;
  // IPv4 only: the fragment offset is not zero.
  bool isFragment = false;
  bool tcpSyn = false;
  bool tcpFin = false;
  bool tcpRst = false;
  bool isHttpRequest = false;
  // The name search has finished (a TLS or QUIC name was found, or the fallback ran).
  bool hostnameResolved = false;
  uint64_t flowId = 0;
  // UDP only: the first payload bytes (at most 16), the rest zero.
  uint8_t udpPayloadHead[16] = {};
  uint64_t packetLength = 0;
  uint64_t maxNonAggrPayloadLength = 0;
  uint32_t sniffedProtocol = SNIFFED_NONE;
  bool hasPayload = false;
  uint8_t dscp = 0;
  // The TCP or UDP payload inside the packet's buffer (borrowed: valid while the packet lives;
  // a copy that outlives the packet must clear it). nullptr when there is no payload.
  const uint8_t* payload = nullptr;
  uint16_t payloadLength = 0;
  std::string referer;
  // The HTTP request target up to its first space, from its slash on.
  std::string requestPath;
  // Left empty here; the classifier fills it with the owning application's match string.
  std::string appMatchString;

 private:
  void sniffTls();
  void sniffQuic();
  void sniffHttp(const ParsingOptions& options);
  // A TLS or QUIC hello without a usable name: the latest name the DNS cache holds for the
  // remote address, else the address as text.
  void resolveHostnameFallback();
};

// True when `host` is `filter` or a subdomain of it, ignoring case.
bool isFilteredDomain(const std::string& filter, const std::string& host);
// The same for names the caller has already lower-cased; case-sensitive.
bool isFilteredDomainPreNormalized(const std::string& filter, const std::string& host);
// Searches `host` with the ECMAScript expression `pattern` (case-sensitive, not anchored). An
// invalid pattern answers false and is logged.
bool isFilteredDomainRegex(const std::string& pattern, const std::string& host);

// IPv4: the three values in one byte order. A mask of 0 holds every address.
bool inSubnet(uint32_t address, uint32_t network, uint32_t mask);
// IPv6 (16-byte addresses): the first `prefixLength` bits agree. False above 128.
bool inSubnet(const uint8_t* address, const uint8_t* network, uint8_t prefixLength);

// A protocol and a port range, in host byte order. A `portRangeEnd` of 0 names the single
// port `port`; both 0 name every port.
struct ProtocolPortPair {
  uint8_t protocol = 0;
  uint16_t port = 0;
  uint16_t portRangeEnd = 0;

  bool matches(uint8_t protocol, uint16_t port) const;
  // The socket's protocol and remote port; false for nullptr.
  bool matches(const socketInformation* socket) const;
};

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_PACKETFILTERINGCOMMON_H_
