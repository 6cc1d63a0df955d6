#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/engine/component_factory.h"
#include "app/engine/engine_test_support.h"
#include "app/engine/post.h"
#include "base/message_ids.h"
#include "rtc_base/time_utils.h"
#include "tests/support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;

// What a TrackedRecord saw when it was released.
struct Release {
  int tag;
  rtc::Thread* thread;
  bool external;
};

// A message record that notes where and when it is released, so that tests see which
// thread handled its message, in which order, and that nobody leaked it.
class ReleaseLog {
 public:
  void Add(const Release& release) {
    std::lock_guard<std::mutex> lock(mutex_);
    releases_.push_back(release);
  }
  std::vector<Release> Releases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
  }
  std::vector<int> Tags() const {
    std::vector<int> tags;
    for (const Release& release : Releases()) tags.push_back(release.tag);
    return tags;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Release> releases_;
};

class TrackedRecord : public rtc::MessageData {
 public:
  TrackedRecord(ReleaseLog* log, int tag) : log_(log), tag_(tag) {}
  ~TrackedRecord() override {
    log_->Add(Release{tag_, rtc::Thread::Current(), brevanto::Brevanto::HandlingExternalMessage()});
  }

 private:
  ReleaseLog* log_;
  int tag_;
};

// A message record that runs `on_release` when it is released.
class CallbackRecord : public rtc::MessageData {
 public:
  explicit CallbackRecord(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
  ~CallbackRecord() override { on_release_(); }

 private:
  std::function<void()> on_release_;
};

// Only what the test's own thread logs: the engine's background threads log as they start.
class OwnThreadLog : public LogCapture {
 public:
  using LogCapture::LogCapture;
  void OnLogMessage(const std::string& message) override {
    if (std::this_thread::get_id() == owner_) LogCapture::OnLogMessage(message);
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
};

std::unique_ptr<rtc::MessageData> Tracked(ReleaseLog* log, int tag) { return std::make_unique<TrackedRecord>(log, tag); }

// An engine bound to the test's thread, which plays "main"; the fake clock drives timers.
// Most tests post the reserved ids 563 and 564, which the engine takes and ignores,
// releasing the record while it handles them.
class EngineMessageLoopTest : public ::testing::Test {
 protected:
  EngineMessageLoopTest() {
    engine_ = std::make_unique<Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    engine_->remote_config()->SetEnabled(false);  // no fetch from network changes
  }

  void RunDue() { main_.ProcessMessages(0); }

  brevanto_test::EngineTestFolders folders_;
  brevanto_test::QuietEngineFactory factory_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  OwnThreadLog log_{rtc::LS_INFO};
  ReleaseLog releases_;
  std::unique_ptr<Brevanto> engine_;
};

TEST_F(EngineMessageLoopTest, MessagesFromSeveralThreadsRunOnMainInPostingOrderPerThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) PostToMain(MSG_RESERVED_563, Tracked(&releases_, t * 1000 + i));
    });
  }
  for (std::thread& poster : posters) poster.join();
  RunDue();

  const std::vector<Release> released = releases_.Releases();
  ASSERT_EQ(released.size(), static_cast<size_t>(kThreads * kPerThread)) << "every record is released";
  std::vector<int> next(kThreads, 0);
  for (const Release& release : released) {
    EXPECT_EQ(release.thread, &main_) << "handled and released on main";
    const int t = release.tag / 1000;
    EXPECT_EQ(release.tag % 1000, next[t]++) << "thread " << t << " keeps its posting order";
  }
}

