// The floating window: detaching, its size and place, its close button, the forced close
// after a settings wipe and the deferred presentation of a detached launch.
#include <json/value.h>

#include "desktop/ui/notification_names.h"
#include "desktop/ui/windows/windows_fixture.h"
#include "foundation/defaults_store.h"

namespace brevanto_test {
namespace {

namespace notification = brevanto::desktop::notification;
using brevanto::desktop::DesktopWindows;

class FloatingWindowTest : public WindowsTest {
 protected:
  // The window's size and place once it is shown on the display.
  struct Frame {
    int x = -1, y = -1, width = 0, height = 0;
  };
  Frame Shown(const Frame& expected) {
    GtkWindow* window = windows_->floatingWindow();
    Frame frame;
    if (!window || !WaitMapped(window)) return frame;
    PumpUntil([&] {
      gtk_window_get_position(window, &frame.x, &frame.y);
      gtk_window_get_size(window, &frame.width, &frame.height);
      return frame.x == expected.x && frame.y == expected.y && frame.width == expected.width &&
             frame.height == expected.height;
    });
    return frame;
  }
  void Store(const char* key, const Json::Value& value) { defaults_->set(key, value); }
  static Json::Value Two(const Json::Value& a, const Json::Value& b) {
    Json::Value array(Json::arrayValue);
    array.append(a);
    array.append(b);
    return array;
  }
};

TEST_F(FloatingWindowTest, DetachingTwiceMakesOneWindowThatHoldsTheWebView) {
  Build();
  windows_->showPopover();
  windows_->detachWindow(true);
  GtkWindow* window = windows_->floatingWindow();
  ASSERT_NE(window, nullptr);
  windows_->detachWindow(true);
  EXPECT_EQ(windows_->floatingWindow(), window);
  ASSERT_TRUE(WaitMapped(window));
  EXPECT_FALSE(windows_->isPopoverShown());
  EXPECT_TRUE(windows_->detachedController().holdsWebview());
  EXPECT_EQ(defaults_->getBool(DesktopWindows::kIsDetachedKey), true);
  EXPECT_TRUE(windows_->isFloating());
  EXPECT_EQ(PostedObjects(notification::kUpdateWindowLocation), std::vector<std::string>{R"({"isFloating":true})"});
  // The popover's show and the window's presentation; the popover's close while detaching
  // tells the page nothing.
  EXPECT_EQ(PostedCount(notification::kOnShow), 2);
  EXPECT_EQ(PostedCount(notification::kOnHide), 0);
  EXPECT_EQ(actions_.Count("checkForExit"), 0);
  // The socket ignores activation changes for a second around the move.
  EXPECT_EQ(facade_.suppress_changes, std::vector<bool>{true});
  runner_.Advance(999);
  EXPECT_EQ(facade_.suppress_changes, std::vector<bool>{true});
  runner_.Advance(1);
  EXPECT_EQ(facade_.suppress_changes, (std::vector<bool>{true, false}));
  // The header bar carries the title.
  GtkWidget* header = gtk_window_get_titlebar(window);
  ASSERT_TRUE(GTK_IS_HEADER_BAR(header));
  EXPECT_STREQ(gtk_header_bar_get_title(GTK_HEADER_BAR(header)), "Brevanto");
}

TEST_F(FloatingWindowTest, TheWindowLocationRequestActsOnlyOnAChange) {
  Build();
  windows_->setFloating(false);
  windows_->setWindowLocation(false);
  EXPECT_EQ(windows_->floatingWindow(), nullptr);
  EXPECT_TRUE(PostedObjects(notification::kUpdateWindowLocation).empty());

  windows_->setWindowLocation(true);
  GtkWindow* window = windows_->floatingWindow();
  ASSERT_NE(window, nullptr);
  windows_->setWindowLocation(true);
  EXPECT_EQ(windows_->floatingWindow(), window);
  EXPECT_EQ(PostedObjects(notification::kUpdateWindowLocation).size(), 1u);

  // Back to the popover: the window goes and the control center shows docked.
  windows_->setWindowLocation(false);
  EXPECT_EQ(windows_->floatingWindow(), nullptr);
  EXPECT_EQ(defaults_->getBool(DesktopWindows::kIsDetachedKey), false);
  EXPECT_FALSE(windows_->isFloating());
  EXPECT_EQ(PostedObjects(notification::kUpdateWindowLocation),
            (std::vector<std::string>{R"({"isFloating":true})", R"({"isFloating":false})"}));
  EXPECT_TRUE(windows_->isPopoverShown());
  EXPECT_TRUE(windows_->contentController().holdsWebview());
  // Focus changes do not close it during the move.
  EXPECT_TRUE(windows_->suppressResignDismiss());
  runner_.Advance(1000);
  EXPECT_FALSE(windows_->suppressResignDismiss());
}

TEST_F(FloatingWindowTest, TheStoredSizeIsUsedWithinTheWorkAreaAndTheMinimum) {
  struct Case {
    Json::Value stored;
    int area_height;
    int width;
    int height;
  };
  const Case cases[] = {
      {Json::Value(), 1000, 600, 800},              // none stored
      {Two(700, 900), 1000, 700, 900},              // stored and fitting
      {Two(700, 900), 768, 700, 768},               // cut to the work area
      {Two(650, 500), 768, 650, 768},               // raised to the minimum height
      {Two(650, 300), 500, 650, 500},               // the minimum is the work area when smaller
      {Two(300, 900), 1000, 600, 900},              // raised to the minimum width
      {Two("wide", 900), 1000, 600, 800},           // not numbers
      {Json::Value(Json::arrayValue), 1000, 600, 800},  // not two numbers
  };
  Build();
  for (const Case& c : cases) {
    if (c.stored.isNull()) {
      defaults_->remove(DesktopWindows::kDefaultWindowSizeKey);
    } else {
      Store(DesktopWindows::kDefaultWindowSizeKey, c.stored);
    }
    screen_.area = GdkRectangle{0, 0, 1024, c.area_height};
    screen_.monitors = {GdkRectangle{0, 0, 1024, c.area_height}};
    // Placed at the top left so that only the size is in question.
    Store(DesktopWindows::kWindowPositionKey, Two(0, 0));
    windows_->detachWindow(true);
    const Frame frame = Shown({0, 0, c.width, c.height});
    EXPECT_EQ(frame.width, c.width) << c.stored.toStyledString() << " on " << c.area_height;
    EXPECT_EQ(frame.height, c.height) << c.stored.toStyledString() << " on " << c.area_height;
    // Back to docked for the next case.
    windows_->setFloating(true);
    windows_->setWindowLocation(false);
    windows_->closePopover();
  }
}

TEST_F(FloatingWindowTest, AStoredPlaceIsUsedWhileAMonitorHoldsItElseTheWindowIsCentred) {
  struct Case {
    Json::Value stored;
    int x;
    int y;
  };
  // A 1024 x 1000 work area: the default 600 x 800 window centres at (212, 100).
  const Case cases[] = {{Two(100, 50), 100, 50},
                        {Two(5000, 5000), 212, 100},
                        {Two(-700, 10), 212, 100},
                        {Two("left", 10), 212, 100},
                        {Json::Value(), 212, 100}};
  screen_.area = GdkRectangle{0, 0, 1024, 1000};
  screen_.monitors = {GdkRectangle{0, 0, 1024, 1000}};
  Build();
  for (const Case& c : cases) {
    if (c.stored.isNull()) {
      defaults_->remove(DesktopWindows::kWindowPositionKey);
    } else {
      Store(DesktopWindows::kWindowPositionKey, c.stored);
    }
    defaults_->remove(DesktopWindows::kDefaultWindowSizeKey);
    windows_->detachWindow(true);
    const Frame frame = Shown({c.x, c.y, 600, 800});
    EXPECT_EQ(frame.x, c.x) << c.stored.toStyledString();
    EXPECT_EQ(frame.y, c.y) << c.stored.toStyledString();
    // Where it stands is remembered.
    EXPECT_TRUE(PumpUntil([&] {
      const std::optional<Json::Value> position = defaults_->getArray(DesktopWindows::kWindowPositionKey);
      return position && *position == Two(c.x, c.y);
    })) << c.stored.toStyledString();
    windows_->setFloating(true);
    windows_->setWindowLocation(false);
    windows_->closePopover();
  }
  // A window moved and resized by the user is remembered as it is.
  windows_->detachWindow(true);
  GtkWindow* window = windows_->floatingWindow();
  ASSERT_TRUE(WaitMapped(window));
  gtk_window_move(window, 40, 30);
  gtk_window_resize(window, 640, 820);
  EXPECT_TRUE(PumpUntil([&] {
    return defaults_->getArray(DesktopWindows::kWindowPositionKey) == std::make_optional(Two(40, 30)) &&
           defaults_->getArray(DesktopWindows::kDefaultWindowSizeKey) == std::make_optional(Two(640, 820));
  }));
}

TEST_F(FloatingWindowTest, TheCloseButtonKeepsTheInterfaceDetachedAndTheNextShowBringsTheSameWindow) {
  Build();
  windows_->detachWindow(true);
  GtkWindow* window = windows_->floatingWindow();
  ASSERT_TRUE(WaitMapped(window));
  const int shows = PostedCount(notification::kOnShow);
  // The close button asks the window to close.
  gtk_window_close(window);
  ASSERT_TRUE(PumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
  EXPECT_EQ(windows_->floatingWindow(), window);
  EXPECT_EQ(defaults_->getBool(DesktopWindows::kIsDetachedKey), true);
  EXPECT_TRUE(windows_->isFloating());
  EXPECT_EQ(actions_.Count("checkForExit"), 0);
  EXPECT_EQ(PostedCount(notification::kOnHide), 0);

  // The status item's plain click surfaces the same window, not the popover.
  windows_->openClicked();
  EXPECT_EQ(actions_.Count("showPopover"), 1);
  ASSERT_TRUE(WaitMapped(window));
  EXPECT_EQ(windows_->floatingWindow(), window);
  EXPECT_FALSE(windows_->isPopoverShown());
  EXPECT_TRUE(windows_->detachedController().holdsWebview());
  EXPECT_EQ(PostedCount(notification::kOnShow), shows);
}

TEST_F(FloatingWindowTest, SettingsClearedForceClosesTheWindowAndTheNextShowIsThePopover) {
  Build();
  windows_->detachWindow(true);
  ASSERT_TRUE(WaitMapped(windows_->floatingWindow()));
  // What the shell does when the settings were cleared.
  defaults_->setBool(DesktopWindows::kIsDetachedKey, false);
  windows_->setFloating(false);
  windows_->forceCloseFloatingWindow();
  EXPECT_EQ(windows_->floatingWindow(), nullptr);
  EXPECT_EQ(actions_.Count("checkForExit"), 0);
  windows_->showPopover();
  EXPECT_TRUE(windows_->isPopoverShown());
  EXPECT_TRUE(windows_->contentController().holdsWebview());
  runner_.Advance(1000);
  EXPECT_FALSE(windows_->suppressResignDismiss());
  EXPECT_EQ(facade_.suppress_changes.back(), false);
}

TEST_F(FloatingWindowTest, ADetachedLaunchPresentsTheWindowOnceWhicheverComesFirst) {
  Build();
  for (const char* first : {"dashboard has state", "safety timeout"}) {
    // What the shell's launch does with "isDetached".
    defaults_->setBool(DesktopWindows::kIsDetachedKey, true);
    windows_->setFloating(true);
    windows_->detachWindow(false);
    GtkWindow* window = windows_->floatingWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(windows_->launchWindowShowPending());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    const int shows = PostedCount(notification::kOnShow);
    // The quit hold keeps it pending.
    actions_.quit_hold = true;
    windows_->presentPendingDetachedWindow(first);
    EXPECT_TRUE(windows_->launchWindowShowPending());
    actions_.quit_hold = false;

    windows_->presentPendingDetachedWindow(first);
    windows_->presentPendingDetachedWindow(std::string(first) == "safety timeout" ? "timeout" : "safety timeout");
    ASSERT_TRUE(WaitMapped(window));
    EXPECT_EQ(PostedCount(notification::kOnShow) - shows, 1) << first;
    EXPECT_TRUE(windows_->detachedController().holdsWebview());
    windows_->setWindowLocation(false);
    windows_->closePopover();
  }
}

TEST_F(FloatingWindowTest, NothingIsDetachedDuringTheQuitHold) {
  Build();
  actions_.quit_hold = true;
  windows_->detachWindow(true);
  EXPECT_EQ(windows_->floatingWindow(), nullptr);
  EXPECT_FALSE(defaults_->getBool(DesktopWindows::kIsDetachedKey).value_or(false));
}

}  // namespace
}  // namespace brevanto_test
