/*
 * Steers the desktop application from launch to quit. Launch registers the observers, starts a
 * launch hold that delays the popover until the page has a daemon state, and asks for the VPN
 * permission; a granted permission leads to the web page and then the tunnel. Notifications and
 * timers drive the rest, and a quit hold keeps the process alive until the tunnel is down or a
 * time limit passes. Delayed steps check the quit flag, a generation number or a cancel flag, so a
 * step overtaken by a newer start or a quit lapses. Callbacks mostly hold the delegate weakly.
 */
#include "desktop/shell/app_delegate.h"

#include <json/reader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "desktop/shell/shell_facade.h"
#include "desktop/shell/shell_services.h"
#include "desktop/shell/shell_ui.h"
#include "desktop/ui/notification_names.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"

namespace brevanto::desktop {
namespace {

constexpr char kLaunchHoldPrefix[] = "[LAUNCH-HOLD] ";
constexpr char kForeignHostLine[] = "Not stopping the tunnel host: this application did not start it";
constexpr char kStatusChangedNotification[] = "stateDidUpdate";

std::string Fixed1(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

std::string SecondsSince1970() {
  char text[64];
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::snprintf(text, sizeof(text), "%f", now);
  return text;
}

// Rounds to the nearest millisecond by adding a half before the cut, so 2.5 s gives 2500 and
// 0.0006 s gives 1. This holds for durations of zero or more, the kind passed here.
int64_t Ms(double seconds) { return static_cast<int64_t>(seconds * 1000.0 + 0.5); }

// The notification's object as a JSON object; null for anything else.
Json::Value ObjectOf(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject()) {
    return Json::Value();
  }
  return value;
}

// Keeps a missing or ill-typed member apart from false, so a handler can ignore a malformed
// notification instead of acting as if the switch were off.
std::optional<bool> BoolMember(const std::string& object, const char* key) {
  const Json::Value value = ObjectOf(object);
  if (!value.isObject() || !value.isMember(key) || !value[key].isBool()) return std::nullopt;
  return value[key].asBool();
}

// A link's text without its query and fragment, which may carry credentials or a token.
std::string WithoutQuery(const std::string& text) { return text.substr(0, text.find_first_of("?#")); }

// Every other text, an unfamiliar one included, counts as a tunnel that may still be up, so
// quitting waits for it rather than ending too early.
bool IsDown(const std::string& extensionState) {
  return extensionState == "Disconnected" || extensionState == "Invalid";
}

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(Environment environment) {
  std::shared_ptr<AppDelegate> delegate(new AppDelegate(std::move(environment)));
  // The user interface is attached only once a shared_ptr owns the delegate: methods it may call
  // use weak_from_this, which is empty before that.
  delegate->ui_.attach(delegate.get());
  return delegate;
}

// The reference members are bound through env_, so its facade, ui, log and center must be set and
// must outlive the delegate.
AppDelegate::AppDelegate(Environment environment)
    : env_(std::move(environment)),
      facade_(*env_.facade),
      ui_(*env_.ui),
      log_(*env_.log),
      url_scheme_(*env_.facade, *env_.center, *env_.log) {}

AppDelegate::~AppDelegate() {
  for (uint64_t token : observers_) env_.center->RemoveObserver(token);
  if (quit_hold_observer_) env_.center->RemoveObserver(*quit_hold_observer_);
  if (launch_hold_observer_) env_.center->RemoveObserver(*launch_hold_observer_);
}

// ---- Timers.

void AppDelegate::after(int64_t delayMs, std::function<void(AppDelegate&)> job) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The weak pointer keeps a waiting timer from prolonging the delegate's life; if the delegate is
  // gone when the timer fires, the job is dropped.
  env_.timers->after(delayMs, [weak, job = std::move(job)] {
    if (std::shared_ptr<AppDelegate> self = weak.lock()) job(*self);
  });
}

// Returns a flag shared with the timer's callback. The timer itself is not withdrawn: after cancel
// it still fires, finds the flag set and does nothing.
AppDelegate::Work AppDelegate::afterCancellable(int64_t delayMs, std::function<void(AppDelegate&)> job) {
  Work work = std::make_shared<WorkItem>();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  env_.timers->after(delayMs, [weak, work, job = std::move(job)] {
    if (work->cancelled) return;
    if (std::shared_ptr<AppDelegate> self = weak.lock()) job(*self);
  });
  return work;
}

void AppDelegate::cancel(Work& work) {
  if (work) work->cancelled = true;
  // Clearing the caller's handle makes a second cancel harmless, and the callback still holds its
  // own reference to the flag.
  work.reset();
}

// ---- Helpers.

bool AppDelegate::isDetached() const {
  return env_.defaults && env_.defaults->getBool(kIsDetachedKey).value_or(false);
}

int64_t AppDelegate::numberOfAppLaunches() const {
  return env_.defaults ? env_.defaults->getInt64(kNumberOfAppLaunchesKey).value_or(0) : 0;
}

std::string AppDelegate::stateDescription() const {
  const std::optional<client::State> state = facade_.state();
  return state ? std::to_string(static_cast<int64_t>(*state)) : std::string("nil");
}

std::string AppDelegate::statusImage() const {
  const std::optional<client::State> state = facade_.state();
  return state && *state == client::State::connected ? ShellUi::kStatusEnabled : ShellUi::kStatusDisabled;
}

bool AppDelegate::signInInProgress() const {
  return user_is_authenticating_ || (env_.signInIsAuthenticating && env_.signInIsAuthenticating());
}

// ---- Launch.

void AppDelegate::applicationDidFinishLaunching() {
  facade_.setUseSystemExtension(true);
  // A tunnel host that runs already (or comes back later) is attached to on this port, also
  // when this run never starts one.
  facade_.setApiPort(env_.port);
  if (env_.startServices) env_.startServices();
  log_.log("Inside redirectLogToDocuments!");
  if (env_.redirectLog) env_.redirectLog();
  facade_.setSessionRespondsToLifeCycleEvents(false);
  facade_.setWaitUntilConnected(true);
  log_.lifeCycle("Brevanto launched! " + SecondsSince1970());
  ui_.setStatusItemVisible(true);
  ui_.setStatusImage(statusImage());
  // The observers are in place before event updates are enabled and the engine is started, so an
  // early ready or state notification is not missed.
  registerObservers();
  facade_.enableEventUpdates(true);
  startLaunchHold();
  if (isDetached()) {
    ui_.setFloating(true);
    ui_.detachWindow(false);
    facade_.setSuppressSocketLifecycle(false);
    // The launch hold asks for the pending detached window when it ends; this timer asks once more
    // after ten seconds in case that has not happened.
    after(10000, [](AppDelegate& self) { self.ui_.presentPendingDetachedWindow("safety timeout"); });
  }
  startBrevantoService();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Counting a launch needs its own permission request, because startBrevantoService may return
  // early without asking, and it can run many times in one launch.
  facade_.reportVpnPermissionResult([weak](bool granted) {
    if (std::shared_ptr<AppDelegate> self = weak.lock()) self->countAppLaunch(granted);
  });
}

void AppDelegate::registerObservers() {
  foundation::NotificationCenter& center = *env_.center;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Wraps each handler so that it runs only while the delegate lives, and keeps the token so that
  // the destructor can remove the registration.
  const auto observe = [&](const char* name, std::function<void(AppDelegate&, const std::string&)> handler) {
    observers_.push_back(center.AddObserver(name, [weak, handler](const std::string&, const std::string& object) {
      if (std::shared_ptr<AppDelegate> self = weak.lock()) handler(*self, object);
    }));
  };
  observe(notification::kDetachWindow, [](AppDelegate& self, const std::string&) { self.ui_.detachWindow(true); });
  observe(notification::kGetNews, [](AppDelegate& self, const std::string&) { self.getNewsAndEvents(); });
  observe(notification::kReadyDaemon, [](AppDelegate& self, const std::string&) { self.daemonReady(); });
  observe(notification::kClosePopover, [](AppDelegate& self, const std::string&) { self.closePopover(); });
  observe(notification::kKeepPopoverOpen, [](AppDelegate& self, const std::string& object) {
    if (std::optional<bool> keep = BoolMember(object, "keepPopoverOpen")) self.ui_.setKeepPopoverOpen(*keep);
  });
  observe(notification::kShowPopover, [](AppDelegate& self, const std::string&) { self.showPopover(); });
  observe(notification::kSetWindowLocation, [](AppDelegate& self, const std::string& object) {
    if (std::optional<bool> floating = BoolMember(object, "isFloating")) self.ui_.setWindowLocation(*floating);
  });
  observe(notification::kWebviewIsReady, [](AppDelegate& self, const std::string&) { self.checkForStartupPermissions(); });
  observe(notification::kSettingsCleared, [](AppDelegate& self, const std::string&) { self.settingsCleared(); });
  observe(kStatusChangedNotification, [](AppDelegate& self, const std::string&) { self.updateStatusButton(); });
  observe(notification::kIsAuthenticating,
          [](AppDelegate& self, const std::string& object) { self.handleAuthenticationNotification(object); });
  observe(notification::kApplicationDidBecomeActive,
          [](AppDelegate& self, const std::string&) { self.applicationDidBecomeActive(); });
}

void AppDelegate::updateStatusButton() { ui_.setStatusImage(statusImage()); }

// ---- Engine start.

void AppDelegate::startBrevantoService() {
  if (quit_hold_active_) return;
  if (is_starting_) {
    log_.log("Brevanto service start already in progress, ignoring request");
    return;
  }
  // The flag is used up by one start. It skips the extension check below, which would otherwise
  // refuse the restart while the old tunnel still reports Connected.
  if (force_service_restart_) {
    force_service_restart_ = false;
    log_.log("Forcing service restart after clear settings");
  } else {
    const std::string extension = facade_.currentExtensionState();
    if (extension == "Connected" || extension == "Connecting") {
      const std::optional<client::State> state = facade_.state();
      // A connected extension whose engine state is unknown is started anyway. With a known state,
      // or with none at all, the start is skipped.
      if (!(state && *state == client::State::unknown)) {
        log_.log("Skipping service start: extension state=" + extension + ", brevanto state=" + stateDescription());
        return;
      }
    }
  }
  is_starting_ = true;
  // Each start gets a number that its callbacks carry along. If start 3 is waiting for its
  // permission answer and a quit raises the number to 4, the late answer no longer matches and is
  // ignored.
  const int64_t generation = ++service_start_generation_;
  log_.log("Webview uses system extension!");
  facade_.setUseSystemExtension(true);
  log_.log("Starting Brevanto services ...");
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  facade_.reportVpnPermissionResult([weak, generation](bool granted) {
    if (std::shared_ptr<AppDelegate> self = weak.lock()) self->handleVpnPermissionResult(granted, generation);
  });
}

void AppDelegate::handleVpnPermissionResult(bool hasPermission, int64_t generation) {
  if (quit_hold_active_ || service_start_generation_ != generation) return;
  // The start lock stays closed for one second after the answer, which absorbs repeated requests
  // from activation or the popover. The generation check keeps an old timer from opening the lock
  // of a newer start.
  after(1000, [generation](AppDelegate& self) {
    if (self.service_start_generation_ != generation) return;
    self.is_starting_ = false;
    self.log_.log("Brevanto service start lock released");
  });
  has_vpn_permission_ = hasPermission;
  if (hasPermission) {
    startLaunchHold();
    loadWebviewOnce();
    // The daemon follows 200 ms after the page load is requested. A quit or a newer start can come
    // in between, so restartDaemon checks both conditions again.
    after(200, [generation](AppDelegate& self) { self.restartDaemon(generation); });
    return;
  }
  loadWebviewOnce();
  // No daemon state will come from this start without permission, so the hold ends now instead of
  // running to its timeout, and a deferred popover request can show the intro.
  endLaunchHold("no VPN permission - intro");
  Json::Value data(Json::objectValue);
  data["active"] = false;
  env_.webView->sendMessage("setVpnPermissionRequestPending", data, false);
}

void AppDelegate::restartDaemon(int64_t generation) {
  if (quit_hold_active_ || service_start_generation_ != generation) return;
  log_.logCrumb("Restarting daemon " + stateDescription() + " " + facade_.currentExtensionState());
  facade_.runContainerShim(env_.port);
  facade_.startTunnel(env_.port);
}

void AppDelegate::loadWebviewOnce() {
  // Later starts and permission answers pass through here too; the flag keeps them from loading
  // the page again. Deliberate reloads go through reloadWebview instead.
  if (has_loaded_webview_) return;
  has_loaded_webview_ = true;
  env_.webView->loadWebview();
}

// Repeats every four seconds until the vendor local settings have arrived, asking the facade for
// fresh data on each pass. Once they are there, the popover opens by itself one time and the
// repetition ends.
void AppDelegate::daemonReady() {
  if (quit_hold_active_) return;
  log_.logCrumb("Daemon ready");
  if (numberOfAppLaunches() == 0) facade_.connectAuto("auto");
  // Read before the refresh below, so settings that this refresh brings in are noticed on the next
  // pass. If they are missing at first and arrive after one second, the popover opens at four
  // seconds.
  const bool hasVendorSettings = env_.hasSetVendorLocalSettings && env_.hasSetVendorLocalSettings();
  facade_.refreshVendorLocalSettings();
  facade_.refreshState();
  facade_.refreshAccounting();
  if (hasVendorSettings) {
    if (!ui_has_auto_launched_) {
      ui_has_auto_launched_ = true;
      showPopover();
    }
    return;
  }
  after(4000, [](AppDelegate& self) { self.daemonReady(); });
}

void AppDelegate::settingsCleared() {
  after(0, [](AppDelegate& self) {
    self.log_.logCrumb("==== Settings cleared");
    self.ui_.setFloating(false);
    if (self.env_.defaults) self.env_.defaults->setBool(kIsDetachedKey, false);
    self.ui_has_auto_launched_ = false;
    self.ui_.forceCloseFloatingWindow();
    // Opening the lock and forcing the restart belong together: the start one second later would
    // otherwise be refused by a start still in progress or by an extension that reports Connected.
    self.is_starting_ = false;
    self.force_service_restart_ = true;
    self.env_.webView->reloadWebview(false);
    self.env_.center->Post(notification::kShowPopover);
    self.after(1000, [](AppDelegate& again) { again.startBrevantoService(); });
  });
}

void AppDelegate::applicationDidBecomeActive() {
  log_.lifeCycle("Brevanto applicationDidBecomeActive! " + SecondsSince1970());
  // Without a callback to ask, the log redirection counts as intact and is not repeated.
  if (!(env_.logRedirectIntact ? env_.logRedirectIntact() : true)) {
    log_.log("Inside redirectLogToDocuments!");
    if (env_.redirectLog) env_.redirectLog();
  }
  startBrevantoService();
  if (!isDetached()) env_.center->Post(notification::kOnShow);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  facade_.reportVpnPermissionResult([weak](bool granted) {
    if (std::shared_ptr<AppDelegate> self = weak.lock()) self->watchReachability(granted);
  });
}

void AppDelegate::countAppLaunch(bool hasPermission) {
  if (!env_.defaults) return;
  // Counts only an unbroken run of launches with permission: a count of 1 becomes 2 when granted,
  // and any count falls back to 0 when not. Without a permission daemonReady therefore sees 0, its
  // condition for the automatic connect.
  env_.defaults->setInt64(kNumberOfAppLaunchesKey, hasPermission ? numberOfAppLaunches() + 1 : 0);
}

void AppDelegate::checkForStartupPermissions() {
  const int64_t launches = numberOfAppLaunches();
  log_.logCrumb("Number of app launches " + std::to_string(launches));
  // Exactly the second counted launch qualifies, and only once. The flag is stored before the
  // message is sent, so a page that reports ready again during that launch does not get the popup
  // twice.
  if (launches != 2 || !env_.defaults || env_.defaults->getBool(kShowConnectStartupPopupKey).value_or(false)) return;
  env_.defaults->setBool(kShowConnectStartupPopupKey, true);
  env_.webView->sendMessage("showConnectStartupPopup", Json::Value(), false);
}

void AppDelegate::getNewsAndEvents() {
  if (!env_.canPullNews || !env_.pullNews || !env_.canPullNews()) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  env_.pullNews(20.0, [weak](std::optional<std::string> error) {
    std::shared_ptr<AppDelegate> self = weak.lock();
    if (!self) return;
    if (error) {
      self->log_.logCrumb("Error getting news events " + *error);
    } else {
      self->env_.webView->sendNewsAndEvents();
    }
  });
  // The previous timer is cancelled first, so requests from notifications and from the timer do
  // not build up parallel chains.
  cancel(news_timer_);
  // The gate is asked a second time after the pull was started. If it refuses now, no timer is set
  // and the chain rests until the next news notification.
  if (!env_.canPullNews()) return;
  const bool testSuite = env_.defaults && env_.defaults->getBool(kUseMessagingTestSuiteKey).value_or(false);
  // The delay is in milliseconds: 900 s is 15 minutes for the test suite, and 21600 s is 6 hours
  // otherwise.
  news_timer_ = afterCancellable(testSuite ? 900 * 1000 : 21600 * 1000, [](AppDelegate& self) {
    self.news_timer_.reset();
    self.log_.logCrumb("Getting news from newsEventsTimer");
    self.getNewsAndEvents();
  });
}

void AppDelegate::sendUiMessageOnMain(const std::string& type, const Json::Value& data) {
  after(0, [type, data](AppDelegate& self) {
    if (self.env_.resumeAppHangTracking) self.env_.resumeAppHangTracking();
    self.env_.webView->sendMessage(type, data, true);
  });
}

// ---- Reachability after activation.

void AppDelegate::watchReachability(bool hasPermission) {
  if (!hasPermission || !env_.watchInternetPath) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  env_.watchInternetPath([weak](bool usable) {
    if (std::shared_ptr<AppDelegate> self = weak.lock()) self->reachabilityChanged(usable);
  });
}

// On the monitor's thread: reads the facade's state and the re-check flag, and moves the
// rest to the main loop.
void AppDelegate::reachabilityChanged(bool usable) {
  // A missing state is treated as logged out. Any state whose number is above zero needs no
  // recovery, so the report is ignored.
  if (static_cast<int64_t>(facade_.state().value_or(client::State::loggedOut)) > 0) return;
  if (usable) {
    // The reachability show keeps the delegate alive until it ran.
    std::shared_ptr<AppDelegate> self = shared_from_this();
    env_.timers->after(0, [self] {
      // Below two counted launches the page is neither reloaded nor shown, and the watch is left
      // running.
      if (self->numberOfAppLaunches() < 2) return;
      self->env_.webView->reloadWebview(true);
      self->showPopover();
      if (self->env_.cancelInternetPathWatch) self->env_.cancelInternetPathWatch();
    });
    has_checked_internet_ = false;
    return;
  }
  bool expected = false;
  // Only the first unusable report since the last usable one schedules the re-check. The atomic
  // exchange decides this without a lock, as reports come on another thread; a usable report opens
  // the way again.
  if (!has_checked_internet_.compare_exchange_strong(expected, true)) return;
  // After three seconds the permission is asked for afresh, and the watch is renewed only if it is
  // still granted.
  after(3000, [](AppDelegate& self) {
    std::weak_ptr<AppDelegate> weak = self.weak_from_this();
    self.facade_.reportVpnPermissionResult([weak](bool granted) {
      if (std::shared_ptr<AppDelegate> again = weak.lock()) again->watchReachability(granted);
    });
  });
}

// ---- Popover requests.

void AppDelegate::showPopover() {
  // Every request to show the popover comes through here, so the holds apply to all of them.
  // During the launch hold the wish is only remembered, and endLaunchHold calls this method again
  // after clearing the hold.
  if (quit_hold_active_) return;
  if (launch_hold_active_) {
    launch_hold_wants_show_ = true;
    log_.log(std::string(kLaunchHoldPrefix) + "show requested during hold - deferring until first daemon state");
    // The hold ends early only when a state arrives, so the engine is started here too; if it is
    // already starting or running, the call returns without effect.
    startBrevantoService();
    return;
  }
  ui_.showPopover();
}

void AppDelegate::closePopover() { ui_.closePopover(); }

// ---- Quit hold.

void AppDelegate::requestQuit() {
  if (quit_hold_active_) return;
  // Set before anything else, because starts, popover requests and daemon passes test this flag
  // and must stand still from now on.
  quit_hold_active_ = true;
  if (env_.recordQuitWhileDisconnected) env_.recordQuitWhileDisconnected(facade_.state());
  // Makes pending permission answers and daemon restarts outdated. Opening the lock as well lets a
  // reopen that cancels the quit start the engine again at once.
  ++service_start_generation_;
  is_starting_ = false;
  ui_.hideForQuit();
  cancelLaunchHold();
  const std::string extension = facade_.currentExtensionState();
  log_.log("Quit requested with extension state " + extension + "; holding until the tunnel is down");
  // A host that someone else started keeps running: there is nothing to wait for.
  const bool foreign = !IsDown(extension) && !facade_.tunnelHostStartedHere();
  if (foreign) log_.log(kForeignHostLine);
  // When the tunnel is already down or belongs to another starter, no state change is awaited: the
  // stop calls are made and only the short grace period remains.
  if (IsDown(extension) || foreign) {
    facade_.stopTunnel();
    facade_.stopContainerShim();
    scheduleQuitGrace();
    return;
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Registered before the tunnel is told to stop, so a quick report of the down state cannot slip
  // past.
  quit_hold_observer_ = env_.center->AddObserver(
      notification::kExtensionStateUpdated, [weak](const std::string&, const std::string& object) {
        if (std::shared_ptr<AppDelegate> self = weak.lock()) self->quitStateUpdated(object);
      });
  double hold = 0;
  if (const std::optional<double> age = facade_.currentProviderAge()) {
    // Waits until the provider is half a second past its minimum lifetime, within 0 to 5 s. With a
    // minimum of 10 s, an age of 8 s gives 2.5 s, an age of 3 s gives 7.5 cut to 5 s, and an age
    // of 12 s gives 0.
    hold = std::clamp(facade_.providerMinLifetimeForInstantRespawn() + 0.5 - *age, 0.0, 5.0);
    if (hold > 0) {
      log_.log("[PROVIDER-LIFETIME] provider is " + Fixed1(*age) + "s old; holding the tunnel " + Fixed1(hold) +
               "s before stopping so systemd will not throttle its respawn");
    }
  }
  quit_tunnel_hold_work_ = afterCancellable(Ms(hold), [](AppDelegate& self) {
    if (!self.quit_hold_active_) return;
    self.quit_tunnel_hold_work_.reset();
    // The six-second limit starts only when the stop is issued, so the hold before it does not use
    // it up. Together they wait at most about 11 seconds.
    self.quit_hold_timeout_work_ = self.afterCancellable(6000, [](AppDelegate& again) {
      if (!again.quit_hold_active_) return;
      again.log_.log("Quit hold timed out waiting for Disconnected; terminating anyway");
      again.finishQuitHold(true);
    });
    self.facade_.stopTunnel();
    self.facade_.stopContainerShim();
  });
}

void AppDelegate::quitStateUpdated(const std::string& object) {
  if (!quit_hold_active_) return;
  const Json::Value value = ObjectOf(object);
  // A missing member reads as null on the constant value and fails the text test, so malformed
  // notifications and states other than down keep the quit waiting.
  if (!value.isObject() || !value["ExtensionState"].isString() || !IsDown(value["ExtensionState"].asString())) return;
  // Later down reports must not schedule another grace period, so the observer goes as soon as the
  // first one has arrived.
  if (quit_hold_observer_) {
    env_.center->RemoveObserver(*quit_hold_observer_);
    quit_hold_observer_.reset();
  }
  scheduleQuitGrace();
}

void AppDelegate::scheduleQuitGrace() {
  quit_hold_grace_work_ = afterCancellable(500, [](AppDelegate& self) {
    if (self.quit_hold_active_) self.finishQuitHold(true);
  });
}

// Ends the hold both for a completed quit and for one withdrawn by a reopen. Cancelling all three
// timers matters most in the second case, where a leftover one could end a later quit too soon.
void AppDelegate::finishQuitHold(bool terminate) {
  if (quit_hold_observer_) {
    env_.center->RemoveObserver(*quit_hold_observer_);
    quit_hold_observer_.reset();
  }
  cancel(quit_tunnel_hold_work_);
  cancel(quit_hold_timeout_work_);
  cancel(quit_hold_grace_work_);
  quit_hold_active_ = false;
  log_.log(terminate ? "Quit hold complete; terminating" : "Quit cancelled by reopen");
  ui_.setStatusItemVisible(true);
  if (terminate && env_.terminate) env_.terminate();
}

bool AppDelegate::applicationShouldHandleReopen() {
  // Must come first: while the quit flag is set, the permission answer below is discarded and
  // showPopover does nothing.
  if (quit_hold_active_) finishQuitHold(false);
  ui_.restartOutsideClickWatch();
  if (isDetached()) {
    ui_.raiseFloatingWindow();
    return true;
  }
  // Asked afresh: the permission may have been granted on the page since the last start.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  facade_.reportVpnPermissionResult([weak](bool granted) {
    std::shared_ptr<AppDelegate> self = weak.lock();
    // A new quit may begin while the answer is on its way, so the flag is tested again on arrival.
    if (!self || self->quit_hold_active_) return;
    self->has_vpn_permission_ = granted;
    if (granted) self->showPopover();
  });
  return true;
}

