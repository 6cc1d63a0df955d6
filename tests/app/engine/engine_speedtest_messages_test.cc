// Speed and streaming tests that a local client runs for the engine: the refusals, the start
// events, the wait for the client's result, its checks, and the published result lists.

#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "app/engine/message_data.h"
#include "app/usage/brevanto_db.h"
#include "base/message_ids.h"
#include "localization/translator.h"
#include "speedtest/speedtest.h"
#include "support/json_text.h"
#include "tests/app/engine/service_results_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ApiEvent;
using brevanto_test::ParseJson;

constexpr int64_t kResultWaitMs = 180000;

class SpeedtestMessagesTest : public brevanto_test::ServiceResultsFixture {
 protected:
  SpeedtestMessagesTest() { account().SetState(CONNECTED); }
  ~SpeedtestMessagesTest() override { account().SetState(LOGGED_OUT); }

  void Start(bool streaming, const std::string& guid) {
    FromApi(MSG_START_SPEEDTEST, std::make_unique<SpeedtestMessageData>(streaming, guid));
  }
  void Report(const Json::Value& result) {
    FromApi(MSG_REPORT_EXT_SPEEDTEST_RESULT, std::make_unique<JsonResultMsgData>(result));
  }
  // The stored results, newest first, once the database wrote what it was given.
  Json::Value StoredResults() {
    BrevantoDb* db = BrevantoDb::_instance.load();
    db->thread()->BlockingCall([] {});
    return db->getSpeedtestResultsSince(100);
  }
  // The one list published since the last look.
  Json::Value PublishedList() {
    const std::vector<Json::Value> lists = Sent("report_speedtest_results");
    EXPECT_EQ(lists.size(), 1u);
    return lists.empty() ? Json::Value() : lists.back();
  }
  static void ExpectErrorEntry(const Json::Value& entry, const char* key, int kind) {
    EXPECT_TRUE(entry["error"].asBool()) << entry.toStyledString();
    EXPECT_EQ(entry["msg"].asString(), localization::translate(key)) << entry.toStyledString();
    EXPECT_EQ(entry["type"].asInt(), kind) << entry.toStyledString();
    EXPECT_FALSE(entry["time"].asString().empty()) << entry.toStyledString();
  }
};

TEST_F(SpeedtestMessagesTest, RefusalsComeInTheirOrderAndStartNothing) {
  struct Case {
    UserState state;
    bool proxy_server;
    bool never_adapter;
    bool streaming;
    const char* error;
  };
  const Case cases[] = {
      {LOGGED_IN, true, true, false, "{{SPEEDTEST.ERROR.DISCONNECTED}}"},
      {OVERLIMIT, false, false, true, "{{SPEEDTEST.ERROR.DISCONNECTED}}"},
      {CONNECTED, true, true, true, "{{SPEEDTEST.ERROR.NEVERADAPTER}}"},
      {CONNECTED, true, false, false, "{{SPEEDTEST.ERROR.PROXY}}"},
  };
  networks().SetNetworkPriority("eth-never", PRIORITY_NEVER);
  for (const Case& c : cases) {
    account().SetState(c.state);
    service().SetLastServer(ParseJson(c.proxy_server ? R"({"country":"proxy"})" : R"({"country":"de"})"));
    Events();
    Start(c.streaming, c.never_adapter ? "eth-never" : "eth0");
    const std::vector<ApiEvent> events = Events();
    const std::vector<Json::Value> lists = Named(events, "report_speedtest_results");
    ASSERT_EQ(lists.size(), 1u) << c.error;
    ExpectErrorEntry(lists[0][lists[0].size() - 1], c.error, c.streaming ? 2 : 1);
    EXPECT_EQ(CountNamed(events, "start_ext_speed_test") + CountNamed(events, "start_ext_stream_test"), 0u);
    EXPECT_EQ(results().testingSpeed(), 0);
    EXPECT_FALSE(Pending(MSG_EXT_SPEEDTEST_TIMEOUT));
  }
  EXPECT_TRUE(StoredResults().empty()) << "errors are not stored";
}

