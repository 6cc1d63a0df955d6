// The networks report: present, ignored, share and remembered entries, the cap, and when the
// cached-networks document is saved.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "networksharing/peer_adapter_guid.h"
#include "settings/settings.h"
#include "webrtc/network_manager_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::BrevantoNetworkList;
using brevanto::BrevantoNetworkPtr;

constexpr auto kEthernet = rtc::ADAPTER_TYPE_ETHERNET;
constexpr auto kWifi = rtc::ADAPTER_TYPE_WIFI;
constexpr auto kShareHost = rtc::ADAPTER_TYPE_NETWORKSHARE_HOST;

// Keeps the order of the report, so comparisons check the sequence of entries as well as their
// presence.
std::vector<std::string> Guids(const Json::Value& report) {
  std::vector<std::string> out;
  // Remembered entries are marked "~".
  for (const Json::Value& entry : report) {
    out.push_back(entry["guid"].asString() + (entry["offline"].asBool() ? "~" : ""));
  }
  return out;
}

// Replaces the settings save handler with a counter, so tests can tell how often a report caused a
// save.
class NetworksReportTest : public ManagerFixture {
 protected:
  NetworksReportTest() {
    // The handler captures this fixture and is installed outside of it, so it has to be taken out
    // again before the fixture is gone.
    brevanto::settings::overrideSaveHandler([this](bool) {
      ++saves_;
      return true;
    });
  }
  // An empty handler ends the override; a later save would otherwise call into a destroyed
  // fixture.
  ~NetworksReportTest() override { brevanto::settings::overrideSaveHandler({}); }
  Json::Value Report(bool include_ignored = false) {
    Json::Value report(Json::arrayValue);
    manager().GetNetworksJson(report, include_ignored, true);
    return report;
  }
  // Builds an entry of the cached_networks document the way a saved one looks. A last_seen of 0
  // leaves the member out, which stands for an entry without a day.
  static Json::Value Cached(const std::string& guid, const std::string& type, uint32_t last_seen) {
    Json::Value entry(Json::objectValue);
    entry["name"] = guid;
    entry["guid"] = guid;
    entry["description"] = guid;
    entry["type"] = type;
    if (last_seen) entry["last_seen"] = last_seen;
    return entry;
  }
  int saves_ = 0;
};

// Settings are stored by guid before the networks exist, and the report has to join them once the
// networks are adopted. eth0 has no settings of its own and shows the defaults, wlan0 shows the
// changed values.
TEST_F(NetworksReportTest, PresentEntryCarriesTheNetworksSettings) {
  Json::Value encrypted(Json::objectValue);
  // 0 marks wlan0 as not encrypted. eth0 has no member here and is reported as encrypted, so a
  // missing member counts as yes.
  encrypted["wlan0"] = 0;
  settings_.Set("encrypted_settings", encrypted);
  Make();
  // Stored under "*" and not under a guid; wlan0 has no entry of its own and takes this one.
  manager().UpdateWifiSsid("cafe", "aa:bb", "*");
  manager().SetNetworkRateLimitBps("wlan0", 2000000, 500000);
  manager().SetNetworkOverlimitRateLimit("wlan0", 300000);
  brevanto::NetworkDirectionalModePair modes;
  modes.upload = brevanto::DIRECTIONAL_STRICT_OFF;
  manager().SetNetworkDirectionalModes("wlan0", modes);
  Adopt({Network("eth0", "10.0.0.5", kEthernet), Network("wlan0", "192.168.1.20", kWifi)});

  const Json::Value report = Report();
  ASSERT_EQ(Guids(report), (std::vector<std::string>{"eth0", "wlan0"}));
  const Json::Value& eth = report[0];
  EXPECT_EQ(eth["name"].asString(), "eth0") << "no friendly name: the guid";
  EXPECT_EQ(eth["ip"].asString(), "10.0.0.5");
  EXPECT_EQ(eth["preflen"].asInt(), 24);
  EXPECT_EQ(eth["type"].asString(), "Ethernet");
  EXPECT_TRUE(eth["encrypted"].asBool()) << "no member in encrypted_settings";
  EXPECT_FALSE(eth.isMember("ignored")) << "only when ignored networks are asked for";
  EXPECT_EQ(eth["rateLimit"]["downloadBps"].asUInt(), 0u);
  EXPECT_EQ(eth["directional_mode"]["upload"].asString(), "ON");
  EXPECT_EQ(eth["last_seen"].asUInt(), static_cast<uint32_t>(kJan1));
  // Checks that the members exist, not their values, so a report that drops one for an unset limit
  // fails here.
  for (const char* key : {"usage", "max", "usageDaily", "maxDaily", "boostDaily", "resetDay", "ignored", "notified",
                          "overlimitRate"}) {
    EXPECT_TRUE(eth["limits"].isMember(key)) << key;
  }

  const Json::Value& wifi = report[1];
  EXPECT_EQ(wifi["ssid"].asString(), "cafe") << "the \"*\" entry stands in for the guid's";
  EXPECT_EQ(wifi["bssid"].asString(), "aa:bb");
  EXPECT_FALSE(wifi["encrypted"].asBool());
  EXPECT_EQ(wifi["rateLimit"]["downloadBps"].asUInt(), 2000000u);
  EXPECT_EQ(wifi["rateLimit"]["uploadBps"].asUInt(), 500000u);
  EXPECT_EQ(wifi["limits"]["overlimitRate"].asUInt(), 300000u);
  EXPECT_EQ(wifi["directional_mode"]["upload"].asString(),
            brevanto::NetworkDirectionalModeToString(brevanto::DIRECTIONAL_STRICT_OFF));
  // The adapter type has to reach the usage database too, not just the report.
  EXPECT_EQ(database_.TypeFor("wlan0"), kWifi);
}

