// Device sign-in with an activation code: the code request, the 10 s poll of the code until
// the service hands out a token pair, and the sign-in with that pair. The pending code is
// kept in the settings so that polling resumes after a restart.

#include <memory>
#include <string>

#include "app/engine/service_engine.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr char kCodePath[] = "/api/v1/devices/code";
constexpr char kActivatePath[] = "/api/v1/devices/activate";
constexpr char kCodeTag[] = "Activation Code Request";
constexpr char kActivationCheckTag[] = "Activation Check Request";
constexpr char kCodeError[] = "{{SERVERREQ.ACTIVATION_CODE.ERROR}}";
constexpr char kActivationCheckError[] = "{{SERVERREQ.ACTIVATION_CHECK.ERROR}}";
constexpr int32_t kPollDelayMs = 10000;
constexpr int32_t kResumeDelayMs = 500;
// Characters of a code shown in log lines; the rest is masked.
constexpr size_t kShownCodeCharacters = 2;

std::string ActivationText(const Json::Value& object, const char* key) {
  if (!object.isObject()) return std::string();
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

bool ParseActivationObject(const std::string& text, Json::Value* answer) {
  return ParseJsonBounded(text, JsonParseLimits(), answer) == JsonParseResult::kOk && answer->isObject();
}

}  // namespace

// A code lets whoever holds it sign this device in until it is used, so log lines show only
// its start.
std::string ServerRequest::MaskActivationCode(const std::string& code) {
  if (code.size() <= kShownCodeCharacters) return std::string(code.size(), '*');
  return code.substr(0, kShownCodeCharacters) + std::string(code.size() - kShownCodeCharacters, '*');
}

void ServerRequest::RequestActivationCode(const std::string& device_uuid) {
  std::vector<RequestHelper::InterfaceEntry> networks;
  if (!GetRequestNetworks(networks, true) || networks.empty()) {
    ActivationCodeMsgData result(NETWORK_ERROR, "{{SERVERREQ.NONETWORKS}}");
    rtc::CritScope lock(&state_lock_);
    SignalActivationCodeResult(&result);
    return;
  }
  {
    rtc::CritScope lock(&activation_lock_);
    if (activation_polling_) {
      // Shown again when the code is known; a code request that still runs answers itself.
      if (!activation_code_.empty() && !activation_url_.empty()) {
        ActivationCodeMsgData result(activation_code_, activation_url_);
        SignalActivationCodeResult(&result);
      }
      return;
    }
    activation_polling_ = true;
  }
  if (!request_thread_) return;
  PostToThread(request_thread_.get(), SR_ACTIVATION_CODE_REQUEST, new ActivationCodeRequestData(networks, device_uuid),
               0);
}

