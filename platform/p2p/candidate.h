#ifndef PLATFORM_P2P_CANDIDATE_H_
#define PLATFORM_P2P_CANDIDATE_H_

#include <cstdint>
#include <string>

#include "p2p/p2p_constants.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/socket_address.h"

namespace cricket {

// Transport protocols of candidates, in the order of the protocol table; PROTO_HTTPS is
// the WebSocket transport.
enum ProtocolType {
  PROTO_UDP = 0,
  PROTO_TCP = 1,
  PROTO_SSLTCP = 2,
  PROTO_TLS = 3,
  PROTO_HTTPS = 4,
  PROTO_LAST = PROTO_HTTPS,
};

// The protocol's name ("udp", ..., "https"); nullptr for a value outside the table.
const char* ProtoToString(ProtocolType proto);
// Exact, case-sensitive lookup of the table's names; false for any other text.
bool StringToProto(const std::string& value, ProtocolType* proto);

// One end of a possible connection: an address with the protocol, type and credentials
// that checks against it use. A value type.
class Candidate {
 public:
  Candidate();
  Candidate(int component, const std::string& protocol, const rtc::SocketAddress& address, uint32_t priority,
            const std::string& username, const std::string& password, const std::string& type, uint32_t generation,
            const std::string& foundation, uint16_t network_id = 0, uint16_t network_cost = 0);
  Candidate(const Candidate&);
  Candidate& operator=(const Candidate&);
  ~Candidate();

  const std::string& id() const { return id_; }
  void set_id(const std::string& id) { id_ = id; }
  int component() const { return component_; }
  void set_component(int component) { component_ = component; }
  const std::string& protocol() const { return protocol_; }
  void set_protocol(const std::string& protocol) { protocol_ = protocol; }
  // For a relayed candidate, the protocol to the relay; empty here.
  const std::string& relay_protocol() const { return relay_protocol_; }
  void set_relay_protocol(const std::string& protocol) { relay_protocol_ = protocol; }
  const rtc::SocketAddress& address() const { return address_; }
  void set_address(const rtc::SocketAddress& address) { address_ = address; }
  uint32_t priority() const { return priority_; }
  void set_priority(uint32_t priority) { priority_ = priority; }
  const std::string& username() const { return username_; }
  void set_username(const std::string& username) { username_ = username; }
  const std::string& password() const { return password_; }
  void set_password(const std::string& password) { password_ = password; }
  const std::string& type() const { return type_; }
  void set_type(const std::string& type) { type_ = type; }
  const std::string& network_name() const { return network_name_; }
  void set_network_name(const std::string& name) { network_name_ = name; }
  rtc::AdapterType network_type() const { return network_type_; }
  void set_network_type(rtc::AdapterType type) { network_type_ = type; }
  uint32_t generation() const { return generation_; }
  void set_generation(uint32_t generation) { generation_ = generation; }
  const std::string& foundation() const { return foundation_; }
  void set_foundation(const std::string& foundation) { foundation_ = foundation; }
  const rtc::SocketAddress& related_address() const { return related_address_; }
  void set_related_address(const rtc::SocketAddress& address) { related_address_ = address; }
  const std::string& tcptype() const { return tcptype_; }
  void set_tcptype(const std::string& tcptype) { tcptype_ = tcptype; }
  const std::string& url() const { return url_; }
  void set_url(const std::string& url) { url_ = url; }
  uint16_t network_id() const { return network_id_; }
  void set_network_id(uint16_t id) { network_id_ = id; }
  uint16_t network_cost() const { return network_cost_; }
  void set_network_cost(uint16_t cost) { network_cost_ = cost; }

  // RFC 8445 priority from a type preference, a local preference and the component.
  static uint32_t ComputePriority(uint32_t type_preference, uint32_t local_preference, int component);

  // Same transport address, protocol and type.
  bool IsEquivalent(const Candidate& other) const;
  bool operator==(const Candidate& other) const;
  bool operator!=(const Candidate& other) const { return !(*this == other); }

  // One line for logs, with or without the address masked; never the password.
  std::string ToString() const { return ToStringInternal(false); }
  std::string ToSensitiveString() const { return ToStringInternal(true); }

 private:
  std::string ToStringInternal(bool sensitive) const;

  std::string id_;
  int component_ = 0;
  std::string protocol_;
  std::string relay_protocol_;
  rtc::SocketAddress address_;
  uint32_t priority_ = 0;
  std::string username_;
  std::string password_;
  std::string type_;
  std::string network_name_;
  rtc::AdapterType network_type_ = rtc::ADAPTER_TYPE_UNKNOWN;
  uint32_t generation_ = 0;
  std::string foundation_;
  rtc::SocketAddress related_address_;
  std::string tcptype_;
  std::string url_;
  uint16_t network_id_ = 0;
  uint16_t network_cost_ = 0;
};

}  // namespace cricket

#endif  // PLATFORM_P2P_CANDIDATE_H_
