// The engine host with fakes for the engine start, the command handler, the defaults domains,
// the path monitor and the provider: start options, observers, the defaults choice, the start
// completion and memory-pressure records.

#include "clientsdk/tunnel_host.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "clientsdk/fake_tunnel_provider.h"
#include "clientsdk/packet_processor.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "foundation/tunnel_network_settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::FakeTunnelProvider;
using brevanto_test::LogCapture;

// Turns the host's calls on its command handler into strings, so that a test can compare calls,
// arguments and order at once. Booleans print as 1 or 0: messaging on, timer off and port 9330
// become "startTunnel 1 0 9330".
class RecordingCommandHandler : public TunnelCommandHandler {
 public:
  void startTunnel(bool startMessaging, bool startTimer, int port) override {
    calls.push_back("startTunnel " + std::to_string(startMessaging) + " " + std::to_string(startTimer) + " " +
                    std::to_string(port));
  }
  void startExtensionMessaging() override { calls.push_back("startExtensionMessaging"); }
  void suspendExtensionMessagingTimer() override { calls.push_back("suspendExtensionMessagingTimer"); }
  std::vector<std::string> calls;
};

// Builds a host whose surroundings are all fakes owned by the fixture. The environment's lambdas
// capture the fixture, and the host keeps using them after Env() returns, so the host must be
// destroyed before the members they touch.
class TunnelHostTest : public ::testing::Test {
 protected:
  struct EngineStart {
    uint16_t port;
    bool suppress;
    bool ready_seen;  // a "daemonReady" posted by the starting engine reached the host
  };

  TunnelHost::Environment Env() {
    TunnelHost::Environment env;
    // Posts readiness from inside the engine start, then notes whether the host has already seen
    // it. The order matters: recording before the post would always miss it.
    env.startEngine = [this](uint16_t port, bool suppress) {
      foundation::NotificationCenter::Default().Post(kDaemonReadyNotification);
      // The host is asked through host_, which works because Start() assigns that pointer before
      // it calls runDaemon.
      starts_.push_back({port, suppress, host_ && host_->daemonReady()});
    };
    env.commandHandler = handler_;
    // The stores are looked up when the host asks, not when the environment is built, so a test
    // can replace group_ and start another host with it.
    env.groupDefaults = [this] { return group_; };
    env.ownDefaults = [this] { return own_; };
    env.startPathMonitor = [this] {
      ++monitors_started_;
      return true;
    };
    // No watcher is created, so the pressure test calls the host's event method itself.
    env.startMemoryWatcher = [](std::function<void(int)>) { return std::shared_ptr<void>(); };
    env.takeOverSettings = [] {};
    // A plain pointer to a fixture member, which the host doesn't own.
    env.packetProcessor = &processor_;
    return env;
  }

  // Starts a host with the fakes; `completions` counts start completions and `error` keeps
  // the last one's error.
  void Start(const Json::Value* options, bool connect_with_handler = false) {
    // The new host is constructed before the assignment destroys the previous one. Tests that loop
    // over cases reset host_ first, so that two hosts don't observe the same notifications at
    // once.
    host_ = std::make_unique<TunnelHost>(Env());
    host_->runDaemon(9330, provider_, options, connect_with_handler,
                     [this](const std::optional<std::string>& error) {
                       // The error is overwritten on every completion, also with no value, so
                       // last_error_ describes the latest completion alone.
                       ++completions_;
                       last_error_ = error;
                     });
  }

  // The host goes first, while everything its callbacks reach is still alive.
  void TearDown() override { host_.reset(); }

  // Declared ahead of the two stores because their initializers use its path.
  brevanto_test::TempDir dir_;
  std::shared_ptr<foundation::DefaultsStore> group_ = std::make_shared<foundation::DefaultsStore>(dir_.path(), "defaults");
  // A folder and a name of its own keep this store's contents apart from the group's.
  std::shared_ptr<foundation::DefaultsStore> own_ =
      std::make_shared<foundation::DefaultsStore>(dir_.File("own"), "host-defaults");
  std::shared_ptr<RecordingCommandHandler> handler_ = std::make_shared<RecordingCommandHandler>();
  std::shared_ptr<FakeTunnelProvider> provider_ = std::make_shared<FakeTunnelProvider>();
  PacketProcessor processor_;
  std::vector<EngineStart> starts_;
  int monitors_started_ = 0;
  int completions_ = 0;
  std::optional<std::string> last_error_;
  // Declared last so that it is also destroyed first if TearDown hasn't already reset it.
  std::unique_ptr<TunnelHost> host_;
};

