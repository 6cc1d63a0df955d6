/*
 * Builds the desktop application's objects and connects them. launch() makes them in dependency
 * order, keeps them in Parts, and finally starts the shell, which receives startServices() as a
 * callback for setting up crash reporting and settings listening. Small adapter classes translate
 * between the client facade, the stores, the web view and the interfaces that the page, windows
 * and shell expect. Callbacks reach other parts through a plain pointer to Parts and look them up
 * when they run, so several are wired before the part they use exists.
 */
#include "desktop/ui/app_composition.h"

#include <json/value.h>

#include <optional>
#include <string>
#include <utility>

#include "PacketTunnel/crash_reporter.h"
#include "PacketTunnel/log_file.h"
#include "clientsdk/facade/brevanto.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "desktop/app_folders.h"
#include "desktop/app_log.h"
#include "desktop/crash/brevanto_sentry.h"
#include "desktop/crash/local_reporting_client.h"
#include "desktop/news/center_news_adapter.h"
#include "desktop/news/event_manager.h"
#include "desktop/news/news_facade.h"
#include "desktop/news/news_manager_seam.h"
#include "desktop/news/news_notifications.h"
#include "desktop/news/news_operations_adapter.h"
#include "desktop/notices/notice_makers.h"
#include "desktop/notifications/notification_page_commands.h"
#include "desktop/notifications/notification_responder.h"
#include "desktop/notifications/notifications.h"
#include "desktop/notifications/user_notification_center.h"
#include "desktop/permissions/brevanto_facade_calls.h"
#include "desktop/permissions/notification_permission.h"
#include "desktop/permissions/permission_flow.h"
#include "desktop/reachability/bv_path_monitor.h"
#include "desktop/settings/brevanto_settings.h"
#include "desktop/shell/app_delegate.h"
#include "desktop/shell/facade_adapter.h"
#include "desktop/shell/shell_runtime.h"
#include "desktop/shell/shell_services.h"
#include "desktop/ui/brevanto_webview.h"
#include "desktop/ui/crash/feedback_dialog.h"
#include "desktop/ui/glib_main_loop.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/options/option_menu.h"
#include "desktop/ui/signin/brevanto_auth_services.h"
#include "desktop/ui/ui_services.h"
#include "desktop/ui/utilities/gtk_utilities_ui.h"
#include "desktop/ui/windows/desktop_windows.h"
#include "desktop/ui/windows/facade_windows.h"
#include "desktop/utilities/brevanto_utilities_facade.h"
#include "desktop/utilities/utilities.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"

namespace brevanto::desktop {
namespace {

// The installed desktop file's id (desktop/brevanto-app.desktop), which names the
// application's notices.
constexpr char kDesktopEntry[] = "brevanto-app";
// The defaults domain of the notices that wait for their time.
constexpr char kPendingNoticesDomain[] = "notifications";

// The page's facade calls, on the client facade.
class FacadeUi : public UiFacade {
 public:
  explicit FacadeUi(std::shared_ptr<client::Brevanto> facade) : facade_(std::move(facade)) {}
  void setUseSystemExtension(bool use) override { facade_->setUseSystemExtension(use); }
  void reportVpnPermissionResult(std::function<void(bool, const std::string&)> done) override {
    facade_->reportVpnPermissionResult(
        [done = std::move(done)](bool granted, const std::optional<client::PlatformError>& error) {
          // The page's interface takes plain text, so a missing error becomes an empty string. The
          // permission result itself travels separately in `granted`.
          done(granted, error ? error->localizedDescription() : std::string());
        });
  }
  void checkSystemExtensionState(std::function<void(bool)> done) override {
    facade_->checkSystemExtensionState(std::move(done));
  }
  void startSpeedTest(const std::optional<std::string>& guid) override { facade_->startSpeedTest(guid); }
  void startStreamTest(const std::optional<std::string>& guid) override { facade_->startStreamTest(guid); }
  void signIn(const std::string& username, const std::string& password) override {
    // The outcome reaches the page as the engine's events.
    facade_->login(username, password, [](const std::optional<client::State>&, const std::optional<client::ErrorType>&) {});
  }

