// Account notices on "web-req-1": the privacy policy the user accepted, the service messages
// the user dismissed and a social-share action. Each is sent once; only a success reports.

#include <json/reader.h>

#include <memory>

#include "app/engine/service_engine.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "base/message_ids.h"
#include "base/url_encode.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr char kUserEmailPath[] = "/api/v1/users/email/";
constexpr char kAcceptedPolicySuffix[] = "/policyaccept";
constexpr char kShareSuffix[] = "/gamify/facebookLike";
constexpr char kSuppressPath[] = "/api/v1/notification/suppress/";
constexpr char kAcceptedPolicyTag[] = "Accepted Policy";
constexpr char kSuppressTag[] = "User Suppressed Message Ids Handled";
constexpr char kShareTag[] = "Facebook Like";
constexpr int64_t kNoticesHttpOk = 200;

}  // namespace

std::string ServerRequest::GetAcceptedPolicyEndpoint() const {
  return kUserEmailPath + UrlEncodeString(GetStoredUsername()) + kAcceptedPolicySuffix;
}

std::string ServerRequest::GetShareFacebookLikeEndpoint() const {
  return kUserEmailPath + UrlEncodeString(GetStoredUsername()) + kShareSuffix;
}

// ---- Entry points ("main").

void ServerRequest::ReportAcceptedPolicy(const std::string& date) {
  RTC_LOG(LS_INFO) << "Notifying of accepted policy for " << date;
  if (stopping_.load() || !secondary_request_thread_) return;
  PostToThread(secondary_request_thread_.get(), SR_ACCEPTED_POLICY, new NotifyAcceptedPolicyRequest(date), 0);
  RaiseRequestActive();
}

void ServerRequest::SendUserMessageHandled(const Json::Value& message_ids) {
  if (stopping_.load() || !secondary_request_thread_) return;
  PostToThread(secondary_request_thread_.get(), SR_USER_MESSAGE_HANDLED,
               new NotifyUserMessageHandledRequest(message_ids), 0);
  RaiseRequestActive();
}

void ServerRequest::SendShareFacebookLike() {
  RTC_LOG(LS_INFO) << "Notifying of facebook like";
  if (stopping_.load() || !secondary_request_thread_) return;
  PostToThread(secondary_request_thread_.get(), SR_SHARE_FACEBOOK_LIKE, new NotifyShareFacebookLikeRequest(), 0);
  RaiseRequestActive();
}

// ---- Workers ("web-req-1").

void ServerRequest::RunNotifyAcceptedPolicy(NotifyAcceptedPolicyRequest* request) {
  RTC_LOG(LS_INFO) << "Notifying of accepted policy for " << request->policy << "...";
  Json::Value body(Json::objectValue);
  body["policyDate"] = request->policy;
  body["email"] = GetStoredUsername();
  if (ServiceEngine* owner = engine()) body["uuid"] = owner->getUuid();
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, GetAcceptedPolicyEndpoint(), kAcceptedPolicyTag, &body, request, POST,
                            std::string(), USER_AUTH, true);
  helper->exec();
  if (helper->isSuccess()) {
    RTC_LOG(LS_INFO) << "Notify accepted policy succeeded";
    PostResult(SR_SUCCESSFUL_DIRECTORY_URL, std::make_unique<StringMessageData>("https://" + helper->getHostname()));
  }
  if (helper->getHttpStatus() == kNoticesHttpOk && engine() && !stopping_.load()) {
    engine()->PostToMainThread(RTC_FROM_HERE, nullptr, MSG_POLICY_REPORTED, nullptr, 0);
  }
  ReleaseRequestHelper(helper);
}

void ServerRequest::RunNotifyUserMessageHandled(NotifyUserMessageHandledRequest* request) {
  if (!request->messages.isArray() || request->messages.empty()) return;
  Json::Value body(Json::objectValue);
  body["suppressedMessageIds"] = request->messages;
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, kSuppressPath, kSuppressTag, &body, request, POST, std::string(), USER_AUTH,
                            true);
  helper->exec();
  if (helper->isSuccess()) {
    PostResult(SR_USER_MESSAGE_HANDLED_RESULT, std::make_unique<NotifyUserMessageHandledRequest>(request->messages));
  }
  ReleaseRequestHelper(helper);
}

void ServerRequest::RunNotifyShareFacebookLike(NotifyShareFacebookLikeRequest* request) {
  RTC_LOG(LS_INFO) << "Notifying of facebook like...";
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, GetShareFacebookLikeEndpoint(), kShareTag, nullptr, request, POST, std::string(),
                            USER_AUTH, true);
  helper->exec();
  if (helper->isSuccess()) {
    RTC_LOG(LS_INFO) << "Run notify share facebook like succeeded";
    PostResult(SR_SUCCESSFUL_DIRECTORY_URL, std::make_unique<StringMessageData>("https://" + helper->getHostname()));
  }
  if (helper->getHttpStatus() == kNoticesHttpOk && !stopping_.load()) {
    if (ServiceEngine* owner = engine()) {
      owner->PostToMainThread(RTC_FROM_HERE, nullptr, MSG_SHARE_FACEBOOKLIKE_CONFIRMED, nullptr, 0);
    }
    const std::string text = helper->getResultBody();
    Json::Value answer;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &answer, &errors)) {
      RTC_LOG(LS_WARNING) << "Failed to parse JSON " << errors << ". JSON was : " << text;
    } else if (answer.isObject() && !answer["userData"].isNull()) {
      PostResult(SR_USER_OBJECT, std::make_unique<UserAccountingMsgData>(answer["userData"], true));
    }
  }
  ReleaseRequestHelper(helper);
}

// ---- Request messages.

void ServerRequest::OnAcceptedPolicyMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<NotifyAcceptedPolicyRequest*>(msg->pdata)) RunNotifyAcceptedPolicy(record);
}

void ServerRequest::OnUserMessageHandledMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<NotifyUserMessageHandledRequest*>(msg->pdata)) RunNotifyUserMessageHandled(record);
}

void ServerRequest::OnShareFacebookLikeMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<NotifyShareFacebookLikeRequest*>(msg->pdata)) RunNotifyShareFacebookLike(record);
}

}  // namespace brevanto
