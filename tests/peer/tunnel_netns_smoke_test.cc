// The tunnel end to end over two emulated links: the test peer in the server namespace, the
// test client (the engine's channel) in the client namespace, user traffic through their TUN
// devices, and link 1 blackholed while it flows.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/helpers.h"
#include "support/bonded_links.h"
#include "support/build_program.h"
#include "support/netns_harness.h"

namespace brevanto_test {
namespace {

constexpr const char* kPeerListen = "10.233.0.1:40700";

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  Json::parseFromStream(builder, in, &value, &errors);
  return value;
}

std::string FileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The last JSON line of a program's output.
Json::Value LastJson(const std::string& path) {
  std::istringstream lines(FileText(path));
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty() && line[0] == '{') last = line;
  return ParseJson(last);
}

bool WaitForLine(const std::string& path, const std::string& wanted, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    std::istringstream lines(FileText(path));
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind(wanted, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// One command to the peer's admin socket; its answer line parsed (null when unreachable).
Json::Value Admin(const std::string& path, const std::string& command) {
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
  return ParseJson(answer);
}

int UsableConnections(const Json::Value& list) {
  int usable = 0;
  for (const auto& c : list["connections"]) usable += c["usable"].asBool() ? 1 : 0;
  return usable;
}

// Writes a 0600 token file; the token is made here and never passed on a command line.
bool WriteToken(const std::string& path, const std::string& token) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = token + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return written;
}

class TunnelNetns : public ::testing::Test {
 protected:
  // Builds two links, starts the peer with `peer_token` and the client with `client_token`.
  void StartTunnel(const std::string& peer_token, const std::string& client_token) {
    ASSERT_TRUE(BuildBondedNetwork(harness_, {{20, 20, 0, 0}, {10, 60, 0, 0}}, &network_)) << harness_.error();
    dir_ = network_.folder;
    admin_ = dir_ + "/admin.sock";
    ASSERT_TRUE(WriteToken(dir_ + "/peer.token", peer_token));
    ASSERT_TRUE(WriteToken(dir_ + "/client.token", client_token));
    peer_ = harness_.StartProcess(network_.server,
                                  {BuildProgramPath("brevanto_test_peer"), "--udp", kPeerListen, "--token-file",
                                   dir_ + "/peer.token", "--tun", BondedNetwork::kServerTun, "--log-dir", dir_,
                                   "--admin", admin_, "--trace", dir_ + "/peer_trace.json", "--max-seconds", "120"},
                                  dir_ + "/peer.out");
    ASSERT_GT(peer_, 0);
    ASSERT_TRUE(WaitForLine(dir_ + "/peer.out", "ready", 10000)) << FileText(dir_ + "/peer.out");
    client_ = harness_.StartProcess(network_.client,
                                    {BuildProgramPath("brevanto_test_client"), "--server", kPeerListen,
                                     "--token-file", dir_ + "/client.token", "--tun", BondedNetwork::kClientTun,
                                     "--log-dir", dir_, "--max-seconds", "120"},
                                    dir_ + "/client.out");
    ASSERT_GT(client_, 0);
    ASSERT_TRUE(WaitForLine(dir_ + "/client.out", "ready", 10000)) << FileText(dir_ + "/client.out");
  }

  // Polls the admin socket until `usable` connections are usable (at most `timeout_ms`).
  int WaitForUsable(int usable, int timeout_ms) {
    int seen = 0;
    for (int waited = 0; waited < timeout_ms; waited += 200) {
      seen = UsableConnections(Admin(admin_, "list"));
      if (seen >= usable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return seen;
  }

  // Stops both programs (each ends on SIGTERM) and checks that neither log holds `secret`.
  void StopAndCheckLogs(const std::vector<std::string>& secrets) {
    EXPECT_TRUE(harness_.StopProcess(client_));
    EXPECT_TRUE(harness_.StopProcess(peer_));
    for (const char* name :
         {"peer_0", "client_0", "peer.out", "client.out", "peer_events.json", "client_events.json"}) {
      const std::string text = FileText(dir_ + "/" + name);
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

TEST_F(TunnelNetns, TrafficBothWaysKeepsFlowingWhenLinkOneGoesDark) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string token = rtc::CreateRandomUuid();
  StartTunnel(token, token);
  ASSERT_EQ(WaitForUsable(2, 30000), 2) << "peer connections over both links";

  const std::string probe = BuildProgramPath("brevanto_test_probe");
  const std::string server_ip = "10.202.0.1";
  const std::string client_ip = "10.202.0.2";
  const pid_t up_receiver = harness_.StartProcess(
      network_.server, {probe, "udp-recv", "--listen", server_ip + ":40600", "--seconds", "40"}, dir_ + "/up.json");
  const pid_t down_receiver = harness_.StartProcess(
      network_.client, {probe, "udp-recv", "--listen", client_ip + ":40601", "--seconds", "40"}, dir_ + "/down.json");
  const pid_t stream_receiver = harness_.StartProcess(
      network_.server,
      {probe, "tcp-recv", "--listen", server_ip + ":40602", "--bytes", "3000000", "--seed", "11", "--seconds", "40"},
      dir_ + "/stream.json");
  ASSERT_TRUE(WaitForLine(dir_ + "/up.json", "listening", 5000) &&
              WaitForLine(dir_ + "/down.json", "listening", 5000) &&
              WaitForLine(dir_ + "/stream.json", "listening", 5000));

  const std::vector<pid_t> senders = {
      harness_.StartProcess(network_.client,
                            {probe, "udp-send", "--to", server_ip + ":40600", "--kbit", "1000", "--seconds", "12"},
                            dir_ + "/up-send.log"),
      harness_.StartProcess(network_.server,
                            {probe, "udp-send", "--to", client_ip + ":40601", "--kbit", "1000", "--seconds", "12"},
                            dir_ + "/down-send.log"),
      harness_.StartProcess(network_.client,
                            {probe, "tcp-send", "--to", server_ip + ":40602", "--bytes", "3000000", "--seed", "11",
                             "--seconds", "40"},
                            dir_ + "/stream-send.log")};
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::string dark = LinkCommand(network_.links[0], "set both blackhole=1");
  ASSERT_EQ(dark.rfind("ok ", 0), 0u) << dark;

  for (pid_t sender : senders) EXPECT_EQ(harness_.WaitProcess(sender, 45000), 0);
  for (pid_t receiver : {up_receiver, down_receiver, stream_receiver})
    EXPECT_EQ(harness_.WaitProcess(receiver, 45000), 0);

  for (const char* name : {"up.json", "down.json"}) {
    const Json::Value report = LastJson(dir_ + "/" + name);
    SCOPED_TRACE(std::string(name) + ": " + report.toStyledString());
    EXPECT_TRUE(report["end_seen"].asBool()) << "the last datagram, sent long after the blackhole, arrived";
    EXPECT_EQ(report["duplicates"].asUInt64(), 0u);
    EXPECT_EQ(report["reordered"].asUInt64(), 0u);
    // 1 Mbit/s of 1200-byte datagrams for 12 s is 1250; 5 s of it went before the blackhole.
    EXPECT_GT(report["received"].asUInt64(), 900u);
  }
  const Json::Value stream = LastJson(dir_ + "/stream.json");
  EXPECT_TRUE(stream["intact"].asBool()) << stream.toStyledString();
  EXPECT_EQ(stream["received"].asUInt64(), 3000000u);
  EXPECT_FALSE(FileText(dir_ + "/peer_trace.json").empty());
  StopAndCheckLogs({token});
}

TEST_F(TunnelNetns, AWrongTokenGetsNoConnectionAndNoLogShowsEitherToken) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string peer_token = rtc::CreateRandomUuid();
  const std::string client_token = rtc::CreateRandomUuid();
  StartTunnel(peer_token, client_token);
  // The client's checks reach the listener over both links for a while; none is answered.
  EXPECT_EQ(WaitForUsable(1, 8000), 0);
  const Json::Value list = Admin(admin_, "list");
  ASSERT_TRUE(list["connections"].isArray()) << "the peer answers on its admin socket";
  EXPECT_EQ(list["connections"].size(), 0u);
  StopAndCheckLogs({peer_token, client_token, peer_token.substr(0, 8), client_token.substr(0, 8)});
}

}  // namespace
}  // namespace brevanto_test
