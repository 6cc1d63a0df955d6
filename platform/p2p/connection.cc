/*
 * Runs the connectivity checks of one path and turns their outcome into the write and receiving
 * states. Ping records a request, arms its timer and sends it; the timer resends it or gives it
 * up, while a matching answer removes it and makes the path writable. Incoming packets are split
 * into STUN, handled here, and everything else, which is signalled upwards. The port is held
 * weakly and looked up again at each use, since it may go first. Signal slots may shut the
 * connection down, so code that goes on after one tests a weak pointer and `shut_down_`.
 */
#include "p2p/connection.h"

#include <errno.h>

#include <algorithm>
#include <sstream>

#include "p2p/stun.h"
#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace cricket {
namespace {

enum { MSG_REQUEST_TIMER = 1 };

// Resends after the first send: three for the schedule of 500, 1500 and 3500 ms.
constexpr int kResendCount = sizeof(STUN_REQUEST_RESEND_OFFSETS_MS) / sizeof(STUN_REQUEST_RESEND_OFFSETS_MS[0]);

// Local candidate of a new connection: the port's candidate at `index`, or one made from
// the port's address and protocol before the port has any.
Candidate LocalCandidateOf(Port* port, size_t index) {
  if (!port) return Candidate();
  if (index < port->Candidates().size()) return port->Candidates()[index];
  Candidate c;
  c.set_protocol(ProtoToString(port->GetProtocol()));
  // Port 0 because only the IP address is taken from the port here.
  c.set_address(rtc::SocketAddress(port->Ip(), 0));
  c.set_type(port->Type());
  c.set_component(port->component());
  return c;
}

}  // namespace

// `port_` is declared before the other members and so is initialized first; the later initializers
// must read it and not the parameter, which has been moved from.
Connection::Connection(rtc::WeakPtr<Port> port, size_t index, const Candidate& remote_candidate)
    : port_(std::move(port)),
      id_(rtc::CreateRandomId()),
      local_candidate_(LocalCandidateOf(port_.get(), index)),
      remote_candidate_(remote_candidate),
      thread_(port_ ? port_->thread() : rtc::Thread::Current()),
      created_ms_(rtc::TimeMillis()) {}

Connection::~Connection() {
  // Pending check timers die with the connection.
  if (thread_) thread_->Clear(this);
}

// The new state is stored before the signal, so slots read the current value; setting the same
// state again raises nothing.
void Connection::set_write_state(WriteState state) {
  if (write_state_ == state) return;
  const WriteState old = write_state_;
  write_state_ = state;
  RTC_LOG(LS_VERBOSE) << ToSensitiveString() << ": write state " << old << " -> " << state;
  SignalStateChange(this);
}

void Connection::set_receiving(bool receiving) {
  if (receiving_ == receiving) return;
  receiving_ = receiving;
  SignalStateChange(this);
}

void Connection::set_connected(bool connected) {
  if (connected_ == connected) return;
  connected_ = connected;
  SignalStateChange(this);
}

// 0 until something has arrived; UpdateReceiving relies on that.
int64_t Connection::last_received() const {
  return std::max({last_data_received_, last_ping_received_, last_ping_response_received_});
}

// Returns a reference, so the empty result has to be a static object that outlives the call.
const std::string& Connection::RemotePassword() const {
  static const std::string kNone;
  if (!remote_candidate_.password().empty()) return remote_candidate_.password();
  Port* port = port_.get();
  return port ? port->password() : kNone;
}

void Connection::Ping(int64_t now) {
  if (shut_down_ || !port_) return;
  ConnectionRequest request;
  request.transaction_id = StunMessage::GenerateTransactionId();
  request.first_sent_ms = now;
  request.last_sent_ms = now;
  // Only the first check since the last answer sets this, so later checks do not restart the write
  // timeouts.
  if (first_unanswered_ping_ms_ == 0) first_unanswered_ping_ms_ = now;
  last_ping_sent_ = now;
  requests_.push_back(request);
  ScheduleRequestTimer(request.transaction_id, now + STUN_REQUEST_RESEND_OFFSETS_MS[0]);
  // Works on the local copy: an answer that arrives during the send may erase the entry in
  // `requests_`.
  SendRequest(request);
}

