// The shell on the real client layer with the real tunnel host, which the client layer's test
// launcher starts with private folders: a link opened before the engine is ready reaches the
// engine once its messaging is up, and a quit while connected stops the host.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientsdk/facade/host_facade_fixture.h"
#include "desktop/shell/app_delegate.h"
#include "desktop/shell/facade_adapter.h"
#include "desktop/shell/headless_shell_ui.h"
#include "desktop/shell/shell_fixture.h"
#include "desktop/shell/shell_runtime.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::AppDelegate;
using brevanto::desktop::FacadeAdapter;

class ShellHostTest : public HostFacadeFixture {
 protected:
  void SetUp() override {
    HostFacadeFixture::SetUp();
    if (HasFatalFailure()) return;

    FacadeAdapter::Environment adapter;
    adapter.facade = facade_;
    adapter.tunnelHelper = helper_;
    // The engine context of this process is not the shell's to prepare in a test.
    adapter.runContainerShim = [this](int port) { shims_.push_back("run " + std::to_string(port)); };
    adapter.stopContainerShim = [this] { shims_.push_back("stop"); };
    adapter.loop = &loop_;
    adapter.center = &center_;
    timers_ = std::make_unique<brevanto::desktop::LoopShellTimers>(loop_);
    OnLoop([this, &adapter] {
      adapter_ = std::make_unique<FacadeAdapter>(std::move(adapter));
      ui_ = std::make_unique<brevanto::desktop::HeadlessShellUi>(center_, app_defaults_, log_);
      AppDelegate::Environment env;
      env.facade = adapter_.get();
      env.ui = ui_.get();
      env.webView = &web_;
      env.timers = timers_.get();
      env.log = &log_;
      env.center = &center_;
      env.defaults = app_defaults_;
      env.port = api_port_;
      env.terminate = [this] { terminatedAtMs_ = rtc::TimeMillis(); };
      delegate_ = AppDelegate::create(std::move(env));
      return 0;
    });
  }
  void DropOnLoop() override {
    delegate_.reset();
    ui_.reset();
    adapter_.reset();
    HostFacadeFixture::DropOnLoop();
  }
  // Waits for `done` while the loop's clock moves on about as fast as the wall clock, so that
  // the shell's delays keep their proportions to the host's real work.
  template <class Done>
  bool Await(Done done) {
    return HostFacadeFixture::Await(done, 20, kStartTimeout + kStopTimeout);
  }
  // Launched, with the engine ready and the tunnel connected.
  void LaunchUntilConnected() {
    OnLoop([this] { return delegate_->applicationDidFinishLaunching(), 0; });
    ASSERT_TRUE(Await([&] {
      return facade_->daemonMessagingIsReady() && OnLoop([&] { return facade_->currentExtensionState(); }) == "Connected";
    })) << HostLog() << log_.Text();
    EXPECT_EQ(OnLoop([this] { return shims_; }), std::vector<std::string>{"run " + std::to_string(api_port_)});
  }

  TempDir app_dir_;
  std::shared_ptr<foundation::DefaultsStore> app_defaults_ =
      std::make_shared<foundation::DefaultsStore>(app_dir_.path(), "standard");
  std::unique_ptr<FacadeAdapter> adapter_;
  std::unique_ptr<brevanto::desktop::LoopShellTimers> timers_;
  RecordingWebView web_;
  RecordingLog log_;
  std::unique_ptr<brevanto::desktop::HeadlessShellUi> ui_;  // main loop only
  std::shared_ptr<AppDelegate> delegate_;                    // main loop only
  std::vector<std::string> shims_;                           // main loop only
  std::atomic<int64_t> terminatedAtMs_{-1};
};

TEST_F(ShellHostTest, ALinkOpenedBeforeTheEngineIsReadyReachesTheEngine) {
  OnLoop([this] {
    return delegate_->openUrls({"brevanto://app/V2.0/activationCheck?code=0000"}, true), 0;
  });
  EXPECT_EQ(log_.Count("Daemon not ready; holding 1 url scheme message(s)"), 1u) << log_.Text();
  LaunchUntilConnected();
  // The engine's handler of "handle_url_scheme" logs this line first.
  ASSERT_TRUE(Await([&] { return HostLog().find("URL Scheme parsing url") != std::string::npos; }))
      << HostLog() << log_.Text();
  EXPECT_EQ(log_.Count("Sending url scheme message for brevanto://app"), 1u) << log_.Text();
  // Off the loop the adapter answers with its copy of the facade's state.
  ASSERT_TRUE(Await([&] { return adapter_->state().has_value(); }));
  EXPECT_EQ(adapter_->state(), OnLoop([this] { return facade_->state(); }));
  EXPECT_EQ(OnLoop([this] { return delegate_->urlScheme().pendingCount(); }), 0u);
}

TEST_F(ShellHostTest, AQuitWhileConnectedStopsTheHostAndEndsTheApplication) {
  LaunchUntilConnected();
  const int64_t quitAt = OnLoop([this] {
    delegate_->requestQuit();
    return rtc::TimeMillis();
  });
  EXPECT_EQ(log_.Count("Quit requested with extension state Connected; holding until the tunnel is down"), 1u)
      << log_.Text();
  ASSERT_TRUE(Await([&] { return terminatedAtMs_.load() >= 0; })) << HostLog() << log_.Text();
  // The provider-age hold (at most 5.0 s), then the stop and its 6.0-s time-out, then the
  // grace: the application ends within 11.5 s of its own clock.
  EXPECT_LE(terminatedAtMs_.load() - quitAt, 11500) << log_.Text();
  EXPECT_EQ(log_.Count("Quit hold complete; terminating"), 1u);
  OnLoop([this] { return delegate_->applicationWillTerminate(), 0; });
  ASSERT_EQ(launcher_->Hosts().size(), 1u);
  EXPECT_EQ(launcher_->Hosts()[0]->WaitExit(kStopTimeout), 0) << HostLog();
  EXPECT_EQ(OnLoop([this] { return shims_; }),
            (std::vector<std::string>{"run " + std::to_string(api_port_), "stop"}));
}

}  // namespace
}  // namespace brevanto_test
