#ifndef PLATFORM_FOUNDATION_PACKET_TUNNEL_FLOW_H_
#define PLATFORM_FOUNDATION_PACKET_TUNNEL_FLOW_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "foundation/tun_offload.h"
#include "foundation/tun_io_ring.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace rtc {
class PhysicalSocket;
class Socket;
}  // namespace rtc

namespace foundation {


// The packet flow of a tunnel device: the one owner of a TUN device's descriptor
// (/dev/net/tun, IFF_TUN | IFF_NO_PI, non-blocking) and of the only thread that reads it,
// "tun-flow". Reading is armed one read at a time: ReadPackets() arms a read, and when the
// device has packets the flow reads until it would block or it holds kMaxPacketsPerRead of
// them (with offloads, a read that stands for many may take it past that, to at most
// kMaxPacketsPerBatch), hands that batch to the read handler on "tun-flow" in one call, and reads nothing more
// until it is armed again (the handler may arm the next read itself). Arming while a read is
// armed changes nothing. Where the kernel has io_uring, the reads of a batch are made together
// in one system call (TunIoRing), else one read(2) each; the batch is the same either way.
// WritePackets on a device without offloads makes its writes together the same way. WritePacket is one write(2) of the caller's bytes, without a copy or a queue;
// WritePackets writes several in order.
//
// Opened with offloads, the device speaks with a virtio header in front of each packet and
// lets the kernel's stack hand over TCP and UDP packets of up to 64 KiB that stand for many
// (and leave their checksums partial): the flow splits each into the packets it stands for,
// with complete checksums, so that the handler sees what a device without offloads would
// give; WritePackets joins consecutive TCP segments of one connection into one such packet.
// The packets the handler and the writer see are the same either way.
//
// Any descriptor that keeps packet boundaries can stand in for the device, such as one end of
// a SOCK_SEQPACKET pair (tests and benchmarks); reading 0 bytes from it means the other end
// has gone, and the flow then stops reading.
//
// ReadPackets and WritePacket are safe from any thread; set the handler before the first
// ReadPackets. Destroying the flow stops "tun-flow" and closes the descriptor, which removes a
// device that was not made persistent.
class PacketTunnelFlow : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  using ReadHandler = std::function<void(std::span<const FlowPacket> packets)>;

  static constexpr size_t kMaxPacketsPerRead = 64;
  // With offloads each read of a batch may stand for many packets.
  static constexpr size_t kMaxPacketsPerBatch = kMaxPacketsPerRead * kMaxSegmentsPerRead;
  // The largest IP packet a read takes whole.
  static constexpr size_t kMaxPacketLength = 65535;
  // Every tunnel device this program makes or attaches to is named with this prefix, which
  // the adapter manager also ignores.
  static constexpr const char* kDeviceNamePrefix = "brevanto";

  // What a device asked for with offloads got: none (the kernel refused them, and the device
  // speaks plain packets), TCP segmentation and checksums, or UDP segmentation too.
  enum class Offloads { kNone, kTcp, kTcpAndUdp };

  // Attaches to the TUN device `name` of the calling thread's network namespace, making it
  // when it does not exist, with `offloads` when the kernel has them (offloads() tells): where
  // the kernel refuses them, one warning says so and the device is opened without. Null, with
  // a reason in `error`, when the name does not carry the prefix or does not fit, or the
  // kernel refuses the device (no CAP_NET_ADMIN, the name is busy).
  static std::unique_ptr<PacketTunnelFlow> OpenTunDevice(const std::string& name, std::string* error,
                                                         bool offloads = false);
  // The same device as a bare non-blocking descriptor that the caller owns and reads itself;
  // -1, with the reason in `error`, on the same failures. With `offloads`, `granted` tells
  // what the kernel took.
  static int OpenTunDescriptor(const std::string& name, std::string* error, bool offloads = false,
                               Offloads* granted = nullptr);
  // Serves `fd` as the device and takes it over; `name` is only reported by name(). With
  // `virtio_headers`, every packet read from and written to `fd` carries the virtio header.
  static std::unique_ptr<PacketTunnelFlow> FromDescriptor(int fd, const std::string& name,
                                                          bool virtio_headers = false);

