/*
 * Turns a constant row and typed arguments into a JSON command and passes it to the handler.
 * CommandSender::send lets text() pair the arguments with the row's member names; put() drops
 * absent optionals and wire() encodes the rest. A row without a slot goes through the handler's
 * sendCommand, while a row with one fills the slot and sends within a single main-loop job;
 * sendThen adds the follow-up commands last. The wire() overloads must stand above CommandSender,
 * because its put() names them with a qualifier and so sees only those declared before it.
 */
#ifndef CLIENTSDK_CONNECTION_COMMAND_TABLE_H_
#define CLIENTSDK_CONNECTION_COMMAND_TABLE_H_

// The commands that BrevantoHandler's senders write, one row per command form, and the
// routine that turns a row and a sender's arguments into command texts. Internal to the
// sender files.
//
// A row names the command, its form, its payload members in the order of the sender's
// arguments, the completion slot with the moment it is filled, and the commands that follow
// it. The encoding of each member follows from the C++ type of its argument (see wire()); an
// absent std::optional argument leaves its member out.

#include <json/value.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/records/enumerations.h"
#include "clientsdk/records/network_sharing.h"
#include "clientsdk/records/ports_and_ranges.h"
#include "clientsdk/records/service_settings.h"
#include "clientsdk/records/traffic_filters.h"

namespace brevanto::client {
namespace commands {

// [name] or [name, {members}] (an object even without members).
enum class Form { bare, object };
// Through commandJSON, or serialised by the sender itself; the two differ only in the log
// line of a payload that cannot be written.
enum class Route { commandJSON, own };
// Orders the slot's store against the send inside the job that CommandSender::send hands to the
// main loop. With beforeSend the completion is stored even when no text was produced, so the slot
// can then hold one for a command that did not go out.
enum class SlotTiming {
  beforeSend,
  // Only when a text was produced, so a refused payload leaves the slot as it was.
  afterSendWhenWritten,
  // Stores without a text as well. It differs from beforeSend only in coming after the call to the
  // socket's sendCommand.
  afterSendAlways,
};

// The default SlotKind. The two send overloads are told apart by this type: a row with a slot does
// not compile without a completion, and a completion passed to a row without one is counted as a
// payload argument and fails the count check.
struct NoSlot {};
template <class Arg>
struct Slot {
  // A pointer to member, so that the constant table can name a slot without having a handler; send
  // binds it to the live handler with `.*`.
  CompletionSlot<Arg> BrevantoHandler::*slot;
  SlotTiming timing;
};

// N is the number of payload members and has to match the names listed: std::array accepts fewer
// initialisers and would leave the rest as empty names. The rows use designated initialisers,
// which must follow the order of the fields below, so moving a field breaks them. The text fields
// are views, so what they point to has to outlive the row, as string literals do.
template <size_t N, class SlotKind = NoSlot>
struct Row {
  std::string_view command;
  Form form = Form::object;
  std::array<std::string_view, N> members{};
  Route route = Route::commandJSON;
  SlotKind slot{};
  // Each sent as [name, {}] right after the command, also when the command was refused.
  std::array<std::string_view, 2> then{};
  // Whether the base analytics record goes out first.
  bool analyticsFirst = false;
  // Own route: the start of the log line of a refused payload; empty gives
  // "Could not serialize " and the command name.
  std::string_view failure{};
};

// ---- Member encodings.
inline Json::Value wire(bool value) { return value; }
// Senders must pass a real std::string. A string literal would pick the bool overload, since
// pointer to bool is a built-in conversion and beats the one to std::string, and the member would
// go out as true.
inline Json::Value wire(const std::string& value) { return value; }
// A plain int matches none of the number overloads exactly and is ambiguous between them, so it
// does not compile. Senders have to choose the width and sign themselves, for example int64_t{5}.
inline Json::Value wire(int64_t value) { return Json::Int64(value); }
// Kept apart from the signed form so that values above 9223372036854775807 do not turn negative.
inline Json::Value wire(uint64_t value) { return Json::UInt64(value); }
inline Json::Value wire(uint32_t value) { return Json::UInt(value); }
inline Json::Value wire(double value) { return value; }
// Lets a sender build a nested value itself; it is placed under the member name unchanged.
inline Json::Value wire(const Json::Value& value) { return value; }
inline Json::Value wire(const IPRange& range) { return range.toString(); }
inline Json::Value wire(const NetworkSharing::PeerUuid& peer) { return peer.uuid; }
inline Json::Value wire(const NetworkSharing::ConnectCode& code) { return code.code; }
inline Json::Value wire(const LocalProxyDomainWatchListItem& item) { return encodeKeyed(item); }
Json::Value wire(const Subnet& subnet);
Json::Value wire(const ForwardedPort& port);
Json::Value wire(const DaemonLogSettings& settings);
inline Json::Value wire(const FirewallPort& port) { return portObject(port); }
inline Json::Value wire(const StreamingPort& port) { return portObject(port); }
inline Json::Value wire(const LocalProxyPort& port) { return portObject(port); }
inline Json::Value wire(const ProtocolPortPair& port) { return portObject(port); }
// An enumeration: its raw value, text or whole number.
template <class Enum>
  requires std::is_enum_v<Enum>
Json::Value wire(Enum value) {
  const auto raw = rawValue(value);
  // The type that rawValue returns decides at compile time, so an enumeration with whole-number
  // raw values goes out as a JSON number and one with text values as a JSON string. An enumeration
  // without a rawValue overload does not compile.
  if constexpr (std::is_integral_v<decltype(raw)>) {
    return Json::Int64(raw);
  } else {
    return std::string(raw);
  }
}
template <class T>
Json::Value wire(const std::vector<T>& list) {
  // Created as an array so that an empty list is sent as [] and not as null. Elements go through
  // wire() again, so a vector of strings "a" and "b" gives ["a","b"] and a vector of Subnet gives
  // an array of objects.
  Json::Value array(Json::arrayValue);
  for (const T& element : list) array.append(wire(element));
  return array;
}

}  // namespace commands

// Writes the rows' commands for BrevantoHandler. Any thread; the commands of one thread
// reach the socket in the order of the calls.
class CommandSender {
 public:
  // Arg cannot be deduced through this nested type, so send takes it from the row's slot alone.
  // That lets a sender pass a lambda, which is converted to the completion type.
  template <class Arg>
  using Completion = typename CompletionSlot<Arg>::Completion;

