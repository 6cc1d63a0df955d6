#include "tun/tun_manager.h"

#include <sys/socket.h>

#include <cstring>

#include "base/inner_ip.h"
#include "base/outside_addresses.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "foundation/tun_offload.h"
#include "net/base/packet_deque.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/packetmangling.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_address.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "settings/stat_keys.h"
#include "tun/tun_writer.h"

namespace brevanto {
namespace {

using packetfiltering::AppBlocker;
using packetfiltering::PacketVerdict;

const StatKeys statKeys;

proxyproto::ProxyMode CurrentProxyMode(const std::shared_ptr<proxyproto::ProxyController>& proxy) {
  return proxy ? proxy->getMode() : proxyproto::PROXY_OFF;
}

// A packet that already carries tunnel state (a flow id, a flow sequence number, modified
// data) has been classified before.
bool AlreadyHandled(const Packet* packet) {
  return packet->GetFlowId() != 0 || packet->GetFlowSequenceNumber() != 0 || packet->IsPacketDataModified();
}

PacketVerdict Classify(Packet* packet, bool incoming, proxyproto::ProxyMode mode) {
  AppBlocker* blocker = AppBlocker::Instance;
  return blocker ? blocker->ShouldBlockPacket(packet, incoming, mode) : packetfiltering::VERDICT_NONE;
}

}  // namespace

bool TunnelPacketFilter(Packet* packet) {
  if (AlreadyHandled(packet)) return false;
  const PacketVerdict verdict =
      Classify(packet, false, CurrentProxyMode(proxyproto::ProxyController::GetInstance(false)));
  switch (verdict) {
    case packetfiltering::VERDICT_BLOCK_APPLICATION:
    case packetfiltering::VERDICT_LOCAL_PROXY:
    case packetfiltering::VERDICT_END_CONNECTION:
    case packetfiltering::VERDICT_DNS_NAME_ERROR:
    case packetfiltering::VERDICT_DNS_EMPTY_ANSWER:
      return true;
    default:
      return false;
  }
}

TunManager::TunManager() = default;

TunManager::~TunManager() {
  // The engine thread may be gone by now; the handler's own destructor clears whatever is
  // still queued for it on every thread.
  if (tunState.load() != CLOSED) Close(false);
  if (readerThread) readerThread->Stop();
  readerThread.reset();
  rtc::CritScope lock(&writerLock);
  if (writerThread) writerThread->Stop();
  writerThread.reset();
  writer.reset();
}

void TunManager::Initialize(rtc::Thread* engine_thread) {
  rtc::CritScope lock(&queueLock);
  engineThread = engine_thread;
  // The packet flow reads the device on its own thread; "tun-rx" stays idle.
  if (readerThread) readerThread->Stop();
  readerThread = rtc::Thread::CreateWithSocketServer();
  readerThread->SetName("tun-rx", this);
  readerThread->Start();
  {
    rtc::CritScope writer_lock(&writerLock);
    writerThread = rtc::Thread::CreateWithSocketServer();
    writerThread->SetName("tun-tx", this);
    writerThread->Start();
  }
  readQueue.Initialize(engine_thread);
  readQueue.SetEnabled(true);
  UpdateQueueLimit();
  PacketManager.connect(this, &TunManager::CheckPacketsAvailable);
  readQueue.SignalQueueBelowLimit.connect(this, &TunManager::CheckPacketsAvailable);
  if (std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(true)) {
    proxy->SignalPacketToWrite.connect(this, &TunManager::OnProxyPacket);
    proxy->SignalFlowClosed.connect(this, &TunManager::OnProxyFlowClosed);
  }
}

void TunManager::UpdateQueueLimit() {
  rtc::CritScope lock(&queueLock);
  readQueue.SetQueueUpperLimit(static_cast<uint32_t>(PacketManager.GetPoolBytesLimit() / 2));
}

// ---- Addresses and DNS servers

void TunManager::SetIPv4Address(const std::string& address, const std::string& gateway, const std::string& mask) {
  RTC_LOG(LS_INFO) << "IPv4 address set to " << address;
  ipv4Address = address;
  ipv4Gateway = gateway;
  ipv4GatewayIp = rtc::IPAddress();
  rtc::IPFromString(gateway, &ipv4GatewayIp);
  ipv4Mask = mask;
  rtc::IPAddress ip;
  rtc::IPAddress netmask;
  if (!rtc::IPFromString(address, &ip) || !rtc::IPFromString(mask, &netmask)) return;
  const rtc::IPAddress subnet = rtc::TruncateIP(ip, rtc::CountIPMaskBits(netmask));
  if (AppBlocker* blocker = AppBlocker::Instance) blocker->SetTunIPv4Subnet(subnet, netmask);
}

void TunManager::SetIPv6Address(const std::string& address_with_prefix) {
  const size_t slash = address_with_prefix.find('/');
  if (slash == std::string::npos) {
    ipv6Address = address_with_prefix;
    ipv6PrefixLength = 128;
  } else {
    ipv6Address = address_with_prefix.substr(0, slash);
    ipv6PrefixLength = std::atoi(address_with_prefix.c_str() + slash + 1);
  }
  rtc::IPAddress ip;
  if (!rtc::IPFromString(ipv6Address, &ip)) return;
  const rtc::IPAddress subnet = rtc::TruncateIP(ip, ipv6PrefixLength);
  if (AppBlocker* blocker = AppBlocker::Instance) blocker->SetTunIPv6Subnet(subnet, ipv6PrefixLength);
}

void TunManager::SetSystemDnsServers(const std::vector<std::string>& servers) { systemDnsServers = servers; }

std::vector<std::string> TunManager::GetSystemDnsServers() const { return systemDnsServers; }

std::string TunManager::GetFirstDnsServerOfFamily(int family, bool noFallback) const {
  Json::Value configured;
  if (settings* store = settings::Instance()) {
    configured = store->groupMember(brevantosettings::PRIVACY_SETTINGS, brevantosettings::DNS_ADDRESSES);
  }
  auto of_family = [family](const Json::Value& entry) -> std::string {
    rtc::IPAddress ip;
    if (!entry.isString() || !rtc::IPFromString(entry.asString(), &ip) || ip.family() != family) return std::string();
    return ip.ToString();
  };
  std::string result;
  if (configured.isString()) {
    result = of_family(configured);
  } else if (configured.isArray()) {
    for (const Json::Value& entry : configured) {
      result = of_family(entry);
      if (!result.empty()) break;
    }
  }
  if (result.empty() && !noFallback) {
    if (family == AF_INET) result = kFallbackDnsServerV4;
    if (family == AF_INET6) result = kFallbackDnsServerV6;
  }
  return result;
}

std::string TunManager::GetDnsServerV4() const {
  if (CurrentProxyMode(proxyproto::ProxyController::GetInstance(false)) == proxyproto::PROXY_ALL)
    return GetFirstDnsServerOfFamily(AF_INET, false);
  return ipv4Gateway;
}

std::string TunManager::GetDnsServerV6() const {
  if (CurrentProxyMode(proxyproto::ProxyController::GetInstance(false)) == proxyproto::PROXY_ALL)
    return GetFirstDnsServerOfFamily(AF_INET6, false);
  if (ipv6Address.empty() || ipv6Address == kStealthIPv6Address) return std::string();
  return kTunnelIPv6DnsServer;
}

// ---- Packets from the system

void TunManager::BufferReadPacketData(const uint8_t* data, size_t length, bool* readsBlockedOut) {
  const foundation::FlowPacket packet{data, length};
  BufferReadPacketsData(std::span<const foundation::FlowPacket>(&packet, 1), readsBlockedOut);
}

void TunManager::BufferReadPacketsData(std::span<const foundation::FlowPacket> packets, bool* readsBlockedOut) {
  // Packets are made and filled outside the lock, then queued a chunk at a time under it.
  constexpr size_t kChunk = 64;
  Packet* ready[kChunk];
  bool blocked = false;
  size_t next = 0;
  // A piece of a fragmented datagram the pool could not give: the datagram's other pieces go
  // with it. Alone they would only hold the far end's reassembly memory until it times out,
  // and enough of them there make it drop every fragmented datagram.
  const foundation::FlowPacket* lost_datagram = nullptr;
  while (next < packets.size()) {
    // One clock reading stamps the chunk's packets and times their queueing.
    const uint32_t now = LatencyClock32();
    size_t count = 0;
    size_t failed_length = 0;
    bool pool_short = false;
    for (; next < packets.size() && count < kChunk && !pool_short; ++next) {
      const foundation::FlowPacket& in = packets[next];
      if (lost_datagram && isSameDatagram(lost_datagram->data, lost_datagram->length, in.data, in.length)) continue;
      Packet* packet = MakeReadPacket(in.data, in.length, &pool_short);
      if (packet) ready[count++] = packet;
      if (!pool_short) continue;
      failed_length = in.length;
      if (!isDatagramFragment(in.data, in.length)) continue;
      lost_datagram = &in;
      while (count > 0 && isSameDatagram(ready[count - 1]->GetPacketPayload(), ready[count - 1]->GetPayloadLength(),
                                         in.data, in.length)) {
        ready[--count]->Release();
      }
    }
    rtc::CritScope lock(&queueLock);
    // Packets are queued in the order they were read, those before a packet the pool could
    // not give first.
    if (count > 0) blocked = QueueReadPacketsLocked(std::span<Packet*>(ready, count), now);
    if (pool_short) {
      OnNoPacketLocked(failed_length);
      blocked = true;
    }
  }
  if (readsBlockedOut) *readsBlockedOut = blocked;
}

Packet* TunManager::MakeReadPacket(const uint8_t* data, size_t length, bool* poolShort) {
  Packet* packet = PacketManager.GetPacket(length);
  if (!packet) {
    *poolShort = true;
    return nullptr;
  }
  // The reference handed to the caller; the pool gives packets without one.
  packet->AddRef();
  if (packet->GetMaxPayloadLength() < length) {
    RTC_LOG(LS_ERROR) << "Tried to assign " << length << " bytes to a packet with max payload: "
                      << packet->GetMaxPayloadLength() << ", max length: " << packet->GetMaxLength();
    packet->Release();
    return nullptr;
  }
  std::memcpy(packet->GetPacketPayload(), data, length);
  packet->SetPayloadLength(length);
  packet->SetOriginalPayloadLength(length);
  packet->CachePacketDataFields(ipv4GatewayIp);
  if (packet->IsVerbosePacket()) {
    RTC_LOG(LS_INFO) << "VerbosePacket: Read packet from TUN with payload length " << packet->GetPayloadLength()
                     << ", " << packet->GetSourceAddress().ToString() << " -> "
                     << packet->GetDestinationAddress().ToString();
  }
  return packet;
}

bool TunManager::QueueReadPacketsLocked(std::span<Packet*> packets, uint32_t now) {
  bool signal = false;
  MultiFlowCodelQueue::QueueFlags flags;
  for (Packet* packet : packets) {
    packet->SetIngestTime(static_cast<uint16_t>(now));
    const uint32_t length = static_cast<uint32_t>(packet->GetPayloadLength());
    readQueue.EnqueuePacket(packet, flags, now);
    // The queue holds its own reference now.
    packet->Release();
    ++packetsIn;
    bytesIn += length;
    signal = signal || flags.new_queue || flags.priority || flags.queued_packets == 1;
  }
  const bool pool_short = PacketManager.AnyEmpty();
  if (signal || pool_short) SignalTunReadEvent();
  const bool blocked = flags.over_limit || pool_short;
  if (blocked && !readsBlocked.load()) ArmBlockedReadsCheck();
  readsBlocked.store(blocked);
  return blocked;
}

void TunManager::OnNoPacketLocked(size_t length) {
  SignalTunReadEvent();
  RTC_LOG(LS_ERROR) << "Failed to get a packet object for packet of " << length
                    << ", read queue size = " << readQueue.size();
  const bool blocked = ShouldBlockReads();
  if (blocked && !readsBlocked.exchange(blocked)) {
    ArmBlockedReadsCheck();
  } else {
    readsBlocked.store(blocked);
  }
}

// ---- Reads-blocked protocol

bool TunManager::ShouldBlockReads() const { return readQueue.full() || PacketManager.AnyEmpty(); }

void TunManager::ArmBlockedReadsCheck() {
  if (!engineThread) return;
  engineThread->Clear(this, MSG_CHECK_PACKETS_AVAILABLE);
  engineThread->PostDelayed(RTC_FROM_HERE, kBlockedReadsCheckMs, this, MSG_CHECK_PACKETS_AVAILABLE);
}

bool TunManager::RefreshReadsBlocked() {
  rtc::CritScope lock(&queueLock);
  const bool blocked = ShouldBlockReads();
  if (blocked && !readsBlocked.load()) ArmBlockedReadsCheck();
  readsBlocked.store(blocked);
  return blocked;
}

void TunManager::CheckPacketsAvailable() {
  if (!engineThread) return;
  engineThread->Clear(this, MSG_CHECK_PACKETS_AVAILABLE);
  engineThread->Post(RTC_FROM_HERE, this, MSG_CHECK_PACKETS_AVAILABLE);
}

void TunManager::OnPacketsAvailable() {
  {
    rtc::CritScope lock(&queueLock);
    const bool blocked = ShouldBlockReads();
    readsBlocked.store(blocked);
    if (blocked) {
      ArmBlockedReadsCheck();
      return;
    }
  }
  ResumeReads();
}

void TunManager::ResumeReads() {
  if (reader) reader->resumeTunReads();
}

void TunManager::MaybeResumeReads() {
  if (!readsBlocked.load() || ShouldBlockReads()) return;
  readsBlocked.store(false);
  if (engineThread) engineThread->Post(RTC_FROM_HERE, this, MSG_RESUME_TUN_READS);
}

void TunManager::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_CHECK_PACKETS_AVAILABLE:
      OnPacketsAvailable();
      break;
    case MSG_RESUME_TUN_READS:
      ResumeReads();
      break;
    default:
      break;
  }
}

