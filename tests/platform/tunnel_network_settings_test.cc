#include "foundation/tunnel_network_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "foundation/packet_tunnel_flow.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"

namespace foundation {
namespace {

// Error output is merged in, so a complaint from the command becomes part of the text; the exit
// status is dropped. If the pipe cannot be opened the result is empty.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe)) text += buffer;
    pclose(pipe);
  }
  return text;
}

// A table without routes may also not exist at all, which `ip` reports as an error.
bool NoRoutes(const std::string& listing) {
  return listing.empty() || listing.find("FIB table does not exist") != std::string::npos;
}

TEST(TunnelNetworkConfiguratorTest, UnusableOptionsAreRefused) {
  // Each row spoils one value and keeps the others usable: an empty device, a zero mark, a zero
  // table, and a priority of 1. A failure therefore points at a single check.
  for (const auto& [device, mark, table, priority] :
       std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t>>{
           {"", 1, 2, 100}, {"brevanto0", 0, 2, 100}, {"brevanto0", 1, 0, 100}, {"brevanto0", 1, 2, 1}}) {
    TunnelNetworkConfigurator::Options options;
    options.device = device;
    options.mark = mark;
    options.table = table;
    options.rulePriority = priority;
    options.dns.mode = TunnelDns::Mode::kResolvConf;
    std::string error;
    EXPECT_EQ(TunnelNetworkConfigurator::Create(options, &error), nullptr) << device << mark << table << priority;
    EXPECT_FALSE(error.empty());
  }
}

// A TUN device in a namespace of its own, with the configurator made there.
class TunnelNetworkConfiguratorNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brevanto_test::HasNetAdmin()) GTEST_SKIP() << "needs CAP_NET_ADMIN for a TUN device in a namespace; skipped";
    ns_ = harness_.AddNamespace("settings");
    ASSERT_FALSE(ns_.empty()) << harness_.error();
    std::ofstream(dir_.File("resolv.conf")) << "nameserver 192.0.2.1\n";
    // A TUN device belongs to the network namespace of the thread that opens it, so this has to
    // run inside. The tests later call the configurator from outside.
    ASSERT_TRUE(brevanto_test::RunInNamespace(ns_, [&] {
      std::string error;
      flow_ = PacketTunnelFlow::OpenTunDevice("brevanto0", &error);
      ASSERT_NE(flow_, nullptr) << error;
      TunnelNetworkConfigurator::Options options;
      options.device = "brevanto0";
      // 0x6276 is 25206 in decimal, so mark, table and priority share one number. ip prints the
      // mark in hexadecimal and the other two in decimal, which is why the tests search for both
      // forms.
      options.mark = 0x6276;
      options.table = 0x6276;
      options.rulePriority = 25206;
      options.dns.mode = TunnelDns::Mode::kResolvConf;
      options.dns.resolvConfPath = dir_.File("resolv.conf");
      configurator_ = TunnelNetworkConfigurator::Create(options, &error);
      ASSERT_NE(configurator_, nullptr) << error;
    }));
  }
  // The -n option makes ip enter the namespace itself, so the test process need not.
  std::string Ip(const std::string& args) { return Output("ip -n " + ns_ + " " + args); }
  // The device's flags ("POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP"), without its MTU, which the
  // settings set, and its queueing discipline, which the kernel attaches at the first up.
  std::string Flags() {
    const std::string link = Ip("-o link show dev brevanto0");
    const size_t open = link.find('<');
    const size_t close = link.find('>', open);
    // Without angle brackets the whole line is returned, so an error from ip shows up in a failed
    // comparison.
    return open == std::string::npos || close == std::string::npos ? link : link.substr(open, close - open + 1);
  }

  static TunnelNetworkSettings V4Only() {
    TunnelNetworkSettings settings;
    settings.ipv4 = TunnelNetworkSettings::IPv4Settings{"10.202.0.2", "255.255.255.0", {{"192.0.2.77", "255.255.255.0"}}};
    settings.mtu = 1280;
    settings.dnsServers = {"10.202.0.1"};
    return settings;
  }

  // Members are destroyed in reverse order, so the configurator goes first, then the device, and
  // the harness with its namespace last.
  brevanto_test::NetnsHarness harness_;
  brevanto_test::TempDir dir_;
  std::string ns_;
  std::unique_ptr<PacketTunnelFlow> flow_;
  std::unique_ptr<TunnelNetworkConfigurator> configurator_;
};

