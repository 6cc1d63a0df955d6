#ifndef PLATFORM_FOUNDATION_TUN_OFFLOAD_H_
#define PLATFORM_FOUNDATION_TUN_OFFLOAD_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace foundation {

// The header the kernel puts in front of every packet of a TUN device opened with
// IFF_VNET_HDR (struct virtio_net_hdr, in the host's byte order), and that every write to such
// a device starts with. With offloads on, a packet read may be a TCP or UDP "super-packet" of
// up to 64 KiB that stands for many packets of `gso_size` payload bytes each, and its
// transport checksum may be left partial (NEEDS_CSUM); a write may hand the kernel such a
// packet in the same way.
struct VirtioNetHeader {
  static constexpr size_t kLength = 10;
  static constexpr uint8_t kNeedsChecksum = 1;
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTcpV4 = 1;
  static constexpr uint8_t kGsoTcpV6 = 4;
  static constexpr uint8_t kGsoUdpL4 = 5;

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VirtioNetHeader Read(const uint8_t* bytes);
  void Write(uint8_t* bytes) const;
};

// One whole IP packet in someone's buffer: read from the device (the bytes live in the flow's
// own buffers and stay valid until the read handler returns), or to write to it.
struct FlowPacket {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// Room for the packets one read of an offloading device turns into: consecutive bytes of an
// arena, and the views of the packets made so far.
struct SegmentOutput {
  uint8_t* arena = nullptr;
  size_t capacity = 0;
  size_t used = 0;
  FlowPacket* packets = nullptr;
  size_t max_packets = 0;
  size_t count = 0;
};

// The most room one packet read from an offloading device can take in a SegmentOutput: 64 KiB
// of payload and the headers repeated for each of at most 64 segments.
constexpr size_t kMaxSegmentedBytes = 65536 + 64 * 120;
constexpr size_t kMaxSegmentsPerRead = 64;

// Turns one packet read from an offloading device (`frame`: the virtio header, then the
// packet) into whole IP packets with complete checksums, as a device without offloads would
// have handed them over, appending them to `out`. A packet that needs no splitting gets its
// checksum completed in place (`frame` is changed) and is viewed where it is. False, with
// nothing appended, for what cannot be taken apart (an unknown offload, headers that do not
// match it, or too little room in `out`).
bool SplitOffloadedPacket(uint8_t* frame, size_t length, SegmentOutput* out);

// Joins runs of consecutive TCP segments of one connection, as the kernel's receive offload
// would, into single offloaded packets for a TUN device opened with IFF_VNET_HDR and TCP
// offloads, and writes everything in order: fewer writes, and the user's stack takes each run
// as one packet. Segments join only when their checksums are right, their headers match and
// their sequence numbers follow on. With UDP segmentation on (a device that took the UDP
// offloads), consecutive datagrams of one flow with equal lengths (the last may be shorter)
// join likewise, and the kernel splits them again. Any other packet is written on its own with
// an empty virtio header. Used on one thread.
class TunPacketWriter {
 public:
  void set_udp_segmentation(bool on) { udp_segmentation_ = on; }

  // Writes `packets` to `fd` in order (empty ones are skipped); returns 0, or the errno of the
  // first write that failed (EAGAIN when the device is full) and sets `written` to the
  // packets before it.
  int Write(int fd, std::span<const FlowPacket> packets, size_t* written);

  // Writes made and packets joined by the last Write calls, for benchmarks.
  uint64_t writes() const { return writes_; }
  uint64_t joined() const { return joined_; }

 private:
  static constexpr size_t kMaxRun = 64;
  // How many packets from `first` join the first one (at least 1).
  size_t RunLength(std::span<const FlowPacket> packets, size_t first) const;
  int WriteRun(int fd, std::span<const FlowPacket> run);

  uint8_t head_[VirtioNetHeader::kLength + 120];
  iovec iov_[kMaxRun + 1];
  uint64_t writes_ = 0;
  uint64_t joined_ = 0;
  bool udp_segmentation_ = false;
};

// The ones'-complement sum of `length` bytes added to `sum` (not folded).
uint64_t ChecksumAdd(const uint8_t* data, size_t length, uint64_t sum);
// `sum` folded to 16 bits.
uint16_t ChecksumFold(uint64_t sum);

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_TUN_OFFLOAD_H_
