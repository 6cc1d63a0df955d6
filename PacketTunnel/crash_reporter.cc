/*
 * Passes warnings and errors on to the WebRTC log and drops everything else, keeping no state
 * between calls.
 */
#include "PacketTunnel/crash_reporter.h"

#include "rtc_base/logging.h"

namespace brevanto {

void LoggingCrashReporter::startMonitoring(const std::string&) {}

void LoggingCrashReporter::recordBreadcrumb(const std::string&) {}

void LoggingCrashReporter::captureMessage(const std::string& message, bool warning, const Tags& tags) {
  if (!warning) return;
  std::string text = message;
  // The map yields tags in key order: "lost" with b=2 and a=1 becomes "lost a=1 b=2".
  for (const auto& [key, value] : tags) text += " " + key + "=" + value;
  RTC_LOG(LS_WARNING) << text;
}

void LoggingCrashReporter::flush(double) {}

void LoggingCrashReporter::captureError(const std::string& description) { RTC_LOG(LS_ERROR) << description; }

}  // namespace brevanto
