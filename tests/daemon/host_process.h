#ifndef TESTS_DAEMON_HOST_PROCESS_H_
#define TESTS_DAEMON_HOST_PROCESS_H_

// The tunnel host program run as a child process by the daemon tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace brevanto_test {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(20);

// One run of the host with its own folders; killed if the test leaves it running. A
// `launcher` ("ip", "netns", "exec", <namespace>) runs the host through it.
class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args, std::vector<std::string> launcher = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const std::string stderr_path = dir_.File("host.stderr");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
      std::vector<char*> argv;
      std::string program = BREVANTO_TUNNEL_HOST_PATH;
      for (std::string& arg : launcher) argv.push_back(arg.data());
      argv.push_back(program.data());
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = out[0];
  }
  ~HostProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // Waits for `line` on the host's standard output.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(line + "\n") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[256];
      const ssize_t n = read(stdout_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status, or -1 when the host has not ended in time or ended by a signal.
  int WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  pid_t pid() const { return pid_; }
  std::string Stderr() const { return ReadFileText(dir_.File("host.stderr")); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string output_;
  bool exited_ = false;
};

}  // namespace brevanto_test

#endif  // TESTS_DAEMON_HOST_PROCESS_H_
