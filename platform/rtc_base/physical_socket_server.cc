#include "rtc_base/physical_socket_server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace rtc {
namespace {

constexpr uint64_t kWakeUpKey = 0;
constexpr int kMaxEventsPerWait = 128;
// Datagrams queued longer than this go out between two messages of a busy loop.
constexpr int64_t kMaxSendQueueAgeNs = 250 * 1000;
// A stream write that follows the last within this long joins it in full segments; a partial
// segment goes out once no write has followed it for this long. A busy tunnel connection
// writes a burst every 2-5 ms, as its acknowledgements come back.
constexpr int64_t kStreamHoldNs = 5 * 1000 * 1000;
// How long a closing socket waits, in all, for room for what it still has queued.
constexpr int kCloseDrainWaitMs = 200;
// The most datagrams one batched read takes.
constexpr int kMaxBatchedReads = 64;
// The most stream bytes a coalescing socket gathers before it hands them to the kernel.
constexpr size_t kStreamGatherSize = 128 * 1024;

PhysicalSocket::SendMessagesFunction g_send_messages = nullptr;
std::atomic<bool> g_send_batching_off{false};
std::atomic<bool> g_segmented_sends{true};

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
// A segmented send carries at most this many datagrams and payload bytes (within what one IP
// packet may carry, which the kernel asks of the whole run).
constexpr size_t kMaxSegmentsPerSend = 64;
constexpr size_t kMaxSegmentedBytes = 60000;

// Errors with which a kernel or a device refuses segmented sends on a socket for good (no
// support, or no checksum offload on the route); the socket's datagrams then go one by one.
// Others (a run longer than the route's MTU, a refused destination) hold for that send only.
bool RefusesSegmentation(int error) { return error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP; }

int SendMessages(int fd, mmsghdr* messages, unsigned count, int flags) {
  return g_send_messages ? g_send_messages(fd, messages, count, flags) : ::sendmmsg(fd, messages, count, flags);
}

// False once the kernel refused epoll_pwait2 (older than 5.11, or filtered): waits then round
// up to whole milliseconds.
std::atomic<bool> g_fine_epoll_wait{true};

// epoll_wait with a timeout in microseconds (kForever: none). A wait of less than a whole
// millisecond sleeps in the kernel for just that long rather than for the next millisecond.
int EpollWaitMicros(int epoll_fd, epoll_event* events, int max_events, int64_t us) {
  if (us == SocketServer::kForever) return epoll_wait(epoll_fd, events, max_events, -1);
  us = std::max<int64_t>(us, 0);
  if (us % kNumMicrosecsPerMillisec != 0 && g_fine_epoll_wait.load(std::memory_order_relaxed)) {
    const timespec timeout{static_cast<time_t>(us / kNumMicrosecsPerSec),
                           static_cast<long>(us % kNumMicrosecsPerSec * kNumNanosecsPerMicrosec)};
    const int n = epoll_pwait2(epoll_fd, events, max_events, &timeout, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    g_fine_epoll_wait.store(false, std::memory_order_relaxed);
  }
  const int64_t ms = (us + kNumMicrosecsPerMillisec - 1) / kNumMicrosecsPerMillisec;
  return epoll_wait(epoll_fd, events, max_events, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

bool IsBlockingError(int e) { return e == EWOULDBLOCK || e == EAGAIN || e == EINPROGRESS; }

bool Socket::IsBlocking() const { return IsBlockingError(GetError()); }

int Socket::RecvFromBatch(DatagramSlot* slots, int count) {
  if (count < 1) return 0;
  const int received = RecvFrom(slots[0].data, slots[0].capacity, &slots[0].from, nullptr);
  if (received < 0) return -1;
  slots[0].size = static_cast<size_t>(received);
  slots[0].truncated = false;
  return 1;
}

// ---------------------------------------------------------------------------------------
// PhysicalSocket's send batch

// Datagrams queued for one sendmmsg, in order, their bytes in one arena. Made at the first
// batched send and kept: no allocation per datagram.
struct PhysicalSocket::SendBatch {
  static constexpr size_t kMaxDatagrams = 64;
  static constexpr size_t kArenaSize = 256 * 1024;

  SendBatch() : arena(new uint8_t[kArenaSize]) { results.reserve(kMaxDatagrams); }

  size_t queued() const { return count - head; }
  void Clear() { head = count = used = 0; }

  // Fills `wire` with the messages that send the datagrams from `head` on. With `segment`,
  // consecutive datagrams to one address that are all as long as the first, but for the
  // last, which may be shorter, form one message that the kernel cuts into them (UDP
  // segmentation offload): it walks its stack once for the run instead of once per datagram.
  // Returns the number of messages; run_end[m] is the datagram after message m.
  size_t BuildMessages(bool segment) {
    size_t messages = 0;
    for (size_t i = head; i < count; ++messages) {
      const size_t size = iovs[i].iov_len;
      size_t end = i + 1;
      if (segment && size != 0) {
        size_t bytes = size;
        const socklen_t name_length = msgs[i].msg_hdr.msg_namelen;
        while (end < count && end - i < kMaxSegmentsPerSend && iovs[end - 1].iov_len == size &&
               iovs[end].iov_len != 0 && iovs[end].iov_len <= size && bytes + iovs[end].iov_len <= kMaxSegmentedBytes &&
               msgs[end].msg_hdr.msg_namelen == name_length &&
               std::memcmp(&names[end], &names[i], name_length) == 0) {
          bytes += iovs[end].iov_len;
          ++end;
        }
      }
      if (end - i == 1) {
        wire[messages] = msgs[i];
      } else {
        msghdr& header = wire[messages].msg_hdr;
        header = msgs[i].msg_hdr;
        header.msg_iov = &iovs[i];
        header.msg_iovlen = end - i;
        header.msg_control = controls[messages];
        header.msg_controllen = sizeof(controls[messages]);
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment_size = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(control), &segment_size, sizeof(segment_size));
      }
      run_end[messages] = end;
      i = end;
    }
    return messages;
  }

  std::unique_ptr<uint8_t[]> arena;
  size_t used = 0;
  // Datagrams [head, count) wait; those before head went out or were refused.
  size_t head = 0;
  size_t count = 0;
  mmsghdr msgs[kMaxDatagrams];
  iovec iovs[kMaxDatagrams];
  sockaddr_storage names[kMaxDatagrams];
  int64_t packet_ids[kMaxDatagrams];
  uint32_t sender_ids[kMaxDatagrams];
  // Results not yet reported: a flush inside a send call reports nothing, as the sender may
  // be in the middle of its own bookkeeping.
  std::vector<DatagramSendResult> results;
  // Senders with a refusal after which none of their datagrams went out yet.
  std::vector<uint32_t> recovering;
  // The messages of one flush (BuildMessages).
  mmsghdr wire[kMaxDatagrams];
  size_t run_end[kMaxDatagrams];
  alignas(cmsghdr) uint8_t controls[kMaxDatagrams][CMSG_SPACE(sizeof(uint16_t))];
  // Off once the kernel refused a segmented send.
  bool segmenting = g_segmented_sends.load(std::memory_order_relaxed);
  // The socket buffer was full: nothing more is queued until the socket is writable.
  bool blocked = false;
  // That stretch of blocking has been reported once already.
  bool blocked_reported = false;
};

// The bytes a coalescing stream gathered, [head, tail) not yet written. Made with the
// coalescing and kept: no allocation per write.
struct PhysicalSocket::StreamOut {
  StreamOut() : bytes(new char[kStreamGatherSize]) {}
  size_t pending() const { return tail - head; }
  void Clear() { head = tail = 0; }

  std::unique_ptr<char[]> bytes;
  size_t head = 0;
  size_t tail = 0;
  // The socket buffer was full: nothing more is gathered until the socket is writable.
  bool blocked = false;
  // A write the kernel failed: bytes were lost, so the stream is broken and every later
  // send fails with this error.
  int error = 0;
};

// ---------------------------------------------------------------------------------------
// PhysicalSocket

PhysicalSocket::PhysicalSocket(PhysicalSocketServer* ss, int fd, int type, ConnState state)
    : ss_(ss), fd_(fd), type_(type), state_(state) {
  SetNonBlocking(fd_);
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) family_ = addr.ss_family;
  int accepting = 0;
  socklen_t optlen = sizeof(accepting);
  if (type_ == SOCK_STREAM && getsockopt(fd_, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optlen) == 0)
    listening_ = accepting != 0;
  key_ = ss_->Add(this);
  UpdateEvents();
}

PhysicalSocket::~PhysicalSocket() { Close(); }

uint32_t PhysicalSocket::WantedEvents() const {
  if (fd_ < 0) return 0;
  // An unconnected stream socket reports EPOLLHUP at once, so it is only watched once it
  // connects or listens.
  bool active = type_ != SOCK_STREAM || listening_ || state_ != CS_CLOSED;
  if (!active || eof_seen_) return 0;
  uint32_t events = 0;
  if (reads_enabled_ && state_ != CS_CONNECTING) events |= EPOLLIN;
  // A paused stream hears of the peer's end only once reads resume and its data was read.
  if (type_ == SOCK_STREAM && !listening_ && reads_enabled_) events |= EPOLLRDHUP;
  if (state_ == CS_CONNECTING || write_wanted_) events |= EPOLLOUT;
  return events;
}

void PhysicalSocket::UpdateEvents() {
  uint32_t wanted = WantedEvents();
  if (wanted == registered_events_) return;
  ss_->Modify(this, wanted);
  registered_events_ = wanted;
}

void PhysicalSocket::SetReadsEnabled(bool enabled) {
  reads_enabled_ = enabled;
  UpdateEvents();
}

SocketAddress PhysicalSocket::GetLocalAddress() const {
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  SocketAddress result;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    SocketAddressFromSockAddrStorage(addr, &result);
  return result;
}

SocketAddress PhysicalSocket::GetRemoteAddress() const {
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  SocketAddress result;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    SocketAddressFromSockAddrStorage(addr, &result);
  return result;
}

int PhysicalSocket::TranslateResult(ssize_t result) {
  if (result < 0) {
    error_ = errno;
    return -1;
  }
  return static_cast<int>(result);
}

int PhysicalSocket::FinishRecv(ssize_t received, size_t cb) {
  if (received == 0 && cb != 0 && type_ == SOCK_STREAM) {
    // Orderly shutdown by the peer: report it once as a close after the read signal.
    eof_seen_ = true;
    UpdateEvents();
    error_ = EWOULDBLOCK;
    return -1;
  }
  return TranslateResult(received);
}

int PhysicalSocket::Bind(const SocketAddress& addr) {
  sockaddr_storage saddr;
  size_t len = addr.ToSockAddrStorage(&saddr);
  if (len == 0) {
    error_ = EINVAL;
    return -1;
  }
  return TranslateResult(::bind(fd_, reinterpret_cast<sockaddr*>(&saddr), static_cast<socklen_t>(len)));
}

int PhysicalSocket::Connect(const SocketAddress& addr) {
  if (state_ != CS_CLOSED) {
    error_ = EALREADY;
    return -1;
  }
  sockaddr_storage saddr;
  size_t len = addr.ToSockAddrStorage(&saddr);
  if (len == 0) {
    error_ = EINVAL;
    return -1;
  }
  int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&saddr), static_cast<socklen_t>(len));
  if (rc == 0) {
    state_ = CS_CONNECTED;
  } else if (errno == EINPROGRESS) {
    state_ = CS_CONNECTING;
  } else {
    error_ = errno;
    return -1;
  }
  UpdateEvents();
  return 0;
}

