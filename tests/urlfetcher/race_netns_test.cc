// The request race over three links to the fake service in a namespace of its own: tiers and
// their triggers, the start modes, the outcome rules, the URL list, the time limits, cancel,
// and how connections are kept per thread and per interface. The race waits on real sockets,
// so times are real and checked with a tolerance of 200 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/netns_harness.h"
#include "tests/support/log_capture.h"
#include "tests/urlfetcher/fetcher_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::LogCapture;
using brevanto_test::RecordedRequest;
using brevanto_test::Refusal;
using brevanto_test::ServiceLinks;
using Clock = std::chrono::steady_clock;
using Entry = RequestHelper::InterfaceEntry;

// Timers here run on the wall clock: they end no earlier than due (give or take the clock's
// rounding), and a loaded machine may make them late, but not by a whole delay.
constexpr int64_t kEarlyMs = 50;
// The default route leaves by eth1 from an address of its own, so the fake can tell it apart.
constexpr const char* kDefaultRouteIp = "10.232.1.3";

// One request as the fake received it. at_ms counts from t0_, and who is the raw peer address when
// it matches no known link. Two arrivals with the same connection_id came over one reused
// connection.
struct Arrival {
  std::string who;  // "default", "eth1", "eth2", "eth3"
  std::string path;
  int64_t at_ms;
  uint64_t connection_id;
};

// Log lines with the time they were written since `origin`, for when the race did what.
class TimedLogs : public rtc::LogSink {
 public:
  // Keeps a reference and not a copy, because Exec sets the origin again after this object is
  // built. The atomic must outlive the sink.
  explicit TimedLogs(const std::atomic<Clock::time_point>& origin) : start_(origin) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO);
  }
  // Unregistering comes first, while the mutex and the lines still exist for a log call in
  // progress.
  ~TimedLogs() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The time is taken under the lock, so for an unchanged origin the lines are stored in time
    // order. A line logged before Exec is measured from the older origin set in SetUp.
    lines_.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_.load()).count(),
                        message);
  }
  // When the first line holding `text` was written; -1 when none was.
  int64_t When(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [at, line] : lines_) {
      if (line.find(text) != std::string::npos) return at;
    }
    return -1;
  }

 private:
  const std::atomic<Clock::time_point>& start_;
  std::mutex mutex_;
  std::vector<std::pair<int64_t, std::string>> lines_;
};

// A fetcher with a way to count the URLs whose race ran.
class CountingFetcher : public URLFetcher, public sigslot::has_slots<> {
 public:
  // The signal fires for a URL whose race ran, so a skipped URL leaves the count unchanged.
  CountingFetcher() { SignalUrlAttemptDone.connect(this, &CountingFetcher::OnAttempt); }
  void OnAttempt(RequestHelper*) { ++attempts; }
  int attempts = 0;
};

