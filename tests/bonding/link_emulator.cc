#include "bonding/link_emulator.h"

#include "support/device_offloads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

namespace brevanto_test {
namespace {

constexpr size_t kMaxFrame = 65536;
constexpr size_t kMaxControlClients = 8;
constexpr size_t kMaxControlLine = 512;
constexpr int64_t kMaxDelayUs = 10'000'000;

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

// Parses a non-negative decimal ("20", "0.5") no larger than `limit`.
bool ParseNumber(const std::string& text, double limit, double* out) {
  if (text.empty() || text.size() > 16) return false;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0 || value > limit)
    return false;
  *out = value;
  return true;
}

}  // namespace

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string LinkEmulatorState::HandleCommand(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  if (verb == "show") return "ok " + Describe();
  if (verb == "stats") return "ok " + DescribeCounters();
  if (verb == "quit") {
    quit_ = true;
    return "ok bye";
  }
  if (verb != "set") return "error unknown command";
  std::string which;
  words >> which;
  std::vector<Direction> targets;
  if (which == "ab") targets = {kAb};
  else if (which == "ba") targets = {kBa};
  else if (which == "both") targets = {kAb, kBa};
  else return "error direction must be ab, ba or both";

  // Checked in full before anything changes, so a bad field leaves the link as it was.
  LinkDirection updated[2] = {directions_[kAb], directions_[kBa]};
  std::string field;
  bool any = false;
  while (words >> field) {
    const size_t equals = field.find('=');
    if (equals == std::string::npos) return "error expected name=value: " + field.substr(0, 40);
    const std::string name = field.substr(0, equals);
    double value = 0;
    const double limit = name == "loss_pct" ? 100.0 : name == "blackhole" ? 1.0 : kMaxDelayUs / 1000.0;
    if (!ParseNumber(field.substr(equals + 1), limit, &value)) return "error bad value for " + name.substr(0, 40);
    for (Direction d : targets) {
      LinkDirection& target = updated[d];
      if (name == "delay_ms") target.delay_us = std::llround(value * 1000);
      else if (name == "jitter_ms") target.jitter_us = std::llround(value * 1000);
      else if (name == "loss_pct") target.loss_ppm = static_cast<uint32_t>(std::llround(value * 10000));
      else if (name == "blackhole" && (value == 0 || value == 1)) target.blackhole = value == 1;
      else if (name == "blackhole") return "error bad value for blackhole";
      else return "error unknown field " + name.substr(0, 40);
    }
    any = true;
  }
  if (!any) return "error nothing to set";
  for (Direction d : targets) {
    if (updated[d].blackhole && !directions_[d].blackhole) blackhole_raised_ = true;
    directions_[d] = updated[d];
  }
  return "ok " + Describe();
}

bool LinkEmulatorState::TakeBlackholeRaised() {
  const bool raised = blackhole_raised_;
  blackhole_raised_ = false;
  return raised;
}

std::string LinkEmulatorState::Describe() const {
  std::ostringstream out;
  const char* names[2] = {"ab", "ba"};
  for (int d = 0; d < 2; ++d) {
    const LinkDirection& dir = directions_[d];
    out << (d ? " " : "") << names[d] << " delay_us=" << dir.delay_us << " jitter_us=" << dir.jitter_us
        << " loss_ppm=" << dir.loss_ppm << " blackhole=" << (dir.blackhole ? 1 : 0);
  }
  return out.str();
}

std::string LinkEmulatorState::DescribeCounters() const {
  std::ostringstream out;
  out << "ab_forwarded=" << directions_[kAb].forwarded << " ab_dropped=" << directions_[kAb].dropped
      << " ba_forwarded=" << directions_[kBa].forwarded << " ba_dropped=" << directions_[kBa].dropped;
  return out.str();
}

LinkEmulator::LinkEmulator(const Options& options) : options_(options), random_(options.seed), buffer_(kMaxFrame) {}

LinkEmulator::~LinkEmulator() {
  for (int fd : packet_fds_)
    if (fd >= 0) close(fd);
  for (int fd : clients_) close(fd);
  if (control_fd_ >= 0) {
    close(control_fd_);
    unlink(options_.control_path.c_str());
  }
}

