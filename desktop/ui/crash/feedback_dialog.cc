#include "desktop/ui/crash/feedback_dialog.h"

#include <memory>
#include <utility>

#include "desktop/crash/brevanto_sentry.h"

namespace brevanto::desktop {
namespace {

constexpr int kSendResponse = 1000;
constexpr int kOkResponse = 1001;

struct Feedback {
  GtkWidget* entry = nullptr;
  std::function<void(std::optional<std::string>)> done;
};

void ShowThanks(GtkWindow* parent) {
  GtkWidget* thanks = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             BrevantoSentry::kFeedbackThanksTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(thanks), "%s", BrevantoSentry::kFeedbackThanksInformation);
  gtk_dialog_add_button(GTK_DIALOG(thanks), BrevantoSentry::kFeedbackOkButton, GTK_RESPONSE_OK);
  g_signal_connect(thanks, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(thanks);
}

}  // namespace

bool ShowFeedbackDialog(GtkWindow* parent, std::function<void(std::optional<std::string> text)> done) {
  if (!parent) return false;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             BrevantoSentry::kFeedbackTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", BrevantoSentry::kFeedbackInformation);
  gtk_dialog_add_button(GTK_DIALOG(dialog), BrevantoSentry::kFeedbackSendButton, kSendResponse);
  gtk_dialog_add_button(GTK_DIALOG(dialog), BrevantoSentry::kFeedbackOkButton, kOkResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kSendResponse);
  auto* feedback = new Feedback{gtk_entry_new(), std::move(done)};
  gtk_entry_set_placeholder_text(GTK_ENTRY(feedback->entry), BrevantoSentry::kFeedbackPlaceholder);
  gtk_entry_set_activates_default(GTK_ENTRY(feedback->entry), TRUE);
  gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), feedback->entry, FALSE,
                   FALSE, 0);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        // Taken once: the dialog's destruction does not answer again.
        std::function<void(std::optional<std::string>)> done = std::move(static_cast<Feedback*>(data)->done);
        if (!done) return;
        std::optional<std::string> text;
        if (response == kSendResponse) text = gtk_entry_get_text(GTK_ENTRY(static_cast<Feedback*>(data)->entry));
        GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(self));
        gtk_widget_destroy(GTK_WIDGET(self));
        done(text);
        if (text) ShowThanks(parent);
      }),
      feedback,
      +[](gpointer data, GClosure*) {
        // A dialog that went without an answer (its window was destroyed) counts as "OK".
        std::unique_ptr<Feedback> feedback(static_cast<Feedback*>(data));
        if (feedback->done) feedback->done(std::nullopt);
      },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
  return true;
}

}  // namespace brevanto::desktop
