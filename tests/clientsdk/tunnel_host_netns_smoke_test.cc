// The engine host with the Linux provider on a real TUN device in a network namespace the
// test makes, and the engine's tunnel device behind the bridge: the engine's values give the
// device its addresses, MTU, routes, rules and DNS servers; a datagram routed into the tunnel
// reaches the engine's read queue; clearing restores the namespace; a start completes once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/hostbridge/host_bridge.h"
#include "base/packet.h"
#include "clientsdk/linux_tunnel_provider.h"
#include "clientsdk/packet_processor.h"
#include "clientsdk/tunnel_host.h"
#include "foundation/defaults_store.h"
#include "foundation/packet_tunnel_flow.h"
#include "net/base/packet_deque.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/thread.h"
#include "settings/settings.h"
#include "support/netns_harness.h"
#include "support/scope_exit.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

using brevanto_test::NetnsHarness;
using brevanto_test::RunInNamespace;
using brevanto_test::ServiceLinks;
using brevanto_test::WaitUntil;

// Runs the host, the Linux provider and the engine's tunnel manager against real kernel state, and
// reads the outcome back with the ip tool and from a scratch resolver file. The fixture builds the
// links, creates the provider inside the client namespace and starts the host with a stubbed
// engine. The tests then play the engine by calling objcSetTunSettings. Its effects arrive later,
// so they wait for the completion count or for the routing rule before reading anything else.
constexpr char kDevice[] = "brevanto-h64";
constexpr uint16_t kPort = 9099;

// Error output is merged into the result, so a failing command gives its message instead of an
// empty string and cannot pass for "nothing listed". Lines longer than the buffer are joined from
// several reads; if the pipe cannot be opened the result is empty.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe)) text += buffer;
    pclose(pipe);
  }
  return text;
}

// A file that cannot be opened reads as empty text, so a WaitUntil condition can simply try again.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using brevanto_test::ScopeExit;

class TunnelHostNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brevanto_test::HasNetAdmin()) GTEST_SKIP() << "needs CAP_NET_ADMIN for a TUN device in a namespace; skipped";
    ASSERT_TRUE(brevanto_test::BuildServiceLinks(harness_, {"eth1"}, &net_)) << harness_.error();
    // This default route is what traffic outside the tunnel falls back on. The later "dev eth1"
    // checks for marked packets and the excluded range depend on it.
    ASSERT_TRUE(harness_.Ip(net_.client, "route add default via 10.232.1.1 dev eth1")) << harness_.error();
    // Clearing has to bring back exactly this line, which the first test compares to the last
    // byte.
    std::ofstream(resolv_conf_) << "nameserver 192.0.2.1\n";
    // A TUN device is created in the network namespace of the calling thread, so the provider has
    // to be constructed inside this call.
    ASSERT_TRUE(RunInNamespace(net_.client, [&] {
      LinuxTunnelProvider::Options options;
      options.deviceName = kDevice;
      // With this mode and path the DNS servers are written to the temporary file, and the
      // resolver file of the machine is left alone.
      options.dns.mode = foundation::TunnelDns::Mode::kResolvConf;
      options.dns.resolvConfPath = resolv_conf_;
      provider_ = std::make_shared<LinuxTunnelProvider>(options);
    }));
    ASSERT_TRUE(provider_ && provider_->packetFlow()) << provider_->deviceError();
    // Every kernel this runs on takes TCP offloads on a TUN device.
    EXPECT_TRUE(static_cast<LinuxPacketFlow&>(*provider_->packetFlow()).device().offloads());

    TunnelHost::Environment env;
    // No engine is started, so the values the host sees come from the test's own calls.
    env.startEngine = [](uint16_t, bool) {};
    env.groupDefaults = [this] { return std::make_shared<foundation::DefaultsStore>(dir_.path(), "defaults"); };
    env.startPathMonitor = [] { return true; };
    env.startMemoryWatcher = [](std::function<void(int)>) { return std::shared_ptr<void>(); };
    env.takeOverSettings = [] {};
    env.packetProcessor = &processor_;
    host_ = std::make_unique<TunnelHost>(env);
    // The callback counts instead of setting a flag, so that a second completion would show. The
    // counters are atomic because the test polls them while the callback may run on another
    // thread.
    host_->runDaemon(9330, provider_, false, [this](const std::optional<std::string>& error) {
      ++completions_;
      if (error) failed_ = true;
    });
  }

  // The host was handed the provider too, so it goes first and the provider's reset comes after.
  // This also runs when SetUp skipped, where both pointers are still null and reset does nothing.
  void TearDown() override {
    host_.reset();
    provider_.reset();
  }

  std::string Ip(const std::string& args) { return Output("ip -n " + net_.client + " " + args); }

  NetnsHarness harness_;
  ServiceLinks net_;
  brevanto_test::TempDir dir_;
  const std::string resolv_conf_ = dir_.File("resolv.conf");
  // The processor outlives the provider, whose flow calls it.
  PacketProcessor processor_;
  std::shared_ptr<LinuxTunnelProvider> provider_;
  std::unique_ptr<TunnelHost> host_;
  std::atomic<int> completions_{0};
  std::atomic<bool> failed_{false};
};

