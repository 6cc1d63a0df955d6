// Signing in: the user sign-in gate, the sign-in request with its choice of credentials, the
// directory request that is the sign-in itself, its two results, the shared retry schedule
// and the token update. On "main". Passwords and tokens are never logged; the user name may
// be.

#include <algorithm>
#include <memory>
#include <string>

#include "app/api/brevanto_api.h"
#include "app/connect/auto_connect.h"
#include "app/connect/retry_schedule.h"
#include "app/engine/brevanto.h"
#include "app/service/server_request.h"
#include "app/service/service_client_settings.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

// A user sign-in this soon after the previous one waits for the rest of this gap.
constexpr int64_t kUserLoginDebounceMs = 1200;
constexpr int kLoginRepostMs = 500;
// The password text that asks for the stored credentials.
constexpr char kUseExisting[] = "USE_EXISTING";
// The policy date a sign-in from a client accepts when none was accepted before.
constexpr char kDefaultAcceptedPolicy[] = "20200320";
const Json::StaticString kSigninUserContext("user");

int32_t Incremented(int32_t step, int n) {
  return step + n < kRetryScheduleSteps ? step + n : kRetryScheduleSteps - 1;
}

bool DoNotStoreCredentials() {
  const Json::Value flag =
      settings::Instance()->groupMember(keys::PRIVACY_SETTINGS, keys::DO_NOT_STORE_CREDENTIALS);
  return flag.isBool() && flag.asBool();
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void Brevanto::incrementLoginConnectStep(int n) { loginConnectTimeoutStep = Incremented(loginConnectTimeoutStep, n); }

void Brevanto::incrementFeatureFlagsStep(int n) { featureFlagsRetryStep = Incremented(featureFlagsRetryStep, n); }

bool Brevanto::RepeatsCurrentLogin(const LoginMessageData& d) {
  if (d.oauth) return d.password == getSecureStorage(GetOauthSessionTokenKey());
  if (d.auto_account && d.user_name.empty()) return false;
  return d.user_name == getSecureStorage(keys::Secure::USERNAME) &&
         d.password == getSecureStorage(keys::Secure::PASSWORD);
}

void Brevanto::OnUserLogin(rtc::Message* msg) {
  std::unique_ptr<LoginMessageData> d(dynamic_cast<LoginMessageData*>(msg->pdata));
  if (!d) {
    RTC_LOG(LS_ERROR) << "MSG_USER_LOGIN without a sign-in record from " << msg->posted_from.ToString();
    return;
  }
  msg->pdata = nullptr;
  const bool external = isExternalMessage(msg);
  if (external) {
    setAllowConnect();
    const Json::Value policy = settings::Instance()->groupMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_ACCEPTED_POLICY);
    if (!policy.isString() || policy.asString().empty()) {
      PostToMain(MSG_SET_PRIVACY_ACCEPTED_POLICY, std::make_unique<StringMessageData>(kDefaultAcceptedPolicy));
    }
  }
  if (getUuid().empty()) {
    RTC_LOG(LS_INFO) << "waiting for ID before doing login request";
    if (api) api->SendLoginError(NETWORK_ERROR, "{{SERVERREQ.LOGIN.ERROR}}");
    return;
  }
  const int64_t now = rtc::TimeMillis();
  if (lastUserLogin != 0) {
    const int64_t diff = now - lastUserLogin;
    RTC_LOG(LS_INFO) << "lastUserLogin: " << lastUserLogin << ", now: " << now << ", diff: " << diff;
    if (diff < kUserLoginDebounceMs) {
      RTC_LOG(LS_INFO) << "User login last called " << diff << "ms ago, waiting " << (kUserLoginDebounceMs - diff)
                       << "ms";
      PostToMainImpl(RTC_FROM_HERE, this, MSG_USER_LOGIN, std::move(d),
                     static_cast<int32_t>(kUserLoginDebounceMs - diff),
                     external ? kMessageOriginLocalApi : kMessageOriginEngine);
      return;
    }
  }
  lastUserLogin = now;
  loginConnectTimeoutStep = 0;
  RTC_LOG(LS_WARNING) << "Login initiated by user";

  const std::string domain = ServiceClientSettings::Load().auto_account_domain;
  if (!domain.empty() && EndsWith(d->user_name, "@" + domain)) {
    if (api) api->SendLoginError(ACCOUNT_ERROR, "{{SERVERREQ.LOGIN.INVALID_CREDENTIALS}}");
    return;
  }
  if (d->auto_account && !isEligibleForAutoAccount()) {
    if (api) api->SendLoginError(ACCOUNT_ERROR, "{{SERVERREQ.AUTOACCOUNTNOTAVAILABLE}}");
    return;
  }
  bool changed = false;
  if (d->directory_given) changed = setDirectoryDomain(d->directory, false);
  if (!changed && current_state > LOGGED_OUT && RepeatsCurrentLogin(*d)) {
    ReportCurrentState();
    return;
  }
  if (external) checkForPrivateServerReset();
  addDisconnectEvent("USERINITIATED", false, "", "daemon_login_change");
  if (d->oauth && serverRequest) serverRequest->ClearConnectionHandles(true);
  PostToMain(MSG_LOGIN, std::move(d));
}

