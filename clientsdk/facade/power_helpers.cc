#include "clientsdk/facade/power_helpers.h"

#include <libudev.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "clientsdk/connection/brevanto_handler.h"
#include "foundation/main_loop.h"

namespace brevanto::client {
namespace {

constexpr char kSubsystem[] = "power_supply";

// The first line of <folder>/<name>, trimmed; empty when it cannot be read.
std::string ReadAttribute(const std::filesystem::path& folder, const char* name) {
  std::ifstream file(folder / name);
  std::string line;
  if (!file || !std::getline(file, line)) return std::string();
  const size_t end = line.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

class UdevPowerSupplyMonitor : public PowerSupplyMonitor {
 public:
  UdevPowerSupplyMonitor(udev* context, udev_monitor* monitor) : udev_(context), monitor_(monitor) {}
  ~UdevPowerSupplyMonitor() override {
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  int fd() const override { return udev_monitor_get_fd(monitor_); }
  void drain() override {
    // The descriptor is non-blocking: the receive answers null once nothing waits.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) udev_device_unref(device);
  }

 private:
  udev* const udev_;
  udev_monitor* const monitor_;
};

}  // namespace

std::unique_ptr<PowerSupplyMonitor> PowerSupplyMonitor::openUdev() {
  udev* context = udev_new();
  if (!context) return nullptr;
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
  if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, kSubsystem, nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    if (monitor) udev_monitor_unref(monitor);
    udev_unref(context);
    return nullptr;
  }
  return std::make_unique<UdevPowerSupplyMonitor>(context, monitor);
}

std::shared_ptr<PowerHelpers> PowerHelpers::sharedInstance() {
  static const std::shared_ptr<PowerHelpers>* const instance = new std::shared_ptr<PowerHelpers>(create({}));
  return *instance;
}

std::shared_ptr<PowerHelpers> PowerHelpers::create(Environment environment) {
  std::shared_ptr<PowerHelpers> helpers(new PowerHelpers(std::move(environment)));
  if (helpers->monitor_) {
    helpers->loop_.postWeak(std::weak_ptr<PowerHelpers>(helpers), [](PowerHelpers& self) {
      std::weak_ptr<PowerHelpers> weak = self.weak_from_this();
      self.watch_ = self.loop_.watchReadable(self.monitor_->fd(), [weak] {
        if (const std::shared_ptr<PowerHelpers> alive = weak.lock()) alive->powerChanged();
      });
    });
  }
  return helpers;
}

PowerHelpers::PowerHelpers(Environment environment)
    : loop_(environment.loop ? *environment.loop : foundation::MainLoop::shared()),
      root_(environment.sysfsRoot.empty() ? std::string(kSysfsRoot) : std::move(environment.sysfsRoot)),
      signal_(environment.signal ? std::move(environment.signal) : [](bool pluggedIn) {
        BrevantoHandler::sharedInstance()->signalPowerStateChange(pluggedIn);
      }) {
  monitor_ = environment.openMonitor ? environment.openMonitor() : PowerSupplyMonitor::openUdev();
}

// The watch goes before the monitor whose descriptor it watches.
PowerHelpers::~PowerHelpers() { watch_.reset(); }

std::optional<std::string> PowerHelpers::providingPowerSourceType(const std::string& sysfsRoot) {
  std::error_code error;
  std::filesystem::directory_iterator entries(sysfsRoot, error);
  if (error) return std::nullopt;
  bool anySupply = false;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::filesystem::path folder = entry.path();
    const std::string type = ReadAttribute(folder, "type");
    if (type.empty()) continue;
    // A wireless mouse's battery feeds the mouse, not the computer.
    if (ReadAttribute(folder, "scope") == "Device") continue;
    anySupply = true;
    if ((type == "Mains" || type == "USB") && ReadAttribute(folder, "online") == "1") return std::string(kACPower);
  }
  if (!anySupply) return std::nullopt;
  return std::string(kBatteryPower);
}

std::optional<bool> PowerHelpers::pluggedIn() const {
  const std::optional<std::string> type = providingPowerSourceType(root_);
  if (!type) return std::nullopt;
  return *type == kACPower;
}

void PowerHelpers::powerChanged() {
  if (monitor_) monitor_->drain();
  if (const std::optional<bool> plugged = pluggedIn()) signal_(*plugged);
}

}  // namespace brevanto::client
