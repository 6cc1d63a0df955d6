#ifndef APP_SERVICE_SERVER_REQUEST_RECORDS_H_
#define APP_SERVICE_SERVER_REQUEST_RECORDS_H_

// The service client's message ids and the records its messages carry. A request record
// travels from an entry point on "main" to a worker on a request thread; a result record from
// a worker back to "main". Each belongs to the message that carries it and is released by
// the thread's loop after the handler ran, unless the handler hands it on. Records that hold
// credentials must never be logged.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/message_data.h"
#include "app/service/request_error_behavior.h"
#include "app/service/server_request.h"
#include "base/enum_names.h"
#include "rtc_base/thread.h"
#include "urlfetcher/request_helper.h"

namespace brevanto {

// Results, handled on "main".
enum ServerRequestResultId : uint32_t {
  SR_DIRECTORY_APPLIED = 100,
  SR_LOGIN_ERROR = 101,
  SR_SERVER_ALLOCATED = 102,
  SR_ALLOCATION_ERROR = 103,
  SR_USER_OBJECT = 105,
  SR_BREVANTO_OBJECT = 106,
  SR_ACCOUNT_CREATE_RESULT = 109,
  SR_ACCOUNT_CHECK_RESULT = 110,
  SR_DIRECTORY_LOCATION = 111,
  SR_APP_BLOCK_LIST = 112,
  SR_NET_STAT_SUCCESS = 113,
  SR_SUCCESSFUL_DIRECTORY_URL = 114,
  SR_GEOIP_COMPLETE = 115,
  SR_CAPTIVITY_RESULTS = 116,
  SR_TEAM_SETTINGS = 117,
  SR_VENDOR_SETTINGS = 118,
  SR_FORCED_NAG = 120,
  SR_DYNAMIC_CONNECTION_DATA = 121,
  SR_REMOTE_BYPASS_LIST = 122,
  SR_ACTIVATION_CODE_RESULT = 123,
  SR_FEATURE_FLAGS_RESULT = 124,
  SR_LOG_REPORT_RESULT = 125,
  // A worker's signal, raised on "main" instead of on the worker's thread.
  SR_RAISE_SERVER_ALLOCATING = 127,
  SR_RAISE_REQUEST_ACTIVE = 128,
  SR_PROXY = 302,
  SR_ACCOUNT_DELETE_RESULT = 304,
  SR_USER_MESSAGE_HANDLED_RESULT = 389,
};

// Requests, handled on the request thread they are posted to.
enum ServerRequestWorkId : uint32_t {
  // web-req-1: empties the fallback-address bank.
  SR_CLEAR_BACKUP_IPS = 119,
  SR_ACTIVATION_CODE_POLL = 126,
  SR_DIRECTORY_REQUEST = 201,
  SR_ALLOCATE_REQUEST = 202,
  SR_ACCOUNT_LINK = 204,
  SR_ACCOUNT_CHECK = 205,
  SR_ACCOUNT_CREATE = 206,
  SR_NET_STAT_REPORT = 207,
  SR_SHARE_FACEBOOK_LIKE = 208,
  SR_USER_MESSAGE_HANDLED = 209,
  SR_ACCEPTED_POLICY = 210,
  SR_GEOIP_REQUEST = 211,
  SR_CAPTIVE_PORTAL_CHECK = 212,
  SR_DISCONNECT_EVENTS = 213,
  SR_LOGOUT_REPORT = 214,
  SR_BYPASS_LIST = 216,
  // Posted once to every thread the client creates.
  SR_THREAD_CREATED = 300,
  SR_RESET_CONNECTION_HANDLES = 301,
  SR_ACCOUNT_DELETION = 303,
  SR_ACTIVATION_CODE_REQUEST = 305,
  SR_FEATURE_FLAGS = 307,
  SR_LOG_REPORT = 308,
  SR_ULP_DRAIN = 309,
};

// ---- Request records.

// The base of every request record: the networks the request may go over.
class ServerRequest::RequestData : public rtc::MessageData {
 public:
  RequestData() = default;
  explicit RequestData(const std::vector<RequestHelper::InterfaceEntry>& networks) : interfaces(networks) {}
  std::vector<RequestHelper::InterfaceEntry> interfaces;
};

// A sign-in and directory request; `option` is set on the one repeat after a token refresh.
class ServerRequest::DirectoryRequest : public ServerRequest::RequestData {
 public:
  DirectoryRequest(const std::vector<RequestHelper::InterfaceEntry>& networks, bool option)
      : RequestData(networks), option(option) {}
  bool option = false;
};

// An allocation on `server` (its directory entry); `option` is set on the one repeat after a
// token refresh.
class ServerRequest::AllocateRequest : public ServerRequest::RequestData {
 public:
  AllocateRequest(Json::Value server, const std::vector<RequestHelper::InterfaceEntry>& networks, bool option)
      : RequestData(networks), server(std::move(server)), option(option) {}
  Json::Value server;
  bool option = false;
};

// A device's activation-code request (305).
class ServerRequest::ActivationCodeRequestData : public ServerRequest::RequestData {
 public:
  ActivationCodeRequestData(const std::vector<RequestHelper::InterfaceEntry>& networks, std::string device_uuid)
      : RequestData(networks), deviceUuid(std::move(device_uuid)) {}
  std::string deviceUuid;
};

// A user report (statistics 207, disconnect events 213, sign-out 214). `body` is null while
// the worker is to build the body itself; a `deferred` record carries the credentials it is to
// be sent with later. Holds credentials: never log it.
class ServerRequest::UserDataRequestData : public ServerRequest::RequestData {
 public:
  UserDataRequestData() = default;
  explicit UserDataRequestData(const std::vector<RequestHelper::InterfaceEntry>& networks) : RequestData(networks) {}
  // An independent copy of `other`: its networks, flag, body and credentials.
  explicit UserDataRequestData(const UserDataRequestData* other)
      : RequestData(other->interfaces),
        deferred(other->deferred),
        body(other->body),
        username(other->username),
        password(other->password),
        oauthToken(other->oauthToken) {}
  bool deferred = false;
  Json::Value body;
  std::string username;
  std::string password;
  std::string oauthToken;
};

// The message ids a user dismissed (209); its result (389) hands them back.
class ServerRequest::NotifyUserMessageHandledRequest : public ServerRequest::RequestData {
 public:
  NotifyUserMessageHandledRequest() = default;
  explicit NotifyUserMessageHandledRequest(Json::Value messages) : messages(std::move(messages)) {}
  Json::Value messages;
};

// A social-share report (208).
class ServerRequest::NotifyShareFacebookLikeRequest : public ServerRequest::RequestData {};

// The date of the privacy policy the user accepted (210).
class ServerRequest::NotifyAcceptedPolicyRequest : public ServerRequest::RequestData {
 public:
  NotifyAcceptedPolicyRequest() = default;
  explicit NotifyAcceptedPolicyRequest(std::string policy) : policy(std::move(policy)) {}
  std::string policy;
};

// The download of the remote bypass list at `url` (216).
class ServerRequest::BypassListRequest : public ServerRequest::RequestData {
 public:
  BypassListRequest(std::string url, const std::vector<RequestHelper::InterfaceEntry>& networks)
      : RequestData(networks), url(std::move(url)) {}
  std::string url;
};

// Account requests (204, 205, 206). Hold the password: never log them.
class ServerRequest::AccountLinkRequest : public ServerRequest::RequestData {
 public:
  using RequestData::RequestData;
  std::string email;
  std::string password;
  bool autoAccount = false;
};

class ServerRequest::AccountCheckRequest : public ServerRequest::RequestData {
 public:
  using RequestData::RequestData;
  std::string email;
  bool autoAccount = false;
};

class ServerRequest::AccountCreateRequest : public ServerRequest::RequestData {
 public:
  using RequestData::RequestData;
  std::string email;
  std::string password;
  bool autoAccount = false;
};

// The feature flags (307).
class ServerRequest::FeatureFlagsRequest : public ServerRequest::RequestData {
 public:
  using RequestData::RequestData;
};

// A log upload (308). `filePath` is the file as checked by the entry point (its canonical
// path); an empty `displayName` uploads the file under its own name.
class ServerRequest::LogReportRequest : public ServerRequest::RequestData {
 public:
  LogReportRequest(std::string url, std::string email, std::string message, std::string file_path,
                   const std::vector<RequestHelper::InterfaceEntry>& networks, std::string display_name)
      : RequestData(networks),
        url(std::move(url)),
        email(std::move(email)),
        message(std::move(message)),
        filePath(std::move(file_path)),
        displayName(std::move(display_name)) {}
  std::string url;
  std::string email;
  std::string message;
  std::string filePath;
  std::string displayName;
};

// A geo lookup (211): the per-network data the worker sends along.
class ServerRequest::GeopipRequest : public ServerRequest::RequestData {
 public:
  using RequestData::RequestData;
  Json::Value networkInfo;
};

// A captive-portal check of `interfaces` (212); `retried` on the one repeat.
class ServerRequest::CaptivePortalRequest : public ServerRequest::RequestData {
 public:
  using RequestData::RequestData;
  bool retried = false;
};

// One poll of an activation code (126).
class ServerRequest::ActivationCodePollData : public rtc::MessageData {
 public:
  ActivationCodePollData(const std::string& device_uuid, const std::string& code)
      : deviceUuid(device_uuid), code(code) {}
  std::string deviceUuid;
  std::string code;
};

// The networks of a connection-attempt drain (309). It passes from one step of the drain to
// the next and is released when the drain stops.
class ServerRequest::ReqNetsMsgData : public rtc::MessageData {
 public:
  explicit ReqNetsMsgData(const std::vector<RequestHelper::InterfaceEntry>& networks) : interfaces(networks) {}
  std::vector<RequestHelper::InterfaceEntry> interfaces;
};

// A request message to pass on to a request thread later (message 302 on "main"): the
// payload goes to "web-req-1" when `useSecondThread` is set, else to "web-req-0". The proxy
// owns its payload until it is passed on.
class ServerRequest::ServerRequestProxyData : public rtc::MessageData {
 public:
  ServerRequestProxyData(uint32_t message_id, std::unique_ptr<rtc::MessageData> payload, bool use_second_thread)
      : messageId(message_id), payload(std::move(payload)), useSecondThread(use_second_thread) {}
  uint32_t messageId = 0;
  std::unique_ptr<rtc::MessageData> payload;
  bool useSecondThread = false;
};

// ---- Result records.

// The new directory (message 100); shared with the client's cache once applied.
class SharedJsonResultMsgData : public rtc::MessageData {
 public:
  explicit SharedJsonResultMsgData(std::shared_ptr<Json::Value> data) : data(std::move(data)) {}
  std::shared_ptr<Json::Value> data;
};

class RequestErrorMsgData : public rtc::MessageData {
 public:
  RequestErrorMsgData(LoginErrorType code, std::string message) : code(code), message(std::move(message)) {}
  std::string msg() const { return message; }
  LoginErrorType code;
  std::string message;
};

// A failed sign-in, allocation or request (messages 101 and 103).
class LoginConnectErrorMsgData : public RequestErrorMsgData {
 public:
  LoginConnectErrorMsgData(LoginErrorType code, std::string message, int http_status, int raw_error_code,
                           ReqestErrorBehaviorFlags flags)
      : RequestErrorMsgData(code, std::move(message)),
        httpStatus(http_status),
        rawErrorCode(raw_error_code),
        behaviorFlags(flags) {}
  // Takes the HTTP status and the transport's error code from `request`; both 0 without one.
  LoginConnectErrorMsgData(LoginErrorType code, std::string message, RequestHelper* request,
                           ReqestErrorBehaviorFlags flags)
      : LoginConnectErrorMsgData(code, std::move(message), request ? static_cast<int>(request->getHttpStatus()) : 0,
                                 request ? request->getRawErrorCode() : 0, flags) {}
  int httpStatus = 0;
  int rawErrorCode = 0;
  ReqestErrorBehaviorFlags behaviorFlags;
};

// An allocation (message 102). The client deletes `connectData` right after
// SignalServerAllocated and clears the pointer; a record released without being handled (its
// message cleared, or dropped at shutdown) deletes it itself.
class ServerConnectDataMsg : public rtc::MessageData {
 public:
  explicit ServerConnectDataMsg(ServerConnectData* connect_data) : connectData(connect_data) {}
  ~ServerConnectDataMsg() override { delete connectData; }
  ServerConnectDataMsg(const ServerConnectDataMsg&) = delete;
  ServerConnectDataMsg& operator=(const ServerConnectDataMsg&) = delete;
  ServerConnectData* connectData = nullptr;
};

// Account data of the user (105) or of the service's own account record (106).
class UserAccountingMsgData : public rtc::MessageData {
 public:
  UserAccountingMsgData(Json::Value data, bool flag) : data(std::move(data)), flag(flag) {}
  Json::Value data;
  bool flag = false;
};

class CreateAccountMsgData : public rtc::MessageData {
 public:
  CreateAccountMsgData(LoginErrorType code, std::string message, std::string create_type)
      : code(code), message(std::move(message)), createType(std::move(create_type)) {}
  std::string msg() const { return message; }
  LoginErrorType code;
  std::string message;
  std::string createType;
};

class LogReportResultMsgData : public rtc::MessageData {
 public:
  LogReportResultMsgData(LoginErrorType code, std::string message, std::string ticket_id)
      : code(code), message(std::move(message)), ticketId(std::move(ticket_id)) {}
  LoginErrorType code;
  std::string message;
  std::string ticketId;
};

class AccountDeleteMessageData : public rtc::MessageData {
 public:
  AccountDeleteMessageData(bool success, std::string message) : success(success), message(std::move(message)) {}
  bool success = false;
  std::string message;
};

}  // namespace brevanto

#endif  // APP_SERVICE_SERVER_REQUEST_RECORDS_H_
