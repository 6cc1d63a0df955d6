#ifndef PLATFORM_RTC_BASE_ASYNC_PACKET_SOCKET_H_
#define PLATFORM_RTC_BASE_ASYNC_PACKET_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rtc_base/sigslot.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"

namespace rtc {

// What a sent packet was, for whoever accounts sent bytes per transport.
enum class PacketInfoProtocolType { kUnknown, kUdp, kTcp, kSsltcp, kTls, kHttps };

struct PacketInfo {
  PacketInfoProtocolType protocol = PacketInfoProtocolType::kUnknown;
  uint16_t network_id = 0;
  size_t packet_size_bytes = 0;
};

// Per-packet options handed down with a send.
struct PacketOptions {
  // Echoed in the sent-packet record and in a batched datagram's send failure; -1 when the
  // caller does not track packets.
  int64_t packet_id = -1;
  // Who sent it, echoed in a batched datagram's send failure; 0 for nobody in particular.
  uint32_t sender_id = 0;
  PacketInfo info_signaled_after_sent;
};

// Raised after a packet left the socket.
struct SentPacket {
  int64_t packet_id = -1;
  int64_t send_time_ms = -1;
  PacketInfo info;
};

// A socket that sends and receives whole packets: datagrams, or frames of a stream. Lives
// on the thread whose socket server services it and raises every signal there.
class AsyncPacketSocket : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  enum State { STATE_CLOSED, STATE_BINDING, STATE_BOUND, STATE_CONNECTING, STATE_CONNECTED };

  AsyncPacketSocket();
  ~AsyncPacketSocket() override;
  AsyncPacketSocket(const AsyncPacketSocket&) = delete;
  AsyncPacketSocket& operator=(const AsyncPacketSocket&) = delete;

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;
  // Bytes accepted, or -1 with GetError().
  virtual int Send(const void* data, size_t size, const PacketOptions& options) = 0;
  virtual int SendTo(const void* data, size_t size, const SocketAddress& addr, const PacketOptions& options) = 0;
  virtual int Close() = 0;
  virtual State GetState() const = 0;
  virtual int GetOption(Socket::Option opt, int* value) = 0;
  virtual int SetOption(Socket::Option opt, int value) = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  // The descriptor underneath, -1 for none.
  virtual int GetFd() const { return -1; }
  // Pauses or resumes reading without losing queued data.
  virtual void SetReadsEnabled(bool enabled) { (void)enabled; }
  // Datagram sockets: sends on the servicing thread are queued and handed to the kernel in
  // batches (Socket::EnableSendBatching); what the sender cannot learn from Send comes by
  // SignalSendResult. False when the socket does not batch.
  virtual bool EnableSendBatching() { return false; }

  // The close notification: every subscriber runs once, in subscription order, with the
  // error that closed the socket. `tag` identifies the subscription for removal.
  void SubscribeCloseEvent(const void* tag, std::function<void(AsyncPacketSocket*, int)> callback);
  void UnsubscribeCloseEvent(const void* tag);

  // (socket, data, size, remote address, packet time in microseconds, -1 for unknown)
  sigslot::signal5<AsyncPacketSocket*, const char*, size_t, const SocketAddress&, const int64_t&,
                   sigslot::single_threaded>
      SignalReadPacket;
  sigslot::signal2<AsyncPacketSocket*, const SentPacket&, sigslot::single_threaded> SignalSentPacket;
  // A send refused with EWOULDBLOCK may be tried again.
  sigslot::signal1<AsyncPacketSocket*, sigslot::single_threaded> SignalReadyToSend;
  sigslot::signal2<AsyncPacketSocket*, const SocketAddress&, sigslot::single_threaded> SignalAddressReady;
  // A client stream socket finished connecting.
  sigslot::signal1<AsyncPacketSocket*, sigslot::single_threaded> SignalConnect;
  // A batched datagram was refused when its batch was flushed (after its Send succeeded), or
  // went out after an earlier refusal of its sender (see DatagramSendResult).
  sigslot::signal2<AsyncPacketSocket*, const DatagramSendResult&, sigslot::single_threaded> SignalSendResult;

 protected:
  void NotifyClosed(int error);
  // Reads false once the socket is destroyed; lets a subclass stop after a signal whose
  // slot deleted it.
  std::shared_ptr<bool> alive_flag() const { return alive_; }

 private:
  struct CloseSubscription {
    const void* tag;
    std::function<void(AsyncPacketSocket*, int)> callback;
  };
  std::vector<CloseSubscription> close_subscriptions_;
  // Cleared by the destructor, so that a close callback may delete the socket.
  std::shared_ptr<bool> alive_;
};

// A listening stream socket: hands every accepted connection to SignalNewConnection, whose
// slot takes ownership of it.
class AsyncListenSocket : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  AsyncListenSocket() = default;
  virtual ~AsyncListenSocket() = default;
  AsyncListenSocket(const AsyncListenSocket&) = delete;
  AsyncListenSocket& operator=(const AsyncListenSocket&) = delete;

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual int GetFd() const { return -1; }

  sigslot::signal2<AsyncListenSocket*, AsyncPacketSocket*, sigslot::single_threaded> SignalNewConnection;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_ASYNC_PACKET_SOCKET_H_
