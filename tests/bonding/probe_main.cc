// brevanto_test_probe: numbered, timestamped UDP and a seeded TCP stream, for measuring what
// a path (a link, a bonded tunnel) does to traffic. Receivers print one JSON line.

#include "bonding/link_emulator.h"
#include "bonding/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using brevanto_test::MonotonicNs;

constexpr const char* kUsage =
    "usage: brevanto_test_probe MODE [options]\n"
    "  udp-send --to IP:PORT [--kbit N] [--size B] [--seconds S] [--bind-dev IF]\n"
    "  udp-recv --listen IP:PORT [--seconds S]\n"
    "  tcp-send --to IP:PORT --bytes N [--seed N] [--seconds S] [--bind-dev IF]\n"
    "  tcp-recv --listen IP:PORT --bytes N [--seed N] [--seconds S]\n"
    "udp-send sends numbered, timestamped datagrams at --kbit (default 1000) of --size bytes\n"
    "(default 1200) for --seconds (default 10); udp-recv reports order, loss, duplicates and\n"
    "one-way delay. tcp-send sends --bytes of a stream made from --seed; tcp-recv checks every\n"
    "byte. Receivers stop after --seconds (default 30) or when the sender is done, and print\n"
    "one JSON line. Every mode ends within its --seconds.\n";

// Set by the signal handler and polled by the loops, so a stopped receiver still leaves its loop
// normally and prints its report.
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// Splits at the last colon and takes a numeric IPv4 address only, since inet_pton resolves no host
// names. On false, *out may already be partly filled, so callers must not use it then.
bool ParseEndpoint(const std::string& text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *out = {};
  out->sin_family = AF_INET;
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  // strtol gives 0 when there are no digits, so an empty port is refused here too.
  if (port <= 0 || port > 65535) return false;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

// A negative seconds means the option was not given; each mode then puts in its own default, 10
// for udp-send and 30 for the others.
struct Args {
  std::string mode, to, listen, bind_dev;
  double kbit = 1000, seconds = -1;
  size_t size = 1200;
  uint64_t bytes = 0, seed = 1;
};

// An empty name asks for no binding and counts as success. Otherwise the socket is tied to that
// interface, so the sender can pick a link whatever the default route is.
bool BindDevice(int fd, const std::string& device) {
  if (device.empty()) return true;
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), device.size()) == 0;
}

// Reads errno, so call it right after the failing call, before anything else can change it. The
// returned 1 becomes the exit code; usage errors give 2 instead.
int Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  return 1;
}

int UdpSend(const Args& args) {
  sockaddr_in to{};
  // The lower bound guarantees that both writers have room for their headers, and the upper one
  // stays below the 65507 bytes an IPv4 UDP datagram can carry. A rate of zero would divide by
  // zero in the interval.
  if (!ParseEndpoint(args.to, &to) || args.size < brevanto_test::kProbeHeaderSize || args.size > 65000 ||
      args.kbit <= 0)
    return std::fputs(kUsage, stderr), 2;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !BindDevice(fd, args.bind_dev)) return Fail("udp socket");
  std::vector<uint8_t> datagram(args.size);
  const double seconds = args.seconds < 0 ? 10 : args.seconds;
  // The defaults give 1200 * 8 = 9600 bits at 1,000,000 bit/s, so one datagram each 9.6 ms.
  const int64_t interval_ns = static_cast<int64_t>(args.size * 8 / (args.kbit * 1000) * 1e9);
  const int64_t start = MonotonicNs();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  uint64_t sequence = 0;
  // due moves in fixed steps from the start, not from the last send, so a late wake-up is made
  // good by sending without a pause until the schedule is met again. At 9.6 ms, 10 seconds give
  // 1042 datagrams. The sequence bound matches the one Take enforces.
  for (int64_t due = start; due < end && !g_stop && sequence < brevanto_test::kProbeMaxSequences; due += interval_ns) {
    const int64_t now = MonotonicNs();
    if (due > now) {
      const timespec pause{static_cast<time_t>((due - now) / 1'000'000'000), static_cast<long>((due - now) % 1'000'000'000)};
      // A signal cuts the sleep short; one more datagram then goes out before the loop condition
      // sees g_stop.
      nanosleep(&pause, nullptr);
    }
    // The clock is read again after the sleep, so the pacing pause does not count as path delay.
    brevanto_test::WriteProbeDatagram(sequence, MonotonicNs(), datagram.data(), datagram.size());
    // A refused or full path loses the datagram; the receiver counts it.
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // Advances even when sendto failed, so the printed total and the end marker count attempts.
    ++sequence;
  }
  // The end marker goes a few times: it may be lost like any datagram.
  for (int i = 0; i < 5; ++i) {
    // Repeats do no harm at the receiver: Take only stores the same count again.
    const size_t n = brevanto_test::WriteProbeEnd(sequence, datagram.data(), datagram.size());
    sendto(fd, datagram.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    usleep(20000);
  }
  close(fd);
  std::printf("{\"sent\":%llu}\n", static_cast<unsigned long long>(sequence));
  return 0;
}

