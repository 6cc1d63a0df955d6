/*
 * Builds the process-wide session in a fixed order: private folders and environment variables, the
 * recording browser, Xvfb, the session bus, then GTK. The variables come before gtk_init_check
 * because the toolkit reads its settings from the environment. The outcome is kept in two
 * function-local statics, a session or a reason, and the destructor also cleans up after a start
 * that failed halfway.
 */
#include "desktop/ui/display_session.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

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

}  // namespace

DisplaySession* DisplaySession::Get() {
  // A failed start is not tried again: the stored reason makes later calls return null at once.
  // After Stop() both are empty, so another call would start a new session.
  if (!Instance() && Reason().empty()) {
    // The constructor is private, which rules out std::make_unique here.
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
  // The bus ends before the display; dir_ is destroyed after this body, so the folder outlasts
  // both.
  bus_.reset();
  EndChild(xvfb_pid_);
}

bool DisplaySession::Start(std::string* reason) {
  // XDG folders of our own: nothing the tests or the toolkit write lands in the user's home.
  const char* folders[] = {"data", "config", "cache", "state", "runtime", "data/applications"};
  // mkdir creates no parent folders, so "data" has to come before "data/applications".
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
  // The temporary stream closes at the end of the statement, so the script is complete before
  // chmod makes it executable.
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << openedLinksFile() << "'\n";
  chmod(browser.c_str(), 0700);
  std::ofstream(dir_.File("data/applications/brevanto-test-browser.desktop"))
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(dir_.File("config/mimeapps.list"))
      << "[Default Applications]\nx-scheme-handler/http=brevanto-test-browser.desktop\n"
         "x-scheme-handler/https=brevanto-test-browser.desktop\n";

  std::string display;
  // Xvfb picks a free display and writes its number to descriptor 3; a line of "99" becomes
  // DISPLAY=":99" below.
  xvfb_pid_ = SpawnAndReadLine({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                                "-noreset"},
                               3, &display);
  if (xvfb_pid_ < 0 || display.empty()) {
    *reason = "Xvfb did not start (is the xvfb package installed?)";
    return false;
  }
  setenv("DISPLAY", (":" + display).c_str(), 1);

  bus_ = std::make_unique<PrivateSessionBus>();
  if (!bus_->ok()) {
    *reason = bus_->reason();
    return false;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);

  // Unlike gtk_init, this returns false instead of ending the process, so the tests can skip with
  // a reason.
  if (!gtk_init_check(nullptr, nullptr)) {
    *reason = "GTK could not open the display " + display;
    return false;
  }
  return true;
}

}  // namespace brevanto_test