void ServerRequest::RunActivationCodeRequest(RequestData* record, const std::string& device_uuid) {
  RTC_LOG(LS_INFO) << "Requesting Activation Code...";
  Json::Value body(Json::objectValue);
  GetBaseActivationRequestFields(body, device_uuid);
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, kCodePath, kCodeTag, &body, record, POST, std::string(), NO_AUTH, true);
  helper->exec();

  Json::Value answer;
  const bool parsed = ParseActivationObject(helper->getResultBody(), &answer);
  const int64_t status = helper->getHttpStatus();
  std::unique_ptr<ActivationCodeMsgData> result;
  const std::string code = ActivationText(answer, "code");
  const std::string url = ActivationText(answer, "url");
  if (parsed && status == 200 && !code.empty() && !url.empty()) {
    RTC_LOG(LS_INFO) << "Activation code was returned, will poll for activation " << MaskActivationCode(code);
    result = std::make_unique<ActivationCodeMsgData>(code, url);
    rtc::CritScope lock(&activation_lock_);
    // Ended (a sign-out) while the request ran: the code is shown but neither kept nor polled.
    if (!activation_polling_) {
      RTC_LOG(LS_INFO) << "Activation ended while its code was requested, not polling";
      PostResult(SR_ACTIVATION_CODE_RESULT, std::move(result));
      ReleaseRequestHelper(helper);
      return;
    }
    PostToThread(request_thread_.get(), SR_ACTIVATION_CODE_POLL, new ActivationCodePollData(device_uuid, code),
                 kPollDelayMs);
    activation_uuid_ = device_uuid;
    activation_code_ = code;
    activation_url_ = url;
    if (settings* store = settings::Instance()) {
      Json::Value entry(Json::objectValue);
      entry["uuid"] = device_uuid;
      entry["code"] = code;
      entry["url"] = url;
      {
        rtc::CritScope settings_lock(&store->_lock);
        (*store)[keys::ACTIVATION_CODE_REQUEST] = entry;
      }
      store->save(true);
    }
  } else {
    if (parsed && status == 200) RTC_LOG(LS_WARNING) << "Activation code was not returned";
    const std::string message = retreiveErrorMessage(answer, kCodeError);
    requestErrorPrint("activation code", helper, message);
    EndActivationCodeRequest();
    result = std::make_unique<ActivationCodeMsgData>(status == 0 ? NETWORK_ERROR : SERVER_ERROR, message);
  }
  PostResult(SR_ACTIVATION_CODE_RESULT, std::move(result));
  ReleaseRequestHelper(helper);
}

void ServerRequest::RepostActivationCodeCheck(const std::string& device_uuid, const std::string& code) {
  rtc::CritScope lock(&activation_lock_);
  // The activation may have ended while the check ran: then no further check is due.
  if (!activation_polling_ || code != activation_code_) {
    RTC_LOG(LS_INFO) << "Activation code " << MaskActivationCode(code) << " is no longer pending, polling stops";
    return;
  }
  PostToThread(request_thread_.get(), SR_ACTIVATION_CODE_POLL, new ActivationCodePollData(device_uuid, code),
               kPollDelayMs);
}

void ServerRequest::RunActivationCodeCheckRequest(const std::string& device_uuid, const std::string& code) {
  std::vector<RequestHelper::InterfaceEntry> networks;
  if (!GetRequestNetworks(networks, true) || networks.empty()) {
    RTC_LOG(LS_INFO) << "No networks available for activation code check, retrying in " << kPollDelayMs / 1000
                     << " seconds";
    RepostActivationCodeCheck(device_uuid, code);
    return;
  }
  RTC_LOG(LS_INFO) << "Checking on activation " << MaskActivationCode(code) << "...";
  Json::Value body(Json::objectValue);
  body["activationCode"] = code;
  GetBaseActivationRequestFields(body, device_uuid);
  RequestData record(networks);
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, kActivatePath, kActivationCheckTag, &body, &record, POST, std::string(), NO_AUTH, true);
  helper->setExpectedHttpCodes({201, 202, 404});
  helper->exec();

  Json::Value answer;
  const bool parsed = ParseActivationObject(helper->getResultBody(), &answer);
  const int64_t status = helper->getHttpStatus();
  if (parsed && status == 201) {
    const std::string token = ActivationText(answer, "token");
    const std::string refresh_token = ActivationText(answer, "refreshToken");
    if (token.empty()) {
      RTC_LOG(LS_WARNING) << "Activation code is ready, but no token was returned";
    } else {
      // Held across the post so that an EndActivationCodeRequest (a sign-out) either comes
      // first and stops the sign-in, or comes after it.
      rtc::CritScope lock(&activation_lock_);
      if (!activation_polling_ || code != activation_code_) {
        RTC_LOG(LS_INFO) << "Activation code " << MaskActivationCode(code)
                         << " is ready but no longer pending, not logging in";
      } else if (ServiceEngine* engine = engine_.load(); engine && !stopping_.load()) {
        RTC_LOG(LS_INFO) << "Activation code is ready, logging in";
        engine->PostToMainThread(RTC_FROM_HERE, nullptr, MSG_USER_LOGIN,
                                 std::make_unique<LoginMessageData>(refresh_token, token, false, true, true), 0);
      }
    }
    EndActivationCodeRequest();
  } else if (status == 404) {
    RTC_LOG(LS_INFO) << "Activation code not found, possibly already activated";
    EndActivationCodeRequest();
  } else if (status == 202) {
    RTC_LOG(LS_INFO) << "Activation code not ready, will retry in " << kPollDelayMs / 1000 << " seconds";
    RepostActivationCodeCheck(device_uuid, code);
  } else {
    requestErrorPrint("activation check", helper, retreiveErrorMessage(answer, kActivationCheckError));
    EndActivationCodeRequest();
  }
  ReleaseRequestHelper(helper);
}

