#ifndef DESKTOP_CRASH_BREVANTO_SENTRY_H_
#define DESKTOP_CRASH_BREVANTO_SENTRY_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PacketTunnel/crash_reporter.h"
#include "clientsdk/records/state.h"
#include "desktop/crash/reporting_client.h"

namespace foundation {
class DefaultsStore;
class MainLoop;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::desktop {

class FacadeAccess;

// The crash-reporting wrapper of the application and the tunnel host. It starts the
// reporting client once the engine's endpoint key is known (kept in the settings suite),
// restarts it when the engine reports other settings, records a breadcrumb per log line, and
// drops hang reports that follow a return to the foreground or a wake-up (within the grace
// window) or that come while the application is in the background. For the maker's staff,
// an event that is kept is followed by a dialog that offers to send the logs.
//
// Starts, settings and the feedback offer run on the main loop; the hang filter runs on the
// reporting client's thread and reads the activity fields under app_active_lock_.
class BrevantoSentry : public ::brevanto::CrashReporter, public std::enable_shared_from_this<BrevantoSentry> {
 public:
  static constexpr char kDsnKey[] = "dsnKey";
  static constexpr char kEnvironmentKey[] = "sentryEnvironment";
  // Posted by the client layer's command handler with {"dsn", "environment"}.
  static constexpr char kSettingsNotification[] = "crashwatchSettingsUpdated";
  static constexpr char kDistribution[] = "Linux";
  static constexpr char kStaffDomain[] = "quindlevar.com";
  static constexpr double kResumeGraceWindow = 3.0;
  // Where the logs of the feedback offer go.
  static constexpr char kSupportEmail[] = "support@quindlevar.com";
  // The feedback dialog's texts.
  static constexpr char kFeedbackTitle[] = "Error";
  static constexpr char kFeedbackInformation[] = "A Sentry error has occurred.";
  static constexpr char kFeedbackSendButton[] = "Send Logs";
  static constexpr char kFeedbackOkButton[] = "OK";
  static constexpr char kFeedbackPlaceholder[] = "Describe what happened here";
  static constexpr char kFeedbackEmptyMessage[] = "A Sentry issue has occurred.";
  static constexpr char kFeedbackThanksTitle[] = "Thank You";
  static constexpr char kFeedbackThanksInformation[] = "Your logs have been sent.";

  // Shows the feedback dialog and calls `done` once it closes: with the text of its field
  // (possibly empty) for "Send Logs", nullopt for "OK". Returns false, without calling
  // `done`, when the application has no window to show it on.
  using FeedbackDialog = std::function<bool(std::function<void(std::optional<std::string> text)> done)>;

  struct Environment {
    FacadeAccess* facade = nullptr;
    // The settings suite (of BrevantoSettings); null when it cannot be opened.
    std::shared_ptr<foundation::DefaultsStore> suite;
    std::shared_ptr<ReportingClient> client;
    foundation::MainLoop* mainLoop = nullptr;
    foundation::NotificationCenter* center = nullptr;
    // The running program's name, in every breadcrumb's category.
    std::string processName;
    // Calls `onWake` whenever the computer wakes from sleep, until the returned handle goes;
    // null when the program has no such source.
    std::function<std::shared_ptr<void>(std::function<void()> onWake)> watchWake;
    // The feedback offer's dialog (the desktop windows'); null in the tunnel host, which
    // offers nothing.
    FeedbackDialog feedbackDialog;
    // Has the engine generate its logs and sends the support bundle to `email` with `message`.
    std::function<void(const std::string& email, const std::string& message)> sendLogs;
  };

  static std::shared_ptr<BrevantoSentry> create(Environment environment);
  ~BrevantoSentry() override;

  // The process's wrapper, once the program installed one (BVLog's breadcrumbs go there).
  static std::shared_ptr<BrevantoSentry> shared();
  static void installShared(std::shared_ptr<BrevantoSentry> sentry);

  // CrashReporter. An empty distribution means kDistribution.
  void startMonitoring(const std::string& distribution) override;
  void recordBreadcrumb(const std::string& message) override;
  void captureMessage(const std::string& message, bool warning, const Tags& tags) override;
  void flush(double timeoutSeconds) override;
  void captureError(const std::string& description) override;
  void crashOnPurpose() override;
  void appBecameActive() override;
  void appResignedActive() override;
  void systemDidWake() override;

  // The observer of kSettingsNotification; `object` is its compact JSON.
  void settingsUpdated(const std::string& object);
  bool hasStarted() const { return has_started_.load(); }

  // The before-send filter: nullopt drops the event.
  std::optional<ReportEvent> filterEvent(ReportEvent event);
  // Whether an account address belongs to the maker's staff: the part after the last "@" is
  // exactly kStaffDomain.
  static bool isStaffEmail(const std::string& email);
  // "v<maj>.<min>.<bug>.<build>".
  static std::string releaseName(const client::Version& version);

 private:
  explicit BrevantoSentry(Environment environment);
  void StartClient();
  void FeedbackOffer();
  double NowSeconds() const;

  Environment env_;
  std::string distribution_ = kDistribution;  // main loop
  std::atomic<bool> has_started_{false};
  std::vector<uint64_t> observers_;            // main loop
  std::vector<std::shared_ptr<void>> wake_watches_;

  mutable std::mutex app_active_lock_;
  bool app_active_storage_ = true;      // guarded by app_active_lock_
  bool has_been_inactive_ = false;      // guarded by app_active_lock_
  double last_resume_from_background_;  // guarded by app_active_lock_; seconds since 1970
};

// Logs `message` (standard error and the system log) and records it as a breadcrumb of the
// process's wrapper, when there is one.
void BVLog(const std::string& message);

}  // namespace brevanto::desktop

#endif  // DESKTOP_CRASH_BREVANTO_SENTRY_H_
