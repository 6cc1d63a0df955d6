// Account requests on "web-req-0": the account check (and, for a device's automatic account,
// its sign-in or creation), the creation, the link of the account in use into an e-mail
// account, and the deletion of the signed-in account.

#include <memory>
#include <string>
#include <utility>

#include "app/account/auto_account.h"
#include "app/engine/service_engine.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "app/service/service_client_settings.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

constexpr char kCreatePath[] = "/api/account";
constexpr char kDeletePath[] = "/api/v1/users/gdpr";
constexpr char kCheckTag[] = "Account Check";
constexpr char kCreateTag[] = "Account Create";
constexpr char kLinkTag[] = "Link Account";
constexpr char kDeleteTag[] = "Account Deletion";
constexpr char kCheckError[] = "{{SERVERREQ.ACCTCHECK.ERROR}}";
constexpr char kCreateError[] = "{{SERVERREQ.ACCTCREATE.ERROR}}";
constexpr char kLinkError[] = "{{SERVERREQ.LINKACCT.ERROR}}";
constexpr char kDeleteError[] = "{{SERVERREQ.ACCOUNT_DELETE.ERROR}}";
// Raw answers of the check and the creation.
constexpr char kPartnerUser[] = "QUINDLEVAR_USER";
constexpr char kOwnUser[] = "BREVANTO_USER";
constexpr char kExistingUser[] = "EXISTING_USER";
// The password keyword that asks the service to reuse the partner account's password.
constexpr char kUseExisting[] = "USE_EXISTING";
constexpr char kLogin[] = "login";
constexpr char kRegister[] = "register";

bool ParseObject(const std::string& text, Json::Value* answer) {
  return ParseJsonBounded(text, JsonParseLimits(), answer) == JsonParseResult::kOk && answer->isObject();
}

// The answer's "message" when it is a text, else `fallback`.
std::string MessageOr(const Json::Value& answer, bool parsed, const std::string& fallback) {
  if (parsed && answer["message"].isString()) return answer["message"].asString();
  return fallback;
}

std::string AppName() {
  settings* store = settings::Instance();
  if (!store) return std::string();
  rtc::CritScope lock(&store->_lock);
  const Json::Value& details = (*store)[brevantosettings::APP_DETAILS];
  if (!details.isObject() || !details[brevantosettings::APP_NAME].isString()) return std::string();
  return details[brevantosettings::APP_NAME].asString();
}

}  // namespace

void ServerRequest::PostSignIn(const std::string& user, const std::string& password, bool auto_account) {
  ServiceEngine* engine = engine_.load();
  if (!engine || stopping_.load()) return;
  engine->PostToMainThread(RTC_FROM_HERE, nullptr, MSG_LOGIN,
                           std::make_unique<LoginMessageData>(user, password, auto_account, false, false), 0);
}

void ServerRequest::AccountDelete() {
  const std::vector<RequestHelper::InterfaceEntry> networks = RequestNetworks();
  if (networks.empty()) {
    SignalAccountDeleteResult(false, std::string());
    return;
  }
  if (stopping_.load() || !request_thread_) return;
  PostToThread(request_thread_.get(), SR_ACCOUNT_DELETION, nullptr, 0);
}

