// Connect-method, connection-settings and tuning calls.

#include <algorithm>
#include <string>

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/list_payloads.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

// Separates the fields of a place string: country US, city Dallas and number 3 become US|Dallas|3.
// The fields are joined as given, without escaping.
constexpr char kPlaceSeparator[] = "|";
// The method word shared by the country, city and numbered-server setters. They differ only in how
// many fields they put into the place string.
constexpr char kCountryMethod[] = "country";
// Upper bound on the entries read from a caller's port list. It has the same type as the count
// parameter because std::min deduces one type for both of its arguments.
constexpr uint16_t kMaxForwardedPorts = 20;
// The same kind of bound for subnets: with a count of 25 the loop stops after the first 20
// entries.
constexpr uint16_t kMaxSubnets = 20;

using SettingsResult = BrevantoSDK_SettingsResult;

// Builds a JSON object with one member. The parameter type converts the caller's argument, so a
// bool stays a JSON boolean, a number stays a number and a C string becomes a JSON string. The
// value is taken by copy and then moved, so a list handed over with std::move is not duplicated.
Json::Value Member(const char* name, Json::Value value) {
  Json::Value payload;
  // A default Json::Value is null; subscripting it with a key turns it into an object.
  payload[name] = std::move(value);
  return payload;
}

}  // namespace

// Uses the same event and the same reader as the connect-method setters below, so a result has the
// same meaning whether it came from asking or from changing.
BrevantoSDK_ServerSettingsResult BrevantoSDK::getServerSettings(
    ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_ServerSettingsResult>(
      websocket.get(),
      subscriptionCall("request_server_settings", Json::Value(), events::kServerSettings), callback,
      context, setServerSettingsData);
}

// The common end of the connect-method setters: each of them reduces its arguments to a method
// word and a place string and calls this. The place must be non-null even for methods that have
// none, which pass an empty string.
BrevantoSDK_ServerSettingsResult BrevantoSDK::setConnectMethodCombined(
    const char* method, const char* countryCode,
    ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context) {
  // JSON strings are built from both pointers below, so null has to be turned away before the
  // payload is started. The country setter relies on this check.
  if (anyNull({method, countryCode})) {
    return refusedCall<BrevantoSDK_ServerSettingsResult>(invalidArgument);
  }
  Json::Value payload;
  // The two parts travel under separate keys. For the city setter with US and Dallas, this member
  // is country and the next one is US|Dallas.
  payload["connect_to_best_method"] = method;
  // Despite its key, this member carries the whole place string, which may also hold a city and a
  // server number.
  payload["countryCode"] = countryCode;
  return runPlainCall<BrevantoSDK_ServerSettingsResult>(
      websocket.get(), settingCall("set_server_connectbest", payload, events::kServerSettings),
      callback, context, setServerSettingsData);
}

// Translates the enum into the method word that the request expects; no place goes with these
// methods.
BrevantoSDK_ServerSettingsResult BrevantoSDK::setConnectMethodAuto(
    BrevantoSDK_AutoConnectMethod method, ResultCallback<BrevantoSDK_ServerSettingsResult> callback,
    void* context) {
  // Still null only if no case matched, and that path returns, so the call after the switch gets a
  // real word.
  const char* word = nullptr;
  switch (method) {
    case BrevantoSDK_AutoConnectMethod_Closest:
      word = "user";
      break;
    case BrevantoSDK_AutoConnectMethod_Private:
      word = "userprivate";
      break;
    case BrevantoSDK_AutoConnectMethod_Public:
      word = "userpublic";
      break;
    case BrevantoSDK_AutoConnectMethod_P2p:
      word = "p2p";
      break;
    case BrevantoSDK_AutoConnectMethod_Proxy:
      word = "proxy";
      break;
    // An enum value that came from a C caller can hold a number outside the listed constants. It
    // is refused here and nothing is sent.
    default:
      return refusedCall<BrevantoSDK_ServerSettingsResult>(invalidArgument);
  }
  return setConnectMethodCombined(word, "", callback, context);
}

// Has no null check of its own, because the country is passed on untouched and
// setConnectMethodCombined refuses null.
BrevantoSDK_ServerSettingsResult BrevantoSDK::setConnectMethodCountry(
    const char* country, ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context) {
  return setConnectMethodCombined(kCountryMethod, country, callback, context);
}

