// The desktop application "brevanto_app": one GtkApplication per session. The first
// process owns the name "com.quindlevar.Brevanto" on the session bus and runs the shell; a
// later launch hands its URLs to it ("open") or asks it to come forward ("activate") and
// exits.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <json/value.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PacketTunnel/log_file.h"
#include "app/hostbridge/host_bridge.h"
#include "clientsdk/facade/brevanto.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "desktop/app_folders.h"
#include "desktop/app_log.h"
#include "desktop/crash/brevanto_sentry.h"
#include "desktop/crash/local_reporting_client.h"
#include "desktop/reachability/bv_path_monitor.h"
#include "desktop/settings/brevanto_settings.h"
#include "desktop/settings/news_services.h"
#include "desktop/shell/app_delegate.h"
#include "desktop/shell/facade_adapter.h"
#include "desktop/shell/headless_shell_ui.h"
#include "desktop/shell/shell_runtime.h"
#include "desktop/shell/shell_services.h"
#include "desktop/ui/brevanto_webview.h"
#include "desktop/ui/glib_main_loop.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/ui_services.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

constexpr char kApplicationId[] = "com.quindlevar.Brevanto";

void Log(const std::string& line) { foundation::SystemLog::write(line); }

// ---- The web view host's services that this program answers itself.

// The page's facade calls, on the client facade.
class FacadeUi : public UiFacade {
 public:
  explicit FacadeUi(std::shared_ptr<client::Brevanto> facade) : facade_(std::move(facade)) {}
  void setUseSystemExtension(bool use) override { facade_->setUseSystemExtension(use); }
  void reportVpnPermissionResult(std::function<void(bool, const std::string&)> done) override {
    facade_->reportVpnPermissionResult(
        [done = std::move(done)](bool granted, const std::optional<client::PlatformError>& error) {
          done(granted, error ? error->localizedDescription() : std::string());
        });
  }
  void checkSystemExtensionState(std::function<void(bool)> done) override {
    facade_->checkSystemExtensionState(std::move(done));
  }
  void startSpeedTest(const std::optional<std::string>& guid) override { facade_->startSpeedTest(guid); }
  void startStreamTest(const std::optional<std::string>& guid) override { facade_->startStreamTest(guid); }

 private:
  std::shared_ptr<client::Brevanto> facade_;
};

// Stand-ins for the permission flow, the browser sign-in and the page's notification
// commands until the program links their implementations: each request is logged and
// answered with nothing.
class PendingServices : public PermissionsFlow, public SignInService, public NotificationCommands {
 public:
  void handleVpnPermissionResult(bool granted, const std::string&) override {
    Log(std::string("VPN permission result ") + (granted ? "true" : "false") + "; no permission flow in this build");
  }
  void requestPushPermission() override { Log("Notification permission requests are not available in this build"); }
  void collectPermissionList() override { Log("The permission list is not available in this build"); }
  void restart() override { Log("The permission flow's restart is not available in this build"); }
  void applicationDidBecomeActive() override {}
  void extensionStateUpdated(const std::string&) override {}
  void startBrowserSignIn(const std::string&, const std::optional<std::string>&) override {
    Log("Browser sign-in is not available in this build");
  }
  void handleCommand(const std::string& command, const Json::Value&) override {
    Log("Notification command " + command + " is not available in this build");
  }
};

class StoredUiSettings : public UiSettings {
 public:
  explicit StoredUiSettings(std::shared_ptr<foundation::DefaultsStore> defaults) : defaults_(std::move(defaults)) {}
  bool isDetached() override { return defaults_->getBool(AppDelegate::kIsDetachedKey).value_or(false); }
  std::optional<std::string> newsEvents() override { return defaults_->getString("newsEvents"); }

 private:
  std::shared_ptr<foundation::DefaultsStore> defaults_;
};

