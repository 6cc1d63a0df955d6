// brevanto_test_linkemu: the link emulator of the bonding tests, one process per link, run in
// the namespace between client and server.

#include "bonding/link_emulator.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: brevanto_test_linkemu --dev-a IF --dev-b IF --control PATH [options]\n"
    "       brevanto_test_linkemu --control PATH --send COMMAND\n"
    "Bridges the devices IF and IF of this namespace at layer 2 in user space.\n"
    "  --rate-kbit N      token-bucket rate on both devices' egress (0: unshaped)\n"
    "  --delay-ms F       one-way delay, both directions\n"
    "  --jitter-ms F      delay spread, both directions (never reorders)\n"
    "  --loss-pct F       loss, both directions\n"
    "  --seed N           random seed for loss and jitter (default 1)\n"
    "  --max-seconds N    stop after N seconds (default 3600)\n"
    "  --send COMMAND     send one control command to a running emulator and print the reply\n"
    "Control commands, one a line on the socket, each answered by one line:\n"
    "  set <ab|ba|both> [delay_ms=F] [jitter_ms=F] [loss_pct=F] [blackhole=0|1]\n"
    "  show | stats | quit\n"
    "Direction ab carries frames from --dev-a to --dev-b.\n";

int SendCommand(const std::string& path, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return 2;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const std::string line = command + "\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "cannot reach the emulator at %s: %s\n", path.c_str(), std::strerror(errno));
    close(fd);
    return 2;
  }
  std::string reply;
  pollfd readable{fd, POLLIN, 0};
  char chunk[512];
  while (reply.find('\n') == std::string::npos && poll(&readable, 1, 5000) == 1) {
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  std::fputs(reply.c_str(), stdout);
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  brevanto_test::LinkEmulator::Options options;
  std::string send, startup;
  uint64_t rate_kbit = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--dev-a") options.device_a = value;
    else if (arg == "--dev-b") options.device_b = value;
    else if (arg == "--control") options.control_path = value;
    else if (arg == "--send") send = value;
    else if (arg == "--rate-kbit") rate_kbit = std::strtoull(value.c_str(), nullptr, 10);
    else if (arg == "--seed") options.seed = std::strtoull(value.c_str(), nullptr, 10);
    else if (arg == "--max-seconds") options.max_seconds = std::strtoll(value.c_str(), nullptr, 10);
    else if (arg == "--delay-ms") startup += " delay_ms=" + value;
    else if (arg == "--jitter-ms") startup += " jitter_ms=" + value;
    else if (arg == "--loss-pct") startup += " loss_pct=" + value;
    else {
      std::fprintf(stderr, "unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (!send.empty()) return SendCommand(options.control_path, send);
  if (options.device_a.empty() || options.device_b.empty() || options.max_seconds <= 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Goes when the process that started it goes, even if that one was killed.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;  // the parent died before the request took effect
  brevanto_test::LinkEmulator emulator(options);
  if (!startup.empty()) {
    const std::string reply = emulator.state().HandleCommand("set both" + startup);
    if (reply.rfind("ok", 0) != 0) {
      std::fprintf(stderr, "%s\n", reply.c_str());
      return 2;
    }
  }
  std::string error;
  if (rate_kbit > 0 && (!brevanto_test::ShapeDevice(options.device_a, rate_kbit, &error) ||
                        !brevanto_test::ShapeDevice(options.device_b, rate_kbit, &error))) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (!emulator.Open(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("ready %s\n", emulator.state().Describe().c_str());
  std::fflush(stdout);
  return emulator.Run();
}