void AppDelegate::applicationWillTerminate() { facade_.stopTunnel(); }

// ---- Exit check.

void AppDelegate::checkForExit() {
  if (quit_hold_active_) return;
  // Several triggers within one second share a single check, so they cannot lead to several
  // teardowns.
  if (exit_check_pending_) {
    log_.logCrumb("checkForExit: teardown check already pending, not scheduling another");
    return;
  }
  exit_check_pending_ = true;
  // The second of delay gives the user time to come back; if the application is active again by
  // then, nothing is stopped.
  after(1000, [](AppDelegate& self) {
    self.exit_check_pending_ = false;
    if (self.quit_hold_active_) return;
    if (self.ui_.isApplicationActive()) {
      self.log_.logCrumb("App is active again, not shutting down");
      return;
    }
    const std::optional<client::State> state = self.facade_.state();
    if (state && *state == client::State::unknown) {
      self.facade_.refreshState();
      // The pending flag was cleared above, so this call can schedule the next round. The check
      // repeats about once a second while the state stays unknown and the application stays
      // inactive.
      self.checkForExit();
      return;
    }
    self.after(0, [](AppDelegate& again) { again.stopTunnelIfIdle(); });
  });
}

// Looks at the quit flag and the activity again, since both may have changed since checkForExit
// queued this call. A missing state does not protect the tunnel, unlike signing in, signed in,
// connecting or connected.
void AppDelegate::stopTunnelIfIdle() {
  if (quit_hold_active_ || ui_.isApplicationActive()) return;
  const std::optional<client::State> state = facade_.state();
  if (state) {
    switch (*state) {
      case client::State::loggingIn:
      case client::State::loggedIn:
      case client::State::autoConnecting:
      case client::State::connecting:
      case client::State::connected:
        return;
      default:
        break;
    }
  }
  log_.logCrumb("Stopping tunnel with state " +
                std::to_string(state ? static_cast<int64_t>(*state) : int64_t{0}));
  // A detached window or a running sign-in still needs the engine although the application is
  // inactive.
  if (isDetached() || signInInProgress()) return;
  if (!facade_.tunnelHostStartedHere()) {
    log_.logCrumb(kForeignHostLine);
    return;
  }
  facade_.enableEventUpdates(false);
  // Has to be told before the tunnel stops; the call is made only when the callback reports that
  // the user ended the last connection.
  if (env_.lastDisconnectWasUserInitiated && env_.lastDisconnectWasUserInitiated()) facade_.suppressStartupConnectOnce();
  facade_.stopTunnel();
  facade_.stopContainerShim();
}

