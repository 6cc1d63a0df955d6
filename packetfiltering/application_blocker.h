#ifndef PACKETFILTERING_APPLICATION_BLOCKER_H_
#define PACKETFILTERING_APPLICATION_BLOCKER_H_

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "packetfiltering/app_block_detection_type.h"
#include "packetfiltering/app_lookup.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/firewall_filter.h"
#include "packetfiltering/local_proxy_filter.h"
#include "packetfiltering/packet_service_message.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/priority_filter.h"
#include "packetfiltering/torrent_filter.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace brevanto {

class Packet;
struct FlowMessageData;

namespace packetfiltering {

// What the tunnel device does with a packet, as the classifier decides it.
enum PacketVerdict : int {
  // Through the tunnel like any other packet.
  VERDICT_NONE = 0,
  // End the connection: its application is blocked.
  VERDICT_BLOCK_APPLICATION = 1,
  // Hand the packet to the local flow proxy.
  VERDICT_LOCAL_PROXY = 2,
  // End the connection: firewall, a flow that cannot change its route, or IPv6 that nothing
  // can carry.
  VERDICT_END_CONNECTION = 3,
  // Answer the DNS query locally: the name does not exist.
  VERDICT_DNS_NAME_ERROR = 4,
  // Answer the DNS query locally with an empty answer.
  VERDICT_DNS_EMPTY_ANSWER = 5,
  // Through the tunnel as a priority flow.
  VERDICT_PRIORITY = 6,
  // Through the tunnel, socket known.
  VERDICT_TUNNEL = 7,
};

// The decision of the application block list for one application.
enum BlockedAppAction : int {
  APP_ACTION_BLOCK = 0,
  APP_ACTION_ALLOW = 1,
  APP_ACTION_SILENTBLOCK = 2,  // blocked without a report
  APP_ACTION_NONE = 3,         // no list entry applies
};

// One entry of the application block list.
struct BlockedApp {
  std::string name;  // shown as "staticName" and "matchname"
  std::string path;  // lower case; matched against the application's name or service
  int action = APP_ACTION_BLOCK;
};

// What the classifier knows of one application, shared by all its sockets.
struct appTracker {
  bool dynamicBlocked = false;  // caught sending BitTorrent traffic
  bool isHighLikelihood = false;
  int staticAction = APP_ACTION_NONE;
  std::string staticName;
  int detectionType = 0;
  std::string name;
  std::string friendlyName;
  std::string matchString;
};

// The cached verdict of one socket.
struct savedPortStatus {
  int64_t lastSeen = 0;  // seconds
  std::shared_ptr<appTracker> tracker;
  bool hostKnown = false;
  std::string host;
  uint64_t outPackets = 0;
  uint64_t outPayloadPackets = 0;
  uint64_t inPackets = 0;
  bool proxied = false;
  bool blocked = false;
  bool prioritized = false;
  bool priorityRecorded = false;
};

// Socket identity in the verdict cache: a plain UDP key stands for the local port towards any
// peer; TCP keys and remote-specific UDP keys name one connection. Family and host name are
// not compared (each family has its own map).
struct SocketTrackingKeyHasher {
  size_t operator()(const SocketTrackingKey& key) const;
};
struct SocketTrackingKeyEqual {
  bool operator()(const SocketTrackingKey& a, const SocketTrackingKey& b) const;
};

// Rewrites the MSS option of a TCP SYN in the IP packet `ip` (`length` bytes) to the limit
// that `maxMtu` leaves (40 bytes of headers below it over IPv4, 60 over IPv6) when the option
// is above the limit, or below it towards port 8080; the TCP checksum is updated by the
// difference. The option walk stays inside the data offset and the packet. True when the
// packet was changed.
bool ClampTcpMss(uint8_t* ip, size_t length, uint16_t maxMtu);

// Classifies the tunnel's packets: DNS handling, the tunnel's own subnet, the cached verdict
// of each socket, the firewall and local-proxy filters, and the application stage (the
// owning application, the application block list, BitTorrent detection, priority). One per
// process, created by the engine and reached through `Instance`.
//
// Threads: packets arrive on "main" (the tunnel's read and write paths) and are classified
// there as far as the cache and the filters go; the application stage of a new socket runs
// on the classifier's own thread "pkt-filt", which also ticks once a second. List setters run
// on "main", flag setters on any thread. Locks, in this order: stateLock, then queueLock; a
// filter's own lock is always taken inside stateLock.
class AppBlocker : public rtc::MessageHandler, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  struct Keys {
    static constexpr char MATCHNAME[] = "matchname";
  };
  // The name browsers query to learn whether the network wants DNS over HTTPS turned off.
  static constexpr char kDohCanaryDomain[] = "use-application-dns.net";
  // A cached verdict older than this is ignored and the socket classified again.
  static constexpr int64_t kVerdictLifetimeSeconds = 60;
  // A watch-list hit signals again only after this many seconds.
  static constexpr int64_t kWatchlistDebounceSeconds = 9;
  static constexpr size_t kMaxRecentApps = 100;
  static constexpr int kMaxRecentAppsReported = 25;
  // Bounds of the per-application memories that would otherwise grow for the engine's life.
  static constexpr size_t kMaxNotifiedApps = 1024;
  static constexpr size_t kMaxWatchlistHitTimes = 1024;
  static constexpr uint16_t kDefaultMaxMTU = 1328;
  // Messages of "pkt-filt".
  static constexpr uint32_t MSG_DRAIN_QUEUE = 0;
  static constexpr uint32_t MSG_TICK = 1;
  static constexpr int kTickMs = 1000;
  // Block-report detection values of the block list and of repeated detections.
  static constexpr int kDetectionBlockList = 16;
  static constexpr int kDetectionRepeated = 0x80;

