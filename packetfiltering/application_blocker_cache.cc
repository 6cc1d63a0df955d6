// The classifier's socket verdict cache, its re-evaluation when the lists change, the
// priority pass-throughs and the classification thread "pkt-filt".

#include <cstring>

#include "base/inner_ip.h"
#include "net/base/flow_manager.h"
#include "packetfiltering/application_blocker.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace packetfiltering {
namespace {

// Caches one shared status per socket, in a separate map for each IP family, so that later packets
// of the socket reuse its verdict. A UDP key without remoteSpecific stands for its local port
// whatever the remote end, while TCP keys and prioritized UDP flows include the remote endpoint;
// the hasher and the equality must agree on this. New lists go into their filter first and are
// then replayed over the cached entries. stateLock guards the maps, trackers and priority reasons,
// but the methods that handle a single packet's entry do not take it themselves. queueLock guards
// the work queue and the running flag, through which Start and Stop steer the classification
// thread.
bool IsPlainUdp(const SocketTrackingKey& key) { return key.protocol == ipproto::kUdp && !key.remoteSpecific; }

// For IPv4 these are the same 8 bytes the hasher folds in, so keys that compare equal also hash
// equal. All 8 count, so the bytes after the 4-byte address must be filled alike in every key.
size_t AddressLength(uint16_t family) { return family == 6 ? 16 : 8; }

int64_t CacheNowSeconds() { return rtc::TimeUTCMillis() / rtc::kNumMillisecsPerSec; }

// The key of the packet's socket, written into the calling thread's scratch key so that a
// lookup reuses its host-name buffer.
SocketTrackingKey& ScratchKey(const PacketInformation& info) {
  // One key per thread, overwritten by the next call, so the reference must not be kept.
  // localAddress is not filled in, which is harmless for lookups because neither hash nor equality
  // reads it; a key to be stored comes from getTrackingKey instead, since the re-evaluation does
  // read it.
  thread_local SocketTrackingKey key;
  key.family = info.family;
  key.protocol = info.protocol;
  std::memcpy(key.remoteAddress, info.remoteAddress, sizeof(key.remoteAddress));
  key.localPort = info.localPort;
  key.remotePort = info.remotePort;
  key.hostname.assign(info.hostname);
  key.remoteSpecific = false;
  return key;
}

}  // namespace

size_t SocketTrackingKeyHasher::operator()(const SocketTrackingKey& key) const {
  uint64_t remote = 0;
  // For a plain UDP key the remote part stays 0, so packets from one local port to different
  // servers land on the same entry.
  if (!IsPlainUdp(key)) {
    uint64_t fold = 0;
    if (key.family == 6) {
      for (int i = 0; i < 4; ++i) {
        uint32_t word;
        std::memcpy(&word, key.remoteAddress + 4 * i, sizeof(word));
        fold ^= word;
      }
    } else {
      std::memcpy(&fold, key.remoteAddress, sizeof(fold));
    }
    remote = key.remotePort ^ fold;
  }
  // The multipliers shift the fields apart before they are combined. A plain UDP key with family
  // 4, protocol 17 and a stored local port of 1000 gives 4 ^ 4000 ^ 0 ^ 34 = 3974.
  return static_cast<size_t>(uint64_t{key.family} ^ (uint64_t{key.localPort} * 4) ^ (remote * 8) ^
                             (uint64_t{key.protocol} * 2));
}

bool SocketTrackingKeyEqual::operator()(const SocketTrackingKey& a, const SocketTrackingKey& b) const {
  if (a.protocol != b.protocol || a.localPort != b.localPort) return false;
  // A plain UDP key and a remote-specific one hash apart, so they never name one entry.
  if (IsPlainUdp(a) != IsPlainUdp(b)) return false;
  // Protocol and local port have already matched, and nothing more identifies a plain UDP socket.
  // The family needs no check because mapFor gives each family its own map.
  if (IsPlainUdp(a)) return true;
  return a.remotePort == b.remotePort &&
         std::memcmp(a.remoteAddress, b.remoteAddress, AddressLength(a.family == 6 || b.family == 6 ? 6 : 4)) == 0;
}