// ---- Launch hold.

void AppDelegate::startLaunchHold() {
  if (quit_hold_active_ || launch_hold_active_ || ui_.isPopoverShown()) return;
  // With a state already on the page there is nothing to wait for, so no hold begins and a waiting
  // detached window is presented directly.
  if (env_.webView->dashboardHasState()) {
    ui_.presentPendingDetachedWindow("dashboard already has state");
    return;
  }
  launch_hold_active_ = true;
  const int64_t generation = ++launch_hold_generation_;
  const double deferral = facade_.predictedProviderSpawnDeferral();
  // Two seconds plus the predicted delay, kept within 3 to 10 s: a deferral of 0 gives 2, raised
  // to 3; 4 gives 6; 9 gives 11, cut to 10.
  const double timeout = std::clamp(2.0 + deferral, 3.0, 10.0);
  log_.log(std::string(kLaunchHoldPrefix) + "holding dashboard until first daemon state (predicted spawn deferral " +
           Fixed1(deferral) + "s, timeout " + Fixed1(timeout) + "s)");
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The notification ends the hold without delay. The polling started below finds a state for
  // which no notification came, and it also enforces the timeout.
  launch_hold_observer_ = env_.center->AddObserver(
      notification::kDashboardHasState, [weak](const std::string&, const std::string&) {
        std::shared_ptr<AppDelegate> self = weak.lock();
        if (!self || !self->launch_hold_active_) return;
        self->log_.log(std::string(kLaunchHoldPrefix) + "dashboard has state - showing");
        self->endLaunchHold("dashboard has state");
      });
  pollLaunchHold(env_.timers->now(), generation, timeout);
}

