// Sign-in and the server directory: one request to the directory hosts whose answer carries
// the account, the servers and the user's settings.

#include <algorithm>

#include "app/engine/service_engine.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "base/build_version.h"
#include "base/jsonutil.h"
#include "base/secure_storage_provider.h"
#include "base/timefunc.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr char kLoginPath[] = "/api/v1/users/login/";
constexpr char kDirectoryTag[] = "Directory Request";
// A directory applied this many seconds ago or less satisfies a request that is not forced.
constexpr int64_t kDirectoryFreshSeconds = 899;
constexpr int kDirectoryTokenRepeatDelayMs = 3100;
constexpr int kDirectoryConnectTimeoutSeconds = 10;
constexpr int kDirectoryTimeoutSeconds = 60;
// The answer's texts, logged at most this long.
constexpr size_t kLoggedBodyBytes = 512;

constexpr char kDirectoryBadComms[] = "{{SERVERREQ.BADCOMMS}}";
constexpr char kExpiredToken[] = "{{SERVERREQ.EXPIREDTOKEN}}";

// Members of a server entry that nothing in the client reads.
constexpr const char* kDroppedServerMembers[] = {"pVersion",       "mType",          "currentState", "date",
                                                 "privateApiPort", "currentUsers",   "version",      "revision",
                                                 "expectedUpBw",   "expectedDownBw", "machineStats", "unifiedMetric"};

const Json::Value& DirectoryMember(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  return object.isObject() ? object[key] : kNull;
}

std::string DirectoryText(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

// What a refused sign-in's "type" means.
struct SignInRefusal {
  const char* type;
  LoginErrorType code;
  bool no_retry;
  bool trigger_logout;
  bool extra_retry_delay;
  // Posted as a forced notice first; null for none.
  const char* nag;
  // Replaces the server's text; null keeps it.
  const char* text;
  bool token_repeat;
};

constexpr SignInRefusal kRefusals[] = {
    {"BAD_CREDENTIALS", CREDENTIAL_ERROR, false, true, true, nullptr, nullptr, true},
    {"NOT_BREVANTO_USER", CREDENTIAL_ERROR, true, true, false, nullptr, nullptr, false},
    {"USE_VALID_EMAIL", CREDENTIAL_ERROR, true, true, false, nullptr, nullptr, false},
    {"ACCOUNT_DISABLED", CREDENTIAL_ERROR, true, true, false, nullptr, nullptr, false},
    {"MONTHLY_QUOTA_REACHED", ACCOUNT_ERROR, false, false, true, "usage100", nullptr, false},
    {"ACCOUNT_EXPIRED", ACCOUNT_ERROR, false, false, true, "expired", nullptr, false},
    {"PLATFORM_NOT_AUTHORIZED", ACCOUNT_ERROR, true, true, false, nullptr, nullptr, false},
    {"SERVER_ERROR", SERVER_ERROR, false, false, false, nullptr, nullptr, false},
    {"TOKEN_EXPIRED", TOKEN_EXPIRED_ERROR, false, true, true, nullptr, kExpiredToken, true},
    {"TOKEN_ERROR", CREDENTIAL_ERROR, false, true, true, nullptr, "{{SERVERREQ.TOKEN_ERROR}}", true},
    {"INVALID_TOKEN", CREDENTIAL_ERROR, false, true, true, nullptr, "{{SERVERREQ.TOKEN_ERROR}}", true},
    {"ERROR_SERVER_REGION", SERVER_REGION, true, true, false, nullptr, nullptr, false},
    {"DEVICE_LIMIT_EXCEEDED", DEVICE_LIMIT, false, false, true, nullptr, nullptr, false},
};

}  // namespace

void ServerRequest::FilterServerList(Json::Value* list) {
  if (!list || !list->isArray()) return;
  Json::Value kept(Json::arrayValue);
  for (Json::Value& entry : *list) {
    if (DirectoryText(DirectoryMember(entry, "currentState")) != "ONLINE") continue;
    for (const char* member : kDroppedServerMembers) entry.removeMember(member);
    if (DirectoryMember(entry, "city").isString()) {
      std::string city = entry["city"].asString();
      std::replace(city.begin(), city.end(), ' ', '_');
      entry["city"] = city;
    }
    kept.append(std::move(entry));
  }
  *list = std::move(kept);
}

