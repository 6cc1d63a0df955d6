// The socket group's send path: socket choice by flow id, DTLS or plain writes, error classes,
// blocked sockets, spilling off stalled sockets, the loss waits and the congestion-control
// choice for all sockets.
#include <errno.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>

#include "base/packet.h"
#include "base/tcpinfo.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "webrtc/cricket_connection_wrapper.h"
#include "webrtc/dtls_session_wrapper.h"

namespace brevanto {
namespace {

// jitter() reads this until it has a sample.
constexpr uint16_t kJitterUnknown = 65535;
// Loss wait without a valid latency sample.
constexpr uint16_t kDefaultLossWaitMs = 130;
// Errors past which a socket stops sending, and past which it is closed.
constexpr uint64_t kUnwritableErrorCount = 11;
constexpr uint64_t kCloseErrorCount = 15;
constexpr int64_t kErrorSpanForUnwritableMs = 100;
constexpr int64_t kErrorSpanForCloseMs = 5000;

void AddOnce(CricketConnectionWrapper::ConnList& list, cricket::Connection* conn) {
  for (const auto& entry : list) {
    if (entry.get() == conn) return;
  }
  list.push_back(conn->GetWeakPtr());
}

}  // namespace

bool CricketConnectionWrapper::IsTemporaryError(int error) {
  return error == EAGAIN || error == EINPROGRESS || error == ENOBUFS || error == EHOSTUNREACH;
}

bool CricketConnectionWrapper::IsUnrecoverableError(int error) {
  switch (error) {
    case EBADF:
    case EPIPE:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

bool CricketConnectionWrapper::IsNetworkDisconnectError(int error) { return error == ENETDOWN || error == ENETUNREACH; }

uint16_t CricketConnectionWrapper::ComputeLossWaitTime(uint16_t factor) const {
  if (!IsLatencyValid()) return kDefaultLossWaitMs;
  // 16-bit arithmetic throughout, as the latency figures are.
  const uint16_t latency = std::max(total_latency(), packet_latency());
  const uint16_t jitter_ms = jitter() == kJitterUnknown ? 0 : jitter();
  const uint16_t base = static_cast<uint16_t>(bbr_min_rtt() + jitter_ms);
  const uint16_t by_latency = static_cast<uint16_t>(factor * static_cast<uint16_t>(jitter_ms + latency));
  const uint16_t by_rtt =
      std::max(static_cast<uint16_t>(factor * base), static_cast<uint16_t>(base + 1000));
  return static_cast<uint16_t>(std::min(by_latency, by_rtt) + 30);
}

int64_t CricketConnectionWrapper::BlockedThresholdMs() const {
  return std::max<int64_t>(100, send_timeout());
}

int64_t CricketConnectionWrapper::SendOnlyBlockThresholdMs() const {
  const int64_t jitter_ms = jitter() == kJitterUnknown ? 0 : jitter();
  return std::max<int64_t>(500, int64_t{bbr_min_rtt()} + jitter_ms) + BlockedThresholdMs();
}

bool CricketConnectionWrapper::ShouldSpillFromStalledSocket(const cricket::Connection* conn, int64_t now) const {
  if (stall_refresh_time_ == 0 || now - stall_refresh_time_ > kStallSpillWindowMs) return false;
  if (stalled_sockets_.empty() || stalled_sockets_.size() >= write_conns_.size()) return false;
  return stalled_sockets_.count(conn) != 0;
}

size_t CricketConnectionWrapper::StartIndexForFlow(uint16_t flow, int64_t now) {
  const size_t count = write_conns_.size();
  FlowSocket& slot = flow_sockets_[flow % kFlowSocketSlots];
  if (slot.flow == flow && slot.socket) {
    for (size_t i = 0; i < count; ++i) {
      if (write_conns_[i].get() != slot.socket) continue;
      slot.used_ms = now;
      return i;
    }
  }
  size_t index = flow % count;
  // Another running flow's slot: the kernel reads would be repeated for every packet of both.
  const bool taken = slot.socket && slot.flow != flow && now - slot.used_ms < kFlowSocketIdleMs;
  if (!taken && IsTcpBasedProtocol() && count > 1) {
    flow_socket_reach_.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
      const cricket::Connection* conn = write_conns_[i].get();
      TcpKernelReading kernel;
      if (conn && conn->GetSocketFd() >= 0 && tcp_stats_->readSocket(conn->GetSocketFd(), &kernel) == 0)
        flow_socket_reach_[i] = std::max(kernel.cwndSegments, kernel.ssthreshSegments);
    }
    index = NewFlowSocketIndex(index, flow_socket_reach_);
  }
  slot = {flow, write_conns_[index].get(), now};
  return index;
}

size_t CricketConnectionWrapper::NewFlowSocketIndex(size_t preferred, const std::vector<uint32_t>& reach) {
  if (preferred >= reach.size() || reach[preferred] == 0) return preferred;
  size_t best = preferred;
  for (size_t step = 1; step < reach.size(); ++step) {
    const size_t i = (preferred + step) % reach.size();
    if (reach[i] > reach[best]) best = i;
  }
  return uint64_t{reach[preferred]} * 2 <= reach[best] ? best : preferred;
}

bool CricketConnectionWrapper::ShouldEncryptPacket(const Packet& packet) const {
  return IsNetworkShareAdapter() || encryption_mode_ == ENCRYPTED || remote_encryption_mode_ == ENCRYPTED ||
         configured_encryption_mode_ != encryption_mode_ || packet.IsInBandMessage();
}

int64_t CricketConnectionWrapper::SentPacketTag::Encode(const Packet& packet) {
  // flow sequence | flow id << 16 | connection sequence << 32 | length << 48 | messaging << 62;
  // never negative, as -1 means "no packet".
  const uint64_t length = std::min<size_t>(packet.GetLength(), kMaxLength);
  const uint64_t messaging = packet.IsInBandMessage() ? 1 : 0;
  return static_cast<int64_t>(uint64_t{packet.GetFlowSequenceNumber()} | uint64_t{packet.GetFlowId()} << 16 |
                              uint64_t{packet.GetConnectionSequenceNumber()} << 32 | length << 48 |
                              messaging << 62);
}

CricketConnectionWrapper::SentPacketTag CricketConnectionWrapper::SentPacketTag::Decode(int64_t packet_id) {
  SentPacketTag tag;
  if (packet_id < 0) return tag;
  const uint64_t bits = static_cast<uint64_t>(packet_id);
  tag.flow_sequence = static_cast<uint16_t>(bits);
  tag.flow_id = static_cast<uint16_t>(bits >> 16);
  tag.connection_sequence = static_cast<uint16_t>(bits >> 32);
  tag.length = static_cast<uint16_t>((bits >> 48) & kMaxLength);
  tag.messaging = ((bits >> 62) & 1) != 0;
  return tag;
}

void CricketConnectionWrapper::NoteBlockedSend(cricket::Connection* conn, SendErrorCounts& counts, int error,
                                               int64_t now, ConnList& to_unwritable) {
  if (!counts.blocked) counts.blocked_since_ms = now;
  counts.blocked = true;
  const int64_t threshold = BlockedThresholdMs();
  const int64_t since_receive = now - last_received(0);
  const int64_t blocked_for = now - counts.blocked_since_ms;
  if (blocked_for > threshold && since_receive > threshold) {
    RTC_LOG(LS_WARNING) << "Connection " << write_conn_idx_ << " has been blocked for " << blocked_for
                        << " ms, last error was " << std::strerror(error) << " (" << error << "): " << conn->ToString();
    AddOnce(to_unwritable, conn);
  } else if (since_receive <= threshold && all_conns_.size() > 1 && blocked_for > SendOnlyBlockThresholdMs()) {
    RTC_LOG(LS_WARNING) << "Socket blocked for " << blocked_for
                        << " ms while its connection is still receiving, setting it unreliable: port "
                        << GetConnectionPort(conn) << ", threshold " << SendOnlyBlockThresholdMs()
                        << " ms, last error was " << std::strerror(error) << " (" << error << "): " << conn->ToString();
    AddOnce(to_unwritable, conn);
  }
}

bool CricketConnectionWrapper::CountSendError(cricket::Connection* conn, SendErrorCounts& counts, int error,
                                              int64_t now, ConnList& to_unwritable, ConnList& to_close) {
  if (error == 0 || (IsTemporaryError(error) && WasFullyUtilized())) return false;
  if (counts.consecutive_errors == 0) counts.first_error_ms = now;
  ++counts.consecutive_errors;
  const int64_t error_span = now - counts.first_error_ms;
  if (IsTemporaryError(error)) {
    if (counts.consecutive_errors < kUnwritableErrorCount || counts.first_error_ms <= 0 ||
        error_span <= kErrorSpanForUnwritableMs) {
      return false;
    }
    if (counts.consecutive_errors == kUnwritableErrorCount) {
      RTC_LOG(LS_WARNING) << "Connection " << write_conn_idx_ << " failed too many times with "
                          << counts.consecutive_errors << " consecutive errors in " << error_span
                          << " ms: " << conn->ToString();
      AddOnce(to_unwritable, conn);
    }
    if (counts.consecutive_errors > kCloseErrorCount && error_span > kErrorSpanForCloseMs) {
      RTC_LOG(LS_WARNING) << "Closing connection after " << counts.consecutive_errors << " consecutive errors in "
                          << error_span << " ms: " << conn->ToString();
      AddOnce(to_close, conn);
    }
    return true;
  }
  if (IsUnrecoverableError(error)) {
    RTC_LOG(LS_WARNING) << "Closing connection after error " << std::strerror(error) << " (" << error
                        << "): " << conn->ToString();
    AddOnce(to_close, conn);
  } else if (error != EMSGSIZE) {
    AddOnce(to_unwritable, conn);
  }
  return false;
}

void CricketConnectionWrapper::ApplySendFailures(const ConnList& to_unwritable, const ConnList& to_close) {
  for (const auto& weak : to_unwritable) {
    if (cricket::Connection* conn = weak.get()) SetConnectionNotWritable(conn);
  }
  for (const auto& weak : to_close) {
    if (cricket::Connection* conn = weak.get()) SetConnectionClosing(conn, true, false);
  }
}

int CricketConnectionWrapper::Send(Packet* packet, bool unencrypted) {
  const int64_t now = rtc::TimeMillis();
  ++state_generation_;
  if (write_conns_.empty()) {
    error_ = ENOTCONN;
    return -1;
  }
  error_ = 0;
  // Made only when a socket fails; nothing is removed from a list while the loop runs.
  ConnList to_unwritable;
  ConnList to_close;

  const size_t count = write_conns_.size();
  const bool retransmit = (packet->GetFlags() & Packet::RETRANSMIT_PACKET) != 0;
  const char* data = reinterpret_cast<const char*>(packet->GetPacketData());
  const size_t length = packet->GetLength();
  write_conn_idx_ = StartIndexForFlow(packet->GetFlowId(), now);

  int result = -1;
  for (size_t attempt = 0; result < 1 && attempt < count; ++attempt) {
    const bool first_attempt = attempt == 0;
    const bool last_attempt = attempt + 1 == count;
    cricket::Connection* conn = write_conns_[write_conn_idx_].get();
    if (!conn) {
      write_conn_idx_ = (write_conn_idx_ + 1) % count;
      continue;
    }
    if (!retransmit && !last_attempt && ShouldSpillFromStalledSocket(conn, now)) {
      ++stalled_sockets_[conn].spilled_packets;
      write_conn_idx_ = (write_conn_idx_ + 1) % count;
      continue;
    }
    if (!first_attempt && !IsTemporaryError(error_) && packet->IsVerbosePacket()) {
      RTC_LOG(LS_INFO) << "Writing " << length << " bytes on conn at index " << write_conn_idx_ << " after error "
                       << std::strerror(error_) << " (" << error_ << ")";
    }

    packet->ComputeBrevantoChecksum();
    // A socket that batches its datagrams may refuse this one only when it flushes; the tag
    // brings the packet back with the refusal (OnSocketSendResult).
    const int64_t tag = SentPacketTag::Encode(*packet);
    if (!unencrypted && ShouldEncryptPacket(*packet)) {
      auto session = dtls_sessions_.find(conn);
      if (session != dtls_sessions_.end()) {
        int error = 0;
        session->second->SetSendPacketId(tag);
        result = session->second->WriteUnencryptedData(data, length, &error);
        session->second->SetSendPacketId(-1);
        error_ = error;
      } else {
        error_ = ENOTCONN;
        result = -1;
      }
    } else {
      packet_options_.packet_id = tag;
      result = conn->Send(data, length, packet_options_);
      if (result < 1) error_ = conn->GetError();
    }

    SendErrorCounts& counts = send_error_counts_[conn];
    counts.last_attempt_ms = now;
    if (result > 0) {
      packet->SetSentPort(GetConnectionPort(conn));
      // After a refusal at a flush, a send that is only queued proves nothing yet: the counts
      // wait for a datagram that went out (OnSocketSendResult).
      if (!counts.refusal_pending) {
        counts.blocked = false;
        counts.consecutive_errors = 0;
        counts.first_error_ms = 0;
        counts.blocked_since_ms = 0;
      }
      write_conn_idx_ = (write_conn_idx_ + 1) % count;
      continue;
    }

    if (IsTemporaryError(error_)) {
      NoteBlockedSend(conn, counts, error_, now, to_unwritable);
      // A freshly blocked socket keeps its flow's packet rather than reordering the flow
      // onto a sibling; the failure is not counted against it.
      if (!retransmit && count > 1 &&
          now - counts.blocked_since_ms < std::max<int64_t>(100, SendLossWaitTime())) {
        break;
      }
    }
    if (CountSendError(conn, counts, error_, now, to_unwritable, to_close) && IsTemporaryError(error_) && count > 1 &&
        !last_attempt) {
      error_ = ENOTCONN;
    }
    write_conn_idx_ = (write_conn_idx_ + 1) % count;
  }

  ApplySendFailures(to_unwritable, to_close);
  return result;
}

void CricketConnectionWrapper::OnSocketSendResult(cricket::Connection* conn, int64_t packet_id, int error) {
  if (!ExistsInList(conn, all_conns_)) return;
  ++state_generation_;
  SendErrorCounts& counts = send_error_counts_[conn];
  if (error == 0) {
    // A datagram went out after a refusal: the success that the queued sends could not be.
    counts = SendErrorCounts{0, 0, 0, counts.last_attempt_ms, false, false};
    return;
  }
  // As if the send of this packet had failed now, on its only attempt.
  const int64_t now = rtc::TimeMillis();
  error_ = error;
  counts.last_attempt_ms = now;
  counts.refusal_pending = true;
  ConnList to_unwritable;
  ConnList to_close;
  if (IsTemporaryError(error)) NoteBlockedSend(conn, counts, error, now, to_unwritable);
  CountSendError(conn, counts, error, now, to_unwritable, to_close);
  ApplySendFailures(to_unwritable, to_close);
  OnDeferredSendFailure(SentPacketTag::Decode(packet_id), error);
}

void CricketConnectionWrapper::SetConnectionNotWritable(cricket::Connection* conn) {
  RTC_LOG(LS_WARNING) << "Connection not able to send, setting to not writable: " << conn->ToString();
  rtc::WeakPtr<cricket::Connection> weak = conn->GetWeakPtr();
  if (conn->writable()) conn->set_write_state(cricket::Connection::STATE_WRITE_UNRELIABLE);
  if (weak && conn->receiving()) conn->set_receiving(false);
  if (!weak) return;
  MoveConnFromWriteList(conn);
  SignalTransportSocketUnreliable(this, SignalPort(conn));
}

CricketConnectionWrapper::TcpCcaApplyCounts CricketConnectionWrapper::TcpCcaApplyToAllOwnedSockets(
    TcpCcaValue value) {
  TcpCcaApplyCounts counts;
  if (!IsTcpBasedProtocol()) return counts;
  // A new choice of "auto" starts every socket afresh.
  tcp_cca_automatic_ = IsTcpCcaAuto(value);
  tcp_cca_auto_.clear();
  for (const auto& weak : all_conns_) {
    const cricket::Connection* conn = weak.get();
    if (!conn) continue;
    const int fd = conn->GetSocketFd();
    if (fd < 0) continue;
    const TcpCcaResult result = TcpCcaApply(fd, TcpCcaContext::kReapply, value);
    if (result.status == TcpCcaResult::kApplied) {
      ++counts.applied;
    } else if (result.status == TcpCcaResult::kFailed) {
      ++counts.applied;
      ++counts.failed;
      counts.last_error = result.error;
    }
  }
  return counts;
}

bool CricketConnectionWrapper::ReadTcpCcaAuto(uint16_t now) {
  tcp_cca_sampled_ = now;
  if (!tcp_cca_automatic_ || !IsTcpBasedProtocol()) return false;
  const bool judge = static_cast<uint16_t>(now - tcp_cca_judged_) >= kTcpCcaStepMs;
  if (judge) tcp_cca_judged_ = now;
  const cricket::Connection* moved = nullptr;
  tcp_path_queued_ = false;
  tcp_path_rate_ = 0;
  for (const auto& weak : write_conns_) {
    const cricket::Connection* conn = weak.get();
    if (!conn) continue;
    const int fd = conn->GetSocketFd();
    TcpKernelReading kernel;
    if (fd < 0 || tcp_stats_->readSocket(fd, &kernel) != 0) continue;
    if (TcpCcaAutoSelector::Queued(kernel.srttUs, kernel.minRttUs)) tcp_path_queued_ = true;
    TcpCcaAutoSelector& selector = tcp_cca_auto_[conn];
    // Only the lossy-path choice (bbr) keeps an estimate: no extra read for the others.
    if (selector.choice() == kTcpCcaLossyPathChoice) {
      // Not in a loss recovery, whose window the algorithm would take for its own on starting.
      if (selector.RefreshDue(now) && kernel.caState <= TCP_CA_Disorder) {
        TcpCcaRestartAutoChoice(fd, selector.choice());
        selector.Refreshed(now);
      }
      const uint64_t estimate = TcpCcaKernelEstimate(fd);
      const bool busy = selector.SentSinceLastRead(kernel.sentBytes);
      if (selector.KernelEstimateCollapsed(estimate, now)) {
        const bool restarted = TcpCcaRestartAutoChoice(fd, selector.choice());
        RTC_LOG(LS_INFO) << "tcp_cca auto: the estimate of the socket on port " << GetConnectionPort(conn)
                         << " fell to " << estimate * 8 / 1000 << " kbit/s, "
                         << brevanto::ToString(selector.choice()) << (restarted ? " starts afresh" : " not restarted")
                         << ", srtt " << kernel.srttUs / 1000 << " ms";
      } else if (busy) {
        tcp_path_rate_ += static_cast<double>(estimate);
      }
    }
    if (!judge) {
      selector.NoteRoundTrip(kernel.srttUs);
      continue;
    }
    if (!selector.Update({kernel.sentBytes, kernel.retransmittedBytes, kernel.srttUs, kernel.minRttUs},
                         !SendBandwidthDetected())) {
      continue;
    }
    moved = conn;
    const TcpCcaResult result = TcpCcaApplyAutoChoice(fd, selector.choice());
    RTC_LOG(LS_INFO) << "tcp_cca auto: socket on port " << GetConnectionPort(conn) << " moves to "
                     << brevanto::ToString(selector.choice())
                     << (result.status == TcpCcaResult::kApplied ? "" : " (refused)")
                     << ", retransmitted " << selector.WindowLossRatio() * 100 << " % of its last bytes, srtt "
                     << kernel.srttUs / 1000 << " ms, min " << kernel.minRttUs / 1000 << " ms";
  }
  if (moved) FollowTcpCcaMove(moved);
  return moved != nullptr;
}

void CricketConnectionWrapper::FollowTcpCcaMove(const cricket::Connection* moved) {
  // The group's sockets share one path: what one of them showed holds for the others, the idle
  // ones too, which a new flow may start on; a move back after one socket's calm stretch takes
  // them all back.
  const TcpCcaValue choice = tcp_cca_auto_[moved].choice();
  for (const auto& weak : all_conns_) {
    const cricket::Connection* conn = weak.get();
    if (!conn || conn == moved || !tcp_cca_auto_[conn].Adopt(choice)) continue;
    const int fd = conn->GetSocketFd();
    if (fd >= 0) TcpCcaApplyAutoChoice(fd, choice);
  }
}

std::optional<TcpCcaValue> CricketConnectionWrapper::GroupJudgedChoice() const {
  std::optional<TcpCcaValue> judged;
  for (const auto& weak : write_conns_) {
    const auto it = tcp_cca_auto_.find(weak.get());
    if (it == tcp_cca_auto_.end() || it->second.presumed()) continue;
    if (it->second.choice() == kTcpCcaLossyPathChoice) return kTcpCcaLossyPathChoice;
    judged = it->second.choice();
  }
  return judged;
}

bool CricketConnectionWrapper::AnyWritePathLossy() const {
  if (!IsTcpBasedProtocol() || !tcp_cca_automatic_) return false;
  return std::any_of(write_conns_.begin(), write_conns_.end(), [this](const auto& weak) {
    const cricket::Connection* conn = weak.get();
    return conn != nullptr && TcpCcaAutoChoiceFor(conn) == kTcpCcaLossyPathChoice;
  });
}

}  // namespace brevanto
