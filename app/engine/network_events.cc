// The engine's reactions to the adapter manager, its statistics, the transport channel and
// the packet handler: the network-change follow-ups (network list, sharing update, captive
// check, deferred sign-in), the statistics upload queues and the streaming-quality report.
// On "main".

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <json/writer.h>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/hostbridge/observers.h"
#include "app/packetpath/packet_handler.h"
#include "app/privacy/super_secure_helper.h"
#include "app/service/server_request.h"
#include "app/settings/stats_reporting_threshold.h"
#include "base/message_ids.h"
#include "networksharing/share_controller.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_stats.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr int32_t kCaptiveCheckDelayMs = 5000;
constexpr int32_t kNetworkFollowUpDelayMs = 250;
constexpr Json::ArrayIndex kStatsQueueCap = 30;
constexpr uint64_t kFastUploadIntervalSeconds = 300;
constexpr uint32_t kFastUploadThreshold = 1;
constexpr uint32_t kSlowUploadThreshold = 16;
constexpr int64_t kBadLatencyMs = 301;
constexpr double kBadLossShare = 0.03;

const char* const kIssueKeys[] = {"badLoss", "badLatency", "badMemory", "badCpu"};

// A log report saved by an earlier run is offered again at the first network change.
std::atomic<bool> g_logSubmissionRetried{false};

double Number(const Json::Value& object, const char* name) {
  const Json::Value& value = object[name];
  return value.isNumeric() ? value.asDouble() : 0;
}

std::string CompactText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Keeps the newest `keep` entries of `queue` and counts the others into `base`.
void DropFront(Json::Value& queue, Json::ArrayIndex keep, uint64_t& base) {
  if (!queue.isArray()) {
    queue = Json::Value(Json::arrayValue);
    return;
  }
  if (queue.size() <= keep) return;
  base += queue.size() - keep;
  Json::Value kept(Json::arrayValue);
  for (Json::ArrayIndex i = queue.size() - keep; i < queue.size(); ++i) kept.append(std::move(queue[i]));
  queue = std::move(kept);
}

}  // namespace

void Brevanto::OnNetworksChanged() {
  RepostAfter(MSG_CHECK_CAPTIVE_NETWORKS, kCaptiveCheckDelayMs);
  if (!g_logSubmissionRetried.exchange(true)) retryLogSubmission();

  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  const UserState state = GetUserState();
  bool attempt = false;
  if (manager && manager->NumberAvailableNetworks() > 0 && !remoteConfigStarted) {
    remoteConfigStarted = true;
    RTC_LOG(LS_INFO) << "Setting up remote config";
    remoteConfig.SignalFetched.connect(this, &Brevanto::OnRemoteConfigFetched);
    remoteConfig.Fetch(false);
    if (serverRequest) serverRequest->RequestFeatureFlags();
    if (loginOnStartup) {
      RTC_LOG(LS_INFO) << "Initiating auto login/connect on startup";
      attempt = true;
    }
  } else if (loginWaitingForNetwork && (state == LOGGED_OUT || state == LOGGING_IN)) {
    RTC_LOG(LS_INFO) << "retriggering login on network change";
    loginWaitingForNetwork = false;
    attempt = true;
  }
  if (attempt) {
    if (state == LOGGED_IN && pendingAutoConnect) {
      pendingAutoConnect = false;
      PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_AUTO_CONNECT,
                     std::make_unique<StringMessageData>(pendingAutoConnectMethod), 0);
    } else if (state == LOGGED_OUT) {
      if (getSecureStorage(brevantosettings::Secure::USERNAME) == brevantosettings::LOCAL_ONLY_ACCOUNT) {
        PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_ENTER_LOCAL_ONLY, nullptr, 0);
      } else {
        loginRequestedByNetworkChange = true;
        PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_LOGIN, nullptr, 0);
      }
    }
  }

  SuperSecureHelper::ApplyStatus();
  setLocalProxySettings();
  RepostAfter(MSG_UPDATE_NETWORK_SHARING_NETWORKS, kNetworkFollowUpDelayMs);
  if (state <= DISCONNECTING && tunManager) {
    std::vector<std::string> servers;
    getCurrentSystemDNSServers(servers);
    tunManager->SetSystemDnsServers(servers);
  }
  RepostAfter(MSG_UPDATE_NETWORKS, kNetworkFollowUpDelayMs);

  if ((state == LOGGED_OUT || state == LOGGED_IN) &&
      ((attempt && state == LOGGED_IN) || lastErrorType == NETWORK_ERROR)) {
    RTC_LOG(LS_INFO) << "OnNetworksChanged, attempt login / connect";
    loginConnectTimeoutStep = 0;
    setupNextLoginConnect();
  }
  if (initialized && !remoteConfigReceived) remoteConfig.Fetch(false);
}

