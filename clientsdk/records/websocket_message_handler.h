#ifndef CLIENTSDK_RECORDS_WEBSOCKET_MESSAGE_HANDLER_H_
#define CLIENTSDK_RECORDS_WEBSOCKET_MESSAGE_HANDLER_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clientsdk/records/account.h"
#include "clientsdk/records/adapters.h"
#include "clientsdk/records/connection_stats.h"
#include "clientsdk/records/state.h"
#include "clientsdk/records/streaming_stats.h"
#include "clientsdk/records/traffic_filters.h"

namespace brevanto::client {

// Decoders of the engine's event payloads that have no record of their own to live on. Each
// takes one payload object and builds a new value; none fails (only parseState and the list
// decoders can give nothing), throws or logs: absent members and members of another kind
// give the field's default. Holds no state, so one instance serves every thread; the command
// handler uses it on its message-parsing queue. Each decoder is defined next to the record
// it builds. The list decoders give nothing for a payload without their member; the historic
// one also for an empty list.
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

  // "report_streaming_stats": "bonding_mode" absent is speed, present but not "RD" or "SP"
  // (or not text) is streaming; stream elements that are not objects are skipped.
  StreamingStats parseStreamingStats(const Json::Value& message) const;
  // "report_networks" wrapped as {"data": [...]}; nothing unless "data" is a list of objects.
  std::optional<std::vector<AdapterData>> parseAdapterData(const Json::Value& message) const;
  // "report_connection_stats": a "connections" member of any other kind gives an empty list.
  std::optional<std::vector<ConnectionStats>> parseConnectionStats(const Json::Value& message) const;
  // "report_historic_connection_stats" wrapped as {"data": [...]}: one group per adapter and
  // transport of each sample. A sample whose "connections" holds anything but objects, or
  // whose "time" is no number within the signed 64-bit range, is skipped; so is a transport
  // whose sample is not text.
  std::optional<std::vector<ConnectionStatsGroup>> parseConnectionStatsGroup(const Json::Value& message) const;
  // A signed hexadecimal number of either case ("-ff", "+A"); 0 for anything else, "0x"
  // included, and for a value outside the signed 64-bit range.
  static int64_t translatesHexToDecimal(std::string_view hex);
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_WEBSOCKET_MESSAGE_HANDLER_H_
