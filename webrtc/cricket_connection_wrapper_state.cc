// How the socket group moves sockets between its lists: readiness, the periodic state check,
// stalled TCP sockets, rotation of aged TCP sockets, the number of parallel sockets, further
// sockets for the same server, and the kernel statistics registration of their fds.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/tcpinfo.h"
#include "p2p/port.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/cricket_connection_wrapper.h"
#include "webrtc/dtls_session_wrapper.h"

namespace brevanto {
namespace {

// A socket that sends but has heard nothing for this long is closed.
constexpr int64_t kSendOnlyTimeoutMs = 15000;
constexpr int64_t kRecentSendMs = 5000;
// Sockets idle this long in either direction are pinged by the state check.
constexpr int64_t kIdlePingMs = 600000;
// Retirement of a stalled socket needs at least this many retransmission timeouts.
constexpr uint32_t kRetireTimeouts = 2;
constexpr int64_t kMinLongStallMs = 5000;

}  // namespace

void CricketConnectionWrapper::OnStateChange(cricket::Connection* conn) {
  if (IsTcpBasedProtocol()) {
    auto tracked = tracked_fds_.find(conn);
    if (tracked != tracked_fds_.end()) TrackConnectionFd(conn, tracked->second.monitored);
  }
  if (ConnIsUsable(conn)) StartDtlsForConnection(conn);
  if (ConnIsReady(conn)) {
    if (IsTcpBasedProtocol() && !ExistsInList(conn, write_conns_)) {
      auto tracked = tracked_fds_.find(conn);
      const int fd = tracked != tracked_fds_.end() ? tracked->second.fd : conn->GetSocketFd();
      if (tcp_stats_->socketInLossRecovery(fd)) {
        RTC_LOG(LS_INFO) << "Conn is ready but its socket is still in loss recovery, "
                         << "leaving it out of the write list: " << conn->ToString();
        conn->Ping(rtc::TimeMillis());
        return;
      }
    }
    RTC_LOG(LS_INFO) << "Conn is ready, pinging and moving to write list " << conn->ToString();
    rtc::WeakPtr<cricket::Connection> weak = conn->GetWeakPtr();
    conn->Ping(rtc::TimeMillis());
    if (weak) MoveConnToWriteList(conn);
    return;
  }
  if (conn->connected() && !ConnIsUsable(conn)) {
    rtc::WeakPtr<cricket::Connection> weak = conn->GetWeakPtr();
    conn->Ping(rtc::TimeMillis());
    if (!weak) return;
  }
  MoveConnFromWriteList(conn);
}

void CricketConnectionWrapper::MoveConnToWriteList(cricket::Connection* conn) {
  if (!RemoveConnFromList(conn, pending_conns_)) return;
  if (ExistsInList(conn, write_conns_)) return;
  write_conns_.push_back(conn->GetWeakPtr());
  ++state_generation_;
  if (IsTcpBasedProtocol()) {
    TrackConnectionFd(conn, false);
    ApplyTcpCcaFromSettings(conn);
  }
  send_error_counts_.erase(conn);
  ++state_generation_;
  CheckSocketRotation(rtc::TimeMillis());
}

void CricketConnectionWrapper::MoveConnFromWriteList(cricket::Connection* conn) {
  if (!RemoveConnFromList(conn, write_conns_)) return;
  ++state_generation_;
  UntrackConnectionFd(conn);
  if (!ExistsInList(conn, pending_conns_)) pending_conns_.push_back(conn->GetWeakPtr());
}

void CricketConnectionWrapper::SetConnectionUnreliable(cricket::Connection* conn) {
  rtc::WeakPtr<cricket::Connection> weak = conn->GetWeakPtr();
  if (conn->writable()) conn->set_write_state(cricket::Connection::STATE_WRITE_UNRELIABLE);
  if (weak && conn->receiving()) conn->set_receiving(false);
  if (weak) MoveConnFromWriteList(conn);
}

void CricketConnectionWrapper::UpdateState(int64_t now) {
  if (all_conns_.empty()) return;
  for (const auto& weak : Snapshot(all_conns_)) {
    cricket::Connection* conn = weak.get();
    if (!conn || ExistsInCloseList(conn)) continue;
    const int64_t last_receive = conn->last_received();
    const int64_t last_send = conn->last_sent();
    if (conn->connected() && (now - last_send > kIdlePingMs || now - last_receive > kIdlePingMs)) {
      conn->Ping(now);
      if (!weak) continue;
    }
    conn->UpdateState(now);
    if (!weak) continue;
    if (!ConnIsUsable(conn) && conn->last_received() > 0 && now - last_receive >= kSendOnlyTimeoutMs &&
        now - last_send < kRecentSendMs) {
      RTC_LOG(LS_WARNING) << "Connection timed out on port " << GetConnectionPort(conn)
                          << ", last received: " << (now - last_receive)
                          << ", last data recv: " << (now - conn->last_data_received())
                          << ", last sent: " << (now - last_send) << ": " << conn->ToString();
      SetConnectionClosing(conn, true, false);
      continue;
    }
    if (ConnIsUsable(conn) && !ConnIsReady(conn)) {
      const DtlsSessionWrapper* session = GetDtlsSession(conn);
      if (session && session->GetEncryptedStreamState() == rtc::SS_CLOSED) {
        RTC_LOG(LS_INFO) << "DTLS session closed, restarting for connection " << conn->ToString();
        RestartEncryptionForConnection(conn);
      }
    }
  }

  // Repair the lists: ready sockets still pending, and write sockets that are not ready.
  ConnList changed;
  for (const auto& weak : pending_conns_) {
    if (ConnIsReady(weak.get())) changed.push_back(weak);
  }
  for (const auto& weak : write_conns_) {
    if (weak && !ConnIsReady(weak.get())) changed.push_back(weak);
  }
  for (const auto& weak : changed) {
    if (cricket::Connection* conn = weak.get()) OnStateChange(conn);
  }
  CheckSocketRotation(now);
}

void CricketConnectionWrapper::RefreshStalledSockets() {
  const int64_t now = rtc::TimeMillis();
  stall_refresh_time_ = now;
  if (!IsTcpBasedProtocol() || write_conns_.size() < 2) {
    stalled_sockets_.clear();
    return;
  }

  struct NewStall {
    cricket::Connection* conn;
    int fd;
  };
  std::unordered_map<const cricket::Connection*, StalledSocketState> stalled;
  std::vector<NewStall> newly_stalled;
  for (const auto& weak : write_conns_) {
    cricket::Connection* conn = weak.get();
    if (!conn) continue;
    auto tracked = tracked_fds_.find(conn);
    if (tracked == tracked_fds_.end() || tracked->second.fd < 0) continue;
    const int fd = tracked->second.fd;
    if (!tcp_stats_->isSocketStalled(fd)) continue;
    auto old = stalled_sockets_.find(conn);
    if (old != stalled_sockets_.end()) {
      stalled.emplace(conn, old->second);
    } else {
      stalled.emplace(conn, StalledSocketState{now, false, 0});
      newly_stalled.push_back({conn, fd});
    }
  }

  const size_t k = stalled.size();
  const size_t n = write_conns_.size();
  for (const NewStall& s : newly_stalled) {
    RTC_LOG(LS_WARNING) << "Socket stalled: port " << GetConnectionPort(s.conn) << ", rto "
                        << tcp_stats_->getSocketRtoMs(s.fd) << " ms, timeouts "
                        << tcp_stats_->getSocketTimeouts(s.fd) << ", " << (n - k) << " of " << n
                        << " sockets unstalled, so its flows " << (n == k ? "stay put" : "move to a sibling")
                        << ": " << s.conn->ToString();
  }
  for (const auto& [conn, state] : stalled_sockets_) {
    if (stalled.count(conn)) continue;
    // Look the socket up among the group's own rather than trusting the record's key.
    const auto owned = std::find_if(all_conns_.begin(), all_conns_.end(),
                                    [conn = conn](const auto& w) { return w.get() == conn; });
    const cricket::Connection* live = owned != all_conns_.end() ? owned->get() : nullptr;
    RTC_LOG(LS_INFO) << "Socket " << (ExistsInList(live, write_conns_) ? "recovered" : "removed while stalled")
                     << " after " << (now - state.stalled_since_ms) << " ms: port "
                     << (live ? GetConnectionPort(live) : 0) << ", " << state.spilled_packets
                     << " packets were spilled off it";
  }

  const int64_t send_timeout_ms = send_timeout();
  const int64_t short_age = 3 * send_timeout_ms;
  const int64_t long_age = std::max<int64_t>(kMinLongStallMs, 10 * send_timeout_ms);
  // Walk in write-list order so that the socket retired is the same from run to run.
  for (const auto& weak : Snapshot(write_conns_)) {
    cricket::Connection* conn = weak.get();
    if (!conn) continue;
    auto entry = stalled.find(conn);
    if (entry == stalled.end() || entry->second.retired) continue;
    const int fd = tracked_fds_.find(conn)->second.fd;
    const int64_t age = now - entry->second.stalled_since_ms;
    const bool isolated = 2 * k < n && age >= short_age;
    const bool past_recovery = !isolated && age >= long_age && tcp_stats_->socketHasUnackedData(fd);
    const uint32_t timeouts = tcp_stats_->getSocketTimeouts(fd);
    if (!(isolated || past_recovery) || timeouts < kRetireTimeouts) continue;
    entry->second.retired = true;
    const uint16_t port = GetConnectionPort(conn);
    RTC_LOG(LS_WARNING) << "Socket stalled for " << age << " ms, retiring it: port " << port << ", " << k << " of "
                        << n << " stalled, " << (past_recovery ? "stalled past recovery" : "isolated") << ", "
                        << timeouts << " timeouts: " << conn->ToString();
    stalled_sockets_ = std::move(stalled);
    if (conn->writable()) conn->set_write_state(cricket::Connection::STATE_WRITE_UNRELIABLE);
    if (weak && conn->receiving()) conn->set_receiving(false);
    if (!weak) return;
    MoveConnFromWriteList(conn);
    SignalTransportSocketUnreliable(this, port);
    return;
  }
  stalled_sockets_ = std::move(stalled);
}

uint64_t CricketConnectionWrapper::GetSocketRotationMaxAgeMs() const {
  if (protocol_ != cricket::PROTO_TCP || sockets_opened_by_peer_) return 0;
  uint64_t minutes = kDefaultRotationMinutes;
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    if (store->isMember(brevantosettings::CONNECTION_SETTINGS)) {
      const Json::Value& section = (*store)[brevantosettings::CONNECTION_SETTINGS];
      const char* key = brevantosettings::TRANSPORT_ROTATION_MINUTES.c_str();
      const Json::Value* value = section.isObject() ? section.find(key, key + std::strlen(key)) : nullptr;
      if (value != nullptr && value->isUInt()) minutes = value->asUInt();
    }
  }
  return minutes * 60000;
}