// Joins a client namespace with three links to a service namespace where the fake listens. The
// network is built once for the suite, while each test gets its own fake, port, script and arrival
// list. A test scripts the answers, runs a fetcher through Exec and then reads the arrivals and
// the fetcher's results. The fake tells routes apart by the client address it sees, which is why
// the default route has an address of its own.
class RaceNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the privilege the pointers stay null, and SetUp skips each test before they are
    // used.
    if (!brevanto_test::HasNetAdmin()) return;
    harness_ = new brevanto_test::NetnsHarness();
    net_ = new ServiceLinks();
    auto& h = *harness_;
    net_ok_ = brevanto_test::BuildServiceLinks(h, {"eth1", "eth2", "eth3"}, net_);
    // Bound sockets leave by their own link; unbound ones by eth1 from kDefaultRouteIp.
    for (size_t i = 0; net_ok_ && i < net_->links.size(); ++i) {
      const auto& link = net_->links[i];
      const std::string table = std::to_string(101 + i);
      // Each link has its own routing table, 101 for eth1 up to 103 for eth3. The rule on the
      // output interface sends a socket bound to a link to that link's table. Without it, sockets
      // bound to eth2 or eth3 would find only the main table's default route, which leaves by
      // eth1.
      net_ok_ = h.Ip(net_->client, "route add default via " + link.gateway_ip + " dev " + link.name + " table " + table) &&
                h.Ip(net_->client, "rule add oif " + link.name + " lookup " + table + " priority 100");
    }
    // The src part makes unbound sockets use the extra address; otherwise they could carry eth1's
    // own address and be counted as eth1. links[0] is taken as eth1, so eth1 has to stay first in
    // the list of links.
    net_ok_ = net_ok_ && h.AddAddress(net_->client, "eth1", std::string(kDefaultRouteIp) + "/24") &&
              h.Ip(net_->client, "route add default via " + net_->links[0].gateway_ip + " dev eth1 src " + kDefaultRouteIp);
    // The reason is kept here because the assertion that reports it runs later, in SetUp.
    if (!net_ok_) net_error_ = h.error();
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
    delete harness_;
    harness_ = nullptr;
  }

  void SetUp() override {
    // Has to come first: without the privilege net_ is null, and the code below dereferences it.
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    ASSERT_TRUE(net_ok_) << net_error_;
    fake_ = std::make_unique<brevanto_test::FakeService>(dir_.path());
    ASSERT_TRUE(fake_->ok());
    ASSERT_TRUE(fake_->WriteCaBundle(dir_.path()));
    setResourcePath(dir_.path().c_str());
    // A socket belongs to the network namespace it is created in, so the listener must be opened
    // from inside the service's namespace. It then stays reachable there after the call returns.
    ASSERT_TRUE(brevanto_test::RunInNamespace(net_->service, [&] {
      brevanto_test::ListenerOptions options;
      options.name = "service";
      options.address = ServiceLinks::kServiceIp;
      options.cert_names = {"svc.fake.test"};
      options.cert_addresses = {ServiceLinks::kServiceIp};
      port_ = fake_->AddListener(options);
    }));
    ASSERT_NE(port_, 0) << fake_->error();
    // The pattern covers /race itself, paths below it such as /race/ok, and /race-hang.
    fake_->SetHandler("*", "/race*", [this](const RecordedRequest& r) { return Answer(r); });
    t0_ = Clock::now();
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there may be no fake to stop.
    if (fake_) fake_->Stop();
    setResourcePath("");
  }

  static std::string Who(const std::string& peer) {
    if (peer == kDefaultRouteIp) return "default";
    for (const auto& link : net_->links) {
      if (link.client_ip == peer) return link.name;
    }
    // An unknown address is returned as it is, so a wrong source address shows up in the failure
    // message.
    return peer;
  }
  static Entry Link(const std::string& name) {
    for (const auto& link : net_->links) {
      if (link.name == name) return Entry{name, link.client_ip, false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0};
    }
    return Entry{};
  }

  // Runs for each request the handler matches. The arrival is recorded before the answer is
  // chosen, so refused requests count too. The script runs with the mutex held and must not call
  // Arrivals, Script or their helpers, which would lock it again. Delays are put into the returned
  // answer and not slept here, so they do not hold up other requests.
  FakeAnswer Answer(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string who = Who(r.peer_address);
    arrivals_.push_back({who, r.path, SinceStart(), r.connection_id});
    if (script_) return script_(who, r);
    return FakeAnswer::Json(200, Json::Value("ok from " + who));
  }
  // What each sender is answered; by default 200.
  void Script(std::function<FakeAnswer(const std::string& who, const RecordedRequest&)> script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }
  // Answers by sender: status after a delay, or a refusal.
  struct Reply {
    // Ignored when a refusal is set, which is why refusing cases can put 0 here.
    int status = 200;
    int delay_ms = 0;
    Refusal refusal = Refusal::kNone;
  };
  void ScriptReplies(std::map<std::string, Reply> replies) {
    // The map is copied into the script, which outlives this call. A sender that is not in the map
    // gets 200 at once.
    Script([replies](const std::string& who, const RecordedRequest&) {
      const auto it = replies.find(who);
      const Reply reply = it == replies.end() ? Reply{} : it->second;
      if (reply.refusal != Refusal::kNone) {
        FakeAnswer refused = FakeAnswer::Refuse(reply.refusal);
        // A refusal keeps its delay, so tests can order failures among answers: {0, 300, kClose}
        // closes after 300 ms.
        refused.delay_before_headers_ms = reply.delay_ms;
        return refused;
      }
      return FakeAnswer::Json(reply.status, Json::Value(who + " " + std::to_string(reply.status)))
          .DelayHeaders(reply.delay_ms);
    });
  }
  std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, because the fake may add arrivals while the caller reads.
    return arrivals_;
  }
  std::vector<std::string> Senders() {
    std::vector<std::string> who;
    for (const Arrival& a : Arrivals()) who.push_back(a.who);
    return who;
  }
  int64_t ArrivalOf(const std::string& who) {
    for (const Arrival& a : Arrivals()) {
      if (a.who == who) return a.at_ms;
    }
    return -1;
  }
  int64_t SinceStart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0_.load()).count();
  }

  std::string Url(const std::string& path = "/race", uint16_t port = 0) const {
    // Port 0 stands for the listener's own port. The host is a literal address that the
    // certificate names.
    return std::string("https://") + ServiceLinks::kServiceIp + ":" + std::to_string(port != 0 ? port : port_) + path;
  }
  std::unique_ptr<CountingFetcher> NewFetcher(const std::vector<std::string>& links, bool default_route,
                                              Mode mode = MODE_TIERED) const {
    auto fetcher = std::make_unique<CountingFetcher>();
    fetcher->addURL(Url());
    std::vector<Entry> entries;
    for (const std::string& name : links) entries.push_back(Link(name));
    fetcher->setInterfaces(entries, default_route);
    fetcher->setMode(mode);
    // The overall limit in seconds, which tests that measure time may replace.
    fetcher->setTimeout(10);
    return fetcher;
  }
  // Runs exec() in the client namespace; returns its duration in milliseconds.
  int64_t Exec(URLFetcher& fetcher) {
    int64_t took = -1;
    EXPECT_TRUE(brevanto_test::RunInNamespace(net_->client, [&] {
      t0_ = Clock::now();
      fetcher.exec();
      took = SinceStart();
    }));
    return took;
  }

  static brevanto_test::NetnsHarness* harness_;
  static ServiceLinks* net_;
  static bool net_ok_;
  static std::string net_error_;

  // Declared before the fake, and so destroyed after it, because the fake is built on this
  // directory's path.
  brevanto_test::TempDir dir_;
  std::unique_ptr<brevanto_test::FakeService> fake_;
  uint16_t port_ = 0;
  // Guards arrivals_ and script_, which the fake's handler and the test both use.
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::function<FakeAnswer(const std::string&, const RecordedRequest&)> script_;
  // Atomic because Exec writes it while log sinks and the fake's handler may read it.
  std::atomic<Clock::time_point> t0_{Clock::now()};
};