  struct recentApp {
    std::string friendlyName;
    int64_t lastSeen = 0;  // seconds since 1970
  };
  // The application record of a packet's socket; the default asks the application lookup.
  using ApplicationLookup = std::function<Json::Value(const PacketInformation&)>;

  // The blocker; null before the engine creates it and after the engine is gone.
  static AppBlocker* Instance;
  // Where block reports go, on the classifier's thread: the engine installs its handler when
  // it is created; with none installed, reports are only logged.
  using BlockReportSink = void (*)(const Json::Value& report, bool wasDynamic, bool forceDisconnect);
  static std::atomic<BlockReportSink> blockReportSink;

  // `cache` is the sniffed-DNS cache of the DNS stage and the filters; it must outlive the
  // blocker. Starts "pkt-filt", which stays idle until Start.
  explicit AppBlocker(SniffedDnsCache& cache);
  AppBlocker();
  ~AppBlocker() override;
  AppBlocker(const AppBlocker&) = delete;
  AppBlocker& operator=(const AppBlocker&) = delete;

  // ---- Wiring and switches.
  void setMainThread(rtc::Thread* main_thread) { mainThread.store(main_thread); }
  void SetPacketMessageHandler(std::shared_ptr<rtc::MessageHandler> handler);
  void SetMaxMTU(uint16_t mtu) { maxMTU.store(mtu); }
  void setRequestToDisableDoH(bool disable) { disableDoHRequested.store(disable); }
  void setAppLookupEnabled(bool enabled) { appLookupEnabled.store(enabled); }
  void setSyncAppClassification(bool sync) { syncAppClassification.store(sync); }
  // Both IPv6 flags at once, under stateLock.
  void setIPv6Status(bool tunnelIPv6, bool proxyIPv6);
  bool tunnelSupportsIPv6() const;
  bool canProxyIPv6() const;
  // Replaces the application lookup; tests and benchmarks. Call before Start.
  void setApplicationLookupForTesting(ApplicationLookup lookup) { lookupOverride = std::move(lookup); }

  // The tunnel's own subnets, network address and mask or prefix; the tunnel device sets them
  // with its addresses. Kept under stateLock.
  void SetTunIPv4Subnet(const rtc::IPAddress& subnet, const rtc::IPAddress& mask);
  void SetTunIPv6Subnet(const rtc::IPAddress& subnet, int prefixLength);
  void GetTunIPv4Subnet(rtc::IPAddress* subnet, rtc::IPAddress* mask) const;
  void GetTunIPv6Subnet(rtc::IPAddress* subnet, int* prefixLength) const;

