// The systemd launcher against a fake service manager on a private bus: the unit and mode it
// asks for, and what a refusal does to the tunnel start.
#include "clientsdk/vpn/tunnel_launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "clientsdk/fake_systemd_manager.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "foundation/main_loop.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using brevanto::client::NEVPNStatus;
using brevanto_test::WaitUntil;

using brevanto_test::FakeSystemdManager;

// A manager that refuses every start as polkit would, or none.
void RefuseIf(FakeSystemdManager& manager, bool refuse) {
  if (refuse) manager.Refuse("org.freedesktop.DBus.Error.AccessDenied", "Access denied by polkit");
}

// Launches once and waits for the answer: nullopt when it did not come.
std::optional<std::optional<std::string>> LaunchAndWait(brevanto::client::SystemdTunnelLauncher& launcher) {
  // Shared with the answer, which may come after a failed wait.
  struct Answer {
    std::mutex mutex;
    std::optional<std::optional<std::string>> result;
  };
  auto answer = std::make_shared<Answer>();
  launcher.launch([answer](const std::optional<std::string>& error) {
    std::lock_guard<std::mutex> lock(answer->mutex);
    answer->result = error;
  });
  WaitUntil([&] {
    std::lock_guard<std::mutex> lock(answer->mutex);
    return answer->result.has_value();
  });
  std::lock_guard<std::mutex> lock(answer->mutex);
  return answer->result;
}

TEST(SystemdTunnelLauncherTest, StartsTheTunnelUnitReplacingAndReportsARefusal) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    FakeSystemdManager manager;
    RefuseIf(manager, refuse);
    brevanto::client::SystemdTunnelLauncher launcher([&manager] { return manager.OpenClient(); });
    const std::optional<std::optional<std::string>> result = LaunchAndWait(launcher);
    ASSERT_TRUE(result);
    EXPECT_EQ(manager.StartedUnits(), std::vector<std::string>{"brevanto-tunnel.service replace"});
    EXPECT_EQ(*result, refuse ? std::optional<std::string>("Access denied by polkit") : std::nullopt);
  }
}

TEST(SystemdTunnelLauncherTest, NoBusIsARefusal) {
  brevanto::client::SystemdTunnelLauncher launcher([] { return static_cast<sd_bus*>(nullptr); });
  const std::optional<std::optional<std::string>> result = LaunchAndWait(launcher);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::optional<std::string>("no system bus"));
}

// A refused start is logged by the profile manager and leaves the tunnel disconnected.
TEST(SystemdTunnelLauncherTest, ARefusedStartIsLoggedAndTheTunnelStaysDisconnected) {
  FakeSystemdManager manager;
  RefuseIf(manager, true);
  foundation::MainLoop loop;
  std::thread runner([&loop] { loop.run(); });
  brevanto_test::TempDir dir;
  auto session = brevanto::client::TunnelSession::create(
      loop, {dir.File("provider.sock"), dir.File("group")},
      std::make_unique<brevanto::client::SystemdTunnelLauncher>([&manager] { return manager.OpenClient(); }));
  std::mutex mutex;
  std::vector<std::string> log;
  brevanto::client::TunnelHelper::Environment env;
  env.loop = &loop;
  env.connection = session;
  env.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(line);
  };
  std::shared_ptr<brevanto::client::TunnelHelper> helper = brevanto::client::TunnelHelper::create(std::move(env));
  std::vector<NEVPNStatus> seen;
  loop.post([&] {
    helper->setVPNManager(nullptr);
    session->addObserver([&] { seen.push_back(session->status()); });
    helper->startTunnel();
  });
  const std::string expected = "Error starting tunnel: Access denied by polkit (Brevanto tunnel start error 1)";
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(log.begin(), log.end(), expected) != log.end();
  }));
  std::promise<std::vector<NEVPNStatus>> statuses;
  loop.post([&] {
    statuses.set_value(seen);
    helper.reset();
    session.reset();
  });
  EXPECT_EQ(statuses.get_future().get(), (std::vector<NEVPNStatus>{NEVPNStatus::disconnected, NEVPNStatus::connecting, NEVPNStatus::disconnected}));
  loop.quit();
  runner.join();
}

}  // namespace