// Builds the message anew for each send, with the role the port has at that moment. The
// transaction id stays the same across resends, so an answer to any of the copies matches the
// request.
void Connection::SendRequest(const ConnectionRequest& request) {
  Port* port = port_.get();
  if (!port) return;
  StunMessage message(STUN_BINDING_REQUEST, request.transaction_id);
  // USERNAME is the receiver's fragment, then ours.
  const std::string remote_fragment =
      remote_candidate_.username().empty() ? port->username_fragment() : remote_candidate_.username();
  message.AddString(STUN_ATTR_USERNAME, remote_fragment + ":" + port->username_fragment());
  message.AddUInt32(STUN_ATTR_PRIORITY, Candidate::ComputePriority(ICE_TYPE_PREFERENCE_PRFLX, 0xFFFF,
                                                                   local_candidate_.component()));
  if (port->GetIceRole() == ICEROLE_CONTROLLING) {
    message.AddUInt64(STUN_ATTR_ICE_CONTROLLING, port->IceTiebreaker());
  } else {
    message.AddUInt64(STUN_ATTR_ICE_CONTROLLED, port->IceTiebreaker());
  }
  // Keyed with the receiver's password, which the other side checks as its own in
  // HandleBindingRequest.
  const std::vector<uint8_t> bytes = message.Write(RemotePassword());
  ++stats_.sent_ping_requests;
  if (SendStunPacket(bytes.data(), bytes.size()) > 0) last_sent_ = rtc::TimeMillis();
}

// The timer carries the transaction id and not a pointer, because entries of `requests_` move when
// the vector grows or shrinks.
void Connection::ScheduleRequestTimer(const std::string& transaction_id, int64_t run_at_ms) {
  if (!thread_) return;
  // Due times count from the first send, so a late loop does not stretch the schedule.
  thread_->PostAt(RTC_FROM_HERE, run_at_ms, this, MSG_REQUEST_TIMER,
                  new rtc::TypedMessageData<std::string>(transaction_id));
}

// Each request has one timer at a time. For a check first sent at 1000, it fires at 1500, 2500 and
// 4500 to resend; after the third resend the next due time is the timeout, 6000, where the request
// is given up.
void Connection::OnMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_REQUEST_TIMER || shut_down_) return;
  const std::string& id = static_cast<rtc::TypedMessageData<std::string>*>(msg->pdata)->data();
  auto it = std::find_if(requests_.begin(), requests_.end(),
                         [&id](const ConnectionRequest& r) { return r.transaction_id == id; });
  if (it == requests_.end()) return;  // answered meanwhile
  const int64_t now = rtc::TimeMillis();
  if (it->resends < kResendCount) {
    const int resends = ++it->resends;
    it->last_sent_ms = now;
    const ConnectionRequest request = *it;
    const int next = resends < kResendCount ? STUN_REQUEST_RESEND_OFFSETS_MS[resends] : STUN_REQUEST_TIMEOUT_MS;
    // Schedule first: an answer may arrive while sending and end the request.
    ScheduleRequestTimer(request.transaction_id, request.first_sent_ms + next);
    SendRequest(request);
    return;
  }
  const ConnectionRequest request = *it;
  // Removed before the handlers run, so they see the request as ended and may start a new check
  // without disturbing `it`.
  requests_.erase(it);
  RTC_LOG(LS_VERBOSE) << ToSensitiveString() << ": check timed out after " << (now - request.first_sent_ms) << " ms";
  // A slot may shut the connection down; the weak pointer tells.
  rtc::WeakPtr<Connection> self = GetWeakPtr();
  OnConnectionRequestTimeout(request);
  if (self && !shut_down_) SignalRequestTimeout(this);
  if (self && !shut_down_) UpdateState(now);
}

// The limit is inclusive: with a timeout of 2500 and the last arrival at 10000, the connection is
// still receiving at 12500 and no longer at 12501.
void Connection::UpdateReceiving(int64_t now) {
  const int64_t last = last_received();
  set_receiving(last > 0 && now <= last + receiving_timeout_);
}

