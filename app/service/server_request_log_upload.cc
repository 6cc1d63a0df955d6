// The log report upload on "web-req-1": the collected logs, the user's e-mail address and
// message as a multipart form to the support URL the caller gives; the service answers with a
// ticket id. Every upload reports exactly once.

#include <fcntl.h>
#include <json/reader.h>
#include <unistd.h>

#include <memory>

#include "app/service/https_url.h"
#include "app/service/log_report_file.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

constexpr char kLogReportTag[] = "Log Report";
constexpr char kLogReportFailed[] = "Log report failed";
constexpr int64_t kLogReportTimeoutSeconds = 60;
constexpr int64_t kHttpOk = 200;
constexpr int64_t kHttpTooManyRequests = 429;

std::string AppName() {
  settings* store = settings::Instance();
  if (!store) return std::string();
  rtc::CritScope lock(&store->_lock);
  const Json::Value& details = (*store)[brevantosettings::APP_DETAILS];
  if (!details.isObject()) return std::string();
  const Json::Value& name = details[brevantosettings::APP_NAME];
  return name.isString() ? name.asString() : std::string();
}

// The display name becomes the file name of the part's header, where these characters
// would end the name or start another parameter.
bool IsSafeDisplayName(const std::string& name) {
  return name.find_first_of("\r\n\";") == std::string::npos;
}

LoginErrorType LogReportErrorCode(int64_t status) {
  if (status <= 0) return NETWORK_ERROR;
  if (status == kHttpTooManyRequests) return RATELIMITED_ERROR;
  if (status >= 400 && status <= 499) return INVALID_ARGUMENT;
  if (status >= 500 && status <= 599) return SERVER_ERROR;
  return DIRECTORY_ERROR;
}

// The file name the part announces: the display name, else the file's own name.
std::string PartFileName(const std::string& path, const std::string& display_name) {
  if (!display_name.empty()) return display_name;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void ServerRequest::RunLogReportRequest(LogReportRequest* request) {
  RTC_LOG(LS_INFO) << "sending log report...";
  auto report = [this](LoginErrorType code, const std::string& message, const std::string& ticket) {
    PostResult(SR_LOG_REPORT_RESULT, std::make_unique<LogReportResultMsgData>(code, message, ticket));
  };
  // The report carries the user's address and logs: it goes over a checked TLS connection only.
  if (!IsHttpsUrl(request->url)) {
    RTC_LOG(LS_WARNING) << "Log report URL is not an https URL, not sending";
    report(INVALID_ARGUMENT, std::string(), std::string());
    return;
  }
  if (!IsSafeDisplayName(request->displayName)) {
    RTC_LOG(LS_WARNING) << "Log report file name holds a character a form part cannot carry, not sending";
    report(INVALID_ARGUMENT, std::string(), std::string());
    return;
  }
  // The file is read through the descriptor opened after the last check, so that nothing put
  // in its place since the entry point checked it is sent.
  const int fd = OpenLogReportFile(request->filePath, /*allow_retry_copy=*/true);
  if (fd < 0) {
    RTC_LOG(LS_WARNING) << "Log file is not one a log report may send: " << request->filePath;
    report(INVALID_ARGUMENT, std::string(), std::string());
    return;
  }

  RequestHelper* helper = CreateRequestHelper();
  helper->setTag(kLogReportTag);
  helper->setInterfaces(request->interfaces, true);
  helper->setTimeout(kLogReportTimeoutSeconds);
  helper->setMode(MODE_SEQUENTIAL);
  helper->isPost();
  helper->addFormField("email", request->email);
  helper->addFormField("message", request->message);
  helper->addFormField("appName", AppName());
  helper->sendFile("file", "/proc/self/fd/" + std::to_string(fd),
                   PartFileName(request->filePath, request->displayName));
  helper->addURL(request->url);
  helper->exec();
  close(fd);

  const int64_t status = helper->getHttpStatus();
  const std::string text = helper->getResultBody();
  Json::Value answer;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &answer, nullptr) || !answer.isObject()) {
    answer = Json::Value();
  }
  if (status == kHttpOk) {
    RTC_LOG(LS_INFO) << "log report sent successfully";
    const Json::Value& ticket = answer["ticket"];
    report(OK_NO_ERROR, std::string(), ticket.isString() ? ticket.asString() : std::string());
  } else {
    const std::string message = retreiveErrorMessage(answer, kLogReportFailed);
    requestErrorPrint("logreport", helper, message);
    report(LogReportErrorCode(status), message, std::string());
  }
  ReleaseRequestHelper(helper);
}

void ServerRequest::OnLogReportMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<LogReportRequest*>(msg->pdata)) RunLogReportRequest(record);
}

}  // namespace brevanto
