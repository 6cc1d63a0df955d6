// The connection-attempt report sender: the queue's drain on "web-req-1" sends the reports
// one at a time, oldest first, while the service answers.

#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "rtc_base/logging.h"
#include "ulp/ulp_cvt.h"

namespace brevanto {
namespace {

constexpr char kUlpPath[] = "/api/v1/users/ulp";
// The report's requests carry no tag of their own.
constexpr char kUlpTag[] = "";

}  // namespace

bool ServerRequest::RunUlpClientConnectsRequest(const ulp::Message& message,
                                                const std::vector<RequestHelper::InterfaceEntry>& networks) {
  RequestData record(networks);
  Json::Value body = ulp::ToJson(message);
  if (ulp_debug_logging_.load()) LogToUlpDebug(body);
  RequestHelper* helper = CreateRequestHelper();
  // The report is the installation's, not the account's: it goes without credentials.
  ConfigureDirectoryRequest(helper, kUlpPath, kUlpTag, &body, &record, POST, std::string(), NO_AUTH, true);
  helper->exec();
  const bool answered = helper->getHttpStatus() > 0;
  ReleaseRequestHelper(helper);
  return answered;
}

void ServerRequest::OnUlpDrainMessage(rtc::Message* msg) {
  auto* record = dynamic_cast<ReqNetsMsgData*>(msg->pdata);
  if (!record || stopping_.load() || ulp_queue_.empty()) return;
  if (!RunUlpClientConnectsRequest(ulp_queue_.front(), record->interfaces)) {
    // No answer: the report stays first and waits for the next report's drain.
    RTC_LOG(LS_INFO) << "Connection-attempt report not answered; " << ulp_queue_.size() << " kept for later";
    return;
  }
  ulp_queue_.pop_front();
  // The networks go on to the next step of the drain.
  msg->pdata = nullptr;
  PostToThread(rtc::Thread::Current(), SR_ULP_DRAIN, record, 0);
}

}  // namespace brevanto
