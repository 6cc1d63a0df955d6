/*
 * Carries length-prefixed packets between an engine thread and the WebSocket client manager's
 * thread over a local stream socket pair. The constructor only creates the pair;
 * InitializeWrappedSocket must follow on the owning thread before packets can move, since it makes
 * the wrapper that Send, the read loop and the write handler use. Outgoing packets are framed into
 * one buffer and flushed, with write events finishing a partial write. Incoming bytes collect in a
 * second buffer until whole frames can be signalled. Connection progress comes in separately as
 * posted messages that drive the state, while Close detaches from the manager before it releases
 * the descriptors.
 */
#include "net/websocket/async_websocket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net/websocket/base_websocket_manager.h"
#include "net/websocket/websocket_client_manager.h"
#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"

namespace brevanto {
namespace {

constexpr size_t kFrameHeader = 2;
constexpr size_t kMinInputCapacity = 128;
// A whole frame of the largest packet, plus one byte.
constexpr size_t kMaxInputCapacity = kFrameHeader + AsyncWebSocket::kMaxPacketSize + 1;
// Reads per read event before the loop lets other sockets go.
constexpr int kMaxReadsPerEvent = 64;

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

AsyncWebSocket::AsyncWebSocket(const rtc::SocketAddress& local_address, const std::string& interface_name,
                               uint16_t port, bool listening)
    : AsyncWebSocket(local_address, rtc::SocketAddress(), interface_name, port, listening) {}

AsyncWebSocket::AsyncWebSocket(const rtc::SocketAddress& local_address, const rtc::SocketAddress& remote_address,
                               const std::string& interface_name, uint16_t port, bool listening)
    : listening_(listening),
      owning_thread_(rtc::Thread::Current()),
      local_address_(local_address),
      remote_address_(remote_address) {
  local_address_.SetPort(port);
  int fds[2];
  // On failure both descriptors stay -1, so wrapping does nothing and Send answers -1 with
  // ENOTCONN.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    RTC_LOG(LS_ERROR) << "socketpair failed: " << std::strerror(errno);
    return;
  }
  for (int fd : fds) {
    const int size = kLocalBufferSize;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // Both ends are non-blocking, so a full or empty pair yields a would-block error instead of
    // stalling the engine's or the manager's thread.
    SetNonBlocking(fd);
  }
  {
    rtc::CritScope lock(BaseWebSocketManager::GetCriticalSection());
    private_fd_ = fds[0];
  }
  public_fd_ = fds[1];
  interface_name_ = interface_name;
  if (!listening_ && in_capacity_ < kMinInputCapacity) GrowInput(kMinInputCapacity);
}

// Close comes before Clear: once the manager has let go of this socket it posts nothing more, so
// Clear removes the last queued messages. In the other order a message could arrive after the
// Clear and reach a deleted handler.
AsyncWebSocket::~AsyncWebSocket() {
  RTC_LOG(LS_VERBOSE) << "Destroyed";
  if (!listening_) Close();
  if (owning_thread_) owning_thread_->Clear(this);
}

void AsyncWebSocket::InitializeWrappedSocket() { WrapPublicFd(); }

void AsyncWebSocket::WrapPublicFd() {
  if (public_fd_ < 0) return;
  // WrapSocket exists only on PhysicalSocketServer, so a thread with another kind of socket server
  // leaves the socket unwrapped.
  auto* server = owning_thread_ ? dynamic_cast<rtc::PhysicalSocketServer*>(owning_thread_->socketserver()) : nullptr;
  if (!server) {
    RTC_LOG(LS_ERROR) << "Failed to get socket server for read thread "
                      << (owning_thread_ ? owning_thread_->name() : std::string("(none)"));
    return;
  }
  wrapped_.reset(server->WrapSocket(public_fd_));
  if (!wrapped_) {
    RTC_LOG(LS_ERROR) << "Failed to wrap socket with fd " << public_fd_;
    return;
  }
  wrapped_->SignalReadEvent.connect(this, &AsyncWebSocket::OnReadEvent);
  wrapped_->SignalWriteEvent.connect(this, &AsyncWebSocket::OnWriteEvent);
}

// Returns the full packet size as soon as any byte of the frame went out, because OnWriteEvent
// delivers the rest from the output buffer. On -1 nothing was queued, and GetError tells a blocked
// socket from a packet that is too large or a real failure.
int AsyncWebSocket::Send(const void* data, size_t size, const rtc::PacketOptions&) {
  if (!wrapped_) {
    RTC_LOG(LS_ERROR) << "Wrapped socket is null, unable to send";
    error_ = ENOTCONN;
    return -1;
  }
  if (size > kMaxPacketSize) {
    wrapped_->SetError(EMSGSIZE);
    return -1;
  }
  if (out_sent_ < out_size_) {
    // One packet at a time: the caller waits for ready-to-send.
    wrapped_->SetError(EWOULDBLOCK);
    return -1;
  }
  // Big-endian length: a 300-byte packet gets the header 0x01 0x2C.
  const uint8_t header[kFrameHeader] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF)};
  out_size_ = 0;
  out_sent_ = 0;
  AppendToOutBuffer(header, kFrameHeader);
  AppendToOutBuffer(static_cast<const uint8_t*>(data), size);
  const int flushed = FlushOutBuffer();
  if (flushed > 0) return static_cast<int>(size);
  // Nothing of the packet went out: drop it so that the stream stays aligned on frames.
  const int error = wrapped_->GetError();
  // A flush result of 0 means the socket took nothing, which callers see as EWOULDBLOCK; other
  // errors pass through unchanged.
  wrapped_->SetError(flushed == 0 || rtc::IsBlockingError(error) ? EWOULDBLOCK : error);
  out_size_ = 0;
  out_sent_ = 0;
  return flushed < 0 ? flushed : -1;
}