TEST_F(NetworksReportTest, IgnoredNetworksOnlyWhenAskedForAndNeverCached) {
  struct Case {
    const char* name;
    bool cached_before;
    bool include_ignored;
    std::vector<std::string> expected;
  };
  // In the third row the network is present but ignored, so the report treats it like one that is
  // away: the remembered entry appears, marked offline.
  const std::vector<Case> cases = {
      {"left out of the networks report", false, false, {"eth0"}},
      {"network sharing sees it ignored", false, true, {"eth0", "wlan0"}},
      {"cached before: remembered and offline", true, false, {"eth0", "wlan0~"}},
  };
  for (const Case& c : cases) {
    Json::Value cached(Json::objectValue);
    if (c.cached_before) cached["wlan0"] = Cached("wlan0", "Wi-Fi", kJan1);
    // Written anew for each case and before Make(), so an entry from the previous case cannot
    // carry over.
    settings_.Set("cached_networks", cached);
    Make();
    BrevantoNetworkPtr wifi = Network("wlan0", "192.168.1.20", kWifi);
    wifi->set_ignored(true);
    Adopt({Network("eth0", "10.0.0.5", kEthernet), wifi});
    const Json::Value report = Report(c.include_ignored);
    EXPECT_EQ(Guids(report), c.expected) << c.name;
    // With two entries the second is wlan0. It is flagged as ignored when it was listed as a
    // present network (second case), and not when it came from the cache (third case).
    if (report.size() == 2) {
      EXPECT_EQ(report[1]["ignored"].asBool(), c.include_ignored) << c.name;
    }
    // The report neither adds an ignored network to the cache nor removes one that was there
    // before.
    EXPECT_EQ(settings_.Get("cached_networks").isMember("wlan0"), c.cached_before) << c.name;
  }
}

// A proxy-only guid could get in from the cached document or as a live share network. Both ways
// are set up here, and neither may produce an entry.
TEST_F(NetworksReportTest, ProxyOnlyHostAdaptersAreNeverReported) {
  const std::string proxy_only =
      networksharing::getPeerAsHostProxyAdapterGuid("6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f");
  const std::string tunnel =
      networksharing::getPeerAsHostAdapterGuid("0e9d8c7b-6a59-4847-9635-241302f1e0d9", "t1");
  Json::Value cached(Json::objectValue);
  cached[proxy_only] = Cached(proxy_only, "NetworkShare Host", kJan1);
  settings_.Set("cached_networks", cached);
  Make();
  Adopt({Network("eth0", "10.0.0.5", kEthernet)});
  brevanto::NetworkData peer;
  rtc::IPFromString("10.7.0.2", &peer.ip);
  peer.name = "Laptop";
  peer.description = "eth0";
  // Both share networks get the same type and peer, so the form of the guid is all that can set
  // them apart.
  manager().CreateShareNetwork(proxy_only, kShareHost, peer, "");
  manager().CreateShareNetwork(tunnel, kShareHost, peer, "");

  const Json::Value report = Report();
  EXPECT_EQ(Guids(report), (std::vector<std::string>{"eth0", tunnel}));
  EXPECT_EQ(report[1]["name"].asString(), "Laptop") << "share networks are named by their peer";
  EXPECT_TRUE(report[1].isMember("peer_net"));
}

