/*
 * Ties a crash-reporting client to the application's life: it starts the client, restarts it on
 * new settings and filters what it sends. startMonitoring() registers the observers and then calls
 * StartClient(), which waits for the engine's version and reads the stored DSN before handing over
 * the options. Among these is a hook to filterEvent(), which judges hang reports by the activity
 * fields that appBecameActive(), appResignedActive() and systemDidWake() write under a lock.
 * Callbacks hold the wrapper weakly, so an instance must be owned by a shared_ptr, as create()
 * arranges.
 */
#include "desktop/crash/brevanto_sentry.h"

#include <json/reader.h>

#include <cstdio>
#include <utility>

#include "clientsdk/connection/client_process.h"
#include "desktop/facade_access.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"
#include "rtc_base/time_utils.h"

namespace brevanto::desktop {
namespace {

constexpr char kAppHangPrefix[] = "AppHang";
constexpr char kBreadcrumbWord[] = "log";
constexpr char kErrorType[] = "AppError";
constexpr char kIntentionalCrash[] = "intentionalCrash";
// Where the grace window starts before anything armed it: 1 January of the year 1.
constexpr double kDistantPastSeconds = -62135596800.0;

void Log(const std::string& line) { foundation::SystemLog::write(line); }

std::string Format(const char* format, double a) {
  char text[64];
  std::snprintf(text, sizeof(text), format, a);
  return text;
}

std::mutex g_shared_mutex;
std::shared_ptr<BrevantoSentry> g_shared;  // guarded by g_shared_mutex

}  // namespace

std::shared_ptr<BrevantoSentry> BrevantoSentry::create(Environment environment) {
  return std::shared_ptr<BrevantoSentry>(new BrevantoSentry(std::move(environment)));
}

BrevantoSentry::BrevantoSentry(Environment environment)
    : env_(std::move(environment)), last_resume_from_background_(kDistantPastSeconds) {}

BrevantoSentry::~BrevantoSentry() {
  for (uint64_t token : observers_) env_.center->RemoveObserver(token);
}

std::shared_ptr<BrevantoSentry> BrevantoSentry::shared() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  return g_shared;
}

void BrevantoSentry::installShared(std::shared_ptr<BrevantoSentry> sentry) {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  g_shared = std::move(sentry);
}

double BrevantoSentry::NowSeconds() const { return static_cast<double>(rtc::TimeUTCMicros()) / 1e6; }

std::string BrevantoSentry::releaseName(const client::Version& version) {
  return "v" + std::to_string(version.maj) + "." + std::to_string(version.min) + "." + std::to_string(version.bug) +
         "." + std::to_string(version.build);
}

bool BrevantoSentry::isStaffEmail(const std::string& email) {
  const size_t at = email.rfind('@');
  // The last @ splits the address, and something must stand before it. The comparison is exact, so
  // a subdomain or a capital letter in the domain does not count as staff.
  return at != std::string::npos && at > 0 && email.compare(at + 1, std::string::npos, kStaffDomain) == 0;
}

void BrevantoSentry::startMonitoring(const std::string& distribution) {
  if (!distribution.empty()) distribution_ = distribution;
  std::weak_ptr<BrevantoSentry> weak = weak_from_this();
  observers_.push_back(
      env_.center->AddObserver(kSettingsNotification, [weak](const std::string&, const std::string& object) {
        if (auto self = weak.lock()) self->settingsUpdated(object);
      }));
  observers_.push_back(
      env_.center->AddObserver(client::kApplicationDidBecomeActive, [weak](const std::string&, const std::string&) {
        if (auto self = weak.lock()) self->appBecameActive();
      }));
  observers_.push_back(
      env_.center->AddObserver(client::kApplicationDidResignActive, [weak](const std::string&, const std::string&) {
        if (auto self = weak.lock()) self->appResignedActive();
      }));
  if (env_.watchWake) {
    std::shared_ptr<void> watch = env_.watchWake([weak] {
      if (auto self = weak.lock()) self->systemDidWake();
    });
    if (watch) wake_watches_.push_back(std::move(watch));
  }
  Log("[AppHang] app-activity observers registered; filter armed (grace=" + Format("%.0f", kResumeGraceWindow) + "s)");
  if (!has_started_.load()) {
    Log("Starting Sentry");
    StartClient();
  }
}

