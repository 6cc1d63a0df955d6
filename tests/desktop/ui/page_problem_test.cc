// A page that is missing or does not start: the window says so in place of a blank page,
// with one log line, and the page comes back once it announces itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/ui/ui_fixture.h"
#include "support/captured_stderr.h"

namespace brevanto_test {
namespace {

constexpr char kLogPrefix[] = "The application's page cannot be shown: ";

class PageProblemTest : public UiHostTest {
 protected:
  // The words in the window, or empty while it shows the page.
  std::string Shown() {
    GtkWidget* child = gtk_stack_get_visible_child(GTK_STACK(host_->widget()));
    return GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : std::string();
  }
};

TEST_F(PageProblemTest, AMissingPageIsNamedInTheWindowAndLoggedOnce) {
  CapturedStderr log(dir_->File("stderr"));
  const std::string empty = dir_->File("no-page");
  std::filesystem::create_directories(empty + "/ui");
  UseResources(empty, 60000);
  host_->loadWebview();
  host_->loadWebview();
  const std::string page = std::filesystem::weakly_canonical(empty + "/ui").string() + "/index.html";
  EXPECT_EQ(host_->pageProblem(), "its page " + page + " is missing");
  EXPECT_NE(Shown().find("Brevanto cannot show its window: its page " + page + " is missing."), std::string::npos)
      << Shown();
  EXPECT_EQ(log.Count(kLogPrefix), 1u) << log.Text();
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(host_->view())));
}

TEST_F(PageProblemTest, APageWhoseScriptFailsBeforeItAnnouncesItselfIsReported) {
  CapturedStderr log(dir_->File("stderr"));
  UseResources(DESKTOP_UI_BROKEN_PAGE_DIR, 300);
  host_->loadWebview();
  ASSERT_TRUE(PumpUntil([&] { return !host_->pageProblem().empty(); })) << log.Text();
  EXPECT_EQ(host_->pageProblem(), "the page did not start (a script of it failed)");
  EXPECT_NE(Shown().find("the page did not start"), std::string::npos);
  EXPECT_EQ(log.Count(std::string(kLogPrefix) + "the page did not start (a script of it failed)"), 1u);
  EXPECT_FALSE(host_->isWebviewReady());
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(host_->view())));
  // Announced after all: the page is shown again.
  PostFromPage(R"({"cmd":"getPlatformFlags"})");
  ASSERT_TRUE(PumpUntil([&] { return host_->isWebviewReady(); }));
  EXPECT_EQ(host_->pageProblem(), "");
  EXPECT_EQ(Shown(), "");
}

}  // namespace
}  // namespace brevanto_test
