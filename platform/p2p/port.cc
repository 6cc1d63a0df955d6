/*
 * Keeps a port's connections, local candidates and ICE credentials, and decides which packets from
 * unknown addresses may reach a connection. A connection sits in owned_ and is also found through
 * connections_, until a newer one takes its address, or through grouped_connections_; teardown
 * takes it out of these lists before Shutdown and delete run. A packet from an unknown address
 * passes GetValidBindingRequest, then SignalUnknownAddress, then goes to the connection now found
 * for that address. Callbacks may destroy connections or the port, so loops run over snapshots and
 * a weak pointer is tested after that signal.
 */
#include "p2p/port.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "p2p/connection.h"
#include "p2p/stun.h"
#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"
#include "rtc_base/network.h"

namespace cricket {

// Without a network the address is a default-constructed one. The random tiebreaker holds until
// SetIceTiebreaker replaces it.
Port::Port(rtc::Thread* thread, const std::string& type, rtc::PacketSocketFactory* factory,
           const rtc::Network* network, uint16_t min_port, uint16_t max_port, const std::string& username_fragment,
           const std::string& password)
    : thread_(thread),
      factory_(factory),
      type_(type),
      network_(network),
      ip_(network ? network->GetBestIP() : rtc::IPAddress()),
      min_port_(min_port),
      max_port_(max_port),
      ice_username_fragment_(username_fragment),
      ice_password_(password),
      tiebreaker_(rtc::CreateRandomId64()) {}

Port::~Port() {
  // If a subclass destructor has already made this call, the lists are empty and nothing is
  // deleted twice.
  DestroyAllConnections();
}

void Port::DestroyAllConnections() {
  // Connections see no port from here on, so none calls back into a half-destroyed one.
  weak_factory_.InvalidateWeakPtrs();
  std::vector<Connection*> owned;
  // The lists are emptied before the first Shutdown, so code that runs from there and looks up or
  // destroys a connection finds none and cannot cause a second delete.
  owned.swap(owned_);
  connections_.clear();
  grouped_connections_.clear();
  for (Connection* connection : owned) {
    connection->Shutdown();
    delete connection;
  }
}

void Port::SetIceParameters(int component, const std::string& username_fragment, const std::string& password) {
  component_ = component;
  ice_username_fragment_ = username_fragment;
  ice_password_ = password;
  // Candidates gathered earlier are rewritten in place without a new SignalCandidateReady; later
  // ones take the new values in AddAddress.
  for (Candidate& c : candidates_) {
    c.set_component(component);
    c.set_username(username_fragment);
    c.set_password(password);
  }
}

void Port::set_proxy(const std::string& user_agent, const rtc::ProxyInfo& proxy) {
  user_agent_ = user_agent;
  proxy_ = proxy;
}

Connection* Port::GetConnection(const rtc::SocketAddress& remote_addr) {
  // The connection in the map wins over grouped ones with the same address; among those, the one
  // added first is returned.
  auto it = connections_.find(remote_addr);
  if (it != connections_.end()) return it->second;
  for (Connection* connection : grouped_connections_)
    if (connection->remote_candidate().address() == remote_addr) return connection;
  return nullptr;
}

bool Port::IsCompatibleAddress(const rtc::SocketAddress& addr) const { return addr.family() == ip_.family(); }

void Port::AddOrReplaceConnection(Connection* connection, bool grouped) {
  owned_.push_back(connection);
  if (grouped) {
    grouped_connections_.push_back(connection);
    return;
  }
  // emplace leaves an existing entry alone, so when nothing was inserted, it->second is still the
  // older connection.
  auto [it, inserted] = connections_.emplace(connection->remote_candidate().address(), connection);
  if (inserted) return;
  Connection* replaced = it->second;
  // The entry must point to the new connection before the old one is handed over:
  // DestroyConnectionInternal erases an entry only if it still holds the connection being
  // destroyed. The old one stays in owned_ until then.
  it->second = connection;
  RTC_LOG(LS_INFO) << ToString() << ": " << connection->ToSensitiveString() << " replaces "
                   << replaced->ToSensitiveString();
  HandleConnectionDestroyed(replaced);
}

void Port::DestroyConnectionInternal(Connection* connection, bool async) {
  auto owned = std::find(owned_.begin(), owned_.end(), connection);
  // owned_ decides whether there is anything to do, so a repeated call, even one made from within
  // Shutdown, ends here.
  if (owned == owned_.end()) return;
  owned_.erase(owned);
  auto mapped = connections_.find(connection->remote_candidate().address());
  // The address may by now belong to a newer connection, whose entry has to stay.
  if (mapped != connections_.end() && mapped->second == connection) connections_.erase(mapped);
  grouped_connections_.erase(std::remove(grouped_connections_.begin(), grouped_connections_.end(), connection),
                             grouped_connections_.end());
  // Shutdown runs after the connection has left the lists, so code it triggers can no longer find
  // it through the port.
  connection->Shutdown();
  if (!async) {
    delete connection;
    return;
  }
  // The task owns the connection, which is therefore freed even if the task is discarded without
  // running.
  std::unique_ptr<Connection> doomed(connection);
  thread_->PostTask([doomed = std::move(doomed)]() mutable { doomed.reset(); });
}

void Port::Destroy() {
  if (destroyed_) return;
  // Set before the callbacks run, so a callback that calls Destroy again returns at once.
  destroyed_ = true;
  RTC_LOG(LS_INFO) << ToString() << ": Port destroyed";
  // A callback may unsubscribe others; run a snapshot and skip removed entries.
  std::vector<DestroyedSubscription> subscriptions = destroyed_subscriptions_;
  // Entries are matched by tag because std::function objects cannot be compared with each other.
  // The port has to outlive this loop, since each round reads destroyed_subscriptions_ again.
  for (DestroyedSubscription& s : subscriptions) {
    const bool subscribed = std::any_of(destroyed_subscriptions_.begin(), destroyed_subscriptions_.end(),
                                        [&s](const DestroyedSubscription& d) { return d.tag == s.tag; });
    if (subscribed) s.callback(this);
  }
}

// A subscription added once Destroy has taken its snapshot is not called, as destroyed_ is never
// reset.
void Port::SubscribePortDestroyed(const void* tag, std::function<void(PortInterface*)> callback) {
  destroyed_subscriptions_.push_back({tag, std::move(callback)});
}

void Port::UnsubscribePortDestroyed(const void* tag) {
  destroyed_subscriptions_.erase(
      std::remove_if(destroyed_subscriptions_.begin(), destroyed_subscriptions_.end(),
                     [tag](const DestroyedSubscription& s) { return s.tag == tag; }),
      destroyed_subscriptions_.end());
}

Connection* Port::GetConnectionById(uint32_t id) const {
  for (Connection* connection : owned_) {
    if (connection->id() == id) return connection;
  }
  return nullptr;
}

void Port::OnSendResult(rtc::AsyncPacketSocket*, const rtc::DatagramSendResult& result) {
  // Results carry an id instead of a pointer, so one that arrives after its connection was
  // destroyed finds nothing and is at most logged. Id 0 stands for no connection.
  Connection* connection = result.sender_id != 0 ? GetConnectionById(result.sender_id) : nullptr;
  if (!connection) {
    if (result.error != 0) RTC_LOG(LS_VERBOSE) << ToString() << ": a datagram was refused: errno " << result.error;
    return;
  }
  connection->OnSendResult(result.packet_id, result.error);
}

void Port::OnReadyToSend() {
  // A slot may destroy connections; walk a snapshot of those still owned.
  const std::vector<Connection*> connections = owned_;
  for (Connection* connection : connections) {
    // The snapshot may hold pointers to deleted connections; they are only compared here and used
    // after owned_ confirms them.
    if (std::find(owned_.begin(), owned_.end(), connection) != owned_.end()) connection->OnReadyToSend();
  }
}

void Port::OnSentPacket(rtc::AsyncPacketSocket*, const rtc::SentPacket& sent_packet) { SignalSentPacket(sent_packet); }

void Port::CopyPortInformationToPacketInfo(rtc::PacketInfo* info) const {
  // The cast relies on both enums listing the protocols in the same order, with the target shifted
  // by one: value 0 becomes 1.
  info->protocol = static_cast<rtc::PacketInfoProtocolType>(static_cast<int>(GetProtocol()) + 1);
  info->network_id = network_ ? network_->id() : 0;
}

void Port::AddAddress(const rtc::SocketAddress& address, const rtc::SocketAddress& base_address,
                      const rtc::SocketAddress& related_address, const std::string& protocol,
                      const std::string& relay_protocol, const std::string& tcptype, const std::string& type,
                      uint32_t type_preference, uint32_t relay_preference, const std::string& url, bool is_final) {
  (void)base_address;
  (void)relay_preference;
  Candidate c(component_, protocol, address, Candidate::ComputePriority(type_preference, 0xFFFF, component_),
              ice_username_fragment_, ice_password_, type, generation_,
              type + "/" + protocol + "/" + ip_.ToString());
  c.set_related_address(related_address);
  c.set_relay_protocol(relay_protocol);
  c.set_tcptype(tcptype);
  c.set_url(url);
  if (network_) {
    c.set_network_name(network_->name());
    c.set_network_type(network_->type());
    c.set_network_id(network_->id());
  }
  // Stored before the signal, so a slot already finds it in Candidates(). The slot is given the
  // local copy, which stays valid if candidates_ grows meanwhile.
  candidates_.push_back(c);
  SignalCandidateReady(this, c);
  if (is_final) SignalPortComplete(this);
}

// The output parameters are written only on success.
bool Port::GetValidBindingRequest(const char* data, size_t size, const rtc::SocketAddress& addr,
                                  std::unique_ptr<IceMessage>* request, std::string* remote_username) const {
  auto message = std::make_unique<IceMessage>();
  if (!IsStunPacket(data, size) || !message->Read(data, size) || message->type() != STUN_BINDING_REQUEST) {
    RTC_LOG(LS_VERBOSE) << ToString() << ": dropped a packet from unknown address " << addr.ToSensitiveString();
    return false;
  }
  std::string username;
  // The colon belongs to the prefix, so a longer fragment with the same start does not match. With
  // our fragment "abcd", "abcd:wxyz" yields "wxyz", while "abcdef:wxyz" and the bare "abcd:" are
  // refused.
  const std::string prefix = ice_username_fragment_ + ":";
  if (!message->GetString(STUN_ATTR_USERNAME, &username) || username.compare(0, prefix.size(), prefix) != 0 ||
      username.size() == prefix.size()) {
    RTC_LOG(LS_VERBOSE) << ToString() << ": dropped a check with an unexpected user name from "
                        << addr.ToSensitiveString();
    return false;
  }
  if (!message->ValidateMessageIntegrity(ice_password_)) {
    RTC_LOG(LS_VERBOSE) << ToString() << ": dropped a check that failed its integrity test from "
                        << addr.ToSensitiveString();
    return false;
  }
  *remote_username = username.substr(prefix.size());
  *request = std::move(message);
  return true;
}

void Port::OnReadFromUnknownAddress(const char* data, size_t size, const rtc::SocketAddress& addr, ProtocolType proto,
                                    int64_t packet_time_us) {
  std::unique_ptr<IceMessage> request;
  std::string remote_username;
  if (!GetValidBindingRequest(data, size, addr, &request, &remote_username)) return;
  // A slot may destroy the port. The weak pointer turns null as soon as DestroyAllConnections
  // runs, and no member may be touched after that.
  rtc::WeakPtr<Port> self = NewWeakPtr();
  // The request stays owned by this function, so slots may use the pointer only during the signal.
  SignalUnknownAddress(this, addr, proto, request.get(), remote_username, false);
  if (!self) return;
  // The connection receives the original bytes, not the parsed request. If no slot created one,
  // the packet ends here.
  if (Connection* connection = GetConnection(addr)) connection->OnReadPacket(data, size, packet_time_us);
}

std::string Port::ToString() const {
  std::ostringstream out;
  // Only the pointer is printed in hex; std::dec keeps component and generation decimal.
  out << "Port[" << std::hex << this << std::dec << ":" << content_name_ << ":" << component_ << ":" << generation_
      << ":" << type_ << ":" << (network_ ? network_->ToString() : std::string("no network")) << "]";
  return out.str();
}

}  // namespace cricket
