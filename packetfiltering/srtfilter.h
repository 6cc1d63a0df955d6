#ifndef PACKETFILTERING_SRTFILTER_H_
#define PACKETFILTERING_SRTFILTER_H_

// Recognises SRT (the live-video transport over UDP) from the first packets of a UDP flow:
// a handshake control packet, or, more loosely, a data packet. Pure functions bounded by the
// given length; safe on any thread.

#include <cstddef>
#include <cstdint>

namespace brevanto {
class Packet;
}

namespace brevanto::packetfiltering {

// The UDP payload of the packet's inner IPv4 or IPv6 packet (IPv6 extension headers allowed),
// up to the end of the IP packet, with its length in `length`; nullptr (length 0) when the
// packet carries no UDP or an empty payload.
const uint8_t* GetSrtPayload(const Packet* packet, size_t* length);
// An SRT handshake: control type HANDSHAKE, version 4 or 5, and the SRT extension magic or a
// known handshake type.
bool IsSrtHandshake(const uint8_t* bytes, size_t length);
// The packet's UDP payload is an SRT handshake.
bool IsSrtPacket(const Packet* packet);
// A data packet (top bit clear) addressed to a non-zero destination socket.
bool IsPlausibleSrtData(const uint8_t* bytes, size_t length);

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_SRTFILTER_H_
