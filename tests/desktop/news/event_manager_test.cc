// The news feed against the fake service over HTTPS (trusted through the test CA in the
// resource folder): the pull gate, the request, its failures and retries, the evaluation of
// the reply, the remote settings and the link decoration.

#include "desktop/news/event_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/news/brevanto_statistics.h"
#include "desktop/news/news_date.h"
#include "desktop/news/news_facade.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tests/desktop/news/news_fakes.h"
#include "tests/fake_service/fake_service.h"

namespace brevanto::desktop {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::FakeService;
using brevanto_test::ListenerOptions;
using brevanto_test::RecordedRequest;
using brevanto_test::Refusal;
using brevanto_test::TempDir;

constexpr char kFeedMessages[] = "/api/1.0/messages";
constexpr char kFeedTestSuite[] = "/api/1.0/testsuite";
// The line break and blanks between members must vanish when the request is built, while the blank
// inside "partner site" must survive.
constexpr char kFeedPostData[] =
    R"({ "brevantoData": {"daysInstalled": 12, "payTier": 2, "user": "u-1"},
         "referrer": {"source": "partner site"} })";
constexpr double kFeedStart = 1781085600.0;  // 2026-06-10 10:00 UTC

// Uses EXPECT because a function that returns a value cannot use ASSERT. Bad text fails the test,
// and the caller still gets a value to go on with.
Json::Value FeedParse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// An empty indentation makes the writer leave out white space between tokens. JsonCpp keeps object
// members sorted by key, so equal values give equal text whatever order they were read in.
std::string FeedCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// A loopback port on which nothing listens.
uint16_t FeedClosedPort() {
  // The port is left at zero, so bind picks a free one and getsockname reads it back. The socket
  // closes without ever listening, so a later connection to that port is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Builds an item with the members these tests rely on. An empty `start` leaves start_date as an
// empty text, not absent.
Json::Value FeedItem(int64_t id, const std::string& type, const std::string& topic = "news",
                     const std::string& tag = "tag", const std::string& start = "") {
  Json::Value item(Json::objectValue);
  item["id"] = Json::Int64(id);
  item["type"] = type;
  item["topic"] = topic;
  item["start_date"] = start;
  item["message"]["title"] = "Item " + std::to_string(id);
  item["message"]["show_local_notification"] = true;
  item["message"]["content_tag"] = tag;
  return item;
}

// The fake service, made once for the suite (making the CA is slow).
class EventManagerTest : public ::testing::Test {
 protected:
  // The pointers are static because gtest makes a new fixture object for each test, while the
  // service has to last for the whole suite.
  static void SetUpTestSuite() {
    service_dir_ = new TempDir();
    service_ = new FakeService(service_dir_->path());
    ASSERT_TRUE(service_->ok());
    ListenerOptions https;
    https.name = "https";
    https_port_ = service_->AddListener(https);
    // A live plain-HTTP listener lets the URL test show that http is turned down by choice: a
    // request sent there would be answered and recorded, not fail to connect.
    ListenerOptions http;
    http.name = "http";
    http.scheme = brevanto_test::Scheme::kHttp;
    http_port_ = service_->AddListener(http);
    ASSERT_NE(https_port_, 0) << service_->error();
    ASSERT_NE(http_port_, 0) << service_->error();
  }
  static void TearDownTestSuite() {
    // The service goes before the folder it was given to work in.
    delete service_;
    delete service_dir_;
    service_ = nullptr;
    service_dir_ = nullptr;
  }

  // The service is shared, so answers and records left by an earlier test are cleared first. The
  // feed is switched on and given its URL before the manager exists. The manager comes last
  // because its environment takes the defaults store and the folders prepared above it.
  void SetUp() override {
    service_->ClearScript();
    service_->ClearRecord();
    ASSERT_TRUE(service_->WriteCaBundle(resources_.path()));
    facade_.version_ = client::Version{1, 2, 3, 4};
    defaults_ = std::make_shared<foundation::DefaultsStore>(defaults_dir_.path(), "standard");
    ASSERT_TRUE(defaults_->usable());
    defaults_->setBool(EventManager::kShouldPullNewsEventsKey, true);
    defaults_->setString(EventManager::kNewsMessagingUrlKey, BaseUrl());
    getnews_token_ = center_.AddObserver(EventManager::kGetNewsNotification,
                                         [this](const std::string&, const std::string&) { ++getnews_posts_; });
    manager_ = EventManager::create(Environment());
  }

  void TearDown() override {
    // The environment's callbacks reach the fixture through `this`, so the manager is released
    // while the fixture's members still exist.
    manager_.reset();
    center_.RemoveObserver(getnews_token_);
  }

  // The callbacks may run on the manager's worker thread while the test thread changes the same
  // fields, so each locks `mutex_` around its access. The test must therefore not hold that mutex
  // while it waits for a pull.
  EventManager::Environment Environment() {
    EventManager::Environment env;
    env.facade = &facade_;
    env.standardDefaults = defaults_;
    env.postData = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return post_data_;
    };
    env.appSettings = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return app_settings_;
    };
    env.statistics =
        std::make_shared<BrevantoStatistics>(BrevantoStatistics::Environment{[this] {
                                                                               std::lock_guard<std::mutex> lock(mutex_);
                                                                               return raw_settings_;
                                                                             },
                                                                             clock_.Source()});
    env.center = &center_;
    // Runs nothing by itself. The job is stored with its due time on the fake clock, so a delay of
    // 60 s asked for at kFeedStart is due at kFeedStart + 60 and waits for RunDueJobs.
    env.afterOnMain = [this](double seconds, std::function<void()> job) {
      std::lock_guard<std::mutex> lock(mutex_);
      delayed_.push_back({clock_.Now() + seconds, std::move(job)});
    };
    env.getNotificationSettings = [this](std::function<void(bool)> answer) {
      bool authorized;
      {
        // The flag is copied under the lock and the answer is called after it is released. The
        // answer can lead straight to scheduleNews, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        authorized = authorized_;
      }
      answer(authorized);
    };
    env.scheduleNews = [this](const Json::Value& events) {
      std::lock_guard<std::mutex> lock(mutex_);
      scheduled_.push_back(events);
    };
    env.resourceFolder = resources_.path();
    env.now = clock_.Source();
    env.log = log_.Sink();
    return env;
  }

  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

  // One pull whose completion is awaited.
  NewsResult Pull() {
    // The promise is shared because std::function needs a callable that can be copied. Use this
    // helper only where the gate is open and the reply gets evaluated: with a closed gate the
    // completion is not called and there is nothing to wait for.
    auto promise = std::make_shared<std::promise<NewsResult>>();
    std::future<NewsResult> future = promise->get_future();
    manager_->getNewsAndEvents(20, [promise](const NewsResult& result) { promise->set_value(result); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  // Runs the delayed main-loop jobs that are due by the clock.
  void RunDueJobs() {
    // Due jobs are moved out under the lock and run after it is released, because a job may ask
    // for another delay or reach a callback that locks the same mutex. erase returns the next
    // element, so the iterator advances by hand only when nothing was taken out.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->first <= clock_.Now()) {
          due.push_back(std::move(it->second));
          it = delayed_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& job : due) job();
  }

  std::vector<Json::Value> Scheduled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scheduled_;
  }
  // Keeps a missing list apart from a cleared one, which is stored as an empty text.
  std::string Stored() { return defaults_->getString("newsEvents").value_or("<absent>"); }
  void SetPostData(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    post_data_ = text;
  }

  static TempDir* service_dir_;
  static FakeService* service_;
  static uint16_t https_port_;
  static uint16_t http_port_;

  // Local time must differ from UTC for a mix-up in date handling to show. The start time falls in
  // summer time under this rule, so 10:00 UTC is 12:00 local. Declared first, so the zone is set
  // before the other members are built.
  brevanto_test::ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  TempDir resources_;
  TempDir defaults_dir_;
  std::shared_ptr<foundation::DefaultsStore> defaults_;
  brevanto_test::FakeNewsFacade facade_;
  brevanto_test::NewsClock clock_{kFeedStart};
  brevanto_test::LogLines log_;
  foundation::NotificationCenter center_;
  uint64_t getnews_token_ = 0;
  int getnews_posts_ = 0;

  std::mutex mutex_;  // guards the fields below
  std::string post_data_ = kFeedPostData;
  std::optional<AppSettings> app_settings_;
  Json::Value raw_settings_{Json::objectValue};
  bool authorized_ = true;
  std::vector<Json::Value> scheduled_;
  std::vector<std::pair<double, std::function<void()>>> delayed_;

  // Declared last so that it would also be destroyed first, before the members its callbacks use.
  std::shared_ptr<EventManager> manager_;
};

