#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/command_table.h"
#include "foundation/main_loop.h"
#include "foundation/system_log.h"

// The senders of the server directory, the statistics, speed and streaming tests, the
// engine's logs, feedback and the power state; with the statistics subscription, the
// streaming-statistics poll and the log time-out.
namespace brevanto::client {
namespace {

using namespace commands;

constexpr char kPeriods[] = "periods";

}  // namespace

void BrevantoHandler::updateDirectory(JsonCompletion completionHandler) {
  CommandSender::send(*this, kUpdateDirectory, std::move(completionHandler), true);
}

void BrevantoHandler::setDirectoryURL(const std::string& domain) {
  CommandSender::send(*this, kSetDirectoryURL, domain);
}

void BrevantoHandler::setDirectoryDomain(const std::string& domain, JsonCompletion completionHandler) {
  CommandSender::send(*this, kSetDirectoryDomain, std::move(completionHandler), domain);
}

void BrevantoHandler::resetDirectoryDomain(JsonCompletion completionHandler) {
  CommandSender::send(*this, kResetDirectoryDomain, std::move(completionHandler));
}

void BrevantoHandler::setDirectoryGatewayURI(const std::string& gatewayUri) {
  CommandSender::send(*this, kSetDirectoryGatewayURI, gatewayUri);
}

void BrevantoHandler::resetDirectoryURI() { CommandSender::send(*this, kResetDirectoryURI); }

void BrevantoHandler::enableStatUpdates(bool enabled, const std::vector<double>& periods) {
  Json::Value userInfo(Json::objectValue);
  userInfo[kPeriods] = wire(periods);
  onLoop([enabled, userInfo](BrevantoHandler& handler) {
    if (!enabled) {
      CommandSender::send(handler, kStatUnsubscribe, false);
      if (handler.statsTimer_) handler.statsTimer_->invalidate();
      return;
    }
    // A running subscription keeps its periods.
    if (handler.statsTimer_ && handler.statsTimer_->isValid()) return;
    handler.statsTimer_ = handler.loop_.scheduledTimer(
        kStatsIntervalMs, foundation::weakJob(handler.weak_from_this(), [userInfo](BrevantoHandler& ticked) {
          ticked.getConnectionStats(userInfo);
        }));
    handler.getConnectionStats(userInfo);
  });
}

void BrevantoHandler::getConnectionStats(const Json::Value& userInfo) {
  std::vector<double> periods;
  const Json::Value& list = userInfo[kPeriods];
  if (list.isArray()) {
    for (const Json::Value& period : list) {
      if (!period.isNumeric()) {
        periods.clear();
        break;
      }
      periods.push_back(period.asDouble());
    }
  }
  const std::optional<std::string> command = CommandSender::text(kStatSubscribe, {}, true, periods);
  if (!command) return;
  foundation::SystemLog::write("Subscribing to stats " + *command);
  sendCommand(command);
}

void BrevantoHandler::enableEventUpdates(bool enabled) {
  foundation::SystemLog::write("Enabling event updates");
  std::lock_guard<std::mutex> lock(timers_mutex_);
  if (extensionStatsTimer_ && extensionStatsTimer_->state() == RepeatingTimer::State::resumed) {
    extensionStatsTimer_->suspend();
  }
  if (!enabled) return;
  extensionStatsTimer_ = std::make_unique<RepeatingTimer>(kStreamingStatsInterval);
  extensionStatsTimer_->setEventHandler([weak = weak_from_this(), loop = &loop_] {
    loop->postWeak(weak, [](BrevantoHandler& handler) { CommandSender::send(handler, kRequestStreamingStats); });
  });
  extensionStatsTimer_->resume();
}

void BrevantoHandler::refreshHistoricalConnectionStats(JsonCompletion completionHandler) {
  CommandSender::send(*this, kRefreshHistoricalConnectionStatsWithCompletion, std::move(completionHandler),
                      int64_t{0});
}

void BrevantoHandler::refreshHistoricalConnectionStats() {
  CommandSender::send(*this, kRefreshHistoricalConnectionStats, int64_t{0});
}

void BrevantoHandler::startSpeedTest(const std::optional<std::string>& guid) {
  CommandSender::send(*this, kStartSpeedTest, guid);
}

void BrevantoHandler::startStreamTest(const std::optional<std::string>& guid) {
  CommandSender::send(*this, kStartStreamTest, guid);
}

void BrevantoHandler::generateLogs(FlagCompletion completionHandler) {
  if (!CommandSender::send(*this, kGenerateLogs, std::move(completionHandler))) return;
  // Queued after the completion went into its slot. Each request counts one generation, so a
  // time-out fails only the request that started it, never a newer one.
  onLoop([](BrevantoHandler& handler) {
    const uint64_t generation = ++handler.logsGeneration_;
    handler.loop_.postDelayed(kLogsTimeoutMs,
                              foundation::weakJob(handler.weak_from_this(), [generation](BrevantoHandler& timed_out) {
                                if (timed_out.logsGeneration_ != generation) return;
                                timed_out.logsCompletionHandler.callOnce(false);
                              }));
  });
}

void BrevantoHandler::refreshLogSettings() { CommandSender::send(*this, kRefreshLogSettings); }

void BrevantoHandler::setDaemonLogSettings(const DaemonLogSettings& daemon) {
  CommandSender::send(*this, kSetDaemonLogSettings, daemon);
}

void BrevantoHandler::refreshLastDisconnectEvent() { CommandSender::send(*this, kRefreshLastDisconnectEvent); }

void BrevantoHandler::refreshNetworkSharingSettings() { CommandSender::send(*this, kRefreshNetworkSharingSettings); }

void BrevantoHandler::sendFeedback(const std::string& feedback) { CommandSender::send(*this, kSendFeedback, feedback); }

void BrevantoHandler::signalPowerStateChange(bool pluggedIn) {
  const std::optional<std::string> command = CommandSender::text(kSignalPowerStateChange, {}, pluggedIn);
  if (!command) return;
  foundation::SystemLog::write(std::string("Signalling power state change ") + (pluggedIn ? "true" : "false"));
  sendCommand(command);
}

}  // namespace brevanto::client
