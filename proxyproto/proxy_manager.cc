#include "proxyproto/proxy_manager.h"

#include <csignal>
#include <cstring>

#include "base/inner_ip.h"
#include "base/outside_addresses.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "packetfiltering/packetmangling.h"
#include "proxyproto/icmp_proxy.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_addresses.h"
#include "proxyproto/proxy_socket.h"
#include "proxyproto/tcp_proxy.h"
#include "proxyproto/udp_proxy.h"
#include "rtc_base/logging.h"

namespace proxyproto {
namespace {

constexpr uint8_t kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

bool ValidAddress(const std::string& text, int family) {
  rtc::IPAddress address;
  return rtc::IPFromString(text, &address) && address.family() == family;
}

}  // namespace

ProxyManager::ProxyManager()
    : device_name_(DefaultProxyDeviceName()),
      tcp_entry_(TcpProxy::Entry()),
      udp_proxy_(std::make_unique<UdpProxyEntry>()),
      icmp_proxy_(std::make_unique<IcmpProxyEntry>()) {
  Proxy::proxyInitialize();
  TcpProxy::GetSendDelayedTcpAckSignal().connect(this, &ProxyManager::onDelayedTcpSyn);
  TcpProxy::SignalPacketToWrite.connect(this, &ProxyManager::fwdTcpPacketToWrite);
  TcpProxy::SignalReadyToSend.connect(this, &ProxyManager::onTcpReadyToSend);
  TcpProxy::SignalFlowClosed.connect(this, &ProxyManager::onTcpFlowClosed);
  SetPacketEntry(brevanto::ipproto::kUdp, udp_proxy_.get());
  SetPacketEntry(brevanto::ipproto::kIcmp, icmp_proxy_.get());
  UdpProxy::SignalPacketToWrite.connect(this, &ProxyManager::OnProxyPacket);
  IcmpProxy::SignalPacketToWrite.connect(this, &ProxyManager::OnProxyPacket);
}

ProxyManager::~ProxyManager() {
  cleanup();
  device_.reset();
}

void ProxyManager::SetDeviceName(const std::string& name) { device_name_ = name; }

void ProxyManager::SetPacketEntry(uint8_t protocol, PacketFlowEntry* entry) {
  if (protocol == brevanto::ipproto::kUdp) udp_entry_ = entry;
  if (protocol == brevanto::ipproto::kIcmp) icmp_entry_ = entry;
}

ProxyMode ProxyManager::getMode() const {
  std::lock_guard<std::mutex> lock(state_lock_);
  if (full_proxy_ || stealth_proxy_) return PROXY_ALL;
  if (!captive_.empty()) return PROXY_CAPTIVE;
  return active_config_.enabled ? PROXY_SELECTED : PROXY_OFF;
}

bool ProxyManager::isStealthProxy() const {
  std::lock_guard<std::mutex> lock(state_lock_);
  return stealth_proxy_;
}

ProxyConfig ProxyManager::getActiveConfig() const {
  std::lock_guard<std::mutex> lock(state_lock_);
  return active_config_;
}

void ProxyManager::setFullProxy(bool on) {
  const bool was_full = getMode() == PROXY_ALL;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    full_proxy_ = on;
  }
  if ((getMode() == PROXY_ALL) != was_full) applyConfig(getActiveConfig());
}

void ProxyManager::setStealthProxy(bool on) {
  const bool was_full = getMode() == PROXY_ALL;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    RTC_LOG(LS_INFO) << "STEALTH: setStealthProxy enabled=" << (on ? 1 : 0) << " (was " << (stealth_proxy_ ? 1 : 0)
                     << ")";
    stealth_proxy_ = on;
  }
  if ((getMode() == PROXY_ALL) != was_full) applyConfig(getActiveConfig());
}

void ProxyManager::setConfig(const ProxyConfig& config) {
  if (!(config == getActiveConfig())) applyConfig(config);
  const ProxyMode mode = getMode();
  if (mode == PROXY_SELECTED || mode == PROXY_ALL) {
    if (config.mtu < kMinMtu || config.mtu > kMaxMtu) {
      RTC_LOG(LS_WARNING) << "Proxy MTU stays " << CONFIGURED_TUN_MTU << ": " << config.mtu << " is outside "
                          << kMinMtu << ".." << kMaxMtu;
    } else if (config.mtu != CONFIGURED_TUN_MTU) {
      CONFIGURED_TUN_MTU = config.mtu;
      if (device_) device_->SetMtu(config.mtu);
    }
  }
  armIdleSweep(rtc::Thread::Current());
}

void ProxyManager::armIdleSweep(rtc::Thread* thread) {
  if (!thread) return;
  thread->Clear(this, MSG_IDLE_SWEEP);
  if (getMode() != PROXY_OFF) thread->PostDelayed(RTC_FROM_HERE, kIdleSweepMs, this, MSG_IDLE_SWEEP);
}

