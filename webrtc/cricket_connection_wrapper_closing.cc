// The socket group's closing and destruction of sockets and of itself, the peer's reports of
// unreliable sockets, and its answers about blocked and failing sockets.
#include <algorithm>

#include "base/packet.h"
#include "base/timefunc.h"
#include "p2p/port.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "webrtc/cricket_connection_wrapper.h"
#include "webrtc/dtls_session_wrapper.h"

namespace brevanto {
namespace {

// A send attempt more than this long after the first of a run of errors makes the run count.
constexpr int64_t kFailingSpanMs = 100;
constexpr uint64_t kFailingErrorCount = 11;

}  // namespace

bool CricketConnectionWrapper::AcceptUnreliableSocketReport(uint16_t port, uint16_t tx_time) {
  const int64_t now = rtc::TimeMillis();
  auto it = unreliable_reports_.find(port);
  if (it != unreliable_reports_.end() && now - it->second.accepted_ms <= kUnreliableReportMemoryMs) {
    const uint16_t ahead = static_cast<uint16_t>(tx_time - it->second.report_tx_time);
    // An older report, or one too soon after the last.
    if (ahead > 0x8000 || ahead < send_timeout()) return false;
  }
  unreliable_reports_[port] = UnreliableReportState{tx_time, now};
  return true;
}

void CricketConnectionWrapper::SetConnectionSocketUnreliable(uint16_t port) {
  for (const auto& weak : Snapshot(all_conns_)) {
    cricket::Connection* conn = weak.get();
    if (!conn) continue;
    if (port != 0 && GetConnectionPort(conn) != port && conn->remote_candidate().address().port() != port) continue;
    if (ConnIsUsable(conn)) RTC_LOG(LS_INFO) << "Setting connection " << conn->ToString() << " to unreliable";
    SetConnectionUnreliable(conn);
  }
}

void CricketConnectionWrapper::SetConnectionClosing(cricket::Connection* conn, bool notify, bool graceful) {
  if (RemoveConnFromList(conn, write_conns_)) ++state_generation_;
  RemoveConnFromList(conn, pending_conns_);
  UntrackConnectionFd(conn);
  conn->SignalStateChange.disconnect(this);
  conn->set_connected(false);
  if (ExistsInCloseList(conn)) return;

  closing_conns_.push_back(ClosingConn{conn->GetWeakPtr(), rtc::TimeMillis(), graceful});
  if (graceful) {
    RTC_LOG(LS_INFO) << "Queuing socket port " << GetConnectionPort(conn) << " for graceful drain ("
                     << kGracefulDrainMs << " ms): " << conn->ToString();
  } else {
    RTC_LOG(LS_INFO) << "Queuing socket port " << GetConnectionPort(conn) << " for immediate close: "
                     << conn->ToString();
  }
  if (notify) SignalTransportSocketClose(this, SignalPort(conn), graceful);
}

void CricketConnectionWrapper::CloseConnectionSocket(uint16_t port, bool graceful) {
  for (const auto& weak : Snapshot(all_conns_)) {
    cricket::Connection* conn = weak.get();
    if (!conn) continue;
    if (GetConnectionPort(conn) != port && conn->remote_candidate().address().port() != port) continue;
    RTC_LOG(LS_INFO) << "Closing connection socket (graceful " << (graceful ? 1 : 0) << ") " << conn->ToString();
    SetConnectionClosing(conn, false, graceful);
  }
}

void CricketConnectionWrapper::CleanupClosingConnections(int64_t now) {
  ConnList doomed;
  std::vector<ClosingConn> kept;
  for (const ClosingConn& entry : closing_conns_) {
    cricket::Connection* conn = entry.conn.get();
    if (!conn) continue;
    const int64_t age = now - entry.queued_ms;
    if (entry.graceful) {
      if (age < kGracefulDrainMs) {
        kept.push_back(entry);
        continue;
      }
      RTC_LOG(LS_INFO) << "Closing drained socket port " << GetConnectionPort(conn) << " after " << age
                       << " ms: " << conn->ToString();
    }
    kept.push_back(entry);  // DestroyInternalConnection takes it off the list
    doomed.push_back(entry.conn);
  }
  closing_conns_ = std::move(kept);
  for (const auto& weak : doomed) {
    if (cricket::Connection* conn = weak.get()) DestroyInternalConnection(conn);
  }
}

void CricketConnectionWrapper::DestroyInternalConnection(cricket::Connection* conn) {
  RTC_LOG(LS_INFO) << "Destroying cricket connection " << conn->ToString();
  conn->SignalStateChange.disconnect(this);
  conn->SignalReadyToSend.disconnect(this);
  conn->SignalSendResult.disconnect(this);
  if (RemoveConnFromList(conn, write_conns_)) ++state_generation_;
  RemoveConnFromCloseList(conn);
  UntrackConnectionFd(conn);
  CleanupDtlsForConnection(conn);
  // The port shuts the socket down now (its destroyed signal runs InternalOnDestroyed) and
  // deletes it from a task.
  if (cricket::Port* port = conn->port()) port->DestroyConnectionInternal(conn, true);
}

void CricketConnectionWrapper::InternalOnDestroyed(cricket::Connection* conn) {
  RTC_LOG(LS_INFO) << "CricketConnectionWrapper::InternalOnDestroyed " << conn->ToString();
  if (RemoveConnFromList(conn, write_conns_)) ++state_generation_;
  RemoveConnFromList(conn, pending_conns_);
  RemoveConnFromCloseList(conn);
  RemoveConnFromList(conn, all_conns_);
  UntrackConnectionFd(conn);
  CleanupDtlsForConnection(conn);
  send_error_counts_.erase(conn);
  ++state_generation_;
  stalled_sockets_.erase(conn);
  tcp_cca_auto_.erase(conn);
  unreliable_reports_.erase(GetConnectionPort(conn));
  unreliable_reports_.erase(conn->remote_candidate().address().port());
  RTC_LOG(LS_INFO) << "all_conns = " << all_conns_.size() << ", write_conns = " << write_conns_.size()
                   << ", pending_conns = " << pending_conns_.size();
  if (all_conns_.empty() && write_conns_.empty() && pending_conns_.empty()) {
    RTC_LOG(LS_INFO) << "Last connection destroyed, deleting connection";
    DestroyAsync();
  }
}

void CricketConnectionWrapper::Destroy(bool destroy_sockets) {
  RTC_LOG(LS_INFO) << "CricketConnectionWrapper::Destroy " << destroy_sockets << ", num conns = " << all_conns_.size()
                   << ", write conns = " << write_conns_.size() << ", pending conns = " << pending_conns_.size();
  if (!destroy_sockets) return;
  if (!write_conns_.empty()) ++state_generation_;
  write_conns_.clear();
  closing_conns_.clear();
  // Bounded: every round takes one entry off the list, by notification or by hand.
  while (!all_conns_.empty()) {
    rtc::WeakPtr<cricket::Connection> first = all_conns_.front();
    cricket::Connection* conn = first.get();
    if (conn) DestroyInternalConnection(conn);
    if (!all_conns_.empty() && all_conns_.front().get() == conn) all_conns_.erase(all_conns_.begin());
  }
  CleanupAllDtlsSessions();
  RTC_LOG(LS_INFO) << "All connections destroyed, deleting connection";
  OnDestroyed();
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this);
}

