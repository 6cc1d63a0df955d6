#include <gtest/gtest.h>

#include <json/writer.h>

#include <atomic>
#include <deque>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "tests/app/account/account_data_test_support.h"

namespace brevanto {

// Reaches the statistics members no public call reaches.
class StatsPublishingTestPeer {
 public:
  explicit StatsPublishingTestPeer(Brevanto& engine) : e_(engine) {}
  static std::string Pack(const Json::Value& connection) { return Brevanto::PackConnectionSample(connection); }
  static Json::Value HistoryEntryOf(const Json::Value& report) { return Brevanto::HistoryEntryOf(report); }
  static size_t Cap() { return Brevanto::kConnectionHistoryCap; }
  void UpdateConnectionStats(bool force) { e_.UpdateConnectionStats(force); }
  void Store(Json::Value report) { e_.storeHistoricalConnectionStats(std::move(report)); }
  std::deque<Json::Value> History() {
    rtc::CritScope lock(&e_.connectionStatsLock);
    return e_.connectionStatsHistory;
  }
  Json::Value Current() {
    rtc::CritScope lock(&e_.connectionStatsLock);
    return e_.currentConnectionStats;
  }
  bool& statsSubscribed() { return e_.statsSubscribed; }
  std::vector<uint32_t>& periods() { return e_.sessionStatPeriods; }

 private:
  Brevanto& e_;
};

namespace {

using brevanto_test::AccountEngineFixture;
using brevanto_test::ParseJson;

// A report as UpdateConnectionStats builds it, with the given "time".
Json::Value ReportAt(uint64_t time) {
  Json::Value report = ParseJson(R"({"connections":[{"guid":"g1","protocol":"udp","cnnct":true}],
      "numActive":1,"numBackup":0,"numActiveOLRL":0})");
  report["time"] = Json::UInt64(time);
  return report;
}

class StatsPublishingTest : public AccountEngineFixture {
 protected:
  StatsPublishingTest() { peer().shouldAutoConnect() = false; }
  StatsPublishingTestPeer stats() { return StatsPublishingTestPeer(engine()); }

  void StatSub(bool enable, Json::Value periods = Json::Value()) {
    FromApi(MSG_STAT_SUB, std::make_unique<StatSubscribeMessageData>(enable, std::move(periods)));
  }
  void AskHistory(uint64_t since) {
    PostToMainFromApi(MSG_HISTORIC_CONN_STAT, std::make_unique<HistoricStatsRequestData>(since, rtc::TimeMillis()));
  }
  std::vector<bool> StatsUiCalls() {
    std::vector<bool> calls;
    for (const auto& call : networks().Calls()) {
      if (call.name == "SetStatsUIActive") calls.push_back(call.args[0].asBool());
    }
    return calls;
  }
  static std::vector<uint64_t> Times(const Json::Value& reply) {
    std::vector<uint64_t> times;
    for (const Json::Value& entry : reply) times.push_back(entry["time"].asUInt64());
    return times;
  }
};

TEST(EngineStatsPacking, SamplesKeepTheirWidthsAndLowBitsAndReadBadValuesAsZero) {
  struct Case {
    const char* what;
    Json::Value connection;
    const char* packed;
  };
  Json::Value odd = ParseJson(R"({"cnnct":1,"zzz":"true","sndBps":-5,"bInF":"12","bInFL":null,"lsR":-0.5,
      "lsS":true,"rcvBps":[1]})");
  Json::Value non_finite(Json::objectValue);
  non_finite["sndBps"] = std::numeric_limits<double>::quiet_NaN();
  non_finite["rcvBps"] = std::numeric_limits<double>::infinity();
  non_finite["ltMs"] = -std::numeric_limits<double>::infinity();
  non_finite["lsR"] = std::numeric_limits<double>::quiet_NaN();
  Json::Value huge(Json::objectValue);
  huge["sndBps"] = 1e30;
  huge["rcvBps"] = Json::UInt64(std::numeric_limits<uint64_t>::max());
  huge["bInF"] = Json::UInt64(0x123456789ull);
  huge["bInFL"] = Json::UInt64(1ull << 40);
  huge["lsS"] = 3.0;  // 300 % keeps its low byte
  const Case cases[] = {
      {"typical", ParseJson(R"({"cnnct":true,"zzz":true,"sndBps":255,"bInF":16,"bInFL":0,"ltMs":70000,
           "lsR":0.015,"lsS":1.0,"rcvBps":4096})"),
       "11" "00000000000000FF" "00000010" "00000000" "1170" "01" "64" "0000000000001000"},
      {"empty object", Json::Value(Json::objectValue), "00" "0000000000000000" "00000000" "00000000" "0000" "00" "00"
                                                       "0000000000000000"},
      {"not an object", Json::Value("text"), "00" "0000000000000000" "00000000" "00000000" "0000" "00" "00"
                                             "0000000000000000"},
      {"wrong kinds and negatives", odd, "00" "0000000000000000" "00000000" "00000000" "0000" "00" "00"
                                        "0000000000000000"},
      {"non-finite", non_finite, "00" "0000000000000000" "00000000" "00000000" "0000" "00" "00" "0000000000000000"},
      {"past the widths", huge, "00" "4675000000000000" "23456789" "00000000" "0000" "00" "2C" "FFFFFFFFFFFFFFFF"},
      {"fractions are cut", ParseJson(R"({"sndBps":10.9,"ltMs":15.99,"lsR":0.999})"),
       "00" "000000000000000A" "00000000" "00000000" "000F" "63" "00" "0000000000000000"},
  };
  for (const Case& c : cases) {
    const std::string packed = StatsPublishingTestPeer::Pack(c.connection);
    EXPECT_EQ(packed.size(), 58u) << c.what;
    EXPECT_EQ(packed, c.packed) << c.what;
  }
}

