#ifndef TUN_TUN_MANAGER_H_
#define TUN_TUN_MANAGER_H_

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/base/multi_flow_codel_queue.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "tun/tun_settings.h"

namespace foundation {
struct FlowPacket;
}

namespace brevanto {

class Packet;
class PacketDeque;
class TunReader;
class TunWriter;

// The engine's tunnel device. Packets the platform's packet flow reads reach it through the
// host bridge and wait, per flow, in a CoDel read queue until the packet handler takes them
// with ReadPackets; on the way out each is shown to the packet classifier, whose verdict may
// keep it off the tunnel (local proxy, ended connection, declined DNS query). Packets for the
// user go back to the packet flow through the writer thread "tun-tx". The manager tells the
// platform when to pause reading (read queue full, packet pool short) and resumes reads on
// the engine thread.
//
// Threads: the packet flow's thread (BufferReadPacketData, RefreshReadsBlocked); the engine
// thread "main" (Initialize, addresses, settings, AttachToTun, Close, messages 801 and 802);
// the packet handler's thread (ReadPackets, WritePacket, ClearReadQueue); the local proxy's
// thread (its two slots). Locks, in this order: queueLock, writerLock, the writer's own.
class TunManager : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  enum State : int32_t { CLOSED = 0, ATTACHED = 2 };

  static constexpr uint32_t MSG_CHECK_PACKETS_AVAILABLE = 801;
  static constexpr uint32_t MSG_RESUME_TUN_READS = 802;
  // The blocked-reads check recurs this often while reads stay blocked.
  static constexpr int kBlockedReadsCheckMs = 1000;
  // The address the engine gives the tunnel for the stealth proxy, and the DNS server
  // beside it.
  static constexpr char kStealthIPv6Address[] = "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002";
  static constexpr char kTunnelIPv6DnsServer[] = "fd0c:e2b6:032b:eda4:1234:abcd:6789:0001";
  static constexpr char kDefaultExcludeRange[] = "239.255.255.250/32";

  TunManager();
  ~TunManager() override;
  TunManager(const TunManager&) = delete;
  TunManager& operator=(const TunManager&) = delete;

  // Packets are ready to be read.
  sigslot::signal0<sigslot::multi_threaded_local> SignalTunReadEvent;
  // A flow was first marked priority: flow id, user priority, the rule's reason.
  sigslot::signal3<uint64_t, bool, const std::string&> SignalNewPriorityFlow;

  // 0 closed, 2 open.
  std::atomic<int> tunState{CLOSED};

  void Initialize(rtc::Thread* engine_thread);
  void UpdateQueueLimit();
  State GetState() const { return static_cast<State>(tunState.load()); }

  void SetIPv4Address(const std::string& address, const std::string& gateway, const std::string& mask);
  // An address, optionally followed by "/" and a decimal prefix length.
  void SetIPv6Address(const std::string& address_with_prefix);
  void SetSystemDnsServers(const std::vector<std::string>& servers);
  std::vector<std::string> GetSystemDnsServers() const;
  // The first address of `family` (AF_INET or AF_INET6) in the privacy settings' DNS
  // addresses; without one, and unless `noFallback`, the public resolver of that family.
  std::string GetFirstDnsServerOfFamily(int family, bool noFallback) const;
  std::string GetDnsServerV4() const;
  std::string GetDnsServerV6() const;
  int GetCurrentMtu() const { return currentMtu; }
  // The tunnel server's address, as the engine knows it; only reported to the platform.
  void SetTunnelServerAddress(const std::string& address) { serverAddress = address; }

  void GetStatsJson(Json::Value& stats) const;
  void LogStats();

  // The platform half: settings, open and close. Engine thread.
  // 0: the host owns the device.
  int LocateTun();
  int AttachToTun();
  void Close(bool willReconnect);
  void UpdateTunSettings(bool enable, bool willReconnect);
  void ApplyDNSSettings();
  // Does nothing on this platform: the addresses travel with the settings.
  void ApplyTunIP() {}
  void AdjustMtu(int mtu);
  void ClearCachedTunSettings();
  void UpdateExcludeRanges();
  const TunSettings& GetCachedTunSettings() const { return cachedTunSettings; }

