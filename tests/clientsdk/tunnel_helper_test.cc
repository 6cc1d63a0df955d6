// The profile manager against an in-memory profile store and a tunnel whose status the test
// sets: set-up, adoption, saves, reloads, the tunnel start, status reports, on-demand rules,
// permission, reset.
#include "clientsdk/vpn/tunnel_helper.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientsdk/tunnel_helper_fakes.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "support/json_text.h"
#include "support/run_on_loop.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using brevanto::client::NEVPNStatus;
using brevanto::client::PlatformError;
using brevanto::client::TunnelHelper;
using brevanto::client::VpnProfile;
using brevanto_test::FakeTunnelConnection;
using brevanto_test::FakeVpnPreferences;
using brevanto_test::WaitUntil;

// Neither vector has a lock. The helper appends to them on the loop thread, so a test reads them
// inside OnLoop, or directly once Eventually has shown that the awaited entry is there.
class RecordingTunnelDelegate : public brevanto::client::TunnelHelperDelegate {
 public:
  void profileDidFail(const std::optional<PlatformError>& error) override { failures.push_back(error); }
  void tunnelStateUpdated(NEVPNStatus status) override { states.push_back(status); }
  std::vector<std::optional<PlatformError>> failures;
  std::vector<NEVPNStatus> states;
};

// One answer of a completion (bool, error).
struct HelperAnswer {
  bool success = false;
  std::optional<PlatformError> error;
};

class TunnelHelperTest : public ::testing::Test {
 protected:
  // Runs the job on the loop's thread and hands its result back, so the caller waits and the job
  // may capture the test's locals by reference. It has to be called from the test thread.
  template <class Job>
  auto OnLoop(Job job) {
    return brevanto_test::RunOnLoop(loop_, std::move(job));
  }
  // Waits until `done` holds when looked at on the loop.
  template <class Done>
  bool Eventually(Done done) {
    // The polling happens on the test thread, but each look at the state is a job on the loop, so
    // the predicate can read what the loop writes without a lock.
    return WaitUntil([&] { return OnLoop([&] { return done(); }); });
  }
  void SetUp() override {
    // The loop has to be running before Rebuild, whose OnLoop waits for a job to be done there.
    runner_ = std::thread([this] { loop_.run(); });
    // Both suppress settings are static and outlive the fixture, so they are put back here and
    // again in TearDown. Otherwise one test's flag would change the start options of the next.
    TunnelHelper::suppressStartupConnectOnce = false;
    TunnelHelper::setSuppressStartupConnectWhile(nullptr);
    for (const char* name : {TunnelHelper::kDeclinedVpnNotification, TunnelHelper::kProfileDidFailNotification}) {
      // The observer fills posts_ under the mutex because the test thread reads it through
      // Posts().
      tokens_.push_back(center_.AddObserver(name, [this](const std::string& posted, const std::string& object) {
        std::lock_guard<std::mutex> lock(mutex_);
        posts_.emplace_back(posted, object);
      }));
    }
    Rebuild();
  }
  void TearDown() override {
    // The center outlives the fixture and these observers capture this, so they go first. A late
    // post would otherwise call into a destroyed test.
    for (uint64_t token : tokens_) center_.RemoveObserver(token);
    // The fixture gives up its reference on the loop thread, where the helper is used, and this
    // needs the loop to be still running, so it comes before quit.
    OnLoop([this] {
      helper_.reset();
      return 0;
    });
    loop_.quit();
    // Joining is required before the members are destroyed: destroying a std::thread that is still
    // joinable ends the process.
    runner_.join();
    TunnelHelper::suppressStartupConnectOnce = false;
    TunnelHelper::setSuppressStartupConnectWhile(nullptr);
  }
  // A new manager over the fakes and delegate in place now, with nothing posted yet.
  void Rebuild() {
    // The environment takes the fakes that the members point to at this moment, so a test that
    // replaces preferences_, connection_ or delegate_ has to call Rebuild before the helper uses
    // the new one. log_ is kept, unlike posts_, so log counts run on across the cases of one test.
    OnLoop([this] {
      TunnelHelper::Environment env;
      env.loop = &loop_;
      env.preferences = preferences_;
      env.connection = connection_;
      env.defaults = defaults_;
      env.center = &center_;
      env.log = [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(line);
      };
      helper_ = TunnelHelper::create(std::move(env));
      helper_->setTunnelDelegate(delegate_);
      // Locked only after the helper is built, because a log line written during create would take
      // the same mutex, which is not recursive.
      std::lock_guard<std::mutex> lock(mutex_);
      posts_.clear();
      return 0;
    });
  }
  size_t LogCount(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // Adds one for a line that holds the text, however often the text occurs in it.
    for (const std::string& line : log_) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::pair<std::string, std::string>> Posts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }
  // Runs a set-up (no profile name, start true) and waits for its answer.
  HelperAnswer RunSetup() {
    // The promise lives on this stack frame and the completion holds a reference to it, so the
    // function must not return before the answer arrives. A second answer would make set_value
    // throw, so this also relies on the completion being called once.
    std::promise<HelperAnswer> answer;
    OnLoop([&] {
      helper_->reestablishTunnelWithoutActivation(std::nullopt, [&answer](bool ok, const auto& error) {
        answer.set_value({ok, error});
      });
      return 0;
    });
    // Blocks without a time limit. It has to be the test thread that waits here, since a wait on
    // the loop would hold up the very jobs that produce the answer.
    return answer.get_future().get();
  }

