#ifndef TESTS_DESKTOP_UI_DISPLAY_SESSION_H_
#define TESTS_DESKTOP_UI_DISPLAY_SESSION_H_

#include <memory>
#include <string>

#include "support/private_session_bus.h"
#include "support/temp_dir.h"

namespace brevanto_test {

// A display and a desktop session of the test program's own: an Xvfb on a free display
// (-displayfd, no TCP), a private session bus, XDG folders in a private folder (with a
// default browser for http and https links that only records the links it gets), and GTK
// initialised on the calling thread. NO_AT_BRIDGE=1 keeps the accessibility bus away. One
// per process, started on first use and stopped by Stop() (the test environment does it).
class DisplaySession {
 public:
  // The session, started on first use; null when Xvfb or dbus-daemon cannot start (reason()
  // says why).
  static DisplaySession* Get();
  static const std::string& reason();
  // Ends Xvfb and the bus and removes the folder.
  static void Stop();

  ~DisplaySession();
  DisplaySession(const DisplaySession&) = delete;
  DisplaySession& operator=(const DisplaySession&) = delete;

  const std::string& folder() const { return dir_.path(); }
  // Where the test browser appends each link it is started with, one a line.
  std::string openedLinksFile() const { return dir_.File("opened-links.txt"); }

 private:
  DisplaySession() = default;
  bool Start(std::string* reason);

  TempDir dir_;
  int xvfb_pid_ = -1;
  std::unique_ptr<PrivateSessionBus> bus_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_UI_DISPLAY_SESSION_H_