brevanto_test::NetnsHarness* RaceNetnsTest::harness_ = nullptr;
ServiceLinks* RaceNetnsTest::net_ = nullptr;
bool RaceNetnsTest::net_ok_ = false;
std::string RaceNetnsTest::net_error_;

// For a delay of 600 the accepted range is 550 up to but not including 1200, so a timer that ran
// twice falls outside. Arguments are evaluated more than once and should have no side effects.
#define EXPECT_ONE_DELAY_MS(actual, delay, what) \
  do {                                               \
    EXPECT_GE((actual), (delay) - kEarlyMs) << (what);  \
    EXPECT_LT((actual), 2 * (delay)) << (what);       \
  } while (0)

// Nothing finishes before eth3 answers, so only the delay can start tiers 1 and 2: about 600 and
// 1200 ms in. eth3's success at about 1200 ms then ends the race before the 3000 ms answers.
TEST_F(RaceNetnsTest, TiersStartOneDelayApartWhileTransfersRun) {
  // Everything but eth3 answers late; eth3, in the last tier, answers at once.
  ScriptReplies({{"default", {500, 3000}}, {"eth1", {500, 3000}}, {"eth2", {500, 3000}}, {"eth3", {200, 0}}});
  auto fetcher = NewFetcher({"eth1", "eth2", "eth3"}, true);
  fetcher->tierDelay(600);
  LogCapture logs;
  // Times from the start of exec, as the arrivals at the fake.
  TimedLogs timed(t0_);
  const int64_t took = Exec(*fetcher);

  EXPECT_TRUE(logs.Contains("Request: Tiered plan (delay=600ms, step=2): tier 0=[default route] tier 1=[eth1, eth2] "
                            "tier 2=[eth3]"));
  const int64_t tier0 = timed.When("Tiered: tier 0 started");
  const int64_t tier1 = timed.When("Tiered: tier 1 activated (2 requests over [eth1, eth2]; trigger: delay-elapsed)");
  const int64_t tier2 = timed.When("Tiered: tier 2 activated (1 requests over [eth3]; trigger: delay-elapsed)");
  // A missing line gives -1 and would make the differences below meaningless.
  ASSERT_GE(tier0, 0);
  ASSERT_GE(tier1, 0);
  ASSERT_GE(tier2, 0);
  EXPECT_ONE_DELAY_MS(tier1 - tier0, 600, "tier 1 one delay after tier 0");
  EXPECT_ONE_DELAY_MS(tier2 - tier1, 600, "tier 2 one delay after tier 1");
  // Each route's request reaches the fake only once its tier has started.
  EXPECT_LT(ArrivalOf("default"), tier1);
  // Both sides count from t0_, so log times and arrival times can be compared directly.
  EXPECT_GE(ArrivalOf("eth1"), tier1);
  EXPECT_GE(ArrivalOf("eth2"), tier1);
  EXPECT_GE(ArrivalOf("eth3"), tier2);
  EXPECT_TRUE(fetcher->isSuccess());
  // The fake sends a JSON string, so the quotes are part of the body.
  EXPECT_EQ(fetcher->getResultBody(), "\"eth3 200\"");
  EXPECT_EQ(fetcher->getRemoteIp(), ServiceLinks::kServiceIp);
  EXPECT_LT(took, 3000) << "the first success ends the race; the slow transfers are dropped";
}