bool PhysicalSocket::NoteStreamWrite(size_t bytes) {
  if (!cork_ || fd_ < 0 || !ss_->IsServiceThread()) return false;
  if (cork_->segment == 0 && state_ == CS_CONNECTED) {
    int segment = 0;
    socklen_t length = sizeof(segment);
    if (getsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, &length) == 0 && segment > 0)
      cork_->segment = static_cast<size_t>(segment);
  }
  // A write that fills no segment costs one whether it waits or not: it leaves at once (an
  // acknowledgement, say, that a held tail would delay), with what the kernel held.
  if (bytes < cork_->segment) return cork_->corked;
  const int64_t now = SystemTimeNanos();
  // A write that follows the last closely joins it: what does not fill a segment waits for
  // the next write, or for the release once the stream pauses. A write of a segment or more
  // completes any partial segment held before it, so what the kernel holds is always the last
  // write's own tail: the hold runs from the last write, and a steady stream leaves in full
  // segments.
  if (!cork_->corked && cork_->last_write_ns != 0 && now - cork_->last_write_ns < kStreamHoldNs) {
    SetCorked(true);
    ss_->NoteCorkedStream(this);
  }
  cork_->last_write_ns = now;
  return false;
}

int PhysicalSocket::Send(const void* pv, size_t cb) {
  if (stream_out_ && fd_ >= 0 && ss_->IsServiceThread()) {
    StreamOut& out = *stream_out_;
    // A loop turn's writes go to the kernel together: one system call for many records.
    if (state_ == CS_CONNECTED || out.pending() != 0 || out.error != 0) {
      if (!out.blocked && cb > kStreamGatherSize - out.tail) FlushStream();
      if (out.error != 0 || out.blocked) {
        error_ = out.error != 0 ? out.error : EWOULDBLOCK;
        return -1;
      }
      if (cb <= kStreamGatherSize - out.tail) {
        if (cb != 0) std::memcpy(out.bytes.get() + out.tail, pv, cb);
        out.tail += cb;
        ss_->NoteSendWork(this);
        return static_cast<int>(cb);
      }
      // Larger than the whole buffer, which is empty now: it goes at once.
    }
  }
  const bool release = NoteStreamWrite(cb);
  ssize_t sent = ::send(fd_, pv, cb, MSG_NOSIGNAL);
  int result = TranslateResult(sent);
  if (release) SetCorked(false);
  if (result < 0 && IsBlockingError(error_)) {
    write_wanted_ = true;
    UpdateEvents();
  }
  return result;
}