int AsyncWebSocket::SendTo(const void* data, size_t size, const rtc::SocketAddress&,
                           const rtc::PacketOptions& options) {
  return Send(data, size, options);
}

void AsyncWebSocket::AppendToOutBuffer(const uint8_t* data, size_t count) {
  const size_t needed = out_size_ + count;
  if (needed > out_capacity_) {
    // Grows by half, or to the exact need if that is more. With an empty buffer, a 1000-byte
    // packet first makes 2 bytes for the header, then 1002; a later 1200-byte packet needs 1202
    // and gets 1503.
    const size_t capacity = std::max(needed, out_capacity_ + out_capacity_ / 2);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (out_size_ > 0) std::memcpy(grown.get(), out_.get(), out_size_);
    out_ = std::move(grown);
    out_capacity_ = capacity;
  }
  if (count > 0) std::memcpy(out_.get() + out_size_, data, count);
  out_size_ = needed;
}

// Answers the bytes written in this call, 0 when the socket would block before taking any, or a
// negative value on error. Once some bytes have gone, a later failure in the same call is not
// reported: the count is returned and the remainder stays buffered for the next write event.
int AsyncWebSocket::FlushOutBuffer() {
  if (!wrapped_) {
    RTC_LOG(LS_ERROR) << "Wrapped socket is null, unable to flush buffer";
    return -1;
  }
  // Writes until everything went or the socket would block; a blocked write is what arms the
  // write event that finishes the packet.
  int written = 0;
  while (out_sent_ < out_size_) {
    const int n = wrapped_->Send(out_.get() + out_sent_, out_size_ - out_sent_);
    if (n <= 0) {
      if (written > 0) break;
      return n < 0 && rtc::IsBlockingError(wrapped_->GetError()) ? 0 : n;
    }
    if (static_cast<size_t>(n) > out_size_ - out_sent_) {
      RTC_LOG(LS_ERROR) << "Send Data Not Reached";
      return -1;
    }
    out_sent_ += static_cast<size_t>(n);
    written += n;
  }
  if (out_sent_ >= out_size_) {
    out_size_ = 0;
    out_sent_ = 0;
  }
  return written;
}

// Ready-to-send is raised only with an empty output buffer, since Send would refuse a packet while
// an older one is still partly unsent.
void AsyncWebSocket::OnWriteEvent(rtc::Socket*) {
  if (out_sent_ < out_size_) {
    if (FlushOutBuffer() < 0) return;
    if (out_sent_ < out_size_) return;
  }
  SignalReadyToSend(this);
}

