// The profile manager's IP-leak protection over the in-memory profile store and a tunnel whose
// status the test sets: which change each flag state and call leads to, the query, the
// failures, and the wait for the tunnel after a change, on the fake clock.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "clientsdk/tunnel_helper_loop_fixture.h"

namespace {

using brevanto::client::NEVPNStatus;
using brevanto::client::PlatformError;
using brevanto::client::TunnelHelper;
using brevanto::client::VpnProfile;
using brevanto_test::HelperResult;
using brevanto_test::WaitUntil;

// The three flags as "IAN ER ELN", each T or F.
void SetFlags(VpnProfile* profile, const std::string& flags) {
  // Expects at least three characters and a profile that already has a protocol configuration. Any
  // character but 'T' clears the flag.
  profile->protocolConfiguration->includeAllNetworks = flags[0] == 'T';
  profile->protocolConfiguration->enforceRoutes = flags[1] == 'T';
  profile->protocolConfiguration->excludeLocalNetworks = flags[2] == 'T';
}

// The reverse of SetFlags, with the flags in the same order, so that a stored profile can be
// compared with text such as "TTF". A profile without a protocol configuration gives "none" and is
// not dereferenced.
std::string FlagsOf(const VpnProfile& profile) {
  if (!profile.protocolConfiguration) return "none";
  const auto& p = *profile.protocolConfiguration;
  return std::string(p.includeAllNetworks ? "T" : "F") + (p.enforceRoutes ? "T" : "F") +
         (p.excludeLocalNetworks ? "T" : "F");
}

class TunnelHelperLeakTest : public brevanto_test::TunnelHelperLoopFixture {
 protected:
  void SetUp() override {
    TunnelHelperLoopFixture::SetUp();
    // Set after the base class has done its own set-up. With the mode off, starting the tunnel
    // does not first check the host, so these tests see only the profile changes.
    useSystemExtension_ = false;
  }
  // Asks for the change; the answer goes to answers_.
  void Set(bool enabled, bool excludeLocalNetworks) {
    // The arguments are captured by reference, which holds because OnLoop returns only when the
    // lambda has run. The completion comes later and captures only the fixture.
    OnLoop([&] {
      helper_->setIPLeakProtection(enabled, excludeLocalNetworks,
                                   [this](bool ok, const auto& error) { answers_.push_back({ok, error}); });
      return 0;
    });
  }
  bool Answered(size_t n) {
    // Waits for at least n answers, so a surplus one does not fail here. Tests that care about a
    // single answer check the exact size afterwards.
    return Eventually([&] { return answers_.size() >= n; });
  }
  bool Query() {
    // The promise is local and held by reference. The blocking get() keeps it alive until the
    // callback has run, so this must be called from the test's thread and not from the loop.
    std::promise<bool> answer;
    OnLoop([&] { return helper_->isIPLeakProtectionEnabled([&answer](bool on) { answer.set_value(on); }), 0; });
    return answer.get_future().get();
  }
  std::vector<HelperResult> answers_;  // loop thread only
};

// Covers all eight flag states with three calls each. Enabling wants TTF, enabling without the LAN
// wants TTT and disabling wants FFF. Equal flags need no change, a difference in enforceRoutes
// alone is an update of the stored profile, and a difference in either of the other two calls for
// a new profile.
TEST_F(TunnelHelperLeakTest, EachFlagStateAndCallLeadsToNoChangeAnUpdateOrANewProfile) {
  enum Way { kNone, kUpdate, kRecreate };
  struct Call {
    bool enabled;
    bool excludeLocalNetworks;
  };
  const Call kEnable{true, false}, kEnableExcludingLan{true, true}, kDisable{false, false};
  struct Case {
    const char* flags;  // IAN ER ELN of the stored profile
    Call call;
    Way way;
  };
  // For example, TFF with kEnable wants TTF: only the middle flag differs, so it is an update. TFF
  // with kEnableExcludingLan wants TTT: the last flag differs too, so the profile is created anew.
  // FTF with kDisable wants FFF and is again an update.
  const std::vector<Case> cases = {
      {"FFF", kEnable, kRecreate}, {"FFF", kEnableExcludingLan, kRecreate}, {"FFF", kDisable, kNone},
      {"FFT", kEnable, kRecreate}, {"FFT", kEnableExcludingLan, kRecreate}, {"FFT", kDisable, kRecreate},
      {"FTF", kEnable, kRecreate}, {"FTF", kEnableExcludingLan, kRecreate}, {"FTF", kDisable, kUpdate},
      {"FTT", kEnable, kRecreate}, {"FTT", kEnableExcludingLan, kRecreate}, {"FTT", kDisable, kRecreate},
      {"TFF", kEnable, kUpdate},   {"TFF", kEnableExcludingLan, kRecreate}, {"TFF", kDisable, kRecreate},
      {"TFT", kEnable, kRecreate}, {"TFT", kEnableExcludingLan, kUpdate},   {"TFT", kDisable, kRecreate},
      {"TTF", kEnable, kNone},     {"TTF", kEnableExcludingLan, kRecreate}, {"TTF", kDisable, kRecreate},
      {"TTT", kEnable, kRecreate}, {"TTT", kEnableExcludingLan, kNone},     {"TTT", kDisable, kRecreate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flags) + (c.call.enabled ? " enable" : " disable") +
                 (c.call.excludeLocalNetworks ? " excluding the LAN" : ""));
    ClearEvents();
    OnLoop([&] {
      answers_.clear();
      preferences_->profiles.clear();
      preferences_->removed.clear();
      preferences_->saves = 0;
      connection_->startOptions.clear();
      // A re-creation in the case before leaves the tunnel connected. Without this reset the next
      // case would begin with a running tunnel, and the expectation that an update starts nothing
      // would not hold.
      connection_->Notify(NEVPNStatus::disconnected);
      preferences_->Add("p", "Brevanto");
      SetFlags(&preferences_->profiles[0], c.flags);
      return 0;
    });
    Set(c.call.enabled, c.call.excludeLocalNetworks);
    if (c.way != kNone) {
      // Lets the loop turn once, so that a change made without the delay would already have given
      // its answer.
      OnLoop([&] { return 0; });
      EXPECT_TRUE(OnLoop([&] { return answers_.empty(); })) << "the change waits one second";
      Advance(1000);
    }
    if (c.way == kRecreate) {
      // The removal is awaited before the clock moves by another 500 ms, because the new profile
      // follows on a timer of its own after it. Moving the clock too early could miss that timer.
      ASSERT_TRUE(Eventually([&] { return preferences_->removed.size() == 1; }));
      Advance(500);
      ASSERT_TRUE(Eventually([&] { return connection_->startOptions.size() == 1; }));
      // The test plays the tunnel's part here: a re-creation answers only when the new tunnel
      // reports a status that ends the wait.
      OnLoop([&] { return connection_->Notify(NEVPNStatus::connected), 0; });
    }
    ASSERT_TRUE(Answered(1));
    OnLoop([&] {
      EXPECT_EQ(answers_.size(), 1u);
      EXPECT_TRUE(answers_[0].success);
      EXPECT_FALSE(answers_[0].error);
      // An update and a re-creation both save exactly once. An unchanged profile is not written at
      // all.
      EXPECT_EQ(preferences_->saves, c.way == kNone ? 0 : 1);
      EXPECT_EQ(preferences_->removed, c.way == kRecreate ? std::vector<std::string>{"p"} : std::vector<std::string>{});
      EXPECT_EQ(preferences_->profiles.size(), 1u);
      if (preferences_->profiles.size() != 1) return 0;
      const VpnProfile& stored = preferences_->profiles[0];
      // The flags follow from the call alone, whatever was stored before: TTT or TTF when
      // enabling, FFF when disabling.
      const std::string desired = c.call.enabled ? (c.call.excludeLocalNetworks ? "TTT" : "TTF") : "FFF";
      EXPECT_EQ(FlagsOf(stored), desired);
      if (c.way == kRecreate) {
        // The new identifier tells a re-creation from an update that merely wrote the same flags
        // into "p".
        EXPECT_NE(stored.identifier, "p");
        EXPECT_EQ(stored.localizedDescription, "Brevanto");
        EXPECT_TRUE(stored.enabled);
        EXPECT_EQ(stored.protocolConfiguration->providerBundleIdentifier, "brevanto-tunnel.service");
        EXPECT_EQ(stored.protocolConfiguration->serverAddress, "127.0.0.1:9339");
        // These two exclusions are the opposite of the protection: with it on, cellular services
        // and device communication are not exempt from the tunnel.
        EXPECT_EQ(stored.protocolConfiguration->excludeCellularServices, !c.call.enabled);
        EXPECT_EQ(stored.protocolConfiguration->excludeDeviceCommunication, !c.call.enabled);
        EXPECT_EQ(helper_->targetManager()->identifier, stored.identifier);
      } else {
        EXPECT_EQ(stored.identifier, "p");
        // A stopped tunnel stays stopped after an update.
        EXPECT_TRUE(connection_->startOptions.empty());
      }
      if (c.way == kUpdate) {
        // The target is checked only for an update, since the case without a change makes no claim
        // about it.
        EXPECT_EQ(helper_->targetManager()->identifier, "p");
      }
      return 0;
    });
    EXPECT_EQ(Count("TunnelHelper: Already in desired IP leak protection mode, no change needed"),
              c.way == kNone ? 1u : 0u);
    EXPECT_EQ(Count("TunnelHelper: Tunnel connected successfully with new profile"), c.way == kRecreate ? 1u : 0u);
  }
}

