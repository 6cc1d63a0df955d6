// The profile manager's installation check of the tunnel host against a fake systemd manager
// on private bus connections: version comparison, the properties answers, what a completed
// check does with the profiles, the failure and approval paths, and the version check
// against a running host.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "clientsdk/tunnel_helper_loop_fixture.h"
#include "support/json_text.h"

namespace {

using brevanto::client::NEVPNStatus;
using brevanto::client::TunnelHelper;
using brevanto_test::HelperResult;
using brevanto_test::WaitUntil;

// The fixture's systemd manager gives this unit its load state, and the tests expect the helper to
// load exactly this name.
constexpr char kUnit[] = "brevanto-tunnel.service";
constexpr char kSysExtName[] = "Brevanto-SystemExtension";

// Versions compare number by number, and a missing part counts as zero, so "1.2" equals "1.2.0". A
// part that is no whole number, or one too large for 64 bits, also counts as zero: "3b", "+-1" and
// "99999999999999999999" all equal "0".
TEST(TunnelHelperCompareVersions, ComparesTheNumbersAfterTheLastSlash) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  // Only the text after the last slash takes part. "a/1.0/2.0" is read as "2.0" and equals it, and
  // "1.2.3/7" equals "9.9/7" because both are read as 7. Comparison is by number and not by text,
  // which is why "1.10" is above "1.9".
  for (const Case& c : std::vector<Case>{
           {"1.2", "1.2.0", 0},
           {"1.10", "1.9", 1},
           {"1.9", "1.10", -1},
           {"abc", "0", 0},
           {"x/2.0", "1.0", 1},
           {"1.2.3/7", "9.9/7", 0},
           {"a/1.0/2.0", "2.0", 0},
           {"2.0", "1.9.9", 1},
           {"build/1.10", "1.9", 1},
           {"3b", "0", 0},
           {"+1.-2", "1.-2", 0},
           {"-1", "0", -1},
           {"+-1", "0", 0},
           {"1..2", "1.0.2", 0},
           {"", "0.0", 0},
           {"99999999999999999999", "0", 0},
           {"9223372036854775807", "9223372036854775806", 1},
           {"17.2.1", "17.2.1", 0},
       }) {
    EXPECT_EQ(TunnelHelper::compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
  }
}

class TunnelHelperInstallTest : public brevanto_test::TunnelHelperLoopFixture {
 protected:
  // Asks for the profile permission in system-extension mode; the answer, when one comes,
  // goes to answers_.
  void InitializePermission() {
    // OnLoop hands back the lambda's value, hence the return of 0 where there is nothing to
    // report. The completion can run after this call is over, so it captures the fixture and no
    // local variable.
    OnLoop([this] {
      helper_->initializeVPNPermission(kSysExtName, std::nullopt, true, true,
                                       [this](bool ok, const auto& error) { answers_.push_back({ok, error}); });
      return 0;
    });
  }
  // An activation while a host of version `running` runs, up to the check's answer; `line`
  // is the decision's log line. A replacement answers only one second later.
  void RunVersionCheck(const std::string& running, const std::string& line) {
    // The version has to be in place before the permission is asked for, because the check
    // compares it with the helper's own 17.2.1.
    connection_->SetHostVersion(running);
    OnLoop([&] {
      preferences_->Add("in-use", kSysExtName);
      // The helper gets a copy of the stored profile. A change to its enabled flag therefore shows
      // in preferences_->profiles[0] only after a save, which the replacement branch below relies
      // on.
      helper_->setVPNManager(std::make_shared<brevanto::client::VpnProfile>(preferences_->profiles[0]));
      return 0;
    });
    InitializePermission();
    // A failed assertion leaves only this method and not the calling test, so the callers make
    // this their last step.
    ASSERT_TRUE(Logged(line));
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // plain prefix test. The "Existing extension" line gives false.
    const bool replaced = line.rfind("Replacing", 0) == 0;
    if (replaced) {
      // An empty round trip through the loop gives an answer sent without the delay the chance to
      // be logged before the count below.
      OnLoop([] { return 0; });
      EXPECT_EQ(Count("System extension activated successfully"), 0u) << "the answer waits one second";
      OnLoop([&] {
        EXPECT_EQ(connection_->stops, 1);
        EXPECT_FALSE(preferences_->profiles[0].enabled) << "the profile is saved disabled";
        return 0;
      });
      // The stopped host no longer answers.
      connection_->SetHostVersion("");
      // The version is cleared before the clock moves. Otherwise the second check would again find
      // a host of another version and stop it, and the final count of stops would not be 1.
      Advance(1000);
    }
    ASSERT_TRUE(Logged("System extension activated successfully"));
    EXPECT_LT(IndexOf(line), IndexOf("posted keepPopoverOpen"));
    // The clean-up's start checks the host once more; its answer is awaited too.
    ASSERT_TRUE(WaitUntil([&] { return Count("System extension activated successfully") == 2; }));
    // Read only after the second check, so that a further stop would show: one stop in all for a
    // replacement, none for a matching version.
    EXPECT_EQ(OnLoop([&] { return connection_->stops; }), replaced ? 1 : 0);
  }
  std::vector<HelperResult> answers_;  // loop thread only
};

// Usable means that the unit is loaded and the user is in the group. A masked unit is still
// counted but not enabled, a missing one is not counted at all, and a user outside the group
// leaves the unit waiting for approval. When systemd refuses the query, the answer is true.
TEST_F(TunnelHelperInstallTest, PropertiesAnswerByTheUnitsLoadStateAndTheUsersGroup) {
  struct Case {
    const char* name;
    const char* loadState;
    bool member;
    bool systemdRefuses;
    bool answer;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"loaded, member", "loaded", true, false, true,
            "System extension properties: count=1 matching=1 live=1 enabled=true awaitingApproval=false"},
           {"unit missing", "not-found", true, false, false,
            "System extension properties: count=0 matching=0 live=0 enabled=false awaitingApproval=false"},
           {"masked", "masked", true, false, false,
            "System extension properties: count=1 matching=1 live=1 enabled=false awaitingApproval=false"},
           {"not a member", "loaded", false, false, false,
            "System extension properties: count=1 matching=1 live=1 enabled=false awaitingApproval=true"},
           {"systemd unreachable", "loaded", true, true, true,
            "System extension properties query failed; assuming reachable and proceeding"},
       }) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    manager_.SetLoadState(kUnit, c.loadState);
    // An empty error name lifts the refusal, so a case does not inherit it from the one before.
    manager_.Refuse(c.systemdRefuses ? "org.freedesktop.DBus.Error.AccessDenied" : "", "no access");
    member_ = c.member;
    // The callback holds a reference to this local promise. That is sound because get() below
    // blocks until the callback has delivered its value.
    std::promise<bool> answer;
    OnLoop([&] { return helper_->checkSystemExtensionState([&answer](bool usable) { answer.set_value(usable); }), 0; });
    EXPECT_EQ(answer.get_future().get(), c.answer);
    EXPECT_EQ(Count(c.line), 1u);
    // The line for the single unit needs a unit and an answered query, so it is not expected for
    // "not-found" or for the refusal. Its version is "unknown" because no host version was set.
    if (!c.systemdRefuses && std::string(c.loadState) != "not-found") {
      EXPECT_EQ(Count(std::string("  sysext v=unknown enabled=") + (c.answer ? "true" : "false")), 1u);
    }
  }
  // One entry for each of the five cases, the refused one included. The list grows over the whole
  // test, as ClearEvents does not empty it.
  EXPECT_EQ(manager_.LoadedUnits(), std::vector<std::string>(5, kUnit));
  // A failed query is a reachable state, never a profile failure.
  EXPECT_TRUE(OnLoop([&] { return delegate_->failures.empty(); }));
}

