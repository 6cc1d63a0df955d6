// The crash-reporting wrapper against a recording client, and the local reporting client's
// crash marker, hang watchdog and breadcrumb ring.

#include "desktop/crash/brevanto_sentry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/reader.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clientsdk/connection/client_process.h"
#include "desktop/crash/local_reporting_client.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "rtc_base/time_utils.h"
#include "support/captured_stderr.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tests/desktop/fake_facade.h"

namespace brevanto::desktop {
namespace {

// Stands in for the reporting client and keeps what the wrapper sends it. The mutex covers the
// appends; the tests read the public vectors directly, once the calls they make have returned.
class RecordingClient : public ReportingClient {
 public:
  void start(ReportingOptions options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    starts.push_back(std::move(options));
  }
  bool isStarted() const override { return !starts.empty(); }
  void addBreadcrumb(const Breadcrumb& breadcrumb) override {
    std::lock_guard<std::mutex> lock(mutex_);
    breadcrumbs.push_back(breadcrumb);
  }
  void captureError(const std::string& type, const std::string& description) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back("error " + type + " " + description);
  }
  void captureMessage(const std::string& message, ReportLevel level,
                      const std::map<std::string, std::string>& tags) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Flattens a message into one line, so a test can compare whole strings. Tags follow in key
    // order because std::map is sorted: a warning "m" with {a: 1, b: 2} becomes "message warning m
    // a=1 b=2".
    std::string text = std::string("message ") + reportLevelName(level) + " " + message;
    for (const auto& [key, value] : tags) text += " " + key + "=" + value;
    events.push_back(text);
  }
  void flush(double) override {}
  void pauseAppHangTracking() override {}
  void resumeAppHangTracking() override {}

  std::vector<ReportingOptions> starts;
  std::vector<Breadcrumb> breadcrumbs;
  std::vector<std::string> events;

 private:
  std::mutex mutex_;
};

// The hang sits in the second exception, so a filter that looked at the first one alone would miss
// it. The filter test also tells hang events from others by their two exceptions.
ReportEvent HangEvent(const std::string& mechanism = "AppHang") {
  ReportEvent event;
  event.exceptions.push_back({"Other", "first", "error"});
  event.exceptions.push_back({"App Hanging", "App hanging for at least 2000 ms.", mechanism});
  return event;
}

class SentryTest : public ::testing::Test {
 protected:
  SentryTest() {
    suite_ = std::make_shared<foundation::DefaultsStore>(dir_.File("config"), "group.com.quindlevar.Brevanto");
    // The main loop gets a thread of its own, so posted jobs can run while the test body goes on
    // or waits for them.
    loop_thread_ = std::thread([this] { loop_.run(); });
  }
  ~SentryTest() override {
    // The fixture lets go of the wrapper while the loop still runs, then stops the loop and joins.
    // The join is needed because destroying a std::thread that is still joinable ends the program.
    sentry_.reset();
    loop_.quit();
    loop_thread_.join();
  }
  // Builds a wrapper over the fixture's doubles and keeps it in sentry_. The new wrapper is
  // created before the assignment releases the previous one. All wrappers of one test share
  // client_, so its records add up until the test clears them. No watchWake is set here.
  std::shared_ptr<BrevantoSentry> Make() {
    BrevantoSentry::Environment env;
    env.facade = &facade_;
    env.suite = suite_;
    env.client = client_;
    env.mainLoop = &loop_;
    env.center = &center_;
    env.processName = "Container";
    sentry_ = BrevantoSentry::create(env);
    return sentry_;
  }
  // Returns once the jobs posted to the main loop so far have run.
  void SettleLoop() {
    std::atomic<bool> done{false};
    loop_.post([&done] { done = true; });
    ASSERT_TRUE(brevanto_test::WaitUntil([&] { return done.load(); }));
  }

  // Declared first, so it is in place before the other members are built and goes away after them.
  // Time moves only when a test advances it.
  rtc::ScopedFakeClock clock_;
  brevanto_test::TempDir dir_;
  brevanto_test::FakeFacade facade_;
  std::shared_ptr<foundation::DefaultsStore> suite_;
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  foundation::MainLoop loop_;
  std::thread loop_thread_;
  foundation::NotificationCenter center_;
  std::shared_ptr<BrevantoSentry> sentry_;
};

