// The host's stop of the tunnel: the stop record, the disconnect, the engine's exit and its
// outcome; and the sleep and wake notices.

#include <json/writer.h>

#include <algorithm>
#include <cctype>

#include "app/hostbridge/observers.h"
#include "clientsdk/tunnel_host.h"
#include "clientsdk/tunnel_provider.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr int kStopReasonUserInitiated = 1;
constexpr char kExitCommand[] = R"(["exit",{}])";
constexpr char kStoppingTimer[] = "Stopping extension timer";

}  // namespace

// A code with no case of its own, such as 3, 4, 6 or 12, ends as UNKNOWN. The result feeds both
// the stop record's reason and, through extendedStopReason, its detail text, so a changed mapping
// shows in both.
DisconnectReason TunnelHost::checkProviderStopReasons(int providerReason) {
  RTC_LOG(LS_INFO) << "Checking provider stop reason.";
  switch (providerReason) {
    case 0:
      return DisconnectReason::NONE;
    case 1:
      return DisconnectReason::USERINITIATED;
    case 2:
      return DisconnectReason::PROVIDERFAILED;
    case 5:
      return DisconnectReason::PROVIDERDISABLED;
    case 7:
      return DisconnectReason::CONFIGURATIONFAILED;
    case 8:
      return DisconnectReason::INACTIVETIMEOUT;
    case 9:
      return DisconnectReason::CONFIGURATIONDISABLED;
    case 10:
      return DisconnectReason::CONFIGURATIONREMOVED;
    case 11:
      return DisconnectReason::SUPERCEDED;
    case 15:
      return DisconnectReason::SLEEP;
    case 16:
      return DisconnectReason::UPDATE;
    default:
      // No network, network change, cancelled authentication, log-out, user switch, failed
      // connection and anything unknown.
      return DisconnectReason::UNKNOWN;
  }
}

// Code 1 is answered before the mapping and gets a text without the common prefix. Any other code
// gets the prefix and the lower-cased text of its mapped reason, so codes that share a reason also
// share this text.
std::string TunnelHost::extendedStopReason(int providerReason) {
  if (providerReason == kStopReasonUserInitiated) return "ext_os_vpn_disconnect";
  std::string reason(disconnectReasonText(checkProviderStopReasons(providerReason)));
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(reason.begin(), reason.end(), reason.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "ext_tunnel_stop_" + reason;
}

void TunnelHost::tunnelWillStop(int reason, StopCompletion completion) {
  // Set before anything else, because stateUpdated returns early once it sees this. An update
  // arriving during the stop could otherwise send the record queued below to the engine that is
  // ending, or set the abrupt-exit mark again.
  stopping_ = true;
  // The run ends in order: the next start records no abrupt exit.
  if (std::shared_ptr<foundation::DefaultsStore> defaults = myDefaults()) defaults->setBool(kAbruptExitKey, false);
  const std::string reason_text(disconnectReasonText(checkProviderStopReasons(reason)));
  const std::string extended = extendedStopReason(reason);
  // Queued for the next start; the engine is going away.
  addDisconnectEvent(reason_text, false, extended);

  if (std::shared_ptr<TunnelProvider> tunnel_provider = provider()) {
    if (tunnel_provider->reasserting()) tunnel_provider->setReasserting(false);
  }
  // The engine gets the same detail text as the queued record. This must come before exitDaemon,
  // while the engine may still take commands.
  disconnectTunnel(extended);
  RTC_LOG(LS_INFO) << kStoppingTimer;
  env_.commandHandler->suspendExtensionMessagingTimer();

  // Blocks this thread until the engine is confirmed stopped or the questions run out; both
  // completions below wait for it.
  const DaemonExitOutcome outcome = exitDaemon();

  // The handler is taken out under the lock but called after its release, so it may call back into
  // methods that take lock_. Clearing the flag in the same step keeps a start from being answered
  // twice.
  StartCompletion start;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (pendingStartCompletion_) {
      pendingStartCompletion_ = false;
      start = std::move(pendingStartCompletionHandler_);
      // A moved-from std::function has an unspecified value, so it is emptied explicitly.
      pendingStartCompletionHandler_ = nullptr;
    }
  }
  // A start still waiting is told that it failed before the stop reports its outcome.
  if (start) start(std::string(kStopRequestedDomain) + " (code " + std::to_string(kStopRequestedCode) + ")");
  if (completion) completion(outcome);
}

// For provider code 1 the command reads
// ["server_disconnect",{"extendedDisconnectReason":"ext_os_vpn_disconnect"}].
void TunnelHost::disconnectTunnel(const std::string& extendedReason) {
  Json::Value command(Json::arrayValue);
  command.append("server_disconnect");
  Json::Value payload(Json::objectValue);
  payload["extendedDisconnectReason"] = extendedReason;
  command.append(payload);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  deliver(Json::writeString(writer, command), false);
}

DaemonExitOutcome TunnelHost::exitDaemon() {
  const int64_t start = env_.monotonicNowNs();
  DaemonExitOutcome outcome;
  // A stop may come while the engine is still starting and cannot take the command yet;
  // the one delivery waits for it within the same budget.
  bool delivered = false;
  bool confirmed = false;
  // Each round asks whether the engine has stopped even if the command has not gone out, so an
  // engine that ends by itself is confirmed too. The pause also follows the last unsuccessful
  // question.
  for (int question = 0; question < kExitQuestions && !confirmed; ++question) {
    if (!delivered && env_.engineTakesCommands()) {
      RTC_LOG(LS_INFO) << "Exiting daemon";
      deliver(kExitCommand, true);
      delivered = true;
    }
    confirmed = env_.isDaemonStopped();
    if (!confirmed) env_.pause(kExitPauseMs);
  }
  // Nanoseconds to whole milliseconds, rounded down: 1,999,999 ns gives 1.
  outcome.elapsedMs = (env_.monotonicNowNs() - start) / 1000000;
  if (confirmed) {
    RTC_LOG(LS_INFO) << "Daemon stopped successfully (after " << outcome.elapsedMs << "ms)";
    outcome.confirmed = true;
    outcome.outcome = DaemonExitOutcome::kConfirmed;
  } else {
    if (!delivered) RTC_LOG(LS_WARNING) << "exitDaemon: the engine never took commands; exit not delivered";
    RTC_LOG(LS_WARNING) << "Unable to stop daemon, exiting. (waited " << outcome.elapsedMs << "ms)";
    outcome.confirmed = false;
    outcome.outcome = DaemonExitOutcome::kSentNoConfirmation;
  }
  return outcome;
}

void TunnelHost::willSleep() { foundation::NotificationCenter::Default().Post(kGoingToSleepNotification); }

void TunnelHost::willWake() { foundation::NotificationCenter::Default().Post(kWakingUpNotification); }

}  // namespace brevanto
