#ifndef PLATFORM_P2P_PORT_H_
#define PLATFORM_P2P_PORT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p/port_interface.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/packet_socket_factory.h"
#include "rtc_base/thread.h"
#include "rtc_base/weak_ptr.h"

namespace cricket {

// The common part of every port: identity and ICE credentials, local candidates, the
// connections it owns and how they are found, replaced and destroyed, and the answer to
// checks from unknown addresses. Lives on its network thread; every signal is raised and
// every posted task runs there.
//
// The port owns its connections. A connection is registered by remote address (the map;
// a newer one on the same address takes the entry over and the older one is handed to
// HandleConnectionDestroyed) or, grouped, beside any other. DestroyConnectionInternal
// detaches one, raises its destroyed signal and deletes it, at once or from a task.
class Port : public PortInterface, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  Port(rtc::Thread* thread, const std::string& type, rtc::PacketSocketFactory* factory, const rtc::Network* network,
       uint16_t min_port, uint16_t max_port, const std::string& username_fragment, const std::string& password);
  ~Port() override;

  const std::string& Type() const override { return type_; }
  const rtc::Network* Network() const override { return network_; }
  rtc::Thread* thread() const { return thread_; }
  rtc::PacketSocketFactory* socket_factory() const { return factory_; }
  // The address the port's sockets bind to: the network's best address.
  const rtc::IPAddress& Ip() const { return ip_; }
  uint16_t min_port() const { return min_port_; }
  uint16_t max_port() const { return max_port_; }

  const std::string& username_fragment() const { return ice_username_fragment_; }
  const std::string& password() const { return ice_password_; }
  void SetIceParameters(int component, const std::string& username_fragment, const std::string& password);
  void SetIceRole(IceRole role) override { ice_role_ = role; }
  IceRole GetIceRole() const override { return ice_role_; }
  uint64_t IceTiebreaker() const { return tiebreaker_; }
  void SetIceTiebreaker(uint64_t tiebreaker) { tiebreaker_ = tiebreaker; }

  const std::string& content_name() const { return content_name_; }
  void set_content_name(const std::string& name) { content_name_ = name; }
  int component() const { return component_; }
  void set_component(int component) { component_ = component; }
  uint32_t generation() const { return generation_; }
  void set_generation(uint32_t generation) { generation_ = generation; }
  const std::string& user_agent() const { return user_agent_; }
  const rtc::ProxyInfo& proxy() const { return proxy_; }
  void set_proxy(const std::string& user_agent, const rtc::ProxyInfo& proxy);

  const std::vector<Candidate>& Candidates() const override { return candidates_; }
  Connection* GetConnection(const rtc::SocketAddress& remote_addr) override;
  // Connections registered by remote address, and the grouped ones.
  const std::map<rtc::SocketAddress, Connection*>& connections() const { return connections_; }
  const std::vector<Connection*>& grouped_connections() const { return grouped_connections_; }
  // Every connection the port owns, in creation order.
  const std::vector<Connection*>& owned_connections() const { return owned_; }
  // The owned connection with `id`, or nullptr.
  Connection* GetConnectionById(uint32_t id) const;

  // The candidate's address has the family of the port's address.
  bool IsCompatibleAddress(const rtc::SocketAddress& addr) const;

  // Takes ownership of a new connection and registers it (see the class comment).
  void AddOrReplaceConnection(Connection* connection, bool grouped);
  // Detaches `connection`, raises its destroyed signal once and deletes it: now, or from a
  // task posted to the port's thread when `async` (so that a caller on the connection's
  // stack returns first). Nothing for a connection the port does not own.
  void DestroyConnectionInternal(Connection* connection, bool async);