// Breadcrumbs on the process's crash-reporting wrapper (when there is one) and hang tracking
// on its reporting client.
class SharedCrashReporter : public CrashReporter {
 public:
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

// The page's shell commands: "terminate" enters the quit hold.
class PageShell : public ShellServices {
 public:
  ShellActions* actions = nullptr;
  void terminate() override {
    if (actions) actions->requestQuit();
  }
  void stopLogSizeCheckTimer() override { brevanto::Logger::shared().stopSizeCheckTimer(); }
  void clearSettings(std::function<void()>, std::function<void(const std::string&, const std::string&)> failed) override {
    Log("Clearing settings is not available in this build");
    if (failed) failed("Clear settings", "Clearing settings is not available in this build.");
  }
  void removeSecurityContainerLogs() override { deleteLogsIn(); }
  void redirectLogToDocuments(const std::string& filename) override {
    brevanto::Logger::shared().redirectLogToDocuments(filename);
  }
};

// The shell's view of the web view host.
class HostWebView : public ShellWebView {
 public:
  explicit HostWebView(BrevantoWebview& host) : host_(host) {}
  void loadWebview() override { host_.loadWebview(); }
  // The host reloads on its "reloadWebview" notification (a page that never loaded is loaded).
  void reloadWebview(bool) override { foundation::NotificationCenter::Default().Post(notification::kReloadWebview); }
  void sendMessage(const std::string& type, const Json::Value& data, bool forceImmediate) override {
    host_.sendMessage(type, data.isNull() ? std::nullopt : std::optional<Json::Value>(data), forceImmediate);
  }
  bool dashboardHasState() const override { return host_.dashboardHasState(); }
  void sendNewsAndEvents() override { host_.sendNewsAndEvents(); }

 private:
  BrevantoWebview& host_;
};

// A stand-in for the windows until the status item, popover and floating window are linked
// in: the popover is a plain window holding the web view, shown and hidden by the shell's
// decisions (which the headless windows keep); focus stands for the application being active.
class WindowShellUi : public HeadlessShellUi {
 public:
  WindowShellUi(foundation::NotificationCenter& center, std::shared_ptr<foundation::DefaultsStore> defaults,
                ShellLog& log, GtkApplication* app, GtkWidget* content)
      : HeadlessShellUi(center, std::move(defaults), log), center_(center) {
    window_ = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window_), "Brevanto");
    gtk_window_set_default_size(GTK_WINDOW(window_), 480, 720);
    gtk_container_add(GTK_CONTAINER(window_), content);
    // Closing the window closes the popover; the application stays.
    gtk_widget_set_visible(content, TRUE);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<WindowShellUi*>(self)->closePopover();
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       static_cast<WindowShellUi*>(self)->activeChanged();
                     }),
                     this);
  }
  void showPopover() override {
    HeadlessShellUi::showPopover();
    Sync();
  }
  void closePopover() override {
    HeadlessShellUi::closePopover();
    Sync();
  }
  void hideForQuit() override {
    HeadlessShellUi::hideForQuit();
    Sync();
  }
  void detachWindow(bool present) override {
    HeadlessShellUi::detachWindow(present);
    Sync();
  }
  void presentPendingDetachedWindow(const std::string& reason) override {
    HeadlessShellUi::presentPendingDetachedWindow(reason);
    Sync();
  }
  void forceCloseFloatingWindow() override {
    HeadlessShellUi::forceCloseFloatingWindow();
    Sync();
  }
  void raiseFloatingWindow() override {
    HeadlessShellUi::raiseFloatingWindow();
    Sync();
  }
  bool isApplicationActive() const override { return gtk_window_is_active(GTK_WINDOW(window_)); }

 private:
  void Sync() {
    const bool visible = popover_shown || window_shown;
    if (visible) {
      gtk_window_present(GTK_WINDOW(window_));
    } else {
      gtk_widget_hide(window_);
    }
  }
  void activeChanged() {
    const bool active = gtk_window_is_active(GTK_WINDOW(window_));
    if (active && !was_active_) center_.Post(notification::kApplicationDidBecomeActive);
    was_active_ = active;
    // Deactivation closes a docked popover unless it is kept open.
    if (!active && popover_shown && !keep_popover_open && !window_exists) closePopover();
  }

  foundation::NotificationCenter& center_;
  GtkWidget* window_ = nullptr;
  bool was_active_ = false;
};

// ---- The program.

