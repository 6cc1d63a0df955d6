// Account data: the conversion of the service's user object and product data into the
// engine's own account-data format, its storage under "accounting", the usage notice it
// calls for, and its publication with the running session's usage. On "main".

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include <json/reader.h>
#include <json/writer.h>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/hostbridge/notices.h"
#include "app/service/server_request.h"
#include "base/message_ids.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr int kAccountFormat = 2;
constexpr int32_t kRefreshWhileConnectedMs = 2700000;
constexpr int32_t kRefreshOtherwiseMs = 28800000;

const Json::StaticString kAccver("accver");
const Json::StaticString kBytesUsed("bytesUsed");
const Json::StaticString kMinutesUsed("minutesUsed");
const Json::StaticString kSuppressed("suppressedUserMessageIds");
const Json::StaticString kPremiumFeatures("premiumFeatures");

// A member of `object`, or null when `object` is not an object or has none. Reading never
// throws: a value of the wrong kind is treated by the callers as absent.
const Json::Value& Member(const Json::Value& object, const char* name) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
  return found ? *found : kNull;
}

bool ReadInt64(const Json::Value& value, int64_t& out) {
  if (!value.isInt64()) return false;
  out = value.asInt64();
  return true;
}

int64_t Int64Or0(const Json::Value& value) {
  int64_t out = 0;
  return ReadInt64(value, out) ? out : 0;
}

// A service number as a signed 64-bit count: whole numbers as they are, fractions cut
// towards zero; anything out of range or not a number is absent.
bool ReadCount(const Json::Value& value, int64_t& out) {
  if (ReadInt64(value, out)) return true;
  if (!value.isDouble()) return false;
  const double number = value.asDouble();
  if (!(number > -9.2e18 && number < 9.2e18)) return false;
  out = static_cast<int64_t>(number);
  return true;
}

void CopyText(const Json::Value& from, const char* name, Json::Value& to, const char* as) {
  const Json::Value& value = Member(from, name);
  if (value.isString()) to[as] = value;
}

// The allotment with the largest "entryId" (the last among equals; the first when all are 0).
void ChooseAllotment(const Json::Value& allotments, Json::Value& out) {
  if (!allotments.isArray() || allotments.empty()) return;
  uint64_t best = 0;
  for (Json::ArrayIndex i = allotments.size(); i-- > 0;) {
    const Json::Value& entry = allotments[i];
    const Json::Value& id = Member(entry, "entryId");
    const uint64_t entry_id = id.isUInt64() ? id.asUInt64() : 0;
    if (best == 0 || entry_id > best) {
      best = entry_id;
      out["allotmentId"] = id;
      out["allotmentType"] = Member(entry, "allocationId");
    }
  }
}

void CollectTeams(const Json::Value& memberships, Json::Value& out) {
  if (!memberships.isArray()) return;
  out["isTeam"] = false;
  out["teams"] = Json::Value(Json::arrayValue);
  for (const Json::Value& membership : memberships) {
    const Json::Value& active = Member(Member(membership, "subscriptionInfo"), "active");
    if (!active.isInt64() || active.asInt64() == 0) continue;
    out["teams"].append(Member(membership, "teamId"));
    out["isTeam"] = true;
  }
}

std::string CompactLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

Json::Value StoredAccounting() {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  return store->isMember(keys::ACCOUNTING_DATA) ? (*store)[keys::ACCOUNTING_DATA] : Json::Value();
}

}  // namespace