AppBlocker::VerdictMap* AppBlocker::mapFor(uint16_t family) {
  if (family == 4) return &v4Verdicts;
  if (family == 6) return &v6Verdicts;
  // Callers take null to mean that the packet cannot be cached.
  return nullptr;
}

// Looks a key up as it stands and, for plain UDP, a second time as remote-specific, which is where
// prioritizePortListEntry files its entries. The flag is flipped in the caller's key to save a
// copy and is put back before returning, so the key must not be shared between threads.
AppBlocker::VerdictMap::iterator AppBlocker::findEntry(VerdictMap& map, SocketTrackingKey& key) {
  auto it = map.find(key);
  if (it == map.end() && key.protocol == ipproto::kUdp && !key.remoteSpecific) {
    key.remoteSpecific = true;
    it = map.find(key);
    key.remoteSpecific = false;
  }
  return it;
}

// Returns a pointer into the map, good only until the map changes; lookupPacketToPortList copies
// the shared pointer for callers that need to keep it.
const std::shared_ptr<savedPortStatus>* AppBlocker::findPortEntry(PacketInformation& info) {
  // Every new TCP connection is classified, even when an equal entry exists.
  if (info.protocol == ipproto::kTcp && info.tcpSyn && onMainThread()) return nullptr;
  VerdictMap* map = mapFor(info.family);
  if (!map) return nullptr;
  SocketTrackingKey& key = ScratchKey(info);
  auto it = findEntry(*map, key);
  if (it == map->end()) return nullptr;
  if (it->first.hostname.empty() && !info.hostname.empty()) {
    // Keep the learned host in the key, which the re-evaluation reads.
    std::shared_ptr<savedPortStatus> status = std::move(it->second);
    map->erase(it);
    it = map->emplace(info.getTrackingKey(), std::move(status)).first;
  }
  return &it->second;
}

std::shared_ptr<savedPortStatus> AppBlocker::lookupPacketToPortList(PacketInformation& info) {
  const std::shared_ptr<savedPortStatus>* found = findPortEntry(info);
  return found ? *found : nullptr;
}

std::shared_ptr<savedPortStatus> AppBlocker::addPacketToPortList(const Json::Value& description,
                                                                 const PacketInformation& info) {
  // A closing connection gets no entry. Callers must expect null here and for an unknown family.
  if (info.tcpFin || info.tcpRst) return nullptr;
  VerdictMap* map = mapFor(info.family);
  if (!map) return nullptr;
  auto status = std::make_shared<savedPortStatus>();
  status->lastSeen = CacheNowSeconds();
  status->tracker = getAppTracker(description);
  if (!info.hostname.empty()) {
    // The host is already settled, so checkAppHost will return at once for this entry.
    status->hostKnown = true;
    status->host = info.hostname;
  }
  auto [it, inserted] = map->try_emplace(info.getTrackingKey(), status);
  // A fresh classification replaces the status of an existing entry, as when a new TCP connection
  // reuses the same endpoints.
  if (!inserted) it->second = status;
  return status;
}

void AppBlocker::prioritizePortListEntry(const PacketInformation& info) {
  VerdictMap* map = mapFor(info.family);
  if (!map) return;
  SocketTrackingKey& key = ScratchKey(info);
  auto it = findEntry(*map, key);
  if (it == map->end()) return;
  // Holds the status while its entry is erased, so that the same object, tracker included, goes
  // back in under the narrower key.
  std::shared_ptr<savedPortStatus> status = it->second;
  status->prioritized = true;
  map->erase(it);
  // From now on the verdict belongs to this one remote endpoint.
  SocketTrackingKey specific = info.getTrackingKey();
  specific.remoteSpecific = true;
  (*map)[std::move(specific)] = status;
}

