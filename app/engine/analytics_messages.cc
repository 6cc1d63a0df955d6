// The version, system-data, referrer and request-post records sent to the local API's
// clients, the reporting key command and the commands that steer the statistics reports.
// On "main".

#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/api/brevanto_api.h"
#include "app/engine/analytics_record.h"
#include "app/engine/brevanto.h"
#include "app/settings/connection_settings_write.h"
#include "base/string_utils.h"
#include "base/system_data.h"
#include "base/version_util.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/network_stats.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
namespace ak = analytics_keys;
using connection_settings::RecordOf;

// Key bytes of the reporting key, and the length of their hexadecimal form.
constexpr size_t kReportingKeyBytes = 16;
constexpr size_t kReportingKeyHexLength = 2 * kReportingKeyBytes;
// Base64 of 16 bytes: 22 characters, or 24 with the padding.
constexpr size_t kReportingKeyBase64Length = 22;
constexpr size_t kReportingKeyPaddedBase64Length = 24;

// The reporting key as it is stored, 32 hexadecimal digits, from the forms the command
// takes: 16 key bytes, their Base64 (padded or not) or their hexadecimal digits. Nothing for
// a text that gives no 16-byte key: an unusable key would empty every later report.
std::optional<std::string> StoredReportingKey(const std::string& text) {
  std::string hex;
  if (text.size() == kReportingKeyBytes) {
    hex = asciiToHex(text);
  } else if (text.size() == kReportingKeyBase64Length ||
             (text.size() == kReportingKeyPaddedBase64Length && text.compare(kReportingKeyBase64Length, 2, "==") == 0)) {
    hex = asciiToHex(base64DecodePrefix(text));
  } else if (text.size() == kReportingKeyHexLength) {
    hex = text;
  }
  if (hex.size() != kReportingKeyHexLength) return std::nullopt;
  for (char c : hex) {
    if (hexDigitValue(c) < 0) return std::nullopt;
  }
  return hex;
}

NetworkStats* StatsOf(BrevantoTransportChannel* channel) {
  BrevantoNetworkManager* manager = channel ? channel->GetNetworkManager() : nullptr;
  return manager ? manager->GetNetworkStatsManager() : nullptr;
}

}  // namespace

Json::Value Brevanto::getSystemData() {
  Json::Value data(Json::objectValue);
  data["uuid"] = getUuid();
  // No virtual-machine test on this platform.
  data["isVM"] = false;
  data["platform"] = systemdata_get_platform_name();
  data["osPlatform"] = systemdata_get_os();
  data["osVersion"] = systemdata_get_os_version();
  data["architecture"] = systemdata_get_arch();
  data["role"] = systemdata_get_role(false);
  data["vendor"] = systemdata_get_vendor();
  data["model"] = systemdata_get_model();
  return data;
}

void Brevanto::UpdateVersionData() {
  if (!api) return;
  int parts[3] = {0, 0, 0};
  ParseVersionString(VERSION_STRING, 3, parts);
  Json::Value version(Json::objectValue);
  version["maj"] = parts[0];
  version["min"] = parts[1];
  version["bug"] = parts[2];
  version["build"] = std::atoi(BUILD_NUMBER);
  version["branch"] = QUINDLEVAR_GIT_BRANCH;
  api->UpdateVersionData(version);
}

void Brevanto::UpdateSystemData() {
  if (api) api->UpdateSystemData(getSystemData());
}

void Brevanto::UpdateReferrerData() {
  if (api) api->UpdateReferrerData(getReferrerJson());
}

void Brevanto::UpdateRequestPostData() {
  if (!api) return;
  Json::Value record = getBaseAnalytics(Json::Value(), false);
  Json::Value& isps = record[ak::kBrevantoData][ak::kIsps] = Json::Value(Json::arrayValue);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (manager) {
    Json::Value networks(Json::arrayValue);
    manager->GetNetworksJson(networks, false, false);
    // One entry per network: networks of one provider each name it.
    for (const Json::Value& network : networks) {
      const Json::Value* isp = network.isObject() ? network.find("isp", "isp" + 3) : nullptr;
      if (isp && isp->isString() && !isp->asString().empty()) isps.append(*isp);
    }
  }
  api->UpdateRequestPostData(record);
}

void Brevanto::OnVersion(rtc::Message*) { UpdateVersionData(); }

void Brevanto::OnSystemData(rtc::Message*) { UpdateSystemData(); }

void Brevanto::OnReferrer(rtc::Message*) { UpdateReferrerData(); }

void Brevanto::OnTunFd(rtc::Message*) { RTC_LOG(LS_ERROR) << "Tried to set tun fd on non Android platform"; }

void Brevanto::OnNetworkHandle(rtc::Message*) {
  RTC_LOG(LS_ERROR) << "Tried to set mobile handle on non Android platform";
}

void Brevanto::OnSetReportingKey(rtc::Message* msg) {
  auto* record = RecordOf<StringMessageData>(msg);
  if (!record) return;
  if (record->data.empty()) {
    setSecureStorage(keys::Secure::REPORTING_KEY, std::string());
    return;
  }
  const std::optional<std::string> key = StoredReportingKey(record->data);
  if (!key) {
    RTC_LOG(LS_INFO) << "invalid reporting key";
    return;
  }
  setSecureStorage(keys::Secure::REPORTING_KEY, *key);
}

void Brevanto::OnSetUlpReportIntervalSeconds(rtc::Message* msg) {
  // The lock-down check of this message ran before it came here (RefusedAsLocked).
  auto* record = RecordOf<UIntMessageData>(msg);
  if (!record) return;
  const uint32_t seconds =
      record->data == 0 ? static_cast<uint32_t>(NetworkStats::kDefaultReportIntervalSeconds) : record->data;
  if (NetworkStats* stats = StatsOf(transportChannel.get())) stats->SetUlpReportIntervalSeconds(seconds);
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  connection_settings::WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::ULP_REPORT_INTERVAL_SECONDS,
                                    Json::UInt(seconds));
  UpdateConnectionSettings();
}

void Brevanto::OnSetUlpContextData(rtc::Message* msg) {
  auto* record = RecordOf<JsonResultMsgData>(msg);
  if (!record) return;
  RTC_LOG(LS_INFO) << "Setting ULP context data";
  rtc::CritScope lock(&stateLock);
  ulpContextData = record->data;
}

void Brevanto::OnStartNewUlpReport(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  RTC_LOG(LS_INFO) << "Starting new ULP report";
  if (NetworkStats* stats = StatsOf(transportChannel.get())) stats->StartNewStatSet(record->data);
}

}  // namespace brevanto