int PhysicalSocket::SendTo(const void* pv, size_t cb, const SocketAddress& addr) {
  return SendToTagged(pv, cb, addr, -1, 0);
}

bool PhysicalSocket::EnableSendBatching() {
  if (type_ != SOCK_DGRAM || fd_ < 0 || g_send_batching_off.load(std::memory_order_relaxed)) return false;
  if (!batch_) batch_ = std::make_unique<SendBatch>();
  return true;
}

bool PhysicalSocket::EnableStreamCoalescing() {
  if (type_ != SOCK_STREAM || fd_ < 0) return false;
  if (!cork_) cork_ = std::make_unique<StreamCork>();
  if (!stream_out_) stream_out_ = std::make_unique<StreamOut>();
  return true;
}

void PhysicalSocket::FlushStream() {
  if (!stream_out_) return;
  StreamOut& out = *stream_out_;
  if (out.blocked || out.error != 0 || out.pending() == 0) return;
  const bool release = NoteStreamWrite(out.pending());
  while (out.pending() != 0) {
    const ssize_t sent = ::send(fd_, out.bytes.get() + out.head, out.pending(), MSG_NOSIGNAL);
    if (sent > 0) {
      out.head += static_cast<size_t>(sent);
      continue;
    }
    const int error = sent < 0 ? errno : EPIPE;
    if (error == EINTR) continue;
    if (IsBlockingError(error)) {
      // No room: the rest waits for the write event, and new writes are refused until then.
      out.blocked = true;
      write_wanted_ = true;
      UpdateEvents();
      break;
    }
    out.error = error;
    RTC_LOG(LS_WARNING) << "Stream write on fd " << fd_ << " failed with " << out.pending()
                        << " bytes gathered: errno " << error;
    break;
  }
  if (release) SetCorked(false);
  if (!out.blocked) out.Clear();
}

