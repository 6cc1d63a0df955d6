#ifndef PROXYPROTO_PROXY_DEVICE_H_
#define PROXYPROTO_PROXY_DEVICE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "proxyproto/flow_mapping.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket.h"
#include "rtc_base/thread.h"

namespace proxyproto {

// The largest IP packet the proxy hands to the tunnel device; follows the tunnel's MTU.
extern int CONFIGURED_TUN_MTU;

// The proxy device's name that goes with the tunnel device `tunnel_device`: "brevantopx"
// followed by what the tunnel's name has after the device prefix ("brevanto0" gives
// kProxyDeviceName), of which only the last characters are kept when the whole would pass the
// kernel's length. Two hosts with tunnels of their own so get proxy devices of their own.
std::string ProxyDeviceNameFor(const std::string& tunnel_device);
// The name that proxy managers made from now on give their device; kProxyDeviceName until
// set. The host sets it before the engine starts. Any thread.
void SetDefaultProxyDeviceName(const std::string& name);
std::string DefaultProxyDeviceName();

// The proxy's private IP stack: a second TUN device, the proxy device, whose TCP flows the
// kernel's own stack ends. Proxied segments of the application enter it mapped to the device's
// addresses (FlowMapping); the kernel answers from the flow's pool address; one listener per
// family, bound to the device and carrying the engine's mark, accepts the connections; what
// the kernel sends back is mapped to the tunnel's addresses again and handed to the delegate.
//
// The device exists while this object does: closing its descriptor removes it with its
// addresses and routes, also when the process dies. Open it, use it and destroy it on one
// thread with a socket server ("main"), which also reads it.
class ProxyDevice : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // A packet of the kernel's stack, mapped back to the tunnel's addresses.
    virtual void OnStackPacket(const uint8_t* data, size_t length) = 0;
    // A connection the kernel accepted, with the server and the client address of the
    // application's flow; true when claimed (`accepted` is then taken). An unclaimed connection
    // is closed with a reset.
    virtual bool OnAccepted(std::unique_ptr<rtc::Socket>& accepted, const rtc::SocketAddress& target,
                            const rtc::SocketAddress& client) = 0;
  };

  // A SYN without SYN-ACK for this long logs one warning.
  static constexpr int kSynAnswerMs = 3000;
  // When an accept fails for want of a descriptor or of kernel memory, the listeners are not
  // watched for a while, first this long, doubling up to the longest; the connection stays
  // queued meanwhile. One warning at most per kNoDescriptorWarningMs.
  static constexpr int kAcceptRetryFirstMs = 250;
  static constexpr int kAcceptRetryLongestMs = 4000;
  static constexpr int kNoDescriptorWarningMs = 10000;

  // Makes the device `name` (it must carry the engine's device prefix) with MTU
  // CONFIGURED_TUN_MTU and its IPv4 side; with `ipv6`, its IPv6 side too when the kernel allows
  // IPv6 on it. Null, with the reason in `error`, without CAP_NET_ADMIN or when a step fails.
  static std::unique_ptr<ProxyDevice> Open(const std::string& name, bool ipv6, Delegate* delegate, std::string* error);
  ~ProxyDevice() override;
  ProxyDevice(const ProxyDevice&) = delete;
  ProxyDevice& operator=(const ProxyDevice&) = delete;

  // A TCP segment of the application (an IP packet of `length` bytes, rewritten in place);
  // kMapped ones went into the device.
  FlowMapping::In DeliverTcp(uint8_t* ip, size_t length);
  // The family's side is up (AF_INET or AF_INET6).
  bool HasFamily(int family) const;
  void SetMtu(int mtu);
  // Frees the pool addresses of flows that ended.
  void Sweep();

  const std::string& name() const { return name_; }
  uint16_t ListenerPort(int family) const;
  // Packets of the kernel that belonged to no flow, and segments the device would not take.
  uint64_t unmapped() const { return unmapped_; }
  uint64_t refused() const { return refused_; }

 private:
  ProxyDevice(const std::string& name, int fd, Delegate* delegate);
  bool OpenListener(int family, std::string* error);
  void OnDeviceReadable(rtc::Socket* socket);
  void OnListenerReadable(rtc::Socket* listener);
  void PauseAccepts(int error);
  void OnMessage(rtc::Message* msg) override;

  const std::string name_;
  const int fd_;
  Delegate* const delegate_;
  rtc::Thread* const thread_;
  std::unique_ptr<rtc::Socket> device_;  // serves fd_ for read notifications
  std::unique_ptr<rtc::Socket> listeners_[2];  // IPv4, IPv6
  FlowMapping mapping_;
  std::unique_ptr<uint8_t[]> buffer_;
  bool syn_check_posted_ = false;
  bool syn_warned_ = false;
  bool accepts_paused_ = false;
  int accept_retry_ms_ = 0;  // the last pause; 0 after an accept
  bool accept_warned_ = false;
  int64_t accept_warned_ms_ = 0;
  uint64_t accept_failures_unreported_ = 0;
  uint64_t unmapped_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXY_DEVICE_H_
