// The application's watch on the VPN: the half-second poll timer that reloads the profiles
// while the tunnel is down, the greeting when the tunnel comes up, and the recovery when the
// application becomes active without a known engine state.
#include <string>
#include <utility>

#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

namespace brevanto::client {
namespace {

constexpr char kHello[] = "hello";
constexpr char kGoodbye[] = "goodbye";
constexpr char kPoll[] = "[]";
constexpr char kWatchStateRequest[] = "request_current_state";

void WatchLog(const std::string& line) { foundation::SystemLog::write(line); }

std::string FlagText(std::optional<bool> flag) {
  if (!flag) return "nil";
  return *flag ? "true" : "false";
}

// The status of the profile in use; invalid while there is none.
NEVPNStatus TargetStatus(TunnelHelper& helper) {
  const std::shared_ptr<TunnelConnection> connection = helper.targetConnection();
  return connection ? connection->status() : NEVPNStatus::invalid;
}

}  // namespace

void BrevantoHandler::ObserveApplication() {
  std::weak_ptr<BrevantoHandler> weak = weak_from_this();
  applicationObservers_.push_back(
      center_.AddObserver(kApplicationWillBecomeActive, [weak](const std::string&, const std::string&) {
        if (const std::shared_ptr<BrevantoHandler> handler = weak.lock()) handler->didBecomeActive();
      }));
  applicationObservers_.push_back(
      center_.AddObserver(TunnelHelper::kProfileDidFailNotification, [weak](const std::string&, const std::string&) {
        if (const std::shared_ptr<BrevantoHandler> handler = weak.lock()) handler->stopTunnelTimer();
      }));
}

std::shared_ptr<TunnelHelper> BrevantoHandler::Helper() {
  if (!tunnelHelper_) tunnelHelper_ = makeTunnelHelper_ ? makeTunnelHelper_() : TunnelHelper::sharedInstance();
  return tunnelHelper_;
}

void BrevantoHandler::setFacadeHooks(FacadeHooks hooks) {
  onLoop([hooks = std::move(hooks)](BrevantoHandler& handler) { handler.facade_ = hooks; });
}

bool BrevantoHandler::tunnelTimerRunning() const { return tunnelTimer_ && tunnelTimer_->isValid(); }

void BrevantoHandler::startTunnel(bool startMessaging, bool startTimer, int port) {
  onLoop([startMessaging, startTimer, port](BrevantoHandler& handler) {
    if (startTimer) {
      if (handler.tunnelTimer_) handler.tunnelTimer_->invalidate();
      std::weak_ptr<BrevantoHandler> weak = handler.weak_from_this();
      handler.tunnelTimer_ = handler.loop_.scheduledTimer(kTunnelPollIntervalMs, [weak] {
        if (const std::shared_ptr<BrevantoHandler> alive = weak.lock()) alive->sendMessage();
      });
      handler.sendMessage();
    }
    if (startMessaging) handler.socket_->startSocket(port);
    const FacadeHooks& facade = handler.facade_;
    if (facade.state && !facade.state() && facade.update) {
      facade.update([weak = handler.weak_from_this()](std::optional<bool> updated) {
        std::string state = "nil";
        if (const std::shared_ptr<BrevantoHandler> alive = weak.lock()) {
          if (alive->facade_.state) {
            if (const std::optional<State> known = alive->facade_.state()) {
              state = std::to_string(static_cast<int64_t>(*known));
            }
          }
        }
        WatchLog("did become active updated " + FlagText(updated) + " " + state);
      });
    }
  });
}

void BrevantoHandler::sendMessage() {
  if (shouldPoll()) Helper()->sendMessageToExtension(kPoll);
  checkTunnel();
}

void BrevantoHandler::checkTunnel() {
  const std::shared_ptr<TunnelHelper> helper = Helper();
  const NEVPNStatus status = TargetStatus(*helper);
  if (status != NEVPNStatus::invalid && status != NEVPNStatus::disconnecting &&
      status != NEVPNStatus::disconnected) {
    return;
  }
  if (tunnelTimerRunning()) helper->reloadManagers();
}

void BrevantoHandler::stopTunnel() {
  onLoop([](BrevantoHandler& handler) {
    if (handler.tunnelTimer_) handler.tunnelTimer_->invalidate();
    handler.tunnelTimer_.reset();
    if (const std::shared_ptr<TunnelConnection> connection = handler.Helper()->targetConnection()) {
      connection->stopVPNTunnel();
    }
  });
}

void BrevantoHandler::stopTunnelTimer() {
  onLoop([](BrevantoHandler& handler) {
    if (handler.tunnelTimer_) handler.tunnelTimer_->invalidate();
    handler.tunnelTimer_.reset();
  });
}

void BrevantoHandler::didBecomeActive() {
  onLoop([](BrevantoHandler& handler) {
    if (handler.facade_.markUIStarted) handler.facade_.markUIStarted();
    const std::shared_ptr<TunnelHelper> helper = handler.Helper();
    helper->hasVPNPermission([weak = handler.weak_from_this()](bool granted, const std::optional<PlatformError>&) {
      const std::shared_ptr<BrevantoHandler> alive = weak.lock();
      if (!alive) return;
      if (!granted) {
        WatchLog("didBecomeActive: no VPN permission/config \u2014 skipping extension recovery restart");
        return;
      }
      const std::shared_ptr<TunnelHelper> helper = alive->Helper();
      helper->reloadManagers();
      alive->SubscribeToVpnStatus();
      helper->sendMessageToExtension(kHello);
      alive->StateWait(0);
    });
  });
}

void BrevantoHandler::StateWait(int attempt) {
  if (currentState() != State::unknown) return;
  if (attempt >= kStateWaitAttempts) {
    WatchLog("Maximum retry attempts to get state have been reached. Restarting tunnel");
    startTunnel(false, true, socket_->currentPort());
    return;
  }
  if (const std::optional<std::string> request = commandJSON(kWatchStateRequest, Json::Value(Json::objectValue))) {
    socket_->sendCommand(*request);
  }
  loop_.postDelayed(kStateWaitIntervalMs, [weak = weak_from_this(), attempt] {
    if (const std::shared_ptr<BrevantoHandler> handler = weak.lock()) handler->StateWait(attempt + 1);
  });
}

void BrevantoHandler::SubscribeToVpnStatus() {
  // Subscribing again replaces the subscription: each status change is handled once.
  UnsubscribeFromVpnStatus();
  const std::shared_ptr<TunnelConnection> connection = Helper()->connection();
  if (!connection) return;
  vpnStatusObserver_ = connection->addObserver([weak = weak_from_this()] {
    if (const std::shared_ptr<BrevantoHandler> handler = weak.lock()) handler->tunnelStateUpdated();
  });
}

void BrevantoHandler::UnsubscribeFromVpnStatus() {
  if (!vpnStatusObserver_) return;
  if (const std::shared_ptr<TunnelConnection> connection = Helper()->connection()) {
    connection->removeObserver(*vpnStatusObserver_);
  }
  vpnStatusObserver_.reset();
}

void BrevantoHandler::tunnelStateUpdated() {
  onLoop([](BrevantoHandler& handler) {
    // A delivery queued before the unsubscription finds none.
    if (!handler.vpnStatusObserver_) return;
    const std::shared_ptr<TunnelHelper> helper = handler.Helper();
    const NEVPNStatus status = TargetStatus(*helper);
    if (status != NEVPNStatus::connected) return;
    WatchLog("Sending Hello with VPN status change, current state of tunnel " + statusDescription(status));
    helper->sendMessageToExtension(kHello);
    handler.UnsubscribeFromVpnStatus();
    handler.startTunnel(false, true, handler.socket_->currentPort());
  });
}

void BrevantoHandler::didEnterBackground() {
  onLoop([](BrevantoHandler& handler) {
    WatchLog("Sending goodbye");
    handler.Helper()->sendMessageToExtension(kGoodbye);
    if (handler.tunnelTimer_) handler.tunnelTimer_->invalidate();
    handler.tunnelTimer_.reset();
  });
}

}  // namespace brevanto::client
