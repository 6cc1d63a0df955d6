#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/connect/auto_connect.h"
#include "app/connect/auto_connect_ranking.h"
#include "base/process_paths.h"
#include "rtc_base/time_utils.h"
#include "tests/app/connect/auto_connect_test_support.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns_harness.h"
#include "urlfetcher/url_fetcher.h"

namespace {

using brevanto::AutoConnect;
using brevanto::AutoConnectTestPeer;
using brevanto::ServerList;
using brevanto_test::FakeAnswer;
using brevanto_test::FakeService;
using brevanto_test::ListenerOptions;
using brevanto_test::RecordedRequest;
using brevanto_test::Refusal;
using brevanto::RequestHelper;
using Networks = std::vector<RequestHelper::InterfaceEntry>;

constexpr double kNoResult = 99999.0;

// Candidates on distinct 127/8 addresses of one fake; each answers what the test's handler
// says for its address.
class AutoConnectMetricTest : public brevanto_test::AutoConnectFixture {
 protected:
  void SetUp() override {
    AutoConnectFixture::SetUp();
    fake_ = std::make_unique<FakeService>(folders_.dir().path());
    ASSERT_TRUE(fake_->ok());
    ASSERT_TRUE(fake_->WriteCaBundle(folders_.dir().path()));
    setResourcePath(folders_.dir().path().c_str());
    fake_->SetHandler("GET", "/api/metric", [this](const RecordedRequest& r) { return Answer(r); });
  }
  void TearDown() override {
    fake_->Stop();
    fake_.reset();
    setResourcePath("");
    AutoConnectFixture::TearDown();
  }

  static std::string Address(int n) { return "127.45.0." + std::to_string(n); }

  // A server "mN" answering on 127.45.0.N (and on the further addresses given, same port).
  Json::Value AddServer(int n, std::vector<int> more = {}) {
    ListenerOptions options;
    options.name = "m" + std::to_string(n);
    options.address = Address(n);
    options.cert_names = {options.name + ".metric.test"};
    const uint16_t port = fake_->AddListener(options);
    EXPECT_NE(port, 0) << fake_->error();
    Json::Value server(Json::objectValue);
    server["id"] = options.name;
    server["longName"] = options.name;
    server["dc"] = "dc";
    server["hostName"] = options.name + ".metric.test";
    server["apiPort"] = port;
    server["publicIP"].append(Address(n));
    for (int m : more) {
      ListenerOptions extra = options;
      extra.name = "m" + std::to_string(m);
      extra.address = Address(m);
      extra.port = port;
      EXPECT_NE(fake_->AddListener(extra), 0) << fake_->error();
      server["publicIP"].append(Address(m));
    }
    return server;
  }

  // What the address answers: a script per address, else the metric 10 at once.
  FakeAnswer Answer(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(script_mutex_);
    auto found = scripts_.find(r.local_address);
    if (found == scripts_.end() || found->second.empty()) {
      auto fallback = defaults_.find(r.local_address);
      if (fallback != defaults_.end()) return fallback->second;
      return Metric(10);
    }
    FakeAnswer answer = found->second.front();
    found->second.erase(found->second.begin());
    return answer;
  }
  void Script(int n, std::vector<FakeAnswer> answers) {
    std::lock_guard<std::mutex> lock(script_mutex_);
    scripts_[Address(n)] = std::move(answers);
  }
  void Default(int n, FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(script_mutex_);
    defaults_[Address(n)] = std::move(answer);
  }
  static FakeAnswer Metric(double value) {
    Json::Value body(Json::objectValue);
    body["unifiedMetric"] = value;
    return FakeAnswer::Json(200, body);
  }
  size_t RequestsTo(int n) const {
    size_t count = 0;
    for (const RecordedRequest& r : fake_->RequestsTo("/api/metric")) count += r.local_address == Address(n);
    return count;
  }

  static Networks Loopback(int copies = 1) {
    RequestHelper::InterfaceEntry lo;
    lo.name = "lo";
    lo.address = "127.0.0.1";
    return Networks(static_cast<size_t>(copies), lo);
  }

  static bool Order(const Json::Value& a, const Json::Value& b) { return brevanto::compare_dcTest_testSort(a, b); }

