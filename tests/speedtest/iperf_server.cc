#include "speedtest/iperf_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/wait_until.h"

namespace brevanto_test {

// The server's standard output in a memory file that the server writes and the test reads
// with pread (the two share the file offset, which only the server moves).
class IperfServerOutput {
 public:
  IperfServerOutput() : fd_(memfd_create("iperf3-server-output", MFD_CLOEXEC)) {}
  ~IperfServerOutput() {
    if (fd_ >= 0) close(fd_);
  }
  IperfServerOutput(const IperfServerOutput&) = delete;
  IperfServerOutput& operator=(const IperfServerOutput&) = delete;

  int fd() const { return fd_; }

  // The server's output so far.
  std::string Text() const {
    struct stat status = {};
    if (fd_ < 0 || fstat(fd_, &status) != 0) return std::string();
    std::string text(static_cast<size_t>(status.st_size), '\0');
    const ssize_t got = pread(fd_, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
  }

 private:
  const int fd_;
};

namespace {

std::atomic<unsigned> g_next_address{0};
// How long a server may take to end a test and listen again, on two busy cores.
constexpr std::chrono::seconds kBetweenRunsWait{90};

// The kernel's hex form of an IPv4 address and port in /proc/net/tcp.
std::string ProcNetEndpoint(const std::string& address, uint16_t port) {
  in_addr in{};
  if (inet_pton(AF_INET, address.c_str(), &in) != 1) return std::string();
  char text[32];
  std::snprintf(text, sizeof(text), "%08X:%04X", in.s_addr, port);
  return text;
}

bool HasTcpSocket(const std::string& address, bool as_local, const char* state) {
  const std::string endpoint = ProcNetEndpoint(address, brevanto::Speedtest::kServerPort);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    fields >> slot >> local >> remote >> st;
    if ((as_local ? local : remote) == endpoint && st == state) return true;
  }
  return false;
}

bool ServerIdleAt(const std::string& address, const IperfServerOutput& output) {
  return ListensAfterLastTest(output.Text()) && HasTcpSocket(address, true, "0A") && !HasTcpSocket(address, true, "01") &&
         !HasTcpSocket(address, false, "01");
}

}  // namespace

std::string UnusedLoopbackAddress() {
  const unsigned n = g_next_address.fetch_add(1);
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127.97." + std::to_string((pid + n / 250) % 250 + 1) + "." + std::to_string(n % 250 + 1);
}

bool HasTcpSocketTo(const std::string& address, const char* state) { return HasTcpSocket(address, false, state); }

bool LoopbackIperfServer::Idle() const { return output_ && ServerIdleAt(address_, *output_); }

brevanto::Speedtest::OutputSeam LoopbackIperfServer::BetweenRunsSeam(brevanto::Speedtest::OutputSeam inner) const {
  return SeamWaitingFor([address = address_, output = output_] { return output && ServerIdleAt(address, *output); },
                        std::move(inner));
}

bool ListensAfterLastTest(const std::string& server_output) {
  const size_t listening = server_output.rfind("Server listening on");
  const size_t accepted = server_output.rfind("Accepted connection from");
  return listening != std::string::npos && (accepted == std::string::npos || accepted < listening);
}

brevanto::Speedtest::OutputSeam SeamWaitingFor(std::function<bool()> ready, brevanto::Speedtest::OutputSeam inner) {
  return [ready = std::move(ready), inner = std::move(inner)](const std::string& run, const std::string& text) {
    if (!WaitUntil(ready, kBetweenRunsWait, std::chrono::milliseconds(10))) {
      ADD_FAILURE() << "the iperf3 server did not listen again after the " << run << " run";
    }
    return inner ? inner(run, text) : text;
  };
}

LoopbackIperfServer::LoopbackIperfServer() {
  // An address another program's server holds makes iperf3 exit; try the next one.
  for (int attempt = 0; attempt < 10 && pid_ < 0; ++attempt) {
    const std::string address = UnusedLoopbackAddress();
    auto output = std::make_shared<IperfServerOutput>();
    if (output->fd() < 0) return;
    const pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, STDIN_FILENO);
      dup2(output->fd(), STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      // Printing into a file, iperf3 would hold its lines in a buffer; unbuffered, each line
      // is in the file by the time the server goes on.
      execlp("stdbuf", "stdbuf", "-o0", "iperf3", "-s", "-B", address.c_str(), "-p", "5201",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    bool exited = false;
    const bool listening = WaitUntil(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) == pid) exited = true;
          return exited || ServerIdleAt(address, *output);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    if (listening && !exited) {
      pid_ = pid;
      address_ = address;
      output_ = std::move(output);
    } else if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

LoopbackIperfServer::~LoopbackIperfServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5),
                 std::chrono::milliseconds(10))) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

StalledListener::StalledListener() {
  for (int attempt = 0; attempt < 10 && listener_ < 0; ++attempt) {
    address_ = UnusedLoopbackAddress();
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(brevanto::Speedtest::kServerPort);
    inet_pton(AF_INET, address_.c_str(), &server.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 || listen(fd, 0) != 0) {
      close(fd);
      continue;
    }
    listener_ = fd;
    // One connection that is never accepted fills a queue of length 0; the kernel then drops
    // every further SYN.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ >= 0 && connect(filler_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
      close(filler_);
      filler_ = -1;
    }
  }
}

StalledListener::~StalledListener() {
  if (filler_ >= 0) close(filler_);
  if (listener_ >= 0) close(listener_);
}

brevanto::Speedtest::Timings ShortTimings() {
  brevanto::Speedtest::Timings timings;
  timings.start_delay_ms = 0;
  timings.pause_ms = 0;
  timings.speed_run_s = 1;
  timings.speed_omit_s = 0;
  timings.probe_run_s = 1;
  timings.probe_omit_s = 0;
  timings.udp_run_s = 1;
  timings.connect_timeout_ms = 5000;
  timings.udp_margin_ms = 0;
  timings.cancel_poll_ms = 20;
  return timings;
}

std::string TcpOutput(double bits_per_second) {
  std::ostringstream text;
  text.precision(17);
  text << R"({"start":{},"intervals":[],"end":{"sum_sent":{"bits_per_second":)" << bits_per_second
       << R"(},"sum_received":{"bits_per_second":)" << bits_per_second << "}}}";
  return text.str();
}

std::string UdpOutput(double bits_per_second, double lost_percent, double jitter_ms) {
  std::ostringstream text;
  text.precision(17);
  text << R"({"start":{},"intervals":[],"end":{"sum":{"bits_per_second":)" << bits_per_second
       << R"(,"lost_percent":)" << lost_percent << R"(,"jitter_ms":)" << jitter_ms << "}}}";
  return text.str();
}

}  // namespace brevanto_test

// libiperf 3.12 leaks a few bytes per stream it creates (a copied string it never frees);
// the leak checker is told, so that it still catches the runner's own leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:iperf_create_streams\n"; }
