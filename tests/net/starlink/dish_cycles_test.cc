// The dish monitor's polling cycles on the fake clock, with scripted dishes in place of the
// link: back-off, the configuration window, the store swap, requests and announcements.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/starlink/starlink_stats.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace brevanto {
namespace {

using brevanto_test::WaitUntil;

constexpr uint32_t kStatsReady = 9;
constexpr uint32_t kMapsReady = 10;
constexpr uint32_t kGate = 99;

NetworkDataList DishList(const std::vector<std::string>& guids) {
  NetworkDataList list;
  for (const std::string& guid : guids) {
    NetworkData data;
    data.guid = guid;
    list.push_back(data);
  }
  return list;
}

// Dishes that answer as the test says, and record which polls were made when.
class ScriptedDishes : public StarlinkStats {
 public:
  using StarlinkStats::failureInfoFor;
  using StarlinkStats::StoreObstructionMap;
  using StarlinkStats::StoreStats;
  rtc::Thread* DishThread() const { return dishThread(); }

  void SetStatus(const std::string& guid, bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ok_[guid] = ok;
  }
  void SetSchedule(bool ok, DishConfigCache schedule) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ok_ = ok;
    schedule_ = schedule;
  }
  // Status polls of `guid` wait until Release.
  void HoldStatus(const std::string& guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = guid;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  size_t StatusPolls(const std::string& guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_polls_[guid];
  }
  size_t ConfigPolls(const std::string& guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_polls_[guid];
  }
  bool Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  // Map polls of `guid` succeed with a 1x1 map whose cell is `cell`, or fail.
  void SetMap(const std::string& guid, bool ok, float cell = 0.5f) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_ok_[guid] = ok;
    map_cell_[guid] = cell;
  }
  size_t MapPolls(const std::string& guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_polls_[guid];
  }

 protected:
  bool fetchStatsFromNetwork(const NetworkData& adapter, Json::Value& record) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++status_polls_[adapter.guid];
    waiting_ = held_ == adapter.guid;
    changed_.wait(lock, [&] { return held_ != adapter.guid; });
    waiting_ = false;
    if (!status_ok_[adapter.guid]) return false;
    record["dish_state"] = "CONNECTED";
    record["poll"] = Json::UInt64(status_polls_[adapter.guid]);
    return true;
  }
  bool fetchDishConfigFromNetwork(const NetworkData& adapter, DishConfigCache& config) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++config_polls_[adapter.guid];
    if (!config_ok_) return false;
    config.enabled = schedule_.enabled;
    config.start_minutes = schedule_.start_minutes;
    config.duration_minutes = schedule_.duration_minutes;
    config.valid = true;
    return true;
  }
  bool fetchObstructionMapFromNetwork(const NetworkData& adapter, ObstructionMapCache& map) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++map_polls_[adapter.guid];
    if (!map_ok_[adapter.guid]) return false;
    map.snr = {map_cell_[adapter.guid]};
    map.num_rows = 1;
    map.num_cols = 1;
    map.reference_frame = "earth";
    map.max_theta_deg = 70.0f;
    return true;
  }

 private:
  std::map<std::string, bool> map_ok_;
  std::map<std::string, float> map_cell_;
  std::map<std::string, size_t> map_polls_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, bool> status_ok_;
  std::map<std::string, size_t> status_polls_;
  std::map<std::string, size_t> config_polls_;
  bool config_ok_ = true;
  DishConfigCache schedule_;
  std::string held_;
  bool waiting_ = false;
};