TempDir* EventManagerTest::service_dir_ = nullptr;
FakeService* EventManagerTest::service_ = nullptr;
uint16_t EventManagerTest::https_port_ = 0;
uint16_t EventManagerTest::http_port_ = 0;

TEST_F(EventManagerTest, RegistersAsRemoteSettingsDelegate) {
  // The facade holds the delegate weakly. Locking gives back the same object that create returned.
  EXPECT_EQ(facade_.delegate_.lock(), manager_);
  EXPECT_EQ(facade_.registrations_, 1);
}

TEST_F(EventManagerTest, PullGate) {
  struct Case {
    const char* name;
    std::optional<bool> feedOn;
    std::optional<double> lastPullAgo;  // seconds before now; nullopt: absent
    bool open;
  };
  // A stamp of 0 counts as never pulled; the case gets it by going back the full kFeedStart
  // seconds. The pause is over only after more than 60 s: exactly 60 keeps the gate closed and
  // 60.001 opens it.
  const std::vector<Case> cases = {
      {"feed flag absent", std::nullopt, std::nullopt, false},
      {"feed off", false, std::nullopt, false},
      {"never pulled", true, std::nullopt, true},
      {"last pull 0", true, kFeedStart, true},
      {"60 s ago", true, 60.0, false},
      {"60.001 s ago", true, 60.001, true},
      {"10 s ago", true, 10.0, false},
  };
  for (const Case& c : cases) {
    // The keys are removed before each case, so nullopt tests a key that is absent and not one
    // left by the case before.
    defaults_->remove(EventManager::kShouldPullNewsEventsKey);
    if (c.feedOn) defaults_->setBool(EventManager::kShouldPullNewsEventsKey, *c.feedOn);
    defaults_->remove("lastNewsPull");
    if (c.lastPullAgo) defaults_->setDouble("lastNewsPull", kFeedStart - *c.lastPullAgo);
    // canPullNews is more than a query: when the feed is off or its flag is absent, it replaces
    // the stored list with an empty text. The list is therefore set anew for each case.
    defaults_->setString("newsEvents", "[{\"id\":1}]");
    EXPECT_EQ(manager_->canPullNews(), c.open) << c.name;
    EXPECT_EQ(Stored(), c.feedOn.value_or(false) ? "[{\"id\":1}]" : "") << c.name << ": an off feed clears the list";
  }
}