// ---- The packet handler's side

bool TunManager::ReadPackets(PacketDeque& batch, bool& hasMore, uint64_t maxBytes, uint64_t maxPackets,
                             bool filterLocalOnly) {
  if (tunState.load() == CLOSED) {
    RTC_LOG(LS_ERROR) << "tun-common: can't read when closed";
    hasMore = false;
    return false;
  }
  {
    rtc::CritScope lock(&queueLock);
    MaybeResumeReads();
    if (readQueue.empty()) {
      hasMore = false;
      return false;
    }
    static const MultiFlowCodelQueue::PacketFilter kLocalOnly = [](const Packet* packet) {
      return TunnelPacketFilter(const_cast<Packet*>(packet));
    };
    static const MultiFlowCodelQueue::PacketFilter kNone;
    readQueue.DequeuePackets(batch, maxBytes, maxPackets, filterLocalOnly ? kLocalOnly : kNone, LatencyClock32());
    hasMore = readQueue.HasMoreToRead(filterLocalOnly);
    MaybeResumeReads();
  }
  if (batch.empty()) return false;

  // Walk the batch once: every packet is taken from the front and the ones that go through
  // the tunnel are put back at the end, so the batch keeps its order and needs no copy.
  std::shared_ptr<proxyproto::ProxyController> proxy;
  bool proxy_looked_up = false;
  uint64_t refused_flow = 0;
  bool refused = false;
  const size_t count = batch.size();
  for (size_t i = 0; i < count; ++i) {
    rtc::scoped_refptr<Packet> packet = batch.pop_front();
    if (AlreadyHandled(packet.get())) {
      batch.push_back(std::move(packet));
      continue;
    }
    if (refused && packet->GetPacketFlowIdUInt(false) == refused_flow) continue;
    if (!proxy_looked_up) {
      proxy = proxyproto::ProxyController::GetInstance(false);
      proxy_looked_up = true;
    }
    const proxyproto::ProxyMode mode = CurrentProxyMode(proxy);
    const PacketVerdict verdict = Classify(packet.get(), false, mode);
    switch (verdict) {
      case packetfiltering::VERDICT_PRIORITY: {
        if (!packet->GetFlag(Packet::PRIORITY_PACKET)) {
          const uint64_t key = packet->GetPacketFlowIdUInt(false);
          bool user_priority = false;
          std::string reason;
          {
            rtc::CritScope lock(&queueLock);
            readQueue.SetFlowPriority(key, true);
          }
          packet->SetFlag(Packet::PRIORITY_PACKET, true);
          if (AppBlocker* blocker = AppBlocker::Instance) user_priority = blocker->isUserPriority(key, reason);
          SignalNewPriorityFlow(key, user_priority, reason);
        }
        batch.push_back(std::move(packet));
        break;
      }
      case packetfiltering::VERDICT_LOCAL_PROXY: {
        // Without a proxy only this packet has nowhere to go.
        if (!proxy || mode == proxyproto::PROXY_OFF) break;
        if (proxy->deliverPacket(packet.get()) == proxyproto::ProxyController::DELIVER_REFUSED) {
          // The proxy refused the flow: drop it, here and in the read queue, and keep the
          // other flows' packets.
          const uint64_t key = packet->GetPacketFlowIdUInt(false);
          rtc::CritScope lock(&queueLock);
          readQueue.RemoveQueue(key);
          refused = true;
          refused_flow = key;
        }
        break;
      }
      case packetfiltering::VERDICT_DNS_NAME_ERROR:
      case packetfiltering::VERDICT_DNS_EMPTY_ANSWER:
        DeclineDns(packet.get(), verdict == packetfiltering::VERDICT_DNS_NAME_ERROR);
        break;
      case packetfiltering::VERDICT_BLOCK_APPLICATION:
      case packetfiltering::VERDICT_END_CONNECTION:
        EndConnection(packet.get());
        break;
      default:
        batch.push_back(std::move(packet));
        break;
    }
  }
  if (refused) {
    // Packets of the refused flow kept earlier in the walk go too.
    const size_t kept = batch.size();
    for (size_t i = 0; i < kept; ++i) {
      rtc::scoped_refptr<Packet> packet = batch.pop_front();
      if (AlreadyHandled(packet.get()) || packet->GetPacketFlowIdUInt(false) != refused_flow) {
        batch.push_back(std::move(packet));
      }
    }
  }
  return !batch.empty();
}

