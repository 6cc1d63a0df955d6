#include "webrtc/brevanto_port_allocator.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/socketutil.h"
#include "net/websocket/websocket_factory.h"
#include "networksharing/peer_adapter_guid.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket.h"
#include "webrtc/brevanto_port.h"

namespace brevanto {
namespace {

// Sets a socket buffer beyond the system's ceiling where the process may (the "force"
// option), else as far as the ceiling allows; the latter is said once per process.
void SetSocketBuffer(BrevantoPort& port, int force_name, rtc::Socket::Option plain, int bytes) {
  const int fd = port.GetFd();
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, force_name, &bytes, sizeof(bytes)) == 0) return;
  static bool logged = false;
  if (!logged) {
    logged = true;
    RTC_LOG(LS_INFO) << "Socket buffers set without privilege; the kernel caps them at its limits";
  }
  port.SetOption(plain, bytes);
}

}  // namespace

BrevantoPortAllocator::BrevantoPortAllocator(BrevantoNetworkManager* network_manager,
                                             rtc::PacketSocketFactory* socket_factory,
                                             WebSocketFactory* websocket_factory)
    : network_manager_(network_manager), socket_factory_(socket_factory), websocket_factory_(websocket_factory) {
  Initialize();
}

BrevantoPortAllocator::~BrevantoPortAllocator() = default;

cricket::PortAllocatorSession* BrevantoPortAllocator::CreateSessionInternal(const std::string& content_name,
                                                                            int component,
                                                                            const std::string& ice_ufrag,
                                                                            const std::string& ice_pwd) {
  return new BrevantoPortAllocatorSession(this, content_name, component, ice_ufrag, ice_pwd);
}

BrevantoPortAllocatorSession::BrevantoPortAllocatorSession(BrevantoPortAllocator* allocator,
                                                           const std::string& content_name, int component,
                                                           const std::string& ice_ufrag, const std::string& ice_pwd)
    : cricket::PortAllocatorSession(content_name, component, ice_ufrag, ice_pwd, allocator->flags()),
      allocator_(allocator),
      socket_factory_(allocator->socket_factory()),
      websocket_factory_(allocator->websocket_factory()) {
  BrevantoNetworkManager* manager = allocator_->network_manager();
  manager->SignalNetworksChanged.connect(this, &BrevantoPortAllocatorSession::OnNetworksChanged);
  manager->SignalNetworkIgnored.connect(this, &BrevantoPortAllocatorSession::OnNetworkIgnored);
}

BrevantoPortAllocatorSession::~BrevantoPortAllocatorSession() {
  allocator_->network_manager()->SignalNetworksChanged.disconnect(this);
  allocator_->network_manager()->SignalNetworkIgnored.disconnect(this);
  if (socket_factory_) socket_factory_->SignalTcpSocketCreating.disconnect(this);
  std::vector<PortData> ports = std::move(ports_);
  ports_.clear();
  for (PortData& data : ports) {
    data.port->UnsubscribePortDestroyed(this);
    data.port->Deallocate();
  }
  ports.clear();
  for (auto& port : destroyed_ports_) port->UnsubscribePortDestroyed(this);
  destroyed_ports_.clear();
  if (network_thread_) network_thread_->Clear(this);
}

void BrevantoPortAllocatorSession::StartGettingPorts() {
  network_thread_ = rtc::Thread::Current();
  if (!socket_factory_) {
    owned_socket_factory_ = std::make_unique<rtc::BasicPacketSocketFactory>(network_thread_->socketserver());
    socket_factory_ = owned_socket_factory_.get();
  }
  socket_factory_->SignalTcpSocketCreating.connect(this, &BrevantoPortAllocatorSession::OnTcpSocketCreating);
  getting_ports_ = true;
  PostAllocate(0);
}

void BrevantoPortAllocatorSession::StopGettingPorts() {
  getting_ports_ = false;
  ClearGettingPorts();
}

