#ifndef DESKTOP_UI_WINDOWS_CONTROL_CENTER_H_
#define DESKTOP_UI_WINDOWS_CONTROL_CENTER_H_

#include <gtk/gtk.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "clientsdk/connection/delegates.h"
#include "desktop/ui/ui_services.h"
#include "desktop/ui/windows/windows_services.h"

namespace foundation {
class NotificationCenter;
}

namespace brevanto {
class CrashReporter;
}

namespace brevanto::desktop {

class BrevantoWebview;

// The local log requests that wait for the extension's reply, oldest first. Each request
// is answered by exactly one reply: the next "extensionLogsReceived" goes to the oldest
// request and ends it, so replies are never handed on more than once. While requests wait,
// one observer is registered; it goes when the last request has its reply. GTK thread.
class LogReplyQueue {
 public:
  LogReplyQueue(foundation::NotificationCenter& center, WindowsHooks hooks);
  ~LogReplyQueue();
  LogReplyQueue(const LogReplyQueue&) = delete;
  LogReplyQueue& operator=(const LogReplyQueue&) = delete;

  // Waits for one reply for `window` (kept referenced until then).
  void add(GtkWindow* window);
  size_t pending() const { return waiting_.size(); }
  bool observing() const { return observer_ != 0; }

 private:
  void replied(const std::string& object);

  foundation::NotificationCenter& center_;
  WindowsHooks hooks_;
  std::deque<GtkWindow*> waiting_;
  uint64_t observer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The view that the popover and the floating window show: a holder into which the one web
// view of the application moves while this view is shown, the connect notifications when
// the engine state changes, and the page's log requests to the tunnel extension. The
// application has two, one per window, over the same web view. GTK thread.
class ControlCenterController : public GenerateLogsDelegate {
 public:
  static constexpr char kConnectedTitle[] = "Brevanto Connected";
  static constexpr char kConnectedBody[] = "Brevanto is connected to the server!";
  static constexpr char kDisconnectedTitle[] = "Brevanto Disconnected";
  static constexpr char kDisconnectedBody[] = "Brevanto disconnected from the server.";

  struct Environment {
    BrevantoWebview* webview = nullptr;
    WindowsFacade* facade = nullptr;
    brevanto::CrashReporter* crash = nullptr;
    WindowsHooks hooks;
    LogReplyQueue* replies = nullptr;
  };

  explicit ControlCenterController(Environment environment);
  ~ControlCenterController() override;
  ControlCenterController(const ControlCenterController&) = delete;
  ControlCenterController& operator=(const ControlCenterController&) = delete;

  // The holder widget, put into a window by its owner (held here).
  GtkWidget* view() const { return holder_; }
  // Makes this controller the web view's log delegate and the facade's state delegate.
  void viewDidLoad();
  // Moves the web view into this controller's holder (the other holder loses it).
  void viewWillAppear();
  bool holdsWebview() const;

  void stateDidUpdate(int64_t state);
  void sendLogsToExtension(const std::string& email, const std::string& message) override;

  std::optional<int64_t> currentBrevantoState() const { return current_state_; }

 private:
  class StateReceiver;
  void Trail(const std::string& line);

  Environment env_;
  GtkWidget* holder_ = nullptr;
  std::optional<int64_t> current_state_;
  std::shared_ptr<StateReceiver> receiver_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_WINDOWS_CONTROL_CENTER_H_