TEST_F(EngineMessageLoopTest, DelayedMessagesAreTimersInDueOrder) {
  PostToMain(MSG_RESERVED_563, Tracked(&releases_, 30), 30);
  PostToMain(MSG_RESERVED_563, Tracked(&releases_, 10), 10);
  PostToMain(MSG_RESERVED_563, Tracked(&releases_, 1), 1);
  PostToMain(MSG_RESERVED_563, Tracked(&releases_, 11), 10);
  PostToMain(MSG_RESERVED_563, Tracked(&releases_, 0), 0);
  std::thread([this] { PostToMain(MSG_RESERVED_563, Tracked(&releases_, 20), 20); }).join();
  PostToMain(MSG_RESERVED_563, Tracked(&releases_, -1), -5);

  RunDue();
  EXPECT_EQ(releases_.Tags(), (std::vector<int>{0, -1})) << "a delay of 0 or less is queued at once";

  clock_.AdvanceTimeMillis(1);
  RunDue();
  EXPECT_EQ(releases_.Tags(), (std::vector<int>{0, -1, 1})) << "a delay of 1 ms is a timer";

  clock_.AdvanceTimeMillis(8);
  RunDue();
  EXPECT_EQ(releases_.Tags().size(), 3u) << "nothing else is due before 10 ms";

  clock_.AdvanceTimeMillis(21);
  RunDue();
  EXPECT_EQ(releases_.Tags(), (std::vector<int>{0, -1, 1, 10, 11, 20, 30})) << "equal delays keep posting order";
}

TEST_F(EngineMessageLoopTest, ClearRemovesQueuedAndDelayedInstancesOfOneIdAndReleasesTheirRecords) {
  PostToMain(MSG_RESERVED_563, Tracked(&releases_, 1));
  PostToMain(MSG_RESERVED_563, Tracked(&releases_, 2), 500);
  PostToMain(MSG_RESERVED_564, Tracked(&releases_, 3), 500);

  std::thread([] { ClearFromMain(MSG_RESERVED_563); }).join();
  EXPECT_EQ(releases_.Tags(), (std::vector<int>{1, 2})) << "both instances released by the clear";
  for (const Release& release : releases_.Releases()) {
    EXPECT_NE(release.thread, &main_) << "cleared messages are never handled";
  }

  clock_.AdvanceTimeMillis(500);
  RunDue();
  EXPECT_EQ(releases_.Tags(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(releases_.Releases().back().thread, &main_);
}

TEST_F(EngineMessageLoopTest, UnknownIdsAreLoggedWithTheirPostingLocationAndReleased) {
  const std::vector<uint32_t> unknown = {299, 304, 361, 379, 517, 565, 581, 600};
  std::vector<std::string> expected;
  for (uint32_t id : unknown) {
    const webrtc::Location here = RTC_FROM_HERE;
    Brevanto::PostToMainImpl(here, nullptr, id, Tracked(&releases_, static_cast<int>(id)), 0);
    expected.push_back("Got an unknown message type! " + std::to_string(id) + " from " + here.ToString());
  }
  RunDue();

  for (const std::string& line : expected) EXPECT_EQ(log_.Count(line), 1u) << line;
  EXPECT_EQ(releases_.Tags().size(), unknown.size());
}

TEST_F(EngineMessageLoopTest, HandledIdsTakeTheirHandlerAndReleaseTheirRecords) {
  struct Case {
    uint32_t id;
    const char* logged;  // null: the id has no effect
  };
  const std::vector<Case> cases = {
      {MSG_REQUEST_CURRENT_STATE, "Got State Request Message"},
      {MSG_INACTIVE_TIMEOUT, "Posting MSG_EXIT INACTIVE_TIMEOUT"},
      {MSG_LOGIN, "no existing account, ignoring login request"},
      {MSG_TORRENT_DISCONNECT, "Got a delayed torrent disconnect message, handling as user disconnect"},
      {324, nullptr},
      {MSG_TUN_CLOSED, nullptr},
      {MSG_POST_MESSAGE, nullptr},
      {MSG_RESERVED_563, nullptr},
      {MSG_SET_DEVICE_ROLE, nullptr},
  };
  for (const Case& c : cases) {
    log_.Clear();
    PostToMain(c.id, Tracked(&releases_, static_cast<int>(c.id)));
    RunDue();
    if (c.logged) {
      EXPECT_EQ(log_.Count(c.logged), 1u) << c.id;
    } else {
      EXPECT_EQ(log_.Lines().size(), 0u) << c.id << " has no effect: " << log_.Text();
    }
    ASSERT_FALSE(releases_.Tags().empty());
    EXPECT_EQ(releases_.Tags().back(), static_cast<int>(c.id)) << "record of " << c.id << " released";
  }
}

TEST_F(EngineMessageLoopTest, AfterExitOnlyCleanupThreadIsHandled) {
  PostToMain(MSG_EXIT);
  PostToMain(MSG_SERVER_AUTO_CONNECT, Tracked(&releases_, 348));
  PostToMain(MSG_REQUEST_CURRENT_STATE);
  RunDue();

  EXPECT_TRUE(engine_->IsExiting());
  EXPECT_EQ(log_.Count("Brevanto object is now cleaning up"), 1u);
  EXPECT_EQ(log_.Count("Exiting, ignoring message 348"), 1u);
  EXPECT_EQ(log_.Count("Exiting, ignoring message 302"), 1u);
  EXPECT_FALSE(log_.Contains("Got State Request Message"));
  EXPECT_EQ(releases_.Tags(), (std::vector<int>{348})) << "the dropped message's record is released";

  PostToMain(MSG_CLEANUP_THREAD);
  EXPECT_FALSE(main_.ProcessMessages(0)) << "the loop ends";
  EXPECT_EQ(log_.Count("MSG_CLEANUP_THREAD, quitting main thread"), 1u);
  EXPECT_TRUE(main_.IsQuitting());
}

TEST_F(EngineMessageLoopTest, CleanupThreadWithoutExitEndsTheLoop) {
  PostToMain(MSG_CLEANUP_THREAD);
  EXPECT_FALSE(main_.ProcessMessages(0));
  EXPECT_FALSE(engine_->IsExiting());
}

TEST_F(EngineMessageLoopTest, OnlyMessagesPostedByTheApiHelperCountAsExternal) {
  PostToMainFromApi(MSG_RESERVED_563, Tracked(&releases_, 1));
  PostToMain(MSG_RESERVED_563, Tracked(&releases_, 2));
  Brevanto::PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_RESERVED_563, Tracked(&releases_, 3), 0);
  PostToMainFromApi(304, Tracked(&releases_, 4));
  std::thread([this] { PostToMainFromApi(MSG_RESERVED_563, Tracked(&releases_, 5)); }).join();
  RunDue();

  std::vector<std::pair<int, bool>> seen;
  for (const Release& release : releases_.Releases()) seen.emplace_back(release.tag, release.external);
  EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{1, true}, {2, false}, {3, false}, {4, true}, {5, true}}));
  EXPECT_FALSE(Brevanto::HandlingExternalMessage()) << "the flag only lasts while a message is handled";
}

