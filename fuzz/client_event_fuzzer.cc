// Event texts from the engine to the client's command handler: the event parse and the
// payload normalisation of each event type, then every decoder that an event handler runs on
// the payload it gets. The handler itself, its socket and its loops are not linked.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clientsdk/connection/event_parsing.h"
#include "clientsdk/records/account.h"
#include "clientsdk/records/connection_settings.h"
#include "clientsdk/records/service_settings.h"
#include "clientsdk/records/session_records.h"
#include "clientsdk/records/traffic_filters.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace {

// Collects a number from nearly every decoder result. Being volatile, its writes must happen, so
// the optimiser cannot drop the work that feeds them. The total has no meaning, and unsigned
// wrap-around is harmless.
volatile uint64_t sink = 0;

// Every decoder gets the same payload whatever the event's type, so each also meets shapes meant
// for the others. None may rely on the type having been checked first.
void Decode(const Json::Value& payload) {
  using namespace brevanto::client;
  const WebsocketMessageHandler& decoders = WebsocketMessageHandler::sharedInstance();
  sink = sink + decoders.parseState(payload).has_value() + decoders.parseAccountResults(payload).second.size() +
         decoders.parseAccountingData(payload).email.size() + decoders.parseAdapterData(payload).has_value() +
         decoders.parseConnectionStats(payload).has_value() + decoders.parseConnectionStatsGroup(payload).has_value() +
         decoders.parseStreamingStats(payload).streams.size();
  // The result is not added to the sink; the call is made only to run the decoder.
  decoders.parseFirewallSettings(payload);
  sink = sink + ServerInformation::fromJson(payload).city.size() + ActivationCode::fromJson(payload).code.size() +
         DisconnectEvent::fromJson(payload).extendedReason.has_value() +
         DirectorySettings::fromJson(payload).domain.size() + Settings::fromJson(payload).encrypted +
         PrivacySettings::fromJson(payload).doNotStoreCredentials + ServerSettings::fromJson(payload).city.size() +
         StreamingSettings::fromJson(payload).domains.size() + LocalProxySettings::fromJson(payload).ports.size() +
         DaemonLogSettings::fromJson(payload).fileSize;
  sink = sink + static_cast<uint64_t>(decodeVersionReport(payload).kind) + popoverNagType(payload).has_value() +
         decodeErrorReport(payload).message->size() + static_cast<uint64_t>(checkDirectoryLists(payload)) +
         decodeIspActions(payload).has_value() + static_cast<uint64_t>(decodeCrashwatchReport(payload).kind) +
         decodePeerList(payload).size() + decodeSpeedTestResults(payload).size();
  // Starts as an empty object for keepConnections to work on. What it leaves there is then decoded
  // as connection stats, a second route into the decoder that took the raw payload above.
  Json::Value stats(Json::objectValue);
  keepConnections(stats, payload);
  sink = sink + decoders.parseConnectionStats(stats).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A view, not a copy: the bytes need not end in a zero and are valid only during this call.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<brevanto::client::ParsedEvent> event = brevanto::client::parseEvent(text);
  // Both tests are needed before the dereference: the parse may give no event, and an event may
  // carry no payload.
  if (event && event->payload) Decode(*event->payload);
  // Texts that do not parse return 0 too, so libFuzzer may still keep them in its corpus.
  return 0;
}
