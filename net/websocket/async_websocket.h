#ifndef NET_WEBSOCKET_ASYNC_WEBSOCKET_H_
#define NET_WEBSOCKET_ASYNC_WEBSOCKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rtc_base/async_packet_socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"

namespace brevanto {

// Progress of a socket's WebSocket connection, posted to the socket by the client manager.
enum WebSocketMessage : uint32_t {
  MSG_WS_INITIALIZING = 1,
  MSG_WS_CONNECTING = 2,
  MSG_WS_CONNECTED = 3,
  MSG_WS_CLOSE = 6,
};

// The packet socket of one WebSocket tunnel connection. Underneath is one end (the public
// descriptor) of a connected pair of local stream sockets; the client manager serves the other
// end (the private descriptor) on its own thread and carries its bytes over a TLS WebSocket
// connection to the server. Both directions of the pair, and so the bytes inside the WebSocket
// messages, are frames of a 2-byte big-endian length and the packet (RFC 4571).
//
// At most one packet waits in the output buffer: a send while one is only partly written is
// refused with EWOULDBLOCK and ready-to-send follows once it has gone. The socket learns the
// connection's progress from MSG_WS_* messages (connecting, connected, closed).
//
// Lives on the thread that made it, whose socket server must be a PhysicalSocketServer; every
// signal is raised there. The descriptor fields and the adopted and removed flags are shared
// with the manager's thread under BaseWebSocketManager::GetCriticalSection().
class AsyncWebSocket : public rtc::AsyncPacketSocket, public rtc::MessageHandler {
 public:
  // The largest packet one frame carries.
  static constexpr size_t kMaxPacketSize = 0xFFFF;
  // Kernel buffer of either end of the local pair, each way.
  static constexpr int kLocalBufferSize = 262144;

  AsyncWebSocket(const rtc::SocketAddress& local_address, const std::string& interface_name, uint16_t port,
                 bool listening);
  AsyncWebSocket(const rtc::SocketAddress& local_address, const rtc::SocketAddress& remote_address,
                 const std::string& interface_name, uint16_t port, bool listening);
  ~AsyncWebSocket() override;

  // Puts the public descriptor on the owning thread's socket server.
  void InitializeWrappedSocket();

  std::string GetInterfaceName() const { return interface_name_; }
  rtc::SocketAddress GetLocalAddress() const override { return local_address_; }
  rtc::SocketAddress GetRemoteAddress() const override { return remote_address_; }

  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override;
  // The address is ignored: the socket has one peer.
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& addr, const rtc::PacketOptions& options) override;
  // Detaches the socket from the manager and closes its descriptors; the state is kept and no
  // signal is raised. Returns 0.
  int Close() override;
  State GetState() const override { return state_; }
  int GetOption(rtc::Socket::Option opt, int* value) override;
  int SetOption(rtc::Socket::Option opt, int value) override;
  int GetError() const override;
  void SetError(int error) override;
  int GetFd() const override { return public_fd_; }
  // Reading is never paused on this socket.
  void SetReadsEnabled(bool enabled) override { (void)enabled; }

  // Under the manager's lock.
  int GetPrivateFd() const;
  // The descriptor of the library's TCP connection to the server, -1 while unknown.
  int GetNetworkFd() const;
  void SetNetworkFd(int fd);
  // Only while the private descriptor is open.
  void SetAdopted(bool adopted);
  bool IsAdopted() const;
  void SetRemoved();

  // Queues `message_id` (with `data`, owned by the message) to the owning thread.
  void PostMessage(uint32_t message_id, rtc::MessageData* data = nullptr);
  void OnMessage(rtc::Message* msg) override;

  // The public end's buffers, for tests.
  size_t output_buffered() const { return out_size_ - out_sent_; }
  size_t input_capacity() const { return in_capacity_; }

 private:
  void WrapPublicFd();
  void AppendToOutBuffer(const uint8_t* data, size_t count);
  int FlushOutBuffer();
  void OnReadEvent(rtc::Socket* socket);
  void OnWriteEvent(rtc::Socket* socket);
  // Raises read-packet for every complete frame of `data`; answers the count of bytes left
  // over (an incomplete frame, moved to the front), or a larger count when the socket was
  // deleted by a slot.
  size_t ProcessInput(uint8_t* data, size_t count);
  void GrowInput(size_t capacity);

  int public_fd_ = -1;
  int private_fd_ = -1;
  int network_fd_ = -1;
  std::string interface_name_;
  const bool listening_;
  bool adopted_ = false;
  std::unique_ptr<uint8_t[]> in_;
  size_t in_size_ = 0;
  size_t in_capacity_ = 0;
  std::unique_ptr<uint8_t[]> out_;
  size_t out_size_ = 0;
  // Bytes of the output buffer already written.
  size_t out_sent_ = 0;
  size_t out_capacity_ = 0;
  rtc::Thread* const owning_thread_;
  std::unique_ptr<rtc::Socket> wrapped_;
  State state_ = STATE_BINDING;
  rtc::SocketAddress local_address_;
  rtc::SocketAddress remote_address_;
  bool removed_ = false;
  // The error while there is no wrapped socket to hold it.
  int error_ = 0;
};

}  // namespace brevanto

#endif  // NET_WEBSOCKET_ASYNC_WEBSOCKET_H_
