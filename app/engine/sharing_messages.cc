// The engine messages of network sharing: the sharing settings, the local API's requests
// that go straight to the sharing controller, and the shares that the application's
// local-network browser reports. Every handler runs on "main"; without a sharing controller
// the settings are still stored and everything else is dropped.

#include <cstdint>
#include <string>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "base/message_ids.h"
#include "base/string_utils.h"
#include "net/networkdata.h"
#include "networksharing/share_controller.h"
#include "networksharing/share_data.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using networksharing::ShareController;

constexpr char kDisplayNameCommand[] = "set_networksharing_display_name";
constexpr char kDisplayNameNotUtf8[] = "{{SETTINGERROR.DISPLAY_NAME_NOT_UTF8}}";
constexpr char kDisplayNameTooLong[] = "{{SETTINGERROR.DISPLAY_NAME_TOO_LONG}}";
constexpr char kDisplayNameTooShort[] = "{{SETTINGERROR.DISPLAY_NAME_TOO_SHORT}}";

// The members of "report_network_share" that name where this device saw the share.
constexpr char kLocalAdapter[] = "local_adapter";

// One sharing setting the local API sets: where it is stored and what the controller is told.
struct SharingSettingRow {
  uint32_t id;
  const Json::StaticString& key;
  bool flag;  // the record is a BoolMessageData, else a StringMessageData
  void (*apply)(ShareController& controller, const Json::Value& value);
};

const SharingSettingRow* FindSharingSettingRow(uint32_t id) {
  static const SharingSettingRow kRows[] = {
      {MSG_SET_NETWORKSHARING_CLIENT_ENABLED, keys::CLIENT_ENABLED, true,
       [](ShareController& c, const Json::Value& v) { c.setClientEnabled(v.asBool()); }},
      {MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR, keys::FFVC_ZTHJTKJ_BEHAVIOR, false,
       [](ShareController& c, const Json::Value& v) {
         c.setPairRequestBehavior(networksharing::PeerRequestBehaviorFromString(v.asString()));
       }},
      {MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR, keys::AUTO_PAIR_BEHAVIOR, false,
       [](ShareController& c, const Json::Value& v) {
         c.setAutoPairBehavior(networksharing::AutoPairBehaviorFromString(v.asString()));
       }},
      {MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY, keys::ALWAYS_ON_DISCOVERY, true,
       [](ShareController& c, const Json::Value& v) { c.setAlwaysOnDiscovery(v.asBool()); }},
  };
  for (const SharingSettingRow& row : kRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Writes "network_sharing_settings".`key` and asks for the deferred save.
void StoreSharingSetting(const Json::StaticString& key, Json::Value value) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& sharing = (*store)[keys::NETWORK_SHARING_SETTINGS];
  if (!sharing.isObject()) sharing = Json::Value(Json::objectValue);
  sharing[key] = std::move(value);
  store->save(false);
}

// The error key of a display name that may not be kept; null for a good one. Lengths are
// bytes, which is what peers are promised.
const char* DisplayNameError(const std::string& name) {
  if (!isUtf8(name)) return kDisplayNameNotUtf8;
  if (name.size() > networksharing::UserData::kMaxDisplayNameBytes) return kDisplayNameTooLong;
  if (name.empty()) return kDisplayNameTooShort;
  return nullptr;
}

template <class Record>
Record* SharingRecordOf(rtc::Message* msg) {
  auto* record = dynamic_cast<Record*>(msg->pdata);
  if (!record) {
    RTC_LOG(LS_ERROR) << Brevanto::MessageName(msg->message_id) << " without its record from "
                      << msg->posted_from.ToString();
  }
  return record;
}

// The local network on which the application saw a reported share, as far as the report
// names it: the browser of the client layer names none, and the controller then finds the
// network itself among its own. False, with the reason logged, when the report names an
// address or a scope that is not one: the command comes from a local client, and what it
// names is where peer links are opened.
bool ReportedLocalNetwork(const Json::Value& report, NetworkData* network) {
  using Keys = networksharing::NetworkShareData::Keys;
  const Json::Value& address = report[Keys::LOCAL_ADDRESS];
  if (!address.isNull() && (!address.isString() || !rtc::IPFromString(address.asString(), &network->ip))) {
    RTC_LOG(LS_WARNING) << "Ignoring report_network_share whose local_address is not an IP address";
    return false;
  }
  // isUInt: a whole number from 0 to 2^32 - 1; texts, flags and fractions are not.
  const Json::Value& scope = report[Keys::SCOPE_ID];
  if (!scope.isNull() && !scope.isUInt()) {
    RTC_LOG(LS_WARNING) << "Ignoring report_network_share whose scopeId is not a 32-bit unsigned integer";
    return false;
  }
  network->scopeId = scope.isNull() ? 0 : scope.asUInt();
  const Json::Value& adapter = report[kLocalAdapter];
  network->name = adapter.isString() ? adapter.asString() : std::string();
  network->description = network->name;
  return true;
}

}  // namespace

