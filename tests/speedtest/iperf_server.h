#ifndef TESTS_SPEEDTEST_IPERF_SERVER_H_
#define TESTS_SPEEDTEST_IPERF_SERVER_H_

#include <sys/types.h>

#include <string>

#include "speedtest/speedtest.h"

namespace brevanto_test {

// An iperf3 server ("iperf3 -s -B <address> -p 5201") on a loopback address of its own
// (127.97.x.y), so that test programs running side by side never share one. Stopped and
// reaped at the end of the scope.
class LoopbackIperfServer {
 public:
  LoopbackIperfServer();
  ~LoopbackIperfServer();
  LoopbackIperfServer(const LoopbackIperfServer&) = delete;
  LoopbackIperfServer& operator=(const LoopbackIperfServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A listener on <address>:5201 whose accept queue is full, so that a further connect hangs
// in SYN-SENT until its time-out.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  bool ok() const { return listener_ >= 0 && filler_ >= 0; }
  const std::string& address() const { return address_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::string address_;
};

// A fresh loopback address 127.97.x.y that nothing listens on.
std::string UnusedLoopbackAddress();

// Whether an IPv4 TCP socket of this network namespace has `address`:5201 as its peer and
// is in `state` (the kernel's code: "01" established, "02" SYN-SENT).
bool HasTcpSocketTo(const std::string& address, const char* state);

// Whether the server at `address` listens and holds no test connection (an interrupted test
// leaves it busy for a moment).
bool ServerIdle(const std::string& address);

// Timings for tests: no start delay, no pauses, one-second runs.
brevanto::Speedtest::Timings ShortTimings();

// An iperf3 JSON output text with the given summary figures, for the runner's output seam.
std::string TcpOutput(double bits_per_second);
std::string UdpOutput(double bits_per_second, double lost_percent, double jitter_ms);

}  // namespace brevanto_test

#endif  // TESTS_SPEEDTEST_IPERF_SERVER_H_
