// The settings loader of the engine's start: migrates the document, restores the saved login
// and configures the components from the settings.

#include <memory>
#include <optional>
#include <string>

#include "app/engine/brevanto.h"
#include "app/engine/post.h"
#include "app/service/server_request.h"
#include "app/settings/default_config.h"
#include "app/settings/stats_reporting_threshold.h"
#include "base/message_ids.h"
#include "base/packet_pool.h"
#include "base/system_data.h"
#include "networksharing/share_controller.h"
#include "packetfiltering/dnscache.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "settings/settings_value_reads.h"
#include "settings/stat_keys.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/connection_filter.h"
#include "webrtc/network_stats.h"

namespace brevanto {

// Stays 0 unless the connection group holds a readable batching count, which loadSettings stores
// here. The migration's default for that member is 0 as well.
std::atomic<uint32_t> UNREPORTED_STATS_REPORTING_THRESHOLD{0};

namespace {

namespace keys = brevantosettings;
const StatKeys statKeys;
using settings_reads::FlagOr;
using settings_reads::MemberOf;
using settings_reads::TextOrEmpty;

// The packet pool's maintenance runs this long after the start.
constexpr int kPoolDrainDelayMs = 1000;

// Writes the channel's `current` value to `key` when the stored one cannot be read as that
// number; otherwise returns the stored one for the channel.
template <typename Number>
std::optional<Number> StoredOrWrite(Json::Value& group, const Json::StaticString& key,
                                    std::optional<Number> (*read)(const Json::Value&), const Json::Value& current) {
  // An empty result tells the caller to skip its setter, since the channel already runs with the
  // value just written. With 0.5 stored, the group stays as it is and 0.5 is returned; with the
  // member missing, the channel's own value goes into the group and nothing is returned.
  const std::optional<Number> stored = read(MemberOf(group, key));
  if (!stored) group[key] = current;
  return stored;
}

}  // namespace

// Sets hasCredentials to true when a login can be restored and otherwise leaves it alone, so the
// caller has to initialise it. The state lock is taken first and the settings lock second, the
// same order in which the migration runs; taking them the other way round elsewhere could
// deadlock.
void Brevanto::loadSettings(bool& hasCredentials) {
  rtc::CritScope state_lock(&stateLock);
  ISecureStorageProvider& storage = *settingsSecureStorage;

  // Has to come before the reads below: the migration moves old secrets into secure storage, and
  // it loads the directory copies on which the name of the session token record depends.
  initializeSettings();
  remoteConfig.SetDefaults(GetDefaultConfig(), true);

  const std::string user = storage.getSecureStorage(keys::Secure::USERNAME);
  bool local_only_account = false;
  if (!user.empty()) {
    serverRequest->SetUsername(user);
    eventLogger.SetContext(statKeys.user, user);
    // For this one account a username without a password counts as a complete login below.
    local_only_account = user == keys::LOCAL_ONLY_ACCOUNT;
  }
  const std::string token = storage.getSecureStorage(GetOauthSessionTokenKey());
  if (!token.empty()) serverRequest->SetOauth(token);
  const std::string password = storage.getSecureStorage(keys::Secure::PASSWORD);
  if (!password.empty()) serverRequest->SetPassword(password);
  UpdateLoginParams();
  const bool have_token = !token.empty();
  // A token is enough by itself, and so is a username with a password. A password without a
  // username is not, nor is a username alone unless it is the local-only account.
  if (have_token || (!user.empty() && (!password.empty() || local_only_account))) hasCredentials = true;

  applyDeviceRole(systemdata_get_role(false));

  settings* store = settings::Instance();
  // Held to the end of the method, because connection below is a reference into the document. The
  // publishers called at the end take the same lock again on this thread.
  rtc::CritScope settings_lock(&store->_lock);

  const Json::Value use_dev_server = store->groupMember(keys::DEV_SETTINGS, keys::DEV_DEVSERVER);
  // Only a stored boolean has an effect. Both debug logging switches follow it in either
  // direction, while the directory domain is touched only when the flag is on.
  if (use_dev_server.isBool()) {
    const bool on = use_dev_server.asBool();
    if (on) setDirectoryDomain(default_config::kDevelopmentDirectoryHost, false);
    packetfiltering::setDNSDebugLoggingEnabled(on);
    serverRequest->SetULPDebugLoggingEnabled(on);
  }

  // A reference, not a copy, so what StoredOrWrite fills in lands in the document and is part of
  // the connection settings published below.
  Json::Value& connection = (*store)[keys::CONNECTION_SETTINGS];
  if (!connection.isObject()) connection = Json::Value(Json::objectValue);
  transportChannel->SetConnectionChooserType(TextOrEmpty(MemberOf(connection, keys::CONNECTION_ALGORITHM)));
  if (auto threshold = StoredOrWrite<double>(connection, keys::CONNECTION_OVERFLOW_THRESHOLD, settings_reads::DoubleOf,
                                             transportChannel->getOverflowThresholdSetting())) {
    transportChannel->setOverflowThreshold(*threshold);
  }
  if (auto threshold =
          StoredOrWrite<double>(connection, keys::CONNECTION_PRIORITY_OVERFLOW_THRESHOLD, settings_reads::DoubleOf,
                                transportChannel->getPriorityOverflowThresholdSetting())) {
    transportChannel->setPriorityOverflowThreshold(*threshold);
  }
  if (auto sends = StoredOrWrite<uint32_t>(connection, keys::CONNECTION_MAX_REDUNDANT_SENDS, settings_reads::UIntOf,
                                           transportChannel->GetMaxRedundantSends())) {
    transportChannel->SetMaxRedundantSends(*sends);
  }
  const Json::Value& targets = MemberOf(connection, keys::NUM_TARGET_CONNECTIONS);
  const std::optional<uint32_t> upload = settings_reads::UIntOf(MemberOf(targets, Json::StaticString("upload")));
  const std::optional<uint32_t> download = settings_reads::UIntOf(MemberOf(targets, Json::StaticString("download")));
  // The two counts are applied as a pair: an upload count without a readable download count leaves
  // the channel's targets unchanged.
  if (upload && download) transportChannel->SetNumTargetConnections(*upload, *download);
  if (auto delay = StoredOrWrite<uint16_t>(connection, keys::CONNECTION_FIXED_DELAY, settings_reads::UInt16Of,
                                           Json::UInt(transportChannel->GetFixedDelay()))) {
    transportChannel->SetFixedDelay(*delay);
  }
  applyHeaderCompression();
  transportChannel->SetPacketAggregationEnabled(FlagOr(MemberOf(connection, keys::PACKET_AGGREGATION), true));

  PacketManager.Init(true, PacketPool::DEFAULT);
  tunManager->UpdateQueueLimit();
  // Posted with a delay of 1000 ms, so the first maintenance pass comes a second after the pool is
  // initialised.
  PostToMain(MSG_PACKET_POOL_MAINTENANCE, nullptr, kPoolDrainDelayMs);

  const Json::Value bonding_filter = store->groupMember(keys::DEV_SETTINGS, keys::BONDING_FILTER);
  if (bonding_filter.isBool()) PoorBondingConnectionFilter::EnableFiltering(bonding_filter.asBool());
  // Posted instead of called, so the update runs from the main thread's queue and not inside this
  // method with its two locks held.
  if (mainThread) mainThread->PostTask([this] { updateNetworkSharingUserData(); }, RTC_FROM_HERE);

  if (shareController) {
    const Json::Value sharing = store->isMember(keys::NETWORK_SHARING_SETTINGS) ? (*store)[keys::NETWORK_SHARING_SETTINGS] : Json::Value();
    // The fallbacks match the migration's defaults: the client is off and discovery is on when the
    // member is missing or is no boolean.
    shareController->setClientEnabled(FlagOr(MemberOf(sharing, keys::CLIENT_ENABLED), false));
    shareController->setPairRequestBehavior(
        networksharing::PeerRequestBehaviorFromString(TextOrEmpty(MemberOf(sharing, keys::FFVC_ZTHJTKJ_BEHAVIOR))));
    shareController->setAutoPairBehavior(
        networksharing::AutoPairBehaviorFromString(TextOrEmpty(MemberOf(sharing, keys::AUTO_PAIR_BEHAVIOR))));
    shareController->setAlwaysOnDiscovery(FlagOr(MemberOf(sharing, keys::ALWAYS_ON_DISCOVERY), true));
  }

  if (auto interval = settings_reads::UIntOf(MemberOf(connection, keys::ULP_REPORT_INTERVAL_SECONDS))) {
    transportChannel->GetNetworkManager()->GetNetworkStatsManager()->SetUlpReportIntervalSeconds(*interval);
  }
  if (auto batching = settings_reads::UIntOf(MemberOf(connection, keys::ULP_REPORT_BATCHING_COUNT))) {
    UNREPORTED_STATS_REPORTING_THRESHOLD.store(*batching);
  }

  // Without a proxy controller both the ping destination and the routing mode are skipped; they
  // stay in the document.
  if (std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false)) {
    proxy->setMonitoringPingDestination(
        TextOrEmpty(store->groupMember(keys::KESTORAN_SETTINGS, keys::KESTORAN_MONITORING_PING_DESTINATION)));
    updateKestoranRoutingMode();
  }

  // The connection and server groups are not part of the migration's Publish and go out here for
  // the first time, after the channel's values have been filled in. The developer and privacy
  // groups are sent a second time.
  UpdateDevSettings();
  UpdateConnectionSettings();
  UpdateServerSettings();
  UpdatePrivacySettings(false);

  // Asks for a token, not just for hasCredentials: a restored username and password without a
  // token do not lead to the logged-in state here. The accounting data has to be an object too.
  if (have_token && store->isMember(keys::ACCOUNTING_DATA) && (*store)[keys::ACCOUNTING_DATA].isObject()) {
    RTC_LOG(LS_INFO) << "Have token and saved accounting data, consider us logged in";
    const bool auto_connect = shouldAutoConnect;
    // The flag is off only while the state changes, so that reaching LOGGED_IN from saved data
    // does not act on it. The earlier value is put back afterwards for later state changes.
    shouldAutoConnect = false;
    UpdateCurrentState(LOGGED_IN);
    shouldAutoConnect = auto_connect;
  }
}

}  // namespace brevanto
