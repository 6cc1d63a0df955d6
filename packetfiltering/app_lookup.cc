/*
 * Resolves a packet to the process behind its socket: the kernel's socket table gives an inode,
 * the owner table maps it to a pid, and the process reader turns the pid into a JSON record.
 * lookupSocket does the first two steps under lookupLock_ and then calls getProcessNameFromID,
 * which answers from the pid cache or reads /proc afresh. Processes with a known name enter the
 * cache through addPackageLookup, which signals pids that are new to it. A failed lookup gives an
 * empty object, an unreadable process a record with the pid alone.
 */
#include "packetfiltering/app_lookup.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <vector>

#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/traffic_rule_json.h"
#include "procinfo/process_info.h"
#include "procinfo/sock_diag.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace brevanto::packetfiltering {
namespace {

// The engine thread, on which no lookup may wait for /proc. A thread name may carry its
// owner's address after a space.
bool OnEngineThread() {
  const rtc::Thread* current = rtc::Thread::Current();
  if (!current) return false;
  const std::string& name = current->name();
  // The space in the prefix matters: "main 0x7f10" matches, while "maintenance" does not.
  return name == "main" || name.rfind("main ", 0) == 0;
}

int64_t NowSeconds() { return rtc::TimeUTCMillis() / rtc::kNumMillisecsPerSec; }

// The address bytes stay in network order and are copied with memcpy, because a plain byte pointer
// need not be aligned for the address structs. Only the port is turned to host order.
rtc::SocketAddress Endpoint(const uint8_t* address, uint16_t networkPort, bool v6) {
  rtc::IPAddress ip;
  if (v6) {
    in6_addr v6Address;
    std::memcpy(&v6Address, address, sizeof(v6Address));
    ip = rtc::IPAddress(v6Address);
  } else {
    in_addr v4Address;
    std::memcpy(&v4Address, address, sizeof(v4Address));
    ip = rtc::IPAddress(v4Address);
  }
  return rtc::SocketAddress(ip, ntohs(networkPort));
}

std::string NonEmptyText(const Json::Value& record, const char* key) {
  const Json::Value* member = rulejson::TextMember(record, key);
  return member ? member->asString() : std::string();
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

}  // namespace

AppLookup::AppLookup(const std::string& procRoot)
    : sockDiag_(std::make_unique<rtc::SockDiag>()),
      owners_(std::make_unique<rtc::SocketOwnerTable>(procRoot)),
      processes_(std::make_unique<rtc::ProcessReader>(procRoot)) {}

// Defined here because the header only forward-declares the types behind the unique_ptr members,
// and deleting them needs the complete types.
AppLookup::~AppLookup() = default;

Json::Value AppLookup::getAppNameForV4TcpPacket(const PacketInformation& info) { return lookupSocket(info, true); }
Json::Value AppLookup::getAppNameForV4UdpPacket(const PacketInformation& info) { return lookupSocket(info, false); }
Json::Value AppLookup::getAppNameForV6TcpPacket(const PacketInformation& info) { return lookupSocket(info, true); }
Json::Value AppLookup::getAppNameForV6UdpPacket(const PacketInformation& info) { return lookupSocket(info, false); }

Json::Value AppLookup::lookupSocket(const PacketInformation& info, bool tcp) {
  const Json::Value empty(Json::objectValue);
  if (info.family != 4 && info.family != 6) return empty;
  const bool onEngineThread = OnEngineThread();
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(lookupLock_);
    if (onEngineThread) {
      if (!loggedMainThread_) {
        loggedMainThread_ = true;
        RTC_LOG(LS_WARNING) << "Application lookup asked for on the engine thread; answering without it";
      }
      return empty;
    }
    const bool v6 = info.family == 6;
    const rtc::SocketAddress local = Endpoint(info.localAddress, info.localPort, v6);
    const rtc::SocketAddress remote = Endpoint(info.remoteAddress, info.remotePort, v6);
    rtc::SocketDiagRecord socket;
    const rtc::SockDiagResult result =
        tcp ? sockDiag_->FindTcp(local, remote, &socket) : sockDiag_->FindUdp(local, remote, &socket);
    // A failed query is logged once, since it could otherwise repeat for each packet. A socket
    // that is merely not found is an ordinary answer and stays silent.
    if (result == rtc::SockDiagResult::kError) {
      if (!loggedQueryFailure_) {
        loggedQueryFailure_ = true;
        RTC_LOG(LS_WARNING) << "Application lookup cannot query the kernel's socket table: "
                            << std::strerror(sockDiag_->error());
      }
      return empty;
    }
    // Not found, or a socket that no file refers to (TIME_WAIT, not yet accepted).
    if (result == rtc::SockDiagResult::kNotFound || socket.inode == 0) return empty;
    // Without the privilege to read other users' fd folders their sockets stay unknown, and
    // a rescan would not change that: only the map of the last scan is asked.
    pid = owners_->FindOwner(socket.inode, owners_->MayFindOwnerOf(socket.uid));
    // Asked after FindOwner, which may have rescanned. The flag is shared with
    // primeSocketOwnership, so whichever of the two meets the refusal first writes the single
    // warning.
    if (owners_->lastScanDenied() && !loggedMissingPrivilege_) {
      loggedMissingPrivilege_ = true;
      RTC_LOG(LS_WARNING) << "Application lookup lacks the privilege to read other users' processes; "
                             "their applications stay unknown";
    }
    if (pid <= 0) return empty;
  }
  // lookupLock_ is released by now, so it is not held while /proc is read or while listeners of
  // SignalNewPackageName run from this call.
  return getProcessNameFromID(static_cast<unsigned long>(pid));
}

