#ifndef DESKTOP_SHELL_SHELL_UI_H_
#define DESKTOP_SHELL_SHELL_UI_H_

#include <string>

namespace brevanto::desktop {

class ShellActions;

// The application's windows as the shell drives them: the status item, the popover (docked
// web view) and the floating window. The shell (AppDelegate) owns the engine start, the quit
// hold, the launch hold and the exit check; it observes the in-process notifications
// "showPopover", "closePopover", "keepPopoverOpen", "detachWindow", "setWindowLocation" and
// the facade's "stateDidUpdate", and forwards them here, so an implementation does not
// observe those names itself. An implementation calls back through the ShellActions given to
// attach(): the show's engine start, the close's exit check, the quit-hold and sign-in flags.
//
// An implementation posts kApplicationDidBecomeActive (desktop/ui/notification_names.h) when
// one of its windows gains the focus after none had it, and applies the deactivation rule
// (close a docked popover unless it is kept open) itself. Everything runs on the GTK thread.
class ShellUi {
 public:
  // The status item's images.
  static constexpr char kStatusEnabled[] = "STATUS-ENABLED";
  static constexpr char kStatusDisabled[] = "STATUS-DISABLED";

  virtual ~ShellUi() = default;

  // Called once by the shell before the launch; `actions` outlives the windows.
  virtual void attach(ShellActions* actions) = 0;

  // ---- Status item
  virtual void setStatusItemVisible(bool visible) = 0;
  // kStatusEnabled or kStatusDisabled.
  virtual void setStatusImage(const std::string& name) = 0;

  // ---- Popover
  virtual bool isPopoverShown() const = 0;
  // A show request that the shell's quit and launch holds let through. Detached ("isDetached"
  // true): surfaces the floating window. Docked: shows the popover. In both cases it calls
  // actions->startBrevantoService() and posts "showPopoverShowing"; when docked it posts
  // "onShow" after the show.
  virtual void showPopover() = 0;
  // The close: hides the popover, stops the outside-click watch, runs actions->checkForExit()
  // when docked and !actions->signInInProgress(), sets the status image, posts "onHide" when
  // docked (when detached, a minimised floating window is restored).
  virtual void closePopover() = 0;
  // The flag of "keepPopoverOpen": while true, outside clicks and deactivation do not close
  // the popover. The shell sets it from the notification's object.
  virtual void setKeepPopoverOpen(bool keep) = 0;
  virtual bool keepPopoverOpen() const = 0;
  // Quit: hides everything without an exit check (popover closed, outside-click watch
  // stopped, floating window hidden, status item invisible).
  virtual void hideForQuit() = 0;
  // Reopen: a fresh outside-click watch.
  virtual void restartOutsideClickWatch() = 0;

  // ---- Floating window
  // Builds the floating window and stores "isDetached" true; `present` false leaves it
  // pending until presentPendingDetachedWindow(). Nothing while the quit hold is active or a
  // floating window exists.
  virtual void detachWindow(bool present) = 0;
  // Presents a pending floating window (logs "[LAUNCH-HOLD] presenting detached window (" +
  // reason + ")"); nothing when none is pending, and it stays pending while the quit hold is
  // active.
  virtual void presentPendingDetachedWindow(const std::string& reason) = 0;
  // After the settings were wiped (the shell has written "isDetached" false and cleared the
  // floating flag): closes and forgets the floating window without an exit check.
  virtual void forceCloseFloatingWindow() = 0;
  // Reopen while detached: raises the floating window (when there is one) and gives it focus.
  virtual void raiseFloatingWindow() = 0;
  // The in-memory mirror of "isDetached" that setWindowLocation compares against.
  virtual void setFloating(bool floating) = 0;
  // The page's window-location request ({"isFloating": Bool}): nothing when it equals the
  // mirror; true detaches and presents, false closes the floating window and shows the popover.
  virtual void setWindowLocation(bool floating) = 0;

  // ---- Application
  // Whether one of the application's windows has the focus.
  virtual bool isApplicationActive() const = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SHELL_SHELL_UI_H_
