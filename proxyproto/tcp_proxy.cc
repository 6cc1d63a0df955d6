#include "proxyproto/tcp_proxy.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/tcpinfo.h"
#include "packetfiltering/packetmangling.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_manager.h"
#include "proxyproto/tcp_proxy_socket.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace proxyproto {
namespace {

// Out of descriptors, a flow is refused with a reset; the warning comes at most this often.
constexpr int64_t kNoDescriptorWarningMs = 10000;

using SocketRef = std::shared_ptr<TcpProxySocket>;

struct Tables {
  rtc::RecursiveCriticalSection tcpSocketsCrit;
  std::list<SocketRef> tcp_sockets_;
  std::unordered_map<uint64_t, std::list<SocketRef>> tcp_sockets_map_;
  // Flow id to socket, so that the tunnel side's flow operations find their socket.
  std::unordered_map<uint64_t, SocketRef> by_flow_;
  std::unordered_map<std::string, std::unique_ptr<brevanto::TCPKernelStatTracker>> tcp_socket_stats_;
  int closer_id = -1;
  int64_t no_descriptor_warned_ms = -kNoDescriptorWarningMs;
  TcpProxy::SocketMaker maker = nullptr;

  Tables() {
    tcp_sockets_map_.max_load_factor(1.0f);
    tcp_socket_stats_.max_load_factor(1.0f);
  }
};

// Lives as long as the process: sockets closed at exit still find it.
Tables& State() {
  static Tables* tables = new Tables();
  return *tables;
}

// The manager's view of the functions of TcpProxy.
class TcpEntry : public TcpFlowEntry {
 public:
  bool cacheTcpSynUntilConnected(brevanto::Packet* syn) override { return TcpProxy::cacheTcpSynUntilConnected(syn); }
  bool linkProxySocketToPcb(std::unique_ptr<rtc::Socket>& accepted, const rtc::SocketAddress& target,
                            const rtc::SocketAddress& client) override {
    return TcpProxy::linkProxySocketToPcb(accepted, target, client);
  }
  void SetFlowReadsEnabled(uint64_t flowId, bool enabled) override { TcpProxy::SetFlowReadsEnabled(flowId, enabled); }
  void FlowClosed(uint64_t flowId) override { TcpProxy::FlowClosed(flowId); }
  void cleanupIdleSockets() override { TcpProxy::cleanupIdleSockets(); }
  void proxyCleanup() override { TcpProxy::proxyCleanup(); }
};

void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    RTC_LOG(LS_WARNING) << "Cannot raise the open-files limit: " << std::strerror(errno);
}

void WarnNoDescriptor() {
  Tables& tables = State();
  const int64_t now = rtc::TimeMillis();
  if (now - tables.no_descriptor_warned_ms < kNoDescriptorWarningMs) return;
  tables.no_descriptor_warned_ms = now;
  RTC_LOG(LS_WARNING) << "No file descriptor left for a proxied TCP flow: new flows are reset";
}

// A copy of `packet` from the pool, whose life the caller's packet does not bound.
rtc::scoped_refptr<brevanto::Packet> CopyPacket(brevanto::Packet* packet) {
  brevanto::Packet* copy = brevanto::PacketManager.GetPacket(packet->GetPayloadLength());
  if (!copy) return nullptr;
  rtc::scoped_refptr<brevanto::Packet> held(copy);
  std::memcpy(held->GetPacketPayload(), packet->GetPacketPayload(), packet->GetPayloadLength());
  held->SetPayloadLength(packet->GetPayloadLength());
  return held;
}

}  // namespace

TcpProxy::FlowSignal& TcpProxy::SignalReadyToSend = *new TcpProxy::FlowSignal();
TcpProxy::FlowSignal& TcpProxy::SignalFlowClosed = *new TcpProxy::FlowSignal();
TcpProxy::PacketSignal& TcpProxy::SignalPacketToWrite = *new TcpProxy::PacketSignal();