  // The packet handler's side.
  MultiFlowCodelQueue& ReadQueue() { return readQueue; }
  bool ReadPackets(PacketDeque& batch, bool& hasMore, uint64_t maxBytes, uint64_t maxPackets, bool filterLocalOnly);
  bool WritePacket(Packet* packet, int* error);
  void ClearReadQueue();
  void UpdateTunnelBandwidthEstimate(uint64_t bitsPerSecond, size_t maxQuantum);

  // The host bridge's side, on the packet flow's thread.
  void BufferReadPacketData(const uint8_t* data, size_t length, bool* readsBlocked);
  // The same for a whole batch the packet flow read, in order: one clock reading, one turn of
  // queueLock and at most one read event for the batch; `readsBlocked` tells what the last
  // packet left.
  void BufferReadPacketsData(std::span<const foundation::FlowPacket> packets, bool* readsBlocked);
  bool RefreshReadsBlocked();

  // Slots.
  void CheckPacketsAvailable();
  void OnProxyPacket(const uint8_t* data, size_t length, uint64_t flowId, int* error);
  void OnProxyFlowClosed(uint64_t flowId);

  void OnMessage(rtc::Message* msg) override;

 protected:
  // Makes the platform writer and reader; tests put their own in.
  virtual std::unique_ptr<TunWriter> CreatePlatformWriter();
  virtual std::unique_ptr<TunReader> CreatePlatformReader();
  // Hands the settings to the platform.
  virtual void ApplyPlatformSettings(const TunSettings& settings);

 private:
  // A pooled copy of a packet from the system, its fields cached, with one reference that the
  // caller holds; null when there is none (`poolShort`: the pool had no packet, which the
  // caller reports) or it cannot hold the bytes.
  Packet* MakeReadPacket(const uint8_t* data, size_t length, bool* poolShort);
  // Queues packets made by MakeReadPacket, stamped `now`, and takes their references.
  // Under queueLock; true when reads must pause.
  bool QueueReadPacketsLocked(std::span<Packet*> packets, uint32_t now);
  // No packet for a packet from the system of `length` bytes: the handler must drain the
  // queue and reads pause. Under queueLock.
  void OnNoPacketLocked(size_t length);
  bool ShouldBlockReads() const;
  void ArmBlockedReadsCheck();
  void OnPacketsAvailable();
  // Under queueLock.
  void MaybeResumeReads();
  void ResumeReads();
  // Writes one packet through the writer, counting it; false without a writer.
  bool WriteLocked(Packet* packet, int* error);
  void DeclineDns(Packet* packet, bool nameError);
  void EndConnection(Packet* packet);

  void CreateTunWriter();
  void StartTunWriter();
  void StopTunWriter();

  std::unique_ptr<TunReader> reader;
  std::unique_ptr<rtc::Thread> readerThread;
  MultiFlowCodelQueue readQueue;
  // Guards the read queue calls, the four counters, every decision on readsBlocked and the
  // statistics.
  mutable rtc::RecursiveCriticalSection queueLock;
  std::unique_ptr<TunWriter> writer;  // guarded by writerLock
  std::unique_ptr<rtc::Thread> writerThread;
  // Guards writer and writerThread: their creation, start, stop and every write through them.
  mutable rtc::RecursiveCriticalSection writerLock;
  rtc::Thread* engineThread = nullptr;
  int currentMtu = 1280;
  // Guarded by queueLock.
  uint64_t packetsIn = 0;
  uint64_t packetsOut = 0;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  std::atomic<bool> readsBlocked{false};

  // Engine thread (the gateway is read on the packet flow's thread once set).
  std::string ipv4Address = "10.202.0.2";
  std::string ipv4Gateway = "10.202.0.1";
  rtc::IPAddress ipv4GatewayIp{0x0ACA0001u};  // the same, parsed
  std::string ipv4Mask = "255.255.255.0";
  std::string ipv6Address;
  std::vector<std::string> systemDnsServers;
  int ipv6PrefixLength = 0;
  std::string excludeRanges;
  TunSettings cachedTunSettings;
  std::string serverAddress;
};

// Whether the classifier keeps `packet` off the tunnel (local proxy, ended connection,
// declined DNS query); the read queue holds such flows back when the packet handler drains
// only those.
bool TunnelPacketFilter(Packet* packet);

}  // namespace brevanto

#endif  // TUN_TUN_MANAGER_H_
