#ifndef APP_LOCATION_H_
#define APP_LOCATION_H_

#include <json/value.h>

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
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;

  // Raised with the user location whenever it is set or asked for.
  sigslot::signal<Json::Value> SignalUserLocation;
  // Raised when a geoip lookup is wanted.
  sigslot::signal<> SignalGeoipRequest;
};

}  // namespace brevanto

#endif  // APP_LOCATION_H_
