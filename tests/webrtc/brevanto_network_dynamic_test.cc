// Facts learned while the engine runs: network data keys, location-lookup results and the
// public addresses of tunnel connections, the lookup requests to the engine (message 532)
// with their windows, and Wi-Fi and cellular reports.

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/message_ids.h"
#include "settings/brevantosettings.h"
#include "webrtc/network_manager_fixture.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::FakeInterface;

Json::Value Parse(const std::string& text) { return brevanto_test::ParseJson(text); }

class DynamicDataTest : public brevanto_test::ManagerFixture {
 protected:
  // The interfaces the enumerations find; their types come from the cached networks.
  void StartWith(const std::vector<FakeInterface>& interfaces) {
    Json::Value cached(Json::objectValue);
    for (const auto& [guid, type] : std::vector<std::pair<std::string, std::string>>{
             {"eth0", "Ethernet"}, {"eth1", "Ethernet"}, {"wlan0", "Wi-Fi"}, {"wlan1", "Wi-Fi"}, {"wwan0", "Cellular"}}) {
      cached[guid]["guid"] = guid;
      cached[guid]["type"] = type;
    }
    settings_.Set(keys::CACHED_NETWORKS.c_str(), cached);
    source_.Set(interfaces);
    Make();
    Start();
  }
  const Json::Value& Document() { return manager().dynamic_network_data(); }
  const Json::Value& Entry(const std::string& key) {
    return Document()[DYNAMIC_NETWORK_DATA_NETWORKS][key];
  }
  int Lookups() const { return posts_.Delivered(MSG_DYNAMIC_NETWORK_DATA); }
  BrevantoNetworkPtr Find(const std::string& guid) {
    BrevantoNetworkList networks;
    manager().GetNetworks(&networks);
    for (const BrevantoNetworkPtr& network : networks) {
      if (network->guid() == guid) return network;
    }
    return nullptr;
  }
};

TEST_F(DynamicDataTest, NetworkDataKeys) {
  StartWith({{"eth0", "10.0.0.5"}, {"wlan0", "10.1.0.5"}, {"wlan1", "10.2.0.5"}, {"wwan0", "10.3.0.5"}});
  BrevantoNetworkManager& m = manager();
  auto share = Network("peer1", "10.9.0.2", rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT);
  struct Case {
    const char* name;
    BrevantoNetworkPtr network;
    std::string key;
  };
  const std::vector<Case> before = {
      {"ethernet", Find("eth0"), "eth010.0.0.5"},
      {"Wi-Fi without an access point", Find("wlan0"), "wlan010.1.0.5"},
      {"cellular without a network name", Find("wwan0"), "wwan010.3.0.5"},
      {"share network", share, "peer1"},
  };
  for (const Case& c : before) {
    ASSERT_TRUE(c.network) << c.name;
    EXPECT_EQ(m.getDynamicNetworkDataKeyFor(c.network), c.key) << c.name;
  }
  m.UpdateWifiSsid("Home", "aa:bb:cc:dd:ee:ff", "*");
  m.UpdateCellNetwork(true, "Carrier 1");
  const std::vector<Case> after = {
      {"Wi-Fi", Find("wlan0"), "aa:bb:cc:dd:ee:ff"},
      {"another Wi-Fi adapter on the same access point", Find("wlan1"), "aa:bb:cc:dd:ee:ff"},
      {"cellular", Find("wwan0"), "Carrier 1"},
  };
  for (const Case& c : after) EXPECT_EQ(m.getDynamicNetworkDataKeyFor(c.network), c.key) << c.name;

  rtc::IPAddress address;
  rtc::IPFromString("10.0.0.5", &address);
  EXPECT_EQ(m.getDynamicNetworkDataKeyFor(address), "eth010.0.0.5");
  rtc::IPFromString("10.7.0.1", &address);
  EXPECT_EQ(m.getDynamicNetworkDataKeyFor(address), "10.7.0.1");
  EXPECT_EQ(m.getDynamicNetworkDataKeyFor(std::string("eth0")), "eth010.0.0.5");
  EXPECT_EQ(m.getDynamicNetworkDataKeyFor(std::string("gone0")), "gone0");
}

