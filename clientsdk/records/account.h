#ifndef CLIENTSDK_RECORDS_ACCOUNT_H_
#define CLIENTSDK_RECORDS_ACCOUNT_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "clientsdk/records/keyed_coding.h"
#include "clientsdk/records/raw_value.h"

// The user's account as the client sees it. Plain values; any thread.

namespace brevanto::client {

// What the account needs next.
enum class AccountAction { none, retry_login, connect_internet_and_retry_login };
template <>
struct RawValues<AccountAction> {
  using Case = RawCase<AccountAction, std::string_view>;
  static constexpr std::array<Case, 3> kCases{{
      {AccountAction::none, "none"},
      {AccountAction::retry_login, "retry_login"},
      {AccountAction::connect_internet_and_retry_login, "connect_internet_and_retry_login"},
  }};
};
// Keyed form: the raw value text. Decoding folds case and gives `none` for a word without a
// case; only a value that is not text fails.
Json::Value encodeKeyed(AccountAction action);
bool decodeKeyed(const Json::Value& value, AccountAction* action, DecodingError* error = nullptr);

// The user's account and usage; bytes in bytes, minutes in minutes, dates as the engine sent
// them.
struct AccountingData {
  std::string email;
  bool isAutoAccount = false;
  int64_t bytesAvailable = 0;
  int64_t bytesUsed = 0;
  bool isTeam = false;
  int64_t minutesAvail = 0;
  int64_t minutesUsed = 0;
  int64_t payTier = 0;
  bool isPaying = false;
  std::string periodEndDate;
  std::string subscriptionEndDate;
  int64_t userId = 0;
  AccountAction action = AccountAction::none;

  bool operator==(const AccountingData&) const = default;
};
// Keyed form: an object keyed by the field names (not the event's keys); every key is needed.
Json::Value encodeKeyed(const AccountingData& data);
bool decodeKeyed(const Json::Value& value, AccountingData* data, DecodingError* error = nullptr);

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_ACCOUNT_H_
