// The wake watcher of the crash wrapper against a fake logind on a private bus.

#include "desktop/crash/wake_monitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include "support/wait_until.h"

namespace brevanto::desktop {
namespace {

// The server end of a private bus connection, standing in for logind; it counts the
// inhibitor locks asked for.
class WakeFakeLogind {
 public:
  WakeFakeLogind() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    sd_id128_t id;
    sd_id128_randomize(&id);
    sd_bus_new(&server_);
    sd_bus_set_fd(server_, pair[0], pair[0]);
    sd_bus_set_server(server_, 1, id);
    sd_bus_set_anonymous(server_, 1);
    sd_bus_add_object_vtable(server_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kVtable,
                             this);
    sd_bus_start(server_);
    sd_bus_new(&client_);
    sd_bus_set_fd(client_, pair[1], pair[1]);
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
  ~WakeFakeLogind() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(server_);
  }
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
  int inhibitCalls() const { return inhibit_calls_.load(); }

 private:
  static int Inhibit(sd_bus_message*, void* self, sd_bus_error* error) {
    ++static_cast<WakeFakeLogind*>(self)->inhibit_calls_;
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not here");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &WakeFakeLogind::Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* server_ = nullptr;
  sd_bus* client_ = nullptr;
  std::mutex mutex_;
  std::atomic<int> inhibit_calls_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(LogindWakeMonitorTest, OnlyTheEndOfASleepCountsAndNoLockIsTaken) {
  WakeFakeLogind logind;
  std::atomic<int> wakes{0};
  auto monitor = std::make_unique<LogindWakeMonitor>(logind.TakeClient(), [&wakes] { ++wakes; });
  logind.PrepareForSleep(true);
  logind.PrepareForSleep(false);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return wakes.load() == 1; }));
  logind.PrepareForSleep(false);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return wakes.load() == 2; }));
  monitor.reset();
  EXPECT_EQ(logind.inhibitCalls(), 0);
}

}  // namespace
}  // namespace brevanto::desktop
