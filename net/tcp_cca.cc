#include "net/tcp_cca.h"

#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "rtc_base/critical_section.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

constexpr const char* kNames[] = {"auto", "system", "bbr",  "bbr1",     "bbr2", "bbr3",    "cubic",
                                  "htcp", "hybla",  "illinois", "reno", "vegas", "westwood"};

constexpr const char* kAvailablePath = "/proc/sys/net/ipv4/tcp_available_congestion_control";
constexpr const char* kAllowedPath = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";

std::string ReadFile(const char* path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Without CAP_NET_ADMIN the kernel only lets a process pick the algorithms it allows to all.
bool HasNetAdminCapability() {
  std::istringstream status(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long effective = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (effective >> CAP_NET_ADMIN) & 1;
  }
  return false;
}

// The name stored in the settings; "auto" when it is not a string. Reading does not add
// missing members to the document.
std::string ReadTcpCcaSetting() {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!store->isMember(brevantosettings::CONNECTION_SETTINGS)) return "auto";
  const Json::Value& section = (*store)[brevantosettings::CONNECTION_SETTINGS];
  if (!section.isObject()) return "auto";
  const char* key = brevantosettings::TCP_CCA.c_str();
  const Json::Value* value = section.find(key, key + std::strlen(key));
  return value != nullptr && value->isString() ? value->asString() : "auto";
}

}  // namespace

std::optional<TcpCcaValue> ToTcpCcaValue(const std::string& name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (name == kNames[i]) return static_cast<TcpCcaValue>(i);
  }
  return std::nullopt;
}

const char* ToString(TcpCcaValue value) {
  const int index = static_cast<int>(value);
  return index >= 1 && index < static_cast<int>(std::size(kNames)) ? kNames[index] : kNames[0];
}

std::set<TcpCcaValue> TcpCcaAvailable() {
  std::istringstream names(ReadFile(HasNetAdminCapability() ? kAvailablePath : kAllowedPath));
  std::set<TcpCcaValue> available;
  std::string name;
  while (names >> name) {
    const std::optional<TcpCcaValue> value = ToTcpCcaValue(name);
    if (value && *value != TcpCcaValue::kAuto && *value != TcpCcaValue::kSystem)
      available.insert(*value);
  }
  return available;
}

TcpCcaResult TcpCcaApply(int fd, TcpCcaContext context, TcpCcaValue value) {
  // "system" keeps the kernel's default algorithm.
  if (fd < 0 || value == TcpCcaValue::kSystem) return TcpCcaResult();
  // "auto" (and any value outside the enumeration, which reads as "auto"): the tunnel paces
  // its sockets by its own congestion control, so the kernel's algorithm must neither pace
  // below that nor keep a queue of its own in the link. Cubic has no pacing of its own and
  // grows its window only while the window limits the sending; a default such as bbr keeps
  // its startup under paced writes and fills the link's buffer. Where the kernel refuses
  // cubic, its default stays, without complaint.
  const char* name = ToString(value);
  const bool automatic = std::strcmp(name, "auto") == 0;
  if (automatic) name = ToString(kTcpCcaAutoChoice);

  TcpCcaResult result;
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, static_cast<socklen_t>(std::strlen(name))) ==
      0) {
    result.status = TcpCcaResult::kApplied;
    result.algorithm = name;
    return result;
  }
  if (automatic) return result;
  result.algorithm = name;
  result.status = TcpCcaResult::kFailed;
  result.error = errno;
  RTC_LOG(LS_ERROR) << name
                    << (context == TcpCcaContext::kSocketRegistered
                            ? " congestion control algorithm is not available, continuing anyway (err "
                            : " congestion control algorithm is not available (err ")
                    << result.error << ", " << std::strerror(result.error) << ")";
  return result;
}

TcpCcaResult TcpCcaApplyFromSettings(int fd) {
  if (fd < 0) return TcpCcaResult();
  const std::string name = ReadTcpCcaSetting();
  const std::optional<TcpCcaValue> value = ToTcpCcaValue(name);
  if (!value) {
    static std::once_flag warned;
    std::call_once(warned, [&name] {
      RTC_LOG(LS_WARNING) << "Unknown tcp_cca value \"" << name
                          << "\" — treating as no-op (further unknown values this process will be "
                             "silently ignored)";
    });
    return TcpCcaResult();
  }
  return TcpCcaApply(fd, TcpCcaContext::kSocketRegistered, *value);
}

}  // namespace brevanto
