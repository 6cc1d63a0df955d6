// The other ways into and around an account: automatic accounts named after the device,
// local-only use without the service, device sign-in codes, the account requests, and the
// device identifier kept consistent between secure storage and the base-analytics record.
// On "main".

#include <memory>
#include <string>
#include <utility>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/service/server_request.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/system_data.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr int32_t kRepostMs = 500;
const Json::StaticString kUserContext("user");

}  // namespace

bool Brevanto::isEligibleForAutoAccount() {
  const Json::Value flags = [] {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    return store->isMember(keys::FEATURE_FLAGS) ? (*store)[keys::FEATURE_FLAGS] : Json::Value();
  }();
  if (!flags.isObject() || !flags.isMember("disableAutoaccount")) return true;
  const Json::Value& disabled = flags["disableAutoaccount"];
  // Only a true switches automatic accounts off; any other value leaves them on.
  return !(disabled.isBool() && disabled.asBool());
}

void Brevanto::checkForAutoAccount(bool force, bool reportError) {
  if (!autoAccountAllowed) return;
  if (mainThread && (mainThread->HasPending(this, MSG_LOGIN) || mainThread->HasPending(this, MSG_AUTO_ACCOUNT_LOGIN))) {
    return;
  }
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (!store->isMember(keys::FEATURE_FLAGS)) return;
    const Json::Value& flags = (*store)[keys::FEATURE_FLAGS];
    if (flags.isNull() || ((flags.isObject() || flags.isArray()) && flags.empty())) return;
  }
  if (isEligibleForAutoAccount()) {
    if (GetUserState() != LOGGED_OUT) return;
    if (!force && hasSavedCredentials()) return;
    const std::string uuid = getAutoAccountUuid();
    if (uuid.empty()) {
      RTC_LOG(LS_INFO) << "waiting for ID before doing autoaccount";
      return;
    }
    eventLogger.SetContext(kUserContext, uuid + AUTOACCOUNT_SUFFIX);
    UpdateCurrentState(LOGGING_IN);
    if (serverRequest) serverRequest->AccountCheck(uuid, true);
    return;
  }
  if (reportError && api) api->SendLoginError(ACCOUNT_ERROR, "{{SERVERREQ.AUTOACCOUNTNOTAVAILABLE}}");
}

std::string Brevanto::getAutoAccountUuid() {
  CheckStateLockOrder();
  rtc::CritScope lock(&stateLock);
  std::string uuid = getSecureStorage(keys::Secure::AUTO_ACCOUNT_UUID);
  if (uuid.empty() || !isUuidValid(uuid)) {
    uuid = systemdata_get_mobo();
    if (!uuid.empty()) setSecureStorage(keys::Secure::AUTO_ACCOUNT_UUID, uuid);
  }
  return uuid;
}

void Brevanto::setBaseAnalytics(const Json::Value& value, bool persist) {
  CheckStateLockOrder();
  rtc::CritScope lock(&stateLock);
  Json::merge(baseAnalytics, value);
  if (!baseAnalytics.isObject()) baseAnalytics = Json::Value(Json::objectValue);
  bool corrupt = false;
  std::string stored = getSecureStorage(keys::Secure::AUTO_ACCOUNT_UUID);
  if (!stored.empty() && !isUuidValid(stored)) {
    RTC_LOG(LS_WARNING) << "Discarding corrupt uuid from secure storage";
    stored.clear();
    corrupt = true;
  }
  if (stored.empty()) {
    const Json::Value& environment = baseAnalytics["environment"];
    const Json::Value& cached_value = environment.isObject() ? environment["uuid"] : Json::Value::nullSingleton();
    std::string cached = cached_value.isString() ? cached_value.asString() : std::string();
    if (!cached.empty() && !isUuidValid(cached)) {
      RTC_LOG(LS_WARNING) << "Discarding corrupt uuid from analytics cache";
      cached.clear();
      corrupt = true;
    }
    if (cached.empty()) cached = systemdata_get_mobo();
    stored = cached;
    setSecureStorage(keys::Secure::AUTO_ACCOUNT_UUID, stored);
  }
  if (!baseAnalytics["environment"].isObject()) baseAnalytics["environment"] = Json::Value(Json::objectValue);
  baseAnalytics["environment"]["uuid"] = stored;
  if (corrupt && !getSecureStorage(GetOauthSessionTokenKey()).empty()) {
    RTC_LOG(LS_WARNING) << "Logging out: oauth token was tied to a corrupt uuid";
    Logout(true);
  }
  RTC_LOG(LS_INFO) << "set data with uuid " << stored;
  if (persist) {
    settings* store = settings::Instance();
    rtc::CritScope settings_lock(&store->_lock);
    (*store)[keys::ANALYTICS_CACHE] = baseAnalytics;
    store->save(false);
  }
  // Clients see the device facts as they now are, the identifier among them.
  UpdateSystemData();
  updateNetworkSharingUserData();
}

