#ifndef PROXYPROTO_PROXY_SOCKET_H_
#define PROXYPROTO_PROXY_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/networkdata.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"

namespace proxyproto {

// What every flow proxy shares: one buffer for upstream reads, used only for the duration of
// one read handler on "main".
class Proxy {
 public:
  static constexpr size_t kReadBufferSize = 65535;
  // Allocates the read buffer when there is none.
  static void proxyInitialize();
  static void proxyCleanup();
  // The read buffer, allocated first when absent.
  static uint8_t* ReadBuffer();

 private:
  // A plain pointer: a controller destroyed at exit still cleans up after every static.
  static uint8_t* read_buffer;
};

// The upstream socket of one proxied flow: opened on the adapter the network selection picks
// for the destination and bound to it, or through that adapter's SOCKS5 proxy. Turns the
// socket's notifications into virtual handlers, closes through the thread's queue (never
// inside a notification), retries reads with a growing delay while the application side has
// no room, and reports the bytes carried per adapter to the proxy controller. The TCP, UDP
// and ICMP proxy sockets derive from it.
//
// Lives on the engine's thread "main", which must have a socket server; not thread-safe.
class ProxySocket : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  enum : uint32_t { MSG_CLOSE = 1, MSG_READ_RETRY = 2 };
  // Called after a scheduled close; the proxies drop the socket from their tables in it.
  using CloseCallback = void (*)(ProxySocket* socket);

  ProxySocket() = default;
  ~ProxySocket() override;
  ProxySocket(const ProxySocket&) = delete;
  ProxySocket& operator=(const ProxySocket&) = delete;

  virtual bool connectProxy() = 0;
  // The upstream socket connects or is connected (a SOCKS socket connects until its
  // handshake is done).
  virtual bool isOpen();
  // Closes the upstream socket and drops this socket's pending messages; `closeStack` tells
  // subclasses to close their application side too.
  virtual void closeProxy(bool closeStack);
  virtual int64_t sendData(const uint8_t* data, size_t length) = 0;
  virtual std::string toString() = 0;
  void OnMessage(rtc::Message* msg) override;
  virtual uint64_t getSockKey() { return sockKey; }
  virtual void setOnCloseCallback(CloseCallback callback) { onCloseCallback = callback; }
  virtual void SetUsedInterface(const brevanto::NetworkData& record) { network = record; }
  // The upstream descriptor; -1 without one (also through SOCKS).
  virtual int getFds();
  virtual void OnReadEvent(rtc::Socket*) {}
  virtual void OnWriteEvent(rtc::Socket*) {}
  virtual void OnConnectEvent(rtc::Socket*) {}
  virtual void OnCloseEvent(rtc::Socket*, int) { ScheduleClose(); }

  // The key of a flow from client port `a` to server port `b`: b shifted left by 16 as a
  // signed 32-bit value, widened with its sign, OR a.
  static uint64_t createSockKey(uint16_t a, uint16_t b);
  // Errors that end a proxy socket, and errors worth trying again after (EHOSTUNREACH is in
  // both; each caller decides which test comes first).
  static bool isCloseError(int error);
  static bool isTemporaryError(int error);
  // An adapter's proxy address: an optional "scheme://", then host:port, the host a name, an
  // IPv4 address or a bracketed IPv6 address, the port 1..65535.
  static bool ParseProxyUrl(const std::string& url, rtc::SocketAddress* address);
  // "user:password", split at the first colon; false when empty or without a colon.
  static bool SplitCredentials(const std::string& text, std::string* user, std::string* password);

  // Opens `socket` for `destination` on the adapter the network selection picks.
  bool CreateSocket(const rtc::SocketAddress& destination, int family, int type, int protocol);
  bool CreateSocksSocket(const brevanto::NetworkData& record, const rtc::SocketAddress& destination, int family,
                         int type, int protocol);
  // A system socket bound to the adapter's address and interface; SOCK_RAW opens a raw
  // socket of `protocol`.
  bool CreateLocalSocket(const brevanto::NetworkData& record, const rtc::SocketAddress& destination, int family,
                         int type, int protocol);
  void ScheduleClose();
  // Runs the read handler again: at once the first time, then 10 ms later per earlier retry.
  void RetryReadEvent();
  // A read was done: the next retry is immediate again.
  void HandledReadEvent();
  void SetReadsEnabled(bool enabled);
  void SignalOutboundBandwidthTracking(size_t bytes);
  void SignalInboundBandwidthTracking(size_t bytes);
  int GetClosedFd() const { return closedFd; }
  void SetIdle(bool value) { idle = value; }
  bool GetIdle() const { return idle; }
  void OnPrivateReadEvent(rtc::Socket* s);
  void OnPrivateWriteEvent(rtc::Socket* s);
  void OnPrivateConnectEvent(rtc::Socket* s);
  void OnPrivateCloseEvent(rtc::Socket* s, int error);

 protected:
  std::unique_ptr<rtc::Socket> socket;
  uint64_t sockKey = 0;
  bool idle = false;
  brevanto::NetworkData network;
  CloseCallback onCloseCallback = nullptr;
  int readRetryCount = 0;
  int closedFd = -1;

 private:
  void CloseSocket();
  void Connect(rtc::Socket* s);
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXY_SOCKET_H_
