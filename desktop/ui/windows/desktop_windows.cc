/*
 * Runs the application's two windows, a popover at the status item and a detachable floating
 * window, which share one web view through two controllers. The stored kIsDetachedKey decides
 * which of them showPopover() brings up, and viewWillAppear() moves the web view to the one being
 * shown. Detaching and closing change the flag, the windows and the notifications in a fixed
 * order, since closePopover(), WindowWillClose() and showPopover() read the flag again.
 * ActivationWatch turns focus events into application active and inactive changes, and losing
 * activity normally closes the popover. Delayed jobs depend on alive_, which the destructor resets
 * first.
 */
#include "desktop/ui/windows/desktop_windows.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <utility>

#include "PacketTunnel/crash_reporter.h"
#include "clientsdk/connection/client_process.h"
#include "desktop/shell/shell_actions.h"
#include "desktop/ui/brevanto_webview.h"
#include "desktop/ui/notification_names.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

// The same value that ControlCenterController::stateDidUpdate() announces as connected.
constexpr int64_t kConnectedState = 6;

void WindowsSystemLog(const std::string& line) { foundation::SystemLog::write(line); }

std::string FloatingObject(bool floating) { return floating ? R"({"isFloating":true})" : R"({"isFloating":false})"; }

// Two numbers, else nullopt.
std::optional<std::pair<double, double>> NumberPair(const std::optional<Json::Value>& value) {
  // The stored value may have any shape. A missing value, [800] or ["a", 600] gives nullopt, which
  // callers treat as nothing stored.
  if (!value || !value->isArray() || value->size() != 2 || !(*value)[0].isNumeric() || !(*value)[1].isNumeric()) {
    return std::nullopt;
  }
  return std::make_pair((*value)[0].asDouble(), (*value)[1].asDouble());
}

Json::Value Pair(int first, int second) {
  Json::Value array(Json::arrayValue);
  array.append(first);
  array.append(second);
  return array;
}

// The display's monitors, as GDK knows them.
class GdkScreenInfo : public ScreenInfo {
 public:
  std::optional<GdkRectangle> workArea() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A display need not name a primary monitor, so the first one stands in for it.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return area;
  }
  bool pointOnAnyMonitor(int x, int y) override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle frame;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &frame);
      // The whole pixel at the point must lie inside. On a 1920 by 1080 monitor at 0,0 the point
      // 1919,1079 is inside, while 1920,0 is not unless another monitor covers it.
      if (x >= frame.x && y >= frame.y && x + 1 <= frame.x + frame.width && y + 1 <= frame.y + frame.height) {
        return true;
      }
    }
    return false;
  }
  bool canPlaceWindows() override {
    GdkDisplay* display = gdk_display_get_default();
    // Comparing the type's name avoids a dependency on GDK's X11 headers. On other backends, such
    // as Wayland, callers neither move windows nor store positions.
    return display && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
  }
};

}  // namespace

