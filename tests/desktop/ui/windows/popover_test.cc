// The popover: its shows and closes, the page's onShow and onHide, the focus rule and its
// size.
#include <algorithm>

#include "clientsdk/connection/client_process.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/windows/windows_fixture.h"
#include "foundation/defaults_store.h"

namespace brevanto_test {
namespace {

namespace notification = brevanto::desktop::notification;
using brevanto::desktop::DesktopWindows;

using PopoverTest = WindowsTest;

// Looks through the whole list, so a type counts however many other messages came before or after
// it.
bool PopoverPageGot(const std::vector<std::string>& types, const std::string& type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The page is made ready before the show. The notifications are counted straight after the call,
// while the page's own onShow travels through the web view and has to be waited for.
TEST_F(PopoverTest, AShowPutsTheControlCenterInThePopoverAndThePageReceivesOnShow) {
  Build();
  ReadyPage();
  windows_->showPopover();
  ASSERT_TRUE(WaitMapped(windows_->popoverWindow()));
  EXPECT_EQ(windows_->popoverContent(), windows_->contentController().view());
  EXPECT_TRUE(windows_->contentController().holdsWebview());
  EXPECT_EQ(PostedCount(notification::kOnShow), 1);
  EXPECT_EQ(PostedCount(notification::kShowPopoverShowing), 1);
  EXPECT_EQ(actions_.Count("startBrevantoService"), 1);
  EXPECT_TRUE(PumpUntil([&] { return PopoverPageGot(ReceivedTypes(), "onShow"); }));
  // A second show of a shown popover shows nothing new but still tells the page.
  windows_->showPopover();
  // The first show gave 1, so the count rises to 2 although the popover was already up.
  EXPECT_EQ(PostedCount(notification::kOnShow), 2);
}

// The close asks two separate questions. Detached silences both the exit check and onHide, while a
// sign-in in progress holds back the exit check alone and the page still hears onHide.
TEST_F(PopoverTest, ACloseTellsThePageAndRunsTheExitCheckOnlyWhenDockedAndNotSigningIn) {
  struct Case {
    bool detached;
    bool signing_in;
    int exit_checks;
    int hides;
  };
  Build();
  ReadyPage();
  for (const Case& c : {Case{false, false, 1, 1}, Case{false, true, 0, 1}, Case{true, false, 0, 0}}) {
    defaults_->setBool(DesktopWindows::kIsDetachedKey, c.detached);
    actions_.signing_in = c.signing_in;
    // The recorded calls start empty in each round, so the exit checks can be compared directly.
    // The notices are never cleared, which is why onHide is measured as a difference from the
    // count taken before the show.
    actions_.calls.clear();
    const int hides = PostedCount(notification::kOnHide);
    windows_->showPopover();
    windows_->closePopover();
    EXPECT_FALSE(windows_->isPopoverShown());
    // A failure prints the two flags as digits: 01 is the docked case with a sign-in in progress.
    EXPECT_EQ(actions_.Count("checkForExit"), c.exit_checks) << c.detached << c.signing_in;
    EXPECT_EQ(PostedCount(notification::kOnHide) - hides, c.hides) << c.detached << c.signing_in;
  }
  EXPECT_TRUE(PumpUntil([&] { return PopoverPageGot(ReceivedTypes(), "onHide"); }));
}

// The popover first closes by itself on losing the focus and then, with the keep flag set, stays.
// Both rounds use the same popover window.
TEST_F(PopoverTest, FocusLeavingTheApplicationClosesThePopoverUnlessItIsKeptOpen) {
  Build();
  GtkWindow* popover = windows_->popoverWindow();
  for (const bool keep : {false, true}) {
    windows_->setKeepPopoverOpen(keep);
    windows_->showPopover();
    ASSERT_TRUE(WaitMapped(popover));
    Focus(popover);
    // The application has to be active first. Otherwise the wait for it to become inactive would
    // be over at once and prove nothing.
    ASSERT_TRUE(PumpUntil([&] { return windows_->isApplicationActive(); })) << "the popover never got the focus";
    gtk_widget_show(OutsideWindow());
    ASSERT_TRUE(WaitMapped(GTK_WINDOW(OutsideWindow())));
    Focus(GTK_WINDOW(OutsideWindow()));
    ASSERT_TRUE(PumpUntil([&] { return !windows_->isApplicationActive(); }));
    // Read without further pumping, so a popover that closes must be gone by the time the
    // application counts as inactive.
    EXPECT_EQ(windows_->isPopoverShown(), keep) << "keepPopoverOpen " << keep;
    windows_->closePopover();
  }
  // Each focus change is the application's activation or resign, for the client layer and
  // the crash reporter.
  EXPECT_EQ(PostedCount(brevanto::client::kApplicationWillBecomeActive), 2);
  EXPECT_EQ(PostedCount(brevanto::client::kApplicationDidBecomeActive), 2);
  EXPECT_EQ(PostedCount(brevanto::client::kApplicationWillResignActive), 2);
  // Two rounds with one activation and one resign each make 2. A focus change reported twice would
  // show up here as a higher number.
  EXPECT_EQ(crash_.became_active, 2);
  EXPECT_EQ(crash_.resigned_active, 2);
}

TEST_F(PopoverTest, FocusMovingToADialogOfThePopoverKeepsTheApplicationActive) {
  Build();
  GtkWindow* popover = windows_->popoverWindow();
  windows_->showPopover();
  ASSERT_TRUE(WaitMapped(popover));
  Focus(popover);
  ASSERT_TRUE(PumpUntil([&] { return windows_->isApplicationActive(); }));
  // The popover is the dialog's parent, which is what sets this dialog apart from the outside
  // window of the test above.
  GtkWidget* dialog = gtk_message_dialog_new(popover, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "A prompt");
  gtk_widget_show(dialog);
  ASSERT_TRUE(WaitMapped(GTK_WINDOW(dialog)));
  Focus(GTK_WINDOW(dialog));
  ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(dialog)); }));
  // Both focus changes have been looked at.
  ASSERT_TRUE(PumpUntil([&] { return !gtk_window_is_active(popover); }));
  // Handles what is still queued. The checks below expect nothing to have happened, so a late
  // resign must get its chance to run before them.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(windows_->isApplicationActive());
  EXPECT_TRUE(windows_->isPopoverShown());
  gtk_widget_destroy(dialog);
}