bool CricketConnectionWrapper::IsAged(const cricket::Connection* conn, int64_t now, uint64_t max_age_ms) const {
  return IsRotatableTcp(conn) && now - conn->created_time() >= static_cast<int64_t>(max_age_ms);
}

size_t CricketConnectionWrapper::CountAgedWriteConns(int64_t now, uint64_t max_age_ms) const {
  return std::count_if(write_conns_.begin(), write_conns_.end(),
                       [&](const auto& weak) { return IsAged(weak.get(), now, max_age_ms); });
}

void CricketConnectionWrapper::SpawnGroupedConnections(size_t count) {
  const cricket::Candidate remote = remote_candidate();
  for (size_t i = 0; i < count; ++i) {
    cricket::Port* port = port_.get();
    if (!port) return;
    if (cricket::Connection* conn = port->CreateConnection(remote, cricket::PortInterface::ORIGIN_THIS_PORT, true))
      AddGroupedConnection(conn);
  }
}

void CricketConnectionWrapper::CheckSocketRotation(int64_t now) {
  const uint64_t max_age = GetSocketRotationMaxAgeMs();
  if (max_age == 0 || !port_) return;

  // Drain the oldest aged socket while the replacements leave more than enough.
  while (write_conns_.size() > target_parallel_conns_) {
    cricket::Connection* oldest = nullptr;
    for (const auto& weak : write_conns_) {
      cricket::Connection* conn = weak.get();
      if (IsAged(conn, now, max_age) && (!oldest || conn->created_time() < oldest->created_time())) oldest = conn;
    }
    if (!oldest) break;
    RTC_LOG(LS_INFO) << "Rotating out aged TCP socket (age " << (now - oldest->created_time())
                     << " ms): " << oldest->ToString();
    SetConnectionClosing(oldest, true, true);
  }

  const size_t aged = CountAgedWriteConns(now, max_age);
  if (aged == 0) return;
  const size_t owned = pending_conns_.size() + write_conns_.size();
  const size_t in_flight = owned > target_parallel_conns_ ? owned - target_parallel_conns_ : 0;
  if (aged <= in_flight) return;
  RTC_LOG(LS_INFO) << "Rotating TCP sockets: aged = " << aged << ", in_flight = " << in_flight << ", spawning "
                   << (aged - in_flight) << " replacement(s) for " << local_candidate().ToString() << " -> "
                   << remote_candidate().ToString();
  SpawnGroupedConnections(aged - in_flight);
}

