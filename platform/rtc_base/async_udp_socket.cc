/*
 * Moves datagrams between a Socket it owns and the signals of AsyncPacketSocket. The constructor
 * connects the socket's read, write and send-result events, and everything received or reported
 * afterwards leaves through those handlers. Received data stays in buffers that the next read
 * event overwrites, so a slot must copy what it wants to keep. Sends go straight to the socket
 * and, when accepted, are announced through SignalSentPacket.
 */
#include "rtc_base/async_udp_socket.h"

#include <sys/socket.h>

#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/time_utils.h"

namespace rtc {
namespace {

// Room for the largest datagram the kernel hands over.
constexpr size_t kBufferSize = 64 * 1024;

}  // namespace

// Until release() the unique_ptr owns the socket, so a failed bind also destroys it. The caller
// owns the returned object.
AsyncUDPSocket* AsyncUDPSocket::Create(SocketServer* ss, const SocketAddress& bind_address) {
  std::unique_ptr<Socket> socket(ss->CreateSocket(bind_address.family(), SOCK_DGRAM));
  if (!socket) return nullptr;
  if (socket->Bind(bind_address) < 0) {
    RTC_LOG(LS_ERROR) << "Bind() to " << bind_address.ToSensitiveString() << " failed: errno " << socket->GetError();
    return nullptr;
  }
  return new AsyncUDPSocket(socket.release());
}

AsyncUDPSocket::AsyncUDPSocket(Socket* socket)
    : socket_(socket), buffers_(new char[kBufferSize * kReadBatch]) {
  // Each slot keeps a fixed 64 KiB stretch of the one allocation: slot 3 starts at byte 196608,
  // and the 32 slots cover 2 MiB. The pointers stay valid because buffers_ is never reallocated.
  for (int i = 0; i < kReadBatch; ++i) {
    slots_[i].data = buffers_.get() + static_cast<size_t>(i) * kBufferSize;
    slots_[i].capacity = kBufferSize;
  }
  socket_->SignalReadEvent.connect(this, &AsyncUDPSocket::OnReadEvent);
  socket_->SignalWriteEvent.connect(this, &AsyncUDPSocket::OnWriteEvent);
  socket_->SignalSendResult.connect(this, &AsyncUDPSocket::OnSendResult);
}

AsyncUDPSocket::~AsyncUDPSocket() = default;

SocketAddress AsyncUDPSocket::GetLocalAddress() const { return socket_->GetLocalAddress(); }

SocketAddress AsyncUDPSocket::GetRemoteAddress() const { return socket_->GetRemoteAddress(); }

// Without listeners this returns before reading the clock or copying the packet info. The size
// reported is the payload the caller passed in.
void AsyncUDPSocket::SignalSent(const PacketOptions& options, size_t size) {
  if (SignalSentPacket.is_empty()) return;
  SentPacket sent;
  sent.packet_id = options.packet_id;
  sent.send_time_ms = TimeMillis();
  sent.info = options.info_signaled_after_sent;
  sent.info.packet_size_bytes = size;
  SignalSentPacket(this, sent);
}

int AsyncUDPSocket::Send(const void* data, size_t size, const PacketOptions& options) {
  const int result = socket_->Send(data, size);
  if (result >= 0) SignalSent(options, size);
  return result;
}

int AsyncUDPSocket::SendTo(const void* data, size_t size, const SocketAddress& addr, const PacketOptions& options) {
  // Only the batching path hands on packet_id and sender_id, the tags that tie a later send result
  // to its packet.
  const int result = batching_ ? socket_->SendToTagged(data, size, addr, options.packet_id, options.sender_id)
                               : socket_->SendTo(data, size, addr);
  if (result >= 0) SignalSent(options, size);
  return result;
}

int AsyncUDPSocket::Close() {
  // Set before the socket closes, so GetState reports closed whatever Close returns.
  closed_ = true;
  return socket_->Close();
}

AsyncPacketSocket::State AsyncUDPSocket::GetState() const {
  return closed_ || socket_->GetDescriptor() < 0 ? STATE_CLOSED : STATE_BOUND;
}

int AsyncUDPSocket::GetOption(Socket::Option opt, int* value) { return socket_->GetOption(opt, value); }

int AsyncUDPSocket::SetOption(Socket::Option opt, int value) { return socket_->SetOption(opt, value); }

int AsyncUDPSocket::GetError() const { return socket_->GetError(); }

void AsyncUDPSocket::SetError(int error) { socket_->SetError(error); }

int AsyncUDPSocket::GetFd() const { return socket_->GetDescriptor(); }

void AsyncUDPSocket::SetReadsEnabled(bool enabled) { socket_->SetReadsEnabled(enabled); }

bool AsyncUDPSocket::EnableSendBatching() {
  // The socket may refuse; SendTo then stays on the plain path.
  batching_ = socket_->EnableSendBatching();
  return batching_;
}

void AsyncUDPSocket::OnReadEvent(Socket* socket) {
  const int received = socket->RecvFromBatch(slots_, kReadBatch);
  if (received < 0) {
    // An ICMP error or a spurious wake-up; the next datagram gets its own event.
    if (!IsBlockingError(socket->GetError()))
      RTC_LOG(LS_VERBOSE) << "UDP recv on " << GetLocalAddress().ToSensitiveString() << " failed: errno "
                          << socket->GetError();
    return;
  }
  // A slot may delete this socket.
  const std::shared_ptr<bool> alive = alive_flag();
  const int64_t timestamp = -1;
  // The local copy of the flag outlives this object. If the first of three slots' handlers deletes
  // the socket, the test fails before slots_ is touched again and the other two datagrams are
  // dropped.
  for (int i = 0; i < received && *alive; ++i) {
    SignalReadPacket(this, slots_[i].data, slots_[i].size, slots_[i].from, timestamp);
  }
}

void AsyncUDPSocket::OnWriteEvent(Socket*) { SignalReadyToSend(this); }

void AsyncUDPSocket::OnSendResult(Socket*, const DatagramSendResult& result) { SignalSendResult(this, result); }

}  // namespace rtc
