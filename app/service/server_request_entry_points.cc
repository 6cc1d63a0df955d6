// The entry points through which the engine starts service requests. Each runs on "main",
// takes the request networks, posts a request record to a request thread and announces it;
// none touches the network. Without a request network an entry point reports at once as its
// request would; once stopping, or before Initialize, it posts nothing.

#include <cerrno>
#include <cstring>

#include "app/account/email_mask.h"
#include "app/connect/auto_connect.h"
#include "app/service/log_report_file.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "base/message_ids.h"
#include "base/url_encode.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

using Networks = std::vector<RequestHelper::InterfaceEntry>;

constexpr char kEntryPointsBadComms[] = "{{SERVERREQ.BADCOMMS}}";
constexpr char kNoInterfaces[] = "No interfaces available for request";
constexpr char kAccountLinkPath[] = "/api/v1/users/email/";
constexpr char kAccountLinkSuffix[] = "/merge";
constexpr char kAccountCheckPath[] = "/api/account/";
constexpr char kBypassListPath[] = "/api/v3/applications";
// User reports wait so that a burst of calls does not become a burst of requests.
constexpr int32_t kUserReportDelayMs = 5000;
// A burst of connection-attempt reports starts one drain, this long after the last one.
constexpr int32_t kUlpDrainDelayMs = 1000;

}  // namespace

// ---- Helpers.

Networks ServerRequest::RequestNetworks() {
  Networks networks;
  GetRequestNetworks(networks, true);
  return networks;
}

// The request threads are made once by Initialize and never replaced, so they can be
// compared from any thread.
bool ServerRequest::OnOwnThread() const {
  rtc::Thread* current = rtc::Thread::Current();
  return current != nullptr && (current == request_thread_.get() || current == secondary_request_thread_.get());
}

void ServerRequest::RaiseRequestActive() {
  if (OnOwnThread()) {
    PostToMain(SR_RAISE_REQUEST_ACTIVE, nullptr, 0);
  } else {
    SignalServerRequestActive();
  }
}

void ServerRequest::ReportNoNetworkForAccount(uint32_t id) {
  if (OnOwnThread()) {
    PostToMain(id, std::make_unique<CreateAccountMsgData>(NETWORK_ERROR, kEntryPointsBadComms, std::string()), 0);
  } else if (id == SR_ACCOUNT_CHECK_RESULT) {
    SignalAccountCheckResult(NETWORK_ERROR, kEntryPointsBadComms, std::string());
  } else {
    SignalAccountCreateResult(NETWORK_ERROR, kEntryPointsBadComms, std::string());
  }
}

// ---- Endpoints.

std::string ServerRequest::GetBypassRemoteUrl(const std::string& host) { return host + kBypassListPath; }

std::string ServerRequest::GetAccountLinkEndpoint() const {
  return kAccountLinkPath + UrlEncodeString(GetStoredUsername()) + kAccountLinkSuffix;
}

std::string ServerRequest::GetAccountCheckEndpoint(const AccountCheckRequest& request) {
  return kAccountCheckPath + UrlEncodeString(request.email);
}

// ---- Accounts.

void ServerRequest::AccountLink(const std::string& email, const std::string& password, bool auto_account) {
  RTC_LOG(LS_INFO) << "Account Link for " << MaskEmail(GetStoredUsername()) << " to " << MaskEmail(email);
  const Networks networks = RequestNetworks();
  if (networks.empty()) {
    ReportNoNetworkForAccount(SR_ACCOUNT_CREATE_RESULT);
    return;
  }
  if (stopping_.load() || !request_thread_) return;
  auto* record = new AccountLinkRequest(networks);
  record->email = email;
  record->password = password;
  record->autoAccount = auto_account;
  PostToThread(request_thread_.get(), SR_ACCOUNT_LINK, record, 0);
  RaiseRequestActive();
}

void ServerRequest::AccountCheck(const std::string& email, bool auto_account) {
  RTC_LOG(LS_INFO) << "Account Check for " << MaskEmail(email);
  const Networks networks = RequestNetworks();
  if (networks.empty()) {
    ReportNoNetworkForAccount(SR_ACCOUNT_CHECK_RESULT);
    return;
  }
  if (stopping_.load() || !request_thread_) return;
  auto* record = new AccountCheckRequest(networks);
  record->email = email;
  record->autoAccount = auto_account;
  PostToThread(request_thread_.get(), SR_ACCOUNT_CHECK, record, 0);
  RaiseRequestActive();
}

void ServerRequest::AccountCreate(const std::string& email, const std::string& password, bool auto_account) {
  RTC_LOG(LS_INFO) << "Account Create for " << MaskEmail(email);
  const Networks networks = RequestNetworks();
  if (networks.empty()) {
    ReportNoNetworkForAccount(SR_ACCOUNT_CREATE_RESULT);
    return;
  }
  if (stopping_.load() || !request_thread_) return;
  auto* record = new AccountCreateRequest(networks);
  record->email = email;
  record->password = password;
  record->autoAccount = auto_account;
  PostToThread(request_thread_.get(), SR_ACCOUNT_CREATE, record, 0);
  RaiseRequestActive();
}

// ---- Reports and lookups.

void ServerRequest::DownloadBypassRemoteList(const std::string& host) {
  const Networks networks = RequestNetworks();
  if (networks.empty()) {
    RTC_LOG(LS_INFO) << "No request networks, skipping bypass list download";
    return;
  }
  if (stopping_.load() || !secondary_request_thread_) return;
  PostToThread(secondary_request_thread_.get(), SR_BYPASS_LIST, new BypassListRequest(GetBypassRemoteUrl(host), networks),
               0);
  RaiseRequestActive();
}

