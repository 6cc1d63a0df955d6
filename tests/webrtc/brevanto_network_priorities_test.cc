// Working priorities from the priority as set, data limits, over-limit rates, ignore rules,
// the dish producer, adapter types, metered networks and ISP types; the counts of unusable
// networks; and the sleeping level with hand-built share-client networks.

#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/timefunc.h"
#include "settings/brevantosettings.h"
#include "webrtc/network_manager_fixture.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

// The dish statistics producer as the working priority sees it.
class FakeDish : public DishPriorityAdvisor {
 public:
  // Both answers come from plain members, so a test can change them between two priority queries
  // without registering the producer again.
  bool isDummyStats() override { return dummy; }
  bool shouldDemoteForPriority(const std::string& guid) override { return demote.count(guid) > 0; }

  bool dummy = false;
  // Guids the producer wants demoted. Whether the manager follows that wish also depends on the
  // network's ISP or on dummy.
  std::set<std::string> demote;
};

class PrioritiesTest : public brevanto_test::ManagerFixture {
 protected:
  // Writes the switch before Make(), so the manager has it from its first moment, and then starts
  // the manager. The settings object holds just this one member.
  void MakeAutomatic(bool on) {
    Json::Value connection(Json::objectValue);
    connection[keys::ENABLE_AUTOMATIC_CONNECTION_PRIORITY] = on;
    settings_.Set(keys::CONNECTION_SETTINGS.c_str(), connection);
    Make();
    Start();
  }
};