 private:
  std::shared_ptr<client::Brevanto> facade_;
};

class StoredUiSettings : public UiSettings {
 public:
  explicit StoredUiSettings(std::shared_ptr<foundation::DefaultsStore> defaults) : defaults_(std::move(defaults)) {}
  // Read from the store at the time of the call, so a change made by the windows is seen without a
  // notice. A key that was never written counts as docked.
  bool isDetached() override { return defaults_->getBool(AppDelegate::kIsDetachedKey).value_or(false); }
  std::optional<std::string> newsEvents() override { return defaults_->getString("newsEvents"); }

 private:
  std::shared_ptr<foundation::DefaultsStore> defaults_;
};

// Breadcrumbs on the process's crash-reporting wrapper (once there is one) and hang tracking
// on its reporting client.
class SharedCrashReporter : public CrashReporter {
 public:
  // Empty until startServices() fills it in, and shared with the crash-reporting wrapper. Pausing
  // or resuming before then does nothing, while breadcrumbs and errors take the other route
  // through the wrapper.
  std::shared_ptr<ReportingClient> client;
  void recordBreadcrumb(const std::string& message) override {
    if (auto sentry = BrevantoSentry::shared()) sentry->recordBreadcrumb(message);
  }
  void captureError(const std::string& description) override {
    if (auto sentry = BrevantoSentry::shared()) sentry->captureError(description);
  }
  void pauseAppHangTracking() override {
    if (client) client->pauseAppHangTracking();
  }
  void resumeAppHangTracking() override {
    if (client) client->resumeAppHangTracking();
  }
};

// The windows' crash reporter: the process's wrapper, which the launch makes after the
// windows exist.
class SentryForwarder : public ::brevanto::CrashReporter {
 public:
  // As in the other methods here, the wrapper is looked up at the time of the call. That lets
  // launch() hand this object to the windows before startServices() installs a wrapper; a call
  // made in between is dropped.
  void startMonitoring(const std::string& distribution) override {
    if (auto sentry = BrevantoSentry::shared()) sentry->startMonitoring(distribution);
  }
  void recordBreadcrumb(const std::string& message) override {
    if (auto sentry = BrevantoSentry::shared()) sentry->recordBreadcrumb(message);
  }
  void captureMessage(const std::string& message, bool warning, const Tags& tags) override {
    if (auto sentry = BrevantoSentry::shared()) sentry->captureMessage(message, warning, tags);
  }
  void flush(double timeoutSeconds) override {
    if (auto sentry = BrevantoSentry::shared()) sentry->flush(timeoutSeconds);
  }
  void captureError(const std::string& description) override {
    if (auto sentry = BrevantoSentry::shared()) sentry->captureError(description);
  }
  void appBecameActive() override {
    if (auto sentry = BrevantoSentry::shared()) sentry->appBecameActive();
  }
  void appResignedActive() override {
    if (auto sentry = BrevantoSentry::shared()) sentry->appResignedActive();
  }
  void systemDidWake() override {
    if (auto sentry = BrevantoSentry::shared()) sentry->systemDidWake();
  }
};

// The page's shell commands: "terminate" enters the quit hold; clearing and the log folder
// belong to the maintenance object.
class PageShell : public ShellServices {
 public:
  // Set once the shell exists, at the end of launch(). Until then a terminate request from the
  // page has no effect.
  ShellActions* actions = nullptr;
  // Set in launch() before the web view host is built. Clearing the settings and removing logs use
  // it without a null test, so that order has to stay.
  Utilities* utilities = nullptr;
  void terminate() override {
    if (actions) actions->requestQuit();
  }
  void stopLogSizeCheckTimer() override { brevanto::Logger::shared().stopSizeCheckTimer(); }
  void clearSettings(std::function<void()> cleared,
                     std::function<void(const std::string&, const std::string&)> failed) override {
    utilities->clearSettings(std::move(cleared), std::move(failed));
  }
  void removeSecurityContainerLogs() override { utilities->removeSecurityContainerLogs(); }
  void redirectLogToDocuments(const std::string& filename) override {
    brevanto::Logger::shared().redirectLogToDocuments(filename);
  }
};

// The shell's view of the web view host.
class HostWebView : public ShellWebView {
 public:
  // Keeps a reference, so the host must outlive this adapter; in Parts the host is declared first
  // and therefore destroyed later.
  explicit HostWebView(BrevantoWebview& host) : host_(host) {}
  void loadWebview() override { host_.loadWebview(); }
  // The host reloads on its "reloadWebview" notification (a page that never loaded is loaded).
  void reloadWebview(bool) override { foundation::NotificationCenter::Default().Post(notification::kReloadWebview); }
  void sendMessage(const std::string& type, const Json::Value& data, bool forceImmediate) override {
    // The shell's interface marks a missing payload with a JSON null, the host's with nullopt. The
    // conversion means that a JSON null cannot be sent as a payload of its own through this path.
    host_.sendMessage(type, data.isNull() ? std::nullopt : std::optional<Json::Value>(data), forceImmediate);
  }
  bool dashboardHasState() const override { return host_.dashboardHasState(); }
  void sendNewsAndEvents() override { host_.sendNewsAndEvents(); }

