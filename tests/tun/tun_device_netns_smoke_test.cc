// The tunnel device on a real TUN device in a network namespace the test makes: the network
// settings the engine hands over reach the device and the routing, the engine's marked
// sockets keep to the namespace's own link, and clearing (or the next start after a killed
// run) leaves nothing behind.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/hostbridge/host_bridge.h"
#include "base/packet.h"
#include "foundation/packet_tunnel_flow.h"
#include "foundation/tunnel_network_settings.h"
#include "net/base/packet_deque.h"
#include "net/socketutil.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/thread.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/netns_harness.h"
#include "support/scope_exit.h"
#include "support/temp_dir.h"
#include "support/tun_flow_processor.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

using brevanto_test::NetnsHarness;
using brevanto_test::RunInNamespace;
using brevanto_test::ServiceLinks;

constexpr char kDevice[] = "brevanto0";
constexpr char kTunnelTarget[] = "10.232.0.1";    // the service, reached through the tunnel
constexpr char kExcludedTarget[] = "10.232.0.9";  // also the service, but left outside
constexpr uint16_t kPort = 9099;

// Runs the command through the shell and returns what it prints. Error output is merged in, so
// when a check expects "" and the command fails with a message, that message appears in the
// failure.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe)) text += buffer;
    pclose(pipe);
  }
  return text;
}

using brevanto_test::ScopeExit;

std::string Ip(const std::string& ns, const std::string& args) { return Output("ip -n " + ns + " " + args); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The killed run and the start after it both build their options here, so the later configurator
// looks for leftovers with the same device, mark, table and priority. The resolver file is a
// temporary one, not the machine's own.
foundation::TunnelNetworkConfigurator::Options ConfiguratorOptions(const std::string& resolv_conf) {
  foundation::TunnelNetworkConfigurator::Options options;
  options.device = kDevice;
  options.mark = kEngineSocketMark;
  options.table = kTunnelRouteTable;
  options.rulePriority = kTunnelRulePriority;
  options.dns.mode = foundation::TunnelDns::Mode::kResolvConf;
  options.dns.resolvConfPath = resolv_conf;
  return options;
}

// A UDP socket made in `ns`, with a receive time-out; bound to the port when `bind_port`.
int UdpSocketIn(const std::string& ns, bool bind_port, uint32_t mark = 0) {
  int fd = -1;
  RunInNamespace(ns, [&] {
    // A socket stays in the network namespace it was created in, so the descriptor remains usable
    // from the test's thread after RunInNamespace returns.
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mark) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
    if (bind_port) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(kPort);
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
  });
  return fd;
}

// A failed ASSERT here leaves only this helper; the calling test carries on.
void SendTo(int fd, const char* address, const std::string& text) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, address, &to.sin_addr);
  ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            ssize_t(text.size()));
}

// The next datagram of `fd` within five seconds, or "".
std::string Receive(int fd) {
  pollfd wait{fd, POLLIN, 0};
  if (poll(&wait, 1, 5000) != 1) return std::string();
  char buffer[2048];
  const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// Builds the client and service namespaces anew for each test. A skip or fatal failure in SetUp
// keeps the test body from running. dir_ has to stay declared before resolv_conf_, whose
// initialiser calls it.
class TunDeviceNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brevanto_test::HasNetAdmin()) GTEST_SKIP() << "needs CAP_NET_ADMIN for a TUN device in a namespace; skipped";
    ASSERT_TRUE(brevanto_test::BuildServiceLinks(harness_, {"eth1"}, &net_)) << harness_.error();
    ASSERT_TRUE(harness_.Ip(net_.client, "route add default via 10.232.1.1 dev eth1")) << harness_.error();
    // A second service address, so that the excluded range can be tested with real traffic and not
    // just a route lookup.
    ASSERT_TRUE(harness_.AddAddress(net_.service, "lo", std::string(kExcludedTarget) + "/32")) << harness_.error();
    // The starting content, which both tests expect back word for word after the clean-up. The
    // temporary stream closes at the end of the statement, so the text is on disk before a test
    // reads it.
    std::ofstream(resolv_conf_) << "nameserver 192.0.2.1\n";
  }

  NetnsHarness harness_;
  ServiceLinks net_;
  brevanto_test::TempDir dir_;
  const std::string resolv_conf_ = dir_.File("resolv.conf");
};

