// The user's reports on "web-req-1": the disconnect events of finished sessions, the
// statistics gathered since the last report and the logout notice. At a sign-out the three
// capture the departing user's credentials and bodies at once and go out 5 s later. Report
// bodies can also go to the ULP debug file.

#include <fcntl.h>
#include <unistd.h>

#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "app/engine/service_engine.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "app/usage/session_report_source.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr char kDisconnectPath[] = "/api/v1/users/client-disconnects";
constexpr char kNetStatPath[] = "/api/v1/users/net-stats";
constexpr char kLogoutPath[] = "/api/v1/users/logout";
constexpr char kDisconnectTag[] = "Disconnect Events";
constexpr char kNetStatTag[] = "Netstat Report";
constexpr char kLogoutTag[] = "logout";
constexpr char kEventsKey[] = "client-disconnects";
constexpr uint32_t kDisconnectBatchLimit = 500;
constexpr int64_t kDisconnectMaxAgeDays = 30;
constexpr int64_t kDisconnectMaxAgeSeconds = kDisconnectMaxAgeDays * 24 * 60 * 60;
// Logout-initiated reports wait on "main" before they go to "web-req-1".
constexpr int32_t kDeferredReportDelayMs = 5000;

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

bool NullOrEmpty(const Json::Value& value) { return value.isNull() || value.empty(); }

Json::Value Enrich(ServiceEngine* engine, const Json::Value& body, bool encrypt) {
  RequestDataEnricher* enricher = engine ? engine->requestDataEnricher() : nullptr;
  return enricher ? enricher->EnrichData(body, encrypt) : body;
}

}  // namespace

void ServerRequest::SetSessionReportSource(SessionReportSource* source) { session_report_source_.store(source); }

// ---- ULP debug file.

std::string ServerRequest::UlpDebugFilePath() {
  const time_t now = static_cast<time_t>(TimeUTCSeconds());
  struct tm utc {};
  gmtime_r(&now, &utc);
  char date[16];
  strftime(date, sizeof(date), "%m%d%y", &utc);
  const char* folder = getTemporaryDataPath();
  std::string path = folder ? folder : "";
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "ulpdebug_" + date + ".txt";
}

void ServerRequest::LogToUlpDebug(const Json::Value& body) {
  const std::string path = UlpDebugFilePath();
  std::string line = Compact(body);
  if (line.empty() || line.back() != '\n') line += '\n';
  // The bodies carry the user's usage: readable by the engine's user only.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    RTC_LOG(LS_ERROR) << "Error opening ulp debug log " << path << ": " << std::strerror(errno);
    return;
  }
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      RTC_LOG(LS_ERROR) << "Error writing ulp debug log " << path << ": " << std::strerror(errno);
      break;
    }
    written += static_cast<size_t>(n);
  }
  close(fd);
}

// ---- Common steps.

void ServerRequest::applyDelayedLastUserAuth(RequestHelper* request, const UserDataRequestData& record) {
  if (!record.password.empty()) {
    request->setAuthBasic(record.username, record.password);
  } else if (!record.oauthToken.empty()) {
    request->setAuthOauth(record.oauthToken);
  }
  // A prepared body was enriched when it was captured.
  if (!record.body.isNull()) request->setRequestDataEnricher(nullptr);
}

void ServerRequest::DeferUserReport(uint32_t id, const UserDataRequestData& record) {
  if (stopping_.load()) return;
  RTC_LOG(LS_INFO) << "delaying logout-initiated request for later processing";
  auto deferred = std::make_unique<UserDataRequestData>(&record);
  deferred->directory = DirectoryIdentity();
  PostToMain(SR_PROXY, std::make_unique<ServerRequestProxyData>(id, std::move(deferred), true), kDeferredReportDelayMs);
  RaiseRequestActive();
}

std::string ServerRequest::DirectoryIdentity() const {
  ServiceEngine* engine = engine_.load();
  return getDirectoryGatewayUri() + "|" + (engine ? engine->GetDirectoryOverrideUrl() : std::string());
}

// The credentials a deferred report carried are not kept once it has gone out.
void ServerRequest::ForgetCapturedCredentials(UserDataRequestData* record) {
  record->username.clear();
  record->password.clear();
  record->oauthToken.clear();
}

// ---- Disconnect events.

