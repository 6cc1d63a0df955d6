/*
 * Stands in for the shell's windows without drawing: flags record what would be visible, and
 * `shows` logs surfaces as they come up. The saved detached setting decides whether showing and
 * closing act on the popover or the window. Changes are announced through the notification center,
 * while the engine start and exit check go to the actions, if set. A window detached without
 * presenting stays pending until presentPendingDetachedWindow.
 */
#include "desktop/shell/headless_shell_ui.h"

#include <utility>

#include "desktop/shell/app_delegate.h"
#include "desktop/shell/shell_actions.h"
#include "desktop/shell/shell_services.h"
#include "desktop/ui/notification_names.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"

namespace brevanto::desktop {
namespace {

std::string FloatingObject(bool floating) {
  return floating ? R"({"isFloating":true})" : R"({"isFloating":false})";
}

}  // namespace

HeadlessShellUi::HeadlessShellUi(foundation::NotificationCenter& center,
                                 std::shared_ptr<foundation::DefaultsStore> defaults, ShellLog& log)
    : center_(center), defaults_(std::move(defaults)), log_(log) {}

// Read from the store on each call, so a change counts at once; no store or no saved value means
// false.
bool HeadlessShellUi::detached() const {
  return defaults_ && defaults_->getBool(AppDelegate::kIsDetachedKey).value_or(false);
}

void HeadlessShellUi::showPopover() {
  log_.logCrumb("==== Showing popover");
  if (actions_) actions_->startBrevantoService();
  center_.Post(notification::kShowPopoverShowing);
  if (detached()) {
    if (window_exists) {
      window_shown = true;
      shows.push_back("window");
    }
  } else {
    // Two calls in a row log "popover" once, whereas the detached branch logs "window" each time.
    if (!popover_shown) {
      popover_shown = true;
      shows.push_back("popover");
    }
  }
  outside_click_watch = true;
  if (!detached()) center_.Post(notification::kOnShow);
}

void HeadlessShellUi::closePopover() {
  popover_shown = false;
  outside_click_watch = false;
  // Read once so that both branches below agree, even if the exit check changes the setting.
  const bool isDetached = detached();
  // A sign-in in progress holds back the exit check, though the popover still closes.
  if (!isDetached && actions_ && !actions_->signInInProgress()) actions_->checkForExit();
  if (isDetached) {
    if (window_exists) window_shown = true;
  } else {
    center_.Post(notification::kOnHide);
  }
}

void HeadlessShellUi::hideForQuit() {
  popover_shown = false;
  outside_click_watch = false;
  window_shown = false;
  status_item_visible = false;
}

void HeadlessShellUi::detachWindow(bool present) {
  if ((actions_ && actions_->quitHoldActive()) || window_exists) return;
  log_.logCrumb("==== Detaching window!");
  // Saved before closePopover(), which then sees the detached case and skips the exit check and
  // kOnHide.
  if (defaults_) defaults_->setBool(AppDelegate::kIsDetachedKey, true);
  is_floating = true;
  closePopover();
  // Set only after closePopover(), which would otherwise mark the window shown even when `present`
  // is false.
  window_exists = true;
  if (!present) {
    window_pending = true;
    return;
  }
  window_shown = true;
  shows.push_back("window");
  center_.Post(notification::kOnShow);
  center_.Post(notification::kUpdateWindowLocation, FloatingObject(true));
}

void HeadlessShellUi::presentPendingDetachedWindow(const std::string& reason) {
  // During a quit hold the window stays pending; once presented, a second call does nothing.
  if (!window_pending || (actions_ && actions_->quitHoldActive())) return;
  window_pending = false;
  log_.log("[LAUNCH-HOLD] presenting detached window (" + reason + ")");
  window_shown = true;
  shows.push_back("present " + reason);
  center_.Post(notification::kOnShow);
  center_.Post(notification::kUpdateWindowLocation, FloatingObject(true));
}

// Clears the window flags only; the saved setting stays and nothing is posted.
void HeadlessShellUi::forceCloseFloatingWindow() {
  window_exists = false;
  window_shown = false;
  window_pending = false;
}

void HeadlessShellUi::raiseFloatingWindow() {
  if (window_exists) window_shown = true;
}

void HeadlessShellUi::closeFloatingWindow() {
  if (!detached()) return;
  log_.logCrumb("==== Close floating window");
  forceCloseFloatingWindow();
  // Cleared before showPopover(), which would otherwise take the detached branch and find no
  // window.
  if (defaults_) defaults_->setBool(AppDelegate::kIsDetachedKey, false);
  is_floating = false;
  center_.Post(notification::kUpdateWindowLocation, FloatingObject(false));
  if (actions_) actions_->showPopover();
}

void HeadlessShellUi::setWindowLocation(bool floating) {
  if (floating == is_floating) return;
  is_floating = floating;
  if (floating) {
    detachWindow(true);
  } else {
    closeFloatingWindow();
  }
}

}  // namespace brevanto::desktop