bool LinkEmulator::Open(std::string* error) {
  const std::string devices[2] = {options_.device_a, options_.device_b};
  for (int i = 0; i < 2; ++i) {
    ifindex_[i] = static_cast<int>(if_nametoindex(devices[i].c_str()));
    if (ifindex_[i] == 0) {
      *error = "no device " + devices[i];
      return false;
    }
    if (!DisableOffloads(devices[i], error)) return false;
    packet_fds_[i] = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (packet_fds_[i] < 0) {
      *error = std::string("packet socket: ") + std::strerror(errno);
      return false;
    }
    // Our own sends on the other device would otherwise come back as received frames.
    const int one = 1;
    setsockopt(packet_fds_[i], SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    // Room for bursts that arrive, or fall due, while this process waits for a core: the
    // system's maximum (net.core.rmem_max/wmem_max) would cap the plain options at about
    // 200 KB, a few hundred small frames. As root the limits do not apply.
    const int buffer = 4 << 20;
    if (setsockopt(packet_fds_[i], SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0)
      setsockopt(packet_fds_[i], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    if (setsockopt(packet_fds_[i], SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer)) != 0)
      setsockopt(packet_fds_[i], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = ifindex_[i];
    if (bind(packet_fds_[i], reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      *error = "bind to " + devices[i] + ": " + std::strerror(errno);
      return false;
    }
  }
  if (options_.control_path.empty()) return true;
  sockaddr_un control{};
  control.sun_family = AF_UNIX;
  if (options_.control_path.size() >= sizeof(control.sun_path)) {
    *error = "control path too long";
    return false;
  }
  std::memcpy(control.sun_path, options_.control_path.c_str(), options_.control_path.size());
  control_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const mode_t old_mask = umask(077);
  const bool bound = bind(control_fd_, reinterpret_cast<sockaddr*>(&control), sizeof(control)) == 0;
  umask(old_mask);
  if (!bound || listen(control_fd_, 4) != 0) {
    *error = "control socket " + options_.control_path + ": " + std::strerror(errno);
    close(control_fd_);
    control_fd_ = -1;
    return false;
  }
  return true;
}

void LinkEmulator::Receive(int from) {
  const auto dir = static_cast<LinkEmulatorState::Direction>(from);
  LinkDirection& settings = state_.direction(dir);
  // A bounded batch per wake-up, so the other device and the timers get their turn.
  for (int batch = 0; batch < 64; ++batch) {
    const ssize_t length = recv(packet_fds_[from], buffer_.data(), buffer_.size(), MSG_TRUNC);
    if (length < 0) {
      if (errno == ENETDOWN || errno == ENODEV || errno == ENXIO) device_gone_ = true;
      return;
    }
    if (static_cast<size_t>(length) > buffer_.size() || length < 14) {
      ++settings.dropped;
      continue;
    }
    std::uniform_int_distribution<uint32_t> per_million(0, 999'999);
    if (settings.blackhole || (settings.loss_ppm > 0 && per_million(random_) < settings.loss_ppm) ||
        queues_[from].size() >= options_.max_queued_frames) {
      ++settings.dropped;
      continue;
    }
    int64_t delay_us = settings.delay_us;
    if (settings.jitter_us > 0) {
      std::uniform_int_distribution<int64_t> jitter(-settings.jitter_us, settings.jitter_us);
      delay_us = std::max<int64_t>(0, delay_us + jitter(random_));
    }
    // Never earlier than the frame before it: jitter must not reorder.
    const int64_t due = std::max(MonotonicNs() + delay_us * 1000, last_due_ns_[from]);
    last_due_ns_[from] = due;
    queues_[from].push_back(Frame{due, std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + length)});
  }
}

void LinkEmulator::SendDue(int64_t now_ns) {
  for (int from = 0; from < 2; ++from) {
    const int to = 1 - from;
    LinkDirection& settings = state_.direction(static_cast<LinkEmulatorState::Direction>(from));
    while (!queues_[from].empty() && queues_[from].front().due_ns <= now_ns) {
      const Frame& frame = queues_[from].front();
      sockaddr_ll address{};
      address.sll_family = AF_PACKET;
      address.sll_ifindex = ifindex_[to];
      address.sll_halen = ETH_ALEN;
      std::memcpy(address.sll_addr, frame.bytes.data(), ETH_ALEN);
      // A full egress queue drops the frame, as a router's would.
      if (sendto(packet_fds_[to], frame.bytes.data(), frame.bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof(address)) == static_cast<ssize_t>(frame.bytes.size()))
        ++settings.forwarded;
      else
        ++settings.dropped;
      queues_[from].pop_front();
    }
  }
}

int64_t LinkEmulator::NextDueNs() const {
  int64_t next = -1;
  for (const auto& queue : queues_)
    if (!queue.empty() && (next < 0 || queue.front().due_ns < next)) next = queue.front().due_ns;
  return next;
}

void LinkEmulator::AcceptControl() {
  const int client = accept4(control_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) return;
  if (clients_.size() >= kMaxControlClients) {
    close(client);
    return;
  }
  clients_.push_back(client);
  client_buffers_.emplace_back();
}

void LinkEmulator::ServeControl(size_t index) {
  char chunk[512];
  const ssize_t length = recv(clients_[index], chunk, sizeof(chunk), 0);
  bool close_client = length == 0 || (length < 0 && errno != EAGAIN && errno != EINTR);
  if (length > 0) {
    std::string& pending = client_buffers_[index];
    pending.append(chunk, static_cast<size_t>(length));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      const std::string reply = state_.HandleCommand(line) + "\n";
      if (state_.TakeBlackholeRaised()) {
        // Frames in flight on a link that went dark are lost with it.
        for (int d = 0; d < 2; ++d) {
          LinkDirection& settings = state_.direction(static_cast<LinkEmulatorState::Direction>(d));
          if (!settings.blackhole) continue;
          settings.dropped += queues_[d].size();
          queues_[d].clear();
        }
      }
      // Replies are short; a client that does not read them loses its connection.
      if (send(clients_[index], reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
        close_client = true;
    }
    if (pending.size() > kMaxControlLine) close_client = true;
  }
  if (close_client) {
    close(clients_[index]);
    clients_.erase(clients_.begin() + static_cast<long>(index));
    client_buffers_.erase(client_buffers_.begin() + static_cast<long>(index));
  }
}

int LinkEmulator::Run() {
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  const int64_t end_ns = MonotonicNs() + options_.max_seconds * 1'000'000'000;
  std::vector<pollfd> fds;
  while (!g_stop && !state_.quit_requested() && !device_gone_) {
    int64_t now = MonotonicNs();
    if (now >= end_ns) return 0;
    SendDue(now);
    fds.clear();
    fds.push_back({packet_fds_[0], POLLIN, 0});
    fds.push_back({packet_fds_[1], POLLIN, 0});
    if (control_fd_ >= 0) fds.push_back({control_fd_, POLLIN, 0});
    for (int client : clients_) fds.push_back({client, POLLIN, 0});
    // Sleep until the next frame is due (microsecond precision), or at most 100 ms.
    int64_t wait_ns = 100'000'000;
    const int64_t next = NextDueNs();
    if (next >= 0) wait_ns = std::clamp<int64_t>(next - now, 0, wait_ns);
    const timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
    const int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) device_gone_ = true;
      if (fds[i].revents & POLLIN) Receive(i);
    }
    if (control_fd_ < 0) continue;
    if (fds[2].revents & POLLIN) AcceptControl();
    // Back to front, so that a closed client does not shift the ones still to serve.
    const size_t served = fds.size() - 3;
    for (size_t i = served; i-- > 0;)
      if (i < clients_.size() && fds[3 + i].revents) ServeControl(i);
  }
  return device_gone_ ? 2 : 0;
}

bool ShapeDevice(const std::string& device, uint64_t rate_kbit, std::string* error) {
  const uint64_t rate_bytes = rate_kbit * 1000 / 8;
  const uint64_t limit = std::max<uint64_t>(32768, rate_bytes / 20);
  const uint64_t burst = std::max<uint64_t>(16384, rate_bytes / 250);
  const std::string args[] = {"tc",    "qdisc", "replace", "dev",   device, "root",
                              "tbf",   "rate",  std::to_string(rate_kbit) + "kbit",
                              "burst", std::to_string(burst), "limit", std::to_string(limit)};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execvp("tc", argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "tc tbf on " + device + " failed";
    return false;
  }
  return true;
}

}  // namespace brevanto_test
