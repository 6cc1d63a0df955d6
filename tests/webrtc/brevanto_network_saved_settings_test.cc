// Per-network settings kept in the settings file: rate limits, over-limit rates, priorities,
// the automatic-priority switch and directional modes, in their saved shapes, read back by a
// new manager after the store has been closed and opened again.

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "settings/brevantosettings.h"
#include "webrtc/network_manager_fixture.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

Json::Value Parse(const std::string& text) { return brevanto_test::ParseJson(text); }
// The same JSON text: signed and unsigned numbers of one value compare equal.
std::string Text(const Json::Value& value) { return value.toStyledString(); }

class SavedSettingsTest : public brevanto_test::ManagerFixture {
 protected:
  void Set(const Json::StaticString& key, const std::string& json) { settings_.Set(key.c_str(), Parse(json)); }
  Json::Value Get(const Json::StaticString& key) { return settings_.Get(key.c_str()); }
  // Closes the store, opens its file again and makes a new manager, as a restart does.
  BrevantoNetworkManager& Restart() {
    manager_.reset();
    settings_.Reopen();
    Make();
    Start();
    return manager();
  }
  // The types of these guids come from the cached networks.
  void CacheTypes() {
    Set(keys::CACHED_NETWORKS,
        R"({"wlan0": {"guid": "wlan0", "name": "w", "description": "w", "type": "Wi-Fi"},
            "wlan1": {"guid": "wlan1", "name": "w", "description": "w", "type": "Wi-Fi"},
            "wwan0": {"guid": "wwan0", "name": "c", "description": "c", "type": "Cellular"},
            "bt0": {"guid": "bt0", "name": "b", "description": "b", "type": "Bluetooth"}})");
  }
};

TEST_F(SavedSettingsTest, RateLimitsLoadChangeAndComeBack) {
  Set(keys::RATE_LIMIT_SETTINGS,
      R"({"plain": 3000000, "pair": {"downloadBps": 1, "uploadBps": 2}, "half": {"downloadBps": 5},
          "text": "fast", "negative": -1})");
  Set(keys::OVERLIMIT_RATE_LIMIT_SETTINGS, R"({"zero": 0, "set": 1000000, "text": "slow"})");
  Make();
  Start();
  BrevantoNetworkManager& m = manager();
  struct Case {
    const char* guid;
    uint32_t down, up, overlimit;
  };
  const std::vector<Case> loaded = {
      {"plain", 3000000, 3000000, 0}, {"pair", 1, 2, 0},       {"half", 5, 0, 0}, {"text", 0, 0, 0},
      {"negative", 0, 0, 0},          {"zero", 0, 0, 0},       {"set", 0, 0, 1000000},
      {"unknown", 0, 0, 0},
  };
  for (const Case& c : loaded) {
    EXPECT_EQ(m.GetNetworkRateLimitDownloadBps(c.guid), c.down) << c.guid;
    EXPECT_EQ(m.GetNetworkRateLimitUploadBps(c.guid), c.up) << c.guid;
    EXPECT_EQ(m.GetNetworkOverlimitRateLimit(c.guid), c.overlimit) << c.guid;
  }

  // A change saves an object, also for a member that was a plain number.
  m.SetNetworkRateLimitBps("plain", 10, 20);
  EXPECT_EQ(Take(), std::vector<std::string>{"rate plain 10 20"});
  EXPECT_EQ(Text(Get(keys::RATE_LIMIT_SETTINGS)["plain"]), Text(Parse(R"({"downloadBps": 10, "uploadBps": 20})")));
  Advance(50);
  EXPECT_EQ(networks_changed_, 2) << "announced 50 ms later";

  // A reset reaches every guid with a rate limit, in key order, and no other.
  m.ResetNetworkRateLimit(7, 8);
  EXPECT_EQ(Take(), (std::vector<std::string>{"rate half 7 8", "rate pair 7 8", "rate plain 7 8"}));
  EXPECT_EQ(Text(Get(keys::RATE_LIMIT_SETTINGS)["pair"]), Text(Parse(R"({"downloadBps": 7, "uploadBps": 8})")));
  EXPECT_EQ(m.GetNetworkRateLimitDownloadBps("text"), 0u);

  // Default over-limit rates: a saved one stays unless forced.
  log_.Clear();
  m.SetDefaultNetworkLimitsFor("set", false);
  EXPECT_EQ(Take(), std::vector<std::string>{});
  EXPECT_FALSE(log_.Contains("SetDefaultNetworkLimitsFor"));
  m.SetDefaultNetworkLimitsFor("set", true);
  m.SetDefaultNetworkLimitsFor("new", false);
  EXPECT_EQ(Take(), (std::vector<std::string>{"overlimit-rate set 5000000", "overlimit-rate new 5000000"}));
  EXPECT_TRUE(log_.Contains("SetDefaultNetworkLimitsFor(new)"));
  m.SetNetworkOverlimitRateLimit("zero", 0);
  EXPECT_EQ(Text(Get(keys::OVERLIMIT_RATE_LIMIT_SETTINGS)["zero"]), Text(Json::Value(0)));

  BrevantoNetworkManager& again = Restart();
  const std::vector<Case> reloaded = {
      {"plain", 7, 8, 0}, {"pair", 7, 8, 0}, {"half", 7, 8, 0}, {"set", 0, 0, 5000000}, {"new", 0, 0, 5000000},
  };
  for (const Case& c : reloaded) {
    EXPECT_EQ(again.GetNetworkRateLimitDownloadBps(c.guid), c.down) << c.guid;
    EXPECT_EQ(again.GetNetworkRateLimitUploadBps(c.guid), c.up) << c.guid;
    EXPECT_EQ(again.GetNetworkOverlimitRateLimit(c.guid), c.overlimit) << c.guid;
  }
}

