// A fake logind on the server end of a private bus connection: it sends PrepareForSleep when
// asked, and its Inhibit hands out the read end of a pipe and keeps the write end, which
// reports POLLERR once every copy of the read end is closed (the lock released).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

namespace brevanto_test {

class FakeLogind {
 public:
  FakeLogind() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    sd_id128_t id;
    sd_id128_randomize(&id);
    sd_bus_new(&server_);
    sd_bus_set_fd(server_, pair[0], pair[0]);
    sd_bus_set_server(server_, 1, id);
    sd_bus_negotiate_fds(server_, 1);
    sd_bus_set_anonymous(server_, 1);
    sd_bus_add_object_vtable(server_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             kVtable, this);
    sd_bus_start(server_);
    sd_bus_new(&client_);
    sd_bus_set_fd(client_, pair[1], pair[1]);
    sd_bus_negotiate_fds(client_, 1);
    sd_bus_set_anonymous(client_, 1);
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          while (sd_bus_process(server_, nullptr) > 0) {
          }
        }
        sd_bus_wait(server_, 20 * 1000);
      }
    });
    sd_bus_start(client_);
  }
  ~FakeLogind() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(server_);
    if (client_) sd_bus_flush_close_unref(client_);
    for (int fd : writers_) close(fd);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // The client end, handed to the monitor under test.
  sd_bus* TakeClient() {
    sd_bus* client = client_;
    client_ = nullptr;
    return client;
  }
  void PrepareForSleep(bool sleeping) {
    std::lock_guard<std::mutex> lock(mutex_);
    sd_bus_emit_signal(server_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       static_cast<int>(sleeping));
    sd_bus_flush(server_);
  }
  int locksTaken() const { return taken_.load(); }
  // Whether the last lock handed out is still held by someone.
  bool LastLockHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writers_.empty()) return false;
    pollfd p = {writers_.back(), POLLOUT, 0};
    poll(&p, 1, 0);
    return !(p.revents & POLLERR);
  }

 private:
  static int Inhibit(sd_bus_message* call, void* self, sd_bus_error*) {
    auto* fake = static_cast<FakeLogind*>(self);
    const char *what, *who, *why, *mode;
    sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -errno;
    fake->writers_.push_back(pipe_fds[1]);
    ++fake->taken_;
    const int result = sd_bus_reply_method_return(call, "h", pipe_fds[0]);
    close(pipe_fds[0]);
    return result;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* server_ = nullptr;
  sd_bus* client_ = nullptr;
  std::mutex mutex_;
  std::vector<int> writers_;  // guarded by mutex_ (and the server thread, which holds it)
  std::atomic<int> taken_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brevanto_test
