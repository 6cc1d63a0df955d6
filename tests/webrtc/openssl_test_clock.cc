// OpenSSL times DTLS retransmissions with gettimeofday. In this test program that call reads
// the test clock while one is installed (rtc::ScopedFakeClock), so that retransmission
// schedules can be stepped through without waiting; otherwise it reads the system clock.
#include <sys/time.h>
#include <time.h>

#include <cstdint>

#include "rtc_base/time_utils.h"

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  int64_t micros;
  if (rtc::GetClockForTesting() != nullptr) {
    micros = rtc::TimeUTCMicros();
  } else {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    micros = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  }
  tv->tv_sec = static_cast<time_t>(micros / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return 0;
}
