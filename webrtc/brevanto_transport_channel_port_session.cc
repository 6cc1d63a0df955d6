#include "webrtc/brevanto_transport_channel_port_session.h"

#include <sys/socket.h>

#include <utility>

#include "rtc_base/logging.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_port_allocator.h"

namespace brevanto {

UdpChannelPortSession::UdpChannelPortSession(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                             ChannelNetworkSource networks, std::string ufrag, std::string password)
    : thread_(thread),
      factory_(factory),
      networks_(std::move(networks)),
      ufrag_(std::move(ufrag)),
      password_(std::move(password)) {}

UdpChannelPortSession::~UdpChannelPortSession() {
  for (auto& [guid, weak] : ports_) {
    if (std::shared_ptr<BrevantoPort> port = weak.lock()) port->UnsubscribePortDestroyed(this);
  }
}

void UdpChannelPortSession::AllocatePorts() {
  if (!networks_) return;
  for (const BrevantoNetworkPtr& network : networks_()) {
    if (!network) continue;
    const rtc::IPAddress best = network->GetBestIP();
    if (best.family() == AF_INET6 && !ipv6_) continue;
    if (best.family() != AF_INET && best.family() != AF_INET6) continue;
    auto known = ports_.find(network->guid());
    if (known != ports_.end() && !known->second.expired()) continue;
    std::shared_ptr<BrevantoPort> port = BrevantoPort::Create(thread_, factory_, network, 0, 0, ufrag_, password_);
    if (!port) {
      RTC_LOG(LS_WARNING) << "No UDP port for network " << network->guid();
      network->AddPortCreateError();
      continue;
    }
    const std::string guid = network->guid();
    ports_[guid] = port;
    port->SubscribePortDestroyed(this, [this, guid](cricket::PortInterface*) { ports_.erase(guid); });
    port->PrepareAddress();
    SignalPortReady(this, port);
  }
}

AllocatorChannelPortSession::AllocatorChannelPortSession(BrevantoNetworkManager* manager,
                                                         rtc::PacketSocketFactory* factory,
                                                         WebSocketFactory* websocket_factory, const std::string& ufrag,
                                                         const std::string& password)
    : allocator_(std::make_unique<BrevantoPortAllocator>(manager, factory, websocket_factory)),
      owned_session_(allocator_->CreateSession("data", 1, ufrag, password)),
      session_(static_cast<BrevantoPortAllocatorSession*>(owned_session_.get())) {
  session_->SignalBrevantoPortReady.connect(this, &AllocatorChannelPortSession::OnPortReady);
  session_->SignalCandidatesAllocationDone.connect(this, &AllocatorChannelPortSession::OnAllocationDone);
  session_->SignalPortDeallocating.connect(this, &AllocatorChannelPortSession::OnPortDeallocating);
}

AllocatorChannelPortSession::~AllocatorChannelPortSession() {
  // The session deallocates its ports as it goes, before the allocator it points at.
  owned_session_.reset();
  session_ = nullptr;
  allocator_.reset();
}

void AllocatorChannelPortSession::StartGettingPorts() { session_->StartGettingPorts(); }

void AllocatorChannelPortSession::AllocatePorts() { session_->AllocatePorts(); }

void AllocatorChannelPortSession::EnableIPv6Allocation(bool enable) { session_->EnableIPv6Allocation(enable); }

void AllocatorChannelPortSession::OnPortReady(BrevantoPortAllocatorSession*,
                                              const std::shared_ptr<BrevantoPort>& port) {
  SignalPortReady(this, port);
}

void AllocatorChannelPortSession::OnAllocationDone(cricket::PortAllocatorSession*) { SignalCandidatesReady(this); }

void AllocatorChannelPortSession::OnPortDeallocating(cricket::PortInterface* port) {
  // Every port of the allocator's session is one of ours.
  SignalPortDeallocating(static_cast<BrevantoPort*>(port));
}

}  // namespace brevanto
