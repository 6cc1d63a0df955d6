// The application's watch on the VPN with a recorded provider session: the facade's refresh,
// the poll tick's "[]" and the goodbye.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "client_loop_fixture.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "tunnel_helper_fakes.h"

namespace brevanto_test {
namespace {

using brevanto::client::BrevantoHandler;
using brevanto::client::TunnelHelper;

// Puts the application's handler and the VPN helper on top of a session that only records what is
// sent, then moves the fixture's time forward to see which messages the poll timer causes. Each
// test begins with a profile adopted and the session reporting connected. The session, helper and
// handler live on the loop thread, so the tests look at their state through OnLoop.
class RecordingSession : public FakeTunnelConnection, public brevanto::client::TunnelProviderSession {
 public:
  explicit RecordingSession(foundation::MainLoop& loop) : FakeTunnelConnection(loop) {}
  // Returning no error reports the message as accepted. The response handler is never called, so
  // no test here can depend on an answer.
  std::optional<PlatformError> sendProviderMessage(std::string message, ResponseHandler) override {
    sent.push_back(std::move(message));
    return std::nullopt;
  }
  std::vector<std::string> sent;  // loop thread only
};

class TunnelWatchTest : public ClientLoopFixture {
 protected:
  void SetUp() override {
    // The base goes first because the objects below are built on its loop, and TearDown calls the
    // base last for the same reason.
    ClientLoopFixture::SetUp();
    session_ = std::make_shared<RecordingSession>(loop_);
    TunnelHelper::Environment env;
    env.loop = &loop_;
    env.preferences = std::make_shared<FakeVpnPreferences>(loop_);
    env.connection = session_;
    env.defaults = defaults_;
    env.center = &center_;
    env.log = [](const std::string&) {};
    helper_ = TunnelHelper::create(std::move(env));
    socket_ = MakeSocket(probe_.Silent());
    BrevantoHandler::Environment handlerEnv;
    handlerEnv.loop = &loop_;
    handlerEnv.socket = socket_;
    handlerEnv.defaults = defaults_;
    handlerEnv.center = &center_;
    handlerEnv.role = brevanto::client::ProcessRole::application;
    // Held weakly, so the handler does not keep the helper alive and gets null once the helper is
    // gone.
    handlerEnv.tunnelHelper = [weak = std::weak_ptr<TunnelHelper>(helper_)] { return weak.lock(); };
    handler_ = BrevantoHandler::create(std::move(handlerEnv));
    // The manager is set before the session reports connected, so the status reaches a helper that
    // already has a profile.
    OnLoop([this] {
      helper_->setVPNManager(nullptr);
      session_->Notify(NEVPNStatus::connected);
      return 0;
    });
  }
  void TearDown() override {
    OnLoop([this] {
      // Users go before what they use: the handler, then the helper, then the session.
      handler_.reset();
      helper_.reset();
      session_.reset();
      return 0;
    });
    ClientLoopFixture::TearDown();
  }
  std::vector<std::string> Sent() {
    // The list has no lock, so it is copied on the loop thread that writes it.
    return OnLoop([this] { return session_->sent; });
  }

  std::shared_ptr<RecordingSession> session_;
  std::shared_ptr<TunnelHelper> helper_;
  std::shared_ptr<BrevantoHandler> handler_;
};

TEST_F(TunnelWatchTest, AStartWithoutTimerOrSocketStillRefreshesAFacadeWithoutState) {
  std::atomic<int> updates{0};
  std::optional<brevanto::client::State> facadeState;
  BrevantoHandler::FacadeHooks hooks;
  // Reads the test's variable at each call, so changing facadeState later changes what the handler
  // sees without setting the hooks again.
  hooks.state = [&facadeState] { return facadeState; };
  hooks.update = [&updates](std::function<void(std::optional<bool>)> done) {
    updates.fetch_add(1);
    // Answers within the call, so no refresh is left pending when the second start comes.
    done(true);
  };
  handler_->setFacadeHooks(hooks);
  handler_->startTunnel(false, false, 9330);
  Flush();
  // The facade had no state to give, so the start asked it for one update although both flags were
  // false.
  EXPECT_EQ(updates.load(), 1);
  EXPECT_FALSE(OnLoop([&] { return handler_->tunnelTimerRunning(); }));
  EXPECT_EQ(probe_.connects.load(), 0);
  // A facade that knows the state is left alone.
  OnLoop([&] { return facadeState = brevanto::client::State::connected, 0; });
  handler_->startTunnel(false, false, 9330);
  Flush();
  EXPECT_EQ(updates.load(), 1);
}

TEST_F(TunnelWatchTest, TheTickPollsOnlyWhileAWipeWaitsAndTheGoodbyeStopsTheTimer) {
  handler_->startTunnel(false, true, 9330);
  Flush();
  EXPECT_TRUE(OnLoop([&] { return handler_->tunnelTimerRunning(); }));
  // The timer runs, yet its ticks send nothing until setShouldPoll(true).
  Advance(BrevantoHandler::kTunnelPollIntervalMs);
  EXPECT_TRUE(Sent().empty());
  handler_->setShouldPoll(true);
  Advance(BrevantoHandler::kTunnelPollIntervalMs);
  Advance(BrevantoHandler::kTunnelPollIntervalMs);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"[]", "[]"}));
  // A second start replaces the timer: one tick per interval still.
  handler_->startTunnel(false, true, 9330);
  Flush();
  EXPECT_EQ(Sent().size(), 3u);  // the new timer's tick at once
  Advance(BrevantoHandler::kTunnelPollIntervalMs);
  // Had the first timer survived the second start, this interval would have added two messages and
  // made five.
  EXPECT_EQ(Sent().size(), 4u);

  handler_->didEnterBackground();
  Flush();
  EXPECT_EQ(Sent().back(), "goodbye");
  EXPECT_FALSE(OnLoop([&] { return handler_->tunnelTimerRunning(); }));
  Advance(BrevantoHandler::kTunnelPollIntervalMs * 3);
  // Four polls and the goodbye make five. Polling is still switched on, so the count stands still
  // only because the timer has stopped.
  EXPECT_EQ(Sent().size(), 5u);
}

}  // namespace
}  // namespace brevanto_test