struct Program {
  GtkApplication* app = nullptr;
  bool launched = false;
  bool held = false;
  std::unique_ptr<GLibMainLoopSource> loopSource;
  std::shared_ptr<client::Brevanto> facade;
  std::unique_ptr<FacadeAdapter> adapter;
  std::shared_ptr<BrevantoSettings> settings;
  std::shared_ptr<NewsManager> news;
  std::shared_ptr<foundation::DefaultsStore> defaults;
  std::unique_ptr<LoopShellTimers> timers;
  SystemShellLog log;
  std::unique_ptr<FacadeUi> facadeUiOwner;
  PendingServices pending;
  std::unique_ptr<StoredUiSettings> uiSettings;
  SharedCrashReporter crashReporter;
  PageShell pageShell;
  std::unique_ptr<BrevantoWebview> host;
  std::unique_ptr<HostWebView> webView;
  std::unique_ptr<WindowShellUi> ui;
  std::shared_ptr<AppDelegate> delegate;
  guint signalSources[2] = {0, 0};
};

void StartServices(Program& program) {
  foundation::MainLoop& loop = foundation::MainLoop::shared();
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  BrevantoSentry::Environment sentryEnv;
  sentryEnv.facade = program.adapter.get();
  sentryEnv.suite = openSettingsSuite();
  program.crashReporter.client = std::make_shared<LocalReportingClient>(appDataFolder() + "/crash", &loop);
  sentryEnv.client = program.crashReporter.client;
  sentryEnv.mainLoop = &loop;
  sentryEnv.center = &center;
  sentryEnv.processName = kAppLogName;
  std::shared_ptr<BrevantoSentry> sentry = BrevantoSentry::create(std::move(sentryEnv));
  BrevantoSentry::installShared(sentry);
  sentry->startMonitoring("");
  program.settings->startListening();
}

void Launch(Program& program) {
  if (program.launched) return;
  program.launched = true;
  GtkApplication* app = program.app;
  // A menu-bar application runs without a window shown.
  g_application_hold(G_APPLICATION(app));
  program.held = true;

  configureAppLogger();
  foundation::MainLoop& loop = foundation::MainLoop::shared();
  program.loopSource = std::make_unique<GLibMainLoopSource>(loop);
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  program.defaults = appStandardDefaults();
  program.facade = client::Brevanto::sharedInstance();
  FacadeAdapter::Environment adapterEnv;
  adapterEnv.facade = program.facade;
  adapterEnv.tunnelHelper = client::TunnelHelper::sharedInstance();
  program.adapter = std::make_unique<FacadeAdapter>(std::move(adapterEnv));

  BrevantoSettings::Environment settingsEnv;
  settingsEnv.facade = program.adapter.get();
  settingsEnv.openSuite = [] { return openSettingsSuite(); };
  settingsEnv.standardDefaults = program.defaults;
  program.news = std::make_shared<NewsManager>();
  settingsEnv.newsManager = program.news;
  settingsEnv.noticeRemover = std::make_shared<PendingNoticeRemover>();
  settingsEnv.mainLoop = &loop;
  settingsEnv.center = &center;
  program.settings = BrevantoSettings::create(std::move(settingsEnv));
  BrevantoSettings::installShared(program.settings);

  program.facadeUiOwner = std::make_unique<FacadeUi>(program.facade);
  program.uiSettings = std::make_unique<StoredUiSettings>(program.defaults);
  UiServices services;
  services.facade = program.facadeUiOwner.get();
  services.permissions = &program.pending;
  services.sign_in = &program.pending;
  services.notification_commands = &program.pending;
  services.settings = program.uiSettings.get();
  services.crash_reporter = &program.crashReporter;
  services.shell = &program.pageShell;
  program.host = std::make_unique<BrevantoWebview>(BrevantoWebview::Options(), services);
  program.webView = std::make_unique<HostWebView>(*program.host);
  program.timers = std::make_unique<LoopShellTimers>(loop);
  program.ui = std::make_unique<WindowShellUi>(center, program.defaults, program.log, app, program.host->widget());

  AppDelegate::Environment env;
  env.facade = program.adapter.get();
  env.ui = program.ui.get();
  env.webView = program.webView.get();
  env.timers = program.timers.get();
  env.log = &program.log;
  env.center = &center;
  env.defaults = program.defaults;
  Program* self = &program;
  env.startServices = [self] { StartServices(*self); };
  env.hasSetVendorLocalSettings = [self] { return self->settings->hasSetVendorLocalSettings(); };
  env.logRedirectIntact = [] { return brevanto::Logger::shared().isLoggingActive(); };
  env.redirectLog = [] {
    deleteLogsIn();
    brevanto::Logger::shared().redirectLogToDocuments(kAppLogName);
  };
  env.canPullNews = [self] { return self->news->pullGateAllows(); };
  env.pullNews = [self](double timeout, std::function<void(std::optional<std::string>)> done) {
    self->news->getNewsAndEvents(static_cast<int>(timeout), [done = std::move(done)](bool fetched) {
      done(fetched ? std::nullopt : std::optional<std::string>("no news fetched"));
    });
  };
  env.watchInternetPath = [](std::function<void(bool)> handler) {
    BVPathMonitor::sharedInstance().watchInternetPath(std::move(handler));
  };
  env.cancelInternetPathWatch = [] { BVPathMonitor::sharedInstance().stopMonitoring(); };
  env.resumeAppHangTracking = [self] { self->crashReporter.resumeAppHangTracking(); };
  env.terminate = [self] {
    if (self->held) {
      self->held = false;
      g_application_release(G_APPLICATION(self->app));
    }
    g_application_quit(G_APPLICATION(self->app));
  };
  program.delegate = AppDelegate::create(std::move(env));
  program.pageShell.actions = program.delegate.get();
  program.host->setPromptsDelegate(program.delegate.get());

  // Quit requests from the session: the same hold as the menu's Quit.
  const auto onSignal = +[](gpointer data) -> gboolean {
    static_cast<Program*>(data)->delegate->requestQuit();
    return G_SOURCE_CONTINUE;
  };
  program.signalSources[0] = g_unix_signal_add(SIGTERM, onSignal, &program);
  program.signalSources[1] = g_unix_signal_add(SIGINT, onSignal, &program);

  program.delegate->applicationDidFinishLaunching();
}

