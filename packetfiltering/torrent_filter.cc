/*
 * Classifies one packet view from its protocol, ports, remote address and first payload bytes. TCP
 * is judged by the remote port alone. UDP goes from the strongest evidence to the weakest: DHT
 * payload, then discovery group, then port range, so `detection` names the most telling sign
 * found.
 */
#include "packetfiltering/torrent_filter.h"

#include <arpa/inet.h>

#include <cstring>

namespace brevanto::packetfiltering {
namespace {

constexpr uint8_t kTorrentTcp = 6, kTorrentUdp = 17;
constexpr uint16_t kLocalDiscoveryPort = 6771;
// The local service discovery groups, 239.192.152.143 and ff15::efc0:988f.
constexpr uint8_t kDiscoveryGroupV4[4] = {239, 192, 152, 143};
constexpr uint8_t kDiscoveryGroupV6[16] = {0xff, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xef, 0xc0, 0x98, 0x8f};
// Beginnings of bencoded DHT messages: a dictionary whose first key is "ip", and a query whose
// "a" dictionary begins with a 20-byte "id".
constexpr char kDhtIp[] = "d2:ip";
constexpr char kDhtQuery[] = "d1:ad2:id20";

bool IsTorrentPort(uint16_t port) { return port >= 6881 && port <= 6999; }
// Meant for ports that already passed IsTorrentPort; alone it would accept port 80 as well. Within
// the range it picks 6881 to 6887 and 6969.
bool IsLikelyTorrentPort(uint16_t port) { return port <= 6887 || port == 6969; }
bool IsWebOrShellPort(uint16_t port) { return port == 22 || port == 80 || port == 443; }

bool BeginsWith(const PacketInformation& info, const char* prefix, size_t length) {
  // The length test comes first so that bytes beyond a short payload are never compared.
  return info.payloadLength >= length && std::memcmp(info.udpPayloadHead, prefix, length) == 0;
}

bool IsDiscoveryGroup(const PacketInformation& info) {
  if (info.family == 4) return std::memcmp(info.remoteAddress, kDiscoveryGroupV4, sizeof(kDiscoveryGroupV4)) == 0;
  if (info.family == 6) return std::memcmp(info.remoteAddress, kDiscoveryGroupV6, sizeof(kDiscoveryGroupV6)) == 0;
  return false;
}

}  // namespace

bool TorrentFilter::shouldFilter(const PacketInformation& info, AppBlockDetectionType& detection,
                                 bool& highLikelihood) const {
  const uint16_t port = ntohs(info.remotePort);
  if (info.protocol == kTorrentTcp) {
    if (!IsTorrentPort(port)) return false;
    detection = TorrentTcpPort;
    // Port 6885 sets the flag; port 6900 is still reported as torrent but leaves the flag as the
    // caller had it.
    if (IsLikelyTorrentPort(port)) highLikelihood = true;
    return true;
  }
  if (info.protocol != kTorrentUdp) return false;
  if (dpiUdpTorrent(info)) {
    detection = TorrentUdpPayload;
    highLikelihood = true;
    return true;
  }
  if (port == kLocalDiscoveryPort) {
    // The port alone proves nothing: the packet must also go to a discovery group. Port 6771 lies
    // outside the torrent range, so no later test could accept it.
    if (!IsDiscoveryGroup(info)) return false;
    detection = TorrentLocalDiscovery;
    highLikelihood = true;
    return true;
  }
  if (!IsTorrentPort(port)) return false;
  detection = TorrentUdpPort;
  if (IsLikelyTorrentPort(port)) highLikelihood = true;
  return true;
}

bool TorrentFilter::dpiUdpTorrent(const PacketInformation& info) const {
  if (info.protocol != kTorrentUdp) return false;
  // Either end on one of these ports rules the payload test out, but shouldFilter still goes on to
  // its port tests.
  if (IsWebOrShellPort(ntohs(info.localPort)) || IsWebOrShellPort(ntohs(info.remotePort))) return false;
  // The arrays hold a terminating zero that is not on the wire, hence the - 1.
  return BeginsWith(info, kDhtIp, sizeof(kDhtIp) - 1) || BeginsWith(info, kDhtQuery, sizeof(kDhtQuery) - 1);
}

}  // namespace brevanto::packetfiltering