void AppDelegate::pollLaunchHold(double start, int64_t generation, double timeout) {
  // A poll left over from an earlier hold carries an old generation and stops here, so it cannot
  // apply its start time to the current hold.
  if (!launch_hold_active_ || launch_hold_generation_ != generation) return;
  const double elapsed = env_.timers->now() - start;
  if (env_.webView->dashboardHasState()) {
    endLaunchHold("dashboard has state");
    return;
  }
  // The tiny tolerance absorbs rounding in the clock's subtraction: an elapsed time of
  // 2.9999999999 s counts as 3 s instead of costing another 100 ms round.
  if (elapsed >= timeout - 1e-9) {
    log_.log(std::string(kLaunchHoldPrefix) + "timeout after " + Fixed1(elapsed) +
             "s with no daemon state - showing anyway");
    endLaunchHold("timeout");
    return;
  }
  after(100, [start, generation, timeout](AppDelegate& self) { self.pollLaunchHold(start, generation, timeout); });
}

void AppDelegate::endLaunchHold(const std::string& reason) {
  ++launch_hold_generation_;
  // Cleared before the deferred request is replayed; otherwise showPopover would take it for a
  // request during the hold and defer it again.
  launch_hold_active_ = false;
  if (launch_hold_observer_) {
    env_.center->RemoveObserver(*launch_hold_observer_);
    launch_hold_observer_.reset();
  }
  ui_.presentPendingDetachedWindow(reason);
  if (launch_hold_wants_show_) {
    launch_hold_wants_show_ = false;
    showPopover();
  }
}