  // Members are initialized in order of declaration: loop_ comes before the fakes that are
  // constructed with it, and dir_ before the defaults store that uses its path.
  foundation::MainLoop loop_;
  brevanto_test::TempDir dir_;
  std::shared_ptr<foundation::DefaultsStore> defaults_ =
      std::make_shared<foundation::DefaultsStore>(dir_.path(), "defaults");
  std::shared_ptr<FakeVpnPreferences> preferences_ = std::make_shared<FakeVpnPreferences>(loop_);
  std::shared_ptr<FakeTunnelConnection> connection_ = std::make_shared<FakeTunnelConnection>(loop_);
  std::shared_ptr<RecordingTunnelDelegate> delegate_ = std::make_shared<RecordingTunnelDelegate>();
  // Lives as long as the process: a job that still runs after the test may post to it.
  static foundation::NotificationCenter& Center() {
    static foundation::NotificationCenter* const center = new foundation::NotificationCenter();
    return *center;
  }
  foundation::NotificationCenter& center_ = Center();
  std::vector<uint64_t> tokens_;
  std::shared_ptr<TunnelHelper> helper_;
  std::mutex mutex_;
  std::vector<std::string> log_;                              // guarded by mutex_
  std::vector<std::pair<std::string, std::string>> posts_;   // guarded by mutex_
  std::thread runner_;
};

TEST_F(TunnelHelperTest, SetupsInQuickSuccessionLoadAndSaveOnceAndAnswerInArrivalOrder) {
  std::vector<std::string> answers;
  // Both requests are made in one job, so no other job on the loop can complete the first set-up
  // before the second request arrives. The second then joins the one in flight instead of loading
  // and saving again.
  OnLoop([&] {
    helper_->initializeVPNPermission("Brevanto", std::nullopt, true, true, [&](bool ok, const auto&) {
      answers.push_back(std::string("first ") + (ok ? "ok" : "failed"));
    });
    helper_->reestablishTunnelWithoutActivation("Brevanto", [&](bool ok, const auto&) {
      answers.push_back(std::string("second ") + (ok ? "ok" : "failed"));
    });
    return 0;
  });
  ASSERT_TRUE(Eventually([&] { return answers.size() == 2; }));
  // Read off the loop, which works because both completions have run by now and nothing else
  // appends to the vector.
  EXPECT_EQ(answers, (std::vector<std::string>{"first ok", "second ok"}));
  OnLoop([&] {
    EXPECT_EQ(preferences_->loadAlls, 1);
    EXPECT_EQ(preferences_->saves, 1);
    return 0;
  });
  EXPECT_EQ(LogCount("Brevanto: setupTunnel already in flight; coalescing duplicate request"), 1u);
  EXPECT_EQ(defaults_->getString(TunnelHelper::kProfileDescriptionKey), "Brevanto");
}

