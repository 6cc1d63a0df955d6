// The systemd launcher against a fake service manager on a private bus: the unit and mode it
// asks for, and what a refusal does to the tunnel start.
#include "clientsdk/vpn/tunnel_launcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "foundation/main_loop.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using brevanto::client::NEVPNStatus;
using brevanto_test::WaitUntil;

// A fake systemd manager on the server end of a private bus connection: StartUnit records
// its arguments and answers with a job, or refuses as polkit would.
class FakeSystemdManager {
 public:
  explicit FakeSystemdManager(bool refuse) : refuse_(refuse) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    sd_id128_t id;
    sd_id128_randomize(&id);
    sd_bus_new(&server_);
    sd_bus_set_fd(server_, pair[0], pair[0]);
    sd_bus_set_server(server_, 1, id);
    sd_bus_set_anonymous(server_, 1);
    sd_bus_add_object_vtable(server_, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                             kVtable, this);
    sd_bus_start(server_);
    sd_bus_new(&client_);
    sd_bus_set_fd(client_, pair[1], pair[1]);
    sd_bus_set_anonymous(client_, 1);
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          while (sd_bus_process(server_, nullptr) > 0) {
          }
        }
        sd_bus_wait(server_, 20'000);
      }
    });
    sd_bus_start(client_);
  }
  ~FakeSystemdManager() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(server_);
    if (client_) sd_bus_flush_close_unref(client_);
  }
  // The client end, for one start.
  sd_bus* TakeClient() {
    sd_bus* client = client_;
    client_ = nullptr;
    return client;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  static int StartUnit(sd_bus_message* call, void* self, sd_bus_error* error) {
    auto* fake = static_cast<FakeSystemdManager*>(self);
    const char *unit, *mode;
    if (sd_bus_message_read(call, "ss", &unit, &mode) < 0) return -EINVAL;
    fake->calls_.push_back(std::string(unit) + " " + mode);  // under mutex_: the server thread holds it
    if (fake->refuse_) {
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Access denied by polkit");
    }
    return sd_bus_reply_method_return(call, "o", "/org/freedesktop/systemd1/job/7");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("StartUnit", "ss", "o", &FakeSystemdManager::StartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  const bool refuse_;
  sd_bus* server_ = nullptr;
  sd_bus* client_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
    FakeSystemdManager manager(refuse);
    brevanto::client::SystemdTunnelLauncher launcher([&manager] { return manager.TakeClient(); });
    const std::optional<std::optional<std::string>> result = LaunchAndWait(launcher);
    ASSERT_TRUE(result);
    EXPECT_EQ(manager.Calls(), std::vector<std::string>{"brevanto-tunnel.service replace"});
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
  FakeSystemdManager manager(true);
  foundation::MainLoop loop;
  std::thread runner([&loop] { loop.run(); });
  brevanto_test::TempDir dir;
  auto session = brevanto::client::TunnelSession::create(
      loop, {dir.File("provider.sock"), dir.File("group")},
      std::make_unique<brevanto::client::SystemdTunnelLauncher>([&manager] { return manager.TakeClient(); }));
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
