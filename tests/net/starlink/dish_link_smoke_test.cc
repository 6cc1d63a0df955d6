// The dish link against the fake dish in network namespaces of the test's own: the requests
// on the wire, the answers and how each kind of link failure ends, destruction while a dish
// hangs, the checks of an obstruction map, and the user's actions as the dish receives them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/completion_queue.h>

#include <cmath>
#include <limits>

#include "dish/fake_dish.h"
#include "net/starlink/dish_api.pb.h"
#include "net/starlink/starlink_stats.h"
#include "rtc_base/thread.h"
#include "support/log_capture.h"
#include "support/netns_harness.h"
#include "support/wait_until.h"

namespace brevanto {
namespace {

namespace dish = SpaceX::API::Device;
using brevanto_test::FakeDish;
using brevanto_test::WaitUntil;

constexpr char kPath[] = "/SpaceX.API.Device.Device/Handle";

// A monitor whose status polls also report what the polling call itself gave.
class ProbedMonitor : public StarlinkStats {
 public:
  struct Poll {
    int rpc_result = -1;  // with raw polls
    bool ok = false;
    Json::Value record;
  };
  explicit ProbedMonitor(bool raw) : raw_(raw) {}
  std::vector<Poll> polls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
  }

 protected:
  bool fetchStatsFromNetwork(const NetworkData& adapter, Json::Value& record) override {
    Poll poll;
    if (raw_) {
      dish::Response response;
      poll.rpc_result = dispatchDishRpc(
          adapter, "stats", [](dish::Request& request) { request.mutable_get_status(); }, response);
      poll.ok = poll.rpc_result != kRpcFailed;
    } else {
      poll.ok = StarlinkStats::fetchStatsFromNetwork(adapter, record);
    }
    poll.record = record;
    std::lock_guard<std::mutex> lock(mutex_);
    polls_.push_back(poll);
    return poll.ok;
  }

 private:
  const bool raw_;
  std::mutex mutex_;
  std::vector<Poll> polls_;
};

// Counts the ends of cycles announced to it, on a thread of its own.
class CycleEnds : public rtc::MessageHandler {
 public:
  CycleEnds() : thread_(rtc::Thread::Create()) { thread_->Start(); }
  ~CycleEnds() override { thread_->Stop(); }
  void OnMessage(rtc::Message* msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_[msg->message_id];
  }
  size_t Count(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_[id];
  }
  void Attach(StarlinkStats& monitor) {
    monitor.setStatsReadyDispatch(thread_.get(), this, kStats);
    monitor.setObstructionMapReadyDispatch(thread_.get(), this, kMaps);
  }
  static constexpr uint32_t kStats = 9;
  static constexpr uint32_t kMaps = 10;