// All rows live in one manager at the same time, each with its own guid and address, so the counts
// at the end can be derived from the same table. The rules are checked per network through the
// working priority.
TEST_F(PrioritiesTest, WorkingPriorityRules) {
  enum Limit { kUnder, kOver, kOverIgnored };
  // Rows are filled by position and the expected value comes last, so each row has to spell out
  // every field before it. A new field must go in at the same place in all rows.
  struct Case {
    const char* guid;
    rtc::AdapterType type;
    std::optional<uint32_t> set;           // the priority as set; none: AUTOMATIC with the switch on
    Limit limit = kUnder;                  // over a monthly limit, and whether that is ignored today
    // None and 0 both lead to NEVER once the limit is passed; a rate above 0 keeps the network
    // usable at BACKUP. It does not lift a network that was set to NEVER, as the over-never row
    // shows.
    std::optional<uint32_t> overlimit_bps; // the over-limit rate
    bool ignored_network = false;
    // Null means that no lookup entry is made for the address, and then isp_type is not used
    // either.
    const char* isp = nullptr;             // ISP name of the network's public address
    // Compared with case: "Cellular" turns an Ethernet adapter into SECONDARY, while "cellular"
    // leaves it at ALWAYS.
    const char* isp_type = nullptr;
    bool dish_demotes = false;
    // Takes effect only while no priority was set: wlan-metered becomes BACKUP, but wlan-set keeps
    // its SECONDARY.
    NetworkPriority metered = PRIORITY_AUTOMATIC;
    uint32_t working;
  };
  const auto wifi = rtc::ADAPTER_TYPE_WIFI;
  const std::vector<Case> cases = {
      {"wlan0", wifi, {}, kUnder, {}, false, nullptr, nullptr, false, PRIORITY_AUTOMATIC, PRIORITY_ALWAYS},
      {"wwan0", rtc::ADAPTER_TYPE_CELLULAR, {}, kUnder, {}, false, nullptr, nullptr, false, PRIORITY_AUTOMATIC,
       PRIORITY_SECONDARY},
      {"bt0", rtc::ADAPTER_TYPE_BLUETOOTH, {}, kUnder, {}, false, nullptr, nullptr, false, PRIORITY_AUTOMATIC,
       PRIORITY_BACKUP},
      {"bt1 set", rtc::ADAPTER_TYPE_BLUETOOTH, PRIORITY_ALWAYS, kUnder, {}, false, nullptr, nullptr, false,
       PRIORITY_AUTOMATIC, PRIORITY_ALWAYS},
      {"eth-cell-isp", rtc::ADAPTER_TYPE_ETHERNET, {}, kUnder, {}, false, "Mobile Co", "Cellular", false,
       PRIORITY_AUTOMATIC, PRIORITY_SECONDARY},
      {"eth-dsl-isp", rtc::ADAPTER_TYPE_ETHERNET, {}, kUnder, {}, false, "Wire Co", "cellular", false,
       PRIORITY_AUTOMATIC, PRIORITY_ALWAYS},
      {"wlan-metered", wifi, {}, kUnder, {}, false, nullptr, nullptr, false, PRIORITY_BACKUP, PRIORITY_BACKUP},
      {"wlan-set", wifi, PRIORITY_SECONDARY, kUnder, {}, false, nullptr, nullptr, false, PRIORITY_BACKUP,
       PRIORITY_SECONDARY},
      {"over-rate", wifi, PRIORITY_ALWAYS, kOver, 5000000, false, nullptr, nullptr, false, PRIORITY_AUTOMATIC,
       PRIORITY_BACKUP},
      {"over-rate-0", wifi, PRIORITY_ALWAYS, kOver, 0, false, nullptr, nullptr, false, PRIORITY_AUTOMATIC,
       PRIORITY_NEVER},
      {"over-no-rate", wifi, PRIORITY_ALWAYS, kOver, {}, false, nullptr, nullptr, false, PRIORITY_AUTOMATIC,
       PRIORITY_NEVER},
      {"over-never", wifi, PRIORITY_NEVER, kOver, 5000000, false, nullptr, nullptr, false, PRIORITY_AUTOMATIC,
       PRIORITY_NEVER},
      {"over-auto", rtc::ADAPTER_TYPE_CELLULAR, {}, kOver, 5000000, false, nullptr, nullptr, false,
       PRIORITY_AUTOMATIC, PRIORITY_BACKUP},
      {"over-ignored", wifi, PRIORITY_ALWAYS, kOverIgnored, {}, false, nullptr, nullptr, false, PRIORITY_AUTOMATIC,
       PRIORITY_ALWAYS},
      {"ignored-net", wifi, PRIORITY_ALWAYS, kUnder, {}, true, nullptr, nullptr, false, PRIORITY_AUTOMATIC,
       PRIORITY_NEVER},
      {"dish", wifi, {}, kUnder, {}, false, "Starlink Internet", "Satellite", true, PRIORITY_AUTOMATIC,
       PRIORITY_BACKUP},
      {"dish-well", wifi, {}, kUnder, {}, false, "STARLINK", "Satellite", false, PRIORITY_AUTOMATIC, PRIORITY_ALWAYS},
      {"dish-set", wifi, PRIORITY_ALWAYS, kUnder, {}, false, "Starlink", "Satellite", true, PRIORITY_AUTOMATIC,
       PRIORITY_ALWAYS},
      // A demotion the producer asks for counts only for a dish network (or in dummy mode).
      {"not-dish", wifi, {}, kUnder, {}, false, "Fibre Co", "Fibre", true, PRIORITY_AUTOMATIC, PRIORITY_ALWAYS},
  };

  MakeAutomatic(true);
  BrevantoNetworkManager& m = manager();
  FakeDish dish;
  // The manager is handed a plain pointer to a local object, so dish has to stay alive until the
  // pointer is replaced. The call with nullptr near the end does that before dish goes out of
  // scope.
  m.SetDishPriorityAdvisor(&dish);
  BrevantoNetworkList networks;
  Json::Value lookup(Json::objectValue);
  int octet = 1;
  for (const Case& c : cases) {
    const std::string address = "10.0." + std::to_string(octet++) + ".5";
    BrevantoNetworkPtr network = Network(c.guid, address, c.type);
    network->metered_priority = c.metered;
    network->set_ignored(c.ignored_network);
    networks.push_back(network);
    if (c.isp) {
      // Lookup results are keyed by the network's local address, not by its guid.
      Json::Value& result = lookup[address];
      result["publicIp"] = "203.0." + std::to_string(octet) + ".x";
      result["isp"] = c.isp;
      result["type"] = c.isp_type;
      result["countryCode"] = "US";
    }
    if (c.dish_demotes) dish.demote.insert(c.guid);
  }
  // The networks are in the manager before the lookup data, priorities and limits that refer to
  // them are applied.
  Adopt(networks);
  m.SetDynamicConnectionData(lookup);
  for (const Case& c : cases) {
    // A row without a priority must skip this call, since the test needs the unset state that
    // reads back as AUTOMATIC.
    if (c.set) m.SetNetworkPriority(c.guid, *c.set);
    if (c.overlimit_bps) m.SetNetworkOverlimitRateLimit(c.guid, *c.overlimit_bps);
    if (c.limit != kUnder) {
      // Usage of 1500 on the current day against a limit of 1000 puts the network over. Ignoring
      // the limit comes after setting it, and over-ignored then stays at ALWAYS even without an
      // over-limit rate.
      database_.AddUsageForTesting(c.guid, kJan1, 1500);
      m.SetNetworkLimit(c.guid, 1000, 0);
      if (c.limit == kOverIgnored) m.IgnoreNetworkLimit(c.guid);
    }
  }

  // The expected counts come from the table. Three rows end at NEVER without being ignored
  // (over-rate-0, over-no-rate, over-never), and two are over the limit but still usable
  // (over-rate, over-auto).
  int never = 0;
  int over_usable = 0;
  for (const Case& c : cases) {
    // The first form returns the priority as set, untouched by limits, ISP or dish; the second
    // applies the rules. For over-rate-0 they give ALWAYS and NEVER.
    EXPECT_EQ(m.GetNetworkPriority(c.guid, false), c.set.value_or(PRIORITY_AUTOMATIC)) << c.guid;
    EXPECT_EQ(m.GetNetworkPriority(c.guid, true), c.working) << c.guid;
    // An ignored network does not count as available, so ignored-net is in neither total although
    // its working priority is NEVER.
    if (c.ignored_network) continue;
    never += c.working == PRIORITY_NEVER;
    over_usable += c.limit == kOver && c.working != PRIORITY_NEVER;
  }
  EXPECT_EQ(m.NumberAvailableNeverNetworks(), never);
  EXPECT_EQ(m.NumberAvailableOverlimitNetworks(), over_usable);

  // Dummy statistics stand for a dish behind every network.
  dish.dummy = true;
  // The producer still asks to demote this guid. Until now the ISP name "Fibre Co" kept it at
  // ALWAYS; in dummy mode the ISP no longer matters.
  EXPECT_EQ(m.GetNetworkPriority("not-dish", true), PRIORITY_BACKUP);
  m.SetDishPriorityAdvisor(nullptr);
  EXPECT_EQ(m.GetNetworkPriority("dish", true), PRIORITY_ALWAYS) << "no producer, no demotion";

  // Without a network, the type comes from the name; never AUTOMATIC.
  EXPECT_EQ(m.GetNetworkPriority("pdp_ip0", true), PRIORITY_SECONDARY);
  // A name that hints at no type falls back to ALWAYS, whereas pdp_ip0 is recognised as cellular
  // and gets SECONDARY.
  EXPECT_EQ(m.GetNetworkPriority("gone0", true), PRIORITY_ALWAYS);
}

