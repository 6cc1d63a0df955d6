// The session's statistics object, its id, the session report and its periods, the debug
// statistics and connection lists, the speed-test context, and small questions about the
// current connections.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <cmath>

#include "webrtc/session_stats.h"
#include "base/build_version.h"
#include "base/enum_names.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "settings/stat_keys.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/dtls_session_wrapper.h"
#include "webrtc/packet_reordering_buffer.h"

namespace brevanto {
namespace {

const StatKeys statKeys;

constexpr size_t kSessionIdBytes = 18;

// `counter` − `baseline`, 0 when the counter went below its baseline.
uint64_t Since(uint64_t counter, uint64_t baseline) { return counter > baseline ? counter - baseline : 0; }

bool Sha256(const uint8_t* data, size_t length, uint8_t digest[32]) {
  unsigned int size = 0;
  return EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr) == 1 && size == 32;
}

// Seconds from 2018-01-01 00:00:00 local time to now.
double SecondsSince2018() {
  std::tm reference{};
  reference.tm_year = 2018 - 1900;
  reference.tm_mon = 0;
  reference.tm_mday = 1;
  reference.tm_isdst = -1;
  const std::time_t start = std::mktime(&reference);
  return std::difftime(std::time(nullptr), start);
}

std::string Mbps2(uint64_t bytes_per_second) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(bytes_per_second) * 8 / 1000000.0);
  return text;
}

uint64_t MB(uint64_t bytes) { return bytes / 1048576; }

}  // namespace

// ---- Session and id.

std::shared_ptr<SessionStats> BrevantoTransportChannel::StartStatSession(const std::string& session_type,
                                                                          const std::string& server) {
  session_stats_ = std::make_shared<SessionStats>(session_type, server);
  session_stats_->session_start_ = TimeUTCSeconds32();
  stats_session_ended_ = false;
  return session_stats_;
}

void BrevantoTransportChannel::RecordSessionStats() { session_stats_->RecordStats(connection_uuid_); }

bool BrevantoTransportChannel::SessionStatsEnabled() const { return session_stats_->session_start_ != 0; }

Json::Value BrevantoTransportChannel::GetSessionStats(const std::vector<uint32_t>& periods) const {
  return session_stats_->getSessionInformation(periods);
}

void BrevantoTransportChannel::UpdateStreamingStats(const OverallStreamingStats& stats) {
  session_stats_->UpdateStreamingStats(stats);
}

std::string BrevantoTransportChannel::MakeSessionId(const std::string& country, double seconds_since_2018,
                                                    const std::string& device_uuid) {
  uint8_t bytes[kSessionIdBytes] = {};
  bytes[1] = country.size() > 0 ? static_cast<uint8_t>(country[0]) : '0';
  bytes[2] = country.size() > 1 ? static_cast<uint8_t>(country[1]) : '0';
  std::memcpy(bytes + 3, &seconds_since_2018, 6);
  uint8_t digest[32] = {};
  Sha256(reinterpret_cast<const uint8_t*>(device_uuid.data()), device_uuid.size(), digest);
  std::memcpy(bytes + 9, digest, 6);
  Sha256(bytes, 16, digest);
  bytes[16] = digest[0];
  bytes[17] = digest[1];
  std::string text;
  text.reserve(kSessionIdBytes * 2);
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  return text;
}

bool BrevantoTransportChannel::SessionIdChecks(const std::string& id) {
  if (id.size() != kSessionIdBytes * 2) return false;
  uint8_t bytes[kSessionIdBytes] = {};
  for (size_t i = 0; i < kSessionIdBytes; ++i) {
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = id[i * 2 + k];
      if (c >= '0' && c <= '9') {
        value = value * 16 + static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value = value * 16 + static_cast<unsigned>(c - 'a' + 10);
      } else {
        return false;
      }
    }
    bytes[i] = static_cast<uint8_t>(value);
  }
  uint8_t digest[32] = {};
  Sha256(bytes, 16, digest);
  return bytes[0] == 0 && bytes[15] == 0 && bytes[16] == digest[0] && bytes[17] == digest[1];
}

