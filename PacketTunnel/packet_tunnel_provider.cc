/*
 * Carries out start, stop, sleep and wake through the functions held in env_, and sees to it that
 * a process whose daemon has run comes to an end. A start either goes to runDaemon or is refused
 * with an error; both raise startGeneration_. A stop notes that number before it begins and arms a
 * delayed exit, which is dropped if the number has changed by then. The counter has a lock because
 * starts, stops and the exit timer can run on different threads.
 */
#include "PacketTunnel/packet_tunnel_provider.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "PacketTunnel/crash_reporter.h"
#include "PacketTunnel/utilities.h"
#include "clientsdk/tunnel_host.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

// Indexed by the reason number, so the order carries the meaning: 1 is userInitiated and 16 is
// appUpdate, while 17 has no name and is shown as "17".
constexpr const char* kStopReasonNames[] = {
    "none",          "userInitiated",         "providerFailed",         "noNetworkAvailable",
    "unrecoverableNetworkChange", "providerDisabled", "authenticationCanceled", "configurationFailed",
    "idleTimeout",   "configurationDisabled", "configurationRemoved",   "superceded",
    "userLogout",    "userSwitch",            "connectionFailed",       "sleep",
    "appUpdate",
};

std::string NowText() {
  const std::time_t now = std::time(nullptr);
  struct tm utc = {};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

}  // namespace

PacketTunnelProvider::PacketTunnelProvider(Environment environment) : env_(std::move(environment)) {
  if (!env_.scheduleAfter) {
    env_.scheduleAfter = [](int64_t ms, std::function<void()> block) {
      std::thread([ms, block = std::move(block)] {
        pthread_setname_np(pthread_self(), "forced-exit");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        block();
      }).detach();
    };
  }
  // _exit skips atexit handlers and static destructors, so whatever must be saved or sent has to
  // be out before this runs.
  if (!env_.exitProcess) env_.exitProcess = [] { _exit(0); };
}

std::string PacketTunnelProvider::stopReasonText(int reason) {
  constexpr int count = static_cast<int>(sizeof(kStopReasonNames) / sizeof(kStopReasonNames[0]));
  return reason >= 0 && reason < count ? kStopReasonNames[reason] : std::to_string(reason);
}

int64_t PacketTunnelProvider::startGeneration() const {
  std::lock_guard<std::mutex> lock(generationLock_);
  return startGeneration_;
}

void PacketTunnelProvider::startTunnel(const Json::Value* options, StartCompletion completion) {
  {
    // Raised before anything else, and for a refused start too: a stop at generation 1 leaves an
    // exit pending, and once this makes it 2, that exit finds 2 != 1 and does nothing.
    std::lock_guard<std::mutex> lock(generationLock_);
    ++startGeneration_;
  }
  if (env_.sentry) env_.sentry->startMonitoring(kCrashDistribution);
  RTC_LOG(LS_INFO) << "Inside redirectLogToDocuments!";
  if (env_.utilities) env_.utilities->removeSecurityContainerLogs();
  if (env_.redirectLog) env_.redirectLog();
  RTC_LOG(LS_INFO) << "Inside startTunnel!! " << NowText();
  if (!env_.daemonHasRunInThisProcess()) {
    if (env_.utilities) env_.utilities->runPendingDaemonSettingsWipe();
    env_.runDaemon(options, [completion = std::move(completion)](const std::optional<std::string>& error) {
      if (!completion) return;
      // A text that begins with kStopRequestedDomain keeps that domain and its code (rfind from
      // position 0 can match only at the beginning); other errors become code 1 of
      // kStartErrorDomain.
      if (!error) {
        completion(std::nullopt);
      } else if (error->rfind(TunnelHost::kStopRequestedDomain, 0) == 0) {
        completion(ProviderError{TunnelHost::kStopRequestedDomain, TunnelHost::kStopRequestedCode, *error});
      } else {
        completion(ProviderError{kStartErrorDomain, 1, *error});
      }
    });
    return;
  }
  RTC_LOG(LS_WARNING) << "Provider process already hosted a daemon; refusing start so NE spawns a fresh process";
  if (completion) completion(ProviderError{kRefusedDomain, kRefusedCode, kRefusedDescription});
  // Armed after the caller has its error. The condition is constantly true, since a later start is
  // no reason to keep a process that has spent its daemon.
  scheduleForcedExit(kRefusedExitMs, "provider process already spent its daemon", [] { return true; });
}

