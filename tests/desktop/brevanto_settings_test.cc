// The application's settings store: the switch record and its mapping from the engine's
// vendor local settings, the alert-switch side effects, post data and the kill switch.

#include "desktop/settings/brevanto_settings.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/settings/news_services.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/worker_pool.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tests/desktop/fake_facade.h"

namespace brevanto::desktop {
namespace {

// Takes any JSON value, not just objects: the window location cases pass true and [true]. Text
// that does not parse fails the test, but the function still returns.
Json::Value ParseObject(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Keeps the timeout of each pull and never calls the completion callback. The gate is open, so it
// cannot be the reason for a missing pull. The lock lets a pull arrive on another thread while a
// test takes its copy.
class RecordingNews : public NewsManager {
 public:
  bool pullGateAllows() override { return true; }
  void getNewsAndEvents(int timeoutSeconds, std::function<void(bool)>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pulls_.push_back(timeoutSeconds);
  }
  std::vector<int> Pulls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pulls_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> pulls_;
};

// Calls done before returning, so whatever the store does after a removal also happens within the
// same update. Repeated topics are kept, which lets the tests count removals.
class RecordingRemover : public PendingNoticeRemover {
 public:
  void removePendingNotices(const std::string& topic, std::function<void()> done) override {
    topics.push_back(topic);
    done();
  }
  std::vector<std::string> topics;
};

class SettingsStoreTest : public ::testing::Test {
 protected:
  SettingsStoreTest() {
    // The standard defaults share the config folder with the suite but are a domain of their own.
    // The group's defaults sit in another folder, so the kill switch tests can tell which of the
    // two was written.
    standard_ = std::make_shared<foundation::DefaultsStore>(dir_.File("config"), "defaults");
    facade_.group = std::make_shared<foundation::DefaultsStore>(dir_.File("group"), "defaults");
    loop_thread_ = std::thread([this] { loop_.run(); });
    // Both observers append to posts_, so it shows the order of the notifications. News requests
    // are kept by name alone, dark mode changes with their object text.
    news_observer_ =
        center_.AddObserver(BrevantoSettings::kGetNewsNotification,
                            [this](const std::string& name, const std::string&) { posts_.push_back(name); });
    dark_observer_ = center_.AddObserver(
        BrevantoSettings::kDarkModeNotification,
        [this](const std::string& name, const std::string& object) { posts_.push_back(name + " " + object); });
  }
  ~SettingsStoreTest() override {
    // The fixture gives up its store first, then waits for the worker pool, so jobs still under
    // way find the loop and the other members alive. Only then is the loop stopped and its thread
    // joined.
    settings_.reset();
    foundation::WorkerPool::shared().waitUntilIdle(10000);
    loop_.quit();
    loop_thread_.join();
  }

  std::shared_ptr<BrevantoSettings> Make(bool suiteUsable = true) {
    BrevantoSettings::Environment env;
    env.facade = &facade_;
    const std::string folder = suiteUsable ? dir_.File("config") : dir_.File("config/missing/\x01/../x");
    // Captures by value because the function is stored in the environment and may be called after
    // Make has returned. With suiteUsable false it gives no store at all.
    env.openSuite = [folder, suiteUsable]() -> std::shared_ptr<foundation::DefaultsStore> {
      if (!suiteUsable) return nullptr;
      return std::make_shared<foundation::DefaultsStore>(folder, BrevantoSettings::kSuiteName);
    };
    env.standardDefaults = standard_;
    env.newsManager = news_;
    env.noticeRemover = remover_;
    env.mainLoop = &loop_;
    env.center = &center_;
    settings_ = BrevantoSettings::create(env);
    return settings_;
  }
  // Opens a second store over the same domain. What the tests read through it must have been
  // written out by the settings object, not just held in its memory.
  std::shared_ptr<foundation::DefaultsStore> Suite() {
    return std::make_shared<foundation::DefaultsStore>(dir_.File("config"), BrevantoSettings::kSuiteName);
  }

  brevanto_test::TempDir dir_;
  brevanto_test::FakeFacade facade_;
  std::shared_ptr<foundation::DefaultsStore> standard_;
  std::shared_ptr<RecordingNews> news_ = std::make_shared<RecordingNews>();
  std::shared_ptr<RecordingRemover> remover_ = std::make_shared<RecordingRemover>();
  foundation::MainLoop loop_;
  std::thread loop_thread_;
  foundation::NotificationCenter center_;
  std::vector<std::string> posts_;
  uint64_t news_observer_ = 0;
  uint64_t dark_observer_ = 0;
  std::shared_ptr<BrevantoSettings> settings_;
};

TEST_F(SettingsStoreTest, EachOfTheEighteenKeysSetsItsOwnSwitch) {
  // The loop below uses one index for both tables, so their lengths and their order have to agree.
  ASSERT_EQ(std::size(kAppSettingsFields), 18u);
  // The vendor keys as the engine spells them, the two odd ones included.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"accounting_alerts", "hasAccountingAlerts"},
      {"marketing_alerts", "hasMarketingAlerts"},
      {"brevantolive_alerts", "hasBrevantoLiveAlerts"},
      {"streamsave_alerts", "hasStreamSaveAlerts"},
      {"starlink_alerts", "hasStarlinkAlerts"},
      {"connect_alerts", "hasConnectAlerts"},
      {"completed_intro", "hasCompletedIntro"},
      {"windowLocation", "hasFloatingWindow"},
      {"connectOnStartup", "connectOnStartup"},
      {"pasIncomingPairingRequests_alerts", "hasPasIncomingPairingRequestAlerts"},
      {"pasStatusUpates_alerts", "hasPasStatusUpdateAlerts"},
      {"pasPeerDiscovered_alerts", "hasPasPeerDiscoveredAlerts"},
      {"disconnect_alerts", "hasDisconnectAlerts"},
      {"useEphemeralSession", "useEphemeralSession"},
      {"deadhotspot_alerts", "hasDeadhotspotAlerts"},
      {"hotspotsecurity_alerts", "hasHotspotsecurityAlerts"},
      {"captiveportal_alerts", "hasCaptiveportalAlerts"},
      {"streamingbypass_alerts", "hasStreamingbypassAlerts"},
  };
  auto settings = Make();
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [key, field] = expected[i];
    EXPECT_EQ(kAppSettingsFields[i].vendorKey, key);
    Json::Value local(Json::objectValue);
    // The window location is the one key whose switch is read from inside an object.
    if (key == "windowLocation") {
      local[key]["isFloating"] = true;
    } else {
      local[key] = true;
    }
    // The settings object is kept for the whole loop, and each update replaces the whole record.
    // The switch set in the round before must therefore be off again.
    settings->localSettingsDidUpdate(local);
    const std::optional<AppSettings> stored = settings->appSettings();
    ASSERT_TRUE(stored) << key;
    const Json::Value encoded = ParseObject(stored->encode());
    EXPECT_EQ(encoded.size(), 18u);
    for (const std::string& name : encoded.getMemberNames()) {
      // Goes through all 18 members: the expected one must be true and the other 17 false, so two
      // keys mapped to the same switch would be noticed.
      EXPECT_EQ(encoded[name].asBool(), name == field) << key << " -> " << name;
    }
    // The same key with a value of another kind sets nothing.
    local[key] = "true";
    EXPECT_EQ(AppSettings::fromVendorLocalSettings(local), AppSettings()) << key;
  }
}

TEST_F(SettingsStoreTest, WindowLocationCountsOnlyAsAnObjectOfBooleans) {
  // One member that is not a boolean spoils the whole object: with "x": 10 beside it, a true
  // isFloating does not count. Further boolean members do no harm, and the number 1 is not taken
  // for true.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"isFloating": true})", true},
      {R"({"isFloating": true, "x": 10})", false},
      {R"({"isFloating": true, "docked": false})", true},
      {R"({"isFloating": false})", false},
      {R"({"isFloating": 1})", false},
      {R"({"docked": true})", false},
      {R"(true)", false},
      {R"([true])", false},
  };
  for (const auto& [location, floating] : cases) {
    Json::Value local(Json::objectValue);
    local["windowLocation"] = ParseObject(location);
    EXPECT_EQ(AppSettings::fromVendorLocalSettings(local).hasFloatingWindow, floating) << location;
  }
}