// With the switch on, an unset cellular network works at SECONDARY. With it off, both forms report
// ALWAYS until a priority is set.
TEST_F(PrioritiesTest, WithTheSwitchOffAnUnsetPriorityIsAlways) {
  MakeAutomatic(false);
  Adopt({Network("wwan0", "10.0.0.5", rtc::ADAPTER_TYPE_CELLULAR)});
  EXPECT_EQ(manager().GetNetworkPriority("wwan0", false), PRIORITY_ALWAYS);
  EXPECT_EQ(manager().GetNetworkPriority("wwan0", true), PRIORITY_ALWAYS);
  // AUTOMATIC is stored as the type default, and the signal carries the working priority.
  manager().SetNetworkPriority("wwan0", PRIORITY_AUTOMATIC);
  // The 1 is SECONDARY, the default of a cellular adapter. Asking for AUTOMATIC therefore differs
  // from leaving the priority unset, which gave ALWAYS above.
  EXPECT_EQ(Take(), std::vector<std::string>{"priority wwan0 1"});
}

// A share client sleeps when its priority value is above the current level, unless it is the speed
// test network. Other adapters are not put to sleep: wlan0 is at NEVER and does not show up in any
// expected list.
TEST_F(PrioritiesTest, SleepingLevelsWakeAndPutShareClientsToSleep) {
  MakeAutomatic(false);
  BrevantoNetworkManager& m = manager();
  const auto client = rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT;
  Adopt({Network("share-sec", "10.0.1.2", client), Network("share-backup", "10.0.2.2", client),
         Network("share-never", "10.0.3.2", client), Network("wlan0", "10.0.4.2", rtc::ADAPTER_TYPE_WIFI)});
  m.SetNetworkPriority("share-sec", PRIORITY_SECONDARY);
  m.SetNetworkPriority("share-backup", PRIORITY_BACKUP);
  m.SetNetworkPriority("share-never", PRIORITY_NEVER);
  m.SetNetworkPriority("wlan0", PRIORITY_NEVER);
  // Collects the guids in a set, so the joined string is in alphabetical order whatever order the
  // manager lists its networks in.
  auto sleeping = [&] {
    BrevantoNetworkList networks;
    m.GetNetworks(&networks);
    std::set<std::string> guids;
    for (const BrevantoNetworkPtr& network : networks) {
      if (network->sleeping) guids.insert(network->guid());
    }
    std::string asleep;
    for (const std::string& guid : guids) asleep += (asleep.empty() ? "" : " ") + guid;
    return asleep;
  };
  // At level 0 even SECONDARY, which is 1, is too high, so all three share clients sleep.
  EXPECT_EQ(sleeping(), "share-backup share-never share-sec") << "level 0";

  struct Step {
    const char* name;
    std::function<void()> act;
    int level;
    std::string asleep;
  };
  // The steps build on each other. The first speed test raises the level to BACKUP, which wakes
  // share-backup, and share-never wakes as the tested network. When the test moves on, the level
  // stays and share-never sleeps again. At the end share-sec is awake at level ALWAYS only because
  // it is still the speed test network.
  const std::vector<Step> steps = {
      {"step up to 1", [&] { m.StepUpSleepingPriorityLevel(); }, PRIORITY_SECONDARY, "share-backup share-never"},
      {"speed test on share-never", [&] { m.SetSpeedtestNetwork("share-never"); }, PRIORITY_BACKUP, ""},
      {"speed test moves on", [&] { m.SetSpeedtestNetwork("share-sec"); }, PRIORITY_BACKUP, "share-never"},
      {"reset keeps the flags", [&] { m.ResetSleepPriorityLevel(); }, PRIORITY_ALWAYS, "share-never"},
      {"until the next update", [&] { m.UpdateSleepingNetworks(); }, PRIORITY_ALWAYS, "share-backup share-never"},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(m.GetSleepingPriorityLevel(), s.level) << s.name;
    EXPECT_EQ(sleeping(), s.asleep) << s.name;
  }
}

