// The pending usage notices: networks over their data limit, newly seen adapters and the
// account-usage nag. Each is sent when it arises and again while pending, until a user
// interface reports it handled. On "main".

#include <algorithm>
#include <ctime>
#include <string>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr int32_t kNoticeResendMs = 5000;

std::string RecordText(rtc::Message* msg) {
  auto* record = dynamic_cast<StringMessageData*>(msg->pdata);
  return record ? record->data : std::string();
}

}  // namespace

void Brevanto::resendOverlimitMessages() {
  if (overlimitMessages.empty() || !api) return;
  for (const Json::Value& notice : overlimitMessages) {
    api->NotifyOverlimit(notice["guid"].asString(), notice["name"].asString(),
                         static_cast<rtc::AdapterType>(notice["type"].asInt()), notice["overlimitRate"].asUInt(),
                         notice["usage"]);
  }
}

void Brevanto::handleOverlimitMessageFor(const std::string& guid) {
  RTC_LOG(LS_INFO) << "handleOverlimitMessageFor " << LogSafePrefix(guid);
  overlimitMessages.erase(std::remove_if(overlimitMessages.begin(), overlimitMessages.end(),
                                         [&guid](const Json::Value& notice) {
                                           if (notice["guid"].asString() != guid) return false;
                                           RTC_LOG(LS_INFO) << "\thandled";
                                           return true;
                                         }),
                          overlimitMessages.end());
}

void Brevanto::resendNewAdapterMessages() {
  ClearFromMain(nullptr, MSG_RESEND_NEW_ADAPTER_MESSAGES);
  if (newAdapterMessages.empty()) {
    if (api) api->SignalNewAdapterDetected(std::string(), static_cast<rtc::AdapterType>(0));
    return;
  }
  if (api) api->SignalNewAdapterDetected(newAdapterMessages.front().first, newAdapterMessages.front().second);
  PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_RESEND_NEW_ADAPTER_MESSAGES, nullptr, kNoticeResendMs);
}

void Brevanto::handleNewAdapterMessageFor(const std::string& guid) {
  if (guid.empty()) return;
  RTC_LOG(LS_INFO) << "handleNewAdapterMessageFor " << LogSafePrefix(guid);
  newAdapterMessages.erase(std::remove_if(newAdapterMessages.begin(), newAdapterMessages.end(),
                                          [&guid](const std::pair<std::string, rtc::AdapterType>& notice) {
                                            if (notice.first != guid) return false;
                                            RTC_LOG(LS_INFO) << "\thandled";
                                            return true;
                                          }),
                           newAdapterMessages.end());
  resendNewAdapterMessages();
}

void Brevanto::resendNagMessages() {
  ClearFromMain(nullptr, MSG_RESEND_NAG_MESSAGES);
  if (pendingNag.empty() || pendingNag[0] == '#') {
    if (api) api->SignalNag(std::string(), Json::Value());
    return;
  }
  // A usage notice waits for the adapter notices, but a spent allowance never does.
  if (pendingNag != "usage100" && !newAdapterMessages.empty()) {
    PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_RESEND_NAG_MESSAGES, nullptr, kNoticeResendMs);
    return;
  }
  if (!api) return;
  Json::Value accounting;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (store->isMember(keys::ACCOUNTING_DATA)) accounting = (*store)[keys::ACCOUNTING_DATA];
  }
  updateLiveUsageOnAccountingData(accounting);
  api->SignalNag(pendingNag, accounting);
}

void Brevanto::handleNagMessageFor(const std::string& type) {
  RTC_LOG(LS_INFO) << "handleNagMessageFor " << LogSafePrefix(type);
  if (pendingNag == type) pendingNag = "#" + type;
  resendNagMessages();
}

void Brevanto::OnIgnoreOverlimit(rtc::Message* msg) {
  const std::string guid = RecordText(msg);
  if (BrevantoNetworkManager* networks = transportChannel ? transportChannel->GetNetworkManager() : nullptr) {
    networks->IgnoreNetworkLimit(guid);
  }
  handleOverlimitMessageFor(guid);
  UpdateNetworks();
}

void Brevanto::OnHandleOverlimit(rtc::Message* msg) { handleOverlimitMessageFor(RecordText(msg)); }
void Brevanto::OnHandleNewAdapter(rtc::Message* msg) { handleNewAdapterMessageFor(RecordText(msg)); }
void Brevanto::OnHandleNag(rtc::Message* msg) { handleNagMessageFor(RecordText(msg)); }
void Brevanto::OnResendNagMessages(rtc::Message*) { resendNagMessages(); }
void Brevanto::OnResendNewAdapterMessages(rtc::Message*) { resendNewAdapterMessages(); }

}  // namespace brevanto