void Brevanto::OnNetworkStatsChanged() { RepostAfter(MSG_UPDATE_NETWORKS, kNetworkFollowUpDelayMs); }

void Brevanto::UpdateNetworkUsage() {
  if (statsSubscribed) RepostAfter(MSG_UPDATE_NETWORKS, kNetworkFollowUpDelayMs);
}

void Brevanto::OnNetworkStatResults(bool force) {
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!manager) return;
  NetworkStats* stats = manager->GetNetworkStatsManager();
  stats->LogStatEvents(&eventLogger);
  if (IsExiting()) return;
  const Json::Value results = stats->GetStatResultJson();
  Json::Value tunnel_report = transportChannel->GetTunnelReportStats();
  if (!tunnel_report.isNull()) {
    if (std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false))
      proxy->GetTotalTunnelStats(tunnel_report);
  }
  if (settings::Instance()->groupFlag(keys::PRIVACY_SETTINGS, keys::APP_ANALYTICS) && packetHandler &&
      tunnel_report.isObject()) {
    const Json::Value streaming = packetHandler->GetStreamingReport(GetUserState() != CONNECTED);
    if (streaming.isObject() && streaming.isMember("streams")) tunnel_report["streams"] = streaming["streams"];
  }
  QueueStatResults(results, std::move(tunnel_report), stats->GetUlpReportIntervalSeconds(), force);
}

void Brevanto::QueueStatResults(const Json::Value& results, Json::Value tunnel_report, uint64_t interval_seconds,
                                bool force) {
  rtc::CritScope lock(&stateLock);
  if (!tunnel_report.isNull()) {
    const Json::ArrayIndex count = results.isArray() ? results.size() : 0;
    DropFront(unreportedNetworkStats, count < kStatsQueueCap ? kStatsQueueCap - count : 0,
              unreportedStatsBase.network_end);
    if (results.isArray()) {
      for (Json::Value result : results) {
        if (shareController) shareController->GetTotalStats(result);
        if (ulpContextData.isObject() && result.isObject()) AddContextData(result);
        if (!userFeedback.empty() && result.isObject()) result["userFeedback"] = userFeedback;
        unreportedNetworkStats.append(std::move(result));
      }
    }
    DropFront(unreportedTunnelStats, kStatsQueueCap - 1, unreportedStatsBase.tunnel_end);
    if (tunnel_report.isObject()) {
      if (shareController) {
        shareController->GetTotalStats(tunnel_report);
        shareController->ResetTotalStats();
      }
      if (!ulpContextData.isNull()) tunnel_report["contextData"] = ulpContextData;
      if (!userFeedback.empty()) {
        tunnel_report["userFeedback"] = userFeedback;
        userFeedback.clear();
      }
    }
    unreportedTunnelStats.append(std::move(tunnel_report));
  }

  // Set from the settings; below 1 the upload interval decides.
  uint32_t threshold = UNREPORTED_STATS_REPORTING_THRESHOLD.load();
  if (threshold < 1) threshold = interval_seconds < kFastUploadIntervalSeconds ? kFastUploadThreshold : kSlowUploadThreshold;
  const Json::ArrayIndex needed = static_cast<Json::ArrayIndex>(threshold);
  if (force || current_state != CONNECTED || unreportedNetworkStats.size() >= needed ||
      unreportedTunnelStats.size() >= needed) {
    if (serverRequest) {
      serverRequest->SendDisconnectEventReports();
      serverRequest->NotifyNetStats();
    }
  }
}

void Brevanto::AddContextData(Json::Value& result) const {
  Json::Value& context = result["contextData"];
  const Json::Value& global = ulpContextData["global"];
  if (global.isObject()) {
    for (const std::string& name : global.getMemberNames()) context[name] = global[name];
  }
  const Json::Value& type_value = result["type"];
  const Json::Value& ifname_value = result["ifname"];
  const Json::Value& per_interface = ulpContextData["per_interface"];
  if (!type_value.isString() || !per_interface.isObject()) return;
  const std::string type = type_value.asString();
  const std::string ifname = ifname_value.isString() ? ifname_value.asString() : std::string();
  const Json::Value& entries = per_interface[type];
  if (!entries.isArray()) return;
  for (const Json::Value& entry : entries) {
    const Json::Value& adapter = entry.isObject() ? entry["adapter"] : Json::Value::nullSingleton();
    if (adapter.isString() && (adapter.asString() == ifname || adapter.asString() == "*")) context[type] = entry;
  }
}