void CricketConnectionWrapper::SetMaxNumParallelConnections(uint64_t n) {
  max_parallel_conns_ = n;
  target_parallel_conns_ = std::min(target_parallel_conns_, n);
  CleanupClosingConnections(rtc::TimeMillis());
  AdjustConnections();
}

void CricketConnectionWrapper::SetCurrentNumParallelConnections(uint64_t n) {
  const uint64_t c = std::min(n, max_parallel_conns_);
  if (c != target_parallel_conns_) {
    RTC_LOG(LS_INFO) << "SetCurrentNumParallelConnections " << c << ", current = " << target_parallel_conns_ << ", "
                     << ToString();
  }
  target_parallel_conns_ = c;
  CleanupClosingConnections(rtc::TimeMillis());
  AdjustConnections();
}

void CricketConnectionWrapper::AdjustConnections() {
  if (sockets_opened_by_peer_) return;
  if (!port_) {
    RTC_LOG(LS_WARNING) << "cricket port is NULL, not adjusting connections";
    return;
  }
  const int64_t now = rtc::TimeMillis();
  size_t current = write_conns_.size() + pending_conns_.size();
  if (current > target_parallel_conns_) {
    size_t excess = current - target_parallel_conns_;
    bool rotation_drains = false;
    if (const uint64_t max_age = GetSocketRotationMaxAgeMs(); max_age != 0) {
      const size_t aged = CountAgedWriteConns(now, max_age);
      if (aged >= excess) {
        rotation_drains = true;
      } else {
        excess -= aged;
      }
    }
    if (!rotation_drains) {
      RTC_LOG(LS_INFO) << "Decreasing connections for " << local_candidate().ToString() << " -> "
                       << remote_candidate().ToString() << ", current = " << current
                       << ", max = " << max_parallel_conns_ << ", removing " << excess;
      auto oldest_of = [](const ConnList& list) {
        cricket::Connection* oldest = nullptr;
        for (const auto& weak : list) {
          cricket::Connection* conn = weak.get();
          if (conn && (!oldest || conn->created_time() < oldest->created_time())) oldest = conn;
        }
        return oldest;
      };
      for (size_t i = 0; i < excess; ++i) {
        if (cricket::Connection* pending = oldest_of(pending_conns_)) {
          DestroyInternalConnection(pending);
        } else if (cricket::Connection* writing = oldest_of(write_conns_)) {
          SetConnectionClosing(writing, true, true);
        } else {
          break;
        }
      }
    }
  }

  current = write_conns_.size() + pending_conns_.size();
  if (current < target_parallel_conns_) {
    RTC_LOG(LS_INFO) << "Increasing connections for " << local_candidate().ToString() << " -> "
                     << remote_candidate().ToString() << ", current = " << current
                     << ", max = " << max_parallel_conns_;
    SpawnGroupedConnections(target_parallel_conns_ - current);
  }
}

