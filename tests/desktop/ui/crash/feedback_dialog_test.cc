// The crash wrapper's feedback offer with its GTK dialog: for the maker's staff, a kept event
// is followed by the dialog, whose "Send Logs" sends the logs with the words typed (or the
// standard words) and thanks, and whose "OK" sends nothing; hang tracking pauses while it is
// up. Others see nothing.
#include "desktop/ui/crash/feedback_dialog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/crash/brevanto_sentry.h"
#include "desktop/ui/display_session.h"
#include "desktop/ui/glib_main_loop.h"
#include "desktop/ui/gtk_test_support.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "tests/desktop/fake_facade.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::BrevantoSentry;

// Records only the pause and resume calls, in order, so that a test can compare the whole
// sequence. The other calls are accepted and dropped.
class HangTrackingClient : public brevanto::desktop::ReportingClient {
 public:
  void start(brevanto::desktop::ReportingOptions) override {}
  bool isStarted() const override { return true; }
  void addBreadcrumb(const brevanto::desktop::Breadcrumb&) override {}
  void captureError(const std::string&, const std::string&) override {}
  void captureMessage(const std::string&, brevanto::desktop::ReportLevel,
                      const std::map<std::string, std::string>&) override {}
  void flush(double) override {}
  void pauseAppHangTracking() override { tracking.push_back("pause"); }
  void resumeAppHangTracking() override { tracking.push_back("resume"); }
  std::vector<std::string> tracking;
};

// Wires a BrevantoSentry to a fake account, a recording client and a recording log sender, while
// the dialog and GTK are real. source_ ties loop_ to GLib's main loop, so pumping GTK also runs
// the tasks posted to loop_.
class FeedbackDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once but TearDown still runs, with sentry_ empty and window_
    // null; hence the check of window_ there.
    if (!DisplaySession::Get()) GTEST_SKIP() << "needs a display: " << DisplaySession::reason();
    source_ = std::make_unique<brevanto::desktop::GLibMainLoopSource>(loop_);
    ASSERT_TRUE(source_->attached());
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show_all(window_);
    BrevantoSentry::Environment env;
    env.facade = &facade_;
    env.client = client_;
    env.mainLoop = &loop_;
    env.center = &center_;
    env.processName = "test";
    // The lambda reads parent_ when the dialog is asked for, not when the environment is built, so
    // a test can still choose the parent after SetUp.
    env.feedbackDialog = [this](std::function<void(std::optional<std::string>)> done) {
      return brevanto::desktop::ShowFeedbackDialog(parent_, std::move(done));
    };
    // Address and message are joined with one space, which is the form that the expected entries
    // in the cases use.
    env.sendLogs = [this](const std::string& email, const std::string& message) { sent_.push_back(email + " " + message); };
    sentry_ = BrevantoSentry::create(std::move(env));
  }
  void TearDown() override {
    // Open dialogs go before the sentry that offered them and the window they belong to; the last
    // drain lets GTK finish the pending work.
    DestroyMessageDialogs();
    sentry_.reset();
    if (window_) gtk_widget_destroy(window_);
    DrainGtk();
  }
  // An error event that the filter keeps; the offer follows on the main loop.
  void ReportAnError() {
    brevanto::desktop::ReportEvent event;
    event.exceptions.push_back({"AppError", "broken", "error"});
    ASSERT_TRUE(sentry_->filterEvent(event));
  }

  // The environment holds bare pointers to loop_, center_ and facade_. They are declared before
  // sentry_, so they outlive it, and source_ is destroyed before the loop it serves.
  foundation::MainLoop loop_;
  std::unique_ptr<brevanto::desktop::GLibMainLoopSource> source_;
  foundation::NotificationCenter center_;
  FakeFacade facade_;
  std::shared_ptr<HangTrackingClient> client_ = std::make_shared<HangTrackingClient>();
  std::shared_ptr<BrevantoSentry> sentry_;
  GtkWidget* window_ = nullptr;
  // Null stands for an application without a window; each test sets this before it reports an
  // error.
  GtkWindow* parent_ = nullptr;
  std::vector<std::string> sent_;
};

