#include "app/connect/auto_connect_ranking.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/connect/auto_connect.h"
#include "base/process_paths.h"
#include "tests/app/connect/auto_connect_test_support.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/log_capture.h"

namespace {

using brevanto::AutoConnect;
using brevanto::AutoConnectTestPeer;
using brevanto::ServerList;
using brevanto::ServerTestData;
using brevanto_test::SelectionResult;
using Ids = std::vector<std::string>;

const char kNoResponse[] = "{{SERVERREQ.AUTOCONNECT.NO_RESPONSE}}";
const char kTimeout[] = "{{SERVERREQ.CONNECT.TIMEOUT}}";

// A candidate without addresses: it is never measured, so the data-centre stage ranks by
// distance (one degree of latitude per city step from the user at 0,0).
Json::Value Candidate(const std::string& id, const std::string& city, const std::string& dc, double latitude) {
  Json::Value s(Json::objectValue);
  s["id"] = id;
  s["longName"] = id;
  s["city"] = city;
  s["dc"] = dc;
  s["latitude"] = latitude;
  s["longitude"] = 0.0;
  s["weight"] = 0;
  return s;
}

// `cities` cities of `per_city` servers in one data centre each, the nearest first.
ServerList Cities(int cities, int per_city) {
  ServerList list;
  for (int c = 1; c <= cities; ++c) {
    for (int s = 1; s <= per_city; ++s) {
      list.push_back(Candidate("c" + std::to_string(c) + "s" + std::to_string(s), "City" + std::to_string(c), "dc", c));
    }
  }
  return list;
}

Ids IdsOf(const ServerList& list) {
  Ids ids;
  for (const Json::Value& s : list) ids.push_back(s["id"].asString());
  return ids;
}

class AutoConnectRankingTest : public brevanto_test::AutoConnectFixture {
 protected:
  void SetUp() override {
    AutoConnectFixture::SetUp();
    location_.Set(0, 0, 0);
  }

  // The data-centre stage over `list`: the kept servers, or nothing when it failed.
  std::unique_ptr<ServerList> Split(ServerList list) {
    ServerTestData test(std::make_unique<ServerList>(std::move(list)));
    if (!AutoConnectTestPeer(*selector_).SplitTestByCityDC(&test, location_.getUsedLocation())) return nullptr;
    return std::move(test.servers);
  }
  // The names the latency stage was given, in order, from its log.
  Ids Tested() const {
    Ids ids;
    bool listing = false;
    for (const std::string& line : log_.Lines()) {
      if (line.find("servers to test :") != std::string::npos) {
        listing = true;
        ids.clear();
        continue;
      }
      const size_t tab = line.find('\t');
      if (listing && tab != std::string::npos) {
        ids.push_back(line.substr(tab + 1, line.find(' ', tab) - tab - 1));
      } else if (listing) {
        listing = false;
      }
    }
    return ids;
  }
  void Deliver(ServerList list) {
    AutoConnectTestPeer(*selector_).SetRunning();
    rtc::Message msg;
    msg.message_id = brevanto::MSG_RUN_AUTO_CONNECT_TESTS;
    msg.pdata = new ServerTestData(std::make_unique<ServerList>(std::move(list)));
    selector_->OnMessage(&msg);
  }

