// brevanto_test_bondnet: builds a client and a server namespace joined by emulated links (the
// test harness's bonded network), prints what it made as one JSON line, and holds it until
// it is told to stop; then it removes all of it. For scripts such as bench-bonding.sh.

#include "support/bonded_links.h"
#include "support/netns_harness.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: brevanto_test_bondnet --link RATE_MBIT:DELAY_MS[:LOSS_PCT[:JITTER_MS]] ... [--max-seconds N]\n"
    "       brevanto_test_bondnet --direct [--max-seconds N]\n"
    "Builds the client and server namespaces joined by one emulated link per --link (1 to 8),\n"
    "prints them as one JSON line, then holds them until SIGINT, SIGTERM or --max-seconds (default 1800), and removes everything it made. A run that was\n"
    "killed is cleaned up by the next one. --direct joins client and server by one plain veth\n"
    "pair instead (no emulator, no shaping; for throughput); both carry the tunnel's TUN devices.\n"
    "Change a link at run time with\n"
    "  brevanto_test_linkemu --control <control> --send 'set both blackhole=1'\n";

// A signal handler may portably write little more than this type, so OnStop just sets the flag and
// main does the cleanup.
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// Reads two to four numbers split by colons; loss and jitter stay 0 when left out. "50:20:1" gives
// 50 Mbit/s, 20 ms delay, 1 % loss and no jitter. On failure shape is left as it was.
bool ParseLink(const std::string& text, brevanto_test::EmulatedLinkSettings* shape) {
  double fields[4] = {0, 0, 0, 0};
  size_t start = 0;
  int count = 0;
  while (count < 4) {
    const size_t colon = text.find(':', start);
    const std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    char* end = nullptr;
    fields[count] = std::strtod(part.c_str(), &end);
    // The empty part needs its own test because strtod then stops at the terminator, just as it
    // does after a good number. Text such as "5x" stops at the x and is refused.
    if (part.empty() || *end != '\0' || fields[count] < 0) return false;
    ++count;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // The rate and the delay are required. The settings take jitter before loss, the reverse of the
  // option's order, hence index 3 ahead of index 2 below.
  if (count < 2) return false;
  *shape = {fields[0], fields[1], fields[3], fields[2]};
  return true;
}

}  // namespace

// Returns 2 for a bad command line, 1 when privileges are missing or the build fails, and 0 after
// help or a completed hold. Errors go to stderr, which leaves stdout to the JSON line.
int main(int argc, char** argv) {
  std::vector<brevanto_test::EmulatedLinkSettings> shapes;
  long max_seconds = 1800;
  bool direct = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::fputs(kUsage, stdout), 0;
    if (arg == "--direct") {
      direct = true;
      continue;
    }
    if (i + 1 >= argc) return std::fprintf(stderr, "%s needs a value\n%s", arg.c_str(), kUsage), 2;
    const std::string value = argv[++i];
    brevanto_test::EmulatedLinkSettings shape;
    // A link value that does not parse falls through to the last branch and is reported as a bad
    // option.
    if (arg == "--link" && ParseLink(value, &shape)) shapes.push_back(shape);
    else if (arg == "--max-seconds") max_seconds = std::strtol(value.c_str(), nullptr, 10);
    else return std::fprintf(stderr, "bad option %s %s\n%s", arg.c_str(), value.c_str(), kUsage), 2;
  }
  // Exactly one of --direct and --link must be used. A --max-seconds value that is not a number
  // was read as 0 and is refused here.
  if ((shapes.empty() && !direct) || (direct && !shapes.empty()) || shapes.size() > 8 || max_seconds <= 0) return std::fputs(kUsage, stderr), 2;
  if (!brevanto_test::HasNetAdmin()) return std::fputs("needs CAP_NET_ADMIN and CAP_SYS_ADMIN (run as root)\n", stderr), 1;

  struct sigaction action{};
  action.sa_handler = OnStop;
  // Installed before anything is built, so that a signal during the build cannot end the process
  // with the network half made; the hold loop then sees the flag at once. SIGPIPE is included so
  // that a reader closing stdout leads to an orderly end too.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal, &action, nullptr);
  brevanto_test::NetnsHarness harness;
  brevanto_test::BondedNetwork network;
  if (direct) {
    brevanto_test::ServiceLinks plain;
    // The tunnel devices go into the namespaces that the first call fills in, so the order matters
    // and a failure there skips the second call.
    if (!brevanto_test::BuildServiceLinks(harness, {"eth1"}, &plain) ||
        !brevanto_test::AddTunnelDevices(harness, plain.client, plain.service)) {
      std::fprintf(stderr, "building the network failed at: %s\n", harness.error().c_str());
      return 1;
    }
    // Copies the plain link into the bonded form so that one printing path serves both modes. The
    // middle namespace and the control path are not set, as there is no emulator.
    network.client = plain.client;
    network.server = plain.service;
    brevanto_test::BondedNetwork::Link link;
    link.client_device = plain.links[0].name;
    link.client_ip = plain.links[0].client_ip;
    link.gateway_ip = plain.links[0].gateway_ip;
    link.server_device = plain.links[0].service_device;
    network.links.push_back(link);
  } else if (!brevanto_test::BuildBondedNetwork(harness, shapes, &network)) {
    std::fprintf(stderr, "building the network failed at: %s\n", harness.error().c_str());
    return 1;
  }
  std::printf("{\"client\":\"%s\",\"server\":\"%s\",\"server_ip\":\"%s\",\"links\":[", network.client.c_str(),
              network.server.c_str(),
              direct ? brevanto_test::ServiceLinks::kServiceIp : brevanto_test::BondedNetwork::kServerIp);
  for (size_t i = 0; i < network.links.size(); ++i) {
    const auto& link = network.links[i];
    std::printf("%s{\"middle\":\"%s\",\"client_device\":\"%s\",\"client_ip\":\"%s\",\"gateway_ip\":\"%s\","
                "\"server_device\":\"%s\",\"control\":\"%s\"}",
                i ? "," : "", link.middle.c_str(), link.client_device.c_str(), link.client_ip.c_str(),
                link.gateway_ip.c_str(), link.server_device.c_str(), link.control_path.c_str());
  }
  std::printf("]}\n");
  // A piped stdout is fully buffered, so without the flush a waiting script would not see the line
  // until this process exits.
  std::fflush(stdout);
  // The steady clock keeps the limit independent of wall clock changes. The poll below watches no
  // descriptors and serves as a sleep that a signal cuts short; a signal landing just before it
  // costs at most 200 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
  while (!g_stop && std::chrono::steady_clock::now() < end) poll(nullptr, 0, 200);
  return 0;  // the harness removes the network on its way out
}