bool AppBlocker::checkAppHost(const std::shared_ptr<savedPortStatus>& entry, PacketInformation& info) {
  return checkAppHost(*entry, info);
}

// Settles the host name of an entry once. False means the name may still arrive and the caller
// should ask again with a later packet; true means settled, possibly without a name. Since
// hostKnown ends later calls early, the DNS lookup and the message to the main thread happen at
// most once per entry.
bool AppBlocker::checkAppHost(savedPortStatus& status, PacketInformation& info) {
  savedPortStatus* const entry = &status;
  if (entry->hostKnown) return true;
  if (!info.hostname.empty()) {
    entry->hostKnown = true;
    entry->host = info.hostname;
  } else if (!info.hostnameDelayed() || entry->inPackets + entry->outPackets >= 4) {
    // Reached when no name is to be expected, or when a delayed one has not come after 4 packets
    // in both directions together, for example 1 in and 3 out. Set even if the DNS cache knows
    // nothing, so that the wait ends.
    entry->hostKnown = true;
    std::string latest;
    if (info.family == 4) {
      in_addr address;
      std::memcpy(&address, info.remoteAddress, sizeof(address));
      latest = dnsCache.lookupLatestDnsCache(address);
    } else if (info.family == 6) {
      in6_addr address;
      std::memcpy(&address, info.remoteAddress, sizeof(address));
      latest = dnsCache.lookupLatestDnsCache(address);
    }
    if (!latest.empty()) {
      // Written back to the packet too, so that the caller's further checks see the name.
      info.hostname = latest;
      entry->host = latest;
    }
  } else {
    return false;
  }
  rtc::Thread* main = mainThread.load();
  if (packetMessageHandler && main && info.flowId != 0) {
    main->Post(RTC_FROM_HERE, packetMessageHandler.get(), MSG_PACKET_SERVICE_HOSTNAME,
               new PacketServiceMessageData(info.flowId, info.hostname));
  }
  return true;
}

size_t AppBlocker::cachedVerdictCount() const {
  rtc::CritScope lock(&stateLock);
  return v4Verdicts.size() + v6Verdicts.size();
}

void AppBlocker::cleanupSavedPortLists(bool alsoNotified) {
  rtc::CritScope lock(&stateLock);
  // Forgetting the notified applications lets each of them be reported again.
  if (alsoNotified) notifiedApps.clear();
  v4Verdicts.clear();
  v6Verdicts.clear();
  // Has to follow the clearing of both maps: their entries hold references to the trackers, and a
  // tracker is dropped only when nothing else refers to it.
  cleanupUnusedAppTrackers();
}

// Expects the caller to hold stateLock. Dynamically blocked trackers stay even when unused, so
// that the block outlives the sockets that led to it.
void AppBlocker::cleanupUnusedAppTrackers() {
  for (auto it = appTrackers.begin(); it != appTrackers.end();) {
    // The map's own reference is the only one when no verdict entry shares the tracker.
    if (!it->second->dynamicBlocked && it->second.use_count() == 1) {
      it = appTrackers.erase(it);
    } else {
      ++it;
    }
  }
}

void AppBlocker::OnFlowsExpired(const std::vector<FlowMessageData>& flows) {
  rtc::CritScope lock(&stateLock);
  for (const FlowMessageData& flow : flows) {
    if (VerdictMap* map = mapFor(flow.tracking_key.family)) {
      // A copy, because findEntry briefly changes the key it is given.
      SocketTrackingKey key = flow.tracking_key;
      auto it = findEntry(*map, key);
      if (it != map->end()) map->erase(it);
    }
    userPriorityReasons.erase(flow.flow_key);
  }
  // Once after the whole batch, when all expired entries have let go of their trackers.
  cleanupUnusedAppTrackers();
}

// ---- Lists

