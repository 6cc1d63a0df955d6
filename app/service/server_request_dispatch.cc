// The service client's dispatch table: one row per message id, in id order, naming the
// member that handles it. Results run on "main" and raise the client's signals; requests run
// on the request thread they were posted to. Rows on HandleLater belong to workers that are
// not built yet: they log the message and release its record until their worker takes the
// row. The thread's loop releases every record after its row ran, unless the row handed it
// on (and cleared msg->pdata).

#include <algorithm>
#include <iterator>

#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "base/timefunc.h"
#include "packetfiltering/application_blocker.h"
#include "rtc_base/logging.h"
#include "urlfetcher/ip_bank.h"
#include "urlfetcher/shareable_curl_multi.h"

namespace brevanto {
namespace {

// The record of `msg` as a `Record`; null (with a log line) when it carries something else.
template <class Record>
Record* DispatchRecordOf(rtc::Message* msg) {
  auto* record = dynamic_cast<Record*>(msg->pdata);
  if (!record) {
    RTC_LOG(LS_ERROR) << "Service client message " << msg->message_id << " without its record, from "
                      << msg->posted_from.ToString();
  }
  return record;
}

}  // namespace

#define ROUTE(id, handler) \
  MessageRoute { id, #id, &ServerRequest::handler }

const ServerRequest::MessageRoute* ServerRequest::FindRoute(uint32_t id) {
  static constexpr MessageRoute kRoutes[] = {
      ROUTE(SR_DIRECTORY_APPLIED, OnDirectoryApplied),
      ROUTE(SR_LOGIN_ERROR, OnLoginErrorResult),
      ROUTE(SR_SERVER_ALLOCATED, OnServerAllocatedResult),
      ROUTE(SR_ALLOCATION_ERROR, OnAllocationErrorResult),
      ROUTE(SR_USER_OBJECT, OnUserObjectResult),
      ROUTE(SR_BREVANTO_OBJECT, OnBrevantoObjectResult),
      ROUTE(SR_ACCOUNT_CREATE_RESULT, OnAccountCreateResult),
      ROUTE(SR_ACCOUNT_CHECK_RESULT, OnAccountCheckResult),
      ROUTE(SR_DIRECTORY_LOCATION, OnDirectoryLocationResult),
      ROUTE(SR_APP_BLOCK_LIST, OnAppBlockListResult),
      ROUTE(SR_NET_STAT_SUCCESS, OnNetStatSuccessResult),
      ROUTE(SR_SUCCESSFUL_DIRECTORY_URL, OnSuccessfulDirectoryUrlResult),
      ROUTE(SR_GEOIP_COMPLETE, OnGeoipResult),
      ROUTE(SR_CAPTIVITY_RESULTS, OnCaptivityResult),
      ROUTE(SR_TEAM_SETTINGS, OnTeamSettingsResult),
      ROUTE(SR_VENDOR_SETTINGS, OnVendorSettingsResult),
      ROUTE(SR_CLEAR_BACKUP_IPS, OnClearBackupIps),
      ROUTE(SR_FORCED_NAG, OnForcedNagResult),
      ROUTE(SR_DYNAMIC_CONNECTION_DATA, OnDynamicConnectionDataResult),
      ROUTE(SR_REMOTE_BYPASS_LIST, OnRemoteBypassListResult),
      ROUTE(SR_ACTIVATION_CODE_RESULT, OnActivationCodeResult),
      ROUTE(SR_FEATURE_FLAGS_RESULT, OnFeatureFlagsResult),
      ROUTE(SR_LOG_REPORT_RESULT, OnLogReportResult),
      ROUTE(SR_ACTIVATION_CODE_POLL, OnActivationCodePollMessage),
      ROUTE(SR_RAISE_SERVER_ALLOCATING, OnRaiseServerAllocating),
      ROUTE(SR_RAISE_REQUEST_ACTIVE, OnRaiseRequestActive),
      ROUTE(SR_DIRECTORY_REQUEST, OnDirectoryRequestMessage),
      ROUTE(SR_ALLOCATE_REQUEST, OnAllocateRequestMessage),
      ROUTE(SR_ACCOUNT_LINK, OnAccountLinkMessage),
      ROUTE(SR_ACCOUNT_CHECK, OnAccountCheckMessage),
      ROUTE(SR_ACCOUNT_CREATE, OnAccountCreateMessage),
      ROUTE(SR_NET_STAT_REPORT, OnUserReportMessage),
      ROUTE(SR_SHARE_FACEBOOK_LIKE, OnShareFacebookLikeMessage),
      ROUTE(SR_USER_MESSAGE_HANDLED, OnUserMessageHandledMessage),
      ROUTE(SR_ACCEPTED_POLICY, OnAcceptedPolicyMessage),
      ROUTE(SR_GEOIP_REQUEST, OnGeoipRequestMessage),
      ROUTE(SR_CAPTIVE_PORTAL_CHECK, OnCaptivePortalCheckMessage),
      ROUTE(SR_DISCONNECT_EVENTS, OnUserReportMessage),
      ROUTE(SR_LOGOUT_REPORT, OnUserReportMessage),
      ROUTE(SR_BYPASS_LIST, OnBypassListMessage),
      ROUTE(SR_THREAD_CREATED, IgnoreMessage),
      ROUTE(SR_RESET_CONNECTION_HANDLES, OnResetConnectionHandles),
      ROUTE(SR_PROXY, OnProxyMessage),
      ROUTE(SR_ACCOUNT_DELETION, OnAccountDeletionMessage),
      ROUTE(SR_ACCOUNT_DELETE_RESULT, OnAccountDeleteResult),
      ROUTE(SR_ACTIVATION_CODE_REQUEST, OnActivationCodeRequestMessage),
      ROUTE(SR_FEATURE_FLAGS, OnFeatureFlagsMessage),
      ROUTE(SR_LOG_REPORT, OnLogReportMessage),
      ROUTE(SR_ULP_DRAIN, OnUlpDrainMessage),
      ROUTE(SR_USER_MESSAGE_HANDLED_RESULT, OnUserMessageHandledResult),
  };
  const auto* end = std::end(kRoutes);
  const auto* found = std::lower_bound(std::begin(kRoutes), end, id,
                                       [](const MessageRoute& route, uint32_t value) { return route.id < value; });
  return found != end && found->id == id ? found : nullptr;
}

#undef ROUTE

void ServerRequest::OnMessage(rtc::Message* msg) {
  const MessageRoute* route = FindRoute(msg->message_id);
  if (!route) {
    RTC_LOG(LS_WARNING) << "Server request unknown message type: " << msg->message_id;
    return;
  }
  (this->*route->handle)(msg);
}

void ServerRequest::HandleLater(rtc::Message* msg) {
  const MessageRoute* route = FindRoute(msg->message_id);
  RTC_LOG(LS_WARNING) << "No handling yet for service client message " << (route ? route->name : "?") << " ("
                      << msg->message_id << ") from " << msg->posted_from.ToString();
}

void ServerRequest::IgnoreMessage(rtc::Message*) {}

// ---- Results, on "main".

void ServerRequest::OnDirectoryApplied(rtc::Message* msg) {
  auto* record = DispatchRecordOf<SharedJsonResultMsgData>(msg);
  {
    rtc::CritScope lock(&state_lock_);
    directory_cache_ = record ? record->data : nullptr;
    const Json::Value* list = directory_cache_.get();
    RTC_LOG(LS_INFO) << "Applied directory list (" << (list && list->isArray() ? list->size() : 0) << " entries)";
    directory_time_ = TimeUTCSeconds();
    directory_request_running_ = false;
  }
  SignalDirectory();
  SignalLoginSuccess();
}

void ServerRequest::OnLoginErrorResult(rtc::Message* msg) {
  auto* record = DispatchRecordOf<LoginConnectErrorMsgData>(msg);
  std::string user_name;
  {
    rtc::CritScope lock(&state_lock_);
    user_name = username_;
    directory_request_running_ = false;
  }
  if (!record) return;
  SignalLoginError(record->code, record->message, user_name, record->behaviorFlags);
}

void ServerRequest::OnServerAllocatedResult(rtc::Message* msg) {
  auto* record = DispatchRecordOf<ServerConnectDataMsg>(msg);
  if (record) {
    SignalServerAllocated(record->connectData);
    delete record->connectData;
    record->connectData = nullptr;
  }
  allocation_running_.store(false);
}

void ServerRequest::OnAllocationErrorResult(rtc::Message* msg) {
  auto* record = DispatchRecordOf<LoginConnectErrorMsgData>(msg);
  if (record) {
    ServerAllocationError error;
    error.error = record->code;
    error.message = record->message;
    error.flags = record->behaviorFlags;
    SignalServerAllocationError(error);
  }
  allocation_running_.store(false);
}

void ServerRequest::OnUserObjectResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<UserAccountingMsgData>(msg)) {
    SignalUserObjectData(record->data.toStyledString(), record->flag);
  }
}