bool CricketConnectionWrapper::BelongsInGroup(uint32_t network_info, cricket::ProtocolType protocol) const {
  const cricket::Connection* primary = PrimaryConnection();
  cricket::Port* port = port_.get();
  if (!primary || !port) return false;
  const cricket::Candidate& remote = primary->remote_candidate();
  const uint32_t info = (static_cast<uint32_t>(remote.network_id()) << 16) | remote.network_cost();
  return info == network_info && port->GetProtocol() == protocol;
}

void CricketConnectionWrapper::CreateGroupedConnection(const cricket::Candidate& candidate) {
  cricket::Port* port = port_.get();
  if (!port) return;
  cricket::Connection* conn = port->CreateConnection(candidate, cricket::PortInterface::ORIGIN_THIS_PORT, false);
  if (!conn) {
    RTC_LOG(LS_WARNING) << "Failed to create new grouped connection for candidate " << candidate.ToSensitiveString();
    return;
  }
  if (port->GetProtocol() == cricket::PROTO_TCP) {
    AddGroupedConnection(conn);
  } else {
    SwapNewConnection(conn);
  }
}

void CricketConnectionWrapper::AddGroupedConnection(cricket::Connection* conn) {
  rtc::WeakPtr<cricket::Connection> weak = conn->GetWeakPtr();
  RegisterConnection(conn, true);
  if (!weak) return;
  if (ConnIsReady(conn)) {
    write_conns_.push_back(weak);
    ++state_generation_;
    if (IsTcpBasedProtocol()) TrackConnectionFd(conn, false);
  } else {
    pending_conns_.push_back(weak);
  }
  if (conn->connected() && !ConnIsUsable(conn)) conn->Ping(rtc::TimeMillis());
}

