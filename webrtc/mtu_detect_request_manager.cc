/*
 * Runs MTU requests on behalf of handlers and passes their results on. StartMtuRequest creates a
 * request that reports to the calling thread, and OnMessage takes its MSG_COMPLETE, calls the
 * handler and deletes the request. requests_ owns the requests it has as keys; a stopped one stays
 * there until its completion message arrives or the manager is destroyed.
 */
#include "webrtc/mtu_detect_request_manager.h"

#include <utility>
#include <vector>

#include "base/log_helpers.h"
#include "rtc_base/logging.h"
#include "webrtc/mtu_request.h"

namespace brevanto {

MtuDetectRequestManager::MtuDetectRequestManager() : factory_(std::make_unique<MtuRequestFactory>()) {}

MtuDetectRequestManager::MtuDetectRequestManager(std::unique_ptr<MtuRequestFactory> factory)
    : factory_(std::move(factory)) {}

MtuDetectRequestManager::~MtuDetectRequestManager() {
  // All are told first, so that their threads wind down together.
  for (auto& [request, handler] : requests_) request->SetTerminated();
  for (auto& [request, handler] : requests_) delete request;
  requests_.clear();
  // Results still queued for this manager go with it (the handler base removes them).
}

void MtuDetectRequestManager::StartMtuRequest(MtuResponseHandler* handler, const rtc::IPAddress& target, int port,
                                              const rtc::IPAddress& local, int candidate_family,
                                              const std::string& binding_name) {
  report_thread_ = rtc::Thread::Current();
  MtuRequest* request =
      factory_->Create(target, port, local, candidate_family, binding_name, this, report_thread_);
  // Entered before Start, so that a completion finds its entry.
  requests_[request] = handler;
  request->Start();
  RTC_LOG(LS_INFO) << "Starting MTU request for " << toHexString(static_cast<const void*>(handler));
}

void MtuDetectRequestManager::StopMtuRequest(MtuResponseHandler* handler) {
  for (auto& [request, owner] : requests_) {
    if (owner != handler) continue;
    RTC_LOG(LS_INFO) << "Stopping MTU request for " << toHexString(static_cast<const void*>(handler));
    // Only marked, not deleted, because the request may still be working. OnMessage frees it later
    // without calling the handler.
    request->SetTerminated();
    return;
  }
}

void MtuDetectRequestManager::StopAllRequests() {
  RTC_LOG(LS_INFO) << "Stopping all MTU requests";
  for (auto& [request, handler] : requests_) request->SetTerminated();
}

void MtuDetectRequestManager::OnMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_COMPLETE) {
    RTC_LOG(LS_ERROR) << "MtuDetectRequestManager unknown message id " << msg->message_id;
    return;
  }
  std::unique_ptr<MtuResultMessageData> data(static_cast<MtuResultMessageData*>(msg->pdata));
  // The record now belongs to `data`; clearing the message's pointer keeps it from being freed a
  // second time.
  msg->pdata = nullptr;
  if (!data) {
    RTC_LOG(LS_ERROR) << "No message data for MSG_COMPLETE";
    return;
  }
  auto entry = requests_.find(data->request);
  // The pointer serves only as a key until it is found here, so a request no longer in the map is
  // not touched.
  if (entry == requests_.end()) return;
  MtuRequest* request = entry->first;
  MtuResponseHandler* handler = entry->second;
  // A stopped request, or one that found no positive MTU, ends without the handler being told.
  if (!request->IsTerminated() && data->mtu > 0) {
    RTC_LOG(LS_INFO) << "Reporting MTU result of " << data->mtu << " to handler "
                     << toHexString(static_cast<const void*>(handler));
    handler->OnMtuResult(static_cast<size_t>(data->mtu));
  }
  // The handler may have stopped or started requests; the entry is looked up again.
  requests_.erase(request);
  delete request;
}

}  // namespace brevanto