TEST_F(SentryTest, WithoutAKeyNothingStarts) {
  // The capture begins before Make, so lines logged while the wrapper is being created are counted
  // too.
  brevanto_test::CapturedStderr err(dir_.File("stderr"));
  auto sentry = Make();
  sentry->startMonitoring("");
  EXPECT_TRUE(client_->starts.empty());
  EXPECT_FALSE(sentry->hasStarted());
  EXPECT_EQ(err.Count("Cannot start monitoring, no DSN present"), 1u) << err.Text();
  EXPECT_EQ(err.Count("[AppHang] app-activity observers registered; filter armed (grace=3s)"), 1u);
}

TEST_F(SentryTest, AStoredKeyStartsTheClientWithTheReleaseName) {
  ASSERT_TRUE(suite_->setString(BrevantoSentry::kDsnKey, "https://key@reports.example/1"));
  auto sentry = Make();
  brevanto_test::CapturedStderr err(dir_.File("stderr"));
  sentry->startMonitoring("");
  ASSERT_EQ(client_->starts.size(), 1u);
  const ReportingOptions& options = client_->starts[0];
  EXPECT_EQ(options.dsn, "https://key@reports.example/1");
  EXPECT_EQ(options.releaseName, "v17.2.1.4321");
  EXPECT_EQ(options.distribution, "Linux");
  EXPECT_EQ(options.environment, "");
  EXPECT_TRUE(options.enableCrashHandler);
  EXPECT_EQ(options.maxBreadcrumbs, 15u);
  EXPECT_FALSE(options.enableAutoSessionTracking);
  EXPECT_TRUE(sentry->hasStarted());
  EXPECT_EQ(err.Count("Setting sentry release name v17.2.1.4321"), 1u);
  EXPECT_EQ(err.Count("Sentry has started"), 1u);
  // Exactly one breadcrumb: the release-name line was logged as well but left none. The category
  // is "log " followed by the process name given in Make.
  ASSERT_EQ(client_->breadcrumbs.size(), 1u);
  EXPECT_EQ(client_->breadcrumbs[0].message, "Sentry has started");
  EXPECT_EQ(client_->breadcrumbs[0].category, "log Container");
  // A second start of monitoring does not start the client again.
  sentry->startMonitoring("");
  EXPECT_EQ(client_->starts.size(), 1u);
  // The four version parts are joined by dots after a "v", and zero parts are kept.
  EXPECT_EQ(BrevantoSentry::releaseName(client::Version{1, 0, 0, 0}), "v1.0.0.0");
}

