#include "base/system_data.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/device_name.h"
#include "base/env_file.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace {

constexpr char kOsName[] = "mac";
constexpr char kPlatformName[] = "MacSysExt";
constexpr char kMachineIdPath[] = "/etc/machine-id";
// The fixed, application-specific key with which the machine id is hashed. It only keeps
// our identifier apart from other programs' identifiers of the same machine; it guards no
// secret, and changing it would change every device's UUID.
constexpr char kDeviceUuidKey[] = "brevanto device uuid v1";

// The device facts; guarded by the settings store's lock.
device_info g_device;
bool g_role_settled = false;

std::string CutAtFirstDot(const std::string& name) { return name.substr(0, name.find('.')); }

// A text member of the settings, "" when absent or not a text. The caller holds the
// store's lock. Absent members are not created.
std::string TextSetting(brevanto::settings& store, const Json::StaticString& key) {
  if (!store.isMember(key)) return std::string();
  const Json::Value& value = store[key];
  return value.isString() ? value.asString() : std::string();
}

// The machine id: 32 hexadecimal digits, not all zero.
std::optional<std::string> ReadMachineId() {
  std::ifstream in(kMachineIdPath);
  std::string id;
  if (!in || !std::getline(in, id)) return std::nullopt;
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  if (id.size() != 32) return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); })) {
    return std::nullopt;
  }
  if (id.find_first_not_of('0') == std::string::npos) return std::nullopt;
  std::transform(id.begin(), id.end(), id.begin(), [](char ch) { return static_cast<char>(std::tolower(ch)); });
  return id;
}

std::string ComputeDeviceUuid() {
  const std::optional<std::string> machine_id = ReadMachineId();
  if (!machine_id) {
    RTC_LOG(LS_WARNING) << "No usable machine id, using a per-instance device uuid";
    return generatePerInstanceUuid();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (!HMAC(EVP_sha256(), kDeviceUuidKey, static_cast<int>(std::strlen(kDeviceUuidKey)),
            reinterpret_cast<const unsigned char*>(machine_id->data()), machine_id->size(), digest, &digest_length) ||
      digest_length < 16) {
    RTC_LOG(LS_ERROR) << "Hashing the machine id failed, using a per-instance device uuid";
    return generatePerInstanceUuid();
  }
  return uuidFromBytes(digest);
}

}  // namespace

const char* ToStr(device_info::device_role role) {
  switch (role) {
    case device_info::DEVICE_ROLE_TEVAREL:
      return "tevarel";
    case device_info::DEVICE_ROLE_ROUTER:
      return "router";
    default:
      return "client";
  }
}

device_info::device_role deviceRoleFromStr(const std::string& text) {
  if (text == "tevarel") return device_info::DEVICE_ROLE_TEVAREL;
  if (text == "router") return device_info::DEVICE_ROLE_ROUTER;
  return device_info::DEVICE_ROLE_CLIENT;
}

device_info retrieveDeviceInfo(bool refresh) {
  namespace keys = brevanto::brevantosettings;
  brevanto::settings& store = *brevanto::settings::Instance();
  rtc::CritScope lock(&store._lock);
  if (g_role_settled && !refresh) return g_device;

  const std::string natural = TextSetting(store, keys::DEVICE_ROLE_NATURAL);
  if (natural.empty()) {
    store[keys::DEVICE_ROLE_NATURAL] = ToStr(g_device.role);
    store.save(false);
  } else {
    const device_info::device_role named = deviceRoleFromStr(natural);
    if (g_device.role == device_info::DEVICE_ROLE_CLIENT) {
      g_device.role = named;
    } else if (named != g_device.role) {
      store[keys::DEVICE_ROLE_NATURAL] = ToStr(g_device.role);
      store.save(false);
    }
  }
  if (g_device.role == device_info::DEVICE_ROLE_CLIENT) {
    const std::string override_role = TextSetting(store, keys::DEVICE_ROLE_OVERRIDE);
    if (!override_role.empty()) g_device.role = deviceRoleFromStr(override_role);
  }
  g_role_settled = true;
  return g_device;
}

void resetDeviceInfoForTesting() {
  g_device = device_info();
  g_role_settled = false;
}

std::string systemdata_get_vendor() { return retrieveDeviceInfo(false).vendor; }

std::string systemdata_get_model() { return retrieveDeviceInfo(false).model; }

bool systemdata_role_is_router() { return retrieveDeviceInfo(false).role == device_info::DEVICE_ROLE_ROUTER; }

bool systemdata_role_is_tevarel() { return retrieveDeviceInfo(false).role == device_info::DEVICE_ROLE_TEVAREL; }

std::string systemdata_get_role(bool refresh) { return ToStr(retrieveDeviceInfo(refresh).role); }

std::string systemdata_get_os() { return kOsName; }

std::string systemdata_get_platform_name() { return kPlatformName; }

bool isUuidValid(const std::string& text) {
  if (text.size() != 36) return false;
  bool all_zero = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
      if (ch != '0') all_zero = false;
    }
  }
  return !all_zero;
}

std::string uuidFromBytes(const uint8_t bytes[16]) {
  uint8_t b[16];
  std::memcpy(b, bytes, sizeof(b));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x80);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string generatePerInstanceUuid() {
  static const std::string uuid = rtc::CreateRandomUuid();
  return uuid;
}

std::string systemdata_get_mobo() {
  // The machine id does not change while the process runs.
  static const std::string uuid = ComputeDeviceUuid();
  return uuid;
}

std::string systemdata_get_os_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::optional<std::string> version = brevanto::ReadEnvFileValue(path, "VERSION_ID");
    if (version && !version->empty()) return *version;
  }
  utsname names;
  if (uname(&names) == 0 && names.release[0] != '\0') return names.release;
  RTC_LOG(LS_ERROR) << "Error reading the OS version: no VERSION_ID in os-release and no kernel release";
  return std::string();
}

std::string systemdata_get_arch() {
  utsname names;
  if (uname(&names) != 0) {
    RTC_LOG(LS_ERROR) << "Error during uname call: " << std::strerror(errno);
    return std::string();
  }
  return names.machine;
}

Json::Value systemdata_get_baseAnalytics() {
  const device_info device = retrieveDeviceInfo(false);
  Json::Value environment(Json::objectValue);
  environment["osVersion"] = systemdata_get_os_version();
  environment["architecture"] = systemdata_get_arch();
  environment["uuid"] = systemdata_get_mobo();
  environment["isVM"] = false;
  environment["osPlatform"] = systemdata_get_os();
  environment["platform"] = systemdata_get_platform_name();
  environment["role"] = ToStr(device.role);
  environment["vendor"] = device.vendor;
  Json::Value analytics(Json::objectValue);
  analytics["environment"] = std::move(environment);
  return analytics;
}

std::string systemdata_get_hostname() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
    RTC_LOG(LS_ERROR) << "failed to get hostname: " << std::strerror(errno);
    return "unknown";
  }
  return CutAtFirstDot(name);
}

std::string systemdata_get_hostnamelike() {
  static std::mutex mutex;
  static std::optional<std::string> cached;  // guarded by `mutex`
  std::lock_guard<std::mutex> lock(mutex);
  if (cached) return *cached;
  int error = 0;
  const std::string name = brevanto::getAppleDeviceName(&error);
  if (error) return systemdata_get_hostname();
  cached = CutAtFirstDot(name.substr(0, 256));
  return *cached;
}