TEST_F(DynamicDataTest, LookupResultsGiveIspFactsToNetworks) {
  StartWith({{"eth0", "10.0.0.5"}, {"eth1", "10.4.0.5"}, {"wlan0", "10.1.0.5"}, {"wlan1", "10.2.0.5"}});
  BrevantoNetworkManager& m = manager();
  m.UpdateWifiSsid("Home", "aa:bb:cc:dd:ee:ff", "*");
  log_.Clear();
  m.SetDynamicConnectionData(Parse(R"({
      "10.1.0.5": {"publicIp": "198.51.100.x", "type": "Satellite", "isp": "StarLink Services", "countryCode": "US"},
      "10.0.0.5": {"publicIp": "203.0.113.x"},
      "10.4.0.5": "not an object",
      "not-an-address": {"publicIp": "192.0.2.x", "type": "DSL", "isp": "Other", "countryCode": "FR"}})"));

  struct Case {
    const char* guid;
    std::string isp, type, country, public_ip;
    bool dish;
  };
  const std::vector<Case> cases = {
      {"wlan0", "StarLink Services", "Satellite", "US", "198.51.100.x", true},
      // Same access point, same facts.
      {"wlan1", "StarLink Services", "Satellite", "US", "198.51.100.x", true},
      // An address without ISP facts is kept, but gives no record.
      {"eth0", "", "", "", "", false},
      {"eth1", "", "", "", "", false},
      {"unknown", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.GetISP(c.guid), c.isp) << c.guid;
    EXPECT_EQ(m.GetISPType(c.guid), c.type) << c.guid;
    EXPECT_EQ(m.GetISPCountryCode(c.guid), c.country) << c.guid;
    EXPECT_EQ(m.GetPublicIP(c.guid), c.public_ip) << c.guid;
    EXPECT_EQ(m.IsStarlinkInterface(c.guid), c.dish) << c.guid;
  }
  EXPECT_EQ(Entry("eth010.0.0.5")["publicIp"], Parse(R"(["203.0.113.x"])"));
  EXPECT_FALSE(Entry("eth010.0.0.5").isMember("oldPublicIp")) << "the batch is closed";
  EXPECT_EQ(m.getDynamicNetworkDataObjectFor(std::string("wlan1"))["isp"], Json::Value("StarLink Services"));
  EXPECT_TRUE(m.getDynamicNetworkDataObjectFor(std::string("eth0")).isNull());

  // A member name that is no address stores its facts and touches no network entry.
  EXPECT_EQ(m.getIspDataForIP("192.0.2.x")["isp"], Json::Value("Other"));
  for (const std::string& key : Document()[DYNAMIC_NETWORK_DATA_NETWORKS].getMemberNames()) {
    EXPECT_FALSE(Entry(key)["publicIp"].isArray() && Entry(key)["publicIp"][0] == "192.0.2.x") << key;
  }
  EXPECT_TRUE(log_.Contains("Location result for not-an-address names no adapter address"));

  // Not an object: nothing happens.
  const Json::Value before = Document();
  m.SetDynamicConnectionData(Parse(R"(["10.0.0.5"])"));
  EXPECT_EQ(Document(), before);
}

