// The OAuth token: its expiry, read from the token itself, and its refresh before a request
// would go out with an expired one.

#include <string_view>

#include "app/engine/service_engine.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "base/jsonutil.h"
#include "base/secure_storage_provider.h"
#include "base/system_data.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"

namespace brevanto {
namespace {

// A token is refreshed when it expires within this many seconds.
constexpr int64_t kRefreshMarginSeconds = 300;
constexpr char kRefreshPath[] = "/api/v1/devices/refresh";
constexpr char kTokenRefreshFailed[] = "{{SERVERREQ.TOKEN_REFRESH_FAILED}}";
constexpr char kExpiredToken[] = "{{SERVERREQ.EXPIREDTOKEN}}";

// The value of a Base64 digit in the standard or the URL-safe alphabet; -1 for any other
// character.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Decodes up to the first character outside both alphabets (padding included); missing
// padding still gives every whole byte.
std::string DecodeBase64EitherAlphabet(std::string_view text) {
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int digit = Base64Digit(c);
    if (digit < 0) break;
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

// The middle part of a three-part token: after the first "." up to the last one.
std::string_view MiddlePart(std::string_view token) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return token;
  const size_t last = token.rfind('.');
  if (last == first) return token.substr(first + 1);
  return token.substr(first + 1, last - first - 1);
}

}  // namespace

std::string ServerRequest::TokenPayload(const std::string& token) {
  return DecodeBase64EitherAlphabet(MiddlePart(token));
}

bool ServerRequest::TokenExpiry(const std::string& token, int64_t* expiry) {
  const std::string payload = DecodeBase64EitherAlphabet(MiddlePart(token));
  Json::Value claims;
  if (ParseJsonBounded(payload, JsonParseLimits(), &claims) != JsonParseResult::kOk || !claims.isObject()) {
    return false;
  }
  const Json::Value& exp = claims["exp"];
  if (exp.isInt64()) {
    *expiry = exp.asInt64();
    return true;
  }
  if (exp.isDouble() && exp.asDouble() > -9.2e18 && exp.asDouble() < 9.2e18) {
    *expiry = static_cast<int64_t>(exp.asDouble());
    return true;
  }
  return false;
}

void ServerRequest::GetBaseActivationRequestFields(Json::Value& body, const std::string& device_uuid) {
  body["deviceUUID"] = device_uuid;
  body["activationDriver"] = "device";
  body["platform"] = systemdata_get_platform_name();
  body["role"] = systemdata_get_role(false);
  body["vendor"] = systemdata_get_vendor();
  body["deviceName"] = systemdata_get_hostnamelike();
}

bool ServerRequest::PreemptiveTokenRefresh(RequestData* data, LoginErrorType& code, std::string& message,
                                           ReqestErrorBehaviorFlags& flags) {
  std::string token;
  {
    rtc::CritScope lock(&state_lock_);
    token = oauth_token_;
  }
  if (token.empty()) return true;
  int64_t expiry = 0;
  // A token without a readable expiry goes out as it is; the service decides.
  if (!TokenExpiry(token, &expiry)) return true;
  const int64_t now = TimeUTCSeconds();
  if (expiry >= now + kRefreshMarginSeconds) return true;

  RTC_LOG(LS_INFO) << "OAuth token expires in " << (expiry - now) << " s, refreshing it first";
  code = TOKEN_EXPIRED_ERROR;
  flags.triggerLogout = true;
  flags.extraRetryDelay = true;
  message = kExpiredToken;
  const bool refreshed = RunRefreshOAuthTokenRequest(data, code, message, flags);
  return refreshed || now < expiry;
}

bool ServerRequest::RunRefreshOAuthTokenRequest(RequestData* data, LoginErrorType& code, std::string& message,
                                                ReqestErrorBehaviorFlags& flags) {
  ServiceEngine* engine = engine_.load();
  ISecureStorageProvider* storage = engine ? engine->secureStorage() : nullptr;
  const std::string refresh_token = storage ? storage->getSecureStorage(engine->GetOauthRefreshTokenKey()) : "";
  if (refresh_token.empty()) {
    RTC_LOG(LS_WARNING) << "No refresh token stored, cannot refresh the OAuth token";
    flags.noRetry = true;
    return false;
  }
  const std::string uuid = engine ? engine->getUuid() : std::string();
  if (uuid.empty()) {
    RTC_LOG(LS_WARNING) << "No device UUID, cannot refresh the OAuth token";
    return false;
  }

  RTC_LOG(LS_INFO) << "refreshing oauth token...";
  Json::Value body(Json::objectValue);
  body["refreshToken"] = refresh_token;
  GetBaseActivationRequestFields(body, uuid);
  RequestHelper* request = CreateRequestHelper();
  ConfigureDirectoryRequest(request, kRefreshPath, "Refresh Token Request", &body, data, POST, std::string(), USER_AUTH,
                            true);
  request->exec();
  if (request->isSuccess()) {
    PostResult(SR_SUCCESSFUL_DIRECTORY_URL, std::make_unique<StringMessageData>("https://" + request->getHostname()));
  }

  Json::Value parsed_answer;
  const bool parsed =
      ParseJsonBounded(request->getResultBody(), JsonParseLimits(), &parsed_answer) == JsonParseResult::kOk &&
      parsed_answer.isObject();
  const Json::Value& answer = parsed_answer;
  const int64_t status = request->getHttpStatus();
  bool refreshed = false;
  if (status == 200 && parsed) {
    const std::string token = answer["token"].isString() ? answer["token"].asString() : std::string();
    const std::string new_refresh =
        answer["refreshToken"].isString() ? answer["refreshToken"].asString() : std::string();
    if (!token.empty() && !new_refresh.empty() && engine->updateOauthToken(token, new_refresh)) {
      RTC_LOG(LS_INFO) << "OAuth token refreshed";
      refreshed = true;
    } else {
      if (token.empty() || new_refresh.empty()) {
        RTC_LOG(LS_WARNING) << "Received empty token or refresh token from server";
      } else {
        RTC_LOG(LS_WARNING) << "The engine did not keep the refreshed OAuth token";
      }
      code = CREDENTIAL_ERROR;
      flags.triggerLogout = false;
      message = kTokenRefreshFailed;
      parseServerErrorBehaviorHints(answer, flags, code);
    }
  } else if (status > 0) {
    if (status == 401) {
      code = CREDENTIAL_ERROR;
      flags.triggerLogout = true;
      flags.clearSavedCredentials = true;
    }
    message = kTokenRefreshFailed;
    if (parsed) {
      parseServerErrorBehaviorHints(answer, flags, code);
      message = retreiveErrorMessage(answer, message);
    }
    RTC_LOG(LS_WARNING) << "OAuth token refresh refused with status " << status;
  } else {
    code = NETWORK_ERROR;
    flags.triggerLogout = false;
    message = kTokenRefreshFailed;
    RTC_LOG(LS_WARNING) << "OAuth token refresh got no answer";
  }
  ReleaseRequestHelper(request);
  return refreshed;
}

}  // namespace brevanto
