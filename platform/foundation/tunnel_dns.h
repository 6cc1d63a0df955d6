#ifndef PLATFORM_FOUNDATION_TUNNEL_DNS_H_
#define PLATFORM_FOUNDATION_TUNNEL_DNS_H_

#include <memory>
#include <string>
#include <vector>

struct sd_bus;

namespace foundation {

// The DNS servers behind a tunnel device. Two ways to put them in force:
//  - systemd-resolved over D-Bus: SetLinkDNS and SetLinkDomains with the routing-only root
//    domain, so that every name is asked through the device; RevertLink takes them away;
//  - a managed resolv.conf, when resolved does not serve this network namespace: the file is
//    replaced atomically by one listing the servers, the original is kept in the state folder
//    (or beside the file without one; a symbolic link stays one) and put back by Clear. A
//    resolv.conf that is a mount point (`ip netns exec` binds the namespace's own file over
//    it, a service may be given the file alone) cannot be renamed over: its original content
//    is copied aside and the file written in place.
// Entries that are empty are skipped; entries that are no IP address are skipped with a
// warning. Not thread-safe.
class TunnelDns {
 public:
  enum class Mode {
    // resolved when this process is in the network namespace of PID 1 (which resolved serves,
    // with that namespace's link indexes) and resolved answers on the system bus; otherwise
    // the resolv.conf path.
    kAuto,
    kResolved,
    kResolvConf,
  };
  struct Options {
    Mode mode = Mode::kAuto;
    std::string resolvConfPath = "/etc/resolv.conf";
    // kResolvConf: the folder of the program's own state, where the original is kept (made
    // when missing). Empty: beside the file, or beside the namespace's own file that
    // `ip netns exec` shows there, whose folder iproute2 binds file by file.
    std::string stateFolder;
    // kResolved: the connection to talk over, not owned (a private one in tests); null opens
    // the system bus.
    sd_bus* bus = nullptr;
    // resolved's bus name; empty on a private connection, which has no bus names.
    std::string resolvedDestination = "org.freedesktop.resolve1";
  };

  // The marker on the first line of a managed resolv.conf, and the suffix of the saved
  // original beside it.
  static constexpr const char* kResolvConfMarker = "# Managed by brevanto for its tunnel device";
  static constexpr const char* kSavedSuffix = ".brevanto-original";
  // The name of the original in a state folder.
  static constexpr const char* kSavedOriginalName = "resolv.conf.brevanto-original";

  // Where a state folder keeps the original of a managed resolv.conf.
  static std::string SavedOriginalPath(const std::string& state_folder) {
    return state_folder + "/" + kSavedOriginalName;
  }

  // Null when kResolved was asked for and the system bus cannot be opened.
  static std::unique_ptr<TunnelDns> Create(const Options& options);
  virtual ~TunnelDns() = default;

  // Puts `servers` in force for device `ifindex`, replacing what an earlier Apply set. An
  // empty list takes the servers away.
  virtual bool Apply(int ifindex, const std::vector<std::string>& servers, std::string* error) = 0;
  virtual bool Clear(std::string* error) = 0;
  // Removes what a run that ended without Clear left behind (also the original an earlier
  // version kept beside the file).
  virtual void RemoveLeftovers() = 0;
  virtual std::string Description() const = 0;
};

// True when the calling thread's network namespace is that of PID 1.
bool InInitialNetworkNamespace();

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_TUNNEL_DNS_H_