 private:
  BrevantoWebview& host_;
};

// The option menu as the popover's panel.
class OptionMenuPanel : public OptionPanel {
 public:
  explicit OptionMenuPanel(OptionMenu& menu) : menu_(menu) {}
  GtkWidget* widget() override { return menu_.widget(); }

 private:
  OptionMenu& menu_;
};

// The notification permission of the permission flow, on the notification service.
class CenterNotificationPermission : public NotificationPermission {
 public:
  explicit CenterNotificationPermission(std::shared_ptr<UserNotificationCenter> center) : center_(std::move(center)) {}
  void getAuthorizationStatus(std::function<void(NotificationAuthorization)> done) override {
    // The status is already at hand, so `done` runs before this method returns. A caller must not
    // rely on the answer arriving later from the loop.
    switch (center_->authorizationStatus()) {
      case NotificationAuthorizationStatus::authorized:
        done(NotificationAuthorization::authorized);
        return;
      case NotificationAuthorizationStatus::denied:
        done(NotificationAuthorization::denied);
        return;
      case NotificationAuthorizationStatus::notDetermined:
        done(NotificationAuthorization::notDetermined);
        return;
    }
  }
  void requestAuthorization(std::function<void(bool, const std::optional<std::string>&)> done) override {
    center_->requestAuthorization([done = std::move(done)](bool granted) {
      // The service answers with a bare yes or no, while the permission flow expects an optional
      // error text. A grant therefore carries no error, and a refusal carries this fixed one.
      done(granted, granted ? std::nullopt : std::optional<std::string>("no notification server"));
    });
  }

 private:
  std::shared_ptr<UserNotificationCenter> center_;
};

std::optional<AppSettings> StoredAppSettings() {
  // Gives nullopt both when no store is installed and when the store has no application settings,
  // so callers cannot tell the two apart. The shared pointer held here keeps the store alive
  // during the read.
  const std::shared_ptr<BrevantoSettings> settings = BrevantoSettings::shared();
  return settings ? settings->appSettings() : std::nullopt;
}

}  // namespace

// In the order of their making; the members that others point at come first.
struct AppComposition::Parts {
  // Members are destroyed in reverse order: the shell's reference is dropped first and this loop
  // source goes last. A new part that borrows another by pointer or reference belongs below the
  // part it borrows.
  std::unique_ptr<GLibMainLoopSource> loopSource;
  std::shared_ptr<client::Brevanto> facade;
  std::shared_ptr<foundation::DefaultsStore> defaults;
  std::unique_ptr<FacadeAdapter> adapter;
  // The page and the option menu take this reporter, while the windows take the one below, because
  // the two implement different interfaces that share a name in separate namespaces.
  SharedCrashReporter crashReporter;
  SentryForwarder sentry;