TEST_F(EventManagerTest, RequestCarriesThePostDataToTheMessagesPath) {
  struct Case {
    bool testSuite;
    const char* path;
  };
  for (const Case& c : std::vector<Case>{{false, kFeedMessages}, {true, kFeedTestSuite}}) {
    service_->ClearRecord();
    manager_->clearPullThreshold();
    defaults_->setBool("use_messaging_test_suite", c.testSuite);
    service_->Enqueue("POST", c.path, FakeAnswer::Json(200, Json::Value(Json::arrayValue)));
    const double before = clock_.Now();
    // Moving the clock lets the last check tell a fresh stamp from an older one: the stored time
    // must be the earlier reading plus 1,000 s. The fake clock stands still during the pull.
    clock_.Advance(1000);
    const NewsResult result = Pull();
    EXPECT_FALSE(result.error) << result.error->description();

    const std::vector<RecordedRequest> requests = service_->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.path;
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("content-type"), "application/json");
    EXPECT_EQ(request.Header("user-agent"), "Brevanto/1.2.3.4 (Linux)");
    EXPECT_FALSE(request.HasHeader("authorization"));
    EXPECT_EQ(request.body, FeedCompact(FeedParse(kFeedPostData))) << "the post data, compact and otherwise unchanged";
    // The first blank in the whole body must be the one inside "partner site", seven characters
    // after its p. A blank between tokens further ahead would be found first and break the
    // equality.
    EXPECT_EQ(request.body.find(' '), request.body.find("partner site") + 7) << "no white space outside texts";
    EXPECT_EQ(defaults_->getDouble("lastNewsPull"), before + 1000) << "stamped when the request starts";
  }
  // One registration on creation and one for each of the two pulls make three.
  EXPECT_EQ(facade_.registrations_, 3) << "each request registers the delegate again";
}