void AsyncWebSocket::GrowInput(size_t capacity) {
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
  if (in_size_ > 0) std::memcpy(grown.get(), in_.get(), in_size_);
  in_ = std::move(grown);
  in_capacity_ = capacity;
}

void AsyncWebSocket::OnReadEvent(rtc::Socket*) {
  if (!wrapped_) return;
  // This copy of the shared flag outlives the socket, so it can still be read after a slot has
  // deleted the object.
  std::shared_ptr<bool> alive = alive_flag();
  for (int reads = 0; reads < kMaxReadsPerEvent; ++reads) {
    // Capacity doubles from 128 up to 65536 and is then capped at 65538. An incomplete frame left
    // by ProcessInput is at most 65536 bytes, so even at the cap Recv is offered at least 2 bytes.
    if (in_capacity_ < kMaxInputCapacity && in_capacity_ - in_size_ < kMinInputCapacity)
      GrowInput(std::min(in_capacity_ * 2, kMaxInputCapacity));
    const size_t free_space = in_capacity_ - in_size_;
    const int received = wrapped_->Recv(in_.get() + in_size_, free_space, nullptr);
    if (received < 0) {
      const int error = wrapped_->GetError();
      if (!rtc::IsBlockingError(error) && error != EINPROGRESS) RTC_LOG(LS_ERROR) << "Recv() returned error: " << error;
      return;
    }
    if (received == 0) return;
    in_size_ += static_cast<size_t>(received);
    const size_t left = ProcessInput(in_.get(), in_size_);
    if (!*alive) return;
    if (left > in_size_) {
      RTC_LOG(LS_ERROR) << "input buffer overflow";
      in_size_ = 0;
    } else {
      in_size_ = left;
    }
    // A read that did not fill the space has drained the socket for now, so another Recv would
    // most likely just block.
    if (static_cast<size_t>(received) < free_space) return;
  }
}

// For example, take 10 buffered bytes whose first frame has length 3. It uses 5 bytes and is
// signalled; if the next header says 6, that frame needs 8 bytes but only 5 are there, so those 5
// move to the front and 5 is returned.
size_t AsyncWebSocket::ProcessInput(uint8_t* data, size_t count) {
  std::shared_ptr<bool> alive = alive_flag();
  size_t offset = 0;
  while (count - offset >= kFrameHeader) {
    const size_t length = (static_cast<size_t>(data[offset]) << 8) | data[offset + 1];
    if (count - offset < kFrameHeader + length) break;
    // The packet pointer leads into the input buffer and holds only during the signal, as the
    // bytes are moved or overwritten afterwards. A slot that keeps the packet must copy it.
    SignalReadPacket(this, reinterpret_cast<const char*>(data + offset + kFrameHeader), length, remote_address_, 0);
    if (!*alive) return 0;
    offset += kFrameHeader + length;
  }
  const size_t left = count - offset;
  if (offset > 0 && left > 0) std::memmove(data, data + offset, left);
  return left;
}

// Can be called again: closed descriptors are set to -1, so a second call finds nothing to do.
int AsyncWebSocket::Close() {
  rtc::RecursiveCriticalSection* lock = BaseWebSocketManager::GetCriticalSection();
  int private_fd;
  {
    rtc::CritScope scope(lock);
    private_fd = private_fd_;
  }
  if (private_fd > 0) {
    {
      // The lock is recursive, so RemoveConnection can take it again here. Holding it across the
      // check and the call keeps the manager from removing the same connection in between;
      // removed_ is also set by the manager when it ends the connection itself.
      rtc::CritScope scope(lock);
      if (!removed_) {
        if (WebSocketClientManager* manager = WebSocketClientManager::existingInstance())
          manager->RemoveConnection(private_fd, true);
        removed_ = true;
      }
    }
    // By now the manager no longer refers to this socket, so AdoptConnection fails for it and
    // adopted_ cannot change any more. That settles which side closes the private descriptor.
    rtc::CritScope scope(lock);
    if (private_fd_ > 0) {
      // An adopted descriptor belongs to the library, which closes it with the connection.
      if (!adopted_) {
        RTC_LOG(LS_INFO) << "LWS asyncwebsocket close private fd: " << private_fd_;
        BaseWebSocketManager::CloseFd(private_fd_);
      }
      private_fd_ = -1;
    }
  }
  if (public_fd_ > 0) {
    RTC_LOG(LS_INFO) << "LWS asyncwebsocket close public fd: " << public_fd_;
    // The wrapper closes the descriptor it was given; a direct close is only for a socket that was
    // never wrapped, as doing both would close the number twice.
    if (wrapped_) {
      wrapped_->Close();
      wrapped_.reset();
    } else {
      close(public_fd_);
    }
    public_fd_ = -1;
  }
  return 0;
}

