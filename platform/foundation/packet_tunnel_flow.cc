#include "foundation/packet_tunnel_flow.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"

namespace foundation {
namespace {

constexpr uint32_t kMsgArm = 1;
// Offloads the kernel headers of this build may not name yet: UDP segmentation (kernel 6.2).
constexpr unsigned kTunUdpSegmentation4 = 0x20;
constexpr unsigned kTunUdpSegmentation6 = 0x40;
// Room a read takes in the buffers: the largest packet with its virtio header, and with
// offloads what it may be split into.
constexpr size_t kReadRoom = PacketTunnelFlow::kMaxPacketLength + VirtioNetHeader::kLength;
// Room one read needs before it is made: the largest packet, and with offloads what it may be
// split into.
constexpr size_t ReadRoom(bool virtio_headers) {
  return virtio_headers ? kReadRoom + kMaxSegmentedBytes : PacketTunnelFlow::kMaxPacketLength;
}
// The fewest and the most reads one ring call makes.
constexpr size_t kMinRingReads = 8;
constexpr size_t kMaxRingReads = std::min(TunIoRing::kMaxReads, PacketTunnelFlow::kMaxPacketsPerRead);

std::string ErrorText(int error) { return std::string(std::strerror(error)) + "(" + std::to_string(error) + ")"; }

PacketTunnelFlow::DeviceControlFunction g_offload_control = nullptr;
std::atomic<bool> g_batched_reads{true};

int OffloadControl(int fd, unsigned long request, void* argument) {
  return g_offload_control ? g_offload_control(fd, request, argument) : ioctl(fd, request, argument);
}

// A non-blocking descriptor of the TUN device `name`, with virtio headers and the offloads the
// kernel takes when `virtio_headers` (`taken` tells which); -1, with the reason, when the
// kernel refuses the device or, asked for virtio headers, TCP offloads. A refused attempt
// leaves no device behind that it made.
int AttachTun(const std::string& name, bool virtio_headers, std::string* reason, PacketTunnelFlow::Offloads* taken) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *reason = "cannot open /dev/net/tun: " + ErrorText(errno);
    return -1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | (virtio_headers ? IFF_VNET_HDR : 0);
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    *reason = "cannot attach to TUN device " + name + ": " + ErrorText(errno);
    close(fd);
    return -1;
  }
  if (!virtio_headers) return fd;
  // TCP segmentation and checksums; UDP segmentation too where the kernel has it.
  int header_length = static_cast<int>(VirtioNetHeader::kLength);
  const unsigned long tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  const unsigned long udp = tcp | kTunUdpSegmentation4 | kTunUdpSegmentation6;
  if (OffloadControl(fd, TUNSETVNETHDRSZ, &header_length) != 0) {
    *reason = "virtio header length: " + ErrorText(errno);
  } else if (OffloadControl(fd, TUNSETOFFLOAD, reinterpret_cast<void*>(udp)) == 0) {
    *taken = PacketTunnelFlow::Offloads::kTcpAndUdp;
    return fd;
  } else if (OffloadControl(fd, TUNSETOFFLOAD, reinterpret_cast<void*>(tcp)) == 0) {
    *taken = PacketTunnelFlow::Offloads::kTcp;
    return fd;
  } else {
    *reason = "TCP offloads: " + ErrorText(errno);
  }
  close(fd);
  return -1;
}

}  // namespace

int PacketTunnelFlow::OpenTunDescriptor(const std::string& name, std::string* error, bool offloads,
                                        Offloads* granted) {
  if (granted) *granted = Offloads::kNone;
  std::string reason;
  if (name.rfind(kDeviceNamePrefix, 0) != 0 || name.size() >= IFNAMSIZ || name.find('%') != std::string::npos) {
    reason = "a tunnel device name begins with \"" + std::string(kDeviceNamePrefix) + "\" and has at most " +
             std::to_string(IFNAMSIZ - 1) + " characters: " + name;
  } else {
    std::string refusal;
    if (offloads) {
      Offloads taken = Offloads::kNone;
      const int fd = AttachTun(name, true, &refusal, &taken);
      if (fd >= 0) {
        if (granted) *granted = taken;
        return fd;
      }
    }
    // Without offloads, or with them refused: the plain device. Its failure is the one to
    // report, as it would be without offloads.
    const int fd = AttachTun(name, false, &reason, nullptr);
    if (fd >= 0) {
      if (offloads) {
        RTC_LOG(LS_WARNING) << "Packet flow " << name << ": the kernel refused offloads (" << refusal
                            << "); the device runs without them";
      }
      return fd;
    }
  }
  RTC_LOG(LS_ERROR) << "Packet flow: " << reason;
  if (error) *error = reason;
  return -1;
}

void PacketTunnelFlow::SetOffloadControlForTesting(DeviceControlFunction function) { g_offload_control = function; }

void PacketTunnelFlow::SetBatchedReadsForTesting(bool batched) { g_batched_reads.store(batched); }