TEST_F(FeedbackDialogTest, StaffChooseWhetherTheLogsGoAndWithWhichWords) {
  // The text put in the entry, the label of the button to press, and what sent_ must then hold; an
  // empty list means that nothing may be sent.
  struct Case {
    const char* typed;
    const char* button;
    std::vector<std::string> sent;
  };
  facade_.email = "dev@quindlevar.com";
  parent_ = GTK_WINDOW(window_);
  for (const Case& c : std::vector<Case>{
           {"The window froze", "Send Logs", {"support@quindlevar.com The window froze"}},
           {"", "Send Logs", {"support@quindlevar.com A Sentry issue has occurred."}},
           {"Not worth it", "OK", {}},
       }) {
    SCOPED_TRACE(std::string(c.button) + " with \"" + c.typed + "\"");
    // One sentry and one client serve all the cases, so the records of the previous case are
    // cleared first.
    sent_.clear();
    client_->tracking.clear();
    ReportAnError();
    GtkWidget* dialog = nullptr;
    // The assignment inside the condition keeps the dialog that ended the wait for the checks
    // below.
    ASSERT_TRUE(PumpGtkUntil([&] { return (dialog = FindMessageDialog("Error")) != nullptr; }));
    EXPECT_EQ(DialogText(dialog, "secondary-text"), "A Sentry error has occurred.");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), parent_);
    // With the dialog still up there is a pause and no resume yet; the resume is expected only
    // after a button is pressed.
    EXPECT_EQ(client_->tracking, std::vector<std::string>{"pause"});
    // The field for what happened, and the two buttons in order.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    GtkWidget* entry = nullptr;
    for (GList* item = children; item; item = item->next) {
      if (GTK_IS_ENTRY(item->data)) entry = GTK_WIDGET(item->data);
    }
    // The list nodes belong to the caller, the widgets in them to the container, so only the list
    // is freed.
    g_list_free(children);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(entry)), "Describe what happened here");
    gtk_entry_set_text(GTK_ENTRY(entry), c.typed);
    std::vector<std::string> titles;
    GtkWidget* chosen = nullptr;
    // The loop does not stop at the wanted button, because the check after it compares all the
    // labels and their order.
    for (GtkWidget* button : DialogButtons(dialog)) {
      titles.push_back(gtk_button_get_label(GTK_BUTTON(button)));
      if (titles.back() == c.button) chosen = button;
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Send Logs", "OK"}));
    ASSERT_NE(chosen, nullptr);
    gtk_button_clicked(GTK_BUTTON(chosen));
    // Runs what the click left pending, so that the sending, the resume and the thanks can be
    // checked right away.
    DrainGtk();
    EXPECT_EQ(sent_, c.sent);
    EXPECT_EQ(client_->tracking, (std::vector<std::string>{"pause", "resume"}));
    EXPECT_EQ(FindMessageDialog("Error"), nullptr);
    GtkWidget* thanks = FindMessageDialog("Thank You");
    // The thanks are tied to sending: both "Send Logs" cases expect the dialog, the "OK" case
    // expects none.
    EXPECT_EQ(thanks != nullptr, !c.sent.empty());
    if (thanks) {
      EXPECT_EQ(DialogText(thanks, "secondary-text"), "Your logs have been sent.");
    }
    // The thanks dialog is still open after a sending case; it is removed so that the next case
    // cannot find it.
    DestroyMessageDialogs();
  }
}

TEST_F(FeedbackDialogTest, OthersAndAnApplicationWithoutAWindowShowNothing) {
  struct Case {
    std::optional<std::string> email;
    bool window;
    std::vector<std::string> tracking;
  };
  // No account, a foreign domain, and a domain that merely begins with the maker's: none of these
  // gets as far as a pause. In the last case the account is staff but parent_ is null, so the
  // offer pauses tracking and must resume it although no dialog appears.
  for (const Case& c : std::vector<Case>{{std::nullopt, true, {}},
                                         {"someone@example.com", true, {}},
                                         {"dev@quindlevar.com.example.com", true, {}},
                                         {"dev@quindlevar.com", false, {"pause", "resume"}}}) {
    SCOPED_TRACE(c.email.value_or("(no account)"));
    facade_.email = c.email;
    parent_ = c.window ? GTK_WINDOW(window_) : nullptr;
    client_->tracking.clear();
    ReportAnError();
    // The offer has run once everything posted so far has.
    bool reached = false;
    // Posted after the error was reported, this marker gives the wait a definite end, where the
    // absence of a dialog alone would give none.
    loop_.post([&reached] { reached = true; });
    ASSERT_TRUE(PumpGtkUntil([&] { return reached; }));
    EXPECT_EQ(FindMessageDialog("Error"), nullptr);
    EXPECT_EQ(client_->tracking, c.tracking);
    EXPECT_TRUE(sent_.empty());
  }
}

}  // namespace
}  // namespace brevanto_test
