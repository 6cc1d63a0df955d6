#ifndef TESTS_CLIENTSDK_FACADE_HOST_FACADE_FIXTURE_H_
#define TESTS_CLIENTSDK_FACADE_HOST_FACADE_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "clientsdk/facade/facade_fixture.h"
#include "clientsdk/spawning_host_launcher.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "clientsdk/vpn/vpn_profile_store.h"
#include "daemon/host_process.h"
#include "support/wait_until.h"

namespace brevanto_test {

// The facade over the real tunnel host, which the client layer's test launcher starts with
// private folders in place of the service manager. The application's profile is stored, not
// started; hosts still running at the end are stopped through the session.
class HostFacadeFixture : public FacadeFixture {
 protected:
  void SetUp() override {
    FacadeFixture::SetUp();
    socket_ = MakeSocket(writes_.Factory());
    auto launcher = std::make_unique<SpawningHostLauncher>(HostArgs());
    launcher_ = launcher.get();
    session_ = TunnelSession::create(loop_, {provider_socket_, host_group_.path()}, std::move(launcher));
    TunnelHelper::Environment env;
    env.loop = &loop_;
    env.preferences = std::make_shared<LinuxVpnProfileStore>(
        loop_, std::make_shared<foundation::DefaultsStore>(config_.path(), LinuxVpnProfileStore::kDomain));
    env.connection = session_;
    env.defaults = defaults_;
    env.center = &center_;
    env.log = [](const std::string&) {};
    helper_ = TunnelHelper::create(std::move(env));
    MakeHandler(helper_);
    MakeFacade(helper_);
    TunnelHelper::suppressStartupConnectOnce = true;
    std::promise<bool> stored;
    OnLoop([&] {
      facade_->initializeVPNPermission("Brevanto", std::nullopt, false, false,
                                       [&stored](bool ok, const auto&) { stored.set_value(ok); });
      return 0;
    });
    ASSERT_TRUE(stored.get_future().get());
  }
  void DropOnLoop() override {
    helper_.reset();
    session_.reset();
  }
  void TearDown() override {
    if (socket_) socket_->stopSocket();
    for (const std::shared_ptr<HostProcess>& host : launcher_->Hosts()) {
      if (host->Running()) {
        OnLoop([this] { return session_->stopVPNTunnel(), 0; });
        EXPECT_EQ(host->WaitExit(kStopTimeout), 0);
      }
    }
    FacadeFixture::TearDown();
    TunnelHelper::suppressStartupConnectOnce = false;
  }
  std::vector<std::string> HostArgs() const {
    return {"--api-port", std::to_string(api_port_), "--data-dir", data_.path(), "--resource-dir", resources_.path(),
            "--group-dir", host_group_.path(), "--provider-socket", provider_socket_};
  }
  // Waits for `done` while the loop's clock moves on by `step_ms` a turn, so that the
  // socket's retries and the tunnel timer's ticks come.
  template <class Done>
  bool Await(Done done, int64_t step_ms = 100, std::chrono::milliseconds timeout = kStartTimeout) {
    return WaitUntil([&] {
      if (done()) return true;
      Advance(step_ms);
      return false;
    }, timeout, std::chrono::milliseconds(20));
  }
  std::string HostLog() {
    const auto hosts = launcher_->Hosts();
    return hosts.empty() ? std::string() : hosts.back()->Stderr();
  }

  WriteLog writes_;
  TempDir config_;
  TempDir host_group_;
  TempDir data_;
  TempDir run_;
  const std::string provider_socket_ = run_.File("provider.sock");
  const int api_port_ = FreeLoopbackPort();
  SpawningHostLauncher* launcher_ = nullptr;
  std::shared_ptr<TunnelSession> session_;
  std::shared_ptr<TunnelHelper> helper_;
};

}  // namespace brevanto_test

#endif  // TESTS_CLIENTSDK_FACADE_HOST_FACADE_FIXTURE_H_