  brevanto_test::LogCapture log_{rtc::LS_INFO};
};

TEST_F(AutoConnectRankingTest, FarCitiesAreDroppedWhileEnoughServersRemain) {
  struct Case {
    int cities;
    int per_city;
    size_t tested;
    Ids kept;
  };
  const std::vector<Case> cases = {
      // 15 - 3 = 12 keeps going, 12 - 3 = 9 stops: four cities, two tested in each; the
      // list is then cut to ten from the worst data centre up.
      {5, 3, 8, {"c1s1", "c1s2", "c1s3", "c2s1", "c2s2", "c2s3", "c3s1", "c3s2", "c3s3", "c4s1"}},
      // Three cities dropped, then the minimum of three is reached.
      {6, 4, 6, {"c1s1", "c1s2", "c1s3", "c1s4", "c2s1", "c2s2", "c2s3", "c2s4", "c3s1", "c3s2"}},
      // Two cities: nothing dropped, nothing cut below ten.
      {2, 3, 4, {"c1s1", "c1s2", "c1s3", "c2s1", "c2s2", "c2s3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cities) + " cities of " + std::to_string(c.per_city));
    log_.Clear();
    auto kept = Split(Cities(c.cities, c.per_city));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Tested().size(), c.tested);
    EXPECT_EQ(IdsOf(*kept), c.kept);
    // The nearest data centre ranks highest: tested count minus one, then one less each.
    EXPECT_EQ((*kept)[0]["dc_weight"], static_cast<int>(c.tested) - 1);
    EXPECT_EQ((*kept)[0]["distance"], 111u);
  }
}

TEST_F(AutoConnectRankingTest, TwoNeighbouringServersOfEachDataCentreAreTestedFromASeededStart) {
  std::set<Ids> pairs;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    log_.Clear();
    selector_->SeedForTesting(seed);
    ServerList list = {Candidate("a", "City", "dc", 1), Candidate("b", "City", "dc", 1),
                       Candidate("c", "City", "dc", 1), Candidate("solo", "City", "other", 1)};
    ASSERT_NE(Split(list), nullptr);
    const Ids tested = Tested();
    ASSERT_EQ(tested.size(), 3u);
    EXPECT_EQ(tested[2], "solo");
    pairs.insert(Ids(tested.begin(), tested.begin() + 2));
    // The same seed draws the same servers.
    log_.Clear();
    selector_->SeedForTesting(seed);
    ASSERT_NE(Split(list), nullptr);
    EXPECT_EQ(Tested(), tested);
  }
  EXPECT_EQ(pairs, (std::set<Ids>{{"a", "b"}, {"b", "c"}, {"c", "a"}}));
}

TEST_F(AutoConnectRankingTest, ACitysDataCentresShareItsFirstServersDistanceAndAreBothTested) {
  ServerList list = {Candidate("x1", "City", "dcB", 5), Candidate("x2", "City", "dcA", 1),
                     Candidate("far", "Far", "dc", 3)};
  auto kept = Split(list);
  ASSERT_NE(kept, nullptr);
  // "Far" is nearer than City's first server; City's data centres follow in name order.
  EXPECT_EQ(Tested(), (Ids{"far", "x2", "x1"}));
  const uint64_t city = brevanto::Location::distanceBetween(location_.getUsedLocation(), list[0]);
  for (const Json::Value& s : *kept) {
    if (s["city"] == "City") {
      EXPECT_EQ(s["distance"].asUInt64(), city) << s["id"].asString();
    }
  }
  EXPECT_EQ(IdsOf(*kept), (Ids{"far", "x2", "x1"}));
}

TEST_F(AutoConnectRankingTest, TheCutStopsWhereTheFirstAndLastShareOneRank) {
  struct Case {
    int best;
    int second;
    size_t kept;
  };
  for (const Case& c : std::vector<Case>{{6, 8, 10}, {12, 3, 12}}) {
    ServerList list;
    for (int i = 0; i < c.best; ++i) list.push_back(Candidate("b" + std::to_string(i), "Near", "dc", 1));
    for (int i = 0; i < c.second; ++i) list.push_back(Candidate("s" + std::to_string(i), "Next", "dc", 2));
    auto kept = Split(list);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->size(), c.kept) << c.best << " then " << c.second;
    for (size_t i = 0; i < kept->size(); ++i) {
      const std::string expected = i < static_cast<size_t>(c.best) ? "b" + std::to_string(i)
                                                                   : "s" + std::to_string(i - c.best);
      EXPECT_EQ((*kept)[i]["id"], expected);
    }
  }
}