// With nothing stored, every profile is a candidate: of a, b and c the first is kept, and b and c
// are removed. With "X" stored, only x1, x2 and x3 are candidates, so x1 is kept, x2 and x3 go,
// and y is left alone. Without a candidate, or when the load fails, a new profile is made and
// nothing is removed.
TEST_F(TunnelHelperTest, SetupKeepsTheFirstCandidateRemovesTheOthersOrMakesANewProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::vector<std::pair<std::string, std::string>> profiles;  // identifier, description
    bool loadFails;
    std::vector<std::string> removed;
    std::string adopted;  // identifier; empty: a new profile
  };
  for (const Case& c : std::vector<Case>{
           {"nothing stored", std::nullopt, {{"a", "A"}, {"b", "B"}, {"c", "C"}}, false, {"b", "c"}, "a"},
           {"three named alike", "X", {{"y", "Y"}, {"x1", "X"}, {"x2", "X"}, {"x3", "X"}}, false, {"x2", "x3"}, "x1"},
           {"no profile named so", "X", {{"y", "Y"}}, false, {}, ""},
           {"the load failed", std::nullopt, {{"a", "A"}}, true, {}, ""},
       }) {
    SCOPED_TRACE(c.name);
    defaults_->remove(TunnelHelper::kProfileDescriptionKey);
    if (c.stored) defaults_->setString(TunnelHelper::kProfileDescriptionKey, *c.stored);
    // A fresh store for each case keeps the removed list, and the numbering behind "made-1", from
    // carrying over.
    preferences_ = std::make_shared<FakeVpnPreferences>(loop_);
    for (const auto& [id, name] : c.profiles) preferences_->Add(id, name);
    if (c.loadFails) preferences_->loadAllError = brevanto::client::vpnError(5, "unreadable");
    Rebuild();
    // The log still holds the lines of earlier cases, so the count is taken as a difference: 2, 2,
    // 0 and 0 over the four cases.
    const size_t removedBefore = LogCount("Brevanto: removed duplicate VPN profile: ok");

    const HelperAnswer answer = RunSetup();
    // Holds for the failed load too: the set-up then goes on with a new profile rather than
    // passing the load error to its caller.
    EXPECT_TRUE(answer.success);
    OnLoop([&] {
      EXPECT_EQ(preferences_->removed, c.removed);
      EXPECT_TRUE(helper_->targetManager());
      // An ASSERT cannot be used in a lambda that returns a value, so the null case leaves by hand
      // before the pointer is used below.
      if (!helper_->targetManager()) return 0;
      EXPECT_TRUE(helper_->targetManager()->enabled);
      if (c.adopted.empty()) {
        EXPECT_EQ(helper_->targetManager()->identifier, "made-1");
        // The new profile takes the stored name, "X" in the third case, and has no description
        // when none was stored, as in the fourth.
        EXPECT_EQ(helper_->targetManager()->localizedDescription, c.stored);
        EXPECT_EQ(helper_->targetManager()->excludedDomains.size(), 3u);
        // The record that the IP-leak code makes with the protection off: the tunnel host's
        // unit and the same flags.
        brevanto::client::TunnelProviderProtocol expected;
        expected.providerBundleIdentifier = "brevanto-tunnel.service";
        expected.serverAddress = "127.0.0.1:9339";
        expected.disconnectOnSleep = false;
        expected.excludeCellularServices = true;
        expected.excludeDeviceCommunication = true;
        EXPECT_TRUE(helper_->targetManager()->protocolConfiguration);
        if (helper_->targetManager()->protocolConfiguration) {
          // The two configurations are compared by their text, so a difference shows up here if
          // description() prints the field.
          EXPECT_EQ(helper_->targetManager()->protocolConfiguration->description(), expected.description());
        }
      } else {
        EXPECT_EQ(helper_->targetManager()->identifier, c.adopted);
      }
      return 0;
    });
    EXPECT_EQ(LogCount("Brevanto: removed duplicate VPN profile: ok") - removedBefore, c.removed.size());
  }
}

TEST_F(TunnelHelperTest, AFailedSaveReachesTheCallersTheDelegateAndTheNotificationCenter) {
  // The fake takes its save errors from this list, so the set-up's save is the one that fails.
  preferences_->saveErrors.push_back(brevanto::client::vpnError(5, "disk full"));
  const HelperAnswer answer = RunSetup();
  EXPECT_FALSE(answer.success);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, 5);
  // The answer to the caller does not say that the delegate has been told yet, so this is waited
  // for separately.
  ASSERT_TRUE(Eventually([&] { return delegate_->failures.size() == 1; }));
  EXPECT_EQ(delegate_->failures[0]->code, 5);
  EXPECT_EQ(Posts(), (std::vector<std::pair<std::string, std::string>>{{"profileDidFail", ""}}));
  EXPECT_EQ(LogCount("Error in func saveTargetManager disk full (NEVPNErrorDomain error 5)"), 1u);
  OnLoop([&] {
    // The start depends on the save: after a failed one the tunnel has been asked for nothing.
    EXPECT_TRUE(connection_->startOptions.empty());
    return 0;
  });
}