TcpProxy::HeldSynSignal& TcpProxy::GetSendDelayedTcpAckSignal() {
  static auto* signal = new HeldSynSignal();
  return *signal;
}

void TcpProxy::SetSocketMakerForTesting(SocketMaker maker) { State().maker = maker; }

TcpFlowEntry* TcpProxy::Entry() {
  static auto* entry = new TcpEntry();
  return entry;
}

void TcpProxy::proxyInitialize() {
  RaiseOpenFilesLimit();
  TcpProxySocket::onConnectCb_ = &TcpProxy::onTcpProxySocketConnected;
  Tables& tables = State();
  if (tables.closer_id >= 0) net::RemoveSocketCloser(tables.closer_id);
  tables.closer_id = net::AddSocketCloser([](const std::string& guid) { closeConnectionsForInterface(guid); });
}

void TcpProxy::proxyCleanup() {
  std::list<SocketRef> sockets;
  {
    Tables& tables = State();
    rtc::CritScope lock(&tables.tcpSocketsCrit);
    tables.tcp_sockets_map_.clear();
    tables.by_flow_.clear();
    sockets.swap(tables.tcp_sockets_);
    tables.tcp_socket_stats_.clear();
  }
  for (const SocketRef& socket : sockets) socket->closeProxy(true);
}

void TcpProxy::onTcpProxySocketConnected(TcpProxySocket*, brevanto::Packet* syn) {
  if (syn) GetSendDelayedTcpAckSignal()(syn->GetPacketPayload(), syn->GetPayloadLength());
}

bool TcpProxy::cacheTcpSynUntilConnected(brevanto::Packet* syn) {
  const rtc::IPAddress server = syn->DstIp();
  const uint16_t clientPort = syn->SourcePort();
  const uint16_t serverPort = syn->DestinationPort();
  rtc::scoped_refptr<brevanto::Packet> held = CopyPacket(syn);
  if (!held) return false;
  if (SocketRef socket = findSocket(server, ProxySocket::createSockKey(clientPort, serverPort))) {
    // Connected: the repeat goes to the stack, whose SYN-ACK may have been lost.
    if (socket->isConnected()) return false;
    socket->setDelayedSyn(held.get());
    return true;
  }
  errno = 0;
  if (SocketRef socket = createProxySocket(server, serverPort, clientPort, syn->GetPacketFlowIdUInt(false))) {
    socket->setDelayedSyn(held.get());
    return true;
  }
  const int error = errno;
  RTC_LOG(LS_ERROR) << "Failed to create new TcpProxySocket for " << clientPort << " to " << server.ToString() << ":"
                    << serverPort;
  if (error == EMFILE || error == ENFILE) WarnNoDescriptor();
  if (brevanto::packetfiltering::PacketToTcpRst(held.get()))
    SignalPacketToWrite(held->GetPacketPayload(), held->GetPayloadLength(), 0, nullptr);
  return true;
}

std::shared_ptr<TcpProxySocket> TcpProxy::createProxySocket(const rtc::IPAddress& address, uint16_t targetPort,
                                                            uint16_t clientPort, uint64_t flowId) {
  const SocketMaker maker = State().maker;
  SocketRef socket = maker ? maker(address, targetPort, clientPort, flowId)
                           : std::make_shared<TcpProxySocket>(address, targetPort, clientPort, flowId);
  if (findSocket(address, socket->getSockKey())) return nullptr;
  if (!socket->connectProxy()) {
    const int error = errno;
    RTC_LOG(LS_ERROR) << "Failed to connect new TcpProxySocket";
    errno = error;
    return nullptr;
  }
  Tables& tables = State();
  rtc::CritScope lock(&tables.tcpSocketsCrit);
  tables.tcp_sockets_.push_back(socket);
  tables.tcp_sockets_map_[socket->getSockKey()].push_back(socket);
  if (flowId != 0) tables.by_flow_[flowId] = socket;
  socket->setOnCloseCallback(&TcpProxy::removeRawSocket);
  if (!rtc::IPIsPrivate(address) && socket->getFds() >= 0) {
    std::unique_ptr<brevanto::TCPKernelStatTracker>& tracker = tables.tcp_socket_stats_[socket->networkGuid()];
    if (!tracker) tracker = std::make_unique<brevanto::TCPKernelStatTracker>();
    tracker->addSocketFd(socket->getFds(), false);
  }
  return socket;
}