void OnActivate(GApplication*, gpointer data) {
  Program& program = *static_cast<Program*>(data);
  if (!program.launched) {
    Launch(program);
    return;
  }
  // A second plain launch.
  program.delegate->applicationShouldHandleReopen();
}

void OnOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  Program& program = *static_cast<Program*>(data);
  Launch(program);
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) urls.emplace_back(uri);
    g_free(uri);
  }
  program.delegate->openUrls(urls, true);
}

void OnShutdown(GApplication*, gpointer data) {
  Program& program = *static_cast<Program*>(data);
  for (guint& source : program.signalSources) {
    if (source) g_source_remove(source);
    source = 0;
  }
  if (program.delegate) program.delegate->applicationWillTerminate();
}

}  // namespace
}  // namespace brevanto::desktop

int main(int argc, char** argv) {
  using brevanto::desktop::Program;
  // Writes on closed sockets return an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  g_set_application_name("Brevanto");
  brevanto::desktop::setLogSubsystem(brevanto::desktop::kApplicationId);
  static Program program;
  program.app = gtk_application_new(brevanto::desktop::kApplicationId, G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(program.app, "activate", G_CALLBACK(brevanto::desktop::OnActivate), &program);
  g_signal_connect(program.app, "open", G_CALLBACK(brevanto::desktop::OnOpen), &program);
  g_signal_connect(program.app, "shutdown", G_CALLBACK(brevanto::desktop::OnShutdown), &program);
  const int status = g_application_run(G_APPLICATION(program.app), argc, argv);
  // Lets the jobs that the termination posted (the tunnel stop) run, a bounded number of turns.
  for (int turn = 0; turn < 100 && g_main_context_pending(nullptr); ++turn) g_main_context_iteration(nullptr, FALSE);
  // The client layer's threads outlive the application object; the process ends here.
  std::fflush(nullptr);
  std::_Exit(status);
}