void ServerRequest::RequestActivationCodeCheck(const std::string& device_uuid, const std::string& code) {
  {
    rtc::CritScope lock(&activation_lock_);
    if (activation_polling_ && !code.empty() && code == activation_code_) {
      if (!request_thread_) return;
      // The early check takes the place of the queued poll; its answer queues the next one,
      // so there stays one chain of checks.
      request_thread_->Clear(this, SR_ACTIVATION_CODE_POLL);
      PostToThread(request_thread_.get(), SR_ACTIVATION_CODE_POLL, new ActivationCodePollData(device_uuid, code), 0);
      return;
    }
  }
  RTC_LOG(LS_INFO) << "Received activation code check request for code " << MaskActivationCode(code)
                   << " but no such code is currently being monitored";
}

void ServerRequest::RestoreActivationCodeRequest() {
  settings* store = settings::Instance();
  if (!store) return;
  std::string uuid, code, url;
  {
    rtc::CritScope lock(&store->_lock);
    if (!store->isMember(keys::ACTIVATION_CODE_REQUEST)) return;
    const Json::Value& entry = (*store)[keys::ACTIVATION_CODE_REQUEST];
    uuid = ActivationText(entry, "uuid");
    code = ActivationText(entry, "code");
    url = ActivationText(entry, "url");
    if (uuid.empty() || code.empty() || url.empty()) {
      store->removeMember(keys::ACTIVATION_CODE_REQUEST);
      store->save(false);
      return;
    }
  }
  RTC_LOG(LS_INFO) << "Resuming activation code polling for code " << MaskActivationCode(code);
  {
    rtc::CritScope lock(&activation_lock_);
    activation_polling_ = true;
    activation_uuid_ = uuid;
    activation_code_ = code;
    activation_url_ = url;
  }
  if (request_thread_) {
    PostToThread(request_thread_.get(), SR_ACTIVATION_CODE_POLL, new ActivationCodePollData(uuid, code),
                 kResumeDelayMs);
  }
}

void ServerRequest::EndActivationCodeRequest() {
  rtc::CritScope lock(&activation_lock_);
  activation_polling_ = false;
  activation_uuid_.clear();
  activation_code_.clear();
  activation_url_.clear();
  if (request_thread_) {
    request_thread_->Clear(this, SR_ACTIVATION_CODE_REQUEST);
    request_thread_->Clear(this, SR_ACTIVATION_CODE_POLL);
  }
  if (settings* store = settings::Instance()) {
    bool removed = false;
    {
      rtc::CritScope settings_lock(&store->_lock);
      removed = store->isMember(keys::ACTIVATION_CODE_REQUEST);
      if (removed) store->removeMember(keys::ACTIVATION_CODE_REQUEST);
    }
    if (removed) store->save(true);
  }
}

// ---- Rows of the dispatch table.

void ServerRequest::OnActivationCodeRequestMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<ActivationCodeRequestData*>(msg->pdata)) {
    RunActivationCodeRequest(record, record->deviceUuid);
  }
}

void ServerRequest::OnActivationCodePollMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<ActivationCodePollData*>(msg->pdata)) {
    RunActivationCodeCheckRequest(record->deviceUuid, record->code);
  }
}

}  // namespace brevanto