bool TcpProxy::linkProxySocketToPcb(std::unique_ptr<rtc::Socket>& accepted, const rtc::SocketAddress& target,
                                   const rtc::SocketAddress& client) {
  SocketRef socket =
      findSocket(target.ipaddr(), ProxySocket::createSockKey(static_cast<uint16_t>(client.port()),
                                                             static_cast<uint16_t>(target.port())));
  if (!socket || socket->isLinked()) return false;
  socket->setApplicationSocket(std::move(accepted));
  return true;
}

std::shared_ptr<TcpProxySocket> TcpProxy::linkConnectedSocket(std::unique_ptr<rtc::Socket> app,
                                                              const rtc::SocketAddress& target, uint16_t clientPort,
                                                              uint64_t flowId) {
  SocketRef socket =
      createProxySocket(target.ipaddr(), static_cast<uint16_t>(target.port()), clientPort, flowId);
  if (socket) socket->setApplicationSocket(std::move(app));
  return socket;
}

std::shared_ptr<TcpProxySocket> TcpProxy::findSocket(const rtc::IPAddress& address, uint64_t key) {
  Tables& tables = State();
  rtc::CritScope lock(&tables.tcpSocketsCrit);
  auto found = tables.tcp_sockets_map_.find(key);
  if (found == tables.tcp_sockets_map_.end()) return nullptr;
  for (const SocketRef& socket : found->second) {
    if (socket && socket->getTargetIp() == address) return socket;
  }
  return nullptr;
}

std::shared_ptr<TcpProxySocket> TcpProxy::findSocket(uint64_t flowId) {
  if (flowId == 0) return nullptr;
  Tables& tables = State();
  rtc::CritScope lock(&tables.tcpSocketsCrit);
  auto found = tables.by_flow_.find(flowId);
  return found == tables.by_flow_.end() ? nullptr : found->second;
}

void TcpProxy::removeSocket(const std::shared_ptr<TcpProxySocket>& socket) {
  if (!socket) return;
  const uint64_t key = socket->getSockKey();
  Tables& tables = State();
  rtc::CritScope lock(&tables.tcpSocketsCrit);
  for (auto it = tables.tcp_sockets_.begin(); it != tables.tcp_sockets_.end(); ++it) {
    if (*it == socket) {
      tables.tcp_sockets_.erase(it);
      break;
    }
  }
  auto listed = tables.tcp_sockets_map_.find(key);
  if (listed != tables.tcp_sockets_map_.end()) {
    listed->second.remove(socket);
    if (listed->second.empty()) tables.tcp_sockets_map_.erase(listed);
  }
  auto flow = tables.by_flow_.find(socket->getFlowId());
  if (flow != tables.by_flow_.end() && flow->second == socket) tables.by_flow_.erase(flow);
  int fd = socket->getFds();
  if (fd == -1) fd = socket->GetClosedFd();
  auto stats = tables.tcp_socket_stats_.find(socket->networkGuid());
  if (fd >= 0 && stats != tables.tcp_socket_stats_.end()) stats->second->removeSocketFd(fd);
}

void TcpProxy::removeRawSocket(ProxySocket* raw) {
  SocketRef socket;
  {
    Tables& tables = State();
    rtc::CritScope lock(&tables.tcpSocketsCrit);
    for (const SocketRef& registered : tables.tcp_sockets_) {
      if (registered.get() == raw) {
        socket = registered;
        break;
      }
    }
  }
  removeSocket(socket);
}

