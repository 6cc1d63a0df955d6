#ifndef DESKTOP_UI_PROMPTS_H_
#define DESKTOP_UI_PROMPTS_H_

#include <gtk/gtk.h>

#include <string>

namespace brevanto::desktop {

class CrashReporter;
class PromptsDelegate;

// The native alerts that the page asks for. A prompt text is a JSON object with the text
// members "title", "msg", "yesText", "noText", "maybeText" and "groupId" (any may be
// missing). Prompts are GtkMessageDialogs, modal and transient for the window; they do not
// block: the answer comes from the dialog's response. Runs on the GTK thread.
class Prompts {
 public:
  // Response ids of the buttons, in the order they were added.
  static constexpr int kFirstButton = 1000;
  static constexpr int kSecondButton = 1001;
  static constexpr int kThirdButton = 1002;

  // An information alert with one default button, shown only on a window. App-hang tracking
  // is paused while it is open.
  static void showAlert(GtkWindow* window, const std::string& text, CrashReporter* crash_reporter);
  // A question with the buttons "yesText", "noText", "maybeText" (those present, in that
  // order; a default button when none is): transient for `window`, app-modal without one.
  // The answer goes to `delegate` by button position: "promptsYes", "promptsNo",
  // "promptsMaybe" (any other response "promptsYes") with {"cbGuid": groupId or ""}.
  static void showConfirm(GtkWindow* window, const std::string& text, PromptsDelegate* delegate);
  // The answer type for a dialog response.
  static const char* answerFor(int response);
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_PROMPTS_H_