// Protection counts as on only with includeAllNetworks and enforceRoutes both set, and
// excludeLocalNetworks has no say. A stored name that no profile carries gives false and does not
// fall back to the first profile, and a failed load gives false too.
TEST_F(TunnelHelperLeakTest, TheQueryReadsTheProfileNamedAsStoredOrElseTheFirst) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::vector<std::pair<std::string, std::string>> profiles;  // description, flags
    bool loadFails;
    bool on;
  };
  // The same two profiles, A with FFF and B with TTF, give false when no name is stored, because A
  // comes first, and true when "B" is stored.
  for (const Case& c : std::vector<Case>{
           {"all networks without enforced routes", std::nullopt, {{"A", "TFF"}}, false, false},
           {"both, LAN included", std::nullopt, {{"A", "TTF"}}, false, true},
           {"both, LAN excluded", std::nullopt, {{"A", "TTT"}}, false, true},
           {"nothing stored: the first counts", std::nullopt, {{"A", "FFF"}, {"B", "TTF"}}, false, false},
           {"the named one counts", "B", {{"A", "FFF"}, {"B", "TTF"}}, false, true},
           {"no profile named so", "C", {{"A", "TTF"}}, false, false},
           {"no profiles", std::nullopt, {}, false, false},
           {"the load failed", std::nullopt, {{"A", "TTF"}}, true, false},
       }) {
    SCOPED_TRACE(c.name);
    // The stored name outlives a case, so it is removed first. Otherwise the cases without a name
    // would look for the one before.
    defaults_->remove(TunnelHelper::kProfileDescriptionKey);
    if (c.stored) defaults_->setString(TunnelHelper::kProfileDescriptionKey, *c.stored);
    OnLoop([&] {
      preferences_->profiles.clear();
      for (const auto& [name, flags] : c.profiles) {
        preferences_->Add(name, name);
        SetFlags(&preferences_->profiles.back(), flags);
      }
      // Clears the error of an earlier case, so that the order of the table does not matter.
      preferences_->loadAllError.reset();
      if (c.loadFails) preferences_->loadAllError = brevanto::client::vpnError(5, "unreadable");
      return 0;
    });
    EXPECT_EQ(Query(), c.on);
  }
  // The events are not cleared between the cases, so this count covers the whole table. Only the
  // failed load logs an error; an empty list or an unknown name does not.
  EXPECT_EQ(Count("TunnelHelper: Error loading preferences for IP leak check: unreadable (NEVPNErrorDomain error 5)"),
            1u);
}