void PhysicalSocket::SetCorked(bool on) {
  const int value = on ? 1 : 0;
  // Clearing the option sends what the kernel held at once.
  if (setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof(value)) != 0) {
    RTC_LOG(LS_WARNING) << "Setting TCP_CORK to " << value << " failed: errno " << errno;
  }
  cork_->corked = on;
}

void PhysicalSocket::SetSendMessagesForTesting(SendMessagesFunction function) { g_send_messages = function; }

void PhysicalSocket::SetSendBatchingOffForTesting(bool off) { g_send_batching_off.store(off); }

void PhysicalSocket::SetSegmentedSendsForTesting(bool on) { g_segmented_sends.store(on); }

size_t PhysicalSocket::queued_sends() const { return batch_ ? batch_->queued() : 0; }

size_t PhysicalSocket::gathered_stream_bytes() const { return stream_out_ ? stream_out_->pending() : 0; }

bool PhysicalSocket::HasSendWork() const { return batch_ && (batch_->queued() != 0 || !batch_->results.empty()); }

int PhysicalSocket::SendToTagged(const void* pv, size_t cb, const SocketAddress& addr, int64_t packet_id,
                                 uint32_t sender_id) {
  if (batch_ && fd_ >= 0 && ss_->IsServiceThread()) {
    SendBatch& batch = *batch_;
    if (batch.blocked) {
      error_ = EWOULDBLOCK;
      return -1;
    }
    if (batch.count == SendBatch::kMaxDatagrams || cb > SendBatch::kArenaSize - batch.used) {
      FlushQueued();
      if (batch.blocked) {
        error_ = EWOULDBLOCK;
        return -1;
      }
    }
    if (cb <= SendBatch::kArenaSize - batch.used) {
      const size_t i = batch.count;
      const size_t name_length = addr.ToSockAddrStorage(&batch.names[i]);
      if (name_length == 0) {
        error_ = EINVAL;
        return -1;
      }
      uint8_t* bytes = batch.arena.get() + batch.used;
      if (cb != 0) std::memcpy(bytes, pv, cb);
      batch.used += cb;
      batch.iovs[i] = iovec{bytes, cb};
      msghdr& header = batch.msgs[i].msg_hdr;
      header = msghdr{};
      header.msg_name = &batch.names[i];
      header.msg_namelen = static_cast<socklen_t>(name_length);
      header.msg_iov = &batch.iovs[i];
      header.msg_iovlen = 1;
      batch.packet_ids[i] = packet_id;
      batch.sender_ids[i] = sender_id;
      ++batch.count;
      ss_->NoteSendWork(this);
      if (batch.count == SendBatch::kMaxDatagrams) FlushQueued();
      return static_cast<int>(cb);
    }
    // Larger than the whole arena: it follows what went before, on its own.
  }
  // Sent at once. From another thread than the servicing one, a datagram may overtake what
  // the servicing thread queued; the senders of one flow use one thread.
  sockaddr_storage saddr;
  size_t len = addr.ToSockAddrStorage(&saddr);
  if (len == 0) {
    error_ = EINVAL;
    return -1;
  }
  ssize_t sent = ::sendto(fd_, pv, cb, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&saddr),
                          static_cast<socklen_t>(len));
  int result = TranslateResult(sent);
  if (result < 0 && IsBlockingError(error_)) {
    write_wanted_ = true;
    UpdateEvents();
  }
  return result;
}

int PhysicalSocket::Recv(void* pv, size_t cb, int64_t* timestamp) {
  if (timestamp) *timestamp = -1;
  return FinishRecv(::recv(fd_, pv, cb, 0), cb);
}