TEST_F(EventManagerTest, UserAgentWithoutAVersionIsAllZeros) {
  facade_.version_.reset();
  EXPECT_EQ(manager_->userAgent(), "Brevanto/0.0.0.0 (Linux)");
}

TEST_F(EventManagerTest, RequestWithoutPostDataFailsWithoutSending) {
  // The last text starts with a complete object, so it shows that anything after the value makes
  // the post data unusable too.
  for (const std::string postData : {"", "not json", "{\"a\":1} trailing"}) {
    SetPostData(postData);
    // A stamp 100 s old leaves the gate open and is a value the check below can recognise. A pull
    // that fails before sending must leave it alone, so the next attempt does not have to wait.
    defaults_->setDouble("lastNewsPull", kFeedStart - 100);
    const NewsResult result = Pull();
    ASSERT_TRUE(result.error) << postData;
    EXPECT_EQ(result.error->code, -1);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(result.error->domain.rfind("Error retrieving parameters ", 0), 0u) << result.error->domain;
    EXPECT_NE(result.error->domain.find("Please check your parameters and try again"), std::string::npos);
    EXPECT_EQ(result.text, result.error->domain);
    EXPECT_FALSE(result.list);
    EXPECT_EQ(defaults_->getDouble("lastNewsPull"), kFeedStart - 100) << "the stamp stays";
    EXPECT_FALSE(manager_->loadingNewsInProgress());
  }
  EXPECT_TRUE(service_->Requests().empty());
}

// Only an https endpoint is asked: anything else fails at once with one log line.
TEST_F(EventManagerTest, MessagingUrlThatIsNotHttpsIsRefused) {
  // The list covers a wrong scheme, no scheme, a missing host and a blank inside the host. The
  // http entry and the one without a scheme point at ports that do answer, so a refused connection
  // cannot be what makes them fail.
  const std::vector<std::string> urls = {"http://127.0.0.1:" + std::to_string(http_port_),
                                         "",
                                         "ftp://127.0.0.1",
                                         "https://",
                                         "127.0.0.1:" + std::to_string(https_port_),
                                         "https://exa mple",
                                         "https:///api",
                                         "HTTPS:"};
  for (const std::string& url : urls) {
    defaults_->setString(EventManager::kNewsMessagingUrlKey, url);
    manager_->clearPullThreshold();
    // The log keeps growing across the loop, so the count is taken before each pull and must rise
    // by exactly one.
    const size_t lines = log_.Count("not an https URL");
    const NewsResult result = Pull();
    ASSERT_TRUE(result.error) << url;
    EXPECT_EQ(result.error->code, kUrlErrorUnsupportedUrl) << url;
    EXPECT_FALSE(result.list);
    EXPECT_EQ(log_.Count("not an https URL"), lines + 1) << url;
    EXPECT_FALSE(manager_->loadingNewsInProgress());
    // clearPullThreshold leaves the stamp reading as 0, so a 0 here means that the refused pull
    // wrote none.
    EXPECT_EQ(defaults_->getDouble("lastNewsPull"), 0) << "nothing started";
  }
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(EventManagerTest, CertificateOfAnUntrustedAuthorityFails) {
  // SetUp wrote the bundle into this test's own resource folder, so removing it leaves the other
  // tests untouched.
  ASSERT_EQ(unlink(resources_.File("cacert.pem").c_str()), 0);
  // The system's authorities do not know the test CA.
  const NewsResult result = Pull();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kUrlErrorServerCertificateUntrusted) << result.error->description();
}

