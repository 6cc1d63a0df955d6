#ifndef CLIENTSDK_RECORDS_WEBSOCKET_MESSAGE_HANDLER_H_
#define CLIENTSDK_RECORDS_WEBSOCKET_MESSAGE_HANDLER_H_

#include <json/value.h>

#include <optional>
#include <string>
#include <utility>

#include "clientsdk/records/account.h"
#include "clientsdk/records/state.h"
#include "clientsdk/records/traffic_filters.h"

namespace brevanto::client {

// Decoders of the engine's event payloads that have no record of their own to live on. Each
// takes one payload object and builds a new value; none fails (only parseState can give
// nothing), throws or logs: absent members and members of another kind give the field's
// default. Holds no state, so one instance serves every thread; the command handler uses
// it on its message-parsing queue. Each decoder is defined next to the record it builds.
class WebsocketMessageHandler {
 public:
  // Created on first use, from any thread; lives for the process.
  static WebsocketMessageHandler& sharedInstance();

  // "state" as a whole number (another kind counts as 0) through the raw values; nothing
  // when "state" is absent or names no state.
  std::optional<State> parseState(const Json::Value& message) const;
  Version parseVersion(const Json::Value& message) const;
  // The error of a sign-in or connect request: codes 1 to 7 only, anything else `none`; the
  // message is always present (empty by default).
  ErrorType parseError(const Json::Value& message) const;
  // A sign-in error event: any code of the table, and the message twice.
  std::pair<ErrorType, std::string> parseAccountResults(const Json::Value& message) const;
  AccountingData parseAccountingData(const Json::Value& message) const;
  FirewallSettings parseFirewallSettings(const Json::Value& message) const;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_WEBSOCKET_MESSAGE_HANDLER_H_
