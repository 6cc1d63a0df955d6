#ifndef DESKTOP_SHELL_HEADLESS_SHELL_UI_H_
#define DESKTOP_SHELL_HEADLESS_SHELL_UI_H_

#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/shell_ui.h"

namespace foundation {
class DefaultsStore;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::desktop {

class ShellLog;

// The windows without a display: it keeps what a show and a close decide and notify (the
// engine start of a show, "showPopoverShowing", "onShow", "onHide", the close's exit check,
// the floating window's pending presentation) and records what was shown. For tests, and for
// the program while no window implementation is linked in. GTK thread.
class HeadlessShellUi : public ShellUi {
 public:
  HeadlessShellUi(foundation::NotificationCenter& center, std::shared_ptr<foundation::DefaultsStore> defaults,
                  ShellLog& log);

  void attach(ShellActions* actions) override { actions_ = actions; }
  void setStatusItemVisible(bool visible) override { status_item_visible = visible; }
  void setStatusImage(const std::string& name) override { status_image = name; }
  bool isPopoverShown() const override { return popover_shown; }
  void showPopover() override;
  void closePopover() override;
  void setKeepPopoverOpen(bool keep) override { keep_popover_open = keep; }
  bool keepPopoverOpen() const override { return keep_popover_open; }
  void hideForQuit() override;
  void restartOutsideClickWatch() override { outside_click_watch = true; }
  void detachWindow(bool present) override;
  void presentPendingDetachedWindow(const std::string& reason) override;
  void forceCloseFloatingWindow() override;
  void raiseFloatingWindow() override;
  void setFloating(bool floating) override { is_floating = floating; }
  void setWindowLocation(bool floating) override;
  bool isApplicationActive() const override { return active; }

  // What the windows show now.
  bool status_item_visible = false;
  std::string status_image;
  bool popover_shown = false;
  bool keep_popover_open = false;
  bool outside_click_watch = false;
  bool window_exists = false;
  bool window_shown = false;
  bool window_pending = false;
  bool is_floating = false;
  bool active = false;
  // Every carried-out show ("popover" or "window") and presentation ("present <reason>").
  std::vector<std::string> shows;

 private:
  bool detached() const;
  void closeFloatingWindow();

  foundation::NotificationCenter& center_;
  std::shared_ptr<foundation::DefaultsStore> defaults_;
  ShellLog& log_;
  ShellActions* actions_ = nullptr;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SHELL_HEADLESS_SHELL_UI_H_