 private:
  std::unique_ptr<rtc::Thread> thread_;
  std::mutex mutex_;
  std::map<uint32_t, size_t> count_;
};

// A monitor whose failure records the test can read.
class InspectedMonitor : public StarlinkStats {
 public:
  using StarlinkStats::failureInfoFor;
};

class DishLinkSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    client_ = harness_.AddNamespace("client");
    dish_ns_ = harness_.AddNamespace("dish");
    ASSERT_FALSE(client_.empty() || dish_ns_.empty()) << harness_.error();
    ASSERT_TRUE(harness_.AddVeth(client_, "c0", dish_ns_, "d0")) << harness_.error();
    ASSERT_TRUE(harness_.AddAddress(client_, "c0", "192.168.100.2/24")) << harness_.error();
    ASSERT_TRUE(harness_.AddAddress(dish_ns_, "d0", std::string(kDishAddress) + "/24")) << harness_.error();
    adapter_.guid = "dish0";
    adapter_.description = "c0";
    adapter_.ip = rtc::IPAddress(0xC0A86402);  // 192.168.100.2
  }
  void TearDown() override { fake_.Stop(); }

  void StartDish() {
    bool started = false;
    ASSERT_TRUE(brevanto_test::RunInNamespace(dish_ns_, [&] {
      started = fake_.Start(std::string(kDishAddress) + ":" + std::to_string(kDishPort));
    }));
    ASSERT_TRUE(started);
  }

  // One stats cycle over `adapters`, asked for from the client namespace, to its last poll.
  void Poll(StarlinkStats& monitor, const NetworkDataList& adapters, const std::function<size_t()>& polls) {
    const size_t before = polls();
    ASSERT_TRUE(brevanto_test::RunInNamespace(client_, [&] { monitor.updateStats(adapters); }));
    ASSERT_TRUE(WaitUntil([&] { return polls() >= before + adapters.size(); }, std::chrono::seconds(20)));
  }
  // One cycle of `monitor` over the test's adapter, asked for from the client namespace (where
  // the first request makes the dish thread), to its announcement.
  void RunCycle(StarlinkStats& monitor, CycleEnds& ends, uint32_t id) {
    const size_t before = ends.Count(id);
    ASSERT_TRUE(brevanto_test::RunInNamespace(client_, [&] {
      if (id == CycleEnds::kStats) {
        monitor.updateStats(NetworkDataList{adapter_});
      } else {
        monitor.updateObstructionMaps(NetworkDataList{adapter_});
      }
    }));
    ASSERT_TRUE(WaitUntil([&] { return ends.Count(id) > before; }, std::chrono::seconds(30)));
  }
  size_t Received(int choice) {
    size_t count = 0;
    for (const FakeDish::Received& request : fake_.received()) count += request.choice == choice ? 1 : 0;
    return count;
  }
  ProbedMonitor::Poll PollOnce(ProbedMonitor& monitor) {
    Poll(monitor, NetworkDataList{adapter_}, [&] { return monitor.polls().size(); });
    return monitor.polls().empty() ? ProbedMonitor::Poll() : monitor.polls().back();
  }

  brevanto_test::NetnsHarness harness_;
  std::string client_;
  std::string dish_ns_;
  FakeDish fake_;
  NetworkData adapter_;
};

dish::Response StatusWithApi(uint64_t version) {
  dish::Response response;
  response.set_api_version(version);
  response.mutable_dish_get_status()->set_latency_ms(31.5f);
  response.mutable_dish_get_status()->add_connected_routers("router-1");
  return response;
}

TEST_F(DishLinkSmokeTest, StatusAndConfigurationOverTheAdapter) {
  StartDish();
  fake_.Script(dish::Request::kGetStatus, FakeDish::Answer(StatusWithApi(35).SerializeAsString()));
  dish::Response config;
  config.set_api_version(35);
  config.mutable_dish_get_config()->mutable_dish_config()->set_power_save_enabled(true);
  config.mutable_dish_get_config()->mutable_dish_config()->set_power_save_start_minutes(90);
  config.mutable_dish_get_config()->mutable_dish_config()->set_power_save_duration_minutes(30);
  fake_.Script(dish::Request::kDishGetConfig, FakeDish::Answer(config.SerializeAsString()));

  ProbedMonitor monitor(false);
  const ProbedMonitor::Poll poll = PollOnce(monitor);
  ASSERT_TRUE(poll.ok);
  ASSERT_TRUE(WaitUntil([&] { return monitor.hasStatsForNetwork("dish0"); }));
  const Json::Value record = monitor.getStatsForNetwork("dish0");
  EXPECT_EQ(record["type"].asString(), "starlink");
  EXPECT_EQ(record["latency_ms"].asDouble(), 31.5);
  EXPECT_EQ(record["connected_routers"][0].asString(), "router-1");
  EXPECT_TRUE(record["sleep_schedule_enabled"].asBool());
  EXPECT_EQ(record["sleep_schedule_start_minutes"].asUInt(), 90u);
  EXPECT_EQ(record["sleep_schedule_duration_minutes"].asUInt(), 30u);

  // Exactly the two requests, uncompressed, with id 1 and an empty choice each.
  const std::vector<FakeDish::Received> received = fake_.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, kPath);
  EXPECT_FALSE(received[0].compressed);
  EXPECT_EQ(received[0].bytes, std::string("\x08\x01\xe2\x3e\x00", 5));
  EXPECT_EQ(received[1].path, kPath);
  EXPECT_FALSE(received[1].compressed);
  EXPECT_EQ(received[1].bytes, std::string("\x08\x01\xda\x7d\x00", 5));
}