TEST_F(RaceNetnsTest, ATierStartsAtOnceWhenNothingIsRunning) {
  // The default route's connection is closed at once and eth1 and eth2 get 404 at once. Each tier
  // therefore empties long before the 5000 ms delay and hands over to the next.
  ScriptReplies({{"default", {0, 0, Refusal::kClose}}, {"eth1", {404}}, {"eth2", {404}}, {"eth3", {200}}});
  auto fetcher = NewFetcher({"eth1", "eth2", "eth3"}, true);
  fetcher->tierDelay(5000);
  LogCapture logs;
  const int64_t took = Exec(*fetcher);
  EXPECT_TRUE(logs.Contains("Tiered: tier 1 activated (2 requests over [eth1, eth2]; trigger: fast-fail)"));
  EXPECT_TRUE(logs.Contains("Tiered: tier 2 activated (1 requests over [eth3]; trigger: fast-fail)"));
  EXPECT_TRUE(fetcher->isSuccess());
  EXPECT_LT(took, 5000) << "no tier waited for its delay";
}

TEST_F(RaceNetnsTest, TheTierPlanFollowsTheStepAndTheDefaultRoute) {
  struct Case {
    bool default_route;
    int step;
    const char* plan;
  };
  // Tier 0 is the default route, or the first interface when there is none. The remaining
  // interfaces follow in groups of the step size, and a step larger than what is left gives one
  // group: step 5 with two left makes a single tier.
  const std::vector<Case> cases = {
      {true, 2, "tier 0=[default route] tier 1=[eth1, eth2] tier 2=[eth3]"},
      {false, 2, "tier 0=[eth1] tier 1=[eth2, eth3]"},
      {true, 1, "tier 0=[default route] tier 1=[eth1] tier 2=[eth2] tier 3=[eth3]"},
      {false, 5, "tier 0=[eth1] tier 1=[eth2, eth3]"},
  };
  for (const Case& c : cases) {
    auto fetcher = NewFetcher({"eth1", "eth2", "eth3"}, c.default_route);
    fetcher->tierStep(c.step);
    LogCapture logs;
    // Tier 0 gets 200 at once and ends the race, so the expected text can only come from the plan,
    // which is logged whole whatever tiers run.
    Exec(*fetcher);
    EXPECT_TRUE(logs.Contains(c.plan)) << c.plan << "\n" << logs.Text();
    EXPECT_TRUE(fetcher->isSuccess());
  }
}

TEST_F(RaceNetnsTest, ParallelStartsEverythingAtOnce) {
  // Long enough that a loaded machine still starts every transfer before the first answer;
  // one at a time would take four answers.
  constexpr int kAnswerMs = 1000;
  // Failing answers keep the race going until all four have arrived; a 200 would end it early.
  ScriptReplies({{"default", {500, kAnswerMs}},
                 {"eth1", {500, kAnswerMs}},
                 {"eth2", {500, kAnswerMs}},
                 {"eth3", {500, kAnswerMs}}});
  auto fetcher = NewFetcher({"eth1", "eth2", "eth3"}, true, MODE_PARALLEL);
  const int64_t took = Exec(*fetcher);
  const auto who = Senders();
  EXPECT_EQ(std::set<std::string>(who.begin(), who.end()),
            (std::set<std::string>{"default", "eth1", "eth2", "eth3"}));
  // The spread between first and last arrival is the proof: a transfer that waited for another's
  // answer would arrive at least 1000 ms after it.
  int64_t first = INT64_MAX, last = 0;
  for (const Arrival& a : Arrivals()) {
    first = std::min(first, a.at_ms);
    last = std::max(last, a.at_ms);
  }
  EXPECT_LT(last - first, kAnswerMs) << "all started before any was answered";
  EXPECT_FALSE(fetcher->isSuccess());
  EXPECT_EQ(fetcher->getHttpStatus(), 500);
  EXPECT_LT(took, last + 2 * kAnswerMs) << "all answered together";
}

