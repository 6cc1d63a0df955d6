// DNS over HTTPS: the answer parser and the process-wide cache on the fake clock, and whole
// requests whose host is found through the fake service's resolver on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/timefunc.h"
#include "rtc_base/time_utils.h"
#include "tests/support/log_capture.h"
#include "tests/urlfetcher/fetcher_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::FakeDnsAnswer;
using brevanto_test::FakeDnsRecord;
using brevanto_test::LogCapture;
using brevanto_test::RecordedRequest;
using Cache = URLFetcher::DoHCache;

// Both failure texts share the beginning "DoH parse failed", which the parser test looks for when
// no such line may appear.
constexpr const char* kFormattedDifferently = "DoH parse failed, Answer field was formatted differently";
constexpr const char* kNoAnswer = "DoH parse failed, no Answer field. Full response: ";

// Takes a non-const reference, so a caller has to keep the text in a named variable; a temporary
// would not compile.
URLFetcher::string Body(std::string& text) { return URLFetcher::string{text.data(), text.size()}; }

// `records` is one or more Record() results already joined by commas. Nothing is escaped, so the
// data must not contain quotes or backslashes.
std::string AnswerOf(const std::string& records) { return R"({"Status":0,"Answer":[)" + records + "]}"; }
std::string Record(int type, int ttl, const std::string& data) {
  return R"({"name":"h","type":)" + std::to_string(type) + R"(,"TTL":)" + std::to_string(ttl) + R"(,"data":")" +
         data + "\"}";
}

class DohCacheTest : public ::testing::Test {
 protected:
  // The cache is one object for the whole process, so it is emptied on both sides of a test:
  // entries from other tests would change the counts and lookups here, and entries left behind
  // would do the same to them.
  void SetUp() override { Cache::getInstance().ResetForTesting(); }
  void TearDown() override { Cache::getInstance().ResetForTesting(); }

  void Insert(const std::string& host, URLFetcher::CurlRequestType type, int ttl, const std::string& address) {
    // The request type also serves as the record's type number: DOH_A is written as 1 and DOH_AAAA
    // as 28, so the inserted record always matches the family asked for.
    std::string body = AnswerOf(Record(type, ttl, address));
    Cache::getInstance().InsertCache(Body(body), host, type);
  }
};

