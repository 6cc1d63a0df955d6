#ifndef TESTS_SUPPORT_NETNS_HARNESS_H_
#define TESTS_SUPPORT_NETNS_HARNESS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace foundation {
class PacketTunnelFlow;
}

namespace brevanto_test {

// True when this process holds CAP_NET_ADMIN in its effective set, which creating network
// namespaces, veth pairs, addresses and routes needs.
bool HasNetAdmin();

// The skip every namespace test starts with; with the capability a failed set-up fails.
#define BREVANTO_SKIP_WITHOUT_NET_ADMIN()                                                       \
  do {                                                                                          \
    if (!::brevanto_test::HasNetAdmin())                                                        \
      GTEST_SKIP() << "needs CAP_NET_ADMIN to create network namespaces and veth pairs; skipped"; \
  } while (false)

// Builds network namespaces and the links between them for one test, and removes exactly
// what it built when it goes, newest first. Every namespace name carries a per-run prefix
// ("brvt<pid>n<seq>-"), so parallel test programs never meet; leftovers of a run that died
// before its destructor ran (a crash of the code under test) are removed by the next harness,
// which recognises them by the prefix of a process that no longer exists; so are the folders
// it mounted.
//
// Interfaces live inside the harness's namespaces from the start, so their names need no
// prefix and the machine's own namespace is never touched. Not thread-safe; build the
// topology on one thread, then use it from any.
//
// Extend a topology by calling the building steps in order; each returns false and keeps the
// failed command in error(). A ready-made topology is a free function over a harness (see
// BuildTwoPathNetwork).
class NetnsHarness {
 public:
  NetnsHarness();
  ~NetnsHarness();
  NetnsHarness(const NetnsHarness&) = delete;
  NetnsHarness& operator=(const NetnsHarness&) = delete;

  // Creates the namespace "<prefix><role>" with its loopback up; returns its name, or an
  // empty string on failure.
  std::string AddNamespace(const std::string& role);
  // A veth pair: `if_a` in namespace `ns_a`, `if_b` in `ns_b` (full names), both up.
  bool AddVeth(const std::string& ns_a, const std::string& if_a, const std::string& ns_b,
               const std::string& if_b);
  // Adds `cidr` ("10.0.0.1/24", "fd00::1/64") to `device` in `ns`.
  bool AddAddress(const std::string& ns, const std::string& device, const std::string& cidr);
  // Runs "ip -n <ns> <args>" ("route add 10.1.1.1 via 10.0.0.2 dev a0 metric 100").
  bool Ip(const std::string& ns, const std::string& args);
  // Records a failed step of a topology built on the harness; returns false.
  bool Fail(const std::string& what) {
    error_ = what;
    return false;
  }
  // Runs a shell command; its output is discarded.
  bool Run(const std::string& command);
  // Mounts the sysfs of `ns` (which shows that namespace's own devices under "class/net")
  // on a new folder named with the harness's prefix, and returns the folder; empty on
  // failure. Unmounted and removed before the namespaces go.
  std::string MountSysfs(const std::string& ns);

  // Makes the folder "/tmp/<prefix><role>" (0700) for the run's files (control sockets,
  // logs, keys); removed with all it holds when the harness goes, or by the next harness
  // after a crash. Empty on failure.
  std::string AddFolder(const std::string& role);
  // Starts `argv` (argv[0] a path) inside `ns` with stdout and stderr going to `log_path`,
  // and returns its pid (-1 on failure). The harness stops it (SIGTERM, then SIGKILL after
  // two seconds) before it removes the namespaces. Programs that should not outlive a
  // crashed test ask for PR_SET_PDEATHSIG: call this from the thread that owns the harness.
  pid_t StartProcess(const std::string& ns, const std::vector<std::string>& argv, const std::string& log_path);
  // Stops one process started by StartProcess and reaps it; true when it was one of ours.
  bool StopProcess(pid_t pid);
  // Waits up to `timeout_ms` for a process started by StartProcess to end and reaps it; its
  // exit code, or -1 when it did not end in time (it is then stopped) or was killed.
  int WaitProcess(pid_t pid, int timeout_ms);

