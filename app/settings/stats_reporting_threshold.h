#ifndef APP_SETTINGS_STATS_REPORTING_THRESHOLD_H_
#define APP_SETTINGS_STATS_REPORTING_THRESHOLD_H_

#include <atomic>
#include <cstdint>

namespace brevanto {

// How many network statistics reports are held back before they are sent together: 0 until
// the settings loader sets it from "ulp_report_batching_count". Any thread.
extern std::atomic<uint32_t> UNREPORTED_STATS_REPORTING_THRESHOLD;

}  // namespace brevanto

#endif  // APP_SETTINGS_STATS_REPORTING_THRESHOLD_H_