  // Notifications and news.
  std::shared_ptr<UserNotificationCenter> noticeCenter;
  std::unique_ptr<BrevantoNewsFacade> newsFacade;
  std::shared_ptr<CenterNewsAdapter> centerNews;
  std::shared_ptr<NewsNotifications> newsNotices;
  std::shared_ptr<EventManager> news;
  std::shared_ptr<EventManagerNewsSeam> newsSeam;
  std::shared_ptr<BrevantoSettings> settings;
  NoticeMakers noticeMakers;
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<NotificationResponder> responder;
  std::unique_ptr<NotificationPageCommands> notificationCommands;

  // Maintenance.
  std::unique_ptr<BrevantoUtilitiesFacade> utilitiesFacade;
  std::unique_ptr<GtkUtilitiesUi> utilitiesUi;
  std::shared_ptr<Utilities> utilities;

  // Permissions, sign-in, option menu.
  std::unique_ptr<BrevantoFacadeCalls> calls;
  std::unique_ptr<CenterNotificationPermission> notificationPermission;
  std::unique_ptr<PermissionFlow> permissions;
  std::unique_ptr<BrevantoAuthServices> signIn;
  std::unique_ptr<OptionMenu> optionMenu;
  // Refers to the option menu above, so the two lines must keep their order.
  std::unique_ptr<OptionMenuPanel> optionPanel;

  // The web view host, the windows and the shell.
  std::unique_ptr<FacadeUi> facadeUi;
  std::unique_ptr<StoredUiSettings> uiSettings;
  PageShell pageShell;
  std::unique_ptr<BrevantoWebview> host;
  std::unique_ptr<HostWebView> webView;
  std::unique_ptr<FacadeWindows> windowsFacade;
  std::unique_ptr<DesktopWindows> windows;
  std::unique_ptr<LoopShellTimers> timers;
  SystemShellLog log;
  std::shared_ptr<AppDelegate> delegate;

