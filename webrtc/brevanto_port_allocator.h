#ifndef WEBRTC_BREVANTO_PORT_ALLOCATOR_H_
#define WEBRTC_BREVANTO_PORT_ALLOCATOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p/port_allocator.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"
#include "webrtc/brevanto_network.h"

namespace rtc {
class BasicPacketSocketFactory;
class Socket;
}  // namespace rtc

namespace cricket {
class Port;
}  // namespace cricket

namespace brevanto {

class BrevantoNetworkManager;
class BrevantoPort;
class WebSocketFactory;

// The tunnel's port allocator: it makes the allocation session that keeps one BrevantoPort
// per usable network of the network manager. Lives on the network thread.
class BrevantoPortAllocator : public cricket::PortAllocator {
 public:
  // None of the three is owned; the packet-socket factory may be null (the session then makes
  // its own).
  BrevantoPortAllocator(BrevantoNetworkManager* network_manager, rtc::PacketSocketFactory* socket_factory,
                        WebSocketFactory* websocket_factory);
  ~BrevantoPortAllocator() override;

  // Networks are chosen by the network manager, not by type masks.
  void SetNetworkIgnoreMask(int) override {}

  BrevantoNetworkManager* network_manager() const { return network_manager_; }
  rtc::PacketSocketFactory* socket_factory() const { return socket_factory_; }
  WebSocketFactory* websocket_factory() const { return websocket_factory_; }

 protected:
  cricket::PortAllocatorSession* CreateSessionInternal(const std::string& content_name, int component,
                                                       const std::string& ice_ufrag,
                                                       const std::string& ice_pwd) override;

 private:
  BrevantoNetworkManager* const network_manager_;
  rtc::PacketSocketFactory* const socket_factory_;
  WebSocketFactory* const websocket_factory_;
};

// One allocation: passes on the network thread deallocate the ports whose network is gone or
// no longer usable and create one port (sockets pinned to the network's interface) for each
// usable network without one, retrying failed creations every second up to five failures.
// Every client TCP socket of the packet-socket factory is pinned to the interface of its
// local address. Driven by messages posted to the network thread; not thread-safe.
class BrevantoPortAllocatorSession : public cricket::PortAllocatorSession, public rtc::MessageHandler {
 public:
  enum : uint32_t { MSG_ALLOCATE = 0, MSG_REMOVE_DESTROYED_PORTS = 1 };
  enum PortState { PORT_STATE_INPROGRESS = 0, PORT_STATE_READY = 1, PORT_STATE_COMPLETE = 2, PORT_STATE_ERROR = 3 };
  struct PortData {
    std::shared_ptr<BrevantoPort> port;
    int state = PORT_STATE_INPROGRESS;
  };

  // Socket buffers of every port, in bytes.
  static constexpr int kReceiveBufferBytes = 4194304;
  static constexpr int kSendBufferBytes = 1048576;
  static constexpr int kTcpNotSentLowWaterBytes = 65536;
  static constexpr int kRetryDelayMs = 1000;
  static constexpr int kMaxPortCreateErrors = 4;

  BrevantoPortAllocatorSession(BrevantoPortAllocator* allocator, const std::string& content_name, int component,
                               const std::string& ice_ufrag, const std::string& ice_pwd);
  ~BrevantoPortAllocatorSession() override;

  void SetCandidateFilter(uint32_t) override {}
  void StartGettingPorts() override;
  void StopGettingPorts() override;
  bool IsGettingPorts() override { return getting_ports_; }
  void ClearGettingPorts() override;
  std::vector<cricket::PortInterface*> ReadyPorts() const override { return {}; }
  std::vector<cricket::Candidate> ReadyCandidates() const override { return {}; }
  bool CandidatesAllocationDone() const override { return false; }
  cricket::PortAllocator* allocator() override { return allocator_; }

  // Asks for a pass (one, however often it is asked before it runs).
  void AllocatePorts();
  void OnNetworksChanged();
  void OnNetworkIgnored(const std::string& name);
  void EnableIPv6Allocation(bool enable) { ipv6_allocation_ = enable; }
  void OnMessage(rtc::Message* msg) override;
  // The packet-socket factory's hook for every client TCP socket before it is bound.
  void OnTcpSocketCreating(rtc::Socket* socket, const rtc::SocketAddress& local_address, bool* bind);

  const std::vector<PortData>& ports() const { return ports_; }
  size_t destroyed_ports() const { return destroyed_ports_.size(); }
  rtc::PacketSocketFactory* socket_factory() const { return socket_factory_; }

  // (port): just before a pass deallocates it.
  sigslot::signal1<cricket::PortInterface*, sigslot::single_threaded> SignalPortDeallocating;
  // (session, port): the port delivered its first candidate.
  sigslot::signal2<BrevantoPortAllocatorSession*, const std::shared_ptr<BrevantoPort>&, sigslot::single_threaded>
      SignalBrevantoPortReady;

 private:
  void PostAllocate(int delay_ms);
  void DoAllocate();
  // The network is one the allocator never gives a port.
  static bool IsShareHost(const BrevantoNetwork& network);
  // The network may carry the tunnel now (not sleeping, ignored or NEVER).
  bool IsWorkingNetwork(const BrevantoNetwork& network) const;
  void CreateBrevantoPort(const BrevantoNetworkPtr& network);
  // Buffers and interface of a new port's UDP socket; false when it cannot be pinned.
  bool SetUpPortSocket(BrevantoPort& port, const BrevantoNetwork& network);
  void AddAllocatedPort(const std::shared_ptr<BrevantoPort>& port, bool prepare);
  PortData* FindPort(const cricket::PortInterface* port);
  void OnCandidateReady(cricket::Port* port, const cricket::Candidate& candidate);
  void OnPortComplete(cricket::Port* port);
  void OnPortError(cricket::Port* port);
  void OnPortDestroyed(cricket::PortInterface* port);
  void RemoveDestroyedPorts();

  BrevantoPortAllocator* const allocator_;
  rtc::Thread* network_thread_ = nullptr;
  std::unique_ptr<rtc::BasicPacketSocketFactory> owned_socket_factory_;
  rtc::PacketSocketFactory* socket_factory_ = nullptr;
  WebSocketFactory* const websocket_factory_;
  // A network's best IP (port 0) to its binding name, for every creation attempt.
  std::map<rtc::SocketAddress, std::string> interface_names_;
  bool getting_ports_ = false;
  bool ipv6_allocation_ = false;
  // An immediate pass is queued.
  bool allocation_pending_ = false;
  std::vector<PortData> ports_;
  std::vector<std::shared_ptr<BrevantoPort>> destroyed_ports_;
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_PORT_ALLOCATOR_H_