// Watches the focus of every window of the process and, on a later turn, tells the owner
// whether one of its windows has the focus now. Focus moves between two of our windows as
// an out followed by an in, so the answer waits until both have been handled.
class DesktopWindows::ActivationWatch {
 public:
  explicit ActivationWatch(DesktopWindows& owner) : owner_(owner) {
    // GtkWidget's signals exist only once its class is initialised; before that g_signal_lookup()
    // could return 0.
    g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
    for (const char* name : {"focus-in-event", "focus-out-event"}) {
      const guint signal = g_signal_lookup(name, GTK_TYPE_WIDGET);
      hooks_.emplace_back(signal, g_signal_add_emission_hook(signal, 0, &ActivationWatch::Hook, this, nullptr));
    }
  }
  ~ActivationWatch() {
    // Both the hooks and the idle source carry a plain pointer to this object, so they have to go
    // with it.
    for (const auto& [signal, hook] : hooks_) g_signal_remove_emission_hook(signal, hook);
    if (idle_) g_source_remove(idle_);
  }
  // Looks again on a later turn (once however often it is asked).
  void Schedule() {
    if (idle_) return;
    idle_ = g_idle_add(
        +[](gpointer self) -> gboolean {
          auto* watch = static_cast<ActivationWatch*>(self);
          // Cleared before the owner is told, because the owner may close the popover, which calls
          // Schedule() again. With the old id still set that request would be lost.
          watch->idle_ = 0;
          watch->owner_.ApplicationActivityChanged(watch->AnyActive());
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  static gboolean Hook(GSignalInvocationHint*, guint count, const GValue* values, gpointer self) {
    // The hook sees these signals for every widget; the first value is the emitting object, and
    // only windows count.
    if (count > 0 && GTK_IS_WINDOW(g_value_get_object(&values[0]))) static_cast<ActivationWatch*>(self)->Schedule();
    // TRUE keeps the hook installed; FALSE would remove it after the first event.
    return TRUE;
  }
  bool AnyActive() const {
    GList* windows = gtk_window_list_toplevels();
    bool active = false;
    for (GList* item = windows; item && !active; item = item->next) {
      GtkWindow* window = GTK_WINDOW(item->data);
      active = gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_is_active(window) && owner_.OwnsWindow(window);
    }
    // Frees only the list, as the windows in it are not owned by the caller.
    g_list_free(windows);
    return active;
  }

  DesktopWindows& owner_;
  std::vector<std::pair<guint, gulong>> hooks_;
  guint idle_ = 0;
};

std::string DesktopWindows::defaultIconFolder() { return BrevantoWebview::defaultResourceDir() + "/icons"; }

DesktopWindows::DesktopWindows(Environment environment)
    : env_(std::move(environment)),
      center_(env_.center ? *env_.center : foundation::NotificationCenter::Default()) {
  if (!env_.screen) {
    own_screen_ = std::make_unique<GdkScreenInfo>();
    env_.screen = own_screen_.get();
  }
  // Made before the controllers, which take a plain pointer to it. Both share this queue, so
  // replies are matched to requests in order across the two windows.
  log_replies_ = std::make_unique<LogReplyQueue>(center_, env_.hooks);
  ControlCenterController::Environment controller;
  controller.webview = env_.webview;
  controller.facade = env_.facade;
  controller.crash = env_.crash;
  controller.hooks = env_.hooks;
  controller.replies = log_replies_.get();
  content_controller_ = std::make_unique<ControlCenterController>(controller);
  detached_controller_ = std::make_unique<ControlCenterController>(controller);

  // An ordinary undecorated window plays the popover. It is created hidden and reused until the
  // destructor; closing only hides it.
  popover_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(popover_), kWindowTitle);
  gtk_window_set_decorated(GTK_WINDOW(popover_), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(popover_), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(popover_), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(popover_), TRUE);
  popover_slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(popover_), popover_slot_);
  gtk_widget_show(popover_slot_);
  // A close from the window manager is the application's close.
  g_signal_connect(popover_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<DesktopWindows*>(self)->closePopover();
                     // TRUE stops GTK's default handling, which would destroy the window.
                     return TRUE;
                   }),
                   this);

  StatusItem::Actions actions;
  actions.open = [this] { openClicked(); };
  actions.options = [this] { optionsClicked(); };
  status_item_ = std::make_unique<StatusItem>(env_.iconFolder, std::move(actions));
  // A theme change sets the icon again.
  status_item_->onThemeChange([this] { status_item_->setIcon(status_item_->icon()); });
  activation_ = std::make_unique<ActivationWatch>(*this);

  // Only the attached controller is loaded here; the other one waits for the first
  // CreateDetachedWindow().
  content_controller_->viewDidLoad();
  SetPopoverContent(content_controller_->view(), sizePopoverContent());
}

DesktopWindows::~DesktopWindows() {
  // Comes first, so that delayed jobs still pending find the weak pointer expired and do not touch
  // a half-destroyed object.
  alive_.reset();
  if (configure_idle_) g_source_remove(configure_idle_);
  // The watch goes before the windows do, so focus events caused by their destruction schedule
  // nothing.
  activation_.reset();
  status_item_.reset();
  if (popover_content_) {
    // The content belongs to the options object or to a controller, so it is taken out before
    // gtk_widget_destroy() would destroy it along with the popover.
    gtk_container_remove(GTK_CONTAINER(popover_slot_), popover_content_);
    g_object_unref(popover_content_);
    popover_content_ = nullptr;
  }
  if (my_window_) {
    if (GtkWidget* holder = detached_controller_->view(); gtk_widget_get_parent(holder) == my_window_) {
      gtk_container_remove(GTK_CONTAINER(my_window_), holder);
    }
    gtk_widget_destroy(my_window_);
    my_window_ = nullptr;
  }
  gtk_widget_destroy(popover_);
  // The controllers go last, since their holders have to be out of the windows by then.
  content_controller_.reset();
  detached_controller_.reset();
}

