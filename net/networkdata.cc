/*
 * Compares adapter records and opens sockets that leave through a given adapter. A new socket
 * first tries to take the record's own address and is then pinned to the record's interface
 * through BindSocketToNetwork; once the socket exists, only the pin decides whether the caller
 * gets it. No state is kept here, as each call works from the record passed in.
 */
#include "net/networkdata.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/socketutil.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_address.h"

namespace brevanto {
namespace {

// One-way test that ignores order and repeats. The equality below runs it both ways, since {A, A}
// against {A, B} passes in one direction only.
bool ContainsEach(const NetworkDataList& from, const NetworkDataList& in) {
  return std::all_of(from.begin(), from.end(), [&in](const NetworkData& data) {
    return std::find(in.begin(), in.end(), data) != in.end();
  });
}

}  // namespace

rtc::IPAddress NetworkData::getMask() const {
  if (ip.family() != AF_INET) return rtc::IPAddress();
  if (prefixLength == 0 || prefixLength >= 32) return rtc::IPAddress(0xFFFFFFFFu);
  // The shift leaves the host bits and the inversion clears them: a prefix of 24 gives 0x000000FF,
  // then 0xFFFFFF00, which is 255.255.255.0. The check above also keeps the shift below 32, as
  // shifting by the full width is undefined.
  return rtc::IPAddress(~(0xFFFFFFFFu >> prefixLength));
}

bool NetworkDataList::operator==(const NetworkDataList& other) const {
  return size() == other.size() && ContainsEach(*this, other) && ContainsEach(other, *this);
}

std::string NetworkDataId(const NetworkData& data) { return data.guid + data.ip.ToString(); }

bool NetworkDataBind(const NetworkData& data, int fd) {
  if (data.description.empty()) return false;
  if (!BindSocketToNetwork(fd, data.description.c_str(), data.ip.family())) {
    RTC_LOG(LS_ERROR) << "Failed to bind to interface " << data.description;
    return false;
  }
  return true;
}

int CreateSocketForNetwork(const NetworkData& data, int family, int type, int protocol) {
  const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    RTC_LOG(LS_ERROR) << "Failed to create socket for network " << data.description
                      << ", error: " << std::strerror(errno);
    return -1;
  }

  // Binding the address is best effort: the interface pin below is what keeps the
  // socket on this adapter.
  if (data.ip.family() != AF_UNSPEC) {
    // Port 0 leaves the choice of port to the kernel.
    rtc::SocketAddress address(data.ip, 0);
    // A link-local IPv6 address only binds with its interface's scope.
    if (data.ip.family() == AF_INET6) address.SetScopeID(static_cast<int>(data.scopeId));
    sockaddr_storage storage;
    const size_t length = address.ToSockAddrStorage(&storage);
    if (length == 0) {
      RTC_LOG(LS_ERROR) << "Failed to convert " << data.ip.ToString() << " to sockaddr for binding";
    } else if (bind(fd, reinterpret_cast<const sockaddr*>(&storage),
                    static_cast<socklen_t>(length)) != 0) {
      RTC_LOG(LS_ERROR) << "Failed to bind socket to " << data.ip.ToString();
    }
  }

  // On success the descriptor passes to the caller, who must close it.
  if (NetworkDataBind(data, fd)) return fd;
  RTC_LOG(LS_ERROR) << "Failed to bind socket to network " << data.description;
  close(fd);
  return -1;
}

}  // namespace brevanto
