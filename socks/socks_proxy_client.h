#ifndef SOCKS_SOCKS_PROXY_CLIENT_H_
#define SOCKS_SOCKS_PROXY_CLIENT_H_

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/networkdata.h"
#include "rtc_base/async_packet_socket.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"
#include "socks/socks_proxy.h"

namespace rtc {
class Socket;
}  // namespace rtc

namespace socks {

// Carries one proxied flow through an adapter's SOCKS5 server: TCP flows with CONNECT, UDP
// flows with UDP ASSOCIATE and ICMP flows with our ICMP command, both through the server's
// relay. Every socket it opens carries the engine's mark and is bound to the adapter. Lives on
// the thread given at construction, whose socket server makes its sockets; all signals are
// raised there.
//
// Any failure (a socket that cannot be opened, a refused or malformed reply, a lost relay)
// closes the sockets and raises SignalClosed with an error number, once, from the thread's
// queue. Payload sent before the handshake is done is held (at most kMaxHeldBytes) and sent in
// order as soon as it is.
class SocksProxyClient : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  struct Options {
    brevanto::NetworkData network;  // the adapter: address, scope id and interface to bind
    // The user name and password; when set, user and password authentication is offered.
    std::function<std::pair<std::string, std::string>()> credentials;
    rtc::SocketAddress proxyAddress;
    rtc::SocketAddress destination;
    int protocol = 0;  // 6 TCP, 17 UDP, 1 ICMP, 58 ICMPv6
  };

  using State = HandshakeState;

  // Payload held before the client is ready, in bytes.
  static constexpr size_t kMaxHeldBytes = 256 * 1024;

  // Opens the connection to the proxy with a socket of `family`.
  SocksProxyClient(rtc::Thread* thread, int family, Options options);
  ~SocksProxyClient() override;
  SocksProxyClient(const SocksProxyClient&) = delete;
  SocksProxyClient& operator=(const SocksProxyClient&) = delete;

  // Send payload to the destination (or, for a relay, to `address`). The bytes taken, or -1
  // with error(): EINPROGRESS when the payload is held until the client is ready, ENOBUFS when
  // no more can be held, EMSGSIZE when a datagram does not fit a relay datagram, or the
  // socket's error.
  int sendData(const void* data, size_t length);
  int sendDataTo(const void* data, size_t length, const rtc::SocketAddress& address);

  rtc::Thread* thread() const { return thread_; }
  State state() const { return state_; }
  // The error of the last failed send, or of the failure that closed the client.
  int error() const { return error_; }
  // TCP flows carry a byte stream; the others carry datagrams.
  bool isStream() const { return protocol_ == IPPROTO_TCP; }
  // Stops or resumes reading the socket that carries the payload.
  void SetReceiving(bool enabled);

  // Payload received (bytes, length, source).
  sigslot::signal3<const char*, size_t, const rtc::SocketAddress&, sigslot::single_threaded> SignalReadData;
  // The client is ready for payload.
  sigslot::signal0<sigslot::single_threaded> SignalConnected;
  // The flow ended (error number; 0 when the server closed the connection in order).
  sigslot::signal1<int, sigslot::single_threaded> SignalClosed;
  // A send refused while the socket's output was full may be made again.
  sigslot::signal0<sigslot::single_threaded> SignalReadyToSend;

 private:
  struct BufferedData {
    std::vector<uint8_t> bytes;
    rtc::SocketAddress address;
  };
  // The log lines of one kind of socket's opening steps.
  struct OpenTexts;

  void start(int family);
  // A socket of `type` bound to the adapter and connecting to `remote`; null after a logged
  // failure, with `*error` set.
  rtc::Socket* OpenSocket(int family, int type, const rtc::SocketAddress& remote, const OpenTexts& texts,
                          int* error);
  void OnMessage(rtc::Message* msg) override;
  void OnProxyConnect(rtc::AsyncPacketSocket* socket);
  void OnProxyRead(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& remote,
                   const int64_t& packet_time);
  void OnProxyClose(int error);
  void OnUDPRelayRead(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                      const rtc::SocketAddress& remote, const int64_t& packet_time);
  void OnUDPRelayClose(int error);
  void OnSocketReadyToSend(rtc::AsyncPacketSocket* socket);
  // Works through the handshake bytes received so far.
  void HandleReplies();
  void sendGreeting();
  void sendAuth();
  void sendRequest();
  void connectToUDPRelay(const rtc::SocketAddress& relay);
  // The client is ready: tells the owner, then sends what was held.
  void BecomeReady();
  int send(const void* data, size_t length, const rtc::SocketAddress& address);
  void sendCachedData();
  // Closes the sockets and raises SignalClosed with `error` from the thread's queue.
  void Fail(int error);
  void RaiseClosed(int error);

  rtc::Thread* const thread_;
  const brevanto::NetworkData network_;
  std::function<std::pair<std::string, std::string>()> credentials_;
  const rtc::SocketAddress proxyAddress_;
  const rtc::SocketAddress destination_;
  const int protocol_;

  std::unique_ptr<rtc::AsyncPacketSocket> control_;  // unframed TCP to the server
  std::unique_ptr<rtc::AsyncPacketSocket> relay_;    // UDP to the server's relay
  State state_ = State::WaitMethod;
  int error_ = 0;
  bool failed_ = false;
  bool closed_ = false;  // SignalClosed was raised
  bool receiving_ = true;
  bool oversizeLogged_ = false;
  std::pair<std::string, std::string> userPassword_;
  // Reply bytes not yet judged; at most a reply and what came with it in one read.
  std::vector<uint8_t> handshake_;
  std::vector<BufferedData> bufferedData_;
  size_t bufferedBytes_ = 0;
  SocksPacketT packet_;
  // Cleared by the destructor: a slot may destroy the client while a signal runs.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace socks

#endif  // SOCKS_SOCKS_PROXY_CLIENT_H_