TEST_F(DohCacheTest, ParseKeepsTheFirstRecordOfTheFamilyAskedFor) {
  rtc::ScopedFakeClock clock;
  // Read after the fake clock is installed. That clock stands still during the test, so expiry
  // times can be compared exactly.
  const int64_t now = ClockTime64();
  struct Case {
    const char* what;
    std::string body;
    URLFetcher::CurlRequestType type;
    std::string address;
    int64_t expires_in_ms;
    // Null means that no "DoH parse failed" line may appear. This holds for successful rows, but
    // also for the two bodies that are not a JSON object and give an empty address without that
    // message.
    const char* log;
  };
  // The row with a CNAME shows the choice: the record of type 5 is skipped, the first A record
  // wins, and its own TTL of 30 gives 30000 ms, not the 900 of the CNAME or the 99 of the later
  // record. Two addresses joined by a comma in one data field are refused as a whole, and a TTL of
  // -5 gives an answer that expires at the current time.
  const std::vector<Case> cases = {
      {"one A record", AnswerOf(Record(1, 60, "192.0.2.1")), URLFetcher::DOH_A, "192.0.2.1", 60000, nullptr},
      {"CNAME first, then two A records",
       AnswerOf(Record(5, 900, "alias.test.") + "," + Record(1, 30, "192.0.2.7") + "," + Record(1, 99, "192.0.2.8")),
       URLFetcher::DOH_A, "192.0.2.7", 30000, nullptr},
      {"AAAA among A records", AnswerOf(Record(1, 60, "192.0.2.1") + "," + Record(28, 20, "2001:db8::5")),
       URLFetcher::DOH_AAAA, "2001:db8::5", 20000, nullptr},
      {"AAAA asked, only A records", AnswerOf(Record(1, 60, "192.0.2.1")), URLFetcher::DOH_AAAA, "", 0,
       kFormattedDifferently},
      {"data that is no address", AnswerOf(Record(1, 60, "192.0.2.1,198.51.100.1")), URLFetcher::DOH_A, "", 0,
       kFormattedDifferently},
      {"TTL as text", R"({"Answer":[{"type":1,"TTL":"60","data":"192.0.2.1"}]})", URLFetcher::DOH_A, "", 0,
       kFormattedDifferently},
      {"negative TTL counts as 0", AnswerOf(Record(1, -5, "192.0.2.1")), URLFetcher::DOH_A, "192.0.2.1", 0, nullptr},
      {"no Answer", R"({"Status":3})", URLFetcher::DOH_A, "", 0, kNoAnswer},
      {"empty Answer", R"({"Status":0,"Answer":[]})", URLFetcher::DOH_A, "", 0, kNoAnswer},
      {"Answer not an array", R"({"Answer":{"data":"192.0.2.1"}})", URLFetcher::DOH_A, "", 0, kNoAnswer},
      {"not JSON", "<html>", URLFetcher::DOH_A, "", 0, nullptr},
      {"JSON array", "[1]", URLFetcher::DOH_A, "", 0, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    std::string body = c.body;
    const URLFetcher::DoHCacheContent content = Cache::ParseQueryResponse(Body(body), c.type);
    EXPECT_EQ(content.address, c.address) << c.what;
    // The expiry is compared only when an address is expected; for an empty address its value does
    // not matter.
    if (!c.address.empty()) {
      EXPECT_EQ(content.expiresAtMs, now + c.expires_in_ms) << c.what;
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(logs.Contains(c.log)) << c.what;
    } else {
      EXPECT_FALSE(logs.Contains("DoH parse failed")) << c.what;
    }
  }
}

TEST_F(DohCacheTest, AnAnswerIsFreshForItsTtlThenExpiredButStillHandedOut) {
  rtc::ScopedFakeClock clock;
  Cache& cache = Cache::getInstance();
  // A host that was never stored counts as expired and looks up as an empty string, so "expired"
  // alone does not tell whether an old address is available.
  EXPECT_TRUE(cache.isCacheExpired("h.test", URLFetcher::DOH_A));
  EXPECT_EQ(cache.LookupCache("h.test", URLFetcher::DOH_A), "");
  Insert("h.test", URLFetcher::DOH_A, 60, "192.0.2.1");
  EXPECT_FALSE(cache.isCacheExpired("h.test", URLFetcher::DOH_A));
  EXPECT_TRUE(cache.isCacheExpired("h.test", URLFetcher::DOH_AAAA)) << "the families are kept apart";
  // A TTL of 60 is 60000 ms, and the boundary belongs to the fresh side: at exactly 60000 the
  // answer is still fresh, at 60001 it is expired.
  clock.AdvanceTimeMillis(60000);
  EXPECT_FALSE(cache.isCacheExpired("h.test", URLFetcher::DOH_A)) << "fresh up to its expiry";
  clock.AdvanceTimeMillis(1);
  EXPECT_TRUE(cache.isCacheExpired("h.test", URLFetcher::DOH_A));
  EXPECT_EQ(cache.LookupCache("h.test", URLFetcher::DOH_A), "192.0.2.1");
  // An answer that is no use leaves the old one in place.
  std::string useless = R"({"Status":3})";
  cache.InsertCache(Body(useless), "h.test", URLFetcher::DOH_A);
  EXPECT_EQ(cache.LookupCache("h.test", URLFetcher::DOH_A), "192.0.2.1");
  Insert("h.test", URLFetcher::DOH_A, 60, "192.0.2.2");
  EXPECT_EQ(cache.LookupCache("h.test", URLFetcher::DOH_A), "192.0.2.2");
  EXPECT_FALSE(cache.isCacheExpired("h.test", URLFetcher::DOH_A));
}

TEST_F(DohCacheTest, ExpiryHoldsAcrossTheWrapOfTheThirtyTwoBitClock) {
  // 1000 ms before the low 32 bits of the UTC millisecond clock wrap.
  const int64_t wrap = int64_t{412} << 32;
  rtc::ScopedFakeClock clock(1000000, wrap - 1000);
  // ClockTime() gives the low 32 bits, so 1000 ms before the wrap it reads 2^32 - 1000. The test
  // means nothing from any other starting point, hence the ASSERT.
  ASSERT_EQ(ClockTime(), 0xffffffffu - 999);
  Cache& cache = Cache::getInstance();
  // This answer expires 59000 ms after the wrap. Compared in 32 bits, 59000 would be smaller than
  // the current reading and the answer would look expired at once; the expiry therefore has to be
  // kept in 64 bits.
  Insert("wrap.test", URLFetcher::DOH_A, 60, "192.0.2.1");
  EXPECT_FALSE(cache.isCacheExpired("wrap.test", URLFetcher::DOH_A)) << "fresh right after the answer";
  clock.AdvanceTimeMillis(30000);
  EXPECT_FALSE(cache.isCacheExpired("wrap.test", URLFetcher::DOH_A)) << "fresh after the wrap, within its TTL";
  // 30000 + 30001 is 60001 ms, one past the TTL.
  clock.AdvanceTimeMillis(30001);
  EXPECT_TRUE(cache.isCacheExpired("wrap.test", URLFetcher::DOH_A)) << "expired once its TTL is over";
}

TEST_F(DohCacheTest, PastOneHundredRecordsTheEarliestExpiryIsEvictedFirst) {
  rtc::ScopedFakeClock clock;
  Cache& cache = Cache::getInstance();
  // host0 expires first, host100 last.
  for (int i = 0; i <= 100; ++i) Insert("host" + std::to_string(i), URLFetcher::DOH_A, 100 + i, "192.0.2.1");
  EXPECT_EQ(cache.recordCount(), 101u) << "eviction happens before an insertion, not after";
  EXPECT_EQ(cache.LookupCache("host0", URLFetcher::DOH_A), "192.0.2.1");
  // The cache holds 101 records, so this insertion first evicts host0, which has the shortest TTL
  // (100), and then adds its own, leaving 101 again. An AAAA insertion pushes out an A record, so
  // both families share the one limit.
  Insert("late", URLFetcher::DOH_AAAA, 1000, "2001:db8::1");
  EXPECT_EQ(cache.LookupCache("host0", URLFetcher::DOH_A), "") << "the earliest expiry went";
  EXPECT_EQ(cache.LookupCache("host1", URLFetcher::DOH_A), "192.0.2.1");
  EXPECT_EQ(cache.LookupCache("late", URLFetcher::DOH_AAAA), "2001:db8::1");
  EXPECT_EQ(cache.recordCount(), 101u);
}

TEST_F(DohCacheTest, EvictingAnOldRecordDropsTheHostsNewerAnswerToo) {
  // Kept as it is: one heap record per insertion, and popping a host's old record removes the
  // host's entry whatever it holds now.
  rtc::ScopedFakeClock clock;
  Cache& cache = Cache::getInstance();
  Insert("again", URLFetcher::DOH_A, 1, "192.0.2.1");
  // The newer answer outlives every filler, whose TTLs run from 100 to 199, so it is never the
  // earliest expiry itself.
  Insert("again", URLFetcher::DOH_A, 5000, "192.0.2.2");
  // Two records for "again" and 99 fillers make 101; the hundredth filler finds the cache over its
  // limit and evicts the record with a TTL of 1. The clock does not move, so a record is evicted
  // for its place in the expiry order and not because it has expired.
  for (int i = 0; i < 100; ++i) Insert("filler" + std::to_string(i), URLFetcher::DOH_A, 100 + i, "192.0.2.9");
  EXPECT_EQ(cache.LookupCache("again", URLFetcher::DOH_A), "") << "the first record's eviction took the new answer";
}

TEST(DohHostTest, OnlyPlainNamesAreQueriedAndAddressesNeedNoLookup) {
  struct Case {
    std::string host;
    bool queryable;
    bool literal;
  };
  const std::vector<Case> cases = {
      {"svc.fake.test", true, false},
      {"localhost", true, false},
      {"a-b_c.example.", true, false},
      {"192.0.2.1", false, true},
      {"2001:db8::1", false, true},
      {"[2001:db8::1]", false, true},
      {"[::ffff:192.0.2.1]", false, true},
      {"[192.0.2.1]", false, false},
      {"[2001:db8::1", false, false},
      {"192.0.2", true, false},
      {"", false, false},
      {"a..b", false, false},
      {".a", false, false},
      {"a b", false, false},
      {"evil&type=AAAA", false, false},
      {"a%2e", false, false},
      {"x/y", false, false},
      {"a#b", false, false},
      {std::string(64, 'a') + ".test", false, false},
      {std::string(63, 'a') + ".test", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(URLFetcher::isQueryableHost(c.host), c.queryable) << c.host;
    EXPECT_EQ(URLFetcher::isIpLiteral(c.host), c.literal) << c.host;
  }
}

// The fake on loopback: the service as "localhost" on 127.0.0.1 and 127.0.0.2 (one port, two
// listeners, so that the address a request came to shows how its host was found: the system
// resolver gives 127.0.0.1, the fake's resolver 127.0.0.2), and the resolver
// "doh.fake.test" on 127.0.0.1. The service's port is never 443, so a transfer that gets its
// address from an answer also needs the URL's port in its resolve entry.
class DohRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<brevanto_test::FakeService>(dir_.path());
    ASSERT_TRUE(fake_->ok());
    ASSERT_TRUE(fake_->WriteCaBundle(dir_.path()));
    // The fetcher takes its CA bundle from the resource path, so the bundle is written to the same
    // directory before any request is made.
    setResourcePath(dir_.path().c_str());
    brevanto_test::ListenerOptions first;
    first.name = "svc1";
    first.cert_names = {"localhost"};
    port_ = fake_->AddListener(first);
    ASSERT_NE(port_, 0) << fake_->error();
    // Copying the first listener's options keeps the certificate name "localhost", which both
    // listeners need because the URL is the same whichever one answers.
    brevanto_test::ListenerOptions second = first;
    second.name = "svc2";
    second.address = "127.0.0.2";
    // The port chosen for the first listener is asked for again on the second address, so only the
    // host's address decides which listener a request reaches.
    second.port = port_;
    ASSERT_EQ(fake_->AddListener(second), port_) << fake_->error();
    brevanto_test::ListenerOptions doh;
    doh.name = "doh";
    doh.cert_names = {"doh.fake.test"};
    doh_port_ = fake_->AddListener(doh);
    ASSERT_NE(doh_port_, 0) << fake_->error();
    // The resolver's own address is given along with its name, because "doh.fake.test" cannot be
    // found through the system resolver.
    URLFetcher::setDohResolver({"doh.fake.test", doh_port_, {"127.0.0.1"}, ""});
    Cache::getInstance().ResetForTesting();
  }
  void TearDown() override {
    fake_->Stop();
    setResourcePath("");
    URLFetcher::setDohResolver(URLFetcher::defaultDohResolver());
    Cache::getInstance().ResetForTesting();
    // Drops the curl handle shared by fetchers together with its open connections; a later test
    // could otherwise reuse one and reach a listener without looking up the host.
    ShareableCurlMulti::Shared().reset();
  }

  std::string Url() const { return "https://localhost:" + std::to_string(port_) + "/api/metric"; }
  std::unique_ptr<URLFetcher> NewFetcher() const {
    // The fall-back is left at its default, which is on: the TLS 1.2 test below relies on it
    // without setting it.
    auto fetcher = std::make_unique<URLFetcher>();
    fetcher->addURL(Url());
    fetcher->setDOH(true);
    fetcher->setMode(MODE_PARALLEL);
    fetcher->setTimeout(5);
    return fetcher;
  }
  // Stores an answer for localhost that expired an hour ago.
  void CacheExpired(const std::string& address) {
    // The argument is evaluated before the fake clock takes over, so it is based on the real time.
    // The answer is stored with a TTL of 60 on a clock 3600 s in the past and has thus been
    // expired for 3540 s once this function ends and the real clock is back.
    rtc::ScopedFakeClock past(1000000, rtc::TimeUTCMillis() - 3600 * 1000);
    std::string body = AnswerOf(Record(1, 60, address));
    Cache::getInstance().InsertCache(Body(body), "localhost", URLFetcher::DOH_A);
  }
  void CacheFresh(const std::string& address) {
    std::string body = AnswerOf(Record(1, 3600, address));
    Cache::getInstance().InsertCache(Body(body), "localhost", URLFetcher::DOH_A);
  }
  std::vector<RecordedRequest> ServiceRequests() const { return fake_->RequestsTo("/api/metric"); }
  // Selected by path only, so queries to any resolver listener of the fake are included.
  std::vector<RecordedRequest> Queries() const { return fake_->RequestsTo("/dns-query"); }

  brevanto_test::TempDir dir_;
  std::unique_ptr<brevanto_test::FakeService> fake_;
  uint16_t port_ = 0;
  uint16_t doh_port_ = 0;
};