  // "ip netns exec <ns> " for starting a program inside `ns`.
  static std::string ExecPrefix(const std::string& ns);

  const std::string& prefix() const { return prefix_; }
  const std::vector<std::string>& namespaces() const { return namespaces_; }
  // The last command that failed.
  const std::string& error() const { return error_; }

 private:
  static void RemoveLeftovers();

  std::string prefix_;
  std::vector<std::string> namespaces_;
  std::vector<std::string> mounts_;
  std::vector<std::string> folders_;
  std::vector<pid_t> processes_;
  std::string error_;
};

// Moves the calling thread into a network namespace and back into the one it was in at the
// end of the scope. Sockets made meanwhile stay in the namespace they were made in.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& ns);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  bool entered() const { return entered_; }

 private:
  int previous_ = -1;
  bool entered_ = false;
};

// Runs `body` on a new thread inside `ns` and waits for it; false when the thread could not
// enter the namespace. GoogleTest assertions inside `body` count for the calling test.
bool RunInNamespace(const std::string& ns, const std::function<void()>& body);

class NetnsHarness;
// Opens the TUN device `device` in `ns` of `harness` and brings it up with 10.202.0.2/24 and
// MTU 1500, IPv6 off (the kernel's own IPv6 packets would mix with the test's). Null, with
// `*error` saying why, when a step fails.
std::unique_ptr<foundation::PacketTunnelFlow> OpenNamespacedTun(NetnsHarness& harness, const std::string& ns,
                                                                const std::string& device, std::string* error,
                                                                bool offloads = false);

// Two namespaces joined by two veth pairs, with a receiver address that the client reaches
// over either pair; the routing table prefers pair "a":
//
//   client namespace                        server namespace
//   va0 10.231.1.1/24  <--- veth pair --->  va1 10.231.1.2/24
//   vb0 10.231.2.1/24  <--- veth pair --->  vb1 10.231.2.2/24
//                                           lo  10.231.3.3/32 (the receiver)
struct TwoPathNetwork {
  static constexpr const char* kClientA = "va0";
  static constexpr const char* kClientB = "vb0";
  static constexpr const char* kServerA = "va1";
  static constexpr const char* kServerB = "vb1";
  static constexpr const char* kClientIpA = "10.231.1.1";
  static constexpr const char* kClientIpB = "10.231.2.1";
  static constexpr const char* kServerIpA = "10.231.1.2";
  static constexpr const char* kServerIpB = "10.231.2.2";
  static constexpr const char* kReceiverIp = "10.231.3.3";

  std::string client;  // namespace names
  std::string server;
};

// Builds the two-path network in `harness`; false (see harness.error()) when a step failed.
bool BuildTwoPathNetwork(NetnsHarness& harness, TwoPathNetwork* network);

// A client namespace joined to a service namespace by named links, one veth pair each, and a
// service address reachable over every link. Link i (counting from 1) is named as the test
// asks in the client, with 10.232.i.2/24, and "s<name>" in the service namespace, with
// 10.232.i.1/24 (the client's gateway on that link). The service answers on kServiceIp (on its
// loopback) over any link. The client gets no route to the service: each test sets the
// routes and rules it is about.
//
//   client namespace                          service namespace
//   <name1> 10.232.1.2/24  <--- veth --->  s<name1> 10.232.1.1/24
//   <name2> 10.232.2.2/24  <--- veth --->  s<name2> 10.232.2.1/24   lo 10.232.0.1/32
struct ServiceLinks {
  static constexpr const char* kServiceIp = "10.232.0.1";

  struct Link {
    std::string name;        // the client's interface
    std::string client_ip;   // its address
    std::string gateway_ip;  // the service end's address
    std::string service_device;
  };

  std::string client;  // namespace names
  std::string service;
  std::vector<Link> links;
};

// Builds the links named `link_names` (at most 250, each a valid interface name of at most 14
// characters); false (see harness.error()) when a step failed.
bool BuildServiceLinks(NetnsHarness& harness, const std::vector<std::string>& link_names, ServiceLinks* network);

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_NETNS_HARNESS_H_