void Brevanto::OnSetBaseAnalytics(rtc::Message* msg) {
  auto* record = dynamic_cast<JsonResultMsgData*>(msg->pdata);
  if (record) setBaseAnalytics(record->data, true);
  PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_UUID_SET, nullptr, 0);
}

void Brevanto::OnAllowAutoAccount(rtc::Message* msg) {
  auto* record = dynamic_cast<BoolMessageData*>(msg->pdata);
  // Read under the settings lock, acted on after it: the check takes the state lock, which
  // comes first.
  const Json::Value restricted = [] {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    return store->isMember(keys::SERVER_REGION_RESTRICTED) ? (*store)[keys::SERVER_REGION_RESTRICTED] : Json::Value();
  }();
  if (restricted.isBool() && restricted.asBool()) {
    RTC_LOG(LS_INFO) << "Not allowing auto account creation";
    autoAccountAllowed = false;
    return;
  }
  RTC_LOG(LS_INFO) << "allowing auto account creation";
  autoAccountAllowed = true;
  if (record && record->data) checkForAutoAccount(false, false);
}

void Brevanto::OnLoginAuto(rtc::Message* msg) {
  if (!autoAccountAllowed) return;
  if (isExternalMessage(msg)) setAllowConnect();
  loginConnectTimeoutStep = 0;
  RTC_LOG(LS_WARNING) << "Autoaccount login initiated by user";
  std::unique_ptr<rtc::MessageData> record(msg->pdata);
  msg->pdata = nullptr;
  PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_AUTO_ACCOUNT_LOGIN, std::move(record), 0);
}

void Brevanto::OnAutoAccountLogin(rtc::Message* msg) {
  if (!autoAccountAllowed) return;
  if (isExternalMessage(msg)) setAllowConnect();
  const UserState state = GetUserState();
  if (state >= LOGGED_IN) {
    const Json::Value automatic = settings::Instance()->groupMember(keys::ACCOUNTING_DATA, Json::StaticString("isAutoAccount"));
    if (automatic.isBool() && automatic.asBool()) {
      ReportCurrentState();
      reportAccountingData();
      return;
    }
  } else if (state == LOGGING_IN) {
    return;
  }
  setSecureStorage(keys::Secure::USERNAME, std::string());
  settings::Instance()->save(true);
  ClearFromMain(nullptr, MSG_LOGIN);
  std::unique_ptr<rtc::MessageData> record(msg->pdata);
  msg->pdata = nullptr;
  PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_USER_LOGIN, std::move(record), 0);
}

void Brevanto::SignOutFirst(const char* what, const char* reason, bool user_initiated_while_connected) {
  switch (GetUserState()) {
    case CONNECTED:
    case OVERLIMIT:
    case AUTO_CONNECTING: {
      RTC_LOG(LS_WARNING) << "Disconnecting before " << what;
      addDisconnectEvent("USERINITIATED", user_initiated_while_connected, "", reason);
      if (serverRequest) serverRequest->completeUserReports(true);
      // The sign-out keeps the wish to connect for the next sign-in.
      LogoutKeepingAutoConnect(true);
      break;
    }
    case LOGGED_IN:
      RTC_LOG(LS_WARNING) << "Logging out before " << what;
      addDisconnectEvent("USERINITIATED", false, "", reason);
      if (serverRequest) serverRequest->completeUserReports(true);
      Logout(true);
      break;
    default:
      break;
  }
}

void Brevanto::OnLoginLocalOnly(rtc::Message* msg) {
  if (isExternalMessage(msg)) setAllowConnect();
  loginConnectTimeoutStep = 0;
  RTC_LOG(LS_WARNING) << "Local only login initiated by user";
  PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_ENTER_LOCAL_ONLY, nullptr, 0);
}