BrevantoSDK_ServerSettingsResult BrevantoSDK::setConnectMethodCity(
    const char* country, const char* city,
    ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context) {
  // This check can't be left to setConnectMethodCombined: building a std::string from a null
  // pointer is undefined, and that would happen first.
  if (anyNull({country, city})) {
    return refusedCall<BrevantoSDK_ServerSettingsResult>(invalidArgument);
  }
  // US and Dallas give US|Dallas. The first operand has to be a std::string, since two plain
  // character pointers can't be added.
  const std::string place = std::string(country) + kPlaceSeparator + city;
  // The pointer from c_str is valid only while the local string lives. That is long enough,
  // because the JSON payload takes its own copy of the text during the call.
  return setConnectMethodCombined(kCountryMethod, place.c_str(), callback, context);
}

// Adds the server number as a third field to the form used for a city, still under the country
// method word.
BrevantoSDK_ServerSettingsResult BrevantoSDK::setConnectMethodServer(
    const char* country, const char* city, int32_t num,
    ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context) {
  // Checked before the strings are joined, for the same reason as in the city setter.
  if (anyNull({country, city})) {
    return refusedCall<BrevantoSDK_ServerSettingsResult>(invalidArgument);
  }
  // The number is written in decimal with no range check, so US, Dallas and 3 give US|Dallas|3,
  // and a negative number keeps its sign.
  const std::string place =
      std::string(country) + kPlaceSeparator + city + kPlaceSeparator + std::to_string(num);
  return setConnectMethodCombined(kCountryMethod, place.c_str(), callback, context);
}

// Builds the same three-field place as setConnectMethodServer; only the method word differs, so a
// change to the place format has to be made in both.
BrevantoSDK_ServerSettingsResult BrevantoSDK::setConnectMethodServerExact(
    const char* country, const char* city, int32_t num,
    ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context) {
  if (anyNull({country, city})) {
    return refusedCall<BrevantoSDK_ServerSettingsResult>(invalidArgument);
  }
  const std::string place =
      std::string(country) + kPlaceSeparator + city + kPlaceSeparator + std::to_string(num);
  // With US, Dallas and 3 the request holds the method exact and the place US|Dallas|3.
  return setConnectMethodCombined("exact", place.c_str(), callback, context);
}

// Reads the same event with the same reader as RunSettingsSetter, so the setters below return the
// connection settings in the form that this call does.
BrevantoSDK_SettingsResult BrevantoSDK::getSettings(ResultCallback<SettingsResult> callback,
                                                    void* context) {
  return runPlainCall<SettingsResult>(
      websocket.get(),
      subscriptionCall("request_connection_settings", Json::Value(), events::kConnectionSettings),
      callback, context, setConnectionSettings);
}

namespace {

// A connection-settings setter: its request with one payload member, watching for the
// settings error of its own command.
SettingsResult RunSettingsSetter(WebsocketImpl* link, const char* request, Json::Value payload,
                                 ResultCallback<SettingsResult> callback, void* context) {
  // The payload is moved into the call description, so the caller's temporary is used up here.
  // Callers with more than one value build the object themselves and pass it in place of a Member
  // result.
  return runPlainCall<SettingsResult>(
      link, settingCall(request, std::move(payload), events::kConnectionSettings), callback,
      context, setConnectionSettings);
}

}  // namespace

// The payload key here is enabled, while the encryption, aggregation, compression and jumbo
// setters use enable. The keys belong to the request and can't be unified on this side alone.
SettingsResult BrevantoSDK::setEnableDefaultRoute(bool enabled,
                                                  ResultCallback<SettingsResult> callback,
                                                  void* context) {
  return RunSettingsSetter(websocket.get(), "set_connection_enable_default_route",
                           Member("enabled", enabled), callback, context);
}

SettingsResult BrevantoSDK::setJumboPackets(bool enable, ResultCallback<SettingsResult> callback,
                                            void* context) {
  return RunSettingsSetter(websocket.get(), "set_dev_jumbo_packets", Member("enable", enable),
                           callback, context);
}

// Sends the same request as setConnectionEncryption but without a guid member, and that absence is
// the only difference between the two payloads.
SettingsResult BrevantoSDK::setTunnelEncrypted(bool enable, ResultCallback<SettingsResult> callback,
                                               void* context) {
  return RunSettingsSetter(websocket.get(), "set_encryption_enabled", Member("enable", enable),
                           callback, context);
}