TEST_F(DynamicDataTest, ANewPublicAddressWithoutFactsMakesTheNetworkDueAtOnce) {
  StartWith({{"eth0", "10.0.0.5"}});
  BrevantoNetworkManager& m = manager();
  m.SetDynamicConnectionData(
      Parse(R"({"10.0.0.5": {"publicIp": "203.0.113.x", "type": "DSL", "isp": "A", "countryCode": "DE"}})"));
  ASSERT_TRUE(Entry("eth010.0.0.5").isMember("lastCheck"));
  const Json::Value last = Entry("eth010.0.0.5")["lastCheck"];

  // Another address whose facts are known (another network had them) keeps the record.
  m.SetDynamicConnectionData(
      Parse(R"({"10.9.9.9": {"publicIp": "198.51.100.x", "type": "Cable", "isp": "B", "countryCode": "NL"}})"));
  m.SetDynamicConnectionData(Parse(R"({"10.0.0.5": {"publicIp": "198.51.100.x"}})"));
  EXPECT_EQ(m.GetISP("eth0"), "B");
  EXPECT_EQ(Entry("eth010.0.0.5")["lastCheck"], last);

  // The same address again changes nothing.
  m.SetDynamicConnectionData(Parse(R"({"10.0.0.5": {"publicIp": "198.51.100.x"}})"));
  EXPECT_EQ(Entry("eth010.0.0.5")["lastCheck"], last);

  // An address nobody knows: no record, and a lookup at the next check.
  const int lookups = Lookups();
  m.SetDynamicConnectionData(Parse(R"({"10.0.0.5": {"publicIp": "192.0.2.x"}})"));
  EXPECT_FALSE(Entry("eth010.0.0.5").isMember("lastCheck"));
  EXPECT_EQ(m.GetISP("eth0"), "");
  m.checkForDynamicNetworkData();
  Advance(1000);
  EXPECT_EQ(Lookups(), lookups + 1);
}

TEST_F(DynamicDataTest, TunnelConnectionsShowPublicAddresses) {
  StartWith({{"eth0", "10.0.0.5"}});
  BrevantoNetworkManager& m = manager();
  m.updateDynamicNetworkIpData(Parse(R"([
      {"protocol": "udp", "guid": "eth0", "privateIp": "10.0.0.5", "localIp": "203.0.113.7"},
      {"protocol": "udp", "guid": "eth0", "privateIp": "10.0.0.5", "localIp": "203.0.113.8"},
      {"protocol": "udp", "guid": "eth0", "privateIp": "10.0.0.5", "localIp": "2001:db8:1:2:3:4:5:6"},
      {"protocol": "https", "guid": "eth0", "privateIp": "10.0.0.5", "localIp": "198.51.100.1"},
      {"protocol": "udp", "guid": "eth0", "privateIp": "10.0.0.5", "localIp": "10.0.0.5"},
      {"protocol": "udp", "guid": "eth0", "privateIp": "10.0.0.5", "localIp": "192.168.7.1"},
      {"protocol": "udp", "guid": "eth0", "privateIp": "10.0.0.5", "localIp": "no address"},
      "not an object",
      {"protocol": "tcp", "guid": "gone0", "privateIp": "10.8.0.5", "localIp": "192.0.2.1"}])"));
  EXPECT_EQ(Entry("eth010.0.0.5")["publicIp"], Parse(R"(["203.0.113.x", "2001:db8:1:x:x:x:x:x"])"));
  EXPECT_EQ(Entry("gone0")["publicIp"], Parse(R"(["192.0.2.x"])")) << "an unknown guid is its own key";
  EXPECT_FALSE(Entry("eth010.0.0.5").isMember("oldPublicIp"));

  const Json::Value before = Document();
  m.updateDynamicNetworkIpData(Parse(R"({"guid": "eth0"})"));
  EXPECT_EQ(Document(), before) << "a list that is not an array is ignored";
}

TEST_F(DynamicDataTest, ChangesAreSavedWhileTheAutomaticSwitchIsOn) {
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic);
    settings_.Set(keys::CACHED_DYNAMIC_NETWORK_DATA.c_str(), Json::Value());
    Json::Value connection(Json::objectValue);
    connection[keys::ENABLE_AUTOMATIC_CONNECTION_PRIORITY] = automatic;
    settings_.Set(keys::CONNECTION_SETTINGS.c_str(), connection);
    // No lookup is due: the clock has not run 5 minutes.
    StartWith({{"eth0", "10.0.0.5"}});
    log_.Clear();
    manager().SetDynamicConnectionData(Parse(R"({"10.0.0.5": {"publicIp": "203.0.113.x"}})"));
    const Json::Value saved = settings_.Get(keys::CACHED_DYNAMIC_NETWORK_DATA.c_str());
    EXPECT_EQ(log_.Contains("changed dynamic types"), automatic);
    EXPECT_EQ(saved["networks"]["eth010.0.0.5"]["publicIp"].isArray(), automatic);
    manager_.reset();
  }
}