// Each failure is answered with success false and an error whose message is the bare cause, while
// the log line adds the domain and code. A stored name that matches nothing fails the call even
// though another profile exists.
TEST_F(TunnelHelperLeakTest, ProfilesThatCannotBeFoundOrSavedFailTheCall) {
  struct Case {
    const char* name;
    bool loadFails;
    std::optional<std::string> stored;
    bool hasProfile;
    bool saveFails;
    std::string line;
    std::string error;  // the message of the answer's error
  };
  for (const Case& c : std::vector<Case>{
           {"the load failed", true, std::nullopt, true, false,
            "TunnelHelper: Error loading preferences: unreadable (NEVPNErrorDomain error 5)", "unreadable"},
           {"no profiles", false, std::nullopt, false, false, "TunnelHelper: No VPN profiles found",
            "No VPN profile found"},
           {"no profile named so", false, "Other", true, false, "TunnelHelper: No matching VPN profile found",
            "No matching VPN profile"},
           {"the save failed", false, std::nullopt, true, true,
            "TunnelHelper: Error saving profile: disk full (NEVPNErrorDomain error 5)", "disk full"},
       }) {
    SCOPED_TRACE(c.name);
    defaults_->remove(TunnelHelper::kProfileDescriptionKey);
    if (c.stored) defaults_->setString(TunnelHelper::kProfileDescriptionKey, *c.stored);
    OnLoop([&] {
      answers_.clear();
      preferences_->profiles.clear();
      if (c.hasProfile) {
        preferences_->Add("p", "Brevanto");
        SetFlags(&preferences_->profiles[0], "TFF");  // enabling only needs an update
      }
      preferences_->loadAllError.reset();
      if (c.loadFails) preferences_->loadAllError = brevanto::client::vpnError(5, "unreadable");
      // Only the save is made to fail, so the load and the choice of the profile succeed first and
      // the error comes from the last step.
      if (c.saveFails) preferences_->saveErrors.push_back(brevanto::client::vpnError(5, "disk full"));
      return 0;
    });
    Set(true, false);
    // The first three cases fail before the one-second wait and answer without the clock. Only the
    // failing save lies behind it.
    if (c.saveFails) Advance(1000);
    ASSERT_TRUE(Answered(1));
    OnLoop([&] {
      EXPECT_FALSE(answers_[0].success);
      EXPECT_TRUE(answers_[0].error);
      if (answers_[0].error) {
        EXPECT_EQ(answers_[0].error->userInfo["message"].asString(), c.error);
      }
      return 0;
    });
    // The events are not cleared here, but each case logs a line of its own, so a count of one
    // still holds.
    EXPECT_EQ(Count(c.line), 1u);
  }
}

