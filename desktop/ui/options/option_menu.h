#ifndef DESKTOP_UI_OPTIONS_OPTION_MENU_H_
#define DESKTOP_UI_OPTIONS_OPTION_MENU_H_

#include <gtk/gtk.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/permissions/permissions_facade.h"

namespace foundation {
class NotificationCenter;
}

namespace brevanto::desktop {

class CrashReporter;

// The small native panel that the popover shows in place of the page on a right click: the
// engine's version and four actions that work even when the page does not: the tunnel
// extension's logs, the command-line client on the user's PATH, clearing all settings, and
// quitting. Runs on the GTK thread; the panel is owned here and the popover puts it in.
class OptionMenu {
 public:
  // The preferred size of the panel.
  static constexpr int kWidth = 215;
  static constexpr int kHeight = 145;
  // Posted by the client layer with the extension's answer object (its text) as the object.
  static constexpr char kExtensionLogsReceived[] = "extensionLogsReceived";
  // The command-line client, looked for beside the application's own program.
  static constexpr char kCliName[] = "brevanto_cli";

  using ClearSettings = std::function<void(std::function<void()> cleared,
                                           std::function<void(const std::string& title, const std::string& message)> failed)>;

  struct Environment {
    OptionMenuFacade* facade = nullptr;
    // Unpacks the extension's zipped logs (Base64) and saves the support bundle, with the
    // window to show its dialogs on.
    std::function<void(GtkWindow* window, const std::string& logs)> handleExtensionLogs;
    // Wipes the application's settings; `failed` runs on the GTK thread.
    ClearSettings clearSettings;
    // The shell's quit request (it enters the quit hold).
    std::function<void()> quit;
    // The folder of the application's program; empty: that of /proc/self/exe.
    std::string program_dir;
    // The user's $SHELL; empty function: the environment's.
    std::function<std::optional<std::string>()> shellVariable;
    // May be null.
    CrashReporter* crash_reporter = nullptr;
    // Null: the process's default center.
    foundation::NotificationCenter* center = nullptr;
    // One log line (also a crash-report breadcrumb); empty: the system log.
    std::function<void(const std::string& line)> log;
  };

  explicit OptionMenu(Environment environment);
  ~OptionMenu();
  OptionMenu(const OptionMenu&) = delete;
  OptionMenu& operator=(const OptionMenu&) = delete;

  GtkWidget* widget() const { return panel_; }

  // Called each time the panel is mapped: shows the install button and asks for the version.
  void viewWillAppear();
  // The four actions (the buttons call them).
  void generateLogs();
  void updateUsersCliPath();
  void clearSettings();
  void quit();

  GtkWidget* versionLabel() const { return version_label_; }
  GtkWidget* installButton() const { return install_button_; }
  GtkWidget* logsButton() const { return logs_button_; }
  GtkWidget* clearButton() const { return clear_button_; }
  GtkWidget* quitButton() const { return quit_button_; }
  size_t pendingLogRequests() const { return log_requests_.size(); }

 private:
  struct LogRequest;

  void extensionLogsReceived(const std::string& object);
  GtkWindow* hostWindow() const;
  void log(const std::string& line);
  std::string programDir() const;

  Environment env_;
  std::shared_ptr<OptionMenu*> self_;
  GtkWidget* panel_ = nullptr;
  GtkWidget* version_label_ = nullptr;
  GtkWidget* logs_button_ = nullptr;
  GtkWidget* install_button_ = nullptr;
  GtkWidget* clear_button_ = nullptr;
  GtkWidget* quit_button_ = nullptr;
  uint64_t logs_observer_ = 0;
  // The extension-logs requests not yet answered, oldest first; each answer serves one.
  std::deque<std::unique_ptr<LogRequest>> log_requests_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_OPTIONS_OPTION_MENU_H_
