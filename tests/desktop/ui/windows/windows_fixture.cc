#include "desktop/ui/windows/windows_fixture.h"

#include <stdlib.h>

#include <algorithm>

#include "clientsdk/connection/client_process.h"
#include "desktop/ui/notification_names.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"

namespace brevanto_test {

namespace notification = brevanto::desktop::notification;

// The call is recorded before the quit hold is looked at, so a held show still counts. The windows
// are known only after Build.
void FakeShellActions::showPopover() {
  calls.push_back("showPopover");
  if (!quit_hold && ui) ui->showPopover();
}

void FakeShellActions::closePopover() {
  calls.push_back("closePopover");
  if (ui) ui->closePopover();
}

int FakeShellActions::Count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// The socket mark goes into the record only; the forwarded message is unchanged.
void FakeWindowsFacade::sendMessageToExtension(const std::string& message, bool useSocket) {
  messages.push_back(message + (useSocket ? " (socket)" : ""));
  if (forward) forward(message);
}

// The right and bottom edges lie outside: on a 1024-wide monitor at 0, x = 1023 is inside and 1024
// is not. With no monitors the answer is false.
bool FakeScreen::pointOnAnyMonitor(int x, int y) {
  for (const GdkRectangle& m : monitors) {
    if (x >= m.x && y >= m.y && x + 1 <= m.x + m.width && y + 1 <= m.y + m.height) return true;
  }
  return false;
}

// The clock moves first, so a job that queues another with a delay counts from the new time: after
// Advance(1000) from 0, a further 1000 ms is due at 2000. Among the due jobs the one queued first
// runs first.
void ManualRunner::Advance(int64_t ms) {
  now += ms;
  for (bool ran = true; ran;) {
    ran = false;
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (jobs[i].first <= now) {
        // The job is taken out of the list before it runs, because it may queue more jobs and so
        // move the list's storage. The scan then starts again from the beginning for the same
        // reason.
        std::function<void()> job = std::move(jobs[i].second);
        jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(i));
        job();
        ran = true;
        break;
      }
    }
  }
}

LabelPanel::~LabelPanel() {
  if (label_) g_object_unref(label_);
}

GtkWidget* LabelPanel::widget() {
  // Sinking the floating reference makes the panel an owner, so the label outlives its removal
  // from a container. Callers get a borrowed pointer.
  if (!label_) label_ = GTK_WIDGET(g_object_ref_sink(gtk_label_new("Options panel")));
  return label_;
}

void WindowsTest::SetUp() {
  UiHostTest::SetUp();
  if (IsSkipped()) return;
  // The windows hold the web view; the host test's own window goes.
  gtk_container_remove(GTK_CONTAINER(window_), host_->widget());
  // Destroying a GTK window destroys its children too, so the web view had to be taken out first.
  gtk_widget_destroy(window_);
  window_ = nullptr;
  defaults_ = std::make_shared<foundation::DefaultsStore>(dir_->path(), "defaults");
  // The application's own icons (one folder for the whole program, like the application's).
  char* icons = realpath(DESKTOP_UI_TEST_PAGE_DIR "/../../../../desktop/ui/windows/icons", nullptr);
  ASSERT_NE(icons, nullptr);
  icon_folder_ = icons;
  // realpath allocated the buffer, and the string above holds its own copy.
  free(icons);
}

void WindowsTest::Build() {
  const char* names[] = {notification::kOnShow,
                         notification::kOnHide,
                         notification::kShowPopoverShowing,
                         notification::kUpdateWindowLocation,
                         brevanto::client::kApplicationWillBecomeActive,
                         brevanto::client::kApplicationDidBecomeActive,
                         brevanto::client::kApplicationWillResignActive};
  // Observing starts before the windows are made, so notifications from their construction are
  // counted as well.
  for (const char* name : names) {
    tokens_.push_back(foundation::NotificationCenter::Default().AddObserver(
        name, [this](const std::string& n, const std::string& object) { notices_.emplace_back(n, object); }));
  }
  brevanto::desktop::DesktopWindows::Environment env;
  env.webview = host_.get();
  env.facade = &facade_;
  env.defaults = defaults_;
  env.crash = &crash_;
  env.options = &panel_;
  env.delayed = &runner_;
  env.screen = &screen_;
  env.iconFolder = icon_folder_;
  env.hooks.deliverConnectNotification = [this](const std::string& title, const std::string& body) {
    connect_notices_.push_back(title + " | " + body);
  };
  env.hooks.handleExtensionLogs = [this](GtkWindow* window, const std::string& logs) {
    extension_logs_.emplace_back(window, logs);
  };
  env.hooks.zipUsersContainer = [this]() -> std::optional<std::string> {
    // Looked up at the time of the call, so a test may set it after Build. Unset, it yields no
    // archive.
    return zip_ ? zip_() : std::nullopt;
  };
  windows_ = std::make_unique<brevanto::desktop::DesktopWindows>(env);
  // The shell learns of the windows before they are attached, so a show or close requested during
  // the attach already reaches them.
  actions_.ui = windows_.get();
  windows_->attach(&actions_);
}

void WindowsTest::TearDown() {
  // The notification center is shared by the whole process and the observers point at this
  // fixture, so they must go with it. This also works after a skipped setup, when there are none.
  for (uint64_t token : tokens_) foundation::NotificationCenter::Default().RemoveObserver(token);
  tokens_.clear();
  windows_.reset();
  if (outside_) {
    gtk_widget_destroy(outside_);
    outside_ = nullptr;
  }
  defaults_.reset();
  UiHostTest::TearDown();
}

int WindowsTest::PostedCount(const std::string& name) const {
  return static_cast<int>(
      std::count_if(notices_.begin(), notices_.end(), [&](const auto& notice) { return notice.first == name; }));
}

// Kept in the order of posting, repeats included.
std::vector<std::string> WindowsTest::PostedObjects(const std::string& name) const {
  std::vector<std::string> objects;
  for (const auto& [n, object] : notices_) {
    if (n == name) objects.push_back(object);
  }
  return objects;
}

bool WindowsTest::Mapped(GtkWindow* window) const { return window && gtk_widget_get_mapped(GTK_WIDGET(window)); }

bool WindowsTest::WaitMapped(GtkWindow* window) {
  return PumpUntil([&] {
    // There is no GDK window until the widget is realized. A null window fails each try, so the
    // wait ends in false.
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    return gdk && gdk_window_is_viewable(gdk);
  });
}

void WindowsTest::Focus(GtkWindow* window) {
  // The window must be realized, so tests wait for it to be mapped first.
  gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(window)), GDK_CURRENT_TIME);
}

// Made once and returned unshown; the test shows it.
GtkWidget* WindowsTest::OutsideWindow() {
  if (!outside_) {
    outside_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(outside_), 100, 100);
  }
  return outside_;
}

void WindowsTest::ReadyPage() {
  LoadPage();
  PostFromPage(R"({"cmd":"getPlatformFlags"})");
  ASSERT_TRUE(PumpUntil([&] { return host_->isWebviewReady(); }));
}

std::vector<std::string> WindowsTest::ReceivedTypes() {
  std::vector<std::string> types;
  const Json::Value log = Received();
  // An envelope without a type yields an empty string.
  for (const Json::Value& envelope : log) types.push_back(envelope["type"].asString());
  return types;
}

}  // namespace brevanto_test
