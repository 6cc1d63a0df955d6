#ifndef PACKETTUNNEL_CRASH_REPORTER_H_
#define PACKETTUNNEL_CRASH_REPORTER_H_

#include <map>
#include <string>

namespace brevanto {

// What the tunnel host and the desktop application report to crash reporting: breadcrumbs
// of their log lines, error and message events, and the application's activity for the
// hang filter. The desktop's wrapper (desktop/crash/brevanto_sentry.h) implements all of it;
// LoggingCrashReporter, the host's fallback without a reporting client, turns warning events
// into one warning log line. Callable from any thread.
class CrashReporter {
 public:
  using Tags = std::map<std::string, std::string>;
  virtual ~CrashReporter() = default;
  // Registers the wrapper's observers and starts reporting when the settings allow it.
  virtual void startMonitoring(const std::string& distribution) = 0;
  virtual void recordBreadcrumb(const std::string& message) = 0;
  virtual void captureMessage(const std::string& message, bool warning, const Tags& tags) = 0;
  // Waits until what was captured has gone out, at most `timeoutSeconds`.
  virtual void flush(double timeoutSeconds) = 0;
  // An error event with the error's description.
  virtual void captureError(const std::string&) {}
  // An error event for a deliberate test crash; the process keeps running.
  virtual void crashOnPurpose() {}
  // The application came to the front, left it, or the computer woke from sleep.
  virtual void appBecameActive() {}
  virtual void appResignedActive() {}
  virtual void systemDidWake() {}
};

class LoggingCrashReporter : public CrashReporter {
 public:
  void startMonitoring(const std::string& distribution) override;
  void recordBreadcrumb(const std::string& message) override;
  void captureMessage(const std::string& message, bool warning, const Tags& tags) override;
  void flush(double timeoutSeconds) override;
  void captureError(const std::string& description) override;
};

}  // namespace brevanto

#endif  // PACKETTUNNEL_CRASH_REPORTER_H_