void Brevanto::OnLogin(rtc::Message* msg) {
  std::unique_ptr<LoginMessageData> d(dynamic_cast<LoginMessageData*>(msg->pdata));
  if (d) msg->pdata = nullptr;
  if (isExternalMessage(msg)) setAllowConnect();
  ClearFromMain(nullptr, MSG_LOGIN);
  ClearFromMain(nullptr, MSG_ENTER_LOCAL_ONLY);
  loginRequestPending = false;
  loginWaitingForNetwork = false;
  localOnlyLogin = false;
  toggleRemoteConfigEnabled();

  if (current_state >= LOGGED_IN) {
    if (d && !d->directory_given && d->password != kUseExisting && RepeatsCurrentLogin(*d)) {
      RTC_LOG(LS_INFO) << "ignoring duplicate login call";
      ReportCurrentState();
      return;
    }
    ClearFromMain(nullptr, MSG_AUTO_CONNECT);
    ClearFromMain(nullptr, MSG_AUTO_CONNECT_LAST);
    ClearFromMain(nullptr, MSG_CONNECT_REQUEST);
    const bool user_password = d && d->password != kUseExisting && !d->oauth;
    if (current_state == CONNECTED || current_state == OVERLIMIT || current_state == AUTO_CONNECTING) {
      RTC_LOG(LS_WARNING) << "Disconnecting before logging in ";
      addDisconnectEvent("USERINITIATED", true, "", "daemon_relogin");
      if (serverRequest) serverRequest->completeUserReports(user_password);
      LogoutKeepingAutoConnect(user_password);
    } else if (current_state == LOGGED_IN) {
      RTC_LOG(LS_WARNING) << "Logging out before logging in ";
      if (serverRequest) serverRequest->completeUserReports(user_password);
      addDisconnectEvent("USERINITIATED", false, "", "daemon_relogin");
      Logout(user_password);
    }
    loginRequestPending = true;
    PostToMain(MSG_LOGIN, std::move(d), kLoginRepostMs);
    return;
  }
  if (current_state == LOGGING_IN && serverRequest && serverRequest->IsDirectoryRequestRunning()) {
    RTC_LOG(LS_WARNING) << "Ignoring Login request because current state is " << ToStr(LOGGING_IN);
    return;
  }

  const std::string token_key = GetOauthSessionTokenKey();
  const std::string refresh_key = GetOauthRefreshTokenKey();
  if (!d) {
    if (!hasSavedCredentials()) {
      RTC_LOG(LS_INFO) << "no existing account, ignoring login request";
      forgetAccountingData();
      return;
    }
    RTC_LOG(LS_INFO) << "Login request with existing details";
    const std::string user = getSecureStorage(keys::Secure::USERNAME);
    serverRequest->SetUsername(user);
    eventLogger.SetContext(kSigninUserContext, user);
    const std::string token = getSecureStorage(token_key);
    if (!token.empty()) {
      serverRequest->SetOauth(token);
    } else {
      serverRequest->SetPassword(getSecureStorage(keys::Secure::PASSWORD));
    }
  } else if (d->auto_account && d->user_name.empty()) {
    loginConnectTimeoutStep = 0;
    ClearSavedCredentials();
    checkForAutoAccount(true, true);
    return;
  } else if (d->password == kUseExisting) {
    RTC_LOG(LS_INFO) << "Got a login request for existing login details";
    const std::string token = getSecureStorage(token_key);
    if (!token.empty()) {
      serverRequest->SetOauth(token);
    } else {
      serverRequest->SetPassword(getSecureStorage(keys::Secure::PASSWORD));
    }
  } else if (d->oauth) {
    RTC_LOG(LS_INFO) << "Got a login request with auth";
    ClearSavedCredentials();
    serverRequest->SetOauth(d->password);
    if (!DoNotStoreCredentials()) {
      writeSecureStorage(token_key, d->password);
      writeSecureStorage(refresh_key, d->user_name);
      settings::Instance()->save(true);
    }
  } else {
    RTC_LOG(LS_INFO) << "Got a login request with username/password: " << LogSafePrefix(d->user_name);
    ClearSavedCredentials();
    serverRequest->SetUsername(d->user_name);
    eventLogger.SetContext(kSigninUserContext, d->user_name);
    // The user name is kept even when credentials are not: it is not a secret.
    writeSecureStorage(keys::Secure::USERNAME, d->user_name);
    serverRequest->SetPassword(d->password);
    if (!DoNotStoreCredentials()) writeSecureStorage(keys::Secure::PASSWORD, d->password);
    settings::Instance()->save(true);
  }
  d.reset();
  UpdateLoginParams();
  UpdateCurrentState(LOGGING_IN);
  RTC_LOG(LS_INFO) << "doing RequestDirectoryList from MSG_LOGIN";
  doLogin(true);
}

