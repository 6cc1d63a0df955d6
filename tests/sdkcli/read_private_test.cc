// The password prompt runs in a child process each time: it reads the process's standard
// input and may own a controlling terminal, here a pseudo-terminal whose other end the test
// holds.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdkcli/arguments.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kPatience{10};

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  for (int attempts = 0; done < text.size() && attempts < 1000; ++attempts) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
  }
}

// Appends what `fd` offers until `done` holds, the other end closes or the deadline passes.
template <typename Done>
void ReadUntil(int fd, std::string* text, Clock::time_point deadline, Done done) {
  while (!done(*text) && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) return;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) return;
    text->append(buffer, static_cast<size_t>(n));
  }
}

std::string ReadToEnd(int fd) {
  std::string text;
  ReadUntil(fd, &text, Clock::now() + kPatience, [](const std::string&) { return false; });
  return text;
}

// The child's status; a child that outlives the deadline is killed and reported as such.
int WaitForChild(pid_t pid) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the prompting child did not end";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

struct PromptOutcome {
  bool read = false;
  std::string buffer;
  std::string out;  // the child's standard output
  std::string err;  // the child's standard error
  int status = 0;
};

// The child's side: prompts, reports through `result` and ends without running exit handlers.
[[noreturn]] void PromptInChild(Pipe& out, Pipe& err, Pipe& result, size_t size) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  dup2(out.write, STDOUT_FILENO);
  dup2(err.write, STDERR_FILENO);
  std::vector<char> buffer(size, 'Z');
  const bool read = readPrivate("Enter password", buffer.data(), size);
  std::string report(1, read ? '1' : '0');
  report += std::string(buffer.data(), strnlen(buffer.data(), size));
  if (strnlen(buffer.data(), size) == size) report += "<unterminated>";
  WriteAll(result.write, report);
  _exit(0);
}

void Collect(pid_t pid, Pipe& out, Pipe& err, Pipe& result, PromptOutcome* outcome) {
  out.CloseWrite();
  err.CloseWrite();
  result.CloseWrite();
  const std::string report = ReadToEnd(result.read);
  outcome->out = ReadToEnd(out.read);
  outcome->err = ReadToEnd(err.read);
  outcome->status = WaitForChild(pid);
  if (!report.empty()) {
    outcome->read = report[0] == '1';
    outcome->buffer = report.substr(1);
  }
}

// Standard input is a pipe holding `input`; the child has no controlling terminal.
PromptOutcome PromptFromPipe(const std::string& input, size_t size) {
  Pipe in, out, err, result;
  PromptOutcome outcome;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // leaves the test's terminal, if it has one
    in.CloseWrite();  // else the input would never end
    dup2(in.read, STDIN_FILENO);
    PromptInChild(out, err, result, size);
  }
  EXPECT_GT(pid, 0);
  if (pid < 0) return outcome;
  in.CloseRead();
  WriteAll(in.write, input);
  in.CloseWrite();
  Collect(pid, out, err, result, &outcome);
  return outcome;
}

// A child whose controlling terminal and standard input is a fresh pseudo-terminal.
class PromptOnTerminal {
 public:
  explicit PromptOnTerminal(size_t size) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    tcgetattr(slave_, &before_);
    pid_ = fork();
    if (pid_ == 0) {
      close(master_);
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, STDIN_FILENO);
      PromptInChild(out_, err_, result_, size);
    }
    EXPECT_GT(pid_, 0);
  }

  ~PromptOnTerminal() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const struct termios& before() const { return before_; }

  // True once `text` has appeared on the terminal.
  bool WaitForTerminal(const std::string& text) {
    ReadUntil(master_, &terminal_, Clock::now() + kPatience, [&](const std::string& seen) {
      return seen.find(text) != std::string::npos;
    });
    return terminal_.find(text) != std::string::npos;
  }

  void Type(const std::string& keys) { WriteAll(master_, keys); }

  struct termios Settings() const {
    struct termios now {};
    tcgetattr(slave_, &now);
    return now;
  }

  // Waits for the child and gathers what it reported and wrote.
  PromptOutcome Finish() {
    PromptOutcome outcome;
    Collect(pid_, out_, err_, result_, &outcome);
    finished_ = true;
    // Whatever the terminal still has to show.
    ReadUntil(master_, &terminal_, Clock::now() + std::chrono::milliseconds(200),
              [](const std::string&) { return false; });
    return outcome;
  }

  const std::string& terminal() const { return terminal_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool finished_ = false;
  struct termios before_ {};
  std::string terminal_;
  Pipe out_, err_, result_;
};

