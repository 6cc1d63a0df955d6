/*
 * Binds the shell's timer and log interfaces to the client's main loop, a monotonic clock and the
 * application's logging calls.
 */
#include "desktop/shell/shell_runtime.h"

#include <utility>

#include "desktop/app_log.h"
#include "desktop/crash/brevanto_sentry.h"
#include "foundation/main_loop.h"
#include "foundation/system_log.h"
#include "rtc_base/time_utils.h"

namespace brevanto::desktop {

void LoopShellTimers::after(int64_t delayMs, std::function<void()> job) {
  // A delay of 0 or below becomes a plain post, so it runs without going through the delayed path.
  if (delayMs <= 0) {
    loop_.post(std::move(job));
  } else {
    loop_.postDelayed(delayMs, std::move(job));
  }
}

double LoopShellTimers::now() const { return static_cast<double>(rtc::TimeMillis()) / 1000.0; }

void SystemShellLog::log(const std::string& line) { foundation::SystemLog::write(line); }

void SystemShellLog::logCrumb(const std::string& line) { BVLog(line); }

void SystemShellLog::lifeCycle(const std::string& line) { appLog(LogCategory::lifeCycle, LogLevel::info, line); }

}  // namespace brevanto::desktop
