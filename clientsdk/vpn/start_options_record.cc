#include "clientsdk/vpn/start_options_record.h"

#include <cmath>

#include "clientsdk/tunnel_host.h"
#include "foundation/defaults_store.h"
#include "rtc_base/logging.h"

namespace brevanto::client {

bool writeStartOptions(foundation::DefaultsStore& groupDefaults, const Json::Value& options, double now) {
  Json::Value record(Json::objectValue);
  record[kStartOptionsOptions] = options.isObject() ? options : Json::Value(Json::objectValue);
  record[kStartOptionsWrittenAt] = now;
  return groupDefaults.set(kStartOptionsKey, record);
}

Json::Value takeStartOptions(foundation::DefaultsStore& groupDefaults, double now) {
  Json::Value stored;
  const bool taken = groupDefaults.update(kStartOptionsKey, [&stored](Json::Value& value) {
    stored = value;
    value = Json::Value();
  });
  Json::Value options(Json::objectValue);
  if (!taken || stored.isNull()) return options;
  const Json::Value written = stored.isObject() ? stored[kStartOptionsWrittenAt] : Json::Value();
  const Json::Value given = stored.isObject() ? stored[kStartOptionsOptions] : Json::Value();
  if (!written.isNumeric() || !given.isObject()) {
    RTC_LOG(LS_WARNING) << "Stored start options are malformed; ignored";
    return options;
  }
  const double age = now - written.asDouble();
  // A clock set back meanwhile may make them look a little younger than now, never by more.
  if (!std::isfinite(age) || std::fabs(age) >= kStartOptionsMaxAgeSeconds) {
    RTC_LOG(LS_INFO) << "Stored start options are not from the last minute; ignored";
    return options;
  }
  for (const std::string& name : given.getMemberNames()) {
    const Json::Value& value = given[name];
    if ((name == TunnelHost::UIStarted || name == TunnelHost::suppressStartupConnectKey) && value.isBool()) {
      options[name] = value;
    } else {
      RTC_LOG(LS_WARNING) << "Stored start option " << name << " is unknown or no boolean; ignored";
    }
  }
  return options;
}

}  // namespace brevanto::client