  // Tells the destroyed subscribers, once however often it is called. Does not delete the
  // port; its owner releases it.
  void Destroy();
  bool destroyed() const { return destroyed_; }
  void SubscribePortDestroyed(const void* tag, std::function<void(PortInterface*)> callback);
  void UnsubscribePortDestroyed(const void* tag);
  // Marks a port whose owner keeps it until it prunes it; the kit itself never prunes.
  void KeepAliveUntilPruned() { keep_alive_until_pruned_ = true; }
  bool keep_alive_until_pruned() const { return keep_alive_until_pruned_; }

  // Every connection of the port may send again.
  void OnReadyToSend();
  // What became of a batched datagram of one of the port's connections (its sender id), as
  // far as its Send could not tell: that connection is told. Refused datagrams of no
  // connection (checks) are only logged.
  void OnSendResult(rtc::AsyncPacketSocket* socket, const rtc::DatagramSendResult& result);
  virtual void OnSentPacket(rtc::AsyncPacketSocket* socket, const rtc::SentPacket& sent_packet);
  void CopyPortInformationToPacketInfo(rtc::PacketInfo* info) const;

  // Parses a STUN binding request from `addr` and checks it against this port's
  // credentials: USERNAME "<our fragment>:<theirs>" and MESSAGE-INTEGRITY keyed with our
  // password. False (and a verbose line) for anything else.
  bool GetValidBindingRequest(const char* data, size_t size, const rtc::SocketAddress& addr,
                              std::unique_ptr<IceMessage>* request, std::string* remote_username) const;

  rtc::WeakPtr<Port> NewWeakPtr() { return weak_factory_.GetWeakPtr(); }

  std::string ToString() const override;

  // (port, candidate): a local candidate was added.
  sigslot::signal2<Port*, const Candidate&, sigslot::single_threaded> SignalCandidateReady;
  sigslot::signal1<Port*, sigslot::single_threaded> SignalPortComplete;
  sigslot::signal1<Port*, sigslot::single_threaded> SignalPortError;

 protected:
  // Adds a local candidate and raises SignalCandidateReady; with `is_final`, then
  // SignalPortComplete.
  void AddAddress(const rtc::SocketAddress& address, const rtc::SocketAddress& base_address,
                  const rtc::SocketAddress& related_address, const std::string& protocol,
                  const std::string& relay_protocol, const std::string& tcptype, const std::string& type,
                  uint32_t type_preference, uint32_t relay_preference, const std::string& url, bool is_final);
  // Handles a packet from an address without connection: a valid binding request raises
  // SignalUnknownAddress and, when a slot created a connection for the address, goes to
  // it; anything else is dropped.
  void OnReadFromUnknownAddress(const char* data, size_t size, const rtc::SocketAddress& addr, ProtocolType proto,
                                int64_t packet_time_us);
  // Subclasses call this first in their destructor, while their sockets still exist.
  void DestroyAllConnections();

 private:
  struct DestroyedSubscription {
    const void* tag;
    std::function<void(PortInterface*)> callback;
  };

  rtc::Thread* const thread_;
  rtc::PacketSocketFactory* const factory_;
  const std::string type_;
  const rtc::Network* const network_;
  const rtc::IPAddress ip_;
  const uint16_t min_port_;
  const uint16_t max_port_;
  std::string content_name_;
  int component_ = ICE_CANDIDATE_COMPONENT_DEFAULT;
  uint32_t generation_ = 0;
  std::string ice_username_fragment_;
  std::string ice_password_;
  IceRole ice_role_ = ICEROLE_UNKNOWN;
  uint64_t tiebreaker_;
  std::string user_agent_;
  rtc::ProxyInfo proxy_;
  std::vector<Candidate> candidates_;
  std::map<rtc::SocketAddress, Connection*> connections_;
  std::vector<Connection*> grouped_connections_;
  std::vector<Connection*> owned_;
  std::vector<DestroyedSubscription> destroyed_subscriptions_;
  bool destroyed_ = false;
  bool keep_alive_until_pruned_ = false;
  rtc::WeakPtrFactory<Port> weak_factory_{this};
};

}  // namespace cricket

#endif  // PLATFORM_P2P_PORT_H_
