#ifndef WEBRTC_BREVANTO_PORT_H_
#define WEBRTC_BREVANTO_PORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/udp_port.h"
#include "rtc_base/ip_address.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {

class BrevantoConnection;
class BrevantoTcpPort;
class BrevantoWebsocketPort;
class WebSocketFactory;

// The port of one network: a UDP port bound to the network that owns a TCP and a WebSocket
// sibling on the same network. It makes the tunnel connections from this network to the
// server's candidates ("udp" itself, "tcp" and "https" through the siblings), keeps every one
// it made, answers questions about them and keeps the per-network marks the channel reads.
//
// Always owned through a shared pointer (the allocation session's); its connections hold one
// too. Lives on its network thread.
class BrevantoPort : public cricket::UDPPort, public std::enable_shared_from_this<BrevantoPort> {
 public:
  // Opens the UDP socket on the network's best address within the port range and sets
  // don't-fragment on it; null when the socket cannot be opened. Without a WebSocket factory
  // the port has no WebSocket sibling.
  static std::shared_ptr<BrevantoPort> Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                              WebSocketFactory* websocket_factory, BrevantoNetworkPtr network,
                                              const rtc::IPAddress& ip, uint16_t min_port, uint16_t max_port,
                                              const std::string& username, const std::string& password,
                                              bool emit_local_for_anyaddress);
  // The same on the network's best address, without a WebSocket sibling.
  static std::shared_ptr<BrevantoPort> Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                              BrevantoNetworkPtr network, uint16_t min_port, uint16_t max_port,
                                              const std::string& username, const std::string& password);
  ~BrevantoPort() override;

  // The UDP candidate, then the siblings' (each announced through the port's own signals).
  void PrepareAddress() override;
  void SetIceRoles(cricket::IceRole role);

  uint64_t PortId() const { return port_id_; }
  const BrevantoNetworkPtr& network() const { return network_; }
  std::shared_ptr<BrevantoPort> shared_self() { return weak_from_this().lock(); }
  const std::vector<std::shared_ptr<BrevantoConnection>>& connections() const { return connections_; }
  BrevantoTcpPort* tcp_port() const { return tcp_port_.get(); }
  BrevantoWebsocketPort* websocket_port() const { return websocket_port_.get(); }

  // A connection to a "udp", "tcp" or "https" candidate; empty when refused (deallocating,
  // other family or protocol, missing sibling, no connection id left). The probe addresses
  // are what the connection's MTU measurement may use.
  std::shared_ptr<BrevantoConnection> CreateBrevantoConnection(const cricket::Candidate& candidate,
                                                               CandidateOrigin origin);
  std::shared_ptr<BrevantoConnection> CreateBrevantoConnection(const cricket::Candidate& candidate,
                                                               CandidateOrigin origin,
                                                               const rtc::IPAddress& probe_target,
                                                               const rtc::IPAddress& probe_local);
  // Destroys every connection (each freed from a task once the call chain returned) and tells
  // the port's destroyed subscribers. Once only; a deallocating port makes no connection.
  void Deallocate();
  bool deallocating() const { return deallocating_; }
  bool deallocated() const { return deallocating_; }
  void OnBrevantoConnectionDestroyed(BrevantoConnection* connection);

  // ---- Queries; "usable" is the connection's IsUsable.
  bool IsConnected() const;
  size_t NumberOfConnections() const { return connections_.size(); }
  size_t NumberOfConnectionsForProtocol(const std::string& protocol) const;
  size_t NumberOfUsableConnections() const;
  // With `include_checking`, connections re-checking their usability count as well.
  size_t NumberOfUsableConnectionsForProtocol(const std::string& protocol, bool include_checking) const;
  size_t NumberOfBaseUsableConnectionsForProtocol(const std::string& protocol) const;
  std::vector<std::shared_ptr<BrevantoConnection>> GetConnectionsForIp(const rtc::IPAddress& ip,
                                                                       const std::string& protocol) const;
  std::shared_ptr<BrevantoConnection> GetConnectionForRemoteAddress(const rtc::SocketAddress& address,
                                                                    const std::string& protocol) const;
  bool TcpReady() const;
  bool WSReady() const;
  bool viableWebSocketCandidates(const std::vector<cricket::Candidate>& candidates) const;

  // ---- Marks and bookkeeping of the channel.
  bool ignored() const { return ignored_; }
  void set_ignored(bool ignored) { ignored_ = ignored; }
  bool tcp_inactive() const { return tcp_inactive_; }
  bool tcp_proven() const { return tcp_proven_; }
  void reset_tcp_inactive();
  bool has_created_connection() const { return has_created_connection_; }
  int32_t preferred_retry_attempts() const { return preferred_retry_attempts_; }
  int64_t preferred_retry_time() const { return preferred_retry_time_; }
  int64_t preferred_usable_since() const { return preferred_usable_since_; }
  void note_preferred_retry(int64_t now);
  void note_preferred_usable(int64_t now);
  void clear_preferred_usable() { preferred_usable_since_ = 0; }
  void reset_preferred_retry();
  // One step of the failing counter: up while no protocol has a usable (or re-checking)
  // connection, else down by one, never below 0.
  void check_failing();
  bool is_failing() const;
  uint32_t failing_seconds() const { return failing_seconds_; }

  // The id the next port gets; for tests of the wrap-around.
  static void SetNextPortIdForTesting(uint64_t id);

  // (this port)
  sigslot::signal1<BrevantoPort*, sigslot::single_threaded> SignalTcpCandidateReady;
  sigslot::signal1<BrevantoPort*, sigslot::single_threaded> SignalWSCandidateReady;
  // The siblings' unknown-address signals, with this port first.
  sigslot::signal6<cricket::PortInterface*, const rtc::SocketAddress&, cricket::ProtocolType, cricket::IceMessage*,
                   const std::string&, bool, sigslot::single_threaded>
      SignalUnknownTcpAddress;
  sigslot::signal6<cricket::PortInterface*, const rtc::SocketAddress&, cricket::ProtocolType, cricket::IceMessage*,
                   const std::string&, bool, sigslot::single_threaded>
      SignalUnknownWSAddress;

 private:
  BrevantoPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, WebSocketFactory* websocket_factory,
               BrevantoNetworkPtr network, const rtc::IPAddress& ip, uint16_t min_port, uint16_t max_port,
               const std::string& username, const std::string& password);
  // Keeps `connection` alive until the current call chain returned.
  void ReleaseLater(std::shared_ptr<BrevantoConnection> connection);
  void Append(const std::shared_ptr<BrevantoConnection>& connection);
  void OnTcpCandidateReady(cricket::Port* port, const cricket::Candidate& candidate);
  void OnWSCandidateReady(cricket::Port* port, const cricket::Candidate& candidate);
  void OnUnknownTcpAddress(cricket::PortInterface* port, const rtc::SocketAddress& address,
                           cricket::ProtocolType proto, cricket::IceMessage* msg, const std::string& remote_username,
                           bool port_muxed);
  void OnUnknownWSAddress(cricket::PortInterface* port, const rtc::SocketAddress& address,
                          cricket::ProtocolType proto, cricket::IceMessage* msg, const std::string& remote_username,
                          bool port_muxed);
  void OnTcpPortDestroyed(cricket::PortInterface* port);
  void OnWSPortDestroyed(cricket::PortInterface* port);

  BrevantoNetworkPtr network_;
  uint64_t port_id_ = 0;
  std::unique_ptr<BrevantoTcpPort> tcp_port_;
  std::unique_ptr<BrevantoWebsocketPort> websocket_port_;
  bool deallocating_ = false;
  bool ignored_ = false;
  bool tcp_inactive_ = false;
  bool tcp_proven_ = false;
  bool has_created_connection_ = false;
  uint32_t failing_seconds_ = 0;
  int32_t preferred_retry_attempts_ = 0;
  int64_t preferred_retry_time_ = 0;
  int64_t preferred_usable_since_ = 0;
  std::vector<std::shared_ptr<BrevantoConnection>> connections_;
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_PORT_H_