TEST_F(DishLinkSmokeTest, EachLinkFailureEndsThePollWithItsLine) {
  // An answer whose device id is not UTF-8 does not decode.
  const std::string undecodable("\x18\x23\xa2\x7d\x05\x0a\x03\x0a\x01\xff", 10);
  dish::Response config_answer;
  config_answer.set_api_version(35);
  config_answer.mutable_dish_get_config();
  struct Case {
    const char* name;
    bool dish_up;
    bool blackhole;
    FakeDish::Reply reply;
    int rpc_result;
    std::vector<std::string> lines;  // each once
  };
  const std::vector<Case> cases = {
      // The refusal comes after the connect was under way, so the call on it fails.
      {"refused", false, false, {}, 0, {"Failed to fetch stats from dish0: ", "(code: 14)"}},
      {"blackholed", false, true, {}, 0,
       {"Failed to connect socket to 192.168.100.1:9200 within timeout", "Failed to get socket for stats on dish0"}},
      {"status error", true, false, FakeDish::Error(8, "dish busy"), 0,
       {"Failed to fetch stats from dish0: dish busy (code: 8)"}},
      {"undecodable", true, false, FakeDish::Answer(undecodable), 0, {"No response to stats from dish0: res 1 ok 0 tag 1"}},
      {"old api", true, false, FakeDish::Answer(StatusWithApi(34).SerializeAsString()), 1,
       {"Starlink API version 34 is below minimum 35 — skipping stats parse"}},
      {"no api version", true, false, FakeDish::Answer(StatusWithApi(0).SerializeAsString()), 1,
       {"Starlink API version 0 is below minimum 35 — skipping stats parse"}},
      {"wrong choice", true, false, FakeDish::Answer(config_answer.SerializeAsString()), 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Stop();
    if (c.dish_up) {
      StartDish();
      fake_.Script(dish::Request::kGetStatus, c.reply);
    }
    if (c.blackhole) {
      // Frames to the dish go to a hardware address that no one has.
      ASSERT_TRUE(harness_.Ip(client_, "neigh replace 192.168.100.1 lladdr 02:00:00:00:00:99 dev c0 nud permanent"));
    }
    brevanto_test::LogCapture log(rtc::LS_INFO);
    ProbedMonitor monitor(true);
    const ProbedMonitor::Poll poll = PollOnce(monitor);
    EXPECT_EQ(poll.rpc_result, c.rpc_result);
    for (const std::string& line : c.lines) EXPECT_EQ(log.Count(line), 1u) << line << "\n" << log.Text();
    if (c.blackhole) {
      ASSERT_TRUE(harness_.Ip(client_, "neigh del 192.168.100.1 dev c0"));
    }
  }
}

TEST_F(DishLinkSmokeTest, AnswerOfAnotherKindIsAFailedPoll) {
  StartDish();
  dish::Response config_answer;
  config_answer.set_api_version(35);
  config_answer.mutable_dish_get_config();
  fake_.Script(dish::Request::kGetStatus, FakeDish::Answer(config_answer.SerializeAsString()));
  brevanto_test::LogCapture log(rtc::LS_INFO);
  ProbedMonitor monitor(false);
  EXPECT_FALSE(PollOnce(monitor).ok);
  EXPECT_EQ(log.Count("Response has no dish_get_status field"), 1u);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Failed to fetch Starlink stats for network dish0 (failure 1)"); }));
}

// A dish that takes the call and never answers costs the poll's deadline, not the thread.
TEST_F(DishLinkSmokeTest, HangingDishEndsAtThePollDeadline) {
  StartDish();
  fake_.Script(dish::Request::kGetStatus, FakeDish::Hang());
  brevanto_test::LogCapture log(rtc::LS_INFO);
  ProbedMonitor monitor(true);
  EXPECT_EQ(PollOnce(monitor).rpc_result, 0);
  EXPECT_TRUE(log.Contains("Failed to fetch stats from dish0: Deadline Exceeded (code: 4)")) << log.Text();
}

// The action call: the caller's envelope goes out with id 1 whatever it held, and only the
// call's status decides the result.
TEST_F(DishLinkSmokeTest, ActionCallsOnTheWire) {
  StartDish();
  dish::Response empty;
  fake_.Script(dish::Request::kReboot, FakeDish::Answer(empty.SerializeAsString()));
  fake_.Script(dish::Request::kDishStow, FakeDish::Answer(empty.SerializeAsString()));
  fake_.Script(dish::Request::kDishPowerSave, FakeDish::Error(9, "not now"));
  struct Case {
    const char* name;
    std::function<void(dish::Request&)> fill;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"reboot", [](dish::Request& r) { r.mutable_reboot(); }, std::string("\x08\x01\xca\x3e\x00", 5), true},
      // Stowing sends an empty message: unstow false is not written.
      {"stow", [](dish::Request& r) { r.mutable_dish_stow(); }, std::string("\x08\x01\x92\x7d\x00", 5), true},
      {"unstow", [](dish::Request& r) { r.mutable_dish_stow()->set_unstow(true); },
       std::string("\x08\x01\x92\x7d\x02\x08\x01", 7), true},
      // A schedule switched off: the start, a duration of 1 and no enabled field.
      {"sleep off",
       [](dish::Request& r) {
         r.mutable_dish_power_save()->set_start_minutes(90);
         r.mutable_dish_power_save()->set_duration_minutes(1);
       },
       std::string("\x08\x01\xea\x7d\x04\x08\x5a\x10\x01", 9), false},
  };
  StarlinkStats monitor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brevanto_test::LogCapture log(rtc::LS_INFO);
    dish::Request request;
    request.set_id(7);
    c.fill(request);
    dish::Response response;
    grpc::CompletionQueue queue;
    bool ok = !c.ok;
    ASSERT_TRUE(brevanto_test::RunInNamespace(client_, [&] { ok = monitor.issueRequest(adapter_, request, response, &queue); }));
    queue.Shutdown();
    void* tag = nullptr;
    bool event_ok = false;
    while (queue.Next(&tag, &event_ok)) {
    }
    EXPECT_EQ(ok, c.ok);
    ASSERT_FALSE(fake_.received().empty());
    EXPECT_EQ(fake_.received().back().bytes, c.bytes);
    if (!c.ok) {
      EXPECT_EQ(log.Count("Starlink gRPC error for dish0: not now (code: 9)"), 1u) << log.Text();
    }
  }
}

