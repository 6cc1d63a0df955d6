#ifndef CLIENTSDK_RECORDS_STATE_H_
#define CLIENTSDK_RECORDS_STATE_H_

#include <json/value.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "clientsdk/records/keyed_coding.h"
#include "clientsdk/records/raw_value.h"

// The engine's state, its version, its error codes and device sign-in codes as the client
// sees them. Plain values;
// any thread.

namespace brevanto::client {

// The engine's user state codes 0 to 7, and 8 for a state not reported yet (the command
// handler's starting value). Comparisons and hashing follow the raw value.
enum class State : int64_t {
  loggedOut = 0,
  loggingIn = 1,
  loggedIn = 2,
  autoConnecting = 3,
  connecting = 4,
  disconnecting = 5,
  connected = 6,
  overlimit = 7,
  unknown = 8,
};
template <>
struct RawValues<State> {
  static constexpr auto kCases =
      integerCases(State::loggedOut, State::loggingIn, State::loggedIn, State::autoConnecting, State::connecting,
                   State::disconnecting, State::connected, State::overlimit, State::unknown);
};

// The engine's version; ordered by maj, then min, bug and build, as signed numbers.
struct Version {
  int64_t maj = 0;
  int64_t min = 0;
  int64_t bug = 0;
  int64_t build = 0;

  auto operator<=>(const Version&) const = default;
};
// Keyed form: {"maj", "min", "bug", "build"}, all four whole numbers and all needed.
Json::Value encodeKeyed(const Version& version);
bool decodeKeyed(const Json::Value& value, Version* version, DecodingError* error = nullptr);

// Result codes: the engine's sign-in error codes (8 and 9 have no case), and `none` for no
// code known.
enum class BrevantoErrorType : int64_t {
  none = -1,
  ok = 0,
  network = 1,
  server = 2,
  credential = 3,
  directory = 4,
  account = 5,
  ratelimited = 6,
  token_expired = 7,
  device_limit = 10,
  lock_team = 11,
  lock_account = 12,
  invalid_argument = 13,
};
template <>
struct RawValues<BrevantoErrorType> {
  static constexpr auto kCases = integerCases(
      BrevantoErrorType::none, BrevantoErrorType::ok, BrevantoErrorType::network, BrevantoErrorType::server,
      BrevantoErrorType::credential, BrevantoErrorType::directory, BrevantoErrorType::account,
      BrevantoErrorType::ratelimited, BrevantoErrorType::token_expired, BrevantoErrorType::device_limit,
      BrevantoErrorType::lock_team, BrevantoErrorType::lock_account, BrevantoErrorType::invalid_argument);
};

struct ErrorType {
  std::optional<BrevantoErrorType> errorType;
  std::optional<std::string> message;

  bool operator==(const ErrorType&) const = default;
};

// A device sign-in code and the address to enter it at.
struct ActivationCode {
  std::string code;
  std::string url;
  ErrorType error;

  // Never fails: absent or mistyped members give empty texts and an error without code or
  // message.
  static ActivationCode fromJson(const Json::Value& json);

  bool operator==(const ActivationCode&) const = default;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_STATE_H_
