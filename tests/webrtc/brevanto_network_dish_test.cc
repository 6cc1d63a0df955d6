// Dish statistics in the adapter manager: which networks are polled and cleared, the polling
// schedule on the fake clock (statistics view, fast poll, obstruction-map interest), applying
// statistics, dummy mode, actions, and the dish data of the networks report.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/starlink/starlink_stats.h"
#include "settings/brevantosettings.h"
#include "webrtc/network_manager_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::BrevantoNetworkManager;
using brevanto::NetworkData;
using brevanto::NetworkDataList;
namespace keys = brevanto::brevantosettings;

std::string GuidsOf(const NetworkDataList& list) {
  std::string guids;
  for (const NetworkData& data : list) guids += (guids.empty() ? "" : ",") + data.guid;
  return guids;
}

// Stands in for the dishes: records every request with its time and guids, stores the records
// a test gave it for the listed guids, and announces the end of each round as a fetch would.
class RecordingStarlink : public brevanto::StarlinkStats {
 public:
  struct Poll {
    int64_t at_ms;
    std::string guids;
    bool operator==(const Poll&) const = default;
  };

  void setStatsReadyDispatch(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id) override {
    calls.push_back("stats-ready " + std::to_string(id));
    StarlinkStats::setStatsReadyDispatch(thread, handler, id);
  }
  void setObstructionMapReadyDispatch(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id) override {
    calls.push_back("maps-ready " + std::to_string(id));
    StarlinkStats::setObstructionMapReadyDispatch(thread, handler, id);
  }
  void setDummyStats(bool enable, bool show_error) override {
    calls.push_back("dummy " + std::to_string(enable) + std::to_string(show_error));
    StarlinkStats::setDummyStats(enable, show_error);
  }
  void updateStats(const NetworkDataList& adapters) override {
    stats_polls.push_back({rtc::TimeMillis(), GuidsOf(adapters)});
    for (const NetworkData& adapter : adapters) {
      if (auto found = records.find(adapter.guid); found != records.end()) StoreStats(adapter.guid, found->second);
    }
    AnnounceStatsReady();
  }
  // Dishes with a record also have a map.
  void updateObstructionMaps(const NetworkDataList& adapters) override {
    map_polls.push_back({rtc::TimeMillis(), GuidsOf(adapters)});
    for (const NetworkData& adapter : adapters) {
      if (records.count(adapter.guid)) StoreMapNow(adapter.guid);
    }
    AnnounceObstructionMapsReady();
  }
  void StoreMapNow(const std::string& guid) {
    ObstructionMapCache map;
    map.captured_at_ms = rtc::TimeMillis();
    StoreObstructionMap(guid, std::move(map));
  }
  using StarlinkStats::StoreStats;
  bool performAction(const NetworkData& adapter, const std::string& action_id, const Json::Value&) override {
    calls.push_back("action " + adapter.guid + " " + action_id);
    return true;
  }

  std::map<std::string, Json::Value> records;
  std::vector<Poll> stats_polls;
  std::vector<Poll> map_polls;
  std::vector<std::string> calls;
};

class DishTest : public ManagerFixture {
 protected:
  // dish0 and dish1 reach a dish, eth0 does not; dish6 is an IPv6-only dish network.
  void SetUp() override {
    SetPolling(true);
    Make();
    manager().SetStarlinkStatsFactoryForTesting([this] {
      auto fake = std::make_unique<RecordingStarlink>();
      fake_ = fake.get();
      return fake;
    });
    source_.Set({{"dish0", "10.1.0.5", 24}, {"eth0", "10.0.0.5", 24}, {"dish1", "10.2.0.5", 24},
                 {"dish6", "2001:db8:6::5", 64}});
    start_ms_ = rtc::TimeMillis();
    Start();
    Json::Value lookup(Json::objectValue);
    int public_ip = 0;
    const auto add = [&](const char* address, const char* isp) {
      lookup[address]["publicIp"] = "203.0.113." + std::to_string(++public_ip);
      lookup[address]["isp"] = isp;
      lookup[address]["type"] = "Satellite";
      lookup[address]["countryCode"] = "US";
    };
    add("10.1.0.5", "SpaceX Starlink");
    add("10.0.0.5", "Fibre Co");
    add("10.2.0.5", "STARLINK");
    add("2001:db8:6::5", "starlink");
    manager().SetDynamicConnectionData(lookup);
    Due();
    Take();
  }
  void SetPolling(bool on) {
    Json::Value privacy = settings_.Get(keys::PRIVACY_SETTINGS.c_str());
    privacy[keys::ADVANCED_ISP_STATS_ENABLED] = on;
    settings_.Set(keys::PRIVACY_SETTINGS.c_str(), privacy);
  }
  // Runs the clock to `ms` after the start, stopping at every whole second so that each
  // message runs at its own time.
  void RunTo(int64_t ms) {
    for (int64_t now = rtc::TimeMillis() - start_ms_; now < ms; now = rtc::TimeMillis() - start_ms_) {
      Advance(std::min<int64_t>(1000 - now % 1000, ms - now));
    }
  }
  // The poll times relative to the start.
  std::vector<int64_t> Times(const std::vector<RecordingStarlink::Poll>& polls) const {
    std::vector<int64_t> times;
    for (const auto& poll : polls) times.push_back(poll.at_ms - start_ms_);
    return times;
  }
  Json::Value Report(bool with_maps = true) {
    Json::Value report(Json::arrayValue);
    manager().GetNetworksJson(report, false, with_maps);
    return report;
  }
  static const Json::Value& EntryOf(const Json::Value& report, const std::string& guid) {
    static const Json::Value kNone;
    for (const Json::Value& entry : report) {
      if (entry["guid"].asString() == guid) return entry;
    }
    return kNone;
  }