  // Stands in for the ioctl(2) calls that give a device its virtio header length and its
  // offloads (null: the kernel's), so that tests can have them refused.
  using DeviceControlFunction = int (*)(int fd, unsigned long request, void* argument);
  static void SetOffloadControlForTesting(DeviceControlFunction function);
  // Flows made after this call read and write with read(2) and write(2) alone (false) or batch
  // them where the kernel lets them (true, the default), so that tests cover both.
  static void SetBatchedReadsForTesting(bool batched);

  ~PacketTunnelFlow() override;
  PacketTunnelFlow(const PacketTunnelFlow&) = delete;
  PacketTunnelFlow& operator=(const PacketTunnelFlow&) = delete;

  const std::string& name() const { return name_; }
  void SetReadHandler(ReadHandler handler) { handler_ = std::move(handler); }

  // Arms one read.
  void ReadPackets();
  // Writes one packet; 0, or the errno of the failed write (EAGAIN when the device or the
  // socket standing in for it is full).
  int WritePacket(const uint8_t* data, size_t length);
  // Writes `packets` in order; 0, or the errno of the first that failed, with `written` set
  // to the packets before it.
  int WritePackets(std::span<const FlowPacket> packets, size_t* written);

  // The device speaks with virtio headers and offloads (see the class comment).
  bool offloads() const { return virtio_headers_; }
  // Writes made to the device, and packets joined into the writes of others.
  uint64_t device_writes() const;
  uint64_t packets_joined() const;
  // Reads (and a plain device's writes) are batched into single system calls.
  bool batched_reads() const { return batched_reads_.load(std::memory_order_relaxed); }
  // Packets read that stood for several and were split.
  uint64_t packets_split() const { return split_.load(std::memory_order_relaxed); }

  // A read is armed and its batch not yet handed over.
  bool read_armed() const { return armed_.load(std::memory_order_acquire); }
  // Batches and packets handed to the handler so far.
  uint64_t batches_read() const { return batches_.load(std::memory_order_relaxed); }
  uint64_t packets_read() const { return packets_.load(std::memory_order_relaxed); }

 private:
  PacketTunnelFlow(int fd, const std::string& name, bool virtio_headers);

  void OnMessage(rtc::Message* msg) override;
  void OnReadEvent(rtc::Socket* socket);
  // On "tun-flow": reads follow the armed state.
  void UpdateReading();
  // One batch into `out`, read by read(2) or through the ring, until the device would block,
  // the batch is full or the device ended (ended_).
  void ReadEach(SegmentOutput* out);
  void ReadThroughRing(SegmentOutput* out);
  // Adds what one read took to `out`; false when it was dropped.
  void TakeRead(uint8_t* buffer, size_t length, SegmentOutput* out);
  // The read failed with `error` (0: the other end has gone): reading stops for good.
  void EndReading(int error);

  const int fd_;
  const std::string name_;
  const bool virtio_headers_;
  ReadHandler handler_;
  std::unique_ptr<rtc::Thread> thread_;
  // Used on "tun-flow" only.
  std::unique_ptr<rtc::PhysicalSocket> socket_;
  std::unique_ptr<uint8_t[]> buffers_;
  size_t buffer_bytes_ = 0;
  std::unique_ptr<FlowPacket[]> batch_;
  std::unique_ptr<TunIoRing> ring_;
  // Reads the next ring call makes: grows while every read finds a packet, shrinks to what
  // the last call found, so that a quiet device costs few empty reads.
  size_t ring_reads_ = 8;
  bool delivering_ = false;
  bool ended_ = false;

  // Guards the writers: writes may come from any thread.
  mutable std::mutex write_lock_;
  TunPacketWriter writer_;
  // Writes a plain device's batches in single system calls where the kernel lets it.
  std::unique_ptr<TunIoRing> write_ring_;

  std::atomic<bool> armed_{false};
  std::atomic<bool> arm_posted_{false};
  std::atomic<uint64_t> batches_{0};
  std::atomic<uint64_t> packets_{0};
  std::atomic<uint64_t> split_{0};
  std::atomic<bool> batched_reads_{false};
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_PACKET_TUNNEL_FLOW_H_
