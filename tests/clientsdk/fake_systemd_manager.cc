/*
 * Answers the manager's two calls and the LoadState property over socket pairs, with no bus daemon
 * in between. OpenClient connects a pair, adds the server end to a shared list and returns the
 * client end, while a single thread in Serve works through the list. The handlers run inside
 * sd_bus_process with mutex_ already held by Serve, so they use the shared state directly and must
 * not lock it again, which would deadlock. The setters and getters called by a test take the same
 * mutex.
 */
#include "clientsdk/fake_systemd_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

namespace brevanto_test {

namespace {

constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kUnitPrefix[] = "/org/freedesktop/systemd1/unit";
// How long the serving thread waits for traffic before it looks at the stop flag again.
constexpr int kPollMs = 20;

}  // namespace

// The thread starts using the other members at once, which works because thread_ is declared last
// and so is constructed after them.
FakeSystemdManager::FakeSystemdManager() : thread_([this] { Serve(); }) {}

// Joining comes before the closing, so no other thread is using the buses and the list needs no
// lock. The poll timeout bounds how long the thread takes to notice the flag.
FakeSystemdManager::~FakeSystemdManager() {
  stop_ = true;
  thread_.join();
  for (sd_bus* server : servers_) sd_bus_flush_close_unref(server);
}

sd_bus* FakeSystemdManager::OpenClient() {
  // Static because sd-bus keeps a pointer to the table, which must outlive this call.
  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("LoadUnit", "s", "o", &FakeSystemdManager::LoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("StartUnit", "ss", "o", &FakeSystemdManager::StartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kUnit[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LoadState", "s", &FakeSystemdManager::GetLoadState, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END,
  };
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  sd_id128_t id;
  sd_id128_randomize(&id);
  sd_bus* server = nullptr;
  sd_bus* client = nullptr;
  if (sd_bus_new(&server) < 0 || sd_bus_new(&client) < 0) {
    // Neither bus has been given its descriptor yet, so both ends are closed by hand. After
    // sd_bus_set_fd the bus owns its end, and the later failure path only drops the client.
    close(pair[0]);
    close(pair[1]);
    if (server) sd_bus_unref(server);
    if (client) sd_bus_unref(client);
    return nullptr;
  }
  sd_bus_set_fd(server, pair[0], pair[0]);
  sd_bus_set_server(server, 1, id);
  sd_bus_set_anonymous(server, 1);
  sd_bus_add_object_vtable(server, nullptr, kManagerPath, "org.freedesktop.systemd1.Manager", kManager, this);
  // A fallback table answers for every path below the prefix, so units need no registration of
  // their own.
  sd_bus_add_fallback_vtable(server, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit", kUnit, nullptr, this);
  sd_bus_start(server);
  {
    // The server is fully set up before it joins the list, because from then on the serving thread
    // may process it and even free it.
    std::lock_guard<std::mutex> lock(mutex_);
    servers_.push_back(server);
  }
  sd_bus_set_fd(client, pair[1], pair[1]);
  sd_bus_set_anonymous(client, 1);
  // The handshake needs the server thread, which serves the new connection from its next round.
  if (sd_bus_start(client) < 0) {
    sd_bus_unref(client);
    return nullptr;
  }
  return client;
}

void FakeSystemdManager::SetLoadState(const std::string& unit, const std::string& loadState) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[unit] = loadState;
}

void FakeSystemdManager::Refuse(const std::string& name, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_name_ = name;
  refuse_message_ = message;
}

std::vector<std::string> FakeSystemdManager::LoadedUnits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loaded_;
}

// Runs on the serving thread, which holds mutex_.
int FakeSystemdManager::LoadUnit(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto* fake = static_cast<FakeSystemdManager*>(self);
  const char* unit = nullptr;
  if (sd_bus_message_read(call, "s", &unit) < 0) return -EINVAL;
  // Recorded before the refusal check, so refused requests are listed too.
  fake->loaded_.push_back(unit);
  if (!fake->refuse_name_.empty()) {
    return sd_bus_error_set(error, fake->refuse_name_.c_str(), fake->refuse_message_.c_str());
  }
  char* path = nullptr;
  // Escapes the unit name into a single path element, for example a.service into a_2eservice.
  // GetLoadState reverses this to find the unit again.
  if (sd_bus_path_encode(kUnitPrefix, unit, &path) < 0) return -ENOMEM;
  const int result = sd_bus_reply_method_return(call, "o", path);
  free(path);
  return result;
}

std::vector<std::string> FakeSystemdManager::StartedUnits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

// Runs on the serving thread, which holds mutex_.
int FakeSystemdManager::StartUnit(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto* fake = static_cast<FakeSystemdManager*>(self);
  const char* unit = nullptr;
  const char* mode = nullptr;
  if (sd_bus_message_read(call, "ss", &unit, &mode) < 0) return -EINVAL;
  // A unit a.service started with mode replace is recorded as "a.service replace", also when the
  // call is then refused.
  fake->started_.push_back(std::string(unit) + " " + mode);
  if (!fake->refuse_name_.empty()) {
    return sd_bus_error_set(error, fake->refuse_name_.c_str(), fake->refuse_message_.c_str());
  }
  return sd_bus_reply_method_return(call, "o", "/org/freedesktop/systemd1/job/7");
}

// Runs on the serving thread, which holds mutex_.
int FakeSystemdManager::GetLoadState(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                                     void* self, sd_bus_error*) {
  auto* fake = static_cast<FakeSystemdManager*>(self);
  char* unit = nullptr;
  // Zero means that the path does not lie under the prefix, so it is an error here just like a
  // negative result.
  if (sd_bus_path_decode(path, kUnitPrefix, &unit) <= 0) return -ENOENT;
  const auto found = fake->states_.find(unit);
  free(unit);
  return sd_bus_message_append(reply, "s", found == fake->states_.end() ? "not-found" : found->second.c_str());
}

void FakeSystemdManager::Serve() {
  while (!stop_) {
    std::vector<pollfd> fds;
    {
      // The lock covers the processing but not the poll, so that tests can reach the state while
      // the thread waits.
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = servers_.begin(); it != servers_.end();) {
        int result;
        // Drains the bus before polling, since messages already read into its queue would not make
        // the descriptor readable again.
        while ((result = sd_bus_process(*it, nullptr)) > 0) {
        }
        if (result < 0) {
          // The client went.
          sd_bus_flush_close_unref(*it);
          // erase already returns the next element, hence the continue past the increment below.
          it = servers_.erase(it);
          continue;
        }
        const int events = sd_bus_get_events(*it);
        fds.push_back({sd_bus_get_fd(*it), static_cast<short>(events > 0 ? events : POLLIN), 0});
        ++it;
      }
    }
    // New connections join within one round.
    poll(fds.data(), fds.size(), kPollMs);
  }
}

}  // namespace brevanto_test