TEST(EngineStatsPacking, AHistoryEntryKeepsTheTimeAndPacksConnectionsByGuidAndProtocol) {
  const Json::Value report = ParseJson(R"({"time":1234,"numActive":2,"numBackup":1,"numActiveOLRL":0,"connections":[
      {"guid":"g1","protocol":"udp","sndBps":1},
      {"guid":"g1","protocol":"tcp","sndBps":2},
      {"guid":"g1","protocol":"udp","sndBps":3},
      {"guid":"brevanto","key":"brevanto","cnnct":true},
      7]})");
  const Json::Value entry = StatsPublishingTestPeer::HistoryEntryOf(report);
  EXPECT_EQ(entry.getMemberNames(), (std::vector<std::string>{"connections", "time"}));
  EXPECT_EQ(entry["time"], 1234);
  const Json::Value& connections = entry["connections"];
  EXPECT_EQ(connections.getMemberNames(), (std::vector<std::string>{"brevanto", "g1"}));
  // The later udp sample overwrote the earlier one.
  EXPECT_EQ(connections["g1"]["udp"].asString().substr(2, 16), "0000000000000003");
  EXPECT_EQ(connections["g1"]["tcp"].asString().substr(2, 16), "0000000000000002");
  EXPECT_EQ(connections["brevanto"][""].asString().substr(0, 2), "10");
  // A report without a connection array still makes an entry.
  EXPECT_EQ(StatsPublishingTestPeer::HistoryEntryOf(ParseJson(R"({"time":5,"connections":3})"))["connections"],
            Json::Value(Json::objectValue));
}

