#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "rtc_base/helpers.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket_address.h"

namespace rtc {
namespace {

IPAddress Ip(const std::string& text) {
  IPAddress ip;
  EXPECT_TRUE(IPFromString(text, &ip)) << text;
  return ip;
}

TEST(IPAddressTest, ParsesAndPrintsBothFamilies) {
  struct Case {
    std::string in;
    bool ok;
    int family;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{"10.202.0.2", true, AF_INET, "10.202.0.2"},
                                         {"::1", true, AF_INET6, "::1"},
                                         {"2001:DB8:0:0:0:0:0:1", true, AF_INET6, "2001:db8::1"},
                                         {"256.1.1.1", false, AF_UNSPEC, ""},
                                         {"", false, AF_UNSPEC, ""},
                                         {"host.example", false, AF_UNSPEC, ""}}) {
    IPAddress ip;
    EXPECT_EQ(IPFromString(c.in, &ip), c.ok) << c.in;
    EXPECT_EQ(ip.family(), c.family) << c.in;
    EXPECT_EQ(ip.ToString(), c.out) << c.in;
  }
}

TEST(IPAddressTest, ClassifiesAddresses) {
  struct Case {
    std::string ip;
    bool is_private, loopback, link_local, any;
  };
  for (const Case& c : std::vector<Case>{{"10.1.2.3", true, false, false, false},
                                         {"172.16.0.1", true, false, false, false},
                                         {"172.32.0.1", false, false, false, false},
                                         {"192.168.1.1", true, false, false, false},
                                         {"169.254.3.4", true, false, true, false},
                                         {"127.0.0.9", true, true, false, false},
                                         {"8.8.8.8", false, false, false, false},
                                         {"0.0.0.0", false, false, false, true},
                                         {"100.64.0.1", true, false, false, false},
                                         {"100.127.255.255", true, false, false, false},
                                         {"100.63.255.255", false, false, false, false},
                                         {"100.128.0.1", false, false, false, false},
                                         {"172.31.255.255", true, false, false, false},
                                         {"172.15.255.255", false, false, false, false},
                                         {"fd00::1", true, false, false, false},
                                         {"fdff:ffff::1", true, false, false, false},
                                         {"fc00::1", false, false, false, false},
                                         {"febf::1", true, false, true, false},
                                         {"fec0::1", false, false, false, false},
                                         {"::ffff:10.1.2.3", false, false, false, false},
                                         {"::1", true, true, false, false},
                                         {"fe80::1", true, false, true, false},
                                         {"::", false, false, false, true},
                                         {"2001:db8::1", false, false, false, false}}) {
    IPAddress ip = Ip(c.ip);
    EXPECT_EQ(IPIsPrivate(ip), c.is_private) << c.ip;
    EXPECT_EQ(IPIsLoopback(ip), c.loopback) << c.ip;
    EXPECT_EQ(IPIsLinkLocal(ip), c.link_local) << c.ip;
    EXPECT_EQ(IPIsAny(ip), c.any) << c.ip;
  }
}

TEST(IPAddressTest, TruncatesAndCountsMaskBits) {
  EXPECT_EQ(TruncateIP(Ip("10.202.7.9"), 24).ToString(), "10.202.7.0");
  EXPECT_EQ(TruncateIP(Ip("10.202.7.9"), 0).ToString(), "0.0.0.0");
  EXPECT_EQ(TruncateIP(Ip("10.202.7.9"), 32).ToString(), "10.202.7.9");
  EXPECT_EQ(TruncateIP(Ip("2001:db8:ffff::1"), 36).ToString(), "2001:db8:f000::");
  EXPECT_EQ(CountIPMaskBits(Ip("255.255.255.0")), 24);
  EXPECT_EQ(CountIPMaskBits(Ip("255.255.254.0")), 23);
  EXPECT_EQ(CountIPMaskBits(Ip("255.0.255.0")), -1);
  EXPECT_EQ(CountIPMaskBits(Ip("ffff:ffff:ffff:ffff::")), 64);
}

TEST(IPAddressTest, SensitiveTextHidesTheHostPart) {
  EXPECT_EQ(Ip("192.168.1.77").ToSensitiveString(), "192.168.1.x");
  EXPECT_EQ(Ip("2001:db8:1:2:3:4:5:6").ToSensitiveString(), "2001:db8:1:x:x:x:x:x");
  EXPECT_EQ(Ip("::ffff:1.2.3.4").Normalized().ToString(), "1.2.3.4");
  EXPECT_EQ(Ip("1.2.3.4").AsIPv6Address().ToString(), "::ffff:1.2.3.4");
}

TEST(SocketAddressTest, ParsesAndPrintsHostPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:9330", true, "127.0.0.1:9330"},
                                         {"[::1]:443", true, "[::1]:443"},
                                         {"localhost:80", true, "localhost:80"},
                                         {"::1:443", false, ""},
                                         {"1.2.3.4:", false, ""},
                                         {"1.2.3.4:70000", false, ""},
                                         {"[::1]443", false, ""}}) {
    SocketAddress addr;
    EXPECT_EQ(addr.FromString(c.in), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(addr.ToString(), c.out);
    }
  }
  SocketAddress named("localhost", 80);
  EXPECT_TRUE(named.IsUnresolvedIP());
  EXPECT_EQ(SocketAddress("10.0.0.1", 5).ToSensitiveString(), "10.0.0.x:5");
}

TEST(SocketAddressTest, RoundTripsThroughSockaddr) {
  for (const char* text : {"10.202.0.1:53", "[fd00::5]:5201"}) {
    SocketAddress in;
    ASSERT_TRUE(in.FromString(text));
    sockaddr_storage storage;
    ASSERT_GT(in.ToSockAddrStorage(&storage), 0u);
    SocketAddress out;
    ASSERT_TRUE(SocketAddressFromSockAddrStorage(storage, &out));
    EXPECT_EQ(out, in) << text;
  }
}

TEST(HelpersTest, UuidsAreVersionFourAndDistinct) {
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = CreateRandomUuid();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  std::string digits;
  ASSERT_TRUE(CreateRandomString(64, "0123456789", &digits));
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(CreateRandomString(17).size(), 17u);
}

}  // namespace
}  // namespace rtc