// A notification must carry both the key and the environment as texts, or it is ignored as a
// whole. In "no environment" the key d2 differs from the stored d1, yet nothing restarts and d1
// stays stored. A valid one restarts the client once if either text differs from what is stored,
// and the new key is saved.
TEST_F(SentryTest, NewSettingsRestartOnlyWhenTheKeyOrEnvironmentChanged) {
  struct Case {
    const char* name;
    std::optional<std::string> storedDsn;
    std::string storedEnvironment;
    std::string notification;
    size_t starts;
    std::string dsnAfter;
  };
  const std::vector<Case> cases = {
      {"unchanged", "d1", "prod", R"({"dsn":"d1","environment":"prod"})", 0, "d1"},
      {"environment changed", "d1", "prod", R"({"dsn":"d1","environment":"beta"})", 1, "d1"},
      {"key changed", "d1", "prod", R"({"dsn":"d2","environment":"prod"})", 1, "d2"},
      {"nothing stored", std::nullopt, "", R"({"dsn":"d1","environment":""})", 1, "d1"},
      {"no environment", "d1", "prod", R"({"dsn":"d2"})", 0, "d1"},
      {"not texts", "d1", "prod", R"({"dsn":"d2","environment":3})", 0, "d1"},
      {"not an object", "d1", "prod", R"(["d2","prod"])", 0, "d1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The suite lives through all the cases, so the key is removed first. Without this "nothing
    // stored" would inherit d2 from the case before it.
    ASSERT_TRUE(suite_->remove(BrevantoSentry::kDsnKey));
    if (c.storedDsn) {
      ASSERT_TRUE(suite_->setString(BrevantoSentry::kDsnKey, *c.storedDsn));
    }
    ASSERT_TRUE(suite_->setString(BrevantoSentry::kEnvironmentKey, c.storedEnvironment));
    client_->starts.clear();
    auto sentry = Make();
    // This first post checks that a wrapper which has not begun monitoring does not react; the
    // same text is posted again below.
    center_.Post(BrevantoSentry::kSettingsNotification, c.notification);
    EXPECT_TRUE(client_->starts.empty()) << "not observed before startMonitoring";
    sentry->startMonitoring("");
    // startMonitoring may itself start the client from the stored key. Taking the count here
    // leaves only the starts caused by the notification in the difference.
    const size_t before = client_->starts.size();
    center_.Post(BrevantoSentry::kSettingsNotification, c.notification);
    // Read straight after Post without waiting, so the restart has to happen before Post returns.
    EXPECT_EQ(client_->starts.size() - before, c.starts);
    EXPECT_EQ(suite_->getString(BrevantoSentry::kDsnKey).value_or(""), c.dsnAfter);
    if (c.starts) {
      EXPECT_EQ(client_->starts.back().dsn, c.dsnAfter);
    }
  }
}

// The cases fix the edge of the grace window: 2000 and 2900 ms after the last step a hang is
// dropped, at 3000 ms it is sent. While resigned there is no time limit, so even 60000 ms later it
// is dropped. Becoming active opens a window only after a resign.
TEST_F(SentryTest, TheHangFilterDropsHangsInTheGraceWindowAndInTheBackground) {
  enum Step { kResign, kActive, kWake };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t afterMs;
    ReportEvent event;
    bool sent;
  };
  ReportEvent plain;
  // An event with no hang in it passes even while the application is resigned. Its single
  // exception also keeps it out of the log check at the end of the loop.
  plain.exceptions.push_back({"AppError", "x", "error"});
  const std::vector<Case> cases = {
      {"two seconds after waking", {kWake}, 2000, HangEvent(), false},
      {"three seconds after waking", {kWake}, 3000, HangEvent(), true},
      {"in the background", {kResign}, 60000, HangEvent(), false},
      {"ten seconds after returning", {kResign, kActive}, 10000, HangEvent(), true},
      {"just after returning", {kResign, kActive}, 2900, HangEvent(), false},
      {"active without a resign arms nothing", {kActive}, 0, HangEvent(), true},
      {"a longer mechanism name counts", {kWake}, 100, HangEvent("AppHangFatal"), false},
      {"other events always pass", {kResign}, 0, plain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper for each case, so no activity or wake time is carried over from the one
    // before.
    auto sentry = Make();
    for (Step step : c.steps) {
      if (step == kResign) sentry->appResignedActive();
      if (step == kActive) sentry->appBecameActive();
      if (step == kWake) sentry->systemDidWake();
    }
    // The steps all happen at one fake instant, so afterMs is exactly the time since the last of
    // them.
    clock_.AdvanceTimeMillis(c.afterMs);
    // The capture starts after the steps, so only what filterEvent logs is counted.
    brevanto_test::CapturedStderr err(dir_.File("stderr"));
    EXPECT_EQ(sentry->filterEvent(c.event).has_value(), c.sent);
    // A hang event logs one decision whether it is sent or dropped, and the wording must agree
    // with the result.
    if (c.event.exceptions.size() == 2) {
      EXPECT_EQ(err.Count(c.sent ? "decision=SEND (real hang)" : "decision=DROP (false positive suppressed)"), 1u)
          << err.Text();
    }
  }
}

TEST_F(SentryTest, ActivityComesFromTheApplicationsNotificationsAndWakeUps) {
  std::function<void()> wake;
  BrevantoSentry::Environment env;
  env.facade = &facade_;
  env.suite = suite_;
  env.client = client_;
  env.mainLoop = &loop_;
  env.center = &center_;
  // Keeps the wrapper's wake callback so that the test can fire it by hand. The returned pointer
  // is only a dummy handle. The environment is filled in here because Make leaves watchWake unset.
  env.watchWake = [&wake](std::function<void()> onWake) {
    wake = std::move(onWake);
    return std::make_shared<int>(0);
  };
  sentry_ = BrevantoSentry::create(env);
  auto sentry = sentry_;
  sentry->startMonitoring("");
  ASSERT_TRUE(wake);
  wake();
  EXPECT_FALSE(sentry->filterEvent(HangEvent())) << "just woken";
  // Exactly the grace time after waking, which is already outside the window.
  clock_.AdvanceTimeMillis(3000);
  EXPECT_TRUE(sentry->filterEvent(HangEvent()));
  // The filter is asked right after Post, so the observer must have changed the state by the time
  // Post returns.
  center_.Post(client::kApplicationDidResignActive);
  EXPECT_FALSE(sentry->filterEvent(HangEvent()));
  center_.Post(client::kApplicationDidBecomeActive);
  // Returning opens a new window of 3000 ms, so 5000 ms later a hang is sent again.
  clock_.AdvanceTimeMillis(5000);
  EXPECT_TRUE(sentry->filterEvent(HangEvent()));
}

TEST_F(SentryTest, TheStaffCheckComparesTheDomainExactly) {
  // The refused addresses would pass looser checks: a substring search would take the domain
  // followed by more text or placed before the @, a plain suffix test would take "notquindlevar"
  // and the subdomain. An address with nothing before the @ is refused too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ann@quindlevar.com", true},
      {"ann@quindlevar.com.mail.example", false},
      {"quindlevar.com@mail.example", false},
      {"ann@notquindlevar.com", false},
      {"ann@mail.quindlevar.com", false},
      {"@quindlevar.com", false},
      {"ann", false},
      {"", false},
  };
  for (const auto& [email, staff] : cases) EXPECT_EQ(BrevantoSentry::isStaffEmail(email), staff) << email;
}