// Profiles are matched by description and kept by order. "first" and "second" both carry the
// system extension's name, so the earlier one stays and the later one goes as a duplicate, while
// "other" goes for its description.
TEST_F(TunnelHelperInstallTest, ACompletedCheckKeepsTheFirstMatchingProfileAndStartsIt) {
  preferences_->Add("first", kSysExtName);
  preferences_->Add("other", "Brevanto");
  preferences_->Add("second", kSysExtName);
  InitializePermission();
  // The first start checks once more; the tunnel is then connecting and not started again.
  ASSERT_TRUE(WaitUntil([&] { return Count("We have a profile, starting tunnel") == 2; }));
  OnLoop([&] {
    EXPECT_EQ(preferences_->removed, (std::vector<std::string>{"other", "second"}));
    EXPECT_EQ(helper_->targetManager()->identifier, "first");
    // The log says "starting tunnel" twice, once for each check, but only the first leads to a
    // real start.
    EXPECT_EQ(connection_->startOptions.size(), 1u);
    EXPECT_TRUE(helper_->hasCheckedExtension());
    EXPECT_TRUE(answers_.empty()) << "the stored completion waits for the later steps";
    return 0;
  });
  EXPECT_EQ(Count("Removed non-matching profile: success"), 1u);
  EXPECT_EQ(Count("Removed duplicate matching profile: success"), 1u);
  // Each finished check tells the popover first.
  const std::vector<std::string> events = Events();
  const int posted = IndexOf("posted keepPopoverOpen");
  // Asserted before events[posted] is read, since a missing event would give a negative index.
  ASSERT_GE(posted, 0);
  EXPECT_LT(posted, IndexOf("System extension activated successfully"));
  EXPECT_EQ(events[posted], "posted keepPopoverOpen {\"keepPopoverOpen\":false}");
  EXPECT_EQ(Count("posted keepPopoverOpen"), 2u);
}

