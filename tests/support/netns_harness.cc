/*
 * Builds throwaway networks out of Linux network namespaces, runs processes in them and takes it
 * all down again. A NetnsHarness records each namespace, mount, folder and process as it is made,
 * and its destructor removes them in the order their dependencies need. Names carry the pid of the
 * run, which lets a later harness find and remove what a dead run left. RunInNamespace and
 * ScopedNetns move one thread into a namespace, and the builders at the end put whole topologies
 * together from the harness calls.
 */
#include "support/netns_harness.h"

#include "foundation/packet_tunnel_flow.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace brevanto_test {
namespace {

constexpr const char* kNetnsDir = "/run/netns";
// Where the harness mounts what its namespaces show of themselves.
constexpr const char* kMountDir = "/tmp";
constexpr const char* kPrefixHead = "brvt";
constexpr int kCapNetAdmin = 12;
constexpr int kCapSysAdmin = 21;
// Folders for a run's files carry this after the prefix; only those are removed with content.
constexpr const char* kFolderTag = "files-";

// Per process, so two harnesses of one program never share names.
std::atomic<unsigned> g_sequence{0};

// The command goes through the shell unquoted, so names and arguments must hold no characters
// special to it. The result is true only for exit status 0.
bool RunQuiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The pid in a name "brvt<pid>n<seq>-<role>", or 0 for a name of another shape.
pid_t OwnerOf(const std::string& name) {
  const size_t head = std::char_traits<char>::length(kPrefixHead);
  if (name.compare(0, head, kPrefixHead) != 0) return 0;
  size_t i = head;
  pid_t pid = 0;
  // The bound stops the loop at nine digits, which still fit a pid_t. In a longer number the next
  // character is a digit and not 'n', so the name is rejected below.
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 100000000) {
    pid = pid * 10 + (name[i] - '0');
    ++i;
  }
  // "brvt4711n0-client" gives 4711, while "brvtn0-client" has no digits and gives 0.
  if (i == head || i >= name.size() || name[i] != 'n') return 0;
  return pid;
}

}  // namespace

bool HasNetAdmin() {
  // `ip netns add` also mounts the namespace, which takes CAP_SYS_ADMIN beside CAP_NET_ADMIN.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // Skips the seven characters of "CapEff:"; strtoull passes over the blank after them. Both
    // bits are set when the mask contains 0x201000, that is 1 << 12 and 1 << 21.
    const uint64_t caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> kCapNetAdmin & 1) != 0 && (caps >> kCapSysAdmin & 1) != 0;
  }
  return false;
}

// Process 4711 gets the prefix "brvt4711n0-" for its first harness and "brvt4711n1-" for its
// second.
NetnsHarness::NetnsHarness()
    : prefix_(std::string(kPrefixHead) + std::to_string(getpid()) + "n" + std::to_string(g_sequence++) + "-") {
  RemoveLeftovers();
}

NetnsHarness::~NetnsHarness() {
  // Processes first: they hold sockets and files in what goes next.
  while (!processes_.empty()) StopProcess(processes_.back());
  // A mount keeps its namespace alive, so the mounts go first.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    // The lazy unmount works even while something still has the mount open, and it lets rmdir find
    // an empty directory.
    umount2(it->c_str(), MNT_DETACH);
    rmdir(it->c_str());
  }
  // Deleting a namespace takes its interfaces along, and a veth pair goes with either end.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) RunQuiet("ip netns del " + *it);
  std::error_code ec;
  for (const std::string& folder : folders_) std::filesystem::remove_all(folder, ec);
}

// Returns the path, or an empty string when mkdir fails, which includes a role already used on
// this harness. Only folders made here are recorded, so the destructor never deletes one that was
// there before.
std::string NetnsHarness::AddFolder(const std::string& role) {
  const std::string dir = std::string(kMountDir) + "/" + prefix_ + kFolderTag + role;
  if (mkdir(dir.c_str(), 0700) != 0) {
    error_ = "mkdir " + dir;
    return std::string();
  }
  folders_.push_back(dir);
  return dir;
}