TEST_F(RaceNetnsTest, SequentialRunsOneTransferAtATimeByPriority) {
  constexpr int kAnswerMs = 150;
  Script([](const std::string& who, const RecordedRequest&) {
    return FakeAnswer::Json(500, Json::Value(who)).DelayHeaders(kAnswerMs);
  });
  auto fetcher = NewFetcher({"eth1", "eth2", "eth3"}, true, MODE_SEQUENTIAL);
  // Pinned addresses of the service's own address, so that the lookups need no resolver.
  fetcher->setIp(ServiceLinks::kServiceIp, port_, ServiceLinks::kServiceIp, true);
  Exec(*fetcher);
  const auto arrivals = Arrivals();
  ASSERT_EQ(arrivals.size(), 8u) << "a pinned and a lookup transfer per route";
  // Pinned over the default route, pinned per interface, lookup over the default route,
  // lookup per interface.
  EXPECT_EQ(arrivals[0].who, "default");
  // Compared as a set, because the order among the interfaces is not part of the rule.
  EXPECT_EQ((std::set<std::string>{arrivals[1].who, arrivals[2].who, arrivals[3].who}),
            (std::set<std::string>{"eth1", "eth2", "eth3"}));
  EXPECT_EQ(arrivals[4].who, "default");
  EXPECT_EQ((std::set<std::string>{arrivals[5].who, arrivals[6].who, arrivals[7].who}),
            (std::set<std::string>{"eth1", "eth2", "eth3"}));
  for (size_t i = 1; i < arrivals.size(); ++i)
    EXPECT_GE(arrivals[i].at_ms - arrivals[i - 1].at_ms, kAnswerMs - 20) << "transfer " << i << " waited";
  EXPECT_EQ(fetcher->getHttpStatus(), 500);
}

TEST_F(RaceNetnsTest, TheFirstSuccessEndsTheRace) {
  // eth1 would also succeed, but only after 5 s, so the body shows that the earliest success won
  // and not the first in the list.
  ScriptReplies({{"default", {500, 5000}}, {"eth1", {200, 5000}}, {"eth2", {200, 100}}, {"eth3", {404, 5000}}});
  auto fetcher = NewFetcher({"eth1", "eth2", "eth3"}, true, MODE_PARALLEL);
  LogCapture logs;
  const int64_t took = Exec(*fetcher);
  EXPECT_TRUE(fetcher->isSuccess());
  EXPECT_EQ(fetcher->getHttpStatus(), 200);
  EXPECT_EQ(fetcher->getResultBody(), "\"eth2 200\"");
  EXPECT_EQ(fetcher->getRawErrorCode(), CURLE_OK);
  // After a success the error code reads ERR_OTHER, so it cannot tell success from failure by
  // itself; isSuccess() does that.
  EXPECT_EQ(fetcher->getErrorCode(), ERR_OTHER);
  EXPECT_FALSE(fetcher->usedDOH());
  EXPECT_TRUE(fetcher->usedDNS());
  EXPECT_LT(took, 5000) << "the others (answering after 5 s) were removed, not waited for";
  EXPECT_EQ(logs.Count("yielded curl result"), 1u) << "no later answer was read";
}

