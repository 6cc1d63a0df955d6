/*
 * Carries packets over a TCP stream, either as raw bytes or as frames with a length in front. On
 * the way out, Send places one packet in out_, Flush hands the socket what it will take, and the
 * write event continues with the rest. On the way in, the read event gathers bytes in in_ and
 * signals once per complete frame, or once per read in raw mode. The listener gives accepted
 * connections its own framing setting, so both ends of a connection must use the same one.
 */
#include "rtc_base/async_tcp_socket.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/time_utils.h"

namespace rtc {
namespace {

// The payload length in two bytes, high byte first; the header itself is not counted in it.
constexpr size_t kFrameHeader = 2;
// Holds one whole frame, so a complete frame always fits before the buffer is full.
constexpr size_t kFramedInputSize = kFrameHeader + AsyncTCPSocket::kMaxFramedPacketSize + 1;
constexpr size_t kRawInputSize = 64 * 1024;

}  // namespace

// A refused TCP_NODELAY is only logged, and coalescing is requested either way.
void SendEachPacketAtOnce(Socket* socket) {
  if (socket->SetOption(Socket::OPT_NODELAY, 1) < 0) {
    RTC_LOG(LS_WARNING) << "Setting TCP_NODELAY failed: errno " << socket->GetError();
  }
  socket->EnableStreamCoalescing();
}

AsyncTCPSocket::AsyncTCPSocket(Socket* socket, bool framing)
    : socket_(socket), framing_(framing), in_(framing ? kFramedInputSize : kRawInputSize) {
  // Reserved up front so that a framed send never has to grow the buffer.
  out_.reserve(framing ? kFrameHeader + kMaxFramedPacketSize : kRawInputSize);
  remote_ = socket_->GetRemoteAddress();
  socket_->SignalConnectEvent.connect(this, &AsyncTCPSocket::OnConnectEvent);
  socket_->SignalReadEvent.connect(this, &AsyncTCPSocket::OnReadEvent);
  socket_->SignalWriteEvent.connect(this, &AsyncTCPSocket::OnWriteEvent);
  socket_->SignalCloseEvent.connect(this, &AsyncTCPSocket::OnCloseEvent);
}

AsyncTCPSocket::~AsyncTCPSocket() = default;

SocketAddress AsyncTCPSocket::GetLocalAddress() const { return socket_->GetLocalAddress(); }

SocketAddress AsyncTCPSocket::GetRemoteAddress() const {
  // Known from the connect call while connecting, from the kernel afterwards.
  SocketAddress remote = socket_->GetRemoteAddress();
  return remote.IsNil() ? remote_ : remote;
}

int AsyncTCPSocket::Send(const void* data, size_t size, const PacketOptions& options) {
  if (framing_ && size > kMaxFramedPacketSize) {
    socket_->SetError(EMSGSIZE);
    return -1;
  }
  // The tail of an earlier packet is still waiting. Only one packet is held at a time, so the new
  // one is refused whole until OnWriteEvent has emptied the buffer.
  if (out_sent_ < out_.size()) {
    socket_->SetError(EWOULDBLOCK);
    return -1;
  }
  if (socket_->GetState() != Socket::CS_CONNECTED) {
    socket_->SetError(ENOTCONN);
    return -1;
  }
  out_.clear();
  out_sent_ = 0;
  if (framing_) {
    // A payload of 300 bytes (0x012C) gets the header 01 2C.
    out_.push_back(static_cast<char>(size >> 8));
    out_.push_back(static_cast<char>(size & 0xFF));
  }
  const char* bytes = static_cast<const char*>(data);
  out_.insert(out_.end(), bytes, bytes + size);
  const int flushed = Flush();
  if (flushed <= 0) {
    // Nothing of the packet left: drop it so that the stream stays aligned on frames.
    const int error = flushed == 0 ? EWOULDBLOCK : socket_->GetError();
    out_.clear();
    out_sent_ = 0;
    socket_->SetError(error);
    return -1;
  }
  if (!SignalSentPacket.is_empty()) {
    SentPacket sent;
    sent.packet_id = options.packet_id;
    sent.send_time_ms = TimeMillis();
    sent.info = options.info_signaled_after_sent;
    // The payload size alone; the two header bytes of a frame are not included.
    sent.info.packet_size_bytes = size;
    SignalSentPacket(this, sent);
  }
  // The full size is reported even if the socket took only part. The rest stays in out_, so the
  // caller must not send the packet again.
  return static_cast<int>(size);
}

int AsyncTCPSocket::SendTo(const void* data, size_t size, const SocketAddress&, const PacketOptions& options) {
  return Send(data, size, options);
}

// Returns the bytes written now, 0 when the socket would block before taking any, or a negative
// value for another error. An error after some progress is not reported here; the next call meets
// it. If 800 of 1202 bytes go out before the socket blocks, the result is 800 and the next call
// starts at offset 800.
int AsyncTCPSocket::Flush() {
  int written = 0;
  while (out_sent_ < out_.size()) {
    const int n = socket_->Send(out_.data() + out_sent_, out_.size() - out_sent_);
    if (n <= 0) {
      if (written > 0) break;
      return n < 0 && IsBlockingError(socket_->GetError()) ? 0 : n;
    }
    out_sent_ += static_cast<size_t>(n);
    written += n;
  }
  if (out_sent_ >= out_.size()) {
    out_.clear();
    out_sent_ = 0;
  }
  return written;
}

// Unsent bytes are dropped. `closed_` is never reset here, and GetState checks it first, so the
// state reads closed whatever the inner socket reports.
int AsyncTCPSocket::Close() {
  closed_ = true;
  out_.clear();
  out_sent_ = 0;
  return socket_->Close();
}

AsyncPacketSocket::State AsyncTCPSocket::GetState() const {
  if (closed_) return STATE_CLOSED;
  switch (socket_->GetState()) {
    case Socket::CS_CONNECTING:
      return STATE_CONNECTING;
    case Socket::CS_CONNECTED:
      return STATE_CONNECTED;
    case Socket::CS_CLOSED:
      break;
  }
  return STATE_CLOSED;
}

int AsyncTCPSocket::GetOption(Socket::Option opt, int* value) { return socket_->GetOption(opt, value); }

int AsyncTCPSocket::SetOption(Socket::Option opt, int value) { return socket_->SetOption(opt, value); }

int AsyncTCPSocket::GetError() const { return socket_->GetError(); }

void AsyncTCPSocket::SetError(int error) { socket_->SetError(error); }

int AsyncTCPSocket::GetFd() const { return socket_->GetDescriptor(); }

void AsyncTCPSocket::SetReadsEnabled(bool enabled) { socket_->SetReadsEnabled(enabled); }

void AsyncTCPSocket::OnConnectEvent(Socket*) {
  remote_ = socket_->GetRemoteAddress();
  SignalConnect(this);
}

void AsyncTCPSocket::OnReadEvent(Socket* socket) {
  // Appends behind the partial frame left by the last read. In raw mode in_size_ stays 0, so each
  // read starts at the front of the buffer.
  const int received = socket->Recv(in_.data() + in_size_, in_.size() - in_size_, nullptr);
  if (received <= 0) {
    if (received < 0 && !IsBlockingError(socket->GetError()))
      RTC_LOG(LS_VERBOSE) << "TCP recv failed: errno " << socket->GetError();
    return;
  }
  const int64_t packet_time = -1;
  if (!framing_) {
    SignalReadPacket(this, in_.data(), static_cast<size_t>(received), remote_, packet_time);
    return;
  }
  in_size_ += static_cast<size_t>(received);
  // A slot may delete this socket; nothing is touched after that.
  std::shared_ptr<bool> alive = alive_flag();
  size_t offset = 0;
  while (in_size_ - offset >= kFrameHeader) {
    // The casts matter where char is signed: a byte such as 0x90 would otherwise turn negative and
    // spoil the length.
    const size_t length = (static_cast<uint8_t>(in_[offset]) << 8) | static_cast<uint8_t>(in_[offset + 1]);
    // Waits for the rest of the frame. With 500 bytes buffered and a first frame of 300, 302 are
    // consumed; if the second frame also announces 300, the remaining 198 bytes are kept for the
    // next read.
    if (in_size_ - offset < kFrameHeader + length) break;
    // The data points into in_, so a slot must copy what it wants to keep. A frame of length 0 is
    // signalled as an empty packet.
    SignalReadPacket(this, in_.data() + offset + kFrameHeader, length, remote_, packet_time);
    if (!*alive) return;
    offset += kFrameHeader + length;
  }
  if (offset > 0) {
    // Moves the partial frame to the front, which frees room for its remainder. The two ranges can
    // overlap, hence memmove. It runs once after the loop, not after each frame.
    std::memmove(in_.data(), in_.data() + offset, in_size_ - offset);
    in_size_ -= offset;
  }
}

// Readiness is signalled only once out_ is empty, because Send would refuse a packet before that.
// A failed flush ends here without the signal.
void AsyncTCPSocket::OnWriteEvent(Socket*) {
  if (out_sent_ < out_.size()) {
    if (Flush() < 0) return;
    if (out_sent_ < out_.size()) return;
  }
  SignalReadyToSend(this);
}

void AsyncTCPSocket::OnCloseEvent(Socket*, int error) { NotifyClosed(error); }

AsyncTcpListenSocket::AsyncTcpListenSocket(Socket* socket, bool framing) : socket_(socket), framing_(framing) {
  socket_->SignalReadEvent.connect(this, &AsyncTcpListenSocket::OnReadEvent);
}

AsyncTcpListenSocket::~AsyncTcpListenSocket() = default;

SocketAddress AsyncTcpListenSocket::GetLocalAddress() const { return socket_->GetLocalAddress(); }

int AsyncTcpListenSocket::GetFd() const { return socket_->GetDescriptor(); }

// Takes one connection per read event. A would-block result is no failure and passes without a log
// line.
void AsyncTcpListenSocket::OnReadEvent(Socket* socket) {
  SocketAddress remote;
  Socket* accepted = socket->Accept(&remote);
  if (!accepted) {
    if (!IsBlockingError(socket->GetError())) RTC_LOG(LS_WARNING) << "TCP accept failed: errno " << socket->GetError();
    return;
  }
  // Set before the connection is handed on, so the options are requested before a slot can send
  // its first packet.
  SendEachPacketAtOnce(accepted);
  SignalNewConnection(this, new AsyncTCPSocket(accepted, framing_));
}

}  // namespace rtc
