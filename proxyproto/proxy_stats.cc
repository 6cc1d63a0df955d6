#include "proxyproto/proxy_stats.h"

#include <algorithm>
#include <utility>

#include "webrtc/session_stats.h"
#include "proxyproto/icmp_proxy.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/tcp_proxy.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "settings/settings_value_reads.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_network_limits.h"
#include "webrtc/network_stats.h"
#include "webrtc/usage_limit_database.h"

namespace proxyproto {
namespace {

namespace keys = brevanto::brevantosettings;

constexpr char kProxyProtocol[] = "proxy";
constexpr char kProxyKeySuffix[] = "%proxy";
constexpr char kTotalsGuid[] = "brevanto";

// The keys of the JSON outputs.
constexpr char kPacketsSent[] = "proxyPacketsSent";
constexpr char kPacketsRecv[] = "proxyPacketsRecv";
constexpr char kBytesSent[] = "proxyBytesSent";
constexpr char kBytesRecv[] = "proxyBytesRecv";
constexpr char kConnected[] = "cnnct";
constexpr char kGuid[] = "guid";
constexpr char kKey[] = "key";
constexpr char kProtocol[] = "protocol";
constexpr char kPriority[] = "priority";
constexpr char kTotalBps[] = "totBps";
constexpr char kSendBps[] = "sndBps";
constexpr char kSendBytes[] = "sndBytes";
constexpr char kRecvBps[] = "rcvBps";
constexpr char kRecvBytes[] = "rcvBytes";
constexpr char kLatency[] = "ltMs";
constexpr char kJitter[] = "jtMs";
constexpr char kLossRecv[] = "lsR";
constexpr char kLossSend[] = "lsS";
constexpr char kPrivateIp[] = "privateIp";

// The flow proxies as they run.
class LiveProxyFigures : public ProxyFigures {
 public:
  void UpdateTcpSocketStats(const std::string& guid, uint64_t bytes) override {
    TcpProxy::updateSocketStats(guid, bytes);
  }
  uint16_t TcpAvgRtt(const std::string& guid) override { return TcpProxy::getAvgRtt(guid); }
  float TcpAvgLossRatio(const std::string& guid) override { return TcpProxy::getAvgLossRatio(guid); }
  rtc::IPAddress MonitoringPingAddress() override { return IcmpProxy::getMonitoringPingAddress(); }
  uint16_t MonitoringLatency(const std::string& guid) override { return IcmpProxy::getMonitoringLatency(guid); }
  bool FailingMonitoringPing(const std::string& guid) override { return IcmpProxy::failingMonitoringPing(guid); }
  uint16_t MonitoringPingFailures(const std::string& guid) override {
    return IcmpProxy::numMonitoringPingFailures(guid);
  }
  uint32_t ComputedFailureTimeoutMs(const std::string& guid) override {
    return IcmpProxy::getComputedFailureTimeoutMs(guid);
  }
  void SetHighUsageActive(const std::string& guid, bool active) override {
    IcmpProxy::setHighUsageActive(guid, active);
  }
  void ResetMonitoringLatencyToBaseline(const std::string& guid) override {
    IcmpProxy::resetMonitoringLatencyToBaseline(guid);
  }
  void SendMonitoringPing(const std::string& guid) override { IcmpProxy::sendMonitoringPingOn(guid); }
};

void LogUnknownGuid(const std::string& guid) {
  RTC_LOG(LS_ERROR) << "Network guid: " << guid << " unknown, nothing to do";
}

}  // namespace

ProxyStats::ProxyStats() : live_figures_(std::make_unique<LiveProxyFigures>()), figures_(live_figures_.get()) {
  entries_.max_load_factor(1.0f);
}

// The pending timers go with the handler (rtc::MessageHandler clears them on every thread).
ProxyStats::~ProxyStats() {
  session_.reset();
  entries_.clear();
}

void ProxyStats::SetFiguresForTesting(ProxyFigures* figures) { figures_ = figures ? figures : live_figures_.get(); }

brevanto::NetworkStats* ProxyStats::networkStats() const {
  if (network_stats_override_) return network_stats_override_;
  return network_manager_ ? network_manager_->GetNetworkStatsManager() : nullptr;
}

void ProxyStats::Initialize(brevanto::BrevantoNetworkManager* manager) {
  network_manager_ = manager;
  Reset();
}

void ProxyStats::ClearTimers() {
  rtc::Thread* thread = rtc::Thread::Current();
  if (!thread) return;
  thread->Clear(this, MSG_PROCESS_USAGE);
  thread->Clear(this, MSG_LOG_STATS);
  thread->Clear(this, MSG_MONITORING_PINGS);
}

void ProxyStats::Reset() {
  LogStats();
  ProcessUsageData();
  ClearTimers();
  started_ = false;
  entries_.clear();
  total_packets_sent_ = total_packets_received_ = 0;
  total_bytes_sent_ = total_bytes_received_ = 0;
}

void ProxyStats::StartStatsUpdating() {
  if (started_) return;
  RTC_LOG(LS_INFO) << "ProxyStats StartStatsUpdating";
  ClearTimers();
  if (rtc::Thread* thread = rtc::Thread::Current()) {
    thread->PostDelayed(RTC_FROM_HERE, kStatsIntervalMs, this, MSG_LOG_STATS);
    thread->PostDelayed(RTC_FROM_HERE, kUsageIntervalMs, this, MSG_PROCESS_USAGE);
    thread->PostDelayed(RTC_FROM_HERE, kNormalPingIntervalMs, this, MSG_MONITORING_PINGS);
  }
  started_ = true;
}

void ProxyStats::OnMessage(rtc::Message* msg) {
  rtc::Thread* thread = rtc::Thread::Current();
  switch (msg->message_id) {
    case MSG_LOG_STATS:
      LogStats();
      thread->PostDelayed(RTC_FROM_HERE, kStatsIntervalMs, this, MSG_LOG_STATS);
      SignalNewStatsAvailable();
      return;
    case MSG_PROCESS_USAGE:
      ProcessUsageData();
      thread->PostDelayed(RTC_FROM_HERE, kUsageIntervalMs, this, MSG_PROCESS_USAGE);
      return;
    case MSG_MONITORING_PINGS: {
      const bool frequent = SendMonitoringPings();
      thread->PostDelayed(RTC_FROM_HERE, frequent ? kFrequentPingIntervalMs : kNormalPingIntervalMs, this,
                          MSG_MONITORING_PINGS);
      return;
    }
    default:
      RTC_LOG(LS_ERROR) << "ProxyStats unrecognized msg id " << msg->message_id;
  }
}

void ProxyStats::UpdateInterfaces(const brevanto::NetworkDataList& networks, const std::vector<std::string>& removed) {
  for (const std::string& guid : removed) {
    auto found = entries_.find(guid);
    if (found == entries_.end()) continue;
    // An adapter leaves (or changes its address) with up to one flush interval of usage.
    if (found->second.pendingUsageBytes != 0 && network_manager_) {
      brevanto::UsageLimitDatabase::Transaction transaction = network_manager_->usage_database()->transaction();
      FlushUsage(found->second);
    }
    entries_.erase(found);
  }
  for (const brevanto::NetworkData& network : networks) GetStatsEntryForNetwork(network.guid);
}

ProxyStatEntry* ProxyStats::Find(const std::string& guid) {
  auto found = entries_.find(guid);
  return found == entries_.end() ? nullptr : &found->second;
}

const ProxyStatEntry* ProxyStats::FindEntry(const std::string& guid) const {
  auto found = entries_.find(guid);
  return found == entries_.end() ? nullptr : &found->second;
}

ProxyStatEntry* ProxyStats::GetStatsEntryForNetwork(const std::string& guid) {
  if (guid.empty()) {
    LogUnknownGuid(guid);
    return nullptr;
  }
  if (ProxyStatEntry* entry = Find(guid)) return entry;
  if (!network_manager_) return nullptr;
  brevanto::NetworkStats::NetworkKey key;
  if (!network_manager_->PopulateNetworkKeyForGuid(guid, key)) {
    LogUnknownGuid(guid);
    return nullptr;
  }
  ProxyStatEntry& entry = entries_.try_emplace(guid).first->second;
  entry.guid = guid;
  key.protocol = kProxyProtocol;
  key.isp = network_manager_->GetISP(guid);
  key.isp_type = network_manager_->GetISPType(guid);
  key.country_code = network_manager_->GetISPCountryCode(guid);
  if (brevanto::NetworkStats* stats = networkStats()) entry.networkStatsId = stats->RequestNetworkId(key);
  return &entry;
}

void ProxyStats::AddOutgoingBytesUsed(const std::string& guid, uint32_t bytes) {
  ProxyStatEntry* entry = GetStatsEntryForNetwork(guid);
  if (!entry) return;
  ++total_packets_sent_;
  total_bytes_sent_ += bytes;
  entry->uploadRate.Update(bytes);
  ++entry->packetsSent;
  entry->pendingUsageBytes += bytes;
  if (std::shared_ptr<brevanto::SessionStats> session = session_.lock()) {
    session->RecordSentBytes(bytes, rtc::TimeMillis());
    ++session->packets_sent_;
    session->bytes_sent_ += bytes;
    const double mbps = static_cast<double>(entry->uploadRate.units_second()) * 8 / 1000000;
    if (mbps > session->max_upload_mbps_) session->max_upload_mbps_ = mbps;
  }
}

void ProxyStats::AddIncomingBytesUsed(const std::string& guid, uint32_t bytes) {
  ProxyStatEntry* entry = GetStatsEntryForNetwork(guid);
  if (!entry) return;
  ++total_packets_received_;
  total_bytes_received_ += bytes;
  entry->downloadRate.Update(bytes);
  ++entry->packetsReceived;
  entry->pendingUsageBytes += bytes;
  if (std::shared_ptr<brevanto::SessionStats> session = session_.lock()) {
    session->bytes_received_rate_window_ += bytes;
    ++session->packets_delivered_;
    session->bytes_delivered_ += bytes;
    const double mbps = static_cast<double>(entry->downloadRate.units_second()) * 8 / 1000000;
    if (mbps > session->max_download_mbps_) session->max_download_mbps_ = mbps;
  }
}

void ProxyStats::AddDNSAttempt(const std::string& guid) {
  if (ProxyStatEntry* entry = GetStatsEntryForNetwork(guid)) ++entry->dnsAttempts;
}

void ProxyStats::AddDNSSuccess(const std::string& guid) {
  if (ProxyStatEntry* entry = GetStatsEntryForNetwork(guid)) {
    ++entry->dnsSuccesses;
    entry->failingRequestSeconds = 0;
  }
}

void ProxyStats::AddTCPProxyConnectAttempt(const std::string& guid) {
  if (ProxyStatEntry* entry = GetStatsEntryForNetwork(guid)) ++entry->tcpConnectAttempts;
}

void ProxyStats::AddTCPProxyConnectSuccess(const std::string& guid) {
  if (ProxyStatEntry* entry = GetStatsEntryForNetwork(guid)) {
    ++entry->tcpConnectSuccesses;
    entry->failingRequestSeconds = 0;
  }
}

void ProxyStats::AddPingAttempt(const std::string& guid) {
  if (ProxyStatEntry* entry = GetStatsEntryForNetwork(guid)) ++entry->pingAttempts;
}

void ProxyStats::AddPingSuccess(const std::string& guid) {
  if (ProxyStatEntry* entry = GetStatsEntryForNetwork(guid)) ++entry->pingSuccesses;
}

void ProxyStats::AddFailover() {
  if (std::shared_ptr<brevanto::SessionStats> session = session_.lock()) ++session->failovers_;
}

void ProxyStats::setSessionStats(std::weak_ptr<brevanto::SessionStats> session) { session_ = std::move(session); }

void ProxyStats::GetTotalTunnelStats(Json::Value& report) {
  report[kPacketsSent] = Json::UInt64(total_packets_sent_);
  report[kPacketsRecv] = Json::UInt64(total_packets_received_);
  report[kBytesSent] = Json::UInt64(total_bytes_sent_);
  report[kBytesRecv] = Json::UInt64(total_bytes_received_);
  total_packets_sent_ = total_packets_received_ = 0;
  total_bytes_sent_ = total_bytes_received_ = 0;
}

void ProxyStats::getConnectionStats(Json::Value& connections) {
  uint64_t total_bps = 0, send_bps = 0, recv_bps = 0, send_bytes = 0, recv_bytes = 0;
  for (auto& [guid, entry] : entries_) {
    const uint64_t up = entry.uploadRate.units_second();
    const uint64_t down = entry.downloadRate.units_second();
    const uint64_t sent = entry.uploadRate.total_units();
    const uint64_t received = entry.downloadRate.total_units();
    const brevanto::NetworkData v4 = net::GetNetwork(guid, AF_INET);
    const brevanto::NetworkData v6 = net::GetNetwork(guid, AF_INET6);
    Json::Value object(Json::objectValue);
    object[kConnected] = net::IsNetworkUsed(guid);
    object[kGuid] = guid;
    object[kKey] = guid + kProxyKeySuffix;
    object[kProtocol] = kProxyProtocol;
    object[kPriority] = v4.guid.empty() ? 0 : static_cast<int>(v4.priority);
    object[kTotalBps] = Json::UInt64((up + down) * 8);
    object[kSendBps] = Json::UInt64(up * 8);
    object[kSendBytes] = Json::UInt64(sent);
    object[kRecvBps] = Json::UInt64(down * 8);
    object[kRecvBytes] = Json::UInt64(received);
    object[kLatency] = static_cast<int>(entry.latency);
    object[kJitter] = 0;
    object[kLossRecv] = 0.0;
    object[kLossSend] = static_cast<double>(entry.lossRatio);
    object[kPrivateIp] = v6.guid.empty() ? v4.ip.ToString() : v6.ip.ToString();
    connections.append(std::move(object));
    total_bps += (up + down) * 8;
    send_bps += up * 8;
    recv_bps += down * 8;
    send_bytes += sent;
    recv_bytes += received;
  }
  Json::Value totals(Json::objectValue);
  totals[kConnected] = !net::GetBestNetwork(false).guid.empty();
  totals[kGuid] = kTotalsGuid;
  totals[kKey] = std::string(kTotalsGuid) + kProxyKeySuffix;
  totals[kProtocol] = kProxyProtocol;
  totals[kTotalBps] = Json::UInt64(total_bps);
  totals[kSendBps] = Json::UInt64(send_bps);
  totals[kRecvBps] = Json::UInt64(recv_bps);
  totals[kSendBytes] = Json::UInt64(send_bytes);
  totals[kRecvBytes] = Json::UInt64(recv_bytes);
  connections.append(std::move(totals));
}

uint32_t ProxyStats::GetBackoffIntervalMs(uint32_t step) {
  constexpr uint32_t kLast = std::size(kBackoffIntervalsMs) - 1;
  const uint32_t interval = kBackoffIntervalsMs[std::min(step, kLast)];
  // Read under the settings lock.
  const uint32_t retry = brevanto::settings_reads::UIntOf(brevanto::settings::Instance()->groupMember(
                                                              keys::CONNECTION_SETTINGS, keys::MAXIMUM_TRANSPORT_RETRY))
                             .value_or(0);
  if (retry != 0 && interval >= static_cast<uint64_t>(retry) * 1000) return retry * 1000;
  return interval;
}

void ProxyStats::ProcessUsageData() {
  if (!network_manager_) return;
  brevanto::UsageLimitDatabase::Transaction transaction = network_manager_->usage_database()->transaction();
  for (auto& [guid, entry] : entries_) {
    if (entry.pendingUsageBytes != 0) FlushUsage(entry);
  }
}

void ProxyStats::FlushUsage(ProxyStatEntry& entry) {
  const uint64_t bytes = std::exchange(entry.pendingUsageBytes, 0);
  network_manager_->usage_database()->updateUsageFor(entry.guid, bytes);
  brevanto::NetworkLimitMap& limits = network_manager_->limits();
  rtc::CritScope lock(&limits.lock());
  brevanto::usageLimitData* record = limits.FindNetworkLimits(entry.guid);
  if (!record) return;
  record->usage += bytes;
  record->usageDaily += bytes;
  RTC_LOG(LS_INFO) << "Proxy ProcessUsageData : usage for " << entry.guid << " is now " << record->usage << "/"
                   << record->max << " monthly, " << record->usageDaily << "/" << record->maxDaily << "+"
                   << record->boostDaily << " daily, " << (record->ignored ? "ignored" : "applied");
}

}  // namespace proxyproto