int PhysicalSocket::RecvFrom(void* pv, size_t cb, SocketAddress* paddr, int64_t* timestamp) {
  if (timestamp) *timestamp = -1;
  sockaddr_storage saddr;
  socklen_t len = sizeof(saddr);
  ssize_t received = ::recvfrom(fd_, pv, cb, 0, reinterpret_cast<sockaddr*>(&saddr), &len);
  if (received >= 0 && paddr) SocketAddressFromSockAddrStorage(saddr, paddr);
  return FinishRecv(received, cb);
}

int PhysicalSocket::Listen(int backlog) {
  int rc = TranslateResult(::listen(fd_, backlog));
  if (rc == 0) {
    listening_ = true;
    UpdateEvents();
  }
  return rc;
}

Socket* PhysicalSocket::Accept(SocketAddress* paddr) {
  sockaddr_storage saddr;
  socklen_t len = sizeof(saddr);
  int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&saddr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return nullptr;
  }
  if (paddr) SocketAddressFromSockAddrStorage(saddr, paddr);
  return new PhysicalSocket(ss_, fd, SOCK_STREAM, CS_CONNECTED);
}

int PhysicalSocket::Close() {
  if (fd_ < 0) return 0;
  DrainQueuedOnClose();
  if (cork_ && cork_->corked) SetCorked(false);
  ss_->Remove(this);
  int rc = ::close(fd_);
  fd_ = -1;
  registered_events_ = 0;
  state_ = CS_CLOSED;
  return rc;
}

bool PhysicalSocket::TranslateOption(Option opt, int* level, int* name) const {
  const bool v6 = family_ == AF_INET6;
  switch (opt) {
    case OPT_DONTFRAGMENT:
      *level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
      *name = v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
      return true;
    case OPT_RCVBUF:
      *level = SOL_SOCKET;
      *name = SO_RCVBUF;
      return true;
    case OPT_SNDBUF:
      *level = SOL_SOCKET;
      *name = SO_SNDBUF;
      return true;
    case OPT_NODELAY:
      *level = IPPROTO_TCP;
      *name = TCP_NODELAY;
      return true;
    case OPT_IPV6_V6ONLY:
      *level = IPPROTO_IPV6;
      *name = IPV6_V6ONLY;
      return true;
    case OPT_DSCP:
      *level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
      *name = v6 ? IPV6_TCLASS : IP_TOS;
      return true;
    case OPT_REUSEADDR:
      *level = SOL_SOCKET;
      *name = SO_REUSEADDR;
      return true;
    case OPT_REUSEPORT:
      *level = SOL_SOCKET;
      *name = SO_REUSEPORT;
      return true;
    case OPT_NOTSENT_LOWAT:
      *level = IPPROTO_TCP;
      *name = TCP_NOTSENT_LOWAT;
      return true;
    case OPT_KEEPALIVE:
      *level = SOL_SOCKET;
      *name = SO_KEEPALIVE;
      return true;
  }
  return false;
}

int PhysicalSocket::GetOption(Option opt, int* value) {
  int level = 0;
  int name = 0;
  if (!TranslateOption(opt, &level, &name)) {
    error_ = ENOPROTOOPT;
    return -1;
  }
  socklen_t len = sizeof(*value);
  int rc = TranslateResult(getsockopt(fd_, level, name, value, &len));
  // The kernel keeps the whole traffic-class byte; callers speak DSCP.
  if (rc == 0 && opt == OPT_DSCP) *value >>= 2;
  if (rc == 0 && opt == OPT_DONTFRAGMENT) *value = *value == IP_PMTUDISC_DO;
  return rc;
}

int PhysicalSocket::SetOption(Option opt, int value) {
  int level = 0;
  int name = 0;
  if (!TranslateOption(opt, &level, &name)) {
    error_ = ENOPROTOOPT;
    return -1;
  }
  if (opt == OPT_DSCP) value <<= 2;
  if (opt == OPT_DONTFRAGMENT && family_ == AF_INET6) {
    // IPV6_DONTFRAG is what makes an oversize send fail with EMSGSIZE on every kernel; the
    // discovery mode alone leaves that to how the kernel reads it.
    const int dont_fragment = value ? 1 : 0;
    if (TranslateResult(setsockopt(fd_, IPPROTO_IPV6, IPV6_DONTFRAG, &dont_fragment, sizeof(dont_fragment))) != 0) {
      return -1;
    }
  }
  if (opt == OPT_DONTFRAGMENT) value = value ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  return TranslateResult(setsockopt(fd_, level, name, &value, sizeof(value)));
}