void DesktopWindows::Trail(const std::string& line) {
  foundation::SystemLog::write(line);
  if (env_.crash) env_.crash->recordBreadcrumb(line);
}

void DesktopWindows::Post(const char* name, const std::string& object) { center_.Post(name, object); }

void DesktopWindows::RunAfter(int64_t delay_ms, std::function<void()> job) {
  std::function<void()> guarded = [alive = std::weak_ptr<bool>(alive_), job = std::move(job)] {
    if (!alive.expired()) job();
  };
  if (env_.delayed) {
    env_.delayed->runAfter(delay_ms, std::move(guarded));
    return;
  }
  // The destroy notification deletes the heap copy of the job when the source is removed, after
  // its single run.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms),
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(guarded)),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

ScreenInfo& DesktopWindows::Screen() { return *env_.screen; }

// Reads the stored flag, not is_floating_, and gives false without a store or a value.
bool DesktopWindows::isDetached() const {
  return env_.defaults && env_.defaults->getBool(kIsDetachedKey).value_or(false);
}

bool DesktopWindows::isPopoverShown() const { return gtk_widget_get_visible(popover_); }

GtkWindow* DesktopWindows::keyWindow() const {
  for (GtkWidget* window : {popover_, my_window_}) {
    if (window && gtk_widget_get_visible(window) && gtk_window_is_active(GTK_WINDOW(window))) return GTK_WINDOW(window);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Status item and popover

std::string DesktopWindows::statusImage() {
  const std::optional<int64_t> state = env_.facade ? env_.facade->state() : std::nullopt;
  // An unknown state shows the disabled icon, as does any state other than connected.
  return state && *state == kConnectedState ? StatusItem::kEnabledIcon : StatusItem::kDisabledIcon;
}

void DesktopWindows::setStatusImage(const std::string& name) { status_item_->setIcon(name); }

void DesktopWindows::setStatusItemVisible(bool visible) { status_item_->setVisible(visible); }

DesktopWindows::Size DesktopWindows::sizePopoverContent() {
  const std::optional<GdkRectangle> area = Screen().workArea();
  // Leaves the margin free below the work area's height, up to the maximum. The inner max() gives
  // 0, not a negative height, when the area is smaller than the margin.
  const int height = area ? std::min(kPopoverMaxHeight, std::max(0, area->height - kPopoverScreenMargin))
                          : kPopoverMaxHeight;
  return {kPopoverWidth, height};
}

void DesktopWindows::openClicked() {
  Trail("==== toggle popover");
  // A visible control center closes. A visible option panel closes and the popover is asked for
  // again, now with the control center. A hidden popover is just asked for.
  if (isPopoverShown() && !showing_option_menu_) {
    closePopover();
    return;
  }
  if (showing_option_menu_) {
    showing_option_menu_ = false;
    closePopover();
  }
  Trail("showPopover togglePopover else");
  if (actions_) actions_->showPopover();
}

void DesktopWindows::optionsClicked() {
  Trail("==== toggle popover");
  GtkWidget* panel = env_.options ? env_.options->widget() : nullptr;
  SetPopoverContent(panel, {kOptionPanelWidth, kOptionPanelHeight});
  // Set before the popover is asked for, because showPopover() chooses its content by this flag.
  showing_option_menu_ = true;
  if (!isPopoverShown()) {
    if (actions_) actions_->showPopover();
  } else {
    // showPopover() does not present a popover that is already visible, so the switch to the
    // panel's size and place happens here.
    PresentPopover({kOptionPanelWidth, kOptionPanelHeight});
  }
}

void DesktopWindows::SetPopoverContent(GtkWidget* content, Size size) {
  // The same content is only resized. A null content leaves popover_content_ null, which
  // showPopover() checks before presenting.
  if (content != popover_content_) {
    if (popover_content_) {
      gtk_container_remove(GTK_CONTAINER(popover_slot_), popover_content_);
      g_object_unref(popover_content_);
      popover_content_ = nullptr;
    }
    if (content) {
      // Referenced before it leaves its old parent, whose reference might be the last one.
      popover_content_ = GTK_WIDGET(g_object_ref(content));
      if (GtkWidget* parent = gtk_widget_get_parent(content)) gtk_container_remove(GTK_CONTAINER(parent), content);
      gtk_box_pack_start(GTK_BOX(popover_slot_), content, TRUE, TRUE, 0);
      gtk_widget_show(content);
    }
  }
  // The size request acts as a minimum. Lowering it before the resize lets the window shrink when
  // the new content is smaller.
  gtk_widget_set_size_request(popover_, size.width, size.height);
  gtk_window_resize(GTK_WINDOW(popover_), size.width, size.height);
}

void DesktopWindows::PresentPopover(Size size) {
  ScreenInfo& screen = Screen();
  if (screen.canPlaceWindows()) {
    if (const std::optional<GdkRectangle> area = screen.workArea()) {
      // Aligns with the work area's top right corner: an area at x 0 that is 1920 wide and a
      // popover 400 wide give x = 1520.
      gtk_window_move(GTK_WINDOW(popover_), area->x + area->width - size.width, area->y);
    }
  }
  gtk_window_present(GTK_WINDOW(popover_));
}

// When detached, the popover serves only for the option panel; otherwise the floating window is
// raised. When attached, the floating window is hidden and the popover gets the panel or the
// control center. kOnShow is posted only when the attached path runs to its end.
void DesktopWindows::showPopover() {
  Trail("==== Showing popover");
  const bool detached = isDetached();
  if (actions_) actions_->startBrevantoService();
  Post(notification::kShowPopoverShowing);

  if (detached) {
    Trail("==== isDetached == true");
    if (showing_option_menu_) {
      // Minimised while the option panel is up; closePopover() restores it.
      if (my_window_) gtk_window_iconify(GTK_WINDOW(my_window_));
      if (!popover_content_) {
        Trail("==== ERROR: Popover content view controller is nil");
        return;
      }
      PresentPopover({kOptionPanelWidth, kOptionPanelHeight});
      return;
    }
    if (!my_window_) {
      Trail("==== WARNING: myWindow is nil while detached");
    } else {
      PresentFloatingWindow();
    }
    if (isPopoverShown()) Trail("==== Popover is already showing");
    return;
  }

  Trail("==== isDetached == false");
  if (my_window_) gtk_widget_hide(my_window_);
  // The option panel when it was asked for, else the control center.
  Size size = {kOptionPanelWidth, kOptionPanelHeight};
  if (showing_option_menu_) {
    SetPopoverContent(env_.options ? env_.options->widget() : nullptr, size);
  } else {
    size = sizePopoverContent();
    // Brings the web view back from the other holder before this one is shown.
    content_controller_->viewWillAppear();
    SetPopoverContent(content_controller_->view(), size);
  }
  if (!popover_content_) {
    Trail("==== ERROR: Popover content view controller is nil");
    return;
  }
  if (isPopoverShown()) {
    Trail("==== Popover is already showing");
  } else {
    Trail("==== About to show popover, isShown: false");
    PresentPopover(size);
  }
  Post(notification::kOnShow);
}

void DesktopWindows::closePopover() {
  // Makes the next opening start with the control center.
  showing_option_menu_ = false;
  gtk_widget_hide(popover_);
  // Asks for a fresh look at the focus now that a window is hidden, without relying on a focus
  // event for it.
  activation_->Schedule();
  const bool detached = isDetached();
  // While detached, the floating window remains the interface, so closing the popover neither
  // checks for exit nor posts kOnHide.
  if (!detached && actions_ && !actions_->signInInProgress()) actions_->checkForExit();
  status_item_->setIcon(statusImage());
  if (!detached) {
    Post(notification::kOnHide);
  } else if (my_window_ && (gdk_window_get_state(gtk_widget_get_window(my_window_)) & GDK_WINDOW_STATE_ICONIFIED)) {
    gtk_window_deiconify(GTK_WINDOW(my_window_));
  }
}

// Hides everything directly; unlike closePopover() it runs no exit check and posts nothing.
void DesktopWindows::hideForQuit() {
  gtk_widget_hide(popover_);
  if (my_window_) gtk_widget_hide(my_window_);
  status_item_->setVisible(false);
}

// ---------------------------------------------------------------------------------------
// Floating window

DesktopWindows::Size DesktopWindows::storedWindowSize() {
  const std::optional<std::pair<double, double>> size =
      NumberPair(env_.defaults ? env_.defaults->getArray(kDefaultWindowSizeKey) : std::nullopt);
  if (!size) return {kDefaultWindowWidth, kDefaultWindowHeight};
  // Fractions are cut off, so 480.9 becomes 480. CreateDetachedWindow() applies the limits.
  return {static_cast<int>(size->first), static_cast<int>(size->second)};
}

void DesktopWindows::detachWindow(bool present) {
  // Returns before anything has changed, so a held quit or an existing window leaves the stored
  // flag alone.
  if ((actions_ && actions_->quitHoldActive()) || my_window_) return;
  Trail("==== Detaching window!");
  if (env_.facade) env_.facade->setSuppressSocketLifecycle(true);
  // Stored before closePopover(), which reads it: with the flag already true, the popover closes
  // without an exit check and without kOnHide.
  if (env_.defaults) env_.defaults->setBool(kIsDetachedKey, true);
  is_floating_ = true;
  closePopover();
  CreateDetachedWindow();
  PlaceDetachedWindow();
  if (present) {
    PresentFloatingWindow();
  } else {
    // The window exists but stays hidden, and presentPendingDetachedWindow() later shows it and
    // posts the notifications left out below.
    launch_window_show_pending_ = true;
  }
  // Its size and place are remembered from now on.
  g_signal_connect(my_window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     // Read once GTK has taken the new frame in.
                     auto* windows = static_cast<DesktopWindows*>(self);
                     // Moving or resizing sends many of these events; a single pending idle call
                     // covers all that arrive before it runs.
                     if (!windows->configure_idle_) {
                       windows->configure_idle_ = g_idle_add(
                           +[](gpointer self) -> gboolean {
                             auto* windows = static_cast<DesktopWindows*>(self);
                             windows->configure_idle_ = 0;
                             windows->WindowConfigured();
                             return G_SOURCE_REMOVE;
                           },
                           windows);
                     }
                     // FALSE lets GTK go on and process the event itself.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(my_window_, "delete-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer self) -> gboolean {
                     // The close button hides the window; it stays the detached interface.
                     static_cast<DesktopWindows*>(self)->WindowWillClose();
                     gtk_widget_hide(window);
                     // TRUE keeps GTK from destroying the window, so my_window_ stays valid and
                     // can be presented again.
                     return TRUE;
                   }),
                   this);
  // The delegate finds its window through its own holder, so log requests have to go to the
  // controller whose window is in use.
  if (env_.webview) env_.webview->setGenLogsDelegate(detached_controller_.get());
  if (present) {
    Post(notification::kOnShow);
    Post(notification::kUpdateWindowLocation, FloatingObject(true));
  }
  RunAfter(kSuppressMs, [this] {
    if (env_.facade) env_.facade->setSuppressSocketLifecycle(false);
  });
}

