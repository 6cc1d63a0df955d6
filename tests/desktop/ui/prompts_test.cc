/*
 * Drives the native confirm and alert dialogs as a user would: each test shows a prompt from JSON,
 * finds the dialog among GTK's toplevel windows, presses a button or sends a response, then reads
 * what the recording services were told. The answer travels as a UI message whose name comes from
 * the button's position and whose cbGuid is the prompt's groupId. Most tests call the prompt
 * functions directly, and the last one sends the same prompts from a loaded page through the host,
 * which needs a prompts delegate for them. The recorded calls build up within a test, so exact
 * comparisons need a cleared or fresh list.
 */
#include "desktop/ui/prompts.h"

#include <gtest/gtest.h>

#include "desktop/ui/gtk_test_support.h"
#include "desktop/ui/ui_fixture.h"
#include "support/captured_stderr.h"

namespace brevanto_test {
namespace {

class PromptsTest : public UiHostTest {
 protected:
  // The shown message dialog, when there is one.
  GtkWidget* Dialog() {
    // With several message dialogs visible the last in the list wins, so a test closes one dialog
    // before it looks for the next.
    GtkWidget* dialog = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        dialog = GTK_WIDGET(item->data);
      }
    }
    // Frees only the list cells. The dialog returned is borrowed from GTK and must not be used
    // once it has been answered, which is why tests call Dialog() again.
    g_list_free(windows);
    return dialog;
  }
};

// One prompt, the button labels expected from left to right, the index of the button to press and
// the single call that must be recorded. In the fourth case the only button reads "No", yet it
// stands at position 0 and so answers promptsYes.
struct PressCase {
  const char* prompt;
  std::vector<std::string> labels;
  size_t press;
  std::string answer;
};

TEST_F(PromptsTest, ConfirmAnswersByButtonPosition) {
  const char* three = R"({"title":"Leave?","msg":"Really","yesText":"Yes","noText":"No","maybeText":"Later","groupId":"g7"})";
  for (const PressCase& c : std::vector<PressCase>{
           {three, {"Yes", "No", "Later"}, 0, R"(sendUiMessageOnMain promptsYes {"cbGuid":"g7"})"},
           {three, {"Yes", "No", "Later"}, 1, R"(sendUiMessageOnMain promptsNo {"cbGuid":"g7"})"},
           {three, {"Yes", "No", "Later"}, 2, R"(sendUiMessageOnMain promptsMaybe {"cbGuid":"g7"})"},
           // Answers follow positions, not members; no "groupId" gives an empty one.
           {R"({"noText":"No"})", {"No"}, 0, R"(sendUiMessageOnMain promptsYes {"cbGuid":""})"},
           {R"({"title":"Plain","groupId":5})", {"OK"}, 0, R"(sendUiMessageOnMain promptsYes {"cbGuid":""})"},
       }) {
    SCOPED_TRACE(c.prompt);
    // The list is compared whole below, so an answer left from the previous case would fail this
    // one.
    services_.calls.clear();
    brevanto::desktop::Prompts::showConfirm(GTK_WINDOW(window_), c.prompt, &services_);
    GtkWidget* dialog = Dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window_));
    std::vector<GtkWidget*> buttons = DialogButtons(dialog);
    ASSERT_EQ(buttons.size(), c.labels.size());
    for (size_t i = 0; i < buttons.size(); ++i) EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(buttons[i])), c.labels[i]);
    gtk_button_clicked(GTK_BUTTON(buttons[c.press]));
    // Exactly one call: shown directly, a confirm records its answer and no hang-tracking pause.
    // The pause is expected further down, where the prompt comes from the page.
    EXPECT_EQ(services_.calls, std::vector<std::string>{c.answer});
    EXPECT_EQ(Dialog(), nullptr) << "the dialog closes with its answer";
  }
}

TEST_F(PromptsTest, ConfirmWithoutAWindowIsApplicationModal) {
  brevanto::desktop::Prompts::showConfirm(nullptr, R"({"title":"Quit?","yesText":"Quit"})", &services_);
  GtkWidget* dialog = Dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
  EXPECT_EQ(DialogText(dialog, "text"), "Quit?");
  // Closing the dialog without pressing a button still has to answer, or the asker would wait
  // forever. With one button, the close counts as promptsYes.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(services_.calls, std::vector<std::string>{R"(sendUiMessageOnMain promptsYes {"cbGuid":""})"});
}

