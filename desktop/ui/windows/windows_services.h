#ifndef DESKTOP_UI_WINDOWS_WINDOWS_SERVICES_H_
#define DESKTOP_UI_WINDOWS_WINDOWS_SERVICES_H_

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brevanto::client {
class BrevantoStateDelegate;
}

// What the application's windows (status item, popover, floating window, control center)
// reach outside themselves. Each is a small interface so that the windows build and are
// tested without the client facade or the neighbouring features. Everything is
// called on the GTK thread.
namespace brevanto::desktop {

// The client facade's calls of the windows.
class WindowsFacade {
 public:
  virtual ~WindowsFacade() = default;
  // The engine state's raw value; nullopt when none was reported.
  virtual std::optional<int64_t> state() = 0;
  virtual void setSuppressSocketLifecycle(bool suppress) = 0;
  virtual void sendMessageToExtension(const std::string& message, bool useSocket) = 0;
  // The facade keeps one state delegate, weakly.
  virtual void setStateDelegate(std::weak_ptr<client::BrevantoStateDelegate> delegate) = 0;
};

// The screen as the windows see it.
class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;
  // The work area of the main monitor; nullopt without a monitor.
  virtual std::optional<GdkRectangle> workArea() = 0;
  // Whether the 1 x 1 rectangle at (x, y) lies inside some monitor.
  virtual bool pointOnAnyMonitor(int x, int y) = 0;
  // Whether the windowing system lets a client place its windows (X11 does, Wayland not).
  virtual bool canPlaceWindows() = 0;
};

// The option menu's panel, shown in the popover.
class OptionPanel {
 public:
  virtual ~OptionPanel() = default;
  // The panel's widget, owned by the panel; the popover adds and removes it.
  virtual GtkWidget* widget() = 0;
};

// The neighbouring features' calls.
struct WindowsHooks {
  // Delivers a connect or disconnect notification (the notification service drops it when
  // the user turned connect alerts off).
  std::function<void(const std::string& title, const std::string& body)> deliverConnectNotification;
  // Unpacks the extension's log reply (the "logs" text) and builds the support bundle for
  // the window that asked.
  std::function<void(GtkWindow* window, const std::string& logs)> handleExtensionLogs;
  // The zip archive of the application's data folder; nullopt when it could not be made.
  std::function<std::optional<std::string>()> zipUsersContainer;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_WINDOWS_WINDOWS_SERVICES_H_