void DesktopWindows::CreateDetachedWindow() {
  my_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The controller outlives the windows made for it, so it is loaded once although each detach
  // makes a new window.
  if (!detached_view_loaded_) {
    detached_view_loaded_ = true;
    detached_controller_->viewDidLoad();
  }
  gtk_container_add(GTK_CONTAINER(my_window_), detached_controller_->view());
  const Size stored = storedWindowSize();
  const std::optional<GdkRectangle> area = Screen().workArea();
  // Limits the stored height to the work area: 900 stored on an area 700 high gives 700. The
  // minimum is limited in the same way, or it would force the window beyond a low screen.
  const int height = area ? std::min(std::max(area->height, 0), stored.height) : stored.height;
  const int min_height = area ? std::min(std::max(area->height, 0), kMinWindowHeight) : kMinWindowHeight;
  GdkGeometry hints = {};
  hints.min_width = kMinWindowWidth;
  hints.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(my_window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // GTK holds a window to its minimum; asking for less would leave the remembered size and
  // the centring apart from the window's.
  const int width = std::max(stored.width, kMinWindowWidth);
  const int shown_height = std::max(height, min_height);
  gtk_window_set_default_size(GTK_WINDOW(my_window_), width, shown_height);
  gtk_window_resize(GTK_WINDOW(my_window_), width, shown_height);
  gtk_window_set_title(GTK_WINDOW(my_window_), kWindowTitle);
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), kWindowTitle);
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_widget_show(header);
  gtk_window_set_titlebar(GTK_WINDOW(my_window_), header);
}