int UdpReceive(const Args& args) {
  sockaddr_in address{};
  if (!ParseEndpoint(args.listen, &address)) return std::fputs(kUsage, stderr), 2;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Asks for 4 MiB, so that bursts can wait in the kernel while the loop is busy. The kernel may
  // grant less, and the run goes on regardless.
  const int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return Fail("udp bind");
  // Printed only after bind, so whoever waits for this line can start sending. The flush matters
  // when stdout is a file: the line would otherwise sit in the buffer until exit.
  std::printf("listening\n");
  std::fflush(stdout);
  const int64_t start = MonotonicNs();
  const int64_t end = start + static_cast<int64_t>((args.seconds < 0 ? 30 : args.seconds) * 1e9);
  brevanto_test::ProbeAccounting accounting(start);
  std::vector<uint8_t> datagram(65536);
  // Negative until the first end marker sets it. It is set once, so the repeated markers do not
  // push the finish back.
  int64_t linger_until = -1;
  while (!g_stop) {
    const int64_t now = MonotonicNs();
    if (now >= end || (linger_until >= 0 && now >= linger_until)) break;
    pollfd readable{fd, POLLIN, 0};
    // The 50 ms limit is how long a silent path can delay the next look at the stop flag and the
    // deadlines. A timeout and an interrupted poll both go round again.
    if (poll(&readable, 1, 50) != 1) continue;
    const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
    if (n <= 0) continue;
    accounting.Take(datagram.data(), static_cast<size_t>(n), MonotonicNs());
    // Late datagrams of a reordering path still count for a moment after the end marker.
    if (accounting.end_seen() && linger_until < 0) linger_until = MonotonicNs() + 500'000'000;
  }
  close(fd);
  std::printf("%s\n", accounting.ToJson().c_str());
  // Loss does not change the exit code; the caller has to read it from the report.
  return 0;
}

int TcpSend(const Args& args) {
  sockaddr_in to{};
  if (!ParseEndpoint(args.to, &to) || args.bytes == 0) return std::fputs(kUsage, stderr), 2;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !BindDevice(fd, args.bind_dev)) return Fail("tcp socket");
  const int64_t end = MonotonicNs() + static_cast<int64_t>((args.seconds < 0 ? 30 : args.seconds) * 1e9);
  // Blocking calls, each bounded by the run's remaining time.
  const timeval limit{1, 0};
  // On Linux this timeout also bounds connect, which the loop below counts on.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  bool connected = false;
  // A connect that runs out of time gives EINPROGRESS while the handshake goes on, and a later
  // call picks it up or finds it finished as EISCONN. Other errors, such as a refusal because the
  // receiver is not up yet, wait 50 ms before the next try.
  while (!connected && !g_stop && MonotonicNs() < end) {
    connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    if (!connected && errno == EISCONN) connected = true;
    else if (!connected && errno != EINPROGRESS && errno != EALREADY && errno != ETIMEDOUT) usleep(50000);
  }
  if (!connected) return Fail("tcp connect");
  brevanto_test::SeededStream stream(args.seed);
  std::vector<uint8_t> chunk(64 * 1024);
  uint64_t sent = 0;
  size_t filled = 0, offset = 0;
  while (sent < args.bytes && !g_stop && MonotonicNs() < end) {
    // Both start at 0, so the first pass fills the chunk. After a partial send the rest goes out
    // before new bytes are made, or the stream would have a gap. The min trims the last chunk:
    // 2,000,000 bytes are 30 full chunks and one of 33,920.
    if (offset == filled) {
      filled = static_cast<size_t>(std::min<uint64_t>(chunk.size(), args.bytes - sent));
      stream.Fill(chunk.data(), filled);
      offset = 0;
    }
    // With MSG_NOSIGNAL a connection closed by the peer shows up as an error here; SIGPIPE would
    // end the process without a message.
    const ssize_t n = send(fd, chunk.data() + offset, filled - offset, MSG_NOSIGNAL);
    // EAGAIN means the one-second send timeout ran out; going round checks the deadline again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return Fail("tcp send");
    offset += static_cast<size_t>(n);
    sent += static_cast<uint64_t>(n);
  }
  shutdown(fd, SHUT_WR);
  close(fd);
  std::printf("{\"sent\":%llu}\n", static_cast<unsigned long long>(sent));
  // A run cut short by the deadline or a signal still prints its count, but exits with 1.
  return sent == args.bytes ? 0 : 1;
}

