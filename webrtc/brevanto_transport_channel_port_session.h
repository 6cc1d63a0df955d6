#ifndef WEBRTC_BREVANTO_TRANSPORT_CHANNEL_PORT_SESSION_H_
#define WEBRTC_BREVANTO_TRANSPORT_CHANNEL_PORT_SESSION_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "rtc_base/sigslot.h"
#include "webrtc/brevanto_network.h"

namespace cricket {
class PortAllocatorSession;
class PortInterface;
}  // namespace cricket

namespace rtc {
class PacketSocketFactory;
class Thread;
}  // namespace rtc

namespace brevanto {

class BrevantoNetworkManager;
class BrevantoPort;
class BrevantoPortAllocator;
class BrevantoPortAllocatorSession;
class WebSocketFactory;

// What the bonding channel needs of a port gathering: ports per network, announced one by
// one, and a call to make ports for networks that lost theirs. The channel talks to this
// interface so that the full port allocator can take its place, and tests can record.
// Lives on the network thread.
class ChannelPortSession : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  ChannelPortSession() = default;
  ~ChannelPortSession() override = default;
  ChannelPortSession(const ChannelPortSession&) = delete;
  ChannelPortSession& operator=(const ChannelPortSession&) = delete;

  virtual void StartGettingPorts() = 0;
  // Makes ports for the networks that have none.
  virtual void AllocatePorts() = 0;
  virtual void EnableIPv6Allocation(bool enable) = 0;

  sigslot::signal2<ChannelPortSession*, std::shared_ptr<BrevantoPort>, sigslot::single_threaded> SignalPortReady;
  sigslot::signal1<ChannelPortSession*, sigslot::single_threaded> SignalCandidatesReady;
  sigslot::signal1<BrevantoPort*, sigslot::single_threaded> SignalPortDeallocating;
};

// The networks a session makes ports on.
using ChannelNetworkSource = std::function<BrevantoNetworkList()>;

// The least gathering, kept for tests: one UDP port per network, bound to the network's best address (IPv6
// networks only once IPv6 allocation is on). A port that goes away is forgotten, so the next
// AllocatePorts makes a new one. Lives on `thread`.
class UdpChannelPortSession : public ChannelPortSession {
 public:
  UdpChannelPortSession(rtc::Thread* thread, rtc::PacketSocketFactory* factory, ChannelNetworkSource networks,
                        std::string ufrag, std::string password);
  ~UdpChannelPortSession() override;

  void StartGettingPorts() override { AllocatePorts(); }
  void AllocatePorts() override;
  void EnableIPv6Allocation(bool enable) override { ipv6_ = enable; }

 private:
  rtc::Thread* const thread_;
  rtc::PacketSocketFactory* const factory_;
  ChannelNetworkSource networks_;
  const std::string ufrag_;
  const std::string password_;
  bool ipv6_ = false;
  // Network guid → its port while the port lives.
  std::map<std::string, std::weak_ptr<BrevantoPort>> ports_;
};

// The channel's gathering through the tunnel's port allocator: one port per usable network of
// `manager`, pinned to its adapter, with TCP and WebSocket siblings (WebSocket only with a
// factory). Ports are announced once they have their first candidate; passes run from the
// thread's queue. None of the pointers is owned. Lives on the network thread.
class AllocatorChannelPortSession : public ChannelPortSession {
 public:
  AllocatorChannelPortSession(BrevantoNetworkManager* manager, rtc::PacketSocketFactory* factory,
                              WebSocketFactory* websocket_factory, const std::string& ufrag,
                              const std::string& password);
  ~AllocatorChannelPortSession() override;

  void StartGettingPorts() override;
  void AllocatePorts() override;
  void EnableIPv6Allocation(bool enable) override;

  BrevantoPortAllocatorSession* session() const { return session_; }

 private:
  void OnPortReady(BrevantoPortAllocatorSession* session, const std::shared_ptr<BrevantoPort>& port);
  void OnAllocationDone(cricket::PortAllocatorSession* session);
  void OnPortDeallocating(cricket::PortInterface* port);

  std::unique_ptr<BrevantoPortAllocator> allocator_;
  std::unique_ptr<cricket::PortAllocatorSession> owned_session_;
  BrevantoPortAllocatorSession* session_ = nullptr;
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_TRANSPORT_CHANNEL_PORT_SESSION_H_