std::unique_ptr<PacketTunnelFlow> PacketTunnelFlow::OpenTunDevice(const std::string& name, std::string* error,
                                                                  bool offloads) {
  Offloads granted = Offloads::kNone;
  const int fd = OpenTunDescriptor(name, error, offloads, &granted);
  if (fd < 0) return nullptr;
  std::unique_ptr<PacketTunnelFlow> flow(new PacketTunnelFlow(fd, name, granted != Offloads::kNone));
  flow->writer_.set_udp_segmentation(granted == Offloads::kTcpAndUdp);
  return flow;
}

std::unique_ptr<PacketTunnelFlow> PacketTunnelFlow::FromDescriptor(int fd, const std::string& name,
                                                                   bool virtio_headers) {
  if (fd < 0) return nullptr;
  return std::unique_ptr<PacketTunnelFlow>(new PacketTunnelFlow(fd, name, virtio_headers));
}

PacketTunnelFlow::PacketTunnelFlow(int fd, const std::string& name, bool virtio_headers)
    : fd_(fd),
      name_(name),
      virtio_headers_(virtio_headers),
      // Untouched room costs no memory: pages are taken as reads first use them.
      buffers_(new uint8_t[kMaxPacketsPerRead * ReadRoom(virtio_headers)]),
      buffer_bytes_(kMaxPacketsPerRead * ReadRoom(virtio_headers)),
      batch_(new FlowPacket[virtio_headers ? kMaxPacketsPerBatch : kMaxPacketsPerRead]) {
  if (g_batched_reads.load()) {
    ring_ = TunIoRing::Create();
    if (!virtio_headers_) write_ring_ = TunIoRing::Create();
  }
  batched_reads_.store(ring_ != nullptr);
  thread_ = rtc::Thread::CreateWithSocketServer();
  thread_->SetName("tun-flow", this);
  thread_->Start();
  thread_->BlockingCall([this] {
    auto* server = static_cast<rtc::PhysicalSocketServer*>(thread_->socketserver());
    // The server watches any readable descriptor served as a datagram socket; the socket
    // owns the descriptor from here on.
    socket_ = std::make_unique<rtc::PhysicalSocket>(server, fd_, SOCK_DGRAM, rtc::Socket::CS_CLOSED);
    socket_->SignalReadEvent.connect(this, &PacketTunnelFlow::OnReadEvent);
    socket_->SetReadsEnabled(false);
  });
}

PacketTunnelFlow::~PacketTunnelFlow() {
  thread_->BlockingCall([this] { socket_.reset(); });
  thread_->Stop();
}

void PacketTunnelFlow::ReadPackets() {
  if (armed_.exchange(true, std::memory_order_acq_rel)) return;
  if (thread_->IsCurrent()) {
    // Inside the handler the reading state is brought up to date when it returns.
    if (!delivering_) UpdateReading();
    return;
  }
  if (!arm_posted_.exchange(true, std::memory_order_acq_rel)) thread_->Post(RTC_FROM_HERE, this, kMsgArm);
}

int PacketTunnelFlow::WritePacket(const uint8_t* data, size_t length) {
  const FlowPacket packet{data, length};
  return WritePackets(std::span<const FlowPacket>(&packet, 1), nullptr);
}

int PacketTunnelFlow::WritePackets(std::span<const FlowPacket> packets, size_t* written) {
  std::lock_guard<std::mutex> lock(write_lock_);
  if (virtio_headers_) return writer_.Write(fd_, packets, written);
  size_t first = 0;
  if (write_ring_) {
    const int result = write_ring_->WriteBatch(fd_, packets, &first);
    if (result != -1) {
      if (written) *written = first;
      return result;
    }
    RTC_LOG(LS_WARNING) << "Packet flow " << name_ << ": batched writes failed; writing one packet a call";
    write_ring_.reset();
  }
  for (size_t i = first; i < packets.size(); ++i) {
    for (;;) {
      if (packets[i].length == 0 || write(fd_, packets[i].data, packets[i].length) >= 0) break;
      if (errno == EINTR) continue;
      if (written) *written = i;
      return errno;
    }
  }
  if (written) *written = packets.size();
  return 0;
}

uint64_t PacketTunnelFlow::device_writes() const {
  std::lock_guard<std::mutex> lock(write_lock_);
  return writer_.writes();
}

uint64_t PacketTunnelFlow::packets_joined() const {
  std::lock_guard<std::mutex> lock(write_lock_);
  return writer_.joined();
}

void PacketTunnelFlow::OnMessage(rtc::Message* msg) {
  if (msg->message_id != kMsgArm) return;
  arm_posted_.store(false, std::memory_order_release);
  UpdateReading();
}

void PacketTunnelFlow::UpdateReading() {
  if (socket_) socket_->SetReadsEnabled(!ended_ && armed_.load(std::memory_order_acquire));
}

