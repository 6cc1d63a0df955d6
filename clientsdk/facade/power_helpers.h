#ifndef CLIENTSDK_FACADE_POWER_HELPERS_H_
#define CLIENTSDK_FACADE_POWER_HELPERS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace foundation {
class FdWatch;
class MainLoop;
}  // namespace foundation

namespace brevanto::client {

// Tells that the power supplies changed: a descriptor that becomes readable, and the read
// that takes what made it so.
class PowerSupplyMonitor {
 public:
  virtual ~PowerSupplyMonitor() = default;
  virtual int fd() const = 0;
  virtual void drain() = 0;
  // libudev's monitor of the "power_supply" subsystem; null when it cannot be opened.
  static std::unique_ptr<PowerSupplyMonitor> openUdev();
};

// Tells the engine whether the computer runs on mains power each time the power supplies
// change. The watch runs on the client main loop; the rule itself reads sysfs on any thread.
class PowerHelpers : public std::enable_shared_from_this<PowerHelpers> {
 public:
  static constexpr char kSysfsRoot[] = "/sys/class/power_supply";
  // The names of the providing source.
  static constexpr char kACPower[] = "AC Power";
  static constexpr char kBatteryPower[] = "Battery Power";

  struct Environment {
    // Unset: the process's loop.
    foundation::MainLoop* loop = nullptr;
    // Unset: kSysfsRoot.
    std::string sysfsRoot;
    // Unset: PowerSupplyMonitor::openUdev.
    std::function<std::unique_ptr<PowerSupplyMonitor>()> openMonitor;
    // Where the answer goes; unset: the command handler's signalPowerStateChange.
    std::function<void(bool pluggedIn)> signal;
  };

  // The process's one instance, made on first use and never destroyed.
  static std::shared_ptr<PowerHelpers> sharedInstance();
  // Opens the monitor and, on the loop, starts watching it. Without a monitor the instance
  // stays silent.
  static std::shared_ptr<PowerHelpers> create(Environment environment);
  // Destroy on the loop's thread, or while the loop is not running.
  ~PowerHelpers();
  PowerHelpers(const PowerHelpers&) = delete;
  PowerHelpers& operator=(const PowerHelpers&) = delete;

  // The type of the supply that feeds the computer now: kACPower when a "Mains" or "USB"
  // supply is online, kBatteryPower when the computer has supplies but none of those is
  // online, nothing when it has none. Supplies of peripherals (scope "Device") do not count.
  static std::optional<std::string> providingPowerSourceType(const std::string& sysfsRoot);
  // The rule applied to the supplies now: plugged in, or nothing when no source is known.
  std::optional<bool> pluggedIn() const;
  // The watch's callback: drains the monitor and sends the answer, when there is one.
  void powerChanged();
  // Whether a monitor was opened.
  bool hasMonitor() const { return monitor_ != nullptr; }

 private:
  explicit PowerHelpers(Environment environment);

  foundation::MainLoop& loop_;
  const std::string root_;
  const std::function<void(bool)> signal_;
  std::unique_ptr<PowerSupplyMonitor> monitor_;
  // Loop thread only.
  std::unique_ptr<foundation::FdWatch> watch_;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_FACADE_POWER_HELPERS_H_
