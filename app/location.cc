#include "app/location.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace brevanto {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr uint64_t kUnknownAccuracy = 10000;

uint64_t Accuracy(const Json::Value& location) {
  if (!location.isObject()) return kUnknownAccuracy;
  const Json::Value& radius = location["accuracyRadius"];
  if (!radius.isNumeric()) return kUnknownAccuracy;
  if (radius.isInt64()) return static_cast<uint64_t>(radius.asInt64());
  if (radius.isUInt64()) return radius.asUInt64();
  // A fractional radius: its whole part, saturated; a negative one wraps as the integers do.
  const double value = radius.asDouble();
  if (value >= 0) return value >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(value);
  return static_cast<uint64_t>(value <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(value));
}

// Degrees from a coordinate given as a number or as text; 0 when it is neither.
double Degrees(const Json::Value& location, const char* name) {
  if (!location.isObject()) return 0;
  const Json::Value& value = location[name];
  if (value.isNumeric()) return value.asDouble();
  if (value.isString()) return std::atof(value.asCString());
  return 0;
}

}  // namespace

Location* Location::Instance = nullptr;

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
