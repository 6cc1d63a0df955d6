#include "app/connect/location.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr double kPi = 3.141592653589793;
constexpr uint64_t kUnknownAccuracy = 10000;
const Json::StaticString kAccuracyRadiusKey("accuracyRadius");
const Json::StaticString kLocationSource("locationSource");
const Json::StaticString kLastRequest("lastRequest");
const Json::StaticString kCountryCode("countryCode");
const Json::StaticString kCountryCodeAlt("country_code");
const char kCacheSource[] = "geoipCache";

uint64_t Accuracy(const Json::Value& location) {
  if (!location.isObject()) return kUnknownAccuracy;
  const Json::Value& radius = location[kAccuracyRadiusKey];
  if (!radius.isNumeric()) return kUnknownAccuracy;
  if (radius.isInt64()) return static_cast<uint64_t>(radius.asInt64());
  if (radius.isUInt64()) return radius.asUInt64();
  // A fractional radius: its whole part, saturated; a negative one wraps as the integers do.
  const double value = radius.asDouble();
  if (!std::isfinite(value)) return value > 0 ? UINT64_MAX : static_cast<uint64_t>(INT64_MIN);
  if (value >= 0) return value >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(value);
  return static_cast<uint64_t>(value <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(value));
}

// Degrees from a coordinate given as a number or as text; 0 when it is neither or is not a
// finite number.
double Degrees(const Json::Value& location, const char* name) {
  if (!location.isObject()) return 0;
  const Json::Value& value = location[name];
  double degrees = 0;
  if (value.isNumeric()) {
    degrees = value.asDouble();
  } else if (value.isString()) {
    degrees = std::strtod(value.asCString(), nullptr);
  }
  return std::isfinite(degrees) ? degrees : 0;
}

