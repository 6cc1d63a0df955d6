#ifndef PLATFORM_RTC_BASE_SOCKET_H_
#define PLATFORM_RTC_BASE_SOCKET_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "rtc_base/sigslot.h"
#include "rtc_base/socket_address.h"

namespace rtc {

// What a sender cannot learn from its send call when its datagrams are batched: a datagram
// refused when its batch was handed to the kernel (`error` set), or the first datagram of a
// sender that went out after one of its refusals (`error` 0). With the tags the sender gave.
struct DatagramSendResult {
  int64_t packet_id = -1;
  uint32_t sender_id = 0;
  int error = 0;
};

// Room for one datagram of a batched read: `data` and `capacity` are the caller's; the read
// fills in `size`, the sender's address and whether the datagram was cut to fit.
struct DatagramSlot {
  char* data = nullptr;
  size_t capacity = 0;
  size_t size = 0;
  SocketAddress from;
  bool truncated = false;
};

// A non-blocking socket whose readiness is reported through signals on the thread that
// services its socket server. Calls return -1 and set GetError() on failure; EWOULDBLOCK
// means "try again after the matching signal".
class Socket {
 public:
  enum ConnState { CS_CLOSED, CS_CONNECTING, CS_CONNECTED };
  enum Option {
    OPT_DONTFRAGMENT,
    OPT_RCVBUF,
    OPT_SNDBUF,
    OPT_NODELAY,
    OPT_IPV6_V6ONLY,
    OPT_DSCP,
    OPT_REUSEADDR,
    OPT_REUSEPORT,
    OPT_NOTSENT_LOWAT,
    OPT_KEEPALIVE,
  };

  virtual ~Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;

  virtual int Bind(const SocketAddress& addr) = 0;
  virtual int Connect(const SocketAddress& addr) = 0;
  virtual int Send(const void* pv, size_t cb) = 0;
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr) = 0;
  virtual int Recv(void* pv, size_t cb, int64_t* timestamp) = 0;
  virtual int RecvFrom(void* pv, size_t cb, SocketAddress* paddr, int64_t* timestamp) = 0;
  virtual int Listen(int backlog) = 0;
  virtual Socket* Accept(SocketAddress* paddr) = 0;
  virtual int Close() = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  bool IsBlocking() const;

  virtual ConnState GetState() const = 0;
  virtual int GetOption(Option opt, int* value) = 0;
  virtual int SetOption(Option opt, int value) = 0;

  // The descriptor, for socket options the interface above does not cover.
  virtual int GetDescriptor() const = 0;
  // Pauses or resumes SignalReadEvent without losing queued data.
  virtual void SetReadsEnabled(bool enabled) = 0;

  // Datagram sockets: from here on, datagrams sent on the thread that services the socket are
  // queued and handed to the kernel together, before that thread's loop waits or when the
  // queue is full or old (see PhysicalSocketServer). A queued datagram counts as sent; one
  // that the kernel refuses at the flush is reported once, by SignalSendResult, with the
  // tags SendToTagged gave it, and so is the sender's next datagram that goes out. A full
  // socket buffer refuses (EWOULDBLOCK) further sends until the write event; what was
  // queued waits, and is reported refused once with that error. False when the socket
  // cannot batch.
  virtual bool EnableSendBatching() { return false; }
  // Stream sockets: writes on the servicing thread are gathered and handed to the kernel
  // together, in order, before that thread's loop waits or when the gathered bytes are many
  // or old (see PhysicalSocketServer); a gathered write counts as written. A full socket
  // buffer keeps what was gathered and refuses (EWOULDBLOCK) further writes until the write
  // event, which comes once it all went. A write the kernel fails breaks the stream: every
  // later send fails with that error. Writes of a segment or more that follow each other
  // within a couple of ms go out back to back, in full segments (the kernel holds a partial
  // one meanwhile), a partial segment held a couple of ms at most, even while writes go on; a
  // smaller write leaves at once, with what was held. False when the socket cannot.
  virtual bool EnableStreamCoalescing() { return false; }
  virtual int SendToTagged(const void* pv, size_t cb, const SocketAddress& addr, int64_t packet_id,
                           uint32_t sender_id) {
    (void)packet_id;
    (void)sender_id;
    return SendTo(pv, cb, addr);
  }
  // Datagram sockets: reads up to `count` datagrams that are waiting, without blocking; how
  // many, or -1 with GetError() when none could be read.
  virtual int RecvFromBatch(DatagramSlot* slots, int count);

  sigslot::signal1<Socket*, sigslot::multi_threaded_local> SignalReadEvent;
  sigslot::signal1<Socket*, sigslot::multi_threaded_local> SignalWriteEvent;
  sigslot::signal1<Socket*> SignalConnectEvent;
  sigslot::signal2<Socket*, int> SignalCloseEvent;
  // Raised on the servicing thread outside any send call, never from the socket's closing.
  sigslot::signal2<Socket*, const DatagramSendResult&> SignalSendResult;

 protected:
  Socket() = default;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_SOCKET_H_