// The only stored profile has a foreign description. It is removed, and the set-up saves a new one
// under the requested name, enables it and starts the tunnel. Unlike the case with a matching
// profile, the stored completion is answered here.
TEST_F(TunnelHelperInstallTest, ACompletedCheckWithoutAMatchingProfileRunsTheSetUp) {
  preferences_->Add("stranger", "Someone else");
  InitializePermission();
  ASSERT_TRUE(Eventually([&] { return answers_.size() == 1; }));
  EXPECT_TRUE(OnLoop([&] { return answers_[0].success; }));
  EXPECT_EQ(Count("We do not have a profile, setting up tunnel"), 1u);
  // The start is awaited separately, because the answer alone does not show that the tunnel was
  // started.
  ASSERT_TRUE(Eventually([&] { return connection_->startOptions.size() == 1; }));
  OnLoop([&] {
    EXPECT_EQ(preferences_->removed, std::vector<std::string>{"stranger"});
    EXPECT_EQ(preferences_->profiles.size(), 1u);
    // EXPECT goes on after a failure, and ASSERT cannot be used in a lambda that returns a value,
    // so this return keeps profiles[0] from being read in an empty list.
    if (preferences_->profiles.size() != 1) return 0;
    EXPECT_EQ(preferences_->profiles[0].localizedDescription, kSysExtName);
    EXPECT_TRUE(preferences_->profiles[0].enabled);
    return 0;
  });
  // The description is stored as well, so that the profile can later be found by its name.
  EXPECT_EQ(defaults_->getString(TunnelHelper::kProfileDescriptionKey), kSysExtName);
}

