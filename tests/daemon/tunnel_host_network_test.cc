// The tunnel host in a network namespace the test makes: its engine's adapter manager writes
// "network" records for the namespace's interfaces, and once the engine is ready, kernel
// route changes reach it through the host's path monitor.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api_test_client.h"
#include "daemon/host_process.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using brevanto_test::WaitUntil;

using brevanto_test::HostProcess;
using brevanto_test::NetnsHarness;
using brevanto_test::ReadFileText;
using brevanto_test::TempDir;

// The text of every file in `folder` whose name begins with `prefix`.
std::string FilesText(const std::string& folder, const std::string& prefix) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) text += ReadFileText(entry.path());
  }
  return text;
}

TEST(TunnelHostNetworkTest, TheHostsEngineLogsTheNamespacesNetworksAndFollowsRouteChanges) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  NetnsHarness harness;
  const std::string ns = harness.AddNamespace("host");
  ASSERT_FALSE(ns.empty()) << harness.error();
  for (const char* args : {"link add e0 type veth peer name e1", "tuntap add dev t0 mode tun", "link set e0 up",
                           "link set e1 up", "link set t0 up"}) {
    ASSERT_TRUE(harness.Ip(ns, args)) << harness.error();
  }
  ASSERT_TRUE(harness.AddAddress(ns, "e0", "10.73.1.2/24")) << harness.error();
  ASSERT_TRUE(harness.AddAddress(ns, "t0", "10.73.3.2/24")) << harness.error();
  ASSERT_TRUE(harness.Ip(ns, "route add default via 10.73.1.1 dev e0")) << harness.error();

  TempDir data;
  TempDir logs;
  TempDir resources;
  HostProcess::Options options;
  options.args = {"--api-port", std::to_string(brevanto_test::FreeLoopbackPort()), "--data-dir", data.path(),
                  "--log-dir", logs.path(), "--resource-dir", resources.path(), "--no-startup-connect"};
  options.launcher = {"ip", "netns", "exec", ns};
  HostProcess host(options);
  ASSERT_TRUE(host.WaitForLine("daemonReady", brevanto_test::kStartTimeout)) << host.Stderr();

  auto events = [&] { return FilesText(logs.path(), "summary"); };
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string text = events();
        return text.find(R"("ifname":"e0")") != std::string::npos && text.find(R"("ifname":"t0")") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << events();
  EXPECT_NE(events().find(R"("ip":"10.73.1.2")"), std::string::npos);
  std::string first_tunnel_record;
  std::istringstream lines(events());
  for (std::string line; std::getline(lines, line) && first_tunnel_record.empty();) {
    if (line.find(R"("ifname":"t0")") != std::string::npos) first_tunnel_record = line;
  }
  EXPECT_NE(first_tunnel_record.find(R"("type":"network")"), std::string::npos) << first_tunnel_record;
  EXPECT_NE(first_tunnel_record.find(R"("net_type":"VPN")"), std::string::npos)
      << "the tun device is a tunnel from its first record: " << first_tunnel_record;

  // A new address after the engine is ready: the monitor names the default route's
  // interface to the engine, which enumerates again.
  ASSERT_TRUE(harness.AddAddress(ns, "e0", "10.73.2.2/24")) << harness.error();
  EXPECT_TRUE(
      WaitUntil([&] { return events().find(R"("ip":"10.73.2.2")") != std::string::npos; }, std::chrono::seconds(10)))
      << events();

  ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.WaitExit(brevanto_test::kStopTimeout), 0) << host.Stderr();
  const std::string log = FilesText(logs.path(), "brevanto_") + host.Stderr();
  EXPECT_NE(log.find("Got Network Change Event e0"), std::string::npos);
  EXPECT_NE(log.find("Updating preferred default network to e0"), std::string::npos);
}

// The local proxy's device goes with the host's tunnel device, so that hosts and tests with
// tunnels of their own tell their proxy devices apart.
TEST(TunnelHostNetworkTest, TheProxyDeviceIsNamedAfterTheTunnelDevice) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  NetnsHarness harness;
  const std::string ns = harness.AddNamespace("proxy");
  ASSERT_FALSE(ns.empty()) << harness.error();
  TempDir data;
  TempDir resources;
  HostProcess::Options options;
  options.args = {"--api-port", std::to_string(brevanto_test::FreeLoopbackPort()), "--data-dir", data.path(),
                  "--resource-dir", resources.path(), "--no-startup-connect", "--tun-name", "brevanto-n4"};
  options.launcher = {"ip", "netns", "exec", ns};
  HostProcess host(options);
  ASSERT_TRUE(host.WaitForLine("daemonReady", brevanto_test::kStartTimeout)) << host.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return harness.Ip(ns, "link show dev brevantopx-n4"); }, std::chrono::seconds(20)))
      << host.Stderr();
  EXPECT_FALSE(harness.Ip(ns, "link show dev brevantopx0"));
  ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.WaitExit(brevanto_test::kStopTimeout), 0) << host.Stderr();
}

}  // namespace
