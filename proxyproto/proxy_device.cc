#include "proxyproto/proxy_device.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/local_stack_device.h"
#include "foundation/packet_tunnel_flow.h"
#include "net/socketutil.h"
#include "proxyproto/proxy_addresses.h"
#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/time_utils.h"

namespace proxyproto {

int CONFIGURED_TUN_MTU = 1500;

namespace {

constexpr char kProxyNamePrefix[] = "brevantopx";

std::mutex g_default_name_mutex;
std::string g_default_name = kProxyDeviceName;  // guarded by g_default_name_mutex

constexpr uint32_t MSG_SYN_CHECK = 1;
constexpr uint32_t MSG_ACCEPT_RETRY = 2;
// Reads and accepts per notification, so that a busy device leaves the thread to others.
constexpr int kMaxPerEvent = 64;
constexpr size_t kBufferSize = 65535;
// Ended flows keep their pool address this long, past the kernel's TIME-WAIT.
constexpr int64_t kEndedFlowKeepMs = 60000;

int Index(int family) { return family == AF_INET ? 0 : 1; }

// Closes a connection with a reset rather than a FIN.
void Reset(std::unique_ptr<rtc::Socket> socket) {
  const linger abort{1, 0};
  setsockopt(socket->GetDescriptor(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  socket->Close();
}

}  // namespace

std::string ProxyDeviceNameFor(const std::string& tunnel_device) {
  const std::string prefix = foundation::PacketTunnelFlow::kDeviceNamePrefix;
  std::string suffix = tunnel_device.rfind(prefix, 0) == 0 ? tunnel_device.substr(prefix.size()) : tunnel_device;
  const size_t room = IFNAMSIZ - 1 - (sizeof(kProxyNamePrefix) - 1);
  if (suffix.size() > room) suffix.erase(0, suffix.size() - room);
  return kProxyNamePrefix + suffix;
}

void SetDefaultProxyDeviceName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_default_name_mutex);
  g_default_name = name;
}

std::string DefaultProxyDeviceName() {
  std::lock_guard<std::mutex> lock(g_default_name_mutex);
  return g_default_name;
}

std::unique_ptr<ProxyDevice> ProxyDevice::Open(const std::string& name, bool ipv6, Delegate* delegate,
                                               std::string* error) {
  std::string reason;
  auto* server = rtc::Thread::Current() ? dynamic_cast<rtc::PhysicalSocketServer*>(rtc::Thread::Current()->socketserver())
                                        : nullptr;
  if (!server) {
    if (error) *error = "the thread has no socket server";
    return nullptr;
  }
  const int fd = foundation::PacketTunnelFlow::OpenTunDescriptor(name, &reason);
  if (fd < 0) {
    if (error) *error = reason;
    return nullptr;
  }
  std::unique_ptr<ProxyDevice> device(new ProxyDevice(name, fd, delegate));
  if (!foundation::AddLocalStackFamily(name, CONFIGURED_TUN_MTU, {kProxyDeviceAddressV4, kFlowPoolV4}, &reason) ||
      !device->OpenListener(AF_INET, &reason)) {
    if (error) *error = reason;
    return nullptr;
  }
  RTC_LOG(LS_INFO) << "Proxy device " << name << " up with " << kProxyDeviceAddressV4 << ", flows to "
                   << kFlowPoolV4 << ", listener on port " << device->ListenerPort(AF_INET);
  if (ipv6) {
    // A machine may keep IPv6 off; the proxy then carries IPv4 flows alone.
    if (foundation::AddLocalStackFamily(name, CONFIGURED_TUN_MTU, {kProxyDeviceAddressV6, kFlowPoolV6}, &reason) &&
        device->OpenListener(AF_INET6, &reason)) {
      RTC_LOG(LS_INFO) << "Proxy device " << name << " up with " << kProxyDeviceAddressV6 << ", flows to "
                       << kFlowPoolV6 << ", listener on port " << device->ListenerPort(AF_INET6);
    } else {
      RTC_LOG(LS_WARNING) << "Proxy device " << name << " carries no IPv6: " << reason;
    }
  }
  return device;
}

ProxyDevice::ProxyDevice(const std::string& name, int fd, Delegate* delegate)
    : name_(name), fd_(fd), delegate_(delegate), thread_(rtc::Thread::Current()),
      buffer_(new uint8_t[kBufferSize]) {
  auto* server = static_cast<rtc::PhysicalSocketServer*>(thread_->socketserver());
  // The server watches any readable descriptor served as a datagram socket, and owns it.
  device_ = std::make_unique<rtc::PhysicalSocket>(server, fd_, SOCK_DGRAM, rtc::Socket::CS_CLOSED);
  device_->SignalReadEvent.connect(this, &ProxyDevice::OnDeviceReadable);
}

ProxyDevice::~ProxyDevice() {
  thread_->Clear(this);
  for (std::unique_ptr<rtc::Socket>& listener : listeners_) listener.reset();
  // Closing the descriptor removes the device, its addresses and its routes.
  device_.reset();
}

bool ProxyDevice::OpenListener(int family, std::string* error) {
  std::unique_ptr<rtc::Socket> listener(thread_->socketserver()->CreateSocket(family, SOCK_STREAM));
  if (!listener) {
    *error = "cannot open a listener: " + std::string(std::strerror(errno));
    return false;
  }
  const int fd = listener->GetDescriptor();
  if (family == AF_INET6) listener->SetOption(rtc::Socket::OPT_IPV6_V6ONLY, 1);
  rtc::IPAddress any = family == AF_INET ? rtc::IPAddress(INADDR_ANY) : rtc::IPAddress(in6addr_any);
  if (!brevanto::BindSocketToNetwork(fd, name_.c_str(), family) || !brevanto::ApplyEngineSocketMark(fd) ||
      listener->Bind(rtc::SocketAddress(any, 0)) != 0 || listener->Listen(SOMAXCONN) != 0) {
    *error = "cannot listen on " + name_ + ": " + std::strerror(listener->GetError() ? listener->GetError() : errno);
    return false;
  }
  mapping_.SetListenerPort(family, static_cast<uint16_t>(listener->GetLocalAddress().port()));
  listener->SignalReadEvent.connect(this, &ProxyDevice::OnListenerReadable);
  listeners_[Index(family)] = std::move(listener);
  return true;
}

bool ProxyDevice::HasFamily(int family) const {
  return (family == AF_INET || family == AF_INET6) && listeners_[Index(family)] != nullptr;
}

uint16_t ProxyDevice::ListenerPort(int family) const {
  return HasFamily(family) ? static_cast<uint16_t>(listeners_[Index(family)]->GetLocalAddress().port()) : 0;
}

void ProxyDevice::SetMtu(int mtu) {
  std::string reason;
  if (!foundation::SetDeviceMtu(name_, mtu, &reason)) RTC_LOG(LS_WARNING) << "Proxy device: " << reason;
}

FlowMapping::In ProxyDevice::DeliverTcp(uint8_t* ip, size_t length) {
  const size_t flows = mapping_.ActiveFlows();
  const FlowMapping::In result = mapping_.MapIn(ip, length, rtc::TimeMillis());
  if (result != FlowMapping::In::kMapped) return result;
  ssize_t written;
  do {
    written = write(fd_, ip, length);
  } while (written < 0 && errno == EINTR);
  // A full device drops the segment as a busy link would; TCP sends it again.
  if (written < 0) ++refused_;
  if (mapping_.ActiveFlows() > flows && !syn_warned_ && !syn_check_posted_) {
    syn_check_posted_ = true;
    thread_->PostDelayed(RTC_FROM_HERE, kSynAnswerMs, this, MSG_SYN_CHECK);
  }
  return result;
}

void ProxyDevice::OnDeviceReadable(rtc::Socket*) {
  for (int i = 0; i < kMaxPerEvent; ++i) {
    const ssize_t got = read(fd_, buffer_.get(), kBufferSize);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    const size_t length = static_cast<size_t>(got);
    // Never cut: a packet the tunnel cannot carry whole is dropped.
    if (length > static_cast<size_t>(CONFIGURED_TUN_MTU)) {
      RTC_LOG(LS_ERROR) << "packet too large";
      continue;
    }
    if (!mapping_.MapOut(buffer_.get(), length, rtc::TimeMillis())) {
      ++unmapped_;
      continue;
    }
    delegate_->OnStackPacket(buffer_.get(), length);
  }
}

void ProxyDevice::OnListenerReadable(rtc::Socket* listener) {
  for (int i = 0; i < kMaxPerEvent; ++i) {
    rtc::SocketAddress remote;
    std::unique_ptr<rtc::Socket> accepted(listener->Accept(&remote));
    if (!accepted) {
      // The connection stays queued, and the listener would be reported readable at once
      // again; it waits for a descriptor on a timer instead.
      const int error = listener->GetError();
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) PauseAccepts(error);
      return;
    }
    accept_retry_ms_ = 0;
    rtc::SocketAddress target;
    rtc::SocketAddress client;
    if (mapping_.FindFlow(accepted->GetLocalAddress(), &target, &client) &&
        delegate_->OnAccepted(accepted, target, client))
      continue;
    if (accepted) Reset(std::move(accepted));
  }
}