bool Brevanto::upgradeAccountingVersion(const Json::Value& in, Json::Value& out) {
  // Only an object is account data.
  if (!in.isObject()) return false;
  const Json::Value& accver = Member(in, "accver");
  if (!accver.isNull()) {
    const int64_t version = Int64Or0(accver);
    if (version == kAccountFormat) {
      if (!out.isObject()) out = Json::Value(Json::objectValue);
      for (const std::string& name : in.getMemberNames()) out[name] = in[name];
      return false;
    }
    if (version > kAccountFormat) return false;
  }

  const Json::Value& create_time = Member(in, "createTime");
  if (create_time.isString()) {
    const int64_t created = UTCTimeStringToEpoch(create_time.asString());
    if (created > 0) {
      settings* store = settings::Instance();
      rtc::CritScope lock(&store->_lock);
      Json::Value& init_time = (*store)[keys::SETTINGS_INIT_TIME];
      int64_t current = 0;
      if (ReadCount(init_time, current) && current > created) init_time = Json::Int64(created);
    }
  }

  const Json::Value& b = Member(in, "brevanto");
  Json::Value r(Json::objectValue);
  r[kAccver] = kAccountFormat;
  CopyText(in, "email", r, "email");
  CopyText(b, "periodEndDate", r, "periodEndDate");
  int64_t count = 0;
  if (ReadCount(Member(b, "availableBytesThisPeriod"), count)) r["bytesAvail"] = Json::Int64(count);
  if (ReadCount(Member(b, "usageBytesThisPeriod"), count)) r["bytesUsed"] = Json::Int64(count);
  if (Member(b, "availableMinutesThisPeriod").isNumeric()) r["minutesAvail"] = b["availableMinutesThisPeriod"];
  if (Member(b, "usageMinutesThisPeriod").isNumeric()) r["minutesUsed"] = b["usageMinutesThisPeriod"];
  ChooseAllotment(Member(b, "allotments"), r);
  CopyText(in, "hashid", r, "hashId");
  if (ReadInt64(Member(in, "userid"), count)) r["userId"] = Json::Int64(count);
  const Json::Value& dev = Member(b, "devUser");
  if (dev.isBool()) {
    r["isDev"] = dev.asBool();
  } else if (dev.isNumeric()) {
    r["isDev"] = dev.asDouble() != 0;
  }
  if (ReadInt64(Member(b, "autoAccount"), count)) r["isAutoAccount"] = count > 0;
  CollectTeams(Member(in, "teamMemberships"), r);
  const Json::Value& source = Member(in, "source");
  if (source.isString()) r["source"] = sanitizeSourceCampaign(source.asString(), false);
  const Json::Value& campaign = Member(in, "campaign");
  if (campaign.isString()) r["campaign"] = sanitizeSourceCampaign(campaign.asString(), true);
  CopyText(in, "appsflyerID", r, "appsflyerID");
  CopyText(in, "advertisingID", r, "advertisingID");
  if (ReadInt64(Member(b, "facebookLiked"), count)) r["facebookLiked"] = count > 0;
  const Json::Value& notifications = Member(in, "notifications");
  if (notifications.isArray()) {
    r["notifications"] = notifications;
    if (!notifications.empty()) sendPushNotificationForUserMessage(CompactLine(notifications).c_str());
  }

  if (!out.isObject()) out = Json::Value(Json::objectValue);
  for (const std::string& name : r.getMemberNames()) out[name] = r[name];
  return true;
}

void Brevanto::migrateAccountingInPlace(Json::Value& value) {
  if (!value.isObject()) {
    value = Json::Value();
    return;
  }
  const Json::Value copy = std::move(value);
  value = Json::Value(Json::objectValue);
  // A newer format is not understood: what remains is an empty record of this format.
  if (!upgradeAccountingVersion(copy, value) && Int64Or0(Member(copy, "accver")) > kAccountFormat) {
    value[kAccver] = kAccountFormat;
  }
}

void Brevanto::ArmUserDataRefresh() {
  RepostAfter(MSG_USER_DATA_REFRESH, IsTunnelUp(GetUserState()) ? kRefreshWhileConnectedMs : kRefreshOtherwiseMs);
}

void Brevanto::RepostAfter(uint32_t id, int32_t delay_ms, std::unique_ptr<rtc::MessageData> data) {
  ClearFromMain(nullptr, id);
  PostToMainImpl(RTC_FROM_HERE, nullptr, id, std::move(data), delay_ms);
}