std::string CountryOf(const Json::Value& location) {
  if (!location.isObject()) return std::string();
  const Json::Value& code = location[kCountryCode];
  if (!code.isNull()) return code.isString() ? code.asString() : code.toStyledString();
  const Json::Value& alt = location[kCountryCodeAlt];
  if (!alt.isNull()) return alt.isString() ? alt.asString() : alt.toStyledString();
  return std::string();
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Location* Location::Instance = nullptr;

Location::Location(settings* store) {
  if (!store) return;
  Json::Value cache;
  {
    rtc::CritScope settings_lock(&store->_lock);
    if (store->isMember(keys::GEOIP_LOCATION_CACHE)) cache = (*store)[keys::GEOIP_LOCATION_CACHE];
  }
  if (cache.isObject() && cache[kLastRequest].isInt64()) {
    const int64_t last = cache[kLastRequest].asInt64();
    if (last <= rtc::TimeMillis()) lastRequest_ = last;
  }
  setGeoipLocation(cache, kCacheSource);
}

bool Location::isValidLocation(const Json::Value& location) {
  return location.isObject() && location.isMember("latitude") && !location["latitude"].isNull() &&
         location.isMember("longitude") && !location["longitude"].isNull();
}

const Json::Value& Location::usedLocationLocked() const {
  if (isValidLocation(fake_)) return fake_;
  if (isValidLocation(geoip_)) return geoip_;
  return secondary_;
}

std::string Location::usedCountryLocked() const { return CountryOf(usedLocationLocked()); }

void Location::setGeoipLocation(const Json::Value& location, const std::string& source) {
  bool save = false;
  {
    rtc::CritScope lock(&lock_);
    awaitingGeoip_ = false;
    if (!isValidLocation(location)) return;
    bool accept = Accuracy(location) <= kAcceptedRadiusKm;
    if (!accept) {
      if (isValidLocation(geoip_) && compareAccuracy(geoip_, location) == -1) {
        const uint64_t distance = distanceBetween(geoip_, location);
        const uint64_t radius = Accuracy(location);
        accept = distance >= radius &&
                 Lower(CountryOf(geoip_)) != Lower(CountryOf(location));
      } else {
        accept = true;
      }
    }
    if (accept) {
      geoip_ = location;
      geoip_[kLocationSource] = source;
      if (source != kCacheSource) {
        lastRequest_ = rtc::TimeMillis();
        save = true;
      }
    }
    SignalUserLocation(getUserLocation());
  }
  if (save) saveLocationToSettings();
}

void Location::setSecondaryLocation(const Json::Value& location, const std::string& source) {
  rtc::CritScope lock(&lock_);
  if (!isValidLocation(location)) return;
  secondary_ = location;
  secondary_[kLocationSource] = source;
  SignalUserLocation(getUserLocation());
}

void Location::setFakeLocation(const Json::Value& location, const std::string& source) {
  rtc::CritScope lock(&lock_);
  if (!isValidLocation(location)) return;
  fake_ = location;
  fake_[kLocationSource] = source;
  SignalUserLocation(getUserLocation());
}

Json::Value Location::getUserLocation() {
  rtc::CritScope lock(&lock_);
  const Json::Value& used = usedLocationLocked();
  Json::Value user = used.isNull() ? Json::Value(Json::objectValue) : used;
  if (!user.isObject()) user = Json::Value(Json::objectValue);
  user["geoipLocation"] = geoip_;
  user["secondaryLocation"] = secondary_;
  user[kCountryCode] = usedCountryLocked();
  return user;
}

Json::Value Location::getUsedLocation() {
  rtc::CritScope lock(&lock_);
  return usedLocationLocked();
}

std::string Location::getUsedCountry() {
  rtc::CritScope lock(&lock_);
  return usedCountryLocked();
}

int Location::hasUserLocation() {
  {
    rtc::CritScope lock(&lock_);
    if (isValidLocation(fake_)) return 0;
    if (awaitingGeoip_) return 1;
    const bool have_geoip = isValidLocation(geoip_);
    const bool have_any = have_geoip || isValidLocation(secondary_);
    const int64_t interval = have_geoip ? kLookupIntervalWithMs : kLookupIntervalWithoutMs;
    const int64_t now = rtc::TimeMillis();
    if (now - lastRequest_ > interval) {
      lastRequest_ = now;
      // The cache write takes the settings lock; the request is announced with the lock
      // held, as every other announcement of this object.
      saveLocationToSettings();
      SignalGeoipRequest();
      if (!have_any) {
        awaitingGeoip_ = true;
        return 1;
      }
    }
    if (!have_any) {
      RTC_LOG(LS_ERROR) << "got through hasUserLocation without a location";
      return 2;
    }
  }
  return 0;
}

void Location::updateUserLocation(bool check) {
  if (check) hasUserLocation();
  SignalUserLocation(getUserLocation());
}

void Location::resetRequestState() {
  rtc::CritScope lock(&lock_);
  awaitingGeoip_ = false;
}

void Location::saveLocationToSettings() {
  Json::Value cache;
  {
    rtc::CritScope lock(&lock_);
    cache = geoip_;
    if (!cache.isObject()) cache = Json::Value(Json::objectValue);
    cache[kLastRequest] = static_cast<Json::Int64>(lastRequest_);
  }
  settings* store = settings::Instance();
  {
    rtc::CritScope settings_lock(&store->_lock);
    Json::Value& stored = (*store)[keys::GEOIP_LOCATION_CACHE];
    if (stored == cache) return;
    stored = cache;
  }
  store->save(false);
}

bool Location::secondaryLocationInvalid() {
  rtc::CritScope lock(&lock_);
  return !isValidLocation(secondary_);
}

bool Location::geoipLocationInvalid() {
  rtc::CritScope lock(&lock_);
  return !isValidLocation(geoip_);
}

bool Location::fakeLocationInvalid() {
  rtc::CritScope lock(&lock_);
  return !isValidLocation(fake_);
}

int Location::compareAccuracy(const Json::Value& a, const Json::Value& b) {
  const uint64_t first = Accuracy(a);
  const uint64_t second = Accuracy(b);
  return first < second ? -1 : first > second ? 1 : 0;
}

uint64_t Location::distanceBetween(const Json::Value& a, const Json::Value& b) {
  const double to_radians = kPi / 180;
  const double lat_a = Degrees(a, "latitude") * to_radians;
  const double lat_b = Degrees(b, "latitude") * to_radians;
  const double delta = (Degrees(a, "longitude") - Degrees(b, "longitude")) * to_radians;
  double cosine = std::sin(lat_a) * std::sin(lat_b) + std::cos(lat_a) * std::cos(lat_b) * std::cos(delta);
  // Rounding can carry the cosine of two equal points just past 1.
  cosine = std::fmax(-1.0, std::fmin(1.0, cosine));
  const double kilometres = std::acos(cosine) * 180 / kPi * 60 * 1.1515 * 1.609344;
  return static_cast<uint64_t>(kilometres);
}

}  // namespace brevanto
