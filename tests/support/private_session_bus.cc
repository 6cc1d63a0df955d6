/*
 * Starts a helper program, reads the first output it writes to a pipe, and uses that to run a
 * D-Bus daemon for one test. The constructor writes the daemon's configuration, launches it and
 * keeps the address it prints, which also shows that it is up. A failed start leaves the address
 * empty and sets the reason instead.
 */
#include "support/private_session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace brevanto_test {

int SpawnAndReadLine(const std::vector<std::string>& argv, int out_fd_in_child, std::string* line) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl ran, no death signal will come; the changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(127);
    dup2(out[1], out_fd_in_child);
    const int null = open("/dev/null", O_RDWR);
    if (out_fd_in_child != STDOUT_FILENO) dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails: the pipe then closes, and the caller gets a valid pid with an
    // empty line.
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return -1;
  }
  char buffer[512];
  size_t used = 0;
  pollfd ready = {out[0], POLLIN, 0};
  while (used < sizeof(buffer) - 1 && poll(&ready, 1, 20000) == 1) {
    const ssize_t got = read(out[0], buffer + used, sizeof(buffer) - 1 - used);
    if (got <= 0) break;
    used += static_cast<size_t>(got);
    // Stop at the newline, because a daemon that keeps running never brings the pipe to its end.
    if (std::string(buffer, used).find('\n') != std::string::npos) break;
  }
  close(out[0]);
  line->assign(buffer, used);
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return pid;
}

void EndChild(int pid) {
  // kill() treats 0 and negative pids as process groups or, for -1, every process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

PrivateSessionBus::PrivateSessionBus() {
  const std::string config = dir_.File("bus.conf");
  // The temporary stream is flushed and closed at the end of this statement, before the daemon
  // reads the file.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << dir_.File("bus") << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                        << "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                           "</busconfig>\n";
  std::string address;
  pid_ = SpawnAndReadLine({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config}, STDOUT_FILENO,
                          &address);
  if (pid_ < 0 || address.empty()) {
    reason_ = "dbus-daemon did not start (is the dbus package installed?)";
    return;
  }
  address_ = address;
}

// The body runs before dir_ is destroyed, so the daemon has ended when its folder goes.
PrivateSessionBus::~PrivateSessionBus() { EndChild(pid_); }

}  // namespace brevanto_test