// The owner's thread: records the announcements it handles; a gate message holds it busy.
class Owner : public rtc::MessageHandler {
 public:
  Owner() : thread_(rtc::Thread::Create()) { thread_->Start(); }
  ~Owner() override {
    OpenGate();
    thread_->Stop();
  }
  void OnMessage(rtc::Message* msg) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (msg->message_id == kGate) {
      gate_closed_ = true;
      changed_.wait(lock, [&] { return !gate_closed_; });
      return;
    }
    received_.push_back(msg->message_id);
  }
  void CloseGate() {
    thread_->Post(RTC_FROM_HERE, this, kGate);
    WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return gate_closed_;
    });
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_closed_ = false;
    changed_.notify_all();
  }
  size_t Count(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count(received_.begin(), received_.end(), id);
  }
  rtc::Thread* thread() { return thread_.get(); }

 private:
  std::unique_ptr<rtc::Thread> thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> received_;
  bool gate_closed_ = false;
};

class DishCyclesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dishes_ = std::make_unique<ScriptedDishes>();
    dishes_->setStatsReadyDispatch(owner_.thread(), &owner_, kStatsReady);
    dishes_->setObstructionMapReadyDispatch(owner_.thread(), &owner_, kMapsReady);
  }
  void TearDown() override { dishes_.reset(); }

  // One stats cycle, to its announcement.
  void Cycle(const std::vector<std::string>& guids) {
    const size_t before = owner_.Count(kStatsReady);
    dishes_->updateStats(DishList(guids));
    ASSERT_TRUE(WaitUntil([&] { return owner_.Count(kStatsReady) > before; })) << "no announcement";
  }
  // One obstruction-map cycle, to its announcement.
  void MapCycle(const std::vector<std::string>& guids) {
    const size_t before = owner_.Count(kMapsReady);
    dishes_->updateObstructionMaps(DishList(guids));
    ASSERT_TRUE(WaitUntil([&] { return owner_.Count(kMapsReady) > before; })) << "no announcement";
  }

  rtc::ScopedFakeClock clock_;
  brevanto_test::LogCapture log_{rtc::LS_INFO};
  Owner owner_;
  std::unique_ptr<ScriptedDishes> dishes_;
};

TEST_F(DishCyclesTest, TwoFailuresPauseTheDishToOneProbeAMinute) {
  dishes_->SetStatus("dish0", false);
  struct Step {
    int64_t advance_ms;
    size_t polls;  // status polls of dish0 so far
  };
  // Failures at 0 and 1000; probes at 61000 (logged) and 121000 (not logged).
  for (const Step& s : std::vector<Step>{{0, 1}, {1000, 2}, {1000, 2}, {58999, 2}, {1, 3}, {59999, 3}, {1, 4}}) {
    clock_.AdvanceTimeMillis(s.advance_ms);
    Cycle({"dish0"});
    EXPECT_EQ(dishes_->StatusPolls("dish0"), s.polls) << "after +" << s.advance_ms;
  }
  EXPECT_EQ(log_.Count("Probing Starlink network dish0 after 2 consecutive failures (paused-retry every 60s)"), 1u);
  EXPECT_EQ(log_.Count("Failed to fetch Starlink stats for network dish0 (failure 4)"), 1u);
  EXPECT_FALSE(dishes_->hasStatsForNetwork("dish0"));

  // Resetting the back-off polls it in the next cycle; a success returns it to every cycle.
  dishes_->resetNetworkFailureInfo("dish0");
  EXPECT_EQ(log_.Count("Resetting Starlink failure info for network dish0"), 1u);
  dishes_->SetStatus("dish0", true);
  Cycle({"dish0"});
  Cycle({"dish0"});
  EXPECT_EQ(dishes_->StatusPolls("dish0"), 6u);
  EXPECT_TRUE(dishes_->hasStatsForNetwork("dish0"));
  dishes_->resetNetworkFailureInfo("unknown");
  EXPECT_EQ(log_.Count("Resetting Starlink failure info"), 1u);
}