void ProxyDevice::PauseAccepts(int error) {
  ++accept_failures_unreported_;
  // The other family's listener may have been reported in the same wait.
  if (accepts_paused_) return;
  accepts_paused_ = true;
  accept_retry_ms_ = accept_retry_ms_ == 0 ? kAcceptRetryFirstMs : std::min(2 * accept_retry_ms_, kAcceptRetryLongestMs);
  for (std::unique_ptr<rtc::Socket>& listener : listeners_) {
    if (listener) listener->SetReadsEnabled(false);
  }
  thread_->PostDelayed(RTC_FROM_HERE, accept_retry_ms_, this, MSG_ACCEPT_RETRY);
  const int64_t now = rtc::TimeMillis();
  if (accept_warned_ && now - accept_warned_ms_ < kNoDescriptorWarningMs) return;
  RTC_LOG(LS_WARNING) << "Proxy device " << name_ << " cannot accept connections: " << std::strerror(error) << "; "
                      << accept_failures_unreported_ << " failed since the last report, retrying in "
                      << accept_retry_ms_ << " ms";
  accept_warned_ = true;
  accept_warned_ms_ = now;
  accept_failures_unreported_ = 0;
}

void ProxyDevice::Sweep() { mapping_.Sweep(rtc::TimeMillis(), kEndedFlowKeepMs); }

void ProxyDevice::OnMessage(rtc::Message* msg) {
  if (msg->message_id == MSG_ACCEPT_RETRY) {
    // Queued connections make the listeners readable again at once.
    accepts_paused_ = false;
    for (std::unique_ptr<rtc::Socket>& listener : listeners_) {
      if (listener) listener->SetReadsEnabled(true);
    }
    return;
  }
  if (msg->message_id != MSG_SYN_CHECK) return;
  syn_check_posted_ = false;
  const int64_t now = rtc::TimeMillis();
  if (mapping_.HasSynUnansweredSince(now - kSynAnswerMs)) {
    syn_warned_ = true;
    RTC_LOG(LS_WARNING) << "Proxy device " << name_ << ": a SYN had no SYN-ACK for " << kSynAnswerMs / 1000
                        << " s; a host firewall must accept input on " << name_;
  } else if (mapping_.HasSynUnansweredSince(now)) {
    syn_check_posted_ = true;
    thread_->PostDelayed(RTC_FROM_HERE, kSynAnswerMs, this, MSG_SYN_CHECK);
  }
}

}  // namespace proxyproto
