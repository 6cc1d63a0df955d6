#ifndef CLIENTSDK_ANALYTICS_ULP_DATA_H_
#define CLIENTSDK_ANALYTICS_ULP_DATA_H_

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace foundation {
class DefaultsStore;
class MainLoop;
}  // namespace foundation

// The base analytics record that the command handler hands to the engine: the user's
// environment (system, processor, machine, language, country, notification permission) and
// how the installation was referred.

namespace brevanto::client {

// The user's language and country, from the locale the environment names.
class ULPUserData {
 public:
  // `locale`: a locale name such as "en_US.UTF-8" or "de"; empty when none is set.
  explicit ULPUserData(std::string locale) : locale_(std::move(locale)) {}
  // The language before the first "-", "_", "." or "@"; "" for "C", "POSIX" or none.
  std::string iso2Language() const;
  // The territory after "_" ("en_US.UTF-8" gives "US"); "" when the locale has none.
  std::string userCountryCode() const;

 private:
  std::string locale_;
};

class ULPUserAppData {
 public:
  ULPUserAppData(std::string kernelRelease, std::string machine)
      : release_(std::move(kernelRelease)), machine_(std::move(machine)) {}
  // The kernel release's first three numbers, missing ones 0: "6.1.0-18-amd64" gives "6.1.0".
  std::string osVersion() const;
  // The machine hardware name, as uname gives it.
  std::string deviceType() const { return machine_; }

 private:
  std::string release_;
  std::string machine_;
};

class ULPPhoneData {
 public:
  explicit ULPPhoneData(std::string machine) : machine_(std::move(machine)) {}
  // "x86_64", "x86", "ARM64", "ARMV7", "ARM", or "" for any other processor.
  std::string getCPUType() const;

 private:
  std::string machine_;
};

// Adds nothing to the record.
class ULPNetworkData {};

// The process's record builder. createULPData may be called from any thread; its completion
// runs on the main loop. The component objects are guarded by `mutex_`.
class ULPData {
 public:
  // Standard defaults keys of the referrer.
  static constexpr char kCampaignKey[] = "campaign";
  static constexpr char kSourceKey[] = "sourceID";
  static constexpr char kTermKey[] = "term";

  struct SystemName {
    std::string release;
    std::string machine;
  };

  // What the builder reads outside itself; each empty entry takes the process's own.
  struct Environment {
    foundation::MainLoop* loop = nullptr;
    // The standard user defaults.
    std::shared_ptr<foundation::DefaultsStore> defaults;
    // uname's release and machine.
    std::function<SystemName()> systemName;
    // An environment variable; nothing when unset.
    std::function<std::optional<std::string>(const char* name)> variable;
    // The session bus asked for the notification server; empty: the user's own.
    std::string sessionBusAddress;
  };

  using Completion = std::function<void(const Json::Value& record)>;

  // The process's builder, made on first use and never destroyed.
  static std::shared_ptr<ULPData> instance();
  static std::shared_ptr<ULPData> create(Environment environment);

  // Builds a fresh record and hands it to `completion` once, on the main loop. The service
  // name does not enter the record.
  void createULPData(const std::optional<std::string>& serviceName, Completion completion);

  // The locale whose language and country the record carries: the first one set of
  // LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG; empty when none is.
  static std::string preferredLocale(const std::function<std::optional<std::string>(const char* name)>& variable);

 private:
  explicit ULPData(Environment environment);
  // Replaces the four components with ones made from the current environment.
  void initialSetup();

  foundation::MainLoop& loop_;
  const std::shared_ptr<foundation::DefaultsStore> defaults_;
  const std::function<SystemName()> systemName_;
  const std::function<std::optional<std::string>(const char* name)> variable_;
  const std::string sessionBusAddress_;

  std::mutex mutex_;
  std::unique_ptr<ULPUserData> ulpuserData_;        // guarded by mutex_
  std::unique_ptr<ULPUserAppData> ulpuserAppData_;  // guarded by mutex_
  std::unique_ptr<ULPPhoneData> ulpPhoneData_;      // guarded by mutex_
  std::unique_ptr<ULPNetworkData> ulpNetworkData_;  // guarded by mutex_
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_ANALYTICS_ULP_DATA_H_
