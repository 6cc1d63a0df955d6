#ifndef PLATFORM_P2P_CONNECTION_H_
#define PLATFORM_P2P_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/candidate.h"
#include "p2p/port.h"
#include "rtc_base/async_packet_socket.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "rtc_base/weak_ptr.h"

namespace cricket {

class StunMessage;

// One connectivity check in flight: sent at 0, 500, 1500 and 3500 ms, given up at 5000 ms.
struct ConnectionRequest {
  std::string transaction_id;
  int64_t first_sent_ms = 0;
  int64_t last_sent_ms = 0;
  int resends = 0;
};

// Counters of one connection.
struct ConnectionStats {
  uint64_t sent_total_packets = 0;
  uint64_t sent_discarded_packets = 0;
  uint64_t sent_total_bytes = 0;
  uint64_t recv_total_bytes = 0;
  uint64_t sent_ping_requests = 0;
  uint64_t recv_ping_requests = 0;
  uint64_t sent_ping_responses = 0;
  uint64_t recv_ping_responses = 0;
};

// A path from a local port to one remote candidate, checked with STUN binding requests
// (RFC 5389: USERNAME, MESSAGE-INTEGRITY, FINGERPRINT, PRIORITY, ICE-CONTROLLED or
// ICE-CONTROLLING; answers carry XOR-MAPPED-ADDRESS). The same path carries DTLS and tunnel
// packets: a packet is kept here only when it is STUN (see IsStunPacket) and handed up by
// SignalReadPacket otherwise.
//
// States: connected from creation (or from the socket's connect, for stream subclasses)
// until set_connected(false); receiving while something arrived within the receiving
// timeout; write state STATE_WRITE_INIT at creation, STATE_WRITABLE on an answered check
// or ReceivedPingResponse, STATE_WRITE_UNRELIABLE after 5000 ms of unanswered checks and
// STATE_WRITE_TIMEOUT after 15000 ms. The connection never destroys or reconnects itself.
// Owned by its port; lives on the port's thread.
class Connection : public rtc::MessageHandler, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  enum WriteState {
    STATE_WRITABLE = 0,
    STATE_WRITE_UNRELIABLE = 1,
    STATE_WRITE_INIT = 2,
    STATE_WRITE_TIMEOUT = 3,
  };

  ~Connection() override;

  uint32_t id() const { return id_; }
  // nullptr once the port is gone.
  Port* port() const { return port_.get(); }
  const Candidate& local_candidate() const { return local_candidate_; }
  const Candidate& remote_candidate() const { return remote_candidate_; }

  // Sends one packet on the connection's path. Bytes sent, or -1 with GetError().
  virtual int Send(const void* data, size_t size, const rtc::PacketOptions& options) = 0;
  // Sends whatever the connection's states say; the kit's connections check no state on
  // sending, so this is Send.
  virtual int SendUnconnected(const void* data, size_t size, const rtc::PacketOptions& options) {
    return Send(data, size, options);
  }
  virtual int GetError() = 0;
  // The descriptor of the connection's own socket, -1 when it has none.
  virtual int GetSocketFd() const { return -1; }
  // Sets the traffic-class byte of the connection's own socket; -1 when it has none.
  virtual int SetTosValue(int tos) {
    (void)tos;
    return -1;
  }

  WriteState write_state() const { return write_state_; }
  bool writable() const { return write_state_ == STATE_WRITABLE; }
  bool receiving() const { return receiving_; }
  bool connected() const { return connected_; }
  void set_write_state(WriteState state);
  void set_receiving(bool receiving);
  void set_connected(bool connected);
  int receiving_timeout() const { return receiving_timeout_; }
  void set_receiving_timeout(int timeout_ms) { receiving_timeout_ = timeout_ms; }

  // Sends one check (resent and timed out on its own).
  void Ping(int64_t now);
  // Re-evaluates receiving and the write state at `now`.
  void UpdateState(int64_t now);
  // A check from the remote side arrived (counted as received).
  void ReceivedPing(const std::optional<std::string>& request_id = std::nullopt);
  // An answer to a check arrived, or the caller knows the path works: writable, receiving,
  // unanswered checks forgotten.
  void ReceivedPingResponse(int rtt_ms, const std::string& request_id,
                            const std::optional<uint32_t>& nomination = std::nullopt);

  int rtt() const { return rtt_; }
  int64_t last_received() const;
  int64_t last_data_received() const { return last_data_received_; }
  int64_t last_ping_received() const { return last_ping_received_; }
  int64_t last_ping_response_received() const { return last_ping_response_received_; }
  int64_t last_ping_sent() const { return last_ping_sent_; }
  // Last successful send of anything: data or checks.
  int64_t last_sent() const { return last_sent_; }
  int64_t last_send_data() const { return last_send_data_; }
  int64_t created_time() const { return created_ms_; }
  size_t pending_requests() const { return requests_.size(); }
  const ConnectionStats& stats() const { return stats_; }