void AppBlocker::setProxyLists(const Json::Value& settings, const Json::Value& rules) {
  // The filter must have the new lists before the replay, or the cached entries would be judged by
  // the old ones. The two setters below follow the same order.
  localProxyFilter.setSettings(settings, rules);
  reevaluateCachedVerdicts(ListKind::kProxy);
}

void AppBlocker::setFirewallLists(const Json::Value& settings, const Json::Value& rules) {
  firewallFilter.setSettings(settings, rules);
  reevaluateCachedVerdicts(ListKind::kFirewall);
}

void AppBlocker::setStreamingLists(const Json::Value& settings, const Json::Value& rules) {
  priorityFilter.setUserSettings(settings, rules);
  reevaluateCachedVerdicts(ListKind::kStreaming);
}

// Judges every cached entry again after one kind of list has changed. Each entry is turned back
// into a packet from its key and tracker, and only the flags belonging to that kind are updated.
// The statuses are shared, so whoever holds one sees the new verdict.
void AppBlocker::reevaluateCachedVerdicts(ListKind kind) {
  rtc::CritScope lock(&stateLock);
  // The cache key holds no flow id, so re-evaluated entries record no reasons.
  if (kind == ListKind::kStreaming) userPriorityReasons.clear();
  const proxyproto::ProxyMode mode = static_cast<proxyproto::ProxyMode>(proxyMode.load());
  for (VerdictMap* map : {&v4Verdicts, &v6Verdicts}) {
    for (auto& [key, status] : *map) {
      socketInformation socket;
      socket.family = key.family;
      socket.protocol = key.protocol;
      std::memcpy(socket.localAddress, key.localAddress, sizeof(socket.localAddress));
      std::memcpy(socket.remoteAddress, key.remoteAddress, sizeof(socket.remoteAddress));
      socket.localPort = key.localPort;
      socket.remotePort = key.remotePort;
      // The name comes from the key, not from the status, which is why findPortEntry stores a
      // learned host there.
      socket.hostname = key.hostname;
      PacketInformation info(&socket);
      if (const appTracker* tracker = status->tracker.get()) {
        // Application rules compare against the match string, with the tracker's name standing in
        // while that is empty.
        info.appMatchString = tracker->matchString.empty() ? tracker->name : tracker->matchString;
      }
      savedPortStatus& entry = *status;
      const bool tcp = key.protocol == ipproto::kTcp;
      switch (kind) {
        case ListKind::kProxy: {
          // A TCP connection never changes its route while open: it is ended and reconnects.
          const bool selected = localProxyFilter.shouldFilter(info, mode);
          if (selected && !entry.proxied && !entry.blocked) {
            // A newly selected TCP entry becomes blocked and stays unproxied, while a UDP entry
            // turns to the proxy at once. In the other direction, a deselected UDP entry just goes
            // direct and a proxied TCP entry is blocked.
            entry.blocked = tcp;
            entry.proxied = !tcp;
          } else if (!selected && entry.proxied && !entry.blocked) {
            entry.proxied = false;
            if (tcp) entry.blocked = true;
          }
          break;
        }
        case ListKind::kFirewall: {
          const bool matched = firewallFilter.shouldFilter(info);
          if (matched && !entry.blocked) {
            entry.blocked = true;
            entry.proxied = false;
          } else if (!matched && entry.blocked && !tcp) {
            entry.blocked = false;
          }
          break;
        }
        case ListKind::kStreaming: {
          bool userRule = false;
          const bool prioritize =
              priorityFilter.shouldPrioritize(info, releasesPriority(status->tracker.get()), userRule, nullptr);
          // Leaves the switch, so a blocked entry keeps its earlier priority flags.
          if (entry.blocked) break;
          entry.prioritized = prioritize;
          entry.priorityRecorded = prioritize && userRule;
          break;
        }
      }
    }
  }
}

// ---- Priority flows

void AppBlocker::setDscpPriorityRules(const std::map<uint8_t, uint8_t>& rules) {
  priorityFilter.setDscpRules(PriorityFilter::DscpRules(rules.begin(), rules.end()));
}

