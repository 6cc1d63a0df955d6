// The account-data messages: the account-data request and its periodic refresh, account
// data handed in by a local client, dismissed service messages, the social share and the
// accepted privacy policy; and the service client's account-data slots. On "main".

#include <memory>
#include <string>
#include <utility>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

const Json::StaticString kSuppressedIdsKey("suppressedUserMessageIds");

}  // namespace

void Brevanto::OnUserObjectData(std::string data, bool fresh) { UpdateUserBrevantoObject(data, fresh, false); }

void Brevanto::OnBrevantoObjectData(std::string data, bool fresh) { UpdateUserBrevantoObject(data, fresh, true); }

void Brevanto::OnAccountingRequest(rtc::Message* msg) {
  auto* record = dynamic_cast<BoolMessageData*>(msg->pdata);
  UpdateAccountingData(true, false);
  PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_RESEND_NAG_MESSAGES, nullptr, 0);
  if (record && record->data) PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_USER_DATA_REFRESH, nullptr, 0);
}

void Brevanto::OnUserDataRefresh(rtc::Message*) {
  const UserState state = GetUserState();
  RTC_LOG(LS_INFO) << "got MSG_USER_DATA_REFRESH, checking " << ToStr(state) << ">=" << ToStr(LOGGED_IN);
  if (state >= LOGGED_IN) {
    RTC_LOG(LS_INFO) << "refreshing directory";
    RTC_LOG(LS_INFO) << "doing RequestDirectoryList from MSG_USER_DATA_REFRESH";
    doLogin(true);
    ArmUserDataRefresh();
  }
  retryLogSubmission();
}

void Brevanto::OnSetAccountingData(rtc::Message* msg) {
  auto* record = dynamic_cast<JsonResultMsgData*>(msg->pdata);
  if (!record) return;
  RTC_LOG(LS_INFO) << "got accounting json from external call";
  if (!serverRequest) return;
  Json::Value data = std::move(record->data);
  if (data.isObject()) data[kLocalApiAccountMark] = true;
  PostToMainImpl(RTC_FROM_HERE, serverRequest.get(), SR_USER_OBJECT,
                 std::make_unique<UserAccountingMsgData>(std::move(data), true), 0);
}

void Brevanto::OnSetUserMessageHandled(rtc::Message* msg) {
  auto* record = dynamic_cast<StringMessageData*>(msg->pdata);
  if (!record) return;
  Json::Value ids;
  {
    // Other threads read the account data; it changes only under the settings lock.
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (!store->isMember(keys::ACCOUNTING_DATA)) return;
    Json::Value& accounting = (*store)[keys::ACCOUNTING_DATA];
    if (!accounting.isObject()) return;
    const Json::Value* kept = accounting.find("suppressedUserMessageIds", "suppressedUserMessageIds" + 24);
    ids = kept && kept->isArray() ? *kept : Json::Value(Json::arrayValue);
    ids.append(record->data);
    accounting[kSuppressedIdsKey] = ids;
    store->save(false);
  }
  reportAccountingData();
  if (!ids.empty() && serverRequest) serverRequest->SendUserMessageHandled(ids);
}

void Brevanto::OnSetShareFacebookLike(rtc::Message*) {
  if (serverRequest) serverRequest->SendShareFacebookLike();
}

void Brevanto::OnShareFacebookLikeConfirmed(rtc::Message*) {
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (!store->isMember(keys::ACCOUNTING_DATA)) return;
    Json::Value& accounting = (*store)[keys::ACCOUNTING_DATA];
    if (!accounting.isObject()) return;
    accounting["facebookLiked"] = true;
    store->save(false);
  }
  reportAccountingData();
}

void Brevanto::OnSetPrivacyAcceptedPolicy(rtc::Message* msg) {
  auto* record = dynamic_cast<StringMessageData*>(msg->pdata);
  if (!record) return;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& privacy = (*store)[keys::PRIVACY_SETTINGS];
    if (!privacy.isObject()) privacy = Json::Value(Json::objectValue);
    privacy[keys::PRIVACY_ACCEPTED_POLICY] = record->data;
    privacy[keys::PRIVACY_POLICY_REPORTED] = false;
    store->save(false);
  }
  UpdatePrivacySettings(false);
  checkPolicyReported();
}

}  // namespace brevanto