void ServerRequest::RequestDirectoryList(bool force) {
  int64_t directory_time = 0;
  bool have_directory = false;
  {
    rtc::CritScope lock(&state_lock_);
    if (directory_request_running_) {
      RTC_LOG(LS_INFO) << "Directory request already in progress, ignoring new request";
      return;
    }
    if (oauth_token_.empty() && (username_.empty() || password_.empty())) {
      RTC_LOG(LS_WARNING) << "Tried to request directory with no credentials";
      ReqestErrorBehaviorFlags flags;
      flags.triggerLogout = true;
      flags.extraRetryDelay = true;
      PostToMain(SR_LOGIN_ERROR,
                 std::make_unique<LoginConnectErrorMsgData>(CREDENTIAL_ERROR, "{{SERVERREQ.NOCREDS}}", -1, -1, flags),
                 0);
      return;
    }
    directory_time = directory_time_;
    have_directory = directory_cache_ && !directory_cache_->empty();
  }
  const int64_t now = TimeUTCSeconds();
  RTC_LOG(LS_INFO) << "directory_cache_time_(" << directory_time << ") now(" << now << ") diff(" << now - directory_time
                   << ")";
  if (!force && have_directory && now - directory_time <= kDirectoryFreshSeconds) {
    SignalDirectory();
    return;
  }

  std::vector<RequestHelper::InterfaceEntry> networks;
  if (!GetRequestNetworks(networks, true) || networks.empty()) {
    PostToMain(SR_LOGIN_ERROR,
               std::make_unique<LoginConnectErrorMsgData>(NETWORK_ERROR, "{{SERVERREQ.NONETWORKS}}", -1, -1,
                                                          ReqestErrorBehaviorFlags()),
               0);
    return;
  }
  if (stopping_.load() || !request_thread_) return;
  {
    rtc::CritScope lock(&state_lock_);
    directory_request_running_ = true;
  }
  PostToThread(request_thread_.get(), SR_DIRECTORY_REQUEST, new DirectoryRequest(networks, false), 0);
  SignalServerRequestActive();
}

void ServerRequest::RunDirectoryRequest(DirectoryRequest* request) {
  RTC_LOG(LS_INFO) << "Requesting Directory List...";
  LoginErrorType code = OK_NO_ERROR;
  std::string message;
  ReqestErrorBehaviorFlags flags;
  if (!PreemptiveTokenRefresh(request, code, message, flags)) {
    PostResult(SR_LOGIN_ERROR, std::make_unique<LoginConnectErrorMsgData>(code, message, 0, 0, flags));
    return;
  }

  RequestHelper* helper = CreateRequestHelper();
  Json::Value body(Json::objectValue);
  {
    rtc::CritScope lock(&state_lock_);
    if (oauth_token_.empty()) {
      body["email"] = username_;
      if (!password_.empty()) body["password"] = password_;
    }
  }
  body["appblockVersion"] = "2";
  ConfigureDirectoryRequest(helper, std::string(kLoginPath) + BUILD_VERSION, kDirectoryTag, &body, request, POST,
                            std::string(), SERVICE_AUTH, false);
  helper->setExpectedHttpCodes({401, 410});
  helper->connectTimeout(kDirectoryConnectTimeoutSeconds);
  helper->setTimeout(kDirectoryTimeoutSeconds);
  helper->SignalUrlAttemptDone.connect(this, &ServerRequest::ipShuffleCallback);
  helper->exec();
  if (stopping_.load()) {
    RTC_LOG(LS_INFO) << "Directory request ended while stopping";
    ReleaseRequestHelper(helper);
    return;
  }
  if (helper->isSuccess()) {
    PostResult(SR_SUCCESSFUL_DIRECTORY_URL, std::make_unique<StringMessageData>("https://" + helper->getHostname()));
  }

  Json::Value answer;
  const bool parsed = ParseJsonBounded(helper->getResultBody(), JsonParseLimits(), &answer) == JsonParseResult::kOk &&
                      answer.isObject();
  if (helper->getHttpStatus() == 200) {
    HandleDirectoryAnswer(request, helper, answer, parsed);
  } else {
    HandleDirectoryFailure(request, helper, answer, parsed);
  }
  ReleaseRequestHelper(helper);
}

