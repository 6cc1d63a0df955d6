#ifndef APP_LOCATION_H_
#define APP_LOCATION_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "rtc_base/sigslot.h"

namespace brevanto {

// The user's geographic location, from the geoip service, the server directory or a fake
// location set for testing; one per process, created by the engine's initialisation. Until
// the location logic is built it knows no location.
class Location {
 public:
  // The location object; null before the engine creates it and after its exit.
  static Location* Instance;

  Location() = default;
  virtual ~Location() = default;
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;

  // 0 when a location is known, 1 while a lookup is under way, 2 when none can be had.
  virtual int hasUserLocation() { return 2; }
  // A copy of the location in use (with "latitude" and "longitude"); null when none.
  virtual Json::Value getUsedLocation() { return Json::Value(); }
  // The country code of the location in use ("countryCode", else "country_code"), as stored;
  // empty when neither is present.
  virtual std::string getUsedCountry() { return std::string(); }

  // -1 when `a` is the more accurate (its "accuracyRadius" is smaller), 1 when `b` is, 0 when
  // they are equal. A location without a numeric radius counts as 10000; radii compare as
  // unsigned numbers.
  static int compareAccuracy(const Json::Value& a, const Json::Value& b);
  // The great-circle distance between two locations' "latitude" and "longitude" (degrees, as
  // numbers or text), in whole kilometres.
  static uint64_t distanceBetween(const Json::Value& a, const Json::Value& b);

  // Raised with the user location whenever it is set or asked for.
  sigslot::signal<Json::Value> SignalUserLocation;
  // Raised when a geoip lookup is wanted.
  sigslot::signal<> SignalGeoipRequest;
};

}  // namespace brevanto

#endif  // APP_LOCATION_H_