void ProxyManager::applyConfig(const ProxyConfig& config) {
  // What runs is stopped: also when the mode is already off (full proxy switched off over an
  // off configuration), so that the device never outlives its mode.
  if (device_) {
    device_.reset();
    cleanup();
    RTC_LOG(LS_INFO) << "local proxy stopped";
  }
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    active_config_ = config;
  }
  not_started_logged_ = false;
  if (getMode() != PROXY_OFF) {
    if (!start()) return;
    const ProxyConfig active = getActiveConfig();
    RTC_LOG(LS_INFO) << "local proxy v4 started on " << active.ipv4;
    if (!active.ipv6.empty()) RTC_LOG(LS_INFO) << "local proxy v6 started on " << active.ipv6;
  }
  SignalStateChange();
}

bool ProxyManager::start() {
  const ProxyConfig config = getActiveConfig();
  if (!config.ipv4.empty() && !ValidAddress(config.ipv4, AF_INET)) {
    RTC_LOG(LS_ERROR) << "failed converting tunip4";
    return false;
  }
  if (!config.ipv6.empty() && !ValidAddress(config.ipv6, AF_INET6)) {
    RTC_LOG(LS_ERROR) << "failed converting tunip6";
    return false;
  }
  std::string reason;
  device_ = ProxyDevice::Open(device_name_, !config.ipv6.empty(), this, &reason);
  if (!device_) {
    RTC_LOG(LS_ERROR) << "Not able to add proxy device " << device_name_ << ": " << reason;
    return false;
  }
  // Writes to closed sockets return errors instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  TcpProxy::proxyInitialize();
  if (icmp_entry_) icmp_entry_->configureSockets();
  return true;
}

void ProxyManager::setNetworkList(const brevanto::NetworkDataList& networks, std::vector<std::string>& gone) {
  net::SetNetworkList(networks, gone);
  if (icmp_entry_) icmp_entry_->configureSockets();
}

void ProxyManager::setDefaultInterface(const std::string& guid) { net::SetDefaultNetwork(guid); }

void ProxyManager::setCaptiveInterface(const std::string& guid) {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    captive_ = guid;
  }
  net::SetCaptiveNetwork(guid);
}

std::string ProxyManager::getCurrentCaptiveInterface() const { return net::GetCaptiveNetwork(); }

std::string ProxyManager::getCurrentDefaultInterface() const { return net::GetDefaultNetwork(); }

bool ProxyManager::canProxyV4() const {
  return net::GetBestNetwork(rtc::SocketAddress(brevanto::kFallbackDnsServerV4, 53)).ip.family() == AF_INET;
}

bool ProxyManager::canProxyV6() const {
  return net::GetBestNetwork(rtc::SocketAddress("::1", 53)).ip.family() == AF_INET6;
}

void ProxyManager::SetFlowReadsEnabled(uint64_t flowId, bool enabled) {
  if (tcp_entry_) tcp_entry_->SetFlowReadsEnabled(flowId, enabled);
}

void ProxyManager::FlowClosed(uint64_t flowId) {
  if (tcp_entry_) tcp_entry_->FlowClosed(flowId);
}

int ProxyManager::drop(const char* reason) {
  ++dropped_;
  RTC_LOG(LS_VERBOSE) << "Proxy dropped a tunnel packet: " << reason;
  return DELIVER_TAKEN;
}

