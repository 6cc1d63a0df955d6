// How a tunnel connection describes itself: its entry in the connection list, its debug
// statistics, its usage line with the transport-health suffix, and its age figures.
#include <json/value.h>

#include <sstream>

#include "base/log_helpers.h"
#include "base/tcpinfo.h"
#include "base/timefunc.h"
#include "p2p/p2p_constants.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/stat_keys.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

const StatKeys statKeys;

// Keys of the debug statistics.
constexpr char kDebugId[] = "id";
constexpr char kDebugRemoteId[] = "remote_id";
constexpr char kDebugNetworkName[] = "network_name";
constexpr char kDebugNetworkGuid[] = "network_guid";
constexpr char kDebugProtocol[] = "protocol";
constexpr char kDebugLocalAddr[] = "local_addr";
constexpr char kDebugRemoteAddr[] = "remote_addr";
constexpr char kDebugCost[] = "cost";
constexpr char kDebugCostIndex[] = "cost_index";
constexpr char kDebugInflight[] = "inflight";
constexpr char kDebugWeight[] = "weight";
constexpr char kDebugRtt[] = "rtt";
constexpr char kDebugRemoteRtt[] = "remote_rtt";
constexpr char kDebugRecvBwEst[] = "recv_bw_est";
constexpr char kDebugSendBwEst[] = "send_bw_est";
constexpr char kDebugRecvMbps[] = "recv_mbps";
constexpr char kDebugSendMbps[] = "send_mbps";
constexpr char kDebugPacketsSent[] = "packets_sent";
constexpr char kDebugPacketsRecv[] = "packets_recv";
constexpr char kDebugBytesSent[] = "bytes_sent";
constexpr char kDebugBytesRecv[] = "bytes_recv";
constexpr char kDebugLostPackets[] = "lost_packets";
constexpr char kDebugOooPackets[] = "ooo_packets";
constexpr char kDebugSentLostPackets[] = "sent_lost_packets";
constexpr char kDebugBondingFiltered[] = "bonding_filtered";

constexpr int64_t kSlowConnectionFilteredMs = 10000;
constexpr double kSlowConnectionMbps = 3.0;

}  // namespace

// ---- Age and quality.

uint32_t BrevantoConnection::ConnectionMinutes() const { return (ProcessTime32() - connect_time_) / 60000; }

uint32_t BrevantoConnection::ConnectionSeconds() const { return (ProcessTime32() - connect_time_) / 1000; }

uint32_t BrevantoConnection::StableMinutes() const {
  if (stable_since_ == 0) return 0;
  return static_cast<uint32_t>((ProcessTime32() - stable_since_) / 60000);
}

bool BrevantoConnection::ExceededMinLifetime() const {
  return ProcessTime32() - connect_time_ > static_cast<uint32_t>(cricket::MIN_CONNECTION_LIFETIME);
}

bool BrevantoConnection::IsSlowConnection() const {
  return SendBandwidthDetected() && bonding_filtered_ && GetEstimatedMbps() < kSlowConnectionMbps &&
         bonding_filtered_start_ != 0 && rtc::TimeMillis() - bonding_filtered_start_ >= kSlowConnectionFilteredMs;
}

void BrevantoConnection::LogLastRxPacket() const {
  RTC_LOG(LS_INFO) << "LastRxPacket: connSN = " << sequence_tracker_.last_rx();
}

// ---- JSON objects.

void BrevantoConnection::GetJsonValue(Json::Value& value) {
  const uint64_t user_sent = user_sent_rate_.current_units_second();
  const uint64_t user_recv = user_recv_rate_.current_units_second();
  const bool upload_congested = WasFullyUtilized();
  const bool download_congested = IsIncomingCongested();
  value[statKeys.protocol] = local_candidate().protocol();
  value[statKeys.cnnct] = IsUsable();
  value[statKeys.key] = network_->key();
  value[statKeys.privateIp] = network_->GetBestIP().ToString();
  value[statKeys.localIp] = local_candidate().address().ipaddr().ToString();
  value[statKeys.remoteIp] = remote_candidate().address().ipaddr().ToString();
  value[statKeys.numConns] = Json::UInt64{number_internal_write_connections()};
  value[statKeys.sndBytes] = Json::UInt64{sent_rate_.total_units()};
  value[statKeys.rcvBytes] = Json::UInt64{recv_rate_.total_units()};
  value[statKeys.sndBps] = Json::UInt64{user_sent * 8};
  value[statKeys.rcvBps] = Json::UInt64{user_recv * 8};
  value[statKeys.sndEstMbps] = GetEstimatedMbps();
  value[statKeys.rcvEstMbps] = recv_bandwidth_estimate_;
  value[statKeys.totBps] = Json::UInt64{(user_sent + user_recv) * 8};
  value[statKeys.bInF] = Json::UInt{bbr_.BytesInFlight()};
  value[statKeys.bInFL] = Json::UInt{bbr_.GetCongestionWindow()};
  value[statKeys.ltMs] = Json::Int{total_latency()};
  value[statKeys.jtMs] = Json::Int{jitter()};
  value[statKeys.mos] = static_cast<double>(MOS());
  value[statKeys.lsR] = static_cast<double>(recv_loss());
  value[statKeys.lsS] = static_cast<double>(sent_loss());
  value[statKeys.bondFilter] = SendBandwidthDetected() && (bonding_filtered_ || recently_filtered_);
  value[statKeys.slowConn] = IsSlowConnection();
  value[statKeys.poorConn] = poor_ && ExceededMinLifetime();
  value[statKeys.congested] = upload_congested || download_congested;
  value[statKeys.uploadCongested] = upload_congested;
  value[statKeys.downloadCongested] = download_congested;
  value[statKeys.guid] = network_->guid();
  value[statKeys.priority] = Json::Int{priority_};
  value[statKeys.isOL] = IsOverDataLimit();
}