TEST_F(DishCyclesTest, ConfigurationAtMostOncePerWindowAndAFailedPollUsesIt) {
  dishes_->SetStatus("dish0", true);
  struct Step {
    int64_t advance_ms;
    bool status_ok;
    size_t config_polls;
  };
  for (const Step& s : std::vector<Step>{{0, true, 1},
                                         {299999, true, 1},
                                         {1, true, 2},
                                         {300000, false, 2},  // window open, status failed: used up
                                         {299999, true, 2},
                                         {1, true, 3}}) {
    clock_.AdvanceTimeMillis(s.advance_ms);
    dishes_->SetStatus("dish0", s.status_ok);
    Cycle({"dish0"});
    EXPECT_EQ(dishes_->ConfigPolls("dish0"), s.config_polls) << "after +" << s.advance_ms;
  }
}

TEST_F(DishCyclesTest, SleepScheduleKeysFollowTheCachedConfiguration) {
  dishes_->SetStatus("dish0", true);
  struct Case {
    bool config_ok;
    bool enabled;
    bool has_enabled, has_minutes;
  };
  StarlinkStats::DishConfigCache schedule;
  schedule.start_minutes = 120;
  schedule.duration_minutes = 60;
  for (const Case& c : std::vector<Case>{{false, true, false, false}, {true, false, true, false}, {true, true, true, true}}) {
    schedule.enabled = c.enabled;
    dishes_->SetSchedule(c.config_ok, schedule);
    dishes_->clearStatsForNetwork("dish0");  // forgets the cached configuration too
    Cycle({"dish0"});
    const Json::Value record = dishes_->getStatsForNetwork("dish0");
    EXPECT_EQ(record.isMember("sleep_schedule_enabled"), c.has_enabled) << c.config_ok << c.enabled;
    if (c.has_enabled) {
      EXPECT_EQ(record["sleep_schedule_enabled"].asBool(), c.enabled);
    }
    EXPECT_EQ(record.isMember("sleep_schedule_start_minutes"), c.has_minutes);
    EXPECT_EQ(record.isMember("sleep_schedule_duration_minutes"), c.has_minutes);
    if (c.has_minutes) {
      EXPECT_EQ(record["sleep_schedule_start_minutes"].asUInt(), 120u);
      EXPECT_EQ(record["sleep_schedule_duration_minutes"].asUInt(), 60u);
    }
  }
}

TEST_F(DishCyclesTest, StoreIsSwappedWholeAndReadersNeverWait) {
  dishes_->SetStatus("dish0", true);
  dishes_->SetStatus("dish1", true);
  Cycle({"dish0", "dish1"});
  const Json::Value first = dishes_->getStatsForNetwork("dish1");
  ASSERT_EQ(first["type"].asString(), "starlink");

  // While dish1's poll hangs, the previous cycle's records stay readable, dish0's old one too,
  // and a second request is refused.
  dishes_->HoldStatus("dish1");
  dishes_->updateStats(DishList({"dish0", "dish1"}));
  ASSERT_TRUE(WaitUntil([&] { return dishes_->Waiting(); }));
  EXPECT_EQ(dishes_->getStatsForNetwork("dish1"), first);
  EXPECT_EQ(dishes_->getStatsForNetwork("dish0")["poll"].asUInt(), 1u);
  dishes_->updateStats(DishList({"dish0"}));
  EXPECT_EQ(log_.Count("Starlink stats fetch already in progress"), 1u);
  const size_t before = owner_.Count(kStatsReady);
  dishes_->SetStatus("dish1", false);
  dishes_->Release();
  ASSERT_TRUE(WaitUntil([&] { return owner_.Count(kStatsReady) > before; }));
  EXPECT_EQ(dishes_->getStatsForNetwork("dish0")["poll"].asUInt(), 2u);
  EXPECT_FALSE(dishes_->hasStatsForNetwork("dish1")) << "a failed poll leaves no record";

  // Adapters no longer listed lose their record; an empty list empties the store.
  dishes_->SetStatus("dish1", true);
  Cycle({"dish1"});
  EXPECT_FALSE(dishes_->hasStatsForNetwork("dish0"));
  EXPECT_TRUE(dishes_->hasStatsForNetwork("dish1"));
  Cycle({});
  EXPECT_FALSE(dishes_->hasStatsForNetwork("dish1"));
}

