#ifndef PLATFORM_P2P_TCP_PORT_H_
#define PLATFORM_P2P_TCP_PORT_H_

#include <list>
#include <memory>
#include <string>
#include <utility>

#include "p2p/connection.h"
#include "p2p/port.h"

namespace cricket {

// A port whose connections each have a stream socket of their own, framed with RFC 4571.
// With `allow_listen` it listens on its network's address, announces a "passive"
// candidate there and keeps accepted sockets until a connection to their remote address
// takes them over (a check from such a socket raises SignalUnknownAddress); without it it
// announces one "active" candidate on the discard port 9 and only connects out.
class TCPPort : public Port {
 public:
  static std::unique_ptr<TCPPort> Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                         const rtc::Network* network, uint16_t min_port, uint16_t max_port,
                                         const std::string& username, const std::string& password,
                                         bool allow_listen);
  TCPPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network, uint16_t min_port,
          uint16_t max_port, const std::string& username, const std::string& password, bool allow_listen);
  ~TCPPort() override;

  bool SupportsProtocol(const std::string& protocol) const override;
  ProtocolType GetProtocol() const override { return PROTO_TCP; }
  void PrepareAddress() override;
  Connection* CreateConnection(const Candidate& remote, CandidateOrigin origin, bool grouped) override;
  // Refuses non-"tcp" candidates, "active" ones (they never accept), candidates learned on
  // another port and other address families; takes over an accepted socket from the
  // address or opens a client socket with `dscp` (0: none).
  Connection* CreateConnectionWithDscp(const Candidate& remote, CandidateOrigin origin, bool grouped,
                                       int dscp) override;
  // Through the connection's socket for `addr`, else an accepted socket from it.
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& addr, const rtc::PacketOptions& options,
             bool payload) override;
  // The port has no socket of its own to set options on: -1 (ENOPROTOOPT).
  int SetOption(rtc::Socket::Option opt, int value) override;
  int GetOption(rtc::Socket::Option opt, int* value) override;
  int GetError() override { return error_; }

  bool listening() const { return listen_socket_ != nullptr; }
  size_t incoming_count() const { return incoming_.size(); }

 private:
  friend class TCPConnection;
  struct Incoming {
    rtc::SocketAddress address;
    rtc::AsyncPacketSocket* socket;
  };

  void OnNewConnection(rtc::AsyncListenSocket* listen_socket, rtc::AsyncPacketSocket* socket);
  void OnIncomingRead(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& addr,
                      const int64_t& packet_time_us);
  void OnIncomingReadyToSend(rtc::AsyncPacketSocket* socket);
  void OnIncomingClosed(rtc::AsyncPacketSocket* socket, int error);
  // Takes an accepted socket from `addr` out of the incoming list; nullptr for none.
  rtc::AsyncPacketSocket* TakeIncoming(const rtc::SocketAddress& addr);

  std::unique_ptr<rtc::AsyncListenSocket> listen_socket_;
  std::list<Incoming> incoming_;
  int error_ = 0;
};

// A connection over a stream socket of its own: an outgoing one connects from the port's
// address and counts as connected from the socket's connect on; one over an accepted
// socket is connected at once. A closed socket leaves the connection not connected; it
// never reconnects.
class TCPConnection : public Connection {
 public:
  // Over `socket` (accepted, owned from now on), or, when it is null, over a new client
  // socket with `dscp`.
  TCPConnection(rtc::WeakPtr<Port> port, const Candidate& remote_candidate, rtc::AsyncPacketSocket* socket,
                int dscp = 0);
  ~TCPConnection() override;

  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override;
  int GetError() override { return error_; }
  int GetSocketFd() const override;
  int SetTosValue(int tos) override;

  rtc::AsyncPacketSocket* socket() const { return socket_.get(); }
  bool outgoing() const { return outgoing_; }

 protected:
  int SendStunPacket(const void* data, size_t size) override;

 private:
  void ConnectSocketSignals();
  void OnConnect(rtc::AsyncPacketSocket* socket);
  void OnClose(rtc::AsyncPacketSocket* socket, int error);
  void OnSocketReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                          const rtc::SocketAddress& addr, const int64_t& packet_time_us);
  void OnSocketReadyToSend(rtc::AsyncPacketSocket* socket);

  std::unique_ptr<rtc::AsyncPacketSocket> socket_;
  const bool outgoing_;
  int error_ = 0;
};

}  // namespace cricket

#endif  // PLATFORM_P2P_TCP_PORT_H_
