// The tunnel host end to end: in a client namespace with emulated adapters it signs in through
// the fake service, gets its server, opens its TUN device with routes and DNS, connects to the
// tunnel test peer over every adapter and carries iperf3 traffic both ways; an adapter leaves
// and rejoins and another goes dark during a flow; a disconnect puts everything back; a second
// connect to the same peer works, and so do the allocation's TCP (the engine's fall-back when
// UDP is blocked) and WebSocket (picked by the user) transports, and the default transport
// mode "auto" (TCP first, parallel sockets that the peer groups per adapter);
// "exit" ends the host with nothing left behind. Driven through the command-line client.
// Needs CAP_NET_ADMIN and iperf3.

#include <signal.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_setup.h"
#include "proxyproto/proxy_addresses.h"
#include "support/build_program.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"

namespace brevanto_test {
namespace {

constexpr int kLinks = 3;

Json::Value ParseText(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) return Json::Value();
  return value;
}

bool HaveProgram(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// What the machine's own namespace and /etc look like; must be the same after the run.
std::string MachineState() {
  std::string state = ReadFileText("/etc/resolv.conf");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/etc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("resolv.conf", 0) == 0) state += "\n/etc/" + name;
  }
  return state;
}

// The "connection_stats" reports among the command-line client's output, which prints each
// event as a JSON array ["name", {...}] over several lines.
std::vector<Json::Value> ConnectionStats(const std::string& output) {
  std::vector<Json::Value> reports;
  std::istringstream lines(output);
  std::string line, chunk;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line == "[") {
      inside = true;
      chunk.clear();
    }
    if (!inside) continue;
    chunk += line + "\n";
    if (line == "]") {
      inside = false;
      const Json::Value event = ParseText(chunk);
      if (event.isArray() && event.size() == 2 && event[0].asString() == "connection_stats") reports.push_back(event[1]);
    }
  }
  return reports;
}

// `text` without the lines that name `device`.
std::string WithoutDevice(const std::string& text, const std::string& device) {
  std::istringstream lines(text);
  std::string line, kept;
  while (std::getline(lines, line))
    if (line.find("dev " + device) == std::string::npos) kept += line + "\n";
  return kept;
}

class HostEndToEndTest : public ::testing::Test {
 protected:
  std::string State() {
    const Json::Value state = ParseText(setup_.Cli({"state"}, 20));
    return state.isObject() ? state["state"].asString() : std::string();
  }

  // Builds the network with one link, starts the host and signs in. A fresh install's host
  // starts on an empty data folder and is given the directory and the transport through the
  // client.
  void StartSignedInOnOneLink(bool fresh_install = false) {
    ASSERT_TRUE(setup_.Build(std::vector<EmulatedLinkSettings>(1, {20, 10, 0, 0}))) << setup_.error();
    setup_.set_first_settings(!fresh_install);
    ASSERT_TRUE(setup_.StartHost(60000)) << setup_.error();
    EXPECT_EQ(WaitState("LOGGED_OUT", 30), "LOGGED_OUT");
    if (fresh_install) {
      int status = -1;
      std::string answer =
          setup_.Cli({"gateway", std::string("https://") + EndToEndSetup::kDirectoryIp}, 20, &status);
      ASSERT_EQ(status, 0) << answer;
      answer = setup_.Cli({"transport", "udp"}, 20, &status);
      ASSERT_EQ(status, 0) << answer;
    }
    std::string answer;
    ASSERT_TRUE(setup_.SignIn(&answer)) << answer;
    ASSERT_EQ(WaitState("LOGGED_IN", 60), "LOGGED_IN") << answer;
  }

  // The adapters that the client shows, each by its "adapterID".
  std::map<std::string, Json::Value> Adapters() {
    std::map<std::string, Json::Value> adapters;
    // The list alone, as "show" prints it.
    const Json::Value shown = ParseText(setup_.Cli({"show", "adapters"}, 20));
    if (!shown.isArray()) return adapters;
    for (const Json::Value& adapter : shown) {
      if (adapter.isObject()) adapters[adapter["adapterID"].asString()] = adapter;
    }
    return adapters;
  }