TEST_F(SentryTest, EventsGoToTheClient) {
  auto sentry = Make();
  // Despite its name this call returns here and leaves an ordinary error event with the type
  // AppError, the same type captureError uses.
  sentry->crashOnPurpose();
  sentry->captureError("bad thing");
  // The flag picks the level: true gives a warning, false gives info.
  sentry->captureMessage("NE Mac exitDaemon: crashed", true, {{"reason", "x"}});
  sentry->captureMessage("note", false, {});
  EXPECT_EQ(client_->events, (std::vector<std::string>{"error AppError intentionalCrash", "error AppError bad thing",
                                                       "message warning NE Mac exitDaemon: crashed reason=x",
                                                       "message info note"}));
  // BVLog takes no wrapper and reaches the client through the shared one. The shared wrapper is
  // cleared again at once, so that log lines of later tests do not end up in this client.
  BrevantoSentry::installShared(sentry);
  BVLog("a line");
  BrevantoSentry::installShared(nullptr);
  ASSERT_EQ(client_->breadcrumbs.size(), 1u);
  EXPECT_EQ(client_->breadcrumbs[0].message, "a line");
}

// ---- The local reporting client.

std::vector<Json::Value> EventLines(const std::string& path) {
  std::vector<Json::Value> lines;
  std::istringstream text(brevanto_test::ReadFileText(path));
  std::string line;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(text, line)) {
    Json::Value value;
    std::string errors;
    // A line that does not parse fails the test but is still added, so the size of the result is
    // the number of lines in the file.
    EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors)) << line;
    lines.push_back(value);
  }
  return lines;
}

TEST(LocalReportingClientTest, AChildKilledBySigabrtIsReportedByTheNextStart) {
  brevanto_test::TempDir dir;
  const std::string folder = dir.File("logs");
  std::filesystem::create_directories(folder);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must not leave this block, or it would go on running the test program as a second
  // process. abort ends it, and the default options have the crash handler on.
  if (child == 0) {
    LocalReportingClient client(folder, nullptr);
    ReportingOptions options;
    client.start(options);
    abort();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The crash handler has to leave the marker and still let the process die of the original
  // signal, so that its parent sees a death by SIGABRT and not a normal exit.
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  ASSERT_TRUE(std::filesystem::exists(folder + "/" + LocalReportingClient::kCrashMarker));

  LocalReportingClient next(folder, nullptr);
  std::vector<ReportEvent> crashes;
  ReportingOptions options;
  options.enableCrashHandler = false;  // not in the test program
  // Collects crashes by reference. The same options are used for the third client below, so a
  // second report would show up in this vector.
  options.onCrashedLastRun = [&crashes](const ReportEvent& crash) { crashes.push_back(crash); };
  next.start(options);
  ASSERT_EQ(crashes.size(), 1u);
  ASSERT_EQ(crashes[0].exceptions.size(), 1u);
  EXPECT_EQ(crashes[0].exceptions[0].type, "SIGABRT");
  EXPECT_EQ(crashes[0].exceptions[0].mechanism, "signal");
  // The marker is removed once reported, which is what keeps the third start silent.
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + LocalReportingClient::kCrashMarker));
  EXPECT_EQ(EventLines(next.eventsPath()).size(), 1u);
  // Reported once only.
  LocalReportingClient third(folder, nullptr);
  third.start(options);
  EXPECT_EQ(crashes.size(), 1u);
}

