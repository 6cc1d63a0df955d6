// brevanto_test_e2e_setup: the end-to-end set-up as a program, for the demo and the benchmark's
// host mode. Test code; never shipped.

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "e2e/e2e_setup.h"
#include "support/netns_harness.h"

namespace {

// The defaults and limits in this text are written by hand; main's initial values and range checks
// have to change along with them.
constexpr const char* kUsage = R"(Usage: brevanto_test_e2e_setup [options]

Builds the end-to-end network (needs CAP_NET_ADMIN): a client and a server namespace joined by
emulated links, the tunnel test peer, the fake service and a resolver for the test zone in the
server namespace, the client namespace's /etc/netns resolv.conf, and the tunnel host under
"ip netns exec" in the client namespace, with fresh folders and the run's test CA.

Once everything serves it prints one JSON line on stdout ({"ready": true, "client", "server",
"api_port", "user", "password_file", "links": [...], ...}) and holds the set-up until SIGINT or
SIGTERM, the host ends, or the hold time is over; then it removes all of it.

Options:
  --links N           emulated links, 1 to 4 (default 3)
  --rate MBIT         each link's rate (default 20; 0: not shaped)
  --delay MS          each link's one-way delay (default 10)
  --link R,D[,L]      one link of R Mbit/s, D ms one way and L % loss each way; repeat it for
                      links of different shapes (instead of --links, --rate and --delay)
  --hold-seconds N    the longest it holds the set-up (default 300, at most 900)
  --transport-mode M  the transport mode the host's first settings choose: auto, udp, tcp,
                      tcp-multi or websocket (default: none chosen, the host's default "auto")
  --tcp-cca NAME       the tcp_cca choice (auto, system, bbr, cubic, ...) of the host's first
                      settings and of the peer's connections (default: none chosen, "auto")
  --api-port N        the host's API port (default 8091)
  --provider-socket P the host's provider socket (default: in the run's folder)
  --help              this text
)";

// This is the type that a signal handler may write and the main loop may read without a data race;
// volatile makes the loop read it afresh each time.
volatile sig_atomic_t stop_requested = 0;

// Sets a flag and nothing more, because stopping processes and removing folders is not allowed
// inside a handler. The destructors in main do that work once the loop ends.
void OnStopSignal(int) { stop_requested = 1; }

// True while `pid` runs (a child that ended and was not reaped yet counts as ended).
bool Running(pid_t pid) {
  // The "e" closes the file on exec, so no child program inherits it.
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (stat == nullptr) return false;
  char line[512] = "";
  const bool read = std::fgets(line, sizeof(line), stat) != nullptr;
  std::fclose(stat);
  // The line looks like "1234 (name) S ...". The name may itself hold spaces and parentheses, so
  // the last ')' is sought, and the state letter stands two characters after it. Z is a process
  // that has ended but was not reaped, which kill with signal 0 would still find.
  const char* end = read ? std::strrchr(line, ')') : nullptr;
  return end != nullptr && end[1] == ' ' && end[2] != 'Z' && end[2] != 'X';
}