void ServerRequest::HandleDirectoryAnswer(DirectoryRequest* request, RequestHelper* helper, Json::Value& answer,
                                          bool parsed) {
  if (!parsed) {
    RTC_LOG(LS_ERROR) << "Not able to parse directory string : "
                      << LogSafePrefix(helper->getResultBody(), kLoggedBodyBytes);
    PostResult(SR_LOGIN_ERROR, std::make_unique<LoginConnectErrorMsgData>(SERVER_ERROR, "{{SERVERREQ.BADVALUE}}",
                                                                          helper, ReqestErrorBehaviorFlags()));
    return;
  }
  if (answer.empty()) {
    RTC_LOG(LS_ERROR) << "Directory returned no data";
    PostResult(SR_LOGIN_ERROR, std::make_unique<LoginConnectErrorMsgData>(SERVER_ERROR, "{{SERVERREQ.NODATA}}", helper,
                                                                          ReqestErrorBehaviorFlags()));
    return;
  }

  const std::string ip = helper->getRemoteIp();
  const std::string host = helper->getHostname();
  RTC_LOG(LS_INFO) << "Got response from " << ip << ", for dirHost " << host;
  rtc::IPAddress address;
  if (!ip.empty() && !host.empty() && rtc::IPFromString(ip, &address)) {
    RTC_LOG(LS_INFO) << "Saving successful ip: " << host << " -> " << ip;
    if (settings* store = settings::Instance()) {
      rtc::CritScope lock(&store->_lock);
      Json::Value& known = (*store)[keys::SUCCESSFUL_DIR_IP];
      if (!known.isObject()) known = Json::Value(Json::objectValue);
      if (address.family() == AF_INET6) {
        if (!known["IPV6"].isObject()) known["IPV6"] = Json::Value(Json::objectValue);
        known["IPV6"][host] = ip;
      } else {
        known[host] = ip;
      }
      store->save(false);
    }
  }

  const Json::Value& location = answer["userLocation"];
  if (!location.isNull()) PostResult(SR_DIRECTORY_LOCATION, std::make_unique<JsonResultMsgData>(location));
  const Json::Value& apps = answer["apps"];
  if (!apps.isNull()) PostResult(SR_APP_BLOCK_LIST, std::make_unique<JsonResultMsgData>(apps));
  const Json::Value& team = answer["defaultSettings"];
  if (team.isObject()) PostResult(SR_TEAM_SETTINGS, std::make_unique<JsonResultMsgData>(team));
  const Json::Value& vendor = answer["vendorSettings"];
  PostResult(SR_VENDOR_SETTINGS,
             std::make_unique<JsonResultMsgData>(vendor.isObject() ? vendor : Json::Value(Json::objectValue)));

  const Json::Value& user_data = answer["userData"];
  const Json::Value& can_login = DirectoryMember(DirectoryMember(answer["loginDetails"], "brevanto"), "canLogin");
  if (user_data.isNull() || !(can_login.isBool() && can_login.asBool())) {
    const Json::Value& details = DirectoryMember(answer["loginDetails"], "brevanto");
    std::string text = DirectoryText(DirectoryMember(details, "message"));
    RTC_LOG(LS_WARNING) << "Not able to login: " << text;
    LoginErrorType code = SERVER_ERROR;
    ReqestErrorBehaviorFlags flags;
    bool repeat = false;
    const Json::Value& type = DirectoryMember(details, "type");
    if (type.isString()) {
      for (const SignInRefusal& refusal : kRefusals) {
        if (type.asString() != refusal.type) continue;
        code = refusal.code;
        flags.noRetry = refusal.no_retry;
        flags.triggerLogout = refusal.trigger_logout;
        flags.extraRetryDelay = refusal.extra_retry_delay;
        if (refusal.nag) PostResult(SR_FORCED_NAG, std::make_unique<StringMessageData>(refusal.nag));
        if (refusal.text) text = refusal.text;
        repeat = refusal.token_repeat;
        break;
      }
    }
    if (repeat && RepeatDirectoryAfterRefresh(request, helper, code, text, flags)) return;
    parseServerErrorBehaviorHints(answer, flags, code);
    PostResult(SR_LOGIN_ERROR, std::make_unique<LoginConnectErrorMsgData>(code, text, helper, flags));
    return;
  }

  PostResult(SR_USER_OBJECT, std::make_unique<UserAccountingMsgData>(user_data, false));
  {
    rtc::CritScope lock(&state_lock_);
    const std::string email = DirectoryText(DirectoryMember(user_data, "email"));
    if (username_.empty() && !email.empty()) {
      username_ = email;
      ServiceEngine* engine = engine_.load();
      if (ISecureStorageProvider* storage = engine ? engine->secureStorage() : nullptr) {
        storage->setSecureStorage(keys::Secure::USERNAME, email);
      }
    }
  }

  Json::Value servers = answer["speedservers"];
  answer.removeMember("speedservers");
  if (servers.isArray()) FilterServerList(&servers);
  PostResult(SR_DIRECTORY_APPLIED, std::make_unique<SharedJsonResultMsgData>(std::make_shared<Json::Value>(servers)));
}