void Brevanto::OnEnterLocalOnly(rtc::Message* msg) {
  if (isExternalMessage(msg)) setAllowConnect();
  ClearFromMain(nullptr, MSG_ENTER_LOCAL_ONLY);
  ClearFromMain(nullptr, MSG_LOGIN);
  const UserState state = GetUserState();
  if (state >= LOGGED_IN) {
    if (localOnlyLogin) {
      ReportCurrentState();
      return;
    }
    loginRequestPending = false;
    SignOutFirst("logging in to local only", "daemon_relogin_local_only", false);
    loginRequestPending = true;
    PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_ENTER_LOCAL_ONLY, nullptr, kRepostMs);
    return;
  }
  if (state == LOGGING_IN) {
    loginRequestPending = true;
    PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_ENTER_LOCAL_ONLY, nullptr, kRepostMs);
    return;
  }
  loginRequestPending = false;
  loginWaitingForNetwork = false;
  localOnlyLogin = true;
  if (serverRequest) serverRequest->SetUsername(brevantosettings::LOCAL_ONLY_ACCOUNT);
  eventLogger.SetContext(kUserContext, brevantosettings::LOCAL_ONLY_ACCOUNT);
  toggleRemoteConfigEnabled();
  UpdateCurrentState(LOGGED_IN);
  ReportCurrentState();
  ClearSavedCredentials();
  setSecureStorage(keys::Secure::USERNAME, brevantosettings::LOCAL_ONLY_ACCOUNT);
  settings::Instance()->save(true);
}

void Brevanto::OnRequestActivationCode(rtc::Message*) {
  const std::string uuid = getUuid();
  if (uuid.empty()) {
    RTC_LOG(LS_INFO) << "waiting for ID before doing activation code request";
    ActivationCodeMsgData failure(NETWORK_ERROR, "{{SERVERREQ.ACTIVATION_CODE.ERROR}}");
    OnActivationCodeResult(&failure);
    return;
  }
  ClearFromMain(nullptr, MSG_REQUEST_ACTIVATION_CODE);
  if (GetUserState() >= LOGGED_IN && !getSecureStorage(GetOauthSessionTokenKey()).empty()) {
    RTC_LOG(LS_INFO) << "logging out before doing activation code request for oauth account";
    SignOutFirst("doing activation code request for oauth account", "daemon_activation_code_relogin", true);
    PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_REQUEST_ACTIVATION_CODE, nullptr, kRepostMs);
    return;
  }
  if (serverRequest) serverRequest->RequestActivationCode(uuid);
}

void Brevanto::OnAccountRequest(rtc::Message* msg) {
  auto* record = dynamic_cast<AccountManagerData*>(msg->pdata);
  if (!record) return;
  const uint32_t id = msg->message_id;
  std::string reason;
  if (areNoNetworksAvailable(reason)) {
    if (id == MSG_ACCOUNT_CHECK) {
      OnAccountCheckResult(NETWORK_ERROR, reason, std::string());
    } else {
      OnAccountCreateResult(NETWORK_ERROR, reason, std::string());
    }
    return;
  }
  if (!serverRequest) return;
  if (id == MSG_ACCOUNT_CREATE) {
    serverRequest->AccountCreate(record->user_name, record->password, false);
  } else if (id == MSG_ACCOUNT_CHECK) {
    serverRequest->AccountCheck(record->user_name, false);
  } else {
    serverRequest->AccountLink(record->user_name, record->password, record->create);
  }
}

void Brevanto::OnRequestAccountDeletion(rtc::Message*) {
  if (GetUserState() >= LOGGED_IN && serverRequest) serverRequest->AccountDelete();
}

void Brevanto::OnAccountCheckResult(LoginErrorType type, std::string message, std::string create_type) {
  if (api) api->ReportAccountCheckResult(type, message, create_type);
  if (type != OK_NO_ERROR && GetUserState() == LOGGING_IN) UpdateCurrentState(LOGGED_OUT);
}

void Brevanto::OnAccountCreateResult(LoginErrorType type, std::string message, std::string create_type) {
  if (api) api->ReportAccountCreateResult(type, message, create_type);
  if (type != OK_NO_ERROR && GetUserState() == LOGGING_IN) UpdateCurrentState(LOGGED_OUT);
}

void Brevanto::OnAccountDeleteResult(bool success, std::string message) {
  if (api) api->ReportAccountDeletionResult(success, message);
}

void Brevanto::OnActivationCodeResult(ActivationCodeMsgData* result) {
  if (!result || !api) return;
  api->ReportActivationCodeResult(result->error, result->message, result->code, result->url);
}

}  // namespace brevanto