  // The row's command text for `args`, or nothing after the row's log line. `detail` is
  // appended to an own-route failure line after " for ".
  template <size_t N, class SlotKind, class... Args>
  static std::optional<std::string> text(const commands::Row<N, SlotKind>& row, std::string_view detail,
                                         const Args&... args) {
    // Without this check the index below would run past `members` for surplus arguments, or leave
    // names unused for missing ones. It checks the count only, not that the arguments come in the
    // right order.
    static_assert(N == sizeof...(Args), "one argument per payload member");
    // Stays empty for the bare form, which is how [name] is told from [name, {}]. A bare row must
    // therefore have no members: its arguments would be accepted and then left out of the text.
    std::optional<Json::Value> payload;
    if (row.form == commands::Form::object) {
      payload = Json::Value(Json::objectValue);
      // The fold over the comma operator runs from left to right, so the first argument meets the
      // first name. The index advances before put() looks at the value, so an absent optional uses
      // up its own name and the arguments after it keep theirs.
      size_t index = 0;
      (put(*payload, row.members[index++], args), ...);
    }
    std::string command(row.command);
    // `detail` and the row's `failure` have no effect on this route, because commandJSON is not
    // given them.
    if (row.route == commands::Route::commandJSON) return BrevantoHandler::commandJSON(command, payload);
    // For kSetTcpCca with the detail "x" the line starts "Could not serialize set_tcp_cca for x";
    // for kStatSubscribe without a detail it starts "Cannot serialize data".
    std::string failure = row.failure.empty() ? "Could not serialize " + command : std::string(row.failure);
    if (!detail.empty()) failure += " for " + std::string(detail);
    return BrevantoHandler::commandText(command, payload, failure);
  }

  // Sends the row's command for `args`; true when its text was produced.
  template <size_t N, class... Args>
  static bool send(BrevantoHandler& handler, const commands::Row<N>& row, const Args&... args) {
    if (row.analyticsFirst) handler.createULPData(std::nullopt);
    const std::optional<std::string> command = text(row, {}, args...);
    if (command) handler.sendCommand(command);
    sendThen(handler, row);
    // True does not mean delivered: BrevantoSocket drops a text while it is not connected.
    return command.has_value();
  }

