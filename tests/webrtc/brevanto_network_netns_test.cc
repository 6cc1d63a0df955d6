// The adapter manager over a real interface list: in a namespace the test makes, with plain
// links and a tun device, its networks are exactly the usable addresses, tunnels are ignored
// from the first enumeration, and changes reach it through the path monitor.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json_event_logger.h"
#include "foundation/path_monitor.h"
#include "support/netns_harness.h"
#include "support/p2p_loopback.h"
#include "support/temp_dir.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::NetnsHarness;
using brevanto_test::PumpUntil;
using brevanto_test::ScopedNetns;

TEST(NetworkManagerNetnsTest, RealInterfacesTunnelsAndChangesThroughTheMonitor) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  NetnsHarness harness;
  const std::string ns = harness.AddNamespace("adapters");
  ASSERT_FALSE(ns.empty()) << harness.error();
  // Plain links are veth pairs whose far ends stay in the namespace without addresses.
  for (const char* args : {"link add e0 type veth peer name e1", "link add w0 type veth peer name w1",
                           "tuntap add dev t0 mode tun", "link set e0 up", "link set e1 up", "link set w0 up",
                           "link set w1 up", "link set t0 up", "route add default dev t0 metric 10"}) {
    ASSERT_TRUE(harness.Ip(ns, args)) << harness.error();
  }
  ASSERT_TRUE(harness.AddAddress(ns, "e0", "10.71.1.2/24")) << harness.error();
  ASSERT_TRUE(harness.AddAddress(ns, "e0", "2001:db8:71:1::2/64")) << harness.error();
  ASSERT_TRUE(harness.AddAddress(ns, "e0", "fd71::2/64")) << harness.error();
  ASSERT_TRUE(harness.AddAddress(ns, "w0", "10.71.2.2/24")) << harness.error();
  ASSERT_TRUE(harness.AddAddress(ns, "w0", "169.254.71.2/16")) << harness.error();
  ASSERT_TRUE(harness.AddAddress(ns, "t0", "10.71.3.2/24")) << harness.error();
  const std::string sysfs = harness.MountSysfs(ns);
  ASSERT_FALSE(sysfs.empty()) << harness.error();

  brevanto_test::TempDir dir;
  JsonEventLogger logger;
  logger.Initialize(dir.File("events.txt"));
  auto events = [&] {
    std::vector<std::string> lines;
    for (const Json::Value& record : brevanto_test::EventRecordsOfType(dir.File("events.txt"), "network")) {
      lines.push_back(brevanto_test::Brief(record));
    }
    return lines;
  };
  // Whether `line` is among the events after the first `from`.
  auto has_event = [&](const std::string& line, size_t from = 0) {
    const std::vector<std::string> all = events();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i] == line) return true;
    }
    return false;
  };

  rtc::AutoThread main;
  brevanto_test::ManagerSettings settings;
  BrevantoNetworkManager manager;
  foundation::PathMonitor monitor;
  int reports = 0;
  monitor.SetUpdateHandler([&](const std::string&) {
    main.PostTask([&] {
      ++reports;
      // One enumeration per report and no follow-ups, so changes come through the monitor.
      manager.CheckForNetworkChanges(0);
    });
  });
  manager.SetEventLogger(&logger);
  manager.set_hardware_port_root(sysfs + "/class/net");
  {
    // The enumeration thread and the monitor's sockets belong to the namespace they are made in.
    ScopedNetns inside(ns);
    ASSERT_TRUE(inside.entered());
    manager.StartUpdating();
    ASSERT_TRUE(monitor.Start());
  }
  manager.CheckForNetworkChanges(0);

  auto keys = [&] {
    BrevantoNetworkList networks;
    manager.GetNetworks(&networks);
    std::vector<std::string> described;
    for (const BrevantoNetworkPtr& network : networks) {
      described.push_back(network->key() + (network->ignored() ? " ignored " : " ") + ToStr(network->type()) +
                          (network->dual_stack ? " dual" : ""));
    }
    return described;
  };
  ASSERT_TRUE(PumpUntil(
      main, [&] { return keys().size() >= 4; }, 2000))
      << testing::PrintToString(keys());
  EXPECT_EQ(keys(), (std::vector<std::string>{"e0%10.71.1.0/24 Unknown dual", "e0%2001:db8:71:1::/64 Unknown dual",
                                              "t0%10.71.3.0/24 ignored VPN", "w0%10.71.2.0/24 Unknown"}));
  EXPECT_TRUE(has_event("connect t0 10.71.3.2")) << testing::PrintToString(events());

  // Changes arrive through the monitor within a second, with their event lines.
  struct Change {
    const char* args;
    std::string event;
  };
  const std::vector<Change> changes = {
      {"addr add 10.71.4.2/24 dev w0", "connect w0 10.71.4.2"},
      {"addr del 10.71.2.2/24 dev w0", "disconnect w0 10.71.2.2"},
      {"addr add 10.71.1.3/24 dev e0", "connect e0 10.71.1.2"},
      {"link set e0 down", "disconnect e0 2001:db8:71:1::2"},
  };
  for (const Change& change : changes) {
    const size_t before = events().size();
    const int reports_before = reports;
    ASSERT_TRUE(harness.Ip(ns, change.args)) << harness.error();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil(
        main, [&] { return has_event(change.event, before); }, 2000))
        << change.args << ": " << testing::PrintToString(events());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LE(elapsed, std::chrono::seconds(1)) << change.args;
    EXPECT_GT(reports, reports_before) << change.args << " came through the monitor";
  }
}

}  // namespace
}  // namespace brevanto