TEST_F(DishCyclesTest, TwoEarlyRequestsRunBackToBackWithOneAnnouncementPending) {
  dishes_->SetStatus("dish0", true);
  Cycle({});
  const size_t announced = owner_.Count(kStatsReady);
  // The dish thread is busy, so both requests come before the first cycle starts: the cycle
  // raises its flag itself, and neither request is refused.
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = true;
  dishes_->DishThread()->PostTask([&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !busy; });
  });
  owner_.CloseGate();
  dishes_->updateStats(DishList({"dish0"}));
  dishes_->updateStats(DishList({"dish0"}));
  dishes_->updateObstructionMaps(DishList({}));
  // Tasks run in order, so once this one ran, every cycle before it has announced.
  std::atomic<bool> reached{false};
  dishes_->DishThread()->PostTask([&] { reached = true; });
  {
    std::lock_guard<std::mutex> lock(mutex);
    busy = false;
    changed.notify_all();
  }
  ASSERT_TRUE(WaitUntil([&] { return reached.load(); }));
  owner_.OpenGate();
  ASSERT_TRUE(WaitUntil([&] { return owner_.Count(kMapsReady) == 1; }));
  EXPECT_EQ(dishes_->StatusPolls("dish0"), 2u);
  EXPECT_FALSE(log_.Contains("Starlink stats fetch already in progress"));
  EXPECT_EQ(owner_.Count(kStatsReady), announced + 1) << "the owner was busy: one announcement waited";
}

TEST_F(DishCyclesTest, EmptyListsStillAnnounce) {
  Cycle({});
  dishes_->updateObstructionMaps(DishList({}));
  ASSERT_TRUE(WaitUntil([&] { return owner_.Count(kMapsReady) == 1; }));
  EXPECT_TRUE(log_.Contains("StarlinkStats::updateStats called for 0 networks"));
  EXPECT_TRUE(log_.Contains("StarlinkStats::updateObstructionMaps for 0 networks"));
}

TEST_F(DishCyclesTest, MapResetAlertDropsTheCachedMapEvenWhenTheRequestIsRefused) {
  Json::Value record(Json::objectValue);
  record["type"] = "starlink";
  record["alerts"]["obstruction_map_reset"]["value"] = true;
  dishes_->StoreStats("dish0", record);
  record["alerts"]["obstruction_map_reset"]["value"] = false;
  dishes_->StoreStats("dish1", record);
  StarlinkStats::ObstructionMapCache map;
  map.captured_at_ms = rtc::TimeMillis();
  dishes_->StoreObstructionMap("dish0", map);
  dishes_->StoreObstructionMap("dish1", map);

  // A map cycle that has not started yet keeps the flag up.
  owner_.CloseGate();
  dishes_->SetStatus("dish2", true);
  dishes_->HoldStatus("dish2");
  dishes_->updateStats(DishList({"dish2"}));
  ASSERT_TRUE(WaitUntil([&] { return dishes_->Waiting(); }));
  dishes_->updateObstructionMaps(DishList({"dish9"}));
  dishes_->updateObstructionMaps(DishList({"dish0", "dish1"}));
  EXPECT_EQ(log_.Count("Starlink obstruction-map fetch already in progress"), 1u);
  EXPECT_EQ(log_.Count("Dish reported obstruction_map_reset, dropping cached map for dish0"), 1u);
  EXPECT_TRUE(dishes_->getObstructionMapForNetwork("dish0").isNull());
  EXPECT_FALSE(dishes_->getObstructionMapForNetwork("dish1").isNull());
  dishes_->Release();
  owner_.OpenGate();
  ASSERT_TRUE(WaitUntil([&] { return owner_.Count(kMapsReady) == 1; }));
}

