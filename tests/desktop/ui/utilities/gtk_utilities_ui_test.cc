// The maintenance object's alerts, folder panel and website-data clearing on a real display.
#include "desktop/ui/utilities/gtk_utilities_ui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/ui_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::GtkUtilitiesUi;

// Drives a GtkUtilitiesUi against the base fixture's live web view and shown window, and keeps
// what it sends to the page as text in sent_. Alerts are found by scanning GTK's top-level
// windows, the folder panel is answered by emitting its response signal, and website-data clearing
// is awaited by pumping GLib's loop. The object under test is built anew for each test, after the
// base host, and goes before it, because its website-data callback reads host_.
class GtkUtilitiesUiTest : public UiHostTest {
 protected:
  void SetUp() override {
    UiHostTest::SetUp();
    // A skip raised in the base SetUp only leaves that function, so without this check the rest
    // would still run.
    if (IsSkipped()) return;
    GtkUtilitiesUi::Options options;
    options.websiteData = [this] { return webkit_web_view_get_website_data_manager(host_->view()); };
    options.sendToPage = [this](const std::string& type, const Json::Value& data) {
      sent_.push_back(type + " " + data.toStyledString());
    };
    ui_ = std::make_unique<GtkUtilitiesUi>(std::move(options));
  }
  void TearDown() override {
    // GTK's list of top-level windows spans the whole process, so an alert left behind by a failed
    // assertion would be counted by the next test. Shown returns its own vector, so destroying
    // widgets here does not disturb the loop.
    for (GtkWidget* widget : Shown<GtkWidget>(GTK_TYPE_DIALOG)) gtk_widget_destroy(widget);
    ui_.reset();
    UiHostTest::TearDown();
  }
  // The shown top-level windows of a type.
  template <class T>
  std::vector<T*> Shown(GType type) {
    // Filtering is done by the GType alone; T only sets the pointer type of the result and is not
    // checked, so the two must agree.
    std::vector<T*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        found.push_back(reinterpret_cast<T*>(item->data));
      }
    }
    // GTK hands over the list but not references to the windows in it, so only the list is freed.
    g_list_free(windows);
    return found;
  }

  std::unique_ptr<GtkUtilitiesUi> ui_;
  std::vector<std::string> sent_;
};

TEST_F(GtkUtilitiesUiTest, AnAlertHasTheTitleTheMessageAndOneOkButton) {
  // The second round has no parent, and the transient-for check then expects null.
  for (GtkWindow* parent : {GTK_WINDOW(window_), static_cast<GtkWindow*>(nullptr)}) {
    ui_->showAlert(parent, "Error Saving Logs", "Please try generating logs again");
    std::vector<GtkWidget*> alerts = Shown<GtkWidget>(GTK_TYPE_MESSAGE_DIALOG);
    // Exactly one also proves that the first round's alert is gone before the second is examined.
    ASSERT_EQ(alerts.size(), 1u);
    GtkWidget* alert = alerts[0];
    gchar* title = nullptr;
    gchar* text = nullptr;
    // g_object_get returns copies of string properties, hence the two g_free calls. The title is
    // read from the dialog's primary text, not from its window title.
    g_object_get(alert, "text", &title, "secondary-text", &text, nullptr);
    EXPECT_STREQ(title, "Error Saving Logs");
    EXPECT_STREQ(text, "Please try generating logs again");
    g_free(title);
    g_free(text);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(alert)), parent);
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
    ASSERT_NE(ok, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "OK");
    // The check that follows does not pump the loop, so the click itself must take the alert away.
    gtk_button_clicked(GTK_BUTTON(ok));
    EXPECT_TRUE(Shown<GtkWidget>(GTK_TYPE_MESSAGE_DIALOG).empty());
  }
}

