#ifndef DESKTOP_UI_NOTIFICATION_NAMES_H_
#define DESKTOP_UI_NOTIFICATION_NAMES_H_

// The application's in-process notifications, carried by foundation::NotificationCenter on
// the GTK thread. An object travels as JSON text ({"keepPopoverOpen": true}); none crosses a
// process border.
namespace brevanto::desktop::notification {

inline constexpr char kOnHide[] = "onHide";
inline constexpr char kOnShow[] = "onShow";
inline constexpr char kClosePopover[] = "closePopover";
inline constexpr char kDetachWindow[] = "detachWindow";
inline constexpr char kGetNews[] = "getNews";
// Object {"keepPopoverOpen": Bool}.
inline constexpr char kKeepPopoverOpen[] = "keepPopoverOpen";
// No object, or {"isAuthenticating": false} from sign-in.
inline constexpr char kShowPopover[] = "showPopover";
inline constexpr char kShowPopoverShowing[] = "showPopoverShowing";
// Object {"isAuthenticating": Bool}.
inline constexpr char kIsAuthenticating[] = "isAuthenticating";
inline constexpr char kReloadWebview[] = "reloadWebview";
inline constexpr char kExtensionUpgrade[] = "extensionUpgrade";
// Object {"isFloating": Bool}.
inline constexpr char kSetWindowLocation[] = "setWindowLocation";
// Object {"isFloating": Bool}.
inline constexpr char kUpdateWindowLocation[] = "updateWindowLocation";
inline constexpr char kWebviewIsReady[] = "webviewIsReady";
inline constexpr char kSettingsCleared[] = "settingsCleared";
inline constexpr char kClearLocalUiState[] = "clearLocalUiState";
inline constexpr char kDashboardHasState[] = "dashboardHasState";
inline constexpr char kAuthComplete[] = "authComplete";

// Posted by the client facade: the engine is ready, and the VPN connection's status changed
// (object {"ExtensionState": text}).
inline constexpr char kReadyDaemon[] = "readyDaemon";
inline constexpr char kExtensionStateUpdated[] = "extensionStateUpdated";
// Posted by the shell when one of its windows gains the focus after none had it (the
// desktop's counterpart of an application becoming active).
inline constexpr char kApplicationDidBecomeActive[] = "applicationDidBecomeActive";

}  // namespace brevanto::desktop::notification

#endif  // DESKTOP_UI_NOTIFICATION_NAMES_H_
