// One run of the application program as a child of the test, in the test's display session
// with data folders of its own; killed if the test leaves it running.
#ifndef TESTS_DESKTOP_UI_APP_APP_PROCESS_H_
#define TESTS_DESKTOP_UI_APP_APP_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brevanto_test {

// The XDG folders of one application "home", shared by the runs that should see one
// another's settings.
class AppHome {
 public:
  AppHome();
  // Waits until every process of the runs has ended (the web view's helpers outlive the
  // program for a moment and write into its folders); kills those that do not.
  ~AppHome();
  const std::string& path() const { return dir_.path(); }
  // The runtime folder (XDG_RUNTIME_DIR) of the runs.
  std::string RuntimeFolder() const { return dir_.File("runtime"); }
  // "NAME=value" entries for a run of the program.
  std::vector<std::string> Environment() const;
  // Everything the runs wrote: their standard error and their log files.
  std::string Logs() const;
  std::string StderrFile(int run) const { return dir_.File("stderr-" + std::to_string(run)); }

 private:
  // Processes other than this one whose environment names this home.
  std::vector<pid_t> Processes() const;

  TempDir dir_;
};

class AppProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    // The network namespace (of /run/netns) to run in; empty: the test's own.
    std::string netns;
    // "NAME=value" entries added to the home's environment.
    std::vector<std::string> environment;
  };

  AppProcess(AppHome& home, const std::vector<std::string>& args);
  AppProcess(const Options& options, AppHome& home);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // The exit status, or -1 when it has not ended within `timeout` or ended by a signal.
  int WaitExit(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int signal);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Waits (at most `timeout`) until `done` holds, checking every 50 ms.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_UI_APP_APP_PROCESS_H_