TEST_F(TunnelNetworkConfiguratorNetnsTest, IPv6GetsRoutesAndRulesOnlyWhileTheSettingsCarryIt) {
  std::string error;
  ASSERT_TRUE(configurator_->Apply(V4Only(), &error)) << error;
  EXPECT_EQ(Ip("-6 rule show").find("25206"), std::string::npos);
  EXPECT_TRUE(NoRoutes(Ip("-6 route show table 25206"))) << Ip("-6 route show table 25206");
  const std::string v4_routes = Ip("-4 route show table 25206");
  EXPECT_NE(v4_routes.find("default dev brevanto0"), std::string::npos) << v4_routes;
  // A throw route ends the lookup in this table and lets the next rule decide, so excluded traffic
  // takes the machine's ordinary routes.
  EXPECT_NE(v4_routes.find("throw 192.0.2.0/24"), std::string::npos) << "the network of the excluded range";

  TunnelNetworkSettings both = V4Only();
  both.ipv6 = TunnelNetworkSettings::IPv6Settings{"fd00::2", 64, {{"2001:db8::", 32}}};
  ASSERT_TRUE(configurator_->Apply(both, &error)) << error;
  // Packets without the mark look in the tunnel's table; packets that carry it pass the rule by
  // and so stay out of the tunnel.
  EXPECT_NE(Ip("-6 rule show").find("not from all fwmark 0x6276 lookup 25206"), std::string::npos)
      << Ip("-6 rule show");
  // This option ignores a result whose prefix length is 0, the default route, so more specific
  // routes of the looked-up table still apply.
  EXPECT_NE(Ip("-6 rule show").find("suppress_prefixlength 0"), std::string::npos);
  const std::string v6_routes = Ip("-6 route show table 25206");
  EXPECT_NE(v6_routes.find("default dev brevanto0"), std::string::npos) << v6_routes;
  EXPECT_NE(v6_routes.find("throw 2001:db8::/32"), std::string::npos) << v6_routes;
  EXPECT_NE(Ip("-6 addr show dev brevanto0").find("fd00::2/64"), std::string::npos);

  // Going back to IPv4 alone must remove the IPv6 rules, routes and address of the previous call,
  // not just skip adding them.
  ASSERT_TRUE(configurator_->Apply(V4Only(), &error)) << error;
  EXPECT_EQ(Ip("-6 rule show").find("25206"), std::string::npos);
  EXPECT_TRUE(NoRoutes(Ip("-6 route show table 25206"))) << Ip("-6 route show table 25206");
  EXPECT_EQ(Ip("-6 addr show dev brevanto0").find("fd00::2"), std::string::npos);
}

TEST_F(TunnelNetworkConfiguratorNetnsTest, ClearPutsTheDeviceBackAsItWasBeforeTheSettings) {
  // The snapshot spans all tables of both families, so it also catches routes the kernel adds by
  // itself when an address is set or the device comes up.
  const std::string before = Flags() + Ip("-o addr show dev brevanto0") + Ip("-4 route show table all") +
                             Ip("-6 route show table all");
  EXPECT_EQ(Flags().find(",UP"), std::string::npos) << Flags();
  TunnelNetworkSettings both = V4Only();
  both.ipv6 = TunnelNetworkSettings::IPv6Settings{"fd00::2", 64, {}};
  std::string error;
  ASSERT_TRUE(configurator_->Apply(both, &error)) << error;
  EXPECT_NE(Flags().find(",UP"), std::string::npos) << Flags();
  ASSERT_TRUE(configurator_->Clear(&error)) << error;
  const std::string after = Flags() + Ip("-o addr show dev brevanto0") + Ip("-4 route show table all") +
                            Ip("-6 route show table all");
  EXPECT_EQ(after, before);
  // Bringing a device up can make the kernel give it a link-local address, which no setting asked
  // for and Clear must not leave behind.
  EXPECT_EQ(after.find("fe80::"), std::string::npos) << after;
}

TEST_F(TunnelNetworkConfiguratorNetnsTest, UnusableSettingsChangeNothing) {
  std::string error;
  ASSERT_TRUE(configurator_->Apply(V4Only(), &error)) << error;
  const std::string before = Ip("-4 route show table 25206") + Ip("addr show dev brevanto0");
  TunnelNetworkSettings broken = V4Only();
  // The mask has a gap in its one bits, so no prefix length expresses it.
  broken.ipv4->subnetMask = "255.0.255.0";
  // Differs from the 1280 in force. The address listing prints the MTU, so a call that set it
  // before finding the bad mask would show in the comparison.
  broken.mtu = 1400;
  EXPECT_FALSE(configurator_->Apply(broken, &error));
  EXPECT_NE(error.find("255.0.255.0"), std::string::npos) << error;
  EXPECT_EQ(Ip("-4 route show table 25206") + Ip("addr show dev brevanto0"), before);

  // The refused call must not disturb the record of what is in place: Clear still removes the
  // rules and routes of the earlier Apply.
  ASSERT_TRUE(configurator_->Clear(&error)) << error;
  EXPECT_EQ(Ip("rule show").find("25206"), std::string::npos);
  EXPECT_TRUE(NoRoutes(Ip("-4 route show table 25206"))) << Ip("-4 route show table 25206");
}

}  // namespace
}  // namespace foundation
