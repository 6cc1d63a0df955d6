#ifndef CLIENTSDK_RECORDS_ENUMERATIONS_H_
#define CLIENTSDK_RECORDS_ENUMERATIONS_H_

#include <json/value.h>

#include <optional>
#include <string_view>

#include "clientsdk/records/keyed_coding.h"
#include "clientsdk/records/raw_value.h"

// Modes, kinds and methods that the client exchanges with the engine. Each raw value is
// exactly what the command senders write and what the decoders compare incoming values with;
// the cases are in declared order. Pure; any thread.

namespace brevanto::client {

// How the engine chooses a server to connect to.
enum class AutoConnectMethod {
  closest,
  closestPrivate,
  closestPublic,
  last,
  p2p,
  proxy,
  bysetting,
  countrycityserver,
  exact,
  ignorelast,
};
template <>
struct RawValues<AutoConnectMethod> {
  using Case = RawCase<AutoConnectMethod, std::string_view>;
  static constexpr std::array<Case, 10> kCases{{
      {AutoConnectMethod::closest, "user"},
      {AutoConnectMethod::closestPrivate, "userprivate"},
      {AutoConnectMethod::closestPublic, "userpublic"},
      {AutoConnectMethod::last, "last"},
      {AutoConnectMethod::p2p, "p2p"},
      {AutoConnectMethod::proxy, "proxy"},
      {AutoConnectMethod::bysetting, "auto"},
      {AutoConnectMethod::countrycityserver, "countrycityserver"},
      {AutoConnectMethod::exact, "exact"},
      {AutoConnectMethod::ignorelast, "ignorelast"},
  }};
};

// Kind of link; "en0" is the usual Wi-Fi interface.
enum class Connection { cellular, wifi };
template <>
struct RawValues<Connection> {
  using Case = RawCase<Connection, std::string_view>;
  static constexpr std::array<Case, 2> kCases{{{Connection::cellular, "cellular"}, {Connection::wifi, "en0"}}};
};

enum class BondingMode { redundant, speed, streaming };
template <>
struct RawValues<BondingMode> {
  using Case = RawCase<BondingMode, std::string_view>;
  static constexpr std::array<Case, 3> kCases{
      {{BondingMode::redundant, "RD"}, {BondingMode::speed, "SP"}, {BondingMode::streaming, "STR"}}};
};
// Keyed form: the raw value text; a text without a case does not decode (dataCorrupted).
Json::Value encodeKeyed(BondingMode mode);
bool decodeKeyed(const Json::Value& value, BondingMode* mode, DecodingError* error = nullptr);

// Transport of tunnel connections. `auto_` is "auto" (a reserved word here).
enum class TransportMode { tcp, udp, auto_, https, multitcp, proxy };
template <>
struct RawValues<TransportMode> {
  using Case = RawCase<TransportMode, std::string_view>;
  static constexpr std::array<Case, 6> kCases{{
      {TransportMode::tcp, "tcp"},
      {TransportMode::udp, "udp"},
      {TransportMode::auto_, "auto"},
      {TransportMode::https, "https"},
      {TransportMode::multitcp, "tcp-multi"},
      {TransportMode::proxy, "proxy"},
  }};
};

// TCP congestion-control algorithm; each raw value is the case name (`auto_` is "auto").
enum class TcpCca { auto_, system, bbr, bbr1, bbr2, bbr3, cubic, htcp, hybla, illinois, reno, vegas, westwood };
template <>
struct RawValues<TcpCca> {
  using Case = RawCase<TcpCca, std::string_view>;
  static constexpr std::array<Case, 13> kCases{{
      {TcpCca::auto_, "auto"},
      {TcpCca::system, "system"},
      {TcpCca::bbr, "bbr"},
      {TcpCca::bbr1, "bbr1"},
      {TcpCca::bbr2, "bbr2"},
      {TcpCca::bbr3, "bbr3"},
      {TcpCca::cubic, "cubic"},
      {TcpCca::htcp, "htcp"},
      {TcpCca::hybla, "hybla"},
      {TcpCca::illinois, "illinois"},
      {TcpCca::reno, "reno"},
      {TcpCca::vegas, "vegas"},
      {TcpCca::westwood, "westwood"},
  }};
};

// The engine's log level. The log-settings decoder maps the engine's lower-case words itself.
enum class LogLevel { VERBOSE, INFO, WARN, ERROR };
template <>
struct RawValues<LogLevel> {
  using Case = RawCase<LogLevel, std::string_view>;
  static constexpr std::array<Case, 4> kCases{
      {{LogLevel::VERBOSE, "VERBOSE"}, {LogLevel::INFO, "INFO"}, {LogLevel::WARN, "WARN"}, {LogLevel::ERROR, "ERROR"}}};
};

// Kind of network adapter, as the engine's adapter-type texts.
enum class NetworkType { cellular, ethernet, unknown, wifi, bluetooth, networkShareClient, networkShareHost };
template <>
struct RawValues<NetworkType> {
  using Case = RawCase<NetworkType, std::string_view>;
  static constexpr std::array<Case, 7> kCases{{
      {NetworkType::cellular, "Cellular"},
      {NetworkType::ethernet, "Ethernet"},
      {NetworkType::unknown, "unknown"},
      {NetworkType::wifi, "Wi-Fi"},
      {NetworkType::bluetooth, "Bluetooth"},
      {NetworkType::networkShareClient, "NetworkShare Client"},
      {NetworkType::networkShareHost, "NetworkShare Host"},
  }};
};

// Priority of a network adapter; the raw value is the number.
enum class ConnectionPriority : int64_t { always = 0, secondary = 1, backup = 2, never = 100, automatic = 200 };
template <>
struct RawValues<ConnectionPriority> {
  static constexpr auto kCases =
      integerCases(ConnectionPriority::always, ConnectionPriority::secondary, ConnectionPriority::backup,
                   ConnectionPriority::never, ConnectionPriority::automatic);
};
// The engine's priority text: "ALWAYS", "SECONDARY", "BACKUP", "NEVER", "AUTOMATIC".
std::string_view description(ConnectionPriority priority);

enum class FirewallMode { off, allowlist, denylist };
template <>
struct RawValues<FirewallMode> {
  using Case = RawCase<FirewallMode, std::string_view>;
  static constexpr std::array<Case, 3> kCases{
      {{FirewallMode::off, "off"}, {FirewallMode::allowlist, "allowlist"}, {FirewallMode::denylist, "denylist"}}};
};

enum class PortProtocol { tcp, udp };
template <>
struct RawValues<PortProtocol> {
  using Case = RawCase<PortProtocol, std::string_view>;
  static constexpr std::array<Case, 2> kCases{{{PortProtocol::tcp, "tcp"}, {PortProtocol::udp, "udp"}}};
};
// Case-folding conversion: "UDP" gives udp; anything but tcp or udp gives nothing.
std::optional<PortProtocol> portProtocolFromString(std::string_view text);

// How the local proxy applies its lists.
enum class ProxyMatchMode { allowlist, denylist };
template <>
struct RawValues<ProxyMatchMode> {
  using Case = RawCase<ProxyMatchMode, std::string_view>;
  static constexpr std::array<Case, 2> kCases{
      {{ProxyMatchMode::allowlist, "allowlist"}, {ProxyMatchMode::denylist, "denylist"}}};
};
// Case-folding conversion: "AllowList" gives allowlist; any other word gives nothing.
std::optional<ProxyMatchMode> proxyMatchModeFromString(std::string_view text);

// How a traffic-rule command changes the stored rules.
enum class TrafficRuleChangeMethod { update, replace, remove };
template <>
struct RawValues<TrafficRuleChangeMethod> {
  using Case = RawCase<TrafficRuleChangeMethod, std::string_view>;
  static constexpr std::array<Case, 3> kCases{{{TrafficRuleChangeMethod::update, "update"},
                                               {TrafficRuleChangeMethod::replace, "replace"},
                                               {TrafficRuleChangeMethod::remove, "remove"}}};
};

// Why a setting is locked.
enum class SettingsLockReason { TEAM, ACCOUNT };
template <>
struct RawValues<SettingsLockReason> {
  using Case = RawCase<SettingsLockReason, std::string_view>;
  static constexpr std::array<Case, 2> kCases{
      {{SettingsLockReason::TEAM, "TEAM"}, {SettingsLockReason::ACCOUNT, "ACCOUNT"}}};
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_ENUMERATIONS_H_