TEST_F(DynamicDataTest, LookupsAreRequestedOncePerWindow) {
  struct Case {
    const char* name;
    bool facts;
    int64_t window_ms;
  };
  const std::vector<Case> cases = {
      {"unknown network", false, 300000},
      {"known network", true, 86400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Looked up just now.
    const int64_t start = rtc::TimeMillis();
    Json::Value saved = Parse(R"({"networks": {"eth010.0.0.5": {"publicIp": ["203.0.113.x"]}}})");
    saved["networks"]["eth010.0.0.5"]["lastCheck"] = Json::Int64(start);
    if (c.facts) saved["publicIps"] = Parse(R"({"203.0.113.x": {"type": "DSL", "isp": "A", "countryCode": "DE"}})");
    settings_.Set(keys::CACHED_DYNAMIC_NETWORK_DATA.c_str(), saved);
    const int lookups = Lookups();
    StartWith({{"eth0", "10.0.0.5"}});
    Advance(1000);
    EXPECT_EQ(Lookups(), lookups);

    clock_.AdvanceTimeMillis(start + c.window_ms - rtc::TimeMillis());
    manager().checkForDynamicNetworkData();
    Advance(1000);
    EXPECT_EQ(Lookups(), lookups) << "at the end of the window";
    EXPECT_EQ(Entry("eth010.0.0.5")["lastCheck"].asInt64(), start);

    clock_.AdvanceTimeMillis(start + c.window_ms + 1 - rtc::TimeMillis());
    log_.Clear();
    manager().checkForDynamicNetworkData();
    const int64_t asked = rtc::TimeMillis();
    EXPECT_EQ(Entry("eth010.0.0.5")["lastCheck"].asInt64(), asked);
    EXPECT_TRUE(log_.Contains("checking networks for dynamic network data"));
    EXPECT_EQ(settings_.Get(keys::CACHED_DYNAMIC_NETWORK_DATA.c_str())["networks"]["eth010.0.0.5"]["lastCheck"].asInt64(),
              asked)
        << "saved with the request";
    Advance(999);
    EXPECT_EQ(Lookups(), lookups);
    Advance(1);
    EXPECT_EQ(Lookups(), lookups + 1);
    // Once per window, also when the lookup never answers.
    manager().checkForDynamicNetworkData();
    Advance(1000);
    EXPECT_EQ(Lookups(), lookups + 1);
    manager_.reset();
  }
}

TEST_F(DynamicDataTest, ABurstOfChecksEndsInOneLookup) {
  StartWith({{"eth0", "10.0.0.5"}, {"eth1", "10.4.0.5"}});
  // The first announcement found both networks due.
  Advance(500);
  EXPECT_EQ(Lookups(), 0);
  // eth1 gets an address without facts: due again, and the pending request starts over.
  manager().SetDynamicConnectionData(Parse(R"({"10.4.0.5": {"publicIp": "192.0.2.x"}})"));
  manager().checkForDynamicNetworkData();
  Advance(500);
  EXPECT_EQ(Lookups(), 0) << "the first request was replaced";
  Advance(500);
  EXPECT_EQ(Lookups(), 1);
}

TEST_F(DynamicDataTest, NetworksAtNeverAreNotLookedUp) {
  settings_.Set(keys::PRIORITY_SETTINGS.c_str(), Parse(R"({"eth0": 100})"));
  StartWith({{"eth0", "10.0.0.5"}});
  Advance(1000);
  EXPECT_EQ(Lookups(), 0);
  EXPECT_FALSE(Entry("eth010.0.0.5").isMember("lastCheck"));
}

TEST_F(DynamicDataTest, WifiAndCellularReportsStartAnEnumeration) {
  StartWith({{"eth0", "10.0.0.5"}, {"wlan0", "10.1.0.5"}, {"wlan1", "10.2.0.5"}, {"wwan0", "10.3.0.5"}});
  BrevantoNetworkManager& m = manager();
  for (const char* guid : {"wlan0", "wlan1", "wwan0", "eth0"}) {
    for (int i = 0; i < 3; ++i) m.OnNetworkAttemptFail(guid);
  }
  struct Case {
    const char* name;
    std::function<void()> report;
    bool changed;
    std::vector<std::string> cleared;  // guids whose failed attempts are forgotten
  };
  const std::vector<Case> cases = {
      {"one named Wi-Fi adapter", [&] { m.UpdateWifiSsid("Cafe", "11:22", "wlan1"); }, true, {"wlan1"}},
      {"the same again", [&] { m.UpdateWifiSsid("Cafe", "11:22", "wlan1"); }, false, {}},
      {"every Wi-Fi adapter", [&] { m.UpdateWifiSsid("Home", "aa:bb", "*"); }, true, {"wlan0", "wlan1"}},
      {"cellular name", [&] { m.UpdateCellNetwork(true, "Carrier"); }, true, {"wwan0"}},
      {"cellular unchanged", [&] { m.UpdateCellNetwork(true, "Carrier"); }, false, {}},
      {"cellular switched off", [&] { m.UpdateCellNetwork(false, "Carrier"); }, true, {"wwan0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Due();
    for (const char* guid : {"wlan0", "wlan1", "wwan0"}) {
      while (m.GetNetworkAttemptState(guid) != BrevantoNetworkManager::ATTEMPT_PAUSED) m.OnNetworkAttemptFail(guid);
    }
    const int announced = networks_changed_;
    const int enumerations = source_.calls();
    c.report();
    EXPECT_EQ(networks_changed_, announced + (c.changed ? 1 : 0)) << "announced at once";
    for (const char* guid : {"wlan0", "wlan1", "wwan0", "eth0"}) {
      const bool cleared = std::find(c.cleared.begin(), c.cleared.end(), guid) != c.cleared.end();
      EXPECT_EQ(m.GetNetworkAttemptState(guid) == BrevantoNetworkManager::ATTEMPT_NONE, cleared) << guid;
    }
    if (c.changed) {
      // At once, or, while an enumeration is still running, as the first follow-up a second later.
      EXPECT_TRUE(brevanto_test::PumpUntil(main_, [&] {
        if (source_.calls() > enumerations) return true;
        clock_.AdvanceTimeMillis(50);
        return false;
      }));
    }
  }
  EXPECT_EQ(Find("wlan0")->ssid, "Home");
  EXPECT_EQ(Find("wlan1")->bssid, "aa:bb");
  EXPECT_EQ(Find("wwan0")->cell_network_name, "Carrier");
  EXPECT_EQ(m.GetWifiSsid(), "Home");
  EXPECT_EQ(m.GetWifiBssid(), "aa:bb");
}

TEST_F(DynamicDataTest, AddressGettersAndTheIgnoredTest) {
  StartWith({{"eth0", "10.0.0.5", 16}, {"eth0", "2001:db8::5", 64}, {"utun3", "10.8.0.2", 24}});
  BrevantoNetworkManager& m = manager();
  EXPECT_EQ(m.GetNetworkIPv4Address("eth0").ToString(), "10.0.0.5");
  EXPECT_EQ(m.GetNetworkIPv6Address("eth0").ToString(), "2001:db8::5");
  EXPECT_EQ(m.GetNetworkIPv4Mask("eth0").ToString(), "255.255.0.0");
  EXPECT_EQ(m.GetNetworkIPv4Mask("gone0").ToString(), "255.255.255.255");
  EXPECT_TRUE(m.GetNetworkIPv4Address("gone0").IsNil());
  EXPECT_FALSE(m.IsNetworkIgnored("eth0"));
  EXPECT_FALSE(m.IsNetworkIgnored("gone0"));
  EXPECT_TRUE(m.IsNetworkIgnored("utun3")) << "a VPN interface is ignored";
  EXPECT_EQ(m.CellularCarrierForGuid("wwan0"), "");
}

}  // namespace
}  // namespace brevanto
