// The engine's tunnel values turned into the provider's network settings: masks, exclude
// ranges (the family is the address's own), DNS texts, and malformed texts.

#include "tun/tunnel_settings_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace brevanto {
namespace {

using IPv4Route = foundation::TunnelNetworkSettings::IPv4Route;
using IPv6Route = foundation::TunnelNetworkSettings::IPv6Route;

// Runs tables of engine texts through the mask, exclude range and settings conversions and
// compares the results. Describe flattens the routes of both families into one line, so a row can
// state its expected routes as plain text. A LogCapture made for each row shows which ranges were
// skipped and what was logged about the settings.
TEST(TunnelSettingsConversionTest, MaskTexts) {
  struct Case {
    int length;
    const char* mask;
  };
  // Lengths outside 0 to 32 are clamped: 33 gives the mask of 32, and -4 that of 0. For 20, two
  // full bytes leave four bits, and the top four bits of the third byte make 240.
  for (const Case& c : std::vector<Case>{{0, "0.0.0.0"},
                                         {1, "128.0.0.0"},
                                         {8, "255.0.0.0"},
                                         {20, "255.255.240.0"},
                                         {24, "255.255.255.0"},
                                         {31, "255.255.255.254"},
                                         {32, "255.255.255.255"},
                                         {33, "255.255.255.255"},
                                         {-4, "0.0.0.0"}}) {
    EXPECT_EQ(ipv4MaskLenToStr(c.length), c.mask) << c.length;
  }
}

std::string Describe(const std::vector<IPv4Route>& v4, const std::vector<IPv6Route>& v6) {
  std::string text;
  for (const IPv4Route& route : v4) text += route.destination + " " + route.subnetMask + ";";
  text += "|";
  for (const IPv6Route& route : v6) text += route.destination + "/" + std::to_string(route.prefixLength) + ";";
  return text;
}

TEST(TunnelSettingsConversionTest, ExcludeRanges) {
  struct Case {
    const char* text;
    const char* routes;
    const char* warning;  // a warning line expected, or null
  };
  const std::vector<Case> cases = {
      {"198.51.100.7/32,10.0.0.0/8,fd00::/8", "198.51.100.7 255.255.255.255;10.0.0.0 255.0.0.0;|fd00::/8;", nullptr},
      {"192.168.1.5", "192.168.1.5 255.255.255.255;|", nullptr},
      {"fe80::1", "|fe80::1/128;", nullptr},
      {"10.1.1.1/24/5", "10.1.1.1 255.255.255.255;|", nullptr},
      // An IPv6 text with an embedded IPv4 address is an IPv6 range.
      {"::ffff:10.0.0.1/128", "|::ffff:10.0.0.1/128;", nullptr},
      {"::ffff:10.0.0.1", "|::ffff:10.0.0.1/128;", nullptr},
      {"10.0.0.0/40", "10.0.0.0 255.255.255.255;|", nullptr},
      {"10.0.0.0/x8,10.2.0.0/16", "10.2.0.0 255.255.0.0;|", "the prefix length is no decimal length"},
      {"10.0.0.0/", "|", "the prefix length is no decimal length"},
      {"10.0.0.0/-1", "|", "the prefix length is no decimal length"},
      {"10.0.0.0/8 ", "|", "the prefix length is no decimal length"},
      {"fd00::/129", "|", "the prefix length is no decimal length"},
      {"bogus/8,fd00::1", "|fd00::1/128;", "no IP address"},
      {"/8", "|", "no IP address"},
      {",,10.0.0.1,", "10.0.0.1 255.255.255.255;|", nullptr},
      {"", "|", nullptr},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so a warning from an earlier row cannot satisfy this one.
    brevanto_test::LogCapture log;
    std::vector<IPv4Route> v4;
    std::vector<IPv6Route> v6;
    parseExcludeRanges(c.text, &v4, &v6);
    EXPECT_EQ(Describe(v4, v6), c.routes) << c.text;
    if (c.warning) {
      EXPECT_TRUE(log.Contains(c.warning)) << c.text;
    } else {
      // Rows without a warning must not log a skipped range for whatever reason, which covers the
      // empty pieces too.
      EXPECT_FALSE(log.Contains("Skipping exclude range")) << c.text;
    }
  }
}

TEST(TunnelSettingsConversionTest, EngineValuesToSettings) {
  struct Case {
    const char* name;
    const char* ipv4;
    const char* mask;
    const char* ipv6;
    const char* excludes;
    const char* dns;
    // IPv4 settings need both address and mask, whereas the IPv6 rows give only an address because
    // the prefix length is a fixed argument.
    bool has_v4, has_v6;
    const char* routes;  // the excluded routes that were kept
    std::vector<std::string> servers;
  };
  const std::vector<Case> cases = {
      {"both families", "10.202.0.2", "255.255.255.0", "fd00::2", "10.0.0.0/8,fd00::/8", "192.0.2.53 2001:db8::53",
       true, true, "10.0.0.0 255.0.0.0;|fd00::/8;", {"192.0.2.53", "2001:db8::53"}},
      {"IPv4 without a mask: no IPv4 settings, so its exclusions go", "10.202.0.2", "", "fd00::2",
       "10.0.0.0/8,fd00::/8", "192.0.2.53", false, true, "|fd00::/8;", {"192.0.2.53"}},
      {"IPv4 only: IPv6 exclusions go", "10.202.0.2", "255.255.0.0", "", "10.0.0.0/8,fd00::/8", "", true, false,
       "10.0.0.0 255.0.0.0;|", {}},
      {"DNS text with doubled and trailing spaces", "10.202.0.2", "255.255.255.0", "", "", " 192.0.2.53  192.0.2.54 ",
       true, false, "|", {"192.0.2.53", "192.0.2.54"}},
      {"null texts", nullptr, nullptr, nullptr, nullptr, nullptr, false, false, "|", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brevanto_test::LogCapture log;
    const auto settings = tunnelSettingsFromEngine(true, "203.0.113.9", 1400, c.ipv4, c.mask, c.ipv6, 64, c.excludes, c.dns);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->tunnelRemoteAddress, "203.0.113.9");
    EXPECT_EQ(settings->mtu, 1400);
    // Asserted, not just expected, because the blocks below dereference these optionals.
    ASSERT_EQ(settings->ipv4.has_value(), c.has_v4);
    ASSERT_EQ(settings->ipv6.has_value(), c.has_v6);
    // Stay empty for a family without settings, so its side of the "|" is empty as well.
    std::vector<IPv4Route> v4;
    std::vector<IPv6Route> v6;
    if (c.has_v4) {
      EXPECT_EQ(settings->ipv4->address, c.ipv4);
      EXPECT_EQ(settings->ipv4->subnetMask, c.mask);
      v4 = settings->ipv4->excludedRoutes;
    }
    if (c.has_v6) {
      EXPECT_EQ(settings->ipv6->address, c.ipv6);
      EXPECT_EQ(settings->ipv6->prefixLength, 64);
      v6 = settings->ipv6->excludedRoutes;
    }
    EXPECT_EQ(Describe(v4, v6), c.routes);
    EXPECT_EQ(settings->dnsServers, c.servers);
    EXPECT_TRUE(log.Contains("Settings network settings"));
    // The expected text stops after "ipv4 " because what follows differs from row to row.
    EXPECT_TRUE(log.Contains("includeDefaultRoutes true, serverIP 203.0.113.9, mtu 1400, ipv4 "));
  }
}

// With includeDefaultRoutes false no settings come back, even though the IPv4 address and mask are
// valid.
TEST(TunnelSettingsConversionTest, NoDefaultRoutesTakesTheSettingsAway) {
  brevanto_test::LogCapture log;
  EXPECT_FALSE(tunnelSettingsFromEngine(false, "", 0, "10.202.0.2", "255.255.255.0", "", 0, "", ""));
  // Empty values are logged as they are, which is why "serverIP " is followed directly by a comma.
  EXPECT_TRUE(log.Contains("includeDefaultRoutes false, serverIP , mtu 0, ipv4 10.202.0.2, ipv6 , exclude_ranges , "
                           "dnsServers "));
  EXPECT_TRUE(log.Contains("Calling setTunnelNetworkSettings(nil) to restore default routes"));
}

}  // namespace
}  // namespace brevanto