TEST_F(TunnelHelperTest, ASavedProfileIsObservedAndStartedOnce) {
  // Set before the set-up, because the flag has to be in place when the start at its end builds
  // its options.
  TunnelHelper::suppressStartupConnectOnce = true;
  ASSERT_TRUE(RunSetup().success);
  ASSERT_TRUE(Eventually([&] { return connection_->startOptions.size() == 1; }));
  EXPECT_EQ(connection_->startOptions[0],
            brevanto_test::ParseJson(R"({"uistarted": true, "suppressStartupConnect": true})"));
  // The flag is looked at after this line is logged, since the tunnel's acceptance of the start is
  // what clears it, not the request.
  ASSERT_TRUE(WaitUntil([&] { return LogCount("Tunnel started") == 1; }));
  EXPECT_FALSE(TunnelHelper::suppressStartupConnectOnce);
  OnLoop([&] {
    EXPECT_EQ(connection_->observerCount(), 1u);
    // Three notifications give two reports, because the second connecting equals the status last
    // reported.
    connection_->Notify(NEVPNStatus::connecting);
    connection_->Notify(NEVPNStatus::connecting);
    connection_->Notify(NEVPNStatus::connected);
    EXPECT_EQ(delegate_->states, (std::vector<NEVPNStatus>{NEVPNStatus::connecting, NEVPNStatus::connected}));
    return 0;
  });
}

// The flag is set to true before each case, so flagAfter is false only where a start was accepted.
// The last case does ask the tunnel to start, but the refusal leaves the flag in place for the
// next attempt.
TEST_F(TunnelHelperTest, StartGoesOnOnlyFromDisconnectedAndAFailedStartKeepsTheOnceFlag) {
  struct Case {
    NEVPNStatus status;
    std::optional<PlatformError> startError;
    bool started;
    bool flagAfter;
  };
  for (const Case& c : std::vector<Case>{{NEVPNStatus::connecting, std::nullopt, false, true},
                                         {NEVPNStatus::connected, std::nullopt, false, true},
                                         {NEVPNStatus::reasserting, std::nullopt, false, true},
                                         {NEVPNStatus::disconnecting, std::nullopt, false, true},
                                         {NEVPNStatus::disconnected, std::nullopt, true, false},
                                         {NEVPNStatus::disconnected,
                                          PlatformError{"Brevanto tunnel start", 1, brevanto_test::ParseJson(
                                                                                        R"({"message": "denied"})")},
                                          true, true}}) {
    SCOPED_TRACE(brevanto::client::statusDescription(c.status));
    TunnelHelper::suppressStartupConnectOnce = true;
    // startOptions grows over all the cases, so its size is taken before the start, in the same
    // job, and the check uses the difference.
    const size_t before = OnLoop([&] {
      const size_t starts = connection_->startOptions.size();
      helper_->setVPNManager(nullptr);
      connection_->Notify(c.status);
      connection_->startError = c.startError;
      helper_->startTunnel();
      return starts;
    });
    OnLoop([] { return 0; });  // the start's answer
    OnLoop([&] {
      // A refused start counts as well, since the fake records the options it was given before the
      // error is answered.
      EXPECT_EQ(connection_->startOptions.size() - before, c.started ? 1u : 0u);
      return 0;
    });
    EXPECT_EQ(TunnelHelper::suppressStartupConnectOnce.load(), c.flagAfter);
  }
  EXPECT_EQ(LogCount("Error starting tunnel: denied (Brevanto tunnel start error 1)"), 1u);
}