TEST_F(StatsPublishingTest, TheReportCountsConnectionsByPriorityStateAndOverLimit) {
  struct Case {
    const char* connections;
    unsigned active, backup, over_limit;
  };
  const Case cases[] = {
      {R"([{"cnnct":true,"workingPriority":0}])", 1, 0, 0},
      {R"([{"cnnct":true,"workingPriority":1,"isOL":false}])", 1, 0, 0},
      {R"([{"cnnct":true,"workingPriority":1,"isOL":true}])", 0, 0, 1},
      {R"([{"cnnct":true,"workingPriority":2,"isOL":true}])", 0, 1, 0},
      {R"([{"cnnct":true,"workingPriority":100}])", 0, 0, 0},
      {R"([{"cnnct":false,"workingPriority":0},{"workingPriority":2}])", 0, 0, 0},
      {R"([{"cnnct":true,"key":"brevanto","workingPriority":0}])", 0, 0, 0},
      {R"([{"cnnct":true},{"cnnct":true,"workingPriority":"2"},{"cnnct":"yes"}])", 2, 0, 0},
      {R"([{"cnnct":true,"workingPriority":0,"isOL":true},{"cnnct":true,"workingPriority":2},
           {"cnnct":true,"workingPriority":0}])", 1, 1, 1},
  };
  for (const Case& c : cases) {
    channel().ScriptTunnelConnections(ParseJson(c.connections));
    Events();
    stats().UpdateConnectionStats(true);
    const auto reports = Sent("report_connection_stats");
    ASSERT_EQ(reports.size(), 1u) << c.connections;
    const Json::Value& report = reports[0];
    EXPECT_EQ(report["numActive"].asUInt(), c.active) << c.connections;
    EXPECT_EQ(report["numBackup"].asUInt(), c.backup) << c.connections;
    EXPECT_EQ(report["numActiveOLRL"].asUInt(), c.over_limit) << c.connections;
    // The aggregate entry follows the tunnel's connections and counts nowhere; the local
    // proxy's objects come after it.
    const Json::Value& connections = report["connections"];
    ASSERT_GT(connections.size(), ParseJson(c.connections).size()) << c.connections;
    const Json::Value& total = connections[ParseJson(c.connections).size()];
    EXPECT_EQ(total["guid"], "brevanto");
    EXPECT_EQ(total["key"], "brevanto");
    EXPECT_EQ(total["cnnct"], true);
    for (const char* key : {"totBps", "sndBps", "rcvBps", "sndBytes", "rcvBytes", "ltMs"}) {
      EXPECT_TRUE(total[key].isUInt64()) << key;
    }
    EXPECT_EQ(total["jtMs"], -1) << "no jitter before the tunnel has enough samples, not 2^32 - 1";
    for (const char* key : {"congested", "uploadCongested", "downloadCongested"}) {
      EXPECT_TRUE(total[key].isBool()) << key;
    }
    EXPECT_GT(report["time"].asUInt64(), 1600000000000ull);
  }
}

TEST_F(StatsPublishingTest, WithoutASubscriptionReportsAreStoredAndConnStatReturnsTheLatest) {
  channel().ScriptTunnelConnections(ParseJson(R"([{"guid":"g1","protocol":"udp","cnnct":true,"sndBps":9}])"));
  stats().statsSubscribed() = false;
  const size_t before = stats().History().size();
  channel().RaiseOnMain([](BrevantoTransportChannel& c) { c.SignalConnectionStatsUpdated(); });
  Run(0);
  EXPECT_TRUE(Sent("report_connection_stats").empty());
  ASSERT_EQ(stats().History().size(), before + 1);
  EXPECT_EQ(stats().History().back()["connections"]["g1"]["udp"].asString().substr(0, 18), "100000000000000009");

  FromApi(MSG_CONN_STAT);
  const auto reports = Sent("report_connection_stats");
  ASSERT_EQ(reports.size(), 1u);
  // Compared as sent: numbers lose their signedness on the way.
  EXPECT_EQ(reports[0], ParseJson(stats().Current().toStyledString()));
  EXPECT_EQ(reports[0]["connections"][0]["sndBps"], 9);

  // Subscribed, the signal's report goes out.
  stats().statsSubscribed() = true;
  channel().RaiseOnMain([](BrevantoTransportChannel& c) { c.SignalConnectionStatsUpdated(); });
  Run(0);
  EXPECT_EQ(Sent("report_connection_stats").size(), 1u);
}

