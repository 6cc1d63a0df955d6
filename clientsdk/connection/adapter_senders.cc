/*
 * Turns per-adapter operations into engine commands, passing limits, rates and flags on without
 * checking or converting them. Apart from refreshConnections, which takes a completion, the
 * methods give the caller no result. The two ISP operations build their command text first and
 * hand it to sendCommand only if there is one, while the others leave both steps to
 * CommandSender::send.
 */
#include <string>

#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/command_table.h"

// The senders that act on one network adapter of the engine.
namespace brevanto::client {

using namespace commands;

void BrevantoHandler::refreshConnections(JsonCompletion completionHandler) {
  // The flag is written in a main loop job because the caller may be on another thread. The job is
  // queued before the command is issued.
  onLoop([](BrevantoHandler& handler) { handler.networksRequested = true; });
  CommandSender::send(*this, kRefreshConnections, std::move(completionHandler));
}

void BrevantoHandler::setConnectionPriorities(const std::string& connection, ConnectionPriority priority) {
  CommandSender::send(*this, kSetConnectionPriorities, connection, priority);
}

void BrevantoHandler::enableAutomaticConnectionPriority(bool enable) {
  CommandSender::send(*this, kEnableAutomaticConnectionPriority, enable);
}

void BrevantoHandler::setConnectionRateLimit(const std::string& adapterID, int64_t downBps, int64_t upBps) {
  // Download comes before upload. Both are int64_t, so the compiler would not notice a swap.
  CommandSender::send(*this, kSetConnectionRateLimit, adapterID, downBps, upBps);
}

void BrevantoHandler::setAdapterDailyDataLimit(const std::string& adapterID, int64_t allowedBytes) {
  CommandSender::send(*this, kSetAdapterDailyDataLimit, adapterID, allowedBytes);
}

void BrevantoHandler::setAdapterMonthlyDataLimit(const std::string& adapterID, int64_t allowedBytes,
                                                 int64_t resetDay) {
  // The byte limit precedes the reset day; these two also share a type, so their order matters.
  CommandSender::send(*this, kSetAdapterMonthlyDataLimit, adapterID, allowedBytes, resetDay);
}

void BrevantoHandler::addAdapterDailyDataLimitBoost(const std::string& adapterID, int64_t additionalBytes) {
  CommandSender::send(*this, kAddAdapterDailyDataLimitBoost, adapterID, additionalBytes);
}

void BrevantoHandler::setAdapterOverlimitRatelimit(const std::string& adapterID, int64_t bps) {
  CommandSender::send(*this, kSetAdapterOverlimitRatelimit, adapterID, bps);
}

void BrevantoHandler::setConnectionEncryption(const std::string& adapterID, bool encrypt) {
  CommandSender::send(*this, kSetConnectionEncryption, adapterID, encrypt);
}

void BrevantoHandler::handleNewAdapter(const std::string& adapterID) {
  CommandSender::send(*this, kHandleNewAdapter, adapterID);
}

void BrevantoHandler::resetAdapterUsage(const std::string& adapterID) {
  CommandSender::send(*this, kResetAdapterUsage, adapterID);
}

void BrevantoHandler::removeAdapter(const std::string& adapterID) {
  CommandSender::send(*this, kRemoveAdapter, adapterID);
}

void BrevantoHandler::getIspActions(const std::string& adapterID) {
  // The ID appears twice: first where performIspAction passes its joined "adapter/action" string,
  // then as the command's own argument.
  if (std::optional<std::string> command = CommandSender::text(kGetIspActions, adapterID, adapterID)) {
    sendCommand(command);
  }
}

void BrevantoHandler::performIspAction(const std::string& adapterID, const std::string& actionID,
                                       const std::optional<Json::Value>& value) {
  // A missing value is passed as JSON null, so the command has the same number of arguments with
  // or without one.
  if (std::optional<std::string> command = CommandSender::text(kPerformIspAction, adapterID + "/" + actionID,
                                                               adapterID, actionID, value.value_or(Json::Value()))) {
    sendCommand(command);
  }
}

void BrevantoHandler::handleAdapterOverlimit(const std::string& adapterID) {
  CommandSender::send(*this, kHandleAdapterOverlimit, adapterID);
}

}  // namespace brevanto::client
