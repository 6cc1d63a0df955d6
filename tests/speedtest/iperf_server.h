#ifndef TESTS_SPEEDTEST_IPERF_SERVER_H_
#define TESTS_SPEEDTEST_IPERF_SERVER_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "speedtest/speedtest.h"

namespace brevanto_test {

class IperfServerOutput;

// An iperf3 server ("iperf3 -s -B <address> -p 5201") on a loopback address of its own
// (127.97.x.y), so that test programs running side by side never share one. Stopped and
// reaped at the end of the scope.
//
// After each test the server closes its listening socket and opens a new one, so for a moment
// a connect is refused. The runner's real pause between two runs covers that; tests, which
// shorten the pause to 0, wait for the server instead (Idle, BetweenRunsSeam).
class LoopbackIperfServer {
 public:
  LoopbackIperfServer();
  ~LoopbackIperfServer();
  LoopbackIperfServer(const LoopbackIperfServer&) = delete;
  LoopbackIperfServer& operator=(const LoopbackIperfServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

  // Whether the server has ended its last test, listens again and holds no connection: the
  // next client run is served.
  bool Idle() const;

  // An output seam for a runner pointed at this server: after each run it waits until the
  // server is idle again (a test failure when it is not within 90 s), then hands the output
  // to `inner` (unchanged without one). The seam may outlive the server.
  brevanto::Speedtest::OutputSeam BetweenRunsSeam(brevanto::Speedtest::OutputSeam inner = {}) const;

 private:
  pid_t pid_ = -1;
  std::string address_;
  // What the server prints, unbuffered, in the order it happens.
  std::shared_ptr<const IperfServerOutput> output_;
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

// Whether the output of an iperf3 server, printed unbuffered ("stdbuf -o0"), shows it listening
// again since it last accepted a test: it prints "Accepted connection from" before it serves a
// test, and "Server listening on" once its new listening socket is open, after the last test's
// sockets are closed.
bool ListensAfterLastTest(const std::string& server_output);

// An output seam that, after each run, waits until `ready` holds (a test failure when it does
// not within 90 s), then hands the output to `inner` (unchanged without one).
brevanto::Speedtest::OutputSeam SeamWaitingFor(std::function<bool()> ready,
                                               brevanto::Speedtest::OutputSeam inner = {});

// Timings for tests: no start delay, no pauses, one-second runs.
brevanto::Speedtest::Timings ShortTimings();

// An iperf3 JSON output text with the given summary figures, for the runner's output seam.
std::string TcpOutput(double bits_per_second);
std::string UdpOutput(double bits_per_second, double lost_percent, double jitter_ms);

}  // namespace brevanto_test

#endif  // TESTS_SPEEDTEST_IPERF_SERVER_H_
