#ifndef DESKTOP_CRASH_REPORTING_CLIENT_H_
#define DESKTOP_CRASH_REPORTING_CLIENT_H_

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brevanto::desktop {

enum class ReportLevel { info, warning, error };
const char* reportLevelName(ReportLevel level);

struct Breadcrumb {
  ReportLevel level = ReportLevel::info;
  std::string message;
  std::string category;
};

// One event of the reporting client: a message, an error, a hang or a crash.
struct ReportEvent {
  struct Exception {
    std::string type;
    std::string value;
    // The kind of fault: "AppHang", "signal", "error".
    std::string mechanism;
  };
  ReportLevel level = ReportLevel::error;
  std::string message;
  std::vector<Exception> exceptions;
  std::map<std::string, std::string> tags;
};

// How the reporting client is started.
struct ReportingOptions {
  std::string dsn;
  std::string distribution;
  std::string environment;
  std::string releaseName;
  bool enableCrashHandler = true;
  size_t maxBreadcrumbs = 15;
  ReportLevel diagnosticLevel = ReportLevel::error;
  bool enableAutoSessionTracking = false;
  bool debug = false;
  // Runs for every event before it is kept; nullopt drops it. Runs on the thread that made
  // the event.
  std::function<std::optional<ReportEvent>(ReportEvent event)> beforeSend;
  // Runs at start when the previous run of the program ended in a crash.
  std::function<void(const ReportEvent& crash)> onCrashedLastRun;
};

// The client of the crash-and-error reporting service, as the wrapper uses it. Every method
// is callable from any thread.
class ReportingClient {
 public:
  virtual ~ReportingClient() = default;
  // Starts (or restarts) with `options`.
  virtual void start(ReportingOptions options) = 0;
  virtual bool isStarted() const = 0;
  virtual void addBreadcrumb(const Breadcrumb& breadcrumb) = 0;
  virtual void captureError(const std::string& type, const std::string& description) = 0;
  virtual void captureMessage(const std::string& message, ReportLevel level,
                              const std::map<std::string, std::string>& tags) = 0;
  virtual void flush(double timeoutSeconds) = 0;
  virtual void pauseAppHangTracking() = 0;
  virtual void resumeAppHangTracking() = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_CRASH_REPORTING_CLIENT_H_