TEST_F(EventManagerTest, RequestInFlightClosesTheGate) {
  // The service takes the request and does not answer, which keeps it in flight for as long as the
  // test needs.
  service_->Enqueue("POST", kFeedMessages, FakeAnswer::Refuse(Refusal::kHang));
  auto promise = std::make_shared<std::promise<NewsResult>>();
  std::future<NewsResult> future = promise->get_future();
  manager_->getNewsAndEvents(20, [promise](const NewsResult& result) { promise->set_value(result); });
  // Waits until the service holds the request, so the checks that follow run while the transfer is
  // really under way.
  ASSERT_TRUE(service_->WaitForRequests(1, 10000));
  EXPECT_TRUE(manager_->loadingNewsInProgress());
  // With the stamp cleared, the sixty-second pause can no longer close the gate. What is left to
  // close it is the running request.
  manager_->clearPullThreshold();
  EXPECT_FALSE(manager_->canPullNews());
  manager_->getNewsAndEvents(20, [](const NewsResult&) { ADD_FAILURE() << "a closed gate completes nothing"; });
  EXPECT_EQ(log_.Count("News not pulling, available: false, in grace period true"), 1u);

  // The manager goes while the transfer hangs: the transfer ends, and its completion says so.
  manager_.reset();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const NewsResult result = future.get();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, "Unable to assign self");
  EXPECT_EQ(result.error->code, -1);
  // The second call, made at the closed gate, sent nothing.
  EXPECT_EQ(service_->Requests().size(), 1u);
}

TEST_F(EventManagerTest, FailedRepliesLeaveTheStoredList) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string domain;
    int64_t code;
  };
  // A status that is not a success becomes the error code itself, and -2 stands for a body that
  // cannot be parsed. The 500 reply carries a valid empty array, which shows that the status
  // decides before the body is looked at. The two domains spell the name with different capitals
  // and are compared exactly.
  const std::vector<Case> cases = {
      {"not modified", FakeAnswer::Text(304, ""), "com.quindlevar.brevanto unable to assign data", 304},
      {"server error", FakeAnswer::Json(500, Json::Value(Json::arrayValue)),
       "com.quindlevar.brevanto unable to assign data", 500},
      {"not JSON", FakeAnswer::Text(200, "<html>", "text/html"),
       "com.quindlevar.Brevanto failure to serialize news and events data", -2},
      {"empty body", FakeAnswer::Text(200, "", "application/json"),
       "com.quindlevar.Brevanto failure to serialize news and events data", -2},
  };
  for (const Case& c : cases) {
    defaults_->setString("newsEvents", "[{\"id\":9}]");
    manager_->clearPullThreshold();
    service_->Enqueue("POST", kFeedMessages, c.answer);
    const NewsResult result = Pull();
    ASSERT_TRUE(result.error) << c.name;
    EXPECT_EQ(result.error->domain, c.domain) << c.name;
    EXPECT_EQ(result.error->code, c.code) << c.name;
    EXPECT_FALSE(result.list) << c.name;
    EXPECT_EQ(Stored(), "[{\"id\":9}]") << c.name;
  }
  // One line each for the HTML body and the empty body; the two status failures do not get as far
  // as parsing.
  EXPECT_EQ(log_.Count("Could not serialize the news and events data"), 2u);
  EXPECT_TRUE(Scheduled().empty());
}