TEST_F(SettingsStoreTest, AStoredRecordDecodesOnlyWhenComplete) {
  AppSettings all;
  all.hasConnectAlerts = true;
  all.hasStreamingbypassAlerts = true;
  const std::string full = all.encode();
  EXPECT_EQ(AppSettings::decode(full), all);
  Json::Value missing = ParseObject(full);
  // One missing member out of 18 is enough to refuse the record; no default is filled in.
  missing.removeMember("hasCaptiveportalAlerts");
  Json::Value wrong = ParseObject(full);
  wrong["hasConnectAlerts"] = 1;
  Json::Value extra = ParseObject(full);
  // Unknown members are ignored, so a record with additional fields still decodes.
  extra["somethingElse"] = 5;
  Json::StreamWriterBuilder builder;
  const std::vector<std::pair<std::string, bool>> cases = {
      {Json::writeString(builder, missing), false},
      {Json::writeString(builder, wrong), false},
      {Json::writeString(builder, extra), true},
      {"not json", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& [text, decodes] : cases) EXPECT_EQ(AppSettings::decode(text).has_value(), decodes) << text;
  // Read through the store, an incomplete record is absent.
  auto settings = Make();
  ASSERT_TRUE(Suite()->setString(settings->appSettingsKey, Json::writeString(builder, missing)));
  EXPECT_FALSE(settings->appSettings());
}

TEST_F(SettingsStoreTest, AnEmptyObjectStoresAllFalseAndStopsBeforeTheExtraKeys) {
  auto settings = Make();
  settings->localSettingsDidUpdate(ParseObject(R"({"marketing_alerts": true, "use_messaging_test_suite": true})"));
  ASSERT_EQ(standard_->getBool(BrevantoSettings::kUseMessagingTestSuiteKey), true);
  // Removed so that the next update starts without the value. The check below asks for an absent
  // key: getBool gives an optional, and a stored false would fail it.
  ASSERT_TRUE(standard_->remove(BrevantoSettings::kUseMessagingTestSuiteKey));
  settings->localSettingsDidUpdate(Json::Value(Json::objectValue));
  EXPECT_EQ(Suite()->getString(settings->rawLocalSettingsKey), "{}");
  EXPECT_EQ(settings->appSettings(), AppSettings());
  EXPECT_EQ(settings->rawLocalSettings(), Json::Value(Json::objectValue));
  EXPECT_FALSE(standard_->getBool(BrevantoSettings::kUseMessagingTestSuiteKey));
  // An empty object still counts as settings having been received.
  EXPECT_TRUE(settings->hasSetVendorLocalSettings());
}

// Switching an alert off removes the notices of its topic. A changed test suite also removes
// marketing notices, but news is asked for only when a switch is turned on in the same update. So
// marketing going on together with the test suite gives one "marketing" removal, caused by the
// suite, and one "getNews".
TEST_F(SettingsStoreTest, AlertSwitchChangesRemoveNoticesAndAskForNews) {
  struct Case {
    const char* name;
    std::vector<std::string> updates;
    std::vector<std::string> topics;  // removals of the last update
    std::vector<std::string> posts;   // of the last update
  };
  const std::vector<Case> cases = {
      {"marketing on to off removes marketing notices, no news",
       {R"({"marketing_alerts": true})", R"({"marketing_alerts": false})"},
       {"marketing"},
       {}},
      {"marketing off to on alone asks for nothing",
       {R"({"marketing_alerts": false})", R"({"marketing_alerts": true})"},
       {},
       {}},
      {"marketing on with a changed test suite asks for news",
       {R"({"marketing_alerts": false})", R"({"marketing_alerts": true, "use_messaging_test_suite": true})"},
       {"marketing"},
       {"getNews"}},
      {"a changed test suite without a switch turned on asks for nothing",
       {R"({"marketing_alerts": true, "brevantolive_alerts": true})",
        R"({"marketing_alerts": true, "brevantolive_alerts": true, "use_messaging_test_suite": true})"},
       {"marketing"},
       {}},
      {"live alerts off remove their own topic",
       {R"({"brevantolive_alerts": true})", R"({"brevantolive_alerts": false})"},
       {"brevantoLive"},
       {}},
      {"a first record counts as a change",
       {R"({"brevantolive_alerts": false, "marketing_alerts": true})"},
       {"brevantoLive"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the switch record is cleared, which makes the first update of a case a first record.
    // The standard defaults carry over, so a new case has to allow for what earlier ones left
    // there.
    ASSERT_TRUE(Suite()->remove("app_settings"));
    auto settings = Make();
    for (const std::string& update : c.updates) {
      // Cleared before each update, so after the loop only the effects of the last one remain.
      remover_->topics.clear();
      posts_.clear();
      settings->localSettingsDidUpdate(ParseObject(update));
    }
    EXPECT_EQ(remover_->topics, c.topics);
    // posts_ has no lock and is read straight after the update, so the notifications must be
    // posted before localSettingsDidUpdate returns.
    EXPECT_EQ(posts_, c.posts);
  }
}

TEST_F(SettingsStoreTest, TestSuiteAndVendorSettingsGoToTheStandardDefaults) {
  auto settings = Make();
  // A pull time other than zero is stored first, so that the reset to 0 by the changed test suite
  // can be seen.
  ASSERT_TRUE(standard_->setDouble(NewsManager::kLastPullKey, 1767225600));
  settings->localSettingsDidUpdate(ParseObject(
      R"({"use_messaging_test_suite": true,
          "vendorLocalSettings": {"streamingbypass_asked": true, "theme": 2}})"));
  EXPECT_EQ(standard_->getBool(BrevantoSettings::kUseMessagingTestSuiteKey), true);
  EXPECT_EQ(standard_->getDouble(NewsManager::kLastPullKey), 0);
  EXPECT_EQ(standard_->getBool(BrevantoSettings::kStreamingBypassAskedKey), true);
  // The theme is passed on as JSON text in the notification's object. There is no news request,
  // because no alert switch was turned on.
  EXPECT_EQ(posts_, std::vector<std::string>{R"(darkMode {"theme":2})"});
  // The first record has both switches off, which counts as a change and removes both topics. The
  // changed test suite then removes marketing once more, giving three removals.
  EXPECT_EQ(remover_->topics, (std::vector<std::string>{"brevantoLive", "marketing", "marketing"}));
  // The same value again is no change; ill-typed members change nothing.
  remover_->topics.clear();
  posts_.clear();
  // The text "no" is not a boolean and 1.5 is not a whole number, so the earlier answer stays
  // stored and no dark mode notification goes out.
  settings->localSettingsDidUpdate(ParseObject(
      R"({"use_messaging_test_suite": true, "vendorLocalSettings": {"streamingbypass_asked": "no", "theme": 1.5}})"));
  EXPECT_TRUE(remover_->topics.empty());
  EXPECT_TRUE(posts_.empty());
  EXPECT_EQ(standard_->getBool(BrevantoSettings::kStreamingBypassAskedKey), true);
  // A text in place of the boolean is no reason to reset the stored value either.
  settings->localSettingsDidUpdate(ParseObject(R"({"use_messaging_test_suite": "yes"})"));
  EXPECT_EQ(standard_->getBool(BrevantoSettings::kUseMessagingTestSuiteKey), true);
}

TEST_F(SettingsStoreTest, PostDataPullsNewsOncePerProcessAboveSignedIn) {
  auto settings = Make();
  const std::string data = R"({"brevantoData":{"daysInstalled":12,"payTier":2,"user":"u1"}})";
  auto report = [&](const std::string& object) {
    center_.Post(BrevantoSettings::kReportRequestPostData, R"({"data":)" + object + "}");
    // When the same data is reported again, postData matches at once. Waiting for the pool is then
    // what makes the pull counts below meaningful, since a late pull would otherwise be missed.
    ASSERT_TRUE(foundation::WorkerPool::shared().waitUntilIdle(10000));
    ASSERT_TRUE(brevanto_test::WaitUntil([&] { return settings->postData() == object; }));
  };
  facade_.setState(client::State::loggedIn);
  // The report is stored in this state too; only the pull is held back.
  report(data);
  EXPECT_TRUE(news_->Pulls().empty()) << "state 2 gets no news";
  EXPECT_EQ(settings->currentPostData(), (PostData{12, 2, "u1"}));
  facade_.setState(client::State::autoConnecting);
  // The same data as before, but it pulls now: the report made while signed in did not use up the
  // one pull.
  report(data);
  EXPECT_EQ(news_->Pulls(), std::vector<int>{20});
  report(data);
  // The text differs, but the days, tier and user are the same. The comparison is on these three
  // values and not on the whole report, so nothing is pulled.
  report(R"({"brevantoData":{"daysInstalled":12,"payTier":2,"user":"u1"},"other":1})");
  EXPECT_EQ(news_->Pulls(), std::vector<int>{20}) << "the same post data pulls once";
  // Malformed reports change nothing.
  for (const char* bad : {"[]", R"({"data": 3})", "not json"})
    center_.Post(BrevantoSettings::kReportRequestPostData, bad);
  ASSERT_TRUE(foundation::WorkerPool::shared().waitUntilIdle(10000));
  EXPECT_EQ(news_->Pulls(), std::vector<int>{20});
  // Other post data pulls again.
  report(R"({"brevantoData":{"daysInstalled":13,"payTier":2,"user":"u1"}})");
  EXPECT_EQ(news_->Pulls(), (std::vector<int>{20, 20}));
  EXPECT_TRUE(settings->hasSentPostData());
}

// Each member is judged by itself, so payTier 4 survives although the other two are missing.
// Values are not converted: the text "3" and the boolean true both read as 0, and a number is no
// user name.
TEST_F(SettingsStoreTest, PostDataFieldsFallBackByMember) {
  const std::vector<std::pair<std::string, PostData>> cases = {
      {R"({"brevantoData":{"daysInstalled":3,"payTier":1,"user":"a"}})", {3, 1, "a"}},
      {R"({"brevantoData":{"daysInstalled":"3","payTier":true,"user":7}})", {0, 0, ""}},
      {R"({"brevantoData":{"payTier":4}})", {0, 4, ""}},
      {R"({"brevantoData":[1]})", {0, 0, ""}},
      {R"({})", {0, 0, ""}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(PostData::fromObject(ParseObject(text)), expected) << text;
}

TEST_F(SettingsStoreTest, TheKillSwitchFallsBackToTheLastStoredValue) {
  // Seeds the stored value before any privacy settings exist, so the first read can only get true
  // from there.
  ASSERT_TRUE(facade_.group->setBool(BrevantoSettings::kKillSwitchKey, true));
  auto settings = Make();
  EXPECT_TRUE(settings->killSwitchEnabled()) << "no privacy settings yet";
  facade_.privacy = client::PrivacySettings{};
  // A live value wins over the stored true, and reading it also writes it to the group's defaults.
  facade_.privacy->killswitch = false;
  EXPECT_FALSE(settings->killSwitchEnabled());
  EXPECT_EQ(facade_.group->getBool(BrevantoSettings::kKillSwitchKey), false);
  facade_.privacy.reset();
  // The answer is false and not the true stored at the start, which shows that the earlier read
  // replaced it.
  EXPECT_FALSE(settings->killSwitchEnabled());
  // On-demand reads as false while there are no privacy settings.
  EXPECT_FALSE(settings->onDemandEnabled());
  // Without the group's defaults the standard defaults keep the value.
  facade_.group.reset();
  facade_.privacy = client::PrivacySettings{};
  facade_.privacy->killswitch = true;
  facade_.privacy->onDemand = true;
  // Made after the group's defaults are gone, so this object has only the standard defaults to
  // write the kill switch to.
  auto fallback = Make();
  EXPECT_TRUE(fallback->killSwitchEnabled());
  EXPECT_EQ(standard_->getBool(BrevantoSettings::kKillSwitchKey), true);
  EXPECT_TRUE(fallback->onDemandEnabled());
}

TEST_F(SettingsStoreTest, WithoutTheSuiteNothingIsStoredAndReadsAreEmpty) {
  auto settings = Make(false);
  // The update must be harmless with no store to write to.
  settings->localSettingsDidUpdate(ParseObject(R"({"connect_alerts": true})"));
  EXPECT_FALSE(settings->appSettings());
  EXPECT_EQ(settings->rawLocalSettings(), Json::Value(Json::objectValue));
  EXPECT_EQ(settings->postData(), "");
  // Looks in the folder the suite would normally use, to make sure nothing was written there by
  // another way.
  EXPECT_FALSE(Suite()->getString("app_settings"));
  // A stored text that is no JSON reads as the empty object.
  auto usable = Make();
  ASSERT_TRUE(Suite()->setString(usable->rawLocalSettingsKey, "{broken"));
  // Broken text reads the same as no settings, so callers get an object in both cases.
  EXPECT_EQ(usable->rawLocalSettings(), Json::Value(Json::objectValue));
}

TEST_F(SettingsStoreTest, StartListeningTakesBothDelegateSlots) {
  auto settings = Make();
  settings->startListening();
  // The facade's slots are weak, so they do not keep the settings object alive; its owner has to.
  // The addresses are compared to show that both slots lead to this very object.
  EXPECT_EQ(facade_.vendorDelegate.lock().get(), settings.get());
  EXPECT_EQ(facade_.serverDelegate.lock().get(), settings.get());
}

}  // namespace
}  // namespace brevanto::desktop