  // The engine's log files of every start so far, one after the other.
  std::string EngineLogs() {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(setup_.host_log_dir(), ec)) {
      if (entry.path().filename().string().rfind("brevanto_", 0) == 0) text += ReadFileText(entry.path().string());
    }
    return text;
  }

  // Polls the host's state; the last one seen.
  std::string WaitState(const std::string& wanted, int timeout_seconds) {
    std::string seen;
    for (int i = 0; i < timeout_seconds; ++i) {
      seen = State();
      if (seen == wanted) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return seen;
  }

  // Polls the host's settings copy in its log folder until it holds a looked-up location;
  // its cached location then, the last one read otherwise.
  Json::Value WaitLookedUpLocation(int timeout_seconds) {
    Json::Value cached;
    for (int i = 0; i < timeout_seconds; ++i) {
      cached = ParseText(ReadFileText(setup_.host_log_dir() + "/lastUsedSettings.txt"))["geoip_location_cache"];
      if (cached["locationSource"].asString() == "geoip") break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return cached;
  }

  // The peer's connections that came in on its `protocol` listener ("udp", "tcp" or "https").
  std::vector<Json::Value> PeerConnections(const std::string& protocol) {
    const Json::Value list = ParseText(EndToEndSetup::RunIn(
        network().server, BuildProgramPath("brevanto_test_peer") + " --admin " + setup_.peer_admin() + " --send list",
        10));
    std::vector<Json::Value> found;
    for (const Json::Value& c : list["connections"])
      if (c["protocol"].asString() == protocol) found.push_back(c);
    return found;
  }
  int UsablePeerConnections(const std::string& protocol) {
    int usable = 0;
    for (const Json::Value& c : PeerConnections(protocol)) usable += c["usable"].asBool() ? 1 : 0;
    return usable;
  }

  int WaitUsable(const std::string& protocol, int wanted, int timeout_seconds) {
    int seen = 0;
    for (int i = 0; i < timeout_seconds; ++i) {
      seen = UsablePeerConnections(protocol);
      if (seen >= wanted) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return seen;
  }

  std::string Client(const std::string& command) { return EndToEndSetup::RunIn(network().client, command, 20); }
  // IPv4 routes, rules and the tunnel device's IPv4 addresses, without the local proxy's
  // device, which lives as long as the host whether or not a tunnel is up.
  std::string Routing() {
    return WithoutDevice(Client(std::string("ip -4 route show table all; ip -4 rule; ip -4 -o addr show dev ") +
                                EndToEndSetup::kHostTun + " 2>/dev/null"),
                         proxyproto::kProxyDeviceName);
  }
  // The tunnel device's flags (its MTU and queueing discipline left out: the settings set the
  // one, the kernel attaches the other at the first up, and both stay), its addresses and the
  // IPv6 routes of every table, where the kernel keeps its own entries for a device that is up.
  std::string DeviceEntries() {
    const std::string link = Client(std::string("ip -o link show dev ") + EndToEndSetup::kHostTun);
    const size_t open = link.find('<');
    const size_t close = link.find('>', open);
    const std::string flags = open == std::string::npos || close == std::string::npos
                                  ? link
                                  : link.substr(open, close - open + 1) + "\n";
    return flags + Client(std::string("ip -o addr show dev ") + EndToEndSetup::kHostTun) +
           WithoutDevice(Client("ip -6 route show table all"), proxyproto::kProxyDeviceName);
  }
  bool Resolves(const std::string& name) {
    return Client("getent ahostsv4 " + name).find(EndToEndSetup::kTunnelOnlyAddress) != std::string::npos;
  }

  // Connects and checks the tunnel device, its routes, DNS and a peer connection of
  // `protocol` per link.
  void ConnectAndCheck(const std::string& protocol) {
    int status = -1;
    const std::string answer = setup_.Cli({"connect"}, 90, &status);
    ASSERT_EQ(WaitState("CONNECTED", 90), "CONNECTED") << answer;
    const std::string device = Client("ip -o -4 addr show dev " + std::string(EndToEndSetup::kHostTun) +
                                      "; ip -o link show dev " + EndToEndSetup::kHostTun);
    EXPECT_NE(device.find("inet 10.202.0.2/24"), std::string::npos) << device;
    EXPECT_NE(device.find(",UP"), std::string::npos) << device;
    const std::string routing = Routing();
    EXPECT_NE(routing.find(std::string("default dev ") + EndToEndSetup::kHostTun), std::string::npos) << routing;
    EXPECT_NE(routing.find("fwmark"), std::string::npos) << "the engine's own sockets stay off the tunnel\n"
                                                         << routing;
    const std::string resolv = ReadFileText(setup_.resolv_conf());
    EXPECT_NE(resolv.find(std::string("nameserver ") + EndToEndSetup::kResolverIp), std::string::npos) << resolv;
    EXPECT_EQ(WaitUsable(protocol, kLinks, 60), kLinks) << "a peer " << protocol << " connection over every adapter";
  }

  // One iperf3 run through the tunnel; its exit status.
  int Iperf(bool reverse, int seconds, const std::string& name) {
    const pid_t server = harness_.StartProcess(
        network().server, {"/usr/bin/iperf3", "-s", "-1", "-B", EndToEndSetup::kResolverIp, "-p", "5201"},
        setup_.folder() + "/" + name + "-server.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = -1;
    const std::string output =
        EndToEndSetup::RunIn(network().client,
                             std::string("iperf3 -c ") + EndToEndSetup::kResolverIp + " -p 5201 -t " +
                                 std::to_string(seconds) + (reverse ? " -R" : "") + " --connect-timeout 5000 -J",
                             seconds + 40, &status);
    const int server_status = harness_.WaitProcess(server, 10000);
    const Json::Value report = ParseText(output);
    EXPECT_GT(report["end"]["sum_received"]["bytes"].asDouble(), 0) << name << ": " << output.substr(0, 2000);
    return status == 0 && server_status == 0 ? 0 : (status != 0 ? status : 100 + server_status);
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << setup_.FailureReport();
  }

  const BondedNetwork& network() { return setup_.network(); }

  NetnsHarness harness_;
  EndToEndSetup setup_{harness_};
};

TEST_F(HostEndToEndTest, SignsInConnectsOverEveryAdapterCarriesTrafficAndLeavesNothingBehind) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  if (!HaveProgram("iperf3")) GTEST_SKIP() << "needs iperf3 (scripts/install-deps.sh); skipped";
  const std::string machine = MachineState();
  ASSERT_TRUE(setup_.Build(std::vector<EmulatedLinkSettings>(kLinks, {20, 10, 0, 0}))) << setup_.error();
  ASSERT_TRUE(setup_.StartHost(60000)) << setup_.error();

  // 1. Signed out, then signed in, then connected.
  EXPECT_EQ(WaitState("LOGGED_OUT", 30), "LOGGED_OUT");
  std::string answer;
  EXPECT_TRUE(setup_.SignIn(&answer)) << answer;
  ASSERT_EQ(WaitState("LOGGED_IN", 60), "LOGGED_IN") << answer;
  const std::string routing_before = Routing();
  const std::string device_before = DeviceEntries();
  ConnectAndCheck("udp");
  if (HasFatalFailure()) return;
  // No location was cached: the host looked it up at the fake service and keeps the answer
  // (the redacted settings copy in the log folder shows its source and country). The lookup
  // queues behind the other service requests of the sign-in.
  const Json::Value cached = WaitLookedUpLocation(180);
  EXPECT_EQ(cached["locationSource"].asString(), "geoip") << cached.toStyledString();
  EXPECT_EQ(cached["countryCode"].asString(), "DE") << cached.toStyledString();
  // The record holds every body the host sent so far: it gets time to arrive whole.
  const Json::Value record = ParseText(setup_.FakeRecord(60));
  EXPECT_TRUE(record["requests"].isArray()) << "the fake service's record did not arrive whole";
  bool asked = false;
  for (const Json::Value& request : record["requests"])
    asked = asked || request["path"].asString() == "/api/v1/location";
  EXPECT_TRUE(asked) << "the fake service saw no location request";
  // The allocation handed out the peer's TCP port and its WebSocket (the server's name, port
  // 443) besides UDP; the host runs UDP first, the others are its fall-backs.
  std::string host_log;
  for (const std::string& file : setup_.LogFiles())
    if (file.find("/logs/brevanto_") != std::string::npos) host_log += ReadFileText(file);
  const std::string server_ip = BondedNetwork::kServerIp;
  EXPECT_NE(host_log.find("Got udp candidate from server: " + server_ip + ":" +
                          std::to_string(EndToEndSetup::kPeerPort)),
            std::string::npos);
  EXPECT_NE(host_log.find("Got tcp candidate from server: " + server_ip + ":" +
                          std::to_string(EndToEndSetup::kPeerTcpPort)),
            std::string::npos);
  EXPECT_NE(host_log.find(std::string("Got ws candidate from server: ") + EndToEndSetup::kTunnelHost + ":" +
                          std::to_string(EndToEndSetup::kPeerWebSocketPort)),
            std::string::npos);

  // 2. iperf3 each way; meanwhile the statistics show every adapter and the aggregate.
  const pid_t stats = harness_.StartProcess(
      network().client,
      {BuildProgramPath("brevanto_cli"), "-p", std::to_string(EndToEndSetup::kApiPort), "stats", "15"},
      setup_.folder() + "/stats.out");
  EXPECT_EQ(Iperf(false, 4, "up"), 0);
  EXPECT_EQ(Iperf(true, 4, "down"), 0);
  harness_.WaitProcess(stats, 30000);
  const std::string stats_text = ReadFileText(setup_.folder() + "/stats.out");
  const std::vector<Json::Value> reports = ConnectionStats(stats_text);
  ASSERT_FALSE(reports.empty()) << stats_text.substr(0, 3000);
  std::vector<std::string> adapters;
  for (const BondedNetwork::Link& link : network().links) adapters.push_back(link.client_device);
  adapters.push_back("brevanto");  // the aggregate entry
  for (const std::string& adapter : adapters) {
    bool connected = false;
    double bytes = 0;
    for (const Json::Value& report : reports) {
      for (const Json::Value& c : report["connections"]) {
        if (c["adapterID"].asString() != adapter) continue;
        connected = connected || c["connected"].asBool();
        bytes = std::max(bytes, c["sendBytes"].asDouble() + c["receiveBytes"].asDouble());
      }
    }
    EXPECT_TRUE(connected) << adapter;
    EXPECT_GT(bytes, 100000) << adapter << " carried traffic";
  }

  // 3. The name only the resolver behind the tunnel knows.
  if (setup_.has_resolver()) {
    EXPECT_TRUE(Resolves(EndToEndSetup::kTunnelOnlyName)) << ReadFileText(setup_.resolv_conf());
  }

  // 4. During a flow: adapter 2 leaves and rejoins (its default route restored as a network
  // manager would), then link 1 goes dark. The flow survives.
  const pid_t flow_server = harness_.StartProcess(
      network().server, {"/usr/bin/iperf3", "-s", "-1", "-B", EndToEndSetup::kResolverIp, "-p", "5202"},
      setup_.folder() + "/flow-server.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const pid_t flow = harness_.StartProcess(
      network().client,
      {"/usr/bin/iperf3", "-c", EndToEndSetup::kResolverIp, "-p", "5202", "-t", "16", "-b", "4M"},
      setup_.folder() + "/flow.log");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const BondedNetwork::Link& second = network().links[1];
  EXPECT_TRUE(harness_.Ip(network().client, "link set " + second.client_device + " down"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(harness_.Ip(network().client, "link set " + second.client_device + " up"));
  EXPECT_TRUE(harness_.Ip(network().client, "route replace default via " + second.gateway_ip + " dev " +
                                                second.client_device + " metric 200"));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::string dark = LinkCommand(network().links[0], "set both blackhole=1");
  EXPECT_EQ(dark.rfind("ok ", 0), 0u) << dark;
  EXPECT_EQ(harness_.WaitProcess(flow, 60000), 0) << ReadFileText(setup_.folder() + "/flow.log");
  harness_.WaitProcess(flow_server, 10000);
  EXPECT_EQ(LinkCommand(network().links[0], "set both blackhole=0").rfind("ok ", 0), 0u);
  std::string events;
  for (const std::string& file : setup_.LogFiles())
    if (file.find("summary_") != std::string::npos) events += ReadFileText(file);
  const std::string left = "\"ifname\":\"" + second.client_device + "\"";
  size_t mentions = 0;
  for (size_t at = events.find(left); at != std::string::npos; at = events.find(left, at + 1)) ++mentions;
  EXPECT_GE(mentions, 3u) << "adapter 2 joined, left and rejoined\n" << events;

  // 5. A disconnect puts back the device's routes and resolv.conf; the name is gone.
  EXPECT_TRUE(setup_.Cli({"disconnect"}, 30).find("error") == std::string::npos);
  EXPECT_EQ(WaitState("LOGGED_IN", 60), "LOGGED_IN");
  EXPECT_EQ(ReadFileText(setup_.resolv_conf()), setup_.initial_resolv_conf());
  EXPECT_EQ(Routing(), routing_before);
  // The device is down again, without what the kernel gave it while it was up.
  EXPECT_EQ(DeviceEntries(), device_before);
  if (setup_.has_resolver()) {
    EXPECT_FALSE(Resolves(EndToEndSetup::kTunnelOnlyName));
  }
  std::string peer_log;
  for (const std::string& file : setup_.LogFiles())
    if (file.find("/peer/") != std::string::npos) peer_log += ReadFileText(file);
  EXPECT_NE(peer_log.find("Received tunnel disconnect message"), std::string::npos)
      << "the peer saw the client's disconnect message";

  // A second connect works: the same peer takes the user's next session.
  ConnectAndCheck("udp");
  if (setup_.has_resolver()) {
    EXPECT_TRUE(Resolves(EndToEndSetup::kTunnelOnlyName));
  }

  // The allocation's other transports: each session over one of them carries traffic both
  // ways, with a connection over every adapter.
  //  - TCP by the engine's own rules: UDP to the tunnel server is blocked (the server
  //    namespace drops the peer's UDP answers), and the host, still set to UDP, falls back to
  //    the allocation's TCP port.
  //  - The WebSocket (the server's name, port 443, its certificate checked), picked by the
  //    user as the transport.
  //  - The default mode "auto": TCP first, with up to 8 parallel sockets per adapter (opened
  //    as the connection's conditions ask), which the peer takes into one connection per
  //    adapter; and mode "tcp-multi", which always opens 4 per adapter.
  const std::string udp_block = "rule add pref 5 ipproto udp sport " + std::to_string(EndToEndSetup::kPeerPort) +
                                " blackhole";
  const struct {
    const char* what;
    std::string server_before;  // an "ip" command in the server namespace, or none
    std::vector<std::string> cli_before;  // a client command, or none
    std::string server_after;
    const char* peer_listener;
    int sockets;  // sockets ready to send in each peer connection; 0: not checked
  } kSessions[] = {
      {"TCP fall-back", udp_block, {}, "rule del pref 5", "tcp", 0},
      {"WebSocket transport", "", {"transport", "https"}, "", "https", 0},
      {"default transport mode auto", "", {"transport", "auto"}, "", "tcp", 0},
      {"four parallel TCP sockets", "", {"transport", "tcp-multi"}, "", "tcp", 4},
  };
  for (const auto& session : kSessions) {
    SCOPED_TRACE(session.what);
    EXPECT_TRUE(setup_.Cli({"disconnect"}, 30).find("error") == std::string::npos);
    ASSERT_EQ(WaitState("LOGGED_IN", 60), "LOGGED_IN");
    if (!session.server_before.empty()) {
      EXPECT_TRUE(harness_.Ip(network().server, session.server_before));
    }
    if (!session.cli_before.empty()) {
      int status = -1;
      const std::string answer = setup_.Cli(session.cli_before, 20, &status);
      ASSERT_EQ(status, 0) << answer;
    }
    ConnectAndCheck(session.peer_listener);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Iperf(false, 2, std::string(session.peer_listener) + "-up"), 0);
    EXPECT_EQ(Iperf(true, 2, std::string(session.peer_listener) + "-down"), 0);
    // However many sockets an adapter opened, the peer holds one usable connection per
    // adapter, with all of them.
    int usable = 0;
    std::string sockets;
    for (const Json::Value& c : PeerConnections(session.peer_listener)) {
      if (!c["usable"].asBool()) continue;
      ++usable;
      sockets += " " + c["sockets"].asString();
      if (session.sockets != 0) {
        EXPECT_EQ(c["sockets"].asInt(), session.sockets) << c["remote"].asString();
      }
    }
    EXPECT_EQ(usable, kLinks) << "sockets per connection:" << sockets;
    if (!session.server_after.empty()) {
      EXPECT_TRUE(harness_.Ip(network().server, session.server_after));
    }
  }

  // 6. "exit": status 0, and nothing of the tunnel is left.
  setup_.Cli({"daemon", "exit"}, 20);
  EXPECT_EQ(setup_.WaitHostExit(40000), 0);
  EXPECT_EQ(ReadFileText(setup_.resolv_conf()), setup_.initial_resolv_conf());
  // The tunnel device goes with the host, and with it what the kernel kept for it.
  EXPECT_EQ(Routing(), WithoutDevice(routing_before, EndToEndSetup::kHostTun));
  EXPECT_EQ(Client(std::string("ip -o link show dev ") + EndToEndSetup::kHostTun + " 2>/dev/null"), "");
  EXPECT_EQ(Client(std::string("ip -o link show dev ") + proxyproto::kProxyDeviceName + " 2>/dev/null"), "");
  for (const std::string& file : setup_.LogFiles()) {
    const std::string text = ReadFileText(file);
    EXPECT_EQ(text.find(setup_.password()), std::string::npos) << file << " holds the password";
    EXPECT_EQ(text.find(setup_.token()), std::string::npos) << file << " holds the session token";
  }
  EXPECT_EQ(MachineState(), machine) << "the machine's resolv.conf and /etc are as before";
}

// A signed-in user stays signed in across host restarts: after an orderly stop the next start
// signs in with the stored credentials and connects by itself, as the user's start-up connect
// setting asks. Killed while connected, the host leaves its rules, routes and resolv.conf, whose
// original it keeps in its data folder rather than beside the namespace's resolv.conf; its
// clean-up puts everything back.
TEST_F(HostEndToEndTest, SignInOutlivesARestartAndTheCleanUpUndoesAKill) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string machine = MachineState();
  ASSERT_NO_FATAL_FAILURE(StartSignedInOnOneLink());
  std::string answer;
  int status = -1;
  answer = setup_.Cli({"startupconnect", "on"}, 20, &status);
  ASSERT_EQ(status, 0) << answer;
  const std::string routing_before = Routing();

  // An orderly stop, and a start as the service manager makes it.
  ASSERT_TRUE(setup_.SignalHost(SIGTERM));
  ASSERT_EQ(setup_.WaitHostExit(40000), 0);
  ASSERT_TRUE(setup_.StartHost(60000, /*startup_connect=*/true)) << setup_.error();
  ASSERT_EQ(WaitState("CONNECTED", 120), "CONNECTED") << "signed in again and connected by itself";
  // The sign-in with the stored credentials took what the fake's answers take: none of its
  // requests (nor any other) waited out a time-out first.
  EXPECT_EQ(EngineLogs().find("yielded curl result 28"), std::string::npos);
  const std::string connected_routing = Routing();
  EXPECT_NE(connected_routing.find(std::string("default dev ") + EndToEndSetup::kHostTun), std::string::npos)
      << connected_routing;
  const std::string managed = ReadFileText(setup_.resolv_conf());
  EXPECT_NE(managed.find(std::string("nameserver ") + EndToEndSetup::kResolverIp), std::string::npos) << managed;
  // iproute2 binds every file of the namespace's folder over /etc: the original is elsewhere.
  std::vector<std::string> beside;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(setup_.resolv_conf()).parent_path(), ec))
    beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"resolv.conf"});
  EXPECT_EQ(ReadFileText(setup_.host_data_dir() + "/resolv.conf.brevanto-original"), setup_.initial_resolv_conf());

  // Killed: the tunnel's settings stay behind, pointing at a tunnel that is gone.
  ASSERT_TRUE(setup_.SignalHost(SIGKILL));
  setup_.WaitHostExit(10000);
  EXPECT_NE(Routing(), WithoutDevice(routing_before, EndToEndSetup::kHostTun)) << "rules left by the kill";
  EXPECT_EQ(ReadFileText(setup_.resolv_conf()), managed);

  EXPECT_EQ(setup_.CleanUpHost(), 0);
  EXPECT_EQ(ReadFileText(setup_.resolv_conf()), setup_.initial_resolv_conf());
  EXPECT_EQ(Routing(), WithoutDevice(routing_before, EndToEndSetup::kHostTun));
  EXPECT_FALSE(std::filesystem::exists(setup_.host_data_dir() + "/resolv.conf.brevanto-original"));
  EXPECT_EQ(setup_.CleanUpHost(), 0) << "nothing to do a second time";
  EXPECT_EQ(MachineState(), machine) << "the machine's resolv.conf and /etc are as before";
}