void BrevantoSentry::StartClient() {
  std::weak_ptr<BrevantoSentry> weak = weak_from_this();
  // The suite is read when the version arrives, not when the start was asked for, so settings
  // stored in between are used.
  env_.facade->getVersion([weak](const client::Version& version) {
    std::shared_ptr<BrevantoSentry> self = weak.lock();
    if (!self) return;
    const std::optional<std::string> dsn = self->env_.suite ? self->env_.suite->getString(kDsnKey) : std::nullopt;
    // Without a stored DSN has_started_ stays false, and a later settings notification that brings
    // one leads to another attempt.
    if (!dsn) {
      Log("Cannot start monitoring, no DSN present");
      return;
    }
    ReportingOptions options;
    options.dsn = *dsn;
    options.distribution = self->distribution_;
    options.environment = self->env_.suite->getString(kEnvironmentKey).value_or(std::string());
    options.releaseName = releaseName(version);
    options.enableCrashHandler = true;
    options.maxBreadcrumbs = 15;
    options.diagnosticLevel = ReportLevel::error;
    options.enableAutoSessionTracking = false;
    options.debug = false;
    // Once the wrapper is gone, events pass unfiltered rather than being lost.
    options.beforeSend = [weak](ReportEvent event) -> std::optional<ReportEvent> {
      if (auto wrapper = weak.lock()) return wrapper->filterEvent(std::move(event));
      return event;
    };
    options.onCrashedLastRun = [weak](const ReportEvent&) {
      if (auto wrapper = weak.lock()) {
        // The client may call this from within start(), as LocalReportingClient does, so the offer
        // is posted to the main loop instead of being made in the middle of the start.
        wrapper->env_.mainLoop->postWeak(std::weak_ptr<BrevantoSentry>(wrapper),
                                         [](BrevantoSentry& sentry) { sentry.FeedbackOffer(); });
      }
    };
    Log("Setting sentry release name " + options.releaseName);
    // The client must be running before the breadcrumb below, because LocalReportingClient
    // discards breadcrumbs that come before its start.
    self->env_.client->start(std::move(options));
    self->has_started_.store(true);
    self->recordBreadcrumb("Sentry has started");
    Log("Sentry has started");
  });
}

void BrevantoSentry::settingsUpdated(const std::string& object) {
  Json::Value settings;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(object.data(), object.data() + object.size(), &settings, &errors) || !settings.isObject()) return;
  for (const Json::Value& member : settings) {
    // One member that is not a string discards the whole message, even if dsn and environment are
    // fine.
    if (!member.isString()) return;
  }
  if (!settings.isMember("dsn") || !settings.isMember("environment")) return;
  const std::string dsn = settings["dsn"].asString();
  const std::string environment = settings["environment"].asString();
  Log("Sentry settings updated");
  const std::optional<std::string> stored_dsn = env_.suite ? env_.suite->getString(kDsnKey) : std::nullopt;
  const std::string stored_environment =
      env_.suite ? env_.suite->getString(kEnvironmentKey).value_or(std::string()) : std::string();
  // Unchanged settings cause no restart. A missing stored environment is compared as an empty one.
  if (stored_dsn && *stored_dsn == dsn && stored_environment == environment) return;
  if (env_.suite) {
    // Stored before StartClient() runs, since that takes both values from the suite and not from
    // this message.
    env_.suite->setString(kDsnKey, dsn);
    env_.suite->setString(kEnvironmentKey, environment);
  }
  has_started_.store(false);
  Log("Starting Sentry");
  StartClient();
}

void BrevantoSentry::recordBreadcrumb(const std::string& message) {
  env_.client->addBreadcrumb({ReportLevel::info, message, std::string(kBreadcrumbWord) + " " + env_.processName});
}

void BrevantoSentry::captureMessage(const std::string& message, bool warning, const Tags& tags) {
  env_.client->captureMessage(message, warning ? ReportLevel::warning : ReportLevel::info, tags);
}

void BrevantoSentry::flush(double timeoutSeconds) { env_.client->flush(timeoutSeconds); }

void BrevantoSentry::captureError(const std::string& description) {
  env_.client->captureError(kErrorType, description);
}

void BrevantoSentry::crashOnPurpose() { env_.client->captureError(kErrorType, kIntentionalCrash); }

