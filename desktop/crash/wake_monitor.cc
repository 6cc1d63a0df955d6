/*
 * Follows logind's PrepareForSleep signal on a bus connection and calls back on each wake-up. The
 * constructor installs the match before it starts the thread; from then on Run() alone processes
 * the bus, which dispatches OnPrepareForSleep() on that same thread. An sd_bus connection must not
 * be used by two threads at once, so the destructor touches it again only after the join.
 */
#include "desktop/crash/wake_monitor.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <utility>

#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kInterface[] = "org.freedesktop.login1.Manager";
// How long one wait for bus traffic lasts, so that the thread notices the end.
constexpr uint64_t kWaitUs = 200 * 1000;

}  // namespace

LogindWakeMonitor::LogindWakeMonitor(sd_bus* bus, std::function<void()> onWake)
    : bus_(bus), on_wake_(std::move(onWake)) {
  const int result =
      sd_bus_match_signal(bus_, &slot_, nullptr, kPath, kInterface, "PrepareForSleep", &OnPrepareForSleep, this);
  if (result < 0) foundation::SystemLog::write(std::string("Cannot follow PrepareForSleep: ") + std::strerror(-result));
  thread_ = std::thread([this] { Run(); });
}

LogindWakeMonitor::~LogindWakeMonitor() {
  // The thread must have ended before the slot and the bus are released, since Run() may still be
  // processing or inside a wait of up to 200 ms. For the same reason the last reference must not
  // be dropped from within the callback: a thread cannot join itself.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  sd_bus_slot_unref(slot_);
  sd_bus_flush_close_unref(bus_);
}

std::shared_ptr<LogindWakeMonitor> LogindWakeMonitor::onSystemBus(std::function<void()> onWake) {
  sd_bus* bus = nullptr;
  const int result = sd_bus_open_system(&bus);
  if (result < 0) {
    foundation::SystemLog::write(std::string("No system bus (") + std::strerror(-result) +
                                 "): wake-ups do not arm the hang filter");
    return nullptr;
  }
  return std::make_shared<LogindWakeMonitor>(bus, std::move(onWake));
}

int LogindWakeMonitor::OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* monitor = static_cast<LogindWakeMonitor*>(self);
  int going_to_sleep = 0;
  if (sd_bus_message_read(message, "b", &going_to_sleep) < 0) return 0;
  if (!going_to_sleep && monitor->on_wake_) monitor->on_wake_();
  return 0;
}

void LogindWakeMonitor::Run() {
  pthread_setname_np(pthread_self(), "wake-watch");
  while (!stopping_) {
    const int result = sd_bus_process(bus_, nullptr);
    if (result < 0) {
      foundation::SystemLog::write(std::string("The system bus failed: ") + std::strerror(-result));
      return;
    }
    // A positive result means that something was processed and more may be queued, so the loop
    // waits only once a call finds nothing to do.
    if (result > 0) continue;
    sd_bus_wait(bus_, kWaitUs);
  }
}

}  // namespace brevanto::desktop