void BrevantoTransportChannel::UpdateConnectionUUID() {
  // No location service yet: the country is unknown.
  connection_uuid_ = MakeSessionId("00", SecondsSince2018(), device_uuid_);
  RTC_LOG(LS_INFO) << "session uuid is now " << connection_uuid_;
  if (network_manager_) network_manager_->GetNetworkStatsManager()->SetSessionUUID(connection_uuid_);
}

void BrevantoTransportChannel::StartTunnelStatsSession() {
  if (!stats_start_local_.empty()) return;
  stats_start_local_ = GetTimeFormattedString("%Y/%m/%d %H:%M:%S", false);
  stats_start_utc_ = TimeUTCISO8601();
  StartReportPeriod();
}

void BrevantoTransportChannel::InitiateTunnelStatsLog() { Post(MSG_TUNNEL_STATS_LOG, 1000); }

// ---- Report periods.

BrevantoTransportChannel::ReportBaseline BrevantoTransportChannel::CurrentCounters() const {
  const SessionStats& s = *session_stats_;
  ReportBaseline b;
  b.failovers = s.failovers_;
  b.bytes_received = s.bytes_delivered_;
  b.bytes_sent = s.bytes_sent_;
  b.packets_received = reordering_buffer_.num_recv_packets();
  b.packets_sent = s.packets_sent_;
  b.retransmitted = s.retransmitted_packets_;
  b.redundant = s.redundant_packets_sent_;
  b.total_streams = s.streaming_.total_streams;
  b.failover_saves = s.streaming_.failover_saves;
  b.redundant_saves = s.streaming_.redundant_saves;
  b.speed_saves = s.streaming_.speed_saves;
  b.unique_saves = s.streaming_.unique_saves;
  b.stream_bytes_received = priority_bytes_received_;
  b.stream_bytes_sent = s.stream_bytes_sent_;
  return b;
}

void BrevantoTransportChannel::StartReportPeriod() {
  report_period_start_ms_ = static_cast<uint64_t>(std::max<int64_t>(rtc::TimeMillis(), 1));
  report_baseline_ = CurrentCounters();
  bypass_update_count_ = 0;
  peak_download_bps_ = 0;
  peak_upload_bps_ = 0;
}

void BrevantoTransportChannel::ResetTunnelStatsTracker() {
  report_period_start_ms_ = 0;
  report_baseline_ = ReportBaseline();
  bypass_update_count_ = 0;
  peak_download_bps_ = 0;
  peak_upload_bps_ = 0;
}