void DesktopWindows::PlaceDetachedWindow() {
  ScreenInfo& screen = Screen();
  // Wayland lets no client place its windows: the compositor does.
  if (!screen.canPlaceWindows()) return;
  const std::optional<std::pair<double, double>> position =
      NumberPair(env_.defaults ? env_.defaults->getArray(kWindowPositionKey) : std::nullopt);
  // A stored place counts only while it lies on a present monitor. After that monitor is
  // disconnected, the window is centred instead.
  if (position && screen.pointOnAnyMonitor(static_cast<int>(position->first), static_cast<int>(position->second))) {
    gtk_window_move(GTK_WINDOW(my_window_), static_cast<int>(position->first), static_cast<int>(position->second));
    return;
  }
  const std::optional<GdkRectangle> area = screen.workArea();
  if (!area) return;
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(my_window_), &width, &height);
  const int x = area->x + area->width / 2 - width / 2;
  // Centred, but never above the work area's top.
  const int y = std::max(area->y + area->height / 2 - height / 2, area->y);
  gtk_window_move(GTK_WINDOW(my_window_), x, y);
}

void DesktopWindows::PresentFloatingWindow() {
  detached_controller_->viewWillAppear();
  // Before it is realized the window has no GdkWindow whose state could be read.
  if (gtk_widget_get_realized(my_window_) &&
      (gdk_window_get_state(gtk_widget_get_window(my_window_)) & GDK_WINDOW_STATE_ICONIFIED)) {
    Trail("==== deminiaturize == true");
    gtk_window_deiconify(GTK_WINDOW(my_window_));
  }
  gtk_window_present(GTK_WINDOW(my_window_));
}