SettingsResult BrevantoSDK::setPacketAggregation(bool enable,
                                                 ResultCallback<SettingsResult> callback,
                                                 void* context) {
  return RunSettingsSetter(websocket.get(), "set_packet_aggregation", Member("enable", enable),
                           callback, context);
}

SettingsResult BrevantoSDK::setHeaderCompression(bool enable,
                                                 ResultCallback<SettingsResult> callback,
                                                 void* context) {
  return RunSettingsSetter(websocket.get(), "set_header_compression", Member("enable", enable),
                           callback, context);
}

// Picks the algorithm code for the bonding mode. There is no refusal here: a mode other than
// streaming or redundant, including an unlisted number, is sent as SP.
SettingsResult BrevantoSDK::setMode(BrevantoSDK_BondingMode mode,
                                    ResultCallback<SettingsResult> callback, void* context) {
  const char* algorithm = mode == BrevantoSDK_BondingMode_Streaming   ? "STR"
                          : mode == BrevantoSDK_BondingMode_Redundant ? "RD"
                                                                      : "SP";
  return RunSettingsSetter(websocket.get(), "set_connection_algorithm",
                           Member("algorithm", algorithm), callback, context);
}

SettingsResult BrevantoSDK::setStartupConnect(bool connect, ResultCallback<SettingsResult> callback,
                                              void* context) {
  return RunSettingsSetter(websocket.get(), "set_startup_connect", Member("connect", connect),
                           callback, context);
}

SettingsResult BrevantoSDK::setConnectionTransportMode(BrevantoSDK_TransportMode mode,
                                                       ResultCallback<SettingsResult> callback,
                                                       void* context) {
  // Tested before the mode, so a client without a websocket reports that error even when the mode
  // would be refused as well.
  if (!websocket) return refusedCall<SettingsResult>(noWebsocketImplementation);
  // The proxy and share transports are chosen by the engine itself, never by a setting.
  if (mode == BrevantoSDK_TransportMode_Proxy || mode == BrevantoSDK_TransportMode_Share) {
    return refusedCall<SettingsResult>(invalidArgument);
  }
  // The mode is sent as its text form, not as the enum's number, so renumbering the enum would not
  // change the request.
  return RunSettingsSetter(websocket.get(), "set_connection_transport",
                           Member("transport_mode", BrevantoSDK_TransportMode_toString(mode)),
                           callback, context);
}

// The algorithm goes out as text from the enum's own conversion function. This method adds no
// check of the value.
SettingsResult BrevantoSDK::setTcpCca(BrevantoSDK_TcpCca cca,
                                      ResultCallback<SettingsResult> callback, void* context) {
  return RunSettingsSetter(websocket.get(), "set_tcp_cca",
                           Member("tcp_cca", BrevantoSDK_TcpCca_toString(cca)), callback, context);
}

SettingsResult BrevantoSDK::setTargetNumberOfConnections(int32_t upload, int32_t download,
                                                         ResultCallback<SettingsResult> callback,
                                                         void* context) {
  // Two members are needed, so the object is filled by hand instead of through Member. Both
  // numbers are sent as given, with no range check.
  Json::Value payload;
  payload["upload"] = upload;
  payload["download"] = download;
  return RunSettingsSetter(websocket.get(), "set_target_num_connections", payload, callback,
                           context);
}