// The heights follow from the work area less 30 pixels, at most 720 and never below 0: 800 gives
// 770 and so 720, 700 gives 670, 20 gives -10 and so 0. With no known work area the full 720 is
// used.
TEST_F(PopoverTest, ThePopoverIs480WideAndFitsTheWorkArea) {
  struct Case {
    std::optional<GdkRectangle> area;
    int height;
  };
  Build();
  const Case cases[] = {{GdkRectangle{0, 0, 1024, 800}, 720},
                        {GdkRectangle{0, 0, 1280, 700}, 670},
                        {GdkRectangle{0, 0, 800, 20}, 0},
                        {std::nullopt, 720}};
  for (const Case& c : cases) {
    screen_.area = c.area;
    const DesktopWindows::Size size = windows_->sizePopoverContent();
    EXPECT_EQ(size.width, 480);
    // The -1 in a failure message stands for the case without a work area.
    EXPECT_EQ(size.height, c.height) << (c.area ? c.area->height : -1);
  }
  // On an 800-pixel-high screen: 480 x 720 at the work area's top right.
  screen_.area = GdkRectangle{0, 24, 1024, 800};
  windows_->showPopover();
  GtkWindow* popover = windows_->popoverWindow();
  ASSERT_TRUE(WaitMapped(popover));
  int width = 0;
  int height = 0;
  // Starting at -1 keeps a position that was never read from passing for a real one.
  int x = -1;
  int y = -1;
  // The display applies size and position in its own time, so all four values are read again on
  // each try. They live outside the lambda so that a failure can print the last ones seen. The
  // expected x is 1024 - 480 = 544.
  EXPECT_TRUE(PumpUntil([&] {
    gtk_window_get_size(popover, &width, &height);
    gtk_window_get_position(popover, &x, &y);
    return width == 480 && height == 720 && x == 1024 - 480 && y == 24;
  })) << width << " x " << height << " at " << x << ", " << y;
}

// The panel goes into the popover without the control center, so the web view has no reason to
// leave the floating window.
TEST_F(PopoverTest, OptionsOfADetachedInterfaceShowThePanelAndLeaveTheWebViewInTheWindow) {
  Build();
  windows_->detachWindow(true);
  ASSERT_TRUE(WaitMapped(windows_->floatingWindow()));
  windows_->optionsClicked();
  EXPECT_TRUE(windows_->isPopoverShown());
  EXPECT_EQ(windows_->popoverContent(), panel_.widget());
  EXPECT_TRUE(windows_->detachedController().holdsWebview());
  // A detached close tells the page nothing and runs no exit check.
  windows_->closePopover();
  EXPECT_FALSE(windows_->isPopoverShown());
  EXPECT_EQ(PostedCount(notification::kOnHide), 0);
  EXPECT_EQ(actions_.Count("checkForExit"), 0);
}

// The status item, the floating window and the popover are all up before the quit, so each one has
// something to hide.
TEST_F(PopoverTest, TheQuitHidesEverythingWithoutAnExitCheck) {
  Build();
  windows_->setStatusItemVisible(true);
  windows_->detachWindow(true);
  windows_->optionsClicked();
  ASSERT_TRUE(windows_->isPopoverShown());
  windows_->hideForQuit();
  EXPECT_FALSE(windows_->isPopoverShown());
  // The window is hidden but still exists, as the raise at the end needs it.
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(windows_->floatingWindow())));
  EXPECT_FALSE(windows_->statusItem().visible());
  EXPECT_EQ(actions_.Count("checkForExit"), 0);
  EXPECT_EQ(PostedCount(notification::kOnHide), 0);
  // A reopen brings the same window back.
  windows_->raiseFloatingWindow();
  EXPECT_TRUE(WaitMapped(windows_->floatingWindow()));
}

}  // namespace
}  // namespace brevanto_test
