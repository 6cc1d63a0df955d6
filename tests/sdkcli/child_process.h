#ifndef TESTS_SDKCLI_CHILD_PROCESS_H_
#define TESTS_SDKCLI_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brevanto_test {

// A program run as a child process in a session of its own (so it never shares the test's
// terminal), with its standard output and standard error read by the test. A child still
// running when the object goes is killed.
class ChildProcess {
 public:
  enum class Input {
    kNull,      // /dev/null
    kPipe,      // a pipe that the test writes to (WriteInput, CloseInput)
    kTerminal,  // a pseudo-terminal, also the child's controlling terminal
  };
  struct Options {
    Input input = Input::kNull;
    // Run before exec in the child (after the standard streams are set), for set-up of its own.
    std::function<void()> in_child;
  };

  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const Options& options);
  ChildProcess(const std::string& program, const std::vector<std::string>& args)
      : ChildProcess(program, args, Options()) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void WriteInput(const std::string& text);
  void CloseInput();
  // What the child wrote to its terminal (Input::kTerminal) so far.
  std::string Terminal();

  // Reads until `done` holds for (standard output, standard error), both streams end, or
  // `timeout` passes; returns whether `done` held.
  bool WaitForOutput(const std::function<bool(const std::string&, const std::string&)>& done,
                     std::chrono::milliseconds timeout);
  // Reads both streams to their end and reaps the child; its exit status, or -1 when it ended by
  // a signal or had to be killed after `timeout`.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Milliseconds from the start to the first byte on standard output (-1: none yet) and to the
  // child's end (-1: not ended yet).
  int64_t first_output_ms() const { return first_output_ms_; }
  int64_t exit_ms() const { return exit_ms_; }
  // The child's argument vector as the system shows it (/proc/<pid>/cmdline).
  std::string CommandLine() const;

 private:
  // Reads what is there within `timeout_ms`; false once both streams have ended.
  bool Pump(int timeout_ms);
  bool Reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  int terminal_fd_ = -1;
  std::string out_;
  std::string err_;
  std::string terminal_;
  std::chrono::steady_clock::time_point start_;
  int64_t first_output_ms_ = -1;
  int64_t exit_ms_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// One run of the command-line client to its end.
struct CliOutcome {
  int status = -1;
  std::string out;
  std::string err;
  int64_t exit_ms = -1;
};

// Runs brevanto_cli with `args` (without the program name); standard input is /dev/null
// unless `input` is given, which is written to a pipe that is then closed.
CliOutcome RunCli(const std::vector<std::string>& args, const std::string* input = nullptr,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// "-p <port>" and the words of a command line split at blanks.
std::vector<std::string> CliArgs(uint16_t port, const std::string& words);

// The program's path, next to the test program.
std::string CliPath();

}  // namespace brevanto_test

#endif  // TESTS_SDKCLI_CHILD_PROCESS_H_