void BrevantoSentry::appBecameActive() {
  std::lock_guard<std::mutex> lock(app_active_lock_);
  // Only a return from inactivity opens the grace window. An activation with no resignation before
  // it, such as the first after launch, leaves the time as it was, so it does not hide hangs at
  // launch.
  if (has_been_inactive_) {
    last_resume_from_background_ = NowSeconds();
    has_been_inactive_ = false;
    Log("[AppHang] state -> ACTIVE; grace window armed (background resume), sinceResume reset to 0.0s");
  } else {
    Log("[AppHang] state -> ACTIVE; no prior inactive — grace NOT armed (sinceResume=" +
        Format("%.1f", NowSeconds() - last_resume_from_background_) + "s)");
  }
  app_active_storage_ = true;
}

void BrevantoSentry::appResignedActive() {
  std::lock_guard<std::mutex> lock(app_active_lock_);
  has_been_inactive_ = true;
  app_active_storage_ = false;
  Log("[AppHang] state -> INACTIVE (backgrounded) — App-Hangs dropped until resume");
}

void BrevantoSentry::systemDidWake() {
  std::lock_guard<std::mutex> lock(app_active_lock_);
  // Opens the window even if the application stayed active throughout the sleep, and leaves
  // app_active_storage_ as it is.
  last_resume_from_background_ = NowSeconds();
  Log("[AppHang] grace window armed (system wake)");
}

std::optional<ReportEvent> BrevantoSentry::filterEvent(ReportEvent event) {
  const ReportEvent::Exception* hang = nullptr;
  for (const ReportEvent::Exception& exception : event.exceptions) {
    if (exception.mechanism.rfind(kAppHangPrefix, 0) == 0) {
      hang = &exception;
      break;
    }
  }
  if (hang) {
    bool active;
    double since_resume;
    {
      // Both values are read under one lock so that they belong to the same moment; the logging
      // below runs without it.
      std::lock_guard<std::mutex> lock(app_active_lock_);
      active = app_active_storage_;
      since_resume = NowSeconds() - last_resume_from_background_;
    }
    // With a window of 3.0 s, a hang reported 2.5 s after a resume is dropped, while one at
    // exactly 3.0 s is kept if the application is active. Before anything armed the window,
    // since_resume is tens of billions of seconds, so activity alone decides.
    const bool drop = since_resume < kResumeGraceWindow || !active;
    Log("[AppHang] mechanism=" + hang->mechanism + " decision=" +
        (drop ? "DROP (false positive suppressed)" : "SEND (real hang)") + " active=" + (active ? "true" : "false") +
        " sinceResume=" + Format("%.1f", since_resume) + "s grace=" + Format("%.0f", kResumeGraceWindow) + "s");
    if (drop) return std::nullopt;
  }
  // Reached only for events that are kept, so a dropped hang never leads to an offer.
  env_.mainLoop->postWeak(weak_from_this(), [](BrevantoSentry& sentry) { sentry.FeedbackOffer(); });
  return event;
}

void BrevantoSentry::FeedbackOffer() {
  const std::optional<std::string> email = env_.facade->accountEmail();
  if (!email || !isStaffEmail(*email) || !env_.feedbackDialog) return;
  // Paused before the dialog opens. The callback resumes it whichever button closed the dialog,
  // and the last line does so when no dialog could be shown.
  env_.client->pauseAppHangTracking();
  std::weak_ptr<BrevantoSentry> weak = weak_from_this();
  const bool shown = env_.feedbackDialog([weak](std::optional<std::string> text) {
    std::shared_ptr<BrevantoSentry> self = weak.lock();
    if (!self) return;
    // No text means that sending was declined; an empty text still sends the logs, with the stock
    // message.
    if (text && self->env_.sendLogs) {
      self->env_.sendLogs(kSupportEmail, text->empty() ? std::string(kFeedbackEmptyMessage) : *text);
    }
    self->env_.client->resumeAppHangTracking();
  });
  // Nothing to show it on: hang tracking goes on as before.
  if (!shown) env_.client->resumeAppHangTracking();
}

void BVLog(const std::string& message) {
  foundation::SystemLog::write(message);
  // The system log comes first, so the line is kept there even when no wrapper is installed.
  if (std::shared_ptr<BrevantoSentry> sentry = BrevantoSentry::shared()) sentry->recordBreadcrumb(message);
}

}  // namespace brevanto::desktop
