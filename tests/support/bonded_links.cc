/*
 * Joins a client and a server namespace by emulated links and sends commands to the emulators.
 * BuildBondedNetwork makes the two ends with their tunnel devices, then for each shape wires a
 * middle namespace between them and starts an emulator there, going on to the next link only after
 * the log shows it ready. A failed step ends the build without undoing earlier ones here.
 * LinkCommand works on a finished link and needs only its control path.
 */
#include "support/bonded_links.h"

#include "support/build_program.h"
#include "support/device_offloads.h"
#include "support/netns_harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace brevanto_test {
namespace {

constexpr const char* kEmulatorProgram = "brevanto_test_linkemu";

// Stream formatting drops trailing zeros, so 5.0 becomes "5" and 2.5 stays "2.5" on the emulator's
// command line.
std::string Number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Waits for the emulator's "ready" line; false when it exited or stayed silent too long.
bool WaitForReady(pid_t pid, const std::string& log_path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened afresh each round and read from the top, so a log that does not exist yet or has
    // grown since is picked up.
    std::ifstream log(log_path);
    std::string line;
    while (std::getline(log, line))
      if (line.rfind("ready", 0) == 0) return true;
    int status = 0;
    // Zero means the child still runs. Checked after the log, so a ready line already written
    // counts even if the process has ended since.
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The client and server ends: no IPv6 chatter over the link, whole frames with checksums.
bool PrepareEnd(NetnsHarness& harness, const std::string& ns, const std::string& device) {
  std::string error;
  bool offloads = false;
  RunInNamespace(ns, [&] { offloads = DisableOffloads(device, &error); });
  if (!offloads) {
    harness.Fail(error);
    return false;
  }
  return harness.Run(NetnsHarness::ExecPrefix(ns) + "sysctl -qw net.ipv6.conf." + device + ".disable_ipv6=1");
}

}  // namespace

bool AddTunnelDevices(NetnsHarness& harness, const std::string& client, const std::string& server) {
  // Both devices can share one name because each namespace has its own set of devices. IPv6 is
  // turned off before a device goes up, so that no link-local address is set up on it.
  if (!harness.Ip(server, std::string("tuntap add dev ") + BondedNetwork::kServerTun + " mode tun") ||
      !harness.Run(NetnsHarness::ExecPrefix(server) + "sysctl -qw net.ipv6.conf." + BondedNetwork::kServerTun +
                   ".disable_ipv6=1") ||
      !harness.AddAddress(server, BondedNetwork::kServerTun, BondedNetwork::kServerTunCidr) ||
      !harness.Ip(server, std::string("link set ") + BondedNetwork::kServerTun + " up"))
    return false;
  return harness.Ip(client, std::string("tuntap add dev ") + BondedNetwork::kClientTun + " mode tun") &&
         harness.Run(NetnsHarness::ExecPrefix(client) + "sysctl -qw net.ipv6.conf." + BondedNetwork::kClientTun +
                     ".disable_ipv6=1") &&
         harness.AddAddress(client, BondedNetwork::kClientTun, BondedNetwork::kClientTunCidr) &&
         harness.Ip(client, std::string("link set ") + BondedNetwork::kClientTun + " mtu " +
                                std::to_string(BondedNetwork::kClientTunMtu) + " up");
}

bool BuildBondedNetwork(NetnsHarness& harness, const std::vector<EmulatedLinkSettings>& shapes, BondedNetwork* network) {
  if (shapes.empty() || shapes.size() > 8) return false;
  const std::string emulator = BuildProgramPath(kEmulatorProgram);
  if (emulator.empty() || access(emulator.c_str(), X_OK) != 0) {
    return harness.Fail(emulator + " missing");
  }
  network->links.clear();
  network->folder = harness.AddFolder("links");
  network->client = harness.AddNamespace("client");
  network->server = harness.AddNamespace("server");
  if (network->folder.empty() || network->client.empty() || network->server.empty()) return false;
  const std::string& client = network->client;
  const std::string& server = network->server;
  if (!harness.AddAddress(server, "lo", std::string(BondedNetwork::kServerIp) + "/32") ||
      !AddTunnelDevices(harness, client, server))
    return false;

  for (size_t i = 0; i < shapes.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    BondedNetwork::Link link;
    link.middle = harness.AddNamespace("link" + n);
    if (link.middle.empty()) return false;
    link.client_device = "eth" + n;
    link.server_device = "link" + n;
    link.client_ip = "10.233." + n + ".2";
    link.gateway_ip = "10.233." + n + ".1";
    link.control_path = network->folder + "/link" + n + ".sock";
    link.log_path = network->folder + "/link" + n + ".log";
    // Order matters: IPv6 goes off in "default" before the veth devices exist, as new devices take
    // their setting from it, and the client's address comes before the route, whose gateway must
    // already be on a connected subnet. Differing metrics let the default routes coexist, the
    // lowest being preferred.
    if (!harness.Run(NetnsHarness::ExecPrefix(link.middle) + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1") ||
        !harness.Run(NetnsHarness::ExecPrefix(link.middle) + "sysctl -qw net.ipv6.conf.default.disable_ipv6=1") ||
        !harness.AddVeth(client, link.client_device, link.middle, "c") ||
        !harness.AddVeth(link.middle, "s", server, link.server_device) ||
        !PrepareEnd(harness, client, link.client_device) || !PrepareEnd(harness, server, link.server_device) ||
        !harness.AddAddress(client, link.client_device, link.client_ip + "/24") ||
        !harness.AddAddress(server, link.server_device, link.gateway_ip + "/24") ||
        !harness.Ip(client, "route add default via " + link.gateway_ip + " dev " + link.client_device + " metric " +
                                std::to_string(100 * (i + 1))))
      return false;
    const EmulatedLinkSettings& shape = shapes[i];
    std::vector<std::string> argv = {emulator, "--dev-a", "c", "--dev-b", "s", "--control", link.control_path,
                                     "--seed", std::to_string(i + 1), "--delay-ms", Number(shape.delay_ms),
                                     "--jitter-ms", Number(shape.jitter_ms), "--loss-pct", Number(shape.loss_pct)};
    // A rate of 0 leaves the option out. Otherwise Mbit become whole kbit, so 2.5 gives 2500 and a
    // fraction of a kbit is cut off.
    if (shape.rate_mbit > 0) {
      argv.push_back("--rate-kbit");
      argv.push_back(std::to_string(static_cast<uint64_t>(shape.rate_mbit * 1000)));
    }
    link.emulator = harness.StartProcess(link.middle, argv, link.log_path);
    if (link.emulator < 0) return false;
    if (!WaitForReady(link.emulator, link.log_path)) {
      return harness.Fail("emulator of link " + n + " not ready, see " + link.log_path);
    }
    // Only links whose emulator reported ready get in, so after a failure the list may hold fewer
    // links than shapes.
    network->links.push_back(link);
  }
  return true;
}

std::string LinkCommand(const BondedNetwork::Link& link, const std::string& command) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (link.control_path.size() >= sizeof(address.sun_path)) return "error control path too long";
  std::memcpy(address.sun_path, link.control_path.c_str(), link.control_path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "error socket";
  const std::string line = command + "\n";
  // MSG_NOSIGNAL turns a peer that has gone into an error here instead of a SIGPIPE, which by
  // default would end the test program.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    close(fd);
    return std::string("error cannot reach the emulator: ") + std::strerror(errno);
  }
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char chunk[512];
  // Bytes are gathered until a newline, as a stream socket may split a reply. Short polls let the
  // two-second limit be checked about every 100 ms; end of stream or a receive error ends the wait
  // early.
  while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 100) != 1) continue;
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  const size_t newline = reply.find('\n');
  if (newline == std::string::npos) return "error no reply";
  return reply.substr(0, newline);
}

}  // namespace brevanto_test