// A re-creation clears the whole store, including the profile with another description, and not
// just the one it replaces. A removal that fails is logged, and the new profile is still saved and
// started.
TEST_F(TunnelHelperLeakTest, ARecreationRemovesEveryProfileAndGoesOnPastAFailedRemoval) {
  defaults_->setString(TunnelHelper::kProfileDescriptionKey, "Mine");
  OnLoop([&] {
    preferences_->Add("a", "Someone else");
    preferences_->Add("b", "Mine");
    preferences_->Add("c", "Mine");
    // Errors are set by identifier, so "c" fails while "b", which has the same description, is
    // removed.
    preferences_->removeErrors["c"] = brevanto::client::vpnError(5, "locked");
    return 0;
  });
  Set(true, false);
  Advance(1000);
  // The list records attempts and not successes: it reaches 3 with the failed "c" in it. The store
  // therefore ends with two profiles, "c" and the new one.
  ASSERT_TRUE(Eventually([&] { return preferences_->removed.size() == 3; }));
  Advance(500);
  ASSERT_TRUE(Eventually([&] { return connection_->startOptions.size() == 1; }));
  OnLoop([&] { return connection_->Notify(NEVPNStatus::connected), 0; });
  ASSERT_TRUE(Answered(1));
  OnLoop([&] {
    EXPECT_TRUE(answers_[0].success);
    EXPECT_EQ(preferences_->removed, (std::vector<std::string>{"a", "b", "c"}));
    // The one that could not go stays, next to the new one.
    EXPECT_EQ(preferences_->profiles.size(), 2u);
    // The new profile takes the stored description "Mine", not that of the first profile in the
    // list.
    EXPECT_EQ(helper_->targetManager()->localizedDescription, "Mine");
    EXPECT_TRUE(helper_->targetManager()->protocolConfiguration->includeAllNetworks);
    return 0;
  });
  EXPECT_EQ(Count("TunnelHelper: Error removing profile: locked (NEVPNErrorDomain error 5)"), 1u);
}

