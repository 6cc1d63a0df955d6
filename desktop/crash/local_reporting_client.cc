/*
 * Reports crashes, hangs and messages on the local machine by appending each event as a line of
 * JSON to a file in the client's folder. Events come from explicit captures, from a marker that a
 * signal handler leaves for the next start, and from a watchdog that pings the main loop from its
 * own queue. They all pass through Capture(), which applies the beforeSend filter and adds release
 * details and recent breadcrumbs. mutex_ guards the options, breadcrumbs and watch pointer, and is
 * released while a hook runs. Captures and breadcrumbs that come before start() are dropped.
 */
#include "desktop/crash/local_reporting_client.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "foundation/main_loop.h"
#include "foundation/serial_queue.h"
#include "foundation/system_log.h"
#include "rtc_base/time_utils.h"

namespace brevanto::desktop {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
constexpr char kWatchQueue[] = "hang-watch";

// The marker's path for the signal handler, which may not allocate.
char g_marker_path[PATH_MAX];

// Runs inside a crashing process, where only async-signal-safe calls are allowed, hence open(),
// write() and close() on a path prepared beforehand instead of stdio or std::string.
void OnFatalSignal(int signal_number) {
  const int fd = open(g_marker_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    char digits[16];
    int n = 0;
    // Converts the number by hand, lowest digit first: 15 would yield 5 and then 1, and the loop
    // below turns them round. The test for n == 0 makes a zero still give one digit.
    for (int value = signal_number; n < 15 && (value > 0 || n == 0); value /= 10) digits[n++] = '0' + value % 10;
    char text[16];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    ssize_t ignored = write(fd, text, n);
    (void)ignored;
    close(fd);
  }
  // The handler was reset on entry: the signal now takes its default course.
  raise(signal_number);
}

void InstallCrashHandler(const std::string& marker) {
  if (marker.size() >= sizeof(g_marker_path)) {
    foundation::SystemLog::write("The crash marker's path is too long; crashes are not recorded");
    return;
  }
  std::memcpy(g_marker_path, marker.c_str(), marker.size() + 1);
  struct sigaction action = {};
  action.sa_handler = OnFatalSignal;
  // SA_RESETHAND restores the default action on entry, so raise() in the handler does not call the
  // handler again. SA_NODEFER keeps the signal unblocked meanwhile, so that raise() takes effect
  // at once.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
}

Json::Value BreadcrumbJson(const Breadcrumb& crumb) {
  Json::Value value(Json::objectValue);
  value["level"] = reportLevelName(crumb.level);
  value["message"] = crumb.message;
  value["category"] = crumb.category;
  return value;
}

}  // namespace

const char* reportLevelName(ReportLevel level) {
  switch (level) {
    case ReportLevel::info:
      return "info";
    case ReportLevel::warning:
      return "warning";
    case ReportLevel::error:
      return "error";
  }
  return "error";
}

// The watchdog's state; the pings hold it weakly.
struct LocalReportingClient::Watch {
  std::atomic<bool> paused{false};
  std::atomic<uint64_t> answered{0};  // the last ping the loop ran
  // On the watch queue only:
  uint64_t sent = 0;
  int64_t sent_at_ms = 0;
  // Keeps one long hang from being reported on every tick; cleared once the loop answers.
  bool reported = false;
};

LocalReportingClient::LocalReportingClient(std::string folder, foundation::MainLoop* mainLoop)
    : folder_(std::move(folder)), main_loop_(mainLoop) {}

// mutex_ is not held here, since a tick still running may need it in Capture().
LocalReportingClient::~LocalReportingClient() { watch_queue_.reset(); }

void LocalReportingClient::start(ReportingOptions options) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = std::move(options);
    // Must be set before ReportLastCrash(), whose event Capture() would otherwise drop.
    started_ = true;
    while (breadcrumbs_.size() > options_.maxBreadcrumbs) breadcrumbs_.pop_front();
    // An old marker survives this: the handler truncates the file only when a signal arrives, so
    // ReportLastCrash() can still read it.
    if (options_.enableCrashHandler) InstallCrashHandler(folder_ + "/" + kCrashMarker);
  }
  ReportLastCrash();
  StartWatchdog();
}

bool LocalReportingClient::isStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

void LocalReportingClient::addBreadcrumb(const Breadcrumb& breadcrumb) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_ || options_.maxBreadcrumbs == 0) return;
  breadcrumbs_.push_back(breadcrumb);
  while (breadcrumbs_.size() > options_.maxBreadcrumbs) breadcrumbs_.pop_front();
}

void LocalReportingClient::captureError(const std::string& type, const std::string& description) {
  ReportEvent event;
  event.level = ReportLevel::error;
  event.exceptions.push_back({type, description, "error"});
  Capture(std::move(event));
}

void LocalReportingClient::captureMessage(const std::string& message, ReportLevel level,
                                          const std::map<std::string, std::string>& tags) {
  ReportEvent event;
  event.level = level;
  event.message = message;
  event.tags = tags;
  Capture(std::move(event));
}

void LocalReportingClient::flush(double) {
  // Events are written as they come; what is left is the file system's.
  std::lock_guard<std::mutex> lock(mutex_);
  // A fresh descriptor will do, as fsync() acts on the file and not just on what this descriptor
  // wrote.
  const int fd = open(eventsPath().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void LocalReportingClient::pauseAppHangTracking() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watch_) watch_->paused.store(true);
}

void LocalReportingClient::resumeAppHangTracking() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watch_) watch_->paused.store(false);
}