bool CricketConnectionWrapper::CanRetransmitOwnPackets() { return isUdp() || all_conns_.size() > 1; }

bool CricketConnectionWrapper::CanRetransmitPacket(const Packet& packet, uint16_t port) {
  if (isUdp()) return true;
  if (packet.GetConnId() != Id()) return true;
  const int64_t now = rtc::TimeMillis();
  const int64_t wait = SendLossWaitTime();
  bool sender_found = false;
  bool sender_long_blocked = false;
  bool alternative = false;
  for (const auto& weak : write_conns_) {
    const cricket::Connection* conn = weak.get();
    if (!conn) continue;
    auto counts = send_error_counts_.find(conn);
    const bool long_blocked = counts != send_error_counts_.end() && counts->second.blocked &&
                              counts->second.blocked_since_ms > 0 && now - counts->second.blocked_since_ms >= wait;
    if (GetConnectionPort(conn) == port) {
      sender_found = true;
      sender_long_blocked = sender_long_blocked || long_blocked;
    } else if (conn->writable() && conn->connected() && !long_blocked) {
      alternative = true;
    }
  }
  return alternative && (!sender_found || sender_long_blocked);
}

bool CricketConnectionWrapper::AllConnectionsFailingToSend() {
  const int64_t now = CachedTimeMillis::Sample();
  CachedPredicate& cache = all_failing_cache_;
  if (cache.sample_ms == now && cache.generation == state_generation_) return cache.value;
  bool value = !write_conns_.empty();
  for (const auto& weak : write_conns_) {
    if (!weak) continue;
    auto it = send_error_counts_.find(weak.get());
    if (it == send_error_counts_.end() || it->second.consecutive_errors < kFailingErrorCount ||
        it->second.first_error_ms == 0 || now - it->second.first_error_ms <= kFailingSpanMs) {
      value = false;
      break;
    }
  }
  cache = CachedPredicate{now, state_generation_, value};
  return value;
}

