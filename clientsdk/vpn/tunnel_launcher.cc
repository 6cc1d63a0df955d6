/*
 * Asks systemd over D-Bus to start the tunnel host's unit, on a shared worker thread. launch()
 * copies the bus opener into the job, which opens a bus, makes the call, closes the bus and only
 * then reports, so the job does not touch the launcher itself.
 */
#include "clientsdk/vpn/tunnel_launcher.h"

#include <cstring>

#include <systemd/sd-bus.h>

#include "foundation/worker_pool.h"

namespace brevanto::client {

namespace {

sd_bus* OpenSystemBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  return bus;
}

std::optional<std::string> StartUnit(sd_bus* bus) {
  // A failed open arrives here as null and becomes a refusal text, so `done` hears of it like any
  // other failure.
  if (!bus) return std::string("no system bus");
  // polkit may ask the user at the desktop before it lets the start through.
  sd_bus_set_allow_interactive_authorization(bus, 1);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                        "org.freedesktop.systemd1.Manager", "StartUnit", &error, &reply, "ss",
                                        SystemdTunnelLauncher::kUnit, SystemdTunnelLauncher::kMode);
  std::optional<std::string> failure;
  if (result < 0) {
    // sd-bus returns a negative errno, which strerror() puts into words when the error carries no
    // message.
    failure = error.message ? std::string(error.message) : std::string(std::strerror(-result));
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return failure;
}

}  // namespace

SystemdTunnelLauncher::SystemdTunnelLauncher(OpenBus openBus)
    : open_bus_(openBus ? std::move(openBus) : OpenBus(&OpenSystemBus)) {}

void SystemdTunnelLauncher::launch(Done done) {
  foundation::WorkerPool::shared().async([open_bus = open_bus_, done = std::move(done)] {
    sd_bus* bus = open_bus();
    const std::optional<std::string> error = StartUnit(bus);
    if (bus) sd_bus_flush_close_unref(bus);
    done(error);
  });
}

}  // namespace brevanto::client
