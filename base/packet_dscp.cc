// DSCP of the inner packet: reading, caching and rewriting it.

#include "base/packet.h"
#include "packetfiltering/packetmangling.h"

namespace brevanto {

uint8_t Packet::ExtractDscp() const {
  if (GetFlags() & NOT_PLAIN_IP_FLAGS) return 0;
  const uint8_t* ip = GetPacketPayload();
  if (IsIPv6Packet()) return static_cast<uint8_t>((ip[0] & 0x0F) * 4 + ip[1] / 64);
  if (IsIPv4Packet()) return ConvertTosToDscp(ip[1]);
  return 0;
}

uint8_t Packet::GetDscp() const { return f_.dscp_cached ? f_.cached_dscp : ExtractDscp(); }

// The traffic class and the type of service are covered by no transport checksum, so only the
// IPv4 header checksum changes.
void Packet::SetDscp(uint8_t dscp) {
  if (f_.dscp_cached && f_.cached_dscp == dscp) return;
  SetCachedDscp(dscp);
  if (GetFlags() & NOT_PLAIN_IP_FLAGS) return;
  uint8_t* ip = GetPacketPayload();
  const uint8_t tos = ConvertDscpToTos(dscp);
  if (IsIPv6Packet()) {
    const uint32_t word = LoadBE32(ip);
    const uint32_t rewritten = ApplyTrafficClassToFlow(word, tos);
    if (rewritten != word) StoreBE32(ip, rewritten);
  } else if (IsIPv4Packet()) {
    if (ip[1] != tos) {
      ip[1] = tos;
      packetfiltering::RecalculateIPChecksum(ip, payload_length_);
    }
  }
}

}  // namespace brevanto
