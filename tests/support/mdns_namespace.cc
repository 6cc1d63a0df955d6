/*
 * Runs a message bus and an avahi-daemon in a namespace of a NetnsHarness. Start makes the folder,
 * waits for the bus, writes the configuration and hands over to StartDaemon, which can run again
 * later with the same files. The harness starts and stops the processes and is kept by pointer, so
 * it must outlive the use of this object, and Start must come before StartDaemon and StartClient.
 */
#include "support/mdns_namespace.h"

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

constexpr char kAvahiDaemon[] = "/usr/sbin/avahi-daemon";
constexpr char kDbusDaemon[] = "/usr/bin/dbus-daemon";
constexpr char kIp[] = "/usr/bin/ip";
constexpr char kShell[] = "/bin/sh";
constexpr char kEnv[] = "/usr/bin/env";
// The daemons end with the test program, even when it crashes.
constexpr char kSetpriv[] = "/usr/bin/setpriv";

bool Executable(const char* path) { return access(path, X_OK) == 0; }

std::string Joined(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}

}  // namespace

bool HaveMdnsDaemons() {
  return Executable(kAvahiDaemon) && Executable(kDbusDaemon) && Executable(kIp) && Executable(kSetpriv);
}

bool MdnsNamespace::Start(NetnsHarness& harness, const std::string& ns, const std::vector<std::string>& interfaces,
                          const std::string& hostName) {
  harness_ = &harness;
  ns_ = ns;
  // The folder is named after the host, so two stacks on one harness need different host names:
  // the second mkdir of the same name fails.
  folder_ = harness.AddFolder("mdns-" + hostName);
  if (folder_.empty()) {
    error_ = harness.error();
    return false;
  }
  const std::string socket = folder_ + "/bus";
  bus_address_ = "unix:path=" + socket;
  bus_ = harness.StartProcess(
      ns,
      {kSetpriv, "--pdeathsig", "KILL", kDbusDaemon, "--session", "--nofork", "--nopidfile", "--nosyslog",
       "--address=" + bus_address_},
      folder_ + "/bus.log");
  // A pid only says that fork worked. The socket file shows that the bus is up, and avahi needs it
  // from its first moment.
  if (bus_ < 0 || !WaitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(10),
                             std::chrono::milliseconds(20))) {
    error_ = "dbus-daemon did not start: " + ReadFileText(folder_ + "/bus.log");
    return false;
  }
  config_ = folder_ + "/avahi-daemon.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config_) << "[server]\n"
                         << "host-name=" << hostName << "\n"
                         << "domain-name=local\n"
                         << "use-ipv4=yes\nuse-ipv6=yes\n"
                         << "allow-interfaces=" << Joined(interfaces) << "\n"
                         << "enable-dbus=yes\n"
                         << "[wide-area]\nenable-wide-area=no\n"
                         << "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                         << "[reflector]\nenable-reflector=no\n";
  return StartDaemon();
}

bool MdnsNamespace::StartDaemon() {
  // The counter gives each start its own file, avahi-1.log, then avahi-2.log, so a restart doesn't
  // truncate the log of the run before.
  const std::string log = folder_ + "/avahi-" + std::to_string(++daemon_starts_) + ".log";
  // `ip netns exec` gives the daemon a mount namespace of its own, in which a tmpfs hides
  // /run: the daemon's pid file and socket never reach the machine's /run.
  const std::string script = "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/avahi-daemon && exec " +
                             std::string(kAvahiDaemon) + " --no-drop-root --no-chroot --no-rlimits -f " + config_;
  // Every program in this chain replaces itself with the next by exec, so `daemon_` is in the end
  // the pid of avahi-daemon itself and StopDaemon signals it directly.
  daemon_ = harness_->StartProcess(
      ns_,
      {kEnv, "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_, kSetpriv, "--pdeathsig", "KILL", kIp, "netns", "exec", ns_,
       kShell, "-c", script},
      log);
  if (daemon_ < 0 || !WaitForFileText(log, "Server startup complete", std::chrono::seconds(20))) {
    error_ = "avahi-daemon did not start: " + ReadFileText(log);
    return false;
  }
  return true;
}

void MdnsNamespace::StopDaemon() {
  // The check makes a second stop, or a stop after a failed fork, do nothing.
  if (daemon_ > 0) harness_->StopProcess(daemon_);
  daemon_ = -1;
}

pid_t MdnsNamespace::StartClient(const std::vector<std::string>& argv, const std::string& log_path) {
  // StartProcess takes no environment, so `env` sets the variable and then becomes the client
  // under the same pid.
  std::vector<std::string> command = {kEnv, "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_};
  command.insert(command.end(), argv.begin(), argv.end());
  return harness_->StartProcess(ns_, command, log_path);
}

std::string MdnsNamespace::DaemonLog() const {
  return ReadFileText(folder_ + "/avahi-" + std::to_string(daemon_starts_) + ".log");
}

}  // namespace brevanto_test