TEST_F(EventManagerTest, ReplyThatIsNoArrayOfObjectsDoesNothing) {
  // All three are valid JSON of the wrong shape: an object, an array with a number among the
  // objects, and a bare text. Pull cannot be used for them, because their completion is not
  // called.
  for (const char* reply : {R"({"id":1})", R"([{"id":1}, 2])", R"("text")"}) {
    defaults_->setString("newsEvents", "[{\"id\":9}]");
    manager_->clearPullThreshold();
    service_->Enqueue("POST", kFeedMessages, FakeAnswer::Text(200, reply, "application/json"));
    manager_->getNewsAndEvents(20, [reply](const NewsResult&) { ADD_FAILURE() << reply << " completed"; });
    // A second request on the same worker ends after the first was evaluated.
    ASSERT_TRUE(brevanto_test::WaitUntil([&] { return !manager_->loadingNewsInProgress(); }));
    // The first request left a fresh stamp, which would close the gate for the second. The second
    // gets 304, which leaves the stored list alone, so a change in the list could come only from
    // the reply under test.
    manager_->clearPullThreshold();
    service_->Enqueue("POST", kFeedMessages, FakeAnswer::Text(304, ""));
    EXPECT_EQ(Pull().error->code, 304);
    EXPECT_EQ(Stored(), "[{\"id\":9}]") << reply;
  }
  EXPECT_TRUE(Scheduled().empty());
}

TEST_F(EventManagerTest, ConnectionFailuresAskForNewsAgainThreeTimes) {
  defaults_->setString(EventManager::kNewsMessagingUrlKey, "https://127.0.0.1:" + std::to_string(FeedClosedPort()));
  // Each failure books a request for news 60 s later. The clock moves 59 s, when nothing may be
  // due, and then 2 s more. These 61 s also outlast the pause between pulls, so the next attempt
  // passes the gate without clearing the stamp. Over the four attempts the retry counter reads 1,
  // 2, 3, 3, and the number of posts does the same.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const NewsResult result = Pull();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kUrlErrorNotConnectedToInternet) << result.error->description();
    EXPECT_EQ(result.text, result.error->localizedDescription());
    EXPECT_EQ(manager_->currentRetry(), std::min(attempt, 3));
    const int before = getnews_posts_;
    clock_.Advance(59);
    RunDueJobs();
    EXPECT_EQ(getnews_posts_, before) << attempt << ": the retry waits a minute";
    clock_.Advance(2);
    RunDueJobs();
    EXPECT_EQ(getnews_posts_, std::min(attempt, 3)) << attempt << ": three retries, not a fourth";
  }
}