TEST(AutoConnectComparatorTest, TheFinalOrder) {
  auto server = [](double test, int weight, int dc_weight, int preference, double adjustment) {
    Json::Value s(Json::objectValue);
    s["testAve"] = test;
    s["weight"] = weight;
    s["dc_weight"] = dc_weight;
    s["feature_preference"] = preference;
    if (adjustment != 0) s["latency_adjustment"] = adjustment;
    return s;
  };
  struct Case {
    const char* rule;
    Json::Value a;
    Json::Value b;
  };
  const std::vector<Case> cases = {
      {"a result before none", server(5.0, 0, 0, 0, 0), server(99999, 99, 9, 9, 0)},
      {"at most 0.99 first", server(0.99, 0, 0, 0, 0), server(1.0, 99, 9, 9, 0)},
      {"weight", server(0.5, 75, 0, 0, 0), server(0.1, 50, 9, 9, 0)},
      {"dc_weight", server(0.5, 0, 3, 0, 0), server(0.1, 0, 2, 9, 0)},
      {"feature preference", server(0.5, 0, 0, 10, 0), server(0.1, 0, 0, 5, 0)},
      {"test plus adjustment", server(5.0, 0, 0, 0, -10.0), server(1.0, 0, 0, 0, 0)},
      {"no result: weight decides", server(99999, 50, 0, 0, 0), server(99999, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(brevanto::compare_standard_testSort(c.a, c.b)) << c.rule;
    EXPECT_FALSE(brevanto::compare_standard_testSort(c.b, c.a)) << c.rule;
  }
  const Json::Value same = server(1.0, 0, 0, 0, 0);
  EXPECT_FALSE(brevanto::compare_standard_testSort(same, same));

  Json::Value low(Json::objectValue);
  low["unifiedMetric"] = 0.2;
  Json::Value high(Json::objectValue);
  high["unifiedMetric"] = 0.4;
  EXPECT_TRUE(brevanto::compare_dcTest_byDcWeight(low, high));
  EXPECT_FALSE(brevanto::compare_dcTest_byDcWeight(high, low));
  // Absent keys read as 0.
  EXPECT_TRUE(brevanto::compare_dcTest_byDcWeight(Json::Value(Json::objectValue), high));
}

TEST_F(AutoConnectRankingTest, ARankedListIsCutTo25) {
  ServerList list;
  for (int i = 0; i < 40; ++i) list.push_back(Candidate("s" + std::to_string(i), "City", "dc", 1));
  Deliver(list);
  const std::vector<SelectionResult> results = Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, brevanto::MSG_AUTO_CONNECT_SUCCESS);
  ASSERT_EQ(results[0].ids.size(), 25u);
  EXPECT_EQ(results[0].ids.front(), "s0");
  EXPECT_EQ(results[0].ids.back(), "s24");
  EXPECT_FALSE(AutoConnectTestPeer(*selector_).running());
}

TEST_F(AutoConnectRankingTest, FailuresBeforeAnyTest) {
  struct Case {
    const char* name;
    bool cancel;
    bool short_circuit;
    bool empty;
  };
  for (const Case& c : std::vector<Case>{{"nothing to test", false, false, true},
                                         {"cancelled before", true, false, false},
                                         {"short-circuited before", false, true, false}}) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_unique<brevanto_test::RecordingServiceEngine>();
    selector_ = std::make_shared<AutoConnect>(engine_.get());
    AutoConnectTestPeer(*selector_).SetRunning();
    if (c.cancel) selector_->cancel(false);
    if (c.short_circuit) selector_->shortCircuit();
    rtc::Message msg;
    msg.message_id = brevanto::MSG_RUN_AUTO_CONNECT_TESTS;
    msg.pdata = new ServerTestData(std::make_unique<ServerList>(c.empty ? ServerList{} : Cities(1, 2)));
    selector_->OnMessage(&msg);
    const std::vector<SelectionResult> results = Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, brevanto::MSG_AUTO_CONNECT_FAILURE);
    EXPECT_EQ(results[0].code, brevanto::NETWORK_ERROR);
    EXPECT_EQ(results[0].message, kNoResponse);
  }
}

