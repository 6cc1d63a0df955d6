// The socket group's construction, registration of sockets, its queries and the small
// operations that reach every socket.
#include "webrtc/cricket_connection_wrapper.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "base/log_helpers.h"
#include "base/tcpinfo.h"
#include "p2p/port.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "webrtc/dtls_session_wrapper.h"

namespace brevanto {
namespace {

// Per thread: a test's two channels may make connections on two threads at once.
thread_local bool g_dtls_server_role = false;

}  // namespace

// The flag is read once, in the constructor, into a const member. Set it on the thread that will
// construct the group, before doing so; changing it later leaves existing groups in the role they
// started with.
void CricketConnectionWrapper::SetDtlsServerRoleForTesting(bool server) {
  g_dtls_server_role = server;
}

CricketConnectionWrapper::CricketConnectionWrapper(rtc::WeakPtr<cricket::Port> port, cricket::Connection* first_conn,
                                                   const std::string& network_name, rtc::AdapterType adapter_type,
                                                   bool create_dtls)
    : port_(std::move(port)),
      adapter_type_(adapter_type),
      tcp_stats_(std::make_unique<TCPKernelStatTracker>()),
      dtls_enabled_(create_dtls),
      dtls_server_role_(g_dtls_server_role) {
  // Must come before RegisterConnection, which asks IsTcpBasedProtocol whether to apply congestion
  // control. If the port is already gone, protocol_ keeps its UDP default.
  if (cricket::Port* port_ptr = port_.get()) protocol_ = port_ptr->GetProtocol();
  if (!first_conn) return;
  if (create_dtls) InitializeEncryptionMode(network_name);
  RegisterConnection(first_conn, create_dtls);
  // The first socket sends at once; it does not wait in the pending list.
  write_conns_.push_back(first_conn->GetWeakPtr());
  // The cached sending-health answers are tied to a generation, so a change to the write list has
  // to advance it.
  ++state_generation_;
}

CricketConnectionWrapper::~CricketConnectionWrapper() {
  // Nothing of the group runs any more, so the sessions go at once.
  for (auto& [conn, session] : dtls_sessions_) {
    // Disconnecting comes before Cleanup so that a signal raised while a session shuts down cannot
    // call into a group that is being destroyed.
    session->SignalReadPacket.disconnect(this);
    session->SignalClosed.disconnect(this);
    session->SignalOpen.disconnect(this);
    session->Cleanup();
  }
  // The size has to be taken before the clear below, or nothing would be subtracted.
  dtls_session_count_ -= dtls_sessions_.size();
  dtls_sessions_.clear();
}

// Adds the socket to all_conns_ only; the caller decides which sending list it joins, as the
// constructor does with write_conns_. Expects a non-null socket.
void CricketConnectionWrapper::RegisterConnection(cricket::Connection* conn, bool create_dtls) {
  conn->SignalStateChange.connect(this, &CricketConnectionWrapper::OnStateChange);
  conn->SignalDestroyed.connect(this, &CricketConnectionWrapper::InternalOnDestroyed);
  conn->SignalReadyToSend.connect(this, &CricketConnectionWrapper::OnReadyToSend);
  conn->SignalSendResult.connect(this, &CricketConnectionWrapper::OnSocketSendResult);
  conn->set_receiving_timeout(kReceivingTimeoutMs);
  all_conns_.push_back(conn->GetWeakPtr());
  if (create_dtls) CreateDtlsSessionForConnection(conn);
  if (IsTcpBasedProtocol()) ApplyTcpCcaFromSettings(conn);
}

// With no descriptor or no configured value, it returns before touching tcp_cca_automatic_ or the
// per-socket state, so the previous choice stays in force.
void CricketConnectionWrapper::ApplyTcpCcaFromSettings(const cricket::Connection* conn) {
  const int fd = conn->GetSocketFd();
  if (fd < 0) return;
  const std::optional<TcpCcaValue> value = TcpCcaFromSettings();
  if (!value) return;
  tcp_cca_automatic_ = IsTcpCcaAuto(*value);
  if (!tcp_cca_automatic_) {
    // A fixed algorithm makes the per-socket judgements meaningless. Dropping them means that a
    // later switch to "auto" starts each socket with a fresh entry.
    tcp_cca_auto_.clear();
    TcpCcaApply(fd, TcpCcaContext::kSocketRegistered, *value);
    return;
  }
  // A socket that rejoins the write list keeps what its path showed; a new one takes what its
  // group's path was judged to be, or is presumed lossy with the rest of the group.
  if (const auto [it, added] = tcp_cca_auto_.try_emplace(conn); added) {
    if (const std::optional<TcpCcaValue> judged = GroupJudgedChoice()) it->second.Adopt(*judged);
  }
  // Runs after Adopt, because TcpCcaAutoChoiceFor reads the map entry that was just filled in.
  TcpCcaApplyAutoChoice(fd, TcpCcaAutoChoiceFor(conn));
}

TcpCcaValue CricketConnectionWrapper::TcpCcaAutoChoiceFor(const cricket::Connection* conn) const {
  const auto it = tcp_cca_auto_.find(conn);
  return it != tcp_cca_auto_.end() ? it->second.choice() : kTcpCcaLossyPathChoice;
}

bool CricketConnectionWrapper::IsTcpBasedProtocol() const {
  return protocol_ == cricket::PROTO_TCP || protocol_ == cricket::PROTO_HTTPS;
}

// The result can be null even when the lists are not empty, because the front entry is a weak
// pointer whose socket may have gone. Callers have to check it.
cricket::Connection* CricketConnectionWrapper::PrimaryConnection() const {
  if (!write_conns_.empty()) return write_conns_.front().get();
  if (!all_conns_.empty()) return all_conns_.front().get();
  return nullptr;
}

uint16_t CricketConnectionWrapper::GetConnectionPort(const cricket::Connection* conn) {
  return conn->local_candidate().address().port();
}

uint16_t CricketConnectionWrapper::SignalPort(const cricket::Connection* conn) const {
  return all_conns_.size() > 1 ? GetConnectionPort(conn) : 0;
}

// Accepting null lets callers pass weak.get() directly: an entry whose socket is gone simply
// counts as unusable.
bool CricketConnectionWrapper::ConnIsUsable(const cricket::Connection* conn) {
  return conn != nullptr && conn->receiving() && conn->writable() && conn->connected();
}

// Readiness comes in three layers. IsBaseUsable looks at socket state alone, IsUsableWithCrypto
// asks ConnIsReady instead, and this adds the MTU gate. One passing write socket is enough for
// each, and an empty write list fails all three.
bool CricketConnectionWrapper::IsUsable() const { return mtu_gate_open_ && IsUsableWithCrypto(); }

bool CricketConnectionWrapper::IsUsableWithCrypto() const {
  return std::any_of(write_conns_.begin(), write_conns_.end(),
                     [this](const auto& conn) { return ConnIsReady(conn.get()); });
}

bool CricketConnectionWrapper::IsBaseUsable() const {
  return std::any_of(write_conns_.begin(), write_conns_.end(),
                     [](const auto& conn) { return ConnIsUsable(conn.get()); });
}

// The port may be a socket's local or remote one. The first live match in all_conns_ decides the
// answer, even if a later socket also matches.
bool CricketConnectionWrapper::IsSocketUsable(uint16_t port) const {
  for (const auto& weak : all_conns_) {
    const cricket::Connection* conn = weak.get();
    if (!conn) continue;
    if (GetConnectionPort(conn) == port || conn->remote_candidate().address().port() == port)
      return ConnIsUsable(conn);
  }
  return false;
}

bool CricketConnectionWrapper::connected() const {
  return std::any_of(write_conns_.begin(), write_conns_.end(),
                     [](const auto& conn) { return conn && conn->connected(); });
}

// A local_port of 0 means every connected socket. With sockets on ports 5000 and 5001 that last
// received at 900 and 1200, asking for 0 gives 1200 and asking for 5000 gives 900. The result is 0
// when nothing matches.
int64_t CricketConnectionWrapper::last_received(unsigned short local_port) const {
  int64_t latest = 0;
  for (const auto& weak : all_conns_) {
    const cricket::Connection* conn = weak.get();
    if (!conn || !conn->connected()) continue;
    if (local_port != 0 && GetConnectionPort(conn) != local_port) continue;
    latest = std::max(latest, conn->last_data_received());
  }
  return latest;
}

// Disconnected sockets are skipped, so the result can move backwards when the most recent sender
// disconnects.
int64_t CricketConnectionWrapper::last_sent() const {
  int64_t latest = 0;
  for (const auto& weak : all_conns_) {
    const cricket::Connection* conn = weak.get();
    if (conn && conn->connected()) latest = std::max(latest, conn->last_sent());
  }
  return latest;
}

size_t CricketConnectionWrapper::number_internal_used_connections() const {
  const int64_t now = rtc::TimeMillis();
  const int64_t threshold = BlockedThresholdMs();
  size_t used = 0;
  for (const auto& weak : write_conns_) {
    auto it = send_error_counts_.find(weak.get());
    if (it == send_error_counts_.end()) continue;
    const int64_t last = it->second.last_attempt_ms;
    // A last attempt of 0 means none was recorded. With a threshold of 500 and now at 10000, an
    // attempt at 9500 still counts and one at 9499 does not.
    if (last != 0 && now - last <= threshold) ++used;
  }
  return used;
}

// Returns a reference, so the empty case needs a member to refer to. Otherwise the reference
// belongs to the primary socket and must not be kept beyond that socket's life.
const cricket::Candidate& CricketConnectionWrapper::local_candidate() const {
  const cricket::Connection* primary = PrimaryConnection();
  return primary ? primary->local_candidate() : placeholder_candidate_;
}

const cricket::Candidate& CricketConnectionWrapper::remote_candidate() const {
  const cricket::Connection* primary = PrimaryConnection();
  return primary ? primary->remote_candidate() : placeholder_candidate_;
}

std::string CricketConnectionWrapper::ToString() const {
  if (const cricket::Connection* primary = PrimaryConnection()) return primary->ToString();
  return "Conn " + toHexString(this) + ": 0 connections";
}

std::string CricketConnectionWrapper::ToSensitiveString() const {
  if (const cricket::Connection* primary = PrimaryConnection()) return primary->ToSensitiveString();
  return "Conn " + toHexString(this) + ": 0 connections";
}

void CricketConnectionWrapper::Ping(int64_t now) {
  // A check's answer changes socket states, and state changes move sockets between lists.
  for (const auto& weak : Snapshot(all_conns_)) {
    // The weak pointer is resolved on each turn, since an earlier ping in this loop may have led
    // to a later socket's destruction.
    if (cricket::Connection* conn = weak.get(); conn && conn->connected()) conn->Ping(now);
  }
}

void CricketConnectionWrapper::PingPendingConns(int64_t now) {
  for (const auto& weak : Snapshot(pending_conns_)) {
    cricket::Connection* conn = weak.get();
    if (conn && conn->connected() && !ConnIsUsable(conn)) conn->Ping(now);
  }
}

void CricketConnectionWrapper::PingQuietSockets(int64_t now, int64_t quiet_ms) {
  for (const auto& weak : Snapshot(all_conns_)) {
    cricket::Connection* conn = weak.get();
    // Sockets queued for closing are left out, so they are not kept alive while they drain. With
    // quiet_ms at 10000, a socket that last sent at 5000 is pinged from 15000 on.
    if (conn && conn->connected() && !ExistsInCloseList(conn) && now - conn->last_sent() >= quiet_ms) conn->Ping(now);
  }
}

void CricketConnectionWrapper::ReceivedPing() {
  if (all_conns_.empty()) return;
  for (const auto& weak : Snapshot(write_conns_)) {
    if (cricket::Connection* conn = weak.get(); conn && conn->connected()) conn->ReceivedPing();
  }
}

// The one response is credited to every connected write socket with the same round trip; pending
// sockets get nothing from it.
void CricketConnectionWrapper::ReceivedPingResponse(int rtt_ms, const std::string& request_id) {
  if (all_conns_.empty() || write_conns_.empty()) return;
  for (const auto& weak : Snapshot(write_conns_)) {
    if (cricket::Connection* conn = weak.get(); conn && conn->connected())
      conn->ReceivedPingResponse(rtt_ms, request_id, std::nullopt);
  }
}

void CricketConnectionWrapper::set_write_state(cricket::Connection::WriteState state) {
  for (const auto& weak : Snapshot(all_conns_)) {
    if (cricket::Connection* conn = weak.get()) conn->set_write_state(state);
  }
}

void CricketConnectionWrapper::set_receiving(bool receiving) {
  for (const auto& weak : Snapshot(all_conns_)) {
    if (cricket::Connection* conn = weak.get()) conn->set_receiving(receiving);
  }
}

int CricketConnectionWrapper::IncrementWriteConnIdx() {
  if (write_conns_.empty()) {
    write_conn_idx_ = 0;
    return 0;
  }
  // With three sockets the index goes 0, 1, 2, 0 and the calls return 0, 0, 1; with one socket
  // every call returns 1. The modulo also pulls an index left over from a longer list back into
  // range: 4 with two sockets left becomes 1.
  write_conn_idx_ = (write_conn_idx_ + 1) % write_conns_.size();
  return write_conn_idx_ == 0 ? 1 : 0;
}

bool CricketConnectionWrapper::RemoveConnFromList(cricket::Connection* conn, ConnList& list) {
  bool found = false;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [conn, &found](const rtc::WeakPtr<cricket::Connection>& entry) {
                              cricket::Connection* live = entry.get();
                              // Dead entries also read as null, so the null check keeps a null
                              // `conn` from being reported as found. Such a call only purges dead
                              // entries.
                              if (live == conn && conn != nullptr) found = true;
                              return live == nullptr || live == conn;
                            }),
             list.end());
  return found;
}

bool CricketConnectionWrapper::ExistsInList(const cricket::Connection* conn, const ConnList& list) {
  // Without the null check, a null `conn` would match any entry whose socket is gone.
  return conn != nullptr && std::any_of(list.begin(), list.end(), [conn](const auto& e) { return e.get() == conn; });
}

bool CricketConnectionWrapper::ExistsInCloseList(const cricket::Connection* conn) const {
  return conn != nullptr && std::any_of(closing_conns_.begin(), closing_conns_.end(),
                                        [conn](const ClosingConn& c) { return c.conn.get() == conn; });
}

// Unlike RemoveConnFromList, this leaves dead entries in place when given a live socket; passing
// null removes exactly the dead ones.
void CricketConnectionWrapper::RemoveConnFromCloseList(cricket::Connection* conn) {
  closing_conns_.erase(std::remove_if(closing_conns_.begin(), closing_conns_.end(),
                                      [conn](const ClosingConn& c) { return c.conn.get() == conn; }),
                       closing_conns_.end());
}

}  // namespace brevanto