  std::unique_ptr<FakeService> fake_;
  std::mutex script_mutex_;
  std::map<std::string, std::vector<FakeAnswer>> scripts_;
  std::map<std::string, FakeAnswer> defaults_;
};

TEST_F(AutoConnectMetricTest, LatencyIsTheMeanOfTheSamplesAfterTheFirst) {
  ServerList servers{AddServer(1)};
  // A slow first answer is left out; a slow third one is counted.
  Script(1, {Metric(1).DelayLastBytes(900), Metric(1), Metric(1).DelayLastBytes(300)});
  Networks networks = Loopback();
  auto ranked = AutoConnectTestPeer(*selector_).TestServers(servers, AutoConnect::TEST_LATENCY, &networks, &Order);
  ASSERT_EQ(ranked->size(), 1u);
  EXPECT_EQ(RequestsTo(1), 5u);
  const double latency = servers[0]["testAve"].asDouble();
  EXPECT_GE(latency, 75.0);   // 300 ms over four samples
  EXPECT_LT(latency, 225.0);  // with the first sample it would be at least 300
  EXPECT_EQ((*ranked)[0]["testAve"], servers[0]["testAve"]);
  // The answer's metric is kept, though a latency test does not rank by it.
  EXPECT_EQ(servers[0]["unifiedMetric"], 1.0);
}

TEST_F(AutoConnectMetricTest, AnUnansweredRequestStopsItsContainer) {
  ServerList servers{AddServer(1), AddServer(2), AddServer(3)};
  // Server 1 gets no answer bytes for its second request, server 2 no connection for its
  // first; server 3 answers all five.
  Script(1, {Metric(1), FakeAnswer::Text(500, "")});
  Script(2, {FakeAnswer::Refuse(Refusal::kClose)});
  Networks networks = Loopback();
  auto ranked = AutoConnectTestPeer(*selector_).TestServers(servers, AutoConnect::TEST_LATENCY, &networks, &Order);
  EXPECT_EQ(RequestsTo(1), 2u);
  EXPECT_EQ(RequestsTo(2), 1u);
  EXPECT_EQ(RequestsTo(3), 5u);
  EXPECT_EQ(servers[0]["testAve"].asDouble(), kNoResult);
  EXPECT_EQ(servers[1]["testAve"].asDouble(), kNoResult);
  EXPECT_LT(servers[2]["testAve"].asDouble(), kNoResult);
  ASSERT_EQ(ranked->size(), 3u);
  EXPECT_EQ((*ranked)[0]["id"], "m3");
}

TEST_F(AutoConnectMetricTest, TheMetricComesFromTheAnswer) {
  // Every candidate answers: the batch ends when all have, and its time-based cut-offs, which
  // a loaded machine could reach between two answers, never come.
  rtc::ScopedFakeClock clock;
  struct Case {
    FakeAnswer answer;
    double result;
  };
  Json::Value text_metric(Json::objectValue);
  text_metric["unifiedMetric"] = "0.3";
  Json::Value integer_metric(Json::objectValue);
  integer_metric["unifiedMetric"] = 2;
  const std::vector<Case> cases = {
      {Metric(0.25), 0.25},
      {FakeAnswer::Json(200, integer_metric), 2.0},
      {FakeAnswer::Json(200, text_metric), kNoResult},
      {FakeAnswer::Text(200, "not json"), kNoResult},
      {FakeAnswer::Json(200, Json::Value(Json::arrayValue)), kNoResult},
      // The status does not matter; the answer does.
      {Metric(0.5).WithHeader("X-Test", "1"), 0.5},
  };
  ServerList servers;
  for (size_t i = 0; i < cases.size(); ++i) {
    servers.push_back(AddServer(static_cast<int>(i) + 1));
    Script(static_cast<int>(i) + 1, {cases[i].answer});
  }
  Networks networks = Loopback();
  auto ranked = AutoConnectTestPeer(*selector_).TestServers(servers, AutoConnect::TEST_METRIC, &networks,
                                                            &brevanto::compare_standard_testSort);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(servers[i]["testAve"].asDouble(), cases[i].result) << "case " << i;
    EXPECT_EQ(RequestsTo(static_cast<int>(i) + 1), 1u) << "case " << i;
  }
  ASSERT_EQ(ranked->size(), cases.size());
  EXPECT_EQ((*ranked)[0]["id"], "m1");
  EXPECT_EQ((*ranked)[1]["id"], "m6");
}