void BrevantoPortAllocatorSession::ClearGettingPorts() {
  if (network_thread_) network_thread_->Clear(this, MSG_ALLOCATE);
  allocation_pending_ = false;
}

void BrevantoPortAllocatorSession::PostAllocate(int delay_ms) {
  if (delay_ms > 0) {
    network_thread_->PostDelayed(RTC_FROM_HERE, delay_ms, this, MSG_ALLOCATE);
    return;
  }
  if (allocation_pending_) return;
  allocation_pending_ = true;
  network_thread_->Post(RTC_FROM_HERE, this, MSG_ALLOCATE);
}

void BrevantoPortAllocatorSession::AllocatePorts() {
  if (network_thread_) PostAllocate(0);
}

void BrevantoPortAllocatorSession::OnNetworksChanged() {
  if (getting_ports_ && network_thread_) PostAllocate(0);
}

void BrevantoPortAllocatorSession::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_ALLOCATE:
      allocation_pending_ = false;
      DoAllocate();
      break;
    case MSG_REMOVE_DESTROYED_PORTS:
      RemoveDestroyedPorts();
      break;
    default:
      break;
  }
}

bool BrevantoPortAllocatorSession::IsShareHost(const BrevantoNetwork& network) {
  return network.type() == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST ||
         networksharing::isPeerAsHostUnboundProxyOnlyAdapterGuid(network.name());
}

bool BrevantoPortAllocatorSession::IsWorkingNetwork(const BrevantoNetwork& network) const {
  return !network.sleeping && !network.ignored() &&
         allocator_->network_manager()->GetNetworkPriority(network.name(), true) != PRIORITY_NEVER;
}

void BrevantoPortAllocatorSession::DoAllocate() {
  BrevantoNetworkManager* manager = allocator_->network_manager();
  BrevantoNetworkList networks;
  manager->GetNetworks(&networks);
  if (networks.empty()) {
    RTC_LOG(LS_WARNING) << "Machine has no networks; no ports will be allocated";
    SignalCandidatesAllocationDone(this);
    return;
  }
  RTC_LOG(LS_INFO) << "Doing port allocation for " << networks.size() << " networks";

  std::vector<std::shared_ptr<BrevantoPort>> removals;
  for (const PortData& data : ports_) {
    BrevantoPort& port = *data.port;
    if (port.deallocating()) {
      removals.push_back(data.port);
      continue;
    }
    const BrevantoNetwork& own = *port.network();
    const bool matched = std::any_of(networks.begin(), networks.end(), [&](const BrevantoNetworkPtr& network) {
      if (IsShareHost(*network) || !IsWorkingNetwork(*network)) return false;
      return network->name() == own.name() && network->GetBestIP() == own.GetBestIP();
    });
    if (!matched) {
      RTC_LOG(LS_INFO) << "Don't have network for " << port.ToString() << ", removing port";
      removals.push_back(data.port);
    }
  }
  for (const auto& port : removals) {
    if (port->deallocating()) {
      RTC_LOG(LS_INFO) << "Continuing deallocation: " << port->ToString();
    } else {
      RTC_LOG(LS_INFO) << "Port no longer has a network, deallocating: " << port->ToString();
    }
    SignalPortDeallocating(port.get());
    port->Deallocate();
  }

  for (const BrevantoNetworkPtr& network : networks) {
    if (IsShareHost(*network)) continue;
    const rtc::IPAddress best = network->GetBestIP();
    if (best.family() == AF_INET6 && !ipv6_allocation_) {
      RTC_LOG(LS_INFO) << "Skipping " << network->ToString() << ", because IPv6 is not enabled";
      continue;
    }
    if (network->sleeping || network->ignored() || manager->IsIgnoredNetwork(*network)) continue;
    if (best.family() == AF_UNSPEC) continue;
    if (manager->GetNetworkPriority(network->name(), true) == PRIORITY_NEVER ||
        manager->GetNetworkAttemptState(network->name()) == BrevantoNetworkManager::ATTEMPT_PAUSED) {
      continue;
    }
    const bool has_port = std::any_of(ports_.begin(), ports_.end(), [&](const PortData& data) {
      const BrevantoNetwork& own = *data.port->network();
      if (own.name() != network->name()) return false;
      const rtc::IPAddress own_best = own.GetBestIP();
      return own_best == best || data.port->IsConnected() ||
             (!data.port->deallocating() && own_best.family() == best.family());
    });
    if (has_port) continue;
    RTC_LOG(LS_INFO) << "Creating port for " << network->ToString();
    CreateBrevantoPort(network);
  }
  SignalCandidatesAllocationDone(this);
}

