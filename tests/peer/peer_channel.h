#ifndef TESTS_PEER_PEER_CHANNEL_H_
#define TESTS_PEER_PEER_CHANNEL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "p2p/port_interface.h"
#include "rtc_base/socket_address.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
class BrevantoConnection;
class BrevantoPort;
class BrevantoTcpPort;
}  // namespace brevanto

namespace brevanto_test {

class TestWebSocketServer;

// The confirmation the peer sends back for a received control message, as (code, payload):
// a setting message comes back with its own code and bytes (the peer takes the client's
// value), the DNS server list (31) as 32 with the same text. False for every other code: the
// channel answers 10, 12 and 14 itself (11, 13, 15), and the rest need no answer.
bool PeerConfirmationFor(uint16_t code, const std::vector<uint8_t>& payload, uint8_t* reply_code,
                         std::vector<uint8_t>* reply);

// The test peer's bonding channel: DTLS sessions in the server role, client addresses learnt
// from valid binding checks that reach its listeners. The UDP listener is the channel's one
// port; a TCP listener's accepted sockets become connections of that port as well, made as
// soon as a socket's first valid check arrives: the first socket from a client address makes
// the connection, and later ones from that address join its socket group as parallel
// sockets (the client's connection over one network). A TLS
// WebSocket listener's streams (framed as TCP's) become connections at once; their checks
// are verified by the connection. Runs on the peer's one thread.
class PeerChannel : public brevanto::BrevantoTransportChannel {
 public:
  explicit PeerChannel(std::string token);
  ~PeerChannel() override;

  // Slot of the UDP listener's unknown-address signal (`port` is the listener): the check was
  // made with the token (the port verified it), so the address becomes a candidate and gets a
  // connection at once.
  void OnUnknownAddress(cricket::PortInterface* port, const rtc::SocketAddress& address, cricket::ProtocolType proto,
                        cricket::IceMessage* message, const std::string& remote_username, bool port_muxed);

  // Takes a listening TCP port; its connections belong to `owner` (the UDP listener's port).
  void AttachTcpListener(std::unique_ptr<brevanto::BrevantoTcpPort> listener,
                         std::shared_ptr<brevanto::BrevantoPort> owner);
  // Takes a TLS WebSocket server in bridge mode; each stream it hands over becomes a
  // connection of `owner` over a socket of `kit`, a TCP port that does not listen.
  void AttachWebSocketListener(std::unique_ptr<TestWebSocketServer> server,
                               std::unique_ptr<brevanto::BrevantoTcpPort> kit,
                               std::shared_ptr<brevanto::BrevantoPort> owner);
  // The TCP and WebSocket listeners, handed from one session's channel to the next.
  struct Listeners {
    std::unique_ptr<brevanto::BrevantoTcpPort> tcp;
    std::unique_ptr<TestWebSocketServer> websocket;
    std::unique_ptr<brevanto::BrevantoTcpPort> websocket_kit;
    ~Listeners();
    Listeners();
    Listeners(Listeners&&) noexcept;
    Listeners& operator=(Listeners&&) noexcept;
  };
  // Drops the listeners' connections and hands the listeners back, still listening (streams
  // and sockets that arrive meanwhile wait for the next channel); before the owner goes.
  Listeners ReleaseListeners();
  // The protocol of the listener a connection came in on: "udp", "tcp" or "https".
  std::string ListenerOf(const brevanto::BrevantoConnection* connection) const;

  // ---- What the admin socket changes.
  enum class PacketAction { kDrop, kDelay };
  // The next user packet the peer sends with `flow` and `flow_sequence` is not sent at all
  // (kDrop) or goes `delay_ms` later than its followers (kDelay). Each rule acts once.
  void AddPacketRule(uint16_t flow, uint16_t flow_sequence, PacketAction action, int delay_ms);
  size_t pending_packet_rules() const { return packet_rules_.size(); }
  uint64_t packets_dropped() const { return packets_dropped_; }
  uint64_t packets_delayed() const { return packets_delayed_; }
  // While on, control messages from the client are dropped unread: nothing is applied, so
  // no echo or confirmation goes back. Off, each is handled as the channel does and then
  // confirmed as PeerConfirmationFor says, on the connection it came over.
  void set_withhold_echoes(bool on) { withhold_echoes_ = on; }
  uint64_t control_messages_withheld() const { return control_messages_withheld_; }
  // Sends a control message of `code` over the connection with local id `connection_id`
  // (0: the channel's choice). False when no such connection exists.
  bool InjectControlMessage(uint8_t code, std::vector<uint8_t> payload, uint8_t connection_id);

  int SendPacket(brevanto::Packet* packet) override;
  void OnControlMessage(brevanto::BrevantoConnection* connection, brevanto::Packet* packet) override;

 protected:
  bool PrunesDuplicateConnections() const override { return false; }
  // UDP candidates only: the listeners make their own connections.
  std::shared_ptr<brevanto::BrevantoConnection> CreatePortConnection(brevanto::BrevantoPort* port,
                                                                     const cricket::Candidate& candidate,
                                                                     const rtc::IPAddress& first_ipv4,
                                                                     const rtc::IPAddress& network_ipv4) override;

 private:
  void OnUnknownTcpAddress(cricket::PortInterface* port, const rtc::SocketAddress& address,
                           cricket::ProtocolType proto, cricket::IceMessage* message,
                           const std::string& remote_username, bool port_muxed);
  void OnListenerConnectionDestroyed(brevanto::BrevantoConnection* connection);
  // The live connection of the TCP listener from the client address `ip`, or null.
  brevanto::BrevantoConnection* TcpConnectionFrom(const rtc::IPAddress& ip) const;
  // Adds a connection a listener made to the channel and keeps it until its destruction ran.
  void Adopt(std::shared_ptr<brevanto::BrevantoConnection> connection, const char* listener);
  // Takes the streams the WebSocket server handed over since the last call; again in 20 ms.
  void PollWebSocketStreams();
  // Registers `address` as a candidate of `protocol` and starts the channel on its first one.
  void LearnAddress(const rtc::SocketAddress& address, const std::string& protocol);
  // The client's preferred protocol (its message 28: UDP or TCP) becomes the peer's own, so
  // that with connections of both kinds the peer sends over the ones the client prefers, as
  // the tunnel server does.
  void TakePreferredProtocol(bool udp);

  struct PacketRule {
    PacketAction action;
    int delay_ms;
  };

  const std::string token_;
  // Delayed sends hold a weak reference: they do nothing once the channel is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<std::pair<uint16_t, uint16_t>, PacketRule> packet_rules_;
  uint64_t packets_dropped_ = 0;
  uint64_t packets_delayed_ = 0;
  bool withhold_echoes_ = false;
  uint64_t control_messages_withheld_ = 0;
  std::set<std::pair<std::string, rtc::SocketAddress>> told_;
  std::shared_ptr<brevanto::BrevantoPort> owner_;
  std::unique_ptr<brevanto::BrevantoTcpPort> tcp_listener_;
  std::unique_ptr<TestWebSocketServer> websocket_server_;
  std::unique_ptr<brevanto::BrevantoTcpPort> websocket_kit_;
  uint16_t websocket_streams_ = 0;
  // The connections the TCP and WebSocket listeners made, with their listener; the port does
  // not list them, so they are kept here until their destruction has run.
  struct Adopted {
    std::shared_ptr<brevanto::BrevantoConnection> connection;
    const char* listener;
  };
  std::map<const brevanto::BrevantoConnection*, Adopted> adopted_;
};

}  // namespace brevanto_test

#endif  // TESTS_PEER_PEER_CHANNEL_H_
