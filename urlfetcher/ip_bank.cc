#include "urlfetcher/ip_bank.h"

#include <sys/socket.h>

#include <random>

#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

// Splits "address/length" at its last "/". False unless the length is a plain decimal number.
bool SplitRange(const std::string& range, rtc::IPAddress* address, uint32_t* length) {
  const size_t slash = range.rfind('/');
  if (slash == std::string::npos || slash + 1 >= range.size() || range.size() - slash > 4) return false;
  uint32_t value = 0;
  for (size_t i = slash + 1; i < range.size(); ++i) {
    if (range[i] < '0' || range[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(range[i] - '0');
  }
  if (!rtc::IPFromString(range.substr(0, slash), address)) return false;
  *length = value;
  return true;
}

}  // namespace

IPBank::IPBank(const std::vector<std::string>& ranges) {
  for (const std::string& range : ranges) {
    rtc::IPAddress address;
    uint32_t length = 0;
    if (!SplitRange(range, &address, &length)) continue;
    if (address.family() == AF_INET6) {
      RTC_LOG(LS_INFO) << "ipv6 not implemented";
      continue;
    }
    // A /32 block has no address besides its last, and a /0 block is every address there is.
    if (address.family() != AF_INET || length == 0 || length >= 32) continue;
    ranges_.push_back(range);
  }
}

std::string IPBank::get(uint32_t count) {
  rtc::CritScope lock(&lock_);
  if (count == 0) return "";
  if (ranges_.empty()) {
    RTC_LOG(LS_WARNING) << "IPBank has no address range to draw from";
    return "";
  }
  if (pool_.size() < count) {
    for (std::string& address : generate(count - static_cast<uint32_t>(pool_.size())))
      pool_.push_back(std::move(address));
  }
  std::string joined;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) joined += ",";
    joined += pool_[i];
  }
  return joined;
}

void IPBank::failed() {
  rtc::CritScope lock(&lock_);
  pool_.clear();
}

std::vector<std::string> IPBank::generate(uint32_t count) {
  std::vector<std::string> drawn;
  if (ranges_.empty()) return drawn;
  const uint32_t low_bits = static_cast<uint32_t>(rtc::TimeUTCMicros());
  uint32_t seed = low_bits % 2147483647u;
  if (seed == 0) seed = 1;
  std::minstd_rand generator(seed);
  std::uniform_int_distribution<size_t> pick_range(0, ranges_.size() - 1);
  for (uint32_t i = 0; i < count; ++i) {
    rtc::IPAddress address;
    uint32_t length = 0;
    SplitRange(ranges_[pick_range(generator)], &address, &length);
    const uint32_t base = address.v4AddressAsHostOrderInteger();
    const uint32_t size = 1u << (32 - length);
    // Offsets from the range's address, so that no signed value can overflow.
    std::uniform_int_distribution<uint32_t> pick_offset(0, size - 2);
    drawn.push_back(rtc::IPAddress(base + pick_offset(generator)).ToString());
  }
  return drawn;
}

}  // namespace brevanto