bool TunManager::WriteLocked(Packet* packet, int* error) {
  rtc::CritScope lock(&writerLock);
  if (!writer) return false;
  ++packetsOut;
  bytesOut += packet->GetPayloadLength();
  writer->WritePacket(packet, error);
  return true;
}

void TunManager::DeclineDns(Packet* packet, bool nameError) {
  if (!packetfiltering::PacketToDnsDecline(packet, nameError)) return;
  rtc::CritScope lock(&queueLock);
  WriteLocked(packet, nullptr);
}

void TunManager::EndConnection(Packet* packet) {
  rtc::scoped_refptr<Packet> reply;
  rtc::CritScope lock(&queueLock);
  if (packetfiltering::GenerateICMPUnreachableForPacket(packet, reply) && reply) WriteLocked(reply.get(), nullptr);
  if (packetfiltering::PacketToTcpRst(packet)) WriteLocked(packet, nullptr);
}

bool TunManager::WritePacket(Packet* packet, int* error) {
  if (!packet) return false;
  const PacketVerdict verdict =
      Classify(packet, true, CurrentProxyMode(proxyproto::ProxyController::GetInstance(false)));
  if (verdict == packetfiltering::VERDICT_BLOCK_APPLICATION || verdict == packetfiltering::VERDICT_END_CONNECTION)
    return false;
  rtc::CritScope lock(&queueLock);
  return WriteLocked(packet, error);
}

