#ifndef NET_WEBSOCKET_WS_PORT_H_
#define NET_WEBSOCKET_WS_PORT_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "api/task_queue/pending_task_safety_flag.h"
#include "p2p/connection.h"
#include "p2p/port.h"

namespace brevanto {

class AsyncWebSocket;
class WebSocketFactory;

// The port of the WebSocket transport on one network: it turns a server's "https" candidates
// into WSConnections, announces one "active" local candidate on the discard port, and keeps a
// process-wide table of failed connection attempts per (network, server IP): an address that
// failed 11 times on a network is not tried there again until ResetFailedAttempts. The
// factory is the transport's WebSocketFactory. Incoming WebSocket connections are not
// supported: the port never listens.
//
// Lives on its network thread, like every connection it owns; the table is used only there.
class WSPort : public cricket::Port {
 public:
  // An address is given up on a network at this many counted failures.
  static constexpr int kMaxFailedAttempts = 11;
  // Failed addresses remembered, oldest forgotten first.
  static constexpr size_t kMaxRememberedAddresses = 10;

  WSPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network, uint16_t min_port,
         uint16_t max_port, const std::string& username_fragment, const std::string& password, bool allow_listen);
  ~WSPort() override;

  // "ssltcp" and "https", exactly.
  bool SupportsProtocol(const std::string& protocol) const override;
  cricket::ProtocolType GetProtocol() const override { return cricket::PROTO_HTTPS; }
  void PrepareAddress() override;
  // The grouping flag is ignored: a connection always takes its remote address over.
  cricket::Connection* CreateConnection(const cricket::Candidate& remote, CandidateOrigin origin,
                                        bool grouped) override;
  // Through the socket of the connection for `addr`; -1 when there is none or it is not
  // connected.
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& addr, const rtc::PacketOptions& options,
             bool payload) override;
  // The port has no socket of its own: -1 and nothing changes.
  int SetOption(rtc::Socket::Option opt, int value) override;
  int GetOption(rtc::Socket::Option opt, int* value) override;
  int GetError() override { return error_; }
  void OnSentPacket(rtc::AsyncPacketSocket* socket, const rtc::SentPacket& sent_packet) override;
  using cricket::Port::OnReadyToSend;
  void OnReadyToSend(rtc::AsyncPacketSocket* socket);

  // Whether `candidate`'s IP may still be tried on this port's network.
  bool isViableCandidate(const cricket::Candidate& candidate) const;
  // Counts one failed attempt for (this network, the candidate's IP).
  void incrementFailedConnections(const cricket::Candidate& candidate);
  // Forgets every counted failure.
  static void ResetFailedAttempts();
  // The table's size and the insertion-order queue's, for tests.
  static size_t FailedAttemptEntries();
  static size_t RememberedAddresses();

  // The factory as the WebSocket factory it is; nullptr for any other.
  WebSocketFactory* websocket_factory() const;

 private:
  using FailedKey = std::pair<std::string, std::string>;

  void TryCreateServerSocket();
  FailedKey KeyFor(const cricket::Candidate& candidate) const;

  static std::map<FailedKey, uint8_t> failedConnectionCounts_;
  static std::deque<std::string> mapInsertionOrder_;

  const bool allow_listen_;
  int error_ = 0;
};

// A connection of a WSPort over an AsyncWebSocket of its own. It creates its socket through the
// port's factory and retries a failed socket (up to 10 times, after 1000 ms five times, then
// 2000 to 6000 ms) while its server address stays viable. A connection whose WebSocket was once
// up and then closes stops sending and is destroyed 5000 ms later; it never reconnects.
// Connectivity checks travel on the connection's own socket.
class WSConnection : public cricket::Connection {
 public:
  static constexpr int kConnectionAttempts = 10;
  static constexpr uint32_t kFirstRetryDelayMs = 1000;

  // Over `socket` (owned from now on) or, when it is null, over a socket of its own.
  WSConnection(rtc::WeakPtr<cricket::Port> port, const cricket::Candidate& remote_candidate, AsyncWebSocket* socket);
  ~WSConnection() override;

  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override;
  int GetError() override { return error_; }
  // The descriptor of the TCP connection to the server, -1 while none is known.
  int GetSocketFd() const override;

  AsyncWebSocket* socket() const { return socket_.get(); }
  bool outgoing() const { return outgoing_; }
  bool pretending_to_be_writable() const { return pretending_to_be_writable_; }
  int remaining_connection_attempts() const { return remaining_connection_attempts_; }
  uint32_t retry_delay() const { return retry_delay_; }

  // Takes one attempt (adding 1000 ms to the delay from the fifth-last on); answers the
  // attempts there were.
  int DecrementRemainingConnectionAttempts();

 protected:
  int SendStunPacket(const void* data, size_t size) override;
  void OnConnectionRequestResponse(const cricket::ConnectionRequest& request,
                                   const cricket::StunMessage& response) override;

 private:
  WSPort* ws_port() const;
  void CreateOutgoingWSSocket();
  void ConnectSocketSignals(AsyncWebSocket* socket);
  // Tries again after the retry delay, or gives the connection up when no attempt is left.
  void RetryOrDestroy(const char* task_name);
  void RetryConnection();
  void OnConnect(rtc::AsyncPacketSocket* socket);
  void OnClose(rtc::AsyncPacketSocket* socket, int error);
  void OnSocketReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                          const rtc::SocketAddress& remote_address, const int64_t& packet_time_us);
  void OnSocketReadyToSend(rtc::AsyncPacketSocket* socket);

  std::unique_ptr<AsyncWebSocket> socket_;
  int error_ = 0;
  const bool outgoing_;
  bool pretending_to_be_writable_ = false;
  const int reconnection_timeout_ = cricket::CONNECTION_WRITE_CONNECT_TIMEOUT;
  int remaining_connection_attempts_ = kConnectionAttempts;
  uint32_t retry_delay_ = kFirstRetryDelayMs;
  // Guards the connection's posted tasks and its close subscription.
  std::shared_ptr<webrtc::PendingTaskSafetyFlag> safety_ = webrtc::PendingTaskSafetyFlag::Create();
};

}  // namespace brevanto

#endif  // NET_WEBSOCKET_WS_PORT_H_