TEST_F(SavedSettingsTest, ResettingNoRateLimitsStillAnnounces) {
  Make();
  Start();
  manager().ResetNetworkRateLimit(0, 0);
  EXPECT_EQ(Take(), std::vector<std::string>{});
  Advance(50);
  EXPECT_EQ(networks_changed_, 2);
  EXPECT_TRUE(Get(keys::RATE_LIMIT_SETTINGS).isNull()) << "nothing written for no one";
}

TEST_F(SavedSettingsTest, PrioritiesSaveSignalAndComeBack) {
  CacheTypes();
  Set(keys::PRIORITY_SETTINGS, R"({"text": "2", "negative": -1, "eth9": 2})");
  Make();
  Start();
  BrevantoNetworkManager& m = manager();
  EXPECT_FALSE(m.automatic_priority()) << "the switch is off when not saved";
  EXPECT_EQ(m.GetNetworkPriority("eth9", false), PRIORITY_BACKUP);
  EXPECT_EQ(m.GetNetworkPriority("text", false), PRIORITY_ALWAYS) << "not a number: skipped";
  EXPECT_EQ(m.GetNetworkPriority("negative", false), PRIORITY_ALWAYS);
  EXPECT_EQ(m.GetSavedNetworkPriority("wwan0"), PRIORITY_SECONDARY) << "the type default when none is saved";

  // AUTOMATIC with the switch off stores the type default.
  log_.Clear();
  m.SetNetworkPriority("wwan0", PRIORITY_AUTOMATIC);
  EXPECT_EQ(Take(), std::vector<std::string>{"priority wwan0 1"});
  EXPECT_TRUE(log_.Contains("Setting network priority for wwan0 to SECONDARY"));
  EXPECT_EQ(Text(Get(keys::PRIORITY_SETTINGS)["wwan0"]), Text(Json::Value(1)));
  m.SetNetworkPriority("wlan1", PRIORITY_NEVER);
  EXPECT_EQ(Take(), (std::vector<std::string>{"ignored wlan1", "priority wlan1 100"}));
  Advance(50);
  EXPECT_EQ(networks_changed_, 2);

  // A default does not replace a saved priority unless forced.
  m.SetDefaultPriorityFor("wlan1", false);
  EXPECT_EQ(Take(), std::vector<std::string>{});
  m.SetDefaultPriorityFor("wlan1", true);
  m.SetDefaultPriorityFor("bt0", false);
  EXPECT_EQ(Take(), (std::vector<std::string>{"priority wlan1 0", "priority bt0 2"}));
  EXPECT_TRUE(log_.Contains("SetDefaultPriorityFor(bt0)"));

  BrevantoNetworkManager& again = Restart();
  EXPECT_EQ(again.GetNetworkPriority("wwan0", false), PRIORITY_SECONDARY);
  EXPECT_EQ(again.GetNetworkPriority("wlan1", false), PRIORITY_ALWAYS);
  EXPECT_EQ(again.GetNetworkPriority("bt0", false), PRIORITY_BACKUP);
  EXPECT_EQ(again.GetNetworkPriority("eth9", false), PRIORITY_BACKUP);
}