TEST_F(DohRequestTest, CacheStateAndAnswerDecideHowTheHostIsFound) {
  enum class Cached { kMissing, kFresh, kExpired };
  struct Case {
    const char* what;
    Cached cached;
    std::function<void(brevanto_test::FakeService&)> resolver;
    bool fallback;
    // Whether a query was made (its announcement has no "using cache").
    bool queried;
    // The service listener the request came to; "" when no request came.
    std::string served_by;
    bool used_doh;
    bool used_dns;
    std::string cached_after;
    const char* log;
  };
  auto answers = [](const std::string& address) {
    // `address` is captured by value, because the returned function runs long after this call's
    // parameter is gone.
    return [address](brevanto_test::FakeService& fake) { fake.SetDnsAddress("localhost", address, 60); };
  };
  const std::vector<Case> cases = {
      {"missing: the transfer waits for the answer", Cached::kMissing, answers("127.0.0.2"), true, true, "127.0.0.2",
       true, false, "127.0.0.2", "Received DoH IP Successfully for Request Helper Type: 1"},
      {"fresh: no query", Cached::kFresh, answers("127.0.0.1"), true, false, "127.0.0.2", true, false, "127.0.0.2",
       "using cache hence became: 101"},
      {"expired: a query, and the transfer starts at once with the old address", Cached::kExpired,
       [](brevanto_test::FakeService& fake) {
         fake.SetDnsAddress("localhost", "127.0.0.1", 60);
         fake.SetHandler("GET", "/dns-query", [&fake](const RecordedRequest& r) {
           return fake.DnsQueryAnswer(r).DelayHeaders(1500);
         });
       },
       true, true, "127.0.0.2", true, false, "127.0.0.2", "using cache hence became: 101"},
      {"a CNAME ahead of the addresses", Cached::kMissing,
       [](brevanto_test::FakeService& fake) {
         FakeDnsAnswer answer;
         answer.records = {{"localhost", 5, 60, "svc.fake.test."},
                           {"svc.fake.test", 1, 60, "127.0.0.2"},
                           {"svc.fake.test", 1, 60, "127.0.0.1"}};
         fake.SetDnsAnswer("localhost", "A", answer);
       },
       true, true, "127.0.0.2", true, false, "127.0.0.2", "DoH becoming resolved ip"},
      {"wrong family: the system resolver", Cached::kMissing,
       [](brevanto_test::FakeService& fake) {
         FakeDnsAnswer answer;
         // An AAAA record given as the answer to an A query: the response is well formed but holds
         // nothing of the family asked for.
         answer.records = {{"localhost", 28, 60, "::1"}};
         fake.SetDnsAnswer("localhost", "A", answer);
       },
       true, true, "127.0.0.1", false, true, "", kFormattedDifferently},
      {"no Answer (NXDOMAIN): the system resolver", Cached::kMissing, [](brevanto_test::FakeService&) {}, true, true,
       "127.0.0.1", false, true, "", kNoAnswer},
      {"no Answer and no fallback: no transfer", Cached::kMissing, [](brevanto_test::FakeService&) {}, false, true,
       "", false, false, "", kNoAnswer},
      {"query answered 500: the system resolver", Cached::kMissing,
       [](brevanto_test::FakeService& fake) {
         // A usable address is set up as well, so the fall-back in this row is caused by the
         // status 500 and not by a missing answer.
         fake.SetDnsAddress("localhost", "127.0.0.2", 60);
         fake.Enqueue("GET", "/dns-query", FakeAnswer::Json(500, Json::Value()));
       },
       true, true, "127.0.0.1", false, true, "", "Failed to receive DoH: yielded curl result 0, http code 500"},
      {"query refused, no fallback: no transfer", Cached::kMissing,
       [](brevanto_test::FakeService& fake) {
         fake.Enqueue("GET", "/dns-query", FakeAnswer::Refuse(brevanto_test::Refusal::kClose));
       },
       false, true, "", false, false, "", "Failed to receive DoH: yielded curl result 52"},
      {"query fails but an expired answer is there: it is used", Cached::kExpired,
       [](brevanto_test::FakeService& fake) { fake.Enqueue("GET", "/dns-query", FakeAnswer::Json(503, Json::Value())); },
       true, true, "127.0.0.2", true, false, "127.0.0.2", "using cache hence became: 101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing: no scripted answers, no DNS data, no recorded requests, an
    // empty cache and no kept connections. The case's own cache entry and resolver set-up must
    // come after this, or they would be wiped.
    fake_->ClearScript();
    fake_->ClearDns();
    fake_->ClearRecord();
    Cache::getInstance().ResetForTesting();
    ShareableCurlMulti::Shared().reset();
    if (c.cached == Cached::kFresh) CacheFresh("127.0.0.2");
    if (c.cached == Cached::kExpired) CacheExpired("127.0.0.2");
    c.resolver(*fake_);

    LogCapture logs;
    auto fetcher = NewFetcher();
    fetcher->setDohFallback(c.fallback);
    // Returns when the request is over, so the fetcher's results and the fake's records can be
    // read right after it.
    fetcher->exec();

    EXPECT_EQ(logs.Contains("Creating Fetcher #0, with type: 1, with Interface Name: default"), c.queried);
    const auto served = ServiceRequests();
    if (c.served_by.empty()) {
      EXPECT_TRUE(served.empty());
      EXPECT_FALSE(fetcher->isSuccess());
      EXPECT_EQ(fetcher->getHttpStatus(), 0);
    } else {
      // Fatal on a mismatch, because the next line reads the first element.
      ASSERT_EQ(served.size(), 1u);
      EXPECT_EQ(served[0].local_address, c.served_by);
      EXPECT_TRUE(fetcher->isSuccess());
      EXPECT_EQ(fetcher->getHttpStatus(), 200);
      EXPECT_EQ(fetcher->usedDOH(), c.used_doh);
      EXPECT_EQ(fetcher->usedDNS(), c.used_dns);
    }
    // A failed query stores nothing: the cache stays empty if it was empty, and an expired address
    // stays if there was one.
    EXPECT_EQ(Cache::getInstance().LookupCache("localhost", URLFetcher::DOH_A), c.cached_after);
    EXPECT_TRUE(logs.Contains(c.log)) << c.log;
  }
}

TEST_F(DohRequestTest, TheQueryAsksTheResolverOverTls13ForJson) {
  fake_->SetDnsAddress("localhost", "127.0.0.2", 60);
  auto fetcher = NewFetcher();
  fetcher->exec();
  ASSERT_TRUE(fetcher->isSuccess());
  const auto queries = Queries();
  ASSERT_EQ(queries.size(), 1u);
  const RecordedRequest& query = queries[0];
  EXPECT_EQ(query.listener, "doh");
  EXPECT_EQ(query.sni, "doh.fake.test");
  EXPECT_EQ(query.tls_version, "TLS1.3");
  EXPECT_EQ(query.method, "GET");
  EXPECT_EQ(query.path, "/dns-query");
  // Only type=A is asked for, since no IPv6 interface was set on the fetcher.
  EXPECT_EQ(query.query, "name=localhost&type=A");
  EXPECT_EQ(query.Header("accept"), "application/dns-json");
  EXPECT_FALSE(query.HasHeader("User-Agent"));
  EXPECT_FALSE(query.HasHeader("Accept-Language"));
  EXPECT_TRUE(query.body.empty());

  // A resolver that speaks TLS 1.2 only is not asked: the transfer falls back.
  brevanto_test::ListenerOptions old_tls;
  old_tls.name = "doh12";
  old_tls.cert_names = {"doh.fake.test"};
  old_tls.tls = brevanto_test::TlsVersions::kOnly12;
  const uint16_t old_port = fake_->AddListener(old_tls);
  ASSERT_NE(old_port, 0) << fake_->error();
  // Only the port differs from the fixture's resolver, so the TLS version is the one thing that
  // changes. TearDown puts the default resolver back.
  URLFetcher::setDohResolver({"doh.fake.test", old_port, {"127.0.0.1"}, ""});
  // The first request left a fresh answer with a TTL of 60; without this reset the second one
  // would use it and never contact the new resolver.
  Cache::getInstance().ResetForTesting();
  fake_->ClearRecord();
  LogCapture logs;
  auto fallback = NewFetcher();
  fallback->exec();
  EXPECT_TRUE(fallback->isSuccess());
  EXPECT_TRUE(fallback->usedDNS());
  EXPECT_TRUE(Queries().empty()) << "the handshake fails before any request";
  EXPECT_TRUE(logs.Contains("Failed to receive DoH: yielded curl result 35"));
}

TEST_F(DohRequestTest, AHostThatIsNoPlainNameIsNeverPutIntoAQuery) {
  auto fetcher = std::make_unique<URLFetcher>();
  fetcher->addURL("https://evil&type=AAAA.fake.test:" + std::to_string(port_) + "/api/metric");
  fetcher->setDOH(true);
  // With the fall-back off, a host that cannot be queried must end the request without a transfer;
  // otherwise the name would go on to the system resolver.
  fetcher->setDohFallback(false);
  fetcher->setTimeout(5);
  LogCapture logs;
  fetcher->exec();
  EXPECT_EQ(fetcher->getHostname(), "evil&type=AAAA.fake.test");
  // Checks the requests of all listeners, so neither a query nor a transfer was made.
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_FALSE(fetcher->isSuccess());
  EXPECT_TRUE(logs.Contains("DoH: the host is not a plain DNS name and fallback is off, no transfer"));
}

TEST_F(DohRequestTest, TheFirstAnswerOfAFamilyReleasesEveryWaitingTransfer) {
  fake_->SetDnsAddress("localhost", "127.0.0.2", 60);
  // The first query is answered at once, the others only much later.
  std::atomic<int> queries{0};
  fake_->SetHandler("GET", "/dns-query", [&](const RecordedRequest& r) {
    FakeAnswer answer = fake_->DnsQueryAnswer(r);
    // fetch_add returns the count before the addition: 0 for the first query, which is answered at
    // once, and 1 or more for the others, which wait 4000 ms. The counter is atomic because
    // queries may be handled at the same time.
    if (queries.fetch_add(1) > 0) answer.DelayHeaders(4000);
    return answer;
  });
  auto fetcher = NewFetcher();
  const std::vector<RequestHelper::InterfaceEntry> interfaces = {
      {"lo", "127.0.0.1", false, rtc::ADAPTER_TYPE_LOOPBACK, "", "", 0},
      {"lo", "127.0.0.3", false, rtc::ADAPTER_TYPE_LOOPBACK, "", "", 0}};
  fetcher->setInterfaces(interfaces, true);
  fetcher->saveAllSuccessfulResultBodies(3);
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  fetcher->exec();
  const auto took = std::chrono::steady_clock::now() - start;

  // One answer was received, yet three transfers took their address from it, so the other two did
  // not wait for queries of their own.
  EXPECT_EQ(logs.Count("Received DoH IP Successfully"), 1u);
  EXPECT_EQ(logs.Count("DoH becoming resolved ip"), 3u) << "two interfaces and the default route";
  ASSERT_EQ(fetcher->getAllSuccessfulResultBodies().size(), 3u);
  for (const auto& result : fetcher->getAllSuccessfulResultBodies()) EXPECT_EQ(result.httpStatus, 200);
  const auto served = ServiceRequests();
  ASSERT_EQ(served.size(), 3u);
  for (const RecordedRequest& request : served) EXPECT_EQ(request.local_address, "127.0.0.2");
  // The limit lies below the 4000 ms delay, so a run in which even one transfer waited for a
  // delayed query would fail here.
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the slower queries of the family were ended";
}

TEST_F(DohRequestTest, AnIpv6InterfaceAsksForAaaaAndUsesTheAnswerInBrackets) {
  fake_->SetDnsAddress("localhost", "127.0.0.2", 60);
  // An IPv4-mapped answer reaches the IPv4 listener from an IPv6 socket.
  fake_->SetDnsAddress("localhost", "::ffff:127.0.0.2", 60);
  auto fetcher = NewFetcher();
  fetcher->setInterfaces({{"lo", "::1", false, rtc::ADAPTER_TYPE_LOOPBACK, "", "", 0}}, true);
  fetcher->saveAllSuccessfulResultBodies(3);
  LogCapture logs;
  fetcher->exec();
  // A over the default route; AAAA over the interface and, since there is an IPv6
  // interface, over the default route too.
  EXPECT_TRUE(logs.Contains("with type: 1, with Interface Name: default"));
  EXPECT_TRUE(logs.Contains("with type: 28, with Interface Name: default"));
  EXPECT_TRUE(logs.Contains("with type: 28, with Interface Name: lo"));
  size_t a = 0, aaaa = 0;
  for (const RecordedRequest& query : Queries()) {
    a += query.query == "name=localhost&type=A";
    aaaa += query.query == "name=localhost&type=AAAA";
  }
  EXPECT_EQ(a, 1u);
  // Two AAAA queries are announced, but the first answer ends the other one, which may happen
  // before its request is recorded; the count can therefore be 1 or 2, while the single A query is
  // always seen.
  EXPECT_GE(aaaa, 1u);
  EXPECT_EQ(Cache::getInstance().LookupCache("localhost", URLFetcher::DOH_AAAA), "::ffff:127.0.0.2");
  ASSERT_FALSE(fetcher->getAllSuccessfulResultBodies().empty());
  for (const auto& result : fetcher->getAllSuccessfulResultBodies()) EXPECT_EQ(result.httpStatus, 200);
  for (const RecordedRequest& request : ServiceRequests()) EXPECT_EQ(request.local_address, "127.0.0.2");
}


// A resolver on loopback that takes connections and never answers: a request that asks it
// waits until its query gives up.
class SilentResolver {
 public:
  SilentResolver() {
    // The socket is non-blocking so that Drain can take connections until none is left without
    // getting stuck in accept.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Binding with port 0 lets the system choose a free port, and getsockname then reads it back
    // into `address`. If any step fails, port_ stays 0, which is how a user of this class learns
    // that it is not listening.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentResolver() {
    Drain();
    // The descriptor may be open even though port_ is 0, for example when bind failed, so it is
    // the descriptor that is checked.
    if (fd_ >= 0) close(fd_);
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  uint16_t port() const { return port_; }
  // Whether a connection came and waits to be taken, within `timeout_ms`.
  bool Connected(int timeout_ms) const {
    // The system completes a TCP connection for a listening socket before it is accepted, so the
    // client sees an open connection on which nothing is ever sent. poll reports it as readable
    // input without taking it, and it stays pending until Drain. A timeout or an error gives
    // false.
    pollfd waiting{fd_, POLLIN, 0};
    return poll(&waiting, 1, timeout_ms) == 1;
  }
  // Takes and closes every connection that came.
  void Drain() {
    // With no socket the loop does not run at all; otherwise it ends at the first failing accept,
    // normally because nothing is pending.
    while (fd_ >= 0) {
      const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) break;
      close(connection);
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The service on 127.0.0.1 and ::1, with certificates for the addresses; the DNS-over-HTTPS
// resolver never answers.
class DohAddressHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(resolver_.port(), 0) << "listen on loopback";
    fake_ = std::make_unique<brevanto_test::FakeService>(dir_.path());
    ASSERT_TRUE(fake_->ok());
    ASSERT_TRUE(fake_->WriteCaBundle(dir_.path()));
    setResourcePath(dir_.path().c_str());
    brevanto_test::ListenerOptions v4;
    v4.name = "v4";
    // The certificate covers the name as well as the address, because the rows with "localhost"
    // use this listener's port too.
    v4.cert_names = {"localhost"};
    v4.cert_addresses = {"127.0.0.1"};
    v4_port_ = fake_->AddListener(v4);
    ASSERT_NE(v4_port_, 0) << fake_->error();
    brevanto_test::ListenerOptions v6;
    v6.name = "v6";
    v6.address = "::1";
    v6.cert_addresses = {"::1"};
    v6_port_ = fake_->AddListener(v6);
    ASSERT_NE(v6_port_, 0) << fake_->error();
    URLFetcher::setDohResolver({"doh.fake.test", resolver_.port(), {"127.0.0.1"}, ""});
    Cache::getInstance().ResetForTesting();
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT in SetUp failed. The check of the resolver's port
    // comes before the fake is created, so the pointer can still be null here.
    if (fake_) fake_->Stop();
    setResourcePath("");
    URLFetcher::setDohResolver(URLFetcher::defaultDohResolver());
    Cache::getInstance().ResetForTesting();
    ShareableCurlMulti::Shared().reset();
  }

  SilentResolver resolver_;
  brevanto_test::TempDir dir_;
  // Declared after the directory, so the fake is destroyed first and its directory still exists
  // until then.
  std::unique_ptr<brevanto_test::FakeService> fake_;
  uint16_t v4_port_ = 0;
  uint16_t v6_port_ = 0;
};

TEST_F(DohAddressHostTest, AnAddressIsReachedWithoutAQueryWhileANameAsksTheResolverFirst) {
  using Entry = RequestHelper::InterfaceEntry;
  const Entry lo4{"lo", "127.0.0.1", false, rtc::ADAPTER_TYPE_LOOPBACK, "", "", 0};
  const Entry lo6{"lo", "::1", false, rtc::ADAPTER_TYPE_LOOPBACK, "", "", 0};
  struct Case {
    const char* what;
    std::string host;
    uint16_t port;
    std::vector<Entry> interfaces;
    bool fallback;
    // The listener that serves an address; empty for a name, whose request is cancelled
    // once its query reached the resolver.
    std::string served_by;
  };
  // Address rows with the fall-back off show that connecting straight to an address does not count
  // as falling back: the transfer must still happen.
  const std::vector<Case> cases = {
      {"IPv4 address over the default route", "127.0.0.1", v4_port_, {}, true, "127.0.0.1"},
      {"IPv4 address without fall-back", "127.0.0.1", v4_port_, {}, false, "127.0.0.1"},
      {"IPv4 address over an interface too", "127.0.0.1", v4_port_, {lo4}, false, "127.0.0.1"},
      {"bracketed IPv6 address", "[::1]", v6_port_, {}, false, "::1"},
      {"IPv6 address over an IPv6 interface too", "[::1]", v6_port_, {lo6}, false, "::1"},
      {"a name", "localhost", v4_port_, {}, true, ""},
      {"a name over an interface", "localhost", v4_port_, {lo4}, true, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // A query of its own: a transfer of an earlier case that lost its race may still arrive.
    const std::string query = "case=" + std::to_string(i);
    auto served_here = [&] {
      std::vector<RecordedRequest> served;
      for (RecordedRequest& request : fake_->RequestsTo("/api/metric"))
        if (request.query == query) served.push_back(std::move(request));
      return served;
    };
    ShareableCurlMulti::Shared().reset();
    auto fetcher = std::make_unique<URLFetcher>();
    fetcher->addURL("https://" + c.host + ":" + std::to_string(c.port) + "/api/metric?" + query);
    fetcher->setDOH(true);
    fetcher->setDohFallback(c.fallback);
    fetcher->setMode(MODE_PARALLEL);
    if (!c.interfaces.empty()) fetcher->setInterfaces(c.interfaces, true);
    LogCapture logs;
    if (!c.served_by.empty()) {
      fetcher->exec();
      // No waiting is needed: the request is over, so a connection to the resolver would already
      // be pending.
      EXPECT_FALSE(resolver_.Connected(0)) << "the resolver was asked";
      EXPECT_FALSE(logs.Contains("with type: 1,")) << "a query was made";
      EXPECT_TRUE(logs.Contains("DoH: the host is an IP address, connecting to it without a lookup"));
      EXPECT_TRUE(fetcher->isSuccess());
      EXPECT_EQ(fetcher->getHttpStatus(), 200);
      EXPECT_FALSE(fetcher->usedDOH());
      const auto served = served_here();
      EXPECT_FALSE(served.empty());
      // There may be more than one request when an interface is used next to the default route, so
      // every one is checked and no exact count is expected.
      for (const RecordedRequest& request : served) EXPECT_EQ(request.local_address, c.served_by);
    } else {
      // Runs on its own thread because exec would block on the silent resolver while this thread
      // has to watch for the connection.
      std::thread request([&] { fetcher->exec(); });
      const bool asked = resolver_.Connected(30000);
      // Called whether or not the resolver was reached, so that exec ends and the join returns.
      // The fetcher is read only after the join, when the other thread no longer uses it.
      fetcher->cancel();
      request.join();
      EXPECT_TRUE(asked) << "the resolver was not asked";
      EXPECT_TRUE(served_here().empty()) << "the transfer did not wait for the answer";
      EXPECT_FALSE(fetcher->isSuccess());
    }
    // A connection left pending would make Connected() true in the next case and look like a query
    // made there.
    resolver_.Drain();
  }
}

}  // namespace
}  // namespace brevanto
