#ifndef TESTS_SDKLIBRARY_LOOPBACK_H_
#define TESTS_SDKLIBRARY_LOOPBACK_H_

#include <cstdint>

namespace brevanto_test {

// A loopback listener whose accept queue is full, so that a further connect to it hangs: the
// kernel drops the handshake packets. Stands in for an unreachable engine address.
class BlackHoleListener {
 public:
  BlackHoleListener();
  ~BlackHoleListener();
  BlackHoleListener(const BlackHoleListener&) = delete;
  BlackHoleListener& operator=(const BlackHoleListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port on which nobody listens (connects are refused at once).
uint16_t UnusedLoopbackPort();

}  // namespace brevanto_test

#endif  // TESTS_SDKLIBRARY_LOOPBACK_H_
