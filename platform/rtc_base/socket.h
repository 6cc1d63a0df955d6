#ifndef PLATFORM_RTC_BASE_SOCKET_H_
#define PLATFORM_RTC_BASE_SOCKET_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "rtc_base/sigslot.h"
#include "rtc_base/socket_address.h"

namespace rtc {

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

  sigslot::signal1<Socket*, sigslot::multi_threaded_local> SignalReadEvent;
  sigslot::signal1<Socket*, sigslot::multi_threaded_local> SignalWriteEvent;
  sigslot::signal1<Socket*> SignalConnectEvent;
  sigslot::signal2<Socket*, int> SignalCloseEvent;

 protected:
  Socket() = default;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_SOCKET_H_
