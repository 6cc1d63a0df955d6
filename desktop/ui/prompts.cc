/*
 * Shows alert and confirm prompts, described by JSON text, as modal GTK dialogs that do not block
 * the caller. Both kinds go through ParsePrompt and NewDialog, and the rest happens in the
 * dialog's "response" handler. An alert pauses hang tracking until it is answered, while a confirm
 * prompt sends its answer and group to the delegate. The reporter and the delegate are kept as
 * plain pointers, so they must outlive the dialog.
 */
#include "desktop/ui/prompts.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

#include "desktop/ui/ui_message_type.h"
#include "desktop/ui/ui_services.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

// Parses a prompt text; a JSON value that is not an object counts as an empty one. False
// (with the error logged) when the text is not JSON.
bool ParsePrompt(const std::string& text, Json::Value* prompt) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string error;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &error)) {
    foundation::SystemLog::write("[Prompts] Error serializing JSON for prompts. Error: " + error);
    return false;
  }
  *prompt = value.isObject() ? value : Json::Value(Json::objectValue);
  return true;
}

// A member of the prompt when it is text.
// Where a confirm prompt's answer goes, and its group.
using Answer = std::pair<PromptsDelegate*, std::string>;

// The returned pointer is into `prompt` and lasts only as long as it does; a missing member or one
// that is not text gives null.
const char* Member(const Json::Value& prompt, const char* key) {
  const Json::Value& value = prompt[key];
  return value.isString() ? value.asCString() : nullptr;
}

GtkWidget* NewDialog(GtkWindow* window, const Json::Value& prompt, GtkButtonsType buttons) {
  const char* title = Member(prompt, "title");
  // Title and message go through "%s", so a text such as "50% done" is shown as it is and not read
  // as a format.
  GtkWidget* dialog = gtk_message_dialog_new(window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_INFO, buttons, "%s", title ? title : "");
  if (const char* msg = Member(prompt, "msg")) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", msg);
  }
  return dialog;
}

}  // namespace

const char* Prompts::answerFor(int response) {
  if (response == kThirdButton) return UiMessageType::promptsMaybe;
  if (response == kSecondButton) return UiMessageType::promptsNo;
  return UiMessageType::promptsYes;
}

void Prompts::showAlert(GtkWindow* window, const std::string& text, CrashReporter* crash_reporter) {
  Json::Value prompt;
  // Tested before hang tracking is paused, so a prompt that is not shown leaves it running.
  if (!ParsePrompt(text, &prompt) || !window) return;
  // A blocking alert is not a hang.
  if (crash_reporter) crash_reporter->pauseAppHangTracking();
  GtkWidget* dialog = NewDialog(window, prompt, GTK_BUTTONS_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int, gpointer reporter) {
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     if (reporter) static_cast<CrashReporter*>(reporter)->resumeAppHangTracking();
                   }),
                   crash_reporter);
  gtk_widget_show(dialog);
}

void Prompts::showConfirm(GtkWindow* window, const std::string& text, PromptsDelegate* delegate) {
  Json::Value prompt;
  if (!ParsePrompt(text, &prompt)) return;
  GtkWidget* dialog = NewDialog(window, prompt, GTK_BUTTONS_NONE);
  // Labels take numbers in the order yes, no, maybe, and answerFor maps these back, so the three
  // button constants must follow one another.
  int next = kFirstButton;
  for (const char* key : {"yesText", "noText", "maybeText"}) {
    if (const char* label = Member(prompt, key)) gtk_dialog_add_button(GTK_DIALOG(dialog), label, next++);
  }
  // A prompt without labels still needs a way to close; its OK has the first button's number and
  // is answered as yes.
  if (next == kFirstButton) gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", kFirstButton);
  const char* group = Member(prompt, "groupId");
  // Holds a copy of the group, because `prompt` ends with this function while the dialog stays
  // open. The closure's notify deletes it with the connection.
  auto* answer = new Answer(delegate, group ? group : "");
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        Json::Value reply(Json::objectValue);
        // The reply carries the group back as "cbGuid", so a groupId of "update" gives
        // {"cbGuid":"update"}; without a groupId it is an empty text.
        reply["cbGuid"] = answer->second;
        PromptsDelegate* delegate = answer->first;
        // Destroying the dialog frees `answer`.
        gtk_widget_destroy(GTK_WIDGET(dialog));
        // Sent after the dialog is gone, from the copies made above; with a null delegate the
        // dialog just closes.
        if (delegate) delegate->sendUiMessageOnMain(answerFor(response), reply);
      }),
      answer, +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace brevanto::desktop