TEST_F(TunnelHelperLeakTest, ARunningTunnelIsStoppedUpdatedAndItsReconnectionReportedOnce) {
  OnLoop([&] {
    preferences_->Add("p", "Brevanto");
    SetFlags(&preferences_->profiles[0], "TTF");
    // The tunnel must be up before the call, because only a running one is stopped.
    connection_->Notify(NEVPNStatus::connected);
    return 0;
  });
  Set(false, false);  // re-creates: all networks goes off
  // The stop comes with the call itself, while the clock has not moved yet. The profile is changed
  // only after the one-second wait.
  EXPECT_EQ(OnLoop([&] { return connection_->stops; }), 1);
  Advance(1000);
  ASSERT_TRUE(Eventually([&] { return preferences_->removed.size() == 1; }));
  Advance(500);
  ASSERT_TRUE(Eventually([&] { return connection_->startOptions.size() == 1; }));
  // Neither connecting nor reasserting ends the wait. The first connected does, and the second
  // must not bring another answer.
  OnLoop([&] {
    connection_->Notify(NEVPNStatus::connecting);
    connection_->Notify(NEVPNStatus::reasserting);
    EXPECT_TRUE(answers_.empty());
    connection_->Notify(NEVPNStatus::connected);
    connection_->Notify(NEVPNStatus::connected);
    return 0;
  });
  ASSERT_TRUE(Answered(1));
  // The time-out of a finished wait does nothing.
  Advance(30000);
  // The clock has now passed the 30-second limit, so a time-out left active would have added a
  // second answer.
  EXPECT_EQ(OnLoop([&] { return answers_.size(); }), 1u);
  EXPECT_EQ(Count("TunnelHelper: Tunnel connected successfully with new profile"), 1u);
  EXPECT_EQ(Count("TunnelHelper: Timeout reached"), 0u);
  // The finished wait has to take its observer off the connection, or later status changes would
  // still reach it.
  EXPECT_EQ(OnLoop([&] { return connection_->observerCount(); }), 0u);
}

// Once the profile is saved, the call succeeds whatever becomes of the restart: connected,
// disconnected, still connecting after the limit, or refused at the start. The outcomes differ
// only in the log line.
TEST_F(TunnelHelperLeakTest, AnUpdatedRunningTunnelThatStaysConnectingTimesOutAfterThirtySeconds) {
  struct Case {
    const char* name;
    std::optional<PlatformError> startError;
    NEVPNStatus end;  // the status that ends the wait; connecting: the time-out
    std::string line;
  };
  // Disconnected logs the same "timed out" line as the real time-out, but it ends the wait at
  // once, with no movement of the clock.
  for (const Case& c : std::vector<Case>{
           {"connecting", std::nullopt, NEVPNStatus::connecting,
            "TunnelHelper: Tunnel reconnection timed out, but profile was updated"},
           {"disconnected", std::nullopt, NEVPNStatus::disconnected,
            "TunnelHelper: Tunnel reconnection timed out, but profile was updated"},
           {"connected", std::nullopt, NEVPNStatus::connected, "TunnelHelper: Tunnel reconnected successfully"},
           {"start refused", brevanto::client::vpnError(1, "refused"), NEVPNStatus::disconnected,
            "TunnelHelper: Error restarting tunnel: refused (NEVPNErrorDomain error 1)"},
       }) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    OnLoop([&] {
      answers_.clear();
      preferences_->profiles.clear();
      preferences_->Add("p", "Brevanto");
      // TFF to TTF differs only in enforceRoutes, so the profile is updated in place and the
      // restart is that of an update.
      SetFlags(&preferences_->profiles[0], "TFF");
      connection_->startOptions.clear();
      // Assigned in each case, so a case without an error also clears what an earlier one may have
      // set.
      connection_->startError = c.startError;
      // Connecting already counts as a running tunnel, so the helper starts it again after the
      // update. A disconnected one would be left alone.
      connection_->Notify(NEVPNStatus::connecting);
      return 0;
    });
    Set(true, false);
    Advance(1000);
    // A refused start is recorded in startOptions as well, so this wait holds for all four cases.
    ASSERT_TRUE(Eventually([&] { return connection_->startOptions.size() == 1; }));
    // A refused start is answered directly. There is no wait to end, so no status is sent.
    if (!c.startError) {
      OnLoop([&] { return connection_->Notify(c.end), 0; });
      if (c.end == NEVPNStatus::connecting) {
        // The limit is tested on both sides: no answer after 29999 ms, and the answer with the
        // last millisecond, at 30000.
        Advance(29999);
        EXPECT_TRUE(OnLoop([&] { return answers_.empty(); }));
        Advance(1);
      }
    }
    ASSERT_TRUE(Answered(1));
    OnLoop([&] {
      EXPECT_TRUE(answers_[0].success);
      EXPECT_FALSE(answers_[0].error);
      EXPECT_EQ(helper_->targetManager()->protocolConfiguration->enforceRoutes, true);
      return 0;
    });
    EXPECT_EQ(Count(c.line), 1u);
    // Only the case that stays connecting reaches the limit, so this line must be missing from the
    // other three, including the disconnected one.
    EXPECT_EQ(Count("TunnelHelper: Timeout reached, current status: Connecting"),
              c.end == NEVPNStatus::connecting && !c.startError ? 1u : 0u);
  }
}

}  // namespace
