// Readers of the server, directory, account and connect-method reports.

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "sdklibrary/calls_common.h"
#include "sdklibrary/events.h"
#include "sdklibrary/json_values.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

constexpr char kPrivatePrefix[] = "private";
constexpr size_t kFriendlyNameBytes = 256;
constexpr uint32_t kMaxServers = 1024;
constexpr char kPlaceSeparator = '|';

// True only for a member that holds exactly the text "yes".
bool YesFlag(const Json::Value& object, const char* name) {
  return jsonHasMember(object, name) && memberText(object, name) == "yes";
}

// Leading decimal digits after an optional sign, as the C library's atoi reads them, kept to
// the signed 32-bit range; 0 when there are none.
int32_t LeadingInteger(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

template <size_t N, size_t M>
uint16_t CopyTextList(char (&out)[N][M], const Json::Value& list) {
  uint16_t count = 0;
  if (!list.isArray() && !list.isObject()) return 0;
  for (const Json::Value& element : list) {
    if (count == N) break;
    copyText(out[count++], jsonToString(element));
  }
  return count;
}

// An empty text clears the date; another is read from its first 10 characters as "%Y-%m-%d",
// leaving the fields that the pattern does not set as they were.
void ReadDate(struct tm& date, const std::string& text) {
  if (text.empty()) {
    date.tm_mday = 0;
    date.tm_mon = 0;
    date.tm_year = 0;
    return;
  }
  strptime(text.substr(0, 10).c_str(), "%Y-%m-%d", &date);
}

}  // namespace

void setServerDetailedData(BrevantoSDK_ServerInformation& server, const Json::Value& object) {
  const bool is_private = YesFlag(object, "private");
  std::string country = memberText(object, "country");
  if (is_private && country.compare(0, std::strlen(kPrivatePrefix), kPrivatePrefix) == 0) {
    country.erase(0, std::strlen(kPrivatePrefix));
  }
  copyText(server.country, country);
  copyText(server.city, memberText(object, "city"));
  server.num = LeadingInteger(memberText(object, "num"));
  server.isPrivate = is_private;
  server.isPremium = YesFlag(object, "premium");
  server.isSelfHosted = YesFlag(object, "selfHosted");
  server.torrentAllowed = YesFlag(object, "torrent");
  server.residentialProxy = YesFlag(object, "residentialProxy");
  copyText(server.dataCenter, memberText(object, "dc"));
  const std::string name = utf8Prefix(memberText(object, "displayName"), kFriendlyNameBytes);
  std::memcpy(server.friendlyName, name.data(), name.size());
  server.friendlyName[name.size()] = '\0';
  server.publicIPCount = CopyTextList(server.publicIP, jsonMember(object, "publicIP"));
  server.dnsIPCount = CopyTextList(server.dnsIP, jsonMember(object, "dnsIP"));
}

void setDirectoryListResult(BrevantoSDK_DirectoryResult& result, const Json::Value& list) {
  result.serverCount = 0;
  if (!list.isArray() && !list.isObject()) return;
  for (const Json::Value& server : list) {
    if (result.serverCount == kMaxServers) break;
    setServerDetailedData(result.servers[result.serverCount++], server);
  }
}

void setAccountingData(BrevantoSDK_AccountingResult& result, const Json::Value& payload) {
  copyText(result.email, memberText(payload, "email"));
  result.isAutoAccount = memberBool(payload, "isAutoAccount");
  result.isTeam = memberBool(payload, "isTeam");
  result.bytesAvailable = memberInt64(payload, "bytesAvail");
  result.bytesUsed = memberInt64(payload, "bytesUsed");
  result.minutesAvailable = memberInt32(payload, "minutesAvail");
  result.minutesUsed = memberInt32(payload, "minutesUsed");
  switch (memberInt32(payload, "payTier")) {
    case 1:
      result.paymentType = BrevantoSDK_AccountPaymentType_Monthly;
      break;
    case 3:
      result.paymentType = BrevantoSDK_AccountPaymentType_Yearly;
      break;
    default:
      result.paymentType = BrevantoSDK_AccountPaymentType_Free;
  }
  const std::string action = memberText(payload, "account_action");
  result.action = action == "retry"              ? BrevantoSDK_AccountAction_RetryLogin
                  : action == "connect_internet" ? BrevantoSDK_AccountAction_ConnectAndRetryLogin
                                                 : BrevantoSDK_AccountAction_None;
  ReadDate(result.dataPeriodEnd, memberText(payload, "periodEndDate"));
  ReadDate(result.subscriptionEndDate, memberText(payload, "nextPeriodDate"));
}

