/*
 * Writes a batch of packets one by one, taking each one's address family from the version bits in
 * its first byte.
 */
#include "clientsdk/tunnel_provider.h"

#include "foundation/tun_offload.h"

namespace brevanto {

int TunnelPacketFlow::writePackets(std::span<const foundation::FlowPacket> packets, size_t* written) {
  for (size_t i = 0; i < packets.size(); ++i) {
    const foundation::FlowPacket& packet = packets[i];
    // There is no first byte to inspect here; the packet still counts as written.
    if (packet.length == 0) continue;
    const int result = writePacket(packet.data, packet.length,
                                   (packet.data[0] >> 4) == 6 ? kFamilyIPv6 : kFamilyIPv4);
    if (result != 0) {
      *written = i;
      return result;
    }
  }
  *written = packets.size();
  return 0;
}

}  // namespace brevanto