// The panel is answered through its response signal; it is not shown (a shown file chooser
// grows GLib's quark table, whose first block GLib drops on purpose, which the leak check
// would report).
TEST_F(GtkUtilitiesUiTest, TheFolderPanelAnswersWithTheChosenFolderOrNothing) {
  const std::string chosen = dir_->File("chosen");
  std::filesystem::create_directories(chosen);
  struct Case {
    const char* what;
    int response;
    bool alive;
    // An answer of nothing is one nullopt, while no answer at all is an empty list; cancelling
    // gives the first, a dead object the second.
    std::vector<std::optional<std::string>> answers;
  };
  for (const Case& c : std::vector<Case>{
           {"chosen", GTK_RESPONSE_ACCEPT, true, {chosen}},
           {"cancelled", GTK_RESPONSE_CANCEL, true, {std::nullopt}},
           {"closed", GTK_RESPONSE_DELETE_EVENT, true, {std::nullopt}},
           {"answered after the object went", GTK_RESPONSE_ACCEPT, false, {}},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<std::optional<std::string>> answers;
    auto alive = std::make_shared<bool>(true);
    GtkFileChooserNative* panel = GtkUtilitiesUi::makeFolderPanel(
        GTK_WINDOW(window_), "Select Folder", "Please select a folder",
        [&](const std::optional<std::string>& folder) { answers.push_back(folder); }, alive);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(panel)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_STREQ(gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(panel)), "Please select a folder");
    EXPECT_STREQ(gtk_file_chooser_native_get_accept_label(panel), "Select Folder");
    EXPECT_FALSE(gtk_native_dialog_get_modal(GTK_NATIVE_DIALOG(panel)));
    EXPECT_EQ(gtk_native_dialog_get_transient_for(GTK_NATIVE_DIALOG(panel)), GTK_WINDOW(window_));
    // Both accept cases select a real folder, so in the last one the missing answer comes from the
    // cleared alive flag and not from an empty selection.
    if (c.response == GTK_RESPONSE_ACCEPT) {
      ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(panel), chosen.c_str()));
      // The chooser selects once it has read the folder.
      ASSERT_TRUE(PumpUntil([&] {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(panel));
        const bool selected = name && chosen == name;
        g_free(name);
        return selected;
      }));
    }
    *alive = c.alive;
    // A weak reference reads as null once the panel is finalized, which lets the test see the
    // release without keeping the panel alive. If it is still there, g_weak_ref_get returns a new
    // strong reference, which has to be dropped.
    GWeakRef gone;
    g_weak_ref_init(&gone, panel);
    g_signal_emit_by_name(panel, "response", c.response);
    EXPECT_EQ(answers, c.answers);
    GObject* left = static_cast<GObject*>(g_weak_ref_get(&gone));
    EXPECT_EQ(left, nullptr) << "the panel is released with its answer";
    if (left) g_object_unref(left);
    g_weak_ref_clear(&gone);
  }
}

TEST_F(GtkUtilitiesUiTest, WebsiteDataOfEveryKindIsCleared) {
  std::vector<int> kinds;
  ui_->clearWebsiteData([&](int count) { kinds.push_back(count); });
  ASSERT_TRUE(PumpUntil([&] { return !kinds.empty(); }));
  // Comparing the whole list checks the number of answers as well as the count: a second call by
  // now would fail too.
  EXPECT_EQ(kinds, std::vector<int>{14});

  // An answer after the object went is dropped.
  bool late = false;
  // A callback that must not come cannot be waited for. The second object's clear, started later,
  // gives the pump a point at which to stop and look at `late`.
  ui_->clearWebsiteData([&](int) { late = true; });
  ui_.reset();
  bool other = false;
  GtkUtilitiesUi second({[this] { return webkit_web_view_get_website_data_manager(host_->view()); }, nullptr});
  second.clearWebsiteData([&](int) { other = true; });
  ASSERT_TRUE(PumpUntil([&] { return other; }));
  EXPECT_FALSE(late);
}

TEST_F(GtkUtilitiesUiTest, PageMessagesGoToThePage) {
  Json::Value data(Json::objectValue);
  data["newState"] = false;
  ui_->sendUiMessage("loggen_external_setState", data);
  ASSERT_EQ(sent_.size(), 1u);
  // toStyledString indents with a tab and ends with a newline, so both belong to the expected
  // text.
  EXPECT_EQ(sent_[0], "loggen_external_setState {\n\t\"newState\" : false\n}\n");
}

}  // namespace
}  // namespace brevanto_test
