// Share networks made, kept, replaced and removed, and adapter records by guid and family.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route/routemanager.h"
#include "webrtc/network_manager_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::BrevantoNetworkList;
using brevanto::BrevantoNetworkPtr;
using brevanto::NetworkData;

constexpr auto kWiredType = rtc::ADAPTER_TYPE_ETHERNET;
constexpr auto kClient = rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT;
constexpr auto kHost = rtc::ADAPTER_TYPE_NETWORKSHARE_HOST;

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress ip;
  rtc::IPFromString(text, &ip);
  return ip;
}

NetworkData Peer(const std::string& address) {
  NetworkData peer;
  peer.ip = Ip(address);
  peer.name = "Laptop Wi-Fi";
  peer.description = "wlan0";
  peer.isp = "Fiber Co";
  peer.countryCode = "DE";
  peer.ssid = "home";
  peer.publicIp = Ip("198.51.100.23");
  peer.proxyUrl = "http://10.7.0.1:3128";
  peer.proxyCredentials = "u:p";
  return peer;
}

class ShareNetworksTest : public ManagerFixture {
 protected:
  void SetUp() override {
    Make();
    BrevantoNetworkPtr eth = Network("eth0", "10.0.0.5", kWiredType);
    eth->set_scope_id(3);
    Adopt({eth, Network("wlan0", "192.168.1.20", rtc::ADAPTER_TYPE_WIFI, 16)});
  }
  void TearDown() override { brevanto::RouteManager::ResetTestState(); }

  std::vector<std::string> ShareGuids() {
    BrevantoNetworkList all;
    manager().GetNetworks(&all);
    std::vector<std::string> guids;
    for (const BrevantoNetworkPtr& n : all) {
      if (n->type() == kClient || n->type() == kHost) guids.push_back(n->guid());
    }
    return guids;
  }
  BrevantoNetworkPtr Share(const std::string& guid) {
    BrevantoNetworkList all;
    manager().GetNetworks(&all);
    for (const BrevantoNetworkPtr& n : all) {
      if ((n->type() == kClient || n->type() == kHost) && n->guid() == guid) return n;
    }
    return nullptr;
  }
};

TEST_F(ShareNetworksTest, MadeOverTheirBaseNetworkKeptAndReplaced) {
  manager().CreateShareNetwork("peer1/a", kClient, Peer("10.7.0.2"), "eth0");
  const BrevantoNetworkPtr made = Share("peer1/a");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->prefix_length(), 24) << "the base network's";
  EXPECT_EQ(made->scope_id(), 3);
  EXPECT_EQ(made->binding_name(), "eth0");
  EXPECT_EQ(made->description(), "wlan0");
  EXPECT_EQ(made->ssid, "home");
  EXPECT_EQ(made->proxy_url, "http://10.7.0.1:3128");
  EXPECT_EQ(made->limit_data, nullptr);
  EXPECT_EQ(log_.Count("making new share network for peer1/a 10.7.0.2"), 1u);

  NetworkData again = Peer("10.7.0.2");
  again.proxyUrl.clear();
  again.proxyCredentials.clear();
  again.isp = "Other Co";
  manager().CreateShareNetwork("peer1/a", kClient, again, "eth0");
  EXPECT_EQ(Share("peer1/a"), made) << "same guid and address: kept";
  EXPECT_TRUE(made->proxy_url.empty()) << "proxy texts follow the peer";
  EXPECT_EQ(log_.Count("existing share network for peer1/a 10.7.0.2"), 1u);
  NetworkData record;
  ASSERT_TRUE(manager().GetNetworkData(&record, "peer1/a", 0, ""));
  EXPECT_EQ(record.isp, "Other Co");

  manager().CreateShareNetwork("peer1/a", kClient, Peer("10.7.0.9"), "eth0");
  const BrevantoNetworkPtr replaced = Share("peer1/a");
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, made);
  EXPECT_EQ(replaced->GetBestIP(), Ip("10.7.0.9"));
  EXPECT_EQ(made->GetBestIP(), Ip("10.7.0.2")) << "a holder keeps the old network as it was";
  EXPECT_EQ(ShareGuids(), std::vector<std::string>{"peer1/a"});
  EXPECT_EQ(log_.Count("changed ip on share network for peer1/a 10.7.0.9"), 1u);
}

