#ifndef DESKTOP_SHELL_APP_DELEGATE_H_
#define DESKTOP_SHELL_APP_DELEGATE_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/records/state.h"
#include "desktop/shell/shell_actions.h"
#include "desktop/shell/url_scheme.h"
#include "desktop/ui/ui_services.h"

namespace foundation {
class DefaultsStore;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::desktop {

class ShellFacade;
class ShellLog;
class ShellTimers;
class ShellUi;
class ShellWebView;

// The application's delegate: the launch, the engine start and the engine's readiness, the
// quit hold, the launch hold, the exit check, the sign-in watchdog, the news timer, the
// reachability watch after activation and the application's URLs. It drives the windows
// through ShellUi and the client layer through ShellFacade. Runs on the GTK thread (the main
// loop); the reachability handler and the URL queue's flushes may run elsewhere and say so.
class AppDelegate : public ShellActions,
                    public PromptsDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  static constexpr int kPort = 9330;
  static constexpr char kNumberOfAppLaunchesKey[] = "numberOfAppLaunches";
  static constexpr char kIsDetachedKey[] = "isDetached";
  static constexpr char kShowConnectStartupPopupKey[] = "showConnectStartupPopup";
  static constexpr char kUseMessagingTestSuiteKey[] = "use_messaging_test_suite";
  static constexpr double kAuthWatchdogTimeout = 300.0;

  // Every pointer must outlive the delegate. The std::function seams may be empty; each says
  // what happens then.
  struct Environment {
    ShellFacade* facade = nullptr;
    ShellUi* ui = nullptr;
    ShellWebView* webView = nullptr;
    ShellTimers* timers = nullptr;
    ShellLog* log = nullptr;
    foundation::NotificationCenter* center = nullptr;
    // The application's standard defaults.
    std::shared_ptr<foundation::DefaultsStore> defaults;
    // The engine's local API port.
    int port = kPort;

    // The launch's wiring of the other services (crash reporter, settings store, network
    // sharing, notifications, delegates of the facade); empty: nothing.
    std::function<void()> startServices;
    // Whether the settings store has the vendor local settings; empty: false.
    std::function<bool()> hasSetVendorLocalSettings;
    // Whether the log file is still in place; empty: true.
    std::function<bool()> logRedirectIntact;
    // Removes the group folder's logs and sends standard error to the log file "Container";
    // empty: nothing.
    std::function<void()> redirectLog;
    // Whether the browser sign-in service runs a sign-in; empty: false.
    std::function<bool()> signInIsAuthenticating;
    // The record of a quit while disconnected (the engine state at the quit); empty: nothing.
    std::function<void(std::optional<client::State>)> recordQuitWhileDisconnected;
    // Whether the last disconnect was the user's; empty: false.
    std::function<bool()> lastDisconnectWasUserInitiated;
    // The news gate and pull; the pull's completion gets an error text or nullopt. Empty: no
    // news.
    std::function<bool()> canPullNews;
    std::function<void(double timeoutSeconds, std::function<void(std::optional<std::string> error)>)> pullNews;
    // Calls the handler with whether the path is usable, at once and on every change (on any
    // thread), until cancelInternetPathWatch; empty: no watch.
    std::function<void(std::function<void(bool usable)>)> watchInternetPath;
    std::function<void()> cancelInternetPathWatch;
    // Lets the crash reporter track app hangs again after a modal prompt; empty: nothing.
    std::function<void()> resumeAppHangTracking;
    // Lets the application end (after the quit hold); empty: nothing.
    std::function<void()> terminate;
  };

  static std::shared_ptr<AppDelegate> create(Environment environment);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // ---- The platform's calls.
  void applicationDidFinishLaunching();
  void applicationDidBecomeActive();
  // The second plain launch ("activate" of the running instance).
  bool applicationShouldHandleReopen();
  // After the quit was allowed: stops the tunnel.
  void applicationWillTerminate();
  // URLs handed to the application: by the desktop or another instance (`fromOutside`), or
  // from inside the process. Ends by showing the popover.
  void openUrls(const std::vector<std::string>& texts, bool fromOutside);

