#ifndef DESKTOP_SHELL_SHELL_SERVICES_H_
#define DESKTOP_SHELL_SHELL_SERVICES_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brevanto::desktop {

// The shell's view of the one web view: the page load, its messages and its report of engine
// state. The program adapts BrevantoWebview; tests record. GTK thread.
class ShellWebView {
 public:
  virtual ~ShellWebView() = default;
  virtual void loadWebview() = 0;
  virtual void reloadWebview(bool force) = 0;
  // `data` null: the message has no "data".
  virtual void sendMessage(const std::string& type, const Json::Value& data, bool forceImmediate) = 0;
  // The page has reported that it shows engine state.
  virtual bool dashboardHasState() const = 0;
  // Sends the stored news to the page.
  virtual void sendNewsAndEvents() = 0;
};

// The shell's clock and its delayed jobs on the main loop. The program runs them on the GLib
// driven client loop; tests use a fake clock.
class ShellTimers {
 public:
  virtual ~ShellTimers() = default;
  // Runs `job` on the main loop `delayMs` from now; jobs due at the same time run in the
  // order they were submitted. A delay of 0 runs it after the current job.
  virtual void after(int64_t delayMs, std::function<void()> job) = 0;
  // Monotonic time in seconds.
  virtual double now() const = 0;
};

// Where the shell's lines go: the system log only, the system log with a crash-reporter
// breadcrumb, and the "Life Cycle" entries of the application's log subsystem. Any thread.
class ShellLog {
 public:
  virtual ~ShellLog() = default;
  virtual void log(const std::string& line) = 0;
  virtual void logCrumb(const std::string& line) = 0;
  virtual void lifeCycle(const std::string& line) = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SHELL_SHELL_SERVICES_H_