int TcpReceive(const Args& args) {
  sockaddr_in address{};
  if (!ParseEndpoint(args.listen, &address) || args.bytes == 0) return std::fputs(kUsage, stderr), 2;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 1) != 0)
    return Fail("tcp listen");
  std::printf("listening\n");
  std::fflush(stdout);
  const int64_t start = MonotonicNs();
  const int64_t end = start + static_cast<int64_t>((args.seconds < 0 ? 30 : args.seconds) * 1e9);
  int fd = -1;
  // Takes a single connection. If none comes in time, fd stays -1, the receive loop is skipped and
  // the report shows 0 bytes received.
  while (fd < 0 && !g_stop && MonotonicNs() < end) {
    pollfd readable{listener, POLLIN, 0};
    if (poll(&readable, 1, 50) == 1) fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  brevanto_test::SeededStream stream(args.seed);
  std::vector<uint8_t> chunk(64 * 1024), expected(64 * 1024);
  uint64_t received = 0;
  int64_t mismatch = -1;
  std::vector<uint64_t> per_second;
  while (fd >= 0 && !g_stop && MonotonicNs() < end) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 50) != 1) continue;
    const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    // Zero is the sender's orderly close and a negative value an error. Both end the loop, and a
    // shortfall then shows in the byte count.
    if (n <= 0) break;
    // Makes exactly as many bytes as arrived, which keeps the generator in step with the stream
    // however TCP cuts it up.
    stream.Fill(expected.data(), static_cast<size_t>(n));
    if (mismatch < 0)
      for (ssize_t i = 0; i < n; ++i)
        if (chunk[i] != expected[i]) {
          // The position counts from the start of the stream: with 65536 bytes received before and
          // i = 10 it is 65546. This needs received as it was before this chunk is added.
          mismatch = static_cast<int64_t>(received) + i;
          break;
        }
    received += static_cast<uint64_t>(n);
    // Seconds count from the start of listening, not from the connection, so the first buckets can
    // be 0.
    const size_t second = static_cast<size_t>((MonotonicNs() - start) / 1'000'000'000);
    if (second < 100000) {
      if (per_second.size() <= second) per_second.resize(second + 1, 0);
      per_second[second] += static_cast<uint64_t>(n);
    }
  }
  if (fd >= 0) close(fd);
  close(listener);
  // Both parts are needed: a stream that breaks off early has no wrong byte, only too few.
  const bool intact = mismatch < 0 && received == args.bytes;
  std::printf("{\"received\":%llu,\"expected\":%llu,\"intact\":%s,\"first_mismatch\":%lld,\"per_second_bytes\":[",
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(args.bytes),
              intact ? "true" : "false", static_cast<long long>(mismatch));
  for (size_t i = 0; i < per_second.size(); ++i)
    std::printf("%s%llu", i ? "," : "", static_cast<unsigned long long>(per_second[i]));
  std::printf("]}\n");
  return intact ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  Args args;
  args.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so a last argument standing alone is an error. The ++i below
    // consumes the value, which may itself begin with dashes.
    if (i + 1 >= argc) return std::fprintf(stderr, "%s needs a value\n", arg.c_str()), 2;
    const std::string value = argv[++i];
    if (arg == "--to") args.to = value;
    else if (arg == "--listen") args.listen = value;
    else if (arg == "--bind-dev") args.bind_dev = value;
    else if (arg == "--kbit") args.kbit = std::strtod(value.c_str(), nullptr);
    else if (arg == "--seconds") args.seconds = std::min(3600.0, std::strtod(value.c_str(), nullptr));
    else if (arg == "--size") args.size = std::strtoull(value.c_str(), nullptr, 10);
    else if (arg == "--bytes") args.bytes = std::strtoull(value.c_str(), nullptr, 10);
    else if (arg == "--seed") args.seed = std::strtoull(value.c_str(), nullptr, 10);
    else return std::fprintf(stderr, "unknown option %s\n%s", arg.c_str(), kUsage), 2;
  }
  // The zeroed flags leave SA_RESTART off, so a signal interrupts a blocking call and the loops
  // get to see g_stop.
  struct sigaction action{};
  action.sa_handler = OnStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  if (args.mode == "udp-send") return UdpSend(args);
  if (args.mode == "udp-recv") return UdpReceive(args);
  if (args.mode == "tcp-send") return TcpSend(args);
  if (args.mode == "tcp-recv") return TcpReceive(args);
  std::fputs(kUsage, stderr);
  return 2;
}