void PacketTunnelProvider::stopTunnel(int reason, std::function<void()> completion) {
  RTC_LOG(LS_INFO) << "Inside stopTunnel Mac";
  int64_t captured = 0;
  {
    // Read before the daemon is stopped, so that a start arriving while the stop is still under
    // way also cancels the exit.
    std::lock_guard<std::mutex> lock(generationLock_);
    captured = startGeneration_;
  }
  const std::string reason_text = stopReasonText(reason);
  if (env_.notifyStopping) env_.notifyStopping();
  // The callback borrows the locals by reference, so it has to run before this method returns; the
  // exit condition armed inside it runs later and therefore copies the generation.
  env_.tunnelWillStop(reason, [&](const DaemonExitOutcome& outcome) {
    RTC_LOG(LS_INFO) << "Tunnel stopTunnel finished; daemonStoppedCleanly=" << (outcome.confirmed ? "true" : "false");
    const std::string tail = "(reason=" + reason_text + ", " + std::to_string(outcome.elapsedMs) + "ms)";
    const std::string summary = outcome.confirmed
                                    ? "NE Mac exitDaemon: daemon stopped cleanly " + tail
                                    : "NE Mac exitDaemon: " + outcome.outcome + " \u2014 letting NE tear down " + tail;
    if (env_.sentry) {
      env_.sentry->recordBreadcrumb(summary);
      if (!outcome.confirmed) {
        env_.sentry->captureMessage("NE Mac exitDaemon: " + outcome.outcome, true,
                                    {{"category", "ne_shutdown"},
                                     {"reason", reason_text},
                                     {"exit_outcome", outcome.outcome},
                                     {"exit_duration", outcome.durationBucket()}});
        // Flushed before completion runs and the exit is armed, because the process may end soon
        // after.
        env_.sentry->flush(kFlushSeconds);
      }
    }
    if (env_.notifyStatus) env_.notifyStatus("Stopped (" + outcome.outcome + ")");
    if (completion) completion();
    scheduleForcedExit(kStopExitMs, "NE did not reap the extension in time",
                       [this, captured] { return startGeneration() == captured; });
  });
}

void PacketTunnelProvider::scheduleForcedExit(int64_t ms, const std::string& reason, std::function<bool()> when) {
  // The condition is asked when the time is up, not when the exit is armed. The block keeps a bare
  // `this`, so the provider has to exist until then.
  env_.scheduleAfter(ms, [this, reason, when = std::move(when)] {
    if (when()) {
      RTC_LOG(LS_INFO) << "Force exit firing (" << reason << ")";
      env_.exitProcess();
    } else {
      RTC_LOG(LS_INFO) << "Force exit skipped (" << reason << ") \u2014 tunnel restarted since the exit was armed";
    }
  });
}

void PacketTunnelProvider::sleep(std::function<void()> completion) {
  RTC_LOG(LS_INFO) << "Sleeping";
  if (env_.sentry) env_.sentry->recordBreadcrumb("Sleeping");
  if (env_.willSleep) env_.willSleep();
  if (completion) completion();
}

void PacketTunnelProvider::wake() {
  RTC_LOG(LS_INFO) << "Waking";
  if (env_.sentry) env_.sentry->recordBreadcrumb("Waking");
  if (env_.willWake) env_.willWake();
}

}  // namespace brevanto