void DesktopWindows::presentPendingDetachedWindow(const std::string& reason) {
  if (!launch_window_show_pending_) return;
  // Leaves the pending flag set, so a later call can still present the window once the hold is
  // over.
  if (actions_ && actions_->quitHoldActive()) return;
  // Cleared before presenting, so the window and its notifications come once per pending launch.
  launch_window_show_pending_ = false;
  WindowsSystemLog("[LAUNCH-HOLD] presenting detached window (" + reason + ")");
  if (my_window_) PresentFloatingWindow();
  Post(notification::kOnShow);
  Post(notification::kUpdateWindowLocation, FloatingObject(true));
}

void DesktopWindows::raiseFloatingWindow() {
  if (my_window_) PresentFloatingWindow();
}

void DesktopWindows::WindowWillClose() {
  const bool detached = isDetached();
  // Detached, the close button leads to no exit check and no kOnHide. closeFloatingWindow() calls
  // this while the stored flag is still true, with the same effect.
  if (!detached && actions_ && !actions_->signInInProgress()) actions_->checkForExit();
  if (!detached) Post(notification::kOnHide);
  activation_->Schedule();
}

void DesktopWindows::WindowConfigured() {
  if (!my_window_ || !env_.defaults) return;
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(my_window_), &width, &height);
  // Written only when it differs from the stored pair, as many configure events change just the
  // position or nothing.
  if (NumberPair(env_.defaults->getArray(kDefaultWindowSizeKey)) != std::make_optional(std::make_pair<double, double>(width, height))) {
    env_.defaults->set(kDefaultWindowSizeKey, Pair(width, height));
  }
  // Where the application cannot place windows, a reported position has no use, so only the size
  // is kept.
  if (!Screen().canPlaceWindows()) return;
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(my_window_), &x, &y);
  if (NumberPair(env_.defaults->getArray(kWindowPositionKey)) != std::make_optional(std::make_pair<double, double>(x, y))) {
    env_.defaults->set(kWindowPositionKey, Pair(x, y));
  }
}