void BrevantoConnection::GetDebugStatsJson(Json::Value& value) {
  value[kDebugId] = Json::UInt{id_};
  value[kDebugRemoteId] = Json::UInt{remote_id_};
  value[kDebugNetworkName] = network_->name();
  value[kDebugNetworkGuid] = network_->guid();
  value[kDebugProtocol] = local_candidate().protocol();
  value[kDebugLocalAddr] = local_candidate().address().ToString();
  value[kDebugRemoteAddr] = remote_candidate().address().ToString();
  value[kDebugCost] = GetWorkingPriority();
  value[kDebugCostIndex] = cost_index_;
  value[kDebugInflight] = Json::UInt{BytesInFlight()};
  value[kDebugWeight] = Json::UInt{GetConnectionWeight()};
  value[kDebugRtt] = Json::Int{total_latency()};
  value[kDebugRemoteRtt] = Json::Int{remote_rtt_};
  value[kDebugRecvBwEst] = recv_bandwidth_estimate_;
  value[kDebugSendBwEst] = GetEstimatedMbps();
  value[kDebugRecvMbps] = RecvUtilizationMbps();
  value[kDebugSendMbps] = SentUtilizationMbps();
  value[kDebugPacketsSent] = Json::UInt64{sent_total_packets_};
  value[kDebugPacketsRecv] = Json::UInt64{recv_total_packets_};
  value[kDebugBytesSent] = Json::UInt64{sent_rate_.total_units()};
  value[kDebugBytesRecv] = Json::UInt64{recv_rate_.total_units()};
  value[kDebugLostPackets] = Json::UInt64{packets_lost()};
  value[kDebugOooPackets] = Json::UInt64{packets_ooo()};
  value[kDebugSentLostPackets] = Json::UInt64{sent_packets_lost_};
  value[kDebugBondingFiltered] = bonding_filtered_;
}

// ---- The usage line.

std::string BrevantoConnection::usageString() {
  std::ostringstream out;
  out << "Down: " << toFixedString(RecvUtilizationMbps(), 2) << " Mbps";
  if (directional_modes_.download != DIRECTIONAL_ON)
    out << "(" << NetworkDirectionalModeToString(directional_modes_.download) << ")";
  out << ", Up: " << toFixedString(SentUtilizationMbps(), 2) << " Mbps";
  out << ", Network: " << network_->description();
  if (!network_->proxy_url.empty()) out << " [" << network_->name() << "]";
  out << ", id:" << int{id_} << ", " << local_candidate().protocol();
  const int working = GetWorkingPriority();
  out << ", priority: " << NetworkPriorityToString(static_cast<uint32_t>(working));
  if (working > PRIORITY_ALWAYS || directional_modes_.upload != DIRECTIONAL_ON) {
    out << "(" << CONN_USAGE_STEPS[cost_index_] * 100 << "%";
    if (directional_modes_.upload != DIRECTIONAL_ON)
      out << " " << NetworkDirectionalModeToString(directional_modes_.upload);
    out << ")";
  }
  out << ", lat: " << total_latency() << " (+" << jitter() << "), pkt: " << packet_latency()
      << ", min: " << bbr_min_rtt();
  out << ", weight = " << BytesInFlight() << "/" << bbr_.GetCongestionWindow()
      << (SendBandwidthDetected() ? " DET" : " UNDET") << "(x" << toFixedString(bbr_.EffectiveWindowMultiple(), 2)
      << bbr_.WindowActivityString() << ")";
  out << ", pacing = " << PacingBytesInFlight() << "/" << PacingRate();
  out << ", sndest = " << toFixedString(GetEstimatedMbps(), 2) << " Mbps"
      << ", rcvest = " << toFixedString(recv_bandwidth_estimate_, 2) << " Mbps";
  out << ", poor = " << poor_ << ", bf = " << bonding_filtered_ << ", lf = " << latency_filtered_;
  out << ", conns = " << number_internal_used_connections() << "/" << number_internal_write_connections() << "/"
      << number_internal_connections();
  out << ", loss: " << sent_loss() * 100 << "%/" << recv_loss() * 100 << "%";
  out << transportHealthString();
  return out.str();
}

std::string BrevantoConnection::transportHealthString() const {
  std::ostringstream out;
  const size_t stalled = tcp_stats_->getStalledSocketCount();
  if (stalled > 0) {
    const StalledSocketInfo worst = tcp_stats_->getWorstStalledSocket();
    out << ", sock: " << stalled << " ca=" << unsigned{worst.caState} << " rto=" << worst.rtoMs;
  }
  const uint16_t now = LatencyClock();
  if (sequence_tracker_.gap_open() && sequence_tracker_.gap_wait(now) >= sequence_tracker_.wait_timeout() / 2) {
    out << ", gap: sn=" << sequence_tracker_.gap_expected_sn() << " q=" << sequence_tracker_.gap_queued()
        << " wait=" << sequence_tracker_.gap_wait(now) << "/" << sequence_tracker_.wait_timeout();
  }
  return out.str();
}

}  // namespace brevanto
