#ifndef PLATFORM_RTC_BASE_ASYNC_TCP_SOCKET_H_
#define PLATFORM_RTC_BASE_ASYNC_TCP_SOCKET_H_

#include <memory>
#include <vector>

#include "rtc_base/async_packet_socket.h"
#include "rtc_base/socket_server.h"

namespace rtc {

// Turns off the kernel's coalescing of small writes (TCP_NODELAY) on a packet socket: every
// packet must leave at once, not wait for the acknowledgement of the one before it, which
// costs up to a round trip plus the peer's delayed acknowledgement. The packets of one loop
// turn go to the kernel in one write, and such writes that follow each other within a couple
// of ms go out back to back in full segments (Socket::EnableStreamCoalescing), so that a packet
// a little larger than a segment does not cost a second, nearly empty one. A failure is
// logged.
void SendEachPacketAtOnce(Socket* socket);

// A stream socket that sends and receives packets. With framing on, every packet travels
// as one RFC 4571 frame (a 2-byte big-endian length, then the packet) and each complete
// received frame is one packet; with framing off bytes go out as given and every read is
// delivered as it came.
//
// At most one packet is being written at a time: a send while the previous one is only
// partly written is refused with EWOULDBLOCK, and SignalReadyToSend follows once the rest
// has gone out. A send that the kernel takes nothing of is refused with EWOULDBLOCK and
// dropped.
class AsyncTCPSocket : public AsyncPacketSocket {
 public:
  // The largest packet one frame can carry.
  static constexpr size_t kMaxFramedPacketSize = 0xFFFF;

  // Takes ownership of a stream socket that is connecting or connected.
  AsyncTCPSocket(Socket* socket, bool framing);
  ~AsyncTCPSocket() override;

  bool framing() const { return framing_; }

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Send(const void* data, size_t size, const PacketOptions& options) override;
  // The address is ignored: a stream has one peer.
  int SendTo(const void* data, size_t size, const SocketAddress& addr, const PacketOptions& options) override;
  int Close() override;
  State GetState() const override;
  int GetOption(Socket::Option opt, int* value) override;
  int SetOption(Socket::Option opt, int value) override;
  int GetError() const override;
  void SetError(int error) override;
  int GetFd() const override;
  void SetReadsEnabled(bool enabled) override;

 private:
  void OnConnectEvent(Socket* socket);
  void OnReadEvent(Socket* socket);
  void OnWriteEvent(Socket* socket);
  void OnCloseEvent(Socket* socket, int error);
  // Writes as much of the output buffer as the kernel takes; bytes written, or the last
  // result (0 or -1) when none were.
  int Flush();

  std::unique_ptr<Socket> socket_;
  const bool framing_;
  std::vector<char> in_;
  size_t in_size_ = 0;
  std::vector<char> out_;
  size_t out_sent_ = 0;
  SocketAddress remote_;
  bool closed_ = false;
};

// A listening stream socket whose accepted connections become AsyncTCPSockets with the
// given framing.
class AsyncTcpListenSocket : public AsyncListenSocket {
 public:
  AsyncTcpListenSocket(Socket* socket, bool framing);
  ~AsyncTcpListenSocket() override;

  SocketAddress GetLocalAddress() const override;
  int GetFd() const override;

 private:
  void OnReadEvent(Socket* socket);

  std::unique_ptr<Socket> socket_;
  const bool framing_;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_ASYNC_TCP_SOCKET_H_
