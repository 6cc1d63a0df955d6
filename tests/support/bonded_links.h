#ifndef TESTS_SUPPORT_BONDED_LINKS_H_
#define TESTS_SUPPORT_BONDED_LINKS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace brevanto_test {

class NetnsHarness;

// What one emulated link does to its traffic, the same both ways at the start; delay, jitter,
// loss and the blackhole change at run time through the link's emulator (LinkCommand).
struct EmulatedLinkSettings {
  double rate_mbit = 0;  // 0: not shaped
  double delay_ms = 0;   // one way
  double jitter_ms = 0;
  double loss_pct = 0;
};

// A client and a server namespace joined by N emulated links. Link i (from 1) is a middle
// namespace "<prefix>link<i>" running brevanto_test_linkemu between its devices "c" and "s";
// the client's end is "eth<i>" with 10.233.<i>.2/24, the server's end "link<i>" with
// 10.233.<i>.1/24, which is also the client's gateway on that link. The client has one
// default route per link, metric 100*i. The server answers on kServerIp (its loopback) over
// every link and owns the TUN device kServerTun with kServerTunCidr, unattached until a peer
// opens it; the client owns kClientTun with kClientTunCidr (MTU kClientTunMtu), unattached
// until a tunnel client opens it. Emulator direction "ab" runs from client to server ("up"),
// "ba" back ("down").
//
//   client             link<i> namespace                        server
//   eth<i> <-veth-> c [brevanto_test_linkemu] s <-veth-> link<i>   lo 10.233.0.1, brevanto0 10.202.0.1/24
struct BondedNetwork {
  static constexpr const char* kServerIp = "10.233.0.1";
  static constexpr const char* kServerTun = "brevanto0";
  static constexpr const char* kServerTunCidr = "10.202.0.1/24";
  // The client's TUN device, for a tunnel client to attach to; the engine's default MTU.
  static constexpr const char* kClientTun = "brevanto0";
  static constexpr const char* kClientTunCidr = "10.202.0.2/24";
  static constexpr int kClientTunMtu = 1280;

  struct Link {
    std::string middle;          // namespace name
    std::string client_device;   // "eth<i>"
    std::string client_ip;
    std::string gateway_ip;      // the server's address on this link
    std::string server_device;   // "link<i>"
    std::string control_path;    // the emulator's control socket
    std::string log_path;        // its output
    pid_t emulator = -1;
  };

  std::string client;  // namespace names
  std::string server;
  std::string folder;  // the run's files
  std::vector<Link> links;
};

// Builds the network with one link per shape (1 to 8) and starts the emulators (found next to
// the running program), waiting up to five seconds for each to report ready. False, with
// harness.error() saying which step, when any step failed.
bool BuildBondedNetwork(NetnsHarness& harness, const std::vector<EmulatedLinkSettings>& shapes, BondedNetwork* network);

// Makes the two TUN devices of a tunnel between namespaces `client` and `server`, as the
// bonded network has them (kServerTun with kServerTunCidr, kClientTun with kClientTunCidr and
// MTU kClientTunMtu); they go with their namespaces. False (see harness.error()) on failure.
bool AddTunnelDevices(NetnsHarness& harness, const std::string& client, const std::string& server);

// Sends one control command to a link's emulator and returns its reply line ("ok ..." or
// "error ..."), or "error <why>" when the emulator cannot be reached within two seconds.
std::string LinkCommand(const BondedNetwork::Link& link, const std::string& command);

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_BONDED_LINKS_H_
