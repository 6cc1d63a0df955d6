// Traffic rules test every packet's addresses against their ranges.
#include <benchmark/benchmark.h>

#include "base/ip_address_range.h"

namespace {

void BM_IPAddressRange_InRangeV4(benchmark::State& state) {
  const brevanto::IPAddressRange range = *brevanto::IPAddressRange::FromString("10.20.0.0/14");
  in_addr address{};
  address.s_addr = htonl(0x0A170102);  // 10.23.1.2
  for (auto _ : state) {
    // Makes the compiler assume the address may have changed, so the test is not computed once and
    // moved out of the loop.
    benchmark::DoNotOptimize(address);
    benchmark::DoNotOptimize(range.InRange(address));
  }
}
BENCHMARK(BM_IPAddressRange_InRangeV4);

void BM_IPAddressRange_InRangeV6(benchmark::State& state) {
  // The prefix ends inside a byte: under /45 the groups abcd and abcf both mask to abc8, so the
  // address below matches.
  const brevanto::IPAddressRange range = *brevanto::IPAddressRange::FromString("2001:db8:abcd::/45");
  rtc::IPAddress parsed;
  rtc::IPFromString("2001:db8:abcf:1::7", &parsed);
  in6_addr address = parsed.ipv6_address();
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    benchmark::DoNotOptimize(range.InRange(address));
  }
}
BENCHMARK(BM_IPAddressRange_InRangeV6);

}  // namespace