void setServerSettingsData(BrevantoSDK_ServerSettingsResult& result, const Json::Value& payload) {
  result.country[0] = '\0';
  result.city[0] = '\0';
  result.num = 0;
  static const struct {
    const char* word;
    BrevantoSDK_AutoConnectMethod method;
  } kMethods[] = {
      {"user", BrevantoSDK_AutoConnectMethod_Closest},
      {"userprivate", BrevantoSDK_AutoConnectMethod_Private},
      {"userpublic", BrevantoSDK_AutoConnectMethod_Public},
      {"p2p", BrevantoSDK_AutoConnectMethod_P2p},
      {"proxy", BrevantoSDK_AutoConnectMethod_Proxy},
      {"country", BrevantoSDK_AutoConnectMethod_Country},
      {"exact", BrevantoSDK_AutoConnectMethod_Exact},
  };
  const std::string word = memberText(payload, "connect_to_best_method");
  bool known = false;
  for (const auto& entry : kMethods) {
    if (word == entry.word) {
      result.connectMethod = entry.method;
      known = true;
    }
  }
  if (!known) return;
  if (result.connectMethod != BrevantoSDK_AutoConnectMethod_Country &&
      result.connectMethod != BrevantoSDK_AutoConnectMethod_Exact) {
    return;
  }
  const std::string place = memberText(payload, "connect_country");
  std::string parts[3];
  size_t start = 0;
  for (std::string& part : parts) {
    const size_t end = place.find(kPlaceSeparator, start);
    part = place.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  copyText(result.country, parts[0]);
  copyText(result.city, parts[1]);
  result.num = LeadingInteger(parts[2]);
}

void setDirectoryResult(BrevantoSDK_DirectorySettingsResult& result, const Json::Value& payload) {
  copyText(result.domain, memberText(payload, "domain"));
  result.enableEsni = memberBool(payload, "enableEsni");
  copyText(result.gatewayUri, memberText(payload, "gatewayUri"));
}

BrevantoSDK_State stateFromPayload(const Json::Value& payload) {
  const int32_t state = memberInt32(payload, "state");
  return static_cast<uint32_t>(state) <= BrevantoSDK_State_OverLimit
             ? static_cast<BrevantoSDK_State>(state)
             : BrevantoSDK_State_Unknown;
}

namespace {

// An engine error event ends the call as a failure: one without a type would otherwise read as
// a success with an empty record.
void SetEngineError(BrevantoSDK_BaseResult& result, const Json::Value& payload) {
  const int32_t type = memberInt32(payload, "type");
  std::string message = memberText(payload, "msg");
  if (type != 0) {
    setResultError(result, type, message);
    return;
  }
  if (message.empty()) message = "Error from SDK";
  setResultError(result, BrevantoSDK_ErrorType_SdkError, message);
}

}  // namespace

bool connectCallback(BrevantoSDK_ConnectResult& result, const std::string& event,
                     const Json::Value& message) {
  const Json::Value& payload = jsonElement(message, 1);
  if (event == events::kConnectedServer) {
    setServerDetailedData(result.server, payload);
    return false;
  }
  if (event == events::kCurrentState) {
    result.error = false;
    return true;
  }
  if (event == events::kConnectError || event == events::kLoginError) {
    SetEngineError(result, payload);
    return true;
  }
  return false;
}

bool loginCallback(BrevantoSDK_StateResult* result, const std::string& event,
                   const Json::Value& message) {
  const Json::Value& payload = jsonElement(message, 1);
  if (event == events::kCurrentState) {
    result->error = false;
    result->state = stateFromPayload(payload);
    return true;
  }
  if (event == events::kLoginError) {
    SetEngineError(*result, payload);
    return true;
  }
  return false;
}

}  // namespace brevantosdk
