#ifndef DESKTOP_UI_WINDOWS_DESKTOP_WINDOWS_H_
#define DESKTOP_UI_WINDOWS_DESKTOP_WINDOWS_H_

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/shell_ui.h"
#include "desktop/ui/ui_services.h"
#include "desktop/ui/windows/control_center.h"
#include "desktop/ui/windows/status_item.h"
#include "desktop/ui/windows/windows_services.h"

namespace foundation {
class DefaultsStore;
class NotificationCenter;
}  // namespace foundation

namespace brevanto {
class CrashReporter;
}

namespace brevanto::desktop {

class BrevantoWebview;
class ShellActions;

// The application's windows: the status item, the popover (an undecorated window at the top
// right of the work area that shows the control center or the option panel), the floating
// window into which the user can detach the interface, and the two control-center holders
// between which the one web view moves. It also tells when the application is active: one
// of its windows (or a dialog of theirs) has the focus. The shell drives it through ShellUi;
// the status item's menu calls back into the shell for its shows. GTK thread.
class DesktopWindows : public ShellUi {
 public:
  static constexpr int kPopoverWidth = 480;
  static constexpr int kPopoverMaxHeight = 720;
  static constexpr int kPopoverScreenMargin = 30;
  static constexpr int kOptionPanelWidth = 215;
  static constexpr int kOptionPanelHeight = 145;
  static constexpr int kDefaultWindowWidth = 600;
  static constexpr int kDefaultWindowHeight = 800;
  static constexpr int kMinWindowWidth = 600;
  static constexpr int kMinWindowHeight = 800;
  static constexpr int64_t kSuppressMs = 1000;
  static constexpr int64_t kLaunchPresentMs = 10000;
  static constexpr char kWindowTitle[] = "Brevanto";
  // Standard user defaults.
  static constexpr char kIsDetachedKey[] = "isDetached";
  static constexpr char kWindowPositionKey[] = "windowPosition";
  static constexpr char kDefaultWindowSizeKey[] = "defaultWindowSize";

  struct Environment {
    BrevantoWebview* webview = nullptr;
    WindowsFacade* facade = nullptr;
    // The standard user defaults.
    std::shared_ptr<foundation::DefaultsStore> defaults;
    // Null: the default center.
    foundation::NotificationCenter* center = nullptr;
    brevanto::CrashReporter* crash = nullptr;
    // Null: no option panel.
    OptionPanel* options = nullptr;
    // Null: GLib timeouts.
    DelayedRunner* delayed = nullptr;
    // Null: the display's own.
    ScreenInfo* screen = nullptr;
    // The folder of the status icons.
    std::string iconFolder = defaultIconFolder();
    WindowsHooks hooks;
  };

  struct Size {
    int width = 0;
    int height = 0;
  };

  // <resource folder>/icons, where the installed build keeps the status icons.
  static std::string defaultIconFolder();

  explicit DesktopWindows(Environment environment);
  ~DesktopWindows() override;
  DesktopWindows(const DesktopWindows&) = delete;
  DesktopWindows& operator=(const DesktopWindows&) = delete;

  // ---- ShellUi.
  void attach(ShellActions* actions) override { actions_ = actions; }
  void setStatusItemVisible(bool visible) override;
  void setStatusImage(const std::string& name) override;
  bool isPopoverShown() const override;
  void showPopover() override;
  void closePopover() override;
  void setKeepPopoverOpen(bool keep) override { keep_popover_open_ = keep; }
  bool keepPopoverOpen() const override { return keep_popover_open_; }
  void hideForQuit() override;
  // Focus-out stands for the outside click: nothing to restart.
  void restartOutsideClickWatch() override {}
  void detachWindow(bool present) override;
  void presentPendingDetachedWindow(const std::string& reason) override;
  void forceCloseFloatingWindow() override;
  void raiseFloatingWindow() override;
  void setFloating(bool floating) override { is_floating_ = floating; }
  void setWindowLocation(bool floating) override;
  bool isApplicationActive() const override { return app_active_; }

  // ---- The status item's menu: "Open Brevanto" (a plain click) and "Options" (a secondary
  // click).
  void openClicked();
  void optionsClicked();
  // The image for the facade's state.
  std::string statusImage();
  // The popover's size for the main content.
  Size sizePopoverContent();
  // Back to the popover (the page's window-location request with false).
  void closeFloatingWindow();
  Size storedWindowSize();

  // ---- What the shell and the tests read.
  bool isDetached() const;
  bool showingOptionMenu() const { return showing_option_menu_; }
  bool suppressResignDismiss() const { return suppress_resign_dismiss_; }
  bool isFloating() const { return is_floating_; }
  bool launchWindowShowPending() const { return launch_window_show_pending_; }
  GtkWindow* popoverWindow() const { return GTK_WINDOW(popover_); }
  // The floating window; null when there is none.
  GtkWindow* floatingWindow() const { return my_window_ ? GTK_WINDOW(my_window_) : nullptr; }
  // The window of the application that has the focus (the popover or the floating window);
  // null when none has.
  GtkWindow* keyWindow() const;
  // What the popover shows now (the content view or the option panel), null when empty.
  GtkWidget* popoverContent() const { return popover_content_; }
  ControlCenterController& contentController() { return *content_controller_; }
  ControlCenterController& detachedController() { return *detached_controller_; }
  StatusItem& statusItem() { return *status_item_; }
  LogReplyQueue& logReplies() { return *log_replies_; }

 private:
  class ActivationWatch;

  void Trail(const std::string& line);
  void Post(const char* name, const std::string& object = std::string());
  void RunAfter(int64_t delay_ms, std::function<void()> job);
  void SetPopoverContent(GtkWidget* content, Size size);
  void PresentPopover(Size size);
  void CreateDetachedWindow();
  void PlaceDetachedWindow();
  void PresentFloatingWindow();
  void WindowWillClose();
  void WindowConfigured();
  void ApplicationActivityChanged(bool active);
  bool OwnsWindow(GtkWindow* window) const;
  ScreenInfo& Screen();

  Environment env_;
  ShellActions* actions_ = nullptr;
  foundation::NotificationCenter& center_;
  std::unique_ptr<ScreenInfo> own_screen_;
  std::unique_ptr<LogReplyQueue> log_replies_;
  std::unique_ptr<ControlCenterController> content_controller_;
  std::unique_ptr<ControlCenterController> detached_controller_;
  std::unique_ptr<StatusItem> status_item_;
  std::unique_ptr<ActivationWatch> activation_;
  GtkWidget* popover_ = nullptr;
  GtkWidget* popover_slot_ = nullptr;
  GtkWidget* popover_content_ = nullptr;
  GtkWidget* my_window_ = nullptr;
  bool detached_view_loaded_ = false;
  guint configure_idle_ = 0;
  bool keep_popover_open_ = false;
  bool showing_option_menu_ = false;
  bool suppress_resign_dismiss_ = false;
  bool is_floating_ = false;
  bool launch_window_show_pending_ = false;
  bool app_active_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_WINDOWS_DESKTOP_WINDOWS_H_