TEST_F(StatsPublishingTest, TheHistoryHoldsAtMostItsCapDroppingTheOldest) {
  const size_t cap = StatsPublishingTestPeer::Cap();
  ASSERT_EQ(cap, 300u);
  for (uint64_t t = 1; t <= cap + 1; ++t) stats().Store(ReportAt(t));
  std::deque<Json::Value> history = stats().History();
  ASSERT_EQ(history.size(), cap);
  EXPECT_EQ(history.front()["time"].asUInt64(), 2u);
  EXPECT_EQ(history.back()["time"].asUInt64(), cap + 1);
  EXPECT_EQ(stats().Current()["time"].asUInt64(), cap + 1);
  EXPECT_EQ(stats().Current()["numActive"], 1);
  for (uint64_t t = cap + 2; t <= cap + 50; ++t) stats().Store(ReportAt(t));
  EXPECT_EQ(stats().History().size(), cap);
}

TEST_F(StatsPublishingTest, HistoryRequestsAnswerNewerEntriesAndDropRepeats) {
  // Empty history: an empty array.
  AskHistory(0);
  Run(0);
  auto replies = Sent("report_historic_connection_stats");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], Json::Value(Json::arrayValue));

  for (uint64_t t : {100, 200, 300}) stats().Store(ReportAt(t));
  Run(10);
  struct Case {
    const char* what;
    std::vector<uint64_t> since;  // requests queued together
    std::vector<std::vector<uint64_t>> replies;
  };
  const Case cases[] = {
      {"everything", {0}, {{100, 200, 300}}},
      {"newer than the first", {100}, {{200, 300}}},
      {"newer than every entry: the newest alone", {5000}, {{300}}},
      {"two queued with the same dataSince: one reply", {150, 150}, {{200, 300}}},
      {"queued with a newer dataSince: dropped", {150, 250}, {{200, 300}}},
      {"queued with an older dataSince: answered again", {250, 50}, {{300}, {100, 200, 300}}},
  };
  for (const Case& c : cases) {
    Run(10);  // later than the previous reply
    for (uint64_t since : c.since) AskHistory(since);
    Run(0);
    replies = Sent("report_historic_connection_stats");
    ASSERT_EQ(replies.size(), c.replies.size()) << c.what;
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(Times(replies[i]), c.replies[i]) << c.what;
  }
  // A request without its record changes nothing.
  FromApi(MSG_HISTORIC_CONN_STAT, std::make_unique<StringMessageData>("0"));
  EXPECT_TRUE(Sent("report_historic_connection_stats").empty());
}

TEST_F(StatsPublishingTest, TheSubscriptionLapsesAfterAMinuteUnlessRenewed) {
  networks().ClearCalls();
  StatSub(true, ParseJson("[0, 7]"));
  EXPECT_TRUE(stats().statsSubscribed());
  EXPECT_EQ(stats().periods(), (std::vector<uint32_t>{0, 7}));
  Run(50000);
  // Renewed without periods: the periods stay.
  StatSub(true);
  EXPECT_EQ(stats().periods(), (std::vector<uint32_t>{0, 7}));
  Run(59990);
  EXPECT_TRUE(stats().statsSubscribed());
  Run(20);
  EXPECT_FALSE(stats().statsSubscribed());
  EXPECT_EQ(StatsUiCalls(), (std::vector<bool>{true, true, false}));

  // Periods that are no unsigned numbers are left out; an empty array keeps the old ones.
  StatSub(true, ParseJson(R"([3, -1, "4", 2.5, true, 4294967296, 9])"));
  EXPECT_EQ(stats().periods(), (std::vector<uint32_t>{3, 9}));
  StatSub(true, Json::Value(Json::arrayValue));
  EXPECT_EQ(stats().periods(), (std::vector<uint32_t>{3, 9}));

  // Turned off at once; the pending lapse then finds nothing to do.
  networks().ClearCalls();
  StatSub(false);
  EXPECT_FALSE(stats().statsSubscribed());
  EXPECT_EQ(StatsUiCalls(), (std::vector<bool>{false}));
  // A message without its record changes nothing.
  FromApi(MSG_STAT_SUB, std::make_unique<BoolMessageData>(true));
  EXPECT_FALSE(stats().statsSubscribed());
}

