#ifndef TESTS_DAEMON_HOST_PROCESS_H_
#define TESTS_DAEMON_HOST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/api/api_test_client.h"
#include "support/temp_dir.h"

namespace brevanto_test {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(60);

// A "NAME=value" entry for Options::environment: the test's own `name` (a sanitizer's options,
// say) followed by `options`.
std::string InheritedWith(const char* name, const std::string& options);

// One run of the tunnel host program as a child process, with its standard output read
// by the test; killed if the test leaves it running.
class HostProcess {
 public:
  struct Options {
    std::vector<std::string> args{};
    // "NAME=value" entries added to the environment of the host, each in place of an
    // inherited one of the same name.
    std::vector<std::string> environment{};
    // The host's open-file limit (hard, and soft unless given); 0 leaves the test's own.
    uint64_t open_file_limit = 0;
    uint64_t open_file_soft_limit = 0;
    // A program that runs the host, such as {"ip", "netns", "exec", <namespace>}; found on PATH.
    std::vector<std::string> launcher{};
  };

  explicit HostProcess(std::vector<std::string> args);
  explicit HostProcess(const Options& options);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Waits for `line` on the host's standard output.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout);
  // Standard output so far; what is waiting is read first, without blocking.
  const std::string& Stdout();
  // The exit status, or -1 when the host has not ended in time or ended by a signal.
  int WaitExit(std::chrono::milliseconds timeout);
  // True while the process has not ended.
  bool Running();

  pid_t pid() const { return pid_; }
  // Standard error: what the host wrote before its log file opened, then its log files.
  std::string Stderr() const;
  // What the host wrote to the standard error it was started with, its log files left out.
  std::string ConsoleText() const;
  const std::string& LogDir() const { return log_dir_; }
  std::string SocketPath() const { return dir_.File("provider.sock"); }
  // Resident memory in KiB, or -1; the peak since the start or since ResetPeakResident.
  int64_t ResidentKiB() const;
  int64_t PeakResidentKiB() const;
  bool ResetPeakResident() const;
  // A line of /proc/<pid>/limits that begins with `name`; empty when there is none.
  std::string Limit(const std::string& name) const;
  // Processor time in seconds that the host's threads named `name` have used so far.
  double ThreadCpuSeconds(const std::string& name) const;
  // Processor time in seconds that the whole host has used so far.
  double CpuSeconds() const;

 private:
  TempDir dir_;
  std::string log_dir_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string output_;
  bool exited_ = false;
};

// Connects once the API serves; the API server's thread may still be binding when the
// daemon announces readiness.
bool ConnectWhenServing(TestWsClient* client, int port);

// The longest line of the engine log files in `folder` and of the host's standard error,
// with the line itself cut to 200 bytes for a failure message.
struct LongestLine {
  size_t length = 0;
  std::string start;
};
LongestLine LongestLogLine(const std::string& folder, const std::string& stderr_text);

}  // namespace brevanto_test

#endif  // TESTS_DAEMON_HOST_PROCESS_H_