// Returns the child's pid as soon as fork succeeds. A failure to enter the namespace or to run the
// program shows up later, as exit code 126 or 127 from WaitProcess.
pid_t NetnsHarness::StartProcess(const std::string& ns, const std::vector<std::string>& argv,
                                 const std::string& log_path) {
  if (argv.empty()) return -1;
  // Everything the child needs is made before fork: it may only make system calls after.
  const int ns_fd = open((std::string(kNetnsDir) + "/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  // With either file missing there is no fork, and `child` stays -1 for the error path below.
  if (ns_fd >= 0 && log_fd >= 0) child = fork();
  if (child == 0) {
    if (setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
    // The copies made by dup2 lose the close-on-exec flag, so the program keeps its output while
    // both original descriptors close at exec.
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    // execv does no PATH search, so argv[0] must be a path.
    execv(args[0], args.data());
    _exit(127);
  }
  if (ns_fd >= 0) close(ns_fd);
  if (log_fd >= 0) close(log_fd);
  if (child < 0) {
    error_ = "start " + argv[0] + " in " + ns;
    return -1;
  }
  processes_.push_back(child);
  return child;
}

// Returns the exit code, or -1 for an unknown pid, a death by signal or a timeout. On a timeout
// the process is stopped too, which can add about two seconds to `timeout_ms`.
int NetnsHarness::WaitProcess(pid_t pid, int timeout_ms) {
  auto it = std::find(processes_.begin(), processes_.end(), pid);
  if (it == processes_.end()) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The pid is forgotten once reaped, because the kernel may give the number to another
      // process that StopProcess must not signal.
      processes_.erase(it);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StopProcess(pid);
  return -1;
}

// Asks with SIGTERM, then kills after two seconds. The child is reaped here in both cases, so its
// exit status is no longer available to WaitProcess.
bool NetnsHarness::StopProcess(pid_t pid) {
  auto it = std::find(processes_.begin(), processes_.end(), pid);
  if (it == processes_.end()) return false;
  // Erasing first also lets the destructor's loop come to an end, since it calls this until the
  // list is empty.
  processes_.erase(it);
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void NetnsHarness::RemoveLeftovers() {
  // With an error code a missing directory just gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kMountDir, ec)) {
    const std::string name = entry.path().filename().string();
    const pid_t owner = OwnerOf(name);
    if (owner <= 0 || owner == getpid()) continue;
    // Only ESRCH proves that the owner is gone. EPERM, for example, means a live process of
    // another user, whose things must stay.
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    if (name.find(kFolderTag) != std::string::npos) {
      std::filesystem::remove_all(entry.path(), ec);
      continue;
    }
    // A name without the tag is a mount point. It gets rmdir and not remove_all, which would walk
    // into a sysfs that is still mounted.
    umount2(entry.path().c_str(), MNT_DETACH);
    rmdir(entry.path().c_str());
  }
  // Namespaces come after the mounts, since a sysfs mount would keep a deleted namespace alive.
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    const pid_t owner = OwnerOf(name);
    if (owner <= 0 || owner == getpid()) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;  // its run is still going
    RunQuiet("ip netns del " + name);
  }
}

std::string NetnsHarness::AddNamespace(const std::string& role) {
  const std::string name = prefix_ + role;
  if (!Run("ip netns add " + name)) return std::string();
  // Recorded before the loopback goes up, so the destructor deletes the namespace even if that
  // step fails.
  namespaces_.push_back(name);
  if (!Ip(name, "link set lo up")) return std::string();
  return name;
}

// The peer is created directly in `ns_b`, so it never appears in another namespace. A step that
// fails leaves the earlier ones in place until the namespaces go.
bool NetnsHarness::AddVeth(const std::string& ns_a, const std::string& if_a, const std::string& ns_b,
                           const std::string& if_b) {
  return Ip(ns_a, "link add " + if_a + " type veth peer name " + if_b + " netns " + ns_b) &&
         Ip(ns_a, "link set " + if_a + " up") && Ip(ns_b, "link set " + if_b + " up");
}

bool NetnsHarness::AddAddress(const std::string& ns, const std::string& device, const std::string& cidr) {
  // IPv6 addresses skip duplicate detection so that they are usable at once.
  const bool v6 = cidr.find(':') != std::string::npos;
  return Ip(ns, "addr add " + cidr + " dev " + device + (v6 ? " nodad" : ""));
}

bool NetnsHarness::Ip(const std::string& ns, const std::string& args) { return Run("ip -n " + ns + " " + args); }

bool NetnsHarness::Run(const std::string& command) {
  if (RunQuiet(command)) return true;
  // The failed command itself becomes the error text, as its output was discarded.
  error_ = command;
  return false;
}

std::string NetnsHarness::ExecPrefix(const std::string& ns) { return "ip netns exec " + ns + " "; }

std::string NetnsHarness::MountSysfs(const std::string& ns) {
  // The list of mounts only grows, so its size gives each mount of this harness a new number.
  const std::string dir = std::string(kMountDir) + "/" + prefix_ + "sysfs" + std::to_string(mounts_.size());
  if (mkdir(dir.c_str(), 0700) != 0) {
    error_ = "mkdir " + dir;
    return std::string();
  }
  // Listed before the mount is tried, so the directory is removed even when mounting fails.
  mounts_.push_back(dir);
  // A sysfs mount shows the network namespace of the thread that mounts it.
  bool mounted = false;
  // Only the network namespace changes in the worker thread, not the mount namespace, so the mount
  // is visible to the whole process. If the namespace can't be entered, `mounted` stays false.
  RunInNamespace(ns, [&] {
    mounted = mount("sysfs", dir.c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
  });
  if (!mounted) {
    error_ = "mount sysfs of " + ns + " on " + dir;
    return std::string();
  }
  return dir;
}

// A network namespace belongs to a thread, hence thread-self, and the object must be destroyed on
// the thread that made it. Check entered() before relying on the switch.
ScopedNetns::ScopedNetns(const std::string& ns) {
  previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  // Without a way back the thread does not enter at all.
  if (previous_ < 0) return;
  const int fd = open((std::string(kNetnsDir) + "/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  entered_ = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
}

ScopedNetns::~ScopedNetns() {
  if (previous_ < 0) return;
  if (entered_) setns(previous_, CLONE_NEWNET);
  close(previous_);
}

// The switch happens on a thread of its own, so the caller's namespace never changes. The call
// blocks until `body` is done, and `body` must not throw: an exception leaving the thread ends the
// program. Sockets opened in `body` stay in that namespace after the thread has ended. False means
// that `body` did not run.
bool RunInNamespace(const std::string& ns, const std::function<void()>& body) {
  bool entered = false;
  std::thread worker([&] {
    ScopedNetns scope(ns);
    entered = scope.entered();
    if (entered) body();
  });
  worker.join();
  return entered;
}

// `error` must not be null. When the setup fails after opening, the returned null also means that
// the flow has been destroyed.
std::unique_ptr<foundation::PacketTunnelFlow> OpenNamespacedTun(NetnsHarness& harness, const std::string& ns,
                                                                const std::string& device, std::string* error,
                                                                bool offloads) {
  std::unique_ptr<foundation::PacketTunnelFlow> flow;
  if (!RunInNamespace(ns, [&] { flow = foundation::PacketTunnelFlow::OpenTunDevice(device, error, offloads); })) {
    *error = "cannot enter namespace " + ns;
    return nullptr;
  }
  if (!flow) return nullptr;
  // sysctl acts on the namespace it runs in, so it needs the prefix, where `ip` has its own -n
  // option. IPv6 is turned off before the link goes up, so the device never gets a link-local
  // address.
  if (!harness.Run(NetnsHarness::ExecPrefix(ns) + "sysctl -qw net.ipv6.conf." + device + ".disable_ipv6=1") ||
      !harness.Ip(ns, "addr add 10.202.0.2/24 dev " + device) || !harness.Ip(ns, "link set " + device + " mtu 1500 up")) {
    *error = harness.error();
    return nullptr;
  }
  return flow;
}

// Joins client and server by two links, with the receiver's address on the server's loopback so
// that it is reachable over both. The role "client" is also used by BuildServiceLinks, so one
// harness can hold only one of these networks.
bool BuildTwoPathNetwork(NetnsHarness& harness, TwoPathNetwork* network) {
  using N = TwoPathNetwork;
  network->client = harness.AddNamespace("client");
  if (network->client.empty()) return false;
  network->server = harness.AddNamespace("server");
  if (network->server.empty()) return false;
  const std::string& c = network->client;
  const std::string& s = network->server;
  // The order matters: a route is accepted only once its gateway lies on a subnet of a link that
  // is up. The first route has no metric and wins over the second with 100; the difference also
  // lets both routes to the same address exist.
  return harness.AddVeth(c, N::kClientA, s, N::kServerA) && harness.AddVeth(c, N::kClientB, s, N::kServerB) &&
         harness.AddAddress(c, N::kClientA, std::string(N::kClientIpA) + "/24") &&
         harness.AddAddress(c, N::kClientB, std::string(N::kClientIpB) + "/24") &&
         harness.AddAddress(s, N::kServerA, std::string(N::kServerIpA) + "/24") &&
         harness.AddAddress(s, N::kServerB, std::string(N::kServerIpB) + "/24") &&
         harness.AddAddress(s, "lo", std::string(N::kReceiverIp) + "/32") &&
         harness.Ip(c, std::string("route add ") + N::kReceiverIp + " via " + N::kServerIpA + " dev " + N::kClientA) &&
         harness.Ip(c, std::string("route add ") + N::kReceiverIp + " via " + N::kServerIpB + " dev " + N::kClientB +
                           " metric 100");
}

// Gives the client one veth link per name to a single service namespace. No route to the service
// address is added here. On failure `links` holds just the links that were finished.
bool BuildServiceLinks(NetnsHarness& harness, const std::vector<std::string>& link_names, ServiceLinks* network) {
  // The link's index plus one becomes the third octet of its subnet, which must stay below 256.
  if (link_names.empty() || link_names.size() > 250) return false;
  network->client = harness.AddNamespace("client");
  if (network->client.empty()) return false;
  network->service = harness.AddNamespace("service");
  if (network->service.empty()) return false;
  if (!harness.AddAddress(network->service, "lo", std::string(ServiceLinks::kServiceIp) + "/32")) return false;
  network->links.clear();
  for (size_t i = 0; i < link_names.size(); ++i) {
    const std::string subnet = "10.232." + std::to_string(i + 1) + ".";
    ServiceLinks::Link link{link_names[i], subnet + "2", subnet + "1", "s" + link_names[i]};
    if (!harness.AddVeth(network->client, link.name, network->service, link.service_device) ||
        !harness.AddAddress(network->client, link.name, link.client_ip + "/24") ||
        !harness.AddAddress(network->service, link.service_device, link.gateway_ip + "/24")) {
      return false;
    }
    network->links.push_back(link);
  }
  return true;
}

}  // namespace brevanto_test