void ServerRequest::RunDisconnectEventRequest(UserDataRequestData* record) {
  RTC_LOG(LS_INFO) << "Reporting disconnect events...";
  settings* store = settings::Instance();
  auto reporting_enabled = [store] {
    if (!store) return true;
    rtc::CritScope lock(&store->_lock);
    return store->groupFlag(keys::DISCONNECT_TRACKING, keys::DT_ENABLED);
  };

  Json::Value body;
  uint64_t watermark = 0;
  bool send = true;
  if (record->body.isNull()) {
    bool enabled = true;
    {
      if (store) {
        rtc::CritScope lock(&store->_lock);
        const Json::Value stored = store->groupMember(keys::DISCONNECT_TRACKING, keys::DT_LAST_REPORTED_SESSION_ID);
        if (stored.isIntegral() && !(stored.isInt64() && stored.asInt64() < 0)) watermark = stored.asUInt64();
      }
      enabled = reporting_enabled();
    }
    SessionReportSource* source = session_report_source_.load();
    if (!source) {
      RTC_LOG(LS_INFO) << "No session database, no disconnect events to report";
      return;
    }
    const uint64_t newest = source->getMostRecentSessionId();
    if (newest < watermark) {
      RTC_LOG(LS_WARNING) << "disconnect report watermark " << watermark << " exceeds max session id " << newest
                          << "; sessions DB was reset -- resetting watermark to 0";
      watermark = 0;
    }
    const Json::Value rows = source->getDisconnectReportsSince(watermark, kDisconnectBatchLimit);
    if (!rows.isArray() || rows.empty()) return;
    const DisconnectReportBatch batch =
        source->prepareDisconnectReportBatch(rows, TimeUTCSeconds(), kDisconnectMaxAgeSeconds);
    watermark = std::max(watermark, batch.max_id);
    if (batch.dropped > 0) {
      RTC_LOG(LS_INFO) << "dropping " << batch.dropped << " disconnect event(s) older than " << kDisconnectMaxAgeDays
                       << " days;" << " acknowledged so they are not queried again";
    }
    body = Json::Value(Json::objectValue);
    body[kEventsKey] = batch.events;
    if (!enabled) {
      send = false;
    } else if (batch.events.empty()) {
      RTC_LOG(LS_INFO) << "no disconnect events left to report after the age cap";
      send = false;
    }
  } else {
    if (!record->body.isObject() || !record->body.isMember(kEventsKey)) {
      RTC_LOG(LS_WARNING) << "delayed disconnect report body has no client-disconnects; dropping it";
      return;
    }
    if (!reporting_enabled()) {
      RTC_LOG(LS_INFO) << "disconnect reporting turned off since the events were queued; dropping them";
      return;
    }
    body = record->body;
  }

  bool success = true;
  if (send && record->deferred) {
    {
      rtc::CritScope lock(&state_lock_);
      record->username = username_;
      record->password = password_;
      record->oauthToken = oauth_token_;
    }
    record->body = Enrich(engine_.load(), body, true);
    record->deferred = false;
    DeferUserReport(SR_DISCONNECT_EVENTS, *record);
    ForgetCapturedCredentials(record);
  } else if (send) {
    RTC_LOG(LS_INFO) << "Have " << body[kEventsKey].size() << " disconnect events to report";
    if (ulp_debug_logging_.load()) {
      LogToUlpDebug(record->body.isNull() ? Enrich(engine_.load(), body, false) : record->body);
    }
    RequestHelper* helper = CreateRequestHelper();
    ConfigureDirectoryRequest(helper, kDisconnectPath, kDisconnectTag, &body, record, POST, std::string(), NO_AUTH,
                              true);
    applyDelayedLastUserAuth(helper, *record);
    helper->exec();
    success = helper->isSuccess();
    if (!success) requestErrorPrint("disconnect events", helper, std::string());
    ReleaseRequestHelper(helper);
    ForgetCapturedCredentials(record);
  }
  if (!success || watermark == 0 || !store) return;
  {
    rtc::CritScope lock(&store->_lock);
    Json::Value& tracking = (*store)[keys::DISCONNECT_TRACKING];
    if (!tracking.isObject()) tracking = Json::Value(Json::objectValue);
    tracking[keys::DT_LAST_REPORTED_SESSION_ID] = Json::Value::UInt64(watermark);
    store->save(false);
  }
}

// ---- Statistics.