TEST_F(EngineMessageLoopTest, TheApiFlagIsPerThread) {
  // The engine also handles messages on "db". While "db" is inside an engine message and
  // "main" handles an API message, the one on "db" must still count as internal.
  std::unique_ptr<rtc::Thread> db = rtc::Thread::Create();
  db->Start();
  std::promise<void> db_inside;
  std::promise<void> main_inside;
  std::promise<void> db_checked;
  bool db_saw_external = true;
  bool main_saw_external = false;
  db->Post(RTC_FROM_HERE, engine_.get(), MSG_RESERVED_563, new CallbackRecord([&] {
             db_inside.set_value();
             main_inside.get_future().wait();
             db_saw_external = Brevanto::HandlingExternalMessage();
             db_checked.set_value();
           }));
  db_inside.get_future().wait();
  PostToMainFromApi(MSG_RESERVED_563, std::make_unique<CallbackRecord>([&] {
                      main_saw_external = Brevanto::HandlingExternalMessage();
                      main_inside.set_value();
                      db_checked.get_future().wait();
                    }));
  RunDue();
  db->Stop();

  EXPECT_TRUE(main_saw_external);
  EXPECT_FALSE(db_saw_external);
}

TEST_F(EngineMessageLoopTest, NamesComeFromTheDispatchTable) {
  EXPECT_STREQ(Brevanto::MessageName(MSG_SESSION_START_TIMEOUT), "MSG_SESSION_START_TIMEOUT");
  EXPECT_STREQ(Brevanto::MessageName(MSG_REQUEST_RECENT_APPS), "MSG_REQUEST_RECENT_APPS");
  EXPECT_STREQ(Brevanto::MessageName(517), "MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_CLIENT");
  EXPECT_EQ(Brevanto::MessageName(304), nullptr);
  EXPECT_EQ(Brevanto::MessageName(299), nullptr);
  EXPECT_EQ(Brevanto::MessageName(581), nullptr);
}