// A unit that is missing, masked or out of reach fails the request and calls the completion with
// the same error. For a user outside the group only the delegate is told, and the completion stays
// uncalled because approval is still pending.
TEST_F(TunnelHelperInstallTest, AnUnusableHostFailsTheRequestAndANonMemberIsAskedToJoinTheGroup) {
  struct Case {
    const char* name;
    const char* loadState;
    bool systemdRefuses;
    bool member;
    std::string failure;  // the text of the delegate's error
    bool completionCalled;
  };
  for (const Case& c : std::vector<Case>{
           {"unit missing", "not-found", false, true,
            "The tunnel service brevanto-tunnel.service is not installed (load state \"not-found\"), and no tunnel host "
            "serves the provider channel",
            true},
           {"unit masked", "masked", false, true,
            "The tunnel service brevanto-tunnel.service is not installed (load state \"masked\"), and no tunnel host serves "
            "the provider channel",
            true},
           {"systemd unreachable", "loaded", true, true,
            "systemd cannot be asked about the tunnel service brevanto-tunnel.service: Connection refused, and no tunnel "
            "host serves the provider channel",
            true},
           {"not a member", "loaded", false, false, "Add this user to the group brevanto to use the tunnel service",
            false},
       }) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    manager_.SetLoadState(kUnit, c.loadState);
    manager_.Refuse(c.systemdRefuses ? "org.freedesktop.DBus.Error.NoServer" : "", "Connection refused");
    member_ = c.member;
    // The fixture lives through all the cases, so the results of the last one are dropped here, on
    // the loop thread that owns them.
    OnLoop([&] {
      delegate_->failures.clear();
      answers_.clear();
      return 0;
    });
    InitializePermission();
    // The wait is for the delegate and not for answers_, because the case of the non-member never
    // gets an answer.
    ASSERT_TRUE(Eventually([&] { return delegate_->failures.size() == 1; }));
    OnLoop([&] {
      EXPECT_TRUE(delegate_->failures[0]);
      if (!delegate_->failures[0]) return 0;
      EXPECT_EQ(delegate_->failures[0]->domain, "com.brevanto.error");
      EXPECT_EQ(delegate_->failures[0]->code, -1);
      EXPECT_EQ(delegate_->failures[0]->userInfo["message"].asString(), c.failure);
      EXPECT_EQ(answers_.size(), c.completionCalled ? 1u : 0u);
      if (!answers_.empty()) {
        EXPECT_FALSE(answers_[0].success);
        EXPECT_EQ(answers_[0].error->userInfo["message"].asString(), c.failure);
      }
      return 0;
    });
    if (c.completionCalled) {
      EXPECT_EQ(Count("System extension activation failed: " + c.failure), 1u);
      EXPECT_EQ(Count("Error domain: com.brevanto.error, code: -1"), 1u);
      // Count also accepts the beginning of a line, so the rest of the user info need not be
      // spelled out.
      EXPECT_EQ(Count("User info: {\"message\":"), 1u);
    } else {
      EXPECT_EQ(Count("System extension requires user approval in System Settings"), 1u);
    }
    EXPECT_EQ(Count("posted keepPopoverOpen"), 0u) << "no request finished";
    EXPECT_TRUE(OnLoop([&] { return preferences_->removed.empty(); }));
  }
}

TEST_F(TunnelHelperInstallTest, AHostThatServesTheChannelStandsInForAMissingUnit) {
  struct Case {
    const char* name;
    const char* loadState;
    bool systemdRefuses;
    std::string why;
  };
  // A host that a user started by hand answers on the provider channel.
  connection_->SetHostVersion("17.2.1");
  // Marks the case that still has to set up a profile, which decides how many completed checks are
  // awaited further down.
  bool first = true;
  for (const Case& c : std::vector<Case>{
           {"unit missing", "not-found", false,
            "The tunnel service brevanto-tunnel.service is not installed (load state \"not-found\")"},
           {"unit masked", "masked", false,
            "The tunnel service brevanto-tunnel.service is not installed (load state \"masked\")"},
           {"no systemd", "loaded", true,
            "systemd cannot be asked about the tunnel service brevanto-tunnel.service: Connection refused"},
       }) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    manager_.SetLoadState(kUnit, c.loadState);
    manager_.Refuse(c.systemdRefuses ? "org.freedesktop.DBus.Error.NoServer" : "", "Connection refused");
    // With a host answering on the channel, membership of the group no longer matters: the unit
    // line below still says awaitingApproval=false.
    member_ = false;
    std::promise<bool> usable;
    OnLoop([&] { return helper_->checkSystemExtensionState([&usable](bool answer) { usable.set_value(answer); }), 0; });
    EXPECT_TRUE(usable.get_future().get());
    EXPECT_EQ(Count("  sysext v=17.2.1 enabled=true awaitingApproval=false uninstalling=false"), 1u);
    InitializePermission();
    ASSERT_TRUE(Logged("System extension activated successfully"));
    // The activation's own check may say why after the activation's line.
    EXPECT_TRUE(Logged(c.why + "; using the tunnel host that serves the provider channel"));
    // The first case sets the profile up and starts the tunnel, and the first start checks the
    // host once more: that check must be over before the next case changes what systemd says.
    const size_t checks = first ? 2 : 1;
    // From the second case on, the profile exists and the tunnel has been started, so an
    // activation brings one check and not two.
    first = false;
    ASSERT_TRUE(WaitUntil([&] { return Count("System extension activated successfully") == checks; }))
        << ::testing::PrintToString(Events());
    EXPECT_EQ(Count("System extension activation failed: "), 0u);
  }
  // The delegate's failures are never cleared in this test, so this one look covers all three
  // cases.
  EXPECT_TRUE(OnLoop([&] { return delegate_->failures.empty(); })) << ::testing::PrintToString(Events());
}

