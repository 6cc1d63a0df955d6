#ifndef APP_CONNECT_RETRY_SCHEDULE_H_
#define APP_CONNECT_RETRY_SCHEDULE_H_

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace brevanto {

// Seconds before the next attempt, by retry step: sign-in and connect retries and the
// feature-flags requests each step through it with an index of their own.
inline constexpr int kRetryScheduleSeconds[] = {0, 10, 30, 30, 30, 30, 30, 30, 30, 30, 60, 120, 300, 600, 1800};
inline constexpr int32_t kRetryScheduleSteps = static_cast<int32_t>(std::size(kRetryScheduleSeconds));

// The delay of `step`, the last one for steps past the end (and the first for negative ones).
inline int RetryScheduleSeconds(int32_t step) {
  return kRetryScheduleSeconds[std::clamp(step, int32_t{0}, kRetryScheduleSteps - 1)];
}

}  // namespace brevanto

#endif  // APP_CONNECT_RETRY_SCHEDULE_H_