// With checks unanswered since 1000, a writable connection becomes unreliable at 6000 and times
// out at 16000; one still in its initial state goes straight to timed out at 16000. The two tests
// run in sequence, so a late call can take a writable connection through both steps and signal
// twice.
void Connection::UpdateState(int64_t now) {
  if (first_unanswered_ping_ms_ != 0) {
    const int64_t unanswered_for = now - first_unanswered_ping_ms_;
    if (write_state_ == STATE_WRITABLE && unanswered_for >= CONNECTION_WRITE_CONNECT_TIMEOUT)
      set_write_state(STATE_WRITE_UNRELIABLE);
    if ((write_state_ == STATE_WRITE_UNRELIABLE || write_state_ == STATE_WRITE_INIT) &&
        unanswered_for >= CONNECTION_WRITE_TIMEOUT)
      set_write_state(STATE_WRITE_TIMEOUT);
  }
  UpdateReceiving(now);
}

// Leaves the write state alone: a check from the remote side proves only the incoming direction.
void Connection::ReceivedPing(const std::optional<std::string>&) {
  last_ping_received_ = rtc::TimeMillis();
  set_receiving(true);
}

// The first sample is taken as it is; later ones weigh a quarter, so 100 followed by 60 gives (300
// + 60) / 4 = 90. The unanswered mark is cleared before the states change, so a slot that calls
// UpdateState does not lower the write state again.
void Connection::ReceivedPingResponse(int rtt_ms, const std::string&, const std::optional<uint32_t>&) {
  last_ping_response_received_ = rtc::TimeMillis();
  rtt_ = rtt_ == 0 ? rtt_ms : (3 * rtt_ + rtt_ms) / 4;
  first_unanswered_ping_ms_ = 0;
  set_write_state(STATE_WRITABLE);
  set_receiving(true);
}

void Connection::Destroy() {
  if (Port* port = port_.get()) port->DestroyConnectionInternal(this, true);
}

// The flag is set before the signal, so a slot that calls Shutdown again returns at once, and Ping
// sends nothing more.
void Connection::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  requests_.clear();
  if (thread_) thread_->Clear(this);
  RTC_LOG(LS_VERBOSE) << ToSensitiveString() << ": destroyed";
  SignalDestroyed(this);
}

// STUN packets count neither as data received nor in `recv_total_bytes`. The receiving state is
// raised before the packet is handed up, so its reader already sees it.
void Connection::OnReadPacket(const char* data, size_t size, int64_t packet_time_us) {
  if (IsStunPacket(data, size)) {
    HandleStunPacket(data, size);
    return;
  }
  last_data_received_ = rtc::TimeMillis();
  stats_.recv_total_bytes += size;
  if (!receiving_) set_receiving(true);
  SignalReadPacket(this, data, size, packet_time_us);
}

// Messages that do not parse and types other than these two are dropped without being handed up.
void Connection::HandleStunPacket(const char* data, size_t size) {
  StunMessage message;
  if (!message.Read(data, size)) return;
  if (message.type() == STUN_BINDING_REQUEST) {
    HandleBindingRequest(message);
  } else if (message.type() == STUN_BINDING_RESPONSE) {
    HandleBindingResponse(message);
  }
}

void Connection::HandleBindingRequest(const StunMessage& request) {
  Port* port = port_.get();
  if (!port) return;
  std::string username;
  // The colon is part of the comparison, so for fragment "abcd" the name "abcd:wxyz" passes and
  // "abcdx:wxyz" does not. What follows the colon is not compared.
  const std::string prefix = port->username_fragment() + ":";
  if (!request.GetString(STUN_ATTR_USERNAME, &username) || username.compare(0, prefix.size(), prefix) != 0 ||
      !request.ValidateMessageIntegrity(port->password())) {
    RTC_LOG(LS_VERBOSE) << ToSensitiveString() << ": dropped a check that failed its user name or integrity test";
    return;
  }
  ++stats_.recv_ping_requests;
  StunMessage response(STUN_BINDING_RESPONSE, request.transaction_id());
  response.AddXorMappedAddress(remote_candidate_.address());
  const std::vector<uint8_t> bytes = response.Write(port->password());
  if (SendStunPacket(bytes.data(), bytes.size()) > 0) {
    ++stats_.sent_ping_responses;
    last_sent_ = rtc::TimeMillis();
  }
  // Runs even when the answer could not be sent, as the check itself did arrive. It comes last
  // because its signal may reach slots that end the connection.
  ReceivedPing(request.transaction_id());
}