TEST_F(TunnelHostNetnsTest, EngineValuesConfigureTheDeviceCarryADatagramAndClearingRestores) {
  settings::Instance(dir_.File("settings.txt"));
  // Declared before the manager and the engine thread, so it runs after both are gone, also when
  // an ASSERT leaves the test early.
  ScopeExit forget{[] {
    setBridgeTunManager(nullptr);
    proxyproto::ProxyController::Destroy();
    settings::Deinit();
  }};
  const std::string routes_before = Ip("route show");

  objcSetTunSettings(true, false, "203.0.113.9", 1300, "10.202.0.2", "255.255.255.0", "fd00:202::2", 64,
                     "10.232.0.9/32,fd00:999::/32", "10.202.0.1 fd00:202::1");
  ASSERT_TRUE(WaitUntil([&] { return completions_.load() == 1; }));
  EXPECT_FALSE(failed_.load());
  const std::string address = Ip("addr show dev " + std::string(kDevice));
  EXPECT_NE(address.find("inet 10.202.0.2/24"), std::string::npos) << address;
  EXPECT_NE(address.find("inet6 fd00:202::2/64"), std::string::npos) << address;
  EXPECT_NE(address.find("mtu 1300"), std::string::npos) << address;
  EXPECT_NE(Ip("route get 10.232.0.1").find(std::string("dev ") + kDevice), std::string::npos);
  // 0x6276 is 25206 in decimal, the number of the tunnel's routing table. Packets with this mark
  // must bypass that table, or the engine's own traffic would be routed back into the tunnel.
  EXPECT_NE(Ip("route get 10.232.0.1 mark 0x6276").find("dev eth1"), std::string::npos) << "engine sockets";
  EXPECT_NE(Ip("route get 10.232.0.9").find("dev eth1"), std::string::npos) << "excluded range";
  // A throw route ends the lookup in this table and lets the next rule go on, so the excluded
  // range is routed as if the tunnel were not there.
  EXPECT_NE(Ip("-6 route show table 25206").find("throw fd00:999::/32"), std::string::npos)
      << Ip("-6 route show table 25206");
  EXPECT_NE(Ip("rule show").find("25206"), std::string::npos);
  const std::string resolv = ReadFile(resolv_conf_);
  EXPECT_NE(resolv.find("nameserver 10.202.0.1"), std::string::npos) << resolv;
  EXPECT_NE(resolv.find("nameserver fd00:202::1"), std::string::npos) << resolv;

  // The engine's device attached: its own settings go in force and the read loop runs.
  rtc::AutoThread main;
  auto tun = std::make_shared<TunManager>();
  tun->Initialize(&main);
  setBridgeTunManager(tun);
  // The manager goes before the engine thread it is bound to.
  ScopeExit release{[] { setBridgeTunManager(nullptr); }};
  tun->AttachToTun();
  int sender = -1;
  // A socket stays in the namespace it was created in, so the sends below leave from the client
  // although they are called outside it.
  ASSERT_TRUE(RunInNamespace(net_.client, [&] { sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, ServiceLinks::kServiceIp, &to.sin_addr);
  bool found = false;
  // The device also carries the kernel's own packets (IPv6 link-local); look for ours.
  for (int i = 0; i < 2000 && !found; ++i) {
    // UDP promises no delivery, so the datagram is sent again at rounds 0, 200, up to 1800, ten
    // times at most. An empty round sleeps 2 ms, so waiting ends after roughly four seconds.
    if (i % 200 == 0) {
      sendto(sender, "through the tunnel", 18, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    PacketDeque batch;
    bool more = false;
    if (!tun->ReadPackets(batch, more, 1 << 20, 64, false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    for (size_t j = 0; j < batch.size(); ++j) {
      const std::string payload(reinterpret_cast<const char*>(batch[j]->GetPacketPayload()),
                                batch[j]->GetPayloadLength());
      found = found || payload.find("through the tunnel") != std::string::npos;
    }
  }
  close(sender);
  EXPECT_TRUE(found) << "the datagram reached the engine's read queue";

  // Closing the device takes the settings away.
  const int before_clear = completions_.load();
  tun->Close(false);
  // The rule is the sign that clearing has run. The next two checks read once without waiting, so
  // they count on the table and the addresses being gone no later than the rule; the resolver file
  // is waited for on its own.
  ASSERT_TRUE(WaitUntil([&] { return Ip("rule show").find("25206") == std::string::npos; })) << Ip("rule show");
  EXPECT_EQ(Ip("route show table 25206"), "");
  EXPECT_EQ(Ip("addr show dev " + std::string(kDevice)).find("inet "), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(resolv_conf_) == "nameserver 192.0.2.1\n"; })) << ReadFile(resolv_conf_);
  EXPECT_EQ(Ip("route show"), routes_before);
  EXPECT_EQ(completions_.load(), before_clear) << "the start completes once";
}

TEST_F(TunnelHostNetnsTest, AClearedApplicationCompletesTheStartOnce) {
  // Clearing before anything was applied also ends the start, and without an error: having no
  // tunnel settings is a valid outcome of it.
  objcSetTunSettings(false, false, "", 0, "", "", "", 0, "", "");
  ASSERT_TRUE(WaitUntil([&] { return completions_.load() == 1; }));
  EXPECT_FALSE(failed_.load());
  EXPECT_FALSE(host_->pendingStartCompletion());
  // A full round of applying and clearing follows the completed start. Both changes are waited
  // for, so the final count is read after each had its chance to complete the start again.
  objcSetTunSettings(true, false, "203.0.113.9", 1400, "10.202.0.2", "255.255.255.0", "", 0, "", "10.202.0.1");
  ASSERT_TRUE(WaitUntil([&] { return Ip("rule show").find("25206") != std::string::npos; }));
  objcSetTunSettings(false, false, "", 0, "", "", "", 0, "", "");
  ASSERT_TRUE(WaitUntil([&] { return Ip("rule show").find("25206") == std::string::npos; }));
  EXPECT_EQ(completions_.load(), 1);
}

}  // namespace
}  // namespace brevanto