void PhysicalSocket::OnEvents(uint32_t events, uint64_t key) {
  // A slot may delete this socket; after each signal only locals are touched until the
  // server confirms that the socket is still alive.
  PhysicalSocketServer* const ss = ss_;
  if (state_ == CS_CONNECTING) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) {
      state_ = CS_CONNECTED;
      UpdateEvents();
      SignalConnectEvent(this);
    } else {
      error_ = err;
      state_ = CS_CLOSED;
      UpdateEvents();
      SignalCloseEvent(this, err);
    }
    return;
  }

  if ((events & EPOLLIN) && reads_enabled_) {
    SignalReadEvent(this);
    if (!ss->IsAlive(key)) return;
  }

  if ((events & EPOLLOUT) && write_wanted_) {
    write_wanted_ = false;
    if (batch_ && batch_->blocked) {
      // Room again: what waited goes first, and the socket is writable to its senders only
      // once it all went.
      batch_->blocked = false;
      FlushQueued();
      if (!ReportSendResults()) return;
      if (HasSendWork()) ss->NoteSendWork(this);
    }
    if (stream_out_ && stream_out_->blocked) {
      // Room again: what was gathered goes first; the socket is writable to its writers
      // only once it all went.
      stream_out_->blocked = false;
      FlushStream();
    }
    UpdateEvents();
    if (!write_wanted_) {
      SignalWriteEvent(this);
      if (!ss->IsAlive(key)) return;
    }
  }

  if (type_ == SOCK_STREAM && !listening_ && state_ == CS_CONNECTED) {
    int err = 0;
    if (events & EPOLLERR) {
      socklen_t len = sizeof(err);
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    // The peer closed and its data has been read: report the close once.
    bool hung_up = (events & (EPOLLHUP | EPOLLERR)) || ((events & EPOLLRDHUP) && !(events & EPOLLIN));
    if (eof_seen_ || hung_up) {
      eof_seen_ = true;
      state_ = CS_CLOSED;
      error_ = err;
      UpdateEvents();
      SignalCloseEvent(this, err);
    }
  } else if (type_ == SOCK_DGRAM && (events & EPOLLERR)) {
    // An ICMP error on a datagram socket; it is cleared by reading it.
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    error_ = err;
  }
}

void PhysicalSocket::FlushQueued() {
  if (!batch_) return;
  SendBatch& batch = *batch_;
  auto refuse = [&batch](size_t i, int error) {
    batch.results.push_back({batch.packet_ids[i], batch.sender_ids[i], error});
    const uint32_t sender = batch.sender_ids[i];
    if (sender != 0 && std::find(batch.recovering.begin(), batch.recovering.end(), sender) == batch.recovering.end())
      batch.recovering.push_back(sender);
  };
  // A run refused for another reason than segmentation goes again one by one, so that the
  // refusal is its first datagram's alone, as without segmentation.
  bool segment = batch.segmenting;
  while (batch.head < batch.count && !batch.blocked) {
    const size_t messages = batch.BuildMessages(segment);
    const int sent = SendMessages(fd_, batch.wire, static_cast<unsigned>(messages), MSG_NOSIGNAL);
    if (sent > 0) {
      const size_t end = batch.run_end[sent - 1];
      for (size_t i = batch.head; i < end && !batch.recovering.empty(); ++i) {
        auto it = std::find(batch.recovering.begin(), batch.recovering.end(), batch.sender_ids[i]);
        if (it == batch.recovering.end()) continue;
        batch.recovering.erase(it);
        batch.results.push_back({batch.packet_ids[i], batch.sender_ids[i], 0});
      }
      batch.head = end;
      continue;
    }
    // sendmmsg reports the error of the first datagram it could not send: that one, and
    // only it, is refused; the rest are tried again.
    const int error = sent < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (batch.run_end[0] - batch.head > 1 && !IsBlockingError(error)) {
      if (RefusesSegmentation(error)) {
        RTC_LOG(LS_INFO) << "Segmented datagram sends refused on fd " << fd_ << " (errno " << error
                         << "); sending one by one";
        batch.segmenting = false;
      }
      segment = false;
      continue;
    }
    if (IsBlockingError(error)) {
      // No room: everything waits for the write event, and the sender of the first
      // datagram hears of it once.
      batch.blocked = true;
      if (!batch.blocked_reported) {
        batch.blocked_reported = true;
        refuse(batch.head, error);
      }
      write_wanted_ = true;
      UpdateEvents();
      break;
    }
    refuse(batch.head, error);
    ++batch.head;
  }
  if (batch.head == batch.count) {
    batch.Clear();
    batch.blocked_reported = false;
  }
}

bool PhysicalSocket::ReportSendResults() {
  if (!batch_ || batch_->results.empty()) return true;
  // A slot may send (adding results) or destroy the socket: report a snapshot.
  std::vector<DatagramSendResult> results;
  results.swap(batch_->results);
  const uint64_t key = key_;
  PhysicalSocketServer* const ss = ss_;
  for (const DatagramSendResult& result : results) {
    SignalSendResult(this, result);
    if (!ss->IsAlive(key)) return false;
  }
  if (batch_->results.empty()) {
    // Keeps the reserved room for the next time.
    results.clear();
    batch_->results.swap(results);
  }
  return true;
}