TEST_F(AutoConnectMetricTest, EveryAddressAndNetworkIsTestedAndTheBestAddressIsKept) {
  ServerList servers{AddServer(1, {2})};
  Json::Value no_address = AddServer(3);
  no_address.removeMember("publicIP");
  servers.push_back(no_address);
  Default(1, Metric(0.6));
  Default(2, Metric(0.2));
  Networks networks = Loopback(2);
  AutoConnectTestPeer(*selector_).TestServers(servers, AutoConnect::TEST_METRIC, &networks,
                                              &brevanto::compare_standard_testSort);
  EXPECT_EQ(RequestsTo(1), 2u);
  EXPECT_EQ(RequestsTo(2), 2u);
  EXPECT_EQ(RequestsTo(3), 0u);
  EXPECT_EQ(servers[0]["testAve"].asDouble(), 0.2);
  EXPECT_EQ(servers[0]["lastUsedIp"], 1);
  EXPECT_EQ(servers[1]["testAve"].asDouble(), kNoResult);
  EXPECT_EQ(servers[1]["lastUsedIp"], 0);
  // The requests named the server's host and went to the pinned addresses.
  for (const RecordedRequest& r : fake_->RequestsTo("/api/metric")) EXPECT_EQ(r.sni, "m1.metric.test");

  // Latency: each address keeps its own connections, so each gets all five samples.
  fake_->ClearRecord();
  Networks one = Loopback();
  AutoConnectTestPeer(*selector_).TestServers(servers, AutoConnect::TEST_LATENCY, &one, &Order);
  EXPECT_EQ(RequestsTo(1), 5u);
  EXPECT_EQ(RequestsTo(2), 5u);
}

TEST_F(AutoConnectMetricTest, AnAddressOfTheOtherFamilySendsNothing) {
  ServerList servers{AddServer(1)};
  RequestHelper::InterfaceEntry v6;
  v6.name = "lo";
  v6.address = "::1";
  Networks networks{v6};
  auto ranked = AutoConnectTestPeer(*selector_).TestServers(servers, AutoConnect::TEST_METRIC, &networks,
                                                            &brevanto::compare_standard_testSort);
  EXPECT_EQ(fake_->RequestsTo("/api/metric").size(), 0u);
  ASSERT_EQ(ranked->size(), 1u);
  EXPECT_EQ(servers[0]["testAve"].asDouble(), kNoResult);
}

TEST_F(AutoConnectMetricTest, ServersAreTestedFiveAtATime) {
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  fake_->SetHandler("GET", "/api/metric", [&](const RecordedRequest&) {
    const int now = ++in_flight;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    --in_flight;
    return Metric(1);
  });
  ServerList servers;
  for (int n = 1; n <= 12; ++n) servers.push_back(AddServer(n));
  Networks networks = Loopback();
  AutoConnectTestPeer(*selector_).TestServers(servers, AutoConnect::TEST_METRIC, &networks,
                                              &brevanto::compare_standard_testSort);
  EXPECT_EQ(peak.load(), 5);
  const std::vector<RecordedRequest> requests = fake_->RequestsTo("/api/metric");
  ASSERT_EQ(requests.size(), 12u);
  // Every request of a batch came before any of the next one.
  auto batch_of = [](const RecordedRequest& r) { return (std::stoi(r.local_address.substr(9)) - 1) / 5; };
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_LE(batch_of(requests[i - 1]), batch_of(requests[i]));
}