// Either source is enough. With the once flag set and a predicate that says false, the start is
// still suppressed; with the flag clear, the predicate decides, and having none counts as false.
TEST_F(TunnelHelperTest, StartOptionsAlwaysSayUiStartedAndSuppressWhenAskedTo) {
  struct Case {
    bool once;
    std::optional<bool> predicate;
    bool suppress;
  };
  for (const Case& c : std::vector<Case>{{false, std::nullopt, false},
                                         {true, false, true},
                                         {true, std::nullopt, true},
                                         {false, true, true},
                                         {false, false, false}}) {
    TunnelHelper::suppressStartupConnectOnce = c.once;
    if (c.predicate) {
      TunnelHelper::setSuppressStartupConnectWhile([value = *c.predicate] { return value; });
    } else {
      TunnelHelper::setSuppressStartupConnectWhile(nullptr);
    }
    Json::Value expected = brevanto_test::ParseJson(R"({"uistarted": true})");
    // When nothing is suppressed the key is left out rather than set to false, and the comparison
    // of the whole object would fail on an extra key.
    if (c.suppress) expected["suppressStartupConnect"] = true;
    EXPECT_EQ(TunnelHelper::startTunnelOptions(), expected) << c.once << " " << c.predicate.value_or(false);
  }
}

TEST_F(TunnelHelperTest, StatusRepeatingTheCachedOneReachesNoOne) {
  // Everything runs in one job and the states are checked at its end, so this also relies on
  // Notify reaching the delegate before it returns.
  OnLoop([&] {
    // A tunnel that is not up is where the record starts: finding it so is nothing new.
    EXPECT_EQ(helper_->stateOfTunnel(), NEVPNStatus::disconnected);
    helper_->setVPNManager(nullptr);
    helper_->observeStatus();
    helper_->observeStatus();  // one registration however often
    // Traced through the cached status: disconnected repeats the starting value and is dropped,
    // invalid is new, disconnected is new again, and its repeat is dropped. The connecting after
    // stopObservingStatus has no observer, which leaves two reports.
    connection_->Notify(NEVPNStatus::disconnected);
    connection_->Notify(NEVPNStatus::invalid);
    connection_->Notify(NEVPNStatus::disconnected);
    connection_->Notify(NEVPNStatus::disconnected);
    helper_->stopObservingStatus();
    connection_->Notify(NEVPNStatus::connecting);
    EXPECT_EQ(delegate_->states, (std::vector<NEVPNStatus>{NEVPNStatus::invalid, NEVPNStatus::disconnected}));
    return 0;
  });
}

// What the session says when observing begins is reported first: a tunnel that is up already
// at once; one that is down is nothing new, so that a start reports connecting and connected
// only.
TEST_F(TunnelHelperTest, ObservingReportsTheSessionsCurrentStatusFirst) {
  struct Case {
    NEVPNStatus before;
    std::vector<NEVPNStatus> reported;
  };
  for (const Case& c : std::vector<Case>{
           {NEVPNStatus::connected, {NEVPNStatus::connected}},
           {NEVPNStatus::disconnected, {NEVPNStatus::connecting, NEVPNStatus::connected}},
       }) {
    SCOPED_TRACE(brevanto::client::statusDescription(c.before));
    // A new helper begins again with disconnected as its cached status; without it the second case
    // would start from the connected of the first.
    Rebuild();
    OnLoop([&] {
      // The delegate is shared by both cases, so the reports of the first are dropped here.
      delegate_->states.clear();
      // Sets the session's status while the new helper is not observing yet, so what it later
      // reports comes from observeStatus reading the current status.
      connection_->Notify(c.before);
      helper_->setVPNManager(nullptr);
      helper_->observeStatus();
      if (c.before == NEVPNStatus::disconnected) {
        helper_->startTunnel();
        connection_->Notify(NEVPNStatus::connecting);
        connection_->Notify(NEVPNStatus::connected);
      }
      EXPECT_EQ(delegate_->states, c.reported);
      return 0;
    });
  }
}