void LocalReportingClient::Capture(ReportEvent event) {
  std::function<std::optional<ReportEvent>(ReportEvent)> filter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    filter = options_.beforeSend;
  }
  // The filter runs unlocked: it may call back into the client.
  if (filter) {
    std::optional<ReportEvent> kept = filter(std::move(event));
    if (!kept) return;
    event = std::move(*kept);
  }
  // Held to the end, so that events from several threads are written one after another, each with
  // the breadcrumbs of that moment.
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value line(Json::objectValue);
  line["timestamp"] = static_cast<double>(rtc::TimeUTCMillis()) / 1000.0;
  line["level"] = reportLevelName(event.level);
  if (!event.message.empty()) line["message"] = event.message;
  line["release"] = options_.releaseName;
  line["dist"] = options_.distribution;
  line["environment"] = options_.environment;
  Json::Value exceptions(Json::arrayValue);
  for (const ReportEvent::Exception& exception : event.exceptions) {
    Json::Value item(Json::objectValue);
    item["type"] = exception.type;
    item["value"] = exception.value;
    item["mechanism"] = exception.mechanism;
    exceptions.append(item);
  }
  if (!exceptions.empty()) line["exceptions"] = exceptions;
  if (!event.tags.empty()) {
    Json::Value tags(Json::objectValue);
    for (const auto& [key, value] : event.tags) tags[key] = value;
    line["tags"] = tags;
  }
  Json::Value crumbs(Json::arrayValue);
  for (const Breadcrumb& crumb : breadcrumbs_) crumbs.append(BreadcrumbJson(crumb));
  line["breadcrumbs"] = crumbs;
  Json::StreamWriterBuilder builder;
  // An empty indentation puts the whole object on one line, which keeps the file at one event per
  // line.
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, line) + "\n";
  std::error_code made;
  std::filesystem::create_directories(folder_, made);
  const int fd = open(eventsPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    foundation::SystemLog::write("Cannot record a crash-reporting event in " + eventsPath() + ": " +
                                 std::strerror(errno));
  }
  if (fd >= 0) close(fd);
}

void LocalReportingClient::ReportLastCrash() {
  const std::string marker = folder_ + "/" + kCrashMarker;
  FILE* file = std::fopen(marker.c_str(), "re");
  if (!file) return;
  int signal_number = 0;
  // A marker without a readable number still counts as a crash and is reported as SIGUNKNOWN with
  // signal 0.
  if (std::fscanf(file, "%d", &signal_number) != 1) signal_number = 0;
  std::fclose(file);
  // Removed before reporting, so that the next start does not report the same crash again.
  std::remove(marker.c_str());
  ReportEvent crash;
  crash.level = ReportLevel::error;
  // sigabbrev_np() gives the name without its prefix, so 11 on Linux yields SEGV and is reported
  // as SIGSEGV. It returns null for a number it does not know.
  const char* name = signal_number > 0 ? sigabbrev_np(signal_number) : nullptr;
  crash.exceptions.push_back({std::string("SIG") + (name ? name : "UNKNOWN"),
                              "The last run ended with signal " + std::to_string(signal_number), "signal"});
  std::function<void(const ReportEvent&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = options_.onCrashedLastRun;
  }
  // Passed as a copy because the hook below needs the event as well. The hook runs even when the
  // filter dropped the event.
  Capture(crash);
  if (hook) hook(crash);
}

void LocalReportingClient::StartWatchdog() {
  if (!main_loop_) return;
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watch_) return;
    watch_ = std::make_shared<Watch>();
    watch = watch_;
    watch_queue_ = std::make_unique<foundation::SerialQueue>(kWatchQueue);
  }
  const int64_t first_due = rtc::TimeMillis() + kHangPingMs;
  watch_queue_->async([this, watch, first_due] { ScheduleWatch(watch, first_due); });
}

void LocalReportingClient::ScheduleWatch(std::shared_ptr<Watch> watch, int64_t due_ms) {
  // The queue ends before the client's fields go, so the tick may use them. Ticks keep
  // their grid however late one runs.
  rtc::Thread::Current()->PostDelayedTask(
      [this, watch, due_ms] {
        // If the interval is P, a tick due at 10P that runs at 12.5P skips 11P and 12P and sets
        // the next for 13P, so missed ticks are not made up in a burst.
        int64_t next = due_ms + kHangPingMs;
        while (next <= rtc::TimeMillis()) next += kHangPingMs;
        // The next tick is queued before this one does its work, so an early return in WatchTick()
        // cannot end the chain.
        ScheduleWatch(watch, next);
        WatchTick(watch);
      },
      std::max<int64_t>(0, due_ms - rtc::TimeMillis()));
}

void LocalReportingClient::WatchTick(const std::shared_ptr<Watch>& shared) {
  Watch& watch = *shared;
  const int64_t now = rtc::TimeMillis();
  // Counted when the tick is done, so that a test that saw it sees its event too.
  struct Count {
    std::atomic<uint64_t>& ticks;
    ~Count() { ticks.fetch_add(1); }
  } count{watchdog_ticks_};
  // At most one ping is outstanding, as a new one goes out only after the loop has run the last.
  if (watch.answered.load() < watch.sent) {
    if (watch.reported || watch.paused.load() || now - watch.sent_at_ms < kHangThresholdMs) return;
    watch.reported = true;
    ReportEvent hang;
    hang.level = ReportLevel::error;
    hang.exceptions.push_back({"App Hanging",
                               "App hanging for at least " + std::to_string(now - watch.sent_at_ms) + " ms.",
                               kAppHangMechanism});
    Capture(std::move(hang));
    return;
  }
  // The loop has answered, so a hang, if there was one, is over and the next can be reported.
  watch.reported = false;
  const uint64_t ping = ++watch.sent;
  watch.sent_at_ms = now;
  main_loop_->post([weak = std::weak_ptr<Watch>(shared), ping] {
    if (std::shared_ptr<Watch> alive = weak.lock()) alive->answered.store(ping);
  });
}

}  // namespace brevanto::desktop
