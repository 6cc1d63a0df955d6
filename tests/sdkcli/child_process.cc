/*
 * Starts a program with pipes or a pseudo-terminal on its standard streams, gathers what it writes
 * and records how and when it ended. The constructor makes the descriptors, launches the child and
 * keeps the parent's ends; from then on Pump moves bytes from the two output pipes into strings,
 * and both WaitForOutput and Wait are built on it. Reap holds the waitpid call, so status and end
 * time are recorded once. RunCli chains the pieces for a one-shot run: launch, write and close the
 * input, wait, copy the results.
 */
#include "tests/sdkcli/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/build_program.h"

extern char** environ;

namespace brevanto_test {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The -1 left behind marks the descriptor as closed, so a second call does nothing and cannot
// close a number that has since been reused.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const Options& options) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int in[2] = {-1, -1};
  int terminal = -1;
  int terminal_child = -1;
  // Close-on-exec leaves the child just the copies that dup2 puts on descriptors 0 to 2. Without
  // it, another child started meanwhile could inherit a write end and hold this stream open past
  // its own child's end. An early return leaves pid_ at -1, which Wait reports as -1.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  if (options.input == Input::kPipe && pipe2(in, O_CLOEXEC) != 0) return;
  if (options.input == Input::kTerminal &&
      openpty(&terminal, &terminal_child, nullptr, nullptr, nullptr) != 0) {
    return;
  }
  // Everything the child needs is made before the fork.
  std::vector<std::string> words = args;
  std::string path = program;
  std::vector<char*> argv;
  argv.push_back(path.data());
  // The pointers lead into `path` and `words`, so neither may be changed or go out of scope before
  // the launch.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  start_ = Clock::now();
  // A controlling terminal and `in_child` both need code to run between fork and exec, so those
  // cases take the fork below.
  if (options.input != Input::kTerminal && !options.in_child) {
    // posix_spawn does without copying this (large, sanitized) process's page tables.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input == Input::kPipe) {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals and the signal mask survive exec, so both are reset; otherwise a child could
    // be deaf to signals that the test process ignores or blocks.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
      // With -1 the other methods see that there is no child: Running is false, Wait returns -1
      // and the destructor sends no signal.
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  } else {
    pid_ = fork();
  }
  if (pid_ == 0) {
    // Only a session leader without a controlling terminal can take one, so this has to come
    // before TIOCSCTTY.
    setsid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    if (options.input == Input::kTerminal) {
      ioctl(terminal_child, TIOCSCTTY, 0);
      dup2(terminal_child, STDIN_FILENO);
    } else if (options.input == Input::kPipe) {
      dup2(in[0], STDIN_FILENO);
    } else {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
    }
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (options.in_child) options.in_child();
    execve(path.c_str(), argv.data(), environ);
    // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and Wait then returns 127.
    _exit(127);
  }
  // The parent has to give up its write ends, or the reads would never see end of file and Pump
  // would never return false.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (in[0] >= 0) close(in[0]);
  in_fd_ = in[1];
  if (terminal_child >= 0) close(terminal_child);
  terminal_fd_ = terminal;
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it is no longer signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  CloseFd(&out_fd_);
  CloseFd(&err_fd_);
  CloseFd(&in_fd_);
  CloseFd(&terminal_fd_);
}

void ChildProcess::WriteInput(const std::string& text) {
  const int fd = in_fd_ >= 0 ? in_fd_ : terminal_fd_;
  size_t done = 0;
  // A write may take only part of the text, so each attempt goes on from `done`.
  for (int attempt = 0; fd >= 0 && done < text.size() && attempt < 100; ++attempt) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::CloseInput() { CloseFd(&in_fd_); }

std::string ChildProcess::Terminal() {
  // The zero time-out takes only what has already arrived. The text builds up in terminal_, so
  // each call returns everything since the start.
  for (int rounds = 0; terminal_fd_ >= 0 && rounds < 1000; ++rounds) {
    pollfd p{terminal_fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
    char buffer[1024];
    const ssize_t n = read(terminal_fd_, buffer, sizeof(buffer));
    if (n <= 0) break;
    terminal_.append(buffer, static_cast<size_t>(n));
  }
  return terminal_;
}

bool ChildProcess::Pump(int timeout_ms) {
  // poll skips negative descriptors, so a stream that has ended may stay in the array while the
  // other is still read.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  // A time-out is not an end: true tells the caller that a stream is still open.
  if (poll(fds, 2, timeout_ms) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
    int* fd = i == 0 ? &out_fd_ : &err_fd_;
    if (n <= 0) {
      CloseFd(fd);
      continue;
    }
    if (i == 0 && first_output_ms_ < 0) first_output_ms_ = MsSince(start_);
    (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool ChildProcess::WaitForOutput(
    const std::function<bool(const std::string&, const std::string&)>& done,
    std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!done(out_, err_)) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Waits are cut into slices of at most 100 ms, and `done` is asked again after each one.
    if (!Pump(static_cast<int>(std::min<int64_t>(left, 100)))) return done(out_, err_);
  }
  return true;
}

bool ChildProcess::Reap(bool block) {
  if (reaped_ || pid_ <= 0) return reaped_;
  int status = 0;
  if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
  reaped_ = true;
  exit_ms_ = MsSince(start_);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

bool ChildProcess::Running() { return pid_ > 0 && !Reap(false); }

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!Reap(false) && Clock::now() < deadline) {
    // Reading while waiting keeps the child from blocking on a full pipe, which would stop it from
    // ever exiting. Once both streams have ended Pump returns at once, and the short sleep keeps
    // the loop from spinning.
    if (!Pump(20)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Reap(true);
    status_ = -1;
  }
  // What is left in the pipes; a grandchild holding them open would not keep the test waiting.
  for (int rounds = 0; rounds < 1000 && Pump(50); ++rounds) {
  }
  return status_;
}

std::string ChildProcess::CommandLine() const {
  // The arguments come separated by zero bytes, which stay in the returned string.
  std::ifstream file("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string CliPath() { return BuildProgramPath(BREVANTO_CLI_NAME); }

CliOutcome RunCli(const std::vector<std::string>& args, const std::string* input,
                  std::chrono::milliseconds timeout) {
  ChildProcess::Options options;
  // Null and empty input differ: null gives /dev/null, an empty string gives a pipe that is closed
  // without a byte.
  options.input = input != nullptr ? ChildProcess::Input::kPipe : ChildProcess::Input::kNull;
  ChildProcess child(CliPath(), args, options);
  if (input != nullptr) {
    child.WriteInput(*input);
    child.CloseInput();
  }
  CliOutcome outcome;
  outcome.status = child.Wait(timeout);
  outcome.out = child.out();
  outcome.err = child.err();
  outcome.exit_ms = child.exit_ms();
  return outcome;
}

// There is no quoting, so an argument cannot hold a blank, and repeated blanks add no empty words:
// port 8080 with "-s  show user" gives -p, 8080, -s, show, user.
std::vector<std::string> CliArgs(uint16_t port, const std::string& words) {
  std::vector<std::string> args = {"-p", std::to_string(port)};
  std::istringstream split(words);
  std::string word;
  while (split >> word) args.push_back(word);
  return args;
}

}  // namespace brevanto_test
