/*
 * Maps transport protocols to names and back, and gives the candidate type its construction,
 * priority formula, comparisons and log text. Both lookups read one name table whose positions are
 * the enum's values, so a name turned into a protocol turns back into the same name. Comparison
 * comes in two strengths: equivalence looks at address, protocol and type, equality at every
 * member.
 */
#include "p2p/candidate.h"

#include <sstream>

namespace cricket {
namespace {

// Indexed by ProtocolType.
constexpr const char* kProtocolNames[] = {UDP_PROTOCOL_NAME, TCP_PROTOCOL_NAME, SSLTCP_PROTOCOL_NAME, TLS_PROTOCOL_NAME,
                                          HTTPS_PROTOCOL_NAME};
// Checks the number of names only; their order must be kept in step with the enum by hand.
static_assert(sizeof(kProtocolNames) / sizeof(kProtocolNames[0]) == PROTO_LAST + 1);

}  // namespace

const char* ProtoToString(ProtocolType proto) {
  if (proto < PROTO_UDP || proto > PROTO_LAST) return nullptr;
  return kProtocolNames[proto];
}

// On failure `*proto` keeps its old value.
bool StringToProto(const std::string& value, ProtocolType* proto) {
  for (int i = PROTO_UDP; i <= PROTO_LAST; ++i) {
    if (value == kProtocolNames[i]) {
      *proto = static_cast<ProtocolType>(i);
      return true;
    }
  }
  return false;
}

Candidate::Candidate() = default;

Candidate::Candidate(int component, const std::string& protocol, const rtc::SocketAddress& address,
                     uint32_t priority, const std::string& username, const std::string& password,
                     const std::string& type, uint32_t generation, const std::string& foundation,
                     uint16_t network_id, uint16_t network_cost)
    : component_(component),
      protocol_(protocol),
      address_(address),
      priority_(priority),
      username_(username),
      password_(password),
      type_(type),
      generation_(generation),
      foundation_(foundation),
      network_id_(network_id),
      network_cost_(network_cost) {}

Candidate::Candidate(const Candidate&) = default;
Candidate& Candidate::operator=(const Candidate&) = default;
Candidate::~Candidate() = default;

// Component must be 1 to 256, so that 256 - component fits the low 8 bits. Preferences 126 and
// 65535 with component 1 give 2113929216 + 16776960 + 255 = 2130706431.
uint32_t Candidate::ComputePriority(uint32_t type_preference, uint32_t local_preference, int component) {
  return (type_preference << 24) | ((local_preference & 0xFFFF) << 8) | static_cast<uint32_t>(256 - component);
}

bool Candidate::IsEquivalent(const Candidate& other) const {
  return address_ == other.address_ && protocol_ == other.protocol_ && type_ == other.type_;
}

// Compares member by member, so a new member must be added here too.
bool Candidate::operator==(const Candidate& other) const {
  return id_ == other.id_ && component_ == other.component_ && protocol_ == other.protocol_ &&
         relay_protocol_ == other.relay_protocol_ && address_ == other.address_ && priority_ == other.priority_ &&
         username_ == other.username_ && password_ == other.password_ && type_ == other.type_ &&
         network_name_ == other.network_name_ && network_type_ == other.network_type_ &&
         generation_ == other.generation_ && foundation_ == other.foundation_ &&
         related_address_ == other.related_address_ && tcptype_ == other.tcptype_ && url_ == other.url_ &&
         network_id_ == other.network_id_ && network_cost_ == other.network_cost_;
}

// Only `address_` is masked; another address printed here would need the same switch.
std::string Candidate::ToStringInternal(bool sensitive) const {
  std::ostringstream out;
  out << "Cand[" << foundation_ << ":" << component_ << ":" << protocol_ << ":" << priority_ << ":"
      << (sensitive ? address_.ToSensitiveString() : address_.ToString()) << ":" << type_ << ":" << tcptype_ << ":"
      << network_name_ << ":" << network_id_ << ":" << network_cost_ << ":" << generation_ << "]";
  return out.str();
}

}  // namespace cricket