void BrevantoPortAllocatorSession::CreateBrevantoPort(const BrevantoNetworkPtr& network) {
  const rtc::IPAddress best = network->GetBestIP();
  RTC_LOG(LS_INFO) << "Creating Brevanto port for network " << network->ToString() << " with IP " << best.ToString();
  std::shared_ptr<BrevantoPort> port =
      BrevantoPort::Create(network_thread_, socket_factory_, websocket_factory_, network, best,
                           static_cast<uint16_t>(allocator_->min_port()), static_cast<uint16_t>(allocator_->max_port()),
                           ice_ufrag(), ice_pwd(), false);
  if (port && !SetUpPortSocket(*port, *network)) port.reset();
  interface_names_[rtc::SocketAddress(best, 0)] = network->binding_name();

  if (port) {
    AddAllocatedPort(port, true);
    network->ResetPortCreateErrors();
    return;
  }
  RTC_LOG(LS_WARNING) << "Failed to create port for network " << network->ToString() << " with best IP "
                      << best.ToString();
  RTC_LOG(LS_INFO) << "Begin IP list, size = " << network->GetIPs().size();
  for (const rtc::InterfaceAddress& address : network->GetIPs()) RTC_LOG(LS_INFO) << address.ToString();
  RTC_LOG(LS_INFO) << "End IP list";
  network->AddPortCreateError();
  const int errors = network->GetPortCreateErrors();
  if (errors <= kMaxPortCreateErrors) {
    RTC_LOG(LS_INFO) << "Trying to allocate ports again in " << kRetryDelayMs;
    PostAllocate(kRetryDelayMs);
  } else {
    RTC_LOG(LS_WARNING) << "Port create errors at " << errors << ", stopping allocation attempt";
  }
}

bool BrevantoPortAllocatorSession::SetUpPortSocket(BrevantoPort& port, const BrevantoNetwork& network) {
  SetSocketBuffer(port, SO_RCVBUFFORCE, rtc::Socket::OPT_RCVBUF, kReceiveBufferBytes);
  SetSocketBuffer(port, SO_SNDBUFFORCE, rtc::Socket::OPT_SNDBUF, kSendBufferBytes);
  // A share client's IPv6 socket would be told to take packets arriving on any interface;
  // Linux delivers them without being told, so there is nothing to set.
  const std::string binding = network.binding_name();
  return BindSocketToNetwork(port.GetFd(), binding.c_str(), network.GetBestIP().family());
}

void BrevantoPortAllocatorSession::AddAllocatedPort(const std::shared_ptr<BrevantoPort>& port, bool prepare) {
  if (!port) return;
  port->set_content_name(content_name());
  port->set_component(component());
  port->set_generation(generation());
  if (allocator_->proxy().type != rtc::PROXY_NONE) port->set_proxy(allocator_->user_agent(), allocator_->proxy());
  ports_.push_back({port, PORT_STATE_INPROGRESS});
  port->SignalCandidateReady.connect(this, &BrevantoPortAllocatorSession::OnCandidateReady);
  port->SignalPortComplete.connect(this, &BrevantoPortAllocatorSession::OnPortComplete);
  port->SubscribePortDestroyed(this, [this](cricket::PortInterface* p) { OnPortDestroyed(p); });
  port->SignalPortError.connect(this, &BrevantoPortAllocatorSession::OnPortError);
  port->KeepAliveUntilPruned();
  if (prepare) port->PrepareAddress();
}