void Brevanto::UpdateUserBrevantoObject(const std::string& json, bool fresh, bool productData) {
  const bool keepLive = !fresh && GetUserState() == CONNECTED;
  Json::Value object;
  {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &object, &errors) || !object.isObject()) {
      RTC_LOG(LS_ERROR) << "user accounting data could not be parsed : " << json;
      return;
    }
  }
  // Account data handed in through the local API carries this mark (set by the
  // MSG_SET_ACCOUNTING_DATA handler). Its presets never count: the stored ones stay.
  const bool fromLocalApi = object.isMember(kLocalApiAccountMark);
  object.removeMember(kLocalApiAccountMark);

  const Json::Value stored = StoredAccounting();
  int64_t liveBytes = 0;
  int64_t liveMinutes = 0;
  if (keepLive && !stored.isNull()) {
    liveBytes = Int64Or0(Member(stored, "bytesUsed"));
    liveMinutes = Int64Or0(Member(stored, "minutesUsed"));
  }

  ArmUserDataRefresh();

  if (productData) {
    Json::Value wrapper(Json::objectValue);
    wrapper["brevanto"] = std::move(object);
    Json::Value merged = stored;
    if (upgradeAccountingVersion(wrapper, merged)) {
      object = std::move(merged);
    } else {
      object = std::move(wrapper);
    }
  } else {
    const Json::Value& email = Member(object, "email");
    RTC_LOG(LS_INFO) << "OnUserData for " << (email.isString() ? email.asString() : std::string());
  }

  migrateAccountingInPlace(object);

  if (fromLocalApi) {
    if (stored.isObject() && stored.isMember(kPremiumFeatures)) {
      object[kPremiumFeatures] = stored[kPremiumFeatures];
    } else {
      object.removeMember(kPremiumFeatures);
    }
  }

  const Json::Value& automatic = Member(object, "isAutoAccount");
  if (automatic.isBool() && !automatic.asBool()) setAllowConnect();

  if (keepLive) {
    object[kBytesUsed] = Json::Int64(liveBytes);
    object[kMinutesUsed] = Json::Int64(liveMinutes);
  } else {
    if (transportChannel) transportChannel->ResetAccountingTotalUsage();
    accountingStartTime = static_cast<int64_t>(std::time(nullptr));
  }

  UpdateAccountingData(std::move(object), true, false);

  if (shouldAutoConnect && GetUserState() == LOGGED_IN) {
    RTC_LOG(LS_INFO) << "doAutoConnect from OnUserData";
    doAutoConnect(connectMethod, true, false);
  }
}

void Brevanto::UpdateAccountingData(Json::Value value, bool report, bool refreshNotices) {
  migrateAccountingInPlace(value);
  Json::Value stored = StoredAccounting();

  if (!value.isNull()) {
    const Json::Value& kept = Member(stored, "suppressedUserMessageIds");
    const Json::Value suppressed = kept.isArray() ? kept : Json::Value(Json::arrayValue);
    const Json::Value& old_email_value = Member(stored, "email");
    const std::string old_email = old_email_value.isString() ? old_email_value.asString() : std::string();
    {
      settings* store = settings::Instance();
      rtc::CritScope lock(&store->_lock);
      stored = std::move(value);
      stored[kSuppressed] = suppressed;
      (*store)[keys::ACCOUNTING_DATA] = stored;
      store->save(false);
    }
    if (!suppressed.empty() && serverRequest) serverRequest->SendUserMessageHandled(suppressed);
    const Json::Value& new_email = Member(stored, "email");
    if (new_email.isString() && new_email.asString() != old_email) {
      RTC_LOG(LS_INFO) << "email change in UpdateAccountingData from " << old_email << " to " << new_email.asString();
    }
    // The account's presets are posted again with every update.
    const Json::Value& premium = Member(stored, "premiumFeatures");
    if (premium.isObject()) ApplyAccountSettings(premium);
  }

  if (!stored.isNull()) {
    Json::Value live = stored;
    const uint64_t used = updateLiveUsageOnAccountingData(live);
    const std::string level = usageNoticeLevel(live, used);
    if (refreshNotices) {
      pendingNag = level;
      RTC_LOG(LS_INFO) << "resendNagMessages from UpdateAccountingData";
      resendNagMessages();
    } else if (level != pendingNag && "#" + level != pendingNag) {
      sendPushNotificationForMonthlyBudget(level.c_str());
      pendingNag = level;
      RTC_LOG(LS_INFO) << "resendNagMessages from UpdateAccountingData";
      resendNagMessages();
    }
  }

  if (report) reportAccountingData();
  updateNetworkSharingUserData();
}

