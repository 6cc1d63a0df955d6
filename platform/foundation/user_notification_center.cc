#include "foundation/user_notification_center.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <utility>

#include "foundation/worker_pool.h"

namespace foundation {
namespace {

constexpr char kBusService[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kBusInterface[] = "org.freedesktop.DBus";

// A client connection to the bus at `address`, or the user's session bus; null when none.
sd_bus* OpenBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) return sd_bus_open_user(&bus) >= 0 ? bus : nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

bool UserNotificationCenter::notificationServerPresent(const std::string& busAddress) {
  sd_bus* bus = OpenBus(busAddress);
  if (!bus) return false;
  sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(kBusTimeoutMs) * 1000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has_owner = 0;
  const bool answered = sd_bus_call_method(bus, kBusService, kBusPath, kBusInterface, "NameHasOwner", &error, &reply,
                                           "s", kNotificationsService) >= 0 &&
                        sd_bus_message_read(reply, "b", &has_owner) >= 0;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return answered && has_owner != 0;
}

void UserNotificationCenter::getNotificationSettings(const std::string& busAddress,
                                                     std::function<void(bool authorized)> completion) {
  WorkerPool::shared().async([busAddress, completion = std::move(completion)] {
    completion(notificationServerPresent(busAddress));
  });
}

}  // namespace foundation
