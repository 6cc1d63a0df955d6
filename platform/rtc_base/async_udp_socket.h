#ifndef PLATFORM_RTC_BASE_ASYNC_UDP_SOCKET_H_
#define PLATFORM_RTC_BASE_ASYNC_UDP_SOCKET_H_

#include <memory>

#include "rtc_base/async_packet_socket.h"
#include "rtc_base/socket_server.h"

namespace rtc {

// A datagram packet socket over a socket of the thread's socket server. Each read event takes
// the datagrams waiting, up to kReadBatch of them, with one call, into buffers made once
// (their pages are touched only as far as datagrams fill them).
class AsyncUDPSocket : public AsyncPacketSocket {
 public:
  // A new socket of `ss` bound to `bind_address`; nullptr (and a log line) on failure.
  static AsyncUDPSocket* Create(SocketServer* ss, const SocketAddress& bind_address);
  // Takes ownership of a bound (or connected) datagram socket.
  explicit AsyncUDPSocket(Socket* socket);
  ~AsyncUDPSocket() override;

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Send(const void* data, size_t size, const PacketOptions& options) override;
  int SendTo(const void* data, size_t size, const SocketAddress& addr, const PacketOptions& options) override;
  int Close() override;
  State GetState() const override;
  int GetOption(Socket::Option opt, int* value) override;
  int SetOption(Socket::Option opt, int value) override;
  int GetError() const override;
  void SetError(int error) override;
  int GetFd() const override;
  // Pausing takes effect from the next read: the datagrams of a read already made are all
  // handed on.
  void SetReadsEnabled(bool enabled) override;
  bool EnableSendBatching() override;

  static constexpr int kReadBatch = 32;

 private:
  void OnReadEvent(Socket* socket);
  void OnWriteEvent(Socket* socket);
  void OnSendResult(Socket* socket, const DatagramSendResult& result);
  void SignalSent(const PacketOptions& options, size_t size);

  std::unique_ptr<Socket> socket_;
  std::unique_ptr<char[]> buffers_;
  DatagramSlot slots_[kReadBatch];
  bool batching_ = false;
  bool closed_ = false;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_ASYNC_UDP_SOCKET_H_