Json::Value BrevantoTransportChannel::GetTunnelReportStats() {
  if (report_period_start_ms_ == 0) return Json::Value();
  const ReportBaseline now = CurrentCounters();
  const ReportBaseline& base = report_baseline_;
  const uint64_t stream_seconds = bypass_update_count_;
  const uint64_t stream_received = Since(now.stream_bytes_received, base.stream_bytes_received);
  const uint64_t stream_sent = Since(now.stream_bytes_sent, base.stream_bytes_sent);
  Json::Value r(Json::objectValue);
  r["type"] = current_server_.record.isObject() && current_server_.record["longName"] == "proxy" ? "Proxy"
                                                                                                            : "Tunnel";
  r["timestamp"] = static_cast<Json::UInt64>(TimeUTCSeconds32());
  r["sessionUUID"] = connection_uuid_;
  r["durationSeconds"] =
      static_cast<Json::Int64>((rtc::TimeMillis() - static_cast<int64_t>(report_period_start_ms_)) / 1000);
  r["bondingMode"] = chooser_ ? ChooserDisplayName(chooser_->type) : "Unknown";
  r["streamMode"] = chooser_ && chooser_->type == CHOOSER_STREAMING
                        ? (chooser_->GetEffectiveType() == CHOOSER_REDUNDANT ? "Redundant" : "Speed")
                        : "None";
  r["numFailovers"] = static_cast<Json::UInt64>(Since(now.failovers, base.failovers));
  r["bytesReceived"] = static_cast<Json::UInt64>(Since(now.bytes_received, base.bytes_received));
  r["bytesSent"] = static_cast<Json::UInt64>(Since(now.bytes_sent, base.bytes_sent));
  r["sentPackets"] = static_cast<Json::UInt64>(Since(now.packets_sent, base.packets_sent));
  r["recvPackets"] = static_cast<Json::UInt64>(Since(now.packets_received, base.packets_received));
  r["maxDownload"] = static_cast<Json::UInt64>(peak_download_bps_);
  r["maxUpload"] = static_cast<Json::UInt64>(peak_upload_bps_);
  r["connectTime"] = stats_start_utc_;
  r["server"] = current_server_.name;
  r["serverIsPrivate"] = current_server_.isPrivate;
  r["retransPackets"] = static_cast<Json::UInt64>(Since(now.retransmitted, base.retransmitted));
  r["redundPackets"] = static_cast<Json::UInt64>(Since(now.redundant, base.redundant));
  r["totalStreams"] = static_cast<Json::UInt64>(Since(now.total_streams, base.total_streams));
  r["streamFailoverSaves"] = static_cast<Json::UInt64>(Since(now.failover_saves, base.failover_saves));
  r["streamSpeedSaves"] = static_cast<Json::UInt64>(Since(now.speed_saves, base.speed_saves));
  r["streamRedundantSaves"] = static_cast<Json::UInt64>(Since(now.redundant_saves, base.redundant_saves));
  r["streamUniqueSaves"] = static_cast<Json::UInt64>(Since(now.unique_saves, base.unique_saves));
  r["streamSeconds"] = static_cast<Json::UInt64>(stream_seconds);
  r["streamBytesReceived"] = static_cast<Json::UInt64>(stream_received);
  r["streamBytesSent"] = static_cast<Json::UInt64>(stream_sent);
  r["streamRecvBps"] = static_cast<Json::UInt64>(stream_seconds == 0 ? 0 : stream_received / stream_seconds);
  r["streamSentBps"] = static_cast<Json::UInt64>(stream_seconds == 0 ? 0 : stream_sent / stream_seconds);
  if (stats_session_ended_) {
    ResetTunnelStatsTracker();
  } else {
    StartReportPeriod();
  }
  return r;
}

// ---- Lists.