TEST_F(StatsPublishingTest, SessionAndDebugStatisticsAreSentOnRequest) {
  stats().periods() = {0};
  FromApi(MSG_REQUEST_SESSION_STATS);
  auto sessions = Sent("report_session_stats");
  ASSERT_EQ(sessions.size(), 1u);
  // The tunnel device and the packet handler add theirs to the current session.
  EXPECT_TRUE(sessions[0]["0"].isObject());
  EXPECT_FALSE(sessions[0]["0"].empty());

  stats().periods() = {7};
  FromApi(MSG_REQUEST_SESSION_STATS);
  sessions = Sent("report_session_stats");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0].isMember("0"));

  FromApi(MSG_DEBUG_STATS);
  const auto debug = Sent("report_debug_stats");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].isMember("packet_pool"));
  EXPECT_TRUE(debug[0].isMember("version"));
}

TEST_F(StatsPublishingTest, DishMessagesReachTheAdapterManager) {
  networks().ClearCalls();
  Json::Value dummy = ParseJson(R"({"enable":true,"show_error":false})");
  FromApi(MSG_SET_DUMMY_STARLINK_STATS, std::make_unique<JsonResultMsgData>(dummy));
  FromApi(MSG_SET_ISP_STATS_FAST_POLL, std::make_unique<BoolMessageData>(true));
  FromApi(MSG_GET_ISP_ACTIONS, std::make_unique<StringMessageData>("dish-1"));
  FromApi(MSG_PERFORM_ISP_ACTION, std::make_unique<IspActionMessageData>("dish-1", "reboot", Json::Value(5)));
  FromApi(MSG_SET_OBSTRUCTION_MAP_INTEREST);
  // Wrong records do nothing.
  FromApi(MSG_SET_DUMMY_STARLINK_STATS, std::make_unique<BoolMessageData>(true));
  FromApi(MSG_SET_ISP_STATS_FAST_POLL, std::make_unique<StringMessageData>("true"));
  FromApi(MSG_GET_ISP_ACTIONS);
  FromApi(MSG_PERFORM_ISP_ACTION, std::make_unique<StringMessageData>("dish-1"));

  std::vector<std::string> seen;
  for (const auto& call : networks().Calls()) {
    if (call.name != "GetNetworksJson" && call.name != "GetRequestNetworks") {
      Json::StreamWriterBuilder compact;
      compact["indentation"] = "";
      seen.push_back(call.name + Json::writeString(compact, call.args));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"(SetDummyStarlink[true,false])", "SetIspStatsFastPoll[true]",
                                            R"(GetIspActions["dish-1"])", R"(PerformIspAction["dish-1","reboot",5])",
                                            "SetObstructionMapInterest[]"}));
  const auto actions = Sent("report_isp_actions");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["guid"], "dish-1");
  EXPECT_EQ(actions[0]["actions"][0]["id"], "reboot");
}

TEST_F(StatsPublishingTest, AdvancedIspStatsIsStoredAndPublished) {
  for (bool enable : {true, false}) {
    FromApi(MSG_SET_ADVANCED_ISP_STATS, std::make_unique<BoolMessageData>(enable));
    Run(1000);
    EXPECT_EQ(Stored(brevantosettings::PRIVACY_SETTINGS)["advanced_isp_stats"], enable);
    const auto published = Sent("report_privacy_settings");
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back()["advanced_isp_stats"], enable);
  }
  FromApi(MSG_SET_ADVANCED_ISP_STATS, std::make_unique<StringMessageData>("true"));
  Run(1000);
  EXPECT_EQ(Stored(brevantosettings::PRIVACY_SETTINGS)["advanced_isp_stats"], false);
}

TEST_F(StatsPublishingTest, TheHistoryCanBeReadWhileMainStoresReports) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      const std::deque<Json::Value> history = stats().History();
      ASSERT_LE(history.size(), StatsPublishingTestPeer::Cap());
    }
  });
  for (uint64_t t = 1; t <= 600; ++t) stats().Store(ReportAt(t));
  done = true;
  reader.join();
  EXPECT_EQ(stats().History().size(), StatsPublishingTestPeer::Cap());
}

}  // namespace
}  // namespace brevanto