// Returns the exit status for a failure, so that main can report and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "brevanto_test_e2e_setup: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int links = 3;
  double rate = 20;
  double delay = 10;
  int hold_seconds = 300;
  std::vector<brevanto_test::EmulatedLinkSettings> shaped;
  std::string transport_mode;
  std::string tcp_cca;
  int api_port = brevanto_test::EndToEndSetup::kApiPort;
  std::string provider_socket;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every option apart from the help takes a value, so the check is made once, before the names
    // are compared.
    if (i + 1 >= argc) return Fail(arg + " needs a value (see --help)");
    const char* value = argv[++i];
    if (arg == "--links") {
      links = std::atoi(value);
    } else if (arg == "--rate") {
      rate = std::atof(value);
    } else if (arg == "--delay") {
      delay = std::atof(value);
    } else if (arg == "--link") {
      brevanto_test::EmulatedLinkSettings link;
      const int fields = std::sscanf(value, "%lf,%lf,%lf", &link.rate_mbit, &link.delay_ms, &link.loss_pct);
      // sscanf returns how many numbers it read: "20,10" gives 2 and passes, "20" gives 1 and is
      // refused.
      if (fields < 2 || link.rate_mbit < 0 || link.rate_mbit > 10000 || link.delay_ms < 0 || link.delay_ms > 1000 ||
          link.loss_pct < 0 || link.loss_pct > 100)
        return Fail("--link needs RATE,DELAY[,LOSS] in range");
      shaped.push_back(link);
    } else if (arg == "--hold-seconds") {
      hold_seconds = std::atoi(value);
    } else if (arg == "--transport-mode") {
      transport_mode = value;
      bool known = false;
      for (const char* mode : {"auto", "udp", "tcp", "tcp-multi", "websocket"}) known = known || transport_mode == mode;
      if (!known) return Fail("--transport-mode needs auto, udp, tcp, tcp-multi or websocket");
    } else if (arg == "--tcp-cca") {
      // The peer checks the name: it refuses to start with one it does not know.
      tcp_cca = value;
    } else if (arg == "--api-port") {
      api_port = std::atoi(value);
      if (api_port < 1 || api_port > 65425) return Fail("--api-port needs a port from 1 to 65425");
    } else if (arg == "--provider-socket") {
      provider_socket = value;
    } else {
      return Fail("unknown option " + arg + " (see --help)");
    }
  }
  // Ranges are checked after the whole command line is read. atoi turns text that is no number
  // into 0, so "--links abc" ends here as well.
  if (links < 1 || links > 4 || shaped.size() > 4) return Fail("from 1 to 4 links");
  if (rate < 0 || rate > 10000 || delay < 0 || delay > 1000) return Fail("--rate or --delay out of range");
  if (hold_seconds < 1 || hold_seconds > 900) return Fail("--hold-seconds must be from 1 to 900");
  // Comes after the options, so the help and option errors work without privileges, and before the
  // harness exists, so a refusal leaves nothing to remove.
  if (!brevanto_test::HasNetAdmin()) return Fail("needs CAP_NET_ADMIN (run as root)");

  // A handler, not a blocked mask: the children inherit a mask across exec, not a handler.
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  // The default action of these signals would end the program without running the destructors,
  // leaving the namespaces and the resolv.conf behind. SIGHUP covers a closed terminal.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);

  int status = 0;
  {
    brevanto_test::NetnsHarness harness;
    // Declared after the harness and therefore destroyed before it, which the set-up needs in
    // order to stop the host. The enclosing block ends both before the last message is printed.
    brevanto_test::EndToEndSetup setup(harness);
    // An empty mode is passed on too: it replaces the class's "udp", so the first settings then
    // name no transport mode.
    setup.set_transport_mode(transport_mode);
    setup.set_tcp_cca(tcp_cca);
    setup.set_api_port(api_port);
    setup.set_provider_socket(provider_socket);
    // Without --link every link gets the same shape: by default three of 20 Mbit/s and 10 ms. Any
    // --link replaces all of them, and then the number of --link options is the number of links.
    std::vector<brevanto_test::EmulatedLinkSettings> shapes =
        shaped.empty() ? std::vector<brevanto_test::EmulatedLinkSettings>(static_cast<size_t>(links), {rate, delay, 0, 0})
                       : shaped;
    if (!setup.Build(shapes)) {
      status = Fail("set-up failed: " + setup.error());
    } else if (!setup.StartHost(30000)) {
      // The report is added just here because a host that did not start has logs worth showing;
      // Build's own error already quotes the output of a program that did not become ready.
      status = Fail("set-up failed: " + setup.error() + "\n" + setup.FailureReport());
    } else {
      std::printf("%s\n", setup.Describe().c_str());
      // Standard output is fully buffered when it is a pipe, so without the flush a script waiting
      // for this line would not see it until the program ends.
      std::fflush(stdout);
      const std::time_t end = std::time(nullptr) + hold_seconds;
      // Looks at all three conditions about five times a second. A signal also cuts the sleep
      // short, so the program reacts to it at once.
      while (std::time(nullptr) < end && !stop_requested && Running(setup.host())) {
        const timespec pause{0, 200 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
    }
  }
  std::fprintf(stderr, "brevanto_test_e2e_setup: removed\n");
  // Still 0 when the hold ended through a signal, the time limit or the end of the host; 2 when
  // the set-up failed.
  return status;
}