// Drops the hold for a quit: unlike endLaunchHold it presents no window and forgets a deferred
// popover request, which must not reappear if the quit is withdrawn.
void AppDelegate::cancelLaunchHold() {
  ++launch_hold_generation_;
  launch_hold_active_ = false;
  if (launch_hold_observer_) {
    env_.center->RemoveObserver(*launch_hold_observer_);
    launch_hold_observer_.reset();
  }
  launch_hold_wants_show_ = false;
}

// ---- Sign-in watchdog.

void AppDelegate::handleAuthenticationNotification(const std::string& object) {
  after(0, [object](AppDelegate& self) {
    if (std::optional<bool> authenticating = BoolMember(object, "isAuthenticating")) {
      self.setUserIsAuthenticating(*authenticating);
      // When sign-in ends in the attached layout, the popover stays as it is. In all other cases,
      // a notification without the member included, it closes unless it is marked to stay open.
      if (!*authenticating && !self.isDetached()) return;
    }
    if (!self.ui_.keepPopoverOpen()) self.closePopover();
  });
}

void AppDelegate::setUserIsAuthenticating(bool authenticating) {
  user_is_authenticating_ = authenticating;
  // Each notification cancels the running watchdog, so a repeated start of sign-in gets the full
  // time again and an end leaves no timer behind.
  cancel(auth_watchdog_);
  if (!authenticating) return;
  auth_watchdog_ = afterCancellable(Ms(kAuthWatchdogTimeout), [](AppDelegate& self) {
    if (!self.user_is_authenticating_) return;
    self.log_.logCrumb("Auth watchdog: clearing stale userIsAuthenticating after timeout");
    // A sign-in whose end is never reported would otherwise hold signInInProgress at true and keep
    // stopTunnelIfIdle from stopping the tunnel.
    self.user_is_authenticating_ = false;
  });
}

