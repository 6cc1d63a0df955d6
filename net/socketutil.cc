/*
 * Pins sockets to a network interface and puts a mark on the engine's own sockets. The mark lives
 * in one process-wide atomic: StartMarkingEngineSockets fills it after a trial and installs a
 * hook, through which ApplyEngineSocketMark runs on new sockets. Pinning does not depend on the
 * mark.
 */
#include "net/socketutil.h"

#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

std::atomic<uint32_t> g_engine_socket_mark{0};

// The result is dropped, so a failed mark shows up only in the log.
void MarkCreatedSocket(int fd, int, int) { ApplyEngineSocketMark(fd); }

}  // namespace

bool BindSocketToNetwork(int fd, const char* interface_name, int family) {
  const char* name = interface_name != nullptr ? interface_name : "";
  if (family != AF_INET && family != AF_INET6) {
    RTC_LOG(LS_ERROR) << "BindSocketToNetwork invalid family: " << name << ", family = " << family;
    return false;
  }
  // The index serves as an existence check and for the log; the option below takes the name.
  const unsigned index = if_nametoindex(name);
  if (index == 0) {
    RTC_LOG(LS_ERROR) << "BindSocketToNetwork failed to find index for interface: " << name;
    return false;
  }
  // Binding to the device makes the kernel route the socket's traffic through that
  // interface only, for either family.
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) !=
      0) {
    // Saved first, since logging may overwrite errno.
    const int error = errno;
    RTC_LOG(LS_ERROR) << "Failed to use IP_BOUND_IF for " << name << ", idx = " << index
                      << ", fd = " << fd << ", err = " << std::strerror(error) << "(" << error << ")";
    return false;
  }
  return true;
}

void SetEngineSocketMark(uint32_t mark) { g_engine_socket_mark.store(mark); }

uint32_t GetEngineSocketMark() { return g_engine_socket_mark.load(); }

bool ApplyEngineSocketMark(int fd) {
  const uint32_t mark = g_engine_socket_mark.load();
  // Zero means marking is off: the socket is left alone and the call still succeeds.
  if (mark == 0) return true;
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
    const int error = errno;
    RTC_LOG(LS_ERROR) << "Failed to set SO_MARK " << mark << " on fd = " << fd << ", err = " << std::strerror(error)
                      << "(" << error << ")";
    return false;
  }
  return true;
}

void StartMarkingEngineSockets() {
  // A throwaway socket shows whether this process may set a mark, which Linux ties to a privilege
  // such as CAP_NET_ADMIN.
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const uint32_t mark = kEngineSocketMark;
  const bool allowed = probe >= 0 && setsockopt(probe, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) == 0;
  // Read before close, which could replace the error of the call that failed.
  const int error = errno;
  if (probe >= 0) close(probe);
  if (!allowed) {
    RTC_LOG(LS_WARNING) << "Engine sockets stay unmarked: the kernel refuses SO_MARK, err = " << std::strerror(error)
                        << "(" << error << ")";
    return;
  }
  // Stored before the hook goes in, so that the hook's first call already finds the mark.
  SetEngineSocketMark(kEngineSocketMark);
  rtc::SetSocketCreationHook(&MarkCreatedSocket);
}

}  // namespace brevanto
