#ifndef APP_CONNECT_LOCATION_H_
#define APP_CONNECT_LOCATION_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "rtc_base/critical_section.h"
#include "rtc_base/sigslot.h"

namespace brevanto {

class settings;

// The user's geographic location, merged from the geoip lookup (cached in the settings), the
// location that came with the server directory ("secondary") and a location a client set for
// testing ("fake"). Decides when a lookup is due and whether a new answer replaces the one
// it has. One per process, created by the engine's initialisation. Any thread: every member
// is guarded by `lock_`; the cache is written under the settings lock only.
class Location {
 public:
  // The location object; null before the engine creates it and after its exit.
  static Location* Instance;

  // Restores the geoip location and the time of the last lookup from the settings cache of
  // `store` (none with a null store).
  explicit Location(settings* store);
  virtual ~Location() = default;
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;

  // Offers a geoip answer; `source` "geoipCache" marks the restored cache.
  void setGeoipLocation(const Json::Value& location, const std::string& source);
  // Replace the secondary or fake location when `location` is valid and announce the user
  // location; an invalid one is ignored.
  void setSecondaryLocation(const Json::Value& location, const std::string& source);
  void setFakeLocation(const Json::Value& location, const std::string& source);

  // A copy of the location in use with "geoipLocation", "secondaryLocation" and
  // "countryCode" set.
  Json::Value getUserLocation();
  // 0 when a location is known, 1 while a lookup is awaited, 2 when none can be had. Asks
  // for a lookup when one is due.
  virtual int hasUserLocation();
  // A copy of the location in use (the fake one if valid, else the geoip one if valid, else
  // the secondary one); null when none.
  virtual Json::Value getUsedLocation();
  // The country code of the location in use ("countryCode", else "country_code"), as stored;
  // empty when neither is present.
  virtual std::string getUsedCountry();
  // With `check`, hasUserLocation first; then announces the user location.
  void updateUserLocation(bool check);
  // Forgets that a lookup is awaited (sign-out).
  void resetRequestState();
  // Writes the geoip location and the time of the last lookup to the settings cache when
  // they differ from it.
  void saveLocationToSettings();

  bool secondaryLocationInvalid();
  bool geoipLocationInvalid();
  bool fakeLocationInvalid();

  // A JSON object with "latitude" and "longitude" present and not null.
  static bool isValidLocation(const Json::Value& location);
  // -1 when `a` is the more accurate (its "accuracyRadius" is smaller), 1 when `b` is, 0 when
  // they are equal. A location without a numeric radius counts as 10000; radii compare as
  // unsigned numbers, so a negative radius is less accurate than any positive one.
  static int compareAccuracy(const Json::Value& a, const Json::Value& b);
  // The great-circle distance between two locations' "latitude" and "longitude" (degrees, as
  // numbers or text), in whole kilometres.
  static uint64_t distanceBetween(const Json::Value& a, const Json::Value& b);

  // Raised with the user location whenever it is set or asked for.
  sigslot::signal<Json::Value> SignalUserLocation;
  // Raised when a geoip lookup is wanted.
  sigslot::signal<> SignalGeoipRequest;

  // An answer with a radius up to this many kilometres is taken at once.
  static constexpr uint64_t kAcceptedRadiusKm = 50;
  // A new lookup is due this long after the last one without and with a geoip location.
  static constexpr int64_t kLookupIntervalWithoutMs = 60000;
  static constexpr int64_t kLookupIntervalWithMs = 3600000;

 protected:
  // For stand-ins in tests: knows no location and reads no cache.
  Location() = default;

 private:
  const Json::Value& usedLocationLocked() const;
  std::string usedCountryLocked() const;

  rtc::RecursiveCriticalSection lock_;
  Json::Value secondary_;  // guarded by lock_
  Json::Value geoip_;      // guarded by lock_
  Json::Value fake_;       // guarded by lock_
  bool awaitingGeoip_ = false;  // guarded by lock_
  int64_t lastRequest_ = 0;     // guarded by lock_; engine monotonic milliseconds
};

}  // namespace brevanto

#endif  // APP_CONNECT_LOCATION_H_