  // Asks the port to destroy the connection (from a task); nothing once the port is gone.
  void Destroy();
  // Ends the connection's checks and raises SignalDestroyed, once. The port calls it.
  void Shutdown();
  bool shut_down() const { return shut_down_; }

  // A packet that arrived on the connection's path.
  void OnReadPacket(const char* data, size_t size, int64_t packet_time_us);
  // The path may send again after a refused send.
  void OnReadyToSend();
  // What became of a datagram this connection sent, tagged `packet_id`, that its Send could
  // not tell: refused when the socket's batch was flushed (`error`), or the first to go out
  // after such a refusal (0).
  void OnSendResult(int64_t packet_id, int error);

  rtc::WeakPtr<Connection> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

  std::string ToString() const { return ToStringInternal(false); }
  std::string ToSensitiveString() const { return ToStringInternal(true); }

  sigslot::signal1<Connection*, sigslot::single_threaded> SignalStateChange;
  // (connection, data, size, packet time in microseconds)
  sigslot::signal4<Connection*, const char*, size_t, int64_t, sigslot::single_threaded> SignalReadPacket;
  sigslot::signal1<Connection*, sigslot::single_threaded> SignalReadyToSend;
  // (connection, packet id, error): see OnSendResult.
  sigslot::signal3<Connection*, int64_t, int, sigslot::single_threaded> SignalSendResult;
  sigslot::signal1<Connection*, sigslot::single_threaded> SignalDestroyed;
  // A check of this connection was given up, or answered (after the virtual handlers below).
  sigslot::signal1<Connection*, sigslot::single_threaded> SignalRequestTimeout;
  sigslot::signal1<Connection*, sigslot::single_threaded> SignalRequestResponse;

 protected:
  Connection(rtc::WeakPtr<Port> port, size_t index, const Candidate& remote_candidate);

  // Checks and their answers leave through here; the default sends through the port.
  virtual int SendStunPacket(const void* data, size_t size);
  // A check was answered (after the state update) or given up.
  virtual void OnConnectionRequestResponse(const ConnectionRequest& request, const StunMessage& response);
  virtual void OnConnectionRequestTimeout(const ConnectionRequest& request);

  void set_local_candidate_address(const rtc::SocketAddress& address) { local_candidate_.set_address(address); }
  void CountSent(size_t size, bool sent);

  rtc::WeakPtr<Port> port_;
  ConnectionStats stats_;

 private:
  void OnMessage(rtc::Message* msg) override;
  void HandleStunPacket(const char* data, size_t size);
  void HandleBindingRequest(const StunMessage& request);
  void HandleBindingResponse(const StunMessage& response);
  void SendRequest(const ConnectionRequest& request);
  void ScheduleRequestTimer(const std::string& transaction_id, int64_t run_at_ms);
  // The password of the remote side: the candidate's, or the port's own when the candidate
  // carries none (both ends share one).
  const std::string& RemotePassword() const;
  void UpdateReceiving(int64_t now);
  std::string ToStringInternal(bool sensitive) const;

  const uint32_t id_;
  Candidate local_candidate_;
  const Candidate remote_candidate_;
  rtc::Thread* const thread_;
  WriteState write_state_ = STATE_WRITE_INIT;
  bool receiving_ = false;
  bool connected_ = true;
  bool shut_down_ = false;
  int receiving_timeout_ = WEAK_CONNECTION_RECEIVE_TIMEOUT;
  int rtt_ = 0;
  int64_t created_ms_;
  int64_t last_data_received_ = 0;
  int64_t last_ping_received_ = 0;
  int64_t last_ping_response_received_ = 0;
  int64_t last_ping_sent_ = 0;
  int64_t last_sent_ = 0;
  int64_t last_send_data_ = 0;
  // Send time of the oldest check not answered since the last answer; 0 for none.
  int64_t first_unanswered_ping_ms_ = 0;
  std::vector<ConnectionRequest> requests_;
  rtc::WeakPtrFactory<Connection> weak_factory_{this};
};

// A connection over its port's own (datagram) socket: it sends through the port and gets
// its packets from the port's demultiplexing by remote address.
class ProxyConnection : public Connection {
 public:
  ProxyConnection(rtc::WeakPtr<Port> port, size_t index, const Candidate& remote_candidate);

  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override;
  int GetError() override { return error_; }
  int GetSocketFd() const override;

 private:
  int error_ = 0;
};

}  // namespace cricket

#endif  // PLATFORM_P2P_CONNECTION_H_
