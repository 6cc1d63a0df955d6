// A stand-in for systemd's manager on private sd-bus connections, for the client side's
// tunnel-host checks and its launcher: LoadUnit answers with a unit object whose LoadState the
// test chose, StartUnit with a job.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

namespace brevanto_test {

// Serves the server end of each connection it hands out on a thread of its own. Units the
// test did not name load as "not-found", as systemd's do. Any thread.
class FakeSystemdManager {
 public:
  FakeSystemdManager();
  ~FakeSystemdManager();
  FakeSystemdManager(const FakeSystemdManager&) = delete;
  FakeSystemdManager& operator=(const FakeSystemdManager&) = delete;

  // A new client connection to the fake; the caller owns it. Null when none can be made.
  sd_bus* OpenClient();
  void SetLoadState(const std::string& unit, const std::string& loadState);
  // Every LoadUnit and StartUnit is refused with this D-Bus error name and message (empty:
  // answered).
  void Refuse(const std::string& name, const std::string& message);
  // The units asked for, in order.
  std::vector<std::string> LoadedUnits();
  // The units started, "<unit> <mode>", in order.
  std::vector<std::string> StartedUnits();

 private:
  static int LoadUnit(sd_bus_message* call, void* self, sd_bus_error* error);
  static int StartUnit(sd_bus_message* call, void* self, sd_bus_error* error);
  static int GetLoadState(sd_bus* bus, const char* path, const char* interface, const char* property,
                          sd_bus_message* reply, void* self, sd_bus_error* error);
  void Serve();

  std::mutex mutex_;
  std::vector<sd_bus*> servers_;                   // guarded by mutex_
  std::map<std::string, std::string> states_;      // guarded by mutex_
  std::string refuse_name_;                        // guarded by mutex_
  std::string refuse_message_;                     // guarded by mutex_
  std::vector<std::string> loaded_;                // guarded by mutex_
  std::vector<std::string> started_;               // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brevanto_test
