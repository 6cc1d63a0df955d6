#include "webrtc/brevanto_transport_channel_port_session.h"

#include <sys/socket.h>

#include <utility>

#include "rtc_base/logging.h"
#include "webrtc/brevanto_port.h"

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

}  // namespace brevanto