void ServerRequest::HandleDirectoryFailure(DirectoryRequest* request, RequestHelper* helper, const Json::Value& answer,
                                           bool parsed) {
  const int count = getNumDirectoryUrls();
  const uint32_t index = count > 0 ? (directory_index_.load() + 1) % static_cast<uint32_t>(count) : 0;
  directory_index_.store(index);
  RTC_LOG(LS_WARNING) << "Did not get a successful response, increasing directory index to " << index
                      << " for next request";

  const int64_t status = helper->getHttpStatus();
  ReqestErrorBehaviorFlags flags;
  if (status >= 500 && status <= 599) {
    const std::string text = retreiveErrorMessage(answer, kDirectoryBadComms);
    requestErrorPrint("directory", helper, text);
    LoginErrorType code = SERVER_ERROR;
    if (parsed) parseServerErrorBehaviorHints(answer, flags, code);
    PostResult(SR_LOGIN_ERROR, std::make_unique<LoginConnectErrorMsgData>(code, text, helper, flags));
    return;
  }
  if (status >= 400 && status <= 499) {
    std::string text = retreiveErrorMessage(answer, kDirectoryBadComms);
    LoginErrorType code = ACCOUNT_ERROR;
    bool repeat = false;
    if (status == 429) {
      code = RATELIMITED_ERROR;
      flags.extraRetryDelay = true;
      text = "{{SERVERREQ.RATELIMIT}}";
    } else if (status == 410) {
      code = TOKEN_EXPIRED_ERROR;
      flags.triggerLogout = true;
      flags.extraRetryDelay = true;
      text = kExpiredToken;
      repeat = true;
    } else if (status == 401) {
      code = CREDENTIAL_ERROR;
      flags.triggerLogout = true;
      flags.extraRetryDelay = true;
      repeat = true;
    }
    if (repeat && RepeatDirectoryAfterRefresh(request, helper, code, text, flags)) return;
    requestErrorPrint("directory", helper, text);
    if (parsed) parseServerErrorBehaviorHints(answer, flags, code);
    PostResult(SR_LOGIN_ERROR, std::make_unique<LoginConnectErrorMsgData>(code, text, helper, flags));
    return;
  }
  requestErrorPrint("directory", helper, kDirectoryBadComms);
  PostResult(SR_LOGIN_ERROR,
             std::make_unique<LoginConnectErrorMsgData>(NETWORK_ERROR, kDirectoryBadComms, helper, ReqestErrorBehaviorFlags()));
}

bool ServerRequest::RepeatDirectoryAfterRefresh(DirectoryRequest* request, RequestHelper* helper, LoginErrorType& code,
                                                std::string& message, ReqestErrorBehaviorFlags& flags) {
  if (request->option) return false;
  if (!RunRefreshOAuthTokenRequest(request, code, message, flags)) return false;
  UnregisterRequestHelper(helper);
  PostToThread(rtc::Thread::Current(), SR_DIRECTORY_REQUEST, new DirectoryRequest(request->interfaces, true),
               kDirectoryTokenRepeatDelayMs);
  RTC_LOG(LS_INFO) << "Token refreshed, repeating the directory request in " << kDirectoryTokenRepeatDelayMs << " ms";
  return true;
}

}  // namespace brevanto