// Failures while the tests run, against one fake server that answers the latency requests
// and then hangs.
class AutoConnectRankingLiveTest : public AutoConnectRankingTest {
 protected:
  void SetUp() override {
    AutoConnectRankingTest::SetUp();
    fake_ = std::make_unique<brevanto_test::FakeService>(folders_.dir().path());
    ASSERT_TRUE(fake_->ok());
    ASSERT_TRUE(fake_->WriteCaBundle(folders_.dir().path()));
    setResourcePath(folders_.dir().path().c_str());
    brevanto_test::ListenerOptions options;
    options.name = "m";
    options.address = "127.45.1.1";
    options.cert_names = {"m.metric.test"};
    port_ = fake_->AddListener(options);
    ASSERT_NE(port_, 0) << fake_->error();
  }
  void TearDown() override {
    fake_->Stop();
    fake_.reset();
    setResourcePath("");
    AutoConnectRankingTest::TearDown();
  }
  Json::Value Live() const {
    Json::Value s = Candidate("m", "City", "dc", 1);
    s["hostName"] = "m.metric.test";
    s["apiPort"] = port_;
    s["publicIP"].append("127.45.1.1");
    return s;
  }
  // Delivers the live server; once `requests` requests reached the fake, calls `act`.
  std::vector<SelectionResult> RunAndAct(size_t requests, const std::function<void()>& act) {
    auto done = std::async(std::launch::async, [&] { Deliver({Live()}); });
    EXPECT_TRUE(fake_->WaitForRequests(requests, 20000));
    act();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return Results();
  }

  std::unique_ptr<brevanto_test::FakeService> fake_;
  uint16_t port_ = 0;
};

TEST_F(AutoConnectRankingLiveTest, TheResultOfAnInterruptedRanking) {
  struct Case {
    const char* name;
    size_t hang_after;  // answers before the fake hangs
    size_t act_at;      // requests seen when the test acts
    bool cancel;        // else short-circuit
    uint32_t id;
    brevanto::LoginErrorType code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short-circuited in the latency stage", 2, 3, false, brevanto::MSG_AUTO_CONNECT_FAILURE,
       brevanto::NETWORK_ERROR, kTimeout},
      {"cancelled in the metric stage", 5, 6, true, brevanto::MSG_AUTO_CONNECT_FAILURE, brevanto::OK_NO_ERROR, ""},
      {"short-circuited in the metric stage", 5, 6, false, brevanto::MSG_AUTO_CONNECT_SUCCESS, brevanto::OK_NO_ERROR,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearScript();
    fake_->ClearRecord();
    for (size_t i = 0; i < c.hang_after; ++i) {
      Json::Value body(Json::objectValue);
      body["unifiedMetric"] = 0.5;
      fake_->Enqueue("GET", "/api/metric", brevanto_test::FakeAnswer::Json(200, body));
    }
    fake_->SetDefault("GET", "/api/metric", brevanto_test::FakeAnswer::Refuse(brevanto_test::Refusal::kHang));
    engine_ = std::make_unique<brevanto_test::RecordingServiceEngine>();
    selector_ = std::make_shared<AutoConnect>(engine_.get());
    const std::vector<SelectionResult> results = RunAndAct(c.act_at, [&] {
      if (c.cancel) {
        EXPECT_TRUE(selector_->cancel(false));
      } else {
        selector_->shortCircuit();
      }
    });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, c.id);
    EXPECT_EQ(results[0].code, c.code);
    EXPECT_EQ(results[0].message, c.message);
    if (c.id == brevanto::MSG_AUTO_CONNECT_SUCCESS) {
      EXPECT_EQ(results[0].ids, Ids{"m"});
    }
  }
}

}  // namespace
