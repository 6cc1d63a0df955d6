// The dish link against the fake dish in network namespaces of the test's own: the requests
// on the wire, the answers and how each kind of link failure ends, and destruction while a
// dish hangs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/completion_queue.h>

#include "dish/fake_dish.h"
#include "net/starlink/dish_api.pb.h"
#include "net/starlink/starlink_stats.h"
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

}  // namespace
}  // namespace brevanto
