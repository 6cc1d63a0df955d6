#ifndef PLATFORM_P2P_UDP_PORT_H_
#define PLATFORM_P2P_UDP_PORT_H_

#include <memory>
#include <string>

#include "p2p/port.h"

namespace cricket {

// A port over one datagram socket bound to its network's address. Its connections
// (ProxyConnection) share the socket; arriving packets go to the connection of their
// source address.
class UDPPort : public Port {
 public:
  // Opens the socket in the port range; nullptr when it cannot. `emit_local_for_anyaddress`
  // is accepted for callers of the usual shape and has no effect here.
  static std::unique_ptr<UDPPort> Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                         const rtc::Network* network, uint16_t min_port, uint16_t max_port,
                                         const std::string& username, const std::string& password,
                                         bool emit_local_for_anyaddress = false);
  ~UDPPort() override;

  bool SupportsProtocol(const std::string& protocol) const override;
  ProtocolType GetProtocol() const override { return PROTO_UDP; }
  // Announces one "local" candidate at the socket's address.
  void PrepareAddress() override;
  Connection* CreateConnection(const Candidate& remote, CandidateOrigin origin, bool grouped) override;
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& addr, const rtc::PacketOptions& options,
             bool payload) override;
  int SetOption(rtc::Socket::Option opt, int value) override;
  int GetOption(rtc::Socket::Option opt, int* value) override;
  int GetError() override { return error_; }
  // The socket's descriptor while it is open, else -1.
  int GetFd() override;

  rtc::AsyncPacketSocket* socket() const { return socket_.get(); }

 protected:
  UDPPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network, uint16_t min_port,
          uint16_t max_port, const std::string& username, const std::string& password);
  bool Init();

 private:
  void OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& addr,
                    const int64_t& packet_time_us);
  void OnReadyToSendEvent(rtc::AsyncPacketSocket* socket);

  std::unique_ptr<rtc::AsyncPacketSocket> socket_;
  int error_ = 0;
};

}  // namespace cricket

#endif  // PLATFORM_P2P_UDP_PORT_H_
