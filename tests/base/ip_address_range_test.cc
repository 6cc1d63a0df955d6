#include "base/ip_address_range.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevanto {
namespace {

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress ip;
  EXPECT_TRUE(rtc::IPFromString(text, &ip)) << text;
  return ip;
}

IPAddressRange Range(const std::string& text) {
  const std::optional<IPAddressRange> range = IPAddressRange::FromString(text);
  EXPECT_TRUE(range.has_value()) << text;
  return range.value_or(IPAddressRange());
}

TEST(IPAddressRangeTest, ParsesAndPrintsRanges) {
  struct Case {
    const char* text;
    int prefix;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"192.168.1.0/24", 24, "192.168.1.0/24"},
      {"192.168.1.7", 32, "192.168.1.7"},
      {"192.168.1.7/32", 32, "192.168.1.7"},
      {"10.0.0.1/8", 8, "10.0.0.1/8"},
      {"10.0.0.0/0", 0, "10.0.0.0/0"},
      {"10.0.0.0/008", 8, "10.0.0.0/8"},
      // Text without leading digits reads as 0, as atoi reads it.
      {"10.0.0.0/ab", 0, "10.0.0.0/0"},
      {"fe80::1", 128, "fe80::1"},
      {"2001:db8::/33", 33, "2001:db8::/33"},
      {"::/0", 0, "::/0"},
  };
  for (const Case& c : cases) {
    const std::optional<IPAddressRange> range = IPAddressRange::FromString(c.text);
    ASSERT_TRUE(range.has_value()) << c.text;
    EXPECT_EQ(range->prefixLength(), c.prefix) << c.text;
    EXPECT_EQ(range->ToString(), c.printed) << c.text;
  }
  EXPECT_EQ(IPAddressRange().ToString(), "");
}

TEST(IPAddressRangeTest, RefusesMalformedRanges) {
  for (const char* text : {"10.0.0.0/33", "10.0.0.0/256", "fe80::/129", "10.0.0.0/1234", "10.0.0.0/",
                           "10.0.0.0/-1", "10.0.0/8", "host.example/8", "", "/8"}) {
    EXPECT_FALSE(IPAddressRange::FromString(text).has_value()) << text;
  }
}

TEST(IPAddressRangeTest, TestsMembership) {
  struct Case {
    const char* range;
    const char* address;
    bool in;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/0", "1.2.3.4", true},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.6", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "::", true},
      {"2001:db8::/33", "2001:db8:7fff::", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"2001:db8::/32", "2001:db9::", false},
      {"fe80::1", "fe80::1", true},
      {"fe80::1", "fe80::2", false},
      // Families never mix.
      {"10.0.0.0/0", "::ffff:10.0.0.1", false},
      {"::/0", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    const IPAddressRange range = Range(c.range);
    const rtc::IPAddress address = Ip(c.address);
    EXPECT_EQ(range.InRange(address), c.in) << c.address << " in " << c.range;
    if (address.family() == AF_INET) {
      const in_addr raw = address.ipv4_address();
      EXPECT_EQ(range.InRange(raw), c.in) << c.address << " in " << c.range;
      EXPECT_EQ(range.InRange(raw.s_addr), c.in) << c.address << " in " << c.range;
    } else {
      EXPECT_EQ(range.InRange(address.ipv6_address()), c.in) << c.address << " in " << c.range;
    }
  }
  EXPECT_FALSE(IPAddressRange().InRange(Ip("1.2.3.4")));
  IPAddressRange wide = Range("10.1.2.3/8");
  wide.setPrefixLength(40);
  EXPECT_TRUE(wide.InRange(Ip("10.1.2.3"))) << "a prefix above 32 compares all 32 bits";
  EXPECT_FALSE(wide.InRange(Ip("10.1.2.4")));
}

TEST(IPAddressRangeTest, EqualityComparesTheCutAddresses) {
  EXPECT_EQ(Range("10.0.0.1/8"), Range("10.0.0.0/8"));
  EXPECT_NE(Range("10.0.0.0/8"), Range("10.0.0.0/9"));
  EXPECT_NE(Range("10.0.0.0/8"), Range("11.0.0.0/8"));
  EXPECT_EQ(Range("2001:db8:1::/32"), Range("2001:db8::/32"));
  EXPECT_NE(Range("0.0.0.0/0"), Range("::/0"));
  EXPECT_EQ(IPAddressRange(), IPAddressRange());

  IPAddressRange copy;
  copy = Range("192.168.0.0/16");
  EXPECT_EQ(copy.ToString(), "192.168.0.0/16");
  EXPECT_EQ(copy.family(), AF_INET);
}

}  // namespace
}  // namespace brevanto