TEST_F(PromptsTest, InvalidJsonIsLoggedAndShowsNothing) {
  CapturedStderr log(dir_->File("stderr.txt"));
  brevanto::desktop::Prompts::showConfirm(GTK_WINDOW(window_), "{not json", &services_);
  brevanto::desktop::Prompts::showAlert(GTK_WINDOW(window_), "{not json", &services_);
  EXPECT_EQ(Dialog(), nullptr);
  // One line for each of the two calls, confirm and alert.
  EXPECT_EQ(log.Count("[Prompts] Error serializing JSON for prompts. Error: "), 2u);
  EXPECT_TRUE(services_.calls.empty()) << "no app-hang pause is left behind";
}

TEST_F(PromptsTest, AlertShowsTitleAndMessageAndPausesHangTrackingWhileOpen) {
  brevanto::desktop::Prompts::showAlert(GTK_WINDOW(window_), R"({"title":"Done","msg":"All set","yesText":"x"})",
                                        &services_);
  GtkWidget* dialog = Dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(DialogText(dialog, "text"), "Done");
  EXPECT_EQ(DialogText(dialog, "secondary-text"), "All set");
  EXPECT_EQ(DialogButtons(dialog).size(), 1u) << "an alert has only its default button";
  EXPECT_EQ(services_.calls, std::vector<std::string>{"pauseAppHangTracking"});
  gtk_button_clicked(GTK_BUTTON(DialogButtons(dialog)[0]));
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"pauseAppHangTracking", "resumeAppHangTracking"}));

  // A JSON value that is not an object gives an alert with empty texts; without a window
  // nothing is shown.
  brevanto::desktop::Prompts::showAlert(GTK_WINDOW(window_), R"(["a"])", &services_);
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(DialogText(Dialog(), "text"), "");
  gtk_dialog_response(GTK_DIALOG(Dialog()), GTK_RESPONSE_OK);
  brevanto::desktop::Prompts::showAlert(nullptr, R"({"title":"t"})", &services_);
  EXPECT_EQ(Dialog(), nullptr);
}

TEST_F(PromptsTest, PagePromptsNeedThePromptsDelegate) {
  LoadPage();
  const std::string confirm = R"({"cmd":"showConfirmPopup","data":{"title":"Sure?","noText":"No","yesText":"Yes","groupId":"p1"}})";
  PostFromPage(confirm);
  // The log entry is a marker posted after the confirm. Once its breadcrumb arrives the confirm
  // has had its turn, so the missing dialog means it was refused and not merely late.
  PostFromPage(R"({"cmd":"logInfo","data":{"entry":"settled"}})");
  ASSERT_TRUE(PumpUntil([&] { return !services_.breadcrumbs.empty() && services_.breadcrumbs.back() == "settled"; }));
  EXPECT_EQ(Dialog(), nullptr) << "no prompts delegate, no prompt";

  host_->setPromptsDelegate(&services_);
  PostFromPage(confirm);
  ASSERT_TRUE(PumpUntil([&] { return Dialog() != nullptr; }));
  EXPECT_TRUE(services_.Called("pauseAppHangTracking"));
  std::vector<GtkWidget*> buttons = DialogButtons(Dialog());
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[0])), "Yes");
  // The page's JSON names noText before yesText, but "Yes" is still the first button, so index 1
  // is "No".
  gtk_button_clicked(GTK_BUTTON(buttons[1]));
  EXPECT_TRUE(services_.Called(R"(sendUiMessageOnMain promptsNo {"cbGuid":"p1"})"));

  PostFromPage(R"({"cmd":"showAlertPopup","data":{"title":"Heads up","msg":"Something"}})");
  ASSERT_TRUE(PumpUntil([&] { return Dialog() != nullptr; }));
  EXPECT_EQ(DialogText(Dialog(), "text"), "Heads up");
  gtk_dialog_response(GTK_DIALOG(Dialog()), GTK_RESPONSE_OK);
}

}  // namespace
}  // namespace brevanto_test
