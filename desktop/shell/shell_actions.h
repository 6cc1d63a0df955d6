#ifndef DESKTOP_SHELL_SHELL_ACTIONS_H_
#define DESKTOP_SHELL_SHELL_ACTIONS_H_

#include <string>

namespace brevanto::desktop {

// What the windows and the other parts of the application call on the shell (the
// application delegate). The program hands out the one instance; call on the GTK thread.
class ShellActions {
 public:
  virtual ~ShellActions() = default;

  // A show request (the status item's click, the option menu, a deep link): nothing while
  // the quit hold is active, deferred to the end of the launch hold while that runs, else
  // ShellUi::showPopover().
  virtual void showPopover() = 0;
  // Closes the popover (ShellUi::closePopover()).
  virtual void closePopover() = 0;

  // The engine start: checks the VPN permission, then prepares the engine context and starts
  // the tunnel. Ignored while the quit hold is active, while a start runs, or while the tunnel
  // is up and the engine state known.
  virtual void startBrevantoService() = 0;
  // The exit check after the popover or the floating window closed while docked: 1.0 s later,
  // an inactive application whose engine is neither connected nor busy stops the tunnel.
  virtual void checkForExit() = 0;

  // A quit request (the option menu's Quit, the page's "terminate", SIGTERM, SIGINT): enters
  // the quit hold, which stops the tunnel and ends the application once it is down. A second
  // request during the hold changes nothing.
  virtual void requestQuit() = 0;
  virtual bool quitHoldActive() const = 0;

  // Whether a browser sign-in runs (the shell's flag, or the sign-in service's own).
  virtual bool signInInProgress() const = 0;

  // Hands an application URL ("brevanto:...") from inside the process, such as the sign-in
  // callback, to the engine; it waits until the engine's messaging is ready.
  virtual void handleV2Url(const std::string& url) = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SHELL_SHELL_ACTIONS_H_
