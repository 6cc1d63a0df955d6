#ifndef DESKTOP_PERMISSIONS_PERMISSION_FLOW_H_
#define DESKTOP_PERMISSIONS_PERMISSION_FLOW_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "desktop/permissions/notification_permission.h"
#include "desktop/permissions/permissions_facade.h"
#include "desktop/ui/ui_services.h"

namespace foundation {
class NotificationCenter;
}

namespace brevanto::desktop {

// The work behind the page's permission screen and its restart-service action: the
// permission list, the VPN-configuration request, the notification-permission request, the
// restart of the tunnel service, and the watch on the tunnel extension, which re-creates
// the VPN configuration and tunnel when the extension comes back after being disabled.
// What "VPN permission" and "extension enabled" mean is the facade's; this flow only uses
// the answers. The page learns everything through messages (never forced).
//
// Runs on the GTK thread; every completion and timer holds the flow weakly and does
// nothing once it is gone.
class PermissionFlow : public PermissionsFlow {
 public:
  // The description of the VPN configuration that every (re)installation uses.
  static constexpr char kProfileName[] = "Brevanto-SystemExtension";
  // The API port of the application-side engine context.
  static constexpr int kApiPort = 9330;
  // The wait for the extension's state before it counts as enabled, and the poll's interval.
  static constexpr int64_t kStateFallbackMs = 2000;
  static constexpr int64_t kPollIntervalMs = 2000;

  struct Environment {
    PermissionsFacade* facade = nullptr;
    // Sends a message to the page (the web view host's sendMessage, not forced).
    std::function<void(const std::string& type, const Json::Value& data)> sendMessage;
    // The web view host's openNotificationSettings().
    std::function<void()> openNotificationSettings;
    // Null: the status reads "not determined" and a request is answered "not granted".
    NotificationPermission* notifications = nullptr;
    // Whether the restart decision of the page's "restartService" found the extension
    // disabled (the host's systemExtensionWasDisabled()). Empty: never.
    std::function<bool()> restartFoundDisabled;
    // Null: GLib's default main context.
    DelayedRunner* delayed = nullptr;
    // Null: the process's default center.
    foundation::NotificationCenter* center = nullptr;
    // One log line (also a crash-report breadcrumb); empty: BVLog.
    std::function<void(const std::string& line)> log;
  };

  explicit PermissionFlow(Environment environment);
  ~PermissionFlow() override;
  PermissionFlow(const PermissionFlow&) = delete;
  PermissionFlow& operator=(const PermissionFlow&) = delete;

  // Calls `done` exactly once: with the facade's answer when it comes within
  // kStateFallbackMs, else with true (a late answer is ignored).
  void checkSystemExtensionEnabled(std::function<void(bool enabled)> done);

  // PermissionsFlow.
  void handleVpnPermissionResult(bool granted, const std::string& error) override;
  void requestPushPermission() override;
  void collectPermissionList() override;
  void restart() override;
  void applicationDidBecomeActive() override;
  void extensionStateUpdated(const std::string& object) override;

  // The answer of the notification-permission request.
  void handlePushPermissionAnswer(bool granted, const std::optional<std::string>& error);

  // The watch's state.
  bool systemExtensionWasDisabled() const { return system_extension_was_disabled_; }
  bool extensionReestablishAttempted() const { return extension_reestablish_attempted_; }
  bool polling() const { return poll_generation_ != 0; }

 private:
  using Job = std::function<void(PermissionFlow&)>;

  void sendPermissionList(bool extension_enabled, bool vpn, NotificationAuthorization status);
  void vpnRequestFinished(bool success);
  void askExtensionStateForWatch();
  void extensionStateAnswer(bool enabled);
  void startPoll();
  void schedulePollTick(uint64_t generation);
  void stopPoll();
  void reestablish();
  void send(const char* type, const Json::Value& data);
  void post(const char* name, const std::string& object = std::string());
  void log(const std::string& line);
  // Runs `job` after `delay_ms` on the GTK thread, while the flow exists.
  void after(int64_t delay_ms, Job job);
  // Wraps `job` so that it runs only while the flow exists.
  template <class... Args>
  std::function<void(Args...)> weak(std::type_identity_t<std::function<void(PermissionFlow&, Args...)>> job);
  // The same for completions that may come on another thread: `job` runs on the GTK thread.
  template <class... Args>
  std::function<void(Args...)> weakOnGtkThread(
      std::type_identity_t<std::function<void(PermissionFlow&, Args...)>> job);
  // Absorbs the restart decision's mark into the watch.
  void adoptRestartMark();

  Environment env_;
  std::shared_ptr<PermissionFlow*> self_;
  // The thread that made the flow (the GTK thread).
  void* const gtk_thread_;

  bool system_extension_was_disabled_ = false;
  bool extension_reestablish_attempted_ = false;
  // Non-zero while the poll runs; a tick of an older generation does nothing.
  uint64_t poll_generation_ = 0;
  uint64_t last_poll_generation_ = 0;
  bool restart_mark_adopted_ = false;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_PERMISSIONS_PERMISSION_FLOW_H_
