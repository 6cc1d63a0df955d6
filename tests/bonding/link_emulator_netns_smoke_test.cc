// The link emulator measured alone, on one emulated link between a client and a server
// namespace: delay, loss and the blackhole per direction, order under jitter, and tear-down.

#include "bonding/link_emulator.h"
#include "support/bonded_links.h"
#include "support/netns_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brevanto_test {
namespace {

constexpr uint16_t kEmuPort = 40400;
constexpr int64_t kEmuMs = 1'000'000;
// How long a receiver waits for a datagram it expects before it gives up: far longer than a
// loaded machine keeps the emulator or the test off the CPU.
constexpr std::chrono::seconds kEmuPatience{10};

// A UDP socket made inside a namespace, bound to `ip`:kEmuPort.
class EmuUdpEnd {
 public:
  EmuUdpEnd(const std::string& ns, const std::string& ip) {
    ScopedNetns scope(ns);
    if (!scope.entered()) return;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for every datagram of a test, should the test be kept off the CPU while they come.
    const int buffer = 4 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    sockaddr_in address = Address(ip);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~EmuUdpEnd() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  static sockaddr_in Address(const std::string& ip) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kEmuPort);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
  }
  // Sends `sequence` and the send time.
  void Send(const std::string& to_ip, uint32_t sequence) {
    int64_t message[2] = {sequence, MonotonicNs()};
    sockaddr_in to = Address(to_ip);
    sendto(fd_, message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // Receives until `count` datagrams are in or `quiet` passes without one; returns the
  // sequences in arrival order and the one-way delays.
  std::vector<uint32_t> Receive(size_t count, std::chrono::milliseconds quiet, std::vector<int64_t>* delays_ns = nullptr) {
    std::vector<uint32_t> sequences;
    while (sequences.size() < count) {
      pollfd readable{fd_, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(quiet.count())) != 1) break;
      int64_t message[2];
      if (recv(fd_, message, sizeof(message), 0) != sizeof(message)) continue;
      sequences.push_back(static_cast<uint32_t>(message[0]));
      if (delays_ns) delays_ns->push_back(MonotonicNs() - message[1]);
    }
    return sequences;
  }

 private:
  int fd_ = -1;
};

class LinkEmulatorNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    ASSERT_TRUE(BuildBondedNetwork(harness_, {EmulatedLinkSettings{}}, &network_)) << harness_.error();
    link_ = &network_.links[0];
    client_ = std::make_unique<EmuUdpEnd>(network_.client, link_->client_ip);
    server_ = std::make_unique<EmuUdpEnd>(network_.server, link_->gateway_ip);
    ASSERT_TRUE(client_->ok() && server_->ok());
    // Both ends learn each other's hardware address before the link is made worse.
    client_->Send(link_->gateway_ip, 0);
    ASSERT_EQ(server_->Receive(1, kEmuPatience).size(), 1u);
    server_->Send(link_->client_ip, 0);
    ASSERT_EQ(client_->Receive(1, kEmuPatience).size(), 1u);
  }

  void Set(const std::string& command) {
    const std::string reply = LinkCommand(*link_, command);
    ASSERT_EQ(reply.rfind("ok ", 0), 0u) << command << " -> " << reply;
  }

  NetnsHarness harness_;
  BondedNetwork network_;
  const BondedNetwork::Link* link_ = nullptr;
  std::unique_ptr<EmuUdpEnd> client_;
  std::unique_ptr<EmuUdpEnd> server_;
};