TEST_F(DishLinkSmokeTest, DestructionMidCallReturnsPromptlyAndCallsNoFurtherDish) {
  StartDish();
  fake_.Script(dish::Request::kGetStatus, FakeDish::Hang());
  brevanto_test::LogCapture log(rtc::LS_INFO);
  NetworkData second = adapter_;
  second.guid = "dish1";
  auto monitor = std::make_unique<StarlinkStats>();
  ASSERT_TRUE(brevanto_test::RunInNamespace(client_, [&] { monitor->updateStats(NetworkDataList{adapter_, second}); }));
  ASSERT_TRUE(fake_.WaitForRequests(1, 10000));
  auto destroyed = std::async(std::launch::async, [&] { monitor.reset(); });
  // Within a wait slice or two; the bound here only keeps a broken build from hanging.
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fake_.received().size(), 1u) << "no call after the monitor began to stop";
  EXPECT_FALSE(log.Contains("Failed to fetch stats from dish0"));
  EXPECT_FALSE(log.Contains("dish1"));
}

// A map answer: `rows` x `cols` with `cells` values, all 0.5 unless given.
dish::Response MapAnswer(uint32_t rows, uint32_t cols, size_t cells, std::vector<float> first = {}, int frame = 1) {
  dish::Response response;
  response.set_api_version(35);
  dish::DishGetObstructionMapResponse& map = *response.mutable_dish_get_obstruction_map();
  map.set_num_rows(rows);
  map.set_num_cols(cols);
  map.set_max_theta_deg(80.0f);
  map.set_reference_frame(static_cast<dish::ObstructionMapReferenceFrame>(frame));
  map.mutable_snr()->Reserve(static_cast<int>(cells));
  for (size_t i = 0; i < cells; ++i) map.add_snr(i < first.size() ? first[i] : 0.5f);
  return response;
}