TEST_F(SavedSettingsTest, TheAutomaticSwitchMovesOnlyNetworksAtTheirTypeDefault) {
  CacheTypes();
  // wlan0 and wwan0 sit at their type defaults, wlan1 was chosen by the user.
  Set(keys::PRIORITY_SETTINGS, R"({"wlan0": 0, "wwan0": 1, "wlan1": 1})");
  Make();
  Start();
  BrevantoNetworkManager& m = manager();
  m.SetEnableAutomaticPriority(true);
  EXPECT_EQ(Take(), (std::vector<std::string>{"priority wlan0 0", "priority wwan0 1"}));
  EXPECT_EQ(Text(Get(keys::PRIORITY_SETTINGS)), Text(Parse(R"({"wlan0": 200, "wwan0": 200, "wlan1": 1})")));
  m.SetEnableAutomaticPriority(true);
  EXPECT_EQ(Take(), std::vector<std::string>{}) << "no change, no visit";
  m.SetEnableAutomaticPriority(false);
  EXPECT_EQ(Take(), (std::vector<std::string>{"priority wlan0 0", "priority wwan0 1"}));
  EXPECT_EQ(Text(Get(keys::PRIORITY_SETTINGS)), Text(Parse(R"({"wlan0": 0, "wwan0": 1, "wlan1": 1})")));

  // The switch itself comes from the connection settings at load.
  Set(keys::CONNECTION_SETTINGS, R"({"enable_automatic_priority": true})");
  BrevantoNetworkManager& again = Restart();
  EXPECT_TRUE(again.automatic_priority());
  EXPECT_EQ(again.GetNetworkPriority("unknown", false), PRIORITY_AUTOMATIC);
  again.SetDefaultPriorityFor("new", false);
  EXPECT_EQ(Text(Get(keys::PRIORITY_SETTINGS)["new"]), Text(Json::Value(200)));
}

TEST_F(SavedSettingsTest, DirectionalModesSaveAsNumbersAndComeBack) {
  Set(keys::NETWORK_DIRECTIONAL_SETTINGS,
      R"({"only_up": {"up": 1}, "text": {"up": "1", "down": 2}, "not_object": 3, "old": {"up": 2, "down": 0}})");
  Make();
  Start();
  BrevantoNetworkManager& m = manager();
  struct Case {
    const char* guid;
    NetworkDirectionalMode up, down;
  };
  const std::vector<Case> loaded = {
      {"only_up", DIRECTIONAL_ON, DIRECTIONAL_ON},
      {"text", DIRECTIONAL_ON, DIRECTIONAL_ON},
      {"not_object", DIRECTIONAL_ON, DIRECTIONAL_ON},
      {"old", DIRECTIONAL_STRICT_OFF, DIRECTIONAL_ON},
      {"unknown", DIRECTIONAL_ON, DIRECTIONAL_ON},
  };
  for (const Case& c : loaded) {
    EXPECT_EQ(m.GetNetworkDirectionalModes(c.guid).upload, c.up) << c.guid;
    EXPECT_EQ(m.GetNetworkDirectionalModes(c.guid).download, c.down) << c.guid;
  }

  log_.Clear();
  m.SetNetworkDirectionalModes("eth0", {DIRECTIONAL_BACKUP_OFF, DIRECTIONAL_STRICT_OFF});
  EXPECT_EQ(Take(), std::vector<std::string>{"modes eth0 1 2"});
  EXPECT_TRUE(log_.Contains("Setting network directional modes for eth0 to up "));
  EXPECT_EQ(Text(Get(keys::NETWORK_DIRECTIONAL_SETTINGS)["eth0"]), Text(Parse(R"({"up": 1, "down": 2})")));
  Advance(50);
  EXPECT_EQ(networks_changed_, 1) << "modes announce no network change";

  BrevantoNetworkManager& again = Restart();
  EXPECT_EQ(again.GetNetworkDirectionalModes("eth0").upload, DIRECTIONAL_BACKUP_OFF);
  EXPECT_EQ(again.GetNetworkDirectionalModes("eth0").download, DIRECTIONAL_STRICT_OFF);
}

TEST_F(SavedSettingsTest, CachedNetworksAndLookupTimesAtLoad) {
  CacheTypes();
  // The fake monotonic clock reads 1000000 ms at the start.
  Set(keys::CACHED_DYNAMIC_NETWORK_DATA,
      R"({"networks": {"future": {"lastCheck": 1000001}, "past": {"lastCheck": 999999}, "none": {}}})");
  Make();
  const Json::Value& networks = manager().dynamic_network_data()[DYNAMIC_NETWORK_DATA_NETWORKS];
  EXPECT_EQ(networks["future"]["lastCheck"], Json::Value(0)) << "a time from before the clock restarted";
  EXPECT_EQ(networks["past"]["lastCheck"], Json::Value(999999));
  EXPECT_FALSE(networks["none"].isMember("lastCheck"));
  EXPECT_EQ(Text(Get(keys::CACHED_DYNAMIC_NETWORK_DATA)["networks"]["future"]["lastCheck"]), Text(Json::Value(1000001)))
      << "the saved copy is not rewritten";

  EXPECT_EQ(manager().getAdapterType("wwan0"), rtc::ADAPTER_TYPE_CELLULAR);
  EXPECT_EQ(manager().getAdapterType("bt0"), rtc::ADAPTER_TYPE_BLUETOOTH);
  EXPECT_EQ(database_.TypeFor("wlan0"), rtc::ADAPTER_TYPE_WIFI);
  EXPECT_EQ(database_.transactions_begun(), 1);
  EXPECT_EQ(database_.transactions_committed(), 1);
}

}  // namespace
}  // namespace brevanto
