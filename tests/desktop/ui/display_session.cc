#include "desktop/ui/display_session.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace brevanto_test {
namespace {

std::unique_ptr<DisplaySession>& Instance() {
  static std::unique_ptr<DisplaySession> session;
  return session;
}

std::string& Reason() {
  static std::string reason;
  return reason;
}

// Starts `argv` with its standard output on a pipe; the child ends with the test program.
// Returns the pid and puts the first line it prints (within 20 s) into `line`.
int SpawnAndReadLine(const std::vector<std::string>& argv, int out_fd_in_child, std::string* line) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(out[1], out_fd_in_child);
    const int null = open("/dev/null", O_RDWR);
    if (out_fd_in_child != STDOUT_FILENO) dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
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
    if (std::string(buffer, used).find('\n') != std::string::npos) break;
  }
  close(out[0]);
  line->assign(buffer, used);
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return pid;
}

void End(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

DisplaySession* DisplaySession::Get() {
  if (!Instance() && Reason().empty()) {
    std::unique_ptr<DisplaySession> session(new DisplaySession());
    std::string reason;
    if (session->Start(&reason)) {
      Instance() = std::move(session);
    } else {
      Reason() = reason;
    }
  }
  return Instance().get();
}

const std::string& DisplaySession::reason() { return Reason(); }

void DisplaySession::Stop() { Instance().reset(); }

DisplaySession::~DisplaySession() {
  End(bus_pid_);
  End(xvfb_pid_);
}

bool DisplaySession::Start(std::string* reason) {
  // XDG folders of our own: nothing the tests or the toolkit write lands in the user's home.
  const char* folders[] = {"data", "config", "cache", "state", "runtime", "data/applications"};
  for (const char* folder : folders) mkdir(dir_.File(folder).c_str(), 0700);
  setenv("XDG_DATA_HOME", dir_.File("data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
  setenv("XDG_CACHE_HOME", dir_.File("cache").c_str(), 1);
  setenv("XDG_STATE_HOME", dir_.File("state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir_.File("runtime").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GIO_USE_VFS", "local", 1);
  setenv("GTK_THEME", "Adwaita", 1);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);

  // The default browser: a script that records the link it is given.
  const std::string browser = dir_.File("test-browser.sh");
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << openedLinksFile() << "'\n";
  chmod(browser.c_str(), 0700);
  std::ofstream(dir_.File("data/applications/brevanto-test-browser.desktop"))
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(dir_.File("config/mimeapps.list"))
      << "[Default Applications]\nx-scheme-handler/http=brevanto-test-browser.desktop\n"
         "x-scheme-handler/https=brevanto-test-browser.desktop\n";

  std::string display;
  xvfb_pid_ = SpawnAndReadLine({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                                "-noreset"},
                               3, &display);
  if (xvfb_pid_ < 0 || display.empty()) {
    *reason = "Xvfb did not start (is the xvfb package installed?)";
    return false;
  }
  setenv("DISPLAY", (":" + display).c_str(), 1);

  const std::string config = dir_.File("bus.conf");
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << dir_.File("runtime/bus") << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                        << "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                           "</busconfig>\n";
  std::string address;
  bus_pid_ = SpawnAndReadLine({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config},
                              STDOUT_FILENO, &address);
  if (bus_pid_ < 0 || address.empty()) {
    *reason = "dbus-daemon did not start (is the dbus package installed?)";
    return false;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  if (!gtk_init_check(nullptr, nullptr)) {
    *reason = "GTK could not open the display " + display;
    return false;
  }
  return true;
}

}  // namespace brevanto_test