TEST_F(SpeedtestMessagesTest, AStartAsksTheClientsForTheTestOnTheNamedAdapter) {
  struct Case {
    bool streaming;
    const char* guid;
    const char* event;
    const char* payload;
  };
  const Case cases[] = {
      {false, "eth0", "start_ext_speed_test", R"({"guid":"eth0"})"},
      {false, "", "start_ext_speed_test", R"({"guid":""})"},
      {true, "eth0", "start_ext_stream_test", "{}"},
  };
  for (const Case& c : cases) {
    FromApi(MSG_CANCEL_SPEEDTEST);
    Events();
    Start(c.streaming, c.guid);
    const std::vector<ApiEvent> events = Events();
    const std::vector<Json::Value> starts = Named(events, c.event);
    ASSERT_EQ(starts.size(), 1u) << c.event << " " << c.guid;
    EXPECT_EQ(starts[0], ParseJson(c.payload));
    EXPECT_EQ(networks().GetSpeedtestNetwork(), c.guid);
    const std::vector<Json::Value> states = Named(events, "report_current_state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["testingSpeed"].asInt(), c.streaming ? 2 : 1);
  }
}

TEST_F(SpeedtestMessagesTest, WithoutAResultWithinItsWaitTheTestFailsAndALateResultChangesNothing) {
  Start(false, "eth0");
  Run(kResultWaitMs - 10);
  Events();
  EXPECT_EQ(results().testingSpeed(), 1);
  Run(10);
  ExpectErrorEntry(PublishedList()[0], "{{SPEEDTEST.ERROR.GENERAL}}", 1);
  EXPECT_EQ(results().testingSpeed(), 0);
  EXPECT_EQ(networks().GetSpeedtestNetwork(), "");

  Report(ParseJson(R"({"type":1,"download":5.0,"upload":1.0})"));
  EXPECT_TRUE(Sent("report_speedtest_results").empty());
  EXPECT_TRUE(StoredResults().empty());
}

TEST_F(SpeedtestMessagesTest, ASecondStartReplacesTheTestAndWaitsAnew) {
  Start(false, "eth0");
  Run(100000);
  Start(true, "");
  EXPECT_EQ(results().testingSpeed(), 2);
  Events();
  Run(kResultWaitMs - 10);
  EXPECT_TRUE(Sent("report_speedtest_results").empty()) << "the first test's wait was dropped";
  Run(10);
  ExpectErrorEntry(PublishedList()[0], "{{SPEEDTEST.ERROR.GENERAL}}", 2);
  Run(kResultWaitMs);
  EXPECT_TRUE(Sent("report_speedtest_results").empty()) << "one wait, one failure";
}

TEST_F(SpeedtestMessagesTest, ACancelEndsARunningTestAndAlwaysPublishesTheState) {
  Events();
  FromApi(MSG_CANCEL_SPEEDTEST);
  std::vector<ApiEvent> events = Events();
  EXPECT_EQ(CountNamed(events, "cancel_ext_speed_test"), 0u);
  EXPECT_EQ(CountNamed(events, "report_current_state"), 1u);

  Start(false, "eth0");
  FromApi(MSG_CANCEL_SPEEDTEST);
  events = Events();
  EXPECT_EQ(CountNamed(events, "cancel_ext_speed_test"), 1u);
  ASSERT_FALSE(Named(events, "report_current_state").empty());
  EXPECT_EQ(Named(events, "report_current_state").back()["testingSpeed"].asInt(), 0);
  EXPECT_EQ(results().testingSpeed(), 0);
  EXPECT_FALSE(Pending(MSG_EXT_SPEEDTEST_TIMEOUT));
  EXPECT_EQ(networks().GetSpeedtestNetwork(), "");
}

// A client's result goes to every client and into the database: only a sound result of the
// pending kind is taken.
TEST_F(SpeedtestMessagesTest, OnlyASoundResultOfThePendingKindIsStoredAndPassedOn) {
  const std::string long_note(4100, 'x');
  struct Case {
    bool streaming;
    std::string result;
    bool taken;
  };
  const std::vector<Case> cases = {
      {false, R"({"type":1,"download":10.5,"upload":2})", true},
      {false, R"({"type":1,"download":10.5,"upload":2,"error":false})", true},
      {false, R"({"type":1,"download":10.5,"upload":2,"error":true})", false},
      {false, R"({"type":1,"download":10.5,"upload":2,"error":"no"})", false},
      {false, R"({"type":2,"download":10.5,"upload":2})", false},
      {false, R"({"download":10.5,"upload":2})", false},
      {false, R"({"type":1,"download":10.5})", false},
      {false, R"({"type":1,"download":-1,"upload":2})", false},
      {false, R"({"type":1,"download":"10","upload":2})", false},
      {false, R"([{"type":1,"download":10.5,"upload":2}])", false},
      {false, R"({"type":1,"download":1,"upload":2,"note":")" + long_note + R"("})", false},
      {true, R"({"type":2,"download":0,"upload":5e6,"loss":0.5,"jitter":3,"resolution":"1080p","fps":60})", true},
      {true, R"({"type":2,"download":0,"upload":1e6,"loss":0,"jitter":0,"resolution":"","fps":0})", true},
      {true, R"({"type":2,"download":0,"upload":5e6,"loss":0.5,"jitter":3,"resolution":"8K","fps":60})", false},
      {true, R"({"type":2,"download":0,"upload":5e6,"loss":0.5,"jitter":3,"resolution":"720p","fps":25})", false},
      {true, R"({"type":2,"download":0,"upload":5e6,"loss":-0.5,"jitter":3,"resolution":"720p","fps":30})", false},
      {true, R"({"type":2,"download":0,"upload":5e6,"loss":0.5,"resolution":"720p","fps":30})", false},
      {true, R"({"type":1,"download":10.5,"upload":2})", false},
  };
  Json::ArrayIndex stored = 0;
  for (const Case& c : cases) {
    Start(c.streaming, "");
    Events();
    const Json::Value result = ParseJson(c.result);
    Report(result);
    const Json::Value list = PublishedList();
    ASSERT_TRUE(list.isArray() && !list.empty()) << c.result.substr(0, 100);
    const Json::Value& last = list[list.size() - 1];
    if (c.taken) {
      ++stored;
      EXPECT_EQ(last["upload"], result["upload"]) << c.result;
      EXPECT_FALSE(last["error"].asBool()) << c.result;
    } else {
      ExpectErrorEntry(last, "{{SPEEDTEST.ERROR.GENERAL}}", c.streaming ? 2 : 1);
    }
    EXPECT_EQ(StoredResults().size(), stored) << c.result.substr(0, 100);
    EXPECT_EQ(results().testingSpeed(), 0);
  }
}

TEST_F(SpeedtestMessagesTest, AResultIsPublishedWithAtMostFourStoredOnesAndAnErrorWithFive) {
  for (int i = 0; i < 6; ++i) {
    Json::Value result = ParseJson(R"({"type":1,"download":1,"upload":1})");
    result["n"] = i;
    results().OnSpeedtestResult(result);
    StoredResults();
  }
  Events();
  results().OnSpeedtestResult(ParseJson(R"({"type":1,"download":1,"upload":1,"n":6})"));
  Json::Value list = PublishedList();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4]["n"].asInt(), 6) << "the new result last";
  EXPECT_EQ(StoredResults().size(), 7u);

  account().SetState(LOGGED_IN);
  Start(true, "");
  list = PublishedList();
  ASSERT_EQ(list.size(), 6u);
  for (Json::ArrayIndex i = 0; i < 5; ++i) EXPECT_FALSE(list[i]["error"].asBool()) << i;
  ExpectErrorEntry(list[5], "{{SPEEDTEST.ERROR.DISCONNECTED}}", 2);
  EXPECT_EQ(StoredResults().size(), 7u);

  FromApi(MSG_REQUEST_SPEEDTEST_RESULTS);
  const std::vector<ApiEvent> events = Events();
  ASSERT_EQ(CountNamed(events, "report_speedtest_results"), 1u);
  EXPECT_EQ(Named(events, "report_speedtest_results")[0].size(), 5u);
  EXPECT_EQ(CountNamed(events, "report_current_state"), 1u);
}

}  // namespace
}  // namespace brevanto