void PhysicalSocket::DrainQueuedOnClose() {
  if (stream_out_ && stream_out_->pending() != 0) {
    // One try without waiting: a peer that reads nothing must not stall the closing thread.
    // What the kernel has no room for is lost, as a stream's unsent bytes are at close.
    stream_out_->blocked = false;
    FlushStream();
    if (stream_out_->pending() != 0) {
      RTC_LOG(LS_WARNING) << "Closing fd " << fd_ << " with " << stream_out_->pending()
                          << " stream bytes the kernel had no room for";
    }
    stream_out_->Clear();
  }
  if (!batch_) return;
  SendBatch& batch = *batch_;
  // Real time: a fake clock in tests does not move while this waits.
  const int64_t deadline = SystemTimeNanos() / kNumNanosecsPerMillisec + kCloseDrainWaitMs;
  while (batch.queued() != 0) {
    batch.blocked = false;
    FlushQueued();
    if (!batch.blocked) break;
    const int64_t left = deadline - SystemTimeNanos() / kNumNanosecsPerMillisec;
    pollfd room{fd_, POLLOUT, 0};
    if (left <= 0 || ::poll(&room, 1, static_cast<int>(left)) <= 0) break;
  }
  // Nobody is told at close: what was refused, or is still queued, is said here.
  for (const DatagramSendResult& result : batch.results) {
    if (result.error == 0 || IsBlockingError(result.error)) continue;
    RTC_LOG(LS_WARNING) << "A datagram queued on fd " << fd_ << " was refused at close: errno " << result.error;
  }
  if (batch.queued() != 0) {
    RTC_LOG(LS_WARNING) << "Closing fd " << fd_ << " with " << batch.queued()
                        << " datagrams the kernel had no room for";
  }
  batch.results.clear();
  batch.recovering.clear();
  batch.Clear();
}

int PhysicalSocket::RecvFromBatch(DatagramSlot* slots, int count) {
  count = std::min(count, kMaxBatchedReads);
  if (count < 1) return 0;
  mmsghdr msgs[kMaxBatchedReads];
  iovec iovs[kMaxBatchedReads];
  sockaddr_storage names[kMaxBatchedReads];
  for (int i = 0; i < count; ++i) {
    iovs[i] = iovec{slots[i].data, slots[i].capacity};
    msgs[i].msg_hdr = msghdr{};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(names[i]);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_len = 0;
  }
  int received;
  do {
    received = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    error_ = errno;
    return -1;
  }
  for (int i = 0; i < received; ++i) {
    slots[i].size = msgs[i].msg_len;
    slots[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    SocketAddressFromSockAddrStorage(names[i], &slots[i].from);
  }
  return received;
}

// ---------------------------------------------------------------------------------------
// PhysicalSocketServer

PhysicalSocketServer::PhysicalSocketServer() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeup_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wakeup_fd_ < 0) {
    RTC_LOG(LS_ERROR) << "Could not create the socket server's epoll or eventfd: errno " << errno;
    return;
  }
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeUpKey;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wakeup_fd_, &ev);
}

PhysicalSocketServer::~PhysicalSocketServer() {
  if (wakeup_fd_ >= 0) close(wakeup_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

Socket* PhysicalSocketServer::CreateSocket(int family, int type) {
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    RTC_LOG(LS_ERROR) << "socket() failed: errno " << errno;
    return nullptr;
  }
  return new PhysicalSocket(this, fd, type, Socket::CS_CLOSED);
}

Socket* PhysicalSocketServer::WrapSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return nullptr;
  Socket::ConnState state = Socket::CS_CLOSED;
  sockaddr_storage peer;
  socklen_t peer_len = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) state = Socket::CS_CONNECTED;
  return new PhysicalSocket(this, fd, type, state);
}

uint64_t PhysicalSocketServer::Add(PhysicalSocket* socket) {
  std::lock_guard<std::mutex> lock(lock_);
  uint64_t key = next_key_++;
  sockets_[key] = socket;
  return key;
}

void PhysicalSocketServer::Remove(PhysicalSocket* socket) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    sockets_.erase(socket->key_);
  }
  if (socket->send_listed_) {
    socket->send_listed_ = false;
    send_work_.erase(std::remove_if(send_work_.begin(), send_work_.end(),
                                    [socket](const auto& entry) { return entry.first == socket; }),
                     send_work_.end());
  }
  if (socket->cork_ && socket->cork_->listed) {
    socket->cork_->listed = false;
    corked_.erase(std::remove(corked_.begin(), corked_.end(), socket), corked_.end());
  }
  if (socket->registered_events_ != 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket->fd_, nullptr);
}