void AppBlocker::setPriorityId(uint64_t key) { priorityFilter.setPriority(key); }
void AppBlocker::removePriorityId(uint64_t key) { priorityFilter.removePriority(key); }
bool AppBlocker::isPriority(uint64_t key) { return priorityFilter.isPriority(key); }

bool AppBlocker::isUserPriority(uint64_t flowId) {
  rtc::CritScope lock(&stateLock);
  return userPriorityReasons.count(flowId) != 0;
}

bool AppBlocker::isUserPriority(uint64_t flowId, std::string& reason) {
  rtc::CritScope lock(&stateLock);
  auto it = userPriorityReasons.find(flowId);
  if (it == userPriorityReasons.end()) return false;
  // Written only on a hit; otherwise the caller's string keeps its content.
  reason = it->second;
  return true;
}

// ---- The classification thread

void AppBlocker::Start(bool blocking, proxyproto::ProxyMode mode) {
  // The settings are applied and the cache emptied even if the classifier is already running, so a
  // second Start serves to change the mode.
  blockingEnabled.store(blocking);
  proxyMode.store(mode);
  cleanupSavedPortLists(true);
  lastTick.store(CacheNowSeconds());
  rtc::CritScope lock(&queueLock);
  // Posting again while running would set up a second chain of ticks beside the first.
  if (running) return;
  running = true;
  RTC_LOG(LS_INFO) << "Starting app processor";
  // Handles jobs that are already waiting in the queue.
  classificationThread->Post(RTC_FROM_HERE, this, MSG_DRAIN_QUEUE);
  classificationThread->PostDelayed(RTC_FROM_HERE, kTickMs, this, MSG_TICK);
}

void AppBlocker::Stop() {
  RTC_LOG(LS_INFO) << "Stopping AppBlocker";
  // Removes the pending drain and tick messages; clearing running below then keeps a handler
  // already under way from carrying on.
  classificationThread->Clear(this);
  {
    rtc::CritScope lock(&queueLock);
    running = false;
    workQueue.clear();
  }
  cleanupSavedPortLists(true);
}

bool AppBlocker::IsRunning() const {
  rtc::CritScope lock(&queueLock);
  return running;
}

void AppBlocker::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_DRAIN_QUEUE:
      drainQueue();
      break;
    case MSG_TICK:
      tick();
      break;
    default:
      break;
  }
}

void AppBlocker::drainQueue() {
  workQueuePacket job;
  for (;;) {
    {
      // Held only while one job is taken out, so other threads can queue packets while this one is
      // being classified.
      rtc::CritScope lock(&queueLock);
      if (!running || workQueue.empty()) break;
      job = std::move(workQueue.front());
      workQueue.pop_front();
    }
    ShouldBlockPacket(job.info, proxyproto::PROXY_OFF);
  }
  rtc::CritScope lock(&queueLock);
  // The loop ends both on an empty queue and on a stop. Only after a stop are the remaining jobs
  // and pending drain messages thrown away.
  if (!running) {
    RTC_LOG(LS_INFO) << "No longer enabled, stopping app processor";
    workQueue.clear();
    classificationThread->Clear(this, MSG_DRAIN_QUEUE);
  }
}

void AppBlocker::tick() {
  lastTick.store(CacheNowSeconds());
  // With an override in place the system's own socket and name tables are not consulted, so there
  // is nothing to refresh.
  if (!lookupOverride) {
    appLookup.primeSocketOwnership();
    appLookup.refreshFriendlyNames();
  }
  rtc::CritScope lock(&queueLock);
  // Each tick schedules the next after its work is done, so slow lookups stretch the interval
  // instead of piling up ticks. Reading running under queueLock ensures that no tick schedules
  // another once Stop has cleared it.
  if (running) classificationThread->PostDelayed(RTC_FROM_HERE, kTickMs, this, MSG_TICK);
}

}  // namespace packetfiltering
}  // namespace brevanto
