#include "net/networkdata.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/socketutil.h"
#include "rtc_base/logging.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress ip;
  EXPECT_TRUE(rtc::IPFromString(text, &ip)) << text;
  return ip;
}

NetworkData Record(const std::string& guid, const std::string& ip) {
  NetworkData data;
  data.guid = guid;
  data.name = "Wired";
  data.description = "eth0";
  data.ip = Ip(ip);
  data.prefixLength = 24;
  data.adapterType = rtc::ADAPTER_TYPE_ETHERNET;
  return data;
}

TEST(NetworkDataTest, RecordsCompareFieldByField) {
  const NetworkData base = Record("g1", "192.168.1.10");
  EXPECT_EQ(base, base);
  EXPECT_EQ(NetworkData(), NetworkData());

  // Changing any one field makes the records differ.
  std::vector<void (*)(NetworkData&)> changes = {
      [](NetworkData& d) { d.guid += "x"; },
      [](NetworkData& d) { d.name += "x"; },
      [](NetworkData& d) { d.description += "x"; },
      [](NetworkData& d) { d.publicIp = rtc::IPAddress(0x01020304u); },
      [](NetworkData& d) { d.ip = rtc::IPAddress(0x01020304u); },
      [](NetworkData& d) { d.gateway = rtc::IPAddress(0x01020304u); },
      [](NetworkData& d) { d.adapterType = rtc::ADAPTER_TYPE_WIFI; },
      [](NetworkData& d) { d.prefixLength = 16; },
      [](NetworkData& d) { d.scopeId = 3; },
      [](NetworkData& d) { d.isp = "x"; },
      [](NetworkData& d) { d.countryCode = "x"; },
      [](NetworkData& d) { d.ssid = "x"; },
      [](NetworkData& d) { d.proxyCredentials = "u:p"; },
      [](NetworkData& d) { d.proxyUrl = "socks5://10.0.0.1:1080"; },
      [](NetworkData& d) { d.shareNetwork = 1; },
      [](NetworkData& d) { d.unbound = 1; },
      [](NetworkData& d) { d.priority = 2; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    NetworkData changed = base;
    changes[i](changed);
    EXPECT_NE(changed, base) << "change " << i;
  }
  // The same address value in another family is another address.
  NetworkData v6 = base;
  v6.ip = base.ip.AsIPv6Address();
  EXPECT_NE(v6, base);
}

TEST(NetworkDataTest, ListsCompareWhateverTheOrder) {
  const NetworkData a = Record("a", "10.0.0.1");
  const NetworkData b = Record("b", "10.0.0.2");
  const NetworkData c = Record("c", "10.0.0.3");
  EXPECT_EQ(NetworkDataList({a, b, c}), NetworkDataList({c, a, b}));
  EXPECT_NE(NetworkDataList({a, b}), NetworkDataList({a, b, c}));
  EXPECT_NE(NetworkDataList({a, b, c}), NetworkDataList({a, b}));
  EXPECT_NE(NetworkDataList({a, b}), NetworkDataList({a, c}));
  EXPECT_EQ(NetworkDataList(), NetworkDataList());
  EXPECT_NE(NetworkDataList({a}), NetworkDataList());
}

TEST(NetworkDataTest, MaskFollowsThePrefixOfAnIPv4Record) {
  struct Case {
    const char* ip;
    uint32_t prefix;
    const char* mask;  // "" for the empty address
  };
  const std::vector<Case> cases = {
      {"192.168.1.10", 24, "255.255.255.0"}, {"192.168.1.10", 1, "128.0.0.0"},
      {"192.168.1.10", 32, "255.255.255.255"}, {"192.168.1.10", 0, "255.255.255.255"},
      {"192.168.1.10", 33, "255.255.255.255"}, {"192.168.1.10", 20, "255.255.240.0"},
      {"fe80::1", 64, ""},
  };
  for (const Case& c : cases) {
    NetworkData data = Record("g", c.ip);
    data.prefixLength = c.prefix;
    EXPECT_EQ(data.getMask().ToString(), c.mask) << c.ip << "/" << c.prefix;
  }
  EXPECT_TRUE(NetworkData().getMask().IsNil());
}

TEST(NetworkDataTest, IdIsGuidFollowedByAddress) {
  EXPECT_EQ(NetworkDataId(Record("{guid}", "10.1.2.3")), "{guid}10.1.2.3");
  EXPECT_EQ(NetworkDataId(NetworkData()), "");
}

TEST(NetworkDataTest, RecordWithoutInterfaceNameNeverYieldsASocket) {
  NetworkData data = Record("g", "127.0.0.1");
  data.description.clear();
  brevanto_test::LogCapture log;
  EXPECT_EQ(CreateSocketForNetwork(data, AF_INET, SOCK_DGRAM, 0), -1);
  EXPECT_NE(log.Text().find("Failed to bind socket to network "), std::string::npos) << log.Text();

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(NetworkDataBind(data, fd));
  close(fd);
}

TEST(NetworkDataTest, BindingRefusesUnknownInterfacesAndFamilies) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  brevanto_test::LogCapture log;
  EXPECT_FALSE(BindSocketToNetwork(fd, "lo", AF_UNIX));
  EXPECT_NE(log.Text().find("BindSocketToNetwork invalid family: lo, family = 1"), std::string::npos)
      << log.Text();
  EXPECT_FALSE(BindSocketToNetwork(fd, "no-such-if0", AF_INET));
  EXPECT_NE(log.Text().find("BindSocketToNetwork failed to find index for interface: no-such-if0"),
            std::string::npos)
      << log.Text();
  EXPECT_FALSE(BindSocketToNetwork(fd, nullptr, AF_INET));

  NetworkData data = Record("g", "127.0.0.1");
  data.description = "no-such-if0";
  EXPECT_FALSE(NetworkDataBind(data, fd));
  EXPECT_NE(log.Text().find("Failed to bind to interface no-such-if0"), std::string::npos) << log.Text();
  close(fd);

  // A descriptor that is not a socket: the option itself is refused.
  EXPECT_FALSE(BindSocketToNetwork(-1, "lo", AF_INET));
  EXPECT_NE(log.Text().find("Failed to use IP_BOUND_IF for lo, idx = "), std::string::npos) << log.Text();
}

TEST(NetworkDataTest, SocketForLoopbackRecordIsBoundToItsAddressAndInterface) {
  NetworkData data = Record("g", "127.0.0.1");
  data.description = "lo";
  const int fd = CreateSocketForNetwork(data, AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(local.sin_port, 0) << "bound to port 0, so the kernel picked one";
  char device[IFNAMSIZ] = {};
  socklen_t device_length = sizeof(device);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &device_length), 0);
  EXPECT_STREQ(device, "lo");
  close(fd);

  // An address the machine does not have is logged and left; the interface pin still holds.
  data.ip = Ip("192.0.2.1");
  brevanto_test::LogCapture log;
  const int unbound = CreateSocketForNetwork(data, AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(unbound, 0);
  EXPECT_NE(log.Text().find("Failed to bind socket to 192.0.2.1"), std::string::npos) << log.Text();
  if (unbound >= 0) close(unbound);

  // A record without an address has no family to pin with.
  data.ip = rtc::IPAddress();
  EXPECT_EQ(CreateSocketForNetwork(data, AF_INET, SOCK_DGRAM, 0), -1);
  EXPECT_EQ(CreateSocketForNetwork(data, 12345, SOCK_DGRAM, 0), -1);
  EXPECT_NE(log.Text().find("Failed to create socket for network lo, error: "), std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace brevanto