// A later HTTP status replaces an earlier one, except that 429 does not displace a status already
// held. A transport failure does not displace a status either, while a status does replace a
// transport failure. So 500 then 404 gives 404, but 500 then 429 stays 500. The 300 ms delay on
// one reply fixes the order of the two.
TEST_F(RaceNetnsTest, OutcomeRulesDecideWhatIsRecorded) {
  struct Case {
    const char* what;
    Reply eth1;
    Reply eth2;
    bool success;
    int64_t status;
    int raw_code;
    // Left empty, 200 counts as success; a list names the statuses to accept, as with 204 in the
    // last case.
    std::vector<int64_t> expected = {};
  };
  const Refusal kClose = Refusal::kClose;
  const std::vector<Case> cases = {
      {"404 then 500 records 500", {404, 0}, {500, 300}, false, 500, CURLE_OK},
      {"500 then 404 records 404", {500, 0}, {404, 300}, false, 404, CURLE_OK},
      {"429 after 500 keeps 500", {500, 0}, {429, 300}, false, 500, CURLE_OK},
      {"a failure without status after 500 keeps 500", {500, 0}, {0, 300, kClose}, false, 500, CURLE_OK},
      {"429 alone is recorded", {429, 0}, {0, 300, kClose}, false, 429, CURLE_OK},
      {"transport failures alone record their code", {0, 0, kClose}, {0, 300, Refusal::kReset}, false, 0,
       CURLE_RECV_ERROR},
      {"an answer replaces a transport failure", {0, 0, kClose}, {404, 300}, false, 404, CURLE_OK},
      {"500 then 200 succeeds", {500, 0}, {200, 300}, true, 200, CURLE_OK},
      {"an expected status succeeds", {204, 0}, {500, 300}, true, 204, CURLE_OK, {204}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptReplies({{"eth1", c.eth1}, {"eth2", c.eth2}});
    // Without the default route the two scripted links are the only senders.
    auto fetcher = NewFetcher({"eth1", "eth2"}, false, MODE_PARALLEL);
    fetcher->setExpectedHttpCodes(c.expected);
    Exec(*fetcher);
    EXPECT_EQ(fetcher->isSuccess(), c.success);
    EXPECT_EQ(fetcher->getHttpStatus(), c.status);
    EXPECT_EQ(fetcher->getRawErrorCode(), c.raw_code);
    // The text follows the raw code, so an HTTP failure such as 404 carries curl's text for
    // CURLE_OK.
    EXPECT_EQ(fetcher->getError(), curl_easy_strerror(static_cast<CURLcode>(c.raw_code)));
  }
}

TEST_F(RaceNetnsTest, TransportFailuresGiveTheirOwnCodes) {
  struct Case {
    const char* what;
    std::string url;
    int64_t timeout_s;
    int raw_code;
    RequestErrorType error;
    // What timedOut() returns, which is not the same as ERR_TIMED_OUT: it is true for the refused
    // connection and false when the transfer's own limit ends it.
    bool timed_out;
  };
  // Nothing listens on port 1; the hung answer outlasts the transfer's own limit.
  const std::vector<Case> cases = {
      {"refused connection", Url("/race", 1), 10, CURLE_COULDNT_CONNECT, ERR_NOT_CONNECT, true},
      {"transfer limit", Url("/race-hang"), 1, CURLE_OPERATION_TIMEDOUT, ERR_TIMED_OUT, false},
  };
  Script([](const std::string&, const RecordedRequest&) { return FakeAnswer::Refuse(Refusal::kHang); });
  for (const Case& c : cases) {
    CountingFetcher fetcher;
    fetcher.addURL(c.url);
    fetcher.setInterfaces({Link("eth1")}, false);
    fetcher.setMode(MODE_PARALLEL);
    fetcher.perRequestTimeout(c.timeout_s);
    // Two seconds above the transfer limit, so for the hung answer the transfer ends at 1 s,
    // before the overall limit at 3 s.
    fetcher.setTimeout(c.timeout_s + 2);
    Exec(fetcher);
    EXPECT_EQ(fetcher.getRawErrorCode(), c.raw_code) << c.what;
    EXPECT_EQ(fetcher.getErrorCode(), c.error) << c.what;
    EXPECT_EQ(fetcher.getError(), curl_easy_strerror(static_cast<CURLcode>(c.raw_code))) << c.what;
    EXPECT_EQ(fetcher.timedOut(), c.timed_out) << c.what;
    EXPECT_EQ(fetcher.getHttpStatus(), 0) << c.what;
    EXPECT_FALSE(fetcher.isSuccess()) << c.what;
  }
}

TEST_F(RaceNetnsTest, UrlsAreTriedInOrderUntilSuccessOrRateLimit) {
  // Answers depend on the path here and not on the sender, since each case uses a single link.
  Script([](const std::string&, const RecordedRequest& r) {
    if (r.path == "/race/429") return FakeAnswer::Json(429, Json::Value("slow down"));
    if (r.path == "/race/500") return FakeAnswer::Json(500, Json::Value("broken"));
    if (r.path == "/race/404") return FakeAnswer::Json(404, Json::Value("gone"));
    return FakeAnswer::Json(200, Json::Value("fine"));
  });
  struct Case {
    const char* what;
    std::vector<std::string> paths;  // "" is an empty URL
    std::vector<std::string> reached;
    int attempts;
    bool success;
    int64_t status;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"an empty URL is skipped", {"", "/race/ok"}, {"/race/ok"}, 1, true, 200, "Request: url_ is empty"},
      {"a failed URL moves on", {"/race/500", "/race/ok"}, {"/race/500", "/race/ok"}, 2, true, 200, "URL failed"},
      {"429 stops the list", {"/race/429", "/race/ok"}, {"/race/429"}, 1, false, 429, "Rate limited"},
      {"the last failure is what remains", {"/race/404", "/race/500"}, {"/race/404", "/race/500"}, 2, false, 500,
       "URL failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The fake lives through all cases, so arrivals of the previous case must go first. The lock
      // is needed because the handler writes the same list.
      std::lock_guard<std::mutex> lock(mutex_);
      arrivals_.clear();
    }
    auto fetcher = std::make_unique<CountingFetcher>();
    for (const std::string& path : c.paths) fetcher->addURL(path.empty() ? "" : Url(path));
    fetcher->setInterfaces({Link("eth2")}, false);
    LogCapture logs;
    Exec(*fetcher);
    std::vector<std::string> reached;
    for (const Arrival& a : Arrivals()) reached.push_back(a.path);
    EXPECT_EQ(reached, c.reached);
    // Counts the URLs that raced: the empty URL in the first case adds nothing, so two URLs give
    // one attempt.
    EXPECT_EQ(fetcher->attempts, c.attempts);
    EXPECT_EQ(fetcher->isSuccess(), c.success);
    EXPECT_EQ(fetcher->getHttpStatus(), c.status);
    EXPECT_TRUE(logs.Contains(c.log)) << c.log;
  }
}