  // ---- Classification.
  // The verdict on a packet the tunnel device read (`incoming` false) or is about to write
  // (true); `mode` is the local proxy's mode, 0 without a proxy controller. Parses the packet
  // with host-name sniffing, asks the overload below and clamps the MSS of a SYN that goes
  // through the tunnel.
  PacketVerdict ShouldBlockPacket(Packet* packet, bool incoming, proxyproto::ProxyMode mode);
  // The decision chain. May write `hostname` and `appMatchString` of `info`.
  virtual PacketVerdict ShouldBlockPacket(PacketInformation& info, proxyproto::ProxyMode mode);
  // The packet's remote address lies in the tunnel's own subnet.
  bool inSubnet(const PacketInformation& info) const;
  virtual bool inSubnet(Packet* packet, bool incoming);
  // Records the packet's socket as ended by the firewall.
  void SetFirewallFiltered(Packet* packet, bool incoming);

  // ---- Lifecycle of the classification thread.
  void Start(bool blocking, proxyproto::ProxyMode mode);
  void Start(bool blocking, int mode) { Start(blocking, static_cast<proxyproto::ProxyMode>(mode)); }
  void Stop();
  bool IsRunning() const;
  void OnMessage(rtc::Message* msg) override;

  // ---- Verdict cache (callers hold stateLock).
  std::shared_ptr<savedPortStatus> lookupPacketToPortList(PacketInformation& info);
  std::shared_ptr<savedPortStatus> addPacketToPortList(const Json::Value& description, const PacketInformation& info);
  void prioritizePortListEntry(const PacketInformation& info);
  bool checkAppHost(const std::shared_ptr<savedPortStatus>& entry, PacketInformation& info);
  bool checkAppHost(savedPortStatus& entry, PacketInformation& info);
  // Drops every cached verdict (and, with `alsoNotified`, the record of reported applications).
  void cleanupSavedPortLists(bool alsoNotified);
  void OnFlowsExpired(const std::vector<FlowMessageData>& flows);
  // The number of cached verdicts of both families.
  size_t cachedVerdictCount() const;

  // ---- Lists, each followed by a re-evaluation of the cached verdicts.
  void setProxyLists(const Json::Value& settings, const Json::Value& rules);
  void setFirewallLists(const Json::Value& settings, const Json::Value& rules);
  void setStreamingLists(const Json::Value& settings, const Json::Value& rules);

  // ---- Priority flows, forwarded to the priority filter. Any thread.
  void setDscpPriorityRules(const std::map<uint8_t, uint8_t>& rules);
  virtual void setPriorityId(uint64_t key);
  virtual void removePriorityId(uint64_t key);
  virtual bool isPriority(uint64_t key);
  // Whether a user's rule made flow `flowId` a priority flow, with the rule's reason.
  bool isUserPriority(uint64_t flowId);
  virtual bool isUserPriority(uint64_t flowId, std::string& reason);

  // ---- Application block list, trackers and recent applications.
  // The list from the service: a text of lines or an array of lines "action,name,path".
  void SetBlockList(const Json::Value& list);
  void setCachedApps(std::vector<BlockedApp> block, std::vector<BlockedApp> allow);
  static bool matchesApp(const BlockedApp& app, const Json::Value& description);
  static bool matchesApp(const std::string& path, const Json::Value& description);
  // The caller holds stateLock.
  std::shared_ptr<appTracker> getAppTracker(const Json::Value& description);
  void updateTrackersForNewName(unsigned long pid, std::string name, std::string friendlyName);
  void recordRecentApp(const Json::Value& description);
  // The most recently seen applications, newest first, at most the smaller of `count` and 25.
  Json::Value getRecentApps(int count) const;
  void notifyFor(Json::Value description, const PacketInformation& info, const std::shared_ptr<appTracker>& tracker,
                 int detection);
  void debounceSignalLPDomainWatchlistHit(const std::string& hit);

  // Raised, debounced, with the title of a watch-list entry that was hit.
  sigslot::signal<std::string> SignalLPDomainWatchlistHit;

