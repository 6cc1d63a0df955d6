#include "speedtest/iperf_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/wait_until.h"

namespace brevanto_test {
namespace {

std::atomic<unsigned> g_next_address{0};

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

}  // namespace

std::string UnusedLoopbackAddress() {
  const unsigned n = g_next_address.fetch_add(1);
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127.97." + std::to_string((pid + n / 250) % 250 + 1) + "." + std::to_string(n % 250 + 1);
}

bool HasTcpSocketTo(const std::string& address, const char* state) { return HasTcpSocket(address, false, state); }

bool ServerIdle(const std::string& address) {
  return HasTcpSocket(address, true, "0A") && !HasTcpSocket(address, true, "01") && !HasTcpSocket(address, false, "01");
}

LoopbackIperfServer::LoopbackIperfServer() {
  // An address another program's server holds makes iperf3 exit; try the next one.
  for (int attempt = 0; attempt < 10 && pid_ < 0; ++attempt) {
    const std::string address = UnusedLoopbackAddress();
    const pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      execlp("iperf3", "iperf3", "-s", "-B", address.c_str(), "-p", "5201", static_cast<char*>(nullptr));
      _exit(127);
    }
    bool exited = false;
    const bool listening = WaitUntil(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) == pid) exited = true;
          return exited || HasTcpSocket(address, true, "0A");
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    if (listening && !exited) {
      pid_ = pid;
      address_ = address;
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