  // The same for a row with a completion slot, which takes `completion` as the row says. The
  // slot is filled and the text handed to the socket in one main-loop job, so that from any
  // thread the completion is in place before the command is written.
  template <size_t N, class Arg, class... Args>
  static bool send(BrevantoHandler& handler, const commands::Row<N, commands::Slot<Arg>>& row,
                   Completion<Arg> completion, const Args&... args) {
    if (row.analyticsFirst) handler.createULPData(std::nullopt);
    // Built on the caller's thread, before the job is handed over. The job holds the finished text
    // and not the arguments, so these need not outlive the call.
    const std::optional<std::string> command = text(row, {}, args...);
    // Captures by value, because the job may run after this function has returned. The slot's
    // store happens on the main loop whichever thread called.
    handler.onLoop([slot = row.slot, command, completion = std::move(completion)](BrevantoHandler& on_loop) {
      if (slot.timing == commands::SlotTiming::beforeSend) (on_loop.*slot.slot).store(completion);
      if (command) on_loop.socket_->sendCommand(*command);
      if (slot.timing == commands::SlotTiming::afterSendAlways ||
          (slot.timing == commands::SlotTiming::afterSendWhenWritten && command)) {
        (on_loop.*slot.slot).store(completion);
      }
    });
    // Comes after the job has been handed over, so that the follow-up commands keep their place
    // behind the row's own command.
    sendThen(handler, row);
    return command.has_value();
  }

 private:
  template <class T>
  static void put(Json::Value& payload, std::string_view member, const T& value) {
    // The view is copied into a std::string because a string_view need not end in a null
    // character. Assigning to a name that is already present replaces its value, so names within a
    // row have to differ.
    payload[std::string(member)] = commands::wire(value);
  }
  template <class T>
  static void put(Json::Value& payload, std::string_view member, const std::optional<T>& value) {
    // The test is for presence, not for the value: an optional that holds false or 0 is still
    // written, and only an empty one leaves the member out. This overload is the more specialised
    // one, so optionals do not reach the general put().
    if (value) put(payload, member, *value);
  }

