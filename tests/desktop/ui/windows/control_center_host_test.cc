// The control center's local log request against a real tunnel host, started by the profile
// manager through the client layer's test launcher: the host's reply reaches the support
// bundle's builder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "app/api/api_test_client.h"
#include "clientsdk/spawning_host_launcher.h"
#include "clientsdk/tunnel_helper_fakes.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "desktop/ui/glib_main_loop.h"
#include "desktop/ui/windows/windows_fixture.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"

namespace brevanto_test {
namespace {

constexpr auto kHostTimeout = std::chrono::seconds(90);

class ControlCenterHostTest : public WindowsTest {
 protected:
  void TearDown() override {
    windows_.reset();
    helper_.reset();
    // Jobs still queued on the loop may hold the session; its poller ends with it.
    std::weak_ptr<brevanto::client::TunnelSession> session = session_;
    session_.reset();
    if (loop_) {
      EXPECT_TRUE(PumpUntil([&] { return session.expired(); }));
    }
    source_.reset();
    loop_.reset();
    WindowsTest::TearDown();
  }

  std::unique_ptr<foundation::MainLoop> loop_;
  std::unique_ptr<brevanto::desktop::GLibMainLoopSource> source_;
  std::shared_ptr<brevanto::client::TunnelSession> session_;
  std::shared_ptr<brevanto::client::TunnelHelper> helper_;
};

TEST_F(ControlCenterHostTest, TheHostsLogReplyReachesTheBundleBuilder) {
  using brevanto::client::NEVPNStatus;
  using brevanto::client::TunnelHelper;
  // The client loop runs on the GTK thread, as in the application.
  loop_ = std::make_unique<foundation::MainLoop>();
  source_ = std::make_unique<brevanto::desktop::GLibMainLoopSource>(*loop_);
  ASSERT_TRUE(source_->attached());

  TempDir group;
  TempDir data;
  TempDir resources;
  TempDir run;
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  auto launcher = std::make_unique<SpawningHostLauncher>(std::vector<std::string>{
      "--api-port", std::to_string(port), "--data-dir", data.path(), "--resource-dir", resources.path(),
      "--group-dir", group.path(), "--provider-socket", run.File("provider.sock"), "--no-startup-connect"});
  SpawningHostLauncher* hosts = launcher.get();
  session_ = brevanto::client::TunnelSession::create(*loop_, {run.File("provider.sock"), group.path()},
                                                     std::move(launcher));
  auto preferences = std::make_shared<FakeVpnPreferences>(*loop_);
  preferences->Add("p1", std::string("Brevanto"));
  auto client_defaults = std::make_shared<foundation::DefaultsStore>(dir_->path(), "client");
  client_defaults->setString(TunnelHelper::kProfileDescriptionKey, "Brevanto");
  TunnelHelper::Environment env;
  env.loop = loop_.get();
  env.preferences = preferences;
  env.connection = session_;
  env.defaults = client_defaults;
  env.center = &foundation::NotificationCenter::Default();
  env.parseEvents = [](std::string) {};
  env.deliverEvent = [](const char*) { return -1; };
  helper_ = TunnelHelper::create(std::move(env));
  // The facade's provider message goes to the profile manager, as the facade's own does.
  facade_.forward = [helper = std::weak_ptr<TunnelHelper>(helper_)](const std::string& message) {
    if (std::shared_ptr<TunnelHelper> live = helper.lock()) live->sendMessageToExtension(message);
  };

  Build();
  windows_->showPopover();

  std::optional<bool> set_up;
  helper_->initializeVPNPermission("Brevanto", std::nullopt, true, false,
                                   [&set_up](bool ok, const auto&) { set_up = ok; });
  ASSERT_TRUE(PumpUntil([&] { return set_up.has_value(); }, kHostTimeout));
  ASSERT_TRUE(*set_up);
  ASSERT_TRUE(PumpUntil([&] { return !hosts->Hosts().empty(); }, kHostTimeout));
  std::shared_ptr<HostProcess> host = hosts->Hosts().front();
  ASSERT_TRUE(PumpUntil([&] { return host->Stdout().find("daemonReady") != std::string::npos; }, kHostTimeout))
      << host->Stderr();
  ASSERT_TRUE(PumpUntil([&] {
    return helper_->targetConnection() && helper_->targetConnection()->status() == NEVPNStatus::connected;
  }, kHostTimeout)) << host->Stderr();

  // The page's "save logs" (no address) asks the host for its logs.
  windows_->contentController().sendLogsToExtension("", "");
  ASSERT_TRUE(PumpUntil([&] { return !extension_logs_.empty(); }, kHostTimeout)) << host->Stderr();
  ASSERT_EQ(extension_logs_.size(), 1u);
  EXPECT_EQ(extension_logs_[0].first, windows_->popoverWindow());
  // The reply's logs: the host's archive document in base64.
  const std::string& logs = extension_logs_[0].second;
  ASSERT_FALSE(logs.empty());
  gsize length = 0;
  guchar* decoded = g_base64_decode(logs.c_str(), &length);
  EXPECT_GT(length, 0u);
  g_free(decoded);
  EXPECT_EQ(windows_->logReplies().pending(), 0u);

  helper_->targetConnection()->stopVPNTunnel();
  EXPECT_TRUE(PumpUntil([&] { return !host->Running(); }, kHostTimeout)) << host->Stderr();
}

}  // namespace
}  // namespace brevanto_test
