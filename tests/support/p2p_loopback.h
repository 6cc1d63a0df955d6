#ifndef TESTS_SUPPORT_P2P_LOOPBACK_H_
#define TESTS_SUPPORT_P2P_LOOPBACK_H_

#include <functional>
#include <string>

#include "rtc_base/ip_address.h"
#include "rtc_base/network.h"
#include "rtc_base/thread.h"

namespace brevanto_test {

// A network for ports bound to one address: 127.0.0.1 by default.
class TestNetwork : public rtc::Network {
 public:
  explicit TestNetwork(const std::string& ip = "127.0.0.1", const std::string& name = "lo", int prefix_length = 8)
      : rtc::Network(name, name, Parse(ip, prefix_length), prefix_length, rtc::ADAPTER_TYPE_LOOPBACK) {
    rtc::IPAddress address;
    rtc::IPFromString(ip, &address);
    AddIP(rtc::InterfaceAddress(address));
  }

 private:
  static rtc::IPAddress Parse(const std::string& ip, int prefix_length) {
    rtc::IPAddress address;
    rtc::IPFromString(ip, &address);
    return rtc::TruncateIP(address, prefix_length);
  }
};

// Runs `thread`'s messages and socket events until `done` holds: at most `rounds` rounds of
// up to 5 ms each. Answers whether it held.
inline bool PumpUntil(rtc::Thread& thread, const std::function<bool()>& done, int rounds = 400) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    thread.ProcessMessages(5);
  }
  return done();
}

// Runs what is due now and what loopback sockets hold, a few rounds without waiting.
inline void Drain(rtc::Thread& thread) {
  for (int i = 0; i < 3; ++i) thread.ProcessMessages(0);
}

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_P2P_LOOPBACK_H_
