#ifndef TESTS_PEER_TUNNEL_TEST_SUPPORT_H_
#define TESTS_PEER_TUNNEL_TEST_SUPPORT_H_

// The tunnel tests' shared pieces: the peer and client started in a bonded network, their
// admin socket and output files.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bonded_links.h"
#include "support/build_program.h"
#include "support/netns_harness.h"

namespace brevanto_test {

inline Json::Value TunnelParseJson(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  Json::parseFromStream(builder, in, &value, &errors);
  return value;
}

inline std::string TunnelFileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The last JSON line of a program's output.
inline Json::Value TunnelLastJson(const std::string& path) {
  std::istringstream lines(TunnelFileText(path));
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty() && line[0] == '{') last = line;
  return TunnelParseJson(last);
}

// Polls `path` (every 20 ms, at most `timeout_ms`) for a line starting with `wanted`.
inline bool TunnelWaitForLine(const std::string& path, const std::string& wanted, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    std::istringstream lines(TunnelFileText(path));
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind(wanted, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// One command to the peer's admin socket; its answer line as text (empty when unreachable).
inline std::string TunnelAdminText(const std::string& path, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      timeval timeout{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      char buffer[4096];
      for (int i = 0; i < 16; ++i) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return answer;
}

inline Json::Value TunnelAdmin(const std::string& path, const std::string& command) {
  return TunnelParseJson(TunnelAdminText(path, command));
}

// Usable connections in a "list" answer, of `protocol` when it is not empty.
inline int TunnelUsableConnections(const Json::Value& list, const std::string& protocol = "") {
  int usable = 0;
  for (const auto& c : list["connections"]) {
    if (!protocol.empty() && c["protocol"].asString() != protocol) continue;
    usable += c["usable"].asBool() ? 1 : 0;
  }
  return usable;
}

// Writes a 0600 token file; the token is made by the test and never passed on a command line.
inline bool TunnelWriteToken(const std::string& path, const std::string& token) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = token + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return written;
}

// A bonded network with the test peer in the server namespace and the test client in the
// client namespace; both end with the fixture.
class TunnelNetnsTest : public ::testing::Test {
 protected:
  static constexpr const char* kPeerIp = "10.233.0.1";
  static constexpr const char* kPeerListen = "10.233.0.1:40700";
  static constexpr const char* kPeerTcpListen = "10.233.0.1:40701";

  // Builds the links, starts the peer (UDP listener kPeerListen, the TCP listener
  // kPeerTcpListen and the path-MTU listener on port 80) with `peer_token` and the client with `client_token` and `client_args`
  // (its --server/--tcp-server/--transport-mode/--trace arguments; "{dir}" at the start of
  // one stands for the run's folder).
  void StartTunnel(const std::string& peer_token, const std::string& client_token,
                   const std::vector<std::string>& client_args,
                   const std::vector<EmulatedLinkSettings>& links = {{20, 20, 0, 0}, {10, 60, 0, 0}}) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(peer_token, {}, links));
    ASSERT_NO_FATAL_FAILURE(StartClient(client_token, client_args));
  }

  // The links and the peer alone, with `peer_extra` arguments ("{dir}" as above); its output
  // goes to dir_/peer.out.
  void StartPeer(const std::string& peer_token, const std::vector<std::string>& peer_extra,
                 const std::vector<EmulatedLinkSettings>& links = {{20, 20, 0, 0}, {10, 60, 0, 0}}) {
    ASSERT_TRUE(BuildBondedNetwork(harness_, links, &network_)) << harness_.error();
    dir_ = network_.folder;
    admin_ = dir_ + "/admin.sock";
    ASSERT_TRUE(TunnelWriteToken(dir_ + "/peer.token", peer_token));
    std::vector<std::string> peer = {BuildProgramPath("brevanto_test_peer"), "--udp", kPeerListen, "--tcp",
                                     kPeerTcpListen, "--token-file", dir_ + "/peer.token", "--tun",
                                     BondedNetwork::kServerTun, "--log-dir", dir_, "--admin", admin_, "--trace",
                                     dir_ + "/peer_trace.json", "--mtu", kPeerIp, "--max-seconds", "120"};
    for (const std::string& arg : peer_extra) peer.push_back(InRunFolder(arg));
    peer_ = harness_.StartProcess(network_.server, peer, dir_ + "/peer.out");
    ASSERT_GT(peer_, 0);
    ASSERT_TRUE(TunnelWaitForLine(dir_ + "/peer.out", "ready", 60000)) << TunnelFileText(dir_ + "/peer.out");
  }

  void StartClient(const std::string& client_token, const std::vector<std::string>& client_args) {
    ASSERT_TRUE(TunnelWriteToken(dir_ + "/client.token", client_token));
    std::vector<std::string> client = {BuildProgramPath("brevanto_test_client")};
    for (const std::string& arg : client_args) client.push_back(InRunFolder(arg));
    for (const std::string& arg : {std::string("--token-file"), dir_ + "/client.token", std::string("--tun"),
                                   std::string(BondedNetwork::kClientTun), std::string("--log-dir"), dir_,
                                   std::string("--max-seconds"), std::string("120")}) {
      client.push_back(arg);
    }
    client_ = harness_.StartProcess(network_.client, client, dir_ + "/client.out");
    ASSERT_GT(client_, 0);
    ASSERT_TRUE(TunnelWaitForLine(dir_ + "/client.out", "ready", 60000)) << TunnelFileText(dir_ + "/client.out");
  }

  std::string InRunFolder(const std::string& arg) const {
    return arg.rfind("{dir}", 0) == 0 ? dir_ + arg.substr(5) : arg;
  }

  // Polls the admin socket until `usable` connections (of `protocol`, when given) are usable
  // (at most `timeout_ms`).
  int WaitForUsable(int usable, int timeout_ms, const std::string& protocol = "") {
    int seen = 0;
    for (int waited = 0; waited < timeout_ms; waited += 200) {
      seen = TunnelUsableConnections(TunnelAdmin(admin_, "list"), protocol);
      if (seen >= usable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return seen;
  }

  // A run of traffic through the tunnel: the probe's datagrams at 1 Mbit/s both ways for
  // `udp_seconds` and a seeded stream of `stream_bytes` up, on ports `first_port` to
  // `first_port` + 2. Receivers listen (and the stream may take) `listen_seconds`; `during`
  // runs once every sender has started; receivers end as soon as their sender is done.
  // `max_reordered` datagrams each way may arrive after a later one: the far end waits only so
  // long for a missing datagram, and a datagram held up longer (caught on a link that went
  // dark, or on a machine too loaded to run the tunnel for a moment) arrives after it.
  struct TrafficRun {
    int udp_seconds = 4;
    uint64_t stream_bytes = 1000000;
    int seed = 5;
    int first_port = 40610;
    int listen_seconds = 60;
    // Datagrams each way that must arrive (1 Mbit/s of 1200-byte datagrams for 4 s is about 416).
    uint64_t min_received = 380;
    uint64_t max_reordered = 8;
    std::function<void()> during;
  };

  // Expects every datagram at most once and in order (but for `max_reordered`), the last one
  // arrived, and the stream intact.
  void CheckTrafficBothWays() { CheckTrafficBothWays(TrafficRun()); }
  void CheckTrafficBothWays(const TrafficRun& run) {
    const std::string probe = BuildProgramPath("brevanto_test_probe");
    const std::string listen = std::to_string(run.listen_seconds);
    const std::string up = "10.202.0.1:" + std::to_string(run.first_port);
    const std::string down = "10.202.0.2:" + std::to_string(run.first_port + 1);
    const std::string stream_to = "10.202.0.1:" + std::to_string(run.first_port + 2);
    const std::string bytes = std::to_string(run.stream_bytes);
    const std::string seed = std::to_string(run.seed);
    const pid_t up_receiver = harness_.StartProcess(
        network_.server, {probe, "udp-recv", "--listen", up, "--seconds", listen}, dir_ + "/up.json");
    const pid_t down_receiver = harness_.StartProcess(
        network_.client, {probe, "udp-recv", "--listen", down, "--seconds", listen}, dir_ + "/down.json");
    const pid_t stream_receiver = harness_.StartProcess(
        network_.server,
        {probe, "tcp-recv", "--listen", stream_to, "--bytes", bytes, "--seed", seed, "--seconds", listen},
        dir_ + "/stream.json");
    ASSERT_TRUE(TunnelWaitForLine(dir_ + "/up.json", "listening", 5000) &&
                TunnelWaitForLine(dir_ + "/down.json", "listening", 5000) &&
                TunnelWaitForLine(dir_ + "/stream.json", "listening", 5000));
    const std::string udp_seconds = std::to_string(run.udp_seconds);
    const std::vector<pid_t> senders = {
        harness_.StartProcess(network_.client,
                              {probe, "udp-send", "--to", up, "--kbit", "1000", "--seconds", udp_seconds},
                              dir_ + "/up-send.log"),
        harness_.StartProcess(network_.server,
                              {probe, "udp-send", "--to", down, "--kbit", "1000", "--seconds", udp_seconds},
                              dir_ + "/down-send.log"),
        harness_.StartProcess(
            network_.client,
            {probe, "tcp-send", "--to", stream_to, "--bytes", bytes, "--seed", seed, "--seconds", listen},
            dir_ + "/stream-send.log")};
    if (run.during) run.during();
    const int wait_ms = (run.listen_seconds + 5) * 1000;
    for (pid_t sender : senders) EXPECT_EQ(harness_.WaitProcess(sender, wait_ms), 0);
    for (pid_t receiver : {up_receiver, down_receiver, stream_receiver})
      EXPECT_EQ(harness_.WaitProcess(receiver, wait_ms), 0);

    for (const char* name : {"up.json", "down.json"}) {
      const Json::Value report = TunnelLastJson(dir_ + "/" + name);
      SCOPED_TRACE(std::string(name) + ": " + report.toStyledString());
      EXPECT_TRUE(report["end_seen"].asBool()) << "the last datagram arrived";
      EXPECT_EQ(report["duplicates"].asUInt64(), 0u);
      EXPECT_LE(report["reordered"].asUInt64(), run.max_reordered);
      EXPECT_GT(report["received"].asUInt64(), run.min_received);
    }
    const Json::Value stream = TunnelLastJson(dir_ + "/stream.json");
    EXPECT_TRUE(stream["intact"].asBool()) << stream.toStyledString();
    EXPECT_EQ(stream["received"].asUInt64(), run.stream_bytes);
  }

  // Stops both programs (each ends on SIGTERM) and checks that neither log holds a secret.
  void StopAndCheckLogs(const std::vector<std::string>& secrets) {
    EXPECT_TRUE(harness_.StopProcess(client_));
    EXPECT_TRUE(harness_.StopProcess(peer_));
    for (const char* name :
         {"peer_0", "client_0", "peer.out", "client.out", "peer_events.json", "client_events.json"}) {
      const std::string text = TunnelFileText(dir_ + "/" + name);
      for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << name;
    }
  }

  NetnsHarness harness_;
  BondedNetwork network_;
  std::string dir_;
  std::string admin_;
  pid_t peer_ = -1;
  pid_t client_ = -1;
};

}  // namespace brevanto_test

#endif  // TESTS_PEER_TUNNEL_TEST_SUPPORT_H_