void PacketTunnelFlow::OnReadEvent(rtc::Socket*) {
  if (ended_ || !armed_.load(std::memory_order_acquire)) {
    UpdateReading();
    return;
  }
  SegmentOutput out;
  out.arena = buffers_.get();
  out.capacity = buffer_bytes_;
  out.packets = batch_.get();
  out.max_packets = virtio_headers_ ? kMaxPacketsPerBatch : kMaxPacketsPerRead;
  if (ring_) {
    ReadThroughRing(&out);
  } else {
    ReadEach(&out);
  }
  const size_t count = out.count;
  if (count > 0) {
    armed_.store(false, std::memory_order_release);
    batches_.fetch_add(1, std::memory_order_relaxed);
    packets_.fetch_add(count, std::memory_order_relaxed);
    delivering_ = true;
    if (handler_) handler_(std::span<const FlowPacket>(batch_.get(), count));
    delivering_ = false;
  }
  UpdateReading();
}

void PacketTunnelFlow::ReadEach(SegmentOutput* out) {
  const size_t room = ReadRoom(virtio_headers_);
  while (!ended_ && out->count < kMaxPacketsPerRead && out->capacity - out->used >= room) {
    uint8_t* buffer = out->arena + out->used;
    const ssize_t got = read(fd_, buffer, virtio_headers_ ? kReadRoom : kMaxPacketLength);
    if (got > 0) {
      out->used += static_cast<size_t>(got);
      TakeRead(buffer, static_cast<size_t>(got), out);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    EndReading(got == 0 ? 0 : errno);
  }
}

void PacketTunnelFlow::ReadThroughRing(SegmentOutput* out) {
  const size_t slot = virtio_headers_ ? kReadRoom : kMaxPacketLength;
  const size_t room = ReadRoom(virtio_headers_);
  iovec slots[kMaxRingReads];
  ssize_t results[kMaxRingReads];
  while (!ended_ && out->count < kMaxPacketsPerRead) {
    // Each read gets its own slot, and with offloads room behind the slots for its split.
    const size_t reads = std::min({ring_reads_, kMaxPacketsPerRead - out->count, (out->capacity - out->used) / room});
    if (reads == 0) break;
    for (size_t i = 0; i < reads; ++i) slots[i] = iovec{out->arena + out->used + i * slot, slot};
    out->used += reads * slot;
    const size_t count_before = out->count;
    const bool ring_works = ring_->ReadBatch(fd_, std::span<const iovec>(slots, reads), results);
    size_t found = 0;
    bool drained = false;
    // In order: a read that found nothing does not stop a later one that found a packet.
    for (size_t i = 0; i < reads && !ended_; ++i) {
      if (results[i] > 0) {
        ++found;
        TakeRead(static_cast<uint8_t*>(slots[i].iov_base), static_cast<size_t>(results[i]), out);
      } else if (results[i] == -EAGAIN || results[i] == -EWOULDBLOCK || results[i] == -EINTR) {
        drained = true;
      } else if (ring_works) {
        EndReading(static_cast<int>(-results[i]));
      }
    }
    if (!ring_works) {
      RTC_LOG(LS_WARNING) << "Packet flow " << name_ << ": batched reads failed; reading one packet a call";
      ring_.reset();
      batched_reads_.store(false, std::memory_order_relaxed);
      ReadEach(out);
      return;
    }
    ring_reads_ = found == reads ? std::min(2 * reads, kMaxRingReads) : std::max(found + 1, kMinRingReads);
    // Reads that stand for many packets each (offloads) are made fewer at a time, so that a
    // batch stays near kMaxPacketsPerRead packets.
    const size_t added = out->count - count_before;
    if (found > 0 && added > found) ring_reads_ = std::min(ring_reads_, std::max<size_t>(1, kMaxPacketsPerRead * found / added));
    if (drained) break;
  }
}

void PacketTunnelFlow::TakeRead(uint8_t* buffer, size_t length, SegmentOutput* out) {
  if (!virtio_headers_) {
    out->packets[out->count++] = FlowPacket{buffer, length};
    return;
  }
  // The packets it stands for go behind the reads; a packet that needed no split stays where
  // it was read.
  const size_t before = out->count;
  if (SplitOffloadedPacket(buffer, length, out)) {
    if (out->count > before + 1) split_.fetch_add(1, std::memory_order_relaxed);
  } else {
    RTC_LOG(LS_WARNING) << "Packet flow " << name_ << ": dropped an offloaded packet of " << length
                        << " bytes that could not be split";
  }
}

void PacketTunnelFlow::EndReading(int error) {
  // The other end of a stand-in socket has gone, or the device cannot be read any more:
  // reading again would only spin.
  if (error == 0) {
    RTC_LOG(LS_INFO) << "Packet flow " << name_ << " ended";
  } else {
    RTC_LOG(LS_ERROR) << "Packet flow " << name_ << " cannot be read: " << ErrorText(error);
  }
  ended_ = true;
}

}  // namespace foundation