  template <size_t N, class SlotKind>
  static void sendThen(BrevantoHandler& handler, const commands::Row<N, SlotKind>& row) {
    for (std::string_view next : row.then) {
      // Unused places in `then` are empty views and are skipped. The follow-ups fill no completion
      // slot, even where another row with the same command has one.
      if (!next.empty()) handler.sendCommand(BrevantoHandler::commandJSON(std::string(next), Json::Value(Json::objectValue)));
    }
  }
};

// ---- The table.
namespace commands {

using JsonSlot = Slot<Json::Value>;
constexpr SlotTiming kBefore = SlotTiming::beforeSend;
constexpr SlotTiming kAfterWhenWritten = SlotTiming::afterSendWhenWritten;
constexpr SlotTiming kAfterAlways = SlotTiming::afterSendAlways;
// Used both as the command of kGetState and as a follow-up in `then`, which keeps the two
// spellings the same.
constexpr std::string_view kRequestCurrentState = "request_current_state";

// Connection and account.
constexpr Row<1, JsonSlot> kConnectAutoWithCompletion{
    .command = "server_auto_connect", .members = {"server"},
    .slot = {&BrevantoHandler::serverCompletionHandler, kBefore}};
// This row, the one above and the one below produce the same command with the same member. They
// differ only in the completion slot and in the log line of a refused payload.
constexpr Row<1> kConnectAuto{.command = "server_auto_connect", .members = {"server"}};
constexpr Row<1> kConnectByServerExact{.command = "server_auto_connect", .members = {"server"}, .route = Route::own};
// Member names are sent exactly as spelled, and the styles are mixed even within this row, so they
// must not be brought into one style.
constexpr Row<2> kSetConnectMethod{.command = "set_server_connectbest",
                                   .members = {"connect_to_best_method", "countryCode"},
                                   .route = Route::own};
// Two texts go out: ["server_disconnect", {}] and then ["request_current_state", {}], so a state
// request follows the disconnect. This also happens in the next row, which adds the reason as a
// member.
constexpr Row<0> kDisconnect{.command = "server_disconnect", .then = {kRequestCurrentState}};
constexpr Row<1> kDisconnectWithReason{
    .command = "server_disconnect", .members = {"extendedDisconnectReason"}, .then = {kRequestCurrentState}};
constexpr Row<0, JsonSlot> kGetState{.command = kRequestCurrentState,
                                     .slot = {&BrevantoHandler::pendingCompletionHandler, kBefore}};
// The login rows with a completion all use loginCompletionHandler, so logins started close
// together compete for one slot.
constexpr Row<2, JsonSlot> kLogin{.command = "login", .members = {"username", "password"},
                                  .slot = {&BrevantoHandler::loginCompletionHandler, kBefore},
                                  .analyticsFirst = true};
// The order matters: the analytics record, then allow_auto_account, then login_auto from `then`,
// so the permission precedes the login that needs it.
constexpr Row<0> kLoginAutoAccount{.command = "allow_auto_account", .then = {"login_auto"}, .analyticsFirst = true};
// The slot is filled before allow_auto_account is sent and so is also in place when login_auto
// follows.
constexpr Row<0, JsonSlot> kLoginAutoAccountWithCompletion{
    .command = "allow_auto_account", .slot = {&BrevantoHandler::loginCompletionHandler, kBefore},
    .then = {"login_auto"}, .analyticsFirst = true};
constexpr Row<1, JsonSlot> kLoginOAuth{.command = "login_oauth", .members = {"oauth"},
                                       .slot = {&BrevantoHandler::loginCompletionHandler, kBefore},
                                       .analyticsFirst = true};
constexpr Row<0> kLoginLocalOnly{
    .command = "login_local_only", .form = Form::bare, .route = Route::own, .analyticsFirst = true};
// Carries the same member as kLoginOAuth, but fills no login slot and sends no analytics record.
constexpr Row<1> kRefreshOAuthToken{.command = "update_oauth", .members = {"oauth"}, .route = Route::own};
// Filled only when a text exists, so a completion already waiting in the slot is not replaced by a
// request that failed to form.
constexpr Row<0, Slot<ActivationCode>> kGetActivationCode{
    .command = "request_activation_code", .form = Form::bare, .route = Route::own,
    .slot = {&BrevantoHandler::activationCodeCompletionHandler, kAfterWhenWritten}};
constexpr Row<1> kSetAppName{.command = "set_app_name", .members = {"name"}};
constexpr Row<1> kSetBaseAnalytics{.command = "set_base_analytics", .members = {"json"}};

// Tunnel behaviour.
constexpr Row<1> kSetMode{.command = "set_connection_algorithm", .members = {"algorithm"}};
constexpr Row<1> kSetConnectionTransportMode{.command = "set_connection_transport", .members = {"transport_mode"}};
constexpr Row<1> kSetTcpCca{.command = "set_tcp_cca", .members = {"tcp_cca"}, .route = Route::own};
// kSetConnectionEncryption further down sends this same command with a guid besides `enable`. The
// guid is the only thing that sets the two texts apart.
constexpr Row<1> kSetTunnelEncrypted{.command = "set_encryption_enabled", .members = {"enable"}};
constexpr Row<1> kSetChaChaEncrypted{.command = "set_allow_chacha_encryption", .members = {"enable"}};
constexpr Row<1> kSetJumboPackets{.command = "set_dev_jumbo_packets", .members = {"enable"}};
constexpr Row<1> kSetHeaderCompression{.command = "set_header_compression", .members = {"enable"}};
constexpr Row<1> kSetOverflowThreshold{.command = "set_overflow_threshold", .members = {"speed"}};
constexpr Row<1> kSetPriorityOverflowThreshold{.command = "set_priority_overflow_threshold", .members = {"speed"}};
constexpr Row<1> kSetMaximumConnectRetry{.command = "set_maximum_connect_retry", .members = {"value"},
                                         .route = Route::own};
constexpr Row<1> kSetMaximumTransportRetry{.command = "set_maximum_transport_retry", .members = {"value"},
                                           .route = Route::own};
constexpr Row<1> kSetUlpReportIntervalSeconds{.command = "set_ulp_report_interval_seconds",
                                              .members = {"interval"}, .route = Route::own};
constexpr Row<1> kSetReportingEncryptionKey{.command = "set_reporting_key", .members = {"key128"}};
constexpr Row<1> kSetAdvancedIspStats{.command = "set_advanced_isp_stats", .members = {"enable"}, .route = Route::own};

// Privacy and addressing.
constexpr Row<1> kSetIpLeak{
    .command = "set_privacy_ipleak", .members = {"ipleak"}, .route = Route::own, .then = {kRequestCurrentState}};
constexpr Row<1> kSetRequestToDisableDoH{.command = "set_request_to_disable_doh",
                                         .members = {"request_to_disable_doh"},
                                         .route = Route::own,
                                         .then = {kRequestCurrentState}};
constexpr Row<1> kSetDoNotStoreCredentials{.command = "set_do_not_store_credentials",
                                           .members = {"do_not_store_credentials"}, .route = Route::own};
// For this and the other list rows, an empty std::vector is still sent, as []. Leaving the member
// out takes an absent std::optional.
constexpr Row<1> kSetDNSServers{.command = "set_dns_servers", .members = {"dns_addresses"}};
constexpr Row<1> kSetExcludedIPRanges{.command = "set_custom_exclude_ip_ranges", .members = {"exclude_ranges"}};
constexpr Row<1> kSetDownstreamSubnets{.command = "set_downstream_subnets", .members = {"downstream_subnets"},
                                       .route = Route::own};

// Streaming and firewall lists.
constexpr Row<1> kSetStreamingDomains{.command = "set_streaming_domains", .members = {"domains"}, .route = Route::own};
constexpr Row<1> kSetStreamingIPv4{.command = "set_streaming_ipv4", .members = {"ipv4"}, .route = Route::own};
constexpr Row<1> kSetStreamingIPv6{.command = "set_streaming_ipv6", .members = {"ipv6"}, .route = Route::own};
constexpr Row<1> kSetStreamingPorts{.command = "set_streaming_ports", .members = {"ports"}, .route = Route::own};
constexpr Row<0> kRefreshStreamingSettings{
    .command = "request_streaming_settings", .form = Form::bare, .route = Route::own};
// The firewall rows go through commandJSON and the streaming rows above take their own route, so
// their refused payloads are logged in different words.
constexpr Row<1> kSetFirewallMode{.command = "set_firewall_mode", .members = {"mode"}};
constexpr Row<1> kSetFirewallDomains{.command = "set_firewall_domains", .members = {"domains"}};
constexpr Row<1> kSetFirewallIPv4{.command = "set_firewall_ipv4", .members = {"ipv4"}};
constexpr Row<1> kSetFirewallIPv6{.command = "set_firewall_ipv6", .members = {"ipv6"}};
constexpr Row<1> kSetFirewallPorts{.command = "set_firewall_ports", .members = {"ports"}};

// Local proxy and residential proxy.
constexpr Row<1> kSetLocalProxyGlobalDomainWatchlistEnable{
    .command = "set_localproxy_bypass", .members = {"watchlistEnabled"}, .route = Route::own};
constexpr Row<0> kResetLocalProxyDomainWatchlist{
    .command = "set_localproxy_reset_bypass", .form = Form::bare, .route = Route::own};
constexpr Row<0> kRefreshLocalProxy{.command = "request_localproxy_settings", .form = Form::bare, .route = Route::own};
constexpr Row<1> kSetLocalProxyEnabled{.command = "set_localproxy_enabled", .members = {"enabled"},
                                       .route = Route::own};
constexpr Row<1> kSetLocalProxyMatchMode{.command = "set_localproxy_matchmode", .members = {"matchMode"},
                                         .route = Route::own};
constexpr Row<1> kSetLocalProxyDomains{.command = "set_localproxy_domains", .members = {"domains"},
                                       .route = Route::own};
constexpr Row<1> kSetLocalProxyIPv4{.command = "set_localproxy_ipv4", .members = {"ipv4"}, .route = Route::own};
constexpr Row<1> kSetLocalProxyPorts{.command = "set_localproxy_ports", .members = {"ports"}};
constexpr Row<2> kSetLocalProxyDomainWatchlistEnable{.command = "set_localproxy_domainwatchlist_enable",
                                                     .members = {"title", "enabled"}, .route = Route::own};
constexpr Row<1> kSetLocalProxyWatchList{.command = "set_localproxy_domainwatchlist", .members = {"domain_watchlist"},
                                         .route = Route::own};
constexpr Row<1> kSetResidentialProxyEnabled{.command = "set_residential_proxy_enabled", .members = {"enable"},
                                             .route = Route::own};

// Vendor settings and feature flags.
constexpr Row<2> kSetVendorLocalSettings{
    .command = "set_vendor_local_settings", .members = {"settings", "merge"}, .route = Route::own};
// Sent with an empty object and with the slot filled first, unlike the remote request below, which
// is sent bare and touches its slot only when a text was produced.
constexpr Row<0, JsonSlot> kRefreshVendorLocalSettings{
    .command = "request_vendor_local_settings",
    .slot = {&BrevantoHandler::vendorLocalSettingsCompletionHandler, kBefore}};
constexpr Row<0, JsonSlot> kRefreshVendorRemoteSettings{
    .command = "request_vendor_remote_settings", .form = Form::bare, .route = Route::own,
    .slot = {&BrevantoHandler::vendorRemoteSettingsCompletionHandler, kAfterWhenWritten}};
constexpr Row<0> kRefreshFeatureFlags{.command = "request_feature_flags", .form = Form::bare, .route = Route::own};

// Adapters and data limits.
constexpr Row<0, JsonSlot> kRefreshConnections{
    .command = "request_networks", .form = Form::bare,
    .slot = {&BrevantoHandler::adapterCompletionHandler, kBefore}};
constexpr Row<2> kSetConnectionPriorities{.command = "set_network_priority", .members = {"network", "priority"}};
constexpr Row<1> kEnableAutomaticConnectionPriority{.command = "set_enable_automatic_connection_priority",
                                                    .members = {"enable_automatic_priority"}, .route = Route::own};
// The two rates are easy to swap: if both have the same type, the wrong order still compiles and
// still passes the argument count. The download rate comes before the upload rate.
constexpr Row<3> kSetConnectionRateLimit{.command = "set_network_ratelimit",
                                         .members = {"network", "downloadBps", "uploadBps"}};
constexpr Row<2> kSetAdapterDailyDataLimit{.command = "set_network_daily_limit", .members = {"network", "max"}};
// The command name does not mention the month. What separates it from the daily limit is the
// missing "daily" in the name and the extra resetDay member.
constexpr Row<3> kSetAdapterMonthlyDataLimit{.command = "set_network_limit", .members = {"network", "max", "resetDay"}};
constexpr Row<2> kAddAdapterDailyDataLimitBoost{.command = "add_net_daily_limit_boost", .members = {"network", "value"}};
constexpr Row<2> kSetAdapterOverlimitRatelimit{.command = "set_network_overlimit_rate", .members = {"network", "bps"}};
constexpr Row<2> kSetConnectionEncryption{.command = "set_encryption_enabled", .members = {"guid", "enable"}};
// Some adapter rows call their first member guid and others network. The name belongs to the
// command, so copying a row for a new command means checking it.
constexpr Row<1> kHandleNewAdapter{.command = "handle_newadapter", .members = {"guid"}};
constexpr Row<1> kResetAdapterUsage{.command = "reset_network_usage", .members = {"guid"}};
constexpr Row<1> kRemoveAdapter{.command = "remove_adapter", .members = {"guid"}};
constexpr Row<1> kGetIspActions{.command = "get_isp_actions", .members = {"guid"}, .route = Route::own};
constexpr Row<3> kPerformIspAction{
    .command = "perform_isp_action", .members = {"guid", "action_id", "value"}, .route = Route::own};
constexpr Row<1> kHandleAdapterOverlimit{.command = "handle_overlimit", .members = {"guid"}};

// Directory.
constexpr Row<1, JsonSlot> kUpdateDirectory{.command = "request_directory", .members = {"ignore_cache"},
                                            .slot = {&BrevantoHandler::directoryCompletionHandler, kBefore}};
constexpr Row<1> kSetDirectoryURL{.command = "set_directory_domain", .members = {"domain"}};
// Shares its command and member with kSetDirectoryURL, but also fills the directory slot.
// kAfterAlways stores the completion even if the payload was refused, so the slot is then filled
// without a request on its way.
constexpr Row<1, JsonSlot> kSetDirectoryDomain{
    .command = "set_directory_domain", .members = {"domain"},
    .slot = {&BrevantoHandler::directoryCompletionHandler, kAfterAlways}};
// A reset is the same command with an empty object, ["set_directory_domain", {}]. An empty string
// as the domain would be a different message, since the member would then be present.
constexpr Row<0, JsonSlot> kResetDirectoryDomain{
    .command = "set_directory_domain", .slot = {&BrevantoHandler::directoryCompletionHandler, kAfterAlways}};
constexpr Row<1> kSetDirectoryGatewayURI{.command = "set_directory_gateway_uri", .members = {"url"},
                                         .route = Route::own};
// The reset follows the same pattern as for the domain: the object form without members, not the
// bare form.
constexpr Row<0> kResetDirectoryURI{.command = "set_directory_gateway_uri", .route = Route::own};

// Statistics.
constexpr Row<2> kStatSubscribe{.command = "stat_subscribe", .members = {"enable", "periods"}, .route = Route::own,
                                .failure = "Cannot serialize data"};
// Unsubscribing uses the subscribe command with `enable` alone. The row does not fix the value, so
// the sender has to pass false.
constexpr Row<1> kStatUnsubscribe{.command = "stat_subscribe", .members = {"enable"}};
constexpr Row<0> kRequestStreamingStats{.command = "request_streaming_stats"};
constexpr Row<1, JsonSlot> kRefreshHistoricalConnectionStatsWithCompletion{
    .command = "request_historic_connection_stats", .members = {"dataSince"},
    .slot = {&BrevantoHandler::statCompletionHandler, kBefore}};
// For callers without a completion: statCompletionHandler keeps what it held, and the text is the
// same as that of the row above.
constexpr Row<1> kRefreshHistoricalConnectionStats{.command = "request_historic_connection_stats",
                                                   .members = {"dataSince"}};

// Tests, logs and signals.
constexpr Row<1> kStartSpeedTest{.command = "speedtest", .members = {"guid"}, .route = Route::own};
constexpr Row<1> kStartStreamTest{.command = "streamtest", .members = {"guid"}, .route = Route::own};
// The slot's type is bool here and not a JSON value, so the sender has to hand over a
// Completion<bool>.
constexpr Row<0, Slot<bool>> kGenerateLogs{.command = "generate_logs", .form = Form::bare, .route = Route::own,
                                           .slot = {&BrevantoHandler::logsCompletionHandler, kAfterWhenWritten}};
constexpr Row<0> kRefreshLogSettings{.command = "request_log_settings", .form = Form::bare, .route = Route::own};
// A DaemonLogSettings argument becomes an object of its own under `daemon`, so the payload has two
// levels: {"daemon": {"file_size": ..., "log_level": ...}}.
constexpr Row<1> kSetDaemonLogSettings{.command = "set_daemon_log_settings", .members = {"daemon"},
                                       .route = Route::own};
constexpr Row<0> kRefreshLastDisconnectEvent{
    .command = "request_disconnect_reason", .form = Form::bare, .route = Route::own};
constexpr Row<0> kRefreshNetworkSharingSettings{
    .command = "request_networksharing_settings", .form = Form::bare, .route = Route::own};
constexpr Row<1> kSendFeedback{.command = "send_feedback", .members = {"feedback"}, .route = Route::own};
constexpr Row<1> kSignalPowerStateChange{.command = "signal_power_state", .members = {"pluggedIn"},
                                         .route = Route::own};

// Captive portal, switches, language and other requests.
constexpr Row<1> kSetOnDemand{.command = "set_privacy_ondemand", .members = {"ondemand"}, .route = Route::own};
constexpr Row<2> kSetCaptivePortalEnable{.command = "set_cplogin_enable", .members = {"enable", "network"},
                                         .route = Route::own};
constexpr Row<0> kRefreshCaptivePortal{.command = "check_captive_networks", .form = Form::bare, .route = Route::own};
constexpr Row<1> kSetStartupConnect{.command = "set_startup_connect", .members = {"connect"}, .route = Route::own};
constexpr Row<1> kSetLanguage{.command = "set_language", .members = {"language"}, .route = Route::own};
constexpr Row<0> kRequestSpeedTestResults{
    .command = "request_speedtest_results", .form = Form::bare, .route = Route::own};
constexpr Row<1> kSetVendorUserData{.command = "set_vendor_user_data", .members = {"vendorUserData"},
                                    .route = Route::own};
constexpr Row<0> kRequestServerSettings{.command = "request_server_settings", .form = Form::bare, .route = Route::own};
// A vector of ForwardedPort becomes an array of objects, each with a protocol and a port member.
// The whole list is one argument, so an empty vector sends [].
constexpr Row<1> kSetForwardPorts{.command = "set_connection_forward_ports", .members = {"forward_ports"}};
constexpr Row<0> kEraseAllLogFiles{.command = "erase_all_log_files", .form = Form::bare, .route = Route::own};
constexpr Row<3> kSendLogReport{.command = "send_log_report", .members = {"email", "message", "filename"},
                                .route = Route::own};
// Sends three commands in a fixed order and uses both places in `then`; a fourth would need a
// larger array in Row. request_networks goes out with an empty object here, while
// kRefreshConnections sends it bare and fills adapterCompletionHandler.
constexpr Row<0> kRefreshAll{.command = "request_accounting_data",
                             .then = {"request_connection_settings", "request_networks"}};

// Network sharing.
constexpr Row<1> kSetNetworkShareClientEnable{.command = "set_networksharing_client_enabled",
                                              .members = {"client_enabled"}, .route = Route::own};
constexpr Row<1> kSetNetworkShareHostEnable{.command = "set_networksharing_host_enabled", .members = {"host_enabled"},
                                            .route = Route::own};
constexpr Row<1> kSetNetworkSharingHostTunnelRateLimit{.command = "set_networksharing_host_tunnel_rate_limit",
                                                       .members = {"host_tunnel_rate_limit"}, .route = Route::own};
constexpr Row<1> kSetNetworkSharingAutoPairBehavior{.command = "set_networksharing_auto_pair_behavior",
                                                    .members = {"auto_pair_behavior"}, .route = Route::own};
constexpr Row<1> kSetNetworkSharingDisplayName{.command = "set_networksharing_display_name",
                                               .members = {"display_name"}, .route = Route::own};
constexpr Row<1> kSetNetworkSharingPairRequestBehavior{.command = "set_networksharing_ffvc_zthjtkj_behavior",
                                                       .members = {"ffvc_zthjtkj_behavior"}, .route = Route::own};
// A ConnectCode argument is reduced to its code text by wire(), so no wrapping object appears in
// the payload.
constexpr Row<1> kConnectToNetworkShareViaConnectCode{.command = "connect_to_networkshare_connectcode",
                                                      .members = {"connect_code"}, .route = Route::own};
// For the rows with a uuid member, a PeerUuid argument is likewise sent as the plain uuid text.
constexpr Row<1> kReconnectToNetworkShare{.command = "reconnect_to_networkshare", .members = {"uuid"},
                                          .route = Route::own};
constexpr Row<1> kRequestNetworkSharingPair{.command = "request_networksharing_pair", .members = {"uuid"},
                                            .route = Route::own};
constexpr Row<2> kAllowNetworkSharingPair{.command = "allow_networksharing_pair", .members = {"uuid", "allow"},
                                          .route = Route::own};
constexpr Row<1> kUnpairNetworkSharingPeer{.command = "unpair_networksharing_peer", .members = {"uuid"},
                                           .route = Route::own};
// This row and the next two have identical payloads. What `allow` switches is decided by the
// command name alone, so a mix-up of rows would still produce a well-formed text.
constexpr Row<2> kSetNetworkSharingPeerAutoReconnect{.command = "set_networksharing_peer_auto_reconnect",
                                                     .members = {"uuid", "allow"}, .route = Route::own};
constexpr Row<2> kSetNetworkSharingPeerAllowAsHost{.command = "set_networksharing_peer_allow_as_host",
                                                   .members = {"uuid", "allow"}, .route = Route::own};
constexpr Row<2> kSetNetworkSharingPeerAllowAsClient{.command = "set_networksharing_peer_allow_as_client",
                                                     .members = {"uuid", "allow"}, .route = Route::own};
constexpr Row<2> kReportNetworkShare{.command = "report_network_share", .members = {"p", "a"}, .route = Route::own};

// Traffic rules and fixed delay.
constexpr Row<0> kRefreshTrafficRules{.command = "request_traffic_rules", .form = Form::bare, .route = Route::own};
// N counts members, not list elements: a vector holding twenty rules is still one argument for
// this Row<1>.
constexpr Row<1> kSetTrafficRules{.command = "set_traffic_rules", .members = {"rules"}, .route = Route::own};
constexpr Row<1> kSetFixedDelay{.command = "set_fixed_delay", .members = {"delay"}, .route = Route::own};

}  // namespace commands
}  // namespace brevanto::client

#endif  // CLIENTSDK_CONNECTION_COMMAND_TABLE_H_
