#ifndef PLATFORM_P2P_PORT_INTERFACE_H_
#define PLATFORM_P2P_PORT_INTERFACE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "p2p/candidate.h"
#include "p2p/ice_role.h"
#include "rtc_base/async_packet_socket.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket.h"

namespace rtc {
class Network;
}  // namespace rtc

namespace cricket {

class Connection;
class StunMessage;
using IceMessage = StunMessage;

// What the transport sees of a port: a local transport on one network that turns remote
// candidates into connections.
class PortInterface {
 public:
  // Where a remote candidate was learned.
  enum CandidateOrigin { ORIGIN_THIS_PORT, ORIGIN_OTHER_PORT, ORIGIN_MESSAGE };

  virtual ~PortInterface() = default;

  virtual const std::string& Type() const = 0;
  virtual const rtc::Network* Network() const = 0;

  virtual void SetIceRole(IceRole role) = 0;
  virtual IceRole GetIceRole() const = 0;

  virtual bool SupportsProtocol(const std::string& protocol) const = 0;
  // Gathers the port's local candidates; each is announced by the port's candidate-ready
  // signal.
  virtual void PrepareAddress() = 0;
  // A new connection to `remote`, owned by the port, or nullptr when refused. With
  // `grouped` set the connection is kept beside any other to the same address; without it
  // it takes that address over (see Port::AddOrReplaceConnection).
  virtual Connection* CreateConnection(const Candidate& remote, CandidateOrigin origin, bool grouped) = 0;
  // As CreateConnection, with a DSCP value for a socket of the connection's own (0: none);
  // ports without such sockets ignore it.
  virtual Connection* CreateConnectionWithDscp(const Candidate& remote, CandidateOrigin origin, bool grouped,
                                               int dscp) {
    (void)dscp;
    return CreateConnection(remote, origin, grouped);
  }
  virtual Connection* GetConnection(const rtc::SocketAddress& remote_addr) = 0;

  virtual int SetOption(rtc::Socket::Option opt, int value) = 0;
  virtual int GetOption(rtc::Socket::Option opt, int* value) = 0;
  virtual int GetError() = 0;
  virtual ProtocolType GetProtocol() const = 0;
  virtual const std::vector<Candidate>& Candidates() const = 0;

  // Sends to a remote address outside a connection's own path (checks, answers); `payload`
  // tells data from checks. Bytes sent or -1 with GetError().
  virtual int SendTo(const void* data, size_t size, const rtc::SocketAddress& addr,
                     const rtc::PacketOptions& options, bool payload) = 0;

  // The descriptor of the port's own socket, -1 when it has none.
  virtual int GetFd() { return -1; }
  // A connection that lost its remote address to a newer one (see
  // Port::AddOrReplaceConnection); the port still owns it.
  virtual void HandleConnectionDestroyed(Connection* connection) { (void)connection; }

  virtual std::string ToString() const = 0;

  // A valid, integrity-checked binding request from an address no connection has: (port,
  // remote address, protocol, the request, the remote user name fragment, port-muxed). A
  // slot that creates a connection for the address gets the request answered by it.
  sigslot::signal6<PortInterface*, const rtc::SocketAddress&, ProtocolType, IceMessage*, const std::string&, bool,
                   sigslot::single_threaded>
      SignalUnknownAddress;
  sigslot::signal1<const rtc::SentPacket&, sigslot::single_threaded> SignalSentPacket;

 protected:
  PortInterface() = default;
};

}  // namespace cricket

#endif  // PLATFORM_P2P_PORT_INTERFACE_H_