void TunManager::ClearReadQueue() {
  rtc::CritScope lock(&queueLock);
  readQueue.ClearQueue();
  packetsIn = packetsOut = bytesIn = bytesOut = 0;
}

void TunManager::UpdateTunnelBandwidthEstimate(uint64_t bitsPerSecond, size_t maxQuantum) {
  rtc::CritScope lock(&queueLock);
  readQueue.UpdateTunnelBandwidthEstimate(bitsPerSecond, static_cast<uint32_t>(maxQuantum));
}

// ---- Local proxy

void TunManager::OnProxyPacket(const uint8_t* data, size_t length, uint64_t flowId, int* error) {
  if (flowId != 0 || tunState.load() != ATTACHED) return;
  {
    // Close deletes the writer under the same lock.
    rtc::CritScope lock(&writerLock);
    if (writer) writer->WriteData(0, data, length, nullptr);
  }
  if (error) *error = 0;
}

void TunManager::OnProxyFlowClosed(uint64_t flowId) {
  if (flowId == 0) return;
  rtc::CritScope lock(&queueLock);
  readQueue.RemoveQueue(flowId);
}

// ---- The writer

void TunManager::CreateTunWriter() {
  rtc::CritScope lock(&writerLock);
  // A writer replaced without a close is stopped on its thread first, after any start task
  // still waiting there.
  if (writer && writerThread) writerThread->BlockingCall([this] { writer->Stop(); });
  writer = CreatePlatformWriter();
}

