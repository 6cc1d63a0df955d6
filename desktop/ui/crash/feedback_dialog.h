#ifndef DESKTOP_UI_CRASH_FEEDBACK_DIALOG_H_
#define DESKTOP_UI_CRASH_FEEDBACK_DIALOG_H_

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace brevanto::desktop {

// The crash wrapper's feedback dialog: "Error", a field for what happened, "Send Logs" and
// "OK", modal over `parent`. "Send Logs" calls `done` with the field's text (possibly empty)
// and then shows "Thank You"; "OK", or closing the dialog, calls `done` with nullopt.
// Returns false, without calling `done`, when `parent` is null. GTK thread.
bool ShowFeedbackDialog(GtkWindow* parent, std::function<void(std::optional<std::string> text)> done);

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_CRASH_FEEDBACK_DIALOG_H_
