#ifndef PACKETFILTERING_APP_LOOKUP_H_
#define PACKETFILTERING_APP_LOOKUP_H_

#include <json/value.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rtc_base/critical_section.h"
#include "rtc_base/sigslot.h"

namespace rtc {
class ProcessReader;
class SockDiag;
class SocketOwnerTable;
}  // namespace rtc

namespace brevanto::packetfiltering {

class PacketInformation;

// Tells the packet classifier which application owns the socket of a packet, as a small
// JSON record, turns such a record into the identifier and the match string that the block
// lists and traffic rules compare against, and caches process records by pid, announcing
// every newly learned application.
//
// On Linux the packet's local endpoint is looked up in the kernel's socket table (TCP by
// its four endpoints, UDP by the local one), the socket's inode leads to the process through
// the /proc fd links, and /proc gives the record. The lookups and the two hooks run on the
// classifier's thread "pkt-filt"; a lookup asked for on "main" answers an empty record so
// that the engine thread never waits for /proc. The cache may be used from any thread.
class AppLookup {
 public:
  // The keys of an application record; any may be missing.
  struct Keys {
    static constexpr char NAME[] = "name";                  // executable path (text)
    static constexpr char FRIENDLYNAME[] = "friendlyName";  // command name (text)
    static constexpr char PID[] = "pid";                    // unsigned number
    static constexpr char SERVICE[] = "service";            // system service unit (text)
    static constexpr char PARENTCHAIN[] = "parentChain";    // ancestors' executables, one a line
  };

  // How long a cached process record answers getProcessNameFromID.
  static constexpr int64_t kCacheLifetimeSeconds = 300;

  struct packageLookupCacheItem {
    std::string name;  // the application identifier
    std::string friendlyName;
    std::string parentChain;
    int64_t timestamp = 0;  // wall-clock seconds of the last store
  };

  // `procRoot` is the /proc tree to read.
  explicit AppLookup(const std::string& procRoot = "/proc");
  ~AppLookup();
  AppLookup(const AppLookup&) = delete;
  AppLookup& operator=(const AppLookup&) = delete;

  // The record of the packet's socket, or an empty object when no process of this machine
  // that may be looked at owns it.
  Json::Value getAppNameForV4TcpPacket(const PacketInformation& info);
  Json::Value getAppNameForV4UdpPacket(const PacketInformation& info);
  Json::Value getAppNameForV6TcpPacket(const PacketInformation& info);
  Json::Value getAppNameForV6UdpPacket(const PacketInformation& info);

  // The classifier's one-second tick: rebuild the socket-to-process map, and refresh the
  // cached records of live processes (records of ended processes are dropped once they
  // are too old to answer).
  void primeSocketOwnership();
  void refreshFriendlyNames();

  // {"pid": pid}, with the cached name, friendly name and parent chain while the cache entry
  // is fresh, else with what /proc holds now (which is cached).
  Json::Value getProcessNameFromID(unsigned long pid);

  // "service" (unless ignoreService), else "name" (each when a non-empty text), else "~|"
  // and the pid, else "".
  static std::string getAppIdentifier(const Json::Value& record, bool ignoreService);
  // The identifier and the parent chain, one a line.
  static std::string getAppMatchString(const Json::Value& record);

  // Stores a cache entry under the full pid. A new entry is announced through
  // SignalNewPackageName while the cache lock is held; a refreshed one is not.
  void addPackageLookup(unsigned long pid, const std::string& name, const std::string& friendlyName,
                        const std::string& parentChain);

  // (pid, identifier, friendly name) of each new cache entry, on the storing thread.
  sigslot::signal<unsigned long, std::string, std::string> SignalNewPackageName;

 private:
  Json::Value lookupSocket(const PacketInformation& info, bool tcp);
  // Builds the record of a process from /proc ({"pid": pid} alone when it cannot be read)
  // and caches it when the process is known by name; true when it was cached.
  bool readProcessRecord(unsigned long pid, Json::Value* record);

  rtc::RecursiveCriticalSection cacheLock_;
  std::map<unsigned long, packageLookupCacheItem> cache_;  // guarded by cacheLock_

  // The socket lookup; taken before cacheLock_ when both are held.
  std::mutex lookupLock_;
  std::unique_ptr<rtc::SockDiag> sockDiag_;        // guarded by lookupLock_
  std::unique_ptr<rtc::SocketOwnerTable> owners_;  // guarded by lookupLock_
  std::unique_ptr<rtc::ProcessReader> processes_;  // immutable
  bool loggedQueryFailure_ = false;                // guarded by lookupLock_
  bool loggedMissingPrivilege_ = false;            // guarded by lookupLock_
  bool loggedMainThread_ = false;                  // guarded by lookupLock_
};

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_APP_LOOKUP_H_