TEST_F(EventManagerTest, TimeOutIsNoReasonToRetry) {
  service_->Enqueue("POST", kFeedMessages, FakeAnswer::Refuse(Refusal::kHang));
  auto promise = std::make_shared<std::promise<NewsResult>>();
  std::future<NewsResult> future = promise->get_future();
  // Calls the manager directly because Pull asks for 20 s; 0.2 s ends the hanging transfer
  // quickly.
  manager_->getNewsAndEvents(0.2, [promise](const NewsResult& result) { promise->set_value(result); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const NewsResult result = future.get();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kUrlErrorTimedOut);
  EXPECT_EQ(manager_->currentRetry(), 0);
}

TEST_F(EventManagerTest, EmptyReplyStoresAnEmptyListAndLetsTheSchedulerSweep) {
  defaults_->setString("newsEvents", "[{\"id\":9}]");
  service_->Enqueue("POST", kFeedMessages, FakeAnswer::Text(200, "[]", "application/json"));
  const NewsResult result = Pull();
  EXPECT_FALSE(result.error);
  EXPECT_FALSE(result.text);
  ASSERT_TRUE(result.list);
  EXPECT_EQ(*result.list, Json::Value(Json::arrayValue));
  EXPECT_EQ(Stored(), "[]");
  // The scheduler is called even when there is nothing to schedule. It gets the empty array once,
  // which is its chance to drop what it scheduled before.
  ASSERT_EQ(Scheduled().size(), 1u);
  EXPECT_EQ(Scheduled()[0], Json::Value(Json::arrayValue));
}

TEST_F(EventManagerTest, ReplyIsFilteredStoredAndScheduled) {
  const double now = clock_.Now();
  const std::string tomorrow = formatNewsDate(now + 86400);
  {
    // The lock ends with this block. Holding it during the pull would block the callbacks that
    // read the same fields.
    std::lock_guard<std::mutex> lock(mutex_);
    // Saved yesterday: an active week.
    raw_settings_ = FeedParse(R"({"weeklyStreamingStats":{"168":{"lastSaveDate":")" + formatNewsDate(now - 86400) +
                              R"(","showActiveNotification":true,"showInactiveNotification":false}}})");
    app_settings_ = AppSettings{};
    app_settings_->hasMarketingAlerts = false;
    app_settings_->hasBrevantoLiveAlerts = true;
  }
  Json::Value reply(Json::arrayValue);
  // Items are filtered in two stages. Item 2 has an unsupported type and item 5 is for an inactive
  // week while the week is active, so neither is stored: 1, 3, 4, 6 and 7 remain. Item 6 is then
  // held back because marketing alerts are off, so the completion and the scheduler get 1, 3, 4
  // and 7.
  reply.append(FeedItem(1, "text-banner"));
  reply.append(FeedItem(2, "push"));
  reply.append(FeedItem(3, "disconnect"));
  reply.append(FeedItem(4, "notification-center", "news", "weeklyNotification_active", tomorrow));
  reply.append(FeedItem(5, "notification-center", "news", "weeklyNotification-inactive", tomorrow));
  reply.append(FeedItem(6, "notification-popup", "marketing"));
  reply.append(FeedItem(7, "notification-popup", "brevantoLive"));
  // A member the client does not know must survive storing.
  reply[0]["unknown_member"] = "travels along";
  service_->Enqueue("POST", kFeedMessages, FakeAnswer::Json(200, reply));

  const NewsResult result = Pull();
  ASSERT_FALSE(result.error);
  const Json::Value stored = FeedParse(Stored());
  std::vector<int64_t> storedIds;
  for (const Json::Value& item : stored) storedIds.push_back(item["id"].asInt64());
  EXPECT_EQ(storedIds, (std::vector<int64_t>{1, 3, 4, 6, 7})) << "unsupported and gated items are not stored";
  EXPECT_EQ(stored[0], reply[0]) << "objects are stored as received";
  EXPECT_EQ(log_.Count("Unsupported notification type"), 1u);

  std::vector<int64_t> handedIds;
  for (const Json::Value& item : *result.list) handedIds.push_back(item["id"].asInt64());
  EXPECT_EQ(handedIds, (std::vector<int64_t>{1, 3, 4, 7})) << "marketing alerts are off";
  ASSERT_EQ(Scheduled().size(), 1u);
  // The scheduler gets the same list as the completion, not the longer stored one.
  EXPECT_EQ(Scheduled()[0], *result.list);
}

TEST_F(EventManagerTest, WithoutAuthorisationNothingIsScheduled) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    authorized_ = false;
  }
  Json::Value reply(Json::arrayValue);
  // A marketing item is used because it would be the one to go if absent application settings were
  // read as alerts switched off.
  reply.append(FeedItem(1, "text-banner", "marketing"));
  service_->Enqueue("POST", kFeedMessages, FakeAnswer::Json(200, reply));
  const NewsResult result = Pull();
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.list->size(), 1u) << "without application settings nothing is dropped";
  EXPECT_EQ(log_.Count("Not authorized. Not scheduling notifications"), 1u);
  EXPECT_TRUE(Scheduled().empty());
  // Permission affects scheduling alone; the list is stored and handed to the completion as usual.
  EXPECT_EQ(FeedParse(Stored()), reply);
}