// A load error is posted as declined and does not reach the delegate. An empty store is posted as
// a failure and does reach it. Profiles of other names cause neither. The first message needs a
// raw string with its own delimiter, because its text contains a parenthesis followed by a quote,
// which would end a plain one.
TEST_F(TunnelHelperTest, ReloadReportsLoadErrorsAndMissingProfilesAndKeepsAnUnmatchedTarget) {
  struct Case {
    const char* name;
    bool loadFails;
    std::vector<std::pair<std::string, std::string>> profiles;
    std::vector<std::pair<std::string, std::string>> posts;
    size_t delegateFailures;
  };
  for (const Case& c : std::vector<Case>{
           {"load error", true, {{"a", "A"}}, {{"declinedVPN", R"j({"message":"unreadable (NEVPNErrorDomain error 5)"})j"}}, 0},
           {"no profiles", false, {}, {{"profileDidFail", R"({"message":"User deleted profile"})"}}, 1},
           {"none named so", false, {{"y", "Y"}}, {}, 0},
       }) {
    SCOPED_TRACE(c.name);
    delegate_ = std::make_shared<RecordingTunnelDelegate>();
    defaults_->setString(TunnelHelper::kProfileDescriptionKey, "X");
    preferences_ = std::make_shared<FakeVpnPreferences>(loop_);
    for (const auto& [id, name] : c.profiles) preferences_->Add(id, name);
    if (c.loadFails) preferences_->loadAllError = brevanto::client::vpnError(5, "unreadable");
    Rebuild();
    // The target is returned as it was when the reload began, so that the pointer can be compared
    // afterwards; in all three cases it stays the same object.
    auto target = OnLoop([&] {
      helper_->setVPNManager(nullptr);
      helper_->reloadManagers();
      return helper_->targetManager();
    });
    ASSERT_TRUE(Eventually([&] { return preferences_->loadAlls == 1; }));
    // The count above shows that the load was asked for, not that its answer was handled. One more
    // round through the loop lets an answer already queued run first.
    OnLoop([] { return 0; });
    OnLoop([&] {
      EXPECT_EQ(helper_->targetManager(), target);
      EXPECT_EQ(delegate_->failures.size(), c.delegateFailures);
      if (c.delegateFailures) {
        EXPECT_EQ(delegate_->failures[0]->domain, "com.brevanto.error");
        EXPECT_EQ(delegate_->failures[0]->code, 0);
      }
      return 0;
    });
    EXPECT_EQ(Posts(), c.posts);
  }
}

TEST_F(TunnelHelperTest, ReloadStartsAnEnabledProfileAndSavesADisabledOne) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    defaults_->remove(TunnelHelper::kProfileDescriptionKey);
    preferences_ = std::make_shared<FakeVpnPreferences>(loop_);
    preferences_->Add("a", "A", enabled);
    // A new connection starts with no recorded options, so the wait for one start below cannot be
    // met by the start of the previous case.
    connection_ = std::make_shared<FakeTunnelConnection>(loop_);
    Rebuild();
    OnLoop([&] { return helper_->reloadManagers(), 0; });
    ASSERT_TRUE(Eventually([&] { return connection_->startOptions.size() == 1; }));
    OnLoop([&] {
      EXPECT_EQ(helper_->managers().size(), 1u);
      EXPECT_EQ(helper_->targetManager()->identifier, "a");
      // Both profiles end up started. The disabled one is saved once on the way, while the enabled
      // one needs no save.
      EXPECT_EQ(preferences_->saves, enabled ? 0 : 1);
      return 0;
    });
  }
}

// No stored rules leave the profile's own in place, whereas an empty list is a valid set and
// replaces them. In the last case the 7 is stored as null in its position, and that one entry
// keeps the whole list off the profile, the valid connect rule included.
TEST_F(TunnelHelperTest, StoredRulesGoOnTheProfileUnlessOneIsNoRule) {
  struct Case {
    const char* name;
    std::optional<const char*> rules;  // given to saveOnDemandRules
    const char* stored;                // what the defaults then hold, or nullptr
    const char* onProfile;             // the saved profile's rules
  };
  for (const Case& c : std::vector<Case>{
           {"none stored", std::nullopt, nullptr, R"([{"kept": true}])"},
           {"empty list", "[]", "[]", "[]"},
           {"two rules", R"([{"action": "connect"}, {"action": "ignore"}])",
            R"([{"action": "connect"}, {"action": "ignore"}])", R"([{"action": "connect"}, {"action": "ignore"}])"},
           {"one is no rule", R"([{"action": "connect"}, 7])", R"([{"action": "connect"}, null])",
            R"([{"kept": true}])"},
       }) {
    SCOPED_TRACE(c.name);
    defaults_->remove(TunnelHelper::kOnDemandRulesKey);
    OnLoop([&] {
      if (c.rules) helper_->saveOnDemandRules(brevanto_test::ParseJson(*c.rules));
      // Passing null still leaves the helper with a target profile, which the next line relies on.
      helper_->setVPNManager(nullptr);
      helper_->targetManager()->onDemandRules = brevanto_test::ParseJson(R"([{"kept": true}])");
      helper_->saveTargetManager(false);
      return 0;
    });
    // A key that is not stored reads as a null value, the same as a default Json::Value.
    EXPECT_EQ(defaults_->get(TunnelHelper::kOnDemandRulesKey),
              c.stored ? brevanto_test::ParseJson(c.stored) : Json::Value());
    OnLoop([&] {
      // The store is kept across the cases and collects each saved profile, so the latest one is
      // at the back.
      EXPECT_EQ(preferences_->savedProfiles.back().onDemandRules, brevanto_test::ParseJson(c.onProfile));
      return 0;
    });
  }
}