// The usage time is renewed by a raise and by a request for the level already in force, but not by
// a drop. Step three asks for more than BACKUP and renews the time with no change of level; step
// four goes from 2 to 1 and leaves the time alone.
TEST_F(PrioritiesTest, LevelRaisesAreTimed) {
  MakeAutomatic(false);
  BrevantoNetworkManager& m = manager();
  struct Step {
    std::function<void()> act;
    int level;
    bool timed;
    const char* log;  // logged only when the level changes
  };
  const std::vector<Step> steps = {
      {[&] { m.StepUpSleepingPriorityLevel(); }, 1, true, "Changing priority sleep level to SECONDARY"},
      {[&] { m.StepUpSleepingPriorityLevel(); }, 2, true, "Changing priority sleep level to BACKUP"},
      {[&] { m.StepUpSleepingPriorityLevel(); }, 2, true, nullptr},
      {[&] { m.SetSleepingPriorityLevel(PRIORITY_SECONDARY); }, 1, false, "Changing priority sleep level to SECONDARY"},
      {[&] { m.SetSleepingPriorityLevel(PRIORITY_SECONDARY); }, 1, true, nullptr},
  };
  int index = 0;
  for (const Step& s : steps) {
    // Moves the clock before each step; without it a renewed time would equal the old one and the
    // check could not tell them apart.
    Advance(1000);
    const uint32_t before = m.GetLastSleepPriorityLevelUsageTime();
    // Removes the line logged by the previous step, which would otherwise count for this one.
    log_.Clear();
    s.act();
    EXPECT_EQ(m.GetSleepingPriorityLevel(), s.level) << index;
    EXPECT_EQ(m.GetLastSleepPriorityLevelUsageTime(), s.timed ? ProcessTime32() : before) << index;
    // Looks for the common start of the message, so a step without an expected line fails on a
    // change to any level.
    EXPECT_EQ(log_.Contains("Changing priority sleep level"), s.log != nullptr) << index;
    if (s.log) {
      EXPECT_TRUE(log_.Contains(s.log)) << index;
    }
    ++index;
  }
}

}  // namespace
}  // namespace brevanto