void DesktopWindows::closeFloatingWindow() {
  if (!isDetached()) return;
  Trail("==== Close floating window");
  if (env_.facade) env_.facade->setSuppressSocketLifecycle(true);
  // Keeps the focus loss of the vanishing window from closing the popover that is about to appear;
  // the delayed job below lifts this.
  suppress_resign_dismiss_ = true;
  if (my_window_) {
    WindowWillClose();
    // The holder, with the web view possibly in it, has to leave the window before the window is
    // destroyed.
    gtk_container_remove(GTK_CONTAINER(my_window_), detached_controller_->view());
    gtk_widget_destroy(my_window_);
    my_window_ = nullptr;
  }
  // Cleared before the popover is asked for, because showPopover() would otherwise take its
  // detached branch and look for the window just destroyed.
  if (env_.defaults) env_.defaults->setBool(kIsDetachedKey, false);
  is_floating_ = false;
  Post(notification::kUpdateWindowLocation, FloatingObject(false));
  if (actions_) actions_->showPopover();
  RunAfter(kSuppressMs, [this] {
    if (env_.facade) env_.facade->setSuppressSocketLifecycle(false);
    suppress_resign_dismiss_ = false;
  });
  if (env_.webview) env_.webview->setGenLogsDelegate(content_controller_.get());
}

void DesktopWindows::forceCloseFloatingWindow() {
  // Tests the window and not the stored flag, so it also works when isDetached() reads false,
  // where closeFloatingWindow() would return at once.
  if (!my_window_) return;
  if (env_.facade) env_.facade->setSuppressSocketLifecycle(true);
  suppress_resign_dismiss_ = true;
  // The settings wipe shows the popover next; no exit check runs for this close.
  gtk_widget_hide(my_window_);
  gtk_container_remove(GTK_CONTAINER(my_window_), detached_controller_->view());
  gtk_widget_destroy(my_window_);
  my_window_ = nullptr;
  // A launch presentation still waiting would otherwise announce a window that is gone.
  launch_window_show_pending_ = false;
  activation_->Schedule();
  RunAfter(kSuppressMs, [this] {
    if (env_.facade) env_.facade->setSuppressSocketLifecycle(false);
    suppress_resign_dismiss_ = false;
  });
}

void DesktopWindows::setWindowLocation(bool floating) {
  // A repeated request for the current place does nothing.
  if (floating == is_floating_) return;
  is_floating_ = floating;
  if (floating) {
    detachWindow(true);
  } else {
    closeFloatingWindow();
  }
}

// ---------------------------------------------------------------------------------------
// Activation

bool DesktopWindows::OwnsWindow(GtkWindow* window) const {
  // Follows the transient parents, so an alert opened over the popover counts as ours and taking
  // the focus does not close the popover beneath it.
  for (GtkWindow* at = window; at; at = gtk_window_get_transient_for(at)) {
    if (GTK_WIDGET(at) == popover_ || (my_window_ && GTK_WIDGET(at) == my_window_)) return true;
  }
  return false;
}

void DesktopWindows::ApplicationActivityChanged(bool active) {
  // Focus moving from the popover to the floating window ends with one of our windows active
  // again, so nothing is posted.
  if (active == app_active_) return;
  // Recorded before the steps below: closing the popover schedules another look, which then finds
  // no change and stops.
  app_active_ = active;
  if (active) {
    // The client layer watches these for its socket and its tunnel check.
  Post(client::kApplicationWillBecomeActive);
    Post(client::kApplicationDidBecomeActive);
    if (env_.crash) env_.crash->appBecameActive();
    return;
  }
  // Posted before the popover closes, so observers hear of the resign ahead of the kOnHide that
  // closing may post.
  Post(client::kApplicationWillResignActive);
  if (env_.crash) env_.crash->appResignedActive();
  // Focus leaving the application stands for a click outside it and for its resign.
  if (isPopoverShown() && !keep_popover_open_ && !suppress_resign_dismiss_) closePopover();
}

}  // namespace brevanto::desktop
