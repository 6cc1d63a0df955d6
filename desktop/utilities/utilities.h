#ifndef DESKTOP_UTILITIES_UTILITIES_H_
#define DESKTOP_UTILITIES_UTILITIES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/connection/delegates.h"
#include "clientsdk/facade/slot_delegates.h"
#include "clientsdk/records/state.h"
#include "desktop/utilities/utilities_facade.h"
#include "desktop/utilities/utilities_ui.h"

namespace foundation {
class DefaultsStore;
class MainLoop;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::desktop {

// The application's maintenance object: the login item (an XDG autostart entry that runs the
// login helper), the quit-time marker that keeps the engine from connecting at the next start
// in the same boot, clearing of all settings, and the support log bundle (staged in the
// group folder's "Logs", sent as a log report through the engine or saved into a folder the
// user picks). It is the facade's settings, logger and disconnect-event delegate.
//
// Everything runs on the main loop (the GTK thread): entry points, delegate calls, the
// notification observers and the scheduled jobs.
class Utilities : public client::BrevantoSettingsDelegate,
                  public client::BrevantoLoggerDelegate,
                  public client::BrevantoDisconnectEventDelegate,
                  public std::enable_shared_from_this<Utilities> {
 public:
  // Standard defaults: the boot (seconds since 1970) in which the application quit while
  // the user had disconnected.
  static constexpr char kQuitBootTimeKey[] = "userDisconnectedAtQuitBootTime";
  // Group defaults: the tunnel host wipes the engine's state at its next start.
  static constexpr char kDaemonSettingsClearPendingKey[] = "daemonSettingsClearPending";
  static constexpr char kAutostartFileName[] = "brevanto-app.desktop";
  static constexpr char kBundleName[] = "BrevantoLogs.zip";
  static constexpr char kStagingFolderName[] = "Logs";
  static constexpr char kExtensionLogsFolder[] = "ExtensionLogs";
  static constexpr char kErrorSavingLogs[] = "Error Saving Logs";
  static constexpr char kClearErrorTitle[] = "Error clearing settings";
  static constexpr char kClearErrorMessage[] =
      "There was an error clearing your settings. Please generate logs and send to support";
  static constexpr int64_t kClearFallbackMs = 3000;
  static constexpr int64_t kResponseTimeoutMs = 60000;

  struct Environment {
    UtilitiesFacade* facade = nullptr;
    // Null: no alerts, panel, web data or page messages (each is skipped).
    UtilitiesUi* ui = nullptr;
    // Null: the main loop's delayed jobs.
    UtilitiesScheduler* scheduler = nullptr;
    // Null: MainLoop::shared().
    foundation::MainLoop* mainLoop = nullptr;
    // Null: the default center.
    foundation::NotificationCenter* center = nullptr;
    // Empty entries take the application's own (appDataFolder(), appGroupFolder(), ...).
    std::string dataFolder;
    std::string groupFolder;
    std::shared_ptr<foundation::DefaultsStore> standardDefaults;
    // Where the login item's entry goes ($XDG_CONFIG_HOME/autostart).
    std::string autostartFolder;
    // The login helper the entry runs; empty: beside the running program, as installed
    // (<prefix>/bin/brevanto_app runs <prefix>/libexec/brevanto/brevanto_login_helper).
    std::string loginHelperPath;
    // The folder of the device key store the application would keep (it makes none).
    std::string keyFolder;
    // The temporary folder ($TMPDIR, else /tmp).
    std::string tempFolder;
    // The names that the defaults steps log (the standard and the group domain).
    std::string bundleIdentifier;
    // The kernel's boot time in seconds since 1970; nullopt when unknown.
    std::function<std::optional<int64_t>()> bootTime;
    // Opens a new log file of the last log name (the shared Logger's).
    std::function<void()> reopenLog;
    std::function<void()> pauseAppHangTracking;
    std::function<void()> resumeAppHangTracking;
    // A line of the application's log; a crash-reporting breadcrumb; an error entry of the
    // system log in the category "Utilities".
    std::function<void(const std::string& line)> log;
    std::function<void(const std::string& line)> breadcrumb;
    std::function<void(const std::string& line)> errorLog;
  };

  // Made and wired: the facade's delegates and start-up predicate, the observers.
  static std::shared_ptr<Utilities> create(Environment environment);
  ~Utilities() override;
  Utilities(const Utilities&) = delete;
  Utilities& operator=(const Utilities&) = delete;

  // The process's instance once the program installed it.
  static std::shared_ptr<Utilities> shared();
  static void installShared(std::shared_ptr<Utilities> utilities);

  // ---- Quit-time marker (the shell's quit path calls it with the facade's state).
  void recordQuitWhileDisconnected(const std::optional<client::State>& state);
  // Whether the marker names the current boot; a marker of another boot is dropped.
  bool isUserDisconnectedThisBoot();

  // ---- Login item.
  void setLoginItem(bool enabled);
  void removeLoginItems();
  std::string autostartEntryPath() const;

  // ---- Clearing. `cleared` (may be null) runs on the engine's answer; `failed` gets a
  // title and a message when the engine refused.
  void clearSettings(std::function<void()> cleared,
                     std::function<void(const std::string& title, const std::string& message)> failed);
  void reopenLogAfterSettingsWipe();

  // ---- Log bundle.
  // The group folder's "Logs"; nullopt without a group folder.
  std::optional<std::string> securityContainerPath() const;
  void removeSecurityContainerLogs();
  // Has the engine collect its logs, then prepares the bundle (the crash-feedback road).
  void generateLogsAndPrepareBundle(GtkWindow* window, const std::string& email, const std::string& message);
  void prepareLogBundle(GtkWindow* window, const std::string& email, const std::string& message);
  // The extension's reply: `logs` is the text under "logs" of "extensionLogsReceived"'s
  // object (see logsOfExtensionReply). Unpacks it into "ExtensionLogs" and opens the save
  // panel over `window` (may be null).
  void handleExtensionLogs(GtkWindow* window, const std::string& logs);
  // The text under "logs" of the object of "extensionLogsReceived"; nullopt when none.
  static std::optional<std::string> logsOfExtensionReply(const std::string& object);
  void openSupportPrompt();
  void saveLogs(const std::string& folder);
  void startResponseTimer();
  void stopResponseTimer();
  void sendLogStateToUI();
  void showLogError(const std::string& message, GtkWindow* window);
  // Logs and returns "LogBundle - <label>: <n> summary files, newest <name> under <path>".
  std::string logBundleSummary(const std::string& path, const std::string& label);
  // The data folder zipped, as bytes; nullopt on failure.
  std::optional<std::string> zipUsersContainer();

  // ---- Facade delegates.
  void settingsDidUpdate(const client::Settings& settings) override;
  void eventDidUpdate(const client::DisconnectEvent& disconnectReason) override;
  void resultReported(const client::ErrorType& error) override;

  // For tests and the shell.
  bool lastDisconnectWasUserInitiated() const { return last_disconnect_was_user_initiated_; }
  bool isSupportPromptOpen() const { return is_support_prompt_open_; }
  bool responseReceived() const { return response_received_; }
  const std::string& currentFilePath() const { return current_file_path_; }
  const std::string& dataFolder() const { return env_.dataFolder; }

 private:
  explicit Utilities(Environment environment);
  void Start();
  void Log(const std::string& line) const;
  // A line that is also a breadcrumb.
  void Trail(const std::string& line) const;
  void ErrorLog(const std::string& line) const;
  void Post(const std::string& name, const std::string& object = std::string()) const;
  void KeepPopoverOpen(bool keep) const;
  std::function<void()> RunAfter(int64_t delay_ms, std::function<void()> job);
  // The clearing steps.
  void ClearKeychain();
  void ClearDataFolder();
  void EmptyDomain(const std::shared_ptr<foundation::DefaultsStore>& store, const std::string& name);
  void FinishClearing(const std::shared_ptr<bool>& finished);
  bool WriteAutostartEntry(bool enabled);
  bool UnpackExtensionLogs(const std::string& zip);
  // The window that alerts attach to, held weakly: a window destroyed meanwhile counts as
  // none. CurrentWindow() holds a reference for the caller's scope.
  struct WindowRef;
  void SetCurrentWindow(GtkWindow* window);
  std::shared_ptr<GtkWindow> CurrentWindow() const;

  Environment env_;
  std::vector<uint64_t> observers_;
  std::unique_ptr<UtilitiesScheduler> own_scheduler_;

  bool last_disconnect_was_user_initiated_ = false;
  std::unique_ptr<WindowRef> current_window_;
  std::function<void()> response_work_item_;
  bool response_received_ = false;
  std::string current_file_path_;
  bool is_support_prompt_open_ = false;
};

// The kernel's boot time ("btime" of `stat_path`, /proc/stat); nullopt when it cannot be
// read or is not positive.
std::optional<int64_t> readBootTime(const std::string& stat_path = "/proc/stat");

// The text of the autostart entry that runs `helper`.
std::string autostartEntryText(const std::string& helper);

}  // namespace brevanto::desktop

#endif  // DESKTOP_UTILITIES_UTILITIES_H_