void Brevanto::OnSetNetworkSharingSetting(rtc::Message* msg) {
  const SharingSettingRow* row = FindSharingSettingRow(msg->message_id);
  if (!row) return;
  Json::Value value;
  if (row->flag) {
    const auto* record = SharingRecordOf<BoolMessageData>(msg);
    if (!record) return;
    value = record->data;
  } else {
    const auto* record = SharingRecordOf<StringMessageData>(msg);
    if (!record) return;
    // Stored as given: words the controller does not know read as its default there.
    value = record->data;
  }
  StoreSharingSetting(row->key, value);
  if (shareController) row->apply(*shareController, value);
  UpdateNetworkSharingSettings();
}

void Brevanto::OnSetNetworkSharingDisplayName(rtc::Message* msg) {
  const auto* record = SharingRecordOf<StringMessageData>(msg);
  if (!record) return;
  if (const char* error = DisplayNameError(record->data)) {
    RTC_LOG(LS_WARNING) << "Refusing the sharing display name: " << error;
    if (api) api->SendSettingsError(kDisplayNameCommand, INVALID_ARGUMENT, error);
    return;
  }
  StoreSharingSetting(keys::DISPLAY_NAME, record->data);
  updateNetworkSharingUserData();
  UpdateNetworkSharingSettings();
}

void Brevanto::OnSetNetworkSharingAllowCrossDirectory(rtc::Message* msg) {
  const auto* record = SharingRecordOf<BoolMessageData>(msg);
  if (!record) return;
  StoreSharingSetting(keys::ALLOW_CROSS_DIRECTORY, record->data);
  updateNetworkSharingUserData();
}

void Brevanto::OnRequestNetworkSharingSettings(rtc::Message*) { UpdateNetworkSharingSettings(); }

void Brevanto::OnStartNetworkSharingDiscovery(rtc::Message*) {
  if (shareController) shareController->discover(false);
}

void Brevanto::OnNetworkShareConnectMessage(rtc::Message* msg) {
  const auto* record = SharingRecordOf<NetworkShareConnectData>(msg);
  if (!record || !shareController) return;
  // A reconnect carries the peer's uuid where a connect carries the code.
  if (msg->message_id == MSG_RECONNECT_TO_NETWORKSHARE) {
    shareController->reconnectTo(record->connect_code);
  } else {
    shareController->connectTo(record->connect_code);
  }
}

void Brevanto::OnRequestNetworkSharingSharesAvailable(rtc::Message*) {
  if (shareController) shareController->reportSharesAvailable();
}

void Brevanto::OnGetNetworkSharingDiscovery(rtc::Message*) {
  if (shareController) shareController->reportDiscovering();
}

void Brevanto::OnNetworkSharingPeerAllowMessage(rtc::Message* msg) {
  const auto* record = SharingRecordOf<NetworkSharePeerAllowData>(msg);
  if (!record || !shareController) return;
  switch (msg->message_id) {
    case MSG_SET_NETWORKSHARING_PEER_AUTO_RECONNECT:
      shareController->setPeerReconnect(record->uuid, record->allow);
      break;
    case MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_HOST:
      shareController->setPeerAllowAsHost(record->uuid, record->allow);
      break;
    case MSG_ALLOW_NETWORKSHARING_PAIR:
      shareController->allowPeerPair(record->uuid, record->allow);
      break;
    default:
      break;
  }
}

void Brevanto::OnNetworkSharingPeerMessage(rtc::Message* msg) {
  const auto* record = SharingRecordOf<StringMessageData>(msg);
  if (!record || !shareController) return;
  if (msg->message_id == MSG_UNPAIR_NETWORKSHARING_PEER) {
    shareController->unpairPeer(record->data);
  } else {
    shareController->requestPeerPair(record->data);
  }
}

void Brevanto::OnUpdateNetworkSharingNetworks(rtc::Message*) { updateNetworkSharingNetworks(); }

void Brevanto::OnReportNetworkShare(rtc::Message* msg) {
  const auto* record = SharingRecordOf<JsonResultMsgData>(msg);
  if (!record) return;
  const Json::Value& report = record->data;
  if (!report.isObject()) {
    RTC_LOG(LS_WARNING) << "Ignoring report_network_share that is not an object";
    return;
  }
  networksharing::NetworkShareData share;
  if (!networksharing::NetworkShareData::FromJson(report, share)) {
    RTC_LOG(LS_WARNING) << "Ignoring report_network_share without a share descriptor";
    return;
  }
  NetworkData network;
  if (!ReportedLocalNetwork(report, &network)) return;
  RTC_LOG(LS_INFO) << "Reporting remote share " << share.uuid << " on " << network.description;
  if (shareController) shareController->OnNetworkShareAvailable(share, networksharing::DISCOVERY, network);
}

}  // namespace brevanto