TEST_F(ShareNetworksTest, BaseNetworkRules) {
  struct Case {
    const char* name;
    rtc::AdapterType type;
    std::string peer_network_name;
    std::string peer_description;
    bool unbound;
    uint32_t peer_scope;
    bool made;
    int prefix_length;
    int scope_id;
  };
  const std::vector<Case> cases = {
      {"client over its named network", kClient, "wlan0", "x", false, 0, true, 16, 0},
      {"client with no such network", kClient, "eth5", "eth0", false, 0, false, 0, 0},
      {"unbound client", kClient, "eth5", "eth0", true, 0, true, 0, 0},
      {"host over the peer's description", kHost, "none", "eth0", false, 0, true, 24, 3},
      {"host with no such network", kHost, "eth0", "eth9", false, 0, false, 0, 0},
      {"peer scope id wins", kClient, "eth0", "x", false, 7, true, 24, 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string guid = "peer" + std::to_string(++n);
    NetworkData peer = Peer("10.7.0." + std::to_string(n));
    peer.description = c.peer_description;
    peer.unbound = c.unbound ? 1 : 0;
    peer.scopeId = c.peer_scope;
    const size_t errors = log_.Count("failed to make share network for " + guid);
    manager().CreateShareNetwork(guid, c.type, peer, c.peer_network_name);
    const BrevantoNetworkPtr made = Share(guid);
    ASSERT_EQ(made != nullptr, c.made) << c.name;
    if (!made) {
      EXPECT_EQ(log_.Count("failed to make share network for " + guid), errors + 1) << c.name;
      continue;
    }
    EXPECT_EQ(made->type(), c.type) << c.name;
    EXPECT_EQ(made->prefix_length(), c.prefix_length) << c.name;
    EXPECT_EQ(made->scope_id(), c.scope_id) << c.name;
  }
}

TEST_F(ShareNetworksTest, RemovedByGuidUpToASeparator) {
  const std::vector<std::string> all = {"U/1",   "U/10",    "U/1/x", "U/1\\y", "U",
                                        "U\\2", "UB/eth0", "x-U/1", "V/1"};
  struct Case {
    std::string removed;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"", all},
      {"nothing", all},
      {"U/1", {"U/10", "U", "U\\2", "UB/eth0", "x-U/1", "V/1"}},
      {"U/", {"U", "U\\2", "UB/eth0", "x-U/1", "V/1"}},
      {"U", {"UB/eth0", "x-U/1", "V/1"}},
      {"U/10", {"U/1", "U/1/x", "U/1\\y", "U", "U\\2", "UB/eth0", "x-U/1", "V/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    for (const std::string& guid : all) {
      NetworkData peer = Peer("10.7.0.2");
      peer.unbound = 1;
      manager().CreateShareNetwork(guid, kClient, peer, "eth0");
    }
    ASSERT_EQ(ShareGuids(), all);
    const size_t lines = log_.Count("removing share network " + c.removed);
    manager().RemoveShareNetwork(c.removed);
    EXPECT_EQ(ShareGuids(), c.left);
    if (!c.removed.empty()) {
      EXPECT_EQ(log_.Count("removing share network " + c.removed) - lines, all.size() - c.left.size());
    }
    manager().RemoveShareNetwork("U");
    manager().RemoveShareNetwork("UB");
    manager().RemoveShareNetwork("x-U");
    manager().RemoveShareNetwork("V");
    ASSERT_TRUE(ShareGuids().empty());
  }
}

TEST_F(ShareNetworksTest, AdapterRecordsByGuidAndFamily) {
  Adopt({Network("eth0", "10.0.0.5", kWiredType), Network("wlan0", "2001:db8:2::7", rtc::ADAPTER_TYPE_WIFI, 64)});
  brevanto::RouteManager::SetDefaultRoutesForTest({{Ip("0.0.0.0"), Ip("10.0.0.1"), "eth0"}});
  NetworkData peer = Peer("10.7.0.2");
  peer.unbound = 1;
  manager().CreateShareNetwork("peer1", kClient, peer, "eth0");

  struct Case {
    std::string guid;
    int family;
    std::string address;
    bool found;
  };
  const std::vector<Case> cases = {
      {"eth0", AF_INET, "", true},        {"eth0", AF_INET6, "", false},   {"eth0", 0, "10.0.0.5", true},
      {"eth0", 0, "10.0.0.6", false},     {"wlan0", AF_INET, "", false},   {"wlan0", 0, "", true},
      {"wlan0", AF_INET6, "", true},      {"peer1", AF_INET, "", true},    {"nope", 0, "", false},
  };
  for (const Case& c : cases) {
    NetworkData record;
    record.guid = "untouched";
    EXPECT_EQ(manager().GetNetworkData(&record, c.guid, c.family, c.address), c.found)
        << c.guid << " " << c.family << " " << c.address;
    EXPECT_EQ(record.guid, c.found ? c.guid : "untouched") << c.guid;
  }

  NetworkData eth;
  eth.unbound = 1;  // not a field of the conversion: kept
  ASSERT_TRUE(manager().GetNetworkData(&eth, "eth0", AF_INET, ""));
  EXPECT_EQ(eth.name, "eth0");
  EXPECT_EQ(eth.description, "eth0");
  EXPECT_EQ(eth.adapterType, kWiredType);
  EXPECT_EQ(eth.ip, Ip("10.0.0.5"));
  EXPECT_EQ(eth.prefixLength, 24u);
  EXPECT_EQ(eth.gateway, Ip("10.0.0.1"));
  EXPECT_EQ(eth.priority, manager().GetNetworkPriority("eth0", true));
  EXPECT_TRUE(eth.proxyUrl.empty());
  EXPECT_EQ(eth.unbound, 1);

  NetworkData share;
  ASSERT_TRUE(manager().GetNetworkData(&share, "peer1", 0, ""));
  EXPECT_EQ(share.name, "Laptop Wi-Fi") << "the peer's facts";
  EXPECT_EQ(share.description, "wlan0");
  EXPECT_EQ(share.isp, "Fiber Co");
  EXPECT_EQ(share.countryCode, "DE");
  EXPECT_EQ(share.publicIp, Ip("198.51.100.23")) << "unmasked";
  EXPECT_EQ(share.proxyUrl, "http://10.7.0.1:3128");
  EXPECT_EQ(share.proxyCredentials, "u:p");
  EXPECT_EQ(share.adapterType, kClient);
}

}  // namespace
}  // namespace brevanto_test