TEST_F(TunnelHelperTest, OnDemandSaveThatIsStaleIsRedoneOnTheReloadedProfile) {
  preferences_->Add("a", "A");
  OnLoop([&] {
    // The helper gets a copy, so its changes show in the store only once a save has gone through.
    helper_->setVPNManager(std::make_shared<VpnProfile>(preferences_->profiles[0]));
    // One error is queued, so the first save is refused as stale and the second succeeds.
    preferences_->saveErrors.push_back(brevanto::client::vpnError(4, "stale"));
    helper_->setOndemand(brevanto_test::ParseJson(R"([{"action": "connect"}])"), true);
    return 0;
  });
  ASSERT_TRUE(Eventually([&] { return preferences_->saves == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return LogCount("Brevanto: saveToPreferences nil") == 1; }));
  OnLoop([&] {
    // A single reload lies between the two saves, and it brings back the stored profile without
    // the new rules.
    EXPECT_EQ(preferences_->loads, 1);
    EXPECT_TRUE(preferences_->profiles[0].onDemandEnabled);
    EXPECT_EQ(preferences_->profiles[0].onDemandRules, brevanto_test::ParseJson(R"([{"action": "connect"}])"));
    return 0;
  });
  EXPECT_EQ(LogCount("Brevanto: saveToPreferences stale (NEVPNErrorDomain error 4)"), 1u);
  // Logged once per attempt: the rules have to be put on the reloaded profile again, or the second
  // save would write the old ones.
  EXPECT_EQ(LogCount("Brevanto: self.targetManager.onDemandRules [{\"action\":\"connect\"}]"), 2u);
}

// One failed removal does not stop the rest: with b failing, a, b and c are all tried, and the
// single answer carries b's error. Having nothing to remove counts as a failure, with the helper's
// own domain and code -1, while a load error is passed on as it came.
TEST_F(TunnelHelperTest, ResetAnswersOnceForAllProfiles) {
  struct Case {
    const char* name;
    std::vector<std::string> profiles;
    std::optional<std::string> failing;
    bool loadFails;
    bool success;
    std::string errorDomain;
    int errorCode;
  };
  for (const Case& c : std::vector<Case>{{"two removed", {"a", "b"}, std::nullopt, false, true, "", 0},
                                         {"one fails", {"a", "b", "c"}, "b", false, false, "NEVPNErrorDomain", 5},
                                         {"none", {}, std::nullopt, false, false, "TunnelHelper", -1},
                                         {"load error", {"a"}, std::nullopt, true, false, "NEVPNErrorDomain", 1}}) {
    SCOPED_TRACE(c.name);
    preferences_ = std::make_shared<FakeVpnPreferences>(loop_);
    for (const std::string& id : c.profiles) preferences_->Add(id, id);
    if (c.failing) preferences_->removeErrors[*c.failing] = brevanto::client::vpnError(5, "busy");
    if (c.loadFails) preferences_->loadAllError = brevanto::client::vpnError(1, "unreadable");
    Rebuild();
    std::vector<HelperAnswer> answers;
    OnLoop([&] {
      helper_->resetVpnProfile([&](bool ok, const auto& error) { answers.push_back({ok, error}); });
      return 0;
    });
    ASSERT_TRUE(Eventually([&] { return !answers.empty(); }));
    // A further round through the loop gives a second answer the chance to arrive, which the count
    // of one would then catch.
    OnLoop([] { return 0; });
    OnLoop([&] {
      EXPECT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].success, c.success);
      // An answer without an error is compared as an empty domain and code 0, as the first case
      // expects.
      EXPECT_EQ(answers[0].error ? answers[0].error->domain : "", c.errorDomain);
      EXPECT_EQ(answers[0].error ? answers[0].error->code : 0, c.errorCode);
      // The fake lists the removals it was asked for, the failed one included, so the second case
      // expects three.
      EXPECT_EQ(preferences_->removed.size(), c.loadFails ? 0u : c.profiles.size());
      return 0;
    });
  }
}