 private:
  using VerdictMap =
      std::unordered_map<SocketTrackingKey, std::shared_ptr<savedPortStatus>, SocketTrackingKeyHasher,
                         SocketTrackingKeyEqual>;
  struct workQueuePacket {
    PacketInformation info{static_cast<const socketInformation*>(nullptr)};
  };
  enum class ListKind { kProxy, kFirewall, kStreaming };

  bool onMainThread() const;
  bool inSubnetLocked(const PacketInformation& info) const;
  int64_t currentSecond() const;
  VerdictMap* mapFor(uint16_t family);
  VerdictMap::iterator findEntry(VerdictMap& map, SocketTrackingKey& key);
  // lookupPacketToPortList without a reference count: the map's own pointer, valid while
  // stateLock is held and the map is not changed.
  const std::shared_ptr<savedPortStatus>* findPortEntry(PacketInformation& info);

  PacketVerdict dnsStage(PacketInformation& info, proxyproto::ProxyMode mode);
  // Under stateLock. Sets `runApplicationStage` when the caller must release the lock and run
  // the application stage on this thread.
  PacketVerdict mainThreadStage(PacketInformation& info, proxyproto::ProxyMode mode, bool& runApplicationStage);
  PacketVerdict applicationStage(PacketInformation& info, proxyproto::ProxyMode mode, bool onMain);
  PacketVerdict checkExistingPortBehavior(PacketInformation& info, proxyproto::ProxyMode mode);
  PacketVerdict proxyVerdict(const PacketInformation& info) const;
  // Records a user rule's reason for a priority flow.
  void recordUserPriority(savedPortStatus& entry, const PacketInformation& info, bool userRule, std::string& reason);
  bool releasesPriority(const appTracker* tracker) const;
  void reevaluateCachedVerdicts(ListKind kind);
  void cleanupUnusedAppTrackers();
  Json::Value lookupApplication(const PacketInformation& info);
  void drainQueue();
  void tick();

  SniffedDnsCache& dnsCache;
  std::atomic<bool> blockingEnabled{false};
  std::atomic<int> proxyMode{proxyproto::PROXY_OFF};
  bool tunnelIPv6 = false;  // guarded by stateLock
  bool proxyIPv6 = false;   // guarded by stateLock
  std::atomic<bool> disableDoHRequested{true};
  std::atomic<bool> appLookupEnabled{true};
  std::atomic<bool> syncAppClassification{false};
  std::atomic<uint16_t> maxMTU{kDefaultMaxMTU};
  std::atomic<rtc::Thread*> mainThread{nullptr};
  std::shared_ptr<rtc::MessageHandler> packetMessageHandler;  // set at start-up, before packets

  // Guarded by stateLock.
  std::vector<BlockedApp> blockedApps;
  std::vector<BlockedApp> allowedApps;
  std::deque<std::string> notifiedApps;
  VerdictMap v4Verdicts;
  VerdictMap v6Verdicts;
  std::unordered_map<std::string, std::shared_ptr<appTracker>> appTrackers;
  std::map<uint64_t, std::string> userPriorityReasons;
  std::unordered_map<std::string, recentApp> recentApps;
  std::unordered_map<std::string, int64_t> watchlistHitTimes;

  mutable rtc::RecursiveCriticalSection stateLock;
  mutable rtc::RecursiveCriticalSection queueLock;
  bool running = false;                 // guarded by queueLock
  std::deque<workQueuePacket> workQueue;  // guarded by queueLock

  std::atomic<int64_t> lastTick{0};

  // Guarded by stateLock.
  rtc::IPAddress tunV4Subnet;
  rtc::IPAddress tunV4Mask;
  rtc::IPAddress tunV6Subnet;
  int tunV6PrefixLength = 128;

  LocalProxyFilter localProxyFilter;
  FirewallFilter firewallFilter;
  TorrentFilter torrentFilter;
  PriorityFilter priorityFilter;
  AppLookup appLookup;
  ApplicationLookup lookupOverride;
  // Made once, so that passing it on per packet constructs nothing.
  std::function<void(const std::string&)> watchlistCallback;

  // Last: stopped and destroyed first, before anything it uses.
  std::unique_ptr<rtc::Thread> classificationThread;
};

}  // namespace packetfiltering

}  // namespace brevanto

#endif  // PACKETFILTERING_APPLICATION_BLOCKER_H_
