#ifndef PLATFORM_RTC_BASE_SCOPED_TCP_CORK_H_
#define PLATFORM_RTC_BASE_SCOPED_TCP_CORK_H_

namespace rtc {

// Holds back partial TCP segments of a connected socket for the lifetime of the scope, so
// that a burst of small writes leaves as few full segments; what is left is sent when the
// scope ends. Does nothing for a negative descriptor or a socket that is not TCP.
class ScopedTcpCork {
 public:
  explicit ScopedTcpCork(int fd);
  ~ScopedTcpCork();
  ScopedTcpCork(const ScopedTcpCork&) = delete;
  ScopedTcpCork& operator=(const ScopedTcpCork&) = delete;

 private:
  const int fd_;
  bool corked_ = false;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_SCOPED_TCP_CORK_H_