TEST_F(DishLinkSmokeTest, ObstructionMapChecksAndNormalisation) {
  StartDish();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  dish::Response status_answer = StatusWithApi(35);
  struct Case {
    const char* name;
    dish::Response answer;
    bool stored;
    std::string line;                 // logged once
    std::vector<double> first_cells{};  // of a stored map
    const char* frame = nullptr;
  };
  const std::vector<Case> cases = {
      {"1024 square", MapAnswer(1024, 1024, 1024 * 1024), true, "", {0.5, 0.5}, "earth"},
      {"no rows", MapAnswer(0, 5, 0), false, "Obstruction map has zero dimensions on dish0"},
      {"no columns", MapAnswer(5, 0, 0), false, "Obstruction map has zero dimensions on dish0"},
      {"1025 rows", MapAnswer(1025, 1, 1025), false, "Obstruction map dimensions 1025x1 exceed sanity cap on dish0"},
      {"1025 columns", MapAnswer(1, 1025, 1025), false,
       "Obstruction map dimensions 1x1025 exceed sanity cap on dish0"},
      {"one cell short", MapAnswer(2, 2, 3), false, "Obstruction map snr length 3 != 2*2 on dish0"},
      {"one cell over", MapAnswer(2, 2, 5), false, "Obstruction map snr length 5 != 2*2 on dish0"},
      {"cells", MapAnswer(2, 4, 8, {nan, inf, -inf, -0.2f, 1.5f, 0.0f, 1.0f, 0.25f}), true, "",
       {-1, -1, -1, -1, 1, 0, 1, 0.25}, "earth"},
      {"frame 0", MapAnswer(1, 1, 1, {}, 0), true, "", {0.5}, "unknown"},
      {"frame 2", MapAnswer(1, 1, 1, {}, 2), true, "", {0.5}, "ut"},
      {"frame 7", MapAnswer(1, 1, 1, {}, 7), true, "", {0.5}, "unknown"},
      {"status answer", status_answer, false, "Response has no dish_get_obstruction_map field"},
  };
  InspectedMonitor monitor;
  CycleEnds ends;
  ends.Attach(monitor);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Script(dish::Request::kDishGetObstructionMap, FakeDish::Answer(c.answer.SerializeAsString()));
    brevanto_test::LogCapture log(rtc::LS_INFO);
    Json::Value before = monitor.getObstructionMapForNetwork("dish0");
    before.removeMember("age_ms");
    monitor.resetNetworkFailureInfo("dish0");
    RunCycle(monitor, ends, CycleEnds::kMaps);
    Json::Value after = monitor.getObstructionMapForNetwork("dish0");
    ASSERT_TRUE(after.isObject());
    after.removeMember("age_ms");
    EXPECT_EQ(monitor.failureInfoFor("dish0").consecutive_map_failures, c.stored ? 0 : 1);
    if (!c.stored) {
      EXPECT_EQ(after, before) << "the previous map stays";
      EXPECT_EQ(log.Count(c.line), 1u) << log.Text();
      continue;
    }
    const dish::DishGetObstructionMapResponse& sent = c.answer.dish_get_obstruction_map();
    EXPECT_EQ(after["num_rows"].asUInt(), sent.num_rows());
    EXPECT_EQ(after["num_cols"].asUInt(), sent.num_cols());
    ASSERT_EQ(after["snr"].size(), static_cast<Json::ArrayIndex>(sent.snr_size()));
    for (size_t i = 0; i < c.first_cells.size(); ++i) EXPECT_EQ(after["snr"][static_cast<int>(i)].asDouble(), c.first_cells[i]) << i;
    EXPECT_EQ(after["reference_frame"].asString(), c.frame);
    EXPECT_EQ(after["max_theta_deg"].asDouble(), 80.0);
    EXPECT_EQ(after["captured_az_deg"].asDouble(), 0.0) << "no status record";
  }
  EXPECT_EQ(Received(dish::Request::kDishGetObstructionMap), cases.size());
  EXPECT_EQ(fake_.received().back().bytes, std::string("\x08\x01\xc2\x7d\x00", 5));
}