// ---- URLs.

void AppDelegate::openUrls(const std::vector<std::string>& texts, bool fromOutside) {
  log_.logCrumb("Handling url scheme from event " + std::to_string(texts.size()));
  for (const std::string& text : texts) {
    const std::optional<SchemeUrl> url = UrlScheme::parse(text);
    // Decided on the parsed link: from outside, a deep link of the application's scheme goes
    // to the page only, and only an activation check goes to the engine.
    const bool deepLink = url && UrlScheme::isDeepLink(*url) && (!fromOutside || url->scheme == UrlScheme::kScheme);
    if (!url) {
      log_.logCrumb("Ignoring unparseable url scheme: " +
                    UrlScheme::forLog(WithoutQuery(text), UrlScheme::kLoggedLinkBytes));
    } else if (fromOutside && !UrlScheme::admitsFromOutside(*url)) {
      // Only the scheme and host: the rest may carry credentials or a token.
      if (!deepLink) {
        log_.logCrumb("Dropping url scheme from outside the application: " + UrlScheme::schemeAndHost(*url));
      }
    } else {
      url_scheme_.handleV2Url(*url);
    }
    if (deepLink) {
      Json::Value data(Json::objectValue);
      // The page gets the full original text, query included, while the log lines above carry only
      // shortened forms.
      data["url"] = text;
      env_.webView->sendMessage("handleDeepLink", data, false);
    }
  }
  // The popover is requested even when every link was ignored or dropped.
  showPopover();
}

// Treats one link the way openUrls treats a link from inside, but sends nothing to the page and
// leaves the popover alone.
void AppDelegate::handleV2Url(const std::string& text) {
  const std::optional<SchemeUrl> url = UrlScheme::parse(text);
  if (!url) {
    log_.logCrumb("Ignoring unparseable url scheme: " +
                  UrlScheme::forLog(WithoutQuery(text), UrlScheme::kLoggedLinkBytes));
    return;
  }
  url_scheme_.handleV2Url(*url);
}

}  // namespace brevanto::desktop