TEST(LocalReportingClientTest, EventsKeepTheLastFifteenBreadcrumbsAndPassTheFilter) {
  brevanto_test::TempDir dir;
  LocalReportingClient client(dir.path(), nullptr);
  // Sent before start and expected to leave nothing: the single line counted below is "keep me".
  client.captureMessage("before start", ReportLevel::info, {});
  ReportingOptions options;
  options.enableCrashHandler = false;
  options.beforeSend = [](ReportEvent event) -> std::optional<ReportEvent> {
    if (event.message == "drop me") return std::nullopt;
    return event;
  };
  client.start(options);
  // Twenty breadcrumbs go into a ring of 15, so 0 to 4 are pushed out and the event lists 5 to 19,
  // oldest first.
  for (int i = 0; i < 20; ++i) client.addBreadcrumb({ReportLevel::info, "crumb " + std::to_string(i), "log test"});
  client.captureMessage("drop me", ReportLevel::warning, {});
  client.captureMessage("keep me", ReportLevel::warning, {{"k", "v"}});
  const std::vector<Json::Value> lines = EventLines(client.eventsPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"].asString(), "keep me");
  EXPECT_EQ(lines[0]["level"].asString(), "warning");
  EXPECT_EQ(lines[0]["tags"]["k"].asString(), "v");
  ASSERT_EQ(lines[0]["breadcrumbs"].size(), 15u);
  EXPECT_EQ(lines[0]["breadcrumbs"][0]["message"].asString(), "crumb 5");
  EXPECT_EQ(lines[0]["breadcrumbs"][14]["message"].asString(), "crumb 19");
  EXPECT_FALSE(lines[0].isMember("dsn"));
}

TEST(LocalReportingClientTest, AMainLoopBlockedThreeSecondsGivesOneHangEvent) {
  rtc::ScopedFakeClock clock;
  brevanto_test::TempDir dir;
  foundation::MainLoop loop;
  std::thread loop_thread([&loop] { loop.run(); });
  std::mutex mutex;
  // These variables live outside the inner block because the blocking job uses them on the loop
  // thread, which is joined only at the end.
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<bool> blocked{false};
  {
    // The client lives in an inner block, so it is destroyed while the loop it watches is still
    // running.
    LocalReportingClient client(dir.path(), &loop);
    ReportingOptions options;
    options.enableCrashHandler = false;
    client.start(options);
    uint64_t ticks = 0;
    // Moves the clock by one ping interval and waits until the watchdog has counted it, so no
    // interval is skipped. A failed ASSERT inside a lambda leaves only the lambda, not the test.
    auto tick = [&] {
      clock.AdvanceTimeMillis(LocalReportingClient::kHangPingMs);
      ++ticks;
      ASSERT_TRUE(brevanto_test::WaitUntil([&] { return client.watchdogTicks() >= ticks; })) << ticks;
    };
    // A responsive loop answers each ping before the clock moves on: what was posted before
    // a marker has run once the marker has.
    auto answer = [&] {
      // The flag is shared with the job, since after a timed-out wait the job could still run when
      // this lambda has returned.
      auto ran = std::make_shared<std::atomic<bool>>(false);
      loop.post([ran] { ran->store(true); });
      ASSERT_TRUE(brevanto_test::WaitUntil([&] { return ran->load(); }));
    };
    // A responsive loop gives no event.
    for (int i = 0; i < 4; ++i) {
      tick();
      answer();
    }
    EXPECT_TRUE(EventLines(client.eventsPath()).empty());
    loop.post([&] {
      blocked = true;
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate keeps the wait from missing a release that came before it and from ending on
      // a spurious wake-up.
      released_cv.wait(lock, [&] { return released; });
    });
    ASSERT_TRUE(brevanto_test::WaitUntil([&] { return blocked.load(); }));
    // Three unanswered intervals make the hang; the next three check that the same hang is not
    // reported a second time.
    for (int i = 0; i < 3; ++i) tick();
    for (int i = 0; i < 3; ++i) tick();
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    released_cv.notify_all();
    for (int i = 0; i < 3; ++i) {
      // After the release the loop first works off what was queued, and only then does the clock
      // move, so the recovery does not look like another hang.
      answer();
      tick();
    }
    const std::vector<Json::Value> lines = EventLines(client.eventsPath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["exceptions"][0]["mechanism"].asString(), "AppHang");
  }
  loop.quit();
  loop_thread.join();
}

}  // namespace
}  // namespace brevanto::desktop