  RecordingStarlink* fake_ = nullptr;
  int64_t start_ms_ = 0;
};

TEST_F(DishTest, DishNetworksArePolledAndTheOthersCleared) {
  ASSERT_TRUE(manager().IsStarlinkInterface("dish6")) << "an IPv6 dish network";
  RunTo(1000);
  ASSERT_NE(fake_, nullptr) << "the first poll that finds a dish makes the producer";
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"stats-ready 9", "maps-ready 10"}));
  ASSERT_EQ(fake_->stats_polls.size(), 1u);
  EXPECT_EQ(fake_->stats_polls[0].guids, "dish0,dish1") << "IPv4 dish networks only";

  // A dish network at NEVER is not polled, and what it held is dropped with an announcement.
  fake_->records["dish1"] = Json::Value(Json::objectValue);
  fake_->StoreStats("dish6", Json::Value(Json::objectValue));
  manager().UpdateStarlinkStats();
  Due();
  ASSERT_TRUE(fake_->hasStatsForNetwork("dish1"));
  manager().SetNetworkPriority("dish1", brevanto::PRIORITY_NEVER);
  Take();
  log_.Clear();
  manager().UpdateStarlinkStats();
  EXPECT_EQ(fake_->stats_polls.back().guids, "dish0");
  EXPECT_FALSE(fake_->hasStatsForNetwork("dish1"));
  EXPECT_TRUE(log_.Contains("Clearing ISP stats for network dish1"));
  EXPECT_EQ(Take(), std::vector<std::string>{"stats"});
  EXPECT_TRUE(fake_->hasStatsForNetwork("dish6")) << "an IPv6 network is neither polled nor cleared";

  // Off, nothing is polled; the chain keeps running and the next poll after switching on polls.
  SetPolling(false);
  const size_t polls = fake_->stats_polls.size();
  RunTo(601000);
  EXPECT_EQ(fake_->stats_polls.size(), polls);
  SetPolling(true);
  RunTo(1201000);
  EXPECT_EQ(fake_->stats_polls.size(), polls + 1);
}

TEST_F(DishTest, NoDishNoProducer) {
  manager().SetNetworkPriority("dish0", brevanto::PRIORITY_NEVER);
  manager().SetNetworkPriority("dish1", brevanto::PRIORITY_NEVER);
  RunTo(12000);
  EXPECT_EQ(fake_, nullptr);
  EXPECT_TRUE(manager().GetStarlinkStats("dish0").isNull());
  EXPECT_EQ(manager().GetIspActions("dish0"), Json::Value(Json::arrayValue));
}

TEST_F(DishTest, OpeningTheStatisticsViewPollsSoonButNotTooOften) {
  RunTo(1000);  // first poll; the next one 10 minutes later
  ASSERT_NE(fake_, nullptr);
  manager().SetObstructionMapInterest();  // maps at once
  Due();
  RunTo(6000);
  manager().SetStatsUIActive(true);  // 5 s after the last poll: 10 s from now; maps 60 s after theirs
  Due();
  RunTo(16000);
  manager().SetStatsUIActive(false);
  RunTo(56000);
  manager().SetStatsUIActive(true);  // 25 s after the last poll: at once; maps no sooner than 10 s
  Due();
  RunTo(80000);

  // Every 15 s while the view is open, ten minutes once it closed.
  EXPECT_EQ(Times(fake_->stats_polls), (std::vector<int64_t>{1000, 16000, 31000, 56000, 71000}));
  EXPECT_EQ(Times(fake_->map_polls), (std::vector<int64_t>{1000, 66000}));
  EXPECT_EQ(log_.Count("Stats UI active state changed to: 1"), 2u);
  manager().SetStatsUIActive(true);
  EXPECT_EQ(log_.Count("Stats UI active state changed to: 1"), 2u) << "only a change is logged";
}