void ServerRequest::OnBrevantoObjectResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<UserAccountingMsgData>(msg)) {
    SignalBrevantoObjectData(record->data.toStyledString(), record->flag);
  }
}

void ServerRequest::OnAccountCreateResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<CreateAccountMsgData>(msg)) {
    SignalAccountCreateResult(record->code, record->msg(), record->createType);
  }
}

void ServerRequest::OnAccountCheckResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<CreateAccountMsgData>(msg)) {
    SignalAccountCheckResult(record->code, record->msg(), record->createType);
  }
}

void ServerRequest::OnDirectoryLocationResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<JsonResultMsgData>(msg)) SignalDirectoryLocation(record->data);
}

void ServerRequest::OnAppBlockListResult(rtc::Message* msg) {
  auto* record = DispatchRecordOf<JsonResultMsgData>(msg);
  packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance;
  if (record && blocker) blocker->SetBlockList(record->data);
}

void ServerRequest::OnNetStatSuccessResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<ValueMessageData<StatisticsMarks>>(msg)) SignalUlpNetStatSuccess(record->data);
}

void ServerRequest::OnSuccessfulDirectoryUrlResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<StringMessageData>(msg)) SignalSuccessfulDirectoryURL(record->GetData());
}

void ServerRequest::OnGeoipResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<JsonResultMsgData>(msg)) SignalGeoipComplete(record->data);
}

