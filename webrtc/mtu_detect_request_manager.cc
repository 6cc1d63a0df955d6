#include "webrtc/mtu_detect_request_manager.h"

#include "base/log_helpers.h"
#include "rtc_base/logging.h"

namespace brevanto {

void MtuDetectRequestManager::StopMtuRequest(MtuResponseHandler* handler) {
  RTC_LOG(LS_INFO) << "Stopping MTU request for " << toHexString(static_cast<const void*>(handler));
}

void MtuDetectRequestManager::StopAllRequests() { RTC_LOG(LS_INFO) << "Stopping all MTU requests"; }

}  // namespace brevanto
