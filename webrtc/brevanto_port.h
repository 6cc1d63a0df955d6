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

// The UDP port of one network: the factory and registry of the tunnel connections that run
// from that network to the server's candidates. This is its UDP part; the TCP and WebSocket
// siblings, the allocation bookkeeping and the queries come with the port allocator.
//
// Always owned through a shared pointer; its connections hold one too. Lives on its network
// thread.
class BrevantoPort : public cricket::UDPPort, public std::enable_shared_from_this<BrevantoPort> {
 public:
  // Opens the UDP socket on the network's best address within the port range; null when it
  // cannot.
  static std::shared_ptr<BrevantoPort> Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                              BrevantoNetworkPtr network, uint16_t min_port, uint16_t max_port,
                                              const std::string& username, const std::string& password);
  ~BrevantoPort() override;

  uint64_t PortId() const { return port_id_; }
  const BrevantoNetworkPtr& network() const { return network_; }
  bool ignored() const { return ignored_; }
  void set_ignored(bool ignored) { ignored_ = ignored; }
  bool deallocating() const { return deallocating_; }
  bool has_created_connection() const { return has_created_connection_; }
  std::shared_ptr<BrevantoPort> shared_self() { return weak_from_this().lock(); }
  const std::vector<std::shared_ptr<BrevantoConnection>>& connections() const { return connections_; }

  // A connection to a "udp" candidate; empty when refused (deallocating, other family or
  // protocol, no connection id left).
  std::shared_ptr<BrevantoConnection> CreateBrevantoConnection(const cricket::Candidate& candidate,
                                                               CandidateOrigin origin);
  std::shared_ptr<BrevantoConnection> CreateBrevantoConnection(const cricket::Candidate& candidate,
                                                               CandidateOrigin origin,
                                                               const rtc::IPAddress& probe_target,
                                                               const rtc::IPAddress& probe_local);
  // Destroys every connection (each freed from a task once the call chain returned) and tells
  // the port's destroyed subscribers. Once only; a deallocating port makes no connection.
  void Deallocate();
  bool deallocated() const { return deallocating_; }
  void OnBrevantoConnectionDestroyed(BrevantoConnection* connection);

 private:
  BrevantoPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, BrevantoNetworkPtr network, uint16_t min_port,
               uint16_t max_port, const std::string& username, const std::string& password);
  // Keeps `connection` alive until the current call chain returned.
  void ReleaseLater(std::shared_ptr<BrevantoConnection> connection);

  BrevantoNetworkPtr network_;
  uint64_t port_id_ = 0;
  bool deallocating_ = false;
  bool ignored_ = false;
  bool has_created_connection_ = false;
  std::vector<std::shared_ptr<BrevantoConnection>> connections_;
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_PORT_H_
