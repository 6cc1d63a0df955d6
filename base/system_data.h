#ifndef BASE_SYSTEM_DATA_H_
#define BASE_SYSTEM_DATA_H_

#include <cstdint>
#include <string>

#include <json/value.h>

#include "base/bonding_mode_ids.h"

namespace brevanto {

// The e-mail suffix of automatically created accounts.
inline constexpr char AUTOACCOUNT_SUFFIX[] = "@autoaccount.brevanto.com";

}  // namespace brevanto

// The device facts reported to the service and the user interfaces. Vendor and model are
// not known on this platform and stay empty.
struct device_info {
  enum device_role : int {
    DEVICE_ROLE_CLIENT = 0,
    DEVICE_ROLE_ROUTER = 1,
    DEVICE_ROLE_TEVAREL = 2,
  };

  std::string vendor;
  std::string model;
  device_role role = DEVICE_ROLE_CLIENT;
};

// "tevarel", "router", and "client" for every other value.
const char* ToStr(device_info::device_role role);
// The role a text names exactly; client for anything else.
device_info::device_role deviceRoleFromStr(const std::string& text);

// The device facts after settling the role against the settings "device_role_natural" and
// "device_role_override" (once, or again when `refresh` is set). A role other than client,
// once taken, stays for the life of the process and is written back as the natural role.
// Runs under the settings store's lock.
device_info retrieveDeviceInfo(bool refresh);
// Forgets the settled role, so that the next request settles it from client again. Only
// while no other thread reads the device facts.
void resetDeviceInfoForTesting();
std::string systemdata_get_vendor();
std::string systemdata_get_model();
bool systemdata_role_is_router();
bool systemdata_role_is_tevarel();
std::string systemdata_get_role(bool refresh);
// The platform names the service knows this client by.
std::string systemdata_get_os();
std::string systemdata_get_platform_name();

// 36 characters 8-4-4-4-12 of hexadecimal digits (either case), not all zero.
bool isUuidValid(const std::string& text);
// Lower-case UUID text of 16 bytes, marked as a version-8 UUID of the RFC 4122 variant.
std::string uuidFromBytes(const uint8_t bytes[16]);
// A random UUID, the same for the whole life of the process.
std::string generatePerInstanceUuid();
// A stable device UUID derived from the machine id by a keyed hash (the machine id itself
// never leaves the computer), or the per-instance UUID when there is no usable machine id.
std::string systemdata_get_mobo();
// The distribution's VERSION_ID, else the kernel release; "" when neither can be read.
std::string systemdata_get_os_version();
// The machine architecture (x86_64, aarch64, ...), or "".
std::string systemdata_get_arch();
// {"environment": {"osVersion", "architecture", "uuid", "isVM", "osPlatform", "platform",
// "role", "vendor"}}
Json::Value systemdata_get_baseAnalytics();
// The host name up to its first "."; "unknown" when it cannot be had.
std::string systemdata_get_hostname();
// The device's own name up to its first "."; falls back to the host name.
std::string systemdata_get_hostnamelike();

#endif  // BASE_SYSTEM_DATA_H_