BrevantoPortAllocatorSession::PortData* BrevantoPortAllocatorSession::FindPort(const cricket::PortInterface* port) {
  for (PortData& data : ports_) {
    if (data.port.get() == port) return &data;
  }
  return nullptr;
}

void BrevantoPortAllocatorSession::OnCandidateReady(cricket::Port* port, const cricket::Candidate& candidate) {
  PortData* data = FindPort(port);
  if (!data || data->state == PORT_STATE_COMPLETE || data->state == PORT_STATE_ERROR) return;
  cricket::ProtocolType proto;
  if (cricket::StringToProto(candidate.protocol(), &proto)) {
    SignalCandidatesReady(this, std::vector<cricket::Candidate>{candidate});
  }
  // The slots above may have changed the list.
  data = FindPort(port);
  if (!data || data->state == PORT_STATE_READY) return;
  data->state = PORT_STATE_READY;
  const std::shared_ptr<BrevantoPort> ready = data->port;
  SignalBrevantoPortReady(this, ready);
}

void BrevantoPortAllocatorSession::OnPortComplete(cricket::Port* port) {
  PortData* data = FindPort(port);
  if (data && data->state < PORT_STATE_COMPLETE) data->state = PORT_STATE_COMPLETE;
}

void BrevantoPortAllocatorSession::OnPortError(cricket::Port* port) {
  PortData* data = FindPort(port);
  if (data && data->state < PORT_STATE_COMPLETE) data->state = PORT_STATE_ERROR;
}

void BrevantoPortAllocatorSession::OnPortDestroyed(cricket::PortInterface* port) {
  auto entry = std::find_if(ports_.begin(), ports_.end(), [&](const PortData& d) { return d.port.get() == port; });
  if (entry == ports_.end()) return;
  destroyed_ports_.push_back(entry->port);
  network_thread_->Post(RTC_FROM_HERE, this, MSG_REMOVE_DESTROYED_PORTS);
  ports_.erase(entry);
  RTC_LOG(LS_INFO) << "Removed port from allocator (" << ports_.size() << " remaining)";
}

void BrevantoPortAllocatorSession::RemoveDestroyedPorts() {
  RTC_LOG(LS_INFO) << "Removing destroyed ports";
  for (auto& port : destroyed_ports_) port->UnsubscribePortDestroyed(this);
  destroyed_ports_.clear();
}

void BrevantoPortAllocatorSession::OnNetworkIgnored(const std::string& name) {
  RTC_LOG(LS_INFO) << "OnNetworkIgnored: " << name;
  std::vector<std::shared_ptr<BrevantoPort>> matching;
  for (const PortData& data : ports_) {
    if (data.port->network()->name() == name) matching.push_back(data.port);
  }
  for (auto& port : matching) port->Deallocate();
}

void BrevantoPortAllocatorSession::OnTcpSocketCreating(rtc::Socket* socket, const rtc::SocketAddress& local_address,
                                                       bool* bind) {
  if (!socket) return;
  if (auto entry = interface_names_.find(local_address); entry != interface_names_.end()) {
    socket->Bind(local_address);
    *bind = false;
    BindSocketToNetwork(socket->GetDescriptor(), entry->second.c_str(), local_address.family());
  } else {
    RTC_LOG(LS_INFO) << "Did not find matching interface name for " << local_address.ToSensitiveString();
  }
  if (socket->SetOption(rtc::Socket::OPT_NOTSENT_LOWAT, kTcpNotSentLowWaterBytes) != 0) {
    const int error = socket->GetError();
    RTC_LOG(LS_WARNING) << "Failed to set TCP_NOTSENT_LOWAT on socket " << socket->GetDescriptor() << ", "
                        << std::strerror(error) << " (" << error << ")";
  }
}

}  // namespace brevanto