TEST_F(EventManagerTest, RemoteSettingsSwitchTheFeedAndAskForNewsOnANewUrl) {
  struct Step {
    const char* settings;
    std::optional<bool> pull;
    std::string url;
    std::string list;
    int posts;
  };
  defaults_->setString("newsEvents", "[1]");
  // The steps build on each other. The first URL differs from the one SetUp stored, so it posts;
  // repeating it does not; b.example does. Empty settings switch the feed off, blank the URL and
  // clear the list, and values of the wrong type act like absent ones. In the last step b.example
  // counts as new again because the stored URL was blank, giving the third post, while the cleared
  // list stays empty.
  const std::vector<Step> steps = {
      {R"({"shouldPullNewsEvents":true,"newsMessagingUrl":"https://a.example","shouldUseLiveActivities":true})", true,
       "https://a.example", "[1]", 1},
      {R"({"shouldPullNewsEvents":true,"newsMessagingUrl":"https://a.example"})", true, "https://a.example", "[1]", 1},
      {R"({"shouldPullNewsEvents":true,"newsMessagingUrl":"https://b.example"})", true, "https://b.example", "[1]", 2},
      {R"({})", false, "", "", 2},
      {R"({"shouldPullNewsEvents":"yes","newsMessagingUrl":5})", false, "", "", 2},
      {R"({"shouldPullNewsEvents":true,"newsMessagingUrl":"https://b.example"})", true, "https://b.example", "", 3},
  };
  int index = 0;
  for (const Step& step : steps) {
    manager_->remoteSettingsDidUpdate(FeedParse(step.settings));
    EXPECT_EQ(defaults_->getBool(EventManager::kShouldPullNewsEventsKey), step.pull) << index;
    EXPECT_EQ(defaults_->getString(EventManager::kNewsMessagingUrlKey), step.url) << index;
    EXPECT_EQ(Stored(), step.list) << index;
    EXPECT_EQ(getnews_posts_, step.posts) << index;
    // The first step alone sends this setting. Later settings that leave it out must not reset it,
    // unlike the feed flag and the URL.
    EXPECT_EQ(defaults_->getBool(EventManager::kShouldUseLiveActivitiesKey), true) << index << ": kept";
    ++index;
  }
}

TEST_F(EventManagerTest, LinkDecorationEncodesTheSourceAndTheTag) {
  struct Case {
    const char* name;
    std::string postData;
    std::string link;
    std::string tag;
    std::string expected;
  };
  const std::string tail = "&utm_medium=brevanto_app&utm_campaign=notification&utm_content=";
  // The decoration starts with ? or, if the link already has a query, with &. The source and the
  // tag are percent-encoded so they cannot add parameters of their own: a&utm_medium=x becomes
  // a%26utm_medium%3Dx, and t#1=2 becomes t%231%3D2. A missing source, or one that is not a text,
  // falls back to brevanto.
  const std::vector<Case> cases = {
      {"no referrer", R"({"brevantoData":{}})", "https://example.com/a", "spring",
       "https://example.com/a?utm_source=brevanto" + tail + "spring"},
      {"link with a query", R"({})", "https://example.com/a?x=1", "spring",
       "https://example.com/a?x=1&utm_source=brevanto" + tail + "spring"},
      {"referrer source", kFeedPostData, "https://example.com/", "weeklyNotification_1",
       "https://example.com/?utm_source=partner%20site" + tail + "weeklyNotification_1"},
      {"values that would change the query", R"({"referrer":{"source":"a&utm_medium=x"}})", "https://e.com", "t#1=2",
       "https://e.com?utm_source=a%26utm_medium%3Dx" + tail + "t%231%3D2"},
      {"source that is no text", R"({"referrer":{"source":3}})", "https://e.com", "t",
       "https://e.com?utm_source=brevanto" + tail + "t"},
  };
  for (const Case& c : cases) {
    SetPostData(c.postData);
    EXPECT_EQ(manager_->decoratedLink(c.link, c.tag), c.expected) << c.name;
  }
  // Post data that parses but has no usable source is a normal case and logs nothing. Only text
  // that cannot be parsed, as in the empty case below, adds a line, and the link still gets the
  // fallback source.
  EXPECT_EQ(log_.Count("Could not serialize post data object"), 0u);
  SetPostData("");
  EXPECT_EQ(manager_->decoratedLink("https://e.com", "t"), "https://e.com?utm_source=brevanto" + tail + "t");
  EXPECT_EQ(log_.Count("Could not serialize post data object"), 1u);
}

}  // namespace
}  // namespace brevanto::desktop