TEST_F(RaceNetnsTest, AUrlWithoutDnsOrPinsIsSkipped) {
  auto fetcher = std::make_unique<CountingFetcher>();
  fetcher->addURL(Url("/race/unpinned"));
  fetcher->addURL("https://svc.fake.test:" + std::to_string(port_) + "/race/pinned");
  // The false turns DNS off for the whole fetcher. The first URL has no pin under its own host,
  // the literal address, so it has no way to connect, while the second finds this pin.
  fetcher->setIp("svc.fake.test", port_, ServiceLinks::kServiceIp, false);
  fetcher->setInterfaces({Link("eth1")}, true);
  LogCapture logs;
  Exec(*fetcher);
  EXPECT_TRUE(logs.Contains("No DNS allow or known ips for this address, usage error? Moving to next url"));
  EXPECT_EQ(fetcher->attempts, 1) << "the skipped URL raised no attempt";
  // A set, because the default route and eth1 may each bring a request for the same path.
  std::set<std::string> paths;
  for (const Arrival& a : Arrivals()) paths.insert(a.path);
  EXPECT_EQ(paths, std::set<std::string>{"/race/pinned"});
}

TEST_F(RaceNetnsTest, TheOverallLimitEndsTheRace) {
  ScriptReplies({{"default", {200, 4000}}, {"eth1", {200, 4000}}});
  auto fetcher = NewFetcher({"eth1"}, true, MODE_PARALLEL);
  // The overall limit is 1 s, the transfer limit 10 s and the answers take 4 s, so only the
  // overall limit can end the race after one second.
  fetcher->setTimeout(1);
  fetcher->perRequestTimeout(10);
  LogCapture logs;
  const int64_t took = Exec(*fetcher);
  EXPECT_TRUE(logs.Contains("URLFetcher has timed out"));
  EXPECT_ONE_DELAY_MS(took, 1000, "one second");
  EXPECT_FALSE(fetcher->isSuccess());
  EXPECT_EQ(fetcher->getRawErrorCode(), CURLE_FAILED_INIT) << "nothing completed";
}

TEST_F(RaceNetnsTest, CancelFromAnotherThreadEndsExecQuickly) {
  ScriptReplies({{"default", {200, 5000}}, {"eth1", {200, 5000}}, {"eth2", {200, 5000}}});
  auto fetcher = NewFetcher({"eth1", "eth2"}, true, MODE_PARALLEL);
  // A second URL shows that cancelling is remembered: the list still moves on, but its race ends
  // at once.
  fetcher->addURL(Url("/race/second"));
  // Atomic because the cancelling thread writes it. It is measured from the origin Exec sets, so
  // it can be compared with the duration.
  std::atomic<int64_t> cancelled_at{-1};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    cancelled_at = SinceStart();
    fetcher->cancel();
  });
  LogCapture logs;
  const int64_t took = Exec(*fetcher);
  // The thread uses the fetcher and these locals by reference, so it is joined before they go out
  // of scope.
  canceller.join();
  EXPECT_TRUE(fetcher->wasCanceled());
  EXPECT_LT(took, 5000) << "exec ended before the answers were due";
  EXPECT_GE(took, cancelled_at.load());
  EXPECT_FALSE(fetcher->isSuccess());
  EXPECT_EQ(logs.Count("URLFetcher is cancelled"), 2u) << "the second URL's race returned at its first check";
}