void BrevantoTransportChannel::GetDebugStatisticsJson(Json::Value& stats) const {
  const SessionStats& s = *session_stats_;
  stats = Json::Value(Json::objectValue);
  stats["time"] = GetTimeFormattedString("%Y/%m/%d %H:%M:%S", false);
  stats["timestamp"] = static_cast<Json::UInt64>(TimeUTCSeconds32());
  stats["version"] = BUILD_VERSION;
  Json::Value tunnel(Json::objectValue);
  tunnel["connect_time"] = stats_start_utc_;
  tunnel["server"] = current_server_.name;
  tunnel["server_is_private"] = current_server_.isPrivate;
  tunnel["num_conns"] = static_cast<Json::UInt64>(write_connections_.size());
  tunnel["protocol_pref"] = prefer_tcp_connections_ ? "TCP" : "UDP";
  tunnel["overflow_threshold"] = overflow_threshold_;
  tunnel["sent_packets"] = static_cast<Json::UInt64>(s.packets_sent_);
  tunnel["recv_packets"] = static_cast<Json::UInt64>(reordering_buffer_.num_recv_packets());
  tunnel["recv_bytes"] = static_cast<Json::UInt64>(s.bytes_delivered_);
  tunnel["sent_bytes"] = static_cast<Json::UInt64>(s.bytes_sent_);
  tunnel["recv_mbps"] = static_cast<double>(recv_bytes_per_second_) * 8 / 1000000.0;
  tunnel["send_mbps"] = static_cast<double>(sent_bytes_per_second_) * 8 / 1000000.0;
  tunnel["recv_queue"] = static_cast<Json::UInt64>(reordering_buffer_.size());
  tunnel["recv_wait"] = reordering_buffer_.wait_timeout();
  tunnel["inflight_queue"] = static_cast<Json::UInt64>(sent_queue_.size());
  tunnel["retrans_packets"] = static_cast<Json::UInt64>(s.retransmitted_packets_);
  tunnel["retrans_requests"] = static_cast<Json::UInt64>(s.retransmission_requests_);
  tunnel["successful_retrans"] = static_cast<Json::UInt64>(s.recovered_packets_);
  tunnel["pending_retrans_requests"] = static_cast<Json::UInt64>(retrans_requests_.size());
  tunnel["redund_packets"] = static_cast<Json::UInt64>(s.redundant_packets_sent_);
  tunnel[statKeys.num_failovers] = s.failovers_;
  tunnel[statKeys.cp_detect] = s.cp_detect_;
  tunnel[statKeys.cp_success] = s.cp_success_;
  stats["tunnel"] = tunnel;
  Json::Value connections(Json::arrayValue);
  for (BrevantoConnection* c : write_connections_) {
    Json::Value one;
    c->GetDebugStatsJson(one);
    connections.append(one);
  }
  stats["connections"] = connections;
}

void BrevantoTransportChannel::GetTunnelConnectionsJson(Json::Value& out) {
  out = Json::Value(Json::arrayValue);
  // An open user interface gets one-second updates.
  ResetPollIntervalIndex();
  std::vector<ConnectionInterface*> listed(usable_connections_.begin(), usable_connections_.end());
  if (listed.size() >= 2) filter_manager_.FilterConnectionProtocols(listed, prefer_tcp_connections_);
  bool down = false;
  bool up = false;
  for (ConnectionInterface* item : listed) {
    auto* c = static_cast<BrevantoConnection*>(item);
    Json::Value one;
    c->GetJsonValue(one);
    out.append(one);
    if (c->GetWorkingPriority() == 0) {
      if (c->recv_bandwidth() >= overflow_threshold_) down = true;
      if (c->send_bandwidth() >= overflow_threshold_) up = true;
    }
  }
  if (!down && !up) return;
  for (Json::Value& one : out) {
    if (!one.isObject() || !one.isMember(statKeys.priority) || !one[statKeys.priority].isIntegral() ||
        one[statKeys.priority].asInt() != 1) {
      continue;
    }
    if (down) one["overflowFilterDown"] = true;
    if (up) one["overflowFilterUp"] = true;
  }
}

void BrevantoTransportChannel::GetConnectionUsableJson(Json::Value& out) const {
  out = Json::Value(Json::objectValue);
  Json::UInt udp = 0;
  Json::UInt tcp = 0;
  Json::UInt ws = 0;
  for (const auto& [guid, count] : network_usable_info_) {
    udp += count.udp_usable ? 1 : 0;
    tcp += count.tcp_usable ? 1 : 0;
    ws += count.ws_usable ? 1 : 0;
  }
  out["networks"] = static_cast<Json::UInt>(network_usable_info_.size());
  out["udp"] = udp;
  out["tcp"] = tcp;
  out["https"] = ws;
}

