#ifndef URLFETCHER_IP_BANK_H_
#define URLFETCHER_IP_BANK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "rtc_base/critical_section.h"

namespace brevanto {

// A small pool of random IPv4 addresses drawn from a list of address ranges: the service
// client's last resort when no address of a host is known. The same addresses come back
// until failed() empties the pool. get() and failed() may be called from any thread.
class IPBank {
 public:
  // Keeps the ranges ("address/length") that are IPv4 with a length from 1 to 31, in their
  // order. An IPv6 range logs "ipv6 not implemented"; anything else is dropped.
  explicit IPBank(const std::vector<std::string>& ranges);

  // The first `count` addresses of the pool, joined by ","; draws the missing ones first.
  // "" for 0, and "" (with a log line) when no range was accepted.
  std::string get(uint32_t count);
  // Empties the pool, so that the next get() draws fresh addresses.
  void failed();

  const std::vector<std::string>& ranges() const { return ranges_; }

 private:
  // `count` new addresses; each from a random range, any address of its block counted from
  // the range's address except the block's last. The caller holds lock_.
  std::vector<std::string> generate(uint32_t count);

  std::vector<std::string> ranges_;
  rtc::RecursiveCriticalSection lock_;
  // Guarded by lock_.
  std::vector<std::string> pool_;
};

}  // namespace brevanto

#endif  // URLFETCHER_IP_BANK_H_
