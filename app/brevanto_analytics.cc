// The engine's base-analytics document.

#include "app/brevanto.h"

namespace brevanto {

// Members of `analytics` replace those of the same name. Checking the device UUID it
// carries comes with the analytics record.
void Brevanto::setBaseAnalytics(const Json::Value& analytics, bool) {
  if (!analytics.isObject()) return;
  rtc::CritScope lock(&stateLock);
  if (!baseAnalytics.isObject()) baseAnalytics = Json::Value(Json::objectValue);
  for (const std::string& name : analytics.getMemberNames()) baseAnalytics[name] = analytics[name];
}

}  // namespace brevanto
