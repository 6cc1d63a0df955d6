#ifndef DESKTOP_UI_UI_SERVICES_H_
#define DESKTOP_UI_UI_SERVICES_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// What the web view host calls outside itself: the client facade, the settings store, the
// crash reporter and the parts of the application that are built around it (permissions,
// sign-in, notification commands, the shell). Each is a small interface so that the host
// builds and is tested without them. Everything is called on the GTK thread.
namespace brevanto::desktop {

// The client facade's calls that the page's commands make.
class UiFacade {
 public:
  virtual ~UiFacade() = default;
  virtual void setUseSystemExtension(bool use) = 0;
  // Whether a saved VPN configuration of the application exists; `error` empty on success.
  virtual void reportVpnPermissionResult(std::function<void(bool granted, const std::string& error)> done) = 0;
  // Whether the tunnel extension can be reached; a newer call may drop an older completion.
  virtual void checkSystemExtensionState(std::function<void(bool enabled)> done) = 0;
  virtual void startSpeedTest(const std::optional<std::string>& guid) = 0;
  virtual void startStreamTest(const std::optional<std::string>& guid) = 0;
  // Signs in with an e-mail address and a password over the client layer's connection to the
  // engine, which goes only to a listener of root or this user.
  virtual void signIn(const std::string& username, const std::string& password) = 0;
};

// The permission and system-extension flow behind the page's permission screen.
class PermissionsFlow {
 public:
  virtual ~PermissionsFlow() = default;
  // The answer to the VPN permission question that "runPermission" asked the facade.
  virtual void handleVpnPermissionResult(bool granted, const std::string& error) = 0;
  // Asks for the notification permission (alert and sound); ends by calling the host's
  // openNotificationSettings().
  virtual void requestPushPermission() = 0;
  // Collects the permission list and sends "setPermissionList".
  virtual void collectPermissionList() = 0;
  // Stops the tunnel, resets the VPN profile and sets it up again.
  virtual void restart() = 0;
  virtual void applicationDidBecomeActive() = 0;
  // `object` is the notification's JSON text ({"ExtensionState": ...}).
  virtual void extensionStateUpdated(const std::string& object) = 0;
};

// Browser-based sign-in.
class SignInService {
 public:
  virtual ~SignInService() = default;
  virtual void startBrowserSignIn(const std::string& url, const std::optional<std::string>& sign_in) = 0;
};

// The page's notification commands ("showNotification", "getPendingNotifications", ...).
class NotificationCommands {
 public:
  virtual ~NotificationCommands() = default;
  // `data` is the command's "data" value (null when it had none).
  virtual void handleCommand(const std::string& command, const Json::Value& data) = 0;
};

// The stored values that the host reads.
class UiSettings {
 public:
  virtual ~UiSettings() = default;
  // The Bool "isDetached" (false when unset).
  virtual bool isDetached() = 0;
  // The text under "newsEvents"; nullopt when absent.
  virtual std::optional<std::string> newsEvents() = 0;
};

// The crash reporter: breadcrumbs, non-fatal events and app-hang tracking.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual void recordBreadcrumb(const std::string& message) = 0;
  virtual void captureError(const std::string& description) = 0;
  virtual void pauseAppHangTracking() = 0;
  virtual void resumeAppHangTracking() = 0;
};

// The application shell's services for the page.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  virtual void terminate() = 0;
  virtual void stopLogSizeCheckTimer() = 0;
  // Wipes the application's settings; `cleared` once the wipe is done, `failed` (title,
  // message) when the engine refuses it.
  virtual void clearSettings(std::function<void()> cleared,
                             std::function<void(const std::string& title, const std::string& message)> failed) = 0;
  virtual void removeSecurityContainerLogs() = 0;
  virtual void redirectLogToDocuments(const std::string& filename) = 0;
};

// Receives the page's request to generate and send logs.
class GenerateLogsDelegate {
 public:
  virtual ~GenerateLogsDelegate() = default;
  virtual void sendLogsToExtension(const std::string& email, const std::string& message) = 0;
};

// The shell's side of the prompts: while one is set the page's prompts are shown, and their
// answers go back to the page through it (sent forced, at once).
class PromptsDelegate {
 public:
  virtual ~PromptsDelegate() = default;
  virtual void sendUiMessageOnMain(const std::string& type, const Json::Value& data) = 0;
};

// Runs a job on the GTK thread after a delay (the 2.0-s fallbacks).
class DelayedRunner {
 public:
  virtual ~DelayedRunner() = default;
  virtual void runAfter(int64_t delay_ms, std::function<void()> job) = 0;
};

// The services of one host; every pointer must outlive it. genLogs and prompts may be null
// (and set later through the host).
struct UiServices {
  UiFacade* facade = nullptr;
  PermissionsFlow* permissions = nullptr;
  SignInService* sign_in = nullptr;
  NotificationCommands* notification_commands = nullptr;
  UiSettings* settings = nullptr;
  CrashReporter* crash_reporter = nullptr;
  ShellServices* shell = nullptr;
  // Null: g_timeout_add on the default main context.
  DelayedRunner* delayed = nullptr;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_UI_SERVICES_H_
