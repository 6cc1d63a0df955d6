#ifndef DESKTOP_SHELL_SHELL_RUNTIME_H_
#define DESKTOP_SHELL_SHELL_RUNTIME_H_

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/shell/shell_services.h"

namespace foundation {
class MainLoop;
}

namespace brevanto::desktop {

// The shell's delayed jobs on the client's main loop (which GLib drives on the GTK thread)
// and its clock (the loop's). Any thread.
class LoopShellTimers : public ShellTimers {
 public:
  explicit LoopShellTimers(foundation::MainLoop& loop) : loop_(loop) {}
  void after(int64_t delayMs, std::function<void()> job) override;
  double now() const override;

 private:
  foundation::MainLoop& loop_;
};

// The system log, BVLog's breadcrumbs and the "Life Cycle" category. Any thread.
class SystemShellLog : public ShellLog {
 public:
  void log(const std::string& line) override;
  void logCrumb(const std::string& line) override;
  void lifeCycle(const std::string& line) override;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SHELL_SHELL_RUNTIME_H_