void ServerRequest::RunAccountCheckRequest(AccountCheckRequest* record) {
  RTC_LOG(LS_INFO) << "calling account check...";
  std::string password;
  if (record->autoAccount) {
    // The record carries the device id; the account's name is made from it and its password
    // is the device's own secret.
    ServiceEngine* engine = engine_.load();
    password = AutoAccountSecret(engine ? engine->secureStorage() : nullptr);
    if (password.empty()) {
      RTC_LOG(LS_ERROR) << "No password for the automatic account, account check not made";
      PostResult(SR_ACCOUNT_CHECK_RESULT, std::make_unique<CreateAccountMsgData>(SERVER_ERROR, kCheckError, ""));
      return;
    }
    const std::string app_name = AppName();
    if (!app_name.empty() && app_name == ServiceClientSettings::Load().partner_app_name) password += "." + app_name;
    record->email = ConstructAutoAccountUsername(record->email);
  }

  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, GetAccountCheckEndpoint(*record), kCheckTag, nullptr, record, GET, std::string(),
                            NO_AUTH, false);
  helper->setExpectedHttpCodes({404});
  helper->exec();
  if (helper->isSuccess()) {
    PostResult(SR_SUCCESSFUL_DIRECTORY_URL, std::make_unique<StringMessageData>("https://" + helper->getHostname()));
  }
  const std::string raw = helper->getResultBody();
  Json::Value answer;
  const bool parsed = ParseObject(raw, &answer);
  const int64_t status = helper->getHttpStatus();

  std::unique_ptr<CreateAccountMsgData> result;
  if (status == 404 && record->autoAccount) {
    AccountCreate(record->email, password, true);
  } else if (status == 404) {
    result = std::make_unique<CreateAccountMsgData>(CREDENTIAL_ERROR, "{{SERVERREQ.ACCTCHECK.ALMOST}}", kRegister);
  } else if (status == 200 && record->autoAccount) {
    PostSignIn(record->email, password, false);
    result = std::make_unique<CreateAccountMsgData>(OK_NO_ERROR, "", "");
  } else if (status == 200 && raw == kPartnerUser) {
    AccountCreate(record->email, kUseExisting, false);
  } else if (status == 200 && raw == kOwnUser) {
    result = std::make_unique<CreateAccountMsgData>(CREDENTIAL_ERROR, "{{SERVERREQ.ACCTCHECK.BREVANTOUSER}}", kLogin);
  } else if (status == 200) {
    result = std::make_unique<CreateAccountMsgData>(CREDENTIAL_ERROR, "{{SERVERREQ.ACCTCHECK.READY}}", kLogin);
  } else if (status == 0) {
    requestErrorPrint("acccheck", helper, kCheckError);
    result = std::make_unique<CreateAccountMsgData>(NETWORK_ERROR, kCheckError, "");
  } else {
    const std::string message = MessageOr(answer, parsed, kCheckError);
    requestErrorPrint("acccheck", helper, message);
    result = std::make_unique<CreateAccountMsgData>(SERVER_ERROR, message, "");
  }
  if (result) PostResult(SR_ACCOUNT_CHECK_RESULT, std::move(result));
  ReleaseRequestHelper(helper);
}

bool ServerRequest::RunAccountCreateRequest(AccountCreateRequest* record, bool post_result) {
  RTC_LOG(LS_INFO) << "calling account create...";
  Json::Value body(Json::objectValue);
  body["email"] = record->email;
  body["password"] = record->password;
  body["autoAccount"] = record->autoAccount;
  if (ServiceEngine* engine = engine_.load()) {
    Json::Value referrer = engine->getReferrerJson();
    if (referrer.isObject()) body["referrer"] = std::move(referrer);
  }
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, kCreatePath, kCreateTag, &body, record, POST, record->email, NO_AUTH, true);
  helper->setExpectedHttpCodes({202, 400});
  helper->exec();
  if (helper->isSuccess()) {
    RTC_LOG(LS_INFO) << "Account create succeeded";
    PostResult(SR_SUCCESSFUL_DIRECTORY_URL, std::make_unique<StringMessageData>("https://" + helper->getHostname()));
  }
  const std::string raw = helper->getResultBody();
  Json::Value answer;
  ParseObject(raw, &answer);
  const int64_t status = helper->getHttpStatus();

  if (status == 200 && raw == kExistingUser) {
    if (post_result) {
      PostResult(SR_ACCOUNT_CREATE_RESULT,
                 std::make_unique<CreateAccountMsgData>(CREDENTIAL_ERROR, "{{SERVERREQ.ACCTCREATE.EXISTING}}", kLogin));
    }
  } else if (status == 200) {
    if (post_result) {
      PostSignIn(record->email, record->password, record->autoAccount);
      PostResult(SR_ACCOUNT_CREATE_RESULT, std::make_unique<CreateAccountMsgData>(OK_NO_ERROR, "", ""));
    }
  } else if (status == 202) {
    PostResult(SR_ACCOUNT_CREATE_RESULT,
               std::make_unique<CreateAccountMsgData>(SERVER_ERROR, retreiveErrorMessage(answer, ""), ""));
  } else if (status == 0) {
    requestErrorPrint("acccreate", helper, kCreateError);
    PostResult(SR_ACCOUNT_CREATE_RESULT, std::make_unique<CreateAccountMsgData>(NETWORK_ERROR, kCreateError, ""));
  } else {
    const std::string message = retreiveErrorMessage(answer, kCreateError);
    requestErrorPrint("acccreate", helper, message);
    PostResult(SR_ACCOUNT_CREATE_RESULT, std::make_unique<CreateAccountMsgData>(SERVER_ERROR, message, ""));
  }
  ReleaseRequestHelper(helper);
  return status == 200;
}

