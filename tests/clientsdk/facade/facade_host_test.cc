// The facade with the real tunnel host, which a test launcher starts with private folders in
// place of the service manager: the tunnel start from the application's side up to the
// engine's readiness, the snapshot request, the kill switch's "reassert", and the host's own
// facade handing reports to its helpers.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/api/api_test_client.h"
#include "clientsdk/facade/host_facade_fixture.h"

namespace brevanto_test {
namespace {

class FacadeHostTest : public HostFacadeFixture {
 protected:
  // Starts the tunnel on the API port and waits for the engine's readiness.
  void StartAndWaitReady() {
    OnLoop([this] { return facade_->startTunnel(api_port_), 0; });
    ASSERT_TRUE(Await([&] { return facade_->daemonMessagingIsReady(); })) << HostLog();
  }
};

TEST_F(FacadeHostTest, StartTunnelLeadsToTheEnginesReadiness) {
  StartAndWaitReady();
  ASSERT_EQ(launcher_->Hosts().size(), 1u);
  // The poll tick reloaded the stored profile and started it; the status reached the facade,
  // whose Connected started the socket, whose connection told of the readiness.
  const std::vector<std::string> journal = OnLoop([this] { return journal_; });
  const auto at = [&](const std::string& line) { return std::find(journal.begin(), journal.end(), line); };
  const auto connected = at(R"(post extensionStateUpdated {"ExtensionState":"Connected"})");
  const auto ready = at("post readyDaemon");
  ASSERT_NE(connected, journal.end()) << ::testing::PrintToString(journal);
  ASSERT_NE(ready, journal.end()) << ::testing::PrintToString(journal);
  EXPECT_LT(connected, ready);
  EXPECT_EQ(socket_->currentPort(), api_port_);
  EXPECT_EQ(facade_->currentExtensionState(), "Connected");

  // Down: the readiness goes, and a repeated Disconnected leaves a new one alone.
  OnLoop([this] { return facade_->stopTunnel(), 0; });
  ASSERT_TRUE(Await([&] { return !facade_->daemonMessagingIsReady(); })) << HostLog();
  EXPECT_EQ(launcher_->Hosts()[0]->WaitExit(kStopTimeout), 0);
  OnLoop([this] {
    facade_->daemonIsReady();
    facade_->tunnelStateUpdated(NEVPNStatus::disconnected);
    return 0;
  });
  EXPECT_TRUE(facade_->daemonMessagingIsReady());
}

TEST_F(FacadeHostTest, AHostStartedByHandIsAttachedToAndAgainWhenItComesBack) {
  // The application knows its API port from its launch on, and starts nothing.
  OnLoop([this] { return facade_->setApiPort(api_port_), 0; });
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    HostProcess host(HostArgs());
    ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
    ASSERT_TRUE(Await([&] { return facade_->daemonMessagingIsReady(); })) << host.Stderr();
    EXPECT_EQ(socket_->currentPort(), api_port_);
    EXPECT_FALSE(OnLoop([this] { return facade_->tunnelHostStartedHere(); }));
    kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.WaitExit(kStopTimeout), 0);
    ASSERT_TRUE(Await([&] { return !facade_->daemonMessagingIsReady(); }));
  }
  EXPECT_TRUE(launcher_->Hosts().empty());
}

TEST_F(FacadeHostTest, UpdateSendsItsCommandsAndCompletesOnce) {
  StartAndWaitReady();
  const size_t start = writes_.Size();
  std::vector<std::optional<bool>> calls;  // main loop only
  OnLoop([&] {
    facade_->update([&](std::optional<bool> updated) { calls.push_back(updated); });
    return 0;
  });
  ASSERT_TRUE(Await([&] { return OnLoop([&] { return calls.size(); }) > 0; })) << HostLog();
  std::vector<std::string> sent;
  for (const std::string& text : writes_.Since(start)) {
    // The socket's own traffic (the analytics record) is not the facade's.
    if (text.find("\"request_") != std::string::npos) sent.push_back(text);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{R"(["request_current_state",{}])", R"(["request_version_data",{}])",
                                            R"(["request_connection_settings",{}])", R"(["request_networks",{}])",
                                            R"(["request_privacy_settings"])", R"(["request_connected_server",{}])",
                                            R"(["request_feature_flags"])"}));
  // The engine's answers fill the cache; the completion came once, with true.
  ASSERT_TRUE(Await([&] { return OnLoop([&] { return facade_->state().has_value() && facade_->settings().has_value(); }); }));
  EXPECT_EQ(OnLoop([&] { return calls; }), std::vector<std::optional<bool>>{true});
}

TEST_F(FacadeHostTest, KillSwitchReassertsTheTunnel) {
  StartAndWaitReady();
  group_->setBool(Brevanto::kKillswitchKey, true);
  OnLoop([this] {
    facade_->stateDidUpdate(State::connected);
    facade_->didEnterBackground();
    return 0;
  });
  OnLoop([this] {
    facade_->stateDidUpdate(State::loggedIn);
    facade_->didEnterBackground();
    return 0;
  });
  ASSERT_TRUE(Await([&] { return OnLoop([&] { return facade_->extensionState(); }) == NEVPNStatus::reasserting; }))
      << HostLog();
  EXPECT_EQ(LogCount("Setting reasserton the extension"), 1u);
  // Active again: the greeting goes to the host, which then stops its own messaging timer.
  OnLoop([this] { return facade_->didBecomeActive(), 0; });
  ASSERT_TRUE(WaitUntil([&] { return HostLog().find("Stopping extension timer") != std::string::npos; },
                        kStartTimeout, std::chrono::milliseconds(50)))
      << HostLog();
}

// The host's own facade hands the settings and disconnect reports to its helpers.
TEST(FacadeInTheHostTest, ReportsReachTheHostsHelpers) {
  TempDir data;
  TempDir resources;
  const int port = FreeLoopbackPort();
  HostProcess host({"--api-port", std::to_string(port), "--data-dir", data.path(), "--resource-dir", resources.path(),
                    "--no-startup-connect"});
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  TestWsClient control;
  ASSERT_TRUE(ConnectWhenServing(&control, port)) << host.Stderr();
  auto logged = [&](const std::string& line) {
    return WaitUntil([&] { return host.Stderr().find(line) != std::string::npos; }, kStartTimeout,
                     std::chrono::milliseconds(50));
  };
  // The host's own client of the local API sees what the engine tells every client.
  ASSERT_TRUE(logged("The local API socket is connected")) << host.Stderr();
  ASSERT_TRUE(control.SendText(R"(["request_connection_settings",{}])"));
  EXPECT_TRUE(logged("Settings updated")) << host.Stderr();
  EXPECT_TRUE(logged("Not changing the login item (start-up connect ")) << host.Stderr();
  ASSERT_TRUE(control.SendText(
      R"(["report_external_disconnect_events",[{"sessionUUID":"s1","disconnectReason":"USERINITIATED"}]])"));
  EXPECT_TRUE(logged("Last disconnect event: USERINITIATED")) << host.Stderr();
  ASSERT_TRUE(control.SendText(R"(["exit"])"));
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0);
}

}  // namespace
}  // namespace brevanto_test