TEST_F(AutoConnectMetricTest, ASelfHostedServerIsReachedByAddressAndUnverifiedOnlyWhileAllowed) {
  struct Case {
    std::string address;
    bool certificate_names_address;
    bool allow_unverified;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"127.45.0.20", true, false, true},   {"127.45.0.21", false, false, false},
      {"127.45.0.22", false, true, true},   {"::1", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " allow " + std::to_string(c.allow_unverified));
    fake_->ClearRecord();
    ListenerOptions options;
    options.name = "self-" + c.address;
    options.address = c.address;
    options.cert_names = {"someone-else.test"};
    if (c.certificate_names_address) options.cert_addresses = {c.address};
    const uint16_t port = fake_->AddListener(options);
    if (port == 0 && c.address == "::1") {
      GTEST_LOG_(INFO) << "no IPv6 loopback here, the bracketed host is not tried: " << fake_->error();
      continue;
    }
    ASSERT_NE(port, 0) << fake_->error();
    brevanto::URLFetcher::setAllowUnverifiedSelfHostedServers(c.allow_unverified);
    Json::Value server(Json::objectValue);
    server["id"] = "self";
    server["selfHosted"] = "yes";
    server["hostName"] = "ignored.metric.test";
    server["apiPort"] = port;
    server["publicIP"].append(c.address);
    ServerList servers{server};
    AutoConnectTestPeer(*selector_).TestServers(servers, AutoConnect::TEST_METRIC, nullptr,
                                                &brevanto::compare_standard_testSort);
    brevanto::URLFetcher::setAllowUnverifiedSelfHostedServers(false);
    EXPECT_EQ(servers[0]["testAve"].asDouble(), c.answered ? 10.0 : kNoResult);
    const std::vector<RecordedRequest> requests = fake_->RequestsTo("/api/metric");
    ASSERT_EQ(requests.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      const std::string host = c.address == "::1" ? "[::1]" : c.address;
      EXPECT_EQ(requests[0].Header("Host"), host + ":" + std::to_string(port));
    }
  }
}

// Two links from a client namespace to one server address; each network's tests must leave by
// their own link.
class AutoConnectNetnsTest : public AutoConnectMetricTest {
 protected:
  void SetUp() override {
    AutoConnectMetricTest::SetUp();
    if (HasFatalFailure() || !brevanto_test::HasNetAdmin()) return;
    using brevanto_test::ServiceLinks;
    ASSERT_TRUE(brevanto_test::BuildServiceLinks(harness_, {"eth1", "wlan1"}, &net_)) << harness_.error();
    // The first link's route is preferred: only binding sends over the second.
    int metric = 100;
    for (const ServiceLinks::Link& link : net_.links) {
      ASSERT_TRUE(harness_.Ip(net_.client, std::string("route add ") + ServiceLinks::kServiceIp + " via " +
                                               link.gateway_ip + " dev " + link.name + " metric " +
                                               std::to_string(metric++)))
          << harness_.error();
    }
    ASSERT_TRUE(brevanto_test::RunInNamespace(net_.service, [&] {
      ListenerOptions options;
      options.name = "linked";
      options.address = ServiceLinks::kServiceIp;
      options.cert_names = {"linked.metric.test"};
      port_ = fake_->AddListener(options);
    }));
    ASSERT_NE(port_, 0) << fake_->error();
  }

  brevanto_test::NetnsHarness harness_;
  brevanto_test::ServiceLinks net_;
  uint16_t port_ = 0;
};

TEST_F(AutoConnectNetnsTest, EachNetworksRequestsLeaveByItsLink) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  Json::Value server(Json::objectValue);
  server["id"] = "linked";
  server["longName"] = "linked";
  server["hostName"] = "linked.metric.test";
  server["apiPort"] = port_;
  server["publicIP"].append(brevanto_test::ServiceLinks::kServiceIp);
  Networks networks;
  for (const brevanto_test::ServiceLinks::Link& link : net_.links) {
    RequestHelper::InterfaceEntry entry;
    entry.name = link.name;
    entry.address = link.client_ip;
    networks.push_back(entry);
  }
  ASSERT_TRUE(brevanto_test::RunInNamespace(net_.client, [&] {
    ServerList servers{server};
    AutoConnectTestPeer(*selector_).TestServers(servers, AutoConnect::TEST_LATENCY, &networks, &Order);
    EXPECT_LT(servers[0]["testAve"].asDouble(), kNoResult);
  }));
  std::map<std::string, int> by_peer;
  for (const RecordedRequest& r : fake_->RequestsTo("/api/metric")) ++by_peer[r.peer_address];
  EXPECT_EQ(by_peer, (std::map<std::string, int>{{net_.links[0].client_ip, 5}, {net_.links[1].client_ip, 5}}));
}