int64_t MedianOf(std::vector<int64_t> values) {
  if (values.empty()) return -1;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

TEST_F(LinkEmulatorNetns, EachDirectionHasItsOwnDelay) {
  Set("set ab delay_ms=10");
  Set("set ba delay_ms=30");
  std::vector<int64_t> up, down;
  for (uint32_t i = 1; i <= 10; ++i) {
    client_->Send(link_->gateway_ip, i);
    server_->Receive(1, kEmuPatience, &up);
    server_->Send(link_->client_ip, i);
    client_->Receive(1, kEmuPatience, &down);
  }
  ASSERT_EQ(up.size(), 10u);
  ASSERT_EQ(down.size(), 10u);
  // Never early. A loaded machine adds to both directions alike, so how late each is says
  // little; the difference between them stays.
  EXPECT_GE(*std::min_element(up.begin(), up.end()), 10 * kEmuMs);
  EXPECT_GE(*std::min_element(down.begin(), down.end()), 30 * kEmuMs);
  EXPECT_GE(MedianOf(down) - MedianOf(up), 12 * kEmuMs);
}

TEST_F(LinkEmulatorNetns, LossAppliesOnlyToItsDirection) {
  Set("set ab loss_pct=50");
  constexpr uint32_t kCount = 200;
  for (uint32_t i = 1; i <= kCount; ++i) {
    client_->Send(link_->gateway_ip, i);
    server_->Send(link_->client_ip, i);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  // The lossy direction ends when nothing has come for a while; the other one must bring all.
  const size_t up = server_->Receive(kCount, std::chrono::milliseconds(300)).size();
  const size_t down = client_->Receive(kCount, kEmuPatience).size();
  EXPECT_GT(up, kCount / 4);
  EXPECT_LT(up, kCount * 3 / 4);
  EXPECT_EQ(down, kCount);
  const std::string stats = LinkCommand(*link_, "stats");
  EXPECT_NE(stats.find(" ba_dropped=0"), std::string::npos) << stats;
  EXPECT_EQ(stats.find(" ab_dropped=0 "), std::string::npos) << stats;
}

TEST_F(LinkEmulatorNetns, JitterNeverReorders) {
  Set("set both delay_ms=5 jitter_ms=4");
  constexpr uint32_t kCount = 300;
  for (uint32_t i = 1; i <= kCount; ++i) {
    client_->Send(link_->gateway_ip, i);
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::vector<int64_t> delays;
  const std::vector<uint32_t> arrived = server_->Receive(kCount, kEmuPatience, &delays);
  ASSERT_EQ(arrived.size(), kCount);
  for (size_t i = 1; i < arrived.size(); ++i) ASSERT_LT(arrived[i - 1], arrived[i]) << "at " << i;
  // The jitter did spread the delays.
  EXPECT_GT(*std::max_element(delays.begin(), delays.end()) - *std::min_element(delays.begin(), delays.end()),
            3 * kEmuMs);
}

TEST_F(LinkEmulatorNetns, ABlackholeStopsBothWaysUntilLifted) {
  Set("set both delay_ms=5");
  const std::string dark = LinkCommand(*link_, "set both blackhole=1");
  EXPECT_EQ(dark, "ok ab delay_us=5000 jitter_us=0 loss_ppm=0 blackhole=1 ba delay_us=5000 jitter_us=0 loss_ppm=0 blackhole=1");
  for (uint32_t i = 1; i <= 20; ++i) {
    client_->Send(link_->gateway_ip, i);
    server_->Send(link_->client_ip, i);
  }
  EXPECT_TRUE(server_->Receive(20, std::chrono::milliseconds(200)).empty());
  EXPECT_TRUE(client_->Receive(20, std::chrono::milliseconds(200)).empty());

  Set("set both blackhole=0");
  for (uint32_t i = 21; i <= 40; ++i) {
    client_->Send(link_->gateway_ip, i);
    server_->Send(link_->client_ip, i);
  }
  EXPECT_EQ(server_->Receive(20, kEmuPatience).size(), 20u);
  EXPECT_EQ(client_->Receive(20, kEmuPatience).size(), 20u);
}

bool PidGone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(BondedNetworkTearDown, NothingIsLeftAfterANormalEndOrACrash) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  std::vector<std::string> names;
  std::string folder;
  std::vector<pid_t> emulators;
  {
    NetnsHarness harness;
    BondedNetwork network;
    ASSERT_TRUE(BuildBondedNetwork(harness, {EmulatedLinkSettings{}, EmulatedLinkSettings{}}, &network)) << harness.error();
    names = harness.namespaces();
    folder = network.folder;
    for (const auto& link : network.links) emulators.push_back(link.emulator);
  }
  for (const std::string& name : names) EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name)) << name;
  EXPECT_FALSE(std::filesystem::exists(folder));
  for (pid_t pid : emulators) EXPECT_TRUE(PidGone(pid));

  // A test program that dies without its destructors: its emulators go with it, and the next
  // harness removes its namespaces and files.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    NetnsHarness harness;
    BondedNetwork network;
    std::string line = "failed\n";
    if (BuildBondedNetwork(harness, {EmulatedLinkSettings{}}, &network))
      line = network.client + " " + network.server + " " + network.links[0].middle + " " + network.folder + " " +
             std::to_string(network.links[0].emulator) + "\n";
    if (write(report[1], line.data(), line.size()) < 0) _exit(3);
    raise(SIGKILL);
  }
  close(report[1]);
  std::string line;
  char chunk[256];
  pollfd readable{report[0], POLLIN, 0};
  // Building the network runs a few dozen programs; a loaded machine takes its time.
  while (line.find('\n') == std::string::npos && poll(&readable, 1, 60000) == 1) {
    const ssize_t n = read(report[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    line.append(chunk, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  std::vector<std::string> fields;
  for (size_t start = 0, space; start < line.size(); start = space + 1) {
    space = line.find_first_of(" \n", start);
    if (space == std::string::npos) break;
    fields.push_back(line.substr(start, space - start));
  }
  ASSERT_EQ(fields.size(), 5u) << line;
  EXPECT_TRUE(PidGone(static_cast<pid_t>(std::stol(fields[4])))) << "the emulator outlived its test";
  // Any harness that starts now (this one, or one of a test program running beside) removes
  // what the dead run left.
  { NetnsHarness next; }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::filesystem::exists("/run/netns/" + fields[i])) << fields[i];
  EXPECT_FALSE(std::filesystem::exists(fields[3]));
}

}  // namespace
}  // namespace brevanto_test
