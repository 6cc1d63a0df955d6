#include "foundation/packet_tunnel_flow.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"

namespace foundation {
namespace {

constexpr uint32_t kMsgArm = 1;

std::string ErrorText(int error) { return std::string(std::strerror(error)) + "(" + std::to_string(error) + ")"; }

}  // namespace

int PacketTunnelFlow::OpenTunDescriptor(const std::string& name, std::string* error) {
  std::string reason;
  if (name.rfind(kDeviceNamePrefix, 0) != 0 || name.size() >= IFNAMSIZ || name.find('%') != std::string::npos) {
    reason = "a tunnel device name begins with \"" + std::string(kDeviceNamePrefix) + "\" and has at most " +
             std::to_string(IFNAMSIZ - 1) + " characters: " + name;
  } else {
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      reason = "cannot open /dev/net/tun: " + ErrorText(errno);
    } else {
      ifreq request{};
      request.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::memcpy(request.ifr_name, name.data(), name.size());
      if (ioctl(fd, TUNSETIFF, &request) == 0) return fd;
      reason = "cannot attach to TUN device " + name + ": " + ErrorText(errno);
      close(fd);
    }
  }
  RTC_LOG(LS_ERROR) << "Packet flow: " << reason;
  if (error) *error = reason;
  return -1;
}

std::unique_ptr<PacketTunnelFlow> PacketTunnelFlow::OpenTunDevice(const std::string& name, std::string* error) {
  const int fd = OpenTunDescriptor(name, error);
  if (fd < 0) return nullptr;
  return std::unique_ptr<PacketTunnelFlow>(new PacketTunnelFlow(fd, name));
}

std::unique_ptr<PacketTunnelFlow> PacketTunnelFlow::FromDescriptor(int fd, const std::string& name) {
  if (fd < 0) return nullptr;
  return std::unique_ptr<PacketTunnelFlow>(new PacketTunnelFlow(fd, name));
}

PacketTunnelFlow::PacketTunnelFlow(int fd, const std::string& name)
    : fd_(fd), name_(name), buffers_(new uint8_t[kMaxPacketsPerRead * kMaxPacketLength]) {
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
  for (;;) {
    if (write(fd_, data, length) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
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
  size_t count = 0;
  while (count < kMaxPacketsPerRead) {
    uint8_t* buffer = buffers_.get() + count * kMaxPacketLength;
    const ssize_t got = read(fd_, buffer, kMaxPacketLength);
    if (got > 0) {
      batch_[count++] = FlowPacket{buffer, static_cast<size_t>(got)};
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The other end of a stand-in socket has gone, or the device cannot be read any more:
    // reading again would only spin.
    if (got == 0) {
      RTC_LOG(LS_INFO) << "Packet flow " << name_ << " ended";
    } else {
      RTC_LOG(LS_ERROR) << "Packet flow " << name_ << " cannot be read: " << ErrorText(errno);
    }
    ended_ = true;
    break;
  }
  if (count > 0) {
    armed_.store(false, std::memory_order_release);
    batches_.fetch_add(1, std::memory_order_relaxed);
    packets_.fetch_add(count, std::memory_order_relaxed);
    delivering_ = true;
    if (handler_) handler_(std::span<const FlowPacket>(batch_, count));
    delivering_ = false;
  }
  UpdateReading();
}

}  // namespace foundation
