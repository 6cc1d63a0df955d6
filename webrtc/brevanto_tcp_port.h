#ifndef WEBRTC_BREVANTO_TCP_PORT_H_
#define WEBRTC_BREVANTO_TCP_PORT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "p2p/tcp_port.h"
#include "rtc_base/ip_address.h"

namespace brevanto {

class BrevantoConnection;
class BrevantoPort;

// The TCP sibling of a network's BrevantoPort: turns "tcp" server candidates into tunnel
// connections owned by that port. It never listens. Lives on the network thread.
class BrevantoTcpPort : public cricket::TCPPort {
 public:
  // `ip` is not used: the socket binds to the network's best address.
  BrevantoTcpPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network,
                  const rtc::IPAddress& ip, uint16_t min_port, uint16_t max_port, const std::string& username,
                  const std::string& password, bool allow_listen);
  ~BrevantoTcpPort() override;

  // Empty when the kit refuses the candidate or no connection id is left.
  std::shared_ptr<BrevantoConnection> CreateBrevantoConnection(std::shared_ptr<BrevantoPort> owner,
                                                               const cricket::Candidate& candidate,
                                                               CandidateOrigin origin);
};

// Wraps a new kit connection of a sibling port into a tunnel connection of `owner`; empty,
// with the kit connection destroyed, when no connection id is left.
std::shared_ptr<BrevantoConnection> WrapSiblingConnection(std::shared_ptr<BrevantoPort> owner, cricket::Port* sibling,
                                                          cricket::Connection* connection,
                                                          const cricket::Candidate& candidate);

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_TCP_PORT_H_