// Turns parallel arrays of ports and optional destinations into a JSON list. The request is sent
// only after the whole list has been built, so a refused entry leaves the engine's present list
// untouched.
SettingsResult BrevantoSDK::setForwardPortsWithDestination(
    uint16_t count, const BrevantoSDK_ProtocolPortPair* ports, const char (*destinations)[46],
    ResultCallback<SettingsResult> callback, void* context) {
  // The order of checks decides which error is seen: a missing list wins over a missing websocket,
  // and a missing websocket wins over a bad entry.
  if (missingList(count, ports)) return refusedCall<SettingsResult>(invalidArgument);
  if (!websocket) return refusedCall<SettingsResult>(noWebsocketImplementation);
  Json::Value list(Json::arrayValue);
  // At most 20 entries are read; later ones are neither checked nor sent. The small bound also
  // keeps the 16-bit index from wrapping.
  for (uint16_t i = 0; i < std::min(count, kMaxForwardedPorts); ++i) {
    const BrevantoSDK_ProtocolPortPair& port = ports[i];
    // The engine forwards single ports only; dropping such an entry would change the list
    // that the caller asked for while the call still succeeded.
    if (port.port == 0 || port.portRangeEnd != 0) {
      // One bad entry refuses the whole call. With port 80 followed by a range from 8000 to 8010,
      // port 80 is not sent either.
      return refusedCall<SettingsResult>(invalidArgument);
    }
    Json::Value entry;
    // A protocol without a text form leaves out the proto member; it does not fail the call.
    if (const char* proto = portProtocolText(port.protocol)) entry["proto"] = proto;
    entry["port"] = port.port;
    // Zero whenever this line is reached, because a range has been refused above; the member is
    // still sent.
    entry["portRangeEnd"] = port.portRangeEnd;
    // A null array means that no entry has a destination. Otherwise row i belongs to port i, so
    // the array needs as many rows as the loop reads.
    if (destinations != nullptr) {
      const std::string destination = fieldText(destinations[i]);
      // An empty row leaves out the ip member for this entry alone; the other entries keep theirs.
      if (!destination.empty()) entry["ip"] = destination;
    }
    list.append(std::move(entry));
  }
  return RunSettingsSetter(websocket.get(), "set_connection_forward_ports",
                           Member("forward_ports", std::move(list)), callback, context);
}

// Sends the subnets as one list under a single key. Unlike the port setter it does not refuse
// individual entries.
SettingsResult BrevantoSDK::setDownstreamSubnets(uint16_t count, const BrevantoSDK_Subnet* subnets,
                                                 ResultCallback<SettingsResult> callback,
                                                 void* context) {
  // The pointer is judged together with the count before the loop dereferences it.
  if (missingList(count, subnets)) return refusedCall<SettingsResult>(invalidArgument);
  Json::Value list(Json::arrayValue);
  // Reads no more than 20 entries, whatever the count says.
  for (uint16_t i = 0; i < std::min(count, kMaxSubnets); ++i) {
    Json::Value entry;
    entry["address"] = fieldText(subnets[i].address);
    // The prefix length is passed on unchecked, next to the address in text form.
    entry["prefix_length"] = subnets[i].prefixLength;
    list.append(std::move(entry));
  }
  return RunSettingsSetter(websocket.get(), "set_downstream_subnets",
                           Member("downstream_subnets", std::move(list)), callback, context);
}

// The per-adapter form of setTunnelEncrypted: the same request name, with the guid member naming
// the adapter.
SettingsResult BrevantoSDK::setConnectionEncryption(const char* adapterID, bool enable,
                                                    ResultCallback<SettingsResult> callback,
                                                    void* context) {
  // Only the pointer is checked; an empty adapter ID passes and is sent as an empty guid.
  if (anyNull({adapterID})) return refusedCall<SettingsResult>(invalidArgument);
  Json::Value payload;
  payload["guid"] = adapterID;
  payload["enable"] = enable;
  return RunSettingsSetter(websocket.get(), "set_encryption_enabled", payload, callback, context);
}

// The delay is in milliseconds, so half a second is 500.
SettingsResult BrevantoSDK::setFixedDelay(uint32_t delayMs, ResultCallback<SettingsResult> callback,
                                          void* context) {
  return RunSettingsSetter(websocket.get(), "set_fixed_delay", Member("delay", delayMs), callback,
                           context);
}

// Shares the payload key speed with the priority variant below, so the request name alone tells
// the two thresholds apart. The value is a double, so fractions of a megabit are kept.
SettingsResult BrevantoSDK::setOverflowThreshold(double speedMbps,
                                                 ResultCallback<SettingsResult> callback,
                                                 void* context) {
  return RunSettingsSetter(websocket.get(), "set_overflow_threshold", Member("speed", speedMbps),
                           callback, context);
}

SettingsResult BrevantoSDK::setPriorityOverflowThreshold(double speedMbps,
                                                         ResultCallback<SettingsResult> callback,
                                                         void* context) {
  return RunSettingsSetter(websocket.get(), "set_priority_overflow_threshold",
                           Member("speed", speedMbps), callback, context);
}

// The payload key is max_redundant, shorter than the request name. A count of zero is sent like
// any other number.
SettingsResult BrevantoSDK::setMaxRedundantSends(uint32_t count,
                                                 ResultCallback<SettingsResult> callback,
                                                 void* context) {
  return RunSettingsSetter(websocket.get(), "set_max_redundant_sends",
                           Member("max_redundant", count), callback, context);
}

}  // namespace brevantosdk