int ProxyManager::deliverPacket(brevanto::Packet* packet) {
  if (getMode() == PROXY_OFF) {
    RTC_LOG(LS_ERROR) << "netif input failed";
    return DELIVER_REFUSED;
  }
  const uint8_t* ip = packet->GetPacketPayload();
  const size_t length = packet->GetPayloadLength();
  if (length == 0) return drop("empty packet");
  PacketFlowEntry* entry = nullptr;
  switch (ip[0] >> 4) {
    case 4: {
      const size_t header = size_t{ip[0] & 0x0Fu} * 4;
      if (length < brevanto::kIPv4MinHeaderLength || header < brevanto::kIPv4MinHeaderLength || header > length)
        return drop("truncated IPv4 header");
      const uint8_t* destination = ip + 16;
      const bool zero = (destination[0] | destination[1] | destination[2] | destination[3]) == 0;
      const bool broadcast = (destination[0] & destination[1] & destination[2] & destination[3]) == 0xFF;
      if (zero || broadcast || (destination[0] & 0xF0) == 0xE0) return drop("broadcast or multicast destination");
      if (brevanto::isDatagramFragment(ip, length)) return drop("fragment");
      const uint8_t protocol = ip[9];
      if (protocol == brevanto::ipproto::kTcp) {
        if (length < header + brevanto::kTcpMinHeaderLength) return drop("truncated TCP header");
        if (!started()) return DELIVER_REFUSED;
        return deliverTcp(packet, AF_INET, ip[header + 13]);
      }
      if (protocol == brevanto::ipproto::kUdp) entry = udp_entry_;
      else if (protocol == brevanto::ipproto::kIcmp) entry = icmp_entry_;
      else return drop("protocol without proxy");
      break;
    }
    case 6: {
      if (length < brevanto::kIPv6HeaderLength) return drop("truncated IPv6 header");
      if (brevanto::isDatagramFragment(ip, length)) return drop("fragment");
      const brevanto::IPv6ProtocolResult found = brevanto::searchIPv6Protocol(ip, length);
      if (found.first == brevanto::ipproto::kTcp) {
        // The stack takes TCP straight behind the fixed header only.
        if (ip[6] != brevanto::ipproto::kTcp) return drop("IPv6 extension headers before TCP");
        if (!started()) return DELIVER_REFUSED;
        return deliverTcp(packet, AF_INET6, found.second[13]);
      }
      if (found.first == brevanto::ipproto::kUdp) entry = udp_entry_;
      else if (found.first == brevanto::ipproto::kIcmpv6) entry = icmp_entry_;
      else return drop("no upper-layer header found");
      break;
    }
    default:
      return drop("unknown IP version");
  }
  if (!started()) return DELIVER_REFUSED;
  return entry ? entry->checkIncomingFlowIp(packet) : DELIVER_REFUSED;
}

bool ProxyManager::started() {
  if (device_) return true;
  if (!not_started_logged_) RTC_LOG(LS_ERROR) << "local proxy not started";
  not_started_logged_ = true;
  return false;
}

int ProxyManager::deliverTcp(brevanto::Packet* packet, int family, uint8_t flags) {
  if (!tcp_entry_ || !device_->HasFamily(family)) return DELIVER_REFUSED;
  // A new flow's SYN waits with the TCP proxy until the flow's upstream connection is up.
  if ((flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn && tcp_entry_->cacheTcpSynUntilConnected(packet))
    return DELIVER_TAKEN;
  enterDevice(packet, flags);
  return DELIVER_TAKEN;
}

void ProxyManager::enterDevice(brevanto::Packet* packet, uint8_t flags) {
  switch (device_->DeliverTcp(packet->GetPacketPayload(), packet->GetPayloadLength())) {
    case FlowMapping::In::kMapped:
      return;
    case FlowMapping::In::kInvalid:
      drop("truncated TCP segment");
      return;
    case FlowMapping::In::kPoolEmpty:
      RTC_LOG(LS_WARNING) << "Proxy flow addresses all in use: resetting a new connection";
      break;
    case FlowMapping::In::kNoFlow:
      break;
  }
  // The stack answers a segment it cannot take with a reset, but never a reset.
  if (!(flags & kTcpRst) && brevanto::packetfiltering::PacketToTcpRst(packet))
    SignalPacketToWrite(packet->GetPacketPayload(), packet->GetPayloadLength(), 0, nullptr);
}

void ProxyManager::OnStackPacket(const uint8_t* data, size_t length) { SignalPacketToWrite(data, length, 0, nullptr); }

void ProxyManager::onDelayedTcpSyn(const uint8_t* data, size_t length) {
  if (!device_) return;
  brevanto::Packet* copy = brevanto::PacketManager.GetPacket(length);
  if (!copy) return;
  rtc::scoped_refptr<brevanto::Packet> syn(copy);
  std::memcpy(syn->GetPacketPayload(), data, length);
  syn->SetPayloadLength(length);
  enterDevice(syn.get(), kTcpSyn);
}

bool ProxyManager::OnAccepted(std::unique_ptr<rtc::Socket>& accepted, const rtc::SocketAddress& target,
                              const rtc::SocketAddress& client) {
  return tcp_entry_ && tcp_entry_->linkProxySocketToPcb(accepted, target, client);
}

void ProxyManager::OnMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_IDLE_SWEEP) {
    RTC_LOG(LS_ERROR) << "Unknown message id " << msg->message_id;
    return;
  }
  if (tcp_entry_) tcp_entry_->cleanupIdleSockets();
  if (udp_entry_) udp_entry_->cleanupIdleSockets();
  if (device_) device_->Sweep();
  armIdleSweep(rtc::Thread::Current());
}

void ProxyManager::cleanup() {
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this, MSG_IDLE_SWEEP);
  if (tcp_entry_) tcp_entry_->proxyCleanup();
  if (udp_entry_) udp_entry_->proxyCleanup();
  if (icmp_entry_) icmp_entry_->proxyCleanup();
  Proxy::proxyCleanup();
  net::ResetNetworkStates();
}

}  // namespace proxyproto