TEST_F(DishLinkSmokeTest, ActionsReachTheDishAndAScheduleChangeRefreshesTheConfiguration) {
  StartDish();
  dish::Response empty;
  empty.set_api_version(35);
  const std::string accepted = empty.SerializeAsString();
  fake_.Script(dish::Request::kGetStatus, FakeDish::Answer(StatusWithApi(35).SerializeAsString()));
  dish::Response config;
  config.set_api_version(35);
  config.mutable_dish_get_config();
  fake_.Script(dish::Request::kDishGetConfig, FakeDish::Answer(config.SerializeAsString()));
  fake_.Script(dish::Request::kReboot, FakeDish::Answer(accepted));
  fake_.Script(dish::Request::kDishStow, FakeDish::Answer(accepted));
  fake_.Script(dish::Request::kDishPowerSave, FakeDish::Answer(accepted));

  StarlinkStats monitor;
  CycleEnds ends;
  ends.Attach(monitor);
  RunCycle(monitor, ends, CycleEnds::kStats);  // makes the dish thread; reads the configuration
  ASSERT_EQ(Received(dish::Request::kDishGetConfig), 1u);
  const auto schedule = [](Json::Value enabled, int start, int duration) {
    Json::Value value(Json::objectValue);
    value["enabled"] = enabled;
    value["start_minutes"] = start;
    value["duration_minutes"] = duration;
    return value;
  };
  struct Case {
    const char* action;
    Json::Value value;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"reboot", Json::Value("ignored"), std::string("\x08\x01\xca\x3e\x00", 5)},
      {"stow", Json::Value(), std::string("\x08\x01\x92\x7d\x00", 5)},
      {"unstow", Json::Value(), std::string("\x08\x01\x92\x7d\x02\x08\x01", 7)},
      // Start 90, 30 minutes, on.
      {"set_sleep_schedule", schedule(1, 90, 30), std::string("\x08\x01\xea\x7d\x06\x08\x5a\x10\x1e\x18\x01", 11)},
      // Off: start 0 and off are not written, the duration is 1.
      {"set_sleep_schedule", schedule(false, 0, 60), std::string("\x08\x01\xea\x7d\x02\x10\x01", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    brevanto_test::LogCapture log(rtc::LS_INFO);
    const size_t before = fake_.received().size();
    ASSERT_TRUE(monitor.performAction(adapter_, c.action, c.value));
    const std::string done = std::string("Starlink action '") + c.action + "' on dish0 => ";
    ASSERT_TRUE(WaitUntil([&] { return log.Contains(done); }, std::chrono::seconds(20)));
    EXPECT_EQ(log.Count(done + "ok"), 1u) << log.Text();
    ASSERT_EQ(fake_.received().size(), before + 1);
    EXPECT_EQ(fake_.received().back().path, kPath);
    EXPECT_EQ(fake_.received().back().bytes, c.bytes);
  }
  // The schedule changed: the next cycle reads the configuration again, the one after does not.
  RunCycle(monitor, ends, CycleEnds::kStats);
  EXPECT_EQ(Received(dish::Request::kDishGetConfig), 2u);
  RunCycle(monitor, ends, CycleEnds::kStats);
  EXPECT_EQ(Received(dish::Request::kDishGetConfig), 2u);

  // A refused schedule change leaves the cached configuration and its window alone.
  fake_.Script(dish::Request::kDishPowerSave, FakeDish::Error(9, "not now"));
  brevanto_test::LogCapture log(rtc::LS_INFO);
  ASSERT_TRUE(monitor.performAction(adapter_, "set_sleep_schedule", schedule(true, 60, 60)));
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Starlink action 'set_sleep_schedule' on dish0 => failed"); },
                        std::chrono::seconds(20)));
  RunCycle(monitor, ends, CycleEnds::kStats);
  EXPECT_EQ(Received(dish::Request::kDishGetConfig), 2u);
  EXPECT_TRUE(monitor.getStatsForNetwork("dish0")["sleep_schedule_enabled"].isBool());

  // Refusals with a thread in place still send nothing.
  const size_t sent = fake_.received().size();
  EXPECT_FALSE(monitor.performAction(adapter_, "set_sleep_schedule", schedule(true, 1440, 60)));
  EXPECT_FALSE(monitor.performAction(adapter_, "set_sleep_schedule", Json::Value()));
  EXPECT_FALSE(monitor.performAction(adapter_, "STOW", Json::Value()));
  EXPECT_EQ(log.Count("set_sleep_schedule: start_minutes out of range: 1440"), 1u);
  EXPECT_EQ(log.Count("set_sleep_schedule: value must be an object"), 1u);
  EXPECT_EQ(log.Count("Unknown Starlink action_id: STOW"), 1u);
  EXPECT_EQ(fake_.received().size(), sent);
}

