#ifndef TESTS_DESKTOP_UI_WINDOWS_WINDOWS_FIXTURE_H_
#define TESTS_DESKTOP_UI_WINDOWS_WINDOWS_FIXTURE_H_

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PacketTunnel/crash_reporter.h"
#include "desktop/shell/shell_actions.h"
#include "desktop/ui/ui_fixture.h"
#include "desktop/ui/windows/desktop_windows.h"
#include "desktop/ui/windows/windows_services.h"

namespace foundation {
class DefaultsStore;
}

namespace brevanto_test {

// The shell as the windows see it: its show applies the quit hold and calls the windows'
// show, like the application's; every call is recorded.
class FakeShellActions : public brevanto::desktop::ShellActions {
 public:
  void showPopover() override;
  void closePopover() override;
  void startBrevantoService() override { calls.push_back("startBrevantoService"); }
  void checkForExit() override { calls.push_back("checkForExit"); }
  void requestQuit() override { calls.push_back("requestQuit"); }
  bool quitHoldActive() const override { return quit_hold; }
  bool signInInProgress() const override { return signing_in; }
  void handleV2Url(const std::string& url) override { calls.push_back("handleV2Url " + url); }
  int Count(const std::string& call) const;

  brevanto::desktop::ShellUi* ui = nullptr;
  bool quit_hold = false;
  bool signing_in = false;
  std::vector<std::string> calls;
};

class FakeWindowsFacade : public brevanto::desktop::WindowsFacade {
 public:
  std::optional<int64_t> state() override { return current_state; }
  void setSuppressSocketLifecycle(bool suppress) override { suppress_changes.push_back(suppress); }
  void sendMessageToExtension(const std::string& message, bool useSocket) override;
  void setStateDelegate(std::weak_ptr<brevanto::client::BrevantoStateDelegate> delegate) override {
    state_delegate = std::move(delegate);
  }

  std::optional<int64_t> current_state;
  std::vector<bool> suppress_changes;
  std::vector<std::string> messages;
  std::weak_ptr<brevanto::client::BrevantoStateDelegate> state_delegate;
  // Where the messages go besides (the real profile manager in the host test).
  std::function<void(const std::string&)> forward;
};

// A screen of the test's choosing.
class FakeScreen : public brevanto::desktop::ScreenInfo {
 public:
  std::optional<GdkRectangle> workArea() override { return area; }
  bool pointOnAnyMonitor(int x, int y) override;
  bool canPlaceWindows() override { return true; }

  std::optional<GdkRectangle> area = GdkRectangle{0, 0, 1024, 768};
  std::vector<GdkRectangle> monitors = {GdkRectangle{0, 0, 1024, 768}};
};

class FakeActivityReporter : public brevanto::CrashReporter {
 public:
  void startMonitoring(const std::string&) override {}
  void recordBreadcrumb(const std::string& message) override { crumbs.push_back(message); }
  void captureMessage(const std::string&, bool, const Tags&) override {}
  void flush(double) override {}
  void appBecameActive() override { ++became_active; }
  void appResignedActive() override { ++resigned_active; }

  std::vector<std::string> crumbs;
  int became_active = 0;
  int resigned_active = 0;
};

// Delayed jobs that run when the test moves its clock.
class ManualRunner : public brevanto::desktop::DelayedRunner {
 public:
  void runAfter(int64_t delay_ms, std::function<void()> job) override { jobs.emplace_back(now + delay_ms, std::move(job)); }
  // Moves the clock and runs what has come due, in order.
  void Advance(int64_t ms);

  int64_t now = 0;
  std::vector<std::pair<int64_t, std::function<void()>>> jobs;
};

// The option menu's panel: a label.
class LabelPanel : public brevanto::desktop::OptionPanel {
 public:
  ~LabelPanel() override;
  // Made on first use (on the test's display).
  GtkWidget* widget() override;

 private:
  GtkWidget* label_ = nullptr;
};

// The application's windows around the test page's web view, with the shell, the facade,
// the screen and the clock of the test.
class WindowsTest : public UiHostTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the windows (after the test adjusted the environment).
  void Build();
  // Notifications posted since Build(), by name.
  int PostedCount(const std::string& name) const;
  std::vector<std::string> PostedObjects(const std::string& name) const;
  bool Mapped(GtkWindow* window) const;
  // Waits until the window is shown on the display.
  bool WaitMapped(GtkWindow* window);
  // Gives a shown window the keyboard focus (the test display has no window manager to do
  // it when a window is presented).
  void Focus(GtkWindow* window);
  // A window of nobody's: taking the focus makes the application inactive.
  GtkWidget* OutsideWindow();
  // The page is loaded and has asked for its flags, so messages reach it at once.
  void ReadyPage();
  // The envelope types the page has received.
  std::vector<std::string> ReceivedTypes();

  std::shared_ptr<foundation::DefaultsStore> defaults_;
  FakeShellActions actions_;
  FakeWindowsFacade facade_;
  FakeScreen screen_;
  FakeActivityReporter crash_;
  ManualRunner runner_;
  LabelPanel panel_;
  std::vector<std::pair<std::string, std::string>> notices_;
  std::vector<std::string> connect_notices_;
  std::vector<std::pair<GtkWindow*, std::string>> extension_logs_;
  std::function<std::optional<std::string>()> zip_;
  std::string icon_folder_;
  std::unique_ptr<brevanto::desktop::DesktopWindows> windows_;

 private:
  std::vector<uint64_t> tokens_;
  GtkWidget* outside_ = nullptr;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_UI_WINDOWS_WINDOWS_FIXTURE_H_