TEST_F(DishCyclesTest, StoredMapTakesTheDirectionFromTheRecordAndAgesOnTheClock) {
  dishes_->SetStatus("dish0", true);
  dishes_->SetMap("dish0", true, 0.25f);
  dishes_->SetMap("dish1", true);
  Json::Value record(Json::objectValue);
  record["boresight_azimuth_deg"] = 35.5;
  record["boresight_elevation_deg"] = 58.25;
  dishes_->StoreStats("dish0", record);

  clock_.AdvanceTimeMillis(1000);
  const int64_t captured = rtc::TimeMillis();
  MapCycle({"dish0", "dish1"});
  clock_.AdvanceTimeMillis(5000);
  struct Case {
    const char* guid;
    double az, el;
  };
  for (const Case& c : std::vector<Case>{{"dish0", 35.5, 58.25}, {"dish1", 0, 0}}) {
    const Json::Value map = dishes_->getObstructionMapForNetwork(c.guid);
    ASSERT_TRUE(map.isObject()) << c.guid;
    EXPECT_EQ(map["captured_az_deg"].asDouble(), c.az) << c.guid;
    EXPECT_EQ(map["captured_el_deg"].asDouble(), c.el) << c.guid;
    EXPECT_EQ(map["captured_at_ms"].asInt64(), captured) << c.guid;
    EXPECT_EQ(map["age_ms"].asInt64(), 5000) << c.guid;
    EXPECT_EQ(map["num_rows"].asUInt(), 1u);
    EXPECT_EQ(map["reference_frame"].asString(), "earth");
    EXPECT_EQ(map["max_theta_deg"].asDouble(), 70.0);
  }
  Json::Value cells(Json::arrayValue);
  cells.append(0.25);
  EXPECT_EQ(dishes_->getObstructionMapForNetwork("dish0")["snr"], cells);
  int64_t capture_time = 0;
  EXPECT_TRUE(dishes_->getObstructionMapCaptureTime("dish0", &capture_time));
  EXPECT_EQ(capture_time, captured);
  EXPECT_FALSE(dishes_->getObstructionMapCaptureTime("dish9", &capture_time));
  EXPECT_TRUE(dishes_->getObstructionMapForNetwork("dish9").isNull()) << "no map: null, not an empty object";

  // Reading again later: the same capture, an older age.
  clock_.AdvanceTimeMillis(5000);
  EXPECT_EQ(dishes_->getObstructionMapForNetwork("dish0")["captured_at_ms"].asInt64(), captured);
  EXPECT_EQ(dishes_->getObstructionMapForNetwork("dish0")["age_ms"].asInt64(), 10000);

  // The next request's reset check only reads the record.
  MapCycle({"dish0"});
  EXPECT_EQ(dishes_->getStatsForNetwork("dish0"), record);

  dishes_->clearObstructionMapForNetwork("dish0");
  dishes_->clearObstructionMapForNetwork("dish0");
  EXPECT_EQ(log_.Count("Clearing cached obstruction map for network dish0"), 1u);
  EXPECT_TRUE(dishes_->getObstructionMapForNetwork("dish0").isNull());
  EXPECT_TRUE(dishes_->getObstructionMapForNetwork("dish1").isObject());
}