bool CricketConnectionWrapper::AllConnectionsBlocked() {
  const int64_t now = CachedTimeMillis::Sample();
  CachedPredicate& cache = all_blocked_cache_;
  if (cache.sample_ms == now && cache.generation == state_generation_) return cache.value;
  const int64_t threshold = BlockedThresholdMs();
  bool value = !write_conns_.empty();
  for (const auto& weak : write_conns_) {
    if (!weak) continue;
    auto it = send_error_counts_.find(weak.get());
    if (it == send_error_counts_.end() || !it->second.blocked || it->second.blocked_since_ms == 0 ||
        now - it->second.blocked_since_ms <= threshold) {
      value = false;
      break;
    }
  }
  cache = CachedPredicate{now, state_generation_, value};
  return value;
}

bool CricketConnectionWrapper::HasSocketAbleToSend() {
  const int64_t now = CachedTimeMillis::Sample();
  CachedPredicate& cache = able_to_send_cache_;
  if (cache.sample_ms == now && cache.generation == state_generation_) return cache.value;
  const int64_t threshold = BlockedThresholdMs();
  bool any_recent = false;
  bool recent_unblocked = false;
  for (const auto& weak : write_conns_) {
    if (!weak) continue;
    auto it = send_error_counts_.find(weak.get());
    if (it == send_error_counts_.end()) continue;
    const SendErrorCounts& counts = it->second;
    if (counts.last_attempt_ms == 0 || now - counts.last_attempt_ms > threshold) continue;
    any_recent = true;
    if (!counts.blocked) recent_unblocked = true;
  }
  const bool value = write_conns_.empty() || recent_unblocked || !any_recent;
  cache = CachedPredicate{now, state_generation_, value};
  return value;
}

bool CricketConnectionWrapper::AnyConnectionBlocked() {
  const int64_t now = CachedTimeMillis::Sample();
  const int64_t threshold = BlockedThresholdMs();
  for (const auto& weak : all_conns_) {
    auto it = send_error_counts_.find(weak.get());
    if (it == send_error_counts_.end()) continue;
    const SendErrorCounts& counts = it->second;
    if (counts.blocked && counts.blocked_since_ms > 0 && now - counts.blocked_since_ms > threshold) return true;
  }
  return false;
}

int64_t CricketConnectionWrapper::EarliestBlockedTime() const {
  int64_t earliest = 0;
  for (const auto& weak : all_conns_) {
    auto it = send_error_counts_.find(weak.get());
    if (it == send_error_counts_.end()) continue;
    const SendErrorCounts& counts = it->second;
    if (!counts.blocked || counts.blocked_since_ms <= 0) continue;
    if (earliest == 0 || counts.blocked_since_ms < earliest) earliest = counts.blocked_since_ms;
  }
  return earliest;
}

}  // namespace brevanto
