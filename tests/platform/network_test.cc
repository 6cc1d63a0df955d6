#include "rtc_base/network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc {
namespace {

IPAddress AddressOf(const std::string& text) {
  IPAddress ip;
  EXPECT_TRUE(IPFromString(text, &ip)) << text;
  return ip;
}

TEST(NetworkTest, KeyBestAddressAndText) {
  Network network("eth0", "eth0", AddressOf("192.168.1.0"), 24, ADAPTER_TYPE_ETHERNET);
  EXPECT_EQ(network.key(), "eth0%192.168.1.0/24");
  EXPECT_EQ(network.key(), MakeNetworkKey("eth0", AddressOf("192.168.1.0"), 24));
  EXPECT_TRUE(network.GetBestIP().IsNil()) << "no address yet";
  network.AddIP(InterfaceAddress(AddressOf("192.168.1.20")));
  network.AddIP(InterfaceAddress(AddressOf("192.168.1.21")));
  EXPECT_EQ(network.GetBestIP(), AddressOf("192.168.1.20"));
  network.set_id(3);
  const std::string text = network.ToString();
  EXPECT_NE(text.find("eth0"), std::string::npos);
  EXPECT_NE(text.find("/24"), std::string::npos);
  EXPECT_NE(text.find("id=3"), std::string::npos);
  EXPECT_EQ(text.find("192.168.1.0"), std::string::npos) << "the prefix is masked: " << text;
}

TEST(NetworkTest, SetIPsTellsWhetherTheListChanged) {
  const InterfaceAddress a(AddressOf("10.0.0.1"));
  const InterfaceAddress b(AddressOf("10.0.0.2"));
  const InterfaceAddress a_temporary(AddressOf("10.0.0.1"), IPV6_ADDRESS_FLAG_TEMPORARY);
  struct Case {
    std::vector<InterfaceAddress> before, after;
    bool already_changed, changed;
  };
  for (const Case& c : std::vector<Case>{{{a, b}, {a, b}, false, false},
                                         {{a, b}, {a, b}, true, true},
                                         {{a, b}, {b, a}, false, true},
                                         {{a}, {a, b}, false, true},
                                         {{a}, {a_temporary}, false, true},
                                         {{a}, {}, false, true}}) {
    Network network("en1", "en1", AddressOf("10.0.0.0"), 24);
    network.SetIPs(c.before, false);
    EXPECT_EQ(network.SetIPs(c.after, c.already_changed), c.changed);
    EXPECT_EQ(network.GetIPs(), c.after);
  }
}

TEST(NetworkTest, TypeChangeSignalsAndClearsTheVpnUnderlyingType) {
  Network network("utun0", "utun0", AddressOf("10.8.0.0"), 24, ADAPTER_TYPE_VPN);
  network.set_underlying_type_for_vpn(ADAPTER_TYPE_WIFI);
  struct Counter : sigslot::has_slots<> {
    int n = 0;
    void On(const Network*) { ++n; }
  } counter;
  network.SignalTypeChanged.connect(&counter, &Counter::On);
  network.set_type(ADAPTER_TYPE_VPN);
  EXPECT_EQ(counter.n, 0);
  EXPECT_EQ(network.underlying_type_for_vpn(), ADAPTER_TYPE_WIFI);
  network.set_type(ADAPTER_TYPE_ETHERNET);
  EXPECT_EQ(counter.n, 1);
  EXPECT_EQ(network.underlying_type_for_vpn(), ADAPTER_TYPE_UNKNOWN);
}

}  // namespace
}  // namespace rtc