Json::Value Options(const std::string& json) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // An ASSERT can't be used in a function that returns a value, so a bad literal is reported and
  // the caller carries on.
  EXPECT_TRUE(reader->parse(json.data(), json.data() + json.size(), &value, nullptr)) << json;
  return value;
}

// An option counts as set when it is true or a nonzero number, and strings don't count whatever
// they say: 2.5 suppresses the startup connect, while "1" doesn't. A missing key, an empty
// dictionary and no options at all give the same result.
TEST_F(TunnelHostTest, StartOptions) {
  struct Case {
    const char* options;  // null: none
    bool ui_driven, suppressed, suppress_line;
  };
  const std::vector<Case> cases = {
      {nullptr, false, false, false},
      {"{}", false, false, false},
      {R"({"uistarted": true, "suppressStartupConnect": true})", true, true, true},
      {R"({"uistarted": 1, "suppressStartupConnect": 0})", true, false, false},
      {R"({"suppressStartupConnect": false})", false, false, false},
      {R"({"uistarted": "yes", "suppressStartupConnect": "1"})", false, false, false},
      {R"({"uistarted": 0, "suppressStartupConnect": 2.5})", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options ? c.options : "no options");
    // The fixture lives through the whole loop, so the recordings of the previous case have to be
    // cleared for the exact comparisons below.
    starts_.clear();
    handler_->calls.clear();
    LogCapture log;
    const Json::Value options = c.options ? Options(c.options) : Json::Value();
    Start(c.options ? &options : nullptr);
    EXPECT_EQ(host_->isUiDriven(), c.ui_driven);
    EXPECT_EQ(host_->startupConnectSuppressed(), c.suppressed);
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_EQ(starts_[0].port, 9330);
    // The suppression must reach the engine start as well as the host's own flag.
    EXPECT_EQ(starts_[0].suppress, c.suppressed);
    EXPECT_EQ(log.Contains("Start options say app reopen: suppressing startup connect"), c.suppress_line);
    // The options don't change this call: messaging is on and the timer is off in every case.
    EXPECT_EQ(handler_->calls, std::vector<std::string>{"startTunnel 1 0 9330"});
    EXPECT_TRUE(log.Contains("Inside run daemon.."));
    host_.reset();
  }
}

TEST_F(TunnelHostTest, ObserversExistBeforeTheEngineStartsAndOneMonitorServesRepeatedReadiness) {
  Start(nullptr);
  ASSERT_EQ(starts_.size(), 1u);
  // The engine fake posts during the start call itself, so this holds only if the host registered
  // its observer before starting the engine.
  EXPECT_TRUE(starts_[0].ready_seen) << "the engine's first notification reached the host";
  EXPECT_EQ(monitors_started_, 1);
  // The socket client may post "daemonReady" on every connect.
  foundation::NotificationCenter::Default().Post(kDaemonReadyNotification);
  foundation::NotificationCenter::Default().Post(kDaemonReadyNotification);
  // Two further readiness posts leave the count at 1. Starting a monitor per post would give 3
  // here.
  EXPECT_EQ(monitors_started_, 1);
  // A gone host observes nothing.
  host_.reset();
  foundation::NotificationCenter::Default().Post(kDaemonReadyNotification);
  // An observer left behind by the destroyed host would raise the count, or call into freed
  // memory.
  EXPECT_EQ(monitors_started_, 1);
}

TEST_F(TunnelHostTest, DefaultsAreTheGroupsOrTheHostsOwnWithTheWarning) {
  {
    LogCapture log;
    Start(nullptr);
    // This compares pointers: the host must hand out the very store it was given, not an equal
    // one.
    EXPECT_EQ(host_->myDefaults(), group_);
    EXPECT_TRUE(log.Contains("Using app group "));
    EXPECT_FALSE(log.Contains(TunnelHost::kAppGroupMissing));
  }
  {
    // A group folder that cannot be used: a file stands where the folder should be.
    ASSERT_TRUE(brevanto_test::WriteFileText(dir_.File("not-a-folder"), "x"));
    group_ = std::make_shared<foundation::DefaultsStore>(dir_.File("not-a-folder"), "defaults");
    // Checks the setup: the fallback below means something only if this store really can't be
    // used.
    ASSERT_FALSE(group_->usable());
    LogCapture log;
    Start(nullptr);
    EXPECT_EQ(host_->myDefaults(), own_);
    EXPECT_TRUE(log.Contains(TunnelHost::kAppGroupMissing));
    EXPECT_FALSE(log.Contains("Using app group "));
  }
}