// A dish that takes an action and never answers costs the action's 30 s deadline.
TEST_F(DishLinkSmokeTest, HangingDishFailsAnActionAtItsDeadline) {
  StartDish();
  fake_.Script(dish::Request::kGetStatus, FakeDish::Answer(StatusWithApi(35).SerializeAsString()));
  fake_.Script(dish::Request::kReboot, FakeDish::Hang());
  StarlinkStats monitor;
  CycleEnds ends;
  ends.Attach(monitor);
  RunCycle(monitor, ends, CycleEnds::kStats);
  brevanto_test::LogCapture log(rtc::LS_INFO);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(monitor.performAction(adapter_, "reboot", Json::Value()));
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Starlink action 'reboot' on dish0 => failed"); },
                        std::chrono::seconds(60)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(29));
  EXPECT_EQ(log.Count("Starlink gRPC error for dish0: Deadline Exceeded (code: 4)"), 1u) << log.Text();
}

// The monitor stops within a wait slice or two while an action waits on a silent dish.
TEST_F(DishLinkSmokeTest, DestructionDuringAnActionReturnsPromptly) {
  StartDish();
  fake_.Script(dish::Request::kGetStatus, FakeDish::Answer(StatusWithApi(35).SerializeAsString()));
  fake_.Script(dish::Request::kDishStow, FakeDish::Hang());
  auto monitor = std::make_unique<StarlinkStats>();
  CycleEnds ends;
  ends.Attach(*monitor);
  RunCycle(*monitor, ends, CycleEnds::kStats);
  ASSERT_TRUE(monitor->performAction(adapter_, "stow", Json::Value()));
  ASSERT_TRUE(WaitUntil([&] { return Received(dish::Request::kDishStow) == 1; }));
  auto destroyed = std::async(std::launch::async, [&] { monitor.reset(); });
  // The bound only keeps a broken build from hanging for the call's 30 s.
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  destroyed.wait();
}

}  // namespace
}  // namespace brevanto