// Present networks take their places first, and remembered ones fill what is left of 25. With 20
// present and 10 remembered, 5 are added and 5 dropped; with 30 present there is no room, yet none
// of the 30 is cut.
TEST_F(NetworksReportTest, RememberedNetworksFillUpToTheCapMostRecentFirst) {
  struct Case {
    const char* name;
    int present;
    int remembered;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {"present ones are never dropped", 30, 5, 30},
      {"remembered ones fill up to 25", 20, 10, 25},
      {"all fit", 2, 3, 5},
  };
  for (const Case& c : cases) {
    Json::Value cached(Json::objectValue);
    for (int i = 0; i < c.remembered; ++i) {
      // A higher index means a later day, except that old1 gets none. With three entries the
      // expected order is old2, old0, old1.
      const std::string guid = "old" + std::to_string(i);
      // old0 was seen longest ago; one entry has no day at all.
      cached[guid] = Cached(guid, "Ethernet", i == 1 ? 0 : 1251201 + i);
    }
    settings_.Set("cached_networks", cached);
    Make();
    BrevantoNetworkList present;
    for (int i = 0; i < c.present; ++i) {
      present.push_back(Network("eth" + std::to_string(i), "10.0." + std::to_string(i) + ".5", kEthernet));
    }
    Adopt(present);
    const Json::Value report = Report();
    ASSERT_EQ(report.size(), c.expected) << c.name;
    // Remembered entries start right after the present ones, so the first is at index c.present:
    // old9 in the second case, old2 in the third. With 30 present there is none to look at.
    if (c.present < static_cast<int>(c.expected)) {
      const Json::Value& first = report[c.present];
      EXPECT_EQ(first["guid"].asString(), "old" + std::to_string(c.remembered - 1)) << c.name;
      EXPECT_TRUE(first["offline"].asBool());
      EXPECT_FALSE(first["ignored"].asBool());
    }
    // Holds just for the case where everything fits (2 + 3 = 5). With 20 and 10 the entry without
    // a day is among those dropped.
    if (c.present + c.remembered == static_cast<int>(c.expected) && c.remembered > 1) {
      EXPECT_EQ(report[report.size() - 1]["guid"].asString(), "old1") << "entries without a day come last";
    }
  }
}

TEST_F(NetworksReportTest, CacheIsSavedOnlyWhenAnEntryChangesOrOnANewDay) {
  Make();
  Adopt({Network("eth0", "10.0.0.5", kEthernet)});
  // Called for its side effect: building the report also updates the cache, and the first one has
  // a new entry to save.
  Report();
  EXPECT_EQ(saves_, 1);
  const Json::Value entry = settings_.Get("cached_networks")["eth0"];
  EXPECT_EQ(entry["type"].asString(), "Ethernet");
  EXPECT_EQ(entry["last_seen"].asUInt(), static_cast<uint32_t>(kJan1));

  Report();
  Advance(1000);
  Report();
  EXPECT_EQ(saves_, 1) << "nothing changed";

  // Nothing about the network changes here, but its last_seen day does, and that alone is worth a
  // save.
  clock_.AdvanceTimeMillis(kToMidnightMs);
  Report();
  EXPECT_EQ(saves_, 2) << "a new day";
  EXPECT_EQ(settings_.Get("cached_networks")["eth0"]["last_seen"].asUInt(), static_cast<uint32_t>(kJan2));

  // Same guid and address on the same day, so the type is the one thing that can cause the third
  // save.
  Adopt({Network("eth0", "10.0.0.5", kWifi)});
  Report();
  EXPECT_EQ(saves_, 3) << "the type changed";
  EXPECT_EQ(settings_.Get("cached_networks")["eth0"]["type"].asString(), "Wi-Fi");
}

}  // namespace
}  // namespace brevanto_test