// Just an address and an MTU, with the other settings left at their defaults. That is enough to
// count as full settings rather than cleared ones.
foundation::TunnelNetworkSettings FullSettings() {
  foundation::TunnelNetworkSettings settings;
  settings.ipv4 = foundation::TunnelNetworkSettings::IPv4Settings{"10.202.0.2", "255.255.255.0", {}};
  settings.mtu = 1400;
  return settings;
}

// The start completion is owed until the provider first accepts settings, full or cleared, and it
// then runs once. A refusal leaves it owed: the third row stays at 0 through two failures and
// reaches 1 on the first success. Reads follow a different rule, one per accepted full
// application, so the first row arms 2 and the second row 1.
TEST_F(TunnelHostTest, StartCompletion) {
  enum Step { kFullOk, kFullFails, kClearedOk, kClearedFails };
  struct Case {
    const char* name;
    bool connect_with_handler;
    std::vector<Step> steps;
    // Running totals, not increments: {1, 1} means the second step completed nothing more.
    std::vector<int> completions_after;  // after each step
    int reads_armed;
  };
  const std::vector<Case> cases = {
      {"full settings complete the start once", false, {kFullOk, kFullOk}, {1, 1}, 2},
      {"cleared settings complete it and arm no read", false, {kClearedOk, kFullOk}, {1, 1}, 1},
      {"a failure keeps it owed", false, {kFullFails, kClearedFails, kFullOk}, {0, 0, 1}, 1},
      {"connectWithHandler completes at once and owes nothing", true, {kFullOk, kClearedOk}, {1, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh provider restarts its list of applications and its read counter, so index i below
    // matches the step number.
    provider_ = std::make_shared<FakeTunnelProvider>();
    completions_ = 0;
    LogCapture log;
    Start(nullptr, c.connect_with_handler);
    // With connectWithHandler the completion has already run by the time runDaemon returns, before
    // any settings are applied.
    EXPECT_EQ(completions_, c.connect_with_handler ? 1 : 0);
    EXPECT_EQ(host_->pendingStartCompletion(), !c.connect_with_handler);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step step = c.steps[i];
      const foundation::TunnelNetworkSettings settings = FullSettings();
      // A null pointer asks for the settings to be cleared.
      host_->setNetworkSettings(step == kFullOk || step == kFullFails ? &settings : nullptr);
      ASSERT_EQ(provider_->count(), i + 1);
      EXPECT_EQ(provider_->at(i).settings.has_value(), step == kFullOk || step == kFullFails);
      const bool fails = step == kFullFails || step == kClearedFails;
      // The fake holds the request open until this call, which lets the test choose the result and
      // look at the state on both sides of it.
      provider_->Complete(i, fails ? std::optional<std::string>("refused") : std::nullopt);
      EXPECT_EQ(completions_, c.completions_after[i]) << "step " << i;
    }
    // The provider's refusals aren't handed to the start completion. In the third row the one
    // completion comes from the later success and carries no error.
    EXPECT_FALSE(last_error_);
    EXPECT_FALSE(host_->pendingStartCompletion());
    EXPECT_EQ(provider_->flow->reads_armed.load(), c.reads_armed);
    const bool any_failure = std::find(c.steps.begin(), c.steps.end(), kFullFails) != c.steps.end();
    EXPECT_EQ(log.Contains("Failed to set the tunnel network settings: refused"), any_failure);
    // The line belongs to a cleared application that succeeds while the start is still owed. The
    // last row also clears successfully, but owes nothing by then, so it must not log it.
    EXPECT_EQ(log.Contains("Setting pendingStartCompletionHandler"), c.steps[0] == kClearedOk && !c.connect_with_handler);
    host_.reset();
  }
}

TEST_F(TunnelHostTest, AFullApplicationClearsReassertingAndRegistersTheEngineCallbacks) {
  Start(nullptr);
  provider_->setReasserting(true);
  // The engine reaches the host through the bridge.
  objcSetTunSettings(true, false, "203.0.113.9", 1400, "10.202.0.2", "255.255.255.0", "", 0, "", "192.0.2.53");
  ASSERT_EQ(provider_->count(), 1u);
  ASSERT_TRUE(provider_->at(0).settings);
  EXPECT_EQ(provider_->at(0).settings->dnsServers, std::vector<std::string>{"192.0.2.53"});
  EXPECT_TRUE(provider_->reasserting()) << "still in force until the provider has applied them";
  provider_->Complete(0);
  EXPECT_FALSE(provider_->reasserting());

  const uint8_t packet[] = {0x60, 1, 2, 3};
  // The first byte's upper half is the IP version, here 6, and the packet is written with family
  // 30, the value of AF_INET6 on Apple platforms.
  EXPECT_EQ(writePacketToTun(packet, sizeof(packet)), 0);
  ASSERT_EQ(provider_->flow->writes().size(), 1u);
  EXPECT_EQ(provider_->flow->writes()[0].family, 30);

  // Paused without an engine; the engine's resume arms the one read again.
  provider_->flow->Deliver({{0x45, 0, 0, 20}});
  // Taken after the delivery, so the difference below is due to the resume call alone.
  const int armed = provider_->flow->reads_armed.load();
  objcResumeTunReads();
  EXPECT_EQ(provider_->flow->reads_armed.load(), armed + 1);

  host_.reset();
  LogCapture log;
  // The call still returns 0 after the host is gone. The log line is what shows that the packet
  // went nowhere.
  EXPECT_EQ(writePacketToTun(packet, sizeof(packet)), 0);
  EXPECT_TRUE(log.Contains("No write function registered")) << "a gone host is no longer called";
}

// Settings that can't be handed to a provider must not count as applied, so neither call completes
// the start. The host is started by hand because Start() always passes the fake provider.
TEST_F(TunnelHostTest, WithoutAProviderNothingIsApplied) {
  host_ = std::make_unique<TunnelHost>(Env());
  host_->runDaemon(9330, nullptr, false, [this](const std::optional<std::string>&) { ++completions_; });
  const foundation::TunnelNetworkSettings settings = FullSettings();
  host_->setNetworkSettings(&settings);
  host_->setNetworkSettings(nullptr);
  EXPECT_EQ(completions_, 0);
  EXPECT_TRUE(host_->pendingStartCompletion());
}

// Levels 1, 2 and 4 are stored, the latest replacing the one before, so {2, 1} leaves 1. Any other
// number, such as 8, is logged without touching the store: {4, 8} keeps 4.
TEST_F(TunnelHostTest, PressureLevelsAreRecorded) {
  struct Case {
    std::vector<int> events;
    std::optional<int64_t> stored;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{2, 1}, 1, "Memory pressure is normal."},
      {{2}, 2, "WARNING - Memory pressure is increasing."},
      {{1, 4}, 4, "Memory pressure is CRITICAL."},
      {{4, 8}, 4, "We have a memory event 8"},
      {{8}, std::nullopt, "We have a memory event 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    group_->remove(TunnelHost::kPressureEventKey);
    // Stands for a value left by an earlier run. Starting the host must drop it, which is why the
    // case with just event 8 ends with nothing stored instead of 99.
    group_->setInt64(TunnelHost::kPressureEventKey, 99);
    Start(nullptr);
    LogCapture log;
    for (int event : c.events) host_->memoryPressureEvent(event);
    EXPECT_EQ(group_->getInt64(TunnelHost::kPressureEventKey), c.stored);
    EXPECT_TRUE(log.Contains(c.line));
    host_.reset();
  }
}

class RecordingDelegate : public PacketTunnelSafeBrowsingBlockDelegate {
 public:
  void safeBrowsingBlocked(const Json::Value& notice) override { notices.push_back(notice); }
  std::vector<Json::Value> notices;
};

// Notices are parsed and passed on only if they are JSON objects. Of the four posted in the loop,
// the array, the malformed text and the empty string are dropped.
TEST_F(TunnelHostTest, BlockedSiteNoticesThatAreDictionariesReachTheDelegate) {
  Start(nullptr);
  // Posted while no delegate is set. This notice is neither kept nor replayed later, or the final
  // count would be 2.
  foundation::NotificationCenter::Default().Post("safeBrowsingBlock", R"({"domain":"example.com"})");
  auto delegate = std::make_shared<RecordingDelegate>();
  host_->setSafeBrowsingBlockDelegate(delegate);
  for (const char* object : {R"({"domain":"example.com"})", R"(["example.com"])", "not json", ""}) {
    foundation::NotificationCenter::Default().Post("safeBrowsingBlock", object);
  }
  ASSERT_EQ(delegate->notices.size(), 1u);
  EXPECT_EQ(delegate->notices[0]["domain"].asString(), "example.com");
}

}  // namespace
}  // namespace brevanto
