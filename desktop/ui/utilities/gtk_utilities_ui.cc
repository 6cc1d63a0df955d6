/*
 * Implements the dialogs and web data clearing with asynchronous GTK and WebKit calls that return
 * at once. The folder panel and the clearing each allocate a small call record, pass it as
 * callback data, and the callback takes it back, frees it and reports the result. Each record
 * shares the object's alive flag, which the destructor sets to false, so a late callback still
 * releases its resources but no longer calls `done`.
 */
#include "desktop/ui/utilities/gtk_utilities_ui.h"

#include <optional>
#include <utility>

namespace brevanto::desktop {
namespace {

struct PanelCall {
  std::shared_ptr<bool> alive;
  std::function<void(const std::optional<std::string>&)> done;
};

struct ClearCall {
  std::shared_ptr<bool> alive;
  std::function<void(int)> done;
};

// Takes ownership of the record first, so it is freed on return whatever the response was. Any
// response other than accept, such as cancel, still calls `done`, with nullopt.
void PanelResponded(GtkNativeDialog* panel, gint response, gpointer data) {
  std::unique_ptr<PanelCall> call(static_cast<PanelCall*>(data));
  std::optional<std::string> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(panel))) {
      folder = name;
      g_free(name);
    }
  }
  // Disconnected before the record goes, so that no further response can reach freed data. The
  // unref then drops the reference that makeFolderPanel() created.
  g_signal_handlers_disconnect_by_data(panel, data);
  g_object_unref(panel);
  if (*call->alive && call->done) call->done(folder);
}

void WebsiteDataCleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ClearCall> call(static_cast<ClearCall*>(data));
  GError* error = nullptr;
  webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  if (error) g_error_free(error);
  g_object_unref(source);
  // Passes on the number of kinds that were asked for, not a count of removed items.
  if (*call->alive && call->done) call->done(GtkUtilitiesUi::websiteDataKinds());
}

}  // namespace

GtkUtilitiesUi::GtkUtilitiesUi(Options options) : options_(std::move(options)) {}

GtkUtilitiesUi::~GtkUtilitiesUi() { *alive_ = false; }

// Counts the set bits of the mask, one bit for each kind: a mask of binary 1011 would give 3.
int GtkUtilitiesUi::websiteDataKinds() { return __builtin_popcount(static_cast<unsigned>(WEBKIT_WEBSITE_DATA_ALL)); }

void GtkUtilitiesUi::showAlert(GtkWindow* window, const std::string& title, const std::string& message) {
  // The text goes through "%s" so that a percent sign in a title or message is shown and not read
  // as a format.
  GtkWidget* alert = gtk_message_dialog_new(window, window ? GTK_DIALOG_MODAL : GtkDialogFlags(0),
                                            GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(alert), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
  g_signal_connect(alert, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(alert);
}

GtkFileChooserNative* GtkUtilitiesUi::makeFolderPanel(
    GtkWindow* window, const std::string& prompt, const std::string& message,
    std::function<void(const std::optional<std::string>& folder)> done, std::shared_ptr<bool> alive) {
  GtkFileChooserNative* panel = gtk_file_chooser_native_new(message.c_str(), window,
                                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, prompt.c_str(),
                                                            nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), FALSE);
  // Limits the choice to local folders, which have the file name that PanelResponded() asks for.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(panel), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(panel), TRUE);
  auto* call = new PanelCall{std::move(alive), std::move(done)};
  g_signal_connect(panel, "response", G_CALLBACK(PanelResponded), call);
  return panel;
}

void GtkUtilitiesUi::openFolderPanel(GtkWindow* window, const std::string& prompt, const std::string& message,
                                     std::function<void(const std::optional<std::string>& folder)> done) {
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(makeFolderPanel(window, prompt, message, std::move(done), alive_)));
}

void GtkUtilitiesUi::clearWebsiteData(std::function<void(int kinds)> done) {
  WebKitWebsiteDataManager* manager = options_.websiteData ? options_.websiteData() : nullptr;
  if (!manager) return;
  // Keeps the manager alive until WebsiteDataCleared() drops this reference. The time span of 0
  // below means data of any age. Without a manager `done` is not called.
  g_object_ref(manager);
  webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, WebsiteDataCleared,
                                    new ClearCall{alive_, std::move(done)});
}

void GtkUtilitiesUi::sendUiMessage(const std::string& type, const Json::Value& data) {
  if (options_.sendToPage) options_.sendToPage(type, data);
}

}  // namespace brevanto::desktop