TEST(ReadPrivateTest, ReadsALineFromAPipe) {
  struct Case {
    std::string input;
    size_t size;
    bool read;
    std::string buffer;
  };
  const std::vector<Case> cases = {
      {"secret\n", 129, true, "secret"},
      {"abcdef", 129, true, "abcdef"},  // a last line without a line end stays whole
      {"first\nsecond\n", 129, true, "first"},
      {"\n", 129, true, ""},
      {"with blank \t\n", 129, true, "with blank \t"},
      {"line\r\n", 129, true, "line\r"},
      {std::string(200, 'p') + "\n", 129, true, std::string(128, 'p')},
      {std::string(600, 't'), 512, true, std::string(511, 't')},
      {"", 129, false, ""},  // end of input: no line, an empty text
  };
  for (const Case& c : cases) {
    const PromptOutcome outcome = PromptFromPipe(c.input, c.size);
    const std::string name = c.input.substr(0, 12);
    EXPECT_TRUE(WIFEXITED(outcome.status)) << name;
    EXPECT_EQ(outcome.read, c.read) << name;
    EXPECT_EQ(outcome.buffer, c.buffer) << name;
    // Without a terminal the prompt goes to standard error, never to standard output.
    EXPECT_EQ(outcome.err, "Enter password : \n") << name;
    EXPECT_EQ(outcome.out, "") << name;
  }
}

TEST(ReadPrivateTest, PromptsOnTheTerminalWithEchoOff) {
  PromptOnTerminal prompt(129);
  ASSERT_TRUE(prompt.started());
  ASSERT_TRUE(prompt.WaitForTerminal("Enter password : ")) << prompt.terminal();

  // Only the echo flag is off while the line is read.
  const struct termios during = prompt.Settings();
  const struct termios& before = prompt.before();
  ASSERT_TRUE(before.c_lflag & ECHO);
  EXPECT_EQ(during.c_lflag, before.c_lflag & ~static_cast<tcflag_t>(ECHO));
  EXPECT_EQ(during.c_iflag, before.c_iflag);
  EXPECT_EQ(during.c_oflag, before.c_oflag);
  EXPECT_EQ(during.c_cflag, before.c_cflag);

  prompt.Type("hunter2\n");
  const PromptOutcome outcome = prompt.Finish();
  EXPECT_TRUE(outcome.read);
  EXPECT_EQ(outcome.buffer, "hunter2");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  // Nothing typed is shown; one line end follows the prompt.
  EXPECT_EQ(prompt.terminal(), "Enter password : \r\n");
  EXPECT_EQ(prompt.Settings().c_lflag, before.c_lflag);
}

TEST(ReadPrivateTest, EndOfInputOnTheTerminalIsNoLine) {
  PromptOnTerminal prompt(129);
  ASSERT_TRUE(prompt.started());
  ASSERT_TRUE(prompt.WaitForTerminal("Enter password : ")) << prompt.terminal();
  prompt.Type("\x04");  // end of input at the start of a line
  const PromptOutcome outcome = prompt.Finish();
  EXPECT_FALSE(outcome.read);
  EXPECT_EQ(outcome.buffer, "");
  EXPECT_EQ(prompt.Settings().c_lflag, prompt.before().c_lflag);
}

TEST(ReadPrivateTest, SignalDuringThePromptRestoresEchoAndStillEndsTheProgram) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    PromptOnTerminal prompt(129);
    ASSERT_TRUE(prompt.started());
    ASSERT_TRUE(prompt.WaitForTerminal("Enter password : ")) << prompt.terminal();
    ASSERT_FALSE(prompt.Settings().c_lflag & ECHO);
    kill(prompt.pid(), sig);
    const PromptOutcome outcome = prompt.Finish();
    EXPECT_TRUE(WIFSIGNALED(outcome.status)) << sig;
    EXPECT_EQ(WTERMSIG(outcome.status), sig);
    EXPECT_EQ(prompt.Settings().c_lflag, prompt.before().c_lflag) << sig;
  }
}

}  // namespace