void ServerRequest::RunAccountLinkRequest(AccountLinkRequest* record) {
  RTC_LOG(LS_INFO) << "calling link account...";
  if (record->autoAccount) {
    AccountCreateRequest create(record->interfaces);
    create.email = record->email;
    create.password = record->password;
    create.autoAccount = false;
    // Its failure has been posted; an existing account (200 "EXISTING_USER") is linked.
    if (!RunAccountCreateRequest(&create, false)) return;
  }

  Json::Value body(Json::objectValue);
  body["email"] = record->email;
  body["password"] = record->password;
  body["autoAccount"] = true;
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, GetAccountLinkEndpoint(), kLinkTag, &body, record, POST, std::string(), USER_AUTH,
                            true);
  helper->setExpectedHttpCodes({400, 401, 403, 404, 435});
  helper->exec();
  if (helper->isSuccess()) {
    RTC_LOG(LS_INFO) << "Link account succeeded";
    PostResult(SR_SUCCESSFUL_DIRECTORY_URL, std::make_unique<StringMessageData>("https://" + helper->getHostname()));
  }
  Json::Value answer;
  const bool parsed = ParseObject(helper->getResultBody(), &answer);
  const int64_t status = helper->getHttpStatus();

  std::unique_ptr<CreateAccountMsgData> result;
  bool sign_in = false;
  if (status == 200 || status == 435) {
    result = std::make_unique<CreateAccountMsgData>(OK_NO_ERROR, "", "");
    sign_in = true;
  } else if (status >= 400 && status <= 499) {
    const std::string message =
        MessageOr(answer, parsed, status == 403 ? "{{SERVERREQ.LINKACCT.BADCREDS}}" : kLinkError);
    requestErrorPrint("acclink", helper, message);
    const char* type = status == 401 || status == 403 ? kLogin : status == 404 ? kRegister : "";
    result = std::make_unique<CreateAccountMsgData>(CREDENTIAL_ERROR, message, type);
  } else if (status == 0) {
    requestErrorPrint("acclink", helper, kLinkError);
    result = std::make_unique<CreateAccountMsgData>(NETWORK_ERROR, kLinkError, "");
  } else {
    const std::string message = MessageOr(answer, parsed, kLinkError);
    requestErrorPrint("acclink", helper, message);
    result = std::make_unique<CreateAccountMsgData>(SERVER_ERROR, message, "");
  }
  ReleaseRequestHelper(helper);
  if (sign_in) PostSignIn(record->email, record->password, false);
  PostResult(SR_ACCOUNT_CREATE_RESULT, std::move(result));
}

void ServerRequest::RunAccountDeletionRequest() {
  RTC_LOG(LS_INFO) << "Running account deletion request.";
  Json::Value body(Json::objectValue);
  {
    rtc::CritScope lock(&state_lock_);
    body["email"] = username_;
    if (!password_.empty()) body["password"] = password_;
  }
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, kDeletePath, kDeleteTag, &body, nullptr, POST, std::string(), USER_AUTH, true);
  helper->setExpectedHttpCodes({400, 401, 409});
  helper->exec();
  if (!helper->isSuccess()) {
    RTC_LOG(LS_WARNING) << "Running account deletion request not a success";
    requestErrorPrint("account delete", helper, std::string());
    PostResult(SR_ACCOUNT_DELETE_RESULT, std::make_unique<AccountDeleteMessageData>(false, std::string()));
    ReleaseRequestHelper(helper);
    return;
  }
  const int64_t status = helper->getHttpStatus();
  RTC_LOG(LS_INFO) << "Running account deletion request result " << status;
  const bool success = status == 200 || status == 409;
  std::string message;
  if (!success) {
    Json::Value answer;
    message = ParseObject(helper->getResultBody(), &answer) ? retreiveErrorMessage(answer, kDeleteError) : kDeleteError;
    requestErrorPrint("account delete", helper, message);
  }
  PostResult(SR_ACCOUNT_DELETE_RESULT, std::make_unique<AccountDeleteMessageData>(success, message));
  ReleaseRequestHelper(helper);
}

// ---- Rows of the dispatch table.

void ServerRequest::OnAccountLinkMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<AccountLinkRequest*>(msg->pdata)) RunAccountLinkRequest(record);
}

void ServerRequest::OnAccountCheckMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<AccountCheckRequest*>(msg->pdata)) RunAccountCheckRequest(record);
}

void ServerRequest::OnAccountCreateMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<AccountCreateRequest*>(msg->pdata)) RunAccountCreateRequest(record, true);
}

void ServerRequest::OnAccountDeletionMessage(rtc::Message*) { RunAccountDeletionRequest(); }

}  // namespace brevanto