// Settings travel from the manager through the registered function to the configurator, and the
// test then checks their effect from outside with `ip` and real datagrams. No packet handler runs
// here, so a datagram that enters the tunnel stops in the read queue and never reaches the
// service.
TEST_F(TunDeviceNetnsTest, SettingsRouteTheNamespaceThroughTheDeviceAndCloseLeavesNothing) {
  settings::Instance(dir_.File("settings.txt"));
  {
    // The exclusion is stored before the manager is made and attached, so it can be part of the
    // settings whose routes are checked below.
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value ranges(Json::arrayValue);
    ranges.append(std::string(kExcludedTarget) + "/32");
    (*store)[brevantosettings::CONNECTION_SETTINGS][brevantosettings::CUSTOM_EXCLUDE_IP_RANGES] = ranges;
  }
  std::unique_ptr<foundation::PacketTunnelFlow> flow;
  std::unique_ptr<foundation::TunnelNetworkConfigurator> configurator;
  ASSERT_TRUE(RunInNamespace(net_.client, [&] {
    std::string error;
    flow = foundation::PacketTunnelFlow::OpenTunDevice(kDevice, &error);
    ASSERT_NE(flow, nullptr) << error;
    configurator = foundation::TunnelNetworkConfigurator::Create(ConfiguratorOptions(resolv_conf_), &error);
    ASSERT_NE(configurator, nullptr) << error;
  }));
  // An ASSERT inside the lambda returns only from the lambda, so both objects are checked again
  // before the test uses them.
  ASSERT_TRUE(flow && configurator);
  // Null settings mean clear. The function holds configurator by reference, so it must be
  // unregistered before that goes; `forget` is declared later and therefore runs earlier.
  registerTunSettingsFunction([&](const foundation::TunnelNetworkSettings* settings) {
    std::string error;
    EXPECT_TRUE(settings ? configurator->Apply(*settings, &error) : configurator->Clear(&error)) << error;
  });
  // Also on a failed assertion: the bridge forgets this test's objects before they go.
  ScopeExit forget{[] {
    setBridgeTunManager(nullptr);
    registerTunSettingsFunction(nullptr);
    proxyproto::ProxyController::Destroy();
    settings::Deinit();
  }};

  rtc::AutoThread main;
  std::optional<brevanto_test::TunFlowProcessor> processor(flow.get());
  auto tun = std::make_shared<TunManager>();
  tun->Initialize(&main);
  setBridgeTunManager(tun);
  // The manager goes before the engine thread it is bound to.
  ScopeExit release{[] { setBridgeTunManager(nullptr); }};
  tun->AttachToTun();
  processor->Start();

  // The checks from here on do not wait, so they need the settings to be in force once the two
  // calls above have returned.
  const std::string address = Ip(net_.client, "addr show dev " + std::string(kDevice));
  EXPECT_NE(address.find("inet 10.202.0.2/24"), std::string::npos) << address;
  EXPECT_NE(address.find("mtu 1280"), std::string::npos) << address;
  EXPECT_NE(address.find("UP"), std::string::npos) << address;
  EXPECT_NE(Ip(net_.client, "route get 10.232.0.1").find("dev brevanto0"), std::string::npos);
  // The same destination as the line before, and only the mark changes the route. 0x6276 is 25206
  // in decimal, the number the clean-up checks look for.
  EXPECT_NE(Ip(net_.client, "route get 10.232.0.1 mark 0x6276").find("dev eth1"), std::string::npos);
  EXPECT_NE(Ip(net_.client, "route get 10.232.0.9").find("dev eth1"), std::string::npos) << "excluded range";
  EXPECT_NE(Ip(net_.client, "route get 10.232.1.1").find("dev eth1"), std::string::npos) << "the link's own subnet";
  EXPECT_NE(ReadFile(resolv_conf_).find("nameserver 10.202.0.1"), std::string::npos);

  // A plain socket's datagram reaches the engine's read queue.
  const int plain = UdpSocketIn(net_.client, false);
  SendTo(plain, kTunnelTarget, "through the tunnel");
  // The device may carry the kernel's own packets too (IPv6 link-local); look for ours.
  bool found = false;
  // An empty queue costs a millisecond's sleep per turn, so the loop gives up after about five
  // seconds at the earliest if nothing arrives.
  for (int i = 0; i < 5000 && !found; ++i) {
    PacketDeque batch;
    bool more = false;
    if (!tun->ReadPackets(batch, more, 1 << 20, 64, false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (size_t j = 0; j < batch.size(); ++j) {
      const std::string payload(reinterpret_cast<const char*>(batch[j]->GetPacketPayload()),
                                batch[j]->GetPayloadLength());
      // The packet starts with its IP header, so the text is searched for, not compared: after 20
      // bytes of IPv4 and 8 of UDP header it begins at offset 28.
      found = found || payload.find("through the tunnel") != std::string::npos;
    }
  }
  EXPECT_TRUE(found);

  // The engine's marked sockets and the excluded range keep to the link.
  const int receiver = UdpSocketIn(net_.service, true);
  // Sent to the same address as the tunnelled datagram, this one must come out at the service. Had
  // it entered the tunnel, Receive would return "" after five seconds.
  const int marked = UdpSocketIn(net_.client, false, kEngineSocketMark);
  SendTo(marked, kTunnelTarget, "marked");
  EXPECT_EQ(Receive(receiver), "marked");
  // Uses the unmarked socket again, so only the destination can keep this datagram off the device.
  SendTo(plain, kExcludedTarget, "excluded");
  EXPECT_EQ(Receive(receiver), "excluded");

  // Nothing in the test calls Clear directly; the state checked next depends on Close reaching the
  // registered function with null settings.
  tun->Close(false);
  EXPECT_EQ(Ip(net_.client, "rule show").find("25206"), std::string::npos) << Ip(net_.client, "rule show");
  EXPECT_EQ(Ip(net_.client, "route show table 25206"), "");
  // The space after "inet" limits the match to IPv4; an "inet6" link-local address from the kernel
  // may still be there.
  EXPECT_EQ(Ip(net_.client, "addr show dev " + std::string(kDevice)).find("inet "), std::string::npos);
  EXPECT_EQ(ReadFile(resolv_conf_), "nameserver 192.0.2.1\n");
  EXPECT_NE(Ip(net_.client, "route get 10.232.0.1").find("dev eth1"), std::string::npos);

  for (int fd : {plain, receiver, marked}) close(fd);
}

// A forked child applies settings, reports one byte over a pipe and is killed, which runs none of
// its destructors. The parent then checks that the leftovers exist and that creating a new
// configurator removes them.
TEST_F(TunDeviceNetnsTest, TheNextStartCleansUpAfterAKilledRun) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The killed run: its settings stay in force until the kill.
    brevanto_test::ScopedNetns scope(net_.client);
    std::string error;
    auto flow = foundation::PacketTunnelFlow::OpenTunDevice(kDevice, &error);
    auto configurator = foundation::TunnelNetworkConfigurator::Create(ConfiguratorOptions(resolv_conf_), &error);
    foundation::TunnelNetworkSettings settings;
    settings.ipv4 = foundation::TunnelNetworkSettings::IPv4Settings{"10.202.0.2", "255.255.255.0", {}};
    settings.ipv4->excludedRoutes.push_back({kExcludedTarget, "255.255.255.255"});
    settings.mtu = 1280;
    settings.dnsServers = {"10.202.0.1"};
    // The && chain stops at the first failure, so a null configurator is never used. The byte goes
    // out only after Apply has returned, so the kill cannot interrupt it halfway.
    const char state = scope.entered() && flow && configurator && configurator->Apply(settings, &error) ? 'y' : 'n';
    (void)!write(ready[1], &state, 1);
    // Keeps flow and configurator alive, and the child out of the rest of the test, until the
    // kill.
    for (;;) pause();
  }
  // With the parent's copy of the write end closed, a child that dies early causes end of file:
  // read returns 0 and `answered` is false without the full 20 seconds' wait.
  close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  char state = 0;
  const bool answered = poll(&wait, 1, 20000) == 1 && read(ready[0], &state, 1) == 1;
  // The child is killed and reaped before the assertion, so a failed run leaves no process behind,
  // and its descriptors are closed before the checks.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  ASSERT_TRUE(answered && state == 'y') << "the run to kill could not apply its settings";

  // Proves there is something to clean up; without it the checks at the end could pass on a run
  // that left nothing.
  EXPECT_NE(Ip(net_.client, "rule show").find("25206"), std::string::npos) << "the killed run left its rules";
  EXPECT_NE(ReadFile(resolv_conf_).find("nameserver 10.202.0.1"), std::string::npos);

  std::unique_ptr<foundation::TunnelNetworkConfigurator> next;
  ASSERT_TRUE(RunInNamespace(net_.client, [&] {
    std::string error;
    // Create alone has to do the cleaning: Apply and Clear are not called on this object.
    next = foundation::TunnelNetworkConfigurator::Create(ConfiguratorOptions(resolv_conf_), &error);
    EXPECT_NE(next, nullptr) << error;
  }));
  EXPECT_EQ(Ip(net_.client, "rule show").find("25206"), std::string::npos) << Ip(net_.client, "rule show");
  EXPECT_EQ(Ip(net_.client, "route show table 25206"), "");
  // The file had already been overwritten when `next` was created, so the original text must come
  // from something that outlived the killed process.
  EXPECT_EQ(ReadFile(resolv_conf_), "nameserver 192.0.2.1\n");
}

}  // namespace
}  // namespace brevanto