void ServerRequest::RunNetStatReportRequest(UserDataRequestData* record) {
  ServiceEngine* engine = engine_.load();
  if (!engine) return;
  Json::Value body;
  // A body prepared earlier was confirmed when it was prepared: its marks confirm nothing more.
  StatisticsMarks marks;
  if (record->body.isNull()) {
    const UnreportedStatistics unreported = engine->getUlpUnreportedStats();
    if (NullOrEmpty(unreported.network) && NullOrEmpty(unreported.tunnel)) return;
    marks = unreported.marks;
    body = Json::Value(Json::objectValue);
    body["networkStats"] = unreported.network;
    body["tunnelStats"] = unreported.tunnel;
    if (ulp_debug_logging_.load()) LogToUlpDebug(Enrich(engine, body, false));
    const std::string key = engine->getReportingKey();
    body["networkStats"] = encryptString(Compact(unreported.network), key, false, -1);
    body["tunnelStats"] = encryptString(Compact(unreported.tunnel), key, false, -1);
  } else {
    body = record->body;
  }

  if (record->deferred) {
    record->body = Enrich(engine, body, true);
    record->deferred = false;
    // From here on the statistics count as reported, whatever becomes of the send.
    PostToMain(SR_NET_STAT_SUCCESS, std::make_unique<ValueMessageData<StatisticsMarks>>(marks), 0);
    DeferUserReport(SR_NET_STAT_REPORT, *record);
    return;
  }
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, kNetStatPath, kNetStatTag, &body, nullptr, POST, std::string(), NO_AUTH, true);
  applyDelayedLastUserAuth(helper, *record);
  helper->exec();
  if (helper->isSuccess()) {
    PostResult(SR_SUCCESSFUL_DIRECTORY_URL, std::make_unique<StringMessageData>("https://" + helper->getHostname()));
  } else {
    requestErrorPrint("net stats", helper, std::string());
  }
  if (helper->getHttpStatus() == 200) {
    PostResult(SR_NET_STAT_SUCCESS, std::make_unique<ValueMessageData<StatisticsMarks>>(marks));
  }
  ReleaseRequestHelper(helper);
  ForgetCapturedCredentials(record);
}

// ---- Logout.

void ServerRequest::RunLogoutRequest(UserDataRequestData* record) {
  if (record->deferred) {
    {
      rtc::CritScope lock(&state_lock_);
      // A password sign-in sends no logout notice.
      if (oauth_token_.empty()) return;
      record->oauthToken = oauth_token_;
    }
    record->deferred = false;
    DeferUserReport(SR_LOGOUT_REPORT, *record);
    ForgetCapturedCredentials(record);
    return;
  }
  RTC_LOG(LS_INFO) << "Reporting logout event...";
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, kLogoutPath, kLogoutTag, nullptr, record, POST, std::string(), USER_AUTH, true);
  applyDelayedLastUserAuth(helper, *record);
  helper->exec();
  RTC_LOG(LS_INFO) << (helper->isSuccess() ? "logout report succeeded" : "logout report failed");
  ReleaseRequestHelper(helper);
  ForgetCapturedCredentials(record);
}

void ServerRequest::completeUserReports(bool with_sign_out_report) {
  std::vector<RequestHelper::InterfaceEntry> networks;
  if (!GetRequestNetworks(networks, true) || networks.empty()) return;
  UserDataRequestData disconnects(networks);
  UserDataRequestData statistics(networks);
  UserDataRequestData logout(networks);
  for (UserDataRequestData* record : {&disconnects, &statistics, &logout}) record->deferred = true;
  RunDisconnectEventRequest(&disconnects);
  RunNetStatReportRequest(&statistics);
  if (with_sign_out_report) RunLogoutRequest(&logout);
}

// ---- Rows of the dispatch table.

void ServerRequest::OnUserReportMessage(rtc::Message* msg) {
  auto* record = dynamic_cast<UserDataRequestData*>(msg->pdata);
  if (!record) return;
  // A sign-out's reports carry the departing account's credentials and data; when the
  // directory changed meanwhile, they must not reach the new one.
  if (!record->directory.empty() && record->directory != DirectoryIdentity()) {
    RTC_LOG(LS_WARNING) << "dropping a delayed report: the directory changed since it was made";
    ForgetCapturedCredentials(record);
    return;
  }
  switch (msg->message_id) {
    case SR_DISCONNECT_EVENTS:
      RunDisconnectEventRequest(record);
      break;
    case SR_NET_STAT_REPORT:
      RunNetStatReportRequest(record);
      break;
    case SR_LOGOUT_REPORT:
      RunLogoutRequest(record);
      break;
    default:
      break;
  }
}

}  // namespace brevanto