// The bounds of a batch run on the fake clock: the test moves it while the tests wait on the
// network, and the fake's hanging answers end with the fake.
class AutoConnectBoundsTest : public AutoConnectMetricTest {
 protected:
  // Runs the tests on their own thread, moving the clock by `step_ms` every 50 ms (real)
  // until they end; fails after 60 steps.
  std::unique_ptr<ServerList> RunMovingTheClock(ServerList& servers, AutoConnect::TestType type, int step_ms,
                                                const std::function<void(int)>& each_step = nullptr) {
    Networks networks = Loopback();
    auto done = std::async(std::launch::async, [&] {
      return AutoConnectTestPeer(*selector_).TestServers(servers, type, &networks, &brevanto::compare_standard_testSort);
    });
    for (int step = 0; step < 60; ++step) {
      if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return done.get();
      if (each_step) each_step(step);
      clock_.AdvanceTimeMillis(step_ms);
    }
    selector_->cancel(true);
    ADD_FAILURE() << "the tests did not end";
    return done.get();
  }

  rtc::ScopedFakeClock clock_;
  brevanto_test::LogCapture log_{rtc::LS_INFO};
};

TEST_F(AutoConnectBoundsTest, ABatchEnds3000MsAfterACompletionWithAServerHanging) {
  ServerList servers{AddServer(1), AddServer(2)};
  Default(2, FakeAnswer::Refuse(Refusal::kHang));
  auto ranked = RunMovingTheClock(servers, AutoConnect::TEST_METRIC, 500);
  EXPECT_TRUE(log_.Contains("ending tests early because we have completed tests with others hanging"));
  EXPECT_EQ(servers[0]["testAve"].asDouble(), 10.0);
  EXPECT_EQ(servers[1]["testAve"].asDouble(), kNoResult);
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0]["id"], "m1");
}

TEST_F(AutoConnectBoundsTest, ABatchWithoutAnyAnswerEndsAfter5000MsAndLatencyFallsBackToDistance) {
  ServerList servers{AddServer(1), AddServer(2)};
  servers[0]["distance"] = 900;
  servers[1]["distance"] = 40;
  Default(1, FakeAnswer::Refuse(Refusal::kHang));
  Default(2, FakeAnswer::Refuse(Refusal::kHang));
  auto ranked = RunMovingTheClock(servers, AutoConnect::TEST_LATENCY, 500);
  EXPECT_FALSE(log_.Contains("ending tests early"));
  EXPECT_TRUE(log_.Contains("no latency results, falling back to distance"));
  EXPECT_EQ(servers[0]["testAve"], 900);
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0]["id"], "m2");
}

TEST_F(AutoConnectBoundsTest, CancelEndsWithAnEmptyListAndShortCircuitRanksWhatWasMeasured) {
  {
    ServerList servers{AddServer(1), AddServer(2)};
    Default(2, FakeAnswer::Refuse(Refusal::kHang));
    AutoConnectTestPeer(*selector_).SetRunning();
    // The clock stays: only the cancel can end the batch.
    auto ranked = RunMovingTheClock(servers, AutoConnect::TEST_METRIC, 0, [&](int step) {
      if (step == 10) selector_->cancel(false);
    });
    EXPECT_TRUE(ranked->empty());
    EXPECT_TRUE(log_.Contains("autoconnect canceled"));
  }
  fake_->ClearRecord();
  ServerList servers;
  for (int n = 3; n <= 8; ++n) servers.push_back(AddServer(n));
  Default(4, FakeAnswer::Refuse(Refusal::kHang));
  AutoConnectTestPeer(*selector_).SetRunning();
  auto ranked = RunMovingTheClock(servers, AutoConnect::TEST_METRIC, 0, [&](int step) {
    if (step == 10) selector_->shortCircuit();
  });
  ASSERT_EQ(ranked->size(), 6u);
  // The first batch was measured, the second sent nothing.
  EXPECT_EQ(RequestsTo(8), 0u);
  EXPECT_EQ(servers[0]["testAve"].asDouble(), 10.0);
  EXPECT_EQ(servers[1]["testAve"].asDouble(), kNoResult);
  EXPECT_EQ(servers[5]["testAve"].asDouble(), kNoResult);
  EXPECT_EQ((*ranked)[0]["id"], "m3");
}

}  // namespace
