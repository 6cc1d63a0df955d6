/*
 * Decides for a packet whether it is tunnelled, given priority, handed to the local proxy,
 * answered or ended, and adjusts the MSS of TCP SYNs. The chain tries DNS, the tunnel's subnet,
 * the verdict remembered for the port, then on the main thread the rules that need no application,
 * and last the application stage with its block lists, torrent detection and priority rules. Port
 * entries and the application trackers they point to carry decisions to later packets and are
 * guarded by stateLock. With asynchronous classification the main thread queues a copy for the
 * "pkt-filt" thread and tunnels the packet meanwhile.
 */
#include "packetfiltering/application_blocker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/inner_ip.h"
#include "base/packet.h"
#include "packetfiltering/filter_support.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace packetfiltering {
namespace {

constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kIperfPort = 5201;
constexpr uint16_t kMssRaisePort = 8080;
constexpr uint16_t kAaaaRecord = 28;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpOptionEnd = 0;
constexpr uint8_t kTcpOptionNop = 1;
constexpr uint8_t kTcpOptionMss = 2;
constexpr int kIPv4HeadersBelowMtu = 40;
constexpr int kIPv6HeadersBelowMtu = 60;

// Works byte by byte, so neither an odd address nor the host's byte order matters: 05 B4 gives
// 1460.
uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

// RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m').
uint16_t UpdateChecksum(uint16_t checksum, uint16_t before, uint16_t after) {
  // The operator ~ promotes its operand to int, so without the casts the upper 16 bits would be
  // set and enter the sum.
  uint32_t sum = static_cast<uint16_t>(~checksum);
  sum += static_cast<uint16_t>(~before);
  sum += after;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

// Rewrites the MSS option in place; true only when bytes changed. An MTU of 1400 over IPv4 leaves
// 1360 after 20 bytes each of IP and TCP header, so an MSS of 1460 becomes 1360. An MSS of 1200
// stays, unless the destination port is 8080, where it is raised to 1360.
bool ClampTcpMss(uint8_t* ip, size_t length, uint16_t maxMtu) {
  if (!ip || length == 0 || maxMtu == 0) return false;
  uint8_t* tcp = nullptr;
  int limit = 0;
  const uint8_t version = ip[0] >> 4;
  if (version == 4) {
    if (length < kIPv4MinHeaderLength || ip[9] != ipproto::kTcp) return false;
    // The length field counts 32-bit words: 5 stands for 20 bytes, 15 for 60.
    const size_t header = size_t{ip[0] & 0x0Fu} * 4;
    if (header < kIPv4MinHeaderLength || length < header + kTcpMinHeaderLength) return false;
    tcp = ip + header;
    limit = int{maxMtu} - kIPv4HeadersBelowMtu;
  } else if (version == 6) {
    // Extension headers may stand before TCP, so its start comes from the search and not from a
    // fixed offset. The result points into the caller's writable buffer, which is why const can be
    // cast away.
    const IPv6ProtocolResult found = searchIPv6Protocol(ip, length);
    if (found.first != ipproto::kTcp) return false;
    tcp = const_cast<uint8_t*>(found.second);
    limit = int{maxMtu} - kIPv6HeadersBelowMtu;
  } else {
    return false;
  }
  // A negative limit would wrap in the cast to 16 bits below: an MTU of 30 would turn into a
  // target of 65526.
  if (limit <= 0 || (tcp[13] & kTcpSyn) == 0) return false;
  const size_t dataOffset = size_t{tcp[12]} >> 4;
  // Five words are the 20 fixed bytes of the TCP header, so there are no options to search.
  if (dataOffset <= 5) return false;
  // Never past the header's own length nor past the packet.
  const size_t end = std::min(dataOffset * 4, static_cast<size_t>(ip + length - tcp));
  size_t p = kTcpMinHeaderLength;
  while (p < end) {
    const uint8_t kind = tcp[p];
    if (kind == kTcpOptionEnd) return false;
    if (kind == kTcpOptionNop) {
      ++p;
      continue;
    }
    if (p + 1 >= end) return false;
    const uint8_t optionLength = tcp[p + 1];
    // The length counts the kind and length bytes themselves. A smaller value is malformed, and 0
    // would leave p in place and loop forever.
    if (optionLength < 2) return false;
    if (kind == kTcpOptionMss) {
      if (p + 4 > end) return false;
      const uint16_t mss = LoadBE16(tcp + p + 2);
      const uint16_t target = static_cast<uint16_t>(limit);
      const bool raise = mss < target && LoadBE16(tcp + 2) == kMssRaisePort;
      if (mss <= target && !raise) return false;
      StoreBE16(tcp + p + 2, target);
      // At an odd offset the value straddles two checksum words: its bytes count swapped.
      const bool odd = (p + 2) % 2 != 0;
      // Only this one value changed, so the checksum at offset 16 is adjusted from the old and new
      // value instead of being summed over the whole segment.
      StoreBE16(tcp + 16, UpdateChecksum(LoadBE16(tcp + 16), odd ? Swap16(mss) : mss, odd ? Swap16(target) : target));
      return true;
    }
    p += optionLength;
  }
  return false;
}

AppBlocker* AppBlocker::Instance = nullptr;
std::atomic<AppBlocker::BlockReportSink> AppBlocker::blockReportSink{nullptr};

AppBlocker::AppBlocker(SniffedDnsCache& cache)
    : dnsCache(cache),
      localProxyFilter(cache),
      firewallFilter(cache),
      priorityFilter(cache),
      watchlistCallback([this](const std::string& hit) { debounceSignalLPDomainWatchlistHit(hit); }),
      classificationThread(rtc::Thread::Create()) {
  // Connected before the classification thread starts, so that no name learned there goes
  // unannounced.
  appLookup.SignalNewPackageName.connect(this, &AppBlocker::updateTrackersForNewName);
  classificationThread->SetName("pkt-filt", this);
  classificationThread->Start();
}

AppBlocker::AppBlocker() : AppBlocker(SniffedDnsCache::Default()) {}

AppBlocker::~AppBlocker() {
  RTC_LOG(LS_INFO) << "Deleting AppBlocker";
  // The order matters: the classification thread runs messages with this object as their handler,
  // so it has to end before the port lists and trackers are torn down.
  Stop();
  classificationThread->Stop();
  cleanupSavedPortLists(true);
  rtc::CritScope lock(&stateLock);
  appTrackers.clear();
}

void AppBlocker::SetPacketMessageHandler(std::shared_ptr<rtc::MessageHandler> handler) {
  packetMessageHandler = std::move(handler);
}

void AppBlocker::setIPv6Status(bool tunnel, bool proxy) {
  rtc::CritScope lock(&stateLock);
  tunnelIPv6 = tunnel;
  proxyIPv6 = proxy;
}

bool AppBlocker::tunnelSupportsIPv6() const {
  // Can be entered with stateLock already held, as from mainThreadStage, so the lock has to stay
  // recursive. The same goes for canProxyIPv6, which proxyVerdict calls.
  rtc::CritScope lock(&stateLock);
  return tunnelIPv6;
}

bool AppBlocker::canProxyIPv6() const {
  rtc::CritScope lock(&stateLock);
  return proxyIPv6;
}

// ---- Tunnel subnets

void AppBlocker::SetTunIPv4Subnet(const rtc::IPAddress& subnet, const rtc::IPAddress& mask) {
  rtc::CritScope lock(&stateLock);
  tunV4Subnet = subnet;
  tunV4Mask = mask;
}

void AppBlocker::SetTunIPv6Subnet(const rtc::IPAddress& subnet, int prefixLength) {
  rtc::CritScope lock(&stateLock);
  tunV6Subnet = subnet;
  tunV6PrefixLength = prefixLength;
}

void AppBlocker::GetTunIPv4Subnet(rtc::IPAddress* subnet, rtc::IPAddress* mask) const {
  rtc::CritScope lock(&stateLock);
  *subnet = tunV4Subnet;
  *mask = tunV4Mask;
}

void AppBlocker::GetTunIPv6Subnet(rtc::IPAddress* subnet, int* prefixLength) const {
  rtc::CritScope lock(&stateLock);
  *subnet = tunV6Subnet;
  *prefixLength = tunV6PrefixLength;
}

bool AppBlocker::inSubnet(const PacketInformation& info) const {
  rtc::CritScope lock(&stateLock);
  return inSubnetLocked(info);
}

// The caller holds stateLock. A subnet that was not set has another address family and matches
// nothing.
bool AppBlocker::inSubnetLocked(const PacketInformation& info) const {
  if (info.family == 4 && tunV4Subnet.family() == AF_INET) {
    uint32_t remote;
    std::memcpy(&remote, info.remoteAddress, sizeof(remote));
    const uint32_t mask = tunV4Mask.family() == AF_INET ? tunV4Mask.ipv4_address().s_addr : 0;
    return packetfiltering::inSubnet(remote, tunV4Subnet.ipv4_address().s_addr, mask);
  }
  if (info.family == 6 && tunV6Subnet.family() == AF_INET6) {
    const in6_addr network = tunV6Subnet.ipv6_address();
    // A negative prefix length matches nothing. The cap at 255 keeps the value within uint8_t,
    // where 300 would wrap to 44.
    if (tunV6PrefixLength < 0) return false;
    return packetfiltering::inSubnet(info.remoteAddress, network.s6_addr,
                                     static_cast<uint8_t>(std::min(tunV6PrefixLength, 255)));
  }
  return false;
}

bool AppBlocker::inSubnet(Packet* packet, bool incoming) {
  const PacketInformation info(packet, incoming, false);
  return inSubnet(info);
}

// ---- The decision chain

bool AppBlocker::onMainThread() const {
  // Until mainThread is set, no caller counts as being on it, so the DNS and main-thread stages
  // are skipped.
  const rtc::Thread* main = mainThread.load();
  return main && main->IsCurrent();
}

int64_t AppBlocker::currentSecond() const {
  // Port entries age by the second stored at the last tick; 0 means there was no tick yet, and the
  // clock is read instead.
  const int64_t tick = lastTick.load();
  return tick != 0 ? tick : rtc::TimeUTCMillis() / rtc::kNumMillisecsPerSec;
}

PacketVerdict AppBlocker::ShouldBlockPacket(Packet* packet, bool incoming, proxyproto::ProxyMode mode) {
  PacketInformation info(packet, incoming, true);
  const PacketVerdict verdict = ShouldBlockPacket(info, mode);
  // Only SYNs that leave as priority or tunnel traffic are adjusted, and a packet whose data is
  // already marked as modified is left as it is.
  if ((verdict == VERDICT_PRIORITY || verdict == VERDICT_TUNNEL) && info.protocol == ipproto::kTcp && info.tcpSyn &&
      packet && !packet->IsPacketDataModified()) {
    ClampTcpMss(packet->GetPacketPayload(), packet->GetPayloadLength(), maxMTU.load());
  }
  return verdict;
}

PacketVerdict AppBlocker::ShouldBlockPacket(PacketInformation& info, proxyproto::ProxyMode mode) {
  // Later fragments carry no transport header, so a fragment gets no verdict before its ports are
  // used for anything.
  if (info.isFragment) return VERDICT_NONE;
  const bool onMain = onMainThread();
  const uint16_t remotePort = ntohs(info.remotePort);
  // On the main thread, DNS messages with content are decided by their names and neither look up
  // nor create a port entry.
  if (onMain && remotePort == kDnsPort && info.hasPayload && info.payloadLength != 0) return dnsStage(info, mode);

  {
    rtc::CritScope lock(&stateLock);
    // Unmarked traffic within the tunnel's subnet is settled without filters or a port entry; UDP
    // to the DNS and iperf ports goes as priority. Packets with a DSCP value go on through the
    // chain.
    if (info.dscp == 0 && inSubnetLocked(info)) {
      return info.protocol == ipproto::kUdp && (remotePort == kDnsPort || remotePort == kIperfPort) ? VERDICT_PRIORITY
                                                                                                  : VERDICT_TUNNEL;
    }
    const PacketVerdict cached = checkExistingPortBehavior(info, mode);
    if (cached != VERDICT_NONE) return cached;
    if (onMain) {
      bool runApplicationStage = false;
      const PacketVerdict verdict = mainThreadStage(info, mode, runApplicationStage);
      if (!runApplicationStage) return verdict;
    }
  }
  // Called after the scope above has released stateLock, because the application lookup may wait
  // for the kernel and /proc.
  return applicationStage(info, mode, onMain);
}

PacketVerdict AppBlocker::dnsStage(PacketInformation& info, proxyproto::ProxyMode mode) {
  // Answers only feed the name cache and pass; the rules below are for questions.
  if (info.incoming) {
    dnsCache.checkForDNSRecords(info.payload, info.payloadLength);
    return VERDICT_PRIORITY;
  }
  DnsQuestionList questions;
  dnsCache.checkForDNSRequests(info.payload, info.payloadLength, &questions);
  bool aaaa = false;
  for (const auto& [type, name] : questions) aaaa = aaaa || type == kAaaaRecord;
  const bool declineCanary = disableDoHRequested.load();
  // Refusals come before the choice of carrier, so a name that the firewall filters gets a name
  // error even when the proxy rules would take it.
  for (const auto& [type, name] : questions) {
    // A name error for the canary domain asks browsers that honour it not to turn on DNS over
    // HTTPS by default.
    if (declineCanary && name == kDohCanaryDomain) return VERDICT_DNS_NAME_ERROR;
    if (firewallFilter.shouldFilterDNS(name)) return VERDICT_DNS_NAME_ERROR;
  }

  bool toProxy = mode == proxyproto::PROXY_ALL;
  if (!toProxy && mode == proxyproto::PROXY_SELECTED) {
    for (const auto& [type, name] : questions) {
      // One matching question sends the whole message to the proxy, as a packet cannot be split
      // between carriers.
      if (localProxyFilter.shouldFilterDNS(name)) {
        toProxy = true;
        break;
      }
    }
  }
  const bool carriesIPv6 = toProxy ? canProxyIPv6() : tunnelSupportsIPv6();
  const PacketVerdict carried = toProxy ? VERDICT_LOCAL_PROXY : VERDICT_PRIORITY;
  if (carriesIPv6) return carried;
  // Here the chosen carrier lacks IPv6. A query that itself runs over IPv6 is ended; over IPv4, an
  // AAAA question gets an empty answer, so the application can fall back to IPv4 addresses, and
  // other questions pass.
  if (info.family == 6) return VERDICT_END_CONNECTION;
  return aaaa ? VERDICT_DNS_EMPTY_ANSWER : carried;
}

PacketVerdict AppBlocker::proxyVerdict(const PacketInformation& info) const {
  return info.family == 6 && !canProxyIPv6() ? VERDICT_END_CONNECTION : VERDICT_LOCAL_PROXY;
}

PacketVerdict AppBlocker::mainThreadStage(PacketInformation& info, proxyproto::ProxyMode mode,
                                          bool& runApplicationStage) {
  static const Json::Value kNoApplication;
  // The verdict is stored in the port entry, so checkExistingPortBehavior ends the port's later
  // packets without asking the filters again.
  if (firewallFilter.shouldFilter(info)) {
    if (std::shared_ptr<savedPortStatus> entry = addPacketToPortList(kNoApplication, info)) {
      entry->blocked = true;
      return VERDICT_END_CONNECTION;
    }
  }

  const bool captive = localProxyFilter.shouldFilterForCaptive(info, mode);
  // With synchronous classification and a mode other than PROXY_ALL, the proxy rules wait for
  // applicationStage, which asks them with the application's match string filled in.
  bool toProxy = (mode == proxyproto::PROXY_ALL || !syncAppClassification.load())
                     ? localProxyFilter.shouldFilter(info, mode)
                     : false;
  if (captive && !toProxy) {
    // A captive-portal sign-in takes the socket unless the address already has a socket
    // that does not go to the proxy.
    bool tunnelledPeer = false;
    if (VerdictMap* map = mapFor(info.family)) {
      const size_t length = info.family == 4 ? 4 : 16;
      for (const auto& [key, status] : *map) {
        if (!status->proxied && std::memcmp(key.remoteAddress, info.remoteAddress, length) == 0) {
          tunnelledPeer = true;
          break;
        }
      }
    }
    toProxy = !tunnelledPeer;
  }
  if (toProxy) {
    if (std::shared_ptr<savedPortStatus> entry = addPacketToPortList(kNoApplication, info)) {
      entry->proxied = true;
      return proxyVerdict(info);
    }
  }

  // Tested after the proxy rules, because the proxy may carry IPv6 when the tunnel does not.
  if (info.family == 6 && !tunnelSupportsIPv6()) return VERDICT_END_CONNECTION;

  // queueLock is taken while the caller holds stateLock. Code that took the two in the opposite
  // order could deadlock with this.
  rtc::CritScope lock(&queueLock);
  if (!syncAppClassification.load()) {
    // While stopped nothing drains the queue, so nothing is queued.
    if (running) {
      // Only the packet that finds the queue empty posts a message. Later ones rely on it, so the
      // handler must empty the queue or post again.
      const bool wasEmpty = workQueue.empty();
      workQueue.emplace_back();
      PacketInformation& copy = workQueue.back().info;
      copy = info;
      // The queued copy outlives this call, but the payload bytes are not its own, so the pointer
      // is dropped.
      copy.payload = nullptr;
      if (wasEmpty) classificationThread->Post(RTC_FROM_HERE, this, MSG_DRAIN_QUEUE);
    }
    // The packet goes out before its application is known; later packets of the port can meet the
    // decision made on the other thread.
    return VERDICT_TUNNEL;
  }
  if (running) runApplicationStage = true;
  return VERDICT_TUNNEL;
}

PacketVerdict AppBlocker::applicationStage(PacketInformation& info, proxyproto::ProxyMode mode, bool onMain) {
  Json::Value description;
  if (appLookupEnabled.load() && (info.family == 4 || info.family == 6) &&
      (info.protocol == ipproto::kTcp || info.protocol == ipproto::kUdp)) {
    description = lookupApplication(info);
  }
  info.appMatchString = AppLookup::getAppMatchString(description);

  rtc::CritScope lock(&stateLock);
  // stateLock was free during the lookup, so another thread may have decided this port meanwhile.
  // Its entry then wins.
  const PacketVerdict cached = checkExistingPortBehavior(info, mode);
  if (cached != VERDICT_NONE) return cached;

  std::shared_ptr<savedPortStatus> entry = addPacketToPortList(description, info);
  if (!entry) return VERDICT_NONE;
  if (info.incoming) {
    ++entry->inPackets;
  } else {
    ++entry->outPackets;
  }

  bool decidable;
  if (checkAppHost(*entry, info)) {
    // Called for its effect, not its result: it can move the entry to a key that includes the
    // host. The shared pointer held here stays valid across the move.
    findPortEntry(info);
    localProxyFilter.checkSignalLPDomainWatchlistHit(info, watchlistCallback);
    decidable = true;
  } else {
    // With neither host nor application known, the firewall and priority rules are not asked for
    // this packet.
    decidable = !info.appMatchString.empty();
  }

  if (decidable && firewallFilter.shouldFilter(info)) {
    entry->blocked = true;
    return VERDICT_END_CONNECTION;
  }

  if (onMain && localProxyFilter.shouldFilter(info, mode)) {
    checkAppHost(*entry, info);
    // A UDP flow can change to the proxy at any packet, a TCP connection only at its SYN; other
    // TCP packets end the connection.
    if (info.protocol != ipproto::kTcp || info.tcpSyn) {
      entry->proxied = true;
      return proxyVerdict(info);
    }
    entry->blocked = true;
    return VERDICT_END_CONNECTION;
  }

  appTracker& tracker = *entry->tracker;
  // The list is searched only while the tracker has no action, and the first match wins. Ports
  // that share the tracker then share the action.
  if (tracker.staticAction == APP_ACTION_NONE) {
    for (const BlockedApp& app : blockedApps) {
      if (!matchesApp(app, description)) continue;
      tracker.staticAction = app.action;
      tracker.staticName = app.name;
      description[Keys::MATCHNAME] = app.name;
      break;
    }
  }

  bool block = false;
  // The order sets the precedence: block list, explicit allowance, an earlier torrent finding,
  // then fresh detection. The state is recorded even while blocking is switched off; only the
  // notice and the block verdict depend on that switch.
  if (tracker.staticAction == APP_ACTION_BLOCK || tracker.staticAction == APP_ACTION_SILENTBLOCK) {
    block = true;
    if (blockingEnabled.load()) notifyFor(description, info, entry->tracker, kDetectionBlockList);
  } else if (tracker.staticAction == APP_ACTION_ALLOW) {
    block = false;
  } else if (tracker.dynamicBlocked) {
    block = true;
    if (blockingEnabled.load()) notifyFor(description, info, entry->tracker, kDetectionRepeated | tracker.detectionType);
  } else {
    AppBlockDetectionType detection{};
    bool certain = false;
    if (torrentFilter.shouldFilter(info, detection, certain)) {
      const BlockedApp* allowed = nullptr;
      // The allowed list is asked only after a torrent finding. A match stores that entry's action
      // in the tracker instead of marking it blocked.
      for (const BlockedApp& app : allowedApps) {
        if (matchesApp(app, description)) {
          allowed = &app;
          break;
        }
      }
      if (allowed) {
        tracker.staticAction = allowed->action;
        tracker.staticName = allowed->name;
        description[Keys::MATCHNAME] = allowed->name;
      } else {
        tracker.dynamicBlocked = true;
        if (certain) tracker.isHighLikelihood = true;
        if (blockingEnabled.load()) notifyFor(description, info, entry->tracker, detection);
        block = true;
      }
    }
  }

  bool userRule = false;
  std::string reason;
  PacketVerdict verdict;
  bool prioritizeAfter = false;
  if (entry->prioritized) {
    // The entry keeps its priority whatever the filter says. The filter is asked again only to
    // learn whether a user rule is behind it, until such a reason is recorded.
    if (decidable && !entry->priorityRecorded) priorityFilter.shouldPrioritize(info, block, userRule, &reason);
    verdict = VERDICT_PRIORITY;
  } else if (decidable && priorityFilter.shouldPrioritize(info, block, userRule, &reason)) {
    verdict = VERDICT_PRIORITY;
    prioritizeAfter = true;
  } else if (block && blockingEnabled.load()) {
    verdict = VERDICT_BLOCK_APPLICATION;
  } else {
    verdict = info.family == 4 || tunnelSupportsIPv6() ? VERDICT_TUNNEL : VERDICT_END_CONNECTION;
  }
  if (verdict == VERDICT_PRIORITY) recordUserPriority(*entry, info, userRule, reason);
  if (prioritizeAfter) prioritizePortListEntry(info);
  return verdict;
}

void AppBlocker::recordUserPriority(savedPortStatus& entry, const PacketInformation& info, bool userRule,
                                    std::string& reason) {
  // The first reason from a user rule is kept for the entry. The text is moved out, so callers
  // must not read it afterwards.
  if (!userRule || entry.priorityRecorded) return;
  entry.priorityRecorded = true;
  userPriorityReasons[info.flowId] = std::move(reason);
}

bool AppBlocker::releasesPriority(const appTracker* tracker) const {
  if (!tracker) return false;
  // The >= test makes the outcome depend on the order of the action values: a torrent finding does
  // not count for actions that sort before APP_ACTION_NONE.
  return tracker->staticAction == APP_ACTION_BLOCK || tracker->staticAction == APP_ACTION_SILENTBLOCK ||
         (tracker->staticAction >= APP_ACTION_NONE && tracker->dynamicBlocked);
}

PacketVerdict AppBlocker::checkExistingPortBehavior(PacketInformation& info, proxyproto::ProxyMode mode) {
  const std::shared_ptr<savedPortStatus>* found = findPortEntry(info);
  if (!found) return VERDICT_NONE;
  // The map keeps the entry alive while the lock is held, also across a re-keying.
  savedPortStatus* const entry = found->get();
  const int64_t now = currentSecond();
  // Each packet within the lifetime renews lastSeen, so the limit measures silence and not the age
  // of the flow. An expired entry is left unchanged here, and the caller goes on as if there were
  // none.
  if (entry->lastSeen + kVerdictLifetimeSeconds < now) return VERDICT_NONE;
  entry->lastSeen = now;
  if (entry->blocked) return VERDICT_END_CONNECTION;
  if (entry->proxied) return proxyVerdict(info);

  if (info.incoming) {
    ++entry->inPackets;
  } else {
    ++entry->outPackets;
    if (info.hasPayload) ++entry->outPayloadPackets;
  }

  // Read before checkAppHost, which may update the entry. Only the packet that first reveals the
  // host should trigger the proxy check below.
  const bool hadHost = entry->hostKnown;
  const bool hostNow = checkAppHost(*entry, info);
  const bool hostJustLearned = !hadHost && hostNow && !info.hostname.empty();
  // Only a packet that names a host can move the entry to a key with the host.
  if (hostNow && !info.hostname.empty()) findPortEntry(info);
  localProxyFilter.checkSignalLPDomainWatchlistHit(info, watchlistCallback);

  // The rules are asked again for packets of a known port, so one that matches only now, for
  // example through the host just learned, still ends the flow.
  if (firewallFilter.shouldFilter(info)) {
    entry->blocked = true;
    return VERDICT_END_CONNECTION;
  }
  if (!info.incoming && hostJustLearned && localProxyFilter.shouldFilter(info, mode)) {
    // A TCP connection cannot move to the proxy once started: it is ended, and the
    // application's next SYN goes to the proxy.
    if (info.protocol != ipproto::kTcp) {
      entry->proxied = true;
      return proxyVerdict(info);
    }
    entry->blocked = true;
    return VERDICT_END_CONNECTION;
  }

  appTracker* tracker = entry->tracker.get();
  if (tracker && !tracker->name.empty()) {
    localProxyFilter.checkSignalLPApplicationWatchlistHit(tracker->name, watchlistCallback);
  }
  if (tracker && tracker->staticAction >= APP_ACTION_NONE && !tracker->dynamicBlocked &&
      info.protocol == ipproto::kUdp && torrentFilter.dpiUdpTorrent(info)) {
    // No lookup is made here. The record is rebuilt from the tracker and has no pid, service or
    // parent chain for matchesApp to use.
    Json::Value identity(Json::objectValue);
    identity[AppLookup::Keys::NAME] = tracker->name;
    identity[AppLookup::Keys::FRIENDLYNAME] = tracker->friendlyName;
    const BlockedApp* allowed = nullptr;
    for (const BlockedApp& app : allowedApps) {
      if (matchesApp(app, identity)) {
        allowed = &app;
        break;
      }
    }
    if (allowed) {
      tracker->staticAction = allowed->action;
      tracker->staticName = allowed->name;
    } else {
      tracker->dynamicBlocked = true;
      tracker->isHighLikelihood = true;
      if (blockingEnabled.load()) notifyFor(identity, info, entry->tracker, TorrentUdpPayload);
    }
  }

  // With both flags set there is nothing left to decide or record, so the filter is not asked.
  if (entry->prioritized && entry->priorityRecorded) return VERDICT_PRIORITY;
  const bool release = releasesPriority(tracker);
  bool userRule = false;
  std::string reason;
  const bool prioritize = priorityFilter.shouldPrioritize(info, release, userRule, &reason);
  if (prioritize || entry->prioritized) {
    recordUserPriority(*entry, info, userRule, reason);
    if (!entry->prioritized) prioritizePortListEntry(info);
    return VERDICT_PRIORITY;
  }
  // The switch is read for each packet, so turning blocking on also reaches flows that are already
  // open.
  return blockingEnabled.load() && release ? VERDICT_BLOCK_APPLICATION : VERDICT_TUNNEL;
}

Json::Value AppBlocker::lookupApplication(const PacketInformation& info) {
  // An override replaces the whole lookup, including the empty answer that AppLookup gives on the
  // engine thread.
  if (lookupOverride) return lookupOverride(info);
  const bool tcp = info.protocol == ipproto::kTcp;
  if (info.family == 4) return tcp ? appLookup.getAppNameForV4TcpPacket(info) : appLookup.getAppNameForV4UdpPacket(info);
  return tcp ? appLookup.getAppNameForV6TcpPacket(info) : appLookup.getAppNameForV6UdpPacket(info);
}

void AppBlocker::SetFirewallFiltered(Packet* packet, bool incoming) {
  static const Json::Value kNoApplication;
  PacketInformation info(packet, incoming, true);
  rtc::CritScope lock(&stateLock);
  // Marks the port without asking any filter. The packet itself gets no verdict here;
  // checkExistingPortBehavior ends the ones that follow while the entry is fresh.
  if (std::shared_ptr<savedPortStatus> entry = addPacketToPortList(kNoApplication, info)) entry->blocked = true;
}

}  // namespace packetfiltering
}  // namespace brevanto