  // Sends a message to the page, not forced.
  void sendToPage(const std::string& type, const Json::Value& data) {
    // Until launch() has built the host there is no page to reach, and the message is dropped
    // rather than kept for later.
    if (host) host->sendMessage(type, data.isNull() ? std::nullopt : std::optional<Json::Value>(data), false);
  }
};

AppComposition::AppComposition(Environment environment)
    : env_(std::move(environment)), parts_(std::make_unique<Parts>()) {}

// Defaulted here rather than inline because the unique_ptr can delete Parts only where its full
// definition is visible.
AppComposition::~AppComposition() = default;

// Null until launch() has created the shell.
AppDelegate* AppComposition::delegate() const { return parts_->delegate.get(); }

// Runs when the shell calls it through its environment. It dereferences the settings store and
// passes on the adapter, the windows and the utilities, so launch() must have made those parts
// first.
void AppComposition::startServices() {
  Parts& p = *parts_;
  Parts* const self = &p;
  foundation::MainLoop& loop = foundation::MainLoop::shared();
  BrevantoSentry::Environment sentryEnv;
  sentryEnv.facade = p.adapter.get();
  sentryEnv.suite = openSettingsSuite();
  // The same client goes to the page's reporter and to the wrapper, so a pause of hang tracking
  // asked for by the page or the maintenance object acts on the client that the wrapper uses.
  p.crashReporter.client = std::make_shared<LocalReportingClient>(appDataFolder() + "/crash", &loop);
  sentryEnv.client = p.crashReporter.client;
  sentryEnv.mainLoop = &loop;
  sentryEnv.center = &foundation::NotificationCenter::Default();
  sentryEnv.processName = kAppLogName;
  sentryEnv.feedbackDialog = [self](std::function<void(std::optional<std::string>)> done) {
    // The parent window is looked up when the dialog opens, not now, so the dialog belongs to
    // whichever window has the focus at that moment; without windows it has no parent.
    return ShowFeedbackDialog(self->windows ? self->windows->keyWindow() : nullptr, std::move(done));
  };
  sentryEnv.sendLogs = [self](const std::string& email, const std::string& message) {
    self->utilities->generateLogsAndPrepareBundle(self->windows ? self->windows->keyWindow() : nullptr, email, message);
  };
  std::shared_ptr<BrevantoSentry> sentry = BrevantoSentry::create(std::move(sentryEnv));
  // From here on shared() finds the wrapper, and the forwarding reporters above stop dropping
  // calls. It is installed before monitoring starts, so calls made during that start already get
  // through.
  BrevantoSentry::installShared(sentry);
  sentry->startMonitoring("");
  // launch() created and installed the store earlier, but its listening waits for this point,
  // after the crash reporter is in place.
  p.settings->startListening();
}

void AppComposition::launch() {
  Parts& p = *parts_;
  // The callbacks below capture this pointer by value and read a member when they run. They can
  // thus name parts that are made further down, and they hold no shared reference that would tie
  // the parts into a cycle.
  Parts* const self = &p;
  foundation::MainLoop& loop = foundation::MainLoop::shared();
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  p.loopSource = std::make_unique<GLibMainLoopSource>(loop);
  p.defaults = appStandardDefaults();
  p.facade = client::Brevanto::sharedInstance();
  FacadeAdapter::Environment adapterEnv;
  adapterEnv.facade = p.facade;
  adapterEnv.tunnelHelper = client::TunnelHelper::sharedInstance();
  p.adapter = std::make_unique<FacadeAdapter>(std::move(adapterEnv));
  // Refers to the shared loop and not to anything local, so the copies kept by the news adapters
  // remain usable after launch() returns.
  const auto onMain = [&loop](std::function<void()> job) { loop.post(std::move(job)); };

  // The notification service and the news feed, which the settings store pulls through.
  UserNotificationCenter::Environment centerEnv;
  // The waiting notices get a domain of their own in the application's data folder, apart from the
  // standard defaults passed next to it.
  centerEnv.pendingStore = std::make_shared<foundation::DefaultsStore>(appDataFolder(), kPendingNoticesDomain);
  centerEnv.appDefaults = p.defaults;
  centerEnv.desktopEntry = kDesktopEntry;
  p.noticeCenter = UserNotificationCenter::create(std::move(centerEnv));
  p.newsFacade = std::make_unique<BrevantoNewsFacade>(p.facade);
  p.centerNews = std::make_shared<CenterNewsAdapter>(p.noticeCenter, onMain);
  NewsNotifications::Environment newsNoticesEnv;
  newsNoticesEnv.center = p.centerNews;
  newsNoticesEnv.standardDefaults = p.defaults;
  p.newsNotices = NewsNotifications::create(std::move(newsNoticesEnv));
  EventManager::Environment newsEnv;
  newsEnv.facade = p.newsFacade.get();
  newsEnv.standardDefaults = p.defaults;
  newsEnv.center = &center;
  // This callback and the next capture shared pointers, not `self`, so the adapters they use live
  // at least as long as the news manager's environment.
  newsEnv.getNotificationSettings = [news = p.centerNews](std::function<void(bool)> answer) {
    news->getNotificationSettings(std::move(answer));
  };
  newsEnv.scheduleNews = [notices = p.newsNotices](const Json::Value& events) { notices->scheduleNewsEvents(events); };
  p.news = EventManager::create(std::move(newsEnv));
  EventManager::installShared(p.news);
  // The settings store and the shell both go through this one seam: the store is given it below,
  // and the shell's canPullNews and pullNews call it too.
  p.newsSeam = std::make_shared<EventManagerNewsSeam>(p.news, onMain);

  BrevantoSettings::Environment settingsEnv;
  settingsEnv.facade = p.adapter.get();
  // Passed as a function, so the store opens the suite itself. startServices() makes a separate
  // call for the crash reporter.
  settingsEnv.openSuite = [] { return openSettingsSuite(); };
  settingsEnv.standardDefaults = p.defaults;
  settingsEnv.newsManager = p.newsSeam;
  settingsEnv.noticeRemover = std::make_shared<NewsNoticeRemoverSeam>(p.newsNotices);
  settingsEnv.mainLoop = &loop;
  settingsEnv.center = &center;
  p.settings = BrevantoSettings::create(std::move(settingsEnv));
  BrevantoSettings::installShared(p.settings);

  // The engine events' notices and the application's own; the facade holds their makers
  // weakly, so they are kept here.
  NoticesEnvironment noticesEnv;
  noticesEnv.noticeCenter = [notices = p.noticeCenter] { return notices; };
  p.noticeMakers = installNoticeMakers(p.facade, noticesEnv);
  Notifications::Environment notificationsEnv;
  notificationsEnv.center = p.noticeCenter;
  // A function and not a snapshot: the notices read the settings that are current when they need
  // them, including changes made after the launch.
  notificationsEnv.appSettings = StoredAppSettings;
  notificationsEnv.makePairAndShareNotices = pairAndShareNoticesMaker(p.facade, noticesEnv);
  notificationsEnv.newsScheduler = std::make_shared<NewsOperationsAdapter>(p.newsNotices);
  p.notifications = Notifications::create(std::move(notificationsEnv));
  Notifications::installShared(p.notifications);
  // Network sharing: hosts on the local network are looked for, and the pair-and-share
  // manager follows the engine's sharing events (its notice maker is installed above).
  p.facade->bonjour()->startObserver();
  p.facade->pairAndShare()->subscribe();
  NotificationResponder::Environment responderEnv;
  // The responder is connected to the notification service well before the shell and the host
  // exist. A response that arrives in between finds a null member and opens or sends nothing.
  responderEnv.showPopover = [self] {
    if (self->delegate) self->delegate->showPopover();
  };
  responderEnv.sendMessage = [self](const std::string& type, const Json::Value& data) { self->sendToPage(type, data); };
  p.responder = std::make_shared<NotificationResponder>(std::move(responderEnv));
  p.noticeCenter->setDelegate(p.responder);
  p.notificationCommands = std::make_unique<NotificationPageCommands>(NotificationPageCommands::Environment{
      p.noticeCenter, [] { return Notifications::shared(); },
      [self](const std::string& type, const Json::Value& data) { self->sendToPage(type, data); }, nullptr});

  // The maintenance object: the login item, the quit marker, clearing and the log bundle.
  p.utilitiesFacade = std::make_unique<BrevantoUtilitiesFacade>(p.facade);
  p.utilitiesUi = std::make_unique<GtkUtilitiesUi>(GtkUtilitiesUi::Options{
      [self]() -> WebKitWebsiteDataManager* {
        // The data manager belongs to the web view, so there is none before the host is built. The
        // null returned then tells the utilities' interface that no website data is at hand.
        return self->host ? webkit_web_view_get_website_data_manager(self->host->view()) : nullptr;
      },
      [self](const std::string& type, const Json::Value& data) { self->sendToPage(type, data); }});
  Utilities::Environment utilitiesEnv;
  utilitiesEnv.facade = p.utilitiesFacade.get();
  utilitiesEnv.ui = p.utilitiesUi.get();
  utilitiesEnv.mainLoop = &loop;
  utilitiesEnv.center = &center;
  utilitiesEnv.standardDefaults = p.defaults;
  utilitiesEnv.pauseAppHangTracking = [self] { self->crashReporter.pauseAppHangTracking(); };
  utilitiesEnv.resumeAppHangTracking = [self] { self->crashReporter.resumeAppHangTracking(); };
  p.utilities = Utilities::create(std::move(utilitiesEnv));
  Utilities::installShared(p.utilities);
  // Must come before the host is made, since the page's commands use this pointer unchecked.
  p.pageShell.utilities = p.utilities.get();

  // The permission flow, the browser sign-in and the option menu, over one set of facade calls.
  p.calls = std::make_unique<BrevantoFacadeCalls>(p.facade);
  p.notificationPermission = std::make_unique<CenterNotificationPermission>(p.noticeCenter);
  PermissionFlow::Environment permissionEnv;
  // The permission flow, the sign-in and the option menu borrow the same calls object. It is
  // declared above them in Parts, so it is still there while they are being destroyed.
  permissionEnv.facade = p.calls.get();
  permissionEnv.sendMessage = [self](const std::string& type, const Json::Value& data) { self->sendToPage(type, data); };
  permissionEnv.openNotificationSettings = [self] {
    if (self->host) self->host->openNotificationSettings();
  };
  permissionEnv.notifications = p.notificationPermission.get();
  // Without a host the answer is false, as if no disabled extension had been found.
  permissionEnv.restartFoundDisabled = [self] { return self->host && self->host->systemExtensionWasDisabled(); };
  permissionEnv.center = &center;
  p.permissions = std::make_unique<PermissionFlow>(std::move(permissionEnv));
  BrevantoAuthServices::Environment signInEnv;
  // The sign-in callback enters the shell through the same method as other in-process URLs, so it
  // too waits for the engine's messaging when that is not ready.
  signInEnv.handleV2Url = [self](const std::string& url) {
    if (self->delegate) self->delegate->handleV2Url(url);
  };
  // Three answers are possible: true or false from the stored settings, or nullopt when no
  // settings can be read, which leaves the choice to the sign-in code. The settings are read when
  // the function is called, so a changed option needs no restart.
  signInEnv.useEphemeralSession = []() -> std::optional<bool> {
    const std::optional<AppSettings> settings = StoredAppSettings();
    return settings ? std::optional<bool>(settings->useEphemeralSession) : std::nullopt;
  };
  signInEnv.authSessionDidChange = [self](bool inProgress) {
    if (self->host) self->host->authSessionDidChange(inProgress);
  };
  signInEnv.facade = p.calls.get();
  signInEnv.hostWindow = [self]() -> GtkWindow* { return self->windows ? self->windows->popoverWindow() : nullptr; };
  signInEnv.center = &center;
  p.signIn = std::make_unique<BrevantoAuthServices>(std::move(signInEnv));
  OptionMenu::Environment optionEnv;
  optionEnv.facade = p.calls.get();
  // The utilities already exist at this point and stay for the life of Parts, so this callback and
  // the next need no null test, unlike those that use the host, the windows or the shell.
  optionEnv.handleExtensionLogs = [self](GtkWindow* window, const std::string& logs) {
    self->utilities->handleExtensionLogs(window, logs);
  };
  optionEnv.clearSettings = [self](std::function<void()> cleared,
                                   std::function<void(const std::string&, const std::string&)> failed) {
    self->utilities->clearSettings(std::move(cleared), std::move(failed));
  };
  // Ends in the same requestQuit() as the page's "terminate", so both ways of quitting pass
  // through the shell's quit hold.
  optionEnv.quit = [self] {
    if (self->delegate) self->delegate->requestQuit();
  };
  optionEnv.crash_reporter = &p.crashReporter;
  optionEnv.center = &center;
  p.optionMenu = std::make_unique<OptionMenu>(std::move(optionEnv));
  p.optionPanel = std::make_unique<OptionMenuPanel>(*p.optionMenu);

  // The web view host.
  p.facadeUi = std::make_unique<FacadeUi>(p.facade);
  p.uiSettings = std::make_unique<StoredUiSettings>(p.defaults);
  // Holds plain pointers into Parts. What is named here has to exist before the host and outlive
  // it, and the declaration order in Parts provides for both.
  UiServices services;
  services.facade = p.facadeUi.get();
  services.permissions = p.permissions.get();
  services.sign_in = p.signIn.get();
  services.notification_commands = p.notificationCommands.get();
  services.settings = p.uiSettings.get();
  services.crash_reporter = &p.crashReporter;
  services.shell = &p.pageShell;
  // Built before the windows, which take a pointer to it. From this line on sendToPage() has a
  // receiver, so callbacks wired earlier start to reach the host.
  p.host = std::make_unique<BrevantoWebview>(BrevantoWebview::Options(), services);
  p.webView = std::make_unique<HostWebView>(*p.host);

  // The windows: status item, popover and floating window.
  p.windowsFacade = std::make_unique<FacadeWindows>(p.facade);
  DesktopWindows::Environment windowsEnv;
  windowsEnv.webview = p.host.get();
  windowsEnv.facade = p.windowsFacade.get();
  windowsEnv.defaults = p.defaults;
  windowsEnv.center = &center;
  windowsEnv.crash = &p.sentry;
  windowsEnv.options = p.optionPanel.get();
  // Asks for the shared notifications at delivery time and does nothing when there are none, so
  // the windows hold no reference to them.
  windowsEnv.hooks.deliverConnectNotification = [](const std::string& title, const std::string& body) {
    if (auto notifications = Notifications::shared()) notifications->deliverConnectNotification(title, body);
  };
  windowsEnv.hooks.handleExtensionLogs = [self](GtkWindow* window, const std::string& logs) {
    self->utilities->handleExtensionLogs(window, logs);
  };
  windowsEnv.hooks.zipUsersContainer = [self] { return self->utilities->zipUsersContainer(); };
  p.windows = std::make_unique<DesktopWindows>(std::move(windowsEnv));
  p.timers = std::make_unique<LoopShellTimers>(loop);

  // The shell.
  AppDelegate::Environment env;
  env.facade = p.adapter.get();
  env.ui = p.windows.get();
  env.webView = p.webView.get();
  env.timers = p.timers.get();
  env.log = &p.log;
  env.center = &center;
  env.defaults = p.defaults;
  // Captures this object and not just Parts, so the composition has to stay in place for as long
  // as the shell may call it. Passing a callback leaves the moment of the start to the shell.
  env.startServices = [this] { startServices(); };
  env.hasSetVendorLocalSettings = [self] { return self->settings->hasSetVendorLocalSettings(); };
  env.logRedirectIntact = [] { return brevanto::Logger::shared().isLoggingActive(); };
  env.redirectLog = [self] {
    // The old logs are removed before the redirect, so the removal is over by the time the new log
    // is set up.
    self->utilities->removeSecurityContainerLogs();
    brevanto::Logger::shared().redirectLogToDocuments(kAppLogName);
  };
  // Gives the shell the sign-in service's own view, which it needs beside its own flag to tell
  // whether a browser sign-in is running.
  env.signInIsAuthenticating = [self] { return self->signIn->authenticationInFlight(); };
  env.recordQuitWhileDisconnected = [self](std::optional<client::State> state) {
    self->utilities->recordQuitWhileDisconnected(state);
  };
  env.lastDisconnectWasUserInitiated = [self] { return self->utilities->lastDisconnectWasUserInitiated(); };
  env.canPullNews = [self] { return self->newsSeam->pullGateAllows(); };
  env.pullNews = [self](double timeout, std::function<void(std::optional<std::string>)> done) {
    // The seam takes whole seconds, so the fraction is cut off: 2.9 becomes 2. Its yes or no is
    // turned round into the shell's form, where nullopt means success and a text means that
    // nothing was fetched.
    self->newsSeam->getNewsAndEvents(static_cast<int>(timeout), [done = std::move(done)](bool fetched) {
      done(fetched ? std::nullopt : std::optional<std::string>("no news fetched"));
    });
  };
  env.watchInternetPath = [](std::function<void(bool)> handler) {
    BVPathMonitor::sharedInstance().watchInternetPath(std::move(handler));
  };
  env.cancelInternetPathWatch = [] { BVPathMonitor::sharedInstance().stopMonitoring(); };
  env.resumeAppHangTracking = [self] { self->crashReporter.resumeAppHangTracking(); };
  // Supplied by the owner of this object, who thereby decides how the process ends. It is copied,
  // so env_ keeps its own.
  env.terminate = env_.terminate;
  p.delegate = AppDelegate::create(std::move(env));
  // The page's commands and the host's prompts are connected before the launch is reported, so
  // that a page loaded during the launch can already reach the shell.
  p.pageShell.actions = p.delegate.get();
  p.host->setPromptsDelegate(p.delegate.get());

  // Comes last because the shell may use its environment during this call, startServices()
  // included, and those callbacks dereference parts made above.
  p.delegate->applicationDidFinishLaunching();
}

}  // namespace brevanto::desktop