// A data limit and the usage that a link counted are kept in the usage database from a
// fresh install's first run on: after an orderly stop the next start shows both on the
// adapter.
TEST_F(HostEndToEndTest, ADataLimitAndALinksCountedUsageOutliveARestart) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  if (!HaveProgram("iperf3")) GTEST_SKIP() << "needs iperf3 (scripts/install-deps.sh); skipped";
  ASSERT_NO_FATAL_FAILURE(StartSignedInOnOneLink(/*fresh_install=*/true));
  std::string answer;
  int status = -1;
  answer = setup_.Cli({"connect"}, 90, &status);
  ASSERT_EQ(WaitState("CONNECTED", 90), "CONNECTED") << answer;
  ASSERT_EQ(Iperf(false, 2, "usage"), 0);

  // The connections hand their counted bytes to the adapter's record every 30 s.
  std::string link;
  int64_t counted = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (link.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& [id, adapter] : Adapters()) {
      const int64_t usage = adapter["dataUsage"]["usageMonthly"].asInt64();
      if (usage > 0) {
        link = id;
        counted = usage;
      }
    }
    if (link.empty()) std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ASSERT_FALSE(link.empty()) << "no adapter counted the transfer: " << setup_.Cli({"show", "adapters"}, 20);
  answer = setup_.Cli({"adapter", "datalimit", "monthly", link, "50000000000", "7"}, 20, &status);
  ASSERT_EQ(status, 0) << answer;
  Json::Value usage;
  for (int i = 0; i < 30; ++i) {
    usage = Adapters()[link]["dataUsage"];
    if (usage["usageMonthlyLimit"].asInt64() == 50000000000) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ASSERT_EQ(usage["usageMonthlyLimit"].asInt64(), 50000000000) << usage.toStyledString();
  counted = std::max(counted, usage["usageMonthly"].asInt64());

  ASSERT_TRUE(setup_.SignalHost(SIGTERM));
  ASSERT_EQ(setup_.WaitHostExit(40000), 0);
  ASSERT_TRUE(setup_.StartHost(60000)) << setup_.error();
  Json::Value after;
  for (int i = 0; i < 30; ++i) {
    after = Adapters()[link]["dataUsage"];
    if (after.isObject()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(after["usageMonthlyLimit"].asInt64(), 50000000000) << after.toStyledString();
  EXPECT_EQ(after["usageMonthlyResetDay"].asInt64(), 7) << after.toStyledString();
  EXPECT_GE(after["usageMonthly"].asInt64(), counted) << after.toStyledString();
  EXPECT_GE(after["usageDaily"].asInt64(), counted) << after.toStyledString();
  const std::string logs = EngineLogs();
  EXPECT_EQ(logs.find("could not open database file"), std::string::npos);
  EXPECT_EQ(logs.find("failed to make prepared statement"), std::string::npos);
}

// A session is written to the usage database while it runs; after a disconnect and a restart
// the session report's all-time member counts it.
TEST_F(HostEndToEndTest, TheSessionReportCountsAnEarlierSessionAfterARestart) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  ASSERT_NO_FATAL_FAILURE(StartSignedInOnOneLink());
  int status = -1;
  std::string answer = setup_.Cli({"connect"}, 90, &status);
  ASSERT_EQ(WaitState("CONNECTED", 90), "CONNECTED") << answer;
  // The channel records the session with its first statistics report, a second after connecting.
  const auto recorded = [&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(setup_.host_log_dir(), ec)) {
      if (ReadFileText(entry.path().string()).find("Session UUID ") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 60 && !recorded(); ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(recorded()) << "no session recorded";
  EXPECT_TRUE(setup_.Cli({"disconnect"}, 30).find("error") == std::string::npos);
  ASSERT_EQ(WaitState("LOGGED_IN", 60), "LOGGED_IN");

  ASSERT_TRUE(setup_.SignalHost(SIGTERM));
  ASSERT_EQ(setup_.WaitHostExit(40000), 0);
  ASSERT_TRUE(setup_.StartHost(60000)) << setup_.error();
  answer = setup_.Cli({"stats", "session", "total", "current"}, 30, &status);
  ASSERT_EQ(status, 0) << answer;
  Json::Value report = ParseText(answer);
  if (report.isArray() && report.size() == 2) report = report[1];
  EXPECT_EQ(report["total"]["numSessions"].asInt64(), 1) << answer;
  EXPECT_GT(report["total"]["periodStartTime"].asInt64(), 0) << answer;
  EXPECT_EQ(report["current"]["numSessions"].asInt64(), 0) << "no session in progress\n" << answer;
}

}  // namespace
}  // namespace brevanto_test
