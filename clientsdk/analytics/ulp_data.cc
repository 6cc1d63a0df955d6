/*
 * Collects system, locale and referrer facts into one JSON record and hands it to a completion on
 * the main loop. createULPData reads uname and the locale variables anew under the mutex, copies
 * the strings derived from them into the record, and reads the referrer defaults after releasing
 * the lock. The notification permission arrives last, in a callback that completes the record and
 * posts the completion. The data classes only parse the strings given to them; the process itself
 * is read through functions chosen in the constructor.
 */
#include "clientsdk/analytics/ulp_data.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <utility>

#include "clientsdk/connection/client_process.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/user_notification_center.h"

namespace brevanto::client {
namespace {

// Locale variables, most important first.
constexpr const char* kLocaleVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

ULPData::SystemName UnameSystemName() {
  utsname name = {};
  // A failed uname leaves both strings empty, which the record shows as version "0.0.0" and an
  // empty architecture and model name.
  if (uname(&name) != 0) return {};
  return {name.release, name.machine};
}

std::optional<std::string> ProcessVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// `text` up to the first of `stops`.
std::string Before(const std::string& text, const char* stops) { return text.substr(0, text.find_first_of(stops)); }

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

Json::Value StoredOrEmpty(const foundation::DefaultsStore& defaults, const char* key) {
  Json::Value value = defaults.get(key);
  return value.isNull() ? Json::Value("") : value;
}

}  // namespace

std::string ULPUserData::iso2Language() const {
  // "en_US.UTF-8" gives "en". "C.UTF-8" is cut to "C", which counts as no language.
  const std::string language = Before(locale_, "-_.@");
  return language == "C" || language == "POSIX" ? std::string() : language;
}

std::string ULPUserData::userCountryCode() const {
  if (iso2Language().empty()) return std::string();
  // Unlike in iso2Language, "-" does not end the name here: "de_AT@euro" gives "AT", while "pt-BR"
  // has no "_" and so no country.
  const std::string name = Before(locale_, ".@");
  const size_t separator = name.find('_');
  return separator == std::string::npos ? std::string() : name.substr(separator + 1);
}

std::string ULPUserAppData::osVersion() const {
  long parts[3] = {0, 0, 0};
  size_t at = 0;
  for (long& part : parts) {
    size_t end = at;
    while (end < release_.size() && release_[end] >= '0' && release_[end] <= '9') ++end;
    // Without a digit at this position the scan ends and the remaining parts keep their 0: "6.x"
    // gives "6.0.0".
    if (end == at) break;
    part = std::strtol(release_.substr(at, end - at).c_str(), nullptr, 10);
    // Only a dot leads on to the next number: "5.15-rc1" stops at "-" and gives "5.15.0".
    if (end >= release_.size() || release_[end] != '.') break;
    at = end + 1;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string ULPPhoneData::getCPUType() const {
  if (machine_ == "x86_64") return "x86_64";
  // Matches i386, i486, i586 and i686.
  if (machine_.size() == 4 && machine_[0] == 'i' && machine_[1] >= '3' && machine_[1] <= '6' &&
      machine_.compare(2, 2, "86") == 0) {
    return "x86";
  }
  if (machine_ == "aarch64") return "ARM64";
  // Tested before the plain "arm" prefix, which would match too: "armv7l" gives "ARMV7", "armv6l"
  // gives "ARM".
  if (StartsWith(machine_, "armv7")) return std::string("ARM") + "V7";
  if (StartsWith(machine_, "arm")) return "ARM";
  return std::string();
}

std::shared_ptr<ULPData> ULPData::instance() {
  static const std::shared_ptr<ULPData>* const instance = new std::shared_ptr<ULPData>(create({}));
  return *instance;
}

std::shared_ptr<ULPData> ULPData::create(Environment environment) {
  return std::shared_ptr<ULPData>(new ULPData(std::move(environment)));
}

// The loop is kept by reference, so it must outlive the builder.
ULPData::ULPData(Environment environment)
    : loop_(environment.loop ? *environment.loop : foundation::MainLoop::shared()),
      defaults_(environment.defaults ? std::move(environment.defaults) : standardDefaults()),
      systemName_(environment.systemName ? std::move(environment.systemName) : UnameSystemName),
      variable_(environment.variable ? std::move(environment.variable) : ProcessVariable),
      sessionBusAddress_(std::move(environment.sessionBusAddress)) {}

std::string ULPData::preferredLocale(const std::function<std::optional<std::string>(const char* name)>& variable) {
  for (const char* name : kLocaleVariables) {
    // LANGUAGE lists languages by priority, separated by colons.
    const std::string first = Before(variable(name).value_or(std::string()), ":");
    // An unset variable, an empty one and one whose first entry is empty all fall through to the
    // next name. "de:en" gives "de".
    if (!first.empty()) return first;
  }
  return std::string();
}

// The caller must hold mutex_. uname is read once, so the release and machine strings of one
// record belong together.
void ULPData::initialSetup() {
  const SystemName system = systemName_();
  ulpuserData_ = std::make_unique<ULPUserData>(preferredLocale(variable_));
  ulpuserAppData_ = std::make_unique<ULPUserAppData>(system.release, system.machine);
  ulpPhoneData_ = std::make_unique<ULPPhoneData>(system.machine);
  ulpNetworkData_ = std::make_unique<ULPNetworkData>();
}

void ULPData::createULPData(const std::optional<std::string>& serviceName, Completion completion) {
  (void)serviceName;
  Json::Value environment(Json::objectValue);
  {
    // Held until the strings are copied out, since a concurrent call would replace the components
    // while they are being read.
    std::lock_guard<std::mutex> lock(mutex_);
    initialSetup();
    environment["osVersion"] = ulpuserAppData_->osVersion();
    environment["architecture"] = ulpPhoneData_->getCPUType();
    environment["modelName"] = ulpuserAppData_->deviceType();
    environment["iso2Language"] = ulpuserData_->iso2Language();
    environment["iso2Country"] = ulpuserData_->userCountryCode();
  }
  Json::Value referrer(Json::objectValue);
  referrer["campaign"] = StoredOrEmpty(*defaults_, kCampaignKey);
  referrer["source"] = StoredOrEmpty(*defaults_, kSourceKey);
  referrer["term"] = StoredOrEmpty(*defaults_, kTermKey);
  // The callback captures the loop and not the builder, so it does not depend on the builder still
  // being alive.
  foundation::MainLoop* loop = &loop_;
  foundation::UserNotificationCenter::getNotificationSettings(
      sessionBusAddress_, [loop, environment = std::move(environment), referrer = std::move(referrer),
                           completion = std::move(completion)](bool authorized) mutable {
        environment["permissions"]["notifications"] = authorized;
        Json::Value record(Json::objectValue);
        record["environment"] = std::move(environment);
        record["referrer"] = std::move(referrer);
        // The captures have been moved from by now, so the callback is good for one call.
        loop->post([record = std::move(record), completion = std::move(completion)] { completion(record); });
      });
}

}  // namespace brevanto::client