TEST_F(DishTest, FastPollRunsFiveSecondsThenReturnsToTheNormalDelay) {
  RunTo(2000);
  manager().SetIspStatsFastPoll(true);
  Due();
  EXPECT_TRUE(log_.Contains("ISP stats fast poll enabled, deadline: " + std::to_string(start_ms_ + 7000)));
  RunTo(700000);
  // Idle afterwards: ten minutes.
  EXPECT_EQ(Times(fake_->stats_polls), (std::vector<int64_t>{1000, 2000, 4000, 6000, 8000, 608000}));

  fake_->stats_polls.clear();
  manager().SetStatsUIActive(true);
  manager().SetIspStatsFastPoll(true);
  Due();
  RunTo(730000);
  // With the view open: every 15 s after the window.
  EXPECT_EQ(Times(fake_->stats_polls), (std::vector<int64_t>{700000, 702000, 704000, 706000, 721000}));

  fake_->stats_polls.clear();
  manager().SetIspStatsFastPoll(true);
  manager().SetIspStatsFastPoll(false);
  EXPECT_TRUE(log_.Contains("ISP stats fast poll disabled"));
  Due();
  RunTo(760000);
  EXPECT_EQ(Times(fake_->stats_polls), (std::vector<int64_t>{730000, 745000, 760000}));
}

TEST_F(DishTest, ObstructionMapsArePolledOnlyWithinTheInterestWindow) {
  RunTo(12000);
  EXPECT_TRUE(fake_->map_polls.empty()) << "no interest yet";
  manager().SetObstructionMapInterest();
  Due();
  EXPECT_TRUE(log_.Contains("Obstruction map interest active"));
  RunTo(60000);
  log_.Clear();
  manager().SetObstructionMapInterest();  // extends the window to 180 s, without a poll now
  Due();
  EXPECT_FALSE(log_.Contains("Obstruction map interest active"));
  RunTo(150000);
  EXPECT_TRUE(manager().IsObstructionMapInterestActive()) << "the first window ended at 132 s";
  RunTo(4000000);
  // 12 s, then every 30 minutes; the poll at 30 minutes comes after the window closed.
  EXPECT_EQ(Times(fake_->map_polls), (std::vector<int64_t>{12000}));
  EXPECT_FALSE(manager().IsObstructionMapInterestActive());
}

TEST_F(DishTest, ReadyStatisticsReachTheNetworkStatisticsWithFlatAlerts) {
  brevanto::NetworkStats::NetworkKey key;
  ASSERT_TRUE(manager().PopulateNetworkKeyForGuid("dish0", key));
  brevanto::NetworkStats* stats = manager().GetNetworkStatsManager();
  stats->RequestNetworkId(key);

  Json::Value record(Json::objectValue);
  record["latency_ms"] = 31.5;
  record["alerts"]["dish_is_heating"]["value"] = true;
  record["alerts"]["dish_is_heating"]["severity"] = 0;
  record["alerts"]["plain"] = false;
  fake_ = nullptr;
  RunTo(1000);
  ASSERT_NE(fake_, nullptr);
  fake_->records["dish0"] = record;
  manager().UpdateStarlinkStats();
  Take();
  Due();  // message 9
  EXPECT_EQ(Take(), std::vector<std::string>{"stats"});

  Json::Value flat = record;
  flat["alerts"]["dish_is_heating"] = true;
  EXPECT_FALSE(stats->UpdateIspStatsByGuid("dish0", flat)) << "what was stored is the flat form";
  EXPECT_EQ(manager().GetStarlinkStats("dish0"), record) << "the producer's record keeps its alert objects";

  manager().UpdateStarlinkStats();
  Due();
  EXPECT_TRUE(Take().empty()) << "the same statistics again change nothing";

  // Obstruction maps ready: announced as they are.
  manager().SetObstructionMapInterest();
  Due();
  EXPECT_EQ(Take(), std::vector<std::string>{"stats"});
}

