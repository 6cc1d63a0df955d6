#ifndef PACKETTUNNEL_CRASH_REPORTER_H_
#define PACKETTUNNEL_CRASH_REPORTER_H_

#include <map>
#include <string>

namespace brevanto {

// What the tunnel host reports to crash reporting. The process has no crash-reporting client
// yet: the default, LoggingCrashReporter, turns warning events into one warning log line.
class CrashReporter {
 public:
  using Tags = std::map<std::string, std::string>;
  virtual ~CrashReporter() = default;
  virtual void startMonitoring(const std::string& distribution) = 0;
  virtual void recordBreadcrumb(const std::string& message) = 0;
  virtual void captureMessage(const std::string& message, bool warning, const Tags& tags) = 0;
  // Waits until what was captured has gone out, at most `timeoutSeconds`.
  virtual void flush(double timeoutSeconds) = 0;
};

class LoggingCrashReporter : public CrashReporter {
 public:
  void startMonitoring(const std::string& distribution) override;
  void recordBreadcrumb(const std::string& message) override;
  void captureMessage(const std::string& message, bool warning, const Tags& tags) override;
  void flush(double timeoutSeconds) override;
};

}  // namespace brevanto

#endif  // PACKETTUNNEL_CRASH_REPORTER_H_