void BrevantoTransportChannel::EnrichSpeedtestResults(Json::Value& result) const {
  result[statKeys.time] = TimeUTCISO8601();
  const Json::Value& description = current_server_.record;
  result[statKeys.country] = description.isObject() ? description.get("country", "") : Json::Value("");
  result[statKeys.city] = description.isObject() ? description.get("city", "") : Json::Value("");
  result[statKeys.latency] = low_latency_connection_ ? low_latency_connection_->total_latency() : 0;
  const std::string testing = network_manager_ ? network_manager_->GetSpeedtestNetwork() : std::string();
  if (!testing.empty()) {
    BrevantoConnection* tester = speed_testing_conn_id_ != 0 ? GetConnectionById(speed_testing_conn_id_) : nullptr;
    const std::string guid = tester && tester->network() ? tester->network()->guid() : std::string();
    result["num_connections"] = 1;
    result["guid"] = guid;
    result["adapterType"] = ToStr(network_manager_->getAdapterType(guid));
    result["isp"] = network_manager_->GetISP(guid);
    if (tester && tester->network()) result["ssid"] = tester->network()->ssid;
  } else {
    result["num_connections"] = static_cast<Json::UInt64>(write_connections_.size());
    result["guid"] = "";
  }
}

// ---- Getters.

uint64_t BrevantoTransportChannel::GetTunnelSentUsage() const { return session_stats_->bytes_sent_; }
uint64_t BrevantoTransportChannel::GetTunnelRecvUsage() const { return session_stats_->bytes_delivered_; }
uint32_t BrevantoTransportChannel::GetNumberCaptivePortalDetects() const { return session_stats_->cp_detect_; }
uint32_t BrevantoTransportChannel::GetNumberCaptivePortalSuccess() const { return session_stats_->cp_success_; }
uint32_t BrevantoTransportChannel::GetNumberConnectionFailovers() const { return session_stats_->failovers_; }

uint32_t BrevantoTransportChannel::GetNumberUnderutilizedIncomingConnections() const {
  uint32_t count = 0;
  for (BrevantoConnection* c : write_connections_) count += c->IsIncomingFullyUtilized() ? 0 : 1;
  return count;
}

double BrevantoTransportChannel::GetMaximumLoss() {
  double worst = 0;
  for (BrevantoConnection* c : write_connections_) {
    if (c->IsBondingFiltered() || c->GetLocalCostUsageIndex() == 0) continue;
    worst = std::max(worst, static_cast<double>(c->sent_loss()) + static_cast<double>(c->recv_loss()));
  }
  return worst * 100;
}

double BrevantoTransportChannel::GetFastestConnEstimate() const {
  double fastest = 0;
  for (BrevantoConnection* c : write_connections_) fastest = std::max(fastest, c->GetEstimatedMbps());
  return fastest;
}

bool BrevantoTransportChannel::PrimaryHighLatency() const {
  return std::any_of(write_connections_.begin(), write_connections_.end(),
                     [](BrevantoConnection* c) { return c->GetWorkingPriority() == 0 && c->total_latency() > 300; });
}

bool BrevantoTransportChannel::isBondingSavingConnection(double mbps) const {
  if (!chooser_ || chooser_->GetEffectiveType() != CHOOSER_SPEED || write_connections_.size() < 2) return false;
  double sum = 0;
  for (BrevantoConnection* c : write_connections_) {
    if (!c->SendBandwidthDetected()) return false;
    sum += c->GetEstimatedMbps();
  }
  return sum >= mbps;
}

// ---- The text statistics block.