int AsyncWebSocket::GetOption(rtc::Socket::Option, int*) { return 0; }

int AsyncWebSocket::SetOption(rtc::Socket::Option, int) { return 0; }

int AsyncWebSocket::GetError() const { return wrapped_ ? wrapped_->GetError() : error_; }

void AsyncWebSocket::SetError(int error) {
  if (wrapped_) {
    wrapped_->SetError(error);
  } else {
    error_ = error;
  }
}

int AsyncWebSocket::GetPrivateFd() const {
  rtc::CritScope lock(BaseWebSocketManager::GetCriticalSection());
  return private_fd_;
}

int AsyncWebSocket::GetNetworkFd() const {
  rtc::CritScope lock(BaseWebSocketManager::GetCriticalSection());
  return network_fd_;
}

void AsyncWebSocket::SetNetworkFd(int fd) {
  rtc::CritScope lock(BaseWebSocketManager::GetCriticalSection());
  network_fd_ = fd;
}

void AsyncWebSocket::SetAdopted(bool adopted) {
  rtc::CritScope lock(BaseWebSocketManager::GetCriticalSection());
  // Once Close has set the private descriptor to -1, the ownership decision has been made and a
  // late adoption is ignored.
  if (private_fd_ != -1) adopted_ = adopted;
}

bool AsyncWebSocket::IsAdopted() const {
  rtc::CritScope lock(BaseWebSocketManager::GetCriticalSection());
  return adopted_;
}

void AsyncWebSocket::SetRemoved() {
  rtc::CritScope lock(BaseWebSocketManager::GetCriticalSection());
  removed_ = true;
}

// Called from the manager's thread as well. Without an owning thread there is no queue to take the
// data, so it is deleted here.
void AsyncWebSocket::PostMessage(uint32_t message_id, rtc::MessageData* data) {
  if (!owning_thread_) {
    delete data;
    return;
  }
  owning_thread_->Post(webrtc::Location("PostMessage", __FILE__, __LINE__), this, message_id, data);
}

// Runs on the owning thread. STATE_CLOSED is final: messages handled after it change no state and
// raise no signal.
void AsyncWebSocket::OnMessage(rtc::Message* msg) {
  if (state_ == STATE_CLOSED) {
    RTC_LOG(LS_INFO) << "State is closed, not listening to messages";
    return;
  }
  switch (msg->message_id) {
    case MSG_WS_INITIALIZING:
      RTC_LOG(LS_INFO) << "LWS MSG_WS_INITIALIZING";
      state_ = STATE_BOUND;
      break;
    case MSG_WS_CONNECTING:
      RTC_LOG(LS_INFO) << "LWS MSG_WS_CONNECTING";
      state_ = STATE_CONNECTING;
      break;
    case MSG_WS_CONNECTED:
      RTC_LOG(LS_INFO) << "LWS MSG_WS_CONNECTED " << interface_name_;
      state_ = STATE_CONNECTED;
      SignalConnect(this);
      break;
    case MSG_WS_CLOSE: {
      RTC_LOG(LS_INFO) << "LWS MSG_WS_CLOSE " << GetPrivateFd();
      // Closed before anyone hears of it: a subscriber may delete the socket.
      state_ = STATE_CLOSED;
      // Drops messages still queued, and must precede NotifyClosed because the socket may no
      // longer exist when that returns.
      if (owning_thread_) owning_thread_->Clear(this);
      NotifyClosed(0);
      break;
    }
    default:
      RTC_LOG(LS_WARNING) << "Unknown Message ID";
      break;
  }
}

}  // namespace brevanto