void AppLookup::primeSocketOwnership() {
  std::lock_guard<std::mutex> lock(lookupLock_);
  owners_->Rescan();
  if (owners_->lastScanDenied() && !loggedMissingPrivilege_) {
    loggedMissingPrivilege_ = true;
    RTC_LOG(LS_WARNING) << "Application lookup lacks the privilege to read other users' processes; "
                           "their applications stay unknown";
  }
}

void AppLookup::refreshFriendlyNames() {
  // The pids are copied out first so that cacheLock_ is not held while /proc is read for them. The
  // cache may change meanwhile, hence the second find below.
  std::vector<unsigned long> pids;
  {
    rtc::CritScope lock(&cacheLock_);
    pids.reserve(cache_.size());
    for (const auto& [pid, item] : cache_) pids.push_back(pid);
  }
  for (unsigned long pid : pids) {
    Json::Value record;
    if (readProcessRecord(pid, &record)) continue;  // a live process, stored afresh
    // An ended process: its entry goes once it is too old to answer, which keeps the cache
    // to the processes of the last few minutes.
    rtc::CritScope lock(&cacheLock_);
    auto it = cache_.find(pid);
    // With the lifetime of 300 seconds, an entry stored at second 1000 answers through 1299 and
    // can be erased from 1300 on, the exact complement of the freshness test in
    // getProcessNameFromID.
    if (it != cache_.end() && NowSeconds() >= it->second.timestamp + kCacheLifetimeSeconds) cache_.erase(it);
  }
}

Json::Value AppLookup::getProcessNameFromID(unsigned long pid) {
  {
    rtc::CritScope lock(&cacheLock_);
    auto it = cache_.find(pid);
    if (it != cache_.end() && NowSeconds() < it->second.timestamp + kCacheLifetimeSeconds) {
      Json::Value record(Json::objectValue);
      record[Keys::PID] = Json::UInt64(pid);
      // The cache holds the application identifier, so for a service this is the unit name and not
      // the path, and no service key is set. getAppIdentifier still gives the same text for the
      // cached record as for the fresh one, where it prefers the service.
      record[Keys::NAME] = it->second.name;
      record[Keys::FRIENDLYNAME] = it->second.friendlyName;
      if (!it->second.parentChain.empty()) record[Keys::PARENTCHAIN] = it->second.parentChain;
      return record;
    }
  }
  Json::Value record;
  // The result can be ignored: even on failure the record holds the pid.
  readProcessRecord(pid, &record);
  return record;
}

bool AppLookup::readProcessRecord(unsigned long pid, Json::Value* result) {
  Json::Value& record = *result;
  record = Json::Value(Json::objectValue);
  record[Keys::PID] = Json::UInt64(pid);
  rtc::ProcessIdentity identity;
  // The bounds are tested before the cast, because a value above INT_MAX would not fit the signed
  // pid_t.
  if (pid == 0 || pid > INT_MAX || !processes_->ReadIdentity(static_cast<pid_t>(pid), &identity)) return false;
  if (!identity.executable.empty()) record[Keys::NAME] = identity.executable;
  if (!identity.command.empty()) record[Keys::FRIENDLYNAME] = identity.command;
  if (!identity.service.empty()) record[Keys::SERVICE] = identity.service;
  const std::string parentChain = JoinLines(identity.ancestors);
  if (!parentChain.empty()) record[Keys::PARENTCHAIN] = parentChain;
  // Only a process known by name is cached: an identifier made of the pid names nothing.
  if (identity.executable.empty() && identity.service.empty()) return false;
  addPackageLookup(pid, getAppIdentifier(record, false), identity.command, parentChain);
  return true;
}

std::string AppLookup::getAppIdentifier(const Json::Value& record, bool ignoreService) {
  if (!ignoreService) {
    std::string service = NonEmptyText(record, Keys::SERVICE);
    if (!service.empty()) return service;
  }
  std::string name = NonEmptyText(record, Keys::NAME);
  if (!name.empty()) return name;
  const Json::Value* pid = rulejson::Member(record, Keys::PID);
  // A record {"pid": 4711} gives "~|4711"; a pid member of another JSON type gives empty text.
  if (pid && pid->isUInt64()) return "~|" + std::to_string(pid->asUInt64());
  return std::string();
}

// An empty record gives empty text, which AppBlocker::applicationStage takes as "application not
// known". The early returns keep a blank line out of the result when one part is missing.
std::string AppLookup::getAppMatchString(const Json::Value& record) {
  const std::string identifier = getAppIdentifier(record, false);
  const std::string parent = NonEmptyText(record, Keys::PARENTCHAIN);
  if (parent.empty()) return identifier;
  if (identifier.empty()) return parent;
  return identifier + "\n" + parent;
}

void AppLookup::addPackageLookup(unsigned long pid, const std::string& name, const std::string& friendlyName,
                                 const std::string& parentChain) {
  rtc::CritScope lock(&cacheLock_);
  auto [it, added] = cache_.try_emplace(pid);
  it->second.name = name;
  it->second.friendlyName = friendlyName;
  it->second.parentChain = parentChain;
  it->second.timestamp = NowSeconds();
  // The entry is complete before the signal, so a listener that asks for this pid on the same
  // thread finds it fresh; cacheLock_ is recursive and lets it in.
  if (added) SignalNewPackageName(pid, name, friendlyName);
}

}  // namespace brevanto::packetfiltering
