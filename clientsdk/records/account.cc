#include "clientsdk/records/account.h"

#include "base/string_utils.h"
#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

// Members named alike in the accounting event and in the keyed form.
constexpr char kEmail[] = "email";
constexpr char kIsAutoAccount[] = "isAutoAccount";
constexpr char kBytesUsed[] = "bytesUsed";
constexpr char kIsTeam[] = "isTeam";
constexpr char kMinutesAvail[] = "minutesAvail";
constexpr char kMinutesUsed[] = "minutesUsed";
constexpr char kPayTier[] = "payTier";
constexpr char kIsPaying[] = "isPaying";
constexpr char kPeriodEndDate[] = "periodEndDate";
constexpr char kUserId[] = "userId";
// Keyed form only: the field names where the event's keys differ.
constexpr char kBytesAvailable[] = "bytesAvailable";
constexpr char kSubscriptionEndDate[] = "subscriptionEndDate";
constexpr char kAction[] = "action";

}  // namespace

Json::Value encodeKeyed(AccountAction action) { return Json::Value(std::string(rawValue(action))); }

bool decodeKeyed(const Json::Value& value, AccountAction* action, DecodingError* error) {
  const std::optional<std::string> text = textValue(value);
  if (!text) {
    if (error) *error = {DecodingError::Kind::typeMismatch, ""};
    return false;
  }
  // The raw values are ASCII, so folding ASCII letters decides the same as full case folding.
  *action = fromRawValue<AccountAction>(toLower(*text)).value_or(AccountAction::none);
  return true;
}

Json::Value encodeKeyed(const AccountingData& data) {
  Json::Value value(Json::objectValue);
  value[kEmail] = data.email;
  value[kIsAutoAccount] = data.isAutoAccount;
  value[kBytesAvailable] = Json::Int64(data.bytesAvailable);
  value[kBytesUsed] = Json::Int64(data.bytesUsed);
  value[kIsTeam] = data.isTeam;
  value[kMinutesAvail] = Json::Int64(data.minutesAvail);
  value[kMinutesUsed] = Json::Int64(data.minutesUsed);
  value[kPayTier] = Json::Int64(data.payTier);
  value[kIsPaying] = data.isPaying;
  value[kPeriodEndDate] = data.periodEndDate;
  value[kSubscriptionEndDate] = data.subscriptionEndDate;
  value[kUserId] = Json::Int64(data.userId);
  value[kAction] = encodeKeyed(data.action);
  return value;
}

bool decodeKeyed(const Json::Value& value, AccountingData* data, DecodingError* error) {
  KeyedDecoder decoder(value);
  AccountingData decoded;
  decoded.email = decoder.text(kEmail);
  decoded.isAutoAccount = decoder.flag(kIsAutoAccount);
  decoded.bytesAvailable = decoder.wholeNumber(kBytesAvailable);
  decoded.bytesUsed = decoder.wholeNumber(kBytesUsed);
  decoded.isTeam = decoder.flag(kIsTeam);
  decoded.minutesAvail = decoder.wholeNumber(kMinutesAvail);
  decoded.minutesUsed = decoder.wholeNumber(kMinutesUsed);
  decoded.payTier = decoder.wholeNumber(kPayTier);
  decoded.isPaying = decoder.flag(kIsPaying);
  decoded.periodEndDate = decoder.text(kPeriodEndDate);
  decoded.subscriptionEndDate = decoder.text(kSubscriptionEndDate);
  decoded.userId = decoder.wholeNumber(kUserId);
  if (const Json::Value* action = decoder.value(kAction); action && !decodeKeyed(*action, &decoded.action)) {
    decoder.fail(DecodingError::Kind::typeMismatch, kAction);
  }
  if (!decoder.finish(error)) return false;
  *data = std::move(decoded);
  return true;
}

AccountingData WebsocketMessageHandler::parseAccountingData(const Json::Value& message) const {
  AccountingData data;
  data.isAutoAccount = readFlag(message, kIsAutoAccount).value_or(data.isAutoAccount);
  data.email = readText(message, kEmail).value_or(data.email);
  data.bytesAvailable = readWholeNumber(message, "bytesAvail").value_or(data.bytesAvailable);
  data.bytesUsed = readWholeNumber(message, kBytesUsed).value_or(data.bytesUsed);
  data.isTeam = readFlag(message, kIsTeam).value_or(data.isTeam);
  data.minutesAvail = readWholeNumber(message, kMinutesAvail).value_or(data.minutesAvail);
  data.minutesUsed = readWholeNumber(message, kMinutesUsed).value_or(data.minutesUsed);
  data.payTier = readWholeNumber(message, kPayTier).value_or(data.payTier);
  data.isPaying = readFlag(message, kIsPaying).value_or(data.isPaying);
  data.periodEndDate = readText(message, kPeriodEndDate).value_or(data.periodEndDate);
  data.subscriptionEndDate = readText(message, "nextPeriodDate").value_or(data.subscriptionEndDate);
  data.userId = readWholeNumber(message, kUserId).value_or(data.userId);
  if (const std::optional<std::string> action = readText(message, "account_action")) {
    data.action = fromRawValue<AccountAction>(*action).value_or(AccountAction::none);
  }
  return data;
}

}  // namespace brevanto::client