TEST_F(TunnelHelperTest, AllNetworksIsAnsweredOnlyAfterTheFirstAdoption) {
  std::vector<bool> answers;
  OnLoop([&] { return helper_->includesAllNetworks([&](bool all) { answers.push_back(all); }), 0; });
  // Lets an answer that was already queued run, so that the empty list below means the question is
  // being held until a profile is adopted.
  OnLoop([] { return 0; });
  EXPECT_TRUE(OnLoop([&] { return answers.empty(); }));
  auto adopted = std::make_shared<VpnProfile>();
  // The configuration is optional and has to be given a value before the field is set through it.
  adopted->protocolConfiguration = brevanto::client::TunnelProviderProtocol();
  adopted->protocolConfiguration->includeAllNetworks = true;
  OnLoop([&] { return helper_->setVPNManager(adopted), 0; });
  ASSERT_TRUE(Eventually([&] { return answers.size() == 1; }));
  // With a profile adopted, the same question is answered without another adoption.
  OnLoop([&] { return helper_->includesAllNetworks([&](bool all) { answers.push_back(all); }), 0; });
  ASSERT_TRUE(Eventually([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers, (std::vector<bool>{true, true}));
}

// The match may be anywhere in the list: "A" is found behind "B". No match and an empty store are
// plain refusals without an error; only a failed load brings one along.
TEST_F(TunnelHelperTest, PermissionNeedsAProfileNamedAsAskedOrStored) {
  struct Case {
    const char* name;
    std::optional<std::string> asked;   // profile name given to initializeVPNPermission
    std::optional<std::string> stored;  // vpnProfileDescription afterwards
    std::vector<std::string> profiles;
    bool loadFails;
    bool permitted;
  };
  for (const Case& c : std::vector<Case>{{"asked name", "A", std::nullopt, {"B", "A"}, false, true},
                                         {"stored name", std::nullopt, "B", {"B"}, false, true},
                                         {"no match", std::nullopt, "C", {"A", "B"}, false, false},
                                         {"no profiles", std::nullopt, "A", {}, false, false},
                                         {"load error", std::nullopt, "A", {"A"}, true, false}}) {
    SCOPED_TRACE(c.name);
    defaults_->remove(TunnelHelper::kProfileDescriptionKey);
    preferences_ = std::make_shared<FakeVpnPreferences>(loop_);
    Rebuild();
    if (c.asked) {
      std::promise<HelperAnswer> setup;
      OnLoop([&] {
        helper_->initializeVPNPermission(c.asked, std::nullopt, false, false,
                                         [&setup](bool ok, const auto& error) { setup.set_value({ok, error}); });
        return 0;
      });
      // Waits for the set-up to finish, whatever its result, so that its own load and save cannot
      // mix with the profiles put in place below.
      setup.get_future().get();
    }
    if (c.stored) defaults_->setString(TunnelHelper::kProfileDescriptionKey, *c.stored);
    OnLoop([&] {
      // The set-up may have left a profile of its own in the store. Clearing it makes the case's
      // list the only thing the permission check can find.
      preferences_->profiles.clear();
      for (const std::string& name : c.profiles) preferences_->Add(name, name);
      // Set after the set-up, so the error meets the load of the permission check and not an
      // earlier one.
      if (c.loadFails) preferences_->loadAllError = brevanto::client::vpnError(5, "unreadable");
      return 0;
    });
    std::promise<HelperAnswer> answer;
    OnLoop([&] {
      helper_->hasVPNPermission([&answer](bool ok, const auto& error) { answer.set_value({ok, error}); });
      return 0;
    });
    const HelperAnswer got = answer.get_future().get();
    EXPECT_EQ(got.success, c.permitted);
    EXPECT_EQ(got.error.has_value(), c.loadFails);
  }
}

}  // namespace