void Connection::HandleBindingResponse(const StunMessage& response) {
  auto it = std::find_if(requests_.begin(), requests_.end(), [&response](const ConnectionRequest& r) {
    return r.transaction_id == response.transaction_id();
  });
  if (it == requests_.end()) return;  // not ours, answered already, or given up
  // A failed test leaves the request pending, so a genuine answer can still complete it.
  if (!response.ValidateMessageIntegrity(RemotePassword())) {
    RTC_LOG(LS_VERBOSE) << ToSensitiveString() << ": dropped an answer that failed its integrity test";
    return;
  }
  const ConnectionRequest request = *it;
  requests_.erase(it);
  ++stats_.recv_ping_responses;
  // Counted from the latest send: after a resend at 500 ms, an answer at 560 ms gives 60.
  const int rtt = static_cast<int>(rtc::TimeMillis() - request.last_sent_ms);
  rtc::WeakPtr<Connection> self = GetWeakPtr();
  ReceivedPingResponse(rtt, request.transaction_id);
  if (self && !shut_down_) OnConnectionRequestResponse(request, response);
  if (self && !shut_down_) SignalRequestResponse(this);
}

void Connection::OnConnectionRequestResponse(const ConnectionRequest&, const StunMessage&) {}

void Connection::OnConnectionRequestTimeout(const ConnectionRequest&) {}

// Returns -1 without a port; callers take any result above 0 as sent.
int Connection::SendStunPacket(const void* data, size_t size) {
  Port* port = port_.get();
  if (!port) return -1;
  rtc::PacketOptions options;
  return port->SendTo(data, size, remote_candidate_.address(), options, false);
}

// The packet total counts attempts: 100 bytes sent and then 200 refused give 2 packets, 1
// discarded and 100 bytes.
void Connection::CountSent(size_t size, bool sent) {
  ++stats_.sent_total_packets;
  if (!sent) {
    ++stats_.sent_discarded_packets;
    return;
  }
  stats_.sent_total_bytes += size;
  last_sent_ = last_send_data_ = rtc::TimeMillis();
}

void Connection::OnReadyToSend() { SignalReadyToSend(this); }

// EAGAIN and EWOULDBLOCK leave the counters alone, but every result is signalled, 0 included.
void Connection::OnSendResult(int64_t packet_id, int error) {
  // Counted as sent when it was queued; it was not.
  if (error != 0 && error != EAGAIN && error != EWOULDBLOCK) ++stats_.sent_discarded_packets;
  SignalSendResult(this, packet_id, error);
}

std::string Connection::ToStringInternal(bool sensitive) const {
  // Indexed by WriteState, so the order must follow that enum: writable, unreliable, initial,
  // timed out.
  static const char kWriteStates[] = {'W', 'w', '-', 'x'};
  std::ostringstream out;
  out << "Conn[" << std::hex << id_ << std::dec << ":" << local_candidate_.protocol() << ":"
      << (sensitive ? local_candidate_.address().ToSensitiveString() : local_candidate_.address().ToString()) << "->"
      << (sensitive ? remote_candidate_.address().ToSensitiveString() : remote_candidate_.address().ToString()) << "|"
      << (connected_ ? 'C' : '-') << (receiving_ ? 'R' : '-') << kWriteStates[write_state_] << "|" << rtt_ << "]";
  return out.str();
}

ProxyConnection::ProxyConnection(rtc::WeakPtr<Port> port, size_t index, const Candidate& remote_candidate)
    : Connection(std::move(port), index, remote_candidate) {}

// Without a port the attempt is not counted. `error_` is not reset by a successful send, so
// GetError has a meaning only right after -1.
int ProxyConnection::Send(const void* data, size_t size, const rtc::PacketOptions& options) {
  Port* port = port_.get();
  if (!port) {
    error_ = ENOTCONN;
    return -1;
  }
  // Tagged with this connection, so that a refusal found when a batch is flushed comes back
  // here.
  rtc::PacketOptions tagged = options;
  tagged.sender_id = id();
  const int sent = port->SendTo(data, size, remote_candidate().address(), tagged, true);
  CountSent(size, sent >= 0);
  if (sent < 0) error_ = port->GetError();
  return sent;
}

// This is the port's descriptor, shared by the connections that send through that port.
int ProxyConnection::GetSocketFd() const {
  Port* port = port_.get();
  return port ? port->GetFd() : -1;
}

}  // namespace cricket
