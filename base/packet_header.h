#ifndef BASE_PACKET_HEADER_H_
#define BASE_PACKET_HEADER_H_

// Layout of the 20-byte tunnel header that starts every tunnel packet, and the big-endian
// loads and stores with which the packet reads its header, trailers, message bodies and the
// inner IP headers. Every multi-byte field on the wire is big-endian.

#include <cstddef>
#include <cstdint>

namespace brevanto {

namespace tunnel_header {

constexpr size_t kTxTimeOffset = 0;
constexpr size_t kFlowIdOffset = 2;
constexpr size_t kFlowSequenceOffset = 4;
constexpr size_t kConnectionSequenceOffset = 6;
constexpr size_t kLastRxSequenceOffset = 8;
constexpr size_t kLastRxTxTimeOffset = 10;
// When the retransmit flag is set, the flag word's first byte carries the origin connection id.
constexpr size_t kFlagsOffset = 12;
constexpr size_t kIngestTimeOffset = 16;
constexpr size_t kChecksumOffset = 18;
// The checksum covers every header byte before it.
constexpr size_t kChecksummedLength = kChecksumOffset;
constexpr size_t kLength = 20;

}  // namespace tunnel_header

// Big-endian loads and stores at any alignment.
inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t LoadBE64(const uint8_t* p) {
  return (uint64_t{LoadBE32(p)} << 32) | LoadBE32(p + 4);
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  StoreBE32(p, static_cast<uint32_t>(v >> 32));
  StoreBE32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace brevanto

#endif  // BASE_PACKET_HEADER_H_