TEST_F(DishTest, ActionsGoToTheProducerForDishNetworksOnly) {
  RunTo(1000);
  ASSERT_NE(fake_, nullptr);
  fake_->records["dish0"]["has_actuators"] = "HAS_ACTUATORS_YES";
  manager().UpdateStarlinkStats();
  SetPolling(false);  // actions do not depend on polling

  struct Case {
    const char* guid;
    std::vector<std::string> actions;
    bool performed;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"dish0", {"reboot", "stow", "unstow"}, true, nullptr},
      {"eth0", {}, false, "PerformIspAction: no producer for guid eth0 action_id=reboot"},
      {"gone", {}, false, "PerformIspAction: unknown guid gone action_id=reboot"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const Json::Value& action : manager().GetIspActions(c.guid)) ids.push_back(action["id"].asString());
    EXPECT_EQ(ids, c.actions) << c.guid;
    log_.Clear();
    EXPECT_EQ(manager().PerformIspAction(c.guid, "reboot", Json::Value()), c.performed) << c.guid;
    if (c.warning) {
      EXPECT_TRUE(log_.Contains(c.warning)) << c.guid;
    }
  }
  EXPECT_EQ(fake_->calls.back(), "action dish0 reboot");
}

TEST_F(DishTest, ReportCarriesDishStatisticsAndEachObstructionMapOnce) {
  RunTo(1000);
  ASSERT_NE(fake_, nullptr);
  fake_->records["dish0"]["latency_ms"] = 40;
  manager().UpdateStarlinkStats();
  manager().SetObstructionMapInterest();
  Due();

  struct Step {
    const char* name;
    std::function<void()> before;
    bool with_maps;
    bool map_expected;
  };
  const std::vector<Step> steps = {
      {"first report after the capture", [] {}, true, true},
      {"same capture", [] {}, true, false},
      {"report without maps", [&] { RunTo(5000); manager().UpdateStarlinkObstructionMaps(); }, false, false},
      {"the new capture", [] {}, true, true},
      {"renewed interest repeats it", [&] { manager().SetObstructionMapInterest(); }, true, true},
      {"window closed", [&] { RunTo(200000); fake_->StoreMapNow("dish0"); }, true, false},
  };
  for (const Step& step : steps) {
    step.before();
    const Json::Value report = Report(step.with_maps);
    const Json::Value& dish = EntryOf(report, "dish0");
    ASSERT_TRUE(dish.isObject()) << step.name;
    EXPECT_EQ(dish["isp_stats"]["latency_ms"].asInt(), 40) << step.name;
    EXPECT_EQ(dish.isMember("obstruction_map"), step.map_expected) << step.name;
    EXPECT_FALSE(EntryOf(report, "eth0").isMember("isp_stats")) << step.name;
    EXPECT_FALSE(EntryOf(report, "dish1").isMember("obstruction_map")) << step.name << ": no map held";
  }
}

// Dummy mode with the producer of this build.
class DummyDishTest : public ManagerFixture {};

TEST_F(DummyDishTest, MakesUpStatisticsForEveryIPv4NetworkWhenNoneIsADish) {
  Json::Value privacy(Json::objectValue);
  privacy[keys::ADVANCED_ISP_STATS_ENABLED] = true;
  settings_.Set(keys::PRIVACY_SETTINGS.c_str(), privacy);
  Json::Value connection(Json::objectValue);
  connection[keys::ENABLE_AUTOMATIC_CONNECTION_PRIORITY] = true;
  settings_.Set(keys::CONNECTION_SETTINGS.c_str(), connection);
  Make();
  Adopt({Network("eth0", "10.0.0.5", rtc::ADAPTER_TYPE_ETHERNET), Network("wlan0", "10.0.1.5", rtc::ADAPTER_TYPE_WIFI),
         Network("eth6", "2001:db8:6::5", rtc::ADAPTER_TYPE_ETHERNET, 64)});

  manager().SetDummyStarlink(true, true);
  EXPECT_TRUE(manager().GetStarlinkStats("eth0").isObject());
  EXPECT_TRUE(manager().GetStarlinkStats("wlan0").isObject());
  EXPECT_TRUE(manager().GetStarlinkStats("eth6").isNull());
  EXPECT_TRUE(manager().GetStarlinkObstructionMap("eth0").isNull()) << "no interest in maps";
  // The troubled made-up dish demotes an automatic network.
  EXPECT_EQ(manager().GetNetworkPriority("wlan0", true), brevanto::PRIORITY_BACKUP);

  manager().SetObstructionMapInterest();
  manager().SetDummyStarlink(true, false);
  EXPECT_TRUE(manager().GetStarlinkObstructionMap("eth0").isObject());
  EXPECT_EQ(manager().GetNetworkPriority("wlan0", true), brevanto::PRIORITY_ALWAYS);
  // Made-up dishes are not dish networks: they offer no actions.
  EXPECT_EQ(manager().GetIspActions("eth0"), Json::Value(Json::arrayValue));

  manager().SetDummyStarlink(false, false);
  EXPECT_TRUE(manager().GetStarlinkStats("eth0").isNull());
}

}  // namespace
}  // namespace brevanto_test