void Brevanto::doLogin(bool force) {
  std::string reason;
  if (areNoNetworksAvailable(reason)) {
    if (initialLoginCall) {
      initialLoginCall = false;
      loginWaitingForNetwork = true;
      RTC_LOG(LS_INFO) << "not networks on initial login call, delaying";
      PostToMain(MSG_LOGIN, nullptr, kLoginRepostMs);
      return;
    }
    if (current_state >= LOGGED_IN && serverRequest && !serverRequest->IsCachedDirectoryEmpty()) {
      serverRequest->SignalDirectory();
    }
    OnLoginError(NETWORK_ERROR, reason, "", ReqestErrorBehaviorFlags());
    return;
  }
  initialLoginCall = false;
  if (!localOnlyLogin && serverRequest) serverRequest->RequestDirectoryList(force);
}

int Brevanto::setupNextLoginConnect() {
  if (loginRequestPending) return -1;
  int delay = RetryScheduleSeconds(loginConnectTimeoutStep);
  const Json::Value cap = settings::Instance()->groupMember(keys::CONNECTION_SETTINGS, keys::MAXIMUM_CONNECT_RETRY);
  if (cap.isUInt() && cap.asUInt() != 0 && cap.asUInt() < static_cast<unsigned>(delay)) {
    delay = static_cast<int>(cap.asUInt());
  }
  if (current_state == LOGGED_OUT) {
    if (!hasSavedCredentials()) return -1;
    ClearFromMain(nullptr, MSG_LOGIN);
    PostToMain(MSG_LOGIN, nullptr, delay * 1000);
    RTC_LOG(LS_INFO) << "signalled for login attempt in " << delay << " seconds";
  } else if (current_state == LOGGED_IN || current_state == AUTO_CONNECTING || current_state == CONNECTING ||
             current_state == DISCONNECTING) {
    if (!shouldAutoConnect) return -1;
    ClearFromMain(nullptr, MSG_AUTO_CONNECT);
    PostToMain(MSG_AUTO_CONNECT, std::make_unique<StringMessageData>(connectMethod), delay * 1000);
    RTC_LOG(LS_INFO) << "signalled for autoconnect attempt in " << delay << " seconds";
  } else {
    return -1;
  }
  ReportCurrentState();
  return delay;
}

void Brevanto::OnLoginSuccess() {
  if (shouldAutoConnect && current_state == AUTO_CONNECTING) {
    RTC_LOG(LS_INFO) << "doAutoConnect from OnDirectoryList";
    doAutoConnect(connectMethod, true, false);
  }
  if (current_state == LOGGED_OUT || current_state == LOGGING_IN) {
    loginConnectTimeoutStep = 0;
    RTC_LOG(LS_INFO) << "setting to logged in state from OnDirectoryList";
    UpdateCurrentState(LOGGED_IN);
  }
}