TEST_F(RaceNetnsTest, KeepAllGathersAnswersForItsWindow) {
  // Half a second apart, so that the answers arrive in this order on a loaded machine too; eth3
  // answers well after the window.
  ScriptReplies({{"default", {200, 0}}, {"eth1", {500, 500}}, {"eth2", {200, 1000}}, {"eth3", {200, 5000}}});
  auto fetcher = NewFetcher({"eth1", "eth2", "eth3"}, true);
  // The argument is the window in seconds. The call also changes the mode from the tiered one set
  // by NewFetcher to parallel, as the next check shows.
  fetcher->saveAllSuccessfulResultBodies(2);
  EXPECT_EQ(fetcher->getMode(), MODE_PARALLEL);
  TimedLogs timed(t0_);
  Exec(*fetcher);
  // The window is measured from the first line of this kind and not from the start of exec().
  // Answers come at about 0, 500 and 1000 ms, and the window closes at about 2000 ms, before
  // eth3's answer at 5000 ms.
  const int64_t first_answer = timed.When("yielded curl result");
  const int64_t window_end = timed.When("Received a successful result body");
  ASSERT_GE(first_answer, 0);
  ASSERT_GE(window_end, 0);
  EXPECT_ONE_DELAY_MS(window_end - first_answer, 2000, "the window runs two seconds from the first answer");
  const auto& results = fetcher->getAllSuccessfulResultBodies();
  std::vector<std::pair<std::string, int64_t>> kept;
  // A result without an interface entry came over the default route.
  for (const auto& r : results) kept.emplace_back(r.interfaceEntry ? r.interfaceEntry->name : "default", r.httpStatus);
  // In the order they arrived, which a loaded machine may change for answers so close.
  std::sort(kept.begin(), kept.end());
  // The kept list also holds eth1's 500, so callers have to look at each httpStatus.
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, int64_t>>{{"default", 200}, {"eth1", 500}, {"eth2", 200}}));
  EXPECT_TRUE(fetcher->isSuccess()) << "a later failure does not clear the success";
  EXPECT_EQ(fetcher->getHttpStatus(), 200);
  EXPECT_EQ(fetcher->getResultBody(), "\"eth2 200\"") << "the last success is kept";
}

TEST_F(RaceNetnsTest, TwoRequestThreadsRaceAtOnceOnTheirOwnHandles) {
  // Long enough that a loaded machine's start-up of the two races is small beside it.
  constexpr int kAnswerMs = 3000;
  ScriptReplies({{"eth1", {200, kAnswerMs}}, {"eth2", {200, kAnswerMs}}});
  // Each thread writes only its own slot and the slots are read after both joins, so no lock is
  // needed.
  CURLM* multis[2] = {nullptr, nullptr};
  bool ok[2] = {false, false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, because the loop changes it while the threads run. Exec is
    // not used here, as both races would reset the same t0_.
    threads.emplace_back([&, i] {
      brevanto_test::RunInNamespace(net_->client, [&] {
        auto fetcher = NewFetcher({i == 0 ? "eth1" : "eth2"}, false, MODE_PARALLEL);
        fetcher->exec();
        ok[i] = fetcher->isSuccess();
        // Read on the racing thread itself, since Shared() gives each thread its own instance. The
        // pointer is only compared later and not used.
        multis[i] = ShareableCurlMulti::Shared().multi;
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  ASSERT_NE(multis[0], nullptr);
  EXPECT_NE(multis[0], multis[1]) << "each thread keeps a handle of its own";
  // One after the other, the two races would take at least 6000 ms.
  EXPECT_LT(took, 2 * kAnswerMs) << "the two races ran side by side, not one after the other";
}

// The steps map by index to the arrivals: 0 and 2 use eth1, 1 and 4 use eth2, 3 uses the default
// route, and 5 uses eth1 again after a reset.
TEST_F(RaceNetnsTest, ConnectionsStayWithTheirInterfaceUntilReset) {
  struct Step {
    std::vector<std::string> links;
    bool default_route;
    bool reset_before;
  };
  const std::vector<Step> steps = {
      {{"eth1"}, false, false}, {{"eth2"}, false, false}, {{"eth1"}, false, false},
      {{}, true, false},        {{"eth2"}, false, false}, {{"eth1"}, false, true},
  };
  // All steps run inside one call and so on one thread, because the kept connections belong to
  // that thread's shared handle.
  ASSERT_TRUE(brevanto_test::RunInNamespace(net_->client, [&] {
    for (const Step& step : steps) {
      if (step.reset_before) ShareableCurlMulti::Shared().reset();
      auto fetcher = NewFetcher(step.links, step.default_route, MODE_PARALLEL);
      fetcher->exec();
      EXPECT_TRUE(fetcher->isSuccess());
    }
    // Drops the kept connections, so none are left on this thread's handle once the steps are
    // done.
    ShareableCurlMulti::Shared().reset();
  }));
  const auto arrivals = Arrivals();
  // One arrival per step is needed for the indexes below to name the right step.
  ASSERT_EQ(arrivals.size(), steps.size());
  EXPECT_EQ(arrivals[3].who, "default");
  EXPECT_NE(arrivals[1].connection_id, arrivals[0].connection_id) << "eth2 opens its own";
  EXPECT_EQ(arrivals[2].connection_id, arrivals[0].connection_id) << "eth1 reuses its own";
  EXPECT_NE(arrivals[3].connection_id, arrivals[0].connection_id)
      << "the default route leaves by eth1's link but never takes eth1's connection";
  EXPECT_EQ(arrivals[4].connection_id, arrivals[1].connection_id) << "eth2 reuses its own";
  EXPECT_NE(arrivals[5].connection_id, arrivals[0].connection_id) << "after reset a new connection";
}

}  // namespace
}  // namespace brevanto