void Brevanto::UpdateAccountingData(bool report, bool refreshNotices) {
  UpdateAccountingData(Json::Value(), report, refreshNotices);
  UpdateReferrerData();
  UpdateRequestPostData();
}

std::string Brevanto::usageNoticeLevel(const Json::Value& data, uint64_t used) {
  const Json::Value& team = Member(data, "isTeam");
  if (team.isBool() && team.asBool()) return std::string();
  int64_t available = 0;
  if (!ReadInt64(Member(data, "bytesAvail"), available) || available < 0) return std::string();
  if (available == 0) return "expired";
  const double ratio = static_cast<double>(used) / static_cast<double>(available);
  if (ratio > 0.99) return "usage100";
  if (ratio > 0.75) return "usage75";
  if (ratio > 0.5) return "usage50";
  return std::string();
}

uint64_t Brevanto::updateLiveUsageOnAccountingData(Json::Value& data) {
  if (!data.isObject()) data = Json::Value(Json::objectValue);
  const uint64_t total = transportChannel ? transportChannel->GetAccountingTotalUsage() : 0;
  const int64_t stored = Int64Or0(Member(data, "bytesUsed"));
  // A negative stored count is the service's to explain; the live total only adds to it.
  uint64_t bytes = total;
  if (stored > 0) {
    bytes = total > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(stored)
                ? std::numeric_limits<uint64_t>::max()
                : total + static_cast<uint64_t>(stored);
  } else if (stored < 0) {
    const uint64_t minus = static_cast<uint64_t>(-(stored + 1)) + 1;
    bytes = total > minus ? total - minus : 0;
  }
  data[kBytesUsed] = Json::UInt64(bytes);
  if (IsTunnelUp(GetUserState())) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t minutes = now > accountingStartTime ? (now - accountingStartTime) / 60 : 0;
    data[kMinutesUsed] = Json::Int64(Int64Or0(Member(data, "minutesUsed")) + minutes);
  }
  return bytes;
}

void Brevanto::reportAccountingData() {
  Json::Value data = StoredAccounting();
  updateLiveUsageOnAccountingData(data);
  const char* action = "none";
  if (GetUserState() == LOGGED_OUT) {
    if (!hasSavedCredentials()) {
      action = "activate";
    } else {
      switch (lastErrorType) {
        case CREDENTIAL_ERROR:
        case ACCOUNT_ERROR:
        case SERVER_REGION:
        case DEVICE_LIMIT:
          action = "activate";
          break;
        case NETWORK_ERROR:
          action = "connect_internet";
          break;
        default:
          action = "retry";
          break;
      }
    }
  }
  data["account_action"] = action;
  if (api) api->UpdateAccountingData(data);
}

void Brevanto::forgetAccountingData() {
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (!store->isMember(keys::ACCOUNTING_DATA) || (*store)[keys::ACCOUNTING_DATA].isNull()) return;
    (*store)[keys::ACCOUNTING_DATA] = Json::Value();
  }
  settings::Instance()->save(true);
  pendingNag.clear();
  UpdateAccountingData(true, false);
}

void Brevanto::checkPolicyReported() {
  if (getUuid().empty() || !serverRequest || GetUserState() < LOGGED_IN) return;
  std::string reported;
  std::string accepted;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    const Json::Value& privacy = (*store)[keys::PRIVACY_SETTINGS];
    const Json::Value& reported_value = Member(privacy, "policy_reported");
    const Json::Value& accepted_value = Member(privacy, "accepted_policy");
    if (reported_value.isString()) reported = reported_value.asString();
    if (accepted_value.isString()) accepted = accepted_value.asString();
  }
  if (!accepted.empty() && accepted != reported) serverRequest->ReportAcceptedPolicy(accepted);
}

}  // namespace brevanto