std::unique_ptr<TunWriter> TunManager::CreatePlatformWriter() { return std::make_unique<IOSTunWriter>(); }

std::unique_ptr<TunReader> TunManager::CreatePlatformReader() { return std::make_unique<IOSTunReader>(this); }

void TunManager::StartTunWriter() {
  RTC_LOG(LS_INFO) << "Starting TunWriter";
  rtc::CritScope lock(&writerLock);
  CreateTunWriter();
  if (!writerThread) return;
  // The task must not take writerLock: StopTunWriter holds it while it waits for "tun-tx".
  // The writer outlives the task, because it is only deleted after a blocking call on
  // "tun-tx" that runs after it.
  TunWriter* started = writer.get();
  writerThread->PostTask([started] { started->Start(); });
}

void TunManager::StopTunWriter() {
  RTC_LOG(LS_INFO) << "Stopping TunWriter";
  rtc::CritScope lock(&writerLock);
  if (!writerThread || !writer) return;
  writerThread->BlockingCall([this] { writer->Stop(); });
  writer.reset();
}

// ---- Statistics

void TunManager::GetStatsJson(Json::Value& stats) const {
  rtc::CritScope lock(&queueLock);
  Json::Value tun(Json::objectValue);
  tun[statKeys.packets_in] = Json::UInt64{packetsIn};
  tun[statKeys.packets_out] = Json::UInt64{packetsOut};
  tun[statKeys.bytes_in] = Json::UInt64{bytesIn};
  tun[statKeys.bytes_out] = Json::UInt64{bytesOut};
  tun[statKeys.buffer_waits] = Json::UInt64{reader ? reader->getBufferFullWaits() : 0};
  tun[statKeys.packet_waits] = Json::UInt64{reader ? reader->getPacketPoolWaits() : 0};
  tun[statKeys.read_queue] = Json::UInt64{readQueue.size()};
  tun[statKeys.dropped_incoming] = Json::UInt64{readQueue.TotalDropped()};
  stats[statKeys.tun] = tun;
}

void TunManager::LogStats() {
  rtc::CritScope lock(&queueLock);
  RTC_LOG(LS_INFO) << "-----Tun Manager Stats-----";
  RTC_LOG(LS_INFO) << "Incoming packets: " << packetsIn << ", Outgoing packets: " << packetsOut
                   << ", Dropped incoming: " << readQueue.TotalDropped();
  RTC_LOG(LS_INFO) << "Incoming bytes: " << bytesIn << ", Outgoing bytes: " << bytesOut;
  if (reader) {
    RTC_LOG(LS_INFO) << "Buffer full waits: " << reader->getBufferFullWaits()
                     << ", Packet pool waits: " << reader->getPacketPoolWaits();
  }
  RTC_LOG(LS_INFO) << "Read Queue Size: " << readQueue.size() << ", Bytes: " << readQueue.Bytes();
  RTC_LOG(LS_INFO) << "Reads blocked: " << readsBlocked.load() << ", Full Queue: " << readQueue.full();
  {
    rtc::CritScope writer_lock(&writerLock);
    if (writer) writer->LogStats();
  }
  RTC_LOG(LS_INFO) << "-------------------";
}

}  // namespace brevanto