void PhysicalSocketServer::Modify(PhysicalSocket* socket, uint32_t events) {
  epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = socket->key_;
  int op = socket->registered_events_ == 0 ? EPOLL_CTL_ADD : (events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
  if (epoll_ctl(epoll_fd_, op, socket->fd_, &ev) != 0)
    RTC_LOG(LS_ERROR) << "epoll_ctl(" << op << ") failed for fd " << socket->fd_ << ": errno " << errno;
}

bool PhysicalSocketServer::IsAlive(uint64_t key) {
  std::lock_guard<std::mutex> lock(lock_);
  return sockets_.count(key) != 0;
}

bool PhysicalSocketServer::IsServiceThread() const { return queue_ != nullptr && queue_->IsCurrent(); }

void PhysicalSocketServer::NoteSendWork(PhysicalSocket* socket) {
  if (socket->send_listed_) return;
  socket->send_listed_ = true;
  if (send_work_.empty()) send_work_since_ns_ = SystemTimeNanos();
  send_work_.emplace_back(socket, socket->key_);
}

void PhysicalSocketServer::FlushSends() {
  if (send_work_.empty()) return;
  // Reports may queue more or destroy sockets: work on the list as it was.
  flushing_.swap(send_work_);
  for (const auto& entry : flushing_) entry.first->send_listed_ = false;
  for (const auto& [socket, key] : flushing_) {
    if (!IsAlive(key)) continue;
    // A stream reports nothing here: a blocked one waits for the write event, and a failure
    // comes with its next send.
    socket->FlushStream();
    if (!socket->batch_) continue;
    if (!socket->batch_->blocked) socket->FlushQueued();
    if (!socket->ReportSendResults()) continue;
    // A blocked socket waits for room; the write event flushes it.
    if (socket->batch_->queued() != 0 && !socket->batch_->blocked) NoteSendWork(socket);
  }
  flushing_.clear();
}

void PhysicalSocketServer::NoteCorkedStream(PhysicalSocket* socket) {
  if (socket->cork_->listed) return;
  socket->cork_->listed = true;
  corked_.push_back(socket);
}

int64_t PhysicalSocketServer::ReleaseCorkedStreams(int64_t now_ns) {
  int64_t next = -1;
  size_t kept = 0;
  for (size_t i = 0; i < corked_.size(); ++i) {
    PhysicalSocket* socket = corked_[i];
    // Released early by a small write.
    if (!socket->cork_->corked) {
      socket->cork_->listed = false;
      continue;
    }
    const int64_t left = socket->cork_->last_write_ns + kStreamHoldNs - now_ns;
    if (left > 0) {
      if (next < 0 || left < next) next = left;
      corked_[kept++] = corked_[i];
      continue;
    }
    socket->cork_->listed = false;
    socket->SetCorked(false);
  }
  corked_.resize(kept);
  return next;
}

void PhysicalSocketServer::FlushStaleSends() {
  if (!corked_.empty()) ReleaseCorkedStreams(SystemTimeNanos());
  if (send_work_.empty() || SystemTimeNanos() - send_work_since_ns_ < kMaxSendQueueAgeNs) return;
  FlushSends();
}

bool PhysicalSocketServer::Wait(int cms, bool process_io) {
  return WaitMicros(cms == kForever ? kForever : int64_t{cms} * kNumMicrosecsPerMillisec, process_io);
}

bool PhysicalSocketServer::WaitMicros(int64_t us, bool process_io) {
  // Nothing queued waits while the thread sleeps, and what a stream holds no longer than its
  // hold.
  FlushSends();
  if (!corked_.empty()) {
    const int64_t hold_ns = ReleaseCorkedStreams(SystemTimeNanos());
    const int64_t hold_us = (hold_ns + 999) / 1000;
    if (hold_ns >= 0 && (us == kForever || us > hold_us)) us = hold_us;
  }
  epoll_event events[kMaxEventsPerWait];
  int n = EpollWaitMicros(epoll_fd_, events, kMaxEventsPerWait, us);
  if (n < 0) {
    if (errno == EINTR) return true;
    RTC_LOG(LS_ERROR) << "epoll_wait failed: errno " << errno;
    return false;
  }
  for (int i = 0; i < n; ++i) {
    uint64_t key = events[i].data.u64;
    if (key == kWakeUpKey) {
      uint64_t value;
      while (read(wakeup_fd_, &value, sizeof(value)) > 0) {
      }
      continue;
    }
    if (!process_io) continue;
    PhysicalSocket* socket = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = sockets_.find(key);
      if (it != sockets_.end()) socket = it->second;
    }
    if (socket) socket->OnEvents(events[i].events, key);
  }
  return true;
}

void PhysicalSocketServer::WakeUp() {
  uint64_t one = 1;
  ssize_t rc = write(wakeup_fd_, &one, sizeof(one));
  (void)rc;
}

// ---------------------------------------------------------------------------------------

bool NullSocketServer::Wait(int cms, bool process_io) {
  return WaitMicros(cms == kForever ? kForever : int64_t{cms} * kNumMicrosecsPerMillisec, process_io);
}

bool NullSocketServer::WaitMicros(int64_t us, bool /*process_io*/) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (us == kForever) {
    cv_.wait(lock, [this] { return signaled_; });
  } else {
    cv_.wait_for(lock, std::chrono::microseconds(us), [this] { return signaled_; });
  }
  signaled_ = false;
  return true;
}

void NullSocketServer::WakeUp() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
  }
  cv_.notify_one();
}

std::unique_ptr<SocketServer> CreateDefaultSocketServer() {
  return std::make_unique<PhysicalSocketServer>();
}

}  // namespace rtc
