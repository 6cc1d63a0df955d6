#ifndef BASE_TRANSPORT_HEADERS_H_
#define BASE_TRANSPORT_HEADERS_H_

// Upper-layer headers of the packets the engine builds itself (Packet::SetL4Hdr). Fields are
// in host order; Write puts the header on the wire, big-endian, in its fixed size.

#include <cstddef>
#include <cstdint>

#include "base/packet_header.h"

namespace brevanto {

// A TCP header without options.
struct TcpHeader {
  static constexpr size_t kLength = 20;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint32_t sequence_number = 0;
  uint32_t acknowledgement_number = 0;
  // Header length in 32-bit words in the high nibble.
  uint8_t data_offset = 0x50;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t checksum = 0;
  uint16_t urgent_pointer = 0;

  void Write(uint8_t* out) const {
    StoreBE16(out, source_port);
    StoreBE16(out + 2, destination_port);
    StoreBE32(out + 4, sequence_number);
    StoreBE32(out + 8, acknowledgement_number);
    out[12] = data_offset;
    out[13] = flags;
    StoreBE16(out + 14, window);
    StoreBE16(out + 16, checksum);
    StoreBE16(out + 18, urgent_pointer);
  }
};

struct UdpHeader {
  static constexpr size_t kLength = 8;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint16_t length = 0;
  uint16_t checksum = 0;

  void Write(uint8_t* out) const {
    StoreBE16(out, source_port);
    StoreBE16(out + 2, destination_port);
    StoreBE16(out + 4, length);
    StoreBE16(out + 6, checksum);
  }
};

// An ICMP or ICMPv6 echo header.
struct IcmpHeader {
  static constexpr size_t kLength = 8;
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t checksum = 0;
  uint16_t identifier = 0;
  uint16_t sequence_number = 0;

  void Write(uint8_t* out) const {
    out[0] = type;
    out[1] = code;
    StoreBE16(out + 2, checksum);
    StoreBE16(out + 4, identifier);
    StoreBE16(out + 6, sequence_number);
  }
};

}  // namespace brevanto

#endif  // BASE_TRANSPORT_HEADERS_H_