namespace {

// "connection_settings"."encrypted"; false when absent.
bool EncryptionSetting() {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  const Json::Value& section = (*store)[brevantosettings::CONNECTION_SETTINGS];
  return section.isObject() && section["encrypted"].isBool() && section["encrypted"].asBool();
}

std::string Text(const BrevantoConnection* c) { return c ? c->ToString() : std::string("NULL"); }

template <typename... Parts>
std::string Line(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

}  // namespace

std::vector<std::string> BrevantoTransportChannel::TunnelStatsLines() const {
  const SessionStats& s = *session_stats_;
  std::vector<std::string> lines;
  const std::string long_name =
      current_server_.record.isObject() ? current_server_.record.get("longName", "").asString() : std::string();
  lines.push_back(Line("----------Tunnel Statistics ( Now: ", GetTimeFormattedString("%Y/%m/%d %H:%M:%S", false),
                       ", Start: ", stats_start_local_, " )----------"));
  lines.push_back(Line("Server: ", long_name, overlimit_ ? " OVERLIMIT" : ""));
  lines.push_back(Line("Number of connections: ", write_connections_.size(),
                       ", chooser: ", chooser_ ? chooser_->PrettyChooserString(false) : std::string("NULL"),
                       ", bonding filter: ", PoorBondingConnectionFilter::FilteringEnabled(),
                       ", max redundant: ", max_redundant_sends_));
  lines.push_back(Line("Write connection: ", Text(write_connection_), ", Preferred Protocol: ",
                       prefer_tcp_connections_ ? "TCP" : "UDP"));
  lines.push_back(Line("Low latency connection: ", Text(low_latency_connection_)));
  lines.push_back(Line("Messaging connection: ", Text(messaging_connection_)));
  lines.push_back(Line("Overflow threshold: ", overflow_threshold_, " Mbps, Bypass: ",
                       std::fabs(overflow_threshold_setting_ - overflow_threshold_) >= 0.01 ? 1 : 0));
  lines.push_back(Line("Packets Sent: ", s.packets_sent_, ", Packets Recv: ", reordering_buffer_.num_recv_packets()));
  lines.push_back(Line("Down Total: ", MB(s.bytes_delivered_), "MB, Up Total: ", MB(s.bytes_sent_), "MB"));
  lines.push_back(Line("Now: ", LatencyClock(), ", Last Delivery: ", reordering_buffer_.last_delivery_time(),
                       ", rtcNow = ", rtc::TimeMillis()));
  lines.push_back(Line("Down Usage: ", Mbps2(recv_bytes_per_second_), " Mbps, Up Usage: ",
                       Mbps2(sent_bytes_per_second_), " Mbps"));
  lines.push_back(Line("Recv queue: ", reordering_buffer_.size(), ", min = ", reordering_buffer_.min_size(),
                       ", max = ", reordering_buffer_.max_size(), ", waittime = ", reordering_buffer_.wait_timeout()));
  lines.push_back(Line("Inflight queue: ", sent_queue_.size(), ", min = ", sent_queue_.min_size(),
                       ", max = ", sent_queue_.max_size()));
  lines.push_back(Line("Encryption: ", EncryptionSetting(), ", HW Support: ", HasAesHardware()));
  lines.push_back(Line("Connection Failovers: ", s.failovers_));
  lines.push_back(Line("Num retrans requests: ", s.retransmission_requests_, ", Successful retrans: ",
                       s.recovered_packets_, ", Bytes retrans: ", s.recovered_bytes_,
                       ", Pending retransmission requests: ", retrans_requests_.size(),
                       ", Notif chains posted: ", s.notification_chains_posted_,
                       ", Requests gave up: ", s.requests_gave_up_,
                       ", Requests purged on remove: ", s.requests_purged_on_remove_,
                       ", Unavailable no-info sent: ", s.unavailable_no_info_sent_,
                       ", Unsendable retrans dropped: ", s.unsendable_retransmits_dropped_,
                       ", Orphans skipped: ", 0, ", Orphans dropped: ", s.orphans_dropped_));
  lines.push_back(Line("Seq ack sent: ", s.seq_acks_sent_, ", seq ack recv: ", s.seq_acks_recv_,
                       ", Posted Messages: ", posted_messages_));
  if (reordering_buffer_.num_recv_packets() != 0) {
    lines.push_back(Line("Avg Queue Time: ", queue_time_sum_ms_ / reordering_buffer_.num_recv_packets()));
  }
  lines.push_back("-----------Active Connections-----------");
  for (BrevantoConnection* c : write_connections_) {
    const std::string guid = c->network() ? c->network()->guid() : std::string();
    const std::string name = c->network() ? c->network()->name() : std::string();
    lines.push_back(c->ToString());
    lines.push_back(Line("Network Name: ", name, ", Type: ",
                         network_manager_ ? ToStr(network_manager_->getAdapterType(guid)) : std::string(),
                         ", Guid: ", guid));
    lines.push_back(Line("ID: ", static_cast<int>(c->Id()), ", Remote ID: ", static_cast<int>(c->RemoteId()),
                         ", PortId: ", c->PortId(), ", RemotePortId: ", c->RemotePortId()));
    lines.push_back(Line("ISP: ", network_manager_ ? network_manager_->GetISP(guid) : std::string(),
                         ", ISP Type: ", network_manager_ ? network_manager_->GetISPType(guid) : std::string(),
                         ", Country: ", network_manager_ ? network_manager_->GetISPCountryCode(guid) : std::string()));
    lines.push_back(Line("DownBw: ", c->recv_bandwidth(), " Mbps, UpBw: ", c->send_bandwidth(),
                         " Mbps, DownUsage: ", c->RecvUtilizationMbps(), " Mbps, UpUsage: ", c->SentUtilizationMbps(),
                         " Mbps", ", EstSend = ", c->GetEstimatedMbps()));
    lines.push_back(Line("Priority: ", c->GetWorkingPriority(), ", Cost Usage Index: ", c->GetLocalCostUsageIndex(),
                         " Minutes Connected: ", c->ConnectionMinutes(), ", Stable Minutes: ", c->StableMinutes()));
    lines.push_back(Line("Inflight Bytes: ", c->BytesInFlight(), ", Congestion Window: ", c->GetConnectionWeight(),
                         ", Window gain: ", c->bbr_window_gain(), "x"));
    lines.push_back(Line("RTT: ", c->total_latency(), ", Packet RTT: ", c->packet_latency(),
                         ", Remote RTT: ", c->remote_rtt(), ", BBRMin: ", c->bbr_min_rtt()));
    lines.push_back(Line("Packets Sent: ", c->sent_total_packets(), ", Bytes Sent: ", MB(c->sent_total_bytes()),
                         " MB, Packets Recv: ", c->recv_total_packets(), ", Bytes Recv: ", MB(c->recv_total_bytes()),
                         " MB"));
    lines.push_back(Line("User Bytes Sent: ", MB(c->user_sent_total_bytes()), " MB, User Bytes Recv: ",
                         MB(c->user_recv_total_bytes()), " MB, User Packets Sent: ", c->user_packets_sent(),
                         ", User Packets Recv: ", c->user_packets_recv()));
    lines.push_back(Line("Recv Retransmits: ", c->retransmits_recv(), ", Sent Retransmits: ", c->retransmits_sent()));
    lines.push_back("-------------------------------------------------");
  }
  if (connections_.size() > write_connections_.size()) {
    lines.push_back("-----------Dormant Connections-----------");
    for (const auto& c : connections_) {
      if (std::find(write_connections_.begin(), write_connections_.end(), c.get()) != write_connections_.end()) {
        continue;
      }
      lines.push_back(c->ToString());
      lines.push_back(Line("ID: ", static_cast<int>(c->Id()), ", Remote ID: ", static_cast<int>(c->RemoteId()),
                           ", PortId: ", c->PortId(), ", RemotePortId: ", c->RemotePortId()));
      lines.push_back(Line("Packets Sent: ", c->sent_total_packets(), ", Bytes Sent: ", MB(c->sent_total_bytes()),
                           " MB, Packets Recv: ", c->recv_total_packets(), ", Bytes Recv: ",
                           MB(c->recv_total_bytes()), " MB"));
      lines.push_back("-------------------------------------------------");
    }
  }
  return lines;
}

void BrevantoTransportChannel::ReportTunnelStats() {
  session_stats_->RecordStats(connection_uuid_);
  for (const std::string& line : TunnelStatsLines()) RTC_LOG(LS_INFO) << line;
}

}  // namespace brevanto