void ServerRequest::NotifyNetStats() {
  const Networks networks = RequestNetworks();
  if (networks.empty()) {
    RTC_LOG(LS_INFO) << kNoInterfaces;
    return;
  }
  if (stopping_.load() || !secondary_request_thread_) return;
  PostToThread(secondary_request_thread_.get(), SR_NET_STAT_REPORT, new UserDataRequestData(networks),
               kUserReportDelayMs);
  RaiseRequestActive();
}

void ServerRequest::SendDisconnectEventReports() {
  const Networks networks = RequestNetworks();
  if (networks.empty() || stopping_.load() || !secondary_request_thread_) return;
  PostToThread(secondary_request_thread_.get(), SR_DISCONNECT_EVENTS, new UserDataRequestData(networks),
               kUserReportDelayMs);
  RaiseRequestActive();
}

void ServerRequest::RequestFeatureFlags() {
  const Networks networks = RequestNetworks();
  if (networks.empty() || stopping_.load() || !secondary_request_thread_) return;
  PostToThread(secondary_request_thread_.get(), SR_FEATURE_FLAGS, new FeatureFlagsRequest(networks), 0);
  RaiseRequestActive();
}

void ServerRequest::SendLogReport(const std::string& url, const std::string& email, const std::string& message,
                                  const std::string& file_path, const std::string& display_name) {
  const Networks networks = RequestNetworks();
  if (networks.empty()) {
    RTC_LOG(LS_INFO) << kNoInterfaces;
    return;
  }
  auto refuse = [this] {
    PostToMain(SR_LOG_REPORT_RESULT, std::make_unique<LogReportResultMsgData>(INVALID_ARGUMENT, "", ""), 0);
  };
  if (email.empty()) {
    RTC_LOG(LS_WARNING) << "No email provided for log report";
    refuse();
    return;
  }
  // The engine runs with more rights than whoever names the file: only log files go out.
  std::string canonical;
  int error = 0;
  switch (CheckLogReportFile(file_path, /*allow_retry_copy=*/true, &canonical, &error)) {
    case LogReportFileCheck::kMissing:
      RTC_LOG(LS_WARNING) << "Log file does not exist: " << file_path
                          << (error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string());
      refuse();
      return;
    case LogReportFileCheck::kRefused:
      RTC_LOG(LS_WARNING) << "Log file is not one a log report may send: " << file_path;
      refuse();
      return;
    case LogReportFileCheck::kAllowed:
      break;
  }
  if (stopping_.load() || !secondary_request_thread_) return;
  PostToThread(secondary_request_thread_.get(), SR_LOG_REPORT,
               new LogReportRequest(url, email, message, canonical, networks, display_name), 0);
  RaiseRequestActive();
}

void ServerRequest::RequestGeoipLocation(const Json::Value& network_info) {
  const Networks networks = RequestNetworks();
  if (networks.empty()) {
    if (OnOwnThread()) {
      PostToMain(SR_GEOIP_COMPLETE, std::make_unique<JsonResultMsgData>(Json::Value()), 0);
    } else {
      SignalGeoipComplete(Json::Value());
    }
    return;
  }
  if (stopping_.load() || !secondary_request_thread_) return;
  // At most one lookup waits: the newest wins; one already running finishes.
  secondary_request_thread_->Clear(this, SR_GEOIP_REQUEST);
  auto* record = new GeopipRequest(networks);
  record->networkInfo = network_info;
  PostToThread(secondary_request_thread_.get(), SR_GEOIP_REQUEST, record, 0);
  RaiseRequestActive();
}

// ---- Connection-attempt reports.

void ServerRequest::SendUlpClientConnectsRequest(ulp::Message&& message) {
  const Networks networks = RequestNetworks();
  if (stopping_.load() || !secondary_request_thread_) {
    RTC_LOG(LS_INFO) << "Dropping connection-attempt report: the service client is not running";
    return;
  }
  if (networks.empty()) {
    RTC_LOG(LS_INFO) << "Dropping connection-attempt report: no request networks";
    return;
  }
  // The queue is touched on "web-req-1" only, so the report joins it there; a task posted now
  // runs before the drain, which is posted later.
  secondary_request_thread_->PostTask([this, report = ulp::Message(message)]() mutable {
    ulp_queue_.push_back(std::move(report));
  });
  secondary_request_thread_->Clear(this, SR_ULP_DRAIN);
  PostToThread(secondary_request_thread_.get(), SR_ULP_DRAIN, new ReqNetsMsgData(networks), kUlpDrainDelayMs);
  RaiseRequestActive();
}

// ---- Server tests.

void ServerRequest::RunAutoConnect(std::shared_ptr<AutoConnect> handler, ServerTestData* test) {
  const Networks networks = RequestNetworks();
  if (test) test->interfaces = networks;
  if (stopping_.load() || !handler || !request_thread_) {
    delete test;
    return;
  }
  request_thread_->Clear(this, SR_RESET_CONNECTION_HANDLES);
  if (!test) test = new ServerTestData();
  // The record keeps the selector alive until its message has run or been removed; the
  // caller may drop its own reference at once.
  test->handler = handler;
  request_thread_->Post(RTC_FROM_HERE, handler.get(), MSG_RUN_AUTO_CONNECT_TESTS, test);
}

}  // namespace brevanto
