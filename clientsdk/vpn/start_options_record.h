#ifndef CLIENTSDK_VPN_START_OPTIONS_RECORD_H_
#define CLIENTSDK_VPN_START_OPTIONS_RECORD_H_

#include <json/value.h>

namespace foundation {
class DefaultsStore;
}

// The start options that the application leaves in the group defaults for the tunnel host that
// the service manager starts next: "startOptions" = {"options": {...}, "writtenAt": seconds
// since 1970}. The host takes them at its launch. Any thread.
namespace brevanto::client {

inline constexpr char kStartOptionsKey[] = "startOptions";
inline constexpr char kStartOptionsOptions[] = "options";
inline constexpr char kStartOptionsWrittenAt[] = "writtenAt";
// Older options belong to a start that never came.
inline constexpr double kStartOptionsMaxAgeSeconds = 60;

// Writes `options` (a JSON object) with the time `now`; false when they could not be stored.
bool writeStartOptions(foundation::DefaultsStore& groupDefaults, const Json::Value& options, double now);

// Reads and removes the stored options in one step. The group folder is writable by the
// group's members, so everything read is checked: only options written less than a minute from
// `now` count, and of them only the start options the host knows, with boolean values. The
// result is a JSON object, empty when nothing counts.
Json::Value takeStartOptions(foundation::DefaultsStore& groupDefaults, double now);

}  // namespace brevanto::client

#endif  // CLIENTSDK_VPN_START_OPTIONS_RECORD_H_