TEST_F(DishCyclesTest, FailedMapFetchesKeepTheMapAndBackOffAtTwo) {
  dishes_->SetMap("dish0", true, 0.75f);
  MapCycle({"dish0"});
  const int64_t captured = dishes_->getObstructionMapForNetwork("dish0")["captured_at_ms"].asInt64();
  dishes_->SetMap("dish0", false);
  struct Step {
    int64_t advance_ms;
    size_t polls;     // map polls of dish0 so far
    int32_t failures; // consecutive_map_failures
  };
  // Failures at +1000 and +2000; then one fetch a minute after the last attempt.
  for (const Step& s : std::vector<Step>{{1000, 2, 1}, {1000, 3, 2}, {1000, 3, 2}, {58999, 3, 2}, {1, 4, 3}}) {
    clock_.AdvanceTimeMillis(s.advance_ms);
    MapCycle({"dish0"});
    EXPECT_EQ(dishes_->MapPolls("dish0"), s.polls) << "after +" << s.advance_ms;
    EXPECT_EQ(dishes_->failureInfoFor("dish0").consecutive_map_failures, s.failures) << "after +" << s.advance_ms;
    const Json::Value map = dishes_->getObstructionMapForNetwork("dish0");
    EXPECT_EQ(map["captured_at_ms"].asInt64(), captured) << "the previous map stays";
    EXPECT_EQ(map["snr"][0].asDouble(), 0.75);
  }
  // A success ends the back-off.
  dishes_->SetMap("dish0", true, 0.5f);
  clock_.AdvanceTimeMillis(60000);
  MapCycle({"dish0"});
  MapCycle({"dish0"});
  EXPECT_EQ(dishes_->MapPolls("dish0"), 6u);
  EXPECT_EQ(dishes_->failureInfoFor("dish0").consecutive_map_failures, 0);

  // Two failed status polls pause the map fetches as well, though they succeed.
  dishes_->SetStatus("dish1", false);
  dishes_->SetMap("dish1", true);
  Cycle({"dish1"});
  Cycle({"dish1"});
  MapCycle({"dish1"});
  MapCycle({"dish1"});
  EXPECT_EQ(dishes_->MapPolls("dish1"), 1u);
  clock_.AdvanceTimeMillis(60000);
  MapCycle({"dish1"});
  EXPECT_EQ(dishes_->MapPolls("dish1"), 2u);
}

TEST_F(DishCyclesTest, LeavingDummyModeForgetsTheBackOff) {
  dishes_->SetStatus("dish0", false);
  Cycle({"dish0"});
  Cycle({"dish0"});
  ASSERT_FALSE(dishes_->shouldPollInterface("dish0", rtc::TimeMillis()));
  dishes_->setDummyStats(true, false);
  dishes_->updateObstructionMaps(DishList({"dish0"}));
  dishes_->setDummyStats(false, false);
  EXPECT_TRUE(dishes_->shouldPollInterface("dish0", rtc::TimeMillis()));
  EXPECT_EQ(dishes_->failureInfoFor("dish0").consecutive_failures, 0);
  EXPECT_EQ(dishes_->getObstructionMapForNetwork("dish0")["num_rows"].asUInt(), 60u) << "made-up maps stay";
}

TEST_F(DishCyclesTest, ActionsAreRefusedUntilTheDishThreadExists) {
  const NetworkData adapter = DishList({"dish0"}).front();
  // Made-up data never creates the thread.
  dishes_->setDummyStats(true, false);
  dishes_->updateStats(DishList({"dish0"}));
  EXPECT_FALSE(dishes_->performAction(adapter, "reboot", Json::Value()));
  EXPECT_EQ(log_.Count("Starlink stats_thread_ not initialized; cannot perform 'reboot' on dish0"), 1u);
  dishes_->setDummyStats(false, false);
  Cycle({});
  // Checks still come first; the action then runs on the dish thread and fails at once: the
  // adapter names no interface, so no socket is made.
  EXPECT_FALSE(dishes_->performAction(adapter, "Reboot", Json::Value()));
  EXPECT_EQ(log_.Count("Unknown Starlink action_id: Reboot"), 1u);
  EXPECT_TRUE(dishes_->performAction(adapter, "reboot", Json::Value()));
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Starlink action 'reboot' on dish0 => failed"); },
                        std::chrono::seconds(20)));
  EXPECT_EQ(log_.Count("stats_thread_ not initialized"), 1u);
}

}  // namespace
}  // namespace brevanto