void TcpProxy::cleanupIdleSockets() {
  std::vector<SocketRef> idle;
  size_t open = 0;
  {
    Tables& tables = State();
    rtc::CritScope lock(&tables.tcpSocketsCrit);
    open = tables.tcp_sockets_.size();
    for (const SocketRef& socket : tables.tcp_sockets_) {
      if (!socket || socket->isConnected()) continue;
      if (socket->GetIdle()) {
        idle.push_back(socket);
      } else {
        socket->SetIdle(true);
      }
    }
  }
  for (const SocketRef& socket : idle) {
    RTC_LOG(LS_INFO) << "TCP socket timed out while connecting, closing " << socket->toString();
    socket->closeProxy(true);
    removeSocket(socket);
  }
  if (open != 0)
    RTC_LOG(LS_INFO) << (open - idle.size()) << " open TCP proxy sockets, closed " << idle.size() << " idle sockets";
}

void TcpProxy::closeConnectionsForInterface(const std::string& guid) {
  std::vector<SocketRef> matching;
  {
    Tables& tables = State();
    rtc::CritScope lock(&tables.tcpSocketsCrit);
    for (const SocketRef& socket : tables.tcp_sockets_) {
      if (socket && socket->networkGuid() == guid) matching.push_back(socket);
    }
  }
  for (const SocketRef& socket : matching) {
    RTC_LOG(LS_INFO) << "Closing TCP proxy socket for interface " << guid << ": " << socket->toString();
    socket->closeProxy(true);
    removeSocket(socket);
  }
}

bool TcpProxy::haveConnectionsForInterface(const std::string& guid) {
  Tables& tables = State();
  rtc::CritScope lock(&tables.tcpSocketsCrit);
  for (const SocketRef& socket : tables.tcp_sockets_) {
    if (socket && socket->networkGuid() == guid) return true;
  }
  return false;
}

size_t TcpProxy::socketCount() {
  Tables& tables = State();
  rtc::CritScope lock(&tables.tcpSocketsCrit);
  return tables.tcp_sockets_.size();
}

void TcpProxy::updateSocketStats(const std::string& guid, uint64_t bytes) {
  Tables& tables = State();
  rtc::CritScope lock(&tables.tcpSocketsCrit);
  auto found = tables.tcp_socket_stats_.find(guid);
  if (found != tables.tcp_socket_stats_.end()) found->second->update(bytes, false);
}

float TcpProxy::getAvgLossRatio(const std::string& guid) {
  Tables& tables = State();
  rtc::CritScope lock(&tables.tcpSocketsCrit);
  auto found = tables.tcp_socket_stats_.find(guid);
  return found != tables.tcp_socket_stats_.end() && found->second->valid() ? found->second->getAvgLossRatio() : 0;
}

uint16_t TcpProxy::getAvgRtt(const std::string& guid) {
  Tables& tables = State();
  rtc::CritScope lock(&tables.tcpSocketsCrit);
  auto found = tables.tcp_socket_stats_.find(guid);
  return found != tables.tcp_socket_stats_.end() && found->second->valid() ? found->second->getAvgRtt() : 0;
}

bool TcpProxy::hasSocketStats(const std::string& guid) {
  Tables& tables = State();
  rtc::CritScope lock(&tables.tcpSocketsCrit);
  return tables.tcp_socket_stats_.count(guid) != 0;
}

void TcpProxy::SetFlowReadsEnabled(uint64_t flowId, bool enabled) {
  if (SocketRef socket = findSocket(flowId)) socket->setFlowReadsEnabled(enabled);
}

void TcpProxy::FlowClosed(uint64_t flowId) {
  if (SocketRef socket = findSocket(flowId)) {
    socket->closeProxy(true);
    removeSocket(socket);
  }
}

}  // namespace proxyproto
