#ifndef TESTS_SUPPORT_MDNS_NAMESPACE_H_
#define TESTS_SUPPORT_MDNS_NAMESPACE_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/netns_harness.h"

namespace brevanto_test {

// True when the mDNS daemon and the message bus daemon are installed.
bool HaveMdnsDaemons();

#define BREVANTO_SKIP_WITHOUT_MDNS_DAEMONS()                                                          \
  do {                                                                                               \
    if (!::brevanto_test::HaveMdnsDaemons())                                                         \
      GTEST_SKIP() << "needs avahi-daemon and dbus-daemon (scripts/install-deps.sh); skipped";       \
  } while (false)

// A private mDNS stack for one test namespace: its own message bus (dbus-daemon with the
// session configuration, its socket in a harness folder) and an avahi-daemon inside the
// namespace that uses that bus as its system bus, runs as root without a chroot, sees only
// the named interfaces and keeps its runtime files on a tmpfs over /run in the mount
// namespace of its own `ip netns exec`. The machine's own bus and daemon are never touched.
// A process reaches this daemon with DBUS_SYSTEM_BUS_ADDRESS set to busAddress.
class MdnsNamespace {
 public:
  // Starts the bus and the daemon; false, with the reason in error(), on failure. Everything
  // started is stopped by the harness at its end, if not before.
  bool Start(NetnsHarness& harness, const std::string& ns, const std::vector<std::string>& interfaces,
             const std::string& hostName);
  // Starts the daemon again after StopDaemon, and waits until it serves.
  bool StartDaemon();
  void StopDaemon();

  // Starts `argv` inside the namespace with DBUS_SYSTEM_BUS_ADDRESS naming this bus, output
  // to `log_path`; its pid, -1 on failure.
  pid_t StartClient(const std::vector<std::string>& argv, const std::string& log_path);

  const std::string& ns() const { return ns_; }
  const std::string& folder() const { return folder_; }
  const std::string& busAddress() const { return bus_address_; }
  std::string DaemonLog() const;
  const std::string& error() const { return error_; }

 private:
  NetnsHarness* harness_ = nullptr;
  std::string ns_;
  std::string folder_;
  std::string bus_address_;
  std::string config_;
  pid_t bus_ = -1;
  pid_t daemon_ = -1;
  int daemon_starts_ = 0;
  std::string error_;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_MDNS_NAMESPACE_H_
