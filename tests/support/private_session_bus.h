#ifndef TESTS_SUPPORT_PRIVATE_SESSION_BUS_H_
#define TESTS_SUPPORT_PRIVATE_SESSION_BUS_H_

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brevanto_test {

// Starts `argv` with `out_fd_in_child` on a pipe and its other output discarded; the child
// ends with the test program. Returns the pid (-1 when it could not start) and puts the first
// line the child writes there (within 20 s) into `line`.
int SpawnAndReadLine(const std::vector<std::string>& argv, int out_fd_in_child, std::string* line);

// Ends a child started by SpawnAndReadLine and waits for it.
void EndChild(int pid);

// A session bus of the test's own: a dbus-daemon on a socket in a private folder, ended
// (and the folder removed) with the object. Nothing else can reach it.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // False when dbus-daemon could not start; reason() says why.
  bool ok() const { return !address_.empty(); }
  const std::string& reason() const { return reason_; }
  // The D-Bus address of the bus.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  int pid_ = -1;
  std::string address_;
  std::string reason_;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_PRIVATE_SESSION_BUS_H_