void Brevanto::OnLoginError(LoginErrorType type, std::string message, std::string, ReqestErrorBehaviorFlags flags) {
  if (serverRequest) serverRequest->ClearConnectionHandles(true);
  lastErrorType = type;
  if (type == NETWORK_ERROR && current_state == LOGGING_IN) {
    RTC_LOG(LS_INFO) << "OnLoginError, NETWORK_ERROR";
    PostCaptiveCheckIfSingleNetwork();
  }
  LoginErrorType reported = type;
  if (type == SERVER_REGION) {
    {
      settings* store = settings::Instance();
      rtc::CritScope lock(&store->_lock);
      (*store)[keys::SERVER_REGION_RESTRICTED] = true;
      store->save(false);
    }
    autoAccountAllowed = false;
    reported = SERVER_ERROR;
  }
  if (type == CREDENTIAL_ERROR || type == SERVER_REGION || current_state == LOGGING_IN) {
    addDisconnectEvent("CREDENTIALS", false, "", "daemon_login_error");
  }
  if (flags.triggerLogout || current_state == LOGGING_IN) Logout(flags.clearSavedCredentials);
  if (flags.noRetry) shouldAutoConnect = false;
  incrementLoginConnectStep(flags.extraRetryDelay ? 2 : 1);
  setupNextLoginConnect();
  if (api && (!message.empty() || reported == OK_NO_ERROR)) api->SendLoginError(reported, message);
  UpdateAccountingData(true, false);
}

void Brevanto::OnUpdateOauth(rtc::Message* msg) {
  std::unique_ptr<LoginMessageData> d(dynamic_cast<LoginMessageData*>(msg->pdata));
  if (!d) {
    RTC_LOG(LS_ERROR) << "MSG_UPDATE_OAUTH without a token record from " << msg->posted_from.ToString();
    return;
  }
  msg->pdata = nullptr;
  if (current_state >= LOGGED_IN && serverRequest && serverRequest->IsUsingOauth()) {
    updateOauthToken(d->password, d->user_name);
    ReportCurrentState();
    return;
  }
  d->oauth = true;
  PostToMain(MSG_LOGIN, std::move(d));
}

bool Brevanto::updateOauthToken(const std::string& token, const std::string& refresh_token) {
  // Record names take the state lock, so they are found before the settings lock is taken.
  const std::string token_key = GetOauthSessionTokenKey();
  const std::string refresh_key = GetOauthRefreshTokenKey();
  settings* store = settings::Instance();
  bool written = true;
  // The old records are kept as their envelopes: restoring them must not depend on being able
  // to decipher them, or a failure would erase the tokens it means to keep.
  Json::Value old_token;
  Json::Value old_refresh;
  {
    rtc::CritScope lock(&store->_lock);
    old_token = SecureStorageEnvelope(token_key);
    old_refresh = SecureStorageEnvelope(refresh_key);
    const bool keep_none = DoNotStoreCredentials();
    written = writeSecureStorage(token_key, keep_none ? std::string() : token) && written;
    written = writeSecureStorage(refresh_key, keep_none ? std::string() : refresh_token) && written;
    writeSecureStorage(keys::Secure::PASSWORD, std::string());
  }
  if (written && store->save(true)) {
    if (serverRequest) serverRequest->SetOauth(token);
    return true;
  }
  RTC_LOG(LS_ERROR) << "Could not keep the new OAuth tokens, restoring the previous ones";
  {
    rtc::CritScope lock(&store->_lock);
    RestoreSecureStorageEnvelope(token_key, old_token);
    RestoreSecureStorageEnvelope(refresh_key, old_refresh);
  }
  store->save(true);
  return false;
}

void Brevanto::setAllowConnect() {
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    const Json::Value& allowed = (*store)[keys::ALLOW_CONNECT];
    if (allowed.isBool() && allowed.asBool()) return;
    (*store)[keys::ALLOW_CONNECT] = true;
    store->save(false);
  }
  updateNetworkSharingUserData();
}

void Brevanto::checkForPrivateServerReset() {
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& server = (*store)[keys::SERVER_SETTINGS];
    if (!server.isObject()) return;
    const Json::Value& method = server[keys::SERVER_BESTCONNECTMETHOD];
    const Json::Value& country = server[keys::SERVER_COUNTRY];
    const std::string method_text = method.isString() ? method.asString() : std::string();
    const std::string country_text = country.isString() ? country.asString() : std::string();
    if (method_text != AutoConnect::METHOD_PRIVATE && method_text != AutoConnect::METHOD_PROXY &&
        !AutoConnect::isPrivate(country_text)) {
      return;
    }
    server[keys::SERVER_BESTCONNECTMETHOD] = AutoConnect::METHOD_FASTEST;
    server[keys::SERVER_COUNTRY] = "";
    store->save(false);
  }
  UpdateServerSettings();
}

void Brevanto::OnLoginParamRequest(rtc::Message*) { UpdateLoginParams(); }

}  // namespace brevanto