// An API command table whose sent events the test can read.
class RecordingApi : public BrevantoAPI {
 public:
  void send(const std::string& text) override { sent.push_back(text); }
  std::vector<std::string> sent;
};

class RecordingApiFactory : public brevanto_test::QuietEngineFactory {
 public:
  std::unique_ptr<BrevantoAPI> CreateApi() override {
    auto created = std::make_unique<RecordingApi>();
    api = created.get();
    return created;
  }
  RecordingApi* api = nullptr;
};

TEST(EngineDebounceTest, DebouncedEventsLeaveThroughTheEngineLoop) {
  brevanto_test::EngineTestFolders folders;
  rtc::ScopedFakeClock clock;
  rtc::AutoThread main;
  RecordingApiFactory factory;
  Brevanto engine("127.0.0.1", 9330, 9440, &factory);
  Brevanto::pInstance_ = &engine;
  engine.Initialize(false);
  engine.remote_config()->SetEnabled(false);  // no fetch from network changes
  // The state and settings published at start, some of them debounced.
  clock.AdvanceTimeMillis(2 * BrevantoAPI::kDebounceIntervalMs);
  main.ProcessMessages(0);
  factory.api->sent.clear();
  // The host's own adapters may raise their notices meanwhile; only the burst's texts count.
  const auto burst_sent = [&factory] {
    std::vector<std::string> texts;
    for (const std::string& text : factory.api->sent) {
      if (text == "first" || text == "second") texts.push_back(text);
    }
    return texts;
  };

  factory.api->debounceEvent("report_privacy_settings", BrevantoAPI::kDebounceIntervalMs, "first");
  clock.AdvanceTimeMillis(50);
  main.ProcessMessages(0);
  factory.api->debounceEvent("report_privacy_settings", BrevantoAPI::kDebounceIntervalMs, "second");
  clock.AdvanceTimeMillis(50);
  main.ProcessMessages(0);
  EXPECT_TRUE(burst_sent().empty()) << "the burst is still going on";

  clock.AdvanceTimeMillis(50);
  main.ProcessMessages(0);
  EXPECT_EQ(burst_sent(), (std::vector<std::string>{"second"})) << "one event, the last of the burst";
}

// Posting with no engine, or with an engine that has no main thread yet, drops the message
// and its record.
TEST(EnginePostingTest, PostsWithoutARunningEngineAreDroppedWithTheirRecords) {
  rtc::AutoThread main;
  ReleaseLog releases;
  Brevanto::pInstance_ = nullptr;
  PostToMain(MSG_RESERVED_563, Tracked(&releases, 1));

  {
    Brevanto engine("127.0.0.1", 9330, 9440);
    Brevanto::pInstance_ = &engine;
    PostToMain(MSG_RESERVED_563, Tracked(&releases, 2), 10);
    ClearFromMain(MSG_RESERVED_563);
  }
  EXPECT_EQ(Brevanto::pInstance_.load(), nullptr) << "the destructor withdraws the engine";
  PostToMain(MSG_RESERVED_563, Tracked(&releases, 3));

  EXPECT_EQ(releases.Tags(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(main.size(), 0u) << "nothing was queued";
}

TEST(EnginePostingTest, PostsRacingTheEnginesDestructionNeverReachIt) {
  brevanto_test::EngineTestFolders folders;
  brevanto_test::QuietEngineFactory factory;
  rtc::AutoThread main;
  ReleaseLog releases;
  auto engine = std::make_unique<Brevanto>("127.0.0.1", 9330, 9440, &factory);
  Brevanto::pInstance_ = engine.get();
  engine->Initialize(false);
  engine->remote_config()->SetEnabled(false);  // no fetch from network changes
  main.ProcessMessages(0);  // the start-up's own task

  std::atomic<bool> stop{false};
  std::thread poster([&] {
    for (int i = 0; !stop.load(); ++i) PostToMain(MSG_RESERVED_563, Tracked(&releases, i));
  });
  while (releases.Tags().empty() && main.size() == 0) std::this_thread::yield();
  engine.reset();
  stop.store(true);
  poster.join();
  EXPECT_EQ(main.size(), 0u) << "the engine's pending messages left with it, later posts were dropped";
}

}  // namespace
}  // namespace brevanto