void ServerRequest::OnCaptivityResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<JsonResultMsgData>(msg)) SignalCaptivityResults(record->data);
  // An early "nothing to check" result must not end a check that is under way.
  if (!OngoingCaptivityCheck()) StopCaptivePortalThread();
}

void ServerRequest::OnTeamSettingsResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<JsonResultMsgData>(msg)) SignalTeamSettings(record->data);
}

void ServerRequest::OnVendorSettingsResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<JsonResultMsgData>(msg)) SignalVendorRemoteSettings(record->data);
}

void ServerRequest::OnForcedNagResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<StringMessageData>(msg)) SignalForcedNag(record->GetData());
}

void ServerRequest::OnDynamicConnectionDataResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<JsonResultMsgData>(msg)) SignalDynamicConnectionDataComplete(record->data);
}

void ServerRequest::OnRemoteBypassListResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<JsonResultMsgData>(msg)) SignalRemoteBypassList(record->data);
}

// The slot gets the record itself, valid during the call only.
void ServerRequest::OnActivationCodeResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<ActivationCodeMsgData>(msg)) SignalActivationCodeResult(record);
}

void ServerRequest::OnFeatureFlagsResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<JsonResultMsgData>(msg)) SignalFeatureFlagsResult(record->data);
}

void ServerRequest::OnLogReportResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<LogReportResultMsgData>(msg)) {
    SignalLogReportResult(record->code, record->message, record->ticketId);
  }
}

void ServerRequest::OnRaiseServerAllocating(rtc::Message*) { SignalServerAllocating(); }

void ServerRequest::OnRaiseRequestActive(rtc::Message*) { SignalServerRequestActive(); }

void ServerRequest::OnProxyMessage(rtc::Message* msg) {
  auto* record = DispatchRecordOf<ServerRequestProxyData>(msg);
  if (!record) return;
  rtc::Thread* thread = record->useSecondThread ? secondary_request_thread_.get() : request_thread_.get();
  if (!thread) return;
  PostToThread(thread, record->messageId, record->payload.release(), 0, msg->posted_from);
}

void ServerRequest::OnAccountDeleteResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<AccountDeleteMessageData>(msg))
    SignalAccountDeleteResult(record->success, record->message);
}

void ServerRequest::OnUserMessageHandledResult(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<NotifyUserMessageHandledRequest>(msg)) {
    SignalUserSuppressedMessageResult(record->messages);
  }
}

// ---- Requests, on the request threads.

void ServerRequest::OnDirectoryRequestMessage(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<DirectoryRequest>(msg)) RunDirectoryRequest(record);
}

void ServerRequest::OnAllocateRequestMessage(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<AllocateRequest>(msg)) RunAllocateRequest(record);
}

void ServerRequest::OnCaptivePortalCheckMessage(rtc::Message* msg) {
  if (auto* record = DispatchRecordOf<CaptivePortalRequest>(msg)) RunCaptivePortalCheckRequest(record);
}

void ServerRequest::OnResetConnectionHandles(rtc::Message*) {
  RTC_LOG(LS_INFO) << "Resetting connection handles";
  ShareableCurlMulti::Shared().reset();
}

void ServerRequest::OnClearBackupIps(rtc::Message*) {
  RTC_LOG(LS_INFO) << "Clearing backup ips";
  ip_bank_->failed();
  if (rtc::Thread* current = rtc::Thread::Current()) current->Clear(this, SR_CLEAR_BACKUP_IPS);
}

}  // namespace brevanto
