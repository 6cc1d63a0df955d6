// The status item as a status-area host sees it: a StatusNotifierWatcher of the test's own on
// the private session bus takes the item's registration, reads its icon name and clicks its
// menu entries through dbusmenu.
#include "desktop/ui/status_area_watcher.h"
#include "desktop/ui/windows/windows_fixture.h"

namespace brevanto_test {
namespace {

class StatusItemTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    if (IsSkipped()) return;
    watcher_ = StatusAreaWatcher::Shared();
    ASSERT_NE(watcher_, nullptr) << "the test's status-area watcher could not own its name";
    Build();
    windows_->setStatusItemVisible(true);
    windows_->setStatusImage(windows_->statusImage());
    ASSERT_TRUE(watcher_->WaitForItem()) << "the status item never registered";
  }
  // The icon name, once the item reports `expected` (or the last one it reported).
  std::string IconOnceItIs(const std::string& expected) {
    std::string icon;
    PumpUntil([&] {
      icon = watcher_->StringProperty("IconName").value_or("(none)");
      return icon == expected;
    });
    return icon;
  }

  StatusAreaWatcher* watcher_ = nullptr;
};

TEST_F(StatusItemTest, TheIconFollowsTheConnectedStateAndTheStateAfterIt) {
  struct Step {
    std::optional<int64_t> state;
    const char* icon;
  };
  const Step steps[] = {{std::nullopt, "STATUS-DISABLED"}, {6, "STATUS-ENABLED"}, {5, "STATUS-DISABLED"},
                        {6, "STATUS-ENABLED"},             {3, "STATUS-DISABLED"}};
  for (const Step& step : steps) {
    facade_.current_state = step.state;
    // What the shell does on every "stateDidUpdate".
    windows_->setStatusImage(windows_->statusImage());
    EXPECT_EQ(IconOnceItIs(step.icon), step.icon) << "state " << step.state.value_or(-1);
  }
  EXPECT_EQ(watcher_->StringProperty("Status"), "Active");
  // The close sets the image afresh from the facade's state.
  facade_.current_state = 6;
  windows_->closePopover();
  EXPECT_EQ(IconOnceItIs("STATUS-ENABLED"), "STATUS-ENABLED");
  // The icons come from the application's icon folder.
  EXPECT_EQ(watcher_->StringProperty("IconThemePath"), icon_folder_);
}

TEST_F(StatusItemTest, OpenTogglesTheMainContentAndOptionsShowsThePanel) {
  GtkWindow* popover = windows_->popoverWindow();
  // "Open Brevanto" opens the control center, and again closes it.
  ASSERT_TRUE(watcher_->Click("Open Brevanto"));
  ASSERT_TRUE(PumpUntil([&] { return windows_->isPopoverShown(); }));
  EXPECT_EQ(windows_->popoverContent(), windows_->contentController().view());
  EXPECT_TRUE(windows_->contentController().holdsWebview());
  EXPECT_EQ(actions_.Count("showPopover"), 1);
  ASSERT_TRUE(watcher_->Click("Open Brevanto"));
  ASSERT_TRUE(PumpUntil([&] { return !windows_->isPopoverShown(); }));
  EXPECT_EQ(actions_.Count("checkForExit"), 1);

  // "Options" with the popover closed shows the option panel.
  ASSERT_TRUE(watcher_->Click("Options"));
  ASSERT_TRUE(PumpUntil([&] { return windows_->isPopoverShown(); }));
  EXPECT_EQ(windows_->popoverContent(), panel_.widget());
  EXPECT_TRUE(windows_->showingOptionMenu());
  ASSERT_TRUE(WaitMapped(popover));
  int width = 0;
  int height = 0;
  ASSERT_TRUE(PumpUntil([&] {
    gtk_window_get_size(popover, &width, &height);
    return width == 215 && height == 145;
  })) << width << " x " << height;

  // "Open Brevanto" while the panel shows goes back to the control center.
  ASSERT_TRUE(watcher_->Click("Open Brevanto"));
  ASSERT_TRUE(PumpUntil([&] { return windows_->popoverContent() == windows_->contentController().view(); }));
  EXPECT_TRUE(windows_->isPopoverShown());
  EXPECT_FALSE(windows_->showingOptionMenu());

  // "Options" while the control center shows swaps the open popover to the panel.
  const int shows = actions_.Count("showPopover");
  ASSERT_TRUE(watcher_->Click("Options"));
  ASSERT_TRUE(PumpUntil([&] { return windows_->popoverContent() == panel_.widget(); }));
  EXPECT_TRUE(windows_->isPopoverShown());
  EXPECT_EQ(actions_.Count("showPopover"), shows);
}

}  // namespace
}  // namespace brevanto_test