UnreportedStatistics Brevanto::getUlpUnreportedStats() {
  rtc::CritScope lock(&stateLock);
  UnreportedStatistics unreported;
  unreported.network = unreportedNetworkStats;
  unreported.tunnel = unreportedTunnelStats;
  unreported.marks.network_end = unreportedStatsBase.network_end + unreportedNetworkStats.size();
  unreported.marks.tunnel_end = unreportedStatsBase.tunnel_end + unreportedTunnelStats.size();
  return unreported;
}

void Brevanto::OnUlpNetStatSuccess(StatisticsMarks reported) {
  rtc::CritScope lock(&stateLock);
  // What was queued after the upload took its copy stays for the next one.
  auto drop_reported = [](Json::Value& queue, uint64_t& base, uint64_t end) {
    const uint64_t size = queue.isArray() ? queue.size() : 0;
    const uint64_t carried = end > base ? std::min(end - base, size) : 0;
    DropFront(queue, static_cast<Json::ArrayIndex>(size - carried), base);
  };
  drop_reported(unreportedNetworkStats, unreportedStatsBase.network_end, reported.network_end);
  drop_reported(unreportedTunnelStats, unreportedStatsBase.tunnel_end, reported.tunnel_end);
}

void Brevanto::LogStats() {
  if (tunManager) tunManager->LogStats();
  if (packetHandler) {
    packetHandler->LogStats();
    packetHandler->FlushPendingStats();
  }
}

void Brevanto::OnNetworkShareSleeping(const std::string& peer_network, bool sleeping) {
  if (!shareController) return;
  if (sleeping) {
    shareController->pauseTunnel(peer_network);
  } else {
    shareController->resumeTunnel(peer_network);
  }
}

void Brevanto::OnDnsStuck() {
  RTC_LOG(LS_ERROR) << "Got DNS stuck message, disconnecting";
  addDisconnectEvent("DNSTIMEOUT", false, transportChannel ? transportChannel->GetConnectionUUID() : std::string(),
                     "daemon_dns_stuck");
  Disconnect(false);
}

void Brevanto::PostCaptiveCheckIfSingleNetwork() {
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!manager || manager->NumberAvailableGuids() != 1) return;
  RTC_LOG(LS_INFO) << "Single network, posting captive portal check";
  RepostAfter(MSG_CHECK_CAPTIVE_NETWORKS, 0);
}

bool Brevanto::MarkStreamingConnectionIssues(const Json::Value& connections, Json::Value& stats) {
  bool bad_latency = false;
  bool bad_loss = false;
  if (connections.isArray()) {
    for (const Json::Value& connection : connections) {
      if (!connection.isObject()) continue;
      const Json::Value& connected = connection["cnnct"];
      if (!connected.isBool() || !connected.asBool() || Number(connection, "bInF") <= 0) continue;
      if (Number(connection, "ltMs") >= kBadLatencyMs) bad_latency = true;
      if (Number(connection, "lsR") + Number(connection, "lsS") > kBadLossShare) bad_loss = true;
    }
  }
  stats["badLatency"] = bad_latency;
  stats["badLoss"] = bad_loss;
  return bad_latency || bad_loss;
}

void Brevanto::UpdateStreamingStats(bool force) {
  const bool active = packetHandler && packetHandler->HasActiveStreams();
  if (!active && !force && !streamsWereActive) return;
  streamsWereActive = active;
  if (!api) return;
  Json::Value stats = packetHandler ? packetHandler->GetStreamingStats() : Json::Value(Json::objectValue);
  if (!stats.isObject()) stats = Json::Value(Json::objectValue);
  if (active) {
    Json::Value connections(Json::arrayValue);
    if (transportChannel) transportChannel->GetTunnelConnectionsJson(connections);
    MarkStreamingConnectionIssues(connections, stats);
    getCurrentSystemResources(stats);
    bool issue = false;
    for (const char* key : kIssueKeys) {
      const Json::Value& value = stats[key];
      if (value.isBool() && value.asBool()) issue = true;
    }
    if (issue) {
      std::string line = "Streaming issues detected: ";
      for (const char* key : kIssueKeys) {
        line += std::string(key) + ": " + CompactText(stats.get(key, Json::Value())) + ", ";
      }
      RTC_LOG(LS_WARNING) << line;
    }
  }
  api->ReportStreamingStats(stats);
}

void Brevanto::getCurrentSystemResources(Json::Value& out) { systemResources.Sample(out); }

}  // namespace brevanto