  // ---- ShellActions.
  void showPopover() override;
  void closePopover() override;
  void startBrevantoService() override;
  void checkForExit() override;
  void requestQuit() override;
  bool quitHoldActive() const override { return quit_hold_active_; }
  bool signInInProgress() const override;
  void handleV2Url(const std::string& url) override;

  // ---- PromptsDelegate: a prompt's answer for the page.
  void sendUiMessageOnMain(const std::string& type, const Json::Value& data) override;

  // ---- Handlers (public for the program's notification wiring and for tests).
  void daemonReady();
  void settingsCleared();
  void checkForStartupPermissions();
  void getNewsAndEvents();
  void updateStatusButton();
  void handleAuthenticationNotification(const std::string& object);
  void finishQuitHold(bool terminate);
  void startLaunchHold();
  void endLaunchHold(const std::string& reason);
  void cancelLaunchHold();

  // ---- State (tests and the windows).
  bool hasVpnPermission() const { return has_vpn_permission_; }
  bool isStartingBrevantoService() const { return is_starting_; }
  bool launchHoldActive() const { return launch_hold_active_; }
  bool launchHoldWantsShow() const { return launch_hold_wants_show_; }
  bool userIsAuthenticating() const { return user_is_authenticating_; }
  bool exitCheckPending() const { return exit_check_pending_; }
  bool hasNewsTimer() const { return news_timer_ != nullptr; }
  std::string statusImage() const;
  UrlScheme& urlScheme() { return url_scheme_; }

 private:
  // A delayed job that cancel() keeps from running.
  struct WorkItem {
    bool cancelled = false;
  };
  using Work = std::shared_ptr<WorkItem>;

  explicit AppDelegate(Environment environment);
  void registerObservers();
  // Runs job(*this) `delayMs` later on the main loop while the delegate exists.
  void after(int64_t delayMs, std::function<void(AppDelegate&)> job);
  Work afterCancellable(int64_t delayMs, std::function<void(AppDelegate&)> job);
  static void cancel(Work& work);

  void handleVpnPermissionResult(bool hasPermission, int64_t generation);
  void restartDaemon(int64_t generation);
  void loadWebviewOnce();
  void countAppLaunch(bool hasPermission);
  void setUserIsAuthenticating(bool authenticating);
  void scheduleQuitGrace();
  void quitStateUpdated(const std::string& object);
  void pollLaunchHold(double start, int64_t generation, double timeout);
  void stopTunnelIfIdle();
  void watchReachability(bool hasPermission);
  void reachabilityChanged(bool usable);
  bool isDetached() const;
  int64_t numberOfAppLaunches() const;
  std::string stateDescription() const;

  Environment env_;
  ShellFacade& facade_;
  ShellUi& ui_;
  ShellLog& log_;
  UrlScheme url_scheme_;
  std::vector<uint64_t> observers_;

  // Engine start.
  bool has_vpn_permission_ = false;
  bool is_starting_ = false;
  bool force_service_restart_ = false;
  bool has_loaded_webview_ = false;
  bool ui_has_auto_launched_ = false;
  Work news_timer_;
  // Written by the reachability handler on the monitor's thread.
  std::atomic<bool> has_checked_internet_{false};
  bool user_is_authenticating_ = false;
  Work auth_watchdog_;
  int64_t service_start_generation_ = 0;

  // Quit hold, launch hold, exit check.
  bool exit_check_pending_ = false;
  bool quit_hold_active_ = false;
  std::optional<uint64_t> quit_hold_observer_;
  Work quit_tunnel_hold_work_;
  Work quit_hold_timeout_work_;
  Work quit_hold_grace_work_;
  bool launch_hold_active_ = false;
  bool launch_hold_wants_show_ = false;
  int64_t launch_hold_generation_ = 0;
  std::optional<uint64_t> launch_hold_observer_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SHELL_APP_DELEGATE_H_