TEST_F(TunnelHelperInstallTest, ResultsOtherThanCompletedFailTheStoredCompletionAndKeepIt) {
  struct Case {
    TunnelHelper::ActivationResult result;
    const char* line;
    const char* error;
    bool rebootPosted;
  };
  // With the unit missing and no host running, the request ends in a failure, which leaves the
  // completion stored for the direct calls below.
  manager_.SetLoadState(kUnit, "not-found");
  InitializePermission();  // stores the completion; its own answer is a failure
  ASSERT_TRUE(Eventually([&] { return answers_.size() == 1; }));
  for (const Case& c : std::vector<Case>{
           {TunnelHelper::ActivationResult::willCompleteAfterReboot, "System extension will be available after reboot",
            "Reboot required", true},
           {TunnelHelper::ActivationResult::other, "Unknown result from system extension request",
            "Unknown system extension result", false},
       }) {
    SCOPED_TRACE(c.line);
    ClearEvents();
    OnLoop([&] {
      answers_.clear();
      // The answer comes within the call itself, so it can be counted in the same turn of the
      // loop. Both cases reach the completion stored by the one request above, which shows that
      // answering does not use it up.
      helper_->requestDidFinishWithResult(c.result);
      EXPECT_EQ(answers_.size(), 1u);
      if (answers_.size() == 1) {
        EXPECT_FALSE(answers_[0].success);
        EXPECT_EQ(answers_[0].error->userInfo["message"].asString(), c.error);
      }
      return 0;
    });
    // The events were cleared just before, so index 0 means that the popover is told ahead of
    // every other line, even for a result that fails.
    EXPECT_EQ(IndexOf("posted keepPopoverOpen"), 0);
    EXPECT_EQ(Count(c.line), 1u);
    EXPECT_EQ(Count("posted SystemExtensionRebootRequired"), c.rebootPosted ? 1u : 0u);
  }
}

TEST_F(TunnelHelperInstallTest, ARunningHostOfAnotherVersionIsStoppedBeforeTheAnswer) {
  RunVersionCheck("17.2.0", "Replacing existing extension (v17.2.0) with different version (v17.2.1).");
}

TEST_F(TunnelHelperInstallTest, ANewerRunningHostIsReplacedToo) {
  // Any difference leads to a replacement, not only an older host: 99.0 is above 17.2.1 and is
  // stopped all the same.
  RunVersionCheck("99.0", "Replacing existing extension (v99.0) with different version (v17.2.1).");
}

TEST_F(TunnelHelperInstallTest, ARunningHostOfTheSameVersionIsLeftRunning) {
  RunVersionCheck("build/17.2.1.0", "Existing extension (vbuild/17.2.1.0) matches new version (v17.2.1). Cancelling.");
}

TEST_F(TunnelHelperInstallTest, OnlyTheFirstStartInSystemExtensionModeChecksTheHost) {
  OnLoop([&] {
    helper_->setVPNManager(nullptr);
    // Both starts run in one turn of the loop, so the second comes before the first one's check
    // can have finished. One loaded unit at the end shows that it began no check of its own.
    helper_->startTunnel();
    helper_->startTunnel();
    return 0;
  });
  // The check's clean-up sets up a profile and starts it, which checks nothing more.
  ASSERT_TRUE(Logged("We do not have a profile, setting up tunnel"));
  ASSERT_TRUE(Eventually([&] { return connection_->startOptions.size() == 1; }));
  EXPECT_EQ(manager_.LoadedUnits().size(), 1u);

  // From here the helper works without the system extension. The permission request then goes
  // straight to the tunnel set-up, and the count of loaded units stays at the 1 reached above.
  useSystemExtension_ = false;
  ClearEvents();
  std::promise<bool> answer;
  OnLoop([&] {
    helper_->initializeVPNPermission("Brevanto", std::nullopt, true, true,
                                     [&answer](bool ok, const auto&) { answer.set_value(ok); });
    return 0;
  });
  EXPECT_TRUE(answer.get_future().get());
  EXPECT_EQ(Count("Tunnel Helper proceeding with tunnel setup IS NOT USE_SYSTEM_EXTENSION"), 1u);
  EXPECT_EQ(manager_.LoadedUnits().size(), 1u);
}

}  // namespace
