#ifndef DESKTOP_UTILITIES_UTILITIES_UI_H_
#define DESKTOP_UTILITIES_UTILITIES_UI_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// GTK's window type, named without GTK's headers (the same declaration as GTK's own).
typedef struct _GtkWindow GtkWindow;

namespace brevanto::desktop {

// What the maintenance object shows or asks of the desktop: alerts, the folder panel, the
// web view's stored website data and messages to the page. GtkUtilitiesUi
// (desktop/ui/utilities) is the real one; tests record the calls. GTK thread only.
class UtilitiesUi {
 public:
  virtual ~UtilitiesUi() = default;

  // An alert with `title`, `message` and the one button "OK", attached to `window` (which
  // may be null); closing it does nothing more.
  virtual void showAlert(GtkWindow* window, const std::string& title, const std::string& message) = 0;
  // A non-modal panel in which only a folder can be chosen; `done` gets the chosen folder,
  // or nullopt when the panel was cancelled.
  virtual void openFolderPanel(GtkWindow* window, const std::string& prompt, const std::string& message,
                               std::function<void(const std::optional<std::string>& folder)> done) = 0;
  // Removes every kind of website data the web view keeps; `done` gets the number of kinds.
  virtual void clearWebsiteData(std::function<void(int kinds)> done) = 0;
  // Sends {"type", "data"} to the page.
  virtual void sendUiMessage(const std::string& type, const Json::Value& data) = 0;
};

// Runs jobs on the main loop later; tests drive a fake clock instead.
class UtilitiesScheduler {
 public:
  virtual ~UtilitiesScheduler() = default;
  // Runs `job` `delay_ms` from now (0: on a later turn of the loop). The returned function
  // cancels the job when it has not run yet.
  virtual std::function<void()> runAfter(int64_t delay_ms, std::function<void()> job) = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UTILITIES_UTILITIES_UI_H_