void CricketConnectionWrapper::SwapNewConnection(cricket::Connection* conn) {
  cricket::Connection* old = !all_conns_.empty() ? all_conns_.front().get() : nullptr;
  if (!old) {
    RTC_LOG(LS_INFO) << "Swapping in new connection " << conn->ToString() << " with no existing connection";
    RegisterConnection(conn, true);
  } else {
    RTC_LOG(LS_INFO) << "Swapping in new connection " << conn->ToString() << " to replace " << old->ToString();
    std::unique_ptr<DtlsSessionWrapper> taken;
    if (auto it = dtls_sessions_.find(old); it != dtls_sessions_.end()) {
      taken = std::move(it->second);
      dtls_sessions_.erase(it);
    }
    if (RemoveConnFromList(old, write_conns_)) ++state_generation_;
    RemoveConnFromList(old, pending_conns_);
    RemoveConnFromCloseList(old);
    RemoveConnFromList(old, all_conns_);
    UntrackConnectionFd(old);
    send_error_counts_.erase(old);
    ++state_generation_;
    RegisterConnection(conn, !taken);
    if (taken) {
      if (auto it = dtls_sessions_.find(conn); it != dtls_sessions_.end() && it->second != taken) {
        CleanupDtlsForConnection(conn);
      }
      taken->RegisterConnection(conn);
      dtls_sessions_[conn] = std::move(taken);
    }
  }

  write_conns_.push_back(conn->GetWeakPtr());
  ++state_generation_;
  if (IsTcpBasedProtocol()) TrackConnectionFd(conn, false);
  if (conn->connected()) conn->Ping(rtc::TimeMillis());

  if (old) {
    if (old->remote_candidate().address() != conn->remote_candidate().address()) {
      DestroyInternalConnection(old);
    } else {
      old->SignalStateChange.disconnect(this);
      old->SignalDestroyed.disconnect(this);
      old->SignalReadyToSend.disconnect(this);
      old->SignalSendResult.disconnect(this);
    }
  }
}

void CricketConnectionWrapper::TrackConnectionFd(cricket::Connection* conn, bool monitored) {
  const int fd = conn->GetSocketFd();
  auto it = tracked_fds_.find(conn);
  if (it == tracked_fds_.end()) {
    tracked_fds_.emplace(conn, TrackedFd{fd, monitored});
    if (fd >= 0) tcp_stats_->addSocketFd(fd, monitored);
    return;
  }
  TrackedFd& entry = it->second;
  if (entry.fd != fd) {
    if (entry.fd >= 0) tcp_stats_->removeSocketFd(entry.fd);
    entry.fd = fd;
    entry.monitored = entry.monitored || monitored;
    if (fd >= 0) tcp_stats_->addSocketFd(fd, entry.monitored);
  } else if (monitored && fd >= 0 && !entry.monitored) {
    tcp_stats_->addSocketFd(fd, true);
    entry.monitored = true;
  }
}

void CricketConnectionWrapper::UntrackConnectionFd(cricket::Connection* conn) {
  auto it = tracked_fds_.find(conn);
  if (it == tracked_fds_.end()) return;
  if (it->second.fd >= 0) tcp_stats_->removeSocketFd(it->second.fd);
  tracked_fds_.erase(it);
}

void CricketConnectionWrapper::SetTcpStatTrackerForTesting(std::unique_ptr<TCPKernelStatTracker> tracker) {
  tcp_stats_ = std::move(tracker);
  for (const auto& [conn, entry] : tracked_fds_) {
    if (entry.fd >= 0) tcp_stats_->addSocketFd(entry.fd, entry.monitored);
  }
}

}  // namespace brevanto
